"""zv-server driven as a client would drive it, with this suite's own signing and sealing."""

import hashlib
import os
import subprocess

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import server_client as sc
from server_client import CONFIG, SECRET, b64, new_vault, unb64

DEFAULT_LIMITS = {"max_names": 200, "max_value_bytes": 16384, "max_versions": 20, "max_vault_bytes": 4194304,
                  "max_tokens": 128, "max_configs": 64, "max_config_bytes": 262144, "max_config_versions": 20}


def verify_record(vault, kind, h, rec, name_ct, value_ct):
    gen = vault.gens[rec["generation"]]
    pub = Ed25519PublicKey.from_public_bytes(sc.raw_pub(gen.writer(kind)))
    pub.verify(unb64(rec["sig"]), sc.record_input(vault.id, rec["generation"], kind, h, rec["version"],
                                                   rec["written_at"], name_ct, value_ct))


def test_capabilities_describe_the_server(start_server):
    caps = start_server().client().send("GET", "/v1/capabilities")
    assert caps.status == 200
    body = caps.json
    assert body["protocols"] == ["1"]
    assert body["limits"] == DEFAULT_LIMITS
    assert body.get("proof_of_work") is None and body.get("idle_expiry_days") is None
    tuned = start_server("--pow-difficulty", "5", "--idle-expiry-days", "30", "--max-names", "7").client()
    body = tuned.send("GET", "/v1/capabilities").json
    assert body["proof_of_work"] == {"difficulty": 5}
    assert body["idle_expiry_days"] == 30
    assert body["limits"] == {**DEFAULT_LIMITS, "max_names": 7}


def test_created_vault_reads_back_as_sent(server, age):
    vault = sc.Vault(server.client(), age)
    body = vault.create_body()
    created = server.client().call(vault.owner, "POST", "/v1/vaults", body)
    assert created.status == 201, created
    assert created.json["vault_id"] == vault.id.hex() and created.json["generation"] == 1
    status = vault.status()
    assert status.status == 200 and "x-zv-expires-at" not in status.headers
    st = status.json
    assert st["vault_id"] == vault.id.hex()
    assert (st["generation"], st["config_count"], st["bytes_used"], st["tokens"]) == (1, 0, 0, [])
    assert st["owner_sign_pub"] == body["owner_sign_pub"] and st["owner_box_pub"] == body["owner_box_pub"]
    assert st["descriptor"] == body["descriptor"] and st["owner_bundle"] == body["owner_bundle"]
    assert st["limits"] == DEFAULT_LIMITS and st.get("expires_at") is None
    again = vault.create()
    assert (again.status, again.code) == (409, "conflict")


def test_creation_refuses_what_readers_could_not_trust(server, age):
    client = server.client()

    def attempt(mutate, signer_key=None):
        vault = sc.Vault(client, age)
        body = vault.create_body()
        mutate(vault, body)
        signer = sc.Signer(vault.id, signer_key or vault.owner_key)
        reply = client.call(signer, "POST", "/v1/vaults", body)
        assert vault.status().code == "unauthorized"  # nothing was created
        return reply.code

    other = sc.Vault(client, age)

    def foreign_descriptor(v, b):
        b["descriptor"]["sig"] = b64(other.owner_key.sign(sc.frame("zv/v1/descriptor", unb64(b["descriptor"]["descriptor"]))))

    def second_generation(v, b):
        b["descriptor"] = v.signed_descriptor(2, b"\0" * 32)

    def bundle_for_generation_two(v, b):
        b["owner_bundle"] = v.bundle(2)

    def other_id(v, b):
        b["vault_id"] = other.id.hex()

    assert attempt(foreign_descriptor) == "invalid_request"
    assert attempt(second_generation) == "invalid_request"
    assert attempt(bundle_for_generation_two) == "invalid_request"
    assert attempt(other_id) == "vault_id_mismatch"
    assert attempt(lambda v, b: None, signer_key=other.owner_key) == "unauthorized"


