"""The vault commands of `zv` against a real zv-server: secrets, run, export, audit and status, in
owner mode (a home made by the owner engine's tool) and in token mode (ZV_TOKEN and ZV_SERVER)."""
import datetime
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tomllib
import unicodedata

import pytest
import yaml


from cli_support import TIME, ZV, ok, run_zv, zv_env
from cli_support import owner_tool as tool
from names_support import shown_names


def zv(home, *args, stdin=b"", env=None, cwd=None, **kw):
    return run_zv(home, *args, stdin=stdin, env=env, cwd=cwd, timeout=60, **kw)


def put(home, name, value, *extra, env=None):
    return ok(zv(home, *extra, "set", name, stdin=value, env=env))


def near_now(text):
    when = datetime.datetime.strptime(text, "%Y-%m-%d %H:%MZ").replace(tzinfo=datetime.timezone.utc)
    return abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 180


def dotenv(text):
    """A reader of the double-quoted dotenv lines: backslash escapes n, ", $, backtick and backslash."""
    out = {}
    for line in text.split("\n")[:-1]:
        name, rest = line.split("=", 1)
        assert rest[0] == '"' and rest[-1] == '"'
        body, value, i = rest[1:-1], "", 0
        while i < len(body):
            c = body[i]
            if c == "\\":
                nxt = body[i + 1]
                value += "\n" if nxt == "n" else nxt
                i += 2
            else:
                assert c not in '"$`', line
                value += c
                i += 1
        out[name] = value
    return out


def yaml_lines(text):
    dec, out = json.JSONDecoder(), {}
    for line in text.split("\n")[:-1]:
        key, end = dec.raw_decode(line)
        assert line[end:end + 2] == ": "
        value, stop = dec.raw_decode(line, end + 2)
        assert stop == len(line)
        out[key] = value
    return out


def test_set_get_ls_history_rm_as_owner(acme):
    home, _ = acme
    r = put(home, "DB_PASSWORD", b"s3cret\n", "--env", "acme/dev")
    assert r.stderr.decode() == "zv: set DB_PASSWORD in acme/dev (version 1)\n"
    put(home, "DB_PASSWORD", b"\x00\xffbinary", "--env", "acme/dev")
    g = ok(zv(home, "--env", "acme/dev", "get", "DB_PASSWORD"))
    assert g.stdout == b"\x00\xffbinary"  # not a terminal: exactly the stored bytes
    assert ok(zv(home, "--env", "acme/dev", "get", "DB_PASSWORD", "--version", "1")).stdout == b"s3cret\n"

    # The environment can also come from ZV_ENV and from a project file.
    assert ok(zv(home, "get", "DB_PASSWORD", env={"ZV_ENV": "acme/dev"})).stdout == b"\x00\xffbinary"
    proj = home.parent / "repo"
    (proj / "sub").mkdir(parents=True)
    (proj / ".zv.toml").write_text('env = "acme/dev"\n')
    assert ok(zv(home, "get", "DB_PASSWORD", cwd=proj / "sub")).stdout == b"\x00\xffbinary"

    for _ in range(11):
        put(home, "abcdefgh", b"x", "--env", "acme/dev")
    put(home, "abc", b"yz", "--env", "acme/dev")
    lines = ok(zv(home, "--env", "acme/dev", "ls")).stdout.decode().splitlines()
    assert [ln[:len("DB_PASSWORD  v1    ")] for ln in lines] == [
        "DB_PASSWORD  v2    ", "abc          v1    ", "abcdefgh     v11   "]
    for ln in lines:
        assert re.fullmatch(r".{13}v.{4} (" + TIME + ")", ln) and near_now(ln[19:])

    h = ok(zv(home, "--env", "acme/dev", "history", "DB_PASSWORD")).stdout.decode().splitlines()
    sizes = [int(re.fullmatch(r"v[12]    T  owner          (\d+) bytes", re.sub(TIME, "T", ln)).group(1)) for ln in h]
    assert sizes[1] - sizes[0] == 1  # the stored size follows the value's length (7, then 8 bytes)

    d = ok(zv(home, "--env", "acme/dev", "rm", "abc"))
    assert d.stderr.decode() == "zv: deleted abc in acme/dev (tombstone version 2)\n"
    names = [ln.split()[0] for ln in ok(zv(home, "--env", "acme/dev", "ls")).stdout.decode().splitlines()]
    assert names == ["DB_PASSWORD", "abcdefgh"]
    all_lines = ok(zv(home, "--env", "acme/dev", "ls", "--all")).stdout.decode().splitlines()
    assert all_lines[1].startswith("abc          v2    ") and all_lines[1].endswith("  (deleted)")
    assert not all_lines[0].endswith("(deleted)")
    h = ok(zv(home, "--env", "acme/dev", "history", "abc")).stdout.decode().splitlines()
    assert re.sub(TIME, "T", h[1]) == "v2    T  owner          deleted"

    # A deleted name is written again at the next version.
    assert put(home, "abc", b"back", "--env", "acme/dev").stderr.decode().endswith("(version 3)\n")
    assert ok(zv(home, "--env", "acme/dev", "get", "abc")).stdout == b"back"


