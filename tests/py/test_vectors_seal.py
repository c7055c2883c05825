"""Value envelopes through the vector runner: layouts built here, values sealed by the Debian `age`
command to identities made here."""
import os
import struct
import subprocess

import pytest

from keys_oracle import age_identity
from vectors_support import fails, ok, runner_error

FORMATS = {"toml": 1, "json": 2, "yaml": 3, "text": 4}


# --- oracles ---

def envelope(kind, fmt, vault, gen, version, written_at, name, body, version_byte=1, name_len=None):
    out = bytes([version_byte, 1 if kind == "secret" else 2])
    if fmt is not None:
        out += bytes([FORMATS[fmt]])
    out += vault + struct.pack(">IQq", gen, version, written_at)
    out += struct.pack(">H", len(name) if name_len is None else name_len) + name + body
    return out


@pytest.fixture(scope="module")
def sealer(tmp_path_factory):
    """Seals plaintext with the age command to the recipient of a 32-byte secret."""
    folder = tmp_path_factory.mktemp("age")

    def seal(secret, plaintext):
        key = folder / "key.txt"
        key.write_text(age_identity(secret) + "\n")
        recipient = subprocess.run(["age-keygen", "-y", str(key)], capture_output=True, text=True,
                                   check=True).stdout.strip()
        return subprocess.run(["age", "-r", recipient], input=plaintext, capture_output=True, check=True).stdout

    return seal


CTX = {"vault_id": "ab" * 16, "generation": 4294967295, "version": 2**64 - 1, "written_at": -3}


def ctx_bytes(ctx=CTX):
    return bytes.fromhex(ctx["vault_id"]), ctx["generation"], ctx["version"], ctx["written_at"]


# --- encode and decode ---

@pytest.mark.parametrize("kind,fmt", [("config", "json"), ("config", "toml"), ("secret", None), ("config", "text")])
def test_encode_and_decode(run, kind, fmt):
    name, body = b"db.yml", os.urandom(3)
    case = dict(CTX, kind=kind, name=name.decode(), body=body.hex())
    if fmt:
        case["format"] = fmt
    got = ok(run("envelopes", "encode", case))
    plain = envelope(kind, fmt, *ctx_bytes(), name, body)
    assert got == {"plaintext": plain.hex()}
    assert ok(run("envelopes", "decode", {"plaintext": plain.hex()})) == dict(
        CTX, kind=kind, format=fmt, name=name.decode(), body=body.hex())


def test_a_secret_with_a_format_gets_the_format_byte(run):
    got = ok(run("envelopes", "encode", dict(CTX, kind="secret", format="yaml", name="n", body="")))
    assert got["plaintext"] == envelope("secret", "yaml", *ctx_bytes(), b"n", b"").hex()
    assert ok(run("envelopes", "encode", dict(CTX, kind="secret", format=None, name="n", body=""))) == {
        "plaintext": envelope("secret", None, *ctx_bytes(), b"n", b"").hex()}


def test_envelope_of_an_empty_secret_is_40_bytes(run):
    got = ok(run("envelopes", "encode", dict(CTX, kind="secret", name="", body="")))
    assert len(bytes.fromhex(got["plaintext"])) == 40


def test_encode_refusals(run):
    for fmt in ["xml", "TOML", "toml ", ""]:
        runner_error(run("envelopes", "encode", dict(CTX, format=fmt, kind="config")),
                     "an unknown format in the inputs")
    runner_error(run("envelopes", "encode", {"format": "xml"}), "an unknown format in the inputs")
    runner_error(run("envelopes", "encode", dict(CTX, kind="file")), 'no record kind "file"')
    runner_error(run("envelopes", "encode", dict(CTX, kind="secret", generation=2**32)),
                 'input "generation" is not a u32')
    runner_error(run("envelopes", "encode", {"kind": "secret", "vault_id": "ab" * 16, "generation": 1}),
                 'input "version" is missing')
    long_name = "n" * 257
    fails(run("envelopes", "encode", dict(CTX, kind="secret", name=long_name, body="")), "bad_length")
    wide = "\u00e9" * 129  # 258 bytes in UTF-8
    fails(run("envelopes", "encode", dict(CTX, kind="secret", name=wide, body="")), "bad_length")
    assert ok(run("envelopes", "encode", dict(CTX, kind="secret", name="n" * 256, body="")))


