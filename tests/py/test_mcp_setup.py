"""`zv mcp setup` and `zv mcp` run as subprocesses against a real zv-server: mcp.toml is read with
tomllib, token texts are taken apart with this suite's own base62 and zlib.crc32, and the vault's
token list is read independently by owner_tool."""
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tomllib

import pytest


from cli_support import TIME, ZV, failed, ok, run_zv, token_parts, zv_env
from cli_support import owner_tool as tool


def zv(home, *args, stdin="", path=None):
    return run_zv(home, *args, stdin=stdin, env=None if path is None else {"PATH": path}, cwd=home.parent)


def tokens(home, path):
    return sorted((t["token_id"], t["scope"]) for t in tool("tokens", home, path)["tokens"])


def read_config(home):
    f = home / "mcp.toml"
    assert stat.S_IMODE(f.stat().st_mode) == 0o600
    return f.read_text(), tomllib.loads(f.read_text())


def test_setup_writes_one_meta_token_per_environment_and_replaces_them(home, server):
    r = ok(zv(home, "mcp", "setup", "acme", "--ttl", "30d"))
    text, config = read_config(home)
    assert text.split("\n")[:4] == [
        "# zv-mcp configuration, written by `zv mcp setup`. Mode 0600.",
        "# Each entry is a meta token: it lists one environment's names and audit",
        "# log, and cannot decrypt any value.",
        "",
    ]
    assert [(e["path"], e["server"]) for e in config["env"]] == [("acme", server.url), ("acme/dev", server.url)]
    assert all(set(e) == {"path", "server", "token"} for e in config["env"])
    first = {e["path"]: token_parts(e["token"])[0] for e in config["env"]}
    for path, token_id in first.items():
        assert tokens(home, path) == [(token_id, "meta")]

    lines = r.stderr.splitlines()
    for p, line in zip(("acme", "acme/dev"), lines[:2]):
        assert re.fullmatch(rf"zv: {re.escape(p)}: meta token {first[p]} \(expires {TIME}\)", line), line
    assert lines[2:] == [f"zv: wrote {home / 'mcp.toml'} (mode 0600).",
                         f'zv: point your MCP client at: {{"command": "{ZV}", "args": ["mcp"]}}']
    assert r.stdout == ""

    # Again: fresh tokens, the previous ones revoked without a note, one binding per environment.
    r = ok(zv(home, "mcp", "setup", "acme"))
    assert "note:" not in r.stderr
    _, config = read_config(home)
    assert [e["path"] for e in config["env"]] == ["acme", "acme/dev"]
    second = {e["path"]: token_parts(e["token"])[0] for e in config["env"]}
    for path, token_id in second.items():
        assert token_id != first[path]
        assert tokens(home, path) == [(token_id, "meta")]


def test_setup_keeps_other_projects_and_sorts_by_segments(home, server, tmp_path):
    other = tmp_path / "other"
    ok(zv(other, "init", "acme-x", "--server", server.url, "--kit", tmp_path / "x.zvkit", stdin="saved\n"))
    ok(zv(other, "mcp", "setup", "acme-x"))
    _, x = read_config(other)
    kept = [
        {"path": "beta/dev", "server": "http://127.0.0.1:9", "token": "not a token"},
        x["env"][0],
        # A stale binding of acme whose token does not parse: dropped without a word.
        {"path": "acme/gone", "server": server.url, "token": "zvt1_broken"},
    ]
    body = "".join(f'[[env]]\npath = "{e["path"]}"\nserver = "{e["server"]}"\ntoken = "{e["token"]}"\n\n' for e in kept)
    (home / "mcp.toml").write_text(body)
    (home / "mcp.toml").chmod(0o600)

    r = ok(zv(home, "mcp", "setup", "acme"))
    assert "warning" not in r.stderr and "note" not in r.stderr
    _, config = read_config(home)
    assert [e["path"] for e in config["env"]] == ["acme", "acme/dev", "acme-x", "beta/dev"]
    assert config["env"][2] == x["env"][0]
    assert config["env"][3] == kept[0]


@pytest.mark.parametrize("args, content, mode, message", [
    (["Acme"], None, None, '"Acme" is not a project name: '),
    (["acme", "--ttl", "soon"], None, None, None),
    (["acme", "--ttl", "0m"], None, None, '--ttl "0m" gives the token no lifetime; ask for at least 1s'),
    (["nope"], None, None, 'no project "nope" is configured here (zv init, zv recover or zv key import)'),
    (["acme"], '[[env]]\npath = "acme"\n', 0o600, "{f} is not a valid MCP server configuration; move it aside and run setup again"),
    (["acme"], "env = []\n", 0o644,
     "{f} has mode 0644; it holds keys, so it must be 0600 or 0400 (chmod 600 {f})"),
])
def test_setup_refusals_mint_nothing(home, args, content, mode, message):
    f = home / "mcp.toml"
    if content is not None:
        f.write_text(content)
        f.chmod(mode)
    r = zv(home, "mcp", "setup", *args)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    if message is not None:
        assert r.stderr.startswith("zv: " + message.format(f=f)), r.stderr
    assert tokens(home, "acme") == [] and tokens(home, "acme/dev") == []
    if content is None:
        assert not f.exists()
    else:
        assert f.read_text() == content


