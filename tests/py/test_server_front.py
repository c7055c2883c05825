"""zv-server's HTTP front as a proxy and an attacker see it: memory taken by requests pipelined
and never read, slots held from many addresses (by slow heads and by bodies that never come),
body memory held by one credential or address, a low limit on open files or few slots for many
loops, and the rules of HTTP/1.1 a proxy relies on (HEAD, Date, Allow, Host, absolute-form
targets)."""

import concurrent.futures
import json
import os
import socket
import time

import pytest

import server_client as sc
from server_client import connect, hold, honest, new_vault, served
from test_server_abuse import raw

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
    # 20 addresses x 16 slow heads: more than all the slots.
    slow = hold(srv, "127.0.4", 320, 16, b"GET /v1/capabilities HTTP/1.1\r\nX")
    try:
        assert len(slow) == 320
        time.sleep(0.5)  # the server takes them all in before the honest client comes
        replies = [honest(srv, vault, "127.0.5.1") for _ in range(20)]
        assert [r.status for r in replies] == [200] * 20, replies
    finally:
        for s in slow:
            s.close()


SECRET_PATH = b"/v1/secrets/" + b"ab" * 32


@pytest.mark.parametrize("attack", [
    # Refused at once (unsigned, and past the endpoint's limit); its 16 MiB body is never sent.
    b"PUT " + SECRET_PATH + b" HTTP/1.1\r\nHost: zv\r\nContent-Length: 16777216\r\n\r\n",
    # Taken (anyone may ask for a challenge); its 16 KiB body is never sent.
    b"POST /v1/challenges HTTP/1.1\r\nHost: zv\r\nContent-Length: 16384\r\n\r\n",
], ids=["refused body", "body never sent"])
def test_connections_waiting_for_a_body_leave_room_for_a_new_client(start_server, age, attack):
    srv = start_server("--max-connections", "64", "--max-connections-per-address", "8")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    # 16 addresses x 8 connections waiting for a body: twice the slots.
    held = hold(srv, "127.0.9", 128, 8, attack)
    try:
        time.sleep(0.5)
        got = served(srv, vault, "127.0.10.1")
        print(f"{got} of 10 honest reads served while {len(held)} connections wait for bodies")
        assert got == 10
    finally:
        for s in held:
            s.close()


def hold_body(srv, signer, length, source):
    """Opens a connection with a signed config write announcing `length` body bytes and sending
    all but the last; the socket if the server took them, else none."""
    s = connect(srv, source)
    auth = signer.header(int(time.time()), os.urandom(16), b"\0" * 64)
    s.sendall(b"PUT /v1/configs/%s HTTP/1.1\r\nHost: zv\r\nAuthorization: %s\r\nExpect: 100-continue\r\n"
              b"Content-Length: %d\r\n\r\n" % (b"cd" * 32, auth.encode(), length))
    got = s.recv(4096)
    if got.startswith(b"HTTP/1.1 100 "):
        # A body holds what has come of it: all but its last byte.
        try:
            s.sendall(b"{" * (length - 1))
            s.settimeout(0.05)
            got = s.recv(4096)
        except socket.timeout:
            s.settimeout(10)
            return s
        except OSError:
            got = b"HTTP/1.1 503 "
    assert got.startswith(b"HTTP/1.1 503 "), got
    s.close()
    return None


def hold_all(srv, signer, source):
    """Announces bodies of 200 KiB signed as `signer`, then ever smaller ones as they are
    refused, until it holds all the body memory it may (to the byte); the sockets."""
    held = []
    length = 200 * 1024
    while length >= 2 and len(held) < 200:
        s = hold_body(srv, signer, length, source)
        if s is None:
            length //= 2
        else:
            held.append(s)
    return held


@pytest.mark.parametrize("vaults", [1, 3], ids=["one credential", "three credentials at one address"])
def test_one_client_cannot_take_all_the_body_memory(start_server, age, vaults):
    srv = start_server("--body-memory-mib", "2", "--max-connections-per-address", "256")
    attackers = [new_vault(srv, age) for _ in range(vaults)]
    other = new_vault(srv, age)
    held = []
    try:
        for vault in attackers:
            held += hold_all(srv, vault.owner, "127.0.11.1")
        # Another vault, from another address, still writes.
        vault_reply = other.put("k", 1, b"v" * 1024)
        print(f"{len(held)} bodies held by {vaults} vault(s); the other vault's write: {vault_reply.status}")
        assert vault_reply.status == 200, vault_reply
    finally:
        for s in held:
            s.close()


