"""Idle expiry, deletion and re-creation, proof of work, quotas and the audit log."""

import hashlib
import os
import sqlite3
import time
from contextlib import closing

import pytest

import server_client as sc
from server_client import CONFIG, DAY, SECRET, new_vault, unb64

def test_idle_vaults_expire_and_can_be_created_again(day_vault):
    srv, vault = day_vault
    assert vault.put("a", 1, b"1").status == 200
    _, token = vault.mint("read", ttl=10 * DAY)
    status = vault.status()
    expires = int(status.headers["x-zv-expires-at"])
    assert abs(expires - (srv.clock() + DAY)) <= 5 and status.json["expires_at"] == expires
    # Use keeps the vault: each request pushes the expiry a day ahead.
    srv.advance(DAY - 1000)
    assert vault.get("a", signer=token).status == 200
    srv.advance(DAY - 1000)
    assert vault.status().status == 200
    srv.advance(DAY + 10)
    for signer in (vault.owner, token):
        assert vault.status(signer).code == "unauthorized"
    assert vault.create().status == 201
    st = vault.status().json
    assert (st["generation"], st["tokens"], st["bytes_used"]) == (1, [], 0)
    assert vault.get("a").code == "not_found" and vault.status(token).code == "unauthorized"
    rows, head = vault.all_audit()
    actions = [r["action"] for r in rows]
    assert actions.count("vault_create") == 2 and "vault_expire" in actions
    assert actions.index("vault_expire") < len(actions) - 1
    assert sc.check_chain(rows) == (head["seq"], head["hash"])


def test_a_delete_at_a_revision_waits_for_nothing_written_since(server, age):
    vault = new_vault(server, age)
    assert vault.put("a", 1, b"1").status == 200
    seen = vault.status().json["revision"]
    assert vault.put("a", 2, b"2", if_match="1").status == 200
    delete = lambda **pre: vault.client.call(vault.owner, "DELETE", "/v1/vault", **pre)
    # A write since the revision the deleter read keeps the vault; the header is signed as any other.
    for pre, status, code in [({"if_match": str(seen)}, 412, "precondition_failed"),
                              ({"if_match": "x"}, 400, "invalid_request"),
                              ({"if_none_match": "*"}, 400, "invalid_request")]:
        reply = delete(**pre)
        assert (reply.status, reply.code) == (status, code), pre
    assert vault.get("a").status == 200
    rows, head = vault.all_audit()
    assert [r["result"] for r in rows if r["action"] == "vault_delete"] == ["refused"] * 3
    assert sc.check_chain(rows) == (head["seq"], head["hash"])
    assert delete(if_match=str(vault.status().json["revision"])).status == 200
    assert vault.status().code == "unauthorized"


def test_expire_control_needs_the_test_flag(start_server, age):
    srv = start_server(test_controls=False)
    vault = new_vault(srv, age)
    reply = srv.client().send("POST", "/v1/test/expire", sc.dumps({"vault_id": vault.id.hex()}))
    assert (reply.status, reply.code) == (404, "not_found")
    assert srv.client().send("POST", "/v1/test/clock", sc.dumps({"advance": 10})).status == 404
    assert vault.status().status == 200


CENTURY = 100 * 365 * DAY


@pytest.mark.parametrize("advance", [2**63 - 1, -2**63, CENTURY + 1, -CENTURY - 1, CENTURY, -CENTURY])
def test_clock_control_moves_at_most_a_century_either_way(server, advance):
    reply = server.client().send("POST", "/v1/test/clock", sc.dumps({"advance": advance}))
    moved = advance if abs(advance) <= CENTURY else 0
    if moved:
        assert reply.status == 200, reply
    else:
        assert (reply.status, reply.code) == (400, "invalid_request"), reply
        assert reply.json["message"] == "advance must lie within 3153600000 seconds (100 years) either way"
    # The server still answers, its clock moved by what it took and no further.
    now = server.client().send("POST", "/v1/test/clock", sc.dumps({"advance": 0})).json["now"]
    assert abs(now - (int(time.time()) + moved)) < 60


