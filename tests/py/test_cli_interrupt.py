"""Ctrl-C typed on zv's controlling terminal: at a prompt, during a server call and while waiting out
a server's rate limit every command ends with one line and status 1, writes nothing it had not sent,
and leaves no Python traceback. A stalling loopback relay in front of a real zv-server holds the
calls that are to be cut short. Without Ctrl-C, a wait the server asks for is waited out."""
import os
import select
import signal
import sys
import time
import tomllib

import pytest
from zemlar_vault import Vault


from cli_support import ZV, ok, zv_env
from cli_support import owner_tool as tool
from cli_support import run_zv as zv
from relay import Relay

CTRL_C = b"\x03"
# Long enough for any loaded machine, far below the client's own 120 s limit.
PATIENCE = 20


class Terminal:
    """A program on a new pseudo-terminal that it has as its controlling terminal."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = os.forkpty()
        if self.pid == 0:
            try:
                # Ctrl-C as in a terminal's foreground job, even when these tests were started with
                # it ignored (as a shell without job control starts a background job).
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.seen = b""

    def read_until(self, marker, timeout=PATIENCE):
        end = time.monotonic() + timeout
        while marker not in self.seen:
            left = end - time.monotonic()
            assert left > 0, f"no {marker!r} in {self.seen!r}"
            if not self._read(left):
                raise AssertionError(f"ended before {marker!r}: {self.seen!r}")

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            return False
        self.seen += data
        return bool(data)

    def type(self, data):
        os.write(self.fd, data)

    def finish(self, timeout=PATIENCE):
        """(exit status, everything shown), waiting at most `timeout` seconds."""
        end = time.monotonic() + timeout
        while self._read(max(0.0, end - time.monotonic())):
            if time.monotonic() > end:
                os.kill(self.pid, 9)
                raise AssertionError(f"still running after Ctrl-C: {self.seen!r}")
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status), self.seen.decode(errors="replace")


def on_terminal(home, *args, env=None, cwd=None, program=None):
    env = {"NO_COLOR": "1", **(env or {})}
    return Terminal([*(program or [str(ZV)]), *map(str, args)], zv_env(home, env), cwd or str(home.parent))


def hold_all(method, path):
    return "hold"


def hold_writes(method, path):
    return "hold" if method in ("PUT", "POST", "DELETE") else None


def interrupt_when_held(relay, term, count=1):
    """Ctrl-C once the relay holds `count` requests of the program on the terminal."""
    deadline = time.monotonic() + PATIENCE
    while len(relay.held) < count:
        assert time.monotonic() < deadline, term.seen
        time.sleep(0.05)
    term.type(CTRL_C)


def interrupted(term, line="zv: interrupted"):
    status, shown = term.finish()
    assert "Traceback" not in shown and "KeyboardInterrupt" not in shown, shown
    assert status == 1, shown
    assert shown.endswith(line + "\r\n"), shown
    return shown


def listed(home):
    return ok(zv(home, "--env", "acme/dev", "ls")).stdout


def point_at(home, url):
    """The project's server in config.toml, replaced by `url`."""
    config = home / "config.toml"
    server_url = tomllib.loads(config.read_text())["projects"]["acme"]["server"]
    config.write_text(config.read_text().replace(f'"{server_url}"', f'"{url}"'))
    return server_url


# ---- at a prompt ----

def test_ctrl_c_at_the_hidden_value_prompt_writes_nothing(acme):
    home, _ = acme
    term = on_terminal(home, "--env", "acme/dev", "set", "S")
    term.read_until(b"Value for S: ")
    term.type(b"half-typed")
    term.type(CTRL_C)
    interrupted(term)
    try:  # a line typed after Ctrl-C must not become the value
        term.type(b"leaked\r")
    except OSError:
        pass
    assert listed(home) == ""


@pytest.mark.parametrize("args, prompt, left", [
    (["key", "export", "acme/dev"], b"Type acme/dev to write the kit: ", "acme-dev-delegation.zvkit"),
    (["init", "beta"], b'Type "saved" once the kit is stored safely: ', "beta-recovery.zvkit"),
], ids=["key-export", "init"])
def test_ctrl_c_at_a_confirmation_changes_nothing(acme, tmp_path, args, prompt, left):
    home, srv = acme
    if args[0] == "init":
        args = [*args, "--server", srv.url]
    before = (home / "config.toml").read_text()
    term = on_terminal(home, *args, cwd=tmp_path)
    term.read_until(prompt)
    term.type(CTRL_C)
    interrupted(term)
    assert not (tmp_path / left).exists()
    assert (home / "config.toml").read_text() == before


