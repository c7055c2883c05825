"""`zv ui` on a pseudo-terminal against a real zv-server: the gate, the routes, confirmations
answered at the terminal and the token handover. Token texts are taken apart with this suite's own
base62 and zlib.crc32, and the tokens are listed independently by owner_tool."""
import json
import os
import pathlib
import re
import signal
import socket
import stat
import subprocess
import time
import tomllib

import pytest

from cli_support import token_parts, zv_env
from cli_support import owner_tool as tool
from rekey_support import get, rekey_project
from ui_support import SECURITY_HEADERS, ZV, Ui, clean_env, fake_tools, zv

VALUES = ["s3cret-one-\u00e9", "s3cret-two", "s3cret-three"]


ENVIRONMENTS = ("acme/dev", "acme/prod")


@pytest.fixture
def ui(home, tmp_path):
    board = fake_tools(tmp_path / "bin")
    env = clean_env(home, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}", HOME=str(tmp_path))
    u = Ui(home, "--no-open", env=env)
    u.board = board
    u.tmp = tmp_path
    yield u
    u.kill()


def mint(ui):
    """A meta token minted from the page and confirmed at the terminal: its confirmation id."""
    asked, _ = ui.api("/api/mint", {"env": "acme/dev", "scope": "meta", "ttl": "1h"}, status=202)
    ui.wait_for(rf"code      {asked['code']}   the browser must show the same code\n")
    ui.type("y\n")
    assert ui.outcome(asked["confirm"])["state"] == "handover"
    return asked["confirm"]


def test_start_lines_and_gate(ui):
    text = ui.text()
    assert text.startswith("zv ui · zemlar-vault 0.4.0\n"
                           "  keys stay in this process: the page gets names, and a value only when you reveal it\n"
                           f"  page     {ui.base}/#c={ui.code}\n"
                           "  locks    after 15 min idle · Enter prints a new link · Ctrl-C locks and quits\n")
    # Every answer carries the fixed headers, in order, after the content type.
    for args in [("GET", "/"), ("GET", "/projects"), ("GET", "/assets/nope"), ("PUT", "/x"),
                 ("GET", "/", None, {"host": f"localhost:{ui.port}"})]:
        status, headers, body = ui.request(*args[:3], **(args[3] if len(args) > 3 else {}))
        names = [h for h in headers if h[0] not in ("Content-Length", "Date", "Connection", "Transfer-Encoding")]
        assert names[0][0] == "Content-Type"
        assert names[1:len(SECURITY_HEADERS) + 1] == SECURITY_HEADERS, args
    assert ui.request("GET", "/", host=f"localhost:{ui.port}")[0] == 421
    assert ui.request("GET", "/", host="127.0.0.1")[0] == 421
    assert ui.request("PUT", "/api/set", {})[0] == 405
    assert ui.request("GET", "/assets/nope")[:1] == (404,)
    status, headers, body = ui.request("GET", "/projects")
    assert (status, dict(headers)["Content-Type"]) == (401, "text/html; charset=utf-8")
    assert ui.request("GET", "/api/confirm/1")[2] == \
        b'{"error":"locked","message":"no session: open the link zv ui printed"}'

    # A change needs the origin and the header, even for the exchange.
    assert ui.request("POST", "/session", {"code": ui.code}, ui=False)[0] == 403
    assert ui.request("POST", "/session", {"code": ui.code}, origin=False)[0] == 403
    assert ui.request("POST", "/session", {"code": "0" * 32})[0] == 410
    ui.login()
    assert ui.request("POST", "/session", {"code": ui.code})[0] == 410
    ui.wait_for(r"\d\d:\d\d:\d\d  session     started · link spent\n")
    assert ui.request("GET", "/api/ping")[2] == b'{"ok":true}'

    # Too large a body, and a query carrying a token text.
    assert ui.request("POST", "/api/set", raw=b"x" * 65537)[0] == 413
    assert ui.request("GET", "/e/acme/dev/secrets?name=ZVT1_abc")[0] == 400

    # Enter ends the session and prints a new page line.
    ui.type("\n")
    ui.wait_for(r"session     ended: a new link was printed\n  page     http://127\.\d+\.\d+\.\d+:\d+/#c=[0-9a-f]{32}\n")
    assert ui.request("GET", "/api/ping")[0] == 401
    ui.type("what\n")
    ui.wait_for(r"  Enter prints a new link; Ctrl-C locks and quits\n")