DELETED = "the owner deleted this vault; its id is never served again"


def test_a_vault_its_owner_deleted_is_never_created_again(server, age):
    vault = new_vault(server, age)
    assert vault.put("a", 1, b"1").status == 200
    _, token = vault.mint("admin")
    assert vault.client.call(vault.owner, "DELETE", "/v1/vault").status == 200
    # Only its owner's signature learns that it was deleted, not merely unknown.
    owner, by_token = vault.status(), vault.status(token)
    assert (owner.code, owner.json["message"]) == ("unauthorized", DELETED)
    assert by_token.code == "unauthorized" and by_token.json["message"] != DELETED
    assert vault.client.call(vault.owner, "DELETE", "/v1/vault").code == "unauthorized"
    again = vault.create()
    assert (again.status, again.code, again.json["message"]) == (403, "forbidden", DELETED)
    assert vault.status(token).code == "unauthorized"
    # An expired vault is not the owner's deletion: its id may be made again.
    other = new_vault(server, age)
    server.expire(other.id)
    assert other.status().json["message"] != DELETED
    assert other.create().status == 201 and other.status().status == 200


def test_a_database_from_before_deletions_were_kept_opens_and_keeps_them(start_server, age, tmp_path):
    """A database of the schema before this table: what it holds still serves, and a vault whose
    audit log ends in its owner's deletion stays deleted, while an expired one may come back."""
    data = tmp_path / "d"
    srv = start_server(data=data)
    kept, deleted, expired = (new_vault(srv, age) for _ in range(3))
    assert kept.put("a", 1, b"1").status == 200
    assert deleted.client.call(deleted.owner, "DELETE", "/v1/vault").status == 200
    srv.expire(expired.id)
    srv.stop()
    with closing(sqlite3.connect(data / "zv-server.sqlite3")) as db, db:
        db.execute("DROP TABLE deleted_vaults")
        db.execute("UPDATE meta SET value=x'01' WHERE key='schema'")
    srv = start_server(data=data)
    for vault in (kept, deleted, expired):
        vault.client = srv.client()
    assert kept.get("a").status == 200
    assert deleted.create().code == "forbidden"
    assert expired.create().status == 201
    assert kept.client.call(kept.owner, "DELETE", "/v1/vault").status == 200
    assert kept.create().code == "forbidden" and kept.status().json["message"] == DELETED
    srv.stop()
    with closing(sqlite3.connect(data / "zv-server.sqlite3")) as db:
        assert db.execute("SELECT value FROM meta WHERE key='schema'").fetchone()[0] == b"\x02"


def test_proof_of_work(start_server, age):
    srv = start_server("--pow-difficulty", "8")
    client = srv.client()
    vault = sc.Vault(client, age)
    assert vault.create().code == "invalid_proof_of_work"
    assert client.call(None, "POST", "/v1/challenges", {"purpose": "other"}).code == "invalid_request"
    ch = client.call(None, "POST", "/v1/challenges", {"purpose": "create_vault"}).json
    assert ch["difficulty"] == 8 and ch["expires_at"] > srv.clock()
    nonce = sc.solve(ch["challenge"], 8)
    wrong = next(n for n in range(nonce + 1, nonce + 10 ** 6)
                 if sc.leading_zero_bits(sc.pow_hash(ch["challenge"], n)) < 8)
    assert vault.create(ch["challenge"], wrong).code == "invalid_proof_of_work"
    forged = ch["challenge"][:-2] + ("A" if ch["challenge"][-2] != "A" else "B") + ch["challenge"][-1]
    assert vault.create(forged, sc.solve(forged, 8)).code == "invalid_proof_of_work"
    assert vault.create(ch["challenge"], nonce).status == 201
    other = sc.Vault(client, age)
    assert other.create(ch["challenge"], nonce).code == "challenge_reused"
    late = client.call(None, "POST", "/v1/challenges", {"purpose": "create_vault"}).json
    srv.advance(late["expires_at"] - srv.clock() + 1)
    assert other.create(late["challenge"], sc.solve(late["challenge"], 8)).code == "challenge_expired"


