"""Every signature and the descriptor through the vector runner, checked with Python cryptography
and the published Ed25519 edge cases."""
import base64
import hashlib
import json
import os
import struct

import pytest

import support
from vectors_support import Owner, Token, ed_key, ed_pub, fails, frame, ok, runner_error, verifies


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


# --- verify ---

def test_verify(run):
    seed = os.urandom(32)
    pub = ed_pub(seed)
    for message in [b"", os.urandom(100)]:
        sig = ed_key(seed).sign(message)
        case = {"public_key": pub.hex(), "message": message.hex(), "sig": sig.hex()}
        assert ok(run("signatures", "verify", case)) == {}
        flipped_sig = bytes([sig[0] ^ 1]) + sig[1:]
        fails(run("signatures", "verify", dict(case, sig=flipped_sig.hex())), "bad_signature")
        flipped_key = bytes([pub[0] ^ 1]) + pub[1:]
        fails(run("signatures", "verify", dict(case, public_key=flipped_key.hex())), "bad_signature")
        flipped_message = (message or b"\x00")[:-1] + bytes([(message or b"\x00")[-1] ^ 1])
        fails(run("signatures", "verify", dict(case, message=flipped_message.hex())), "bad_signature")
    # y = 2^255 - 20 is no curve point: a failure, not a runner error.
    fails(run("signatures", "verify", {"public_key": "ec" + "ff" * 30 + "7f", "message": "",
                                       "sig": "00" * 64}), "bad_signature")
    runner_error(run("signatures", "verify", {"public_key": "00" * 31}), 'input "public_key" is not 32 bytes')


STRICT_FLAGS = {"low_order_A", "low_order_R", "non_canonical_A", "non_canonical_R"}


def test_verify_is_strict_on_published_edge_cases(run):
    cases = json.loads((support.TESTDATA / "ed25519" / "ed25519vectors.json").read_text())
    assert cases
    for c in cases:
        got = run("signatures", "verify", {"public_key": c["key"], "message": c["msg"].encode().hex(),
                                           "sig": c["sig"]})
        flags = set(c["flags"] or [])
        if STRICT_FLAGS & flags:
            fails(got, "bad_signature")
        elif not flags:
            assert ok(got) == {}
        if got["result"] == "success":
            assert verifies(bytes.fromhex(c["key"]), c["msg"].encode(), bytes.fromhex(c["sig"])), c


# --- report and bundle ---

@pytest.mark.parametrize("ts", [0, 1_700_000_000, -1, -2**63, 2**63 - 1])
def test_report(run, ts):
    t = Token(os.urandom(16))
    got = ok(run("signatures", "report", dict(t.inputs(), ts=ts)))
    message = frame("zv/v1/report", t.id, struct.pack(">q", ts))
    assert len(message) == 37
    assert got == {"signing_input": message.hex(), "sig": ed_key(t.auth_seed).sign(message).hex()}


@pytest.mark.parametrize("code", [0, 1, 6, 255])
def test_bundle(run, code):
    o = Owner()
    token = bytes(16) if code == 0 else os.urandom(16)
    sealed = os.urandom(150)
    got = ok(run("signatures", "bundle", {"owner_node_key": o.node_key.hex(), "token_id": token.hex(),
                                         "scope_code": code, "generation": 2**32 - 1, "sealed": sealed.hex()}))
    message = frame("zv/v1/bundle", o.vault, token, bytes([code]), struct.pack(">I", 2**32 - 1),
                    hashlib.sha256(sealed).digest())
    assert len(message) == 82
    assert got == {"signing_input": message.hex(), "sig": o.sign(message).hex()}


def test_bundle_scope_code_is_a_u8(run):
    o = Owner()
    runner_error(run("signatures", "bundle", {"owner_node_key": o.node_key.hex(), "token_id": "00" * 16,
                                             "scope_code": 256}), 'input "scope_code" is not a u8')


# --- request and header ---

def request_text(actor, vault, ts, nonce, method, path, body, if_match, if_none_match):
    return "\n".join(["zv/v1/sig", actor, method.upper(), path, hashlib.sha256(body).hexdigest(), vault.hex(),
                      str(ts), b64url(nonce), if_match or "", if_none_match or ""])