def test_secret_round_trip_history_and_listing(server, age):
    vault = new_vault(server, age)
    assert vault.put("db", 1, b"hunter2").json == {"version": 1}
    got = vault.get("db")
    assert got.status == 200, got
    rec = got.json
    h = vault.keys.index(SECRET, "db")
    assert rec["name_hmac"] == h.hex() and rec["version"] == 1 and rec["tombstone"] is False
    assert rec["written_by"] == {"kind": "owner"}
    assert age.open(unb64(rec["value_ct"])) == b"hunter2"
    verify_record(vault, SECRET, h, rec, unb64(rec["name_ct"]), unb64(rec["value_ct"]))

    assert vault.put("db", 2, b"second").status == 200
    assert vault.delete("db", 3).json == {"version": 3}
    current = vault.get("db").json
    assert current["tombstone"] is True and current.get("value_ct") is None
    assert age.open(unb64(vault.get("db", version=2).json["value_ct"])) == b"second"

    history = vault.client.call(vault.owner, "GET", f"/v1/secrets/{h.hex()}/versions").json["versions"]
    assert [v["version"] for v in history] == [1, 2, 3]
    assert [v["tombstone"] for v in history] == [False, False, True]
    assert history[2]["value_ct_hash"] == hashlib.sha256(b"").hexdigest() and history[2]["size"] == 0
    first_ct = unb64(rec["value_ct"])
    assert history[0]["value_ct_hash"] == hashlib.sha256(first_ct).hexdigest()
    assert history[0]["size"] == len(first_ct)
    assert history[0]["name_ct_hash"] == hashlib.sha256(unb64(rec["name_ct"])).hexdigest()

    items = vault.client.call(vault.owner, "GET", "/v1/secrets?limit=500").json
    assert items.get("next_cursor") is None
    [item] = items["items"]
    assert (item["name_hmac"], item["version"], item["tombstone"], item["size"]) == (h.hex(), 3, True, 0)
    configs = vault.client.call(vault.owner, "GET", "/v1/configs?limit=500").json
    assert configs["items"] == []
    missing = vault.get("nothing")
    assert (missing.status, missing.code) == (404, "not_found")


def test_write_rules(server, age):
    vault = new_vault(server, age)
    assert vault.put("a", 1, b"1").status == 200 and vault.put("a", 2, b"2").status == 200
    assert vault.put("b", 1, b"1").status == 200 and vault.delete("b", 2).status == 200
    revision = vault.status().json["revision"]
    cases = [
        (dict(name="a", version=3, value=b"x", if_match=None), "precondition_required"),
        (dict(name="a", version=3, value=b"x", if_match="1"), "precondition_failed"),
        (dict(name="a", version=3, value=b"x", if_none_match="*"), "precondition_failed"),
        (dict(name="a", version=4, value=b"x", if_match="2"), "version_mismatch"),
        (dict(name="a", version=3, value=b"x", if_match="2", if_none_match="*"), "invalid_request"),
        (dict(name="a", version=3, value=b"x", if_match="v2"), "invalid_request"),
        (dict(name="b", version=3, value=b"x", if_match="2"), "precondition_failed"),
        (dict(name="b", version=2, value=b"x", if_none_match="*"), "version_mismatch"),
        (dict(name="new", version=2, value=b"x", if_none_match="*"), "version_mismatch"),
        (dict(name="a", version=3, value=b"x", if_match="2", generation=2), "stale_generation"),
        (dict(name="a", version=3, value=b"x", if_match="2", value_ct=b"not an age file at all"), "not_age_ciphertext"),
        (dict(name="a", version=3, value=b"x", if_match="2", key=vault.keys.config_writer), "invalid_request"),
        (dict(name="a", version=3, value=b"x", if_match="2", kind=CONFIG), "precondition_failed"),
    ]
    for args, code in cases:
        args = dict(args)
        name, version, value = args.pop("name"), args.pop("version"), args.pop("value")
        kind = args.pop("kind", SECRET)
        if args.get("if_match", "") is None:
            args.pop("if_match")
            h, body = vault.record_body(kind, name, version, value)
            reply = vault.client.call(vault.owner, "PUT", f"/v1/secrets/{h.hex()}", body)
        else:
            reply = vault.write(kind, name, version, value, **args)
        assert reply.code == code, (args, reply)
        assert 400 <= reply.status < 500
    assert vault.status().json["revision"] == revision  # refusals change nothing
    history = vault.client.call(vault.owner, "GET", f"/v1/secrets/{vault.keys.index(SECRET, 'a').hex()}/versions")
    assert [v["version"] for v in history.json["versions"]] == [1, 2]
    # A deleted name is written again at the version after its deletion.
    assert vault.put("b", 3, b"back", if_none_match="*").json == {"version": 3}
    assert vault.status().json["revision"] == revision + 1


