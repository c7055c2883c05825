#!/usr/bin/env python3
"""Honest load on a zv-server with its default limits: 8 vaults, each its owner sending 80 signed
requests a second from one loopback address (record reads mostly, then listings, the vault's
status and now and then a write with if-match) for a bounded time. The defaults are meant to serve
this without a single refusal.

Starts its own server (data in a temporary directory), makes the vaults, runs each vault's load in
a process of its own (four paced connections each), then prints the requests sent, the refusals by
code, the server's resident memory (at the end and at most) and the latency percentiles.

With --attack, an attacker runs beside the load all the while and its figures are printed too:
  forged-heads         16 rotation heads from 4 other addresses, each naming an honest vault's
                       owner with a garbage signature, announcing 16 MiB and sending 512 KiB, then
                       nothing; renewed every 12 s (the honest writes are counted apart)
  forged-heads-shared  the same, 4 heads from the honest clients' own address (as behind a proxy)
  unread-replies       1,024 connections from 16 addresses (4 vaults of the attacker) each asking
                       for a page of 900 audit rows and reading nothing, renewed every 5 s; the
                       bytes in the server's kernel send queues are sampled

Attacks measured beside a quiet baseline in the same run (the honest load runs twice against one
server, first alone, then with the attacker):
  heads-first          one vault of the attacker's own, known at its address (it signed a read
                       there), opens 16 connections, sends 16 rotation heads announcing 16 MiB
                       each (garbage signatures), then 16 MiB - 1 byte on each, holding them;
                       renewed every 20 s: the honest writes served and the latencies
  slow-reader          a client taking a page of 1,000 audit rows (about 420 KB) at 10 KiB/s,
                       once alone and once while one vault of the attacker's, from 16 addresses
                       over 2 credentials (its owner and a meta token), asks for such pages ~107
                       times a second and reads none, each connection dropped after 5 s: how much
                       of its page the reader got, and in what time

With --greedy N, a meta token of another vault sends requests as fast as N connections allow from
the same address all the while, ignoring its refusals: the honest vaults are still meant to be
served in full, and its own replies are counted apart.

With --bursts K, K owners (each from an address of its own) send the 3,000 writes their
allowance holds at the default as fast as 16 connections each allow, a third of the way in; the
honest p99 of that time is printed beside the quiet first third's.

With --memory [THREADS ...], no load: for each thread count (default: the server's default, then
64), four vaults are filled to their caps (200 names x 20 versions, ~4 MiB) and the server's
resident memory is printed once each of these has gone: 24 rotations of a full vault one at a time,
three rounds of four at once, and a flood of 1,024 connections from 64 addresses no vault signed from
(half of them rotation heads with 512 KiB of their 16 MiB body, half 256 KiB of pipelined requests
never read). Put another build's zv-server first on PATH to compare.

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/server_load.py [--seconds 60] [--vaults 8] [--rate 80] [--greedy 2]
                                        [--attack forged-heads]
  .venv/bin/python bench/server_load.py --memory [default 64]
  .venv/bin/python bench/server_load.py --seconds 30 --bursts 4
(--seconds 180 for the three-minute figure.)
"""
import argparse
import collections
import multiprocessing
import os
import pathlib
import resource
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "py"))
import server_client as sc  # noqa: E402  (the tests' independent client of the server)

CONNECTIONS = 4  # per vault, each paced at rate / CONNECTIONS
SECRETS = 20


