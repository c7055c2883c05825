"""Byte layouts of the signed protocol records, re-derived independently in Python."""
import hashlib
import os
import random
import struct
import subprocess

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import support


def run(*commands):
    """Runs tab-separated commands through the proto tool; returns one field list per command."""
    text = "".join("\t".join(str(f) for f in c) + "\n" for c in commands)
    out = subprocess.run([support.tool_path("proto_tool")], input=text.encode(), capture_output=True, check=True)
    lines = out.stdout.decode().split("\n")[:-1]
    assert len(lines) == len(commands)
    return [line.split("\t") for line in lines]


def frame(label: bytes, *parts: bytes) -> bytes:
    return label + b"\0" + b"".join(parts)


def keypair():
    sk = Ed25519PrivateKey.generate()
    return sk, sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def vault_id_of(pub: bytes) -> bytes:
    return hashlib.sha256(frame(b"zv/v1/vault-id", pub)).digest()[:16]


def test_vault_id_is_the_head_of_sha256_over_the_framed_key():
    keys = [os.urandom(32) for _ in range(8)] + [bytes(32)]
    got = run(*[("vault-id", k.hex()) for k in keys])
    assert [g[1] for g in got] == [vault_id_of(k).hex() for k in keys]


def descriptor_fields(vault: bytes, generation: int, prev: bytes, created: int):
    keys = [os.urandom(32) for _ in range(4)]
    return [vault.hex(), generation, *(k.hex() for k in keys), prev.hex(), created], keys


def test_descriptor_encoding_hash_and_signing_input():
    for generation, created in [(1, 0), (7, 1_700_000_000), (2**32 - 1, 2**64 - 1)]:
        vault = os.urandom(16)
        prev = bytes(32) if generation == 1 else os.urandom(32)
        fields, keys = descriptor_fields(vault, generation, prev, created)
        (ok, enc, digest, signing), = run(("descriptor", *fields))
        assert ok == "ok"
        want = struct.pack(">B16sI32s32s32s32s32sQ", 1, vault, generation, *keys, prev, created)
        assert len(want) == 189
        assert bytes.fromhex(enc) == want
        assert digest == hashlib.sha256(want).hexdigest()
        assert bytes.fromhex(signing) == frame(b"zv/v1/descriptor", want)
        assert len(bytes.fromhex(signing)) == 206


def test_descriptor_chain_and_verification_against_python_signatures():
    sk, pub = keypair()
    vault = vault_id_of(pub)
    first, _ = descriptor_fields(vault, 1, bytes(32), 100)
    (_, enc1, hash1, signing1), = run(("descriptor", *first))
    second, _ = descriptor_fields(vault, 2, bytes.fromhex(hash1), 200)
    (_, enc2, _, signing2), = run(("descriptor", *second))
    assert bytes.fromhex(enc2)[149:181] == bytes.fromhex(hash1)

    sig1 = sk.sign(bytes.fromhex(signing1)).hex()
    sig2 = sk.sign(bytes.fromhex(signing2)).hex()
    other_sk, other_pub = keypair()
    foreign, _ = descriptor_fields(os.urandom(16), 1, bytes(32), 5)
    (_, enc_foreign, _, signing_foreign), = run(("descriptor", *foreign))
    sig_foreign = sk.sign(bytes.fromhex(signing_foreign)).hex()
    tampered = bytearray(bytes.fromhex(enc1))
    tampered[188] ^= 1

    got = run(
        ("descriptor-verify", enc1, sig1, pub.hex(), vault.hex()),
        ("descriptor-verify", enc2, sig2, pub.hex()),
        ("descriptor-verify", enc1, sig2, pub.hex()),
        ("descriptor-verify", tampered.hex(), sig1, pub.hex()),
        ("descriptor-verify", enc1, other_sk.sign(bytes.fromhex(signing1)).hex(), pub.hex()),
        ("descriptor-verify", enc1, sig1, other_pub.hex(), vault.hex()),
        ("descriptor-verify", enc_foreign, sig_foreign, pub.hex(), vault.hex()),
        ("descriptor-verify", enc_foreign, sig_foreign, pub.hex()),
        ("descriptor-verify", "", sig1, pub.hex()),
        ("descriptor-verify", "00" * 5, sig1, pub.hex()),
        ("descriptor-verify", enc1 + "00", sig1, pub.hex()),
        ("descriptor-verify", enc1, sig1, ("02" + "00" * 31)),  # not a curve point
    )
    assert got == [
        ["ok", "1", vault.hex()],
        ["ok", "2", vault.hex()],
        ["err", "the descriptor signature does not verify"],
        ["err", "the descriptor signature does not verify"],
        ["err", "the descriptor signature does not verify"],
        ["err", "the owner signing key does not match the pinned vault"],
        ["err", "the descriptor's vault id does not match the pinned vault"],
        ["ok", "1", foreign[0]],
        ["err", "the descriptor length is malformed"],
        ["err", "the descriptor version is malformed"],
        ["err", "the descriptor length is malformed"],
        ["err", "the descriptor signature does not verify"],
    ]


