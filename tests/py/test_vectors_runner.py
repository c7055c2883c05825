"""The vector runner's case and answer format, its input readers, and the protocol and kit
constructs, against oracles written here (BLAKE3, base62, CRC-32, base64url)."""
import base64
import json
import os
import random
import struct
import subprocess

import blake3
import pytest

import server_client
import support
from vectors_support import b62, checked, checksum, fails, ok, runner_error


# --- oracles ---

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pow_hash(challenge, nonce):
    return blake3.blake3(challenge.encode() + struct.pack("<Q", nonce),
                         derive_key_context="zemlar-vault v1 proof-of-work").digest()


def zero_bits(h):
    n = int.from_bytes(h, "big")
    return 256 - n.bit_length()


def challenge(id_, expires_at, difficulty, key):
    head = id_ + struct.pack(">qB", expires_at, difficulty)
    return b64url(head + blake3.blake3(head, key=key).digest()[:16])


# --- the case and answer format ---

def test_answer_is_compact_with_sorted_members(run):
    assert run.text("paths", '{"op":"parse","inputs":{"path":"acme/dev"}}') == (
        '{"outputs":{"depth":2,"project":"acme","segments":["acme","dev"]},"result":"success"}')


@pytest.mark.parametrize("construct,case,text", [
    ("kits", "{}", 'kits has no operation ""'),
    ("paths", "[]", 'paths has no operation ""'),
    ("paths", '{"op":5,"inputs":{"path":"a"}}', 'paths has no operation ""'),
    ("paths", '{"op":"parse"}', 'input "path" is missing'),
    ("paths", '{"op":"parse","inputs":["acme"]}', 'input "path" is missing'),
    ("paths", '{"op":"parse","inputs":null}', 'input "path" is missing'),
    ("Paths", '{"op":"parse","inputs":{"path":"a"}}', 'no construct "Paths"'),
    ("", "{}", 'no construct ""'),
    ("keys", '{"op":"Hkdf"}', 'keys has no operation "Hkdf"'),
    ("strings", '{"op":"a\\"b\\n"}', 'strings has no operation "a\\"b\\n"'),
    ("audit", '{"op":"verify "}', 'audit has no operation "verify "'),
    ("envelopes", '{"op":"seal"}', 'envelopes has no operation "seal"'),
    ("kits", '{"op":"render"}', 'kits has no operation "render"'),
])
def test_runner_errors_of_the_case(run, construct, case, text):
    runner_error(json.loads(run.text(construct, case)), text)


def test_a_case_that_is_not_json_is_refused_before_running(run):
    assert run.text("paths", "{").startswith("error: ")
    assert run.text("paths", '{"op":"parse"} x').startswith("error: ")
    single = subprocess.run([str(support.tool_path("vectors_tool")), "paths"], input="{", capture_output=True,
                            text=True)
    assert single.returncode == 2


def test_members_other_than_op_and_inputs_are_ignored(run):
    assert ok(run("paths", "parse", {"path": "a", "extra": 1}, expected={"x": 1}))["depth"] == 1


# --- input readers, through ops that use them ---

@pytest.mark.parametrize("inputs,text", [
    ({"challenge": "c", "difficulty": 300, "nonce": 0}, 'input "difficulty" is not a u8'),
    ({"challenge": "c", "difficulty": 256, "nonce": 0}, 'input "difficulty" is not a u8'),
    ({"challenge": "c", "difficulty": "5", "nonce": 0}, 'input "difficulty" is not a u64'),
    ({"challenge": "c", "difficulty": -1, "nonce": 0}, 'input "difficulty" is not a u64'),
    ({"challenge": "c", "difficulty": None, "nonce": 0}, 'input "difficulty" is not a u64'),
    ({"challenge": "c", "difficulty": True, "nonce": 0}, 'input "difficulty" is not a u64'),
    ({"challenge": "c", "difficulty": 1, "nonce": 18446744073709551615 + 0.5}, 'input "nonce" is not a u64'),
    ({"challenge": "c", "difficulty": 1}, 'input "nonce" is missing'),
    ({"challenge": 7, "difficulty": 1, "nonce": 0}, 'input "challenge" is not a string'),
    ({"challenge": None, "difficulty": 1, "nonce": 0}, 'input "challenge" is not a string'),
    # The first bad input in reading order is the one named.
    ({"difficulty": "x"}, 'input "challenge" is missing'),
])
def test_reader_refusals(run, inputs, text):
    runner_error(run("pow", "verify", inputs), text)


