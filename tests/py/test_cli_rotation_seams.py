"""Rotation across the seams of other operations, against a real zv-server, honest and behind a
relay that lies in what it does not sign: a revoked or expired token never gets a bundle, nothing
is written under a retired generation, and a token limited to names keeps exactly its names."""
import json
import re
import time

import pytest


from zemlar_vault._native import NativeError, Vault

from cli_support import ok, owner_home, token_parts
from cli_support import run_zv as zv

ROTATIONS = ("POST", "/v1/vault/rotations")


@pytest.fixture
def lying(tmp_path, server, relay):
    return owner_home(tmp_path, relay, "acme/dev"), relay, server


def mint(home, *args):
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read", *args)).stdout.strip()
    return token, token_parts(token)[0]


def status_edit(change):
    """An edit of the owner's status reply (GET /v1/vault)."""
    def edit(m, p, body):
        if m != "GET" or p != "/v1/vault":
            return None
        doc = json.loads(body)
        change(doc)
        return json.dumps(doc).encode()
    return edit


def rotation_bodies(proxy):
    return [json.loads(b) for m, p, b in proxy.bodies if (m, p) == ROTATIONS]


def resealed(body):
    return {t["token_id"] for t in body["tokens"]}


def test_a_revoked_token_gets_no_bundle_whatever_the_server_lists(lying):
    home, proxy, srv = lying
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="v1"))
    keep, keep_id = mint(home)
    gone, gone_id = mint(home)
    listed = {}
    proxy.edit = status_edit(lambda doc: listed.update({t["token_id"]: t for t in doc["tokens"]}))
    ok(zv(home, "--env", "acme/dev", "token", "ls"))
    ok(zv(home, "--env", "acme/dev", "token", "revoke", gone_id))

    # The server lists the revoked token again: it is revoked again, never resealed, and the
    # honest server behind refuses that rotation.
    proxy.edit = status_edit(lambda doc: doc["tokens"].append(listed[gone_id]))
    r = zv(home, "--env", "acme/dev", "rotate")
    assert r.returncode == 1 and "which this vault does not hold" in r.stderr, r.stderr
    bodies = rotation_bodies(proxy)
    assert bodies and all(gone_id not in resealed(b) and gone_id in b["revoke"] for b in bodies)

    proxy.edit = None
    ok(zv(home, "--env", "acme/dev", "rotate"))
    assert Vault(keep, srv.url).get_bytes("S") == b"v1"
    with pytest.raises(NativeError):
        Vault(gone, srv.url)


def test_an_expired_token_gets_no_bundle_whatever_expiry_the_server_states(lying, tmp_path):
    home, proxy, srv = lying
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="v1"))
    keep, keep_id = mint(home, "--ttl", "1h")
    _, short_id = mint(home, "--ttl", "2s")
    _, other_id = mint(home, "--ttl", "2s")
    second = tmp_path / "second"
    ok(zv(second, "key", "import", tmp_path / "kit.zvkit"))
    time.sleep(3.5)

    # The server moves the expiry of the token minted here: this machine knows better and drops it.
    proxy.edit = status_edit(lambda doc: [t.update(expires_at=t["expires_at"] + 86400)
                                          for t in doc["tokens"] if t["token_id"] == short_id])
    proxy.bodies.clear()
    ok(zv(home, "--env", "acme/dev", "rotate"))
    [body] = rotation_bodies(proxy)
    assert resealed(body) == {keep_id} and set(body["revoke"]) == {short_id, other_id}

    # A second machine trusts the expiry the server states, so an honest one drops it too.
    _, late_id = mint(home, "--ttl", "2s")
    time.sleep(3.5)
    proxy.edit = None
    proxy.bodies.clear()
    ok(zv(second, "--env", "acme/dev", "rotate"))
    [body] = rotation_bodies(proxy)
    assert resealed(body) == {keep_id} and body["revoke"] == [late_id]
    assert Vault(keep, srv.url).get_bytes("S") == b"v1"


