"""Derived keys against Python `cryptography` HKDF, Ed25519 and X25519."""
import hashlib
import os
import struct

import pytest

from keys_oracle import (derive32, ed_pub, ed_verify, frame, owner_keys, token_keys, tool, x_pub)

LABELS = ["zv/v1/child", "zv/v1/owner-sign", "zv/v1/owner-box", "zv/v1/token-auth", "zv/v1/token-box",
          "zv/v1/name-index", "zv/v1/name-enc"]


@pytest.mark.parametrize("ikm", [b"", bytes(range(32)), bytes(100)], ids=["empty", "32", "100"])
@pytest.mark.parametrize("label", LABELS)
def test_derive32_is_hkdf_with_the_fixed_salt(ikm, label):
    parts = [b"dev"] if label == "zv/v1/child" else [bytes(16)] if "token" in label else []
    got = tool("derive32", ikm.hex(), label, *[p.hex() for p in parts])["key"]
    assert got == derive32(ikm, label, *parts)


def test_node_chain_and_owner_keys():
    root = os.urandom(32)
    got = tool("node", root.hex(), "acme", "dev", "eu-1")
    key = root
    for seg in [b"acme", b"dev", b"eu-1"]:
        key = derive32(key, "zv/v1/child", seg)
    assert got["node"] == key
    want = owner_keys(key)
    for field in ["sign_seed", "sign_pub", "box", "box_pub", "vault"]:
        assert got[field] == want[field], field
    # The vault id is the first 16 bytes of SHA-256 over the frame of the signing key.
    assert want["vault"] == hashlib.sha256(b"zv/v1/vault-id\0" + want["sign_pub"]).digest()[:16]


def test_token_keys_and_leak_report_signature():
    token_id, vault, secret = os.urandom(16), os.urandom(16), os.urandom(32)
    ts = 1_700_000_123
    got = tool("token", token_id.hex(), vault.hex(), secret.hex(), ts)
    want = token_keys(token_id, secret)
    for field in ["auth_seed", "auth_pub", "box", "box_pub"]:
        assert got[field] == want[field], field
    message = frame("zv/v1/report", token_id, struct.pack(">Q", ts))
    assert len(message) == 37
    assert ed_verify(want["auth_pub"], message, got["report"])
    assert got["text"].startswith("zvt1_") and len(got["text"]) == 97


def test_x25519_public_keys_clamp_only_inside():
    secret = bytearray(os.urandom(32))
    secret[0] |= 7
    secret[31] |= 0x80
    assert tool("x25519", bytes(secret).hex())["pub"] == x_pub(bytes(secret))
    cleared = bytearray(secret)
    cleared[0] &= 0xF8
    cleared[31] = (cleared[31] & 0x3F) | 0x40
    assert tool("x25519", bytes(cleared).hex())["pub"] == x_pub(bytes(secret))


def test_ed25519_seed_is_the_private_key():
    seed = os.urandom(32)
    # A node's owner signing key is the RFC 8032 key of its derived seed.
    got = tool("node", seed.hex())
    assert got["sign_pub"] == ed_pub(derive32(seed, "zv/v1/owner-sign"))