def test_request_by_the_owner(run):
    o, nonce, body = Owner(), os.urandom(16), b'{"a":1}'
    case = {"body": body.hex(), "method": "get", "path": "/v1/vaults/x?after=3", "if_match": None,
            "if_none_match": "*", "ts": -5, "nonce": nonce.hex(), "signer": "owner", "node_key": o.node_key.hex()}
    got = ok(run("signatures", "request", case))
    text = request_text("owner", o.vault, -5, nonce, "get", case["path"], body, None, "*")
    assert got["signing_input"] == text and text.split("\n")[2] == "GET"
    assert got["sig"] == o.sign(text.encode()).hex()
    assert got["header"] == (f"ZV-Sig v=1,actor=owner,vault={o.vault.hex()},ts=-5,nonce={b64url(nonce)},"
                             f"sig={b64url(o.sign(text.encode()))}")
    read_back = ok(run("signatures", "header", {"header": got["header"]}))
    assert read_back == {"actor": "owner", "token": None, "vault_id": o.vault.hex(), "ts": -5,
                         "nonce": nonce.hex(), "sig": got["sig"]}


@pytest.mark.parametrize("signer", ["token", "Owner", "", "anything"])
def test_request_by_a_token(run, signer):
    t, nonce = Token(os.urandom(16)), os.urandom(16)
    case = dict(t.inputs(), body="", method="PUT", path="/p", if_match='"7"', ts=2**63 - 1, nonce=nonce.hex(),
                signer=signer)
    got = ok(run("signatures", "request", case))
    text = request_text("token:" + t.id.hex(), t.vault, 2**63 - 1, nonce, "PUT", "/p", b"", '"7"', None)
    assert got["signing_input"] == text
    assert text.split("\n")[4] == hashlib.sha256(b"").hexdigest() and text.endswith('"7"\n')
    assert verifies(ed_pub(t.auth_seed), text.encode(), bytes.fromhex(got["sig"]))
    assert f"actor=token,token={t.id.hex()}" in got["header"]
    read_back = ok(run("signatures", "header", {"header": got["header"]}))
    assert read_back == {"actor": "token", "token": t.id.hex(), "vault_id": t.vault.hex(), "ts": 2**63 - 1,
                         "nonce": nonce.hex(), "sig": got["sig"]}


def test_request_reads_the_signer_keys_last(run):
    base = {"body": "", "method": "GET", "path": "/", "ts": 0, "nonce": "00" * 16}
    runner_error(run("signatures", "request", dict(base, signer="owner")), 'input "node_key" is missing')
    runner_error(run("signatures", "request", dict(base, signer="token")), 'input "token_id" is missing')
    runner_error(run("signatures", "request", dict(base, if_match=3, signer="owner")),
                 'input "if_match" is not a string')


def header_of(**over):
    params = {"v": "1", "actor": "owner", "vault": "ab" * 16, "ts": "12", "nonce": b64url(bytes(16)),
              "sig": b64url(bytes(64))}
    params.update(over)
    return "ZV-Sig " + ",".join(f"{k}={v}" for k, v in params.items() if v is not None)


@pytest.mark.parametrize("header,failure", [
    (header_of(v="2"), "unknown_version"),
    (header_of().replace("ZV-Sig", "zv-sig"), "bad_encoding"),
    (header_of().replace("ZV-Sig ", "Bearer "), "bad_encoding"),
    (header_of(v=None), "bad_encoding"),
    (header_of(sig=None), "bad_encoding"),
    (header_of(ts="x"), "bad_encoding"),
    (header_of(nonce=b64url(bytes(15))), "bad_encoding"),
    (header_of(actor="token"), "bad_encoding"),
    (header_of(actor="admin"), "bad_encoding"),
    (header_of() + ",ts=13", "bad_encoding"),
    (header_of() + ",extra=1", "bad_encoding"),
    ("", "bad_encoding"),
])
def test_header_refusals(run, header, failure):
    fails(run("signatures", "header", {"header": header}), failure)


# --- descriptors ---

def descriptor(vault, gen, prev_hash=bytes(32), created_at=0, keys=None):
    keys = keys or [os.urandom(32) for _ in range(4)]
    return bytes([1]) + vault + struct.pack(">I", gen) + b"".join(keys) + prev_hash + struct.pack(">q", created_at)


def sha(data):
    return hashlib.sha256(data).digest()