# ---- during a server call ----

def test_ctrl_c_ends_a_stalled_read(acme, relay):
    home, _ = acme
    relay.rule = hold_all
    point_at(home, relay.url)
    term = on_terminal(home, "--env", "acme/dev", "ls")
    interrupt_when_held(relay, term)
    interrupted(term)


def test_ctrl_c_during_a_stalled_write_says_its_outcome_is_unknown(acme, relay):
    home, _ = acme
    relay.rule = hold_writes
    point_at(home, relay.url)
    term = on_terminal(home, "--env", "acme/dev", "set", "S")
    term.read_until(b"Value for S: ")
    term.type(b"value\r")
    interrupt_when_held(relay, term)
    interrupted(term, "zv: interrupted after a change was sent to the server, so it may or may not have been "
                      "made: check with `zv ls` or `zv audit` before running the command again")


def test_ctrl_c_during_a_rekey_points_to_resume_and_abort(acme, relay):
    home, _ = acme
    relay.rule = hold_writes
    real = point_at(home, relay.url)
    term = on_terminal(home, "rekey", "acme/dev")
    interrupt_when_held(relay, term)
    interrupted(term, "zv: interrupted; `zv rekey --resume` finishes the rekey of acme/dev, "
                      "`zv rekey --abort` undoes it")
    point_at(home, real)
    ok(zv(home, "rekey", "--resume"))
    assert "rekey" not in tomllib.loads((home / "state.toml").read_text())


def test_ctrl_c_in_token_mode_and_the_binding_returns_cleanly(acme, relay):
    # run_cli called by a Python program: it returns 1, no KeyboardInterrupt is left behind, and
    # the program's next calls are not taken for interrupted.
    home, _ = acme
    token = tool("mint", home, "acme/dev", "read", 600)["token"]
    relay.rule = hold_all
    script = ("import os, sys, time; from zemlar_vault import Vault, _native\n"
              "status = _native.run_cli(['zv', 'ls'])\n"
              "time.sleep(0.3)\n"
              "print('returned', status, flush=True)\n"
              "sys.stdin.readline()\n"
              "print('then', Vault(os.environ['ZV_TOKEN'], os.environ['ZV_SERVER']).list(), flush=True)\n"
              "print('and', _native.run_cli(['zv', 'ls']), flush=True)\n")
    term = on_terminal(home, env={"ZV_TOKEN": token, "ZV_SERVER": relay.url},
                       program=[sys.executable, "-c", script])
    interrupt_when_held(relay, term)
    term.read_until(b"returned 1\r\n")
    relay.rule = lambda method, path: None
    term.type(b"\r")
    status, shown = term.finish()
    assert "Traceback" not in shown and "KeyboardInterrupt" not in shown, shown
    assert "\r\nzv: interrupted\r\nreturned 1\r\n" in shown, shown
    assert (status, shown.endswith("\r\nthen []\r\nand 0\r\n")) == (0, True), shown


@pytest.mark.parametrize("opened_first", [False, True], ids=["opening", "method"])
def test_ctrl_c_ends_a_vault_call_at_once_with_keyboard_interrupt(acme, relay, opened_first):
    # The call would otherwise wait the 20 s the client gives a silent server.
    home, _ = acme
    token = tool("mint", home, "acme/dev", "read", 600)["token"]
    script = ("import sys\nfrom zemlar_vault import Vault\n"
              "token, url, opened_first = sys.argv[1:]\n"
              "v = Vault(token, url) if opened_first == 'yes' else None\n"
              "print('ready', flush=True)\n"
              "sys.stdin.readline()\n"
              "try:\n"
              "    v.list() if v else Vault(token, url)\n"
              "except KeyboardInterrupt:\n"
              "    print('stopped by KeyboardInterrupt', flush=True)\n")
    term = on_terminal(home, token, relay.url, "yes" if opened_first else "no",
                       program=[sys.executable, "-c", script])
    term.read_until(b"ready")
    relay.rule = hold_all
    term.type(b"\r")
    interrupt_when_held(relay, term)
    term.read_until(b"stopped by KeyboardInterrupt", timeout=5)
    status, shown = term.finish()
    assert (status, "Traceback" in shown) == (0, False), shown