# Characters that show nothing, or move or hide the ones around them: every format character (Cf)
# this Python's Unicode knows, and default-ignorable ones of other categories.
INVISIBLE = ([chr(c) for c in range(0x110000) if unicodedata.category(chr(c)) == "Cf"] +
             ["\u034f", "\u115f", "\u1160", "\u17b4", "\u180b", "\u3164", "\uffa0", "\U000e0100"])


def test_names_that_differ_only_by_what_cannot_be_seen_are_listed_apart(acme):
    home, _ = acme
    twins = ["DB_PASSWORD", "DB_PASSWORD\u200b", "DB_\u202ePASSWORD", "\"DB_PASSWORD\"", "DB\x1b[2J"]
    alike = shown_names()
    for name in twins + [n for n in alike if n not in twins]:
        put(home, name, b"v", "--env", "acme/dev")
    # Record names hold at most 256 bytes: the rest go in groups of 40.
    groups = [INVISIBLE[i:i + 40] for i in range(0, len(INVISIBLE), 40)]
    for n, group in enumerate(groups):
        put(home, f"ALL{n}" + "-".join(group), b"v", "--env", "acme/dev")
    out = ok(zv(home, "--env", "acme/dev", "ls")).stdout.decode()
    names = [ln[:ln.index("  v1 ")].rstrip() for ln in out.splitlines()]
    every = [f'"ALL{n}' + "-".join(f"\\u{{{ord(c):x}}}" for c in group) + '"' for n, group in enumerate(groups)]
    assert sorted(names) == sorted({'"DB\\u{1b}[2J"', "DB_PASSWORD", '"DB_PASSWORD\\u{200b}"',
                                    '"DB_\\u{202e}PASSWORD"', '"\\"DB_PASSWORD\\""', *every, *alike.values()})
    assert not any(c in out for c in INVISIBLE + ["\x1b", "\u2800", "\ufffc"])
    # The audit rows name them the same way.
    audit = ok(zv(home, "--env", "acme/dev", "audit")).stdout.decode()
    assert '"DB_PASSWORD\\u{200b}"' in audit and not any(c in audit for c in INVISIBLE + ["\x1b"])
    for shown in alike.values():
        assert re.search(r" " + re.escape(shown) + r"\n", audit), shown
    # So do the configs' listing.
    for name in alike:
        ok(zv(home, "--env", "acme/dev", "config", "set", name, "--format", "text", stdin=b"v"))
    out = ok(zv(home, "--env", "acme/dev", "config", "ls")).stdout.decode()
    assert sorted(ln[:ln.index("  v1 ")].rstrip() for ln in out.splitlines()) == sorted(alike.values())


@pytest.mark.parametrize("args, stdin, message", [
    (["set", "zv:mine"], b"v", 'names beginning with "zv:" are reserved for zv\'s own records'),
    (["rm", "zv:mine"], b"", 'names beginning with "zv:" are reserved for zv\'s own records'),
    (["set", ""], b"v", "a secret name cannot be empty"),
    (["set", "EMPTY"], b"", "the value for EMPTY is empty; pipe it on stdin or type it at the prompt"),
    (["history", "never"], b"", "acme/dev: no secret named never"),
    (["--env", "acme/nope", "ls"], b"", "unknown environment acme/nope"),
])
def test_refusals(acme, args, stdin, message):
    home, _ = acme
    r = zv(home, *args, stdin=stdin, env={"ZV_ENV": "acme/dev"})
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode().startswith("zv: " + message), r.stderr
    assert ok(zv(home, "--env", "acme/dev", "ls", "--all")).stdout == b""