@pytest.mark.parametrize("number", ["3.0", "5e0", "1E2", "0.5", "-0.0"])
def test_numbers_with_fraction_or_exponent_are_never_integers(run, number):
    case = '{"op":"verify","inputs":{"challenge":"c","difficulty":%s,"nonce":0}}' % number
    runner_error(json.loads(run.text("pow", case)), 'input "difficulty" is not a u64')
    case = '{"op":"issue","inputs":{"id":"%s","expires_at":%s}}' % ("00" * 16, number)
    runner_error(json.loads(run.text("pow", case)), 'input "expires_at" is not an i64')


@pytest.mark.parametrize("text,fault", [
    ("abc", "Odd number of digits"),
    ("zz", "Invalid character 'z' at position 0"),
    ("0g", "Invalid character 'g' at position 1"),
    ("00 0", "Invalid character ' ' at position 2"),
    ("\n0", "Invalid character '\\n' at position 0"),
    ("'0", "Invalid character '\\'' at position 0"),
    ("\u00e9\u00e9", "Invalid character '\u00e9' at position 0"),
    ("\u00e90", "Odd number of digits"),
    ("0x", "Invalid character 'x' at position 1"),
])
def test_hex_refusals(run, text, fault):
    runner_error(run("strings", "base62", {"bytes": text}), 'input "bytes" is not hex: ' + fault)


def test_hex_reads_either_case_and_the_empty_text(run):
    assert ok(run("strings", "base62", {"bytes": "FFfe"}))["string"] == b62(b"\xff\xfe")
    assert ok(run("strings", "base62", {"bytes": ""}))["string"] == ""


def test_fixed_size_inputs(run):
    inputs = {"id": "00" * 15, "expires_at": 0, "difficulty": 0, "server_key": "00" * 32}
    runner_error(run("pow", "issue", inputs), 'input "id" is not 16 bytes')
    inputs["id"], inputs["server_key"] = "00" * 16, "00" * 33
    runner_error(run("pow", "issue", inputs), 'input "server_key" is not 32 bytes')


@pytest.mark.parametrize("expires_at", [-2**63, -1, 0, 2**63 - 1])
def test_i64_range(run, expires_at):
    key, id_ = os.urandom(32), os.urandom(16)
    got = ok(run("pow", "issue", {"id": id_.hex(), "expires_at": expires_at, "difficulty": 3,
                                  "server_key": key.hex()}))
    assert got["challenge"] == challenge(id_, expires_at, 3, key)


@pytest.mark.parametrize("value", [2**63, -2**63 - 1])
def test_i64_out_of_range(run, value):
    # -2^63 - 1 does not fit the JSON reader at all; 2^63 fits only unsigned.
    text = run.text("pow", json.dumps({"op": "issue", "inputs": {"id": "00" * 16, "expires_at": value}}))
    if text.startswith("error: "):
        return
    runner_error(json.loads(text), 'input "expires_at" is not an i64')


# --- pow ---

def find_nonce(ch, bits):
    nonce = 0
    while zero_bits(pow_hash(ch, nonce)) < bits:
        nonce += 1
    return nonce


def test_pow_verify_against_the_hash_oracle(run):
    ch = "challenge-" + os.urandom(4).hex()
    nonce = find_nonce(ch, 9)
    bits = zero_bits(pow_hash(ch, nonce))
    assert ok(run("pow", "verify", {"challenge": ch, "difficulty": bits, "nonce": nonce})) == {}
    fails(run("pow", "verify", {"challenge": ch, "difficulty": bits + 1, "nonce": nonce}), "bad_proof")
    fails(run("pow", "verify", {"challenge": ch, "difficulty": 255, "nonce": nonce}), "bad_proof")
    assert ok(run("pow", "verify", {"challenge": ch, "difficulty": 0, "nonce": 2**64 - 1})) == {}


@pytest.mark.parametrize("nonce", [0, 1, 2**32, 2**64 - 1])
def test_pow_hash(run, nonce):
    ch = "x\u00e9" + str(nonce)
    got = ok(run("pow", "hash", {"challenge": ch, "nonce": nonce}))
    h = pow_hash(ch, nonce)
    assert got == {"hash": h.hex(), "zero_bits": zero_bits(h)}


def test_pow_zero_bits_counts_from_the_top_bit(run):
    ch = "zb"
    nonce = next(n for n in range(100000) if pow_hash(ch, n)[0] == 1)
    assert ok(run("pow", "hash", {"challenge": ch, "nonce": nonce}))["zero_bits"] == 7


