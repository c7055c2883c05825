"""Sealed bundles, child keys and child lists against pynacl's SealedBox, both ways, with
plaintexts and signing inputs rebuilt byte for byte; and the two numberings (bundle kind codes in
the plaintext, scope codes in the signature) from their own tables."""
import hashlib
import json
import os
import struct

import pytest
from nacl.public import PrivateKey, PublicKey, SealedBox

from keys_oracle import (KEY_ORDER, KIND_CODE, KIND_KEYS, SCOPE_KIND, SCOPES, bundle_plaintext,
                         bundle_signing_input, ed_sign, ed_verify, frame, owner_keys, refusal, token_keys, tool)

ZERO16 = bytes(16)


@pytest.fixture
def vault():
    node = os.urandom(32)
    full = {k: os.urandom(32) for k in KEY_ORDER}
    token_id, secret = os.urandom(16), os.urandom(32)
    return {"node": node, "owner": owner_keys(node), "full": full, "full_hex": b"".join(full.values()).hex(),
            "token_id": token_id, "secret": secret, "token": token_keys(token_id, secret)}


def opened_by(box_secret, sealed):
    return SealedBox(PrivateKey(box_secret)).decrypt(sealed)


def sealed_to(box_pub, plaintext):
    return SealedBox(PublicKey(box_pub)).encrypt(plaintext)


def test_kind_and_scope_numberings_differ():
    # Plaintext kind codes against signature scope codes, from the two tables.
    pairs = {s: (KIND_CODE[SCOPE_KIND[s]], SCOPES.index(s) + 1) for s in SCOPES}
    assert pairs == {"meta": (1, 1), "append": (2, 2), "read": (5, 3), "admin": (6, 4), "config": (3, 5),
                     "config-write": (4, 6)}


@pytest.mark.parametrize("scope", SCOPES)
def test_token_bundles_open_with_pynacl(vault, scope):
    gen = 7
    v = vault
    got = tool("seal-scope", v["node"].hex(), v["token"]["box_pub"].hex(), v["token_id"].hex(), scope, gen,
               v["full_hex"])
    kind = SCOPE_KIND[scope]
    plain = opened_by(v["token"]["box"], got["sealed"])
    assert plain == bundle_plaintext(kind, v["owner"]["vault"], v["token_id"], gen,
                                     [v["full"][k] for k in KIND_KEYS[kind]])
    assert len(got["sealed"]) == len(plain) + 48
    scope_code = SCOPES.index(scope) + 1
    signed = bundle_signing_input(v["owner"]["vault"], v["token_id"], scope_code, gen, got["sealed"])
    assert len(signed) == 82
    assert ed_verify(v["owner"]["sign_pub"], signed, got["sig"])
    if KIND_CODE[kind] != scope_code:
        wrong = bundle_signing_input(v["owner"]["vault"], v["token_id"], KIND_CODE[kind], gen, got["sealed"])
        with pytest.raises(Exception):
            ed_verify(v["owner"]["sign_pub"], wrong, got["sig"])


@pytest.mark.parametrize("scope", SCOPES)
def test_pynacl_sealed_token_bundles_open_in_the_tool(vault, scope):
    gen = 3
    v = vault
    kind = SCOPE_KIND[scope]
    keys = [v["full"][k] for k in KIND_KEYS[kind]]
    sealed = sealed_to(v["token"]["box_pub"], bundle_plaintext(kind, v["owner"]["vault"], v["token_id"], gen, keys))
    args = [v["token_id"].hex(), v["owner"]["vault"].hex(), v["secret"].hex(), v["owner"]["sign_pub"].hex(), scope, gen,
            sealed.hex()]
    good = ed_sign(v["owner"]["sign_seed"],
                   bundle_signing_input(v["owner"]["vault"], v["token_id"], SCOPES.index(scope) + 1, gen, sealed))
    got = tool("open-token", *args, good.hex())
    assert got["kind"] == kind
    assert got["keys"] == b"".join(keys)
    # Signed with the kind code instead of the scope code.
    if KIND_CODE[kind] != SCOPES.index(scope) + 1:
        confused = ed_sign(v["owner"]["sign_seed"],
                           bundle_signing_input(v["owner"]["vault"], v["token_id"], KIND_CODE[kind], gen, sealed))
        assert refusal("open-token", *args, confused.hex()) == "the bundle signature does not verify"


