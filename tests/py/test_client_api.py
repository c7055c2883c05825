"""The endpoint table as it reaches the wire: each operation against a recording loopback server.
Requests are checked byte for byte and every signature is verified here with the Python
`cryptography` Ed25519 over the signing text rebuilt from what the server received."""
import base64
import hashlib
import json
import os
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from client_support import reply, run_api

NODE_KEY = bytes(range(32))
TOKEN_SECRET = bytes(range(32, 64))
VAULT = bytes.fromhex("0123456789abcdef0123456789abcdef")
TOKEN_ID = bytes.fromhex("fedcba9876543210fedcba9876543210")
NAME = bytes(range(100, 132)).hex()
CURSOR = bytes(range(200, 232)).hex()
OTHER_TOKEN = "00112233445566778899aabbccddeeff"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(record):
    return json.dumps(record, separators=(",", ":")).encode()


SIG = b64(bytes(64))
PUT = {"name_ct": b64(b"name"), "value_ct": b64(b"value"), "generation": 1, "version": 2,
       "written_at": 1700000000, "sig": SIG}
DELETE = {"name_ct": b64(b"name"), "generation": 1, "version": 3, "written_at": 1700000001, "sig": SIG}
REPORT = {"token_id": TOKEN_ID.hex(), "ts": 1700000002, "sig": SIG}
BUNDLE = {"sealed": b64(b"sealed"), "sig": SIG}
DESCRIPTOR = {"descriptor": b64(bytes(189)), "sig": SIG}
REGISTER = {"token_id": TOKEN_ID.hex(), "auth_pub": b64(bytes(32)), "box_pub": b64(bytes(range(32))),
            "scope": "read", "ttl_secs": 3600, "allow_list": None, "generation": 1, "bundle": BUNDLE}
CREATE = {"vault_id": VAULT.hex(), "owner_sign_pub": b64(bytes(32)), "owner_box_pub": b64(bytes(32)),
          "descriptor": DESCRIPTOR, "owner_bundle": BUNDLE}
ROTATE = {"from_generation": 1, "from_revision": 9, "descriptor": DESCRIPTOR, "owner_bundle": BUNDLE,
          "secrets": [], "configs": [], "tokens": [], "revoke": [OTHER_TOKEN]}
CHILDREN = {"version": 4, "ct": b64(b"sealed children"), "sig": SIG}

# op, tool arguments, signer, method, path, request body, precondition headers, reply body
ENDPOINTS = [
    ("capabilities", [], None, "GET", "/v1/capabilities", None, {}, {"protocols": ["1"]}),
    ("token_self", [], "token", "GET", "/v1/tokens/self", None, {}, None),
    ("status", [], "owner", "GET", "/v1/vault", None, {}, None),
    ("status", [], "token", "GET", "/v1/vault", None, {}, None),
    ("descriptors", ["--after", "2"], "owner", "GET", "/v1/vault/descriptors?after=2", None, {},
     {"descriptors": []}),
    ("descriptors", ["--after", "4294967295"], "token", "GET", "/v1/vault/descriptors?after=4294967295", None,
     {}, {"descriptors": []}),
    ("children_get", [], "owner", "GET", "/v1/vault/children", None, {}, CHILDREN),
    ("children_put", ["--request", json.dumps(CHILDREN), "--pre", "live:3"], "owner", "PUT",
     "/v1/vault/children", CHILDREN, {"if-match": "3"}, None),
    ("children_put", ["--request", json.dumps(CHILDREN), "--pre", "absent"], "owner", "PUT",
     "/v1/vault/children", CHILDREN, {"if-none-match": "*"}, "not even json"),
    ("challenge", [], None, "POST", "/v1/challenges", {"purpose": "create_vault"}, {},
     {"challenge": "c", "difficulty": 17, "expires_at": 1700000300}),
    ("create_vault", ["--request", json.dumps(CREATE)], "owner", "POST", "/v1/vaults", CREATE, {},
     {"vault_id": VAULT.hex(), "generation": 1, "expires_at": None}),
    ("register_token", ["--request", json.dumps(REGISTER)], "owner", "POST", "/v1/tokens", REGISTER, {},
     {"token_id": TOKEN_ID.hex(), "expires_at": 1700003600}),
    ("report_token", ["--request", json.dumps(REPORT)], None, "POST", "/v1/tokens/report", REPORT, {},
     {"revoked": [TOKEN_ID.hex()]}),
    ("revoke", ["--revoke", OTHER_TOKEN], "owner", "DELETE", "/v1/tokens/" + OTHER_TOKEN, None, {},
     {"revoked": [OTHER_TOKEN]}),
    ("list", [], "token", "GET", "/v1/secrets?limit=500", None, {}, {"items": [], "next_cursor": CURSOR}),
    ("list", ["--kind", "config"], "owner", "GET", "/v1/configs?limit=500", None, {},
     {"items": [], "next_cursor": None}),
    ("list", ["--after", CURSOR], "owner", "GET", f"/v1/secrets?limit=500&after={CURSOR}", None, {},
     {"items": [], "next_cursor": None}),
    ("versions", ["--name", NAME], "owner", "GET", f"/v1/secrets/{NAME}/versions", None, {}, {"versions": []}),
    ("versions", ["--name", NAME, "--kind", "config"], "token", "GET", f"/v1/configs/{NAME}/versions", None, {},
     {"versions": []}),
    ("record", ["--name", NAME], "token", "GET", f"/v1/secrets/{NAME}", None, {}, None),
    ("record", ["--name", NAME, "--kind", "config", "--version", "3"], "owner", "GET",
     f"/v1/configs/{NAME}/versions/3", None, {}, None),
    ("put", ["--name", NAME, "--request", json.dumps(PUT), "--pre", "live:1"], "token", "PUT",
     f"/v1/secrets/{NAME}", PUT, {"if-match": "1"}, {"version": 2}),
    ("put", ["--name", NAME, "--kind", "config", "--request", json.dumps(PUT), "--pre", "absent"], "owner", "PUT",
     f"/v1/configs/{NAME}", PUT, {"if-none-match": "*"}, {"version": 2}),
    ("delete", ["--name", NAME, "--request", json.dumps(DELETE), "--pre", "live:2"], "owner", "DELETE",
     f"/v1/secrets/{NAME}", DELETE, {"if-match": "2"}, {"version": 3}),
    ("delete", ["--name", NAME, "--request", json.dumps(DELETE), "--pre", "deleted:2"], "token", "DELETE",
     f"/v1/secrets/{NAME}", DELETE, {"if-none-match": "*"}, {"version": 3}),
    ("rotate", ["--request", json.dumps(ROTATE)], "owner", "POST", "/v1/vault/rotations", ROTATE, {},
     {"generation": 2}),
    ("audit", ["--after", "0"], "owner", "GET", "/v1/audit?after=0&limit=1000", None, {}, None),
    ("audit", ["--after", "18446744073709551615"], "token", "GET",
     "/v1/audit?after=18446744073709551615&limit=1000", None, {}, None),
    ("call", ["DELETE", "/v1/vault"], "owner", "DELETE", "/v1/vault", None, {}, "ignored"),
]