def test_revoked_tokens_leave_their_allow_lists_behind_in_no_file(start_server, age, tmp_path):
    """Minting and revoking, by the owner or by a leak report, with long sealed names: what stays of
    each revoked token is small, whatever its list was."""
    srv = start_server(data=tmp_path / "d")
    vault = new_vault(srv, age)
    names = [vault.keys.index(SECRET, f"n{i}") for i in range(200)]
    cycles, names_size = 24, 64 * 1024

    def by_owner(token):
        return vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{token.token_id.hex()}")

    def by_report(token):
        ts = srv.clock()
        sig = token.key.sign(sc.report_input(token.token_id, ts))
        return vault.client.call(None, "POST", "/v1/tokens/report",
                                 {"token_id": token.token_id.hex(), "ts": ts, "sig": sc.b64(sig)})

    for i in range(cycles):
        reply, token = vault.mint("read", allow_list=names, allow_names=os.urandom(names_size))
        assert reply.status == 201, reply
        revoked = (by_owner, by_report)[i % 2](token)
        assert revoked.json == {"revoked": [token.token_id.hex()]}
        assert vault.status(token).code == "unauthorized"
    srv.stop()
    with closing(sqlite3.connect(tmp_path / "d" / "zv-server.sqlite3")) as db:
        page = db.execute("PRAGMA page_size").fetchone()[0]
        used = (db.execute("PRAGMA page_count").fetchone()[0] - db.execute("PRAGMA freelist_count").fetchone()[0])
    assert used * page < cycles * names_size / 4, used * page

def test_quotas(start_server, age):
    srv = start_server("--max-names", "2", "--max-value-bytes", "100", "--max-versions", "3", "--max-tokens", "1",
                       "--max-configs", "1", "--max-config-bytes", "200", "--max-vault-bytes", "2500",
                       "--max-token-ttl-days", "2")
    vault = new_vault(srv, age)
    assert vault.put("a", 1, b"x" * 100).status == 200
    assert vault.put("big", 1, b"x" * 400).code == "value_too_large"
    assert vault.put("b", 1, b"b").status == 200
    assert vault.put("c", 1, b"c").code == "name_quota_exceeded"
    assert vault.delete("b", 2).status == 200
    assert vault.put("c", 1, b"c").status == 200  # a deleted name frees its place

    for v in range(2, 6):
        assert vault.put("a", v, b"a").status == 200
    h = vault.keys.index(SECRET, "a").hex()
    history = vault.client.call(vault.owner, "GET", f"/v1/secrets/{h}/versions").json["versions"]
    assert [e["version"] for e in history] == [3, 4, 5]
    assert vault.get("a", version=2).code == "not_found"

    assert vault.put("k", 1, b"k", kind=CONFIG).status == 200
    assert vault.put("l", 1, b"l", kind=CONFIG).code == "config_quota_exceeded"
    assert vault.put("k", 2, b"x" * 800, kind=CONFIG).code == "config_too_large"

    reply, first = vault.mint("read")
    assert reply.status == 201
    assert vault.mint("read")[0].code == "token_quota_exceeded"
    assert vault.mint("read", ttl=3 * DAY)[0].code == "ttl_too_long"
    assert vault.client.call(vault.owner, "DELETE", f"/v1/tokens/{first.token_id.hex()}").status == 200
    assert vault.mint("read")[0].status == 201

    # Room runs out before the versions do: each name keeps three.
    used = vault.status().json["bytes_used"]
    codes = []
    for version in range(6, 12):
        codes.append(vault.put("c", version - 4, b"y" * 100).code)
        if codes[-1] is not None:
            break
    assert codes[-1] == "vault_quota_exceeded", codes
    assert used < vault.status().json["bytes_used"] <= 2500
    assert vault.delete("a", 6).status == 200  # deleting is never refused for room
