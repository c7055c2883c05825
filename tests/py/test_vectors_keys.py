"""Key derivation, record names and signatures, bundles and child lists through the vector runner,
against oracles built here from Python cryptography (HKDF, Ed25519, X25519) and PyNaCl (sealed
boxes, XChaCha20-Poly1305)."""
import hashlib
import hmac
import json
import os
import struct

import nacl.bindings
import pytest

from vectors_support import (Owner, Token, checked, derive32, ed_key, ed_pub, fails, frame, ok, runner_error, seal,
                             vault_id_of, x_pub)

KINDS = {"secret": 1, "config": 2}


# --- keys ---

@pytest.mark.parametrize("label,data,ikm", [
    ("zv/v1/child", b"dev", os.urandom(32)),
    ("zv/v1/x", b"", b""),
    ("schl\u00fcssel/\u043a\u043b\u044e\u0447", os.urandom(5), os.urandom(100)),
])
def test_hkdf(run, label, data, ikm):
    got = ok(run("keys", "hkdf", {"label": label, "data": data.hex(), "ikm": ikm.hex()}))
    info = frame(label, data)
    assert got == {"info": info.hex(), "okm": derive32(ikm, info).hex()}


@pytest.mark.parametrize("path", ["acme", "acme/dev", "acme/dev/eu-1/api"])
def test_node(run, path):
    root = os.urandom(32)
    key = root
    for seg in path.split("/")[1:]:
        key = derive32(key, frame("zv/v1/child", seg.encode()))
    o = Owner(key)
    got = ok(run("keys", "node", {"path": path, "root_key": root.hex()}))
    assert got == {"node_key": key.hex(), "zvk1": checked("zvk1_", key), "owner_sign_seed": o.sign_seed.hex(),
                   "owner_sign_pub": o.sign_pub.hex(), "owner_box_secret": o.box.hex(),
                   "owner_box_pub": o.box_pub.hex(), "vault_id": o.vault.hex()}
    if path == "acme":
        assert got["node_key"] == root.hex()


def test_node_refusals(run):
    # A refused path ends the case before the root key is read.
    for path in ["Acme", "a/b/c/d/e", "a//b", ""]:
        got = run("keys", "node", {"path": path})
        assert got["outputs"] is None and got["result"].startswith("runner error: ")
        assert "root_key" not in got["result"]
    runner_error(run("keys", "node", {"path": "acme"}), 'input "root_key" is missing')
    runner_error(run("keys", "node", {"root_key": "00" * 32}), 'input "path" is missing')


def test_token(run):
    t = Token(os.urandom(16))
    got = ok(run("keys", "token", {"token_id": t.id.hex(), "secret": t.secret.hex(), "vault_id": t.vault.hex()}))
    assert got == {"token": checked("zvt1_", t.id + t.vault + t.secret), "auth_seed": t.auth_seed.hex(),
                   "auth_pub": ed_pub(t.auth_seed).hex(), "box_secret": t.box.hex(), "box_pub": t.box_pub.hex()}
    assert ok(run("strings", "decode_token", {"string": got["token"]})) == {
        "token_id": t.id.hex(), "vault_id": t.vault.hex(), "secret": t.secret.hex()}
    # Read in the order token_id, secret, vault_id.
    runner_error(run("keys", "token", {"token_id": t.id.hex(), "vault_id": "00"}), 'input "secret" is missing')


def test_vault_id(run):
    pub = os.urandom(32)
    assert ok(run("keys", "vault_id", {"owner_sign_pub": pub.hex()})) == {"vault_id": vault_id_of(pub).hex()}


@pytest.mark.parametrize("n", [0, 16, 32, 64])
def test_name_keys(run, n):
    nk = os.urandom(n)
    assert ok(run("keys", "name_keys", {"name_key": nk.hex()})) == {
        "index_key": derive32(nk, frame("zv/v1/name-index")).hex(),
        "enc_key": derive32(nk, frame("zv/v1/name-enc")).hex()}


# --- names ---

def aad(vault, gen, kind):
    return frame("zv/v1/name", vault, struct.pack(">I", gen), bytes([KINDS[kind]]))


def index(nk, kind, name):
    return hmac.new(derive32(nk, frame("zv/v1/name-index")), bytes([KINDS[kind]]) + name.encode(),
                    hashlib.sha256).digest()