def test_listing_pages_follow_the_cursor(server, age):
    vault = new_vault(server, age)
    names = [f"n{i}" for i in range(7)]
    for n in names:
        assert vault.put(n, 1, n.encode()).status == 200
    seen, target = [], "/v1/secrets?limit=3"
    while True:
        page = vault.client.call(vault.owner, "GET", target).json
        assert len(page["items"]) <= 3
        seen += [i["name_hmac"] for i in page["items"]]
        if page.get("next_cursor") is None:
            break
        target = f"/v1/secrets?limit=3&after={page['next_cursor']}"
    assert seen == sorted(vault.keys.index(SECRET, n).hex() for n in names)
    for bad in ["/v1/secrets?limit=0", "/v1/secrets?after=zz", "/v1/secrets?limit=3&limit=4", "/v1/secrets?page=2"]:
        assert vault.client.call(vault.owner, "GET", bad).code == "invalid_request", bad


def test_a_page_holds_at_most_500_records(server, age):
    vault = new_vault(server, age)
    for i in range(501):
        assert vault.delete(f"t{i}", 1, if_none_match="*").status == 200
    page = vault.client.call(vault.owner, "GET", "/v1/secrets?limit=100000").json
    assert len(page["items"]) == 500 and page["next_cursor"] == page["items"][-1]["name_hmac"]
    rest = vault.client.call(vault.owner, "GET", f"/v1/secrets?limit=500&after={page['next_cursor']}").json
    assert len(rest["items"]) == 1 and rest.get("next_cursor") is None


def test_child_list(server, age):
    vault = new_vault(server, age)
    path = "/v1/vault/children"
    assert vault.client.call(vault.owner, "GET", path).code == "not_found"

    def blob(version):
        ct = os.urandom(80)
        return {"version": version, "ct": b64(ct), "sig": b64(vault.owner_key.sign(sc.children_input(vault.id, version, ct)))}

    first = blob(1)
    assert vault.client.call(vault.owner, "PUT", path, first, if_none_match="*").status == 200
    assert vault.client.call(vault.owner, "GET", path).json == first
    assert vault.client.call(vault.owner, "PUT", path, blob(1), if_none_match="*").code == "precondition_failed"
    assert vault.client.call(vault.owner, "PUT", path, blob(3), if_match="1").code == "version_mismatch"
    assert vault.client.call(vault.owner, "PUT", path, blob(2)).code == "precondition_required"
    forged = blob(2)
    forged["version"] = 5
    assert vault.client.call(vault.owner, "PUT", path, forged, if_match="1").code == "invalid_request"
    second = blob(2)
    assert vault.client.call(vault.owner, "PUT", path, second, if_match="1").status == 200
    assert vault.client.call(vault.owner, "GET", path).json == second


def test_revoked_token_list_only_grows_and_is_the_owners(server, age):
    vault = new_vault(server, age)
    path = "/v1/vault/revoked"
    assert vault.client.call(vault.owner, "GET", path).code == "not_found"
    a, b = os.urandom(16), os.urandom(16)

    def signed(version, ids):
        message = sc.frame("zv/v1/revoked-tokens", vault.id, version.to_bytes(8, "big"), *ids)
        return {"version": version, "revoked": [i.hex() for i in ids], "sig": b64(vault.owner_key.sign(message))}

    first = signed(1, [a])
    assert vault.client.call(vault.owner, "PUT", path, first, if_none_match="*").status == 200
    assert vault.client.call(vault.owner, "GET", path).json == first
    forged = signed(2, [a, b])
    forged["revoked"] = [b.hex(), a.hex()]
    cases = [
        (signed(2, [b]), {"if_match": "1"}, "invalid_request"),  # drops a revoked token
        (forged, {"if_match": "1"}, "invalid_request"),
        (signed(2, [a, b]), {"if_none_match": "*"}, "precondition_failed"),
        (signed(3, [a, b]), {"if_match": "1"}, "version_mismatch"),
        (signed(2, [a, b]), {}, "precondition_required"),
    ]
    for body, pre, code in cases:
        assert vault.client.call(vault.owner, "PUT", path, body, **pre).code == code, (body, pre)
    _, admin = vault.mint("admin")
    assert vault.client.call(admin, "GET", path).code == "forbidden"
    assert vault.client.call(admin, "PUT", path, signed(2, [a, b]), if_match="1").code == "forbidden"
    second = signed(2, [a, b])
    assert vault.client.call(vault.owner, "PUT", path, second, if_match="1").status == 200
    assert vault.client.call(vault.owner, "GET", path).json == second
    # It goes with the vault (expired, so that its id may be made again).
    server.expire(vault.id)
    assert vault.create().status == 201
    assert vault.client.call(vault.owner, "GET", path).code == "not_found"