def test_secrets_round_trip_and_no_value_in_any_page(ui, home):
    ui.login()
    forbidden = VALUES
    answer, raw = ui.api("/api/set", {"env": "acme/dev", "name": "API_KEY", "value": VALUES[0]})
    assert raw == '{"version":1}'
    ui.wait_for(r"write     acme/dev  API_KEY → v1\n")
    ui.api("/api/set", {"env": "acme/prod", "name": "API_KEY", "value": VALUES[0]})
    ui.api("/api/set", {"env": "acme/prod", "name": "ONLY_PROD", "value": VALUES[2]})
    assert ui.api("/api/set", {"env": "acme/dev", "name": "API_KEY", "value": VALUES[1], "expected": 1})[0] == \
        {"version": 2}
    # A stale expected version changes nothing.
    stale, raw = ui.api("/api/set", {"env": "acme/dev", "name": "API_KEY", "value": "x", "expected": 1}, status=409)
    assert stale["error"] == "conflict" and stale["message"].startswith("acme/dev: ")
    assert stale["message"].endswith("; nothing was overwritten")

    # The value only ever comes back from the reveal action.
    _, raw = ui.api("/api/reveal", {"env": "acme/dev", "name": "API_KEY"})
    assert raw == json.dumps({"hide_after": 10, "value": VALUES[1], "version": 2}, ensure_ascii=False,
                             separators=(",", ":"))
    assert ui.api("/api/reveal", {"env": "acme/dev", "name": "API_KEY", "version": 1, "extra": [1]})[0]["value"] \
        == VALUES[0]
    ui.wait_for(r"reveal    acme/dev  API_KEY\n")
    assert zv(home, "--env", "acme/dev", "get", "API_KEY").stdout == VALUES[1]

    # A value that is not UTF-8 is revealed with U+FFFD for each bad sequence, as Python decodes it.
    binary = b"ok\xffx\xe2\x82 \xed\xa0\x80 \xf0\x9f\x98 \xc0\xaf \xf0\x9f\x98\x80"
    r = subprocess.run([str(ZV), "--env", "acme/prod", "set", "BIN"], input=binary, capture_output=True,
                       env=clean_env(home), cwd=home.parent, timeout=120)
    assert r.returncode == 0, r.stderr
    assert ui.api("/api/reveal", {"env": "acme/prod", "name": "BIN"})[0]["value"] == \
        binary.decode("utf-8", "replace")

    # A comparison is made by the page's script and shown once under the view id it gets.
    view = ui.api("/api/compare", {"env": "acme/dev", "with": "acme/prod"})[0]["view"]
    ui.wait_for(r"compare   acme/dev  with acme/prod\n")
    compared = f"/e/acme/dev/compare?with=acme%2Fprod&view={view}"

    # Pages: every one is checked for every value written.
    for path in ["/projects", "/e/acme/dev/secrets", "/e/acme/dev/secrets?all&name=API_KEY",
                 "/e/acme/dev/tokens", "/e/acme/dev/audit", "/e/acme/dev/compare", compared,
                 "/e/acme/dev/compare?with=acme%2Fprod", "/e/acme/dev/compare?with=acme/dev", "/e/acme/dev/other"]:
        text, headers = ui.page(path, status=404 if path.endswith("other") else 200, forbidden=forbidden)
        assert dict(headers)["Content-Type"] == "text/html; charset=utf-8"
        if path in ("/e/acme/dev/secrets", "/e/acme/dev/secrets?all&name=API_KEY", compared):
            assert "API_KEY" in text, path
        if "compare" in path and path != compared:
            assert "API_KEY" not in text, path
    # The view is shown once; the same address afterwards compares nothing.
    assert "API_KEY" not in ui.page(compared)[0]
    assert ui.text().count("compare   acme/dev") == 1
    status, headers, _ = ui.request("GET", "/e/acme")
    assert (status, dict(headers).get("Location")) == (303, "/e/acme/secrets"), headers

    # Copy goes to the clipboard tool, never to the page.
    answer, raw = ui.api("/api/copy", {"env": "acme/dev", "name": "API_KEY", "version": 1})
    assert raw == '{"clears_in":30,"copied":true}'
    assert ui.board.read_text() == VALUES[0]
    ui.wait_for(r"copy      acme/dev  API_KEY   clipboard clears in 30 s\n")

    # Delete needs the current version; restore writes an old value as a new version.
    stale, _ = ui.api("/api/delete", {"env": "acme/dev", "name": "API_KEY", "expected": 1}, status=409)
    assert stale["message"].endswith("; nothing was deleted")
    assert ui.api("/api/delete", {"env": "acme/dev", "name": "API_KEY", "expected": 2})[0] == {"version": 3}
    ui.wait_for(r"delete    acme/dev  API_KEY → v3\n")
    assert ui.api("/api/restore", {"env": "acme/dev", "name": "API_KEY", "version": 1})[0] == {"version": 4}
    assert zv(home, "--env", "acme/dev", "get", "API_KEY").stdout == VALUES[0]
    missing, _ = ui.api("/api/restore", {"env": "acme/dev", "name": "API_KEY", "version": 99}, status=400)
    assert missing["error"] == "refused"
    assert ui.api("/api/reveal", {"env": "acme/dev", "name": "API_KEY"})[0]["version"] == 4

    # Lock: the page key opens nothing any more.
    assert ui.request("POST", "/api/lock", {})[0] == 200
    assert ui.request("GET", "/api/ping")[0] == 401

    # The stop clears what it copied, due or not, when the clipboard still holds it.
    assert ui.board.read_text() == VALUES[0]
    ui.type("\x04")
    assert ui.finish() == 0
    assert ui.board.read_text() == ""


