#!/usr/bin/env python3
"""Back-to-back whole reads on one token under the server's default rate limits.

Starts its own zv-server on loopback with its default limits, makes a vault with 100 secrets,
mints one read token, then runs `zv export` ten times in a row (as a CI fan-out of ten jobs on one
token would) and prints the time of each and in all.

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/token_fanout.py [--runs N] [--secrets N]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from bench_support import program
from cli_reads import DROP, make_vault, start_server


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--secrets", type=int, default=100)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="zv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "home").mkdir()
        proc, url = start_server(tmp / "data", limits=[])
        try:
            token = make_vault(tmp / "home", url, args.secrets)
            env = {k: v for k, v in os.environ.items() if k not in DROP}
            env.update(ZV_HOME=str(tmp / "home"), ZV_CREDENTIAL_STORE="file", ZV_TOKEN=token, ZV_SERVER=url)
            argv = [program("zv"), "export", "--format", "dotenv"]
            took, waits = [], 0
            start = time.perf_counter()
            for _ in range(args.runs):
                t = time.perf_counter()
                r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env)
                took.append(time.perf_counter() - t)
                if r.returncode != 0:
                    sys.exit(f"zv export failed: {r.stderr.decode()}")
                waits += r.stderr.decode().count("slow down")
            total = time.perf_counter() - start
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    print(f"{args.runs} back-to-back `zv export`s of {args.secrets} secrets on one read token, default limits "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
    print("each (s): " + " ".join(f"{t:.2f}" for t in took))
    print(f"in all: {total:.2f} s; runs told to slow down: {waits}")


if __name__ == "__main__":
    main()