def record_message(vault, generation, kind, hmac, version, written_at, name_ct, value_ct):
    return frame(
        b"zv/v1/record",
        vault,
        struct.pack(">I", generation),
        bytes([kind]),
        hmac,
        struct.pack(">Q", version),
        struct.pack(">q", written_at),
        bytes([1 if value_ct is None else 0]),
        hashlib.sha256(value_ct or b"").digest(),
        hashlib.sha256(name_ct).digest(),
    )


def test_record_signing_input_matches_an_independent_layout():
    rng = random.Random(7)
    cases = []
    for i in range(12):
        value = None if i % 3 == 0 else (b"" if i % 3 == 1 else os.urandom(rng.randrange(1, 300)))
        cases.append((os.urandom(16), rng.randrange(2**32), 1 + i % 2, os.urandom(32), rng.randrange(2**64),
                      rng.choice([0, -1, -(2**63), 2**63 - 1, rng.randrange(-(2**40), 2**40)]),
                      os.urandom(rng.randrange(0, 90)), value))
    got = run(*[("record", v.hex(), g, "secret" if k == 1 else "config", h.hex(), ver, at, n.hex(),
                 "-" if val is None else val.hex()) for v, g, k, h, ver, at, n, val in cases])
    for (ok, msg), case in zip(got, cases):
        want = record_message(*case)
        assert ok == "ok" and len(want) == 147
        assert bytes.fromhex(msg) == want


def test_record_signatures_bind_every_field():
    sk, pub = keypair()
    base = [os.urandom(16), 3, 1, os.urandom(32), 5, 1_700_000_000, b"name-ct", b"value-ct"]

    def args(fields, sig):
        v, g, k, h, ver, at, n, val = fields
        return ("record-verify", v.hex(), g, "secret" if k == 1 else "config", h.hex(), ver, at, n.hex(),
                "-" if val is None else val.hex(), pub.hex(), sig.hex())

    sig = sk.sign(record_message(*base))
    changes = {0: os.urandom(16), 1: 4, 2: 2, 3: os.urandom(32), 4: 6, 5: 1_700_000_001, 6: b"name-cu", 7: b"value-cu"}
    commands = [args(base, sig)]
    for index, value in changes.items():
        changed = list(base)
        changed[index] = value
        commands.append(args(changed, sig))
    # A deletion and an empty value hash alike but differ in the deletion flag.
    empty = list(base)
    empty[7] = b""
    deleted = list(base)
    deleted[7] = None
    commands.append(args(deleted, sk.sign(record_message(*empty))))
    commands.append(args(deleted, sk.sign(record_message(*deleted))))
    got = run(*commands)
    bad = ["err", "the record signature does not verify"]
    assert got == [["ok"]] + [bad] * len(changes) + [bad, ["ok"]]


def signing_text(actor, method, path, body, vault, ts, nonce, if_match, if_none_match):
    import base64
    lines = [b"zv/v1/sig", actor.encode(), method.encode().upper(), path, hashlib.sha256(body).hexdigest().encode(),
             vault.hex().encode(), str(ts).encode(), base64.urlsafe_b64encode(nonce).rstrip(b"="),
             (if_match or "").encode(), (if_none_match or "").encode()]
    return b"\n".join(lines)


def test_request_signing_text_and_header_value():
    import base64

    def b64(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

    token = os.urandom(16)
    cases = [
        ("owner", "get", b"/v1/tokens/self", b"", None, None, 0),
        ("owner", "PUT", b"/v1/secrets/" + b"ab" * 32, b'{"v":1}', "7", None, 1_700_000_000),
        (token.hex().upper(), "DELETE", b"/v1/tokens/x?after=1", b"\x00\xff", None, "*", -5),
        ("owner", "post", "/v1/caf\u00e9".encode(), os.urandom(1000), None, None, -(2**63)),
        ("owner", "g\u00e9t", b"/", b"", "", "", 2**63 - 1),  # only ASCII letters change case
    ]
    commands = []
    for actor, method, path, body, im, inm, ts in cases:
        vault, nonce, sig = os.urandom(16), os.urandom(16), os.urandom(64)
        commands.append(("request", actor, vault.hex(), ts, nonce.hex(), method.encode().hex(), path.hex(), body.hex(),
                         im or "-", inm or "-", sig.hex()))
    got = run(*commands)
    for (ok, text, header), (actor, method, path, body, im, inm, ts), command in zip(got, cases, commands):
        vault, nonce, sig = bytes.fromhex(command[2]), bytes.fromhex(command[4]), bytes.fromhex(command[10])
        actor_text = "owner" if actor == "owner" else "token:" + actor.lower()
        assert ok == "ok"
        assert bytes.fromhex(text) == signing_text(actor_text, method, path, body, vault, ts, nonce, im, inm)
        actor_part = "actor=owner" if actor == "owner" else "actor=token,token=" + actor.lower()
        assert header == (f"ZV-Sig v=1,{actor_part},vault={vault.hex()},ts={ts},nonce={b64(nonce)},sig={b64(sig)}")
    # No precondition: the text ends with the nonce line and two empty lines.
    assert bytes.fromhex(got[0][1]).endswith(b"\n\n")
