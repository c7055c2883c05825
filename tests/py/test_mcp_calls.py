"""zv-mcp under conditions a real client meets: a storage server that never answers (a loopback
socket that accepts and stays silent), one whose audit log loses its newest rows (a proxy in front
of a real zv-server), batches, cancellation, an mcp.toml rewritten under a running server, and
the sizes it shows. Spoken to over raw stdio; arguments are checked against each tool's own input
schema with the jsonschema package."""
import json
import os
import resource
import shutil
import socket
import subprocess
import time
import tomllib

import jsonschema
import pytest

import support
from cli_support import ok, run_zv
from mcp_support import environ, mcp_session, no_leak, rebound

STALL_SECONDS = 2


class AuditCut:
    """A relay edit: with `cut` set, audit pages end at that row, with a head that matches it, as a
    server that lost or hides its newest rows would serve them. Keeps every row hash it saw."""

    def __init__(self):
        self.cut = None
        self.hashes = {}

    def __call__(self, method, path, body):
        if not path.startswith("/v1/audit"):
            return None
        page = json.loads(body)
        self.hashes.update({r["seq"]: r["hash"] for r in page["rows"]})
        if self.cut is None:
            return None
        page["rows"] = [r for r in page["rows"] if r["seq"] <= self.cut]
        page["head"] = {"seq": self.cut, "hash": self.hashes[self.cut]}
        return json.dumps(page).encode()


def send(s, message):
    s.send_raw(json.dumps(message).encode() + b"\n")


def call_msg(id, tool, **arguments):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}


def ping_msg(id):
    return {"jsonrpc": "2.0", "id": id, "method": "ping"}


def tool_text(answer):
    result = answer["result"]
    return result["content"][0]["text"], result["isError"]


def test_a_stalled_server_blocks_neither_ping_nor_cancel_and_calls_end_in_time(world, stall, tmp_path):
    home, _, secrets = world
    f = rebound(home, tmp_path, "stall.toml", acme_dev=stall.url)
    s = mcp_session(home, "--config", f, "--call-timeout", STALL_SECONDS)
    # The call waits on the silent server; the ping sent after it is answered first.
    send(s, call_msg(1, "list_names", env="acme/dev"))
    send(s, ping_msg(2))
    assert s.line() == {"jsonrpc": "2.0", "id": 2, "result": {}}
    # A call on a server that answers is not held up by the stalled one either.
    send(s, call_msg(3, "list_names", env="acme"))
    answer = s.line()
    assert answer["id"] == 3 and not tool_text(answer)[1]
    # A cancelled call is never answered.
    send(s, call_msg(4, "vault_status", env="acme/dev"))
    send(s, {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 4, "reason": "x"}})
    send(s, ping_msg(5))
    assert s.line()["id"] == 5
    # Call 1 runs out of time with a tool error; then call 6's, started after call 4, comes
    # next: call 4's answer would have been due before it.
    answer = s.line()
    text, is_error = tool_text(answer)
    assert answer["id"] == 1 and is_error, answer
    assert f"list_names on acme/dev ({stall.url}): no answer within {STALL_SECONDS} s" in text
    send(s, call_msg(6, "history", env="acme/dev", name="DB_PASSWORD"))
    answer = s.line()
    assert answer["id"] == 6 and tool_text(answer)[1] and "no answer within" in tool_text(answer)[0]
    assert stall.held, "the calls never reached the stalled server"
    no_leak(s, secrets, s.close())


def test_closing_stdin_stops_the_server_without_waiting_for_its_calls(world, stall, tmp_path):
    # A host stops the server by closing its input: a call still waiting on a silent storage
    # server, with all the time in the world left, is answered as stopped, and the process ends.
    home, _, secrets = world
    f = rebound(home, tmp_path, "stall.toml", acme_dev=stall.url)
    s = mcp_session(home, "--config", f, "--call-timeout", 3600)
    send(s, call_msg(7, "audit_log", env="acme/dev"))
    send(s, ping_msg(8))
    assert s.line()["id"] == 8
    err = s.close()
    last = json.loads(s.out.splitlines()[-1])
    assert last["id"] == 7 and tool_text(last) == (
        f"audit_log on acme/dev ({stall.url}): zv-mcp stopped before the answer came, as its input ended", True)
    no_leak(s, secrets, err)


def held_within(stall, count, seconds=20):
    deadline = time.monotonic() + seconds
    while len(stall.held) < count:
        assert time.monotonic() < deadline, stall.held
        time.sleep(0.02)


