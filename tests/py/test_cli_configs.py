"""`zv config` against a real zv-server, in owner mode (a home made by the owner engine's tool) and in
token mode. Bodies are checked with tomllib and json, and read back through the Python `Vault`
with tokens the owner tool mints, so the stored format and version are seen from outside the CLI."""
import datetime
import json
import os
import pty
import re
import tomllib
import zlib

import pytest


from zemlar_vault._native import NativeError, Vault

from cli_support import ALPHABET, TIME, failed, ok, run_on_pty, run_zv, zv_env
from cli_support import owner_tool as tool

LITERAL_ADVICE = ("in a config. Config tokens can read configs, so a key here is a key for every config reader; "
                  "keep it in a secret, or allow literals for this one write (--allow-literals)")


def zv(home, *args, stdin=b"", env=None, tty_in=None):
    return run_zv(home, *args, stdin=stdin, env=env, tty_in=tty_in, timeout=60)


def cfg(home, *args, **kw):
    return zv(home, "--env", "acme/dev", "config", *args, **kw)


def b62(data, width):
    n, out = int.from_bytes(data, "big"), ""
    while n:
        n, r = divmod(n, 62)
        out = ALPHABET[r] + out
    return out.rjust(width, "0")


def node_key_text(key):
    body = b62(key, 43)
    return "zvk1_" + body + b62(zlib.crc32(("zvk1_" + body).encode()).to_bytes(4, "big"), 6)


FORMATS = [
    ("app", "toml", b'[db]\nhost = "db.internal"\nport = 5432\n', tomllib.loads),
    ("flags", "json", b'{"beta": true, "ratio": 0.25, "name": "\xc3\xbc"}', json.loads),
    ("deploy", "yaml", b"replicas: 3\nimage: web:1.2\n", None),
    ("motd", "text", b"hello\n\nno final newline", None),
]


@pytest.mark.parametrize("via_file", [False, True])
def test_bodies_round_trip_in_each_format(acme, tmp_path, via_file):
    home, srv = acme
    for name, fmt, body, parse in FORMATS:
        if via_file:
            path = tmp_path / f"{name}.body"
            path.write_bytes(body)
            path.chmod(0o644)  # any mode is read
            r = ok(cfg(home, "set", name, "--format", fmt, "--file", path))
        else:
            r = ok(cfg(home, "set", name, "--format", fmt, stdin=body))
        assert (r.stdout, r.stderr.decode()) == (b"", f"zv: set config {name} in acme/dev (version 1, {fmt})\n")
        got = ok(cfg(home, "get", name)).stdout
        assert got == body  # into a pipe: exactly the stored bytes, no line feed added
        if parse:
            assert parse(got.decode()) == parse(body.decode())

    # A config token sees the same documents, with the format each was written in.
    reader = Vault(tool("mint", home, "acme/dev", "config", 600)["token"], srv.url)
    for name, fmt, body, _ in FORMATS:
        assert reader.get_config(name) == (name, 1, fmt, body)
    # Configs are not secrets.
    assert ok(zv(home, "--env", "acme/dev", "ls")).stdout == b""


