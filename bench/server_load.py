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

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/server_load.py [--seconds 60] [--vaults 8] [--rate 80] [--greedy 2]
                                        [--attack forged-heads]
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
                if n % 20 == 7 and k == 0:
                    writes.append((code == "ok", took))
            n += 1
            due += interval

    threads = [threading.Thread(target=connection, args=(k,)) for k in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((dict(codes), latencies, writes))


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
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    if args.attack in ("heads-first", "slow-reader"):
        return compared(args)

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
    for c, lat, w in results:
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
