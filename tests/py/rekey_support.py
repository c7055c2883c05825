"""What the rekey command tests share: `zv` with room for a whole rekey, and the project they move."""
import json
import sqlite3
import subprocess
import tomllib
from contextlib import closing

import support

from cli_support import ok, run_zv


def zv(home, *args, stdin="", cwd=None, env=None):
    return run_zv(home, *args, stdin=stdin, cwd=cwd, env=env, timeout=300)


def get(home, env, name):
    return ok(zv(home, "--env", env, "get", name)).stdout


def rekey_project(tmp_path, url):
    """acme on the server at url with acme/dev and acme/dev/eu, a secret in each of the two; the
    recovery kit is left in the work dir. Returns (home, work dir)."""
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    ok(zv(home, "init", "acme", "--server", url, stdin="saved\n", cwd=work))
    for path in ("acme/dev", "acme/dev/eu"):
        ok(zv(home, "env", "add", path))
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="one"))
    ok(zv(home, "--env", "acme/dev/eu", "set", "api", stdin="eu-secret"))
    return home, work


def machine(tmp_path, work, name):
    """Another machine holding acme's key, from the project's recovery kit, and its work dir."""
    home, own = tmp_path / name, tmp_path / (name + "-work")
    own.mkdir()
    ok(zv(home, "recover", work / "acme-recovery.zvkit"))
    return home, own


def vault_of(home, path):
    """The vault id the home knows the path by."""
    def find(node):
        if isinstance(node, dict):
            if isinstance(node.get(path), dict) and "vault_id" in node[path]:
                return node[path]["vault_id"]
            for value in node.values():
                found = find(value)
                if found:
                    return found
        return None
    return find(tomllib.loads((home / "config.toml").read_text()))


def plan(home):
    return tomllib.loads((home / "state.toml").read_text()).get("rekey")


def token_read(tmp_path, relay, token, name):
    return zv(tmp_path / "token-home", "get", name, env={"ZV_TOKEN": token, "ZV_SERVER": relay.url})


def lose_claim(relay, home, node):
    """The claim of the home's next rekey of the node (the one secret a rekey writes into the old
    vault) reaches the server once and its reply is lost; returns the paths so cut."""
    old = vault_of(home, node)
    cut = []

    def rule(method, path):
        if method == "PUT" and path.startswith("/v1/secrets/") and relay.vaults[-1] == old and not cut:
            cut.append(path)
            return "lose"
        return None
    relay.rule = rule
    return cut


def as_token(url, token, *steps):
    """Steps through the API with a token's own keys, past the client's name checks: the result of
    each step up to the first refused, and whether all were taken."""
    steps = [{"op": "open_token", "token": token, "as": "t"}] + [dict(s, h="t") for s in steps]
    proc = subprocess.run([str(support.tool_path("vault_tool")), url], input=json.dumps(steps).encode(),
                          capture_output=True, timeout=60)
    results = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    return results[1:], proc.returncode == 0


def vault_tool(url, steps):
    """Runs the steps in one vault_tool process (a token holder driving the API with its own
    keys); every step must succeed. One result per step."""
    proc = subprocess.run([str(support.tool_path("vault_tool")), url], input=json.dumps(steps).encode(),
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    results = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert all("ok" in r for r in results), results
    return results


def live_vaults(server):
    """Every vault id the server holds, read from its store."""
    with closing(sqlite3.connect(server.data_dir / "zv-server.sqlite3")) as db:
        return {row[0].hex() for row in db.execute("SELECT vault_id FROM vaults")}
