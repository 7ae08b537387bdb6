// Drives "kalmet mcp" with the 2.x MCP client against kalmet-sim in one of
// its negotiation modes: "legacy" (initialize), "auto" (server/discover
// first) or "pinned" (2026-07-28 only). In each: the 36 tools are listed, a
// call is answered, a 3-second device check reports progress, an aborted
// call ends (the simulator sees its connection close) and the server still
// answers. Exits non-zero on any mismatch.
import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [kalmet, sim, mode] = process.argv.slice(2);
const modes = {
  legacy: { mode: "legacy" },
  auto: { mode: "auto" },
  pinned: { mode: { pin: "2026-07-28" } },
};
if (!kalmet || !sim || !modes[mode]) {
  console.error(
    "usage: node modern_client.mjs <kalmet> <kalmet-sim> legacy|auto|pinned");
  process.exit(2);
}

function check(condition, what) {
  if (!condition) throw new Error(mode + ": check failed: " + what);
}

const pipeDir = mkdtempSync(join(tmpdir(), "kalmet-sdk2-"));
const env = { ...process.env, KALMET_PIPE_DIR: pipeDir };
const simulator = spawn(
  sim, ["--seed", "1", "--check-seconds", "3", "--stop-on-eof"],
  { env, stdio: ["pipe", "pipe", "pipe"] });
let simLog = "";
simulator.stderr.on("data", (chunk) => (simLog += chunk));
await new Promise((resolve, reject) => {
  simulator.stdout.once("data", resolve);
  simulator.once("exit", (code) => reject(new Error("kalmet-sim ended: " + code)));
});

const transport = new StdioClientTransport({ command: kalmet, args: ["mcp"], env });
const client = new Client({ name: "kalmet-sdk2-check", version: "1.0.0" },
                          { versionNegotiation: modes[mode] });
await client.connect(transport);
const version = client.getNegotiatedProtocolVersion();
const expected = mode === "legacy" ? "2025-11-25" : "2026-07-28";
check(version === expected, "negotiated " + version);

const { tools } = await client.listTools();
check(tools.length === 36, tools.length + " tools");
check(tools[0].name === "get_status" && tools[35].name === "wait_for_events",
      "catalogue order");

const status = await client.callTool({ name: "get_status", arguments: {} });
check(status.isError === false, "get_status: " + JSON.stringify(status));
check(status.structuredContent.email === "ada@example.com",
      "status: " + JSON.stringify(status.structuredContent));

const progress = [];
const checked = await client.callTool(
  { name: "check_device", arguments: {} },
  { onprogress: (p) => progress.push(p) });
check(checked.isError === false, "check_device: " + JSON.stringify(checked));
check(progress.length >= 1 && progress.length <= 3,
      "progress during the check: " + JSON.stringify(progress));
check(progress.every((p, i) => p.progress === i + 1 && p.total === 10 &&
                               p.message === "checking this device"),
      "progress: " + JSON.stringify(progress));

// An aborted call ends: the server closes its connection to the app.
const closedBefore = simLog.split("closed before the reply").length;
const abort = new AbortController();
const aborted = client.callTool({ name: "check_device", arguments: {} },
                                { signal: abort.signal });
setTimeout(() => abort.abort("enough"), 500);
let failure = null;
try {
  await aborted;
} catch (error) {
  failure = error;
}
check(failure !== null, "the aborted call rejected");
const since = Date.now();
while (simLog.split("closed before the reply").length === closedBefore &&
       Date.now() - since < 5000) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
check(simLog.split("closed before the reply").length > closedBefore,
      "the simulator saw the aborted call's connection close");

const again = await client.callTool({ name: "get_session", arguments: {} });
check(again.isError === false, "still answering: " + JSON.stringify(again));
check((await client.listTools()).tools.length === 36, "still listing");

await client.close();
simulator.stdin.end();
const code = await new Promise((resolve) => simulator.once("exit", resolve));
check(code === 0, "kalmet-sim exit code " + code);
console.log("kalmet mcp: 2.x client checks passed in " + mode + " mode");
