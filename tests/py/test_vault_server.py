"""Vault handles and the token-scoped vault against a real zv-server, driven through vault_tool.

What the handles write is checked with this suite's own cryptography (keys_oracle, the age CLI,
`cryptography`, `blake3`); what the server keeps is read back over raw HTTP."""
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import keys_oracle as ko
import server_client as sc
import support

SCOPES = ["meta", "append", "read", "admin", "config", "config-write"]


def run(srv, *steps):
    """Runs the steps in one vault_tool process; one result per step."""
    proc = subprocess.run([str(support.tool_path("vault_tool")), srv.url], input=json.dumps(list(steps)).encode(),
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr.decode()
    lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert len(lines) == len(steps), proc.stderr.decode()
    return lines


def ok(line):
    assert "ok" in line, line
    return line["ok"]


def err(line):
    assert "error" in line, line
    return line["error"]


def new_node():
    return os.urandom(32)


def owner_signer(node):
    keys = ko.owner_keys(node)
    return sc.Signer(keys["vault"], Ed25519PrivateKey.from_private_bytes(keys["sign_seed"])), keys


def opened(node, name="o"):
    return [{"op": "create", "node": node.hex()}, {"op": "open_owner", "node": node.hex(), "as": name}]


def test_every_scope_has_the_rights_of_its_bundle(server):
    node = new_node()
    steps = opened(node) + [
        {"op": "set", "h": "o", "name": "db", "value": "pw"},
        {"op": "config_set", "h": "o", "name": "app", "body": "port = 1"},
    ] + [{"op": "mint", "h": "o", "scope": s} for s in SCOPES]
    out = run(server, *steps)
    assert ok(out[0]) is True
    assert ok(out[1])["vault_id"] == ko.owner_keys(node)["vault"].hex()
    tokens = [ok(line)["token"] for line in out[4:]]
    # read a secret, read a config, write a secret, write a config
    rights = {"meta": (0, 0, 0, 0), "append": (0, 0, 1, 1), "read": (1, 1, 0, 0), "admin": (1, 1, 1, 1),
              "config": (0, 1, 0, 0), "config-write": (0, 1, 0, 1)}
    for scope, token in zip(SCOPES, tokens):
        got = run(server, {"op": "open_token", "token": token, "as": "t"},
                  {"op": "get", "h": "t", "name": "db"},
                  {"op": "config_get", "h": "t", "name": "app"},
                  {"op": "set", "h": "t", "name": "new-" + scope, "value": "x"},
                  {"op": "config_set", "h": "t", "name": "cfg-" + scope, "body": "a = 1"},
                  {"op": "ls", "h": "t"})
        assert ok(got[0])["scope"] == scope
        assert tuple(int("ok" in line) for line in got[1:5]) == rights[scope], (scope, got)
        for line in got[1:5]:
            if "error" in line:
                assert err(line)["code"] == "forbidden" and err(line)["message"].startswith("the token's vault: ")
        if rights[scope][0]:
            assert ok(got[1]) == {"name": "db", "value": "pw", "version": 1}
        assert "db" in [e["name"] for e in ok(got[5])]  # every scope lists names


def test_written_records_check_out_with_independent_cryptography(server):
    node = new_node()
    out = run(server, *opened(node), {"op": "set", "h": "o", "name": "db", "value": "s3cret"},
              {"op": "config_set", "h": "o", "name": "app", "body": "{\"a\": 1}", "format": "json"},
              {"op": "dump", "h": "o"})
    dump = ok(out[-1])
    signer, keys = owner_signer(node)
    vault = keys["vault"]
    assert dump["vault_id"] == vault.hex() and dump["owner_sign_pub"] == keys["sign_pub"].hex()
    descriptor = bytes.fromhex(dump["descriptor"])
    status = server.client().call(signer, "GET", "/v1/vault").json
    assert sc.unb64(status["descriptor"]["descriptor"]) == descriptor
    ko.ed_verify(keys["sign_pub"], ko.frame("zv/v1/descriptor", descriptor), sc.unb64(status["descriptor"]["sig"]))
    writers = {1: descriptor[85:117], 2: descriptor[117:149]}
    box = {1: bytes.fromhex(dump["secret_key"]), 2: bytes.fromhex(dump["config_key"])}
    name_key = bytes.fromhex(dump["name_key"])
    for kind, name, value, fmt, base in ((1, b"db", b"s3cret", 0, "/v1/secrets"),
                                         (2, b"app", b"{\"a\": 1}", 2, "/v1/configs")):
        index = ko.name_index(name_key, kind, name)
        rec = server.client().call(signer, "GET", f"{base}/{index.hex()}").json
        assert rec["name_hmac"] == index.hex() and rec["version"] == 1 and rec["generation"] == 1
        value_ct, name_ct = sc.unb64(rec["value_ct"]), sc.unb64(rec["name_ct"])
        ko.ed_verify(writers[kind], ko.record_message(vault, 1, kind, index, 1, rec["written_at"], value_ct, name_ct),
                     sc.unb64(rec["sig"]))
        with tempfile.NamedTemporaryFile("w", delete=False) as identity:
            identity.write(ko.age_identity(box[kind]) + "\n")
        try:
            plain = subprocess.run(["age", "-d", "-i", identity.name], input=value_ct, capture_output=True,
                                   check=True).stdout
        finally:
            os.unlink(identity.name)
        assert plain == ko.envelope(kind, fmt, vault, 1, 1, rec["written_at"], name, value)


def test_optimistic_writes_meet_each_other(server):
    node = new_node()
    out = run(server, *opened(node), {"op": "open_owner", "node": node.hex(), "as": "p"},
              {"op": "set", "h": "o", "name": "db", "value": "1"},
              {"op": "set_expecting", "h": "p", "name": "db", "value": "x", "expected": None},
              {"op": "set_expecting", "h": "p", "name": "db", "value": "2", "expected": 1},
              {"op": "set_expecting", "h": "o", "name": "db", "value": "x", "expected": 1},
              {"op": "rm", "h": "o", "name": "db"},
              {"op": "rm", "h": "p", "name": "db"},
              {"op": "rm", "h": "p", "name": "never"},
              {"op": "set_expecting", "h": "p", "name": "db", "value": "4", "expected": None},
              {"op": "get", "h": "o", "name": "db", "version": 2},
              {"op": "config_set", "h": "o", "name": "app", "body": "a = 1", "expect": "new"},
              {"op": "config_set", "h": "p", "name": "app", "body": "a = 2", "expect": "new"},
              {"op": "config_set", "h": "p", "name": "app", "body": "a = 2", "expect": 1},
              {"op": "config_set", "h": "o", "name": "app", "body": "key = \"0x" + "ab" * 32 + "\""},
              {"op": "history", "h": "p", "name": "db"})
    assert ok(out[3]) == 1
    assert err(out[4]) == {"code": "conflict", "kind": "conflict",
                           "message": "db changed on the server: expected no existing record, the server has "
                                      "version 1; nothing was overwritten"}
    assert ok(out[5]) == 2
    assert err(out[6])["message"] == ("db changed on the server: expected version 1, the server has version 2; "
                                      "nothing was overwritten")
    assert ok(out[7]) == 3
    assert err(out[8])["message"] == "acme/dev: db is already deleted (version 3)"
    assert err(out[9]) == {"code": "not_found", "kind": "not_found", "message": "acme/dev: no secret named never"}
    assert ok(out[10]) == 4
    assert ok(out[11])["value"] == "2"
    assert ok(out[12]) == 1
    assert err(out[13])["code"] == "conflict"
    assert ok(out[14]) == 2
    assert err(out[15])["code"] == "credential_literal"
    assert [(h["version"], h["tombstone"]) for h in ok(out[16])] == [(1, False), (2, False), (3, True), (4, False)]


def test_a_server_restored_from_an_old_copy_is_caught(start_server, tmp_path):
    data, old = tmp_path / "data", tmp_path / "old"
    node = new_node()
    srv = start_server(data=data)
    ok(run(srv, *opened(node), {"op": "set", "h": "o", "name": "db", "value": "1"})[2])
    srv.stop()
    shutil.copytree(data, old)
    srv.start()
    out = run(srv, {"op": "open_owner", "node": node.hex(), "as": "o"},
              {"op": "set", "h": "o", "name": "db", "value": "2"}, {"op": "pins", "h": "o"},
              {"op": "rotate", "h": "o"}, {"op": "open_owner", "node": node.hex(), "as": "n"},
              {"op": "pins", "h": "n"})
    versions_seen, rotated_seen = ok(out[2]), ok(out[5])
    assert ok(out[3]) == 2 and rotated_seen["descriptor"]["generation"] == 2
    srv.stop()
    stale = start_server(data=old)
    out = run(stale, {"op": "open_owner", "node": node.hex(), "as": "o"},
              {"op": "set_pins", "h": "o", "pins": versions_seen}, {"op": "get", "h": "o", "name": "db"},
              {"op": "set_pins", "h": "o", "pins": rotated_seen})
    ok(out[1])
    assert err(out[2]) == {"code": "version_rollback", "kind": "integrity",
                           "message": "acme/dev: integrity check failed: version rollback: this client saw version 2, "
                                      "the server now shows 1"}
    assert err(out[3])["message"] == ("acme/dev: integrity check failed: generation rollback: this client saw "
                                      "generation 2, the server now shows 1")


def test_a_name_the_server_lost_is_not_taken_for_absent(start_server, tmp_path):
    data = tmp_path / "data"
    node = new_node()
    srv = start_server(data=data)
    out = run(srv, *opened(node), {"op": "set", "h": "o", "name": "db", "value": "1"}, {"op": "pins", "h": "o"})
    seen = ok(out[3])
    srv.stop()
    # The row goes as a damaged or rolled-back store would lose it; the file itself stays sound.
    with sqlite3.connect(data / "zv-server.sqlite3") as conn:
        conn.execute("DELETE FROM records")
    conn.close()
    srv.start()
    out = run(srv, {"op": "open_owner", "node": node.hex(), "as": "o"}, {"op": "set_pins", "h": "o", "pins": seen},
              {"op": "get", "h": "o", "name": "db"}, {"op": "get", "h": "o", "name": "never"})
    lost = err(out[2])
    assert lost["kind"] == "integrity" and "the server lost a version this machine saw" in lost["message"], lost
    assert err(out[3])["message"] == "acme/dev: no secret named never"


def test_rotation_keeps_every_version_and_the_tokens_that_stay(server):
    node = new_node()
    out = run(server, *opened(node), {"op": "set", "h": "o", "name": "db", "value": "one"},
              {"op": "set", "h": "o", "name": "db", "value": "two"},
              {"op": "config_set", "h": "o", "name": "app", "body": "a = 1"},
              {"op": "mint", "h": "o", "scope": "read"}, {"op": "mint", "h": "o", "scope": "config"},
              {"op": "dump", "h": "o"})
    reader, config = ok(out[5]), ok(out[6])
    old_descriptor = bytes.fromhex(ok(out[7])["descriptor"])
    out = run(server, {"op": "open_owner", "node": node.hex(), "as": "o"},
              {"op": "open_token", "token": reader["token"], "as": "t"},
              {"op": "rotate", "h": "o", "revoke": [config["token_id"]]},
              {"op": "set", "h": "o", "name": "db", "value": "three"},
              {"op": "set_expecting", "h": "o", "name": "db", "value": "three", "expected": 2},
              {"op": "get", "h": "t", "name": "db"},
              {"op": "open_owner", "node": node.hex(), "as": "n"},
              {"op": "get", "h": "n", "name": "db", "version": 1},
              {"op": "history", "h": "n", "name": "db"},
              {"op": "config_get", "h": "n", "name": "app"},
              {"op": "open_token", "token": reader["token"], "as": "t2"},
              {"op": "get", "h": "t2", "name": "db"},
              {"op": "open_token", "token": config["token"], "as": "c"},
              {"op": "dump", "h": "n"})
    assert ok(out[2]) == 2
    # The old handle's view is of generation 1: asking for the current state finds the move, and a
    # write sent at once is refused by the server.
    assert err(out[3]) == {"code": "stale_generation", "kind": "conflict",
                           "message": "acme/dev: the vault moved to generation 2 since this handle was opened, so "
                                      "its records are under new keys; refresh it"}
    assert err(out[4])["message"] == ("acme/dev: the vault was rotated while writing db; open it again (or refresh "
                                      "the handle) and retry")
    assert err(out[5])["code"] == "stale_generation"
    assert err(out[5])["message"].startswith("the token's vault: ")
    assert ok(out[6])["generation"] == 2
    assert ok(out[7])["value"] == "one"
    assert [(h["version"], h["generation"]) for h in ok(out[8])] == [(1, 2), (2, 2)]
    assert ok(out[9])["body"] == "a = 1"
    assert ok(out[11]) == {"name": "db", "value": "two", "version": 2}
    assert err(out[12])["code"] == "unauthorized"
    new_descriptor = bytes.fromhex(ok(out[13])["descriptor"])
    assert new_descriptor[17:21] == (2).to_bytes(4, "big")
    assert new_descriptor[149:181] == hashlib.sha256(old_descriptor).digest()


def test_copy_moves_histories_between_vaults(server):
    source, target = new_node(), new_node()
    out = run(server, *opened(source, "s"), *opened(target, "t"),
              {"op": "set", "h": "s", "name": "db", "value": "1"}, {"op": "rm", "h": "s", "name": "db"},
              {"op": "set", "h": "s", "name": "db", "value": "3"},
              {"op": "config_set", "h": "s", "name": "app", "body": "a = 1"},
              {"op": "copy", "h": "t", "from": "s"}, {"op": "copy", "h": "t", "from": "s"},
              {"op": "history", "h": "t", "name": "db"}, {"op": "get", "h": "t", "name": "db"},
              {"op": "config_get", "h": "t", "name": "app"})
    assert ok(out[8]) == 4 and ok(out[9]) == 0
    assert [(h["version"], h["tombstone"]) for h in ok(out[10])] == [(1, False), (2, True), (3, False)]
    assert ok(out[11])["value"] == "3"
    assert ok(out[12])["body"] == "a = 1"


def test_child_lists_and_the_audit_log(server):
    node = new_node()
    child = os.urandom(32)
    out = run(server, *opened(node), {"op": "add_child", "h": "o", "seg": "dev"},
              {"op": "seal_child", "h": "o", "seg": "ops", "key": child.hex()},
              {"op": "children", "h": "o"},
              {"op": "set", "h": "o", "name": "db", "value": "x"}, {"op": "rm", "h": "o", "name": "db"},
              {"op": "audit", "h": "o"})
    listed = ok(out[4])
    assert listed["version"] == 3
    assert [(c["seg"], c["sealed"]) for c in listed["children"]] == [("dev", False), ("ops", True)]
    signer, keys = owner_signer(node)
    blob = server.client().call(signer, "GET", "/v1/vault/children").json
    assert blob["version"] == 3
    ko.ed_verify(keys["sign_pub"], sc.children_input(keys["vault"], 3, sc.unb64(blob["ct"])), sc.unb64(blob["sig"]))

    report = ok(out[7])
    rows = server.client().call(signer, "GET", "/v1/audit?after=0&limit=1000").json["rows"]
    seq, head = sc.check_chain([r for r in rows if r["seq"] <= report["head"]["seq"]])
    assert report["head"] == {"seq": seq, "hash": head}
    assert report["new_rows"] == seq == len(report["entries"])
    named = [(e["action"], e["name"]) for e in report["entries"] if e["name"] is not None]
    assert ("secret_put", "db") in named and ("secret_delete", "db") in named
    assert report["entries"][0]["action"] == "vault_create" and report["entries"][0]["actor"] == "owner"

    again = run(server, {"op": "open_owner", "node": node.hex(), "as": "o"},
                {"op": "audit", "h": "o", "head": report["head"]},
                {"op": "audit", "h": "o", "head": {"seq": seq + 500, "hash": head}})
    assert ok(again[1])["head"]["seq"] >= seq
    assert err(again[2])["code"] == "audit_mismatch"
    assert err(again[2])["message"].startswith("acme/dev: audit verification FAILED: possible rollback")


def test_tokens_revocation_and_leak_reports(server):
    node = new_node()
    out = run(server, *opened(node), {"op": "set", "h": "o", "name": "db", "value": "x"},
              {"op": "mint", "h": "o", "scope": "read", "allow": ["db", "gone"]},
              {"op": "mint", "h": "o", "scope": "admin"}, {"op": "mint", "h": "o", "scope": "meta"})
    reader, admin, meta = ok(out[3]), ok(out[4]), ok(out[5])
    out = run(server, {"op": "open_token", "token": admin["token"], "as": "a"}, {"op": "tokens", "h": "a"},
              {"op": "open_token", "token": reader["token"], "as": "r"}, {"op": "tokens", "h": "r"},
              {"op": "revoke", "h": "a", "token_id": reader["token_id"]},
              {"op": "open_token", "token": reader["token"], "as": "r2"},
              {"op": "report", "token": meta["token"]},
              {"op": "open_token", "token": meta["token"], "as": "m"})
    listed = {t["token_id"]: t for t in ok(out[1])}
    assert listed[reader["token_id"]]["allow_list"] == ["db", "?"]
    assert listed[admin["token_id"]]["allow_list"] is None and listed[admin["token_id"]]["scope"] == "admin"
    assert err(out[3])["message"] == "the token's vault: listing tokens needs an admin token; this one is read"
    assert ok(out[4]) == {"scope": "read", "held": "the secret key, the config key"}
    assert err(out[5]) == {"code": "unauthorized", "kind": "auth",
                           "message": "the token was not accepted: it is unknown, revoked, or its vault has expired"}
    assert ok(out[6]) == {"token_id": meta["token_id"], "revoked": True}
    assert err(out[7])["code"] == "unauthorized"


def test_creation_with_proof_of_work_and_deletion(start_server):
    srv = start_server("--pow-difficulty", "10")
    node = new_node()
    out = run(srv, {"op": "create", "node": node.hex()}, {"op": "create", "node": node.hex()},
              {"op": "open_owner", "node": node.hex(), "as": "o"}, {"op": "children", "h": "o"},
              {"op": "delete_vault", "h": "o"}, {"op": "open_owner", "node": node.hex(), "as": "gone"})
    assert ok(out[0]) is True and ok(out[1]) is False
    assert ok(out[3]) == {"children": [], "version": 1}
    # The server tells its owner that the vault was deleted, not merely unknown.
    assert err(out[5]) == {"code": "not_found", "kind": "not_found",
                           "message": "acme/dev: the owner deleted this vault; its id is never served again"}
