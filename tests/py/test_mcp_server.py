"""zv-mcp spoken to over pipes as an MCP client would, against a real zv-server with secrets written
by `zv`: every answer is read with `json`, checked against config.toml (tomllib) and the writes made
here, and no byte of a secret value or a token text may ever appear in anything it prints."""
import json
import os
import pathlib
import stat
import subprocess
import tomllib

import support
from cli_support import ZV
from mcp_support import TOOLS, Session, environ, mcp_session, no_leak


def test_tools_answer_metadata_and_never_a_value(world):
    home, server, secrets = world
    s = mcp_session(home)

    init = s.initialize("2025-06-18")
    assert init["serverInfo"]["name"] == "zv-mcp" and "tools" in init["capabilities"]
    s.send_raw(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    assert s.request("ping")["result"] == {}  # the notification got no answer of its own

    listed = s.request("tools/list")["result"]["tools"]
    assert {t["name"] for t in listed} == TOOLS
    assert all(t["inputSchema"]["type"] == "object" and t["description"] for t in listed)

    envs, err = s.call("list_environments")
    assert not err and envs == {"environments": [{"env": "acme", "server": server.url},
                                                 {"env": "acme/dev", "server": server.url}]}

    names, err = s.call("list_names", env="acme/dev")
    assert not err and [(c["name"], c["version"], c["deleted"]) for c in names["configs"]] == [("app", 1, False)]
    assert [(n["name"], n["version"], n["deleted"]) for n in names["secrets"]] == [("DB_PASSWORD", 2, False)]
    names, _ = s.call("list_names", env="acme/dev", deleted=True)
    assert sorted((n["name"], n["version"], n["deleted"]) for n in names["secrets"]) == [
        ("API_KEY", 2, True), ("DB_PASSWORD", 2, False)]
    names, _ = s.call("list_names", env="acme")
    assert [n["name"] for n in names["secrets"]] == ["ROOT_ONLY"]

    hist, err = s.call("history", env="acme/dev", name="API_KEY")
    assert not err
    assert [(v["version"], v["written_by"], v["deleted"]) for v in hist["versions"]] == [
        (1, "owner", False), (2, "owner", True)]
    assert hist["versions"][0]["size_at_most"] == 1024  # the stored size rounded up, not the value's

    hist, err = s.call("history", env="acme/dev", name="app", kind="config")
    assert not err and [(v["version"], v["written_by"]) for v in hist["versions"]] == [(1, "owner")]
    text, err = s.call("history", env="acme/dev", name="app")
    assert err and 'no secret named "app"' in text

    status, err = s.call("vault_status", env="acme/dev")
    tree = tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["tree"]
    assert not err and status["vault_id"] == tree["acme/dev"]["vault_id"] and status["generation"] >= 1
    assert status["live_configs"] == 1

    audit, err = s.call("audit_log", env="acme/dev")
    assert not err and audit["verified"]
    rows = audit["rows"]
    assert [r["seq"] for r in rows] == sorted(r["seq"] for r in rows)
    puts = [r["name"] for r in rows if r["action"] == "secret_put"]
    assert puts == ["DB_PASSWORD", "DB_PASSWORD", "API_KEY"]
    assert any(r["action"] == "secret_delete" and r["name"] == "API_KEY" for r in rows)
    newest, _ = s.call("audit_log", env="acme/dev", limit=1)
    assert len(newest["rows"]) == 1 and newest["rows"][0]["seq"] == newest["head_seq"] >= rows[-1]["seq"]

    # Tool failures are results marked as errors.
    for tool, args, words in [
        ("history", {"env": "acme/dev", "name": "NOPE"}, 'no secret named "NOPE"'),
        ("list_names", {"env": "acme/nope"}, 'no environment "acme/nope" is configured here; configured: acme, acme/dev'),
    ]:
        text, err = s.call(tool, **args)
        assert err and words in text, text
    err = s.close()
    no_leak(s, secrets, err)


def test_protocol_errors_use_the_standard_codes(world):
    home, _, secrets = world
    s = mcp_session(home, "--config", home / "mcp.toml")
    # An unknown revision is answered with one this server speaks.
    assert s.request("initialize", {"protocolVersion": "1999-01-01"})["result"]["protocolVersion"] == "2025-06-18"
    assert s.request("initialize", {"protocolVersion": "2024-11-05"})["result"]["protocolVersion"] == "2024-11-05"

    cases = [
        (b"{not json\n", -32700, None),
        (b"[]\n", -32600, None),
        (b'"hello"\n', -32600, None),
        (b'{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}\n', -32600, None),
        (b'{"jsonrpc":"1.0","id":7,"method":"ping"}\n', -32600, 7),
        (b'{"jsonrpc":"2.0","id":"x","method":"resources/list"}\n', -32601, "x"),
        (b'{"jsonrpc":"2.0","id":8,"method":"initialize","params":{}}\n', -32602, 8),
        (b'{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"read_secret","arguments":{}}}\n', -32602, 9),
        (b'{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"list_names","arguments":{}}}\n', -32602, 10),
        (b'{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"list_names","arguments":{"env":"acme","x":1}}}\n',
         -32602, 11),
        (b'{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"audit_log","arguments":{"env":"acme","limit":0}}}\n',
         -32602, 12),
    ]
    for raw, code, id in cases:
        # Notifications and blank lines in between are never answered.
        s.send_raw(b'\n   \n{"jsonrpc":"2.0","method":"notifications/whatever"}\n' + raw)
        answer = s.line()
        assert answer["id"] == id and answer["error"]["code"] == code, (raw, answer)
        assert "result" not in answer
    # A line past the size limit is refused without being kept, and the session goes on.
    s.send_raw(b"x" * (5 << 20) + b"\n")
    assert s.line()["error"]["code"] == -32600
    assert s.request("ping", id="still-here")["result"] == {}
    err = s.close()
    no_leak(s, secrets, err)


def test_config_file_is_refused_unless_private(world, tmp_path):
    home, _, secrets = world
    f = home / "mcp.toml"
    f.chmod(0o644)
    r = subprocess.run([support.program_path("zv-mcp")], env=environ(home), capture_output=True, timeout=30)
    assert (r.returncode, r.stdout) == (1, b"")
    assert f"{f} has mode 0644; it holds keys, so it must be 0600 or 0400".encode() in r.stderr
    f.chmod(0o400)
    r = subprocess.run([support.program_path("zv-mcp"), "--config", f], input=b"", env=environ(tmp_path / "none"),
                       capture_output=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, b""), r.stderr
    for s in secrets:
        assert s not in r.stderr


def test_a_token_that_could_read_is_not_used(world, tmp_path):
    home, server, secrets = world
    out = subprocess.run([support.tool_path("owner_tool"), "mint", home, "acme/dev", "read", "0"],
                         capture_output=True, text=True, check=True)
    read_token = json.loads(out.stdout)["token"]
    f = tmp_path / "read.toml"
    f.write_text(f'[[env]]\npath = "acme/dev"\nserver = "{server.url}"\ntoken = "{read_token}"\n')
    f.chmod(0o600)
    s = mcp_session(tmp_path / "none", "--config", f)
    for tool in ("list_names", "history", "vault_status", "audit_log"):
        args = {"env": "acme/dev", "name": "DB_PASSWORD"} if tool == "history" else {"env": "acme/dev"}
        text, err = s.call(tool, **args)
        assert err and "has scope read; this server uses meta tokens only" in text, text
    err = s.close()
    no_leak(s, secrets + [read_token.encode()], err)


def test_zv_mcp_becomes_the_server(world):
    home, server, secrets = world
    program_dir = str(pathlib.Path(support.program_path("zv-mcp")).parent)
    env = environ(home, PATH=program_dir + os.pathsep + os.environ.get("PATH", ""))
    s = Session([str(ZV), "mcp"], env)
    init = s.request("initialize", {"protocolVersion": "2025-03-26"})["result"]
    assert init["protocolVersion"] == "2025-03-26" and init["serverInfo"]["name"] == "zv-mcp"
    envs, err = s.call("list_environments")
    assert not err and [e["env"] for e in envs["environments"]] == ["acme", "acme/dev"]
    # The process that answered is the one started: zv replaced itself.
    assert os.readlink(f"/proc/{s.proc.pid}/exe").endswith("zv-mcp")
    err = s.close()
    no_leak(s, secrets, err)
