"""Our age files against the Debian `age` command, both ways."""
import hashlib
import os
import subprocess

import pytest

import support

SIZES = [0, 1, 65536, 65537, 300 * 1024 + 7]


def run(args, data=b"", check=True):
    return subprocess.run(args, input=data, capture_output=True, check=check)


@pytest.fixture(scope="module")
def keys_tool():
    return str(support.tool_path("keys_tool"))


@pytest.fixture(scope="module")
def ours(keys_tool):
    secret = os.urandom(32)
    out = run([keys_tool, "age-identity", secret.hex()]).stdout.decode().split()
    return {"identity": out[0], "recipient": out[1]}


def payload(size):
    return hashlib.shake_256(str(size).encode()).digest(size) if size else b""


def test_age_keygen_derives_our_recipient(ours, tmp_path):
    key = tmp_path / "key.txt"
    key.write_text(ours["identity"] + "\n")
    got = run(["age-keygen", "-y", str(key)]).stdout.decode().strip()
    assert got == ours["recipient"]
    assert ours["identity"].startswith("AGE-SECRET-KEY-1") and ours["identity"].isupper()


@pytest.mark.parametrize("size", SIZES)
def test_age_opens_ours(keys_tool, ours, tmp_path, size):
    key = tmp_path / "key.txt"
    key.write_text(ours["identity"] + "\n")
    data = payload(size)
    sealed = run([keys_tool, "age-encrypt", ours["recipient"]], data).stdout
    assert sealed.startswith(b"age-encryption.org/v1\n-> X25519 ")
    opened = run(["age", "-d", "-i", str(key)], sealed).stdout
    assert opened == data


@pytest.mark.parametrize("size", SIZES)
def test_we_open_age_output(keys_tool, tmp_path, size):
    key = tmp_path / "key.txt"
    run(["age-keygen", "-o", str(key)])
    identity = next(l for l in key.read_text().splitlines() if l.startswith("AGE-SECRET-KEY-1"))
    recipient = run(["age-keygen", "-y", str(key)]).stdout.decode().strip()
    data = payload(size)
    sealed = run(["age", "-r", recipient], data).stdout
    opened = run([keys_tool, "age-decrypt", identity], sealed).stdout
    assert opened == data
    # A damaged last byte must not release a whole plaintext.
    damaged = sealed[:-1] + bytes([sealed[-1] ^ 1])
    assert run([keys_tool, "age-decrypt", identity], damaged, check=False).returncode == 1
