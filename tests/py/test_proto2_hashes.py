"""Proof of work, audit row hashes, signing inputs and mcp.toml, re-derived independently."""
import base64
import hashlib
import random
import struct
import subprocess
import tomllib

import blake3
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import support

POW_CONTEXT = "zemlar-vault v1 proof-of-work"
ROW_CONTEXT = "bfpfry-ccdqb u3 oqnvu qux"


def tool(*args, stdin=None, ok=True):
    out = subprocess.run([str(support.tool_path("proto2_tool")), *map(str, args)],
                         input=stdin, capture_output=True, text=True)
    if ok:
        assert out.returncode == 0, out.stderr + out.stdout
    return out.stdout.strip()


def pow_hash(challenge: str, nonce: int) -> bytes:
    h = blake3.blake3(derive_key_context=POW_CONTEXT)
    h.update(challenge.encode() + struct.pack("<Q", nonce))
    return h.digest()


def leading_zero_bits(h: bytes) -> int:
    n = int.from_bytes(h, "big")
    return 256 - n.bit_length()


@pytest.mark.parametrize("challenge,nonce", [
    ("", 0), ("abc", 1), ("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKg", 2**64 - 1),
    ("x" * 2000, 123456789), ("ünïcode", 2**56),
])
def test_pow_hash_is_challenge_then_little_endian_nonce(challenge, nonce):
    assert tool("pow-hash", challenge, nonce) == pow_hash(challenge, nonce).hex()


@pytest.mark.parametrize("difficulty", [0, 1, 8, 14])
def test_solve_returns_the_first_nonce_that_reaches_the_difficulty(difficulty):
    challenge = f"challenge-{difficulty}"
    nonce = int(tool("pow-solve", challenge, difficulty))
    assert leading_zero_bits(pow_hash(challenge, nonce)) >= difficulty
    assert all(leading_zero_bits(pow_hash(challenge, n)) < difficulty for n in range(nonce))


def test_solve_refuses_above_forty():
    assert tool("pow-solve", "c", 41, ok=False) == "error: the challenge is malformed"


def test_challenge_text_layout_and_tag():
    key = bytes(range(32))
    cid = bytes(range(100, 116))
    text = tool("challenge-issue", key.hex(), cid.hex(), -3, 20)
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    assert len(text) == 55 and "=" not in text
    body = cid + struct.pack(">q", -3) + bytes([20])
    assert raw[:25] == body
    assert raw[25:] == blake3.blake3(body, key=key).digest()[:16]
    assert tool("challenge-open", key.hex(), text, -3) == f"{cid.hex()} -3 20"


def test_challenge_forged_with_python_opens():
    key = random.Random(5).randbytes(32)
    body = bytes(16) + struct.pack(">q", 1000) + bytes([40])
    text = base64.urlsafe_b64encode(body + blake3.blake3(body, key=key).digest()[:16]).decode().rstrip("=")
    assert tool("challenge-open", key.hex(), text, 1000) == f"{bytes(16).hex()} 1000 40"
    assert tool("challenge-open", key.hex(), text, 1001, ok=False) == "error: the challenge has expired"


def row_hash_input(seq, ts, actor, action_code, name_hmac, subject, result, version, ct_hash, prev):
    out = bytes([1]) + struct.pack(">Qq", seq, ts)
    out += b"\x00" if actor is None else b"\x01" + actor
    out += struct.pack(">H", action_code)
    out += b"\x00" if name_hmac is None else b"\x01" + name_hmac
    out += bytes([result])
    out += b"\x00" if subject is None else b"\x01" + subject
    out += struct.pack(">Q", version)
    out += b"\x00" if ct_hash is None else b"\x01" + ct_hash
    return out + prev


ACTIONS = {"vault_create": 1, "vault_rotate": 2, "vault_delete": 4, "vault_expire": 5, "children_write": 6,
           "token_mint": 10, "token_revoke": 11, "token_report": 12, "token_list": 13, "secret_put": 20,
           "secret_delete": 21, "secret_read": 22, "config_write": 30, "config_delete": 31, "config_read": 32}


