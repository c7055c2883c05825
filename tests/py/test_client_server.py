"""The whole endpoint table against the real zv-server on loopback. A recording forwarder sits
between the client and the server, so every request is checked as it went over the wire: method,
path, headers, body bytes, and a signature verified here with the Python `cryptography` Ed25519
over the signing text rebuilt from the received request."""
import hashlib
import http.client
import json
import os
import re
import subprocess
import urllib.parse

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import support
from client_support import RawServer, reply, run_api
from server_client import unb64

HEX32 = "[0-9a-f]{32}"
HEX64 = "[0-9a-f]{64}"
# method, path pattern, who signs ("caller" is either credential)
TABLE = [
    ("GET", r"/v1/capabilities", None),
    ("GET", r"/v1/tokens/self", "token"),
    ("GET", r"/v1/vault", "caller"),
    ("GET", r"/v1/vault/descriptors\?after=\d+", "caller"),
    ("GET", r"/v1/vault/children", "owner"),
    ("PUT", r"/v1/vault/children", "owner"),
    ("POST", r"/v1/challenges", None),
    ("POST", r"/v1/vaults", "owner"),
    ("POST", r"/v1/tokens", "owner"),
    ("POST", r"/v1/tokens/report", None),
    ("DELETE", rf"/v1/tokens/{HEX32}", "caller"),
    ("GET", rf"/v1/(secrets|configs)\?limit=500(&after={HEX64})?", "caller"),
    ("GET", rf"/v1/(secrets|configs)/{HEX64}/versions", "caller"),
    ("GET", rf"/v1/(secrets|configs)/{HEX64}(/versions/\d+)?", "caller"),
    ("PUT", rf"/v1/(secrets|configs)/{HEX64}", "caller"),
    ("DELETE", rf"/v1/(secrets|configs)/{HEX64}", "caller"),
    ("POST", r"/v1/vault/rotations", "owner"),
    ("GET", r"/v1/audit\?after=\d+&limit=1000", "caller"),
    ("DELETE", r"/v1/vault", "owner"),
]


def entry_of(method, path):
    found = [i for i, (m, pattern, _) in enumerate(TABLE) if m == method and re.fullmatch(pattern, path)]
    assert len(found) == 1, (method, path)
    return found[0]


@pytest.fixture
def zv_server(start_server):
    return start_server("--pow-difficulty", "12", "--idle-expiry-days", "30", test_controls=False).url


