"""The error line on a terminal: the label dim, the message yellow, each with its reset."""
import os

from cli_support import run_on_pty


def test_error_line_is_coloured_on_a_terminal(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env.update(ZV_HOME=str(tmp_path), ZV_CREDENTIAL_STORE="file", TERM="xterm")
    status, err, _ = run_on_pty(["rekey", "--resume", "--abort"], env)
    assert status == 1
    # The terminal turns "\n" into "\r\n".
    assert err.decode() == "\x1b[2mzv:\x1b[0m \x1b[33m--resume and --abort cannot be combined\x1b[0m\r\n"


def test_no_color_turns_it_off(tmp_path):
    env = dict(os.environ, ZV_HOME=str(tmp_path), ZV_CREDENTIAL_STORE="file", TERM="xterm", NO_COLOR="1")
    status, err, _ = run_on_pty(["rekey", "--resume", "--abort"], env)
    assert (status, err.decode()) == (1, "zv: --resume and --abort cannot be combined\r\n")