def test_bodies_only_naming_a_credential_leave_its_own_clients_their_share(start_server, age):
    srv = start_server("--body-memory-mib", "2", "--max-connections-per-address", "256")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200  # the owner has signed from its address
    # Someone who knows only the vault's id announces bodies in its owner's name (the signature
    # is checked once a body is in) from an address of its own.
    forged = sc.Signer(vault.id, sc.Ed25519PrivateKey.generate())
    held = hold_all(srv, forged, "127.0.12.1")
    try:
        reply = vault.put("k", 2, b"v" * 1024)
        print(f"{len(held)} bodies held in the owner's name; the owner's write: {reply.status}")
        assert held and reply.status == 200, reply
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("files,flags", [
    (256, ()),
    # Fewer descriptors than the default loops would keep for themselves and their readers.
    (64, ()),
    # Most of the many loops hold no connection to shed for a newcomer.
    (None, ("--threads", "16", "--max-connections", "10")),
], ids=["256 open files", "64 open files", "16 loops, 10 slots"])
def test_idle_connections_past_every_slot_leave_the_database_and_a_new_client_room(start_server, age, files, flags):
    srv = start_server(*flags, files=files)
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    # More idle connections than the process may open files.
    idle = hold(srv, "127.0.6", 480, 60)
    try:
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


def forged_rotation(srv, vault, source, length=16 * MiB, sent=512 * 1024):
    """A rotation in `vault`'s owner's name with a garbage signature, announcing `length` body
    bytes and sending `sent` of them, then nothing; the socket."""
    s = connect(srv, source)
    forged = sc.Signer(vault.id, sc.Ed25519PrivateKey.generate())
    auth = forged.header(int(time.time()), os.urandom(16), os.urandom(64))
    s.sendall(b"POST /v1/vault/rotations HTTP/1.1\r\nHost: zv\r\nAuthorization: %s\r\nContent-Length: %d\r\n\r\n"
              % (auth.encode(), length))
    s.setblocking(False)
    try:
        s.send(b"{" * sent)
    except BlockingIOError:
        pass
    return s


def timed_writes(srv, vault, source, rounds):
    """The statuses and seconds of `rounds` writes of `vault`'s owner from `source`."""
    vault.client = srv.client(source)
    got = []
    for i in range(rounds):
        began = time.monotonic()
        status = vault.put("w", i + 1, b"v" * 1024).status
        got.append((status, time.monotonic() - began))
    return got


def send_bodies(held, size, seconds=10):
    """Sends up to `size` body bytes on each socket, as fast as the server takes them, until each
    has sent them or is closed, or `seconds` pass."""
    left = {s: size for s in held}
    chunk = b"{" * (256 * 1024)
    end = time.monotonic() + seconds
    while left and time.monotonic() < end:
        for s in list(left):
            try:
                left[s] -= s.send(chunk[:left[s]])
            except BlockingIOError:
                continue
            except OSError:
                left[s] = 0
            if left[s] == 0:
                del left[s]
        time.sleep(0.01)


@pytest.mark.parametrize("attackers,honest_from,heads_first", [
    ([f"127.0.13.{i}" for i in range(1, 5) for _ in range(4)], ("127.0.14.1", "127.0.14.2"), False),
    # Behind a proxy: everyone comes from its address.
    (["127.0.15.1"] * 4, ("127.0.15.1", "127.0.15.1"), False),
    # A vault known at its address (it signed there) sends all its heads, then all the bodies:
    # no head arrives alone, whatever has come of the others' bodies.
    (["127.0.19.1"] * 16, ("127.0.14.1", "127.0.14.2"), True),
], ids=["4 addresses", "one shared address", "heads first from a known vault"])
def test_forged_heads_leave_body_memory_for_others(start_server, age, attackers, honest_from, heads_first):
    srv = start_server("--body-memory-mib", "32", "--max-connections-per-address", "256")
    named = [new_vault(srv, age) for _ in range(4)]
    other = new_vault(srv, age)
    owner_from, other_from = honest_from
    for vault, source in ((named[0], owner_from), (other, other_from)):
        vault.client = srv.client(source)
        assert vault.put("k", 1, b"v").status == 200  # each owner has signed from its address
    if heads_first:
        mine = new_vault(srv, age)
        mine.client = srv.client(attackers[0])
        assert mine.status().status == 200
        names = [mine]
    else:
        names = named
    # Each head names a vault's owner and announces 16 MiB; 512 KiB of it follows at once, or
    # (heads first) 4 MiB once every head is in.
    held = [forged_rotation(srv, names[i % len(names)], source, sent=0 if heads_first else 512 * 1024)
            for i, source in enumerate(attackers)]
    try:
        time.sleep(0.5)
        if heads_first:
            send_bodies(held, 4 * MiB)
        writes = timed_writes(srv, named[0], owner_from, 10) + timed_writes(srv, other, other_from, 10)
        print(f"{len(held)} forged heads: {sum(s == 200 for s, _ in writes)} of {len(writes)} honest writes "
              f"served, slowest {max(t for _, t in writes):.2f} s")
        assert all(s == 200 and t < 1 for s, t in writes), writes
    finally:
        for s in held:
            s.close()


