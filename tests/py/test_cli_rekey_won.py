"""A rekey whose relink reached the server has won: whichever machine next finds it finishes the
retirement of the old vaults, nothing a token writes back makes it undo itself, and the loser of a
race can follow its advice."""
import json
import subprocess
import threading
import time

import pytest

from cli_support import ZV, ok, zv_env
from relay import Relay
from support import tool_path
from rekey_support import as_token, get, lose_claim, machine, plan, rekey_project, token_read, vault_of, zv

CLAIM = "zv:rekey-claim"
# Reads of claim versions on the old root before the loser's cleanup: its claim step's, then none.
LOOKS = 1


def wait_for(condition):
    deadline = time.monotonic() + 120
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.fixture
def project(relay, tmp_path):
    """acme with acme/dev and acme/dev/eu through the relay, a secret in each of the two."""
    return rekey_project(tmp_path, relay.url)


def cut_relink(relay, home, action="lose"):
    """The relink (acme's children record written) is cut: `lose` lands it once and loses the reply,
    `drop` keeps it from the server."""
    parent = vault_of(home, "acme")
    cut = []

    def rule(method, path):
        # A dropped request may be sent again; a lost reply is not.
        if (method, path) == ("PUT", "/v1/vault/children") and relay.vaults[-1] == parent and (
                action == "drop" or not cut):
            cut.append(1)
            return action
        return None
    relay.rule = rule
    return cut


@pytest.mark.parametrize("sealed", [False, True], ids=["derived", "sealed by an earlier rekey"])
def test_a_rekey_lost_after_its_relink_is_retired_by_the_next_machine(project, relay, tmp_path, sealed):
    home, work = project
    other, other_work = machine(tmp_path, work, "other")
    if sealed:
        # acme now lists acme/dev with a key only its record holds.
        ok(zv(home, "rekey", "acme/dev", cwd=work))
    assert get(other, "acme/dev", "db") == "one"
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")).stdout.strip()
    assert ok(token_read(tmp_path, relay, token, "db")).stdout == "one"
    cut = cut_relink(relay, home)
    assert zv(home, "rekey", "acme/dev", cwd=work).returncode != 0
    relay.rule = lambda method, path: None
    assert cut and plan(home)["step"] == "migrated"

    # The other machine walks down acme's link to the lost machine's vault and finishes its work.
    r = ok(zv(other, "rekey", "acme/dev", cwd=other_work))
    assert "retired 2 old vault(s) that an earlier rekey of acme/dev left standing after relinking it" in r.stderr
    assert "no token existed" not in r.stderr and "these tokens died with the old vaults" in r.stderr, r.stderr
    r = token_read(tmp_path, relay, token, "db")
    assert r.returncode != 0 and r.stdout == "", r.stdout

    # The lost machine comes back, follows the winner and reads.
    r = zv(home, "rekey", "--resume", cwd=work)
    assert r.returncode == 1 and "acme/dev was rekeyed by another machine meanwhile" in r.stderr, r.stderr
    assert plan(home) is None
    assert get(home, "acme/dev", "db") == "one" and get(home, "acme/dev/eu", "api") == "eu-secret"


def replay_first_claim(url, token):
    """With the token's own keys: the first claim ever written, written back as the latest; whether
    the server let it."""
    got, read = as_token(url, token, {"op": "get_raw", "name": CLAIM, "version": 1})
    if not read:
        return False
    value = got[-1]["ok"]["value"]
    assert value.startswith("zv-rekey-claim/1 ")
    return as_token(url, token, {"op": "put_raw", "name": CLAIM, "value": value})[1]


def aborted_claim(relay, home, work, node="acme/dev"):
    """A rekey of the node stopped right after its claim and aborted: the claim is withdrawn."""
    cut = lose_claim(relay, home, node)
    assert zv(home, "rekey", node, cwd=work).returncode != 0
    relay.rule = lambda method, path: None
    assert cut
    ok(zv(home, "rekey", "--abort", cwd=work))


