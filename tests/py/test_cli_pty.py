"""The error line on a terminal: the label dim, the message yellow, each with its reset."""
import os
import pty
import subprocess
import sys
import pathlib

ZV = pathlib.Path(sys.executable).with_name("zv")


def run_on_pty(args, env):
    leader, follower = pty.openpty()
    try:
        p = subprocess.Popen([str(ZV), *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=follower, env=env)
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
        return p.wait(timeout=60), b"".join(chunks).decode()
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)


def test_error_line_is_coloured_on_a_terminal(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env.update(ZV_HOME=str(tmp_path), ZV_CREDENTIAL_STORE="file", TERM="xterm")
    status, err = run_on_pty(["rekey", "--resume", "--abort"], env)
    assert status == 1
    # The terminal turns "\n" into "\r\n".
    assert err == "\x1b[2mzv:\x1b[0m \x1b[33m--resume and --abort cannot be combined\x1b[0m\r\n"


def test_no_color_turns_it_off(tmp_path):
    env = dict(os.environ, ZV_HOME=str(tmp_path), ZV_CREDENTIAL_STORE="file", TERM="xterm", NO_COLOR="1")
    status, err = run_on_pty(["rekey", "--resume", "--abort"], env)
    assert (status, err) == (1, "zv: --resume and --abort cannot be combined\r\n")