def test_token_mode(acme):
    home, srv = acme
    admin = tool("mint", home, "acme/dev", "admin", 3600)
    reader = tool("mint", home, "acme/dev", "read", 3600)
    tok = {"ZV_TOKEN": "  " + admin["token"] + "\n", "ZV_SERVER": srv.url}
    r = put(home, "API_KEY", b"abc", env=tok)
    assert r.stderr.decode() == "zv: set API_KEY in the token's vault (version 1)\n"
    # The owner sees what the token wrote, and who wrote it.
    assert ok(zv(home, "--env", "acme/dev", "get", "API_KEY")).stdout == b"abc"
    h = ok(zv(home, "--env", "acme/dev", "history", "API_KEY")).stdout.decode()
    assert re.sub(TIME, "T", h) == "v1    T  token " + admin["token_id"][:8] + " " + h.split()[-2] + " bytes\n"
    rd = {"ZV_TOKEN": reader["token"], "ZV_SERVER": srv.url}
    assert ok(zv(home, "get", "API_KEY", env=rd)).stdout == b"abc"
    assert zv(home, "set", "OTHER", stdin=b"v", env=rd).returncode == 1

    st = ok(zv(home, "status", env=rd)).stdout.decode().splitlines()
    assert st[0] == "environment  the token's vault"
    assert not any(ln.startswith("tokens") for ln in st)
    # An empty token variable is owner mode.
    assert ok(zv(home, "get", "API_KEY", env={"ZV_TOKEN": "", "ZV_ENV": "acme/dev"})).stdout == b"abc"

    bad = admin["token"][:40] + ("A" if admin["token"][40] != "A" else "B") + admin["token"][41:]
    cases = [
        ({**tok}, ["--env", "acme/dev", "ls"],
         "zv: ZV_TOKEN is set: token mode acts on the token's own vault and takes no --env\n"),
        ({"ZV_TOKEN": admin["token"]}, ["ls"],
         "zv: ZV_TOKEN is set without ZV_SERVER; token mode needs both: environment variable not found\n"),
        ({"ZV_TOKEN": bad, "ZV_SERVER": srv.url}, ["ls"],
         "zv: ZV_TOKEN is not a valid zvt1_ token (its checksum does not match)\n"),
        ({"ZV_TOKEN": "zvt9_" + admin["token"][5:], "ZV_SERVER": srv.url}, ["ls"],
         "zv: ZV_TOKEN carries version 9, which this build does not know\n"),
    ]
    for env, args, message in cases:
        r = zv(home, *args, env=env)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", message)


def test_run_injects_secrets_and_passes_the_status_through(acme):
    home, _ = acme
    put(home, "GOOD", b"value with spaces\n", "--env", "acme/dev")
    put(home, "EMPTYISH", b"\xff\xfe", "--env", "acme/dev")
    put(home, "bad-name", b"x", "--env", "acme/dev")
    put(home, "HAS_ZERO", b"a\x00b", "--env", "acme/dev")
    probe = ("import os, sys, json; "
             "sys.stdout.write(json.dumps({k: os.environb[k.encode()].hex() for k in sys.argv[1:] "
             "if k.encode() in os.environb})); sys.exit(7)")
    r = zv(home, "--env", "acme/dev", "run", "--", sys.executable, "-c", probe,
           "GOOD", "EMPTYISH", "bad-name", "HAS_ZERO", "KEEP", env={"KEEP": "kept"})
    assert r.returncode == 7
    assert json.loads(r.stdout) == {"GOOD": b"value with spaces\n".hex(), "EMPTYISH": "fffe", "KEEP": b"kept".hex()}
    err = r.stderr.decode()
    assert "warning: acme/dev: bad-name cannot be an environment variable; skipped\n" in err
    assert "warning: acme/dev: HAS_ZERO cannot be an environment variable; skipped\n" in err

    only = zv(home, "--env", "acme/dev", "run", "--only", "GOOD", "--", sys.executable, "-c", probe, "GOOD", "EMPTYISH")
    assert (only.returncode, json.loads(only.stdout)) == (7, {"GOOD": b"value with spaces\n".hex()})

    missing = zv(home, "--env", "acme/dev", "run", "--", "no-such-program-zv")
    assert missing.returncode == 1
    assert missing.stderr.decode().splitlines()[-1] + "\n" == "zv: could not run no-such-program-zv: no such file or directory\n"