def forwarder(target):
    """A recording server that passes each request on unchanged and keeps the server's reply."""
    parts = urllib.parse.urlsplit(target)

    def forward(req):
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        conn.putrequest(req["method"], req["target"], skip_host=True, skip_accept_encoding=True)
        for name, value in req["headers"]:
            conn.putheader(name.decode("latin-1"), value.decode("latin-1"))
        conn.endheaders(req["body"] if req["body"] else None)
        resp = conn.getresponse()
        body = resp.read()
        headers = [(k.encode("latin-1"), v.encode("latin-1")) for k, v in resp.getheaders()
                   if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        conn.close()
        req["status"] = resp.status
        req["expires"] = resp.getheader("x-zv-expires-at")
        return reply(resp.status, body, headers)

    return RawServer(forward)


def check_signature(recorder, req, actor, public_key, vault):
    fields = dict(p.split("=", 1) for p in recorder.header(req, "authorization").split(" ", 1)[1].split(","))
    assert fields["vault"] == vault
    assert fields["actor"] == ("owner" if actor == "owner" else "token")
    text = "\n".join([
        "zv/v1/sig", actor, req["method"], req["target"], hashlib.sha256(req["body"]).hexdigest(), vault,
        fields["ts"], fields["nonce"], recorder.header(req, "if-match") or "",
        recorder.header(req, "if-none-match") or "",
    ])
    public_key.verify(unb64(fields["sig"]), text.encode())


def test_every_endpoint_against_the_server(zv_server):
    node_key = os.urandom(32).hex()
    (me,) = run_api("http://127.0.0.1:1", "whoami", "--owner", node_key)
    owner_pub = Ed25519PublicKey.from_public_bytes(unb64(me["sign_pub"]))
    recorder = forwarder(zv_server)
    try:
        out = subprocess.run([support.tool_path("client_tool"), "scenario", recorder.url, "--owner", node_key],
                             capture_output=True, text=True, timeout=300)
    finally:
        recorder.close()
    assert out.returncode == 0, out.stdout + out.stderr
    steps = [json.loads(line) for line in out.stdout.splitlines()]
    by_name = {}
    for s in steps:
        by_name.setdefault(s["step"], []).append(s)

    # What came back.
    assert by_name["create_vault"][0]["value"]["vault_id"] == me["vault"]
    assert by_name["challenge"][0]["value"]["difficulty"] == 12
    children = by_name["children_get"]
    assert (children[0]["ok"], children[0]["status"], children[0]["code"]) == (False, 404, "not_found")
    assert children[1]["value"]["version"] == 1
    assert [p["value"]["version"] for p in by_name["put"]] == [1, 2, 1]
    assert by_name["delete"][0]["value"] == {"version": 3}
    token = by_name["token"][0]
    assert by_name["token_self"][0]["value"]["scope"] == "read"
    assert by_name["token_self"][0]["value"]["token_id"] == token["token_id"]
    revoked_meta = by_name["register_token"][1]["value"]["token_id"]
    assert by_name["revoke"][0]["value"]["revoked"] == [revoked_meta]
    assert by_name["report_token"][0]["value"]["revoked"] == [token["token_id"]]
    assert by_name["rotate"][0]["value"] == {"generation": 2}
    assert len(by_name["descriptors"][1]["value"]["descriptors"]) == 1
    assert by_name["audit"][0]["value"]["rows"][0]["action"] == "vault_create"
    assert by_name["delete_vault"][0]["ok"] is True
    gone = by_name["status"][-1]
    assert (gone["ok"], gone["code"]) == (False, "unauthorized")
    assert all(s.get("ok", True) for s in steps if s not in (children[0], gone)), steps

    # What went over the wire.
    token_pub = Ed25519PublicKey.from_public_bytes(unb64(token["auth_pub"]))
    seen = set()
    preconditions = []
    for req in recorder.requests:
        method, path = req["method"], req["target"]
        i = entry_of(method, path)
        seen.add(i)
        signer = TABLE[i][2]
        auth = recorder.header(req, "authorization")
        if signer is None:
            assert auth is None, path
        else:
            is_token = "actor=token," in auth
            assert signer in ("caller", "token" if is_token else "owner"), path
            if is_token:
                check_signature(recorder, req, "token:" + token["token_id"], token_pub, me["vault"])
            else:
                check_signature(recorder, req, "owner", owner_pub, me["vault"])
        has_body = method in ("PUT", "POST") or (method == "DELETE" and "/v1/secrets/" in path)
        if has_body:
            record = json.loads(req["body"])
            assert req["body"] == json.dumps(record, separators=(",", ":")).encode()
            assert recorder.header(req, "content-type") == "application/json"
        else:
            assert req["body"] == b"" and recorder.header(req, "content-type") is None, path
        if path == "/v1/challenges":
            assert req["body"] == b'{"purpose":"create_vault"}'
        if method in ("PUT", "DELETE") and "/v1/tokens/" not in path and path != "/v1/vault":
            preconditions.append((recorder.header(req, "if-match"), recorder.header(req, "if-none-match")))
        else:
            assert recorder.header(req, "if-match") is None and recorder.header(req, "if-none-match") is None
    assert seen == set(range(len(TABLE)))
    # The child list, the two secret writes, the config write, the deletion.
    assert preconditions == [(None, "*"), (None, "*"), ("1", None), (None, "*"), ("2", None)]
    # Capabilities are asked once for the whole run, though both the check and creation read them.
    assert sum(r["target"] == "/v1/capabilities" for r in recorder.requests) == 1

    # Every decoded reply carries the expiry the server put in its header.
    replies = [r for r in recorder.requests if 200 <= r["status"] < 300]
    decoded = [s for s in steps if "expires_at" in s]
    assert any(r["expires"] for r in replies)
    headers_seen = {int(r["expires"]) for r in replies if r["expires"]}
    assert {s["expires_at"] for s in decoded if s["expires_at"] is not None} <= headers_seen


def test_capabilities_of_the_server_are_cached_per_client(zv_server):
    recorder = forwarder(zv_server)
    try:
        outs = run_api(recorder.url, "require_protocol", "--repeat", "3")
        outs += run_api(recorder.url, "capabilities", "--repeat", "2")
    finally:
        recorder.close()
    assert [o["ok"] for o in outs] == [True] * 5
    assert outs[-1]["value"]["protocols"] == ["1"]
    # Two clients (two runs), each asking once however many clones used them.
    assert [r["target"] for r in recorder.requests] == ["/v1/capabilities"] * 2
    assert all(recorder.header(r, "authorization") is None for r in recorder.requests)