def test_pow_open(run):
    key, other, id_ = os.urandom(32), os.urandom(32), os.urandom(16)
    exp = 1_700_000_000

    def opened(ch, k, now):
        return run("pow", "open", {"challenge": ch, "server_key": k.hex(), "now": now})

    good = challenge(id_, exp, 40, key)
    assert ok(opened(good, key, exp)) == {"id": id_.hex(), "expires_at": exp, "difficulty": 40}
    fails(opened(good, key, exp + 1), "expired")
    fails(opened(good, other, exp), "bad_signature")
    # The tag is checked before the difficulty.
    fails(opened(challenge(id_, exp, 41, key), key, 0), "bad_encoding")
    fails(opened(challenge(id_, exp, 41, key), other, 0), "bad_signature")
    fails(opened(good + "A", key, 0), "bad_encoding")
    fails(opened(good[:-1], key, 0), "bad_encoding")
    fails(opened(good.replace("-", "+").replace("_", "/") + "=", key, 0), "bad_encoding")
    negative = challenge(id_, -5, 0, key)
    assert ok(opened(negative, key, -5))["expires_at"] == -5


# --- paths ---

@pytest.mark.parametrize("text,segments", [
    ("acme/dev", ["acme", "dev"]),
    ("acme", ["acme"]),
    ("a/b-c/0d/e", ["a", "b-c", "0d", "e"]),
    ("a" * 63, ["a" * 63]),
])
def test_paths_parse(run, text, segments):
    assert ok(run("paths", "parse", {"path": text})) == {"segments": segments, "depth": len(segments),
                                                          "project": segments[0]}


@pytest.mark.parametrize("text", ["", "a/b/c/d/e", "Acme", "acme/Dev", "a//b", "/a", "a/", "-a", "a" * 64,
                                  "a_b", "a b", "acme/d\u00e9v"])
def test_paths_refused(run, text):
    fails(run("paths", "parse", {"path": text}), "bad_path")


# --- audit ---

ACTIONS = {"vault_create": 1, "token_mint": 10, "secret_put": 20, "config_read": 32}
row_input = server_client.audit_hash_input


def make_rows(n, first=1, prev="00" * 32):
    rows = []
    for i, seq in enumerate(range(first, first + n)):
        r = {"v": 1, "seq": seq, "ts": 1_700_000_000 + i if i % 2 else -i,
             "actor": {"kind": "owner"} if i % 2 else {"kind": "token", "id": os.urandom(16).hex()},
             "action": sorted(ACTIONS)[i % len(ACTIONS)],
             "name_hmac": os.urandom(32).hex() if i % 3 else None,
             "subject": os.urandom(16).hex() if i % 2 else None,
             "result": "ok" if i % 3 else "refused", "version": 2**64 - 1 - i,
             "ct_hash": None if i % 2 else os.urandom(32).hex(), "prev": prev}
        r["hash"] = server_client.audit_hash(r)
        prev = r["hash"]
        rows.append(r)
    return rows


def head(r):
    return {"seq": r["seq"], "hash": r["hash"]}


def test_row_hash_against_the_oracle(run):
    for r in make_rows(4):
        assert ok(run("audit", "row_hash", {"row": r})) == {"encoding": row_input(r).hex(), "hash": r["hash"]}


def test_row_hash_reads_a_row_given_as_an_array(run):
    r = make_rows(1)[0]
    keys = ["v", "seq", "ts", "actor", "action", "name_hmac", "subject", "result", "version", "ct_hash", "prev",
            "hash"]
    assert ok(run("audit", "row_hash", {"row": [r[k] for k in keys]}))["hash"] == r["hash"]


def test_row_hash_refusals(run):
    r = make_rows(1)[0]
    fails(run("audit", "row_hash", {"row": dict(r, v=2)}), "unverifiable_newer_format")
    fails(run("audit", "row_hash", {"row": "x"}), "bad_encoding")
    fails(run("audit", "row_hash", {"row": 5}), "bad_encoding")
    fails(run("audit", "row_hash", {"row": dict(r, action="secret_dance")}), "bad_encoding")
    fails(run("audit", "row_hash", {"row": dict(r, extra=1)}), "bad_encoding")
    runner_error(run("audit", "row_hash", {}), 'input "row" is missing')


