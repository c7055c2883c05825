"""zv-mcp spoken to over its stdio as an MCP client would, keeping every byte it writes."""
import json
import os
import select
import subprocess
import tomllib

import support
from cli_support import ok, run_zv, zv_env

TOOLS = {"list_environments", "list_names", "history", "vault_status", "audit_log"}


def environ(home, **extra):
    return zv_env(home, extra)


def zv(home, *args, stdin=b""):
    return ok(run_zv(home, *args, stdin=stdin, cwd=home.parent))


class Session:
    """One MCP server process; every byte it writes is kept for the leak check."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.out = b""
        self.read_to = 0
        self.next_id = 0

    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def line(self, timeout=30):
        while b"\n" not in self.out[self.read_to:]:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            assert ready, "no answer from the MCP server"
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            assert chunk, f"the MCP server closed its output: {self.proc.stderr.read()!r}"
            self.out += chunk
        end = self.out.index(b"\n", self.read_to)
        text = self.out[self.read_to:end]
        self.read_to = end + 1
        return json.loads(text)

    def request(self, method, params=None, id=None):
        if id is None:
            self.next_id += 1
            id = self.next_id
        message = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            message["params"] = params
        self.send_raw(json.dumps(message).encode() + b"\n")
        answer = self.line()
        assert answer["jsonrpc"] == "2.0" and answer["id"] == id, answer
        return answer

    def initialize(self, version):
        """The initialize request; the server must agree to `version`. Returns its result."""
        result = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                             "clientInfo": {"name": "pytest", "version": "1"}})["result"]
        assert result["protocolVersion"] == version, result
        return result

    def call(self, tool, **arguments):
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        result = answer["result"]
        assert [c["type"] for c in result["content"]] == ["text"]
        text = result["content"][0]["text"]
        return (json.loads(text) if not result["isError"] else text), result["isError"]

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        self.out += rest
        err = self.proc.stderr.read()
        assert self.proc.wait(timeout=30) == 0, err
        # Nothing but protocol messages (or batches of them) ever reaches stdout.
        for line in self.out.split(b"\n")[:-1]:
            message = json.loads(line)
            assert all(m["jsonrpc"] == "2.0" for m in (message if isinstance(message, list) else [message]))
        assert self.out.endswith(b"\n")
        return err


def no_leak(session, secrets, err=b""):
    for s in secrets:
        assert s not in session.out and s not in err


def mcp_session(home, *args, **env):
    return Session([support.program_path("zv-mcp"), *map(str, args)], environ(home, **env))


def rebound(home, tmp_path, name, **servers):
    """A private copy of the home's mcp.toml with some environments sent to other servers."""
    config = tomllib.loads((home / "mcp.toml").read_text())
    lines = []
    for e in config["env"]:
        url = servers.get(e["path"].replace("/", "_"), e["server"])
        lines += ["[[env]]", f'path = "{e["path"]}"', f'server = "{url}"', f'token = "{e["token"]}"', ""]
    f = tmp_path / name
    f.write_text("\n".join(lines))
    f.chmod(0o600)
    return f
