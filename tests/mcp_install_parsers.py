"""Runs kalmet mcp install on a private profile holding every client that
gets a file, then reads each file back with a real parser: json, tomllib and
PyYAML. The binary is first copied to a folder whose name holds backslashes,
quotes, shell and control characters, so each format's escaping is put to
work. Then TOML files that already define the server, or cannot take its
table, and JSON files with values that are hard to keep, each read back
with the same parsers after a run."""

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


# Forms of config.toml: each must still load after a run, and define
# mcp_servers.kalmet once when it is changed at all.
TOML_FORMS = [
    '[mcp_servers]\nkalmet = {command = "x"}\n',
    '[mcp_servers."kalmet"]\ncommand = "x"\n',
    '[ mcp_servers.kalmet ]\ncommand = "x"\n',
    'mcp_servers.kalmet.command = "x"\n',
    'mcp_servers = {other = {command = "y"}}\n',
    'mcp_servers = {kalmet = {command = "y"}}\n',
    'mcp_servers.other.command = "y"',
    '[mcp_servers]\nother.command = "y"\n',
    '[[mcp_servers]]\nname = "a"\n',
    '[[profiles]]\nname = "a"\n[profiles.x]\nv = 1\n',
    'a = """\nmulti\n"""',
    "s = 'x' # no line end",
]

# JSON files: those kept whole must be unchanged; those rewritten must give
# back every value Python read before.
JSON_FORMS = [
    '{"big":12345678901234567890123,"neg":-9223372036854775809,'
    '"s":"a\\udc00b"}',
    '{"n":[18446744073709551615,-9223372036854775808,0.1,1e2,-0.0,1.5e-300],'
    '"s":"\\ud83d\\ude00\\u00e9\\u0000","mcpServers":{"o":{"a":true}}}',
    '{"mcpServers":{"kalmet":{"x":123456789012345678901234567890}}}',
]


def run_install(box, home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(box, "r"),
               CODEX_HOME="", PATH=os.path.join(box, "bin"))
    return subprocess.run([sys.argv[1], "--json", "mcp", "install"], env=env,
                          capture_output=True, text=True, check=False)


def forms():
    box = tempfile.mkdtemp(prefix="kalmet-parsers-")
    try:
        home = os.path.join(box, "home")
        for text in TOML_FORMS:
            os.makedirs(os.path.join(home, ".grok"), exist_ok=True)
            path = os.path.join(home, ".grok/config.toml")
            with open(path, "w") as f:
                f.write(text)
            before = tomllib.loads(text)
            run = run_install(box, home)
            assert run.returncode == 0, (text, run)
            with open(path, "rb") as f:
                after_bytes = f.read()
            after = tomllib.loads(after_bytes.decode())
            if after_bytes != text.encode():
                assert "kalmet" not in before.get("mcp_servers", {}), text
                assert after["mcp_servers"]["kalmet"]["args"] == ["mcp"], text
                del after["mcp_servers"]["kalmet"]
                if not after["mcp_servers"]:
                    del after["mcp_servers"]
                assert after == before, (text, after)
        rewritten = []
        for text in JSON_FORMS:
            os.makedirs(os.path.join(home, ".cursor"), exist_ok=True)
            path = os.path.join(home, ".cursor/mcp.json")
            with open(path, "w") as f:
                f.write(text)
            before = json.loads(text)
            run = run_install(box, home)
            assert run.returncode == 0, (text, run)
            with open(path, "rb") as f:
                after_bytes = f.read()
            rewritten.append(after_bytes != text.encode())
            if not rewritten[-1]:
                continue
            after = json.loads(after_bytes.decode("utf-8"))
            assert after["mcpServers"]["kalmet"]["args"] == ["mcp"], after
            del after["mcpServers"]["kalmet"]
            before["mcpServers"].pop("kalmet", None)
            if not before["mcpServers"]:
                del before["mcpServers"], after["mcpServers"]
            assert after == before, (text, after)
        assert rewritten == [False, True, True], rewritten
        print("kalmet mcp install: TOML forms and JSON values read back")
    finally:
        shutil.rmtree(box)


if __name__ == "__main__":
    main()
    forms()
