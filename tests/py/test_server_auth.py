"""Request signatures, replay, tokens and what each scope may do."""

import os

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import server_client as sc
from server_client import CONFIG, SECRET, b64, new_vault, unb64

SCOPES = sc.SCOPES
ALL = {"owner", *SCOPES}
RIGHTS = {
    "list": ALL,
    "history": ALL,
    "status": ALL,
    "audit": ALL,
    "descriptors": ALL,
    "read_secret": {"owner", "read", "admin"},
    "read_config": {"owner", "read", "admin", "config", "config-write"},
    "write_secret": {"owner", "append", "admin"},
    "delete_secret": {"owner", "append", "admin"},
    "write_config": {"owner", "append", "config-write", "admin"},
    "revoke": {"owner", "admin"},
    "children_read": {"owner"},
    "children_write": {"owner"},
    "mint": {"owner"},
    "rotate": {"owner"},
}


def test_every_scope_gets_exactly_its_rights(server, age):
    vault = new_vault(server, age)
    assert vault.put("s", 1, b"secret").status == 200
    assert vault.put("c", 1, b"config", kind=CONFIG).status == 200
    callers = {"owner": vault.owner}
    for scope in SCOPES:
        reply, callers[scope] = vault.mint(scope)
        assert reply.status == 201, reply
    s_index = vault.keys.index(SECRET, "s").hex()

    def run(op, who, signer):
        call = vault.client.call
        if op == "list":
            return call(signer, "GET", "/v1/secrets?limit=500")
        if op == "history":
            return call(signer, "GET", f"/v1/secrets/{s_index}/versions")
        if op == "status":
            return call(signer, "GET", "/v1/vault")
        if op == "audit":
            return call(signer, "GET", "/v1/audit?after=0&limit=1000")
        if op == "descriptors":
            return call(signer, "GET", "/v1/vault/descriptors?after=0")
        if op == "read_secret":
            return vault.get("s", signer=signer)
        if op == "read_config":
            return vault.get("c", kind=CONFIG, signer=signer)
        if op == "write_secret":
            return vault.put(f"w-{who}", 1, b"v", signer=signer)
        if op == "delete_secret":
            return vault.delete(f"d-{who}", 1, if_none_match="*", signer=signer)
        if op == "write_config":
            return vault.put(f"w-{who}", 1, b"v", kind=CONFIG, signer=signer)
        if op == "revoke":
            _, victim = vault.mint("meta")
            return call(signer, "DELETE", f"/v1/tokens/{victim.token_id.hex()}")
        if op == "children_read":
            return call(signer, "GET", "/v1/vault/children")
        if op == "children_write":
            ct = os.urandom(40)
            blob = {"version": 1, "ct": b64(ct), "sig": b64(vault.owner_key.sign(sc.children_input(vault.id, 1, ct)))}
            return call(signer, "PUT", "/v1/vault/children", blob, if_none_match="*")
        if op == "mint":
            return call(signer, "POST", "/v1/tokens", {"not": "a registration"})
        if op == "rotate":
            return call(signer, "POST", "/v1/vault/rotations", {"not": "a rotation"})
        raise AssertionError(op)

    for op, allowed in RIGHTS.items():
        for who, signer in callers.items():
            reply = run(op, who, signer)
            if who in allowed:
                assert reply.code != "forbidden" and reply.status != 401, (op, who, reply)
            else:
                assert (reply.status, reply.code) == (403, "forbidden"), (op, who, reply)

    # Only the owner and an admin token see the token list; only the owner its bundle.
    for who, signer in callers.items():
        st = vault.status(signer).json
        assert (st.get("tokens") is not None) == (who in {"owner", "admin"}), who
        assert (st.get("owner_bundle") is not None) == (who == "owner"), who
    for who in ("meta", "admin"):
        assert vault.client.call(callers[who], "DELETE", "/v1/vault").code == "forbidden"
    assert vault.client.call(vault.owner, "GET", "/v1/tokens/self").code == "forbidden"


