"""Concurrent writers and a killed server: no acknowledged write is lost, no history forks."""

import hashlib
import threading
import time

import server_client as sc
from server_client import SECRET, new_vault

WRITERS = 8


class Writer:
    """Writes versions of names with the precondition it last read, retrying when it loses a race.
    Every version the server acknowledges is noted with the hash of its value."""

    def __init__(self, vault, names, writes, stop=None, dying=None):
        self.vault = vault
        self.names = names
        self.writes = writes
        self.stop = stop or threading.Event()
        self.dying = dying or threading.Event()  # the server is being killed: connections may fail
        self.acked = []  # (name, version, value hash)
        self.error = None

    def current(self, name):
        h = self.vault.keys.index(SECRET, name).hex()
        reply = self.vault.client.call(self.vault.owner, "GET", f"/v1/secrets/{h}/versions")
        if reply.code == "not_found":
            return 0
        return reply.json["versions"][-1]["version"]

    def run(self):
        try:
            for i in range(self.writes):
                name = self.names[i % len(self.names)]
                while not self.stop.is_set():
                    latest = self.current(name)
                    value_ct = self.vault.age.seal_fast(f"{name}-{i}-{time.monotonic_ns()}".encode())
                    pre = {"if_match": str(latest)} if latest else {"if_none_match": "*"}
                    reply = self.vault.write(SECRET, name, latest + 1, None, value_ct=value_ct, **pre)
                    if reply.status == 200:
                        assert reply.json == {"version": latest + 1}
                        self.acked.append((name, latest + 1, hashlib.sha256(value_ct).hexdigest()))
                        break
                    assert reply.code in ("precondition_failed", "version_mismatch"), reply
                if self.stop.is_set():
                    return
        except (ConnectionError, OSError) as e:
            if not self.dying.is_set():
                self.error = e
        except AssertionError as e:
            self.error = e


def run_writers(writers):
    threads = [threading.Thread(target=w.run) for w in writers]
    for t in threads:
        t.start()
    return threads


def history(vault, name):
    h = vault.keys.index(SECRET, name).hex()
    return vault.client.call(vault.owner, "GET", f"/v1/secrets/{h}/versions").json["versions"]


def check_acknowledged(vault, writers):
    acked = [a for w in writers for a in w.acked]
    by_name = {}
    for name, version, digest in acked:
        assert (name, version) not in by_name, f"version {version} of {name} acknowledged twice: a fork"
        by_name[(name, version)] = digest
    for name in {n for n, _ in by_name}:
        stored = {v["version"]: v["value_ct_hash"] for v in history(vault, name)}
        assert sorted(stored) == list(range(1, len(stored) + 1)), f"{name} has gaps"
        for (n, version), digest in by_name.items():
            if n == name:
                assert stored.get(version) == digest, f"{name} lost acknowledged version {version}"
    return len(acked)


def test_writers_on_one_name_lose_nothing(start_server, age):
    srv = start_server(*sc.UNLIMITED, "--max-versions", "1000")
    vault = new_vault(srv, age)
    writers = [Writer(clone(vault, srv), ["shared"], 12) for _ in range(WRITERS)]
    for t in run_writers(writers):
        t.join()
    assert all(w.error is None for w in writers), [w.error for w in writers]
    total = check_acknowledged(vault, writers)
    assert total == WRITERS * 12
    assert [v["version"] for v in history(vault, "shared")] == list(range(1, total + 1))


def test_writers_on_many_names_lose_nothing(start_server, age):
    srv = start_server(*sc.UNLIMITED, "--max-versions", "1000")
    vault = new_vault(srv, age)
    names = [f"n{i}" for i in range(12)]
    writers = [Writer(clone(vault, srv), names[i:] + names[:i], 20) for i in range(WRITERS)]
    for t in run_writers(writers):
        t.join()
    assert all(w.error is None for w in writers), [w.error for w in writers]
    assert check_acknowledged(vault, writers) == WRITERS * 20


def test_killed_server_keeps_every_acknowledged_write(start_server, age, tmp_path):
    data = tmp_path / "killed"
    srv = start_server(*sc.UNLIMITED, "--max-versions", "1000", data=data)
    vault = new_vault(srv, age)
    stop, dying = threading.Event(), threading.Event()
    writers = [Writer(clone(vault, srv), [f"k{i}", "shared"], 10 ** 6, stop, dying) for i in range(WRITERS)]
    threads = run_writers(writers)
    time.sleep(1.5)
    dying.set()
    srv.kill()
    stop.set()
    for t in threads:
        t.join()
    assert all(w.error is None for w in writers), [w.error for w in writers]
    assert sum(len(w.acked) for w in writers) > WRITERS

    again = start_server(*sc.UNLIMITED, "--max-versions", "1000", data=data)
    vault.client = again.client()
    for w in writers:
        w.vault.client = vault.client
    check_acknowledged(vault, writers)
    rows, head = vault.all_audit()
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
    # The server goes on where it stopped.
    latest = history(vault, "shared")[-1]["version"]
    assert vault.put("shared", latest + 1, b"after").status == 200


def clone(vault, srv):
    """Another writer with the same owner keys and its own connection."""
    other = sc.Vault.__new__(sc.Vault)
    other.__dict__.update(vault.__dict__)
    other.client = srv.client()
    return other
