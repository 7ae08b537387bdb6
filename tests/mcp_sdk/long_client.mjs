// A long question through the official MCP client, against kalmet-sim whose
// participant answers after 80 seconds. With a 90-second limit and
// resetTimeoutOnProgress the client waits it out on the server's progress
// notifications; with the client's default 60-second limit and no progress
// the request times out, the client cancels it and the server closes the
// question's connection, which the simulator logs. Exits non-zero on any
// mismatch.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [kalmet, sim] = process.argv.slice(2);
if (!kalmet || !sim) {
  console.error("usage: node long_client.mjs <path of kalmet> <path of kalmet-sim>");
  process.exit(2);
}

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
}

const pipeDir = mkdtempSync(join(tmpdir(), "kalmet-sdk-long-"));
const scenario = join(pipeDir, "scenario.json");
writeFileSync(scenario, JSON.stringify({
  account: { name: "Ada Lovelace", email: "ada@example.com" },
  participants: [{ name: "Grace Hopper", email: "grace@example.com",
                   answer: "accept", answer_after: 75 }],
}));
const env = { ...process.env, KALMET_PIPE_DIR: pipeDir };
// Its log on standard error names every connection that closes.
const simulator = spawn(
  sim, ["--seed", "1", "--scenario", scenario, "--stop-on-eof"],
  { env, stdio: ["pipe", "pipe", "pipe"] });
let simLog = "";
simulator.stderr.on("data", (chunk) => (simLog += chunk));
await new Promise((resolve, reject) => {
  simulator.stdout.once("data", resolve);
  simulator.once("exit", (code) => reject(new Error("kalmet-sim ended: " + code)));
});

const transport = new StdioClientTransport({ command: kalmet, args: ["mcp"], env });
const client = new Client({ name: "kalmet-sdk-long-check", version: "1.0.0" });
await client.connect(transport);
const created = await client.callTool({ name: "create_meeting", arguments: {} });
check(created.isError === false, "create_meeting: " + JSON.stringify(created));

const question = { participant: "all", text: "Shall we start?" };
let progress = [];
const start = Date.now();
const answered = await client.callTool(
  { name: "ask_participant", arguments: { ...question, timeout_seconds: 90 } },
  CallToolResultSchema,
  { resetTimeoutOnProgress: true, onprogress: (p) => progress.push(p) });
const seconds = (Date.now() - start) / 1000;
check(answered.isError === false, "ask: " + JSON.stringify(answered));
check(answered.structuredContent.answers.length === 1,
      "one answer: " + JSON.stringify(answered.structuredContent));
check(seconds > 60, "the answer came after " + seconds + " s");
check(progress.length >= Math.floor(seconds) - 3,
      progress.length + " progress notifications in " + seconds + " s");
check(progress.every((p, i) => p.progress === i + 1 && p.total === 90),
      "progress: " + JSON.stringify(progress.slice(0, 3)));

// No progress asked for: the client gives up after its default 60 s.
const closedBefore = simLog.split("closed before the reply").length;
let failure = null;
try {
  await client.callTool({ name: "ask_participant", arguments: question });
} catch (error) {
  failure = error;
}
check(failure && failure.code === -32001, "timed out: " + failure);
const cancelled = Date.now();
while (simLog.split("closed before the reply").length === closedBefore &&
       Date.now() - cancelled < 5000) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
check(simLog.split("closed before the reply").length > closedBefore,
      "the simulator saw the question's connection close");
await client.ping();

await client.close();
simulator.stdin.end();
console.log("ok: answered after " + seconds.toFixed(1) + " s with " +
            progress.length + " progress notifications; cancelled question " +
            "closed at the app");