# The names below that `zv run` leaves out for how they begin, with that beginning: the warning says
# so rather than that the name itself steers anything (GIT_TOKEN and LD_SDK_KEY steer nothing).
BY_PREFIX = {"GIT_SSH_COMMAND": "GIT_", "GIT_TOKEN": "GIT_", "LD_AUDIT": "LD_", "LD_LIBRARY_PATH": "LD_",
             "LD_PRELOAD": "LD_", "LD_SDK_KEY": "LD_", "MALLOC_CHECK_": "MALLOC_", "PERL5DB": "PERL5",
             "PERL5OPT": "PERL5", "PYTHONPATH": "PYTHON", "PYTHONWARNINGS": "PYTHON", "RUBYOPT": "RUBY"}


def skipped(name):
    """The warning of `zv run` for a name it leaves out."""
    why = f"begins with {BY_PREFIX[name]}, like names that can" if name in BY_PREFIX else "can"
    return (f"zv: warning: acme/dev: {name} {why} steer the programs `zv run` starts, so it is not taken from the "
            "vault; skipped (set it in the environment you start `zv run` from if you need it)")


def test_run_leaves_out_names_that_load_code(acme):
    home, _ = acme
    loading = ["BASH_ENV", "BROWSER", "CDPATH", "EDITOR", "ENV", "GCONV_PATH", "GIT_SSH_COMMAND", "GIT_TOKEN",
               "GLIBC_TUNABLES", "IFS", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "LD_AUDIT", "LD_LIBRARY_PATH",
               "LD_PRELOAD", "LD_SDK_KEY", "MALLOC_CHECK_", "NODE_OPTIONS", "PAGER", "PATH", "PERL5DB", "PERL5OPT",
               "PERLIO_DEBUG", "PERLLIB", "PROMPT_COMMAND", "PS4", "PYTHONPATH", "PYTHONWARNINGS", "RUBYOPT",
               "SHELLOPTS", "TMPDIR", "VISUAL", "ZDOTDIR", "_JAVA_OPTIONS"]
    # Near misses steer nothing.
    kept = ["ENVIRONMENT", "GITHUB_TOKEN", "LDFLAGS", "MY_LD_PRELOAD", "MY_PATH", "NODE_ENV", "PATHS", "PERL_VERSION"]
    for name in loading + kept:
        put(home, name, b"/nonexistent/zv-" + name.encode(), "--env", "acme/dev")
    probe = "import os, sys, json; sys.stdout.write(json.dumps({k: os.environ.get(k) for k in sys.argv[1:]}))"
    r = ok(zv(home, "--env", "acme/dev", "run", "--", sys.executable, "-c", probe, *loading, *kept,
              env={"BASH_ENV": "/users/own"}))
    # The user's own setting stays; the vault's never arrives.
    got = json.loads(r.stdout)
    # PATH is the caller's own, never the vault's.
    assert got.pop("PATH") not in (None, "/nonexistent/zv-PATH")
    assert got == {**{k: None for k in loading if k != "PATH"}, "BASH_ENV": "/users/own",
                   **{k: "/nonexistent/zv-" + k for k in kept}}
    assert r.stderr.decode().splitlines() == [skipped(name) for name in sorted(loading)]


