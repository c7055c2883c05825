"""Audit chains built in Python with BLAKE3 derive-key and served in pages to the C++ verifier."""
import json
import random
import subprocess

import pytest

import server_client
import support

# Row hashes come from the independent client used by the server tests.
ACTIONS = sorted(server_client.ACTIONS)
row_hash = server_client.audit_hash
PAGE = 1000


def make_log(n, seed=1, first=1, prev="00" * 32):
    rng = random.Random(seed)
    rows = []
    for seq in range(first, first + n):
        r = {"v": 1, "seq": seq, "ts": rng.randrange(-2**40, 2**40),
             "actor": rng.choice([{"kind": "owner"}, {"kind": "token", "id": rng.randbytes(16).hex()}]),
             "action": rng.choice(ACTIONS),
             "name_hmac": rng.choice([None, rng.randbytes(32).hex()]),
             "subject": rng.choice([None, rng.randbytes(16).hex()]),
             "result": rng.choice(["ok", "refused"]), "version": rng.randrange(2**64),
             "ct_hash": rng.choice([None, rng.randbytes(32).hex()]), "prev": prev}
        if r["version"] % 3 == 0:
            del r["version"]  # absent means 0
        r["hash"] = row_hash(r)
        prev = r["hash"]
        rows.append(r)
    return rows


def head_of(rows):
    return {"seq": rows[-1]["seq"], "hash": rows[-1]["hash"]}


def serve(rows, known_seq, head):
    """The pages a faithful server sends for the client's requests after `known_seq`."""
    pages, after = [], known_seq
    while True:
        chunk = [r for r in rows if r["seq"] > after][:PAGE]
        pages.append(json.dumps({"rows": chunk, "head": head}))
        if len(chunk) < PAGE:
            return pages
        after = chunk[-1]["seq"]


