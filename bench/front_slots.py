#!/usr/bin/env python3
"""Honest requests served while attackers hold every connection slot of a zv-server.

Starts its own server for each attack, lets attackers from many loopback addresses
(127.0.x.y) fill every slot in one way, then makes 10 honest signed reads from an address of
their own and prints how many were served (200), right away and again after a while:

  slow heads      a request head that never ends (the front's oldest rule)
  refused body    a 70-byte head announcing a 16 MiB body, refused at once, body never sent
  body never sent an unsigned POST /v1/challenges announcing 16 KiB, body never sent
                  (at --max-connections 64)

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/front_slots.py [--later 30]
"""
import argparse
import pathlib
import resource
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "py"))
import server_client as sc  # noqa: E402  (the tests' independent client of the server)

SECRET = b"/v1/secrets/" + b"ab" * 32
ATTACKS = [
    # name, server flags, addresses x connections, the bytes each connection sends
    ("slow heads", [], (64, 64), b"GET /v1/capabilities HTTP/1.1\r\nX"),
    ("refused body", [], (64, 64), b"PUT " + SECRET + b" HTTP/1.1\r\nHost: zv\r\nContent-Length: 16777216\r\n\r\n"),
    ("body never sent", ["--max-connections", "64"], (16, 8),
     b"POST /v1/challenges HTTP/1.1\r\nHost: zv\r\nContent-Length: 16384\r\n\r\n"),
]


def run(name, flags, shape, opening, later):
    with tempfile.TemporaryDirectory(prefix="zv-slots-") as tmp:
        srv = sc.Server(pathlib.Path(tmp) / "data", *flags, test_controls=False).start()
        held = []
        try:
            vault = sc.Vault(srv.client(), sc.AgeKey())
            assert vault.create().status == 201
            assert vault.put("k", 1, b"v").status == 200
            addresses, per = shape
            held = sc.hold(srv, "127.0.100", addresses * per, per, opening)
            time.sleep(0.5)
            began = time.monotonic()
            now = sc.served(srv, vault, "127.0.200.1")
            took = time.monotonic() - began
            time.sleep(later)
            after = sc.served(srv, vault, "127.0.200.1")
            print(f"{name:16} {len(held):5} attacking connections: {now}/10 served at once ({took:.1f} s), "
                  f"{after}/10 after {later} s")
        finally:
            for s in held:
                s.close()
            srv.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--later", type=int, default=30, help="seconds before the second round of honest reads")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    for name, flags, shape, opening in ATTACKS:
        run(name, flags, shape, opening, args.later)


if __name__ == "__main__":
    main()