def test_a_resumed_rekey_whose_relink_stands_goes_forward_past_a_replayed_claim(project, relay, tmp_path):
    home, work = project
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "admin")).stdout.strip()
    aborted_claim(relay, home, work)
    cut = cut_relink(relay, home)
    assert zv(home, "rekey", "acme/dev", cwd=work).returncode != 0
    relay.rule = lambda method, path: None
    assert cut
    # Every rekey revokes the node's tokens before its claim: none is left to write it back.
    assert not replay_first_claim(relay.url, token)
    r = ok(zv(home, "rekey", "--resume", cwd=work))
    assert "rekeyed acme/dev: 2 environment(s)" in r.stderr, r.stderr
    assert get(home, "acme/dev", "db") == "one" and get(home, "acme/dev/eu", "api") == "eu-secret"
    r = token_read(tmp_path, relay, token, "db")
    assert r.returncode != 0 and r.stdout == ""


# A project's root has no parent to seal the claim's key to.
@pytest.mark.parametrize("node", ["acme/dev", "acme"])
def test_a_withdrawn_claim_written_back_stops_no_rekey(project, relay, tmp_path, node):
    home, work = project
    other, other_work = machine(tmp_path, work, "other")
    aborted_claim(relay, home, work, node)
    # The aborted rekey revoked the tokens it found; one minted since writes the claim back.
    token = ok(zv(home, "--env", node, "token", "mint", "--scope", "admin")).stdout.strip()
    assert replay_first_claim(relay.url, token)
    # Neither another machine nor the one that withdrew it is stopped by it. A rekeyed root leaves
    # the other machine holding the old key only, so the root is rekeyed once.
    machines = ((other, other_work), (home, work)) if node == "acme/dev" else ((other, other_work),)
    for h, w in machines:
        r = ok(zv(h, "rekey", node, cwd=w))
        assert "another machine" not in r.stderr, r.stderr
        assert get(h, "acme/dev", "db") == "one"
    assert get(other, "acme/dev/eu", "api") == "eu-secret"


def test_a_machine_that_pinned_a_vault_repaired_elsewhere_is_told_what_to_run(server, tmp_path):
    home, work = rekey_project(tmp_path, server.url)
    other, _ = machine(tmp_path, work, "other")
    ok(zv(other, "--env", "acme/dev", "rotate"))
    server.expire(bytes.fromhex(vault_of(home, "acme/dev")))
    ok(zv(home, "env", "repair", "acme/dev"))
    ok(zv(home, "--env", "acme/dev", "rotate"))
    # The other machine saw generation 2 of the expired vault; the server shows generation 2 of the new one.
    r = zv(other, "--env", "acme/dev", "rotate")
    assert r.returncode == 1
    assert r.stderr == ("zv: acme/dev: integrity check failed: generation rollback: this client saw another descriptor "
                        "at generation 2 than the one the server now shows; if the vault expired and `zv env repair` "
                        "re-created it on another machine, `zv env repair` of that environment here takes it as it "
                        "stands\n"), r.stderr
    r = ok(zv(other, "env", "repair", "acme/dev"))
    assert "acme/dev was re-created by a repair on another machine" in r.stderr, r.stderr
    assert ok(zv(other, "--env", "acme/dev", "rotate")).stderr == "zv: rotated acme/dev to generation 3\n"
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="again"))
    assert get(other, "acme/dev", "db") == "again"