def test_mint_handover_revoke_and_env_tree(ui, home, tmp_path):
    ui.login()
    asked, raw = ui.api("/api/mint", {"env": "acme/dev", "scope": "read"}, status=202)
    assert raw == f'{{"code":"{asked["code"]}","confirm":1}}'
    start = ui.wait_for(r"┌─ confirm ─{44}\n").start()
    box = ui.wait_for(r"└─ mint it\? \[y/N\]\n", start=start)
    assert ui.text()[start:box.end()].split("\n")[1:-1] == [
        "          │  mint a token for acme/dev",
        "          │    scope     read · decrypts secrets",
        "          │    expires   the server's default",
        f"          │  code      {asked['code']}   the browser must show the same code",
        "          └─ mint it? [y/N]",
    ]
    assert ui.api("/api/rotate", {"env": "acme/dev"}, status=409)[0]["error"] == "confirmation_pending"
    ui.type("y\n")
    done = ui.outcome(1)
    assert done["state"] == "handover"
    m = re.fullmatch(r"minted read token ([0-9a-f]{8}) for acme/dev, expiring \d{4}-\d\d-\d\d \d\d:\d\dZ; "
                     r"take it from the page", done["message"])
    assert m, done
    ui.wait_for(re.escape("└─ done: " + done["message"]))

    # Saving to an existing file fails and keeps the token; a new file gets it once.
    (tmp_path / "taken").write_text("old")
    refused, _ = ui.api("/api/handover/save", {"confirm": 1, "path": "~/taken"}, status=400)
    assert refused["error"] == "refused"
    assert ui.api("/api/handover/save", {"confirm": 1, "path": "  "}, status=400)[0]["message"] == \
        "give the file to save the token to"
    saved, _ = ui.api("/api/handover/save", {"confirm": 1, "path": " ~/tok "})
    assert saved == {"saved": str(tmp_path / "tok")}
    token = (tmp_path / "tok").read_text()
    assert token.endswith("\n") and token.count("\n") == 1
    assert stat.S_IMODE(os.stat(tmp_path / "tok").st_mode) == 0o600
    token_id = token_parts(token.strip())[0]
    assert token_id.startswith(m.group(1))
    assert [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]] == [token_id]
    ui.wait_for(re.escape(f"save      acme/dev  token {token_id[:8]} to {tmp_path / 'tok'} (mode 0600)"))
    gone, _ = ui.api("/api/handover/discard", {"confirm": 1}, status=400)
    assert gone["message"] == "this token was already handed over, or its session ended; mint another"
    # No page shows the token.
    ui.page("/e/acme/dev/tokens", forbidden=[token.strip()])

    # Revoke a read token, its id typed in upper case: it rotates too, on y.
    asked, _ = ui.api("/api/revoke", {"env": "acme/dev", "id": token_id.upper()}, status=202)
    ui.wait_for(re.escape(f"│  revoke read token {token_id[:8].upper()} in acme/dev\n"
                          "          │    and rotate acme/dev: the token's keys open and sign nothing afterwards\n"))
    ui.type(" Y \n")
    done = ui.outcome(asked["confirm"])
    assert done == {"state": "done", "message": f"revoked token {token_id[:8]} and rotated acme/dev to generation 2; "
                                                "change any value you think its holder read"}
    assert tool("tokens", home, "acme/dev")["tokens"] == []

    # Environments: add, refuse a delete with children, delete recursively on y; "n" cancels.
    assert ui.api("/api/env/add", {"path": "acme/dev/api", "recursive": True})[0] == {"created": "acme/dev/api"}
    ui.wait_for(r"create    acme/dev/api  \n")
    refused, _ = ui.api("/api/env/delete", {"path": "acme/dev"}, status=400)
    assert refused["message"] == "acme/dev has environments below it (acme/dev/api); delete those first"
    asked, _ = ui.api("/api/env/delete", {"path": "acme/dev", "recursive": True}, status=202)
    ui.type("n\n")
    assert ui.outcome(asked["confirm"])["state"] == "cancelled"
    asked, _ = ui.api("/api/env/delete", {"path": "acme/dev", "recursive": True}, status=202)
    ui.type("y\n")
    assert ui.outcome(asked["confirm"]) == {"state": "done", "message": "deleted acme/dev/api, acme/dev"}
    assert "acme/dev" not in zv(home, "env", "ls").stdout


