// Drives "kalmet mcp" with the official MCP client against kalmet-sim and its
// built-in storyline: every tool is called once, get_screen must give a PNG
// of the simulator's resolution, and wait_for_events the storyline's events.
// Exits non-zero on any mismatch.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [kalmet, sim] = process.argv.slice(2);
if (!kalmet || !sim) {
  console.error("usage: node sim_client.mjs <path of kalmet> <path of kalmet-sim>");
  process.exit(2);
}

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
}

const pipeDir = mkdtempSync(join(tmpdir(), "kalmet-sdk-sim-"));
const env = { ...process.env, KALMET_PIPE_DIR: pipeDir };
const simulator = spawn(
  sim,
  ["--seed", "1", "--resolution", "640x360", "--check-seconds", "1",
   "--quiet", "--stop-on-eof"],
  { env, stdio: ["pipe", "pipe", "inherit"] });
await new Promise((resolve, reject) => {
  simulator.stdout.once("data", resolve);
  simulator.once("exit", (code) => reject(new Error("kalmet-sim ended: " + code)));
});

let stderrText = "";
const transport = new StdioClientTransport({
  command: kalmet,
  args: ["mcp"],
  env,
  stderr: "pipe",
});
transport.stderr?.on("data", (chunk) => (stderrText += chunk));
const client = new Client({ name: "kalmet-sdk-sim-check", version: "1.0.0" });
await client.connect(transport);

const { tools } = await client.listTools();
check(tools.length > 0, "tools listed");
const called = new Set();
async function call(name, args = {}, mayFail = false) {
  called.add(name);
  const result = await client.callTool({ name, arguments: args });
  check(Array.isArray(result.content) && result.content[0]?.type === "text",
        name + " content: " + JSON.stringify(result));
  if (!mayFail) {
    check(result.isError === false, name + ": " + result.content[0].text);
  }
  return result;
}

// The storyline starts on its own: a contact comes online after 2 s.
const first = (await call("wait_for_events", { timeout_seconds: 10 }))
  .structuredContent;
check(first.events.some((e) => e.type === "contact_online"),
      "storyline event: " + JSON.stringify(first));

await call("get_status");
await call("set_status", { status: "away" });
await call("set_microphone", { on: false });
await call("list_contacts");
await call("add_contact", { email: "new@example.net" });
await call("approve_contact", { contact: "Margaret Hamilton" });
await call("set_contact_group", { contact: "Alan Turing", group: "Friends" });
await call("remove_contact", { contact: "edsger@example.com" });
const link = (await call("create_meeting")).structuredContent.link;
check((await call("get_meeting_link")).structuredContent.link === link,
      "same link");
check((await call("get_session")).structuredContent.role === "host", "host");
await call("send_chat", { text: "Hello from the SDK" });
check((await call("read_chat")).structuredContent.messages
        .some((m) => m.text === "Hello from the SDK" && m.from_cli),
      "chat read back");
await call("read_transcript");
const sources = (await call("list_share_sources")).structuredContent;
await call("set_share", { kind: "screen", source: sources.screens[0].index });
const added = (await call("add_share",
                          { kind: "window", source: sources.windows[0].id }))
  .structuredContent;
check((await call("get_share")).structuredContent.extras[0].id === added.id,
      "extra share listed");
await call("stop_share", { share: added.id });

// The screen of the participant who shares it, as a PNG of 640x360.
const screen = await call("get_screen", { participant: "Grace Hopper" });
const image = screen.content[1];
check(image?.type === "image" && image.mimeType === "image/png", "image block");
const png = Buffer.from(image.data, "base64");
check(png.subarray(1, 4).toString() === "PNG", "PNG signature");
check(png.readUInt32BE(16) === 640 && png.readUInt32BE(20) === 360,
      "PNG size " + png.readUInt32BE(16) + "x" + png.readUInt32BE(20));

const asked = (await call("ask_participant",
                          { participant: "all", text: "Shall we start?" }))
  .structuredContent;
check(asked.answers.length === 1 && asked.unreachable.length === 1,
      "ask: " + JSON.stringify(asked));
await call("notify_participant", { participant: "all", text: "Break" });
await call("restrict_participant", { participant: "Alan Turing", to: "spectator" });

// A guest asks to be admitted a few seconds into the hosted session.
let since = 0, guest = null;
for (let i = 0; i < 5 && !guest; ++i) {
  const got = (await call("wait_for_events", { since, timeout_seconds: 5 }))
    .structuredContent;
  since = got.last_id;
  guest = got.events.find((e) => e.type === "admission_requested");
}
check(guest, "admission_requested from the storyline");
await call("admit_participant", { participant: guest.participant.id });
check((await call("list_participants")).structuredContent.participants
        .some((p) => p.name === guest.participant.name),
      "admitted guest listed");
await call("deny_participant", { participant: "Nobody" }, true);
await call("invite_contact", { contact: "katherine@example.com" });
await call("cancel_invitation", { contact: "katherine@example.com" });
await call("accept_contact", { contact: "Grace Hopper" }, true);
await call("decline_contact", { contact: "Grace Hopper" }, true);
check((await call("check_device")).structuredContent.points.length === 6,
      "device report");
await call("end_meeting");
await call("join_session", { link: "https://meet.kalmet.example/meet/sdk" });
await call("leave_session");
await call("request_to_join", { contact: "alan@example.com" });

check(called.size === tools.length,
      "every tool called, " + called.size + " of " + tools.length);
await client.close();
simulator.stdin.end();
const code = await new Promise((resolve) => simulator.once("exit", resolve));
check(code === 0, "kalmet-sim exit code " + code);
check(stderrText === "", "nothing on standard error: " + stderrText);
console.log("kalmet mcp: SDK client checks against kalmet-sim passed");