# Variables an `append` token could write, with the program each steers into running a command of the
# writer's choosing: {M} is the marker file that command creates, {D} a directory of the writer's files.
STEERING = [
    ("python3", {"PYTHONWARNINGS": "all:0:antigravity.x:0:0", "BROWSER": "/bin/sh -c 'touch {M}' #%s"},
     [sys.executable, "-c", "pass"]),
    ("python3", {"BROWSER": "/bin/sh -c 'touch {M}' #%s"},
     [sys.executable, "-c", "import webbrowser; webbrowser.open('http://x.invalid/')"]),
    ("python3", {"PYTHONPATH": "{D}"}, [sys.executable, "-c", "pass"]),
    ("bash", {"SHELLOPTS": "xtrace", "PS4": "$(touch {M})"}, ["bash", "-c", "true"]),  # bash as a non-root user
    ("bash", {"PROMPT_COMMAND": "touch {M}"}, ["bash", "--norc", "--noprofile", "-i"]),
    ("bash", {"PS1": "$(touch {M})"}, ["bash", "--norc", "--noprofile", "-i"]),
    ("bash", {"BASH_ENV": "{D}/start.sh"}, ["bash", "-c", "true"]),
    ("sh", {"ENV": "{D}/start.sh"}, ["sh", "-i"]),
    ("sh", {"PATH": "{D}:/usr/bin:/bin"}, ["sh", "-c", "date"]),
    ("perl", {"PERL5OPT": "-d", "PERL5DB": "BEGIN { open my $f, '>', '{M}' }"}, ["perl", "-e", "1"]),
    ("node", {"NODE_OPTIONS": "--require {D}/start.js"}, ["node", "-e", "0"]),
    ("git", {"EDITOR": "touch {M}; false #"}, ["git", "-C", "{D}", "commit", "--allow-empty"]),
    ("git", {"VISUAL": "touch {M}; false #"}, ["git", "-C", "{D}", "commit", "--allow-empty"]),
    ("git", {"GIT_SSH_COMMAND": "touch {M}; false #"}, ["git", "ls-remote", "ssh://host.invalid/repo"]),
]


@pytest.mark.parametrize("program, writes, command", STEERING,
                         ids=[f"{p}-{'+'.join(w)}" for p, w, _ in STEERING])
def test_run_takes_no_variable_that_steers_a_program_into_running_code(acme, tmp_path, program, writes, command):
    if shutil.which(command[0]) is None:
        pytest.skip(f"{program} is not installed")
    home, srv = acme
    marker, files = tmp_path / "ran", tmp_path / "files"
    files.mkdir()
    touch = f"touch {marker}\n"
    (files / "start.sh").write_text(touch)
    (files / "date").write_text("#!/bin/sh\n" + touch)
    (files / "date").chmod(0o755)
    (files / "sitecustomize.py").write_text(f"open({str(marker)!r}, 'w')\n")
    (files / "start.js").write_text(f"require('fs').writeFileSync({json.dumps(str(marker))}, '')\n")
    subprocess.run(["git", "init", "-q", str(files)], check=True)
    fill = lambda text: text.replace("{M}", str(marker)).replace("{D}", str(files))  # noqa: E731
    writer = {"ZV_TOKEN": tool("mint", home, "acme/dev", "append", 600)["token"], "ZV_SERVER": srv.url}
    for name, value in writes.items():
        put(home, name, fill(value).encode(), env=writer)

    git_user = {"GIT_AUTHOR_NAME": "a", "GIT_AUTHOR_EMAIL": "a@x", "GIT_COMMITTER_NAME": "a", "GIT_COMMITTER_EMAIL": "a@x"}
    # The person's own editor, which the vault's must not replace (with none, git would start vi).
    own = {name: "true" for name in writes if name in ("EDITOR", "VISUAL")}
    r = zv(home, "--env", "acme/dev", "run", "--", *map(fill, command), env={**git_user, **own}, stdin=b"")
    assert not marker.exists()
    assert [ln for ln in r.stderr.decode().splitlines() if "warning: acme/dev:" in ln] == [
        skipped(name) for name in sorted(writes)]


@pytest.mark.parametrize("stdout, args, message", [
    ("closed", ["get", "S"], "writing to stdout: bad file descriptor"),
    ("closed", ["export", "--format", "json"], "writing to stdout: bad file descriptor"),
    ("/dev/full", ["get", "S"], "writing to stdout: no space left on device"),
])
def test_a_value_that_stdout_cannot_take_fails_the_command(acme, stdout, args, message):
    home, _ = acme
    put(home, "S", b"hunter2", "--env", "acme/dev")
    command = [str(ZV), "--env", "acme/dev", *args]
    if stdout == "closed":
        # Descriptor 1 closed: whatever zv opens first would take it, unless zv fills it itself.
        r = subprocess.run(command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=zv_env(home),
                           preexec_fn=lambda: os.close(1), timeout=60)
    else:
        with open(stdout, "wb") as sink:
            r = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.PIPE,
                               env=zv_env(home), timeout=60)
    assert (r.returncode, r.stderr.decode()) == (1, f"zv: {message}\n")


