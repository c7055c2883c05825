"""Rotation: atomic, complete, and refused whole when it is not."""

import copy

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import server_client as sc
from server_client import CONFIG, SECRET, b64, new_vault, unb64


def filled_vault(server, age):
    vault = new_vault(server, age)
    assert vault.put("a", 1, b"a1").status == 200 and vault.put("a", 2, b"a2").status == 200
    assert vault.put("b", 1, b"b1").status == 200 and vault.delete("b", 2).status == 200
    assert vault.put("c", 1, b"c1", kind=CONFIG).status == 200
    _, keep = vault.mint("read")
    _, drop = vault.mint("admin")
    return vault, keep, drop


def test_rotation_moves_everything_to_the_next_generation(server, age):
    vault, keep, drop = filled_vault(server, age)
    old_a = vault.keys.index(SECRET, "a").hex()
    before = {v["version"]: v for v in vault.client.call(
        vault.owner, "GET", f"/v1/secrets/{old_a}/versions").json["versions"]}
    plan = vault.rotation_plan(revoke=[drop.token_id])
    reply = vault.rotate(plan)
    assert reply.status == 200 and reply.json == {"generation": 2}, reply

    st = vault.status().json
    assert st["generation"] == 2 and st["descriptor"] == plan["descriptor"] and st["owner_bundle"] == plan["owner_bundle"]
    assert [t["token_id"] for t in st["tokens"]] == [keep.token_id.hex()]
    chain = vault.client.call(vault.owner, "GET", "/v1/vault/descriptors?after=0").json["descriptors"]
    assert len(chain) == 2 and chain[1] == plan["descriptor"]
    # The new descriptor chains to the old one.
    assert unb64(chain[1]["descriptor"])[149:181] == sc.sha256(unb64(chain[0]["descriptor"]))

    new_a = vault.keys.index(SECRET, "a").hex()
    assert vault.client.call(vault.owner, "GET", f"/v1/secrets/{old_a}").code == "not_found"
    history = vault.client.call(vault.owner, "GET", f"/v1/secrets/{new_a}/versions").json["versions"]
    assert [(v["version"], v["generation"], v["written_at"]) for v in history] == \
        [(n, 2, before[n]["written_at"]) for n in (1, 2)]
    rec = vault.get("a").json
    assert age.open(unb64(rec["value_ct"])) == b"a2" and rec["generation"] == 2
    writer = Ed25519PublicKey.from_public_bytes(sc.raw_pub(vault.keys.secret_writer))
    writer.verify(unb64(rec["sig"]), sc.record_input(vault.id, 2, SECRET, bytes.fromhex(new_a), 2, rec["written_at"],
                                                     unb64(rec["name_ct"]), unb64(rec["value_ct"])))
    assert vault.get("b").json["tombstone"] is True
    assert age.open(unb64(vault.get("c", kind=CONFIG).json["value_ct"])) == b"c1"

    me = vault.client.call(keep, "GET", "/v1/tokens/self").json
    assert me["descriptor"] == plan["descriptor"] and me["bundle"] == plan["tokens"][0]["bundle"]
    assert vault.status(drop).code == "unauthorized"
    # Writers still on the old generation are told so.
    assert vault.put("a", 3, b"a3", generation=1).code == "stale_generation"
    assert vault.put("a", 3, b"a3").status == 200
    rows = vault.all_audit()[0]
    i = [r["action"] for r in rows].index("vault_rotate")
    assert rows[i - 1]["action"] == "token_revoke" and rows[i - 1]["subject"] == drop.token_id.hex()


def test_incomplete_or_stale_rotations_change_nothing(server, age):
    vault, keep, drop = filled_vault(server, age)
    plan = vault.rotation_plan()

    def state():
        st = vault.status().json
        del st["last_active_at"]
        return st

    status_before = state()

    def mutated(change):
        p = copy.deepcopy(plan)
        change(p)
        return p

    stale_writer = vault.gens[1].secret_writer

    def old_key_signature(p):
        v = p["secrets"][0]
        value_ct = unb64(v["value_ct"]) if v["value_ct"] else None
        v["sig"] = b64(stale_writer.sign(sc.record_input(vault.id, 2, SECRET, bytes.fromhex(v["name_hmac"]),
                                                         v["version"], v["written_at"], unb64(v["name_ct"]),
                                                         value_ct)))

    def third_generation(p):
        p["descriptor"] = vault.signed_descriptor(3, b"\0" * 32)

    def unchained(p):
        p["descriptor"] = vault.signed_descriptor(2, b"\1" * 32)

    cases = [
        (lambda p: p.update(from_generation=2), "stale_generation"),
        (lambda p: p.update(from_revision=p["from_revision"] - 1), "conflict"),
        (lambda p: p["secrets"].pop(), "incomplete_rotation"),
        (lambda p: p["configs"].clear(), "incomplete_rotation"),
        (lambda p: p["secrets"].append(p["secrets"][0]), "incomplete_rotation"),
        (lambda p: p["tokens"].pop(), "incomplete_rotation"),
        (lambda p: p["revoke"].append("00" * 16), "invalid_request"),
        (third_generation, "invalid_request"),
        (unchained, "invalid_request"),
        (old_key_signature, "invalid_request"),
        (lambda p: p["secrets"][0].update(value_ct=None), "invalid_request"),
    ]
    for change, code in cases:
        reply = vault.client.call(vault.owner, "POST", "/v1/vault/rotations", mutated(change))
        assert reply.code == code, (code, reply)
        assert state() == status_before
    # A token may not rotate at all.
    assert vault.client.call(keep, "POST", "/v1/vault/rotations", plan).code == "forbidden"
    assert vault.rotate(plan).status == 200
    # The same plan again is stale.
    assert vault.client.call(vault.owner, "POST", "/v1/vault/rotations", plan).code == "stale_generation"