def test_no_write_leaves_under_the_generation_a_rotation_retired(lying, tmp_path):
    home, proxy, srv = lying
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="v1"))
    gone, gone_id = mint(home)
    old = {}
    proxy.edit = status_edit(lambda doc: old.update(doc) if not old else None)
    ok(zv(home, "--env", "acme/dev", "ls"))
    for rotate in (["token", "revoke", gone_id, "--rotate"], ["rotate"]):
        proxy.edit = None
        ok(zv(home, "--env", "acme/dev", *rotate))
        # Replayed: the status from before the rotation, with the revoked token's generation.
        proxy.edit = status_edit(lambda doc: (doc.clear(), doc.update(old)))
        proxy.seen.clear()
        r = zv(home, "--env", "acme/dev", "set", "S", stdin="after")
        assert r.returncode == 1 and "integrity check failed" in r.stderr, r.stderr
        assert not [s for s in proxy.seen if s[0] in ("PUT", "POST", "DELETE")]
    proxy.edit = None
    ok(zv(home, "--env", "acme/dev", "set", "S", stdin="after"))
    with pytest.raises(NativeError):
        Vault(gone, srv.url)
    assert ok(zv(home, "--env", "acme/dev", "get", "S")).stdout == "after"


def test_a_token_listed_twice_stops_the_rotation_before_it_leaves(lying):
    home, proxy, _ = lying
    mint(home)
    proxy.edit = status_edit(lambda doc: doc["tokens"].append(doc["tokens"][0]))
    r = zv(home, "--env", "acme/dev", "rotate")
    assert r.returncode == 1 and "the token list holds token" in r.stderr and " twice" in r.stderr, r.stderr
    assert ROTATIONS not in proxy.seen


def test_a_token_limited_to_names_keeps_them_across_rotations(acme, tmp_path):
    home, srv = acme
    for name in ("DB", "OTHER"):
        ok(zv(home, "--env", "acme/dev", "set", name, stdin=name.lower()))
    token, token_id = mint(home, "--only", "DB,LATER")
    second = tmp_path / "second"
    ok(zv(second, "key", "import", tmp_path / "kit.zvkit"))
    for rotations in (1, 3):
        while rotations:
            ok(zv(home if rotations % 2 else second, "--env", "acme/dev", "rotate"))
            rotations -= 1
        v = Vault(token, srv.url)
        assert v.get_bytes("DB") == b"db"
        with pytest.raises(NativeError):
            v.get_bytes("OTHER")
    # A name allowed but written only now, after the rotations.
    ok(zv(home, "--env", "acme/dev", "set", "LATER", stdin="later"))
    assert Vault(token, srv.url).get_bytes("LATER") == b"later"
    ok(zv(second, "--env", "acme/dev", "rotate"))
    assert Vault(token, srv.url).get_bytes("LATER") == b"later"
    lines = ok(zv(home, "--env", "acme/dev", "token", "ls")).stdout
    assert token_id in lines and "only DB,LATER" in lines


def test_a_server_that_changes_a_tokens_names_stops_the_rotation(lying):
    home, proxy, _ = lying
    _, first = mint(home, "--only", "DB")
    _, other = mint(home, "--only", "OTHER")
    swaps = {
        "names of another token": lambda t: t[first].update(allow_names=t[other]["allow_names"]),
        "names left out": lambda t: t[first].pop("allow_names"),
    }
    for what, lie in swaps.items():
        proxy.edit = status_edit(lambda doc: lie({t["token_id"]: t for t in doc["tokens"]}))
        r = zv(home, "--env", "acme/dev", "rotate")
        assert r.returncode == 1 and "integrity check failed: the server lists token" in r.stderr, (what, r.stderr)
        assert ROTATIONS not in proxy.seen, what
    proxy.edit = None
    ok(zv(home, "--env", "acme/dev", "rotate"))


def test_an_error_about_one_secret_names_it(lying):
    home, proxy, _ = lying
    for name in ("A", "B"):
        ok(zv(home, "--env", "acme/dev", "set", name, stdin="v"))

    def flip(m, p, body):
        if m != "GET" or not p.startswith("/v1/secrets?"):
            return None
        doc = json.loads(body)
        for item in doc["items"]:
            item["version"] += 1  # no longer what was signed
        return json.dumps(doc).encode()
    proxy.edit = flip
    r = zv(home, "--env", "acme/dev", "ls")
    assert r.returncode == 1 and re.search("acme/dev: secret [AB]: ", r.stderr) and "#" not in r.stderr, r.stderr