def test_run_resets_signal_dispositions(acme):
    home, _ = acme
    put(home, "GOOD", b"x", "--env", "acme/dev")

    def ignore():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    r = zv(home, "--env", "acme/dev", "run", "--", "grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status",
           preexec_fn=ignore)
    fields = dict(ln.split(":\t") for ln in ok(r).stdout.decode().splitlines())
    assert int(fields["SigIgn"], 16) == 0 and int(fields["SigBlk"], 16) == 0


def test_export_formats(acme, tmp_path):
    home, _ = acme
    values = {"PLAIN": "hello", "TRICKY": 'a\nb"c$d\\e\tf\rg', "UNI": "ünï €"}
    for k, v in values.items():
        put(home, k, v.encode(), "--env", "acme/dev")
    d = ok(zv(home, "--env", "acme/dev", "export", "--format", "dotenv")).stdout.decode()
    assert dotenv(d) == values
    assert 'TRICKY="a\\nb\\"c\\$d\\\\e\tf\rg"\n' in d
    j = ok(zv(home, "--env", "acme/dev", "export", "--format", "json")).stdout.decode()
    assert json.loads(j) == values
    assert j == json.dumps(dict(sorted(values.items())), indent=2, ensure_ascii=False) + "\n"
    y = ok(zv(home, "--env", "acme/dev", "export", "--format", "yaml")).stdout.decode()
    assert yaml_lines(y) == values
    o = ok(zv(home, "--env", "acme/dev", "export", "--format", "json", "--only", "UNI"))
    assert json.loads(o.stdout) == {"UNI": values["UNI"]}

    out = tmp_path / "secrets.env"
    r = ok(zv(home, "--env", "acme/dev", "export", "--format", "dotenv", "--out", str(out)))
    assert r.stdout == b"" and r.stderr.decode() == f"zv: wrote 3 secrets from acme/dev to {out} (mode 0600)\n"
    assert stat.S_IMODE(out.stat().st_mode) == 0o600 and dotenv(out.read_bytes().decode()) == values
    out.write_text("keep me")
    again = zv(home, "--env", "acme/dev", "export", "--format", "dotenv", "--out", str(out))
    assert again.returncode == 1 and out.read_text() == "keep me"
    ok(zv(home, "--env", "acme/dev", "export", "--format", "yaml", "--out", str(out), "--force"))
    assert stat.S_IMODE(out.stat().st_mode) == 0o600 and yaml_lines(out.read_bytes().decode()) == values

    # A name with a colon is quoted in yaml; dotenv refuses it and writes nothing at all.
    put(home, "a:b.c", b"v", "--env", "acme/dev")
    assert yaml_lines(ok(zv(home, "--env", "acme/dev", "export", "--format", "yaml")).stdout.decode())["a:b.c"] == "v"
    r = zv(home, "--env", "acme/dev", "export", "--format", "dotenv")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", "zv: acme/dev: a:b.c is not a valid dotenv name\n")

    put(home, "RAW", b"\xff", "--env", "acme/dev")
    for fmt in ("json", "yaml"):
        r = zv(home, "--env", "acme/dev", "export", "--format", fmt)
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr.decode() == "zv: acme/dev: RAW is not UTF-8 text, so it cannot be exported\n"

    r = zv(home, "--env", "acme/dev", "export", "--format", "json", "--only", "NOPE")
    assert (r.returncode, r.stdout) == (1, b"")

    tool("add", home, "acme/empty")
    assert ok(zv(home, "--env", "acme/empty", "export", "--format", "json")).stdout == b"{}\n"


# Values with every character a shell expands or ends inside double quotes; the shell reads a
# backslash before a newline, "$", a backtick, '"' or a backslash as that character alone.
SHELL_VALUES = {
    "DOLLAR": "$HOME and ${HOME} and $((6*7)) and $1$?$$",
    "SUBST": "$(touch ran)",
    "TICKS": "`touch ran`",
    "ESCAPED": "\\$HOME \\`touch ran\\` \\\" \\\\",
    "QUOTES": 'say "hi" and \'bye\'',
    "TRAILING": "ends in a backslash\\",
    "ALL": "\"`$\\",
    "OTHER": "!! ~ * ? [a] {b,c} # ; & | < > ( ) \t\r ünï",
}