def ask_unread(srv, vault, count, network):
    """`count` connections from 4 addresses, each asking for a page of 1,000 audit rows and reading
    none of it; the sockets."""
    held = []
    for i in range(count):
        s = connect(srv, f"{network}.{i * 4 // count + 1}")
        s.sendall(b"GET /v1/audit?after=0&limit=1000 HTTP/1.1\r\nHost: zv\r\n%s\r\n"
                  % b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in
                             vault.client.signed_headers(vault.owner, "GET", "/v1/audit?after=0&limit=1000", None)))
        held.append(s)
    return held


def read_steadily(srv, signer, source, rate):
    """Asks for the audit page as `signer` from `source` and takes the reply at `rate` bytes a
    second through a small receive buffer; the reply's bytes that came before it ended or was cut."""
    host, port = srv.url[len("http://"):].split(":")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect((host, int(port)))
    s.sendall(b"GET /v1/audit?after=0&limit=1000 HTTP/1.1\r\nHost: zv\r\nConnection: close\r\n%s\r\n"
              % b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in
                         srv.client(source).signed_headers(signer, "GET", "/v1/audit?after=0&limit=1000", None)))
    got = b""
    step = rate // 10
    due = time.monotonic()
    try:
        while True:
            due += 0.1
            time.sleep(max(0.0, due - time.monotonic()))
            chunk = s.recv(step)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    finally:
        s.close()
    return got


@pytest.mark.parametrize("renewed,reader", [
    (False, None),
    # A client taking its page steadily at 20 KiB/s while the unread ones are renewed beside it,
    # keeping the reply memory pressed.
    (True, 20 * 1024),
    # Alone at 10 KiB/s: the page takes longer than the 30 s a reply was once given in all.
    (None, 10 * 1024),
], ids=["unread", "steady reader among renewed unread", "steady reader alone"])
def test_replies_nobody_reads_hold_little_kernel_memory(start_server, age, renewed, reader):
    srv = start_server("--body-memory-mib", "16", "--requests-per-credential", "100000",
                       "--max-connections-per-address", "256")
    vault = new_vault(srv, age)
    vault.client = srv.client("127.0.16.1")
    assert vault.put("k", 1, b"v").status == 200
    for v in range(1, 7):
        for i in range(180):
            assert vault.put(f"n{i}", v, b"v").status == 200
    page = vault.audit().body
    assert len(page) > 256 * 1024
    port = int(srv.url.rsplit(":", 1)[1])
    rounds = []
    try:
        if renewed is not None:
            # 256 connections from 4 addresses each ask for a page of 1,000 audit rows and read
            # nothing.
            rounds.append(ask_unread(srv, vault, 256, "127.0.17"))
            time.sleep(1)
            queued = sc.send_queues(port)
            got = served(srv, vault, "127.0.18.1")
            print(f"{len(page) // 1024} KiB pages to 256 clients that do not read: {queued / MiB:.1f} MiB in the "
                  f"server's send queues; {got} of 10 honest reads served")
            assert queued < 256 * len(page) // 8
            assert got == 10
        if reader:
            # The vault's meta token, from an address of its own: the unread pages are its owner's.
            minted, token = vault.mint("meta")
            assert minted.status == 201
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                reading = pool.submit(read_steadily, srv, token, "127.0.18.2", reader)
                while renewed and not reading.done():
                    rounds.append(ask_unread(srv, vault, 64, "127.0.17"))
                    while len(rounds) > 4:
                        for s in rounds.pop(0):
                            s.close()
                    time.sleep(0.25)
                got = reading.result()
            head, _, body = got.partition(b"\r\n\r\n")
            print(f"a reader at {reader // 1024} KiB/s took {len(body)} of {len(page)} bytes")
            # The whole page (the log's head after it may have moved on).
            assert head.startswith(b"HTTP/1.1 200 ") and json.loads(body)["rows"] == json.loads(page)["rows"]
    finally:
        for held in rounds:
            for s in held:
                s.close()