def test_the_loser_of_a_root_race_whose_old_vault_goes_mid_cleanup_can_follow_its_advice(project, relay, server,
                                                                                          tmp_path):
    loser, work = project
    winner, winner_work = machine(tmp_path, work, "winner")
    old = vault_of(loser, "acme")
    # The winner talks through a relay of its own, which holds its retirement until told.
    other = Relay(server.url)
    config = winner / "config.toml"
    config.write_text(config.read_text().replace(relay.url, other.url))
    retire = threading.Event()
    other.rule = lambda method, path: retire if (method, path) == ("DELETE", "/v1/vault") else None
    create = threading.Event()
    looked = []

    def rule(method, path):
        if (method, path) == ("POST", "/v1/vaults"):
            return create
        # The loser has read the winner's claim and is withdrawing its own: right after it finds
        # the old vault still there, the winner retires it.
        if relay.vaults[-1] == old and path.startswith("/v1/secrets/") and "/versions/" in path:
            looked.append(path)
        if (method, path) == ("GET", "/v1/vault") and relay.vaults[-1] == old and len(looked) == LOOKS:
            looked.append("retired")
            retire.set()
            assert winning.wait(timeout=120) == 0
        return None
    relay.rule = rule
    try:
        losing = subprocess.Popen([str(ZV), "rekey", "acme"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=zv_env(loser), cwd=work)
        wait_for(lambda: relay.count("POST", "/v1/vaults") >= 1)
        winning = subprocess.Popen([str(ZV), "rekey", "acme"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=zv_env(winner), cwd=winner_work)
        wait_for(lambda: other.count("DELETE", "/v1/vault") >= 1)
        create.set()
        _, err = losing.communicate(timeout=300)
        winning.communicate(timeout=300)
    finally:
        relay.rule = lambda method, path: None
        other.close()
    assert "retired" in looked, looked
    assert losing.returncode == 1 and "acme was rekeyed by another machine meanwhile" in err, err
    assert plan(loser) is None
    # As advised: the winner's kit brings this home onto the one copy.
    kit = next(winner_work.glob("*.zvkit"))
    kit.write_text(kit.read_text().replace(other.url, relay.url))
    ok(zv(loser, "key", "import", kit))
    assert get(loser, "acme/dev", "db") == "one" and get(loser, "acme/dev/eu", "api") == "eu-secret"


def test_a_retirement_carries_the_owners_writes_and_no_old_tokens_writes(start_server, tmp_path):
    """At a version cap of 3: while a rekey of acme/dev stands between its copy and its relink, an
    old admin token tries to write to the old vault with its own keys and another machine sets K
    there; the relink is lost, the other machine sets K3 in the new vault, and the resume retires."""
    server = start_server("--max-versions", "3")
    relay = Relay(server.url)
    try:
        home, work = rekey_project(tmp_path, relay.url)
        other, _ = machine(tmp_path, work, "other")
        for name, value in (("K", "v1"), ("K", "v2"), ("K", "v3"), ("K", "v4"), ("K2", "two"), ("K3", "three")):
            ok(zv(home, "--env", "acme/dev", "set", name, stdin=value))
        token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "admin")).stdout.strip()
        old, parent = vault_of(home, "acme/dev"), vault_of(home, "acme")
        copied, go, cut = threading.Event(), threading.Event(), []

        def rule(method, path):
            # The claim, written into the old vault after the copy, waits for the writes below.
            if method == "PUT" and path.startswith("/v1/secrets/") and relay.vaults[-1] == old and not copied.is_set():
                copied.set()
                return go
            if (method, path) == ("PUT", "/v1/vault/children") and relay.vaults[-1] == parent and not cut:
                cut.append(1)
                return "lose"
            return None
        relay.rule = rule
        rekey = subprocess.Popen([str(ZV), "rekey", "acme/dev"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=zv_env(home), cwd=work)
        try:
            assert copied.wait(timeout=120)
            # The tokens were revoked before the copy: not one of these lands.
            for step in ({"op": "set", "h": "t", "name": "K3", "value": "evil-1"},
                         {"op": "set", "h": "t", "name": "PLANTED", "value": "x"},
                         {"op": "rm", "h": "t", "name": "K2"}):
                proc = subprocess.run([str(tool_path("vault_tool")), relay.url],
                                      input=json.dumps([{"op": "open_token", "token": token, "as": "t"}, step]).encode(),
                                      capture_output=True, timeout=60)
                results = [json.loads(line) for line in proc.stdout.decode().splitlines()]
                assert proc.returncode != 0 or not all("ok" in r for r in results), results
            ok(zv(other, "--env", "acme/dev", "set", "K", stdin="mine"))
        finally:
            go.set()
            _, err = rekey.communicate(timeout=300)
        assert rekey.returncode != 0 and cut, err
        relay.rule = lambda method, path: None

        ok(zv(other, "--env", "acme/dev", "set", "K3", stdin="new"))
        r = ok(zv(home, "rekey", "--resume", cwd=work))
        for h in (home, other):
            assert get(h, "acme/dev", "K") == "mine" and get(h, "acme/dev", "K3") == "new"
            assert get(h, "acme/dev", "K2") == "two"
            assert zv(h, "--env", "acme/dev", "get", "PLANTED").returncode != 0
        assert "set them again" not in r.stderr, r.stderr
        assert token_read(tmp_path, relay, token, "K").returncode != 0
    finally:
        relay.close()