def test_ctrl_d_and_ctrl_c_stop_with_status_0(home, tmp_path):
    for key in ("\x04", "\x03"):
        ui = Ui(home, "--no-open")
        try:
            ui.type(key)
            assert ui.finish() == 0
            assert ui.text().endswith(
                "zv ui stopped. Anything it copied is gone from the clipboard unless you copied over it.\n")
        finally:
            ui.kill()


def test_needs_a_terminal(home):
    r = subprocess.run([str(ZV), "ui"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       env=clean_env(home), timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("zv: zv ui needs a terminal on stdin and stdout: that is where you confirm tokens, "
                        "revocations and deletions\n")


def command_lines():
    """Every process's arguments, as any local user can read them."""
    out = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                out.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    return out


def test_opens_only_the_first_link_and_never_on_a_command_line(home, tmp_path):
    fake_tools(tmp_path / "bin")
    env = clean_env(home, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}", XDG_RUNTIME_DIR=str(tmp_path))
    ui = Ui(home, env=env)
    try:
        opened = tmp_path / "bin" / "opened"
        deadline = time.time() + 20
        while not opened.exists() and time.time() < deadline:
            time.sleep(0.05)
        # While the opener runs, a process reading every other process's arguments never sees
        # the code: the opener was given a private file that sends the browser on.
        seen = command_lines()
        assert any(str(tmp_path) in line for line in seen)
        assert not [line for line in seen if ui.code in line]
        given = pathlib.Path(opened.read_text().strip())
        assert ui.code not in str(given)
        assert stat.S_IMODE(given.stat().st_mode) == 0o600
        assert stat.S_IMODE(given.parent.stat().st_mode) == 0o700
        assert given.parent.parent == tmp_path
        page = (tmp_path / "bin" / "page").read_text()
        assert f'<meta http-equiv="refresh" content="0;url={ui.base}/#c={ui.code}">' in page
        ui.type("\n")
        deadline = time.time() + 10
        while ui.text().count("  page     ") < 2 and time.time() < deadline:
            time.sleep(0.05)
        assert ui.text().count("  page     ") == 2
        time.sleep(0.5)
        assert opened.read_text() == f"{given}\n"
        os.killpg(ui.proc.pid, signal.SIGINT)
        assert ui.finish() == 0
        assert not given.exists() and not given.parent.exists()
    finally:
        ui.kill()


def test_handover_belongs_to_the_latest_mint_of_the_session(ui, home):
    ui.login()

    first, second = mint(ui), mint(ui)
    refused = "this token was already handed over, or its session ended; mint another"
    assert ui.api("/api/handover/copy", {"confirm": first}, status=400)[0]["message"] == refused
    assert ui.api("/api/handover/copy", {"confirm": second})[1] == '{"clears_in":30,"copied":true}'
    token_id = token_parts(ui.board.read_text())[0]
    ui.wait_for(re.escape(f"copy      acme/dev  token {token_id[:8]}   clipboard clears in 30 s"))
    assert ui.api("/api/handover/discard", {"confirm": second}, status=400)[0]["message"] == refused
    # Both minted tokens stay registered; the replaced one simply never left the process.
    assert len(tool("tokens", home, "acme/dev")["tokens"]) == 2

    third = mint(ui)
    ui.request("POST", "/api/lock", {})
    ui.wait_for(r"locked from the page")
    before = len(ui.text())
    ui.type("\n")
    m = ui.wait_for(r"  page     http://127\.\d+\.\d+\.\d+:\d+/#c=([0-9a-f]{32})\n", start=before)
    ui.code = m.group(1)
    ui.login()
    for route in ("copy", "save", "discard"):
        assert ui.api(f"/api/handover/{route}", {"confirm": third, "path": "~/t"}, status=400)[0]["message"] == refused
    assert ui.request("GET", f"/api/confirm/{third}")[0] == 404


def test_log_is_coloured_at_a_terminal(home):
    env = clean_env(home)
    del env["NO_COLOR"]
    ui = Ui(home, "--no-open", env=env)
    try:
        assert ui.text().startswith("\x1b[1mzv ui · zemlar-vault 0.4.0\x1b[0m\n")
        assert f"  page     \x1b[36m{ui.base}/#c={ui.code}\x1b[0m\n" in ui.text()
        ui.type("\x04")
        assert ui.finish() == 0
    finally:
        ui.kill()


def test_names_never_drive_the_terminal(ui):
    ui.login()
    # A name as any append-token holder could write it: clear the screen, retitle the window.
    name = "\x1b[2J\x1b]0;owned\x07KEY\x9b"
    ui.api("/api/set", {"env": "acme/dev", "name": name, "value": "v"})
    ui.api("/api/reveal", {"env": "acme/dev", "name": name})
    quoted = r'"\u{1b}[2J\u{1b}]0;owned\u{7}KEY\u{9b}"'
    ui.wait_for(re.escape(f"write     acme/dev  {quoted} → v1\n"))
    ui.wait_for(re.escape(f"reveal    acme/dev  {quoted}\n"))
    assert "\x1b" not in ui.text() and "\x07" not in ui.text() and "\x9b" not in ui.text()


def test_a_burst_of_idle_connections_does_not_lock_the_page_out(ui):
    import socket
    ui.login()

    def ping_within(seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                if ui.request("GET", "/api/ping")[0] == 200:
                    return True
            except OSError:
                time.sleep(0.2)
        return False

    idle = []
    try:
        # More connections than the server once allowed in all, none sending a byte: the page's
        # own requests go on being answered at once.
        for _ in range(150):
            idle.append(socket.create_connection((ui.ip, ui.port), timeout=5))
        assert ping_within(3)
        # Past the cap, the idle ones are closed after a few seconds, not a minute.
        for _ in range(450):
            try:
                idle.append(socket.create_connection((ui.ip, ui.port), timeout=5))
            except OSError:
                break
        assert ping_within(20)
    finally:
        for s in idle:
            s.close()


@pytest.mark.parametrize("opening", [
    b"GET / HTTP/1.1\r\n",
    b"POST /api/set HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: 65536\r\n\r\n",
], ids=["slow head", "slow body"])
def test_slow_clients_do_not_keep_the_page_from_loading(ui, opening):
    import socket
    import threading

    def slow_head():
        s = socket.create_connection((ui.ip, ui.port), timeout=5)
        s.sendall(opening)
        return s

    # More connections than the UI holds, each sending one byte (of its head or its body) every
    # 2 s and opened again when it is closed: the page still loads.
    held = [slow_head() for _ in range(520)]
    stop = threading.Event()

    def trickle():
        while not stop.wait(2):
            for i, s in enumerate(held):
                try:
                    s.send(b"X")
                except OSError:
                    s.close()
                    try:
                        held[i] = slow_head()
                    except OSError:
                        pass

    t = threading.Thread(target=trickle)
    t.start()
    try:
        loaded = None
        for _ in range(20):
            try:
                loaded = ui.request("GET", "/")
                break
            except OSError:
                time.sleep(0.5)
        assert loaded and loaded[0] == 200
    finally:
        stop.set()
        t.join()
        for s in held:
            s.close()


def test_a_token_saved_under_home_stays_under_home(ui, tmp_path):
    ui.login()

    confirm = mint(ui)
    outside = tmp_path.parent / f"{tmp_path.name}-escaped.tok"
    for given in (f"~/../{outside.name}", "~/x/../../y.tok", f"../{outside.name}"):
        refused, _ = ui.api("/api/handover/save", {"confirm": confirm, "path": given}, status=400)
        assert "leaves the home directory" in refused["message"], refused
    assert not outside.exists()
    # "~//abs/path" is HOME joined with the rest, never /abs/path.
    (tmp_path / "abs").mkdir()
    saved, _ = ui.api("/api/handover/save", {"confirm": confirm, "path": f"~//abs/{outside.name}"})
    assert saved == {"saved": str(tmp_path / "abs" / outside.name)}
    assert (tmp_path / "abs" / outside.name).read_text().startswith("zvt1_")
    assert not pathlib.Path(f"/abs/{outside.name}").exists()


def test_a_token_saved_by_name_lands_in_home_and_never_through_a_link(home, tmp_path):
    owner, started, elsewhere = tmp_path / "owner", tmp_path / "started", tmp_path / "elsewhere"
    for d in (owner, started, elsewhere, owner / "real"):
        d.mkdir()
    (owner / "link").symlink_to(elsewhere)
    (owner / "real" / "deep").symlink_to(elsewhere)
    (owner / "taken.tok").symlink_to(elsewhere / "new.tok")
    ui = Ui(home, "--no-open", env=clean_env(home, HOME=str(owner)), cwd=started)
    try:
        ui.login()
        confirm = mint(ui)
        refusals = [
            ("~", "names a directory, not a file; give a file such as ~/token.txt"),
            ("~/", "names a directory, not a file"),
            ("~/real/", "names a directory, not a file"),
            ("~/link/x.tok", f"{owner / 'link'} is a symbolic link, and a file saved below {owner} is never "
                             "written through one"),
            # A whole path is taken beneath HOME the same way, and one outside HOME is refused.
            (f"{owner}/link/x.tok", f"{owner / 'link'} is a symbolic link"),
            (f"{owner}/real/../link/x.tok", f"{owner / 'link'} is a symbolic link"),
            (f"{elsewhere}/x.tok", f"{elsewhere / 'x.tok'} is outside the home directory; give a file inside it"),
            (f"{owner}/../elsewhere/x.tok", "is outside the home directory"),
            ("link/x.tok", f"{owner / 'link'} is a symbolic link"),
            ("~/real/deep/x.tok", f"{owner / 'real' / 'deep'} is a symbolic link"),
            ("~/taken.tok", f"{owner / 'taken.tok'} already exists"),
            ("~/missing/x.tok", f"creating {owner / 'missing' / 'x.tok'}: "),
            # The system would stop reading a name at a NUL, and the token would land elsewhere.
            ("nul\0tail.txt", '"nul\\0tail.txt" cannot name a file: it holds a NUL character'),
            (f"{owner}/real/x\0.tok", "cannot name a file: it holds a NUL character"),
            ("~/\0", "cannot name a file"),
        ]
        for given, message in refusals:
            refused, _ = ui.api("/api/handover/save", {"confirm": confirm, "path": given}, status=400)
            assert refused["message"].startswith(message) or message in refused["message"], (given, refused)
        assert list(elsewhere.iterdir()) == [] and list(started.iterdir()) == []
        assert sorted(p.name for p in owner.iterdir()) == ["link", "real", "taken.tok"]
        assert list((owner / "real").iterdir()) == [owner / "real" / "deep"]

        # A relative name is taken under HOME, and the answer and the log give the whole path.
        saved, _ = ui.api("/api/handover/save", {"confirm": confirm, "path": " real/x.tok "})
        assert saved == {"saved": str(owner / "real" / "x.tok")}
        assert (owner / "real" / "x.tok").read_text().startswith("zvt1_")
        assert stat.S_IMODE(os.stat(owner / "real" / "x.tok").st_mode) == 0o600
        ui.wait_for(re.escape(f"to {owner / 'real' / 'x.tok'} (mode 0600)"))
        assert list(started.iterdir()) == []
        assert list(elsewhere.iterdir()) == []
    finally:
        ui.kill()


def raw_status(ui, head, timeout=5):
    """Sends a request head as given, and nothing after it; the status of the answer, or None when
    none came before the connection closed."""
    got = raw_answer(ui, head, timeout)
    return int(got.split(b" ", 2)[1]) if got else None


def test_one_gate_for_every_request_judged_from_the_head(ui):
    ui.login()
    own, key, origin = ui.host, ui.key, ui.base
    cases = [
        # Two Host headers, the own one first, leave the host in doubt.
        (f"GET /e/acme/dev/secrets HTTP/1.1\r\nHost: {own}\r\nHost: evil.example\r\nX-ZV-UI: {key}\r\n\r\n", 400),
        # An absolute-form target's authority stands for Host.
        (f"GET http://evil.example/e/acme/dev/secrets HTTP/1.1\r\nHost: {own}\r\nX-ZV-UI: {key}\r\n\r\n", 421),
        (f"GET http://{own}/nowhere HTTP/1.1\r\nHost: {own}\r\nX-ZV-UI: {key}\r\n\r\n", 404),
        # A body is never waited for when the head is refused: none is sent here.
        ("POST /api/set HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 65536\r\n\r\n", 421),
        (f"POST /api/set HTTP/1.1\r\nHost: {own}\r\nContent-Length: 65536\r\n\r\n", 403),
        (f"POST /api/set HTTP/1.1\r\nHost: {own}\r\nOrigin: {origin}\r\nX-ZV-UI: 1\r\n"
         "Content-Length: 65536\r\n\r\n", 401),
        (f"POST /api/set HTTP/1.1\r\nHost: {own}\r\nHost: {own}\r\nOrigin: {origin}\r\nX-ZV-UI: {key}\r\n"
         "Content-Length: 65536\r\n\r\n", 400),
    ]
    for head, status in cases:
        assert raw_status(ui, head) == status, head
    # The page's own request with its body is still served.
    assert ui.api("/api/set", {"env": "acme/dev", "name": "AFTER", "value": "v"})[0] == {"version": 1}


def test_a_rekey_begun_while_the_ui_runs_refuses_its_changes(relay, tmp_path):
    home, work = rekey_project(tmp_path, relay.url)
    ui = Ui(home, "--no-open")
    try:
        ui.login()
        # The rekey in another terminal saves its plan, then is killed while it creates a vault.
        creating = {("POST", "/v1/challenges"), ("POST", "/v1/vaults")}
        relay.rule = lambda method, path: "hold" if (method, path) in creating else None
        proc = subprocess.Popen([str(ZV), "rekey", "acme/dev"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=zv_env(home), cwd=work)
        plan, deadline = None, time.time() + 60
        while plan is None and time.time() < deadline:
            state = home / "state.toml"
            plan = tomllib.loads(state.read_text()).get("rekey") if state.exists() else None
            time.sleep(0.05)
        proc.kill()
        proc.wait()
        relay.rule = lambda method, path: None
        assert plan and (plan["path"], plan["step"]) == ("acme/dev", "planned"), plan

        blocked = "a rekey of acme/dev is in progress, so {} cannot change until it ends"
        r = subprocess.run([str(ZV), "--env", "acme/dev", "set", "db"], input="two", capture_output=True, text=True,
                           env=zv_env(home), cwd=work, timeout=60)
        assert r.returncode != 0 and blocked.format("acme/dev") in r.stderr, r.stderr
        before = len(ui.text())
        changes = [
            ("/api/set", {"env": "acme/dev", "name": "db", "value": "two"}, "acme/dev"),
            ("/api/restore", {"env": "acme/dev", "name": "db", "version": 1}, "acme/dev"),
            ("/api/delete", {"env": "acme/dev/eu", "name": "api", "expected": 1}, "acme/dev/eu"),
            ("/api/mint", {"env": "acme/dev", "scope": "read"}, "acme/dev"),
            ("/api/revoke", {"env": "acme/dev", "id": "0" * 32}, "acme/dev"),
            ("/api/rotate", {"env": "acme/dev/eu"}, "acme/dev/eu"),
            ("/api/env/delete", {"path": "acme/dev/eu"}, "acme/dev/eu"),
            ("/api/env/add", {"path": "acme/dev/new"}, "acme/dev/new"),
        ]
        for route, body, path in changes:
            answer, _ = ui.api(route, body, status=400)
            assert answer["message"].startswith(blocked.format(path)), (route, answer)
        # Nothing went to the terminal to be confirmed, and nothing changed.
        assert "confirm" not in ui.text()[before:]
        assert get(home, "acme/dev", "db") == "one"
        assert get(home, "acme/dev/eu", "api") == "eu-secret"
        assert tomllib.loads((home / "state.toml").read_text())["rekey"]["step"] == "planned"
    finally:
        ui.kill()


def raw_answer(ui, head, timeout=10):
    """Sends a request head as given; the whole answer's status line and headers as bytes."""
    with socket.create_connection((ui.ip, ui.port), timeout=timeout) as s:
        s.sendall(head.encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return got.split(b"\r\n\r\n", 1)[0]


@pytest.mark.parametrize("target, status, location", [
    # A path that decodes to a line break would have ended in the Location header.
    ("/e/acme%0D%0Ax", 400, None),
    ("/e/acme%0Ax", 400, None),
    ("/e/acme%0D", 400, None),
    ("/e/acme%0D%0ASet-Cookie:%20zvui=0", 400, None),
    ("/e/%00", 400, None),
    ("/e/a%7F", 400, None),
    ("/api/confirm/1%0D%0A", 400, None),
    # Anything else that reaches the Location header goes there percent-encoded.
    ("/e/acm%C3%A9", 303, b"/e/acm%C3%A9/secrets"),
    ("/e/a%20b", 303, b"/e/a%20b/secrets"),
])
def test_no_path_reaches_a_header_or_ends_the_process(ui, target, status, location):
    ui.login()
    answer = raw_answer(ui, f"GET {target} HTTP/1.1\r\nHost: {ui.host}\r\nX-ZV-UI: {ui.key}\r\n\r\n")
    lines = answer.split(b"\r\n")
    assert lines[0].startswith(b"HTTP/1.1 %d " % status), answer
    assert not any(line.lower().startswith(b"set-cookie") for line in lines), answer
    assert [line[len(b"Location: "):] for line in lines if line.startswith(b"Location: ")] == \
        ([location] if location else [])
    # The process still serves the page.
    assert ui.proc.poll() is None
    assert ui.api("/api/set", {"env": "acme/dev", "name": "AFTER", "value": "v"})[0] == {"version": 1}


def tools_running(bin_dir):
    """Processes started from the fake tools' PATH (zv ui's own children and theirs): their pids."""
    marker = str(bin_dir).encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if marker in (entry / "environ").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def wait_for_file(path, timeout=60):
    deadline = time.time() + timeout
    while not path.exists():
        assert time.time() < deadline, f"{path.name} never appeared"
        time.sleep(0.02)


def in_background(call):
    """Runs the call on a thread of its own; the process ending under it is no error."""
    import threading

    def run():
        try:
            call()
        except Exception:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def signals(ui, *sigs):
    for sig in sigs:
        ui.proc.send_signal(sig)
    return set(-s for s in sigs)


def copy_after_the_signal(ui):
    """Copies of another value, from the signal until the process has gone: none may stay."""
    def loop():
        while ui.proc.poll() is None:
            in_background(lambda: ui.request("POST", "/api/copy", {"env": "acme/dev", "name": "OTHER"})).join()
    return in_background(loop)


GLIBC_OWN = 0b11 << 31

BURST = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM, signal.SIGQUIT,
         signal.SIGABRT, signal.SIGPIPE, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGPWR]


def during_slow_copy(ui):
    (ui.board.parent / "copy_slow").touch()
    in_background(lambda: ui.request("POST", "/api/copy", {"env": "acme/dev", "name": "API_KEY"}))
    wait_for_file(ui.board.parent / "copying")
    return signals(ui, signal.SIGTERM)


def during_ctrl_c_clear(ui):
    (ui.board.parent / "paste_slow").touch()
    os.killpg(ui.proc.pid, signal.SIGINT)
    wait_for_file(ui.board.parent / "pasting")
    return signals(ui, signal.SIGTERM) | {0}


def during_timed_clear(ui):
    (ui.board.parent / "paste_slow").touch()
    wait_for_file(ui.board.parent / "pasting")  # the clear 30 s after the copy
    return signals(ui, signal.SIGUSR1)


def hung_paste_then_copies(ui):
    (ui.board.parent / "paste_hang").touch()
    got = signals(ui, signal.SIGTERM)
    copy_after_the_signal(ui)
    return got


def ctrl_c_with_hung_paste(ui):
    (ui.board.parent / "paste_hang").touch()
    os.killpg(ui.proc.pid, signal.SIGINT)
    return {0}


# What happens once the UI has put a value on the clipboard; each gives the statuses the process
# may end with.
SIGNAL_TIMINGS = {
    **{f"alone {signal.Signals(s).name}": (lambda s: lambda ui: signals(ui, s))(s)
       for s in (signal.SIGTERM, signal.SIGABRT, signal.SIGSEGV, signal.SIGHUP)},
    "two kinds back to back": lambda ui: signals(ui, signal.SIGUSR1, signal.SIGUSR2),
    "a burst of twelve kinds": lambda ui: signals(ui, *BURST * 3),
    "during a slow copy": during_slow_copy,
    "during the clear of Ctrl-C": during_ctrl_c_clear,
    "during the clear after 30 s": during_timed_clear,
    "with a hung paste tool, copies after it": hung_paste_then_copies,
    "Ctrl-C with a hung paste tool": ctrl_c_with_hung_paste,
}


@pytest.mark.parametrize("timing", SIGNAL_TIMINGS.values(), ids=SIGNAL_TIMINGS.keys())
def test_a_fatal_signal_still_clears_what_was_copied(ui, timing):
    ui.login()
    ui.api("/api/set", {"env": "acme/dev", "name": "API_KEY", "value": VALUES[1]})
    ui.api("/api/set", {"env": "acme/dev", "name": "OTHER", "value": VALUES[2]})
    ui.api("/api/copy", {"env": "acme/dev", "name": "API_KEY"})
    assert ui.board.read_text() == VALUES[1]
    ended_by = timing(ui)
    assert ui.finish(timeout=60) in ended_by
    assert ui.board.read_text() not in VALUES
    # Every tool ran with nothing blocked or ignored, and none is left behind.
    masks = [line.split(":\t") for line in (ui.board.parent / "masks").read_text().splitlines()]
    # Signals 32 and 33 are the C library's own, out of any program's reach.
    assert [(kind, int(bits, 16) & ~GLIBC_OWN) for kind, bits in masks] == \
        [(kind, 0) for kind, _ in masks] != [], masks
    deadline = time.time() + 10
    while tools_running(ui.board.parent) and time.time() < deadline:
        time.sleep(0.1)
    assert tools_running(ui.board.parent) == []


def test_a_fatal_signal_leaves_what_someone_else_copied_over_it(ui):
    ui.login()
    ui.api("/api/set", {"env": "acme/dev", "name": "API_KEY", "value": VALUES[1]})
    ui.api("/api/copy", {"env": "acme/dev", "name": "API_KEY"})
    ui.board.write_text("copied by the person afterwards")
    ui.proc.send_signal(signal.SIGTERM)
    assert ui.finish() == -signal.SIGTERM
    assert ui.board.read_text() == "copied by the person afterwards"


def test_names_that_differ_only_by_what_cannot_be_seen_show_apart(ui):
    import html
    ui.login()
    twins = ["DB_PASSWORD", "DB_PASSWORD\u200b", "DB_\u202ePASSWORD", "DB_\u2066PASSWORD\u2069"]
    for name in twins:
        ui.api("/api/set", {"env": "acme/dev", "name": name, "value": "v"})

    def seen(path):
        """The page's text as a person sees it: its text nodes and titles, no markup data."""
        text, _ = ui.page(path)
        shown = re.sub(r"<[^>]*>", " ", text) + " ".join(re.findall(r'title="([^"]*)"', text))
        return html.unescape(shown)

    escaped = ['"DB_PASSWORD\\u{200b}"', '"DB_\\u{202e}PASSWORD"', '"DB_\\u{2066}PASSWORD\\u{2069}"']
    for path in ("/e/acme/dev/secrets", "/e/acme/dev/secrets?name=DB_PASSWORD%E2%80%8B", "/e/acme/dev/audit"):
        text = seen(path)
        assert not any(c in text for c in "\u200b\u202e\u2066\u2069"), path
        for shown in escaped:
            assert shown in text, (path, shown)
    # The copy button's toast names it as the row does.
    page, _ = ui.page("/e/acme/dev/secrets")
    assert 'data-shown="&quot;DB_PASSWORD\\u{200b}&quot;"' in page
