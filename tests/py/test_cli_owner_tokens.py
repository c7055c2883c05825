"""`zv token` run as a subprocess against a real zv-server; token texts are taken apart with this
suite's own base62 and zlib.crc32, and tokens are minted and listed independently by owner_tool."""
import json
import os
import pathlib
import subprocess
import sys
import zlib

import pytest

import support
from server_client import server, start_server  # noqa: F401

ZV = pathlib.Path(sys.executable).with_name("zv")
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def unb62(text):
    value = 0
    for c in text:
        value = value * 62 + ALPHABET.index(c)
    return value


def token_parts(text):
    """(token id, vault id, secret) of a token text, its checksum checked."""
    assert len(text) == 97 and text.startswith("zvt1_")
    body, check = text[5:91], text[91:]
    assert unb62(check) == zlib.crc32(("zvt1_" + body).encode())
    raw = unb62(body).to_bytes(64, "big")
    return raw[:16].hex(), raw[16:32].hex(), raw[32:]


def zv(home, *args, stdin="", env=None):
    base = {k: v for k, v in os.environ.items()
            if k not in ("ZV_HOME", "XDG_CONFIG_HOME", "ZV_ENV", "ZV_TOKEN", "ZV_SERVER", "NO_COLOR")}
    base.update(ZV_CREDENTIAL_STORE="file", ZV_HOME=str(home), **(env or {}))
    return subprocess.run([str(ZV), *map(str, args)], input=stdin, capture_output=True, text=True, env=base,
                          cwd=home.parent, timeout=120)


def ok(r):
    assert r.returncode == 0, (r.stdout, r.stderr)
    return r


def failed(r, message):
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert r.stderr == f"zv: {message}\n"


def tool(*args, ok=True):
    out = subprocess.run([support.tool_path("owner_tool"), *map(str, args)], capture_output=True, text=True)
    assert out.returncode == (0 if ok else 1), out.stderr
    return json.loads(out.stdout if ok else out.stderr)


@pytest.fixture
def home(server, tmp_path):
    home = tmp_path / "home"
    ok(zv(home, "init", "acme", "--server", server.url, "--kit", tmp_path / "acme.zvkit", stdin="saved\n"))
    ok(zv(home, "env", "add", "acme/dev"))
    return home


def test_report_revokes_a_leaked_token(home, server, tmp_path):
    minted = tool("mint", home, "acme/dev", "read", 0)
    token_id, _, _ = token_parts(minted["token"])
    assert token_id == minted["token_id"]
    assert [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]] == [token_id]

    # From stdin, with blank lines around it; the server is found through the local state.
    r = ok(zv(home, "token", "report", stdin="\n\n  " + minted["token"] + "  \n\n"))
    assert r.stdout == ""
    assert r.stderr == (f"zv: reported token {token_id}; {server.url} revoked it.\n"
                        "zv: its owner should still rotate the vault and change what the token could read.\n")
    assert tool("tokens", home, "acme/dev")["tokens"] == []

    # Again, from a world-readable file, with the server named and no home at all.
    leaked = tmp_path / "leaked.txt"
    leaked.write_text(minted["token"])
    leaked.chmod(0o644)
    r = ok(zv(tmp_path / "nohome", "token", "report", "--file", leaked, "--server", server.url))
    assert r.stderr.startswith(f"zv: reported token {token_id}; {server.url} already had nothing to revoke.\n")
    r = ok(zv(tmp_path / "nohome", "token", "report", "--file", leaked, env={"ZV_SERVER": server.url}))
    assert "already had nothing to revoke" in r.stderr


def test_report_refusals(home, server, tmp_path):
    minted = tool("mint", home, "acme/dev", "meta", 0)["token"]
    flipped = minted[:40] + ("A" if minted[40] != "A" else "B") + minted[41:]
    failed(zv(home, "token", "report", stdin=flipped), "the input is not a valid zvt1_ token (its checksum does not match)")
    failed(zv(home, "token", "report", stdin="zvt7_" + minted[5:]),
           "that token carries version 7, which this build does not know")
    r = zv(home, "token", "report", "--file", tmp_path / "missing")
    assert r.returncode == 1 and r.stderr.startswith(f"zv: reading {tmp_path / 'missing'}: ")
    # A token of a vault no local project knows.
    failed(zv(tmp_path / "other", "token", "report", stdin=minted),
           "no project here knows the token's vault; pass --server (or set ZV_SERVER)")
    # Nothing was revoked along the way.
    assert len(tool("tokens", home, "acme/dev")["tokens"]) == 1
