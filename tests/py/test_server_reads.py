"""Record reads by callers the server has seen before: every change to the caller or the vault
counts at once, and every answered read is in the audit log, across a kill too."""

import hashlib
import threading
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import server_client as sc
from server_client import DAY, SECRET, new_vault, unb64

def test_reads_follow_changes_to_a_known_caller(day_vault, age):
    srv, vault = day_vault
    assert vault.put("a", 1, b"one").status == 200
    _, kept = vault.mint("read", ttl=10 * DAY)
    _, dropped = vault.mint("read", ttl=10 * DAY)
    _, short = vault.mint("read", ttl=100)
    for signer in (vault.owner, kept, dropped, short):
        first = vault.get("a", signer=signer)
        assert age.open(unb64(first.json["value_ct"])) == b"one" and "x-zv-expires-at" in first.headers

    # The same request again, or a request in a known caller's name with another key.
    h = vault.keys.index(SECRET, "a").hex()
    headers = vault.client.signed_headers(kept, "GET", f"/v1/secrets/{h}", None)
    assert vault.client.send("GET", f"/v1/secrets/{h}", None, headers).status == 200
    assert vault.client.send("GET", f"/v1/secrets/{h}", None, headers).code == "unauthorized"
    forged = sc.Signer(vault.id, Ed25519PrivateKey.generate(), kept.token_id)
    assert vault.get("a", signer=forged).code == "unauthorized"
    assert vault.get("a", signer=sc.Signer(vault.id, Ed25519PrivateKey.generate())).code == "unauthorized"

    assert vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{dropped.token_id.hex()}").status == 200
    srv.advance(101)
    cases = [(dropped, 401, "unauthorized"), (short, 401, "token_expired"), (kept, 200, None)]
    for signer, status, code in cases:
        reply = vault.get("a", signer=signer)
        assert (reply.status, reply.code) == (status, code), reply
        assert ("value_ct" in (reply.json or {})) == (status == 200)

    # A new version is what the next read gets; the read's row names it and hashes its value.
    value = age.seal(b"two")
    assert vault.write(SECRET, "a", 2, None, value_ct=value, if_match="1").status == 200
    assert unb64(vault.get("a", signer=kept).json["value_ct"]) == value
    rows, head = vault.all_audit()
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
    last = [r for r in rows if r["action"] == "secret_read"][-1]
    assert (last["result"], last["version"]) == ("ok", 2)
    assert last["ct_hash"] == hashlib.sha256(value).hexdigest()
    assert last["actor"] == {"kind": "token", "id": kept.token_id.hex()}

    # An idle vault is gone for a caller known before, and so are its records once re-created.
    srv.advance(DAY + 10)
    for signer in (vault.owner, kept):
        assert vault.get("a", signer=signer).code == "unauthorized"
    assert vault.create().status == 201
    assert vault.get("a").code == "not_found"
    assert vault.get("a", signer=kept).code == "unauthorized"


def test_answered_reads_survive_a_kill(start_server, age, tmp_path):
    data = tmp_path / "killed"
    srv = start_server(*sc.UNLIMITED, data=data)
    vault = new_vault(srv, age)
    names = ["a", "b", "c"]
    for name in names:
        assert vault.put(name, 1, name.encode()).status == 200
    answered = {vault.keys.index(SECRET, n).hex(): 0 for n in names}
    lock, dying, errors = threading.Lock(), threading.Event(), []

    def reader(k):
        client = srv.client()
        i = k
        try:
            while not dying.is_set():
                name = names[i % len(names)]
                i += 1
                h = vault.keys.index(SECRET, name).hex()
                reply = client.call(vault.owner, "GET", f"/v1/secrets/{h}")
                assert reply.status == 200, reply
                with lock:
                    answered[h] += 1
        except (ConnectionError, OSError):
            if not dying.is_set():
                errors.append("a connection failed before the kill")
        except AssertionError as e:
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    with lock:
        dying.set()
        srv.kill()
        seen = dict(answered)
    for t in threads:
        t.join()
    assert not errors, errors
    assert sum(seen.values()) > len(names)

    again = start_server(*sc.UNLIMITED, data=data)
    vault.client = again.client()
    rows, head = vault.all_audit()
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
    logged = {h: 0 for h in answered}
    for r in rows:
        if r["action"] == "secret_read" and r["result"] == "ok":
            logged[r["name_hmac"]] += 1
    # A read may be logged and its reply lost in the kill, never the other way round.
    for h, count in seen.items():
        assert logged[h] >= count, (h, logged[h], count)


def test_reads_racing_writes_a_revocation_and_a_stop(start_server, age, tmp_path):
    data = tmp_path / "stopped"
    srv = start_server(*sc.UNLIMITED, data=data)
    vault = new_vault(srv, age)
    values = {1: age.seal_fast(b"v1")}
    assert vault.put("a", 1, None, value_ct=values[1]).status == 200
    _, token = vault.mint("read")
    h = vault.keys.index(SECRET, "a").hex()
    lock, dying, revoked, errors = threading.Lock(), threading.Event(), threading.Event(), []
    answered = []  # (actor, version, sha256 of the value) of each answered read

    def reader(signer, actor):
        client = srv.client()
        try:
            while not dying.is_set():
                after_revoke = revoked.is_set()
                reply = client.call(signer, "GET", f"/v1/secrets/{h}")
                if reply.status == 200:
                    assert not (after_revoke and actor == "token"), "a revoked token read a value"
                    body = reply.json
                    with lock:
                        answered.append((actor, body["version"], hashlib.sha256(unb64(body["value_ct"])).hexdigest()))
                else:
                    assert actor == "token" and reply.code == "unauthorized", reply
        except (ConnectionError, OSError):
            if not dying.is_set():
                errors.append("a connection failed before the stop")
        except AssertionError as e:
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(s, a))
               for s, a in [(vault.owner, "owner"), (vault.owner, "owner"), (token, "token"), (token, "token")]]
    for t in threads:
        t.start()
    for version in range(2, 8):
        values[version] = age.seal_fast(b"v%d" % version)
        assert vault.put("a", version, None, value_ct=values[version]).status == 200
        if version == 4:
            assert vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{token.token_id.hex()}").status == 200
            revoked.set()
    time.sleep(0.3)
    # A stop with reads in flight finishes them and exits cleanly.
    dying.set()
    srv.proc.terminate()
    assert srv.proc.wait(timeout=20) == 0
    for t in threads:
        t.join()
    assert not errors, errors
    with lock:
        seen = list(answered)
    assert any(a == "token" for a, _, _ in seen) and any(a == "owner" for a, _, _ in seen)

    again = start_server(*sc.UNLIMITED, data=data)
    vault.client = again.client()
    rows, head = vault.all_audit()
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
    hashes = {v: hashlib.sha256(ct).hexdigest() for v, ct in values.items()}
    revoke_seq = next(r["seq"] for r in rows if r["action"] == "token_revoke")
    logged = {}
    for r in rows:
        if r["action"] == "secret_read" and r["result"] == "ok":
            who = "owner" if r["actor"]["kind"] == "owner" else "token"
            # Each logged read names a stored version and its value; none by the token after its revocation.
            assert r["ct_hash"] == hashes[r["version"]], r
            assert not (who == "token" and r["seq"] > revoke_seq), r
            logged[(who, r["version"], r["ct_hash"])] = logged.get((who, r["version"], r["ct_hash"]), 0) + 1
    counts = {}
    for key in seen:
        counts[key] = counts.get(key, 0) + 1
    for key, n in counts.items():
        assert logged.get(key, 0) >= n, (key, logged.get(key, 0), n)
