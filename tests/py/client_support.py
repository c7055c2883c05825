"""A raw loopback server that records every byte of each request and answers with scripted bytes,
and the client test tool that drives the client against it."""
import json
import socket
import ssl
import subprocess
import threading

import support


def reply(status, body=b"", headers=(), reason=b"X"):
    head = b"HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in headers:
        head += name + b": " + value + b"\r\n"
    head += b"content-length: %d\r\n\r\n" % len(body)
    return head + body


class RawServer:
    """Accepts keep-alive connections on 127.0.0.1, records each request and sends the bytes the
    `answer` callable returns for it (None: send nothing and hold the connection)."""

    def __init__(self, answer=lambda req: reply(200, b"{}"), tls=None):
        self.answer = answer
        self.tls = tls
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self.lock:
            self.connections += 1
            conn_id = self.connections
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                method, target, _ = lines[0].split(b" ", 2)
                headers = [tuple(x.strip() for x in line.split(b":", 1)) for line in lines[1:]]
                length = int(dict((k.lower(), v) for k, v in headers).get(b"content-length", b"0"))
                while len(buf) < length:
                    buf += conn.recv(65536)
                body, buf = buf[:length], buf[length:]
                req = {"method": method.decode(), "target": target.decode(), "headers": headers,
                       "body": body, "conn": conn_id}
                with self.lock:
                    self.requests.append(req)
                out = self.answer(req)
                if out is None:
                    threading.Event().wait(30)
                    return
                conn.sendall(out)
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()

    def header(self, req, name):
        values = [v.decode() for k, v in req["headers"] if k.lower() == name.encode()]
        assert len(values) <= 1, values
        return values[0] if values else None

    def close(self):
        self.sock.close()


def run_api(url, op, *args):
    out = subprocess.run([support.tool_path("client_tool"), "api", url, op, *args], capture_output=True,
                         text=True, timeout=60, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]
