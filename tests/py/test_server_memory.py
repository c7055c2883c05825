"""zv-server's resident memory, read from /proc once a load has gone: what large bodies took comes
back, however many loops served them."""

import os
import threading
import time

import pytest

import server_client as sc
from server_client import connect, new_vault

MiB = 1024 * 1024


def whole_forged_rotation(srv, vault, source, length):
    """A rotation in `vault`'s owner's name sent in full with a garbage signature: the server reads
    all of it before the signature can be checked. The status it answers."""
    forged = sc.Signer(vault.id, sc.Ed25519PrivateKey.generate())
    auth = forged.header(int(time.time()), os.urandom(16), os.urandom(64))
    s = connect(srv, source, timeout=60)
    try:
        s.sendall(b"POST /v1/vault/rotations HTTP/1.1\r\nHost: zv\r\nAuthorization: %s\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (auth.encode(), length))
        s.sendall(b" " * length)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        return int(got.split(b" ", 2)[1])
    finally:
        s.close()


@pytest.mark.parametrize("threads", ["4", "64"])
def test_memory_of_large_bodies_comes_back_once_they_are_gone(start_server, age, threads):
    srv = start_server("--threads", threads)
    if srv.sanitized():
        pytest.skip("a sanitizer build holds freed memory back")
    owners = []
    for i in range(4):
        vault = sc.Vault(srv.client(f"127.0.70.{i + 1}"), age)
        assert vault.create().status == 201
        assert vault.put("k", 1, b"v").status == 200  # each owner has signed from its address
        owners.append(vault)
    before = srv.rss()
    # Six rounds of four 12 MiB bodies at once, each landing on whichever loop takes it.
    peak = before
    for _ in range(6):
        statuses = [None] * 4

        def send(i):
            statuses[i] = whole_forged_rotation(srv, owners[i], f"127.0.70.{i + 1}", 12 * MiB)

        senders = [threading.Thread(target=send, args=(i,)) for i in range(4)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        assert statuses == [401] * 4
        peak = max(peak, srv.rss())
    # What the server held for them goes back to the system, not only to its allocator.
    deadline = time.monotonic() + 15
    while (after := srv.rss()) - before >= 24 * MiB and time.monotonic() < deadline:
        time.sleep(0.2)
    print(f"{threads} loops: {before / MiB:.0f} MiB before, {peak / MiB:.0f} MiB at most between rounds, "
          f"{after / MiB:.0f} MiB after")
    assert after - before < 24 * MiB