@pytest.mark.parametrize("action", sorted(ACTIONS))
def test_audit_row_hash_matches_blake3_derive_key(action):
    rng = random.Random(action)
    actor = rng.choice([None, rng.randbytes(16)])
    name_hmac = rng.choice([None, rng.randbytes(32)])
    subject = rng.choice([None, rng.randbytes(16)])
    ct_hash = rng.choice([None, rng.randbytes(32)])
    seq, ts, version = rng.randrange(1, 2**63), rng.randrange(-2**63, 2**63), rng.randrange(2**64)
    result = rng.randrange(2)
    prev = rng.randbytes(32)
    want = row_hash_input(seq, ts, actor, ACTIONS[action], name_hmac, subject, result, version, ct_hash, prev)
    got_input, got_hash = tool(
        "audit-hash", seq, ts, "owner" if actor is None else actor.hex(), action,
        "-" if name_hmac is None else name_hmac.hex(), "-" if subject is None else subject.hex(),
        ["ok", "refused"][result], version, "-" if ct_hash is None else ct_hash.hex(), prev.hex()).split()
    assert bytes.fromhex(got_input) == want
    assert got_hash == blake3.blake3(want, derive_key_context=ROW_CONTEXT).hexdigest()


def test_signing_inputs():
    rng = random.Random(7)
    vault, token, sealed = rng.randbytes(16), rng.randbytes(16), rng.randbytes(77)
    want = b"zv/v1/bundle\x00" + vault + token + bytes([6]) + struct.pack(">I", 3) + hashlib.sha256(sealed).digest()
    assert len(want) == 82
    assert tool("bundle-input", vault.hex(), token.hex(), 6, 3, sealed.hex()) == want.hex()
    assert tool("report-input", token.hex(), 1) == (b"zv/v1/report\x00" + token + struct.pack(">q", 1)).hex()
    assert tool("report-input", token.hex(), 0).endswith("00" * 8)
    want = b"zv/v1/children\x00" + vault + struct.pack(">Q", 2**64 - 2) + hashlib.sha256(sealed).digest()
    assert tool("children-input", vault.hex(), 2**64 - 2, sealed.hex()) == want.hex()


def test_bundle_signature_binds_reader_and_generation():
    sk = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    pub = sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    vault, token, sealed = bytes([1]) * 16, bytes([2]) * 16, b"sealed bundle"
    owner_input = b"zv/v1/bundle\x00" + vault + bytes(16) + b"\x00" + struct.pack(">I", 3) + hashlib.sha256(sealed).digest()
    sig = sk.sign(owner_input)
    args = [pub.hex(), vault.hex()]
    assert tool("bundle-verify", *args, bytes(16).hex(), 0, 3, sealed.hex(), sig.hex()) == "ok"
    bad = "the bundle signature does not verify"
    assert tool("bundle-verify", *args, token.hex(), 4, 3, sealed.hex(), sig.hex()) == bad
    assert tool("bundle-verify", *args, bytes(16).hex(), 0, 4, sealed.hex(), sig.hex()) == bad
    assert tool("bundle-verify", *args, bytes(16).hex(), 0, 3, (b"Sealed bundle").hex(), sig.hex()) == bad
    assert tool("bundle-verify", pub.hex(), bytes(16).hex(), bytes(16).hex(), 0, 3, sealed.hex(), sig.hex()) == bad


def test_mcp_toml_reads_with_tomllib():
    entries = [("acme/dev", "https://vault.example:8443/base", 'zvt1_"quoted"\\back\tslash'),
               ("acme/prod/eu", "http://127.0.0.1:8787", "zvt1_ünï\x01code")]
    text = tool("mcp-write", *[x for e in entries for x in e])
    doc = tomllib.loads(text)
    assert list(doc) == ["env"]
    assert [(e["path"], e["server"], e["token"]) for e in doc["env"]] == entries
    assert tomllib.loads(tool("mcp-write")) == {"env": []}
    back = tool("mcp-read", stdin=text + "\n").splitlines()
    assert back[0].split("\t")[:2] == ["acme/dev", "https://vault.example:8443/base"]
