"""Runs kalmet mcp install on a private profile holding every client that
gets a file, then reads each file back with a real parser: json, tomllib and
PyYAML. The binary is first copied to a folder whose name holds backslashes,
quotes, shell and control characters, so each format's escaping is put to
work."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib

import yaml


def main():
    kalmet = sys.argv[1]
    box = tempfile.mkdtemp(prefix="kalmet-parsers-")
    try:
        home = os.path.join(box, "home")
        roaming = os.path.join(box, "roaming")
        for folder in [
            "home/.cursor", "home/.copilot", "home/.codeium/windsurf",
            "home/.codex", "home/.grok", "home/.gemini", "home/.junie",
            "home/.lmstudio", "home/.cline", "home/.continue", "home/.kiro",
            "home/.aws/amazonq", "home/.warp", "roaming/Claude",
            "roaming/Code/User", "roaming/devin",
            "programs/Microsoft Visual Studio", "bin",
        ]:
            os.makedirs(os.path.join(box, folder))
        # Earlier content that must survive.
        with open(os.path.join(home, ".cursor/mcp.json"), "w") as f:
            f.write('{"mcpServers": {"other": {"command": "x", "args": []}},'
                    ' "theme": "dark \\u00e9"}')
        with open(os.path.join(home, ".codex/config.toml"), "w") as f:
            f.write('model = "o3"\n[mcp_servers.other]\ncommand = "y"')

        # A line break, a tab and DEL are legal in a POSIX file name too.
        folder = os.path.join(box, 'in\\st "q" $(touch pwned) `id`;&|\'\n\t\x7f')
        os.makedirs(folder)
        own = os.path.join(folder, "kalmet")
        shutil.copy2(kalmet, own)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=roaming,
                   CODEX_HOME="", PATH=os.path.join(box, "bin"),
                   ProgramFiles=os.path.join(box, "programs"))
        run = subprocess.run([own, "--json", "mcp", "install"], env=env,
                             capture_output=True, text=True, check=False)
        assert run.returncode == 0, run
        result = json.loads(run.stdout)
        assert result["command"] == own, result["command"]
        assert [c["status"] for c in result["clients"]] == ["added"] * 17, run

        untyped = {"command": own, "args": ["mcp"]}
        typed = dict(untyped, type="stdio")
        for path, key, entry in [
            ("roaming/Claude/claude_desktop_config.json", "mcpServers",
             untyped),
            ("home/.cursor/mcp.json", "mcpServers", typed),
            ("roaming/Code/User/mcp.json", "servers", typed),
            ("home/.copilot/mcp-config.json", "mcpServers",
             dict(typed, type="local", tools=["*"])),
            ("home/.mcp.json", "servers", typed),
            ("roaming/devin/mcp_config.json", "mcpServers", untyped),
            ("home/.codeium/windsurf/mcp_config.json", "mcpServers", untyped),
            ("home/.gemini/settings.json", "mcpServers", untyped),
            ("home/.junie/mcp/mcp.json", "mcpServers", untyped),
            ("home/.lmstudio/mcp.json", "mcpServers", untyped),
            ("home/.cline/data/settings/cline_mcp_settings.json",
             "mcpServers", untyped),
            ("home/.kiro/settings/mcp.json", "mcpServers", untyped),
            ("home/.aws/amazonq/mcp.json", "mcpServers", untyped),
            ("home/.warp/.mcp.json", "mcpServers", untyped),
        ]:
            with open(os.path.join(box, path), encoding="utf-8") as f:
                document = json.load(f)
            assert document[key]["kalmet"] == entry, (path, document)
        with open(os.path.join(home, ".cursor/mcp.json"),
                  encoding="utf-8") as f:
            cursor = json.load(f)
        assert cursor["theme"] == "dark \u00e9", cursor
        assert cursor["mcpServers"]["other"] == {"command": "x", "args": []}

        for path in ["home/.codex/config.toml", "home/.grok/config.toml"]:
            with open(os.path.join(box, path), "rb") as f:
                table = tomllib.load(f)
            assert table["mcp_servers"]["kalmet"] == untyped, (path, table)
        with open(os.path.join(home, ".codex/config.toml"), "rb") as f:
            codex = tomllib.load(f)
        assert codex["model"] == "o3" and codex["mcp_servers"]["other"], codex

        with open(os.path.join(home, ".continue/mcpServers/kalmet.yaml"),
                  encoding="utf-8") as f:
            cont = yaml.safe_load(f)
        assert cont == {
            "name": "Kalmet", "version": "0.0.1", "schema": "v1",
            "mcpServers": [{"name": "kalmet", "type": "stdio",
                            "command": own, "args": ["mcp"]}],
        }, cont
        assert not os.path.exists(os.path.join(box, "pwned"))
        print("kalmet mcp install: every file reads back with its parser")
    finally:
        shutil.rmtree(box)


if __name__ == "__main__":
    main()