def credential(signer):
    if signer == "owner":
        return ["--owner", NODE_KEY.hex()]
    if signer == "token":
        return ["--token", TOKEN_SECRET.hex(), "--token-id", TOKEN_ID.hex(), "--vault", VAULT.hex()]
    return []


def whoami(signer):
    """The credential's vault id and public signing key, as the key code derives them."""
    (me,) = run_api("http://127.0.0.1:1", "whoami", *credential(signer))
    return bytes.fromhex(me["vault"]), Ed25519PublicKey.from_public_bytes(unb64(me["sign_pub"]))


def verify_signature(server, req, signer, before, after):
    """Parses the authorization header and checks it against the request as received."""
    header = server.header(req, "authorization")
    scheme, params = header.split(" ", 1)
    assert scheme == "ZV-Sig"
    fields = dict(p.split("=", 1) for p in params.split(","))
    actor = "owner" if signer == "owner" else "token:" + TOKEN_ID.hex()
    expected_keys = ["v", "actor", "vault", "ts", "nonce", "sig"] if signer == "owner" else \
        ["v", "actor", "token", "vault", "ts", "nonce", "sig"]
    assert list(fields) == expected_keys
    assert fields["v"] == "1"
    assert fields["actor"] == signer
    if signer == "token":
        assert fields["token"] == TOKEN_ID.hex()
    vault, public_key = whoami(signer)
    if signer == "token":
        assert vault == VAULT
    assert fields["vault"] == vault.hex()
    assert before <= int(fields["ts"]) <= after
    assert len(unb64(fields["nonce"])) == 16
    text = "\n".join([
        "zv/v1/sig", actor, req["method"], req["target"], hashlib.sha256(req["body"]).hexdigest(), vault.hex(),
        fields["ts"], fields["nonce"], server.header(req, "if-match") or "", server.header(req, "if-none-match") or "",
    ])
    public_key.verify(unb64(fields["sig"]), text.encode())
    return fields["nonce"]


