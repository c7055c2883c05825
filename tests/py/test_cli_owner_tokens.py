"""`zv token` run as a subprocess against a real zv-server; token texts are taken apart with this
suite's own base62 and zlib.crc32, and tokens are minted and listed independently by owner_tool."""
import json

from cli_support import failed, ok, run_zv, token_parts
from cli_support import owner_tool as tool
from rekey_support import rekey_project
from rekey_support import zv as rzv


def zv(home, *args, stdin="", env=None):
    return run_zv(home, *args, stdin=stdin, env=env, cwd=home.parent)


def test_report_revokes_a_leaked_token(home, server, tmp_path):
    minted = tool("mint", home, "acme/dev", "read", 0)
    token_id, _, _ = token_parts(minted["token"])
    assert token_id == minted["token_id"]
    assert [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]] == [token_id]

    # From stdin, with blank lines around it; the server is found through the local state.
    r = ok(zv(home, "token", "report", stdin="\n\n  " + minted["token"] + "  \n\n"))
    assert r.stdout == ""
    assert r.stderr == (f"zv: reported token {token_id}; {server.url} revoked it.\n"
                        "zv: its owner should still rotate the vault and change what the token could read.\n")
    assert tool("tokens", home, "acme/dev")["tokens"] == []

    # Again, from a world-readable file, with the server named and no home at all.
    leaked = tmp_path / "leaked.txt"
    leaked.write_text(minted["token"])
    leaked.chmod(0o644)
    r = ok(zv(tmp_path / "nohome", "token", "report", "--file", leaked, "--server", server.url))
    assert r.stderr.startswith(f"zv: reported token {token_id}; {server.url} already had nothing to revoke.\n")
    r = ok(zv(tmp_path / "nohome", "token", "report", "--file", leaked, env={"ZV_SERVER": server.url}))
    assert "already had nothing to revoke" in r.stderr


def test_report_refusals(home, server, tmp_path):
    minted = tool("mint", home, "acme/dev", "meta", 0)["token"]
    flipped = minted[:40] + ("A" if minted[40] != "A" else "B") + minted[41:]
    failed(zv(home, "token", "report", stdin=flipped), "the input is not a valid zvt1_ token (its checksum does not match)")
    failed(zv(home, "token", "report", stdin="zvt7_" + minted[5:]),
           "that token carries version 7, which this build does not know")
    r = zv(home, "token", "report", "--file", tmp_path / "missing")
    assert r.returncode == 1 and r.stderr.startswith(f"zv: reading {tmp_path / 'missing'}: ")
    # A token of a vault no local project knows.
    failed(zv(tmp_path / "other", "token", "report", stdin=minted),
           "no project here knows the token's vault; pass --server (or set ZV_SERVER)")
    # Nothing was revoked along the way.
    assert len(tool("tokens", home, "acme/dev")["tokens"]) == 1


def second_home(tmp_path, relay):
    """acme (acme/dev, acme/dev/eu) made through the relay on one home, recovered on a second; a
    read token of acme/dev minted on the first."""
    home, work = rekey_project(tmp_path, relay.url)
    second = tmp_path / "second"
    ok(rzv(second, "recover", work / "acme-recovery.zvkit"))
    return home, second


def mint(home):
    token = ok(rzv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")).stdout.strip()
    return token_parts(token)[0]


def test_a_token_revoked_on_one_home_gets_no_key_from_a_rotation_on_another(relay, tmp_path):
    home, second = second_home(tmp_path, relay)
    token_id = mint(home)
    listed = {}

    def keep(method, path, body):
        if method == "GET" and path == "/v1/vault":
            for token in json.loads(body).get("tokens") or []:
                listed[token["token_id"]] = token
    relay.edit = keep
    ok(rzv(second, "--env", "acme/dev", "token", "ls"))
    assert token_id in listed
    ok(rzv(home, "--env", "acme/dev", "token", "revoke", token_id))

    # The server lists the revoked token again to the second home.
    def relist(method, path, body):
        if method == "GET" and path == "/v1/vault":
            status = json.loads(body)
            if status.get("tokens") is not None and token_id not in [t["token_id"] for t in status["tokens"]]:
                status["tokens"].append(listed[token_id])
                return json.dumps(status).encode()
        return None
    relay.edit = relist
    start = len(relay.bodies)
    rzv(second, "--env", "acme/dev", "rotate")
    rotations = [json.loads(body) for method, path, body in relay.bodies[start:] if path == "/v1/vault/rotations"]
    assert rotations
    for rotation in rotations:
        assert token_id not in [t["token_id"] for t in rotation["tokens"]]
        assert token_id in rotation["revoke"]


def test_an_older_revoked_token_list_is_an_integrity_failure(relay, tmp_path):
    home, second = second_home(tmp_path, relay)
    first, later = mint(home), mint(home)
    ok(rzv(home, "--env", "acme/dev", "token", "revoke", first))
    lists = []

    def keep(method, path, body):
        if method == "GET" and path == "/v1/vault/revoked":
            lists.append(body)
        return None
    relay.edit = keep
    ok(rzv(second, "--env", "acme/dev", "rotate"))
    relay.edit = None
    ok(rzv(home, "--env", "acme/dev", "token", "revoke", later))
    relay.edit = keep
    ok(rzv(second, "--env", "acme/dev", "rotate"))
    assert [json.loads(body)["revoked"] for body in lists] == [[first], [first, later]]

    # Served the list from before the second revocation, the second home refuses to rotate.
    relay.edit = lambda method, path, body: lists[0] if path == "/v1/vault/revoked" else None
    start = len(relay.bodies)
    r = rzv(second, "--env", "acme/dev", "rotate")
    assert r.returncode == 1
    assert "integrity check failed: revoked-token list rollback: this client saw version 2, the server now shows 1" \
        in r.stderr
    assert not [path for _, path, _ in relay.bodies[start:] if path == "/v1/vault/rotations"]
