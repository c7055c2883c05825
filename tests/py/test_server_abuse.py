"""zv-server under hostile load on loopback: held and slow connections, bodies without credentials,
ambiguous framing, floods of requests, crafted nonces and a sustained load. Each abuse runs in a
bounded loop, and each test shows the server still serving an honest client, with its memory and
its files bounded."""

import json
import os
import re
import select
import socket
import subprocess
import threading
import time

import pytest

import server_client as sc
import support
from server_client import SECRET, connect, honest, new_vault

MiB = 1024 * 1024


def raw(srv, data: bytes, source: str = "127.0.0.1", timeout: float = 10) -> bytes:
    """Sends bytes on a fresh connection and returns everything the server sends until it closes."""
    s = connect(srv, source, timeout)
    try:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out
    finally:
        s.close()


def replies(data: bytes) -> list:
    """Splits what a connection received into (status, headers, json body)."""
    out = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = dict(line.lower().split(": ", 1) for line in lines[1:])
        n = int(headers["content-length"])
        out.append((int(lines[0].split()[1]), headers, json.loads(rest[:n])))
        data = rest[n:]
    return out


def test_malformed_framing_is_refused_and_the_connection_closed(start_server):
    srv = start_server()
    smuggled = b"GET /v1/capabilities HTTP/1.1\r\nHost: x\r\n\r\n"
    body = b"POST /v1/challenges HTTP/1.1\r\nHost: x\r\n"
    cases = [
        ("two lengths", body + b"Content-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled),
        ("two equal lengths", body + b"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"),
        ("length and chunked", body + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled),
        ("chunked", body + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled),
        ("space before colon", body + b"Content-Length : %d\r\n\r\n" % len(smuggled) + smuggled),
        ("tab before colon", body + b"Content-Length\t: 0\r\n\r\n" + smuggled),
        ("folded header", body + b"X-A: 1\r\n  folded\r\nContent-Length: 0\r\n\r\n" + smuggled),
        ("bare line feed", b"GET /v1/capabilities HTTP/1.1\nHost: x\r\n\r\n" + smuggled),
        ("length not a number", body + b"Content-Length: 1x\r\n\r\n" + smuggled),
        ("negative length", body + b"Content-Length: -1\r\n\r\n" + smuggled),
        ("control byte in a value", body + b"X-A: a\x01b\r\nContent-Length: 0\r\n\r\n" + smuggled),
        ("unknown version", b"GET /v1/capabilities HTTP/2.0\r\n\r\n" + smuggled),
        ("target not a path", b"GET v1/capabilities HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled),
        ("no host", b"GET /v1/capabilities HTTP/1.1\r\n\r\n" + smuggled),
        ("two hosts", b"GET /v1/capabilities HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled),
    ]
    for what, request in cases:
        got = replies(raw(srv, request))
        # One refusal, then the connection is closed: the smuggled request never runs.
        assert len(got) == 1, (what, got)
        status, headers, body_json = got[0]
        assert (status, body_json["error"]) == (400, "invalid_request"), (what, got)
        assert headers["content-type"] == "application/json" and headers["connection"] == "close", what
        assert set(body_json) == {"error", "message"}, what
    # The same requests framed plainly are answered, two on one connection.
    got = replies(raw(srv, smuggled.replace(b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n")
                      + smuggled.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")))
    assert [r[0] for r in got] == [200, 200]


def test_refusals_of_the_http_layer_are_error_records(start_server):
    srv = start_server()
    long_query = b"&".join(b"a%d=%d" % (i, i) for i in range(10000))
    cases = [
        (b"GET /v1/capabilities?" + long_query + b" HTTP/1.1\r\n\r\n", 431, "invalid_request"),
        (b"GET /v1/capabilities HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(200)) + b"\r\n",
         431, "invalid_request"),
        (b"GET /v1/capabilities HTTP/1.1\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n", 431, "invalid_request"),
        (b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "not_found"),
        (b"PATCH /v1/vault HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "invalid_request"),
        (b"POST /v1/vaults HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413, "value_too_large"),
    ]
    for request, status, code in cases:
        got = replies(raw(srv, request))
        assert len(got) == 1 and (got[0][0], got[0][2]["error"]) == (status, code), (request[:60], got)


def test_dropped_requests_leave_nothing_behind(start_server):
    """Requests the HTTP layer refuses or the client abandons free what they took (a sanitizer
    build reports any leak when the server stops)."""
    srv = start_server()
    vault_body = b"PUT /v1/secrets/" + b"ab" * 32 + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
    long_query = b"GET /v1/capabilities?" + b"&".join(b"a%d=%d" % (i, i) for i in range(10000)) + b" HTTP/1.1\r\n\r\n"

    def churn(n):
        for i in range(n):
            raw(srv, long_query)
            s = connect(srv)
            s.sendall(vault_body + b"x" * 5000)  # abandoned mid-body
            s.close()
            s = connect(srv)
            s.sendall(b"GET /v1/capabilities HTTP/1.1\r\nHost")  # abandoned mid-head
            s.close()

    churn(200)
    before = srv.rss()
    churn(1500)
    assert srv.sanitized() or srv.rss() - before < 16 * MiB
    assert srv.client().send("GET", "/v1/capabilities").status == 200


def test_held_and_slow_connections_leave_room_for_others(start_server, age):
    srv = start_server("--max-connections-per-address", "8", "--max-connections", "40",
                       "--header-timeout-secs", "2", "--idle-timeout-secs", "30")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    # Slow heads from one address: only eight are taken, and each is dropped at its deadline.
    slow = [connect(srv) for _ in range(30)]
    time.sleep(0.5)
    refused = [s for s in slow if _readable(s)]
    assert len(refused) >= 22  # all but eight were turned away at once
    first = replies(refused[0].recv(4096))[0]
    assert (first[0], first[2]["error"]) == (429, "rate_limited")
    held = [s for s in slow if s not in refused]
    stop = threading.Event()

    def dribble():
        for i in range(40):
            for s in held:
                try:
                    s.send(b"GET /v1/capabilities HTTP/1.1\r\nX"[i % 10:i % 10 + 1])
                except OSError:
                    pass
            if stop.wait(0.5):
                return

    t = threading.Thread(target=dribble)
    t.start()
    try:
        assert honest(srv, vault).status == 200
        time.sleep(3.5)
        # The eight slow heads ran out of time.
        assert all(_closed(s) for s in held)
    finally:
        stop.set()
        t.join()
        for s in slow:
            s.close()

    # Idle connections from many addresses fill the server; under that pressure the idle ones
    # give way, so a new client gets in.
    idle = [connect(srv, f"127.0.1.{i // 8 + 1}") for i in range(40)]
    try:
        time.sleep(0.3)
        deadline = time.monotonic() + 10
        while True:
            try:
                reply = honest(srv, vault, "127.0.2.1")
                if reply.status == 200:
                    break
            except (ConnectionError, OSError):
                pass
            assert time.monotonic() < deadline, "no room was made for a new client"
            time.sleep(0.2)
    finally:
        for s in idle:
            s.close()


def _readable(s) -> bool:
    return bool(select.select([s], [], [], 0)[0])


def _closed(s) -> bool:
    s.settimeout(2)
    try:
        while chunk := s.recv(65536):
            del chunk
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def test_bodies_are_not_taken_without_credentials(start_server, age):
    srv = start_server("--body-memory-mib", "1")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    other = sc.Vault(srv.client("127.0.0.3"), age)
    assert other.create().status == 201 and other.put("k", 1, b"v").status == 200
    path = "/v1/configs/" + "ab" * 32
    before = srv.rss()
    # Unsigned bodies as large as the endpoint takes, on many connections: each is refused from
    # its head, and its bytes are dropped, not kept.
    head = b"PUT " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n"
    conns = [connect(srv) for _ in range(24)]
    for s in conns:
        s.sendall(head + b"x" * 100000)
    for s in conns:
        status, _, body = replies(s.recv(65536))[0]
        assert (status, body["error"]) == (401, "unauthorized")
        s.close()
    # Signed by a stranger: refused alike.
    stranger = sc.Signer(os.urandom(16), vault.owner_key)
    signed = vault.client.signed_headers(stranger, "PUT", path, b"x" * 400000, if_none_match="*")
    s = connect(srv)
    s.sendall(head.replace(b"\r\n\r\n", b"\r\n" + "".join(f"{k}: {v}\r\n" for k, v in signed).encode() + b"\r\n"))
    assert replies(s.recv(65536))[0][2]["error"] == "unauthorized"
    s.close()

    # Signed bodies take memory from a fixed budget; when it is spent, more are turned away
    # until it comes back.
    held = []
    for _ in range(2):
        auth = vault.client.signed_headers(vault.owner, "PUT", path, b"x" * 400000, if_none_match="*")
        s = connect(srv)
        s.sendall(head.replace(b"\r\n\r\n", b"\r\n" + "".join(f"{k}: {v}\r\n" for k, v in auth).encode()
                               + b"\r\n") + b"x" * 1000)
        held.append(s)
    time.sleep(0.3)
    auth = vault.client.signed_headers(vault.owner, "PUT", path, b"x" * 400000, if_none_match="*")
    s = connect(srv)
    s.sendall(head.replace(b"\r\n\r\n", b"\r\n" + "".join(f"{k}: {v}\r\n" for k, v in auth).encode() + b"\r\n"))
    status, headers, body = replies(s.recv(65536))[0]
    assert (status, body["error"]) == (503, "unavailable") and headers["connection"] == "close"
    s.close()
    # A small honest request still fits, and another vault's write from another address is not
    # held back by what this credential and address took.
    assert honest(srv, vault).status == 200
    assert other.put("k", 2, b"w", if_match="1").status == 200
    for s in held:
        s.close()
    # The held bodies' memory comes back to their own credential once they are gone.
    deadline = time.monotonic() + 5
    while (reply := vault.put("k", 2, b"w", if_match="1")).status == 503 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert reply.status == 200
    assert srv.sanitized() or srv.rss() - before < 32 * MiB


def test_rates_are_limited_per_address_credential_and_vault(start_server, age):
    srv = start_server("--requests-per-credential", "5", "--requests-per-address", "50",
                       "--vaults-per-address", "3", "--audit-rows-per-credential", "2000")
    # Vault creation costs: three an hour from one address, then the next waits.
    made = [sc.Vault(srv.client(), age) for _ in range(4)]
    codes = [v.create().status for v in made]
    assert codes[:3] == [201, 201, 201]
    late = made[3].create()
    assert (late.status, late.code) == (429, "rate_limited") and late.headers["retry-after"] == "1"
    other = sc.Vault(srv.client("127.0.0.3"), age)
    assert other.create().status == 201
    vault = made[0]

    # A meta token reading secrets it may not read: every refusal is on record, so it is slowed.
    reply, meta = vault.mint("meta")
    assert reply.status == 201
    h = vault.keys.index(SECRET, "k").hex()
    got = [vault.client.call(meta, "GET", f"/v1/secrets/{h}").code for _ in range(300)]
    assert set(got) == {"forbidden", "rate_limited"} and got.count("forbidden") < 200
    rows, _ = vault.all_audit()
    assert len([r for r in rows if r["action"] == "secret_read"]) < 200
    # The owner is another credential and goes on.
    assert vault.put("k", 1, b"v").status == 200

    # One address flooding unsigned requests is slowed; another address is not.
    flood = [srv.client().send("GET", "/v1/capabilities").status for _ in range(700)]
    assert 429 in flood
    assert srv.client("127.0.0.4").send("GET", "/v1/capabilities").status == 200


def test_a_credential_adds_to_the_log_only_so_fast(start_server, age):
    srv = start_server("--audit-rows-per-credential", "200", "--requests-per-credential", "0")
    vault = new_vault(srv, age)  # the creation row is the first of 20 allowed at once
    statuses = [vault.put(f"n{i}", 1, b"v").status for i in range(30)]
    assert statuses.count(200) <= 20 and statuses[-1] == 429
    rows, head = vault.all_audit()  # reading the log is not audited
    assert len(rows) <= 21 and sc.check_chain(rows) == (head["seq"], head["hash"])
    other = new_vault(srv, age)
    assert other.put("n", 1, b"v").status == 200


def test_the_default_audit_allowance_lasts_at_the_default_request_rate():
    """A credential kept to its request rate, every request audited, never runs out of rows."""
    text = subprocess.run([support.program_path("zv-server"), "--help"], capture_output=True, text=True,
                          check=True).stdout

    def default(flag):
        return int(re.search(flag + r" N\s.*?\(default (\d+)", text, re.S).group(1))

    assert default("--audit-rows-per-credential") >= default("--requests-per-credential") * 86400

def test_a_token_draining_its_allowance_leaves_the_owner_served(start_server, age):
    # 200 rows a day for each credential, 20 of them at once.
    srv = start_server("--audit-rows-per-credential", "200", "--requests-per-credential", "0")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    reply, meta = vault.mint("meta")
    assert reply.status == 201
    h = vault.keys.index(SECRET, "k").hex()
    got = [vault.client.call(meta, "GET", f"/v1/secrets/{h}") for _ in range(60)]
    codes = [r.code for r in got]
    assert set(codes) == {"forbidden", "rate_limited"} and codes[-1] == "rate_limited", codes
    assert all(r.headers["retry-after"] == "1" for r in got if r.code == "rate_limited")
    # The owner reads on, from its own allowance.
    assert [vault.get("k").status for _ in range(15)] == [200] * 15
    rows, head = vault.all_audit()
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
    # Every refusal is on record, and nothing the limit turned away.
    by_meta = [r for r in rows if r["actor"] == {"kind": "token", "id": meta.token_id.hex()}]
    assert len(by_meta) == codes.count("forbidden") and all(r["result"] == "refused" for r in by_meta)
    assert len([r for r in rows if r["actor"] == {"kind": "owner"} and r["action"] == "secret_read"]) == 15


def test_a_token_ignoring_its_refusals_leaves_the_owner_served_from_the_same_address(start_server, age):
    # 5 requests a second for each credential (150 at once), 20 for each address (200 at once).
    srv = start_server("--requests-per-credential", "5", "--requests-per-address", "20")
    vault = new_vault(srv, age)
    reply, greedy = vault.mint("meta")
    assert reply.status == 201
    local = srv.client("127.0.0.9")  # the owner's machine, where the token also runs
    got = [local.call(greedy, "GET", "/v1/vault", keep=True).status for _ in range(400)]
    assert got.count(200) <= 200 and got[-1] == 429, got
    # Whatever the token was refused, the owner's requests from the same address go on.
    assert [local.call(vault.owner, "GET", "/v1/vault", keep=True).status for _ in range(40)] == [200] * 40
    # Requests no credential signed are still held to the address's share.
    forged = sc.Signer(vault.id, sc.Ed25519PrivateKey.generate())
    codes = [local.call(forged, "GET", "/v1/vault", keep=True).status for _ in range(300)]
    assert set(codes) == {401, 429}, set(codes)

def test_crafted_nonces_cost_no_more_than_random_ones(start_server, age):
    """Nonces that agree in the bytes an unkeyed hash would use still land apart, and each is
    refused when sent again."""
    srv = start_server("--requests-per-credential", "0", "--requests-per-address", "0")
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    client = srv.client()
    h = vault.keys.index(SECRET, "k").hex()
    nonces = [b"\x00" * 8 + i.to_bytes(8, "big") for i in range(3000)]
    for n in nonces:
        assert client.call(vault.owner, "GET", f"/v1/secrets/{h}", nonce=n, keep=True).status == 200
    for n in nonces[::300]:
        again = client.call(vault.owner, "GET", f"/v1/secrets/{h}", nonce=n, keep=True)
        assert (again.status, again.code) == (401, "unauthorized")
    assert honest(srv, vault).status == 200


def test_the_log_stays_bounded_under_sustained_load(start_server, age, tmp_path):
    data = tmp_path / "wal"
    srv = start_server("--requests-per-credential", "0", "--requests-per-address", "0", "--max-wal-mib", "1",
                       "--audit-rows-per-credential", "0",
                       "--sync", "normal", data=data)
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v" * 3000).status == 200
    h = vault.keys.index(SECRET, "k").hex()
    wal = data / "zv-server.sqlite3-wal"
    stop = threading.Event()
    sizes, errors = [], []

    def reader():
        client = srv.client()
        while not stop.is_set():
            r = client.call(vault.owner, "GET", f"/v1/secrets/{h}", keep=True)
            if r.status != 200:
                errors.append(r)
                return

    threads = [threading.Thread(target=reader) for _ in range(6)]
    for t in threads:
        t.start()
    try:
        for _ in range(40):
            time.sleep(0.25)
            sizes.append(wal.stat().st_size if wal.exists() else 0)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not errors, errors[:1]
    rows, head = vault.all_audit()
    assert head["seq"] > 1000  # the load did write
    # Emptied each time it passes 1 MiB, the log never gets far beyond.
    assert max(sizes) < 8 * MiB, sizes
    assert honest(srv, vault).status == 200


def test_stopping_under_load_commits_the_queue_first(start_server, age, tmp_path):
    """A stop in the middle of reads and writes waits for the answers under way and commits the
    store's queue while the service its jobs refer to still stands (a sanitizer build reports a
    job run against a destroyed object); the log then checks out."""
    data = tmp_path / "stop"
    srv = start_server("--requests-per-credential", "0", "--audit-rows-per-credential", "0", data=data)
    vault = new_vault(srv, age)
    assert vault.put("k", 1, b"v").status == 200
    h = vault.keys.index(SECRET, "k").hex()
    stop = threading.Event()

    def load(i):
        client = srv.client()
        n = 0
        while not stop.is_set():
            try:
                client.call(vault.owner, "GET", f"/v1/secrets/{h}")
                if n % 5 == 0:
                    vault.write(SECRET, f"w{i}-{n}", 1, b"x", if_none_match="*")
            except (ConnectionError, OSError):
                return
            n += 1

    threads = [threading.Thread(target=load, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    srv.proc.terminate()
    assert srv.proc.wait(timeout=30) == 0
    stop.set()
    for t in threads:
        t.join()
    srv.stop()
    again = start_server(data=data)
    vault.client = again.client()
    rows, head = vault.all_audit()
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