def vault_load(url, seconds, rate, start_at, out, ids):
    """One vault's owner: makes the vault, then sends `rate` requests a second until the end."""
    age = sc.AgeKey()
    vault = sc.Vault(sc.Client(url), age)
    assert vault.create().status == 201
    ids.put(vault.id)
    versions = {}
    for i in range(SECRETS):
        assert vault.put(f"s{i}", 1, b"v" * 64).status == 200
        versions[f"s{i}"] = 1
    paths = [f"/v1/secrets/{vault.keys.index(sc.SECRET, f's{i}').hex()}" for i in range(SECRETS)]
    lock = threading.Lock()
    codes = collections.Counter()
    latencies = []
    writes = []
    began_at = []  # each request's wall time and kind, beside its latency

    def connection(k):
        client = sc.Client(url)
        interval = CONNECTIONS / rate
        due = start_at + k * interval / CONNECTIONS
        n = 0
        while due < start_at + seconds:
            time.sleep(max(0.0, due - time.time()))
            began = time.monotonic()
            try:
                if n % 20 == 7 and k == 0:
                    name = f"s{n % SECRETS}"
                    with lock:
                        v = versions[name] + 1
                    h, body = vault.record_body(sc.SECRET, name, v, b"w" * 64)
                    reply = client.call(vault.owner, "PUT", f"/v1/secrets/{h.hex()}", body,
                                        if_match=str(v - 1), keep=True)
                    if reply.status == 200:
                        with lock:
                            versions[name] = v
                elif n % 10 == 3:
                    reply = client.call(vault.owner, "GET", "/v1/secrets?limit=500", keep=True)
                elif n % 10 == 5:
                    reply = client.call(vault.owner, "GET", "/v1/vault", keep=True)
                else:
                    reply = client.call(vault.owner, "GET", paths[n % SECRETS], keep=True)
                code = "ok" if reply.status < 300 else reply.code
            except OSError as e:
                client.conn = None
                code = f"connection: {e.__class__.__name__}"
            took = time.monotonic() - began
            with lock:
                codes[code] += 1
                latencies.append(took)
                began_at.append((due, "write" if n % 20 == 7 and k == 0 else "listing" if n % 10 == 3
                                 else "status" if n % 10 == 5 else "read"))
                if n % 20 == 7 and k == 0:
                    writes.append((code == "ok", took))
            n += 1
            due += interval

    threads = [threading.Thread(target=connection, args=(k,)) for k in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((dict(codes), latencies, writes, began_at))


def greedy_load(url, seconds, connections, start_at, out):
    """A meta token that asks for its vault's status without pause, whatever it is told."""
    vault = sc.Vault(sc.Client(url), sc.AgeKey())
    assert vault.create().status == 201
    reply, token = vault.mint("meta")
    assert reply.status == 201
    lock = threading.Lock()
    codes = collections.Counter()

    def connection():
        client = sc.Client(url)
        time.sleep(max(0.0, start_at - time.time()))
        while time.time() < start_at + seconds:
            try:
                code = client.call(token, "GET", "/v1/vault", keep=True).status
            except OSError:
                client.conn = None
                code = "connection"
            with lock:
                codes[code] += 1

    threads = [threading.Thread(target=connection) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(dict(codes))


def connect(url, source):
    host, port = url[len("http://"):].split(":")
    return socket.create_connection((host, int(port)), timeout=10, source_address=(source, 0))


def forged_heads(url, ids, sources, until):
    """Rotation heads in the honest owners' names with garbage signatures, each announcing 16 MiB
    and sending 512 KiB, renewed every 12 s."""
    rounds = 0
    while time.time() < until:
        held = []
        for i, source in enumerate(sources):
            forged = sc.Signer(ids[i % len(ids)], sc.Ed25519PrivateKey.generate())
            auth = forged.header(int(time.time()), os.urandom(16), os.urandom(64))
            try:
                s = connect(url, source)
                s.sendall(b"POST /v1/vault/rotations HTTP/1.1\r\nHost: zv\r\nAuthorization: %s\r\n"
                          b"Content-Length: %d\r\n\r\n" % (auth.encode(), 16 << 20))
                s.setblocking(False)
                s.send(b"{" * (512 << 10))
            except OSError:
                continue
            held.append(s)
        rounds += 1
        time.sleep(max(0.0, min(12.0, until - time.time())))
        for s in held:
            s.close()
    return f"{rounds} rounds of {len(sources)} heads"


def unread_replies(url, pid, until):
    """1,024 connections asking for 1,000 audit rows each and reading nothing, renewed every 5 s;
    the most bytes seen in the server's send queues and its resident memory."""
    port = int(url.rsplit(":", 1)[1])
    vaults = []
    for _ in range(4):
        vault = sc.Vault(sc.Client(url, source="127.0.61.1"), sc.AgeKey())
        assert vault.create().status == 201
        for v in range(1, 6):  # writes are audited, reads are not
            for i in range(180):
                vault.put(f"n{i}", v, b"v")
        vaults.append(vault)
    page = len(vaults[0].audit().body)
    most_queued = most_rss = 0
    while time.time() < until:
        held = []
        for i in range(1024):
            vault = vaults[i % 4]
            headers = vault.client.signed_headers(vault.owner, "GET", "/v1/audit?after=0&limit=1000", None)
            try:
                s = connect(url, f"127.0.60.{i // 64 + 1}")
                s.sendall(b"GET /v1/audit?after=0&limit=1000 HTTP/1.1\r\nHost: zv\r\n%s\r\n"
                          % b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers))
            except OSError:
                continue
            held.append(s)
        end = min(until, time.time() + 5)
        while time.time() < end:
            most_queued = max(most_queued, sc.send_queues(port))
            most_rss = max(most_rss, memory(pid)["VmRSS"])
            time.sleep(0.5)
        for s in held:
            s.close()
    return (f"{page // 1024} KiB pages: at most {most_queued / (1 << 20):.1f} MiB in the server's send queues, "
            f"{most_rss} MiB resident")


def heads_first(url, until, report):
    """One vault known at its own address sends 16 rotation heads announcing 16 MiB, then the
    bodies (16 MiB - 1 byte each) as fast as the server takes them, renewed as they end."""
    source = "127.0.52.1"
    vault = sc.Vault(sc.Client(url, source=source), sc.AgeKey())
    assert vault.create().status == 201
    assert vault.status().status == 200  # its credential is known at its address
    rounds = refused = 0
    chunk = b"{" * (1 << 20)
    while time.time() < until:
        held = {}
        for _ in range(16):
            auth = vault.owner.header(int(time.time()), os.urandom(16), os.urandom(64))
            try:
                s = connect(url, source)
                s.sendall(b"POST /v1/vault/rotations HTTP/1.1\r\nHost: zv\r\nAuthorization: %s\r\n"
                          b"Content-Length: %d\r\n\r\n" % (auth.encode(), 16 << 20))
                s.setblocking(False)
                held[s] = (16 << 20) - 1
            except OSError:
                refused += 1
        rounds += 1
        # The last byte never comes: each body holds what it took until the round ends.
        round_end = min(until, time.time() + 20)
        sockets = list(held)
        while time.time() < round_end:
            for s in [s for s in held if held[s] > 0]:
                try:
                    held[s] -= s.send(chunk[:held[s]])
                except BlockingIOError:
                    pass
                except OSError:
                    refused += 1
                    held[s] = 0
            time.sleep(0.01)
        for s in sockets:
            s.close()
    report.append(f"{rounds} rounds of 16 heads first, then 16 MiB - 1 byte of body on each, held 20 s; "
                  f"{refused} of their connections failed while sending")


def audited_vault(url, source):
    """A vault with a page of 1,000 audit rows; the vault and the page's length."""
    vault = sc.Vault(sc.Client(url, source=source), sc.AgeKey())
    assert vault.create().status == 201
    for v in range(1, 6):
        for i in range(200):
            assert vault.put(f"n{i}", v, b"v").status == 200
    return vault, len(vault.audit().body)


def steady_reader(url, vault, source, rate):
    """Takes the audit page at `rate` bytes a second through a small receive buffer: the body bytes
    it got, whether the server ended the reply early, the seconds it took."""
    host, port = url[len("http://"):].split(":")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect((host, int(port)))
    target = "/v1/audit?after=0&limit=1000"
    s.sendall(b"GET %s HTTP/1.1\r\nHost: zv\r\nConnection: close\r\n%s\r\n" % (target.encode(), b"".join(
        b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in vault.client.signed_headers(vault.owner, "GET", target, None))))
    got = b""
    began = due = time.monotonic()
    cut = False
    try:
        while True:
            due += 0.1
            time.sleep(max(0.0, due - time.monotonic()))
            chunk = s.recv(rate // 10)
            if not chunk:
                break
            got += chunk
    except OSError:
        cut = True
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    length = int(next((line.split(b":")[1] for line in head.lower().split(b"\r\n")
                       if line.startswith(b"content-length:")), b"0"))
    return len(body), cut or len(body) < length, time.monotonic() - began


def renewing_unread(url, vault, token, until, rate=107):
    """Asks for the audit page `rate` times a second over the owner and a meta token from 16
    addresses, reading none, each connection dropped after 5 s; the requests sent."""
    target = "/v1/audit?after=0&limit=1000"
    held = collections.deque()
    sent = 0
    due = time.time()
    while time.time() < until:
        signer = vault.owner if sent % 2 else token
        try:
            s = connect(url, f"127.0.62.{sent % 16 + 1}")
            s.sendall(b"GET %s HTTP/1.1\r\nHost: zv\r\n%s\r\n" % (target.encode(), b"".join(
                b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in vault.client.signed_headers(signer, "GET", target, None))))
            held.append((time.time() + 5, s))
        except OSError:
            pass
        sent += 1
        while held and held[0][0] <= time.time():
            held.popleft()[1].close()
        due += 1 / rate
        time.sleep(max(0.0, due - time.time()))
    for _, s in held:
        s.close()
    return sent


def slow_reader(url, until, report):
    """The 10 KiB/s reader alone, then under renewing unread replies."""
    reader, page = audited_vault(url, "127.0.63.1")
    attacker, _ = audited_vault(url, "127.0.62.1")
    reply, token = attacker.mint("meta")
    assert reply.status == 201
    got, cut, took = steady_reader(url, reader, "127.0.63.1", 10 * 1024)
    report.append(f"reader alone: {got} of {page} bytes in {took:.1f} s" + (", cut" if cut else ""))
    attack = threading.Thread(target=lambda: report.append(
        f"unread pages asked: {renewing_unread(url, attacker, token, until)}"))
    attack.start()
    time.sleep(3)
    got, cut, took = steady_reader(url, reader, "127.0.63.1", 10 * 1024)
    report.append(f"reader under the renewing attack: {got} of {page} bytes in {took:.1f} s" + (", cut" if cut else ""))
    attack.join()


def compared(args):
    """The honest load alone, then beside the attack, against one server; the figures of both."""
    with tempfile.TemporaryDirectory(prefix="zv-load-") as tmp:
        srv = sc.Server(pathlib.Path(tmp) / "data", test_controls=False).start()
        report = []
        phases = {}
        try:
            for phase in ("baseline", "attack"):
                out, ids = multiprocessing.Queue(), multiprocessing.Queue()
                start_at = time.time() + 3 + args.vaults * 0.5
                procs = [multiprocessing.Process(target=vault_load,
                                                 args=(srv.url, args.seconds, args.rate, start_at, out, ids))
                         for _ in range(args.vaults)]
                for proc in procs:
                    proc.start()
                attacker = None
                if phase == "attack":
                    run = heads_first if args.attack == "heads-first" else slow_reader
                    attacker = threading.Thread(target=run, args=(srv.url, start_at + args.seconds, report))
                    time.sleep(max(0.0, start_at - time.time()))
                    attacker.start()
                phases[phase] = [out.get() for _ in range(args.vaults)]
                for proc in procs:
                    proc.join()
                if attacker:
                    attacker.join()
            mem = memory(srv.proc.pid)
        finally:
            srv.stop()
    print(f"load: {args.vaults} vaults x {args.rate:g} requests/s for {args.seconds} s, default limits, "
          f"alone and then beside --attack {args.attack}")
    for phase, results in phases.items():
        codes = collections.Counter()
        latencies, writes = [], []
        for c, lat, w in results:
            codes.update(c)
            latencies += lat
            writes += w
        latencies.sort()
        refused = {k: v for k, v in codes.items() if k != "ok"}
        wlat = sorted(t for _, t in writes)
        print(f"{phase}: {sum(codes.values())} requests, {sum(refused.values())} refused"
              + (f" {dict(sorted(refused.items()))}" if refused else "")
              + f"; p99 {latencies[int(0.99 * (len(latencies) - 1))] * 1000:.1f} ms; writes served "
              f"{sum(ok for ok, _ in writes)} of {len(writes)}, their p99 {wlat[int(0.99 * (len(wlat) - 1))] * 1000:.1f} ms")
    for line in report:
        print(f"attack {args.attack}: {line}")
    print(f"server memory: {mem['VmRSS']} MiB resident at the end, {mem['VmHWM']} MiB at most")


# ---- greedy bursts: owners spending their whole allowance of writes at once ----

BURST_CONNECTIONS = 16


def burst_writes(url, source, start_at, ready, out):
    """A vault's owner that sends the writes its allowance holds (3,000 at the default) as fast as
    16 connections allow once `start_at` comes, until refused; (writes served, first, last)."""
    vault = sc.Vault(sc.Client(url, source=source), sc.AgeKey())
    assert vault.create().status == 201
    # Signed ahead: 150 names x 20 versions, each connection writing its own names in order.
    lanes = [[] for _ in range(BURST_CONNECTIONS)]
    for v in range(1, 21):
        for i in range(150):
            h, body = vault.record_body(sc.SECRET, f"b{i}", v, b"w" * 64)
            raw = sc.dumps(body)
            pre = {"if_none_match": "*"} if v == 1 else {"if_match": str(v - 1)}
            path = f"/v1/secrets/{h.hex()}"
            headers = vault.client.signed_headers(vault.owner, "PUT", path, raw, **pre)
            lanes[i % BURST_CONNECTIONS].append((path, raw, headers))
    ready.put(True)
    lock = threading.Lock()
    served = []

    def connection(lane):
        client = sc.Client(url, source=source)
        time.sleep(max(0.0, start_at - time.time()))
        for path, raw, headers in lane:
            try:
                status = client.send("PUT", path, raw, headers, keep=True).status
            except OSError:
                client.conn = None
                continue
            if status != 200:
                return  # the allowance is spent
            with lock:
                served.append(time.time())

    threads = [threading.Thread(target=connection, args=(lane,)) for lane in lanes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((len(served), min(served, default=start_at), max(served, default=start_at)))


def burst_run(args):
    """Honest load with a quiet first third; then `args.bursts` owners spend their write
    allowance at once, each from an address of its own. Honest p99 before and during."""
    with tempfile.TemporaryDirectory(prefix="zv-bursts-") as tmp:
        srv = sc.Server(pathlib.Path(tmp) / "data", test_controls=False).start()
        try:
            out, ids, ready, bursts = (multiprocessing.Queue() for _ in range(4))
            start_at = time.time() + 3 + args.vaults * 0.5
            burst_at = start_at + args.seconds / 3
            procs = [multiprocessing.Process(target=vault_load,
                                             args=(srv.url, args.seconds, args.rate, start_at, out, ids))
                     for _ in range(args.vaults)]
            procs += [multiprocessing.Process(target=burst_writes,
                                              args=(srv.url, f"127.0.90.{k + 1}", burst_at, ready, bursts))
                      for k in range(args.bursts)]
            for proc in procs:
                proc.start()
            for _ in range(args.bursts):
                ready.get()
            results = [out.get() for _ in range(args.vaults)]
            spent = [bursts.get() for _ in range(args.bursts)]
            for proc in procs:
                proc.join()
        finally:
            srv.stop()
    burst_end = max(last for _, _, last in spent)
    quiet, during = [], []
    kinds = collections.defaultdict(list)
    for _, latencies, _, began in results:
        for took, (at, kind) in zip(latencies, began):
            if at < burst_at:
                quiet.append(took)
            elif at <= burst_end:
                during.append(took)
                kinds[kind].append(took)

    def p99(xs):
        xs = sorted(xs)
        return xs[min(len(xs) - 1, int(0.99 * len(xs)))] * 1000 if xs else float("nan")

    print(f"load: {args.vaults} vaults x {args.rate:g} requests/s for {args.seconds} s; "
          f"{args.bursts} owner(s) spending their write allowance {args.seconds / 3:.0f} s in")
    for k, (n, first, last) in enumerate(spent):
        print(f"burst {k + 1}: {n} writes served in {last - burst_at:.2f} s")
    print(f"honest p99: {p99(quiet):.1f} ms quiet ({len(quiet)} requests), {p99(during):.1f} ms during the "
          f"bursts ({len(during)} requests, {burst_end - burst_at:.2f} s)")
    print("  during, by kind: " + ", ".join(f"{kind} {p99(xs):.1f} ms" for kind, xs in sorted(kinds.items())))


# ---- resident memory: vaults at their caps rotated, and a flood from unknown addresses ----

def fill_to_caps(vault):
    """Writes versions of ~900 B under 200 names until the vault holds all it may; what was
    written, as (name, version, written_at, value_ct)."""
    stored = []
    for v in range(1, 21):
        for i in range(200):
            value_ct = vault.age.seal_fast(os.urandom(800))
            h, body = vault.record_body(sc.SECRET, f"n{i}", v, None, value_ct=value_ct)
            pre = {"if_none_match": "*"} if v == 1 else {"if_match": str(v - 1)}
            reply = vault.client.call(vault.owner, "PUT", f"/v1/secrets/{h.hex()}", body, **pre)
            if reply.status != 200:
                return stored
            stored.append((f"n{i}", v, body["written_at"], value_ct))
    return stored


def rotate_in_full(vault, stored):
    """Rotates the vault, every stored version re-signed under the next generation; the status."""
    old, new = vault.generation, vault.generation + 1
    gen = vault.gens[new] = sc.Generation()
    status = vault.status().json
    plan = {"from_generation": old, "from_revision": status["revision"],
            "descriptor": vault.signed_descriptor(new, sc.sha256(sc.unb64(status["descriptor"]["descriptor"]))),
            "owner_bundle": vault.bundle(new), "secrets": [], "configs": [], "tokens": [], "revoke": []}
    for name, v, written_at, value_ct in stored:
        new_h = gen.index(sc.SECRET, name)
        name_ct = os.urandom(24) + name.encode() + os.urandom(16)
        sig = gen.writer(sc.SECRET).sign(sc.record_input(vault.id, new, sc.SECRET, new_h, v, written_at,
                                                         name_ct, value_ct))
        plan["secrets"].append({"old_name_hmac": vault.gens[old].index(sc.SECRET, name).hex(), "version": v,
                                "name_hmac": new_h.hex(), "name_ct": sc.b64(name_ct),
                                "value_ct": sc.b64(value_ct), "written_at": written_at, "sig": sc.b64(sig)})
    return vault.rotate(plan).status, len(sc.dumps(plan))


def flood_from_unknown(url, vaults):
    """1,024 connections from 64 addresses none of the vaults signed from: rotation heads in the
    owners' names announcing 16 MiB and sending 512 KiB, and 256 KiB of pipelined requests never
    read, held 5 s, then all closed."""
    held = []
    for i in range(1024):
        source = f"127.0.80.{i // 16 + 1}"
        try:
            s = connect(url, source)
            s.setblocking(False)
            if i % 2:
                forged = sc.Signer(vaults[i % len(vaults)].id, sc.Ed25519PrivateKey.generate())
                auth = forged.header(int(time.time()), os.urandom(16), os.urandom(64))
                s.send(b"POST /v1/vault/rotations HTTP/1.1\r\nHost: zv\r\nAuthorization: %s\r\n"
                       b"Content-Length: %d\r\n\r\n" % (auth.encode(), 16 << 20))
                s.send(b"{" * (512 << 10))
            else:
                s.send(b"GET /v1/capabilities HTTP/1.1\r\nHost: zv\r\n\r\n" * 5000)
        except OSError:
            continue
        held.append(s)
    time.sleep(5)
    for s in held:
        s.close()
    return len(held)


def settled_rss(pid, seconds=5):
    """The server's resident memory once the load has been gone `seconds`."""
    time.sleep(seconds)
    return memory(pid)["VmRSS"]


def memory_run(threads):
    """RSS of a server at `threads` loops (None: its default) after 24 rotations of a vault at
    its caps one at a time, after three rounds of four at once, and after a flood."""
    args = ["--threads", str(threads)] if threads else []
    with tempfile.TemporaryDirectory(prefix="zv-memory-") as tmp:
        srv = sc.Server(pathlib.Path(tmp) / "data", *args, test_controls=False).start()
        try:
            pid = srv.proc.pid
            start = memory(pid)["VmRSS"]
            vaults = []
            for i in range(4):
                vault = sc.Vault(sc.Client(srv.url, source=f"127.0.81.{i + 1}"), sc.AgeKey())
                assert vault.create().status == 201
                vaults.append(vault)
            stored = [None] * 4
            fillers = [threading.Thread(target=lambda i=i: stored.__setitem__(i, fill_to_caps(vaults[i])))
                       for i in range(4)]
            for t in fillers:
                t.start()
            for t in fillers:
                t.join()
            filled = settled_rss(pid)
            statuses = collections.Counter()
            size = 0
            for k in range(24):
                status, size = rotate_in_full(vaults[k % 4], stored[k % 4])
                statuses[status] += 1
            one_at_a_time = settled_rss(pid)
            for _ in range(3):
                got = [None] * 4
                rotators = [threading.Thread(target=lambda i=i: got.__setitem__(i, rotate_in_full(vaults[i], stored[i])))
                            for i in range(4)]
                for t in rotators:
                    t.start()
                for t in rotators:
                    t.join()
                statuses.update(status for status, _ in got)
            four_at_once = settled_rss(pid)
            flooded = flood_from_unknown(srv.url, vaults)
            after_flood = settled_rss(pid)
            peak = memory(pid)["VmHWM"]
        finally:
            srv.stop()
    print(f"threads {threads or 'default'}: {len(stored[0])} versions a vault, rotations of {size / (1 << 20):.1f} MiB "
          f"({', '.join(f'{n} x {s}' for s, n in sorted(statuses.items()))})")
    print(f"  RSS MiB: {start} at start, {filled} filled, {one_at_a_time} after 24 one at a time, "
          f"{four_at_once} after 3 x 4 at once, {after_flood} after a flood of {flooded} connections; "
          f"{peak} at most")


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) // 1024
    return fields


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--vaults", type=int, default=8)
    p.add_argument("--rate", type=float, default=80, help="requests a second per vault")
    p.add_argument("--greedy", type=int, default=0, metavar="N",
                   help="connections of a meta token sending without pause from the same address")
    p.add_argument("--attack", choices=["forged-heads", "forged-heads-shared", "unread-replies",
                                        "heads-first", "slow-reader"])
    p.add_argument("--bursts", type=int, default=0, metavar="K",
                   help="K owners spend their whole allowance of writes at once, a third of the way in")
    p.add_argument("--memory", nargs="*", metavar="THREADS",
                   help="instead of the load: the server's RSS after rotations and a flood, at each "
                        "thread count given (default: the server's default and 64)")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    if args.attack in ("heads-first", "slow-reader"):
        return compared(args)
    if args.bursts:
        burst_run(args)
        return
    if args.memory is not None:
        for threads in args.memory or [None, 64]:
            memory_run(None if threads in (None, "default") else int(threads))
        return

    with tempfile.TemporaryDirectory(prefix="zv-load-") as tmp:
        srv = sc.Server(pathlib.Path(tmp) / "data", test_controls=False).start()
        try:
            out = multiprocessing.Queue()
            ids = multiprocessing.Queue()
            start_at = time.time() + 3 + args.vaults * 0.5  # after every vault is made
            if args.attack == "unread-replies":
                start_at += 20  # after the attacker's vaults have their audit rows
            procs = [multiprocessing.Process(target=vault_load,
                                             args=(srv.url, args.seconds, args.rate, start_at, out, ids))
                     for _ in range(args.vaults)]
            greedy_out = multiprocessing.Queue()
            if args.greedy:
                procs.append(multiprocessing.Process(
                    target=greedy_load, args=(srv.url, args.seconds, args.greedy, start_at, greedy_out)))
            for proc in procs:
                proc.start()
            attack = None
            if args.attack == "unread-replies":
                attack = unread_replies(srv.url, srv.proc.pid, start_at + args.seconds)
            elif args.attack:
                vault_ids = [ids.get() for _ in range(args.vaults)]
                time.sleep(max(0.0, start_at - time.time()))
                sources = (["127.0.0.1"] * 4 if args.attack == "forged-heads-shared"
                           else [f"127.0.50.{i // 4 + 1}" for i in range(16)])
                attack = forged_heads(srv.url, vault_ids, sources, start_at + args.seconds)
            results = [out.get() for _ in range(args.vaults)]
            greedy = greedy_out.get() if args.greedy else None
            for proc in procs:
                proc.join()
            mem = memory(srv.proc.pid)
        finally:
            srv.stop()

    codes = collections.Counter()
    latencies = []
    writes = []
    for c, lat, w, _ in results:
        codes.update(c)
        latencies += lat
        writes += w
    latencies.sort()
    sent = sum(codes.values())

    def pct(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000

    print(f"load: {args.vaults} vaults x {args.rate:g} requests/s for {args.seconds} s, default limits")
    print(f"requests: {sent} ({sent / args.seconds:.0f}/s)")
    refused = {k: v for k, v in codes.items() if k != "ok"}
    print(f"refusals: {sum(refused.values())}" + (f" {dict(sorted(refused.items()))}" if refused else ""))
    print(f"server memory: {mem['VmRSS']} MiB resident at the end, {mem['VmHWM']} MiB at most")
    print(f"latency: p50 {pct(0.50):.1f} ms, p99 {pct(0.99):.1f} ms, max {latencies[-1] * 1000:.1f} ms")
    if attack is not None:
        slow = sum(took > 1 for _, took in writes)
        print(f"attack {args.attack}: {attack}")
        print(f"honest writes under it: {sum(ok for ok, _ in writes)} of {len(writes)} served, "
              f"{slow} past a second, slowest {max((t for _, t in writes), default=0) * 1000:.0f} ms")
    if greedy is not None:
        print(f"greedy meta token ({args.greedy} connections, same address): "
              f"{', '.join(f'{n} x {code}' for code, n in sorted(greedy.items(), key=str))}")


if __name__ == "__main__":
    main()
