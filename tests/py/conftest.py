"""The fixtures the test modules share. A module that wants other environments than acme/dev in
the `acme` or `home` project names them in a module-level ENVIRONMENTS tuple."""
import os
import tomllib

import pytest

import mcp_support
import support
from cli_support import ok, owner_home, run_zv
from client_support import RawServer, reply
from relay import Relay
from server_client import AgeKey, Server, new_vault
from vectors_support import Runner


@pytest.fixture
def tool():
    """Returns the path of a test executable built from tests/tools."""
    return support.tool_path


def _each_stopped(make, stop):
    """A fixture body handing out a function that starts one more instance with `make(n, ...)`;
    each one started is stopped with `stop` after the test."""
    started = []

    def start(*args, **kwargs):
        started.append(make(len(started), *args, **kwargs))
        return started[-1]

    yield start
    for s in started:
        stop(s)


@pytest.fixture
def raw_server():
    """Starts recording loopback servers with scripted answers."""
    def make(_, answer=lambda req: reply(200, b"{}"), tls=None):
        return RawServer(answer, tls)
    yield from _each_stopped(make, RawServer.close)


@pytest.fixture
def start_server(tmp_path):
    """Starts zv-server instances with extra flags, each with its own data directory."""
    def make(n, *args, test_controls=True, data=None, files=None):
        return Server(data or tmp_path / f"data{n}", *args, test_controls=test_controls, files=files).start()
    yield from _each_stopped(make, Server.stop)


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture(scope="session")
def age():
    return AgeKey()


@pytest.fixture
def day_vault(start_server, age):
    """(server, vault): a new vault on a server that ends vaults idle for a day."""
    srv = start_server("--idle-expiry-days", "1")
    return srv, new_vault(srv, age)


def _environments(request):
    return getattr(request.module, "ENVIRONMENTS", ("acme/dev",))


@pytest.fixture
def acme(request, tmp_path, server):
    """(home, server): project acme made by owner_tool, with its environments."""
    return owner_home(tmp_path, server, *_environments(request)), server


@pytest.fixture
def home(request, tmp_path, server):
    """A home made by `zv init acme` (the kit in tmp_path) and `zv env add` of its environments."""
    home = tmp_path / "home"
    ok(run_zv(home, "init", "acme", "--server", server.url, "--kit", tmp_path / "acme.zvkit", stdin="saved\n",
              cwd=tmp_path))
    for path in _environments(request):
        ok(run_zv(home, "env", "add", path, cwd=tmp_path))
    return home


@pytest.fixture
def relay(server):
    """A relay in front of the server that forwards everything until its hooks are set."""
    r = Relay(server.url)
    yield r
    r.close()


@pytest.fixture
def stall():
    """A loopback server that takes every request and never answers."""
    r = Relay()
    yield r
    r.close()


@pytest.fixture
def world(home, server):
    """`home` with secrets (one deleted, one overwritten), a config, and `zv mcp setup acme` run:
    (home, server, every value and token text that must never show)."""
    zv = mcp_support.zv
    values = [os.urandom(12).hex().encode() for _ in range(4)]
    zv(home, "--env", "acme/dev", "set", "DB_PASSWORD", stdin=values[0])
    zv(home, "--env", "acme/dev", "set", "DB_PASSWORD", stdin=values[1])
    zv(home, "--env", "acme/dev", "set", "API_KEY", stdin=values[2])
    zv(home, "--env", "acme/dev", "rm", "API_KEY")
    zv(home, "--env", "acme", "set", "ROOT_ONLY", stdin=values[3])
    body = b"[db]\nhost = \"" + os.urandom(12).hex().encode() + b"\"\n"
    zv(home, "--env", "acme/dev", "config", "set", "app", "--format", "toml", stdin=body)
    values.append(body.split(b'"')[1])
    zv(home, "mcp", "setup", "acme")
    config = tomllib.loads((home / "mcp.toml").read_text())
    secrets = values + [e["token"].encode() for e in config["env"]]
    return home, server, secrets


@pytest.fixture(scope="module")
def run():
    """The vector runner, one process for a module's cases."""
    r = Runner()
    yield r
    r.proc.stdin.close()
    r.proc.wait()