def vault_id(home, path):
    return tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["tree"][path]["vault_id"]


def test_unreachable_environment_is_skipped_and_its_binding_dropped(home, server):
    ok(zv(home, "mcp", "setup", "acme"))
    server.expire(bytes.fromhex(vault_id(home, "acme/dev")))
    r = ok(zv(home, "mcp", "setup", "acme"))
    assert re.search(r"^zv: warning: skipping acme/dev: .+$", r.stderr, re.M), r.stderr
    _, config = read_config(home)
    assert [e["path"] for e in config["env"]] == ["acme"]

    server.expire(bytes.fromhex(vault_id(home, "acme")))
    before = (home / "mcp.toml").read_bytes()
    r = zv(home, "mcp", "setup", "acme")
    assert r.returncode == 1
    assert r.stderr.endswith("zv: no environment of acme could be opened; nothing was written\n"), r.stderr
    assert (home / "mcp.toml").read_bytes() == before


# ---- `zv mcp`: the process becomes the MCP server program ----

def fake_program(directory, tag):
    """A zv-mcp stand-in that prints a tag and its arguments, one per line."""
    directory.mkdir(parents=True, exist_ok=True)
    p = directory / "zv-mcp"
    p.write_text(f'#!/bin/sh\necho {tag}\nfor a in "$@"; do echo "$a"; done\n')
    p.chmod(0o755)
    return directory


def host_python(directory, env):
    """A stand-in for a Python install in `directory`: a copy of the interpreter that finds the
    package through PYTHONPATH. Returns a function running `zv` through run_cli with given argv."""
    directory.mkdir(parents=True, exist_ok=True)
    python = directory / "python3"
    shutil.copy2(os.path.realpath(sys.executable), python)
    env = dict(env, PYTHONPATH=sysconfig.get_paths()["purelib"] + os.pathsep + sysconfig.get_paths()["platlib"])

    def run(*argv):
        code = f"import sys; from zemlar_vault import _native; sys.exit(_native.run_cli({list(argv)!r}))"
        return subprocess.run([str(python), "-c", code], capture_output=True, text=True, env=env, timeout=60)
    return run


def test_mcp_runs_the_program_on_path_with_only_the_config_argument(home, tmp_path):
    # Started by its bare name from an interpreter with no zv-mcp beside it: PATH decides.
    bin_dir = fake_program(tmp_path / "bin", "on-path")
    run = host_python(tmp_path / "host", zv_env(home, {"PATH": f"{bin_dir}:/usr/bin:/bin"}))
    r = run("zv", "mcp")
    assert (r.returncode, r.stdout) == (0, "on-path\n"), r.stderr
    r = run("zv", "mcp", "--config", "/tmp/x.toml")
    assert (r.returncode, r.stdout) == (0, "on-path\n--config\n/tmp/x.toml\n"), r.stderr

    run = host_python(tmp_path / "bare", zv_env(home, {"PATH": "/usr/bin:/bin"}))
    r = run("zv", "mcp")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "zv: could not run zv-mcp (install zv-mcp next to zv or on PATH): no such file or directory\n"


def test_mcp_prefers_the_program_beside_the_executable(home, tmp_path):
    # The running executable is the Python interpreter: a copy of it in a folder of its own has a
    # zv-mcp beside it.
    beside = fake_program(tmp_path / "host", "beside")
    on_path = fake_program(tmp_path / "bin", "on-path")
    run = host_python(beside, zv_env(home, {"PATH": f"{on_path}:/usr/bin:/bin"}))
    r = run("zv", "mcp")
    assert (r.returncode, r.stdout) == (0, "beside\n"), r.stderr


def test_mcp_started_by_absolute_path_in_a_virtualenv_finds_its_zv_mcp(home, tmp_path):
    # A virtualenv's bin: python3 is a link to the base interpreter, zv a script run by it. An MCP
    # client starts zv by its absolute path, with nothing of the virtualenv on PATH.
    venv_bin = fake_program(tmp_path / "venv" / "bin", "beside-zv")
    (venv_bin / "python3").symlink_to(os.path.realpath(sys.executable))
    script = venv_bin / "zv"
    script.write_text(f"#!{venv_bin / 'python3'}\n"
                      "import sys\nfrom zemlar_vault import _native\nsys.exit(_native.run_cli(sys.argv))\n")
    script.chmod(0o755)
    on_path = fake_program(tmp_path / "bin", "on-path")
    env = zv_env(home, {"PATH": f"{on_path}:/usr/bin:/bin",
                        "PYTHONPATH": sysconfig.get_paths()["purelib"] + os.pathsep + sysconfig.get_paths()["platlib"]})
    r = subprocess.run([str(script), "mcp", "--config", "c.toml"], capture_output=True, text=True, env=env,
                       timeout=60)
    assert (r.returncode, r.stdout) == (0, "beside-zv\n--config\nc.toml\n"), r.stderr
