"""zv-server's HTTP front as a proxy and an attacker see it: memory taken by requests pipelined
and never read, slots held from many addresses, a low limit on open files, and the rules of
HTTP/1.1 a proxy relies on (HEAD, Date, Allow, Host, absolute-form targets)."""

import json
import socket
import time

import pytest

from server_client import new_vault
from test_server_abuse import connect, honest, raw

MiB = 1024 * 1024
CAPABILITIES = b"GET /v1/capabilities HTTP/1.1\r\nHost: zv\r\n\r\n"


def test_pipelined_requests_never_read_do_not_grow_the_server(start_server):
    srv = start_server("--requests-per-address", "1000000")
    if srv.sanitized():
        pytest.skip("a sanitizer build holds freed memory back")
    before = srv.rss()
    burst = CAPABILITIES * (256 * 1024 // len(CAPABILITIES))
    conns = []
    try:
        # 1,024 connections from 16 addresses, each sending 256 KiB of requests and reading none
        # of the replies.
        for i in range(1024):
            s = connect(srv, f"127.0.3.{i // 64 + 1}")
            s.setblocking(False)
            conns.append([s, 0])
        peak = before
        for _ in range(20):
            for c in conns:
                try:
                    c[1] += c[0].send(burst[c[1]:]) if c[1] < len(burst) else 0
                except (BlockingIOError, OSError):
                    pass
            time.sleep(0.1)
            peak = max(peak, srv.rss())
        print(f"server RSS {before / MiB:.1f} MiB before, {peak / MiB:.1f} MiB at most under 1,024 pipelining "
              f"connections ({sum(c[1] for c in conns) / MiB:.0f} MiB sent)")
        assert peak - before < 48 * MiB
    finally:
        for s, _ in conns:
            s.close()


def test_slow_heads_from_many_addresses_leave_room_for_a_new_client(start_server, age):
    srv = start_server("--max-connections", "256", "--max-connections-per-address", "16")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    slow = []
    try:
        # 20 addresses x 16 slow heads: more than all the slots.
        for i in range(320):
            s = connect(srv, f"127.0.4.{i // 16 + 1}")
            s.send(b"GET /v1/capabilities HTTP/1.1\r\nX")
            slow.append(s)
        time.sleep(0.5)  # the server takes them all in before the honest client comes
        replies = [honest(srv, vault, "127.0.5.1") for _ in range(20)]
        assert [r.status for r in replies] == [200] * 20, replies
    finally:
        for s in slow:
            s.close()


def test_a_low_limit_on_open_files_leaves_the_database_its_own(start_server, age):
    srv = start_server(files=256)
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    idle = []
    try:
        # More idle connections than the process may open files.
        for i in range(480):
            try:
                idle.append(connect(srv, f"127.0.6.{i // 60 + 1}"))
            except OSError:
                break
        replies = [honest(srv, vault, "127.0.7.1") for _ in range(20)]
        assert [r.status for r in replies] == [200] * 20, replies
        # The server still answers on a connection it kept.
        assert raw(srv, CAPABILITIES.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"),
                   "127.0.7.2").startswith(b"HTTP/1.1 200 ")
    finally:
        for s in idle:
            s.close()


def test_replies_follow_the_rules_a_proxy_relies_on(server):
    # HEAD gets the head of the reply and no body: the next reply on the connection follows at
    # once. A 405 names what the path takes.
    got = raw(server, b"HEAD /v1/capabilities HTTP/1.1\r\nHost: zv\r\n\r\n"
                      b"DELETE /v1/capabilities HTTP/1.1\r\nHost: zv\r\n\r\n"
                      b"HEAD /v1/capabilities HTTP/1.1\r\nHost: zv\r\n\r\n"
                      b"GET /v1/capabilities HTTP/1.1\r\nHost: zv\r\nConnection: close\r\n\r\n")
    first, rest = got.split(b"\r\n\r\n", 1)
    assert first.startswith(b"HTTP/1.1 405 "), got
    assert rest.startswith(b"HTTP/1.1 405 "), got
    replies = []
    for chunk in (first + b"\r\n\r\n", rest):
        head, _, body = chunk.partition(b"\r\n\r\n")
        replies.append((head, body))
    # The DELETE reply carries its body and Allow; the HEAD after it none.
    second_head, after = replies[1]
    fields = dict(line.split(": ", 1) for line in second_head.decode().lower().split("\r\n")[1:])
    assert fields["allow"] == "get", fields
    n = int(fields["content-length"])
    assert json.loads(after[:n])["error"] == "invalid_request"
    third, _, last = after[n:].partition(b"\r\n\r\n")
    assert third.startswith(b"HTTP/1.1 405 ") and last.startswith(b"HTTP/1.1 200 "), got
    for head in (first, second_head, third, last.partition(b"\r\n\r\n")[0]):
        assert b"\r\nDate: " in head, head

    # Exactly one Host; an absolute-form target is taken as the RFC asks.
    cases = [
        (b"GET /v1/capabilities HTTP/1.1\r\n\r\n", 400),
        (b"GET /v1/capabilities HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400),
        (b"GET http://zv.example/v1/capabilities HTTP/1.1\r\nHost: zv.example\r\n\r\n", 200),
        (b"GET http://zv.example/v1/nothing HTTP/1.1\r\nHost: zv.example\r\n\r\n", 404),
    ]
    for request, status in cases:
        got = raw(server, request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
                  if b"Host" in request else request)
        head, _, body = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 %d " % status), (request, got)
        assert b"\r\nDate: " in head
        if status >= 400:
            assert json.loads(body)["error"], got