def test_ctrl_c_while_run_reads_many_secrets_runs_nothing(acme, relay):
    # The reads go out over several connections at once; Ctrl-C ends every one of them, and the
    # program is never started.
    home, server = acme
    admin = Vault(tool("mint", home, "acme/dev", "admin", 600)["token"], server.url)
    for i in range(24):
        admin.set(f"S{i:02d}", b"v")
    relay.rule = lambda method, path: "hold" if method == "GET" and path.startswith("/v1/secrets/") else None
    point_at(home, relay.url)
    term = on_terminal(home, "--env", "acme/dev", "run", "--", sys.executable, "-c", "print('RAN')")
    interrupt_when_held(relay, term, count=2)
    assert "RAN" not in interrupted(term)


def test_ctrl_c_ends_a_wait_for_the_servers_rate_limit(acme, relay):
    # A wait far longer than the patience below: only Ctrl-C can end it in time.
    home, _ = acme
    limited = (429, {"retry-after": "50", "content-type": "application/json"},
               b'{"error":"rate_limited","message":"slow down"}')
    relay.rule = lambda method, path: limited if (method, path) == ("GET", "/v1/secrets") else None
    point_at(home, relay.url)
    term = on_terminal(home, "--env", "acme/dev", "ls")
    term.read_until(b"zv: the server asks to slow down; waiting 50 s before trying again\r\n")
    term.type(CTRL_C)
    interrupted(term)
    assert relay.count("GET", "/v1/secrets") == 1


# ---- waiting for the server ----

def test_run_waits_out_the_servers_rate_limit(acme, start_server):
    home, server = acme
    admin = Vault(tool("mint", home, "acme/dev", "admin", 600)["token"], server.url)
    for i in range(30):
        admin.set(f"S{i:02d}", b"v")
    # The same data behind a server that takes one request a second from the owner (thirty at once).
    server.stop()
    slow = start_server("--requests-per-credential", "1", data=server.data_dir)
    point_at(home, slow.url)
    probe = "import os; print(sorted(k for k in os.environ if k.startswith('S') and k[1:].isdigit()))"
    r = zv(home, "--env", "acme/dev", "run", "--", sys.executable, "-c", probe, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str([f"S{i:02d}" for i in range(30)])
    waits = [line for line in r.stderr.splitlines() if "slow down" in line]
    assert waits == ["zv: the server asks to slow down; waiting 1 s before trying again"], r.stderr


def test_run_hands_ctrl_c_to_its_program(acme):
    home, _ = acme
    child = ("import signal, sys, time\n"
             "signal.signal(signal.SIGINT, lambda *a: (print('child got SIGINT', flush=True), sys.exit(7)))\n"
             "print('ready', flush=True)\n"
             "time.sleep(60)\n")
    term = on_terminal(home, "--env", "acme/dev", "run", "--", sys.executable, "-c", child)
    term.read_until(b"ready")
    term.type(CTRL_C)
    status, shown = term.finish()
    assert (status, shown.endswith("child got SIGINT\r\n")) == (7, True), shown


# ---- during init ----

def on_init(home, server_url, cwd):
    """`zv init beta` on the terminal, past its confirmation."""
    term = on_terminal(home, "init", "beta", "--server", server_url, cwd=cwd)
    term.read_until(b'Type "saved" once the kit is stored safely: ')
    term.type(b"saved\r")
    return term


def test_ctrl_c_during_inits_proof_of_work_deletes_the_kit_and_creates_nothing(tmp_path, start_server):
    srv = start_server("--pow-difficulty", "30")
    watch = Relay(srv.url)
    try:
        home = tmp_path / "home"
        term = on_init(home, watch.url, tmp_path)
        term.read_until(b"solving the proof-of-work for beta")
        term.type(CTRL_C)
        interrupted(term, "zv: interrupted before the vault of beta was created: nothing was made on the server, "
                          "and the kit beta-recovery.zvkit was deleted")
        assert watch.count("POST", "/v1/vaults") == 0
    finally:
        watch.close()
    assert not (tmp_path / "beta-recovery.zvkit").exists()
    assert "beta" not in ok(zv(home, "env", "ls")).stdout


def test_ctrl_c_after_inits_creation_was_sent_keeps_the_kit_and_says_what_to_do(tmp_path, relay):
    relay.rule = lambda method, path: "hold" if (method, path) == ("POST", "/v1/vaults") else None
    term = on_init(tmp_path / "home", relay.url, tmp_path)
    interrupt_when_held(relay, term)
    interrupted(term, "zv: interrupted after the request creating the vault of beta was sent, so the vault may "
                      "exist: the kit beta-recovery.zvkit is kept, as it holds that vault's only key. `zv recover "
                      "beta-recovery.zvkit` adopts the project if the vault was made; if it answers that the server "
                      "does not know the vault, none was made and the kit can be deleted")
    assert (tmp_path / "beta-recovery.zvkit").exists()