def test_allow_list_limits_secret_reads(server, age):
    vault = new_vault(server, age)
    for name in ("a", "b"):
        assert vault.put(name, 1, name.encode()).status == 200
    assert vault.put("a", 1, b"cfg", kind=CONFIG).status == 200
    _, limited = vault.mint("read", allow_list=[vault.keys.index(SECRET, "a")])
    _, empty = vault.mint("read", allow_list=[])
    assert age.open(unb64(vault.get("a", signer=limited).json["value_ct"])) == b"a"
    assert vault.get("b", signer=limited).code == "forbidden"
    assert vault.get("a", signer=limited, version=1).status == 200
    assert vault.get("b", signer=limited, version=1).code == "forbidden"
    assert vault.get("a", signer=empty).code == "forbidden"
    assert vault.get("a", kind=CONFIG, signer=limited).status == 200  # the list is about secrets
    listing = vault.client.call(limited, "GET", "/v1/secrets?limit=500").json["items"]
    assert len(listing) == 2  # names stay listable


def test_token_registration_and_self(server, age):
    vault = new_vault(server, age)
    before = server.clock()
    reply, token = vault.mint("read", ttl=1000, allow_list=[vault.keys.index(SECRET, "x")])
    assert reply.status == 201
    assert reply.json["token_id"] == token.token_id.hex()
    assert before + 1000 <= reply.json["expires_at"] <= server.clock() + 1000
    me = vault.client.call(token, "GET", "/v1/tokens/self")
    assert me.status == 200
    st = vault.status().json
    body = me.json
    assert body["token_id"] == token.token_id.hex() and body["vault_id"] == vault.id.hex()
    assert body["scope"] == "read" and body["expires_at"] == reply.json["expires_at"]
    assert body["allow_list"] == [vault.keys.index(SECRET, "x").hex()]
    assert body["owner_sign_pub"] == b64(vault.owner_pub) and body["descriptor"] == st["descriptor"]
    sealed = unb64(body["bundle"]["sealed"])
    # The bundle is the one the owner signed for this token, scope and generation.
    Ed25519PublicKey.from_public_bytes(vault.owner_pub).verify(
        unb64(body["bundle"]["sig"]), sc.bundle_input(vault.id, token.token_id, 3, 1, sealed))
    [listed] = st["tokens"]
    assert listed["token_id"] == token.token_id.hex() and listed["scope"] == "read"
    assert listed["allow_list"] == body["allow_list"] and listed["expires_at"] == body["expires_at"]

    # A lifetime of 0 takes the server's default: 90 days, one day for an admin token.
    for scope, default in (("append", 90 * 86400), ("admin", 86400)):
        reply, _ = vault.mint(scope, ttl=0)
        assert abs(reply.json["expires_at"] - server.clock() - default) <= 5

    again = vault.client.call(vault.owner, "POST", "/v1/tokens", {
        **_registration(vault, "meta"), "token_id": token.token_id.hex()})
    assert again.code == "invalid_request"  # its bundle is signed for another id
    dup_body = _registration(vault, "meta", token_id=token.token_id)
    assert vault.client.call(vault.owner, "POST", "/v1/tokens", dup_body).code == "conflict"
    wrong_scope = _registration(vault, "meta")
    wrong_scope["scope"] = "admin"
    assert vault.client.call(vault.owner, "POST", "/v1/tokens", wrong_scope).code == "invalid_request"
    too_long = _registration(vault, "meta")
    too_long["ttl_secs"] = 10 ** 10
    assert vault.client.call(vault.owner, "POST", "/v1/tokens", too_long).code == "ttl_too_long"
    future = _registration(vault, "meta", generation=2)
    assert vault.client.call(vault.owner, "POST", "/v1/tokens", future).code == "stale_generation"


def _registration(vault, scope, token_id=None, generation=1):
    token_id = token_id or os.urandom(16)
    auth = Ed25519PrivateKey.generate()
    box = sc.nacl.public.PrivateKey.generate()
    return {"token_id": token_id.hex(), "auth_pub": b64(sc.raw_pub(auth)), "box_pub": b64(bytes(box.public_key)),
            "scope": scope, "ttl_secs": 600, "allow_list": None, "generation": generation,
            "bundle": vault.bundle(generation, token_id, SCOPES.index(scope) + 1, bytes(box.public_key))}