def test_versions_listing_history_and_delete(acme):
    home, srv = acme
    assert ok(cfg(home, "ls")).stdout == b""  # no configs: nothing, status 0
    ok(cfg(home, "set", "app", "--format", "toml", stdin=b"a = 1\n"))
    r = ok(cfg(home, "set", "app", "--format", "json", stdin=b'{"a": 2}'))
    assert r.stderr.decode() == "zv: set config app in acme/dev (version 2, json)\n"
    assert ok(cfg(home, "get", "app", "--version", "1")).stdout == b"a = 1\n"
    assert ok(cfg(home, "get", "app")).stdout == b'{"a": 2}'
    ok(cfg(home, "set", "a-much-longer-name", "--format", "text", stdin=b"x"))
    ok(cfg(home, "set", "gone", "--format", "text", stdin=b"bye"))

    d = ok(cfg(home, "rm", "gone"))
    assert (d.stdout, d.stderr.decode()) == (b"", "zv: deleted config gone in acme/dev (tombstone version 2)\n")
    failed(cfg(home, "rm", "gone"), "acme/dev: config gone is already deleted (version 2)")
    failed(cfg(home, "rm", "never"), "acme/dev: no config named never")
    g = cfg(home, "get", "gone")
    assert (g.returncode, g.stdout) == (1, b"") and g.stderr.decode().startswith("zv: acme/dev")

    now = datetime.datetime.now(datetime.timezone.utc)
    live = ok(cfg(home, "ls")).stdout.decode().splitlines()
    every = ok(cfg(home, "ls", "--all")).stdout.decode().splitlines()
    shape = [re.sub(TIME, "T", ln) for ln in every]
    assert shape == ["a-much-longer-name  v1    T",
                     "app                 v2    T",
                     "gone                v2    T  (deleted)"]
    assert live == every[:2]
    for ln in every:
        stamp = datetime.datetime.strptime(re.search(TIME, ln).group(), "%Y-%m-%d %H:%MZ")
        assert abs((now - stamp.replace(tzinfo=datetime.timezone.utc)).total_seconds()) < 180

    h = [re.sub(TIME, "T", ln) for ln in ok(cfg(home, "history", "gone")).stdout.decode().splitlines()]
    assert h[1] == "v2    T  owner          deleted"
    assert re.fullmatch(r"v1    T  owner          \d+ bytes", h[0])
    sizes = [int(re.search(r"(\d+) bytes", ln).group(1))
             for ln in ok(cfg(home, "history", "app")).stdout.decode().splitlines()]
    assert len(sizes) == 2 and sizes[1] - sizes[0] == len(b'{"a": 2}') - len(b"a = 1\n")
    failed(cfg(home, "history", "never"), "acme/dev: no config named never")

    # A token's writes are attributed to it ("token " and 8 digits fill the 14 columns).
    writer = tool("mint", home, "acme/dev", "config-write", 600)
    tok = {"ZV_TOKEN": writer["token"], "ZV_SERVER": srv.url}
    r = ok(zv(home, "config", "set", "app", "--format", "text", stdin=b"by token", env=tok))
    assert r.stderr.decode() == "zv: set config app in the token's vault (version 3, text)\n"
    last = ok(cfg(home, "history", "app")).stdout.decode().splitlines()[-1]
    assert re.fullmatch(r"v3    " + TIME + "  token " + writer["token_id"][:8] + r" \d+ bytes", last)


def pem_key():
    return b"x = 1\n-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----\n"


LITERALS = [
    ("hex", lambda acme: b'key = "0x' + b"ab" * 32 + b'"\n', "line 1: a hex private key"),
    ("pem", lambda acme: pem_key(), "line 2: a PEM private key"),
    ("token", lambda acme: b"x = 1\ny = 2\nt = \"" + tool("mint", acme[0], "acme/dev", "meta", 60)["token"].encode()
     + b"\"\n", "line 3: a zemlar-vault token"),
    ("nodekey", lambda acme: b'k = "' + node_key_text(os.urandom(32)).encode() + b'"\n', "line 1: a zemlar-vault node key"),
]


@pytest.mark.parametrize("kind, body, found", LITERALS, ids=[c[0] for c in LITERALS])
def test_credential_literals_need_the_flag(acme, kind, body, found):
    home, _ = acme
    data = body(acme)
    failed(cfg(home, "set", "lit", "--format", "text", stdin=data), f"config lit: {found} {LITERAL_ADVICE}")
    assert ok(cfg(home, "ls", "--all")).stdout == b""
    ok(cfg(home, "set", "lit", "--format", "text", "--allow-literals", stdin=data))
    assert ok(cfg(home, "get", "lit")).stdout == data


@pytest.mark.parametrize("args, stdin, message", [
    (["set", "", "--format", "text"], b"v", "a secret name cannot be empty"),
    (["rm", ""], b"", "a secret name cannot be empty"),
    (["set", "zv:mine", "--format", "text"], b"v", 'names beginning with "zv:" are reserved for zv\'s own records'),
    (["rm", "zv:mine"], b"", 'names beginning with "zv:" are reserved for zv\'s own records'),
    (["set", "c", "--format", "text"], b"", "the body of config c is empty"),
    (["set", "c", "--format", "toml"], b"a = 1\nb = = 2\n", "config c: line 2: the body does not parse as toml"),
    (["set", "c", "--format", "json"], b'{"a": 1,}', "config c: line 1: the body does not parse as json"),
    (["set", "c", "--format", "yaml"], b"a: \xff\n", "config c: line 1: the body is not UTF-8 text"),
    (["set", "c", "--format", "text", "--file", "/nonexistent/body"], b"",
     "reading /nonexistent/body: no such file or directory"),
    (["set", "c", "--format", "text", "--file", "/"], b"", "reading /: is a directory"),
])
def test_set_and_rm_refusals_write_nothing(acme, args, stdin, message):
    home, _ = acme
    failed(cfg(home, *args, stdin=stdin), message)
    assert ok(cfg(home, "ls", "--all")).stdout == b""