@pytest.mark.parametrize("created_at", [0, 1_700_000_000, -1])
def test_descriptor_encode_and_verify(run, created_at):
    o = Owner()
    keys = [os.urandom(32) for _ in range(4)]
    prev = os.urandom(32)
    inputs = {"owner_node_key": o.node_key.hex(), "generation": 7, "vault_pub": keys[0].hex(),
              "config_pub": keys[1].hex(), "secret_writer_pub": keys[2].hex(), "config_writer_pub": keys[3].hex(),
              "prev_hash": prev.hex(), "created_at": created_at}
    got = ok(run("descriptors", "encode", inputs))
    d = descriptor(o.vault, 7, prev, created_at, keys)
    message = frame("zv/v1/descriptor", d)
    assert len(d) == 189 and len(message) == 206
    assert got == {"vault_id": o.vault.hex(), "descriptor": d.hex(), "hash": sha(d).hex(),
                   "signing_input": message.hex(), "sig": o.sign(message).hex()}
    verified = ok(run("descriptors", "verify", {"descriptor": d.hex(), "sig": got["sig"], "vault_id": o.vault.hex(),
                                                "owner_sign_pub": o.sign_pub.hex()}))
    assert verified == {k: v for k, v in inputs.items() if k != "owner_node_key"}
    sig_op = ok(run("signatures", "descriptor", {"owner_node_key": o.node_key.hex(), "descriptor": d.hex()}))
    assert sig_op == {"signing_input": message.hex(), "sig": got["sig"]}


def test_descriptor_verify_refusals(run):
    o, other = Owner(), Owner()
    d = descriptor(o.vault, 1)
    sig = o.sign(frame("zv/v1/descriptor", d))

    def verify(desc=d, s=sig, vault=o.vault, pub=o.sign_pub):
        return run("descriptors", "verify", {"descriptor": desc.hex(), "sig": s.hex(), "vault_id": vault.hex(),
                                             "owner_sign_pub": pub.hex()})

    # The key's vault is checked before the descriptor is even decoded.
    fails(verify(vault=other.vault), "key_mismatch")
    fails(verify(desc=b"", vault=other.vault), "key_mismatch")
    fails(verify(desc=b""), "bad_length")
    fails(verify(desc=d[:-1]), "bad_length")
    fails(verify(desc=b"\x02" + d[1:]), "unknown_version")
    fails(verify(desc=b"\x02"), "unknown_version")
    fails(verify(s=os.urandom(64)), "bad_signature")
    fails(verify(pub=other.sign_pub, vault=other.vault), "bad_signature")
    foreign = descriptor(other.vault, 1)
    fails(verify(desc=foreign, s=o.sign(frame("zv/v1/descriptor", foreign))), "vault_mismatch")


def test_descriptor_op_of_signatures_refusals(run):
    o = Owner()
    for bad, text in [(b"", "the descriptor length is malformed"), (b"\x05", "the descriptor version is malformed"),
                      (descriptor(o.vault, 1)[:-1], "the descriptor length is malformed")]:
        runner_error(run("signatures", "descriptor", {"owner_node_key": o.node_key.hex(), "descriptor": bad.hex()}),
                     text)
    # Another vault's descriptor is not signed.
    got = run("signatures", "descriptor", {"owner_node_key": o.node_key.hex(),
                                           "descriptor": descriptor(os.urandom(16), 1).hex()})
    assert got == {"outputs": None, "result": "vault_mismatch"}


def test_descriptor_follows(run):
    vault = os.urandom(16)
    prev = descriptor(vault, 3)
    nxt = descriptor(vault, 4, sha(prev))

    def follows(n, p):
        return run("descriptors", "follows", {"next": n.hex(), "prev": p.hex()})

    assert ok(follows(nxt, prev)) == {}
    fails(follows(descriptor(vault, 3, sha(prev)), prev), "generation_mismatch")
    fails(follows(descriptor(vault, 5, sha(prev)), prev), "generation_mismatch")
    fails(follows(descriptor(vault, 4), prev), "chain_break")
    fails(follows(descriptor(os.urandom(16), 9), prev), "vault_mismatch")
    last = descriptor(vault, 2**32 - 1)
    fails(follows(descriptor(vault, 0, sha(last)), last), "generation_mismatch")
    runner_error(follows(nxt[:-1], b""), "the descriptor length is malformed")
    runner_error(follows(nxt, b"\x00"), "the descriptor version is malformed")
    runner_error(run("descriptors", "follows", {"next": b"\x09".hex()}), "the descriptor version is malformed")
    runner_error(run("descriptors", "follows", {"next": nxt.hex()}), 'input "prev" is missing')