def test_expired_and_revoked_tokens(server, age):
    vault = new_vault(server, age)
    _, short = vault.mint("read", ttl=100)
    _, other = vault.mint("read", ttl=10000)
    assert vault.status(short).status == 200
    server.advance(101)
    expired = vault.status(short)
    assert (expired.status, expired.code) == (401, "token_expired")
    assert vault.status(other).status == 200
    revoked = vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{other.token_id.hex()}")
    assert revoked.json == {"revoked": [other.token_id.hex()]}
    assert vault.status(other).code == "unauthorized"
    again = vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{other.token_id.hex()}")
    assert again.json == {"revoked": []}
    unknown = vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{os.urandom(16).hex()}")
    assert unknown.code == "not_found"
    listed = {t["token_id"] for t in vault.status().json["tokens"]}
    assert listed == {short.token_id.hex()}  # expired tokens stay listed until revoked


def test_leaked_token_report(server, age):
    vault = new_vault(server, age)
    _, token = vault.mint("read")
    client = server.client()

    def report(key=None, ts=None, token_id=None):
        ts = server.clock() if ts is None else ts
        tid = token_id or token.token_id
        sig = (key or token.key).sign(sc.report_input(tid, ts))
        return client.call(None, "POST", "/v1/tokens/report", {"token_id": tid.hex(), "ts": ts, "sig": b64(sig)})

    assert report(key=vault.owner_key).code == "unauthorized"
    assert report(ts=server.clock() - 400).code == "unauthorized"
    assert report(token_id=os.urandom(16)).code == "unauthorized"
    assert vault.status(token).status == 200
    ts = server.clock()
    first = report(ts=ts)
    assert first.status == 200 and first.json == {"revoked": [token.token_id.hex()]}
    assert vault.status(token).code == "unauthorized"
    # The captured report replayed revokes nothing and adds no row, and neither does a fresh one.
    replays = [report(ts=ts) for _ in range(5)]
    assert all((r.status, r.json) == (200, {"revoked": []}) for r in replays), replays
    assert report(ts=ts - 1).json == {"revoked": []}
    rows = vault.all_audit()[0]
    reports = [r for r in rows if r["action"] == "token_report"]
    assert len(reports) == 1 and reports[0]["actor"] == {"kind": "token", "id": token.token_id.hex()}
    assert reports[0]["subject"] == token.token_id.hex() and reports[0]["result"] == "ok"


def test_signatures_are_checked_strictly(server, age):
    vault = new_vault(server, age)
    assert vault.put("a", 1, b"1").status == 200
    client = vault.client
    stranger = sc.Vault(client, age)  # never created

    def signed(target, method="GET", body=None, **kw):
        return client.signed_headers(vault.owner, method, target, body, **kw)

    h = vault.keys.index(SECRET, "a").hex()
    _, put_body = vault.record_body(SECRET, "a", 2, b"2")
    raw = sc.dumps(put_body)
    other_raw = sc.dumps(vault.record_body(SECRET, "a", 2, b"3")[1])
    now = server.clock()
    cases = [
        ("no signature", "GET", "/v1/vault", None, []),
        ("not a signature", "GET", "/v1/vault", None, [("authorization", "Bearer abc")]),
        ("another key", "GET", "/v1/vault", None,
         client.signed_headers(sc.Signer(vault.id, Ed25519PrivateKey.generate()), "GET", "/v1/vault", None)),
        ("another path", "GET", "/v1/vault/descriptors?after=0", None, signed("/v1/vault/descriptors?after=1")),
        ("another method", "DELETE", "/v1/vault", None, signed("/v1/vault")),
        ("another body", "PUT", f"/v1/secrets/{h}", other_raw,
         signed(f"/v1/secrets/{h}", "PUT", raw, if_match="1")),
        ("another if-match", "PUT", f"/v1/secrets/{h}", raw,
         [(k, "7" if k == "if-match" else v) for k, v in signed(f"/v1/secrets/{h}", "PUT", raw, if_match="1")]),
        ("too old", "GET", "/v1/vault", None, signed("/v1/vault", ts=now - 400)),
        ("too new", "GET", "/v1/vault", None, signed("/v1/vault", ts=now + 400)),
        ("unknown vault", "GET", "/v1/vault", None,
         client.signed_headers(stranger.owner, "GET", "/v1/vault", None)),
        ("unknown token", "GET", "/v1/vault", None,
         client.signed_headers(sc.Signer(vault.id, Ed25519PrivateKey.generate(), os.urandom(16)), "GET",
                               "/v1/vault", None)),
        ("upper-case key words", "GET", "/v1/vault", None,
         [("authorization", signed("/v1/vault")[0][1].replace("ZV-Sig", "zv-sig"))]),
    ]
    for label, method, target, body, headers in cases:
        reply = client.send(method, target, body, headers)
        assert (reply.status, reply.code) == (401, "unauthorized"), (label, reply)
    assert vault.status().json["revision"] == 2 and vault.get("a").json["version"] == 1
    assert client.send("GET", "/v1/vault", None, signed("/v1/vault", ts=now - 250)).status == 200