def encrypt_name(nk, vault, gen, kind, plaintext):
    nonce = os.urandom(24)
    key = derive32(nk, frame("zv/v1/name-enc"))
    return nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad(vault, gen, kind),
                                                                            nonce, key)


def test_aad_and_index(run):
    vault, nk = os.urandom(16), os.urandom(32)
    for kind in KINDS:
        got = ok(run("names", "aad", {"vault_id": vault.hex(), "generation": 2**32 - 1, "kind": kind}))
        assert got == {"aad": aad(vault, 2**32 - 1, kind).hex()} and len(aad(vault, 0, kind)) == 32
        for name in ["DATABASE_URL", "", "p\u00e4ss"]:
            got = ok(run("names", "index", {"name_key": nk.hex(), "kind": kind, "name": name}))
            assert got == {"index": index(nk, kind, name).hex()}
    assert index(nk, "secret", "A") != index(nk, "config", "A")
    runner_error(run("names", "aad", {"vault_id": vault.hex(), "generation": 1, "kind": "Secret"}),
                 'no record kind "Secret"')
    runner_error(run("names", "aad", {"vault_id": vault.hex(), "generation": 2**32, "kind": "x"}),
                 'input "generation" is not a u32')


def test_open_name(run):
    vault, nk, gen = os.urandom(16), os.urandom(32), 7

    def opened(ct, kind="secret", idx=None, g=gen, key=nk):
        idx = idx if idx is not None else index(nk, kind, "API_KEY")
        return run("names", "open", {"name_key": key.hex(), "vault_id": vault.hex(), "generation": g,
                                     "kind": kind, "index": idx.hex(), "name_ct": ct.hex()})

    ct = encrypt_name(nk, vault, gen, "secret", b"API_KEY")
    assert ok(opened(ct)) == {"name": "API_KEY"}
    fails(opened(ct, idx=index(nk, "secret", "OTHER")), "name_mismatch")
    fails(opened(ct, g=gen + 1), "decrypt_failed")
    fails(opened(ct, kind="config", idx=index(nk, "config", "API_KEY")), "decrypt_failed")
    fails(opened(ct, key=os.urandom(32)), "decrypt_failed")
    fails(opened(ct[:23]), "decrypt_failed")
    fails(opened(ct[:24]), "decrypt_failed")
    fails(opened(ct[:-1]), "decrypt_failed")
    fails(opened(encrypt_name(nk, vault, gen, "secret", b"\xff\xfe")), "decrypt_failed")
    wide = "\u043a\u043b\u044e\u0447"
    assert ok(opened(encrypt_name(nk, vault, gen, "secret", wide.encode()),
                     idx=index(nk, "secret", wide))) == {"name": wide}


# --- records ---

def record_message(ctx):
    value = ctx.get("value_ct")
    return frame("zv/v1/record", bytes.fromhex(ctx["vault_id"]), struct.pack(">I", ctx["generation"]),
                 bytes([KINDS[ctx["kind"]]]), bytes.fromhex(ctx["name_index"]),
                 struct.pack(">Qq", ctx["version"], ctx["written_at"]), bytes([1 if value is None else 0]),
                 hashlib.sha256(bytes.fromhex(value or "")).digest(),
                 hashlib.sha256(bytes.fromhex(ctx["name_ct"])).digest())


def context(**over):
    ctx = {"vault_id": os.urandom(16).hex(), "generation": 3, "kind": "config", "name_index": os.urandom(32).hex(),
           "version": 2**64 - 1, "written_at": -1, "name_ct": os.urandom(40).hex(), "value_ct": os.urandom(9).hex()}
    ctx.update(over)
    return {k: v for k, v in ctx.items() if v is not None}


@pytest.mark.parametrize("value_ct", [None, "", "00ff"])
def test_record_sign(run, value_ct):
    seed = os.urandom(32)
    ctx = context(value_ct=value_ct)
    got = ok(run("records", "sign", dict(ctx, writer_seed=seed.hex())))
    message = record_message(ctx)
    assert len(message) == 147
    assert got == {"writer_pub": ed_pub(seed).hex(), "tombstone": value_ct is None,
                   "value_ct_hash": hashlib.sha256(bytes.fromhex(value_ct or "")).hexdigest(),
                   "name_ct_hash": hashlib.sha256(bytes.fromhex(ctx["name_ct"])).hexdigest(),
                   "signing_input": message.hex(), "sig": ed_key(seed).sign(message).hex()}


