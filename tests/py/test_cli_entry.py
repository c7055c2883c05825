"""The `zv` command's entry: parsing outcomes, the status of a failed command and its one error line."""
import os
import pathlib
import subprocess
import sys

import pytest

ZV = pathlib.Path(sys.executable).with_name("zv")
# A refusal that needs neither a home nor a server.
REFUSED = ["rekey", "--resume", "--abort"]
REFUSAL = "zv: --resume and --abort cannot be combined\n"


def zv(*args, env=None, home=None, cwd=None):
    base = {k: v for k, v in os.environ.items() if k not in ("ZV_HOME", "XDG_CONFIG_HOME", "ZV_ENV", "NO_COLOR")}
    base["ZV_CREDENTIAL_STORE"] = "file"
    if home is not None:
        base["ZV_HOME"] = str(home)
    base.update(env or {})
    return subprocess.run([str(ZV), *args], capture_output=True, text=True, env=base, cwd=cwd, timeout=60,
                          stdin=subprocess.DEVNULL)


def test_version(tmp_path):
    r = zv("--version", home=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.split() == ["zv", "0.4.0"]


def test_help_goes_to_stdout(tmp_path):
    r = zv("--help", home=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert "Usage: zv" in r.stdout
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, usage", [
    (["help", "--help"], "Usage: zv help [COMMAND]..."),
    (["env", "help", "-h"], "Usage: zv env help [COMMAND]..."),
    (["help", "env", "--help"], "Usage: zv env [OPTIONS] <COMMAND>"),
])
def test_help_of_the_help_command(tmp_path, args, usage):
    r = zv(*args, home=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert usage in r.stdout.splitlines()


def test_no_arguments_is_a_usage_error_on_stderr(tmp_path):
    r = zv(home=tmp_path)
    assert r.returncode == 2
    assert r.stdout == ""
    assert "Usage: zv" in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_unknown_command_is_a_usage_error(tmp_path):
    r = zv("frobnicate", home=tmp_path)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr


def test_error_line_is_plain_even_when_colour_is_allowed(tmp_path):
    # stderr is a pipe here, so no escape sequence may appear whatever TERM says.
    r = zv(*REFUSED, home=tmp_path, env={"TERM": "xterm-256color"})
    assert (r.returncode, r.stderr) == (1, REFUSAL)


def test_missing_home_directory_does_not_stop_the_entry(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("ZV_HOME", "XDG_CONFIG_HOME", "HOME")}
    env["ZV_CREDENTIAL_STORE"] = "file"
    r = subprocess.run([str(ZV), *REFUSED], capture_output=True, text=True, env=env, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stderr) == (1, REFUSAL)


def test_module_entry_point_is_the_same_command(tmp_path):
    env = dict(os.environ, ZV_HOME=str(tmp_path), ZV_CREDENTIAL_STORE="file")
    r = subprocess.run([sys.executable, "-m", "zemlar_vault", *REFUSED], capture_output=True, text=True, env=env,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", REFUSAL)
