#!/usr/bin/env python3
"""Honest page loads of `zv ui` while attackers hold its connections with slow bodies.

Starts `zv ui --no-open` on a pseudo-terminal with an empty home, then opens N attacking
connections, each sending `POST /api/set` with `Content-Length: 65536`, a wrong Host, no page key,
then one body byte every 2 s (and, with --reconnect, opening a new one whenever one is closed).
Meanwhile it makes honest page loads, one at a time on a fresh connection (the shell, then the
script), and prints how many of them were answered 200 within the time allowed.

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/ui_slow_bodies.py [--attackers 520] [--loads 40] [--reconnect]
"""
import argparse
import os
import pathlib
import pty
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import program


def start_ui(home):
    leader, follower = pty.openpty()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZV_")}
    env.update(ZV_HOME=str(home), ZV_CREDENTIAL_STORE="file", NO_COLOR="1", TERM="xterm")
    proc = subprocess.Popen([program("zv"), "ui", "--no-open"], stdin=follower, stdout=follower, stderr=follower,
                            env=env, start_new_session=True)
    os.close(follower)
    seen, deadline = b"", time.time() + 30
    while time.time() < deadline:
        seen += os.read(leader, 4096)
        m = re.search(rb"page     http://(127\.\d+\.\d+\.\d+):(\d+)/", seen)
        if m:
            # Keep draining the terminal so the process never blocks on it.
            threading.Thread(target=lambda: _drain(leader), daemon=True).start()
            return proc, m.group(1).decode(), int(m.group(2))
    sys.exit("zv ui printed no page line")


def _drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass


def attack(ip, port, count, reconnect, stop):
    head = (b"POST /api/set HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
            b"Content-Length: 65536\r\n\r\n")
    sel = selectors.DefaultSelector()
    socks = set()

    def open_one():
        try:
            s = socket.create_connection((ip, port), timeout=2)
            s.sendall(head)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            socks.add(s)
        except OSError:
            pass

    for _ in range(count):
        open_one()
    last_byte = time.time()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                socks.discard(s)
                s.close()
                if reconnect:
                    open_one()
        if time.time() - last_byte >= 2:
            last_byte = time.time()
            for s in list(socks):
                try:
                    s.send(b"x")
                except OSError:
                    pass
    for s in socks:
        s.close()


def honest_load(ip, port, timeout):
    host = f"{ip}:{port}"
    for path in ("/projects", "/assets/app.js"):
        try:
            with socket.create_connection((ip, port), timeout=timeout) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                got = b""
                while b"\r\n" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            if not got.startswith(b"HTTP/1.1 200"):
                return False
        except OSError:
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--attackers", type=int, default=520)
    ap.add_argument("--loads", type=int, default=40)
    ap.add_argument("--reconnect", action="store_true")
    ap.add_argument("--timeout", type=float, default=5.0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        proc, ip, port = start_ui(pathlib.Path(tmp) / "home")
        stop = threading.Event()
        t = threading.Thread(target=attack, args=(ip, port, args.attackers, args.reconnect, stop), daemon=True)
        try:
            t.start()
            time.sleep(3)
            served = 0
            started = time.time()
            for _ in range(args.loads):
                served += honest_load(ip, port, args.timeout)
                time.sleep(0.25)
            print(f"attackers {args.attackers}{' (reconnecting)' if args.reconnect else ''}: "
                  f"{served} of {args.loads} honest page loads served in {time.time() - started:.1f} s")
        finally:
            stop.set()
            t.join(timeout=10)
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
