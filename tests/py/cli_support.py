"""Running `zv` as a subprocess and reading what it hands out, with this suite's own base62 and CRC-32."""
import json
import os
import pathlib
import pty
import subprocess
import sys
import tty
import zlib

import keys_oracle as ko
import support

ZV = pathlib.Path(sys.executable).with_name("zv")
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\dZ"
# What a developer's shell could set that would point a run at another home, vault or server.
DROP = ("ZV_HOME", "XDG_CONFIG_HOME", "ZV_ENV", "ZV_TOKEN", "ZV_SERVER", "NO_COLOR")


def unb62(text):
    value = 0
    for c in text:
        value = value * 62 + ALPHABET.index(c)
    return value


def width(n):
    """Base62 digits that hold n bytes."""
    return -(-n * 8_000_000_000 // 5_954_196_310)


def decode_checked(prefix, text, n):
    """The n bytes of a prefixed base62 text, its CRC-32 suffix checked."""
    assert text.startswith(prefix)
    body = text[len(prefix):len(prefix) + width(n)]
    check = text[len(prefix) + width(n):]
    assert unb62(check) == zlib.crc32((prefix + body).encode()), "checksum"
    return unb62(body).to_bytes(n, "big")


def node_key(text):
    return decode_checked("zvk1_", text, 32)


def child(key, *segments):
    for s in segments:
        key = ko.derive32(key, "zv/v1/child", s.encode())
    return key


def token_parts(text):
    """(token id hex, vault id hex, secret) of a token text."""
    assert len(text) == 97
    raw = decode_checked("zvt1_", text, 64)
    return raw[:16].hex(), raw[16:32].hex(), raw[32:]


def zv_env(home, env=None):
    base = {k: v for k, v in os.environ.items() if k not in DROP}
    base.update(ZV_CREDENTIAL_STORE="file", ZV_HOME=str(home), **(env or {}))
    return base


def run_zv(home, *args, stdin="", env=None, cwd=None, timeout=120, tty_in=None, **kw):
    """zv on home; text in and out when stdin is a str, bytes otherwise. tty_in replaces stdin."""
    feed = {"stdin": tty_in} if tty_in is not None else {"input": stdin}
    return subprocess.run([str(ZV), *map(str, args)], capture_output=True, text=isinstance(stdin, str),
                          env=zv_env(home, env), cwd=cwd, timeout=timeout, **feed, **kw)


def ok(r):
    assert r.returncode == 0, (r.stdout, r.stderr)
    return r


def failed(r, message):
    """Exit 1, nothing on stdout and exactly this error line."""
    err = r.stderr if isinstance(r.stderr, str) else r.stderr.decode()
    assert (r.returncode, r.stdout, err) == (1, r.stdout[:0], f"zv: {message}\n")


def owner_tool(*args, ok=True):
    """The owner engine's test tool: its JSON answer, or its JSON refusal when ok is False."""
    out = subprocess.run([support.tool_path("owner_tool"), *map(str, args)], capture_output=True, text=True)
    if ok:
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)
    assert out.returncode == 1, (out.stdout, out.stderr)
    return json.loads(out.stderr)


def owner_home(tmp_path, server, *envs):
    """A home made by owner_tool: project acme on server with these environments."""
    home = tmp_path / "home"
    owner_tool("init", home, "acme", server.url, tmp_path / "kit.zvkit")
    for path in envs:
        owner_tool("add", home, path)
    return home


def run_on_pty(args, env, *, on="stderr", raw=False):
    """zv with its stdout or stderr (`on`) on a new pty, stdin closed and the other stream piped.
    Returns (exit status, the bytes the pty got, the other stream's bytes). raw: no "\\n" to "\\r\\n"."""
    leader, follower = pty.openpty()
    if raw:
        tty.setraw(follower)
    try:
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, on: follower}
        p = subprocess.Popen([str(ZV), *args], stdin=subprocess.DEVNULL, env=env, **streams)
        os.close(follower)
        follower = None
        chunks = []
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        out, err = p.communicate(timeout=60)
        return p.returncode, b"".join(chunks), err if on == "stdout" else out
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
