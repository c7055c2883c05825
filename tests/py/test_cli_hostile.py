"""`zv` against a lying server: a proxy in front of a real zv-server edits what the server does not
sign (the token list, the listing) and notes every request. Nothing may leave toward the attacker,
the refusal is an integrity error, and the honest server works afterwards."""
import json

import pytest


from zemlar_vault._native import Vault

from cli_support import ok, owner_home, token_parts
from cli_support import owner_tool as tool
from cli_support import run_zv as zv


@pytest.fixture
def lying(tmp_path, server, relay):
    return owner_home(tmp_path, relay, "acme/dev"), relay, server


def edit_json(method, path, when, change):
    """An edit that changes the JSON reply of one request."""
    def edit(m, p, body):
        if m != method or p != path or not when():
            return None
        doc = json.loads(body)
        change(doc)
        return json.dumps(doc).encode()
    return edit


def test_rotation_seals_only_to_tokens_the_owner_minted(lying, tmp_path):
    home, proxy, srv = lying
    r = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read"))
    reader = r.stdout.strip()
    reader_id = token_parts(reader)[0]
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="v1"))
    # A second machine holding only the project's key, through the same lying server.
    second = tmp_path / "second"
    ok(zv(second, "key", "import", tmp_path / "kit.zvkit"))

    forged_box = "A" * 42 + "E"  # a key the attacker holds in place of the token's own
    lies = {
        "read token listed as admin": lambda t: t[0].update(scope="admin"),
        "read token with the server's box key": lambda t: t[0].update(box_pub=forged_box),
        "an invented admin token": lambda t: t.append(dict(t[0], token_id="ab" * 16, scope="admin",
                                                           box_pub=forged_box)),
    }
    for what, lie in lies.items():
        for who in (home, second):
            proxy.edit = edit_json("GET", "/v1/vault", lambda: True, lambda doc: lie(doc["tokens"]))
            proxy.seen.clear()
            r = zv(who, "--env", "acme/dev", "rotate")
            assert r.returncode == 1, (what, r.stdout, r.stderr)
            assert "integrity check failed: the server lists token" in r.stderr, (what, r.stderr)
            assert ("POST", "/v1/vault/rotations") not in proxy.seen, what
    proxy.edit = None
    # Honest: both machines rotate, and the read token reads the value with its own scope only.
    ok(zv(home, "--env", "acme/dev", "rotate"))
    ok(zv(second, "--env", "acme/dev", "rotate"))
    v = Vault(reader, srv.url)
    assert v.scope == "read" and v.get_bytes("S") == b"v1"
    assert reader_id in [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]]
    assert ok(zv(second, "--env", "acme/dev", "get", "S")).stdout == "v1"


def test_a_name_listed_twice_is_refused(lying):
    home, proxy, srv = lying
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="stale-value"))
    first, doubling = {}, []

    def keep_then_double(m, p, body):
        if m != "GET" or not p.startswith("/v1/secrets?"):
            return None
        doc = json.loads(body)
        if not first:
            first.update(doc["items"][0])
        if doubling:
            doc["items"].append(first)  # the old version, as if it were a second record
        return json.dumps(doc).encode()

    proxy.edit = keep_then_double
    ok(zv(home, "--env", "acme/dev", "ls"))
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="new"))
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")).stdout.strip()
    doubling.append(True)
    env = {"ZV_TOKEN": token, "ZV_SERVER": proxy.url}
    for args in (["export", "--format", "dotenv"], ["run", "--", "env"], ["ls"]):
        r = zv(home, *args, env=env)
        assert r.returncode == 1 and r.stdout == "", (args, r.stdout)
        assert "integrity check failed: the listing holds this name twice" in r.stderr, (args, r.stderr)
        assert "stale-value" not in r.stderr + r.stdout
    proxy.edit = None
    assert "S=new" in ok(zv(home, "run", "--", "env", env=env)).stdout


def test_a_reply_that_is_not_json_names_the_environment(lying):
    home, relay, _ = lying
    relay.edit = lambda method, path, body: b"<html>oops</html>" if path.startswith("/v1/secrets") else None
    r = zv(home, "--env", "acme/dev", "ls")
    assert r.returncode == 1 and r.stderr.startswith("zv: acme/dev: the server sent an unexpected response: "), r.stderr


def test_a_server_that_never_answers_is_given_up_with_what_to_try(acme, stall):
    home, _ = acme
    config = home / "config.toml"
    config.write_text(config.read_text().replace(acme[1].url, stall.url))
    r = zv(home, "--env", "acme/dev", "ls")
    assert r.returncode == 1 and stall.held, r.stderr
    assert r.stderr.endswith(f"could not reach {stall.url}: timed out: no answer for 20 s, so the call was given up; check that "
                             "the server is up and not overloaded, then try again\n"), r.stderr
