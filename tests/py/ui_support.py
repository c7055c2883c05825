"""`zv ui` run on a pseudo-terminal, with a plain HTTP client for its loopback server."""
import http.client
import json
import os
import pathlib
import pty
import re
import subprocess
import termios
import fcntl
import threading
import time

from cli_support import ZV

SECURITY_HEADERS = [
    ("Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"),
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Frame-Options", "DENY"),
    ("Cross-Origin-Opener-Policy", "same-origin"),
    ("Server", "zv-ui"),
]


def clean_env(home, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZV_HOME", "XDG_CONFIG_HOME", "ZV_ENV", "ZV_TOKEN", "ZV_SERVER", "WAYLAND_DISPLAY")}
    env.update(ZV_CREDENTIAL_STORE="file", ZV_HOME=str(home), NO_COLOR="1", TERM="xterm")
    env.update(extra)
    return env


def zv(home, *args, stdin=""):
    """One `zv` command that must succeed, run beside the home."""
    r = subprocess.run([str(ZV), *map(str, args)], input=stdin, capture_output=True, text=True,
                       env=clean_env(home), cwd=home.parent, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    return r


def fake_tools(bin_dir: pathlib.Path):
    """xclip and xdg-open that keep what they get in files beside them. Each xclip run adds its
    signal mask and ignored set to "masks". A file "copy_slow" makes a copy take a second after
    reading its input (touching "copying" first); "paste_slow" makes a paste wait a second, and
    "paste_hang" makes it hang after its output, never closing it (both touching "pasting")."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    board = bin_dir / "board"
    (bin_dir / "xclip").write_text(
        "#!/bin/sh\n"
        f'd="{bin_dir}"\n'
        # Read by the shell itself: a shell blocks signals while it starts and waits for a command.
        'while IFS= read -r l; do case "$l" in Sig[BI][lg][kn]:*) echo "$l" >> "$d/masks";; esac; done '
        '< /proc/$$/status\n'
        'if [ "$3" = "-o" ]; then\n'
        '  if [ -e "$d/paste_slow" ] || [ -e "$d/paste_hang" ]; then touch "$d/pasting"; fi\n'
        '  if [ -e "$d/paste_slow" ]; then sleep 1; fi\n'
        '  cat "$d/board" 2>/dev/null\n'
        '  if [ -e "$d/paste_hang" ]; then sleep 600; fi\n'
        'else\n'
        '  cat > "$d/board.$$"\n'
        '  if [ -e "$d/copy_slow" ]; then touch "$d/copying"; sleep 1; fi\n'
        '  mv "$d/board.$$" "$d/board"\n'
        'fi\n')
    # The opener keeps what it was given and what that file held, and stays alive a while, as a
    # browser would, so its arguments can be looked at from outside.
    (bin_dir / "xdg-open").write_text(
        "#!/bin/sh\n"
        f'cat "$1" > "{bin_dir / "page"}" 2>/dev/null\n'
        f'echo "$1" >> "{bin_dir / "opened"}"\n'
        "sleep 3\n")
    for name in ("xclip", "xdg-open"):
        (bin_dir / name).chmod(0o755)
    return board


def _own_terminal():
    """A new session whose controlling terminal is the pty, so ^C and ^D act as at a real one."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Ui:
    """One `zv ui` process on a pty; its terminal output is collected by a reader thread."""

    def __init__(self, home, *args, env=None, cwd=None):
        self.leader, follower = pty.openpty()
        self.proc = subprocess.Popen([str(ZV), "ui", *args], stdin=follower, stdout=follower, stderr=follower,
                                     env=env or clean_env(home), cwd=cwd or home.parent,
                                     preexec_fn=_own_terminal)
        os.close(follower)
        self.out = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        m = self.wait_for(r"  page     (?:\x1b\[36m)?(http://(127\.\d+\.\d+\.\d+):(\d+))/#c=([0-9a-f]{32})")
        self.base, self.ip, self.port, self.code = m.group(1), m.group(2), int(m.group(3)), m.group(4)
        self.host = f"{self.ip}:{self.port}"
        self.key = None

    def _read(self):
        while True:
            try:
                data = os.read(self.leader, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.out += data.decode(errors="replace")

    def text(self):
        with self.lock:
            return self.out.replace("\r\n", "\n")

    def wait_for(self, pattern, timeout=30, start=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = re.compile(pattern).search(self.text(), start)
            if m:
                return m
            time.sleep(0.02)
        raise AssertionError(f"no {pattern!r} in terminal output:\n{self.text()}")

    def type(self, text):
        os.write(self.leader, text.encode())

    def finish(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        os.close(self.leader)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.close(self.leader)
        except OSError:
            pass

    def request(self, method, path, body=None, *, ui=True, origin=True, host=None, raw=None, headers=None):
        """One request as the page's own script makes it: its origin and its page key (or "1"
        before there is one); each part can be left out or replaced."""
        conn = http.client.HTTPConnection(self.ip, self.port, timeout=60)
        extra = headers or {}
        headers = {"Host": host or self.host}
        if ui is True:
            headers["X-ZV-UI"] = self.key or "1"
        elif ui:
            headers["X-ZV-UI"] = ui
        if origin and method == "POST":
            headers["Origin"] = self.base
        headers.update(extra)
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        if data is not None:
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        content = resp.read()
        result = (resp.status, resp.getheaders(), content)
        conn.close()
        return result

    def login(self):
        status, headers, body = self.request("POST", "/session", {"code": self.code}, ui="1")
        assert status == 200, body
        answer = json.loads(body)
        assert answer["ok"] is True and re.fullmatch(r"[0-9a-f]{64}", answer["key"]), body
        # The key alone opens the session: no cookie, which would reach every port of this host.
        assert "Set-Cookie" not in dict(headers), headers
        self.key = answer["key"]

    def api(self, path, body=None, status=200):
        got, _, content = self.request("POST", path, body if body is not None else {})
        assert got == status, content
        return json.loads(content), content.decode()

    def page(self, path, status=200, forbidden=()):
        got, headers, content = self.request("GET", path)
        assert got == status, content
        text = content.decode()
        for value in forbidden:
            assert value not in text, (path, value)
        return text, headers

    def outcome(self, confirm, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, _, content = self.request("GET", f"/api/confirm/{confirm}")
            assert status == 200, content
            answer = json.loads(content)
            if answer["state"] != "waiting":
                return answer
            time.sleep(0.1)
        raise AssertionError("the confirmation never ended")


def chromium(width=1440, height=900, scrollbars=False):
    """Headless Chromium driven by chromedriver, its window `width` CSS pixels wide (its scroll bars
    taking room, as a desktop browser's do, with `scrollbars`); skips the test when either is
    missing."""
    import shutil
    import pytest
    webdriver = pytest.importorskip("selenium.webdriver")
    binary = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not binary or not driver:
        pytest.skip("chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--force-device-scale-factor=1", *(() if scrollbars else ("--hide-scrollbars",))):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=webdriver.ChromeService(executable_path=driver), options=options)
    resize(browser, width, height)
    # A page of the UI arrives as a shell whose script then fetches the content: a load is done
    # once that content (or the shell's locked or stopped state) is in place.
    load = browser.get

    def get(url):
        load(url)
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(browser, 30).until(lambda b: b.execute_script(SHELL_DONE))

    browser.get = get
    # The same after the page's own navigations (a reload, a link, the exchange's move on): an
    # element is looked for until the content arrives.
    browser.implicitly_wait(10)
    return browser


SHELL_DONE = """
const body = document.body;
const loading = document.querySelector('[data-state="loading"]');
return !body || !body.hasAttribute("data-shell") || !loading || loading.hidden;
"""


def resize(browser, width, height=900):
    """Sets the viewport (not the window) to exactly `width` by `height` CSS pixels."""
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


class Collector:
    """A second local web server, as another user could run one: it records every request's
    headers (cookies included) and serves the page it is given, with the headers it is given."""

    def __init__(self, host="127.0.0.1", page="", headers=()):
        import http.server
        collector = self
        self.seen = []
        self.page = page
        self.headers = list(headers)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                collector.seen.append((self.path, dict(self.headers)))
                body = collector.page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                for name, value in collector.headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.url = f"http://{host}:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def cookies(self):
        return [h.get("Cookie") for _, h in self.seen if h.get("Cookie")]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