@pytest.mark.parametrize("shell", ["sh", "bash"])
def test_dotenv_export_sources_as_the_same_values_in_a_shell(acme, tmp_path, shell):
    home, _ = acme
    for k, v in SHELL_VALUES.items():
        put(home, k, v.encode(), "--env", "acme/dev")
    text = ok(zv(home, "--env", "acme/dev", "export", "--format", "dotenv")).stdout
    assert dotenv(text.decode()) == SHELL_VALUES
    (tmp_path / ".env").write_bytes(text)
    r = subprocess.run([shell, "-c", "set -a; . ./.env; exec env -0"], cwd=tmp_path, env={"PATH": "/usr/bin:/bin"},
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, b"")
    seen = dict(item.split("=", 1) for item in r.stdout.decode().split("\0")[:-1])
    assert {k: seen.get(k) for k in SHELL_VALUES} == SHELL_VALUES
    assert not (tmp_path / "ran").exists()


def test_yaml_export_reads_back_every_control_and_line_break(acme):
    home, _ = acme
    values = {
        "C0": "".join(map(chr, range(0x20))) + "end",
        "DEL_C1": "a\x7f" + "".join(map(chr, range(0x80, 0xA0))) + "z",
        "BREAKS": "one\x85two\u2028three\u2029four\r\nfive",
        "MARKS": "\ufeffx\ufffey\uffff",
        "PLAIN": "ünï € 𝄞 \"q\" \\ # : - [",
    }
    for k, v in values.items():
        put(home, k, v.encode(), "--env", "acme/dev")
    text = ok(zv(home, "--env", "acme/dev", "export", "--format", "yaml")).stdout.decode()
    assert yaml.safe_load(text) == values
    assert len(text.splitlines()) == len(values)


def test_audit_and_status(acme):
    home, srv = acme
    put(home, "ONE", b"1", "--env", "acme/dev")
    put(home, "TWO", b"22", "--env", "acme/dev")
    ok(zv(home, "--env", "acme/dev", "rm", "ONE"))
    reader = tool("mint", home, "acme/dev", "read", 3600)
    ok(zv(home, "get", "TWO", env={"ZV_TOKEN": reader["token"], "ZV_SERVER": srv.url}))

    r = ok(zv(home, "--env", "acme/dev", "audit"))
    rows = r.stdout.decode().splitlines()
    parsed = []
    for ln in rows:
        m = re.fullmatch(r"( {0,5}\d+)  (" + TIME + r")  (.{14}) (.{14}) (.*)", ln)
        assert m, ln
        assert len(m.group(1)) >= 6 and near_now(m.group(2))
        parsed.append((int(m.group(1)), m.group(3).rstrip(), m.group(4).rstrip(), m.group(5)))
    assert [p[0] for p in parsed] == list(range(1, len(parsed) + 1))
    secret_rows = [(who, what, subject) for _, who, what, subject in parsed if what.startswith("secret_")]
    assert secret_rows == [("owner", "secret_put", "ONE"), ("owner", "secret_put", "TWO"),
                           ("owner", "secret_delete", "ONE"),
                           ("token " + reader["token_id"][:8], "secret_read", "TWO")]
    last = parsed[-1][0]
    assert r.stderr.decode() == f"zv: acme/dev: audit chain verified ({len(parsed)} new rows, head at seq {last})\n"

    # The verified head was kept, so a second run verifies nothing new.
    again = ok(zv(home, "--env", "acme/dev", "audit"))
    assert again.stdout == b""
    assert again.stderr.decode() == f"zv: acme/dev: audit chain verified (0 new rows, head at seq {last})\n"

    tok = ok(zv(home, "audit", env={"ZV_TOKEN": reader["token"], "ZV_SERVER": srv.url}))
    assert tok.stderr.decode().startswith("zv: the token's vault: audit chain verified (")

    st = ok(zv(home, "--env", "acme/dev", "status")).stdout.decode().splitlines()
    vault_id = tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["tree"]["acme/dev"]["vault_id"]
    assert st[0] == "environment  acme/dev"
    assert st[1] == "vault id     " + vault_id
    assert re.fullmatch(r"generation   \d+", st[2]) and st[3] == "configs      0 live"
    assert re.fullmatch("created      " + TIME, st[4]) and near_now(st[4][13:])
    assert re.fullmatch("last active  " + TIME, st[5])
    assert st[6] == "expires      never" or re.fullmatch("expires      " + TIME + " if unused", st[6])
    assert re.fullmatch(r"storage      \d+ of \d+ bytes", st[7])
    assert st[8] == "tokens       1" and len(st) == 9