def test_owner_bundle_both_ways(vault):
    v = vault
    gen = 2
    got = tool("seal-owner", v["node"].hex(), gen, v["full_hex"])
    full_keys = [v["full"][k] for k in KEY_ORDER]
    assert opened_by(v["owner"]["box"], got["sealed"]) == bundle_plaintext("full", v["owner"]["vault"], ZERO16, gen,
                                                                           full_keys)
    assert ed_verify(v["owner"]["sign_pub"], bundle_signing_input(v["owner"]["vault"], ZERO16, 0, gen, got["sealed"]),
                     got["sig"])

    sealed = sealed_to(v["owner"]["box_pub"], bundle_plaintext("full", v["owner"]["vault"], ZERO16, gen, full_keys))
    sig = ed_sign(v["owner"]["sign_seed"], bundle_signing_input(v["owner"]["vault"], ZERO16, 0, gen, sealed))
    back = tool("open-owner", v["node"].hex(), gen, sealed.hex(), sig.hex())
    assert back["kind"] == "full" and back["keys"] == b"".join(full_keys)
    assert refusal("open-owner", v["node"].hex(), gen + 1, sealed.hex(), sig.hex()) == \
        "the bundle signature does not verify"


def test_child_keys_both_ways(vault):
    v = vault
    child = os.urandom(32)
    got = tool("seal-child", v["owner"]["box_pub"].hex(), v["owner"]["vault"].hex(), child.hex())
    assert opened_by(v["owner"]["box"], got["sealed"]) == \
        bytes([1, 7]) + v["owner"]["vault"] + ZERO16 + bytes(4) + child

    sealed = sealed_to(v["owner"]["box_pub"], bytes([1, 7]) + v["owner"]["vault"] + ZERO16 + bytes(4) + child)
    assert tool("open-child", v["owner"]["box"].hex(), v["owner"]["vault"].hex(), sealed.hex())["key"] == child
    sealed_gen1 = sealed_to(v["owner"]["box_pub"], bytes([1, 7]) + v["owner"]["vault"] + ZERO16 + struct.pack(">I", 1) + child)
    assert refusal("open-child", v["owner"]["box"].hex(), v["owner"]["vault"].hex(), sealed_gen1.hex()) == \
        "the bundle names a different generation than expected"


def test_child_lists_both_ways(vault):
    v = vault
    record = {"v": 1, "children": [{"seg": "dev", "created_at": 1700000000, "mode": {"kind": "derived"}},
                                   {"seg": "prod", "created_at": 1700000001,
                                    "mode": {"kind": "sealed", "key_ct": "AQID"}}]}
    text = json.dumps(record, separators=(",", ":")).encode()
    got = tool("seal-children", v["node"].hex(), 9, text.hex())
    assert json.loads(opened_by(v["owner"]["box"], got["ct"])) == record
    signed = frame("zv/v1/children", v["owner"]["vault"], struct.pack(">Q", 9), hashlib.sha256(got["ct"]).digest())
    assert ed_verify(v["owner"]["sign_pub"], signed, got["sig"])

    ct = sealed_to(v["owner"]["box_pub"], text)
    sig = ed_sign(v["owner"]["sign_seed"],
                  frame("zv/v1/children", v["owner"]["vault"], struct.pack(">Q", 4), hashlib.sha256(ct).digest()))
    back = tool("open-children", v["node"].hex(), 4, ct.hex(), sig.hex())
    assert json.loads(back["json"]) == record
    assert refusal("open-children", v["node"].hex(), 5, ct.hex(), sig.hex()) == \
        "the children record signature does not verify"
