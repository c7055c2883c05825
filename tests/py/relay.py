"""A loopback HTTP relay in front of a zv-server that can lie, the way a hostile or failing server
or network would. Two hooks, both changeable while it runs:

`rule(method, path)` is asked for every request (path without its query) and answers None (forward
it), "drop" (close the connection without forwarding), "hold" (never answer and keep the connection
open), "lose" (forward it, then close without the reply), a number of seconds to wait before
forwarding, a threading.Event to wait for before forwarding, or a reply (status, headers, body)
to send instead of forwarding. With no upstream every request is held. While the rule is asked,
`vaults[-1]` is the vault the request names.

`edit(method, path, body)` sees each 200 reply's body (path with its query) and may return another."""
import http.client
import http.server
import socket
import threading
import time
import urllib.parse

_HOP_HEADERS = ("transfer-encoding", "connection", "content-length", "date", "server")


class Relay:
    def __init__(self, upstream=None, rule=None, edit=None):
        self.upstream = urllib.parse.urlsplit(upstream) if upstream else None
        self.rule = rule or (lambda method, path: None)
        self.edit = edit
        self.seen = []  # (method, path) of every request
        self.vaults = []  # the vault id each request names in its signature, or None
        self.bodies = []  # (method, path, body) of every request with a body
        self.held = []  # (method, path) of the requests held unanswered
        self._holding = []
        self.lock = threading.RLock()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                path = self.path.split("?", 1)[0]
                auth = self.headers.get("authorization") or ""
                vault = next((p[6:] for p in auth.split(",") if p.startswith("vault=")), None)
                with relay.lock:
                    relay.seen.append((self.command, path))
                    relay.vaults.append(vault)
                    if body:
                        relay.bodies.append((self.command, path, body))
                    action = relay.rule(self.command, path) if relay.upstream else "hold"
                    if action == "hold":
                        relay.held.append((self.command, path))
                        relay._holding.append(self.connection)
                if action == "hold":
                    self._wait_for_close()
                if action in ("drop", "hold"):
                    self.close_connection = True
                    return
                if isinstance(action, tuple):
                    status, extra, data = action
                    self.send_response(status)
                    for k, v in extra.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                if isinstance(action, threading.Event):
                    action.wait(120)
                if isinstance(action, (int, float)):
                    time.sleep(action)
                up = http.client.HTTPConnection(relay.upstream.hostname, relay.upstream.port, timeout=60)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                up.request(self.command, self.path, body=body or None, headers=headers)
                reply = up.getresponse()
                data = reply.read()
                up.close()
                if action == "lose":
                    self.close_connection = True
                    return
                edit = relay.edit
                if edit is not None and reply.status == 200:
                    data = edit(self.command, self.path, data) or data
                self.send_response(reply.status)
                for k, v in reply.getheaders():
                    if k.lower() not in _HOP_HEADERS:
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _wait_for_close(self):
                try:
                    while self.connection.recv(65536):
                        pass
                except OSError:
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = relay

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def count(self, method, path):
        with self.lock:
            return sum(1 for s in self.seen if s == (method, path))

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:
            for conn in self._holding:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