def test_record_sign_reads_the_seed_first(run):
    runner_error(run("records", "sign", {"vault_id": "zz"}), 'input "writer_seed" is missing')
    runner_error(run("records", "sign", {"writer_seed": "00" * 32, "vault_id": "00" * 16}),
                 'input "generation" is missing')


def test_record_verify(run):
    seed = os.urandom(32)
    ctx = context()
    sig = ed_key(seed).sign(record_message(ctx))
    good = dict(ctx, writer_pub=ed_pub(seed).hex(), sig=sig.hex())
    assert ok(run("records", "verify", good)) == {}
    changed = {"vault_id": os.urandom(16).hex(), "generation": 4, "kind": "secret", "name_index": "00" * 32,
               "version": 1, "written_at": 1, "name_ct": "", "value_ct": None}
    for field, value in changed.items():
        case = dict(good)
        if value is None:
            del case[field]
        else:
            case[field] = value
        fails(run("records", "verify", case), "bad_signature")
    fails(run("records", "verify", dict(good, value_ct="")), "bad_signature")
    fails(run("records", "verify", dict(good, writer_pub=os.urandom(32).hex())), "bad_signature")
    fails(run("records", "verify", dict(good, writer_pub=("ff" * 31) + "7f")), "bad_signature")


# --- bundles ---

LENGTHS = {1: 70, 2: 134, 3: 102, 4: 134, 5: 134, 6: 198, 7: 70}
KIND_WORDS = {1: "names", 2: "append", 3: "config", 4: "config-write", 5: "read", 6: "full"}
KIND_KEYS = {1: ["name_key"], 2: ["name_key", "secret_writer", "config_writer"], 3: ["name_key", "config_sk"],
             4: ["name_key", "config_sk", "config_writer"], 5: ["name_key", "vault_sk", "config_sk"],
             6: ["name_key", "vault_sk", "config_sk", "secret_writer", "config_writer"]}
SCOPES = {"meta": (1, 1), "append": (2, 2), "read": (3, 5), "admin": (4, 6), "config": (5, 3),
          "config-write": (6, 4)}  # scope: (signature code, bundle kind)
ZERO16 = bytes(16)


def full_keys():
    return {k: os.urandom(32) for k in ["name_key", "vault_sk", "config_sk", "secret_writer", "config_writer"]}


def plaintext(kind, vault, token, gen, keys, version=1):
    return bytes([version, kind]) + vault + token + struct.pack(">I", gen) + b"".join(keys)


def bundle_input(vault, token, code, gen, sealed):
    return frame("zv/v1/bundle", vault, token, bytes([code]), struct.pack(">I", gen),
                 hashlib.sha256(sealed).digest())


def expected_outputs(kind, keys):
    return dict({k: keys[k].hex() for k in KIND_KEYS[kind]}, kind=KIND_WORDS[kind])


def owner_case(o, sealed, gen, sig=None):
    sig = sig if sig is not None else o.sign(bundle_input(o.vault, ZERO16, 0, gen, sealed))
    return {"owner_node_key": o.node_key.hex(), "sealed": sealed.hex(), "sig": sig.hex(), "generation": gen}


def test_open_owner(run):
    o, keys, gen = Owner(), full_keys(), 5
    order = KIND_KEYS[6]
    sealed = seal(o.box_pub, plaintext(6, o.vault, ZERO16, gen, [keys[k] for k in order]))
    assert ok(run("bundles", "open_owner", owner_case(o, sealed, gen))) == expected_outputs(6, keys)
    # Signed for one generation, asked for another.
    fails(run("bundles", "open_owner", dict(owner_case(o, sealed, gen), generation=gen + 1)), "bad_signature")
    fails(run("bundles", "open_owner", owner_case(o, sealed, gen, sig=os.urandom(64))), "bad_signature")


