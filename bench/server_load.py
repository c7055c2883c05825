#!/usr/bin/env python3
"""Honest load on a zv-server with its default limits: 8 vaults, each its owner sending 80 signed
requests a second from one loopback address (record reads mostly, then listings, the vault's
status and now and then a write with if-match) for a bounded time. The defaults are meant to serve
this without a single refusal.

Starts its own server (data in a temporary directory), makes the vaults, runs each vault's load in
a process of its own (four paced connections each), then prints the requests sent, the refusals by
code, the server's resident memory (at the end and at most) and the latency percentiles.

With --greedy N, a meta token of another vault sends requests as fast as N connections allow from
the same address all the while, ignoring its refusals: the honest vaults are still meant to be
served in full, and its own replies are counted apart.

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/server_load.py [--seconds 60] [--vaults 8] [--rate 80] [--greedy 2]
(--seconds 180 for the three-minute figure.)
"""
import argparse
import collections
import multiprocessing
import pathlib
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "py"))
import server_client as sc  # noqa: E402  (the tests' independent client of the server)

CONNECTIONS = 4  # per vault, each paced at rate / CONNECTIONS
SECRETS = 20


def vault_load(url, seconds, rate, start_at, out):
    """One vault's owner: makes the vault, then sends `rate` requests a second until the end."""
    age = sc.AgeKey()
    vault = sc.Vault(sc.Client(url), age)
    assert vault.create().status == 201
    versions = {}
    for i in range(SECRETS):
        assert vault.put(f"s{i}", 1, b"v" * 64).status == 200
        versions[f"s{i}"] = 1
    paths = [f"/v1/secrets/{vault.keys.index(sc.SECRET, f's{i}').hex()}" for i in range(SECRETS)]
    lock = threading.Lock()
    codes = collections.Counter()
    latencies = []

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
            n += 1
            due += interval

    threads = [threading.Thread(target=connection, args=(k,)) for k in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((dict(codes), latencies))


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
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="zv-load-") as tmp:
        srv = sc.Server(pathlib.Path(tmp) / "data", test_controls=False).start()
        try:
            out = multiprocessing.Queue()
            start_at = time.time() + 3 + args.vaults * 0.5  # after every vault is made
            procs = [multiprocessing.Process(target=vault_load, args=(srv.url, args.seconds, args.rate, start_at, out))
                     for _ in range(args.vaults)]
            greedy_out = multiprocessing.Queue()
            if args.greedy:
                procs.append(multiprocessing.Process(
                    target=greedy_load, args=(srv.url, args.seconds, args.greedy, start_at, greedy_out)))
            for proc in procs:
                proc.start()
            results = [out.get() for _ in range(args.vaults)]
            greedy = greedy_out.get() if args.greedy else None
            for proc in procs:
                proc.join()
            mem = memory(srv.proc.pid)
        finally:
            srv.stop()

    codes = collections.Counter()
    latencies = []
    for c, lat in results:
        codes.update(c)
        latencies += lat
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
    if greedy is not None:
        print(f"greedy meta token ({args.greedy} connections, same address): "
              f"{', '.join(f'{n} x {code}' for code, n in sorted(greedy.items(), key=str))}")


if __name__ == "__main__":
    main()