def verify(run, known, rows, served):
    page = {"rows": rows}
    if served is not None:
        page["head"] = served
    return run("audit", "verify", {"known": known, "page": page})


def test_audit_verify_whole_chain(run):
    rows = make_rows(5)
    assert ok(verify(run, None, rows, head(rows[-1]))) == {"head": head(rows[-1]), "verified": 5,
                                                          "unverifiable_from": None}
    # Continuing from a pinned head, given as an object or as an array.
    assert ok(verify(run, head(rows[1]), rows[2:], head(rows[-1])))["verified"] == 3
    assert ok(verify(run, [rows[1]["seq"], rows[1]["hash"]], rows[2:], head(rows[-1])))["head"] == head(rows[-1])
    # Nothing pinned and a page starting later: its first link is taken on trust.
    assert ok(verify(run, None, rows[3:], head(rows[-1])))["verified"] == 2
    assert ok(verify(run, None, [], None)) == {"head": None, "verified": 0, "unverifiable_from": None}


def test_audit_verify_stops_at_a_newer_format(run):
    rows = make_rows(4)
    rows[2] = {"v": 2, "seq": rows[2]["seq"], "whatever": True}
    got = verify(run, None, rows, {"seq": 99, "hash": "11" * 32})
    assert got == {"result": "unverifiable_newer_format",
                   "outputs": {"head": head(rows[1]), "verified": 2, "unverifiable_from": 3}}
    rows[2] = {"v": 3, "seq": "three"}
    assert verify(run, None, rows, None)["outputs"]["unverifiable_from"] is None


def test_audit_sequence_numbers_up_to_the_top_of_u64(run):
    start = {"seq": 2**64 - 3, "hash": "77" * 32}
    rows = make_rows(2, first=2**64 - 2, prev=start["hash"])
    for r in rows:
        assert ok(run("audit", "row_hash", {"row": r})) == {"encoding": row_input(r).hex(), "hash": r["hash"]}
    assert ok(verify(run, start, rows, head(rows[-1]))) == {"head": head(rows[-1]), "verified": 2,
                                                           "unverifiable_from": None}
    assert ok(verify(run, head(rows[-1]), [], head(rows[-1])))["head"] == {"seq": 2**64 - 1, "hash": rows[-1]["hash"]}
    # Past 2^64 - 1 a seq is not a u64 at all: the page does not read.
    fails(run("audit", "row_hash", {"row": dict(rows[-1], seq=2**64)}), "bad_encoding")
    fails(verify(run, None, rows, {"seq": 2**64, "hash": "77" * 32}), "bad_encoding")


def test_audit_verify_failures(run):
    rows = make_rows(4)
    last = head(rows[-1])
    fails(verify(run, {"seq": 9, "hash": rows[-1]["hash"]}, [], last), "rollback")
    fails(verify(run, head(rows[1]), [], None), "rollback")
    fails(verify(run, {"seq": 4, "hash": "22" * 32}, [], last), "fork")
    altered = [dict(r) for r in rows]
    altered[1]["ts"] += 1
    fails(verify(run, None, altered, last), "chain_break")
    fails(verify(run, None, [rows[0], rows[2]], last), "chain_break")
    relinked = [dict(r) for r in rows]
    relinked[2]["prev"] = "33" * 32
    fails(verify(run, None, relinked, last), "chain_break")
    fails(verify(run, None, rows, head(rows[-2])), "chain_break")
    fails(verify(run, None, rows, None), "chain_break")
    unknown = [dict(r) for r in rows]
    unknown[2]["action"] = "vault_teleport"
    fails(verify(run, None, unknown, last), "unknown_value")


def test_audit_verify_unreadable_pages_and_heads(run):
    rows = make_rows(2)
    for page in ["x", [], {"head": None}, {"rows": [{"seq": 1}]}, {"rows": [dict(rows[0], v=0)]},
                 {"rows": [dict(rows[0], v="1")]}, {"rows": [dict(rows[0], prev="zz")]}, {"rows": 5},
                 {"rows": rows, "head": {"seq": 1}}]:
        fails(run("audit", "verify", {"known": None, "page": page}), "bad_encoding")
    runner_error(run("audit", "verify", {"page": {"rows": []}}), 'input "known" is missing')
    for known in [5, "x", True, {"seq": 1}, [1, "00" * 32, 3]]:
        got = run("audit", "verify", {"known": known, "page": {"rows": []}})
        assert got["outputs"] is None and got["result"].startswith("runner error: "), got
    runner_error(run("audit", "verify", {"known": None}), 'input "page" is missing')