@pytest.mark.parametrize("op,args,signer,method,path,body,pre,answer", ENDPOINTS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ENDPOINTS)])
def test_endpoint_on_the_wire(op, args, signer, method, path, body, pre, answer, raw_server):
    reply_body = b"{}" if answer is None else answer.encode() if isinstance(answer, str) else compact(answer)
    server = raw_server(lambda req: reply(200, reply_body, [(b"x-zv-expires-at", b"1800000000")]))
    before = int(time.time())
    (out,) = run_api(server.url + "/base/", op, *args, *credential(signer))
    after = int(time.time())
    (req,) = server.requests
    assert (req["method"], req["target"]) == (method, "/base" + path)
    if body is None:
        assert req["body"] == b""
        assert server.header(req, "content-type") is None
        if method in ("GET", "DELETE"):
            assert server.header(req, "content-length") is None
    else:
        assert req["body"] == compact(body)
        assert server.header(req, "content-type") == "application/json"
    assert server.header(req, "if-match") == pre.get("if-match")
    assert server.header(req, "if-none-match") == pre.get("if-none-match")
    if signer is None:
        assert server.header(req, "authorization") is None
    else:
        # The server URL's own path part is not signed, only the API path.
        req = dict(req, target=req["target"][len("/base"):])
        verify_signature(server, req, signer, before, after)
    if op == "children_put":
        # Any body of a success will do, even one that is not JSON.
        assert out == {"ok": True, "expires_at": 1800000000}
    elif answer is None:
        # A success whose body lacks the record's members is an unexpected reply, not a result.
        assert out["ok"] is False and out["code"] == "error"
        assert out["error"].startswith("the server sent an unexpected response: ")
    elif op == "call":
        assert out["ok"] is True and out["status"] == 200
    else:
        assert out["ok"] is True, out
        if op != "capabilities":
            assert out["expires_at"] == 1800000000
            assert out["value"] == answer


def test_nonces_are_fresh_for_each_request(raw_server):
    server = raw_server(lambda req: reply(200, b'{"items":[]}'))
    before = int(time.time())
    outs = run_api(server.url, "list", "--repeat", "3", *credential("owner"))
    after = int(time.time())
    assert all(o["ok"] for o in outs)
    nonces = {verify_signature(server, r, "owner", before, after) for r in server.requests}
    assert len(nonces) == 3


def test_a_not_found_record_is_a_refusal(raw_server):
    server = raw_server(lambda req: reply(404, b'{"error":"not_found","message":"no such record"}'))
    (out,) = run_api(server.url, "record", "--name", NAME, "--version", "9", *credential("token"))
    assert out == {"ok": False, "status": 404, "code": "not_found",
                   "error": "the server refused (not_found): no such record"}


@pytest.mark.parametrize("answers,requests,outcome", [
    ([(404, b"")], 1, {"ok": True, "value": None}),
    ([(404, b'{"error":"not_found","message":"no"}')], 1, {"ok": True, "value": None}),
    ([(500, b'{"error":"internal","message":"boom"}'), (404, b"")], 2, {"ok": True, "value": None}),
    ([(200, b"[]"), (200, b'{"protocols":["2","1"]}')], 2, None),
    ([(503, b"")] * 3, 3, {"ok": False, "status": 503, "code": "http_503",
                           "error": "the server refused (HTTP 503): HTTP 503"}),
])
def test_capabilities_are_asked_until_answered(answers, requests, outcome, raw_server):
    served = iter(answers + [answers[-1]] * 3)
    server = raw_server(lambda req: reply(*next(served)))
    outs = run_api(server.url, "capabilities", "--repeat", "3")
    assert len(server.requests) == requests
    if outcome is not None:
        assert outs[-1] == outcome
    else:
        assert outs[-1]["value"]["protocols"] == ["2", "1"]


@pytest.mark.parametrize("status,body,code,message", [
    (503, b'{"error":"unavailable","message":"down"}', "unavailable", "down"),
    (502, b"<html>Bad Gateway</html>", "http_502", "HTTP 502"),
    (400, b'{"error":"shiny_new_code"}', "shiny_new_code", "HTTP 400"),
    (409, b'{"error":{"kind":"conflict"},"message":7}', "conflict", "HTTP 409"),
    (400, b'{"error":3,"message":"bad"}', "http_400", "bad"),
    (404, b'{"error":"not_found","message":"x"} trailing', "http_404", "HTTP 404"),
    (403, b'{"error":"forbidden","error":"unauthorized","message":"m"}', "http_403", "HTTP 403"),
])
def test_refusal_bodies_through_the_wire(status, body, code, message, raw_server):
    server = raw_server(lambda req: reply(status, body))
    (out,) = run_api(server.url, "status", *credential("owner"))
    shown = f"HTTP {status}" if code.startswith("http_") else code
    assert out == {"ok": False, "status": status, "code": code,
                   "error": f"the server refused ({shown}): {message}"}


def test_redirect_and_unreachable_are_transport_failures(raw_server):
    server = raw_server(lambda req: reply(301, b"", [(b"location", b"https://elsewhere.example/")]))
    (out,) = run_api(server.url, "status", *credential("owner"))
    assert out == {"ok": False, "code": "unreachable",
                   "error": f"could not reach {server.url}: the server answered 301 with a redirect, "
                            "which is never followed"}