def test_body_checks_come_before_the_vault(tmp_path):
    # No home, no environment, no server: every one of these is refused on its own words.
    gone = tmp_path / "missing-home"
    cases = [
        (["config", "set", "zv:x", "--format", "text"], b"v",
         'names beginning with "zv:" are reserved for zv\'s own records'),
        (["config", "set", "c", "--format", "json"], b"{", "config c: line 1: the body does not parse as json"),
        (["config", "set", "c", "--format", "text"], b"0x" + b"1f" * 32, "config c: line 1: a hex private key "
         + LITERAL_ADVICE),
    ]
    for args, stdin, message in cases:
        failed(zv(gone, *args, stdin=stdin), message)
    for args in (["ls", "--all"], ["get", "c"], ["history", "c"], ["rm", "c"]):
        failed(zv(gone, "config", *args), "no environment selected: pass --env <path>, set ZV_ENV, or add a "
                '.zv.toml with env = "project/env"')
    assert not gone.exists()

    # A terminal on stdin and no --file: refused before the state is looked at.
    leader, follower = pty.openpty()
    try:
        r = zv(gone, "config", "set", "c", "--format", "text", tty_in=follower)
    finally:
        os.close(follower)
        os.close(leader)
    failed(r, "pipe the body of config c on stdin, or pass --file")
    assert not gone.exists()


def read_pty(args, home):
    status, out, err = run_on_pty(args, zv_env(home), on="stdout", raw=True)
    assert status == 0, err
    return out


def test_get_on_a_terminal_ends_with_one_line_feed(acme):
    home, _ = acme
    for name, body, shown in [("one", b"a=1", b"a=1\n"), ("ends", b"a=1\n", b"a=1\n"), ("two", b"x\ny", b"x\ny\n")]:
        ok(cfg(home, "set", name, "--format", "text", stdin=body))
        assert read_pty(["--env", "acme/dev", "config", "get", name], home) == shown


def test_token_mode_scopes(acme):
    home, srv = acme
    ok(cfg(home, "set", "app", "--format", "toml", stdin=b"a = 1\n"))

    def as_token(scope, *args, stdin=b""):
        t = tool("mint", home, "acme/dev", scope, 600)["token"]
        return zv(home, "config", *args, stdin=stdin, env={"ZV_TOKEN": t, "ZV_SERVER": srv.url})

    assert ok(as_token("config", "get", "app")).stdout == b"a = 1\n"
    assert re.fullmatch(r"app  v1    " + TIME + "\n", ok(as_token("config", "ls")).stdout.decode())
    for scope in ("config", "read", "meta"):
        r = as_token(scope, "set", "app", "--format", "text", stdin=b"no")
        assert r.returncode == 1 and r.stdout == b"" and r.stderr.decode().startswith("zv: "), r.stderr
    r = as_token("meta", "get", "app")
    assert r.returncode == 1 and r.stdout == b""
    ok(as_token("admin", "rm", "app"))
    assert ok(cfg(home, "ls", "--all")).stdout.decode().endswith("  (deleted)\n")
    with pytest.raises(NativeError):
        Vault(tool("mint", home, "acme/dev", "config", 60)["token"], srv.url).get_config("app")
    # Token mode keeps no local state: the token's reads leave config.toml as it was.
    before = (home / "config.toml").read_bytes()
    ok(as_token("admin", "ls", "--all"))
    assert (home / "config.toml").read_bytes() == before


def test_owner_state_is_saved_after_any_write_and_only_after_a_good_read(acme):
    home, _ = acme

    def stamps():
        return {p.name: p.stat().st_mtime_ns for p in home.glob("*.toml")}

    cases = [
        (["get", "missing"], b"", 1, False),
        (["history", "missing"], b"", 1, True),  # the listing itself succeeded
        (["set", "n" * 300, "--format", "text"], b"x", 1, True),  # the write fails after the vault was opened
        (["rm", "missing"], b"", 1, True),
        (["ls"], b"", 0, True),
    ]
    for args, stdin, status, saved in cases:
        before = stamps()
        r = cfg(home, *args, stdin=stdin)
        assert r.returncode == status, r.stderr
        assert (stamps() != before) == saved, args


def test_nothing_is_printed_when_the_state_cannot_be_saved(acme):
    home, srv = acme
    reader = Vault(tool("mint", home, "acme/dev", "config", 600)["token"], srv.url)
    ok(cfg(home, "set", "app", "--format", "text", stdin=b"one"))
    # A directory where the state writer puts its temporary file makes every save fail.
    (home / "config.toml.tmp" / "blocker").mkdir(parents=True)
    for args, stdin in [(["set", "app", "--format", "text"], b"two"), (["get", "app"], b""), (["ls"], b"")]:
        r = cfg(home, *args, stdin=stdin)
        assert (r.returncode, r.stdout) == (1, b"") and "config.toml" in r.stderr.decode(), r.stderr
        assert r.stderr.decode().count("\n") == 1 and "set config" not in r.stderr.decode()
    assert reader.get_config("app") == ("app", 2, "text", b"two")  # the write itself was made