def keys_for(kind):
    return [os.urandom(32) for _ in range((LENGTHS[kind] - 38) // 32)] if kind in LENGTHS else []


@pytest.mark.parametrize("build,failure", [
    (lambda o, g: plaintext(5, o.vault, ZERO16, g, keys_for(5)), "kind_mismatch"),
    (lambda o, g: plaintext(7, o.vault, ZERO16, g, keys_for(7)), "kind_mismatch"),
    (lambda o, g: plaintext(6, os.urandom(16), ZERO16, g, keys_for(6)), "vault_mismatch"),
    (lambda o, g: plaintext(6, o.vault, os.urandom(16), g, keys_for(6)), "token_mismatch"),
    (lambda o, g: plaintext(6, o.vault, ZERO16, g + 1, keys_for(6)), "generation_mismatch"),
    (lambda o, g: plaintext(6, o.vault, ZERO16, g, keys_for(6), version=2), "unknown_version"),
    (lambda o, g: plaintext(0, o.vault, ZERO16, g, keys_for(6)), "unknown_kind"),
    (lambda o, g: plaintext(8, o.vault, ZERO16, g, keys_for(6)), "unknown_kind"),
    # The bindings are checked before the kind byte.
    (lambda o, g: plaintext(9, os.urandom(16), ZERO16, g, []), "vault_mismatch"),
    (lambda o, g: plaintext(6, o.vault, ZERO16, g, keys_for(6)) + b"\x00", "bad_length"),
    (lambda o, g: plaintext(6, o.vault, ZERO16, g, keys_for(6))[:-1], "bad_length"),
    (lambda o, g: plaintext(6, o.vault, ZERO16, g, []), "bad_length"),
    (lambda o, g: plaintext(6, o.vault, ZERO16, g, [])[:37], "truncated"),
    (lambda o, g: b"", "truncated"),
    (lambda o, g: b"\x02", "unknown_version"),
])
def test_open_owner_refusals(run, build, failure):
    o, gen = Owner(), 2
    sealed = seal(o.box_pub, build(o, gen))
    fails(run("bundles", "open_owner", owner_case(o, sealed, gen)), failure)


def test_open_owner_of_a_bundle_sealed_to_another(run):
    o, other, gen = Owner(), Owner(), 1
    sealed = seal(other.box_pub, plaintext(6, o.vault, ZERO16, gen, keys_for(6)))
    fails(run("bundles", "open_owner", owner_case(o, sealed, gen)), "decrypt_failed")
    fails(run("bundles", "open_owner", owner_case(o, b"\x00" * 10, gen)), "decrypt_failed")


def token_case(o, t, scope, sealed, gen, code=None, sign_pub=None):
    code = code if code is not None else SCOPES[scope][0]
    sig = o.sign(bundle_input(t.vault, t.id, code, gen, sealed))
    return dict(t.inputs(), scope=scope, sealed=sealed.hex(), sig=sig.hex(),
                owner_sign_pub=(sign_pub or o.sign_pub).hex(), generation=gen)


@pytest.mark.parametrize("scope", list(SCOPES))
def test_open_token(run, scope):
    o, gen = Owner(), 9
    t = Token(o.vault)
    code, kind = SCOPES[scope]
    keys = full_keys()
    sealed = seal(t.box_pub, plaintext(kind, o.vault, t.id, gen, [keys[k] for k in KIND_KEYS[kind]]))
    assert ok(run("bundles", "open_token", token_case(o, t, scope, sealed, gen))) == expected_outputs(kind, keys)


def test_open_token_refusals(run):
    o, gen = Owner(), 4
    t = Token(o.vault)
    sealed = seal(t.box_pub, plaintext(3, o.vault, t.id, gen, keys_for(3)))
    good = token_case(o, t, "config", sealed, gen)
    assert ok(run("bundles", "open_token", good))["kind"] == "config"
    # The signature covers the scope code, so the wrong scope fails there, not at the kind.
    fails(run("bundles", "open_token", dict(good, scope="read")), "bad_signature")
    fails(run("bundles", "open_token", token_case(o, t, "read", sealed, gen)), "kind_mismatch")
    other = Owner()
    fails(run("bundles", "open_token", dict(good, owner_sign_pub=other.sign_pub.hex())), "key_mismatch")
    wrong_token = seal(t.box_pub, plaintext(3, o.vault, os.urandom(16), gen, keys_for(3)))
    fails(run("bundles", "open_token", token_case(o, t, "config", wrong_token, gen)), "token_mismatch")
    not_ours = seal(Token(o.vault).box_pub, plaintext(3, o.vault, t.id, gen, keys_for(3)))
    fails(run("bundles", "open_token", token_case(o, t, "config", not_ours, gen)), "decrypt_failed")
    runner_error(run("bundles", "open_token", dict(t.inputs(), scope="Admin")), "an unknown scope in the inputs")
    runner_error(run("bundles", "open_token", dict(t.inputs(), scope="read ")), "an unknown scope in the inputs")


def test_open_token_descriptor_check(run):
    o, gen = Owner(), 6
    t = Token(o.vault)
    keys = full_keys()
    sealed = seal(t.box_pub, plaintext(6, o.vault, t.id, gen, [keys[k] for k in KIND_KEYS[6]]))
    case = token_case(o, t, "admin", sealed, gen)
    desc = {"generation": gen, "vault_pub": x_pub(keys["vault_sk"]).hex(),
            "config_pub": x_pub(keys["config_sk"]).hex(),
            "secret_writer_pub": ed_pub(keys["secret_writer"]).hex(),
            "config_writer_pub": ed_pub(keys["config_writer"]).hex()}
    assert ok(run("bundles", "open_token", dict(case, descriptor=desc))) == expected_outputs(6, keys)
    fails(run("bundles", "open_token", dict(case, descriptor=dict(desc, generation=gen + 1))), "descriptor_mismatch")
    for role in ["vault_pub", "config_pub", "secret_writer_pub", "config_writer_pub"]:
        fails(run("bundles", "open_token", dict(case, descriptor=dict(desc, **{role: os.urandom(32).hex()}))),
              "descriptor_mismatch")
    runner_error(run("bundles", "open_token", dict(case, descriptor=None)), 'input "generation" is missing')
    runner_error(run("bundles", "open_token", dict(case, descriptor=[])), 'input "generation" is missing')
    runner_error(run("bundles", "open_token", dict(case, descriptor={"generation": gen})),
                 'input "vault_pub" is missing')
    # A names bundle matches any descriptor of its generation.
    names = seal(t.box_pub, plaintext(1, o.vault, t.id, gen, keys_for(1)))
    random_desc = dict(desc, vault_pub=os.urandom(32).hex(), config_writer_pub=os.urandom(32).hex())
    assert ok(run("bundles", "open_token", dict(token_case(o, t, "meta", names, gen), descriptor=random_desc)))
    # A config bundle is compared on the key it carries only.
    cfg = seal(t.box_pub, plaintext(3, o.vault, t.id, gen, [keys["name_key"], keys["config_sk"]]))
    assert ok(run("bundles", "open_token", dict(token_case(o, t, "config", cfg, gen),
                                                descriptor=dict(desc, vault_pub=os.urandom(32).hex()))))


def child_case(o, sealed):
    return {"owner_node_key": o.node_key.hex(), "sealed": sealed.hex()}


def test_open_child(run):
    o, child = Owner(), os.urandom(32)
    sealed = seal(o.box_pub, plaintext(7, o.vault, ZERO16, 0, [child]))
    assert ok(run("bundles", "open_child", child_case(o, sealed))) == {"node_key": child.hex()}
    for plain, failure in [
        (plaintext(5, o.vault, ZERO16, 0, keys_for(5)), "kind_mismatch"),
        (plaintext(0, o.vault, ZERO16, 0, [child]), "kind_mismatch"),
        (plaintext(9, o.vault, ZERO16, 0, [child]), "kind_mismatch"),
        (plaintext(7, o.vault, ZERO16, 0, [child]) + b"\x00", "bad_length"),
        (plaintext(7, os.urandom(16), ZERO16, 0, [child]), "vault_mismatch"),
        (plaintext(7, o.vault, os.urandom(16), 0, [child]), "token_mismatch"),
        (plaintext(7, o.vault, ZERO16, 1, [child]), "generation_mismatch"),
        (plaintext(7, o.vault, ZERO16, 0, [], version=3), "unknown_version"),
        (plaintext(7, o.vault, ZERO16, 0, [])[:30], "truncated"),
    ]:
        fails(run("bundles", "open_child", child_case(o, seal(o.box_pub, plain))), failure)
    fails(run("bundles", "open_child", child_case(o, seal(Owner().box_pub, plaintext(7, o.vault, ZERO16, 0,
                                                                                      [child])))),
          "decrypt_failed")


# --- children ---

def canonical(entries):
    out = []
    for e in sorted(entries, key=lambda e: e["seg"].encode()):
        mode = {"kind": e["mode"]["kind"]}
        if mode["kind"] == "sealed":
            mode["key_ct"] = e["mode"]["key_ct"]
        out.append({"seg": e["seg"], "created_at": e["created_at"], "mode": mode})
    return json.dumps({"v": 1, "children": out}, separators=(",", ":"))


ENTRIES = [
    {"mode": {"key_ct": "AAEC", "kind": "sealed"}, "seg": "prod", "created_at": 5},
    {"created_at": -7, "seg": "dev", "mode": {"kind": "derived"}},
    {"seg": "dev-eu", "created_at": 2**63 - 1, "mode": {"kind": "derived", "key_ct": "AA"}},
]


def test_children_parse_and_encode(run):
    text = json.dumps({"children": ENTRIES, "v": 1}, indent=2)
    want = canonical(ENTRIES)
    assert ok(run("children", "parse", {"plaintext": text})) == {"plaintext": want}
    assert want.startswith('{"v":1,"children":[{"seg":"dev","created_at":-7,"mode":{"kind":"derived"}}')
    assert ok(run("children", "encode", {"children": ENTRIES})) == {"plaintext": want}
    assert ok(run("children", "encode", {"children": []})) == {"plaintext": '{"v":1,"children":[]}'}
    # A "v" among the inputs is not read.
    assert ok(run("children", "encode", {"children": [], "v": 2}))["plaintext"] == '{"v":1,"children":[]}'


@pytest.mark.parametrize("text,failure", [
    ('{"v":2,"children":[]}', "unknown_version"),
    ('{"v":1,"children":[{"seg":"a","created_at":1,"mode":{"kind":"derived"}},'
     '{"seg":"a","created_at":2,"mode":{"kind":"derived"}}]}', "bad_encoding"),
    ("not json", "bad_encoding"),
    ('{"v":1}', "bad_encoding"),
    ('{"v":1,"children":[{"seg":"A","created_at":1,"mode":{"kind":"derived"}}]}', "bad_encoding"),
    ('{"v":1,"children":[{"seg":"a","created_at":1,"mode":"derived"}]}', "bad_encoding"),
    ('{"v":1,"children":[{"seg":"a","created_at":1,"mode":{"kind":"sealed"}}]}', "bad_encoding"),
    ('{"v":1,"children":[],"extra":0}', "bad_encoding"),
])
def test_children_parse_refusals(run, text, failure):
    fails(run("children", "parse", {"plaintext": text}), failure)


def test_children_encode_refusals_are_runner_errors(run):
    twice = [ENTRIES[1], dict(ENTRIES[1], created_at=3)]
    got = run("children", "encode", {"children": twice})
    assert got["outputs"] is None and got["result"].startswith("runner error: children record lists ")
    assert "dev" in got["result"]
    got = run("children", "encode", {"children": "x"})
    assert got["outputs"] is None and got["result"].startswith("runner error: children record is not valid JSON")
    runner_error(run("children", "encode", {}), 'input "children" is missing')


def children_input(vault, version, ct):
    return frame("zv/v1/children", vault, struct.pack(">Q", version), hashlib.sha256(ct).digest())


@pytest.mark.parametrize("ct", [b"", os.urandom(70)])
def test_children_sign(run, ct):
    o = Owner()
    got = ok(run("children", "sign", {"owner_node_key": o.node_key.hex(), "version": 2**64 - 1, "ct": ct.hex()}))
    message = children_input(o.vault, 2**64 - 1, ct)
    assert len(message) == 71
    assert got == {"signing_input": message.hex(), "sig": o.sign(message).hex()}
    sig_op = ok(run("signatures", "children", {"owner_node_key": o.node_key.hex(), "version": 2**64 - 1,
                                               "ct": ct.hex()}))
    assert sig_op == got


def test_children_open(run):
    o, version = Owner(), 12
    record = {"v": 1, "children": ENTRIES}

    def case(plain, to=None, signed_version=version, opened_version=version):
        ct = seal(to or o.box_pub, plain)
        sig = o.sign(children_input(o.vault, signed_version, ct))
        return {"owner_node_key": o.node_key.hex(), "version": opened_version, "ct": ct.hex(), "sig": sig.hex()}

    assert ok(run("children", "open", case(json.dumps(record).encode()))) == {"plaintext": canonical(ENTRIES)}
    fails(run("children", "open", case(json.dumps(record).encode(), signed_version=version + 1)), "bad_signature")
    fails(run("children", "open", case(json.dumps(record).encode(), to=Owner().box_pub)), "decrypt_failed")
    fails(run("children", "open", case(b'{"v":2,"children":[]}')), "unknown_version")
    fails(run("children", "open", case(b"[]")), "bad_encoding")
