"""Record names against pynacl's XChaCha20-Poly1305, the record message and the value envelope
rebuilt byte for byte, and sealed values opened by the Debian `age` command (and the reverse)."""
import os
import subprocess

import pytest
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt, crypto_aead_xchacha20poly1305_ietf_encrypt

from keys_oracle import (KEY_ORDER, age_identity, age_recipient, derive32, ed_pub, ed_verify, envelope, name_aad,
                         name_index, record_message, refusal, run_tool, tool, x_pub)

KINDS = {"secret": 1, "config": 2}
FORMATS = {"toml": 1, "json": 2, "yaml": 3, "text": 4}


@pytest.mark.parametrize("kind", KINDS)
def test_record_names_both_ways(kind):
    name_key, vault, gen = os.urandom(32), os.urandom(16), 12
    name = "db/p\u00e4ssword".encode()
    code = KINDS[kind]
    assert tool("name-index", name_key.hex(), kind, name.hex())["index"] == name_index(name_key, code, name)

    cipher = derive32(name_key, "zv/v1/name-enc")
    aad = name_aad(vault, gen, code)
    assert len(aad) == 32
    ct = tool("name-encrypt", name_key.hex(), vault.hex(), gen, kind, name.hex())["ct"]
    assert len(ct) == len(name) + 40
    assert crypto_aead_xchacha20poly1305_ietf_decrypt(ct[24:], aad, ct[:24], cipher) == name

    nonce = os.urandom(24)
    theirs = nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(name, aad, nonce, cipher)
    assert tool("name-decrypt", name_key.hex(), vault.hex(), gen, kind, theirs.hex())["name"] == name
    assert refusal("name-decrypt", name_key.hex(), vault.hex(), gen + 1, kind, theirs.hex()) == \
        "a record name does not decrypt with this name key"


@pytest.mark.parametrize("kind,fmt", [("secret", "-"), ("config", "toml"), ("config", "text")])
def test_written_records_rebuilt_and_opened_by_age(kind, fmt, tmp_path):
    full = {k: os.urandom(32) for k in KEY_ORDER}
    vault, gen, version, written_at = os.urandom(16), 5, 2**40 + 3, 1_700_000_000
    name, value = b"service/api-key", os.urandom(70_000)
    got = tool("record-write", b"".join(full.values()).hex(), vault.hex(), gen, kind, fmt, name.hex(), version,
               written_at, stdin=value)
    code = KINDS[kind]
    assert got["name_hmac"] == name_index(full["name"], code, name)
    cipher = derive32(full["name"], "zv/v1/name-enc")
    assert crypto_aead_xchacha20poly1305_ietf_decrypt(got["name_ct"][24:], name_aad(vault, gen, code),
                                                      got["name_ct"][:24], cipher) == name
    message = record_message(vault, gen, code, got["name_hmac"], version, written_at, got["value_ct"], got["name_ct"])
    assert len(message) == 147
    writer = full["swriter"] if kind == "secret" else full["cwriter"]
    assert ed_verify(ed_pub(writer), message, got["sig"])

    box = full["secret"] if kind == "secret" else full["config"]
    key = tmp_path / "key.txt"
    key.write_text(age_identity(box) + "\n")
    plain = subprocess.run(["age", "-d", "-i", str(key)], input=got["value_ct"], capture_output=True, check=True).stdout
    assert plain == envelope(code, FORMATS.get(fmt), vault, gen, version, written_at, name, value)


def test_tombstone_signs_the_empty_value_hash():
    full = {k: os.urandom(32) for k in KEY_ORDER}
    vault = os.urandom(16)
    got = tool("record-write", b"".join(full.values()).hex(), vault.hex(), 1, "secret", "-", b"gone".hex(), 4, 99,
               "tombstone")
    assert "value_ct" not in got
    message = record_message(vault, 1, 1, got["name_hmac"], 4, 99, None, got["name_ct"])
    assert ed_verify(ed_pub(full["swriter"]), message, got["sig"])


ENVELOPES = [
    ("secret", "-", b"", b""),
    ("secret", "-", b"n", b"\x00\x01"),
    ("config", "json", b"app.json", b"{}"),
    ("config", "yaml", "\u00fcber".encode(), b"a: 1\n"),
    ("secret", "-", b"x" * 256, b"v"),
]


@pytest.mark.parametrize("kind,fmt,name,value", ENVELOPES)
def test_envelope_layout(kind, fmt, name, value):
    vault = os.urandom(16)
    got = tool("envelope-encode", kind, fmt, vault.hex(), 2**32 - 1, 2**64 - 1, 1_700_000_000, name.hex(), value.hex())
    assert got["plain"] == envelope(KINDS[kind], FORMATS.get(fmt), vault, 2**32 - 1, 2**64 - 1, 1_700_000_000, name,
                                    value)


def test_envelope_name_limit():
    assert refusal("envelope-encode", "secret", "-", bytes(16).hex(), 1, 1, 1, (b"x" * 257).hex(), "") == \
        "record names are at most 256 bytes"


@pytest.mark.parametrize("kind", KINDS)
def test_age_sealed_envelopes_open_in_the_tool(kind):
    secret = os.urandom(32)
    vault, gen, version, written_at = os.urandom(16), 3, 8, 1_600_000_000
    name, value = b"token", os.urandom(100_000)
    fmt = FORMATS["text"] if kind == "config" else None
    plain = envelope(KINDS[kind], fmt, vault, gen, version, written_at, name, value)
    sealed = subprocess.run(["age", "-r", age_recipient(x_pub(secret))], input=plain, capture_output=True,
                            check=True).stdout
    args = [kind, secret.hex(), vault.hex(), gen, version, written_at, name.hex()]
    _, out, rc = run_tool("envelope-open", *args, stdin=sealed)
    assert rc == 0 and out == value
    other = "config" if kind == "secret" else "secret"
    assert refusal("envelope-open", other, *args[1:], stdin=sealed) == \
        f"the ciphertext holds a {kind}, not a {other}; the server may have swapped entries"
    args[4] = version + 1
    assert refusal("envelope-open", *args, stdin=sealed) == \
        "the value's envelope names a different version than the record"