def test_calls_past_a_servers_share_wait_their_turn_and_one_server_cannot_take_every_place(world, stall, tmp_path):
    home, _, secrets = world
    usage = subprocess.run([support.program_path("zv-mcp"), "--help"], capture_output=True, text=True).stdout
    assert "At most 4 tool calls run at once on one storage server, and 8 in all; up to 64 more wait their turn" \
        in " ".join(usage.split())
    f = rebound(home, tmp_path, "stall.toml", acme_dev=stall.url)
    s = mcp_session(home, "--config", f, "--call-timeout", 3600)

    def unanswered(id):
        # A call refused for want of a place is answered before the ping sent after it.
        send(s, call_msg(id, "audit_log", env="acme/dev"))
        send(s, ping_msg(f"p{id}"))
        return s.line()["id"] == f"p{id}"

    running = [f"run{i}" for i in range(4)]
    waiting = [f"wait{i}" for i in range(64)]
    assert all(unanswered(id) for id in running + waiting)
    held_within(stall, 4)
    # Past the calls that wait their turn, the next one is refused at once.
    send(s, call_msg("one-too-many", "list_names", env="acme/dev"))
    assert tool_text(s.line()) == (
        "already waiting on 68 calls to storage servers; try again when one has ended", True)
    # Another server's environment is not held up.
    names, err = s.call("list_names", env="acme")
    assert not err and names["env"] == "acme"
    # Calls given up on free their place: the first ones waiting go to the server in their stead.
    for id in running:
        send(s, {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id}})
    held_within(stall, 8)
    time.sleep(0.2)
    assert len(stall.held) == 8
    no_leak(s, secrets, s.close())


def test_batches_are_answered_by_one_array(world):
    home, _, secrets = world
    s = mcp_session(home)
    s.initialize("2025-03-26")
    send(s, [ping_msg("a"),
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             call_msg("b", "list_names", env="acme/dev"),
             42,
             {"jsonrpc": "2.0", "id": "c", "method": "nope"},
             {"jsonrpc": "2.0", "id": "d", "method": "initialize", "params": {"protocolVersion": "2025-03-26"}},
             call_msg("e", "audit_log", env="acme/dev", limit=1)])
    answers = s.line()
    assert isinstance(answers, list)
    assert [a["id"] for a in answers] == ["a", "b", None, "c", "d", "e"]
    assert answers[0]["result"] == {}
    names = json.loads(tool_text(answers[1])[0])
    assert [n["name"] for n in names["secrets"]] == ["DB_PASSWORD"]
    assert [a["error"]["code"] for a in answers[2:5]] == [-32600, -32601, -32600]
    assert len(json.loads(tool_text(answers[5])[0])["rows"]) == 1
    # A batch of notifications only gets no answer: the ping after it is the next line.
    send(s, [{"jsonrpc": "2.0", "method": "notifications/whatever"}])
    assert s.request("ping", id="after")["result"] == {}
    no_leak(s, secrets, s.close())


def test_arguments_are_read_as_the_input_schema_says(world):
    home, _, secrets = world
    s = mcp_session(home)
    schemas = {t["name"]: t["inputSchema"] for t in s.request("tools/list")["result"]["tools"]}
    every = len(s.call("audit_log", env="acme/dev", limit=1000)[0]["rows"])
    cases = [
        ("audit_log", {"limit": 2}), ("audit_log", {"limit": 2.0}), ("audit_log", {"limit": 1e3}),
        ("audit_log", {"limit": 2.5}), ("audit_log", {"limit": 0}), ("audit_log", {"limit": 1001.0}),
        ("audit_log", {"limit": "2"}), ("audit_log", {"limit": True}), ("audit_log", {"limit": -1.0}),
        ("list_names", {"deleted": True}), ("list_names", {"deleted": 1}),
        ("history", {"name": "DB_PASSWORD", "kind": "config"}), ("history", {"name": "DB_PASSWORD", "kind": "x"}),
    ]
    for tool, extra in cases:
        args = {"env": "acme/dev", **extra}
        valid = jsonschema.Draft202012Validator(schemas[tool]).is_valid(args)
        answer = s.request("tools/call", {"name": tool, "arguments": args})
        assert ("error" not in answer) == valid, (tool, args, answer)
        if valid and tool == "audit_log":
            assert len(json.loads(tool_text(answer)[0])["rows"]) == min(int(args["limit"]), every)
    # No answer repeats more than a little of what it was sent, and a name longer than any record
    # can have is refused before a storage server is asked.
    big = "N" * 200_000
    for tool, args in [("history", {"env": "acme/dev", "name": big}), ("history", {"env": big, "name": "x"}),
                       ("list_names", {"env": "acme/dev", big: 1}), (big, {})]:
        line_start = len(s.out)
        answer = s.request("tools/call", {"name": tool, "arguments": args})
        assert len(s.out) - line_start < 1000 and ("error" in answer or tool_text(answer)[1]), answer
    text, err = s.call("history", env="acme/dev", name="é" * 129)
    assert err and text == "no record can have that name: record names are at most 256 bytes, and it has 258"
    # No cursor was ever handed out, so any cursor is unknown.
    answer = s.request("tools/list", {"cursor": "abc"})
    assert answer["error"] == {"code": -32602, "message": "Invalid params: unknown cursor"}
    no_leak(s, secrets, s.close())