# --- strings ---

@pytest.mark.parametrize("n,chars", [(16, 22), (32, 43), (64, 86), (1, 2), (4, 6), (0, 0)])
def test_base62_width_and_value(run, n, chars):
    for data in [os.urandom(n), b"\xff" * n, b"\x00" * n]:
        got = ok(run("strings", "base62", {"bytes": data.hex()}))["string"]
        assert len(got) == chars and got == b62(data)
        assert ok(run("strings", "base62_decode", {"length": n, "string": got}))["bytes"] == data.hex()


def test_base62_of_long_and_odd_sized_inputs(run):
    # Sizes around the 4-byte limbs and the 5-digit steps, leading zero bytes, and a long input.
    rng = random.Random(62)
    sizes = list(range(1, 42)) + [255, 256, 1000, 4099, 65536]
    for n in sizes:
        for data in [rng.randbytes(n), b"\x00" * (n // 2) + rng.randbytes(n - n // 2), b"\xff" * n]:
            text = b62(data)
            assert ok(run("strings", "base62", {"bytes": data.hex()}))["string"] == text
            assert ok(run("strings", "base62_decode", {"length": n, "string": text}))["bytes"] == data.hex()


@pytest.mark.parametrize("length,text,failure", [
    (16, "0" * 21, "truncated"),
    (16, "0" * 23, "bad_length"),
    (16, "0" * 21 + "-", "bad_encoding"),
    (16, "z" * 22, "bad_encoding"),
    (0, "0", "bad_length"),
    (2**64 - 1, "0" * 22, "truncated"),
    (2**40, "", "truncated"),
])
def test_base62_decode_refusals(run, length, text, failure):
    fails(run("strings", "base62_decode", {"length": length, "string": text}), failure)


@pytest.mark.parametrize("data,text", [("0100", "048"), ("ffff", "H31"), ("0000", "000"), ("ff", "47")])
def test_base62_worked_values(run, data, text):
    assert ok(run("strings", "base62", {"bytes": data}))["string"] == text


def test_base62_overflow_and_worked_checksum(run):
    fails(run("strings", "base62_decode", {"length": 1, "string": "48"}), "bad_encoding")
    assert ok(run("strings", "base62_decode", {"length": 1, "string": "47"}))["bytes"] == "ff"
    assert ok(run("strings", "checksum", {"prefix": "", "body": "abc"}))["checksum"] == "0yKviM"


def test_checksum(run):
    for prefix, body in [("zvk1_", "abc"), ("", ""), ("x", "\u00e9")]:
        assert ok(run("strings", "checksum", {"prefix": prefix, "body": body}))["checksum"] == checksum(prefix, body)


def test_key_texts(run):
    key = os.urandom(32)
    text = ok(run("strings", "encode_key", {"key": key.hex()}))["string"]
    assert text == checked("zvk1_", key) and len(text) == 54
    assert ok(run("strings", "decode_key", {"string": text}))["key"] == key.hex()
    assert ok(run("strings", "decode_key", {"string": " \t" + text + "\n"}))["key"] == key.hex()
    runner_error(run("strings", "encode_key", {"key": key.hex()[:-2]}), 'input "key" is not 32 bytes')


def test_token_texts(run):
    token_id, vault_id, secret = os.urandom(16), os.urandom(16), os.urandom(32)
    text = ok(run("strings", "encode_token", {"token_id": token_id.hex(), "vault_id": vault_id.hex(),
                                              "secret": secret.hex()}))["string"]
    assert text == checked("zvt1_", token_id + vault_id + secret) and len(text) == 97
    assert ok(run("strings", "decode_token", {"string": text})) == {
        "token_id": token_id.hex(), "vault_id": vault_id.hex(), "secret": secret.hex()}


def flip_last(text):
    return text[:-1] + ("B" if text[-1] == "A" else "A")


@pytest.mark.parametrize("op,kind", [("decode_key", "key"), ("decode_token", "token")])
def test_checked_text_failures(run, op, kind):
    key_text = checked("zvk1_", os.urandom(32))
    token_text = checked("zvt1_", os.urandom(64))
    own, other = (key_text, token_text) if kind == "key" else (token_text, key_text)
    prefix = own[:5]
    for text, failure in [
        (other, "kind_mismatch"),
        ("hello", "kind_mismatch"),
        ("", "kind_mismatch"),
        (prefix[:3] + "2" + own[4:], "unknown_version"),
        (own[:-1], "truncated"),
        (own + "A", "bad_length"),
        (flip_last(own), "checksum_mismatch"),
        (own[:-1] + "-", "bad_encoding"),
        # The checksum covers the body's text, so a foreign body character fails it first.
        (own[:6] + "!" + own[7:], "checksum_mismatch"),
    ]:
        fails(run("strings", op, {"string": text}), failure)


# --- kits ---

HEADER = """# zemlar-vault {kind} kit (v1)
#
# Whoever holds this file owns somebody.
# There is no account and no reset: lose every copy of this key and
# the secrets are gone. Keep it offline or in a password manager,
# and never commit it.
"""


def kit(kind="delegation", path="acme/dev", server="https://vault.example.com", key=None, v="1", extra="",
        header=True):
    key = key if key is not None else checked("zvk1_", os.urandom(32))
    body = f'v = {v}\nkind = "{kind}"\npath = "{path}"\nserver = "{server}"\nkey = "{key}"\n{extra}'
    return (HEADER.format(kind=kind) if header else "") + body


def test_kit_parse(run):
    key = os.urandom(32)
    got = run("kits", "parse", {"text": kit(key=checked("zvk1_", key), server="https://v.example.com:8443/x/")})
    assert list(got["outputs"]) == ["key", "kind", "path", "server"]
    assert ok(got) == {"key": key.hex(), "kind": "delegation", "path": "acme/dev",
                       "server": "https://v.example.com:8443/x/"}
    assert ok(run("kits", "parse", {"text": kit("recovery", "acme", header=False)}))["kind"] == "recovery"
    assert ok(run("kits", "parse", {"text": kit("delegation", "acme")}))["path"] == "acme"
    spaced = " " + checked("zvk1_", key) + " "
    assert ok(run("kits", "parse", {"text": kit(key=spaced)}))["key"] == key.hex()
    assert ok(run("kits", "parse", {"text": "# a note\n" + kit() + "# trailing\n"}))["kind"] == "delegation"
    assert ok(run("kits", "parse", {"text": kit(server="http://127.0.0.1:8080")}))["server"] == "http://127.0.0.1:8080"


@pytest.mark.parametrize("text,failure", [
    (kit("recovery", "acme/dev"), "kind_mismatch"),
    (kit(key=checked("zvk1_", os.urandom(32))[:-1]), "truncated"),
    (kit(key=checked("zvk1_", os.urandom(32)) + "A"), "bad_length"),
    (kit(key=flip_last(checked("zvk1_", os.urandom(32)))), "checksum_mismatch"),
    (kit(key=checked("zvt1_", os.urandom(64))), "kind_mismatch"),
    (kit(key="zvk9_" + checked("zvk1_", os.urandom(32))[5:]), "unknown_version"),
    (kit(v="2"), "unknown_version"),
    (kit(v="0"), "unknown_version"),
    (kit(v="-1"), "bad_encoding"),
    (kit(v="4294967296"), "bad_encoding"),
    (kit(v='"1"'), "bad_encoding"),
    (kit(server="ftp://vault.example.com"), "bad_server"),
    (kit(server="http://vault.example.com"), "bad_server"),
    (kit(server="https://u:p@vault.example.com"), "bad_server"),
    (kit(kind="Recovery"), "bad_encoding"),
    (kit(path="Acme/dev"), "bad_encoding"),
    (kit(extra="note = 1\n"), "bad_encoding"),
    (kit(extra="[more]\n"), "bad_encoding"),
    (kit() + 'v = 1\n', "bad_encoding"),
    (kit().replace('kind = "delegation"\n', ""), "bad_encoding"),
    ("not toml at all = = =", "bad_encoding"),
    ("", "bad_encoding"),
    # The version is judged before the server, the server before the key, the key before the kind.
    (kit("recovery", "a/b", server="ftp://x", v="2", key="junk"), "unknown_version"),
    (kit("recovery", "a/b", server="ftp://x", key="junk"), "bad_server"),
    (kit("recovery", "a/b", key=flip_last(checked("zvk1_", os.urandom(32)))), "checksum_mismatch"),
])
def test_kit_refusals(run, text, failure):
    fails(run("kits", "parse", {"text": text}), failure)


def test_kit_inputs(run):
    runner_error(run("kits", "parse", {}), 'input "text" is missing')
    runner_error(run("kits", "parse", {"text": 1}), 'input "text" is not a string')