def test_descriptors_after_a_generation(server, age):
    vault = new_vault(server, age)
    listed = vault.client.call(vault.owner, "GET", "/v1/vault/descriptors?after=0").json["descriptors"]
    assert listed == [vault.status().json["descriptor"]]
    assert vault.client.call(vault.owner, "GET", "/v1/vault/descriptors?after=1").json == {"descriptors": []}


def test_bad_input_gets_a_clear_refusal_and_changes_nothing(server, age):
    vault = new_vault(server, age)
    assert vault.put("a", 1, b"1").status == 200
    client = vault.client
    h = vault.keys.index(SECRET, "a").hex()
    before = (vault.status().json["revision"], len(vault.all_audit()[0]))

    _, good = vault.record_body(SECRET, "a", 2, b"2")
    raw = sc.dumps(good)
    cases = [
        ("PUT", f"/v1/secrets/{h}", b"{not json", "invalid_request", 400),
        ("PUT", f"/v1/secrets/{h}", raw[:-1] + b',"version":2}', "invalid_request", 400),  # a key twice
        ("PUT", f"/v1/secrets/{h}", b"[]", "invalid_request", 400),
        ("PUT", f"/v1/secrets/{h}", b'{"version": 2}', "invalid_request", 400),
        ("PUT", f"/v1/secrets/{h}", b"{" + b'"pad":"' + b"x" * 2_000_000 + b'"}', "value_too_large", 413),
        ("PUT", f"/v1/secrets/{h[:-1]}g", raw, "not_found", 404),
        ("GET", "/v1/nothing", None, "not_found", 404),
        ("GET", "/v2/vault", None, "not_found", 404),
        ("PATCH", "/v1/vault", None, "invalid_request", 405),
        ("POST", "/v1/vault", None, "invalid_request", 405),
        ("GET", "/v1/vault?token=abc", None, "credential_in_query", 400),
        ("GET", "/v1/audit?authorization=ZV-Sig", None, "credential_in_query", 400),
    ]
    for method, target, body, code, status in cases:
        reply = client.call(vault.owner, method, target, body, if_match="1" if method == "PUT" else None)
        assert (reply.status, reply.code) == (status, code), (method, target, reply)
        assert isinstance(reply.json["message"], str) and reply.json["message"]
    assert vault.status().json["revision"] == before[0]
    rows = vault.all_audit()[0]
    # Refusals leave an audit row each, and nothing else.
    assert all(r["result"] == "refused" for r in rows[before[1]:])


def test_values_must_be_binary_age(server, age):
    vault = new_vault(server, age)
    good = age.seal(b"x")  # the age CLI's own output
    header_end = good.index(b"\n---") + 1
    header_end = good.index(b"\n", header_end) + 1
    armored = subprocess.run(["age", "-a", "-r", age.recipient], input=b"x", capture_output=True,
                                check=True).stdout
    cases = [
        (good, 200),
        (good[:header_end], "not_age_ciphertext"),                # no payload
        (good[:header_end + 20], "not_age_ciphertext"),           # a payload shorter than its tag
        (armored, "not_age_ciphertext"),
        (b"age-encryption.org/v1\n--- " + b"A" * 43 + b"\n" + b"\0" * 40, "not_age_ciphertext"),  # no recipient
        (good.replace(b"age-encryption.org/v1", b"age-encryption.org/v2"), "not_age_ciphertext"),
    ]
    for i, (value_ct, want) in enumerate(cases):
        reply = vault.write(SECRET, f"v{i}", 1, None, value_ct=value_ct, if_none_match="*")
        assert (reply.status if want == 200 else reply.code) == want, (i, reply)
    # A config of several 64 KiB chunks is stored and comes back whole.
    body = os.urandom(200 * 1024)
    assert vault.put("big", 1, body, kind=CONFIG).status == 200
    assert age.open(unb64(vault.get("big", kind=CONFIG).json["value_ct"])) == body