def test_replayed_requests_are_refused(server, age):
    vault = new_vault(server, age)
    client = vault.client
    headers = client.signed_headers(vault.owner, "GET", "/v1/vault", None)
    assert client.send("GET", "/v1/vault", None, headers).status == 200
    assert client.send("GET", "/v1/vault", None, headers).code == "unauthorized"
    h, body = vault.record_body(SECRET, "a", 1, None)
    raw = sc.dumps(body)
    headers = client.signed_headers(vault.owner, "DELETE", f"/v1/secrets/{h.hex()}", raw, if_none_match="*")
    assert client.send("DELETE", f"/v1/secrets/{h.hex()}", raw, headers).status == 200
    replay = client.send("DELETE", f"/v1/secrets/{h.hex()}", raw, headers)
    assert replay.code == "unauthorized"


def test_replayed_write_is_refused_after_a_restart(start_server, age, tmp_path):
    srv = start_server(data=tmp_path / "d")
    vault = new_vault(srv, age)
    client = vault.client
    # A tombstone over nothing: sent again to a server that forgot it, it would land once more.
    h, body = vault.record_body(SECRET, "a", 1, None)
    raw, path = sc.dumps(body), f"/v1/secrets/{h.hex()}"
    delete = client.signed_headers(vault.owner, "DELETE", path, raw, if_none_match="*")
    assert client.send("DELETE", path, raw, delete).status == 200
    srv.stop()
    srv2 = start_server(data=tmp_path / "d")
    vault.client = srv2.client()
    replay = vault.client.send("DELETE", path, raw, delete)
    assert replay.code == "unauthorized"
    assert vault.status().status == 200


def test_requests_captured_before_a_restart_are_not_served_after_it(start_server, age, tmp_path):
    """Reads signed ahead of the server's clock (within the window) and refused changes, which the
    start-second rule alone does not cover: each is taken once, on either side of a restart."""
    srv = start_server(data=tmp_path / "d")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    h, body = vault.record_body(SECRET, "k", 2, b"w")
    ahead = srv.clock() + 120
    cases = [  # (label, method, path, body, ts, status when first sent)
        ("status read ahead", "GET", "/v1/vault", None, ahead, 200),
        ("record read ahead", "GET", f"/v1/secrets/{h.hex()}", None, ahead, 200),
        ("listing ahead", "GET", "/v1/secrets?limit=500", None, ahead, 200),
        ("write without precondition", "PUT", f"/v1/secrets/{h.hex()}", sc.dumps(body), None, 428),
    ]
    client = vault.client
    signed = [client.signed_headers(vault.owner, m, p, b, ts=ts) for _, m, p, b, ts, _ in cases]
    for (label, method, path, raw, _, want), headers in zip(cases, signed):
        assert client.send(method, path, raw, headers).status == want, label
    rows_before, _ = vault.all_audit()
    srv.stop()
    srv2 = start_server(data=tmp_path / "d")
    vault.client = client = srv2.client()
    for (label, method, path, raw, _, _), headers in zip(cases, signed):
        replay = client.send(method, path, raw, headers)
        assert (replay.status, replay.code) == (401, "unauthorized"), (label, replay)
    rows_after, head = vault.all_audit()
    assert rows_after == rows_before and sc.check_chain(rows_after) == (head["seq"], head["hash"])
    # Signed afresh, ahead or not, each is served at once.
    assert client.call(vault.owner, "GET", "/v1/vault", ts=srv2.clock() + 120).status == 200
    assert vault.get("k").status == 200


