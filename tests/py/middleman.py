"""A reverse proxy on loopback in front of a zv-server that cuts, loses or delays chosen requests.

`rule(method, path)` is asked for every request and answers None (forward it), "drop" (close the
connection without forwarding), "lose" (forward it, then close without the reply) or a number of
seconds to wait before forwarding."""
import http.client
import http.server
import threading
import time
import urllib.parse


class Middleman:
    def __init__(self, upstream, rule=None):
        self.upstream = urllib.parse.urlsplit(upstream)
        self.rule = rule or (lambda method, path: None)
        self.seen = []
        self.lock = threading.RLock()
        middle = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                path = self.path.split("?", 1)[0]
                with middle.lock:
                    middle.seen.append((self.command, path))
                    action = middle.rule(self.command, path)
                if action == "drop":
                    self.close_connection = True
                    return
                if isinstance(action, (int, float)):
                    time.sleep(action)
                up = http.client.HTTPConnection(middle.upstream.hostname, middle.upstream.port, timeout=60)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                up.request(self.command, self.path, body=body, headers=headers)
                reply = up.getresponse()
                data = reply.read()
                up.close()
                if action == "lose":
                    self.close_connection = True
                    return
                self.send_response(reply.status)
                for k, v in reply.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = relay

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def count(self, method, path):
        with self.lock:
            return sum(1 for s in self.seen if s == (method, path))

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
