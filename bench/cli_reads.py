#!/usr/bin/env python3
"""Reading many secrets against reading one, and reading one against starting the interpreter.

Starts its own zv-server on loopback, makes a vault with 100 secrets, mints a read token, then
times whole processes side by side, interleaved round by round, and prints the medians and their
ratios:
  - `zv run -- true`, `zv export` and a Python `Vault.load_items()` (100 secrets) against one `zv get`;
  - one `zv get` against `python -c "import zemlar_vault._native"`.

Run it with the project's interpreter after scripts/build.sh:
  .venv/bin/python bench/cli_reads.py [--rounds N] [--secrets N]
"""
import argparse
import os
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import program

DROP = ("ZV_HOME", "XDG_CONFIG_HOME", "ZV_ENV", "ZV_TOKEN", "ZV_SERVER", "NO_COLOR")


# The rate limits are off: the timed rounds send far more requests a second than one user would.
UNLIMITED = ["--requests-per-credential", "0", "--requests-per-address", "0", "--audit-rows-per-credential", "0"]


def start_server(data, limits=UNLIMITED):
    proc = subprocess.Popen([program("zv-server"), "--listen", "127.0.0.1:0", "--data", str(data), *limits],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    m = re.search(r"http://127\.0\.0\.1:\d+", line)
    if not m:
        proc.kill()
        sys.exit(f"zv-server did not start: {line!r}")
    return proc, m.group(0)


def make_vault(home, url, count):
    """A vault with `count` secrets; returns a read token."""
    env = {k: v for k, v in os.environ.items() if k not in DROP}
    env.update(ZV_HOME=str(home), ZV_CREDENTIAL_STORE="file")
    zv = program("zv")

    def run(*args, stdin=""):
        r = subprocess.run([zv, *args], input=stdin, capture_output=True, text=True, env=env, cwd=home)
        if r.returncode != 0:
            sys.exit(f"zv {' '.join(args)} failed: {r.stderr}")
        return r.stdout

    run("init", "bench", "--server", url, "--kit", str(home / "bench.zvkit"), stdin="saved\n")
    run("env", "add", "bench/dev")
    admin = run("--env", "bench/dev", "token", "mint", "--scope", "admin", "--ttl", "1h").split()[0]
    reader = run("--env", "bench/dev", "token", "mint", "--scope", "read", "--ttl", "1h").split()[0]
    from zemlar_vault import Vault
    writer = Vault(admin, url)
    for i in range(count):
        writer.set(f"SECRET_{i:03d}", f"value number {i} ".encode() * 4)
    return reader


def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(argv, env):
    """Wall time and the process's own CPU time (user and system)."""
    cpu = cpu_of_children()
    start = time.perf_counter()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    took = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{argv} failed: {r.stderr.decode()}")
    return took, cpu_of_children() - cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--secrets", type=int, default=100)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="zv-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "home").mkdir()
        proc, url = start_server(tmp / "data")
        try:
            token = make_vault(tmp / "home", url, args.secrets)
            env = {k: v for k, v in os.environ.items() if k not in DROP}
            env.update(ZV_HOME=str(tmp / "home"), ZV_CREDENTIAL_STORE="file", ZV_TOKEN=token, ZV_SERVER=url)
            zv, py = program("zv"), sys.executable
            load = "import os; from zemlar_vault import Vault; Vault(os.environ['ZV_TOKEN'], os.environ['ZV_SERVER']).load_items()"
            runs = {
                "python -c 'import zemlar_vault._native'": [py, "-c", "import zemlar_vault._native"],
                "zv get (1 secret)": [zv, "get", "SECRET_042"],
                f"zv run -- true ({args.secrets} secrets)": [zv, "run", "--", "true"],
                f"zv export ({args.secrets} secrets)": [zv, "export", "--format", "dotenv"],
                f"Vault.load_items() ({args.secrets} secrets)": [py, "-c", load],
            }
            for argv in runs.values():  # warm the caches once
                timed(argv, env)
            times = {name: [] for name in runs}
            cpus = {name: [] for name in runs}
            for _ in range(args.rounds):
                for name, argv in runs.items():
                    took, cpu = timed(argv, env)
                    times[name].append(took)
                    cpus[name].append(cpu)
        finally:
            proc.terminate()
            proc.wait(timeout=10)

    med = {name: statistics.median(t) * 1000 for name, t in times.items()}
    cpu = {name: statistics.median(t) * 1000 for name, t in cpus.items()}
    print(f"medians of {args.rounds} interleaved rounds, {args.secrets} secrets, one zv-server on loopback "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
    for name, ms in med.items():
        print(f"  {name:<40} {ms:8.1f} ms   (the process's CPU {cpu[name]:6.1f} ms)")
    names = list(runs)
    base, get = med[names[0]], med[names[1]]
    print("ratios")
    for name in names[2:]:
        print(f"  {name:<40} / zv get  = {med[name] / get:5.2f}  (goal <= 1.30)")
    print(f"  {'zv get':<40} / import  = {get / base:5.2f}  (goal <= 1.30)")


if __name__ == "__main__":
    main()
