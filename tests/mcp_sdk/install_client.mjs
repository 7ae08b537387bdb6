// Runs "kalmet mcp install" for a profile that holds only a Cursor folder,
// then starts exactly the command and arguments that the written Cursor file
// registers with the official MCP client, and lists the tools: a
// registration that does not start a working server is not one. The binary
// is first copied to a folder whose name a shell would act on.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const kalmet = process.argv[2];
if (!kalmet) {
  console.error("usage: node install_client.mjs <path of kalmet>");
  process.exit(2);
}

function check(condition, what) {
  if (!condition) throw new Error("check failed: " + what);
}

const box = mkdtempSync(join(tmpdir(), "kalmet-sdk-install-"));
try {
  const home = join(box, "home");
  mkdirSync(join(home, ".cursor"), { recursive: true });
  mkdirSync(join(box, "bin"));
  const folder = join(box, "in st $(touch pwned) `id`;&|'q\"");
  mkdirSync(folder);
  const copy = join(folder, "kalmet");
  copyFileSync(kalmet, copy);

  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(box, "config"),
    CODEX_HOME: "",
    PATH: join(box, "bin"),
    ProgramFiles: join(box, "programs"),
  };
  const run = spawnSync(copy, ["mcp", "install"], { env, encoding: "utf8" });
  check(run.status === 0, "exit code " + run.status + ": " + run.stderr);
  const file = join(home, ".cursor", "mcp.json");
  check(run.stdout === "Cursor: added, " + file + "\n", "line: " + run.stdout);

  const entry = JSON.parse(readFileSync(file, "utf8")).mcpServers.kalmet;
  check(entry.type === "stdio", "typed entry");
  check(entry.command === copy, "own command: " + entry.command);

  const pipeDir = mkdtempSync(join(box, "pipes-"));
  let stderrText = "";
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    env: { ...process.env, KALMET_PIPE_DIR: pipeDir },
    stderr: "pipe",
  });
  transport.stderr?.on("data", (chunk) => (stderrText += chunk));
  const client = new Client({ name: "kalmet-install-check", version: "1.0.0" });
  await client.connect(transport);
  check(client.getServerVersion()?.name === "kalmet", "server name");
  const { tools } = await client.listTools();
  check(tools.some((t) => t.name === "get_status"), "tools listed");
  await client.close();
  check(stderrText === "", "nothing on standard error: " + stderrText);
  check(!existsSync(join(box, "pwned")), "no shell ran");
  console.log("kalmet mcp install: registered server started by the SDK");
} finally {
  rmSync(box, { recursive: true, force: true });
}