@pytest.mark.parametrize("plain,failure", [
    (b"", "truncated"),
    (b"\x02", "unknown_version"),
    (b"\x01", "truncated"),
    (b"\x01\x03" + bytes(40), "unknown_kind"),
    (b"\x01\x02", "truncated"),
    (b"\x01\x02\x00" + bytes(40), "unknown_format"),
    (b"\x01\x02\x05" + bytes(40), "unknown_format"),
    (envelope("secret", None, bytes(16), 1, 1, 1, b"", b"")[:39], "truncated"),
    (envelope("secret", None, bytes(16), 1, 1, 1, b"n" * 257, b""), "bad_length"),
    (envelope("secret", None, bytes(16), 1, 1, 1, b"abc", b"", name_len=4), "truncated"),
    (envelope("config", "json", bytes(16), 1, 1, 1, b"\xff", b"x"), "bad_encoding"),
])
def test_decode_refusals(run, plain, failure):
    fails(run("envelopes", "decode", {"plaintext": plain.hex()}), failure)


# --- open, with values sealed by the age command ---

def open_case(secret, ct, open_as, name="API_KEY", **over):
    return dict(CTX, secret_key=secret.hex(), name=name, value_ct=ct.hex(), open_as=open_as, **over)


def test_open(run, sealer):
    secret = os.urandom(32)
    value = os.urandom(20)
    ct = sealer(secret, envelope("secret", None, *ctx_bytes(), b"API_KEY", value))
    assert ok(run("envelopes", "open", open_case(secret, ct, "secret"))) == {"body": value.hex(), "format": None}
    doc = b'{"a": 1}'
    cfg = sealer(secret, envelope("config", "json", *ctx_bytes(), b"API_KEY", doc))
    for word in ["config", "anything", "Secret"]:
        assert ok(run("envelopes", "open", open_case(secret, cfg, word))) == {"body": doc.hex(), "format": "json"}
    empty = sealer(secret, envelope("secret", None, *ctx_bytes(), b"API_KEY", b""))
    assert ok(run("envelopes", "open", open_case(secret, empty, "secret")))["body"] == ""


def test_open_refusals(run, sealer):
    secret = os.urandom(32)
    ct = sealer(secret, envelope("secret", None, *ctx_bytes(), b"API_KEY", b"v"))
    fails(run("envelopes", "open", open_case(os.urandom(32), ct, "secret")), "decrypt_failed")
    fails(run("envelopes", "open", open_case(secret, ct, "secret", name="API_KEY2")), "name_mismatch")
    fails(run("envelopes", "open", open_case(secret, ct, "secret", name="")), "name_mismatch")
    fails(run("envelopes", "open", open_case(secret, ct, "config")), "kind_mismatch")
    for field, value, failure in [("version", 1, "version_mismatch"), ("vault_id", "cd" * 16, "vault_mismatch"),
                                  ("generation", 0, "generation_mismatch"), ("written_at", 3, "written_at_mismatch")]:
        fails(run("envelopes", "open", open_case(secret, ct, "secret", **{field: value})), failure)
    # The first field that differs is named: the vault id before the version.
    fails(run("envelopes", "open", open_case(secret, ct, "secret", vault_id="cd" * 16, version=1)), "vault_mismatch")
    fails(run("envelopes", "open", open_case(secret, b"not an age file at all", "secret")), "unknown_version")
    fails(run("envelopes", "open", open_case(secret, ct[:21], "secret")), "unknown_version")
    fails(run("envelopes", "open", open_case(secret, ct[:-1], "secret")), "decrypt_failed")
    bad_inside = sealer(secret, b"\x07garbage")
    fails(run("envelopes", "open", open_case(secret, bad_inside, "secret")), "unknown_version")
    runner_error(run("envelopes", "open", open_case(secret, ct, "secret", generation=2**32)),
                 'input "generation" is not a u32')
    runner_error(run("envelopes", "open", {"secret_key": secret.hex()}), 'input "vault_id" is missing')