def test_only_the_one_spelling_of_a_signature_is_taken(server, age):
    """Each respelling below parses to the very parameters that were signed, so each would verify:
    the server takes only the spelling clients write."""
    vault = new_vault(server, age)
    _, token = vault.mint("read")
    client = vault.client
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

    def spare_bits(text):
        """Base64url with one of the unused low bits of its last character set."""
        return text[:-1] + alphabet[alphabet.index(text[-1]) ^ 1]

    def param(header, key, change):
        scheme, _, rest = header.partition(" ")
        pieces = [p.split("=", 1) for p in rest.split(",")]
        return scheme + " " + ",".join(f"{k}={change(v) if k == key else v}" for k, v in pieces)

    cases = [
        ("upper-case vault id", vault.owner, lambda h: param(h, "vault", str.upper)),
        ("upper-case token id", token, lambda h: param(h, "token", str.upper)),
        ("ts with a plus sign", vault.owner, lambda h: param(h, "ts", lambda v: "+" + v)),
        ("ts with a leading zero", vault.owner, lambda h: param(h, "ts", lambda v: "0" + v)),
        ("nonce with a spare bit set", vault.owner, lambda h: param(h, "nonce", spare_bits)),
        ("sig with a spare bit set", vault.owner, lambda h: param(h, "sig", spare_bits)),
        ("a blank after a comma", vault.owner, lambda h: h.replace(",vault=", ", vault=")),
        ("parameters in another order", vault.owner,
         lambda h: h.replace("v=1,actor=owner,", "actor=owner,v=1,")),
    ]
    for label, signer, respell in cases:
        (_, header), = client.signed_headers(signer, "GET", "/v1/vault", None)
        assert respell(header) != header, label
        reply = client.send("GET", "/v1/vault", None, [("authorization", respell(header))])
        assert (reply.status, reply.code) == (401, "unauthorized"), (label, reply)
        # The same signature as written is taken: the respelling alone was refused.
        assert client.send("GET", "/v1/vault", None, [("authorization", header)]).status == 200, label


def test_a_read_replayed_after_a_restart_is_refused(start_server, age, tmp_path):
    srv = start_server(data=tmp_path / "d")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    reads = ["/v1/vault", f"/v1/secrets/{vault.keys.index(SECRET, 'k').hex()}", "/v1/secrets?limit=500"]
    signed = [vault.client.signed_headers(vault.owner, "GET", path, None) for path in reads]
    for path, headers in zip(reads, signed):
        assert vault.client.send("GET", path, None, headers).status == 200
    srv.stop()
    srv2 = start_server(data=tmp_path / "d")
    vault.client = srv2.client()
    for path, headers in zip(reads, signed):
        replay = vault.client.send("GET", path, None, headers)
        assert (replay.status, replay.code) == (429, "rate_limited"), (path, replay)
        assert 1 <= int(replay.headers["retry-after"]) <= 30
    # A client signing afresh is served at once; one whose clock lags is asked to wait that long.
    assert vault.status().status == 200 and vault.get("k").status == 200
    behind = vault.client.call(vault.owner, "GET", "/v1/vault", ts=srv2.clock() - 20)
    assert behind.code == "rate_limited" and 1 <= int(behind.headers["retry-after"]) <= 21
