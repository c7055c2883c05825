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
    p.add_argument("--attack", choices=["forged-heads", "forged-heads-shared", "unread-replies"])
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))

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