def verify(pages, known=None):
    out = subprocess.run([str(support.tool_path("proto2_tool")), "audit-verify"],
                         input=json.dumps({"known": known, "pages": pages}), capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_a_genuine_log_verifies_across_page_boundaries():
    rows = make_log(2345)
    got = verify(serve(rows, 0, head_of(rows)))
    assert got == {"afters": [0, 1000, 2000], "rows": 2345, "head": head_of(rows), "stop": None}


def test_continuing_from_a_known_head_in_the_middle_of_a_page():
    rows = make_log(2100, seed=2)
    known = {"seq": 1500, "hash": rows[1499]["hash"]}
    got = verify(serve(rows, 1500, head_of(rows)), known)
    assert got == {"afters": [1500], "rows": 600, "head": head_of(rows), "stop": None}


def test_an_exactly_full_last_page_asks_once_more():
    rows = make_log(2000, seed=3)
    got = verify(serve(rows, 0, head_of(rows)))
    assert got["afters"] == [0, 1000, 2000] and got["rows"] == 2000


def tampered(rows, i, **change):
    rows = [dict(r) for r in rows]
    rows[i].update(change)
    return rows


@pytest.mark.parametrize("name,edit,message", [
    ("tampered field", lambda rows: tampered(rows, 1234, ts=rows[1234]["ts"] + 1),
     "audit row 1235 has been altered: its hash does not match its contents"),
    ("tampered optional", lambda rows: tampered(rows, 10, name_hmac=None if rows[10]["name_hmac"] else "ab" * 32),
     "audit row 11 has been altered: its hash does not match its contents"),
    ("relinked", lambda rows: [*rows[:1500], {**rows[1500], "prev": "11" * 32,
                                             "hash": row_hash({**rows[1500], "prev": "11" * 32})}, *rows[1501:]],
     "audit row 1501 does not link to the row before it"),
])
def test_each_tampering_gives_its_own_failure(name, edit, message):
    rows = make_log(2345, seed=4)
    got = verify(serve(edit(rows), 0, head_of(rows)))
    assert got.get("error") == message, (name, got)


def test_reordered_and_dropped_rows_are_not_contiguous():
    rows = make_log(1500, seed=5)
    swapped = [*rows[:700], rows[701], rows[700], *rows[702:]]
    pages = [json.dumps({"rows": swapped[:1000], "head": head_of(rows)}),
             json.dumps({"rows": swapped[1000:], "head": head_of(rows)})]
    assert verify(pages)["error"] == "audit rows are not contiguous: expected seq 701, found 702"
    dropped = rows[:700] + rows[701:]
    assert verify(serve(dropped, 0, head_of(rows)))["error"] == \
        "audit rows are not contiguous: expected seq 701, found 702"


def test_truncation_rollback_and_fork():
    rows = make_log(1200, seed=6)
    # The server hides the last rows but keeps its head.
    assert verify(serve(rows[:1100], 0, head_of(rows)))["error"] == \
        "the server's audit head does not match the rows it served"
    # The server now ends before what this client verified.
    known = {"seq": 1200, "hash": rows[-1]["hash"]}
    assert verify(serve(rows[:1100], 1200, head_of(rows[:1100])), known)["error"] == \
        "possible rollback: this client verified the chain up to seq 1200, the server now ends at 1100"
    # Another history of the same length.
    other = make_log(1200, seed=7)
    assert verify(serve(other, 1200, head_of(other)), known)["error"] == \
        "possible fork: the row at seq 1200 differs from the one this client verified"
    # Another history that runs on past the known head.
    longer = make_log(1300, seed=7)
    known = {"seq": 1000, "hash": rows[999]["hash"]}
    assert verify(serve(longer, 1000, head_of(longer)), known)["error"] == \
        "audit row 1001 does not link to the row before it"


def test_newer_format_stops_loudly_and_cannot_hide_earlier_tampering():
    rows = make_log(1005, seed=8)
    rows[1002] = {"v": 2, "seq": 1003, "whatever": True}
    got = verify(serve(rows, 0, {"seq": 5, "hash": "00" * 32}))
    assert got["rows"] == 1002 and got["head"] == {"seq": 1002, "hash": rows[1001]["hash"]}
    assert "STOPPED EARLY at row 1003" in got["stop"] and "row format 2" in got["stop"]
    bad = tampered(rows, 999, result="ok" if rows[999]["result"] == "refused" else "refused")
    assert verify(serve(bad, 0, None))["error"] == \
        "audit row 1000 has been altered: its hash does not match its contents"


def test_unknown_action_asks_for_an_upgrade():
    rows = make_log(12, seed=9)
    rows[11]["action"] = "secret_peek"
    got = verify(serve(rows, 0, head_of(rows)))
    assert got["error"] == ('audit row 12 records the action "secret_peek", which this client does not know; '
                            "upgrade it to verify this chain")


def test_a_server_repeating_a_full_page_does_not_loop():
    rows = make_log(1000, seed=10)
    page = json.dumps({"rows": rows, "head": head_of(rows)})
    got = verify([page, page, page])
    assert got["afters"] == [0, 1000]
    assert got["error"] == ("the server's audit log does not move forward: asked for rows after seq 1000, "
                            "it sent a full page ending at seq 1000")


def test_sequence_numbers_run_to_the_top_of_u64():
    # Sequence numbers are u64 on the wire: a chain verifies right up to 2^64 - 1, and past it
    # nothing can follow.
    start = {"seq": 2**64 - 4, "hash": "5a" * 32}
    rows = make_log(3, seed=11, first=2**64 - 3, prev=start["hash"])
    got = verify(serve(rows, start["seq"], head_of(rows)), start)
    assert got["rows"] == 3 and got["head"] == {"seq": 2**64 - 1, "hash": rows[-1]["hash"]}
    assert got["stop"] is None and "error" not in got
    # A row claiming to come after the last possible one is out of place.
    beyond = make_log(1, seed=12, first=2**64 - 1, prev=rows[-1]["hash"])
    got = verify([json.dumps({"rows": beyond, "head": head_of(rows)})], head_of(rows))
    assert got["error"].startswith("audit rows are not contiguous"), got