def test_sizes_do_not_give_away_value_lengths(world, tmp_path):
    home, _, secrets = world
    # Two values far apart in length, each under one bucket.
    ok(run_zv(home, "--env", "acme", "set", "SHORT", stdin=b"x", cwd=home.parent))
    ok(run_zv(home, "--env", "acme", "set", "LONGER", stdin=b"y" * 500, cwd=home.parent))
    s = mcp_session(home)
    names, err = s.call("list_names", env="acme")
    sizes = {n["name"]: n["size_at_most"] for n in names["secrets"]}
    assert not err and sizes["SHORT"] == sizes["LONGER"] == 1024
    assert all("size" not in n for n in names["secrets"])
    ok(run_zv(home, "--env", "acme", "set", "LONGER", stdin=b"y" * 3000, cwd=home.parent))
    hist, _ = s.call("history", env="acme", name="LONGER")
    assert [v["size_at_most"] for v in hist["versions"]] == [1024, 4096]
    status, _ = s.call("vault_status", env="acme")
    used = status["bytes_used_at_most"]
    assert "bytes_used" not in status and used >= 4096 and used & (used - 1) == 0
    no_leak(s, secrets, s.close())


def state_heads(home):
    return tomllib.loads((home / "state.toml").read_text()).get("audit", {})


def test_audit_heads_are_pinned_so_dropped_rows_are_detected(world, relay, tmp_path):
    home, _, secrets = world
    relay.edit = cut = AuditCut()
    f = rebound(home, tmp_path, "proxied.toml", acme_dev=relay.url)
    vault = tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["tree"]["acme/dev"]["vault_id"]
    s = mcp_session(home, "--config", f)
    audit, err = s.call("audit_log", env="acme/dev")
    assert not err and audit["verified"]
    head = audit["head_seq"]
    # The owner's state keeps the head beside those `zv audit` keeps.
    assert state_heads(home)[vault] == {"seq": head, "hash": cut.hashes[head]}

    cut.cut = head - 2
    text, err = s.call("audit_log", env="acme/dev")
    assert err and text.startswith("acme/dev: audit verification FAILED: ") and f"up to row {head} before" in text
    assert "the token's vault" not in text, text
    # A new process reads the head from the owner's state.
    s2 = mcp_session(home, "--config", f)
    text, err = s2.call("audit_log", env="acme/dev")
    assert err and f"up to row {head} before" in text, text

    # Without the owner's home the head is kept for the life of the process.
    elsewhere = tmp_path / "elsewhere"
    s3 = mcp_session(elsewhere, "--config", f)
    cut.cut = None
    audit, err = s3.call("audit_log", env="acme/dev")
    assert not err and audit["head_seq"] == head
    cut.cut = head - 1
    text, err = s3.call("audit_log", env="acme/dev")
    assert err and f"up to row {head} before" in text, text
    assert not elsewhere.exists()
    for session in (s, s2, s3):
        no_leak(session, secrets, session.close())


def test_a_rewritten_config_is_read_again_and_errors_say_what_to_do(world, tmp_path):
    home, _, secrets = world
    stale = tmp_path / "stale.toml"
    shutil.copy(home / "mcp.toml", stale)
    stale.chmod(0o600)
    s = mcp_session(home)
    old = mcp_session(home, "--config", stale)
    for session in (s, old):
        assert not session.call("list_names", env="acme/dev")[1]

    # A new setup revokes the tokens the running servers hold.
    ok(run_zv(home, "mcp", "setup", "acme", cwd=home.parent))
    names, err = s.call("list_names", env="acme/dev")
    assert not err and [n["name"] for n in names["secrets"]] == ["DB_PASSWORD"]
    text, err = old.call("list_names", env="acme/dev")
    assert err and "the token was not accepted" in text and "run `zv mcp setup acme`" in text, text
    text, err = s.call("list_names", env="acme/nope")
    assert err and "run `zv mcp setup PROJECT`" in text
    with socket.create_server(("127.0.0.1", 0)) as closed:
        dead = f"http://127.0.0.1:{closed.getsockname()[1]}"
    down = mcp_session(home, "--config", rebound(home, tmp_path, "down.toml", acme_dev=dead))
    text, err = down.call("vault_status", env="acme/dev")
    assert err and f"check that the storage server {dead} is up, then try again" in text, text
    no_leak(down, secrets, down.close())

    (home / "mcp.toml").chmod(0o644)
    text, err = s.call("list_environments")
    assert err and text.endswith("(chmod 600 " + str(home / "mcp.toml") + ")"), text
    (home / "mcp.toml").chmod(0o600)
    assert not s.call("list_environments")[1]
    secrets += [e["token"].encode() for e in tomllib.loads((home / "mcp.toml").read_text())["env"]]
    for session in (s, old):
        no_leak(session, secrets, session.close())


def test_core_dumps_are_switched_off_when_started_directly(world):
    home, _, _ = world
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if hard == 0:
        pytest.skip("core files are already off for this process")

    def allow_cores():
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

    proc = subprocess.Popen([support.program_path("zv-mcp")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environ(home), preexec_fn=allow_cores)
    try:
        proc.stdin.write(json.dumps(ping_msg(1)).encode() + b"\n")
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 1
        limits = open(f"/proc/{proc.pid}/limits").read()
        line = next(x for x in limits.splitlines() if x.startswith("Max core file size"))
        assert line.split()[4:6] == ["0", "0"], line
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0
        proc.stdout.close()
        proc.stderr.close()
