// Drives "kalmet mcp" with the official MCP client over stdio: connect and
// initialize, list the tools (the SDK validates every schema), call a tool
// while no meeting application runs, ping. Exits non-zero on any mismatch.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const kalmet = process.argv[2];
if (!kalmet) {
  console.error("usage: node client.mjs <path of kalmet>");
  process.exit(2);
}

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
}

// A private, empty pipe folder: no meeting application can answer there.
const pipeDir = mkdtempSync(join(tmpdir(), "kalmet-sdk-"));
let stderrText = "";
const transport = new StdioClientTransport({
  command: kalmet,
  args: ["mcp"],
  env: { ...process.env, KALMET_PIPE_DIR: pipeDir },
  stderr: "pipe",
});
transport.stderr?.on("data", (chunk) => (stderrText += chunk));

const client = new Client({ name: "kalmet-sdk-check", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
check(info?.name === "kalmet", "server name");
check(info?.version === "3.7.2", "server version");
check(client.getServerCapabilities()?.tools?.listChanged === false,
      "tools capability");
check(typeof client.getInstructions() === "string" &&
          client.getInstructions().startsWith("These tools drive the Kalmet app"),
      "instructions");

const { tools, nextCursor } = await client.listTools();
check(nextCursor === undefined, "one page");
check(tools.length > 0 && new Set(tools.map((t) => t.name)).size === tools.length,
      "distinct tools, got " + tools.length);
check(tools[0].name === "get_status" &&
          tools[tools.length - 1].name === "wait_for_events",
      "catalogue order");
check(tools.every((t) => t.annotations?.title === t.title), "titles");

const result = await client.callTool({ name: "get_status", arguments: {} });
check(result.isError === true, "isError");
check(result.content?.[0]?.type === "text" &&
          result.content[0].text === "Kalmet is not running",
      "not running text: " + JSON.stringify(result));

const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
check(unknown.isError === true &&
          unknown.content[0].text === "Unknown tool no_such_tool",
      "unknown tool");

await client.ping();
await client.close();
check(stderrText === "", "nothing on standard error: " + stderrText);
console.log("kalmet mcp: SDK client checks passed");
