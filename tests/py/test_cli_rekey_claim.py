"""The claim a rekey puts on its root's old vault: what a write token puts under that name does
not count, and a claim whose machine was lost is shown and, when the owner says so, taken over."""
import base64
import os
import tomllib

import pytest

from cli_support import ok
from rekey_support import get, lose_claim, rekey_project, vault_tool, zv

CLAIM = "zv:rekey-claim"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hostile_put(url, token, name, value):
    """Writes one record through the API with the token's own keys, past the client's name checks."""
    vault_tool(url, [{"op": "open_token", "token": token, "as": "t"},
                     {"op": "put_raw", "h": "t", "name": name, "value": value}])


# What a token can put there: any text, or one shaped like a claim whose signature is not the owner's.
FORGED = {
    "text": "mine",
    "unsigned claim": f"zv-rekey-claim/1 {'ab' * 16} 1700000000 - {b64url(os.urandom(64))}",
}


@pytest.mark.parametrize("scope, node", [("append", "acme/dev"), ("admin", "acme")])
@pytest.mark.parametrize("forged", sorted(FORGED))
def test_a_claim_written_with_a_tokens_keys_does_not_stop_the_owners_rekey(server, tmp_path, scope, node, forged):
    home, work = rekey_project(tmp_path, server.url)
    token = ok(zv(home, "--env", node, "token", "mint", "--scope", scope)).stdout.strip()
    hostile_put(server.url, token, CLAIM, FORGED[forged])
    r = zv(home, "rekey", node, cwd=work)
    assert r.returncode == 0, r.stderr
    assert "another machine" not in r.stderr
    assert get(home, "acme/dev", "db") == "one"
    assert get(home, "acme/dev/eu", "api") == "eu-secret"


def plan(home):
    return tomllib.loads((home / "state.toml").read_text()).get("rekey")


def test_a_claim_left_by_a_lost_machine_is_shown_taken_over_and_lost_by_that_machine(relay, tmp_path):
    lost, work = tmp_path / "lost", tmp_path / "work"
    work.mkdir()
    ok(zv(lost, "init", "acme", "--server", relay.url, stdin="saved\n", cwd=work))
    ok(zv(lost, "env", "add", "acme/dev"))
    other, other_work = tmp_path / "other", tmp_path / "other-work"
    other_work.mkdir()
    ok(zv(other, "recover", work / "acme-recovery.zvkit"))

    # The claim reaches the server and its reply is lost: the machine stops there, having sent it once.
    cut = lose_claim(relay, lost, "acme/dev")
    r = zv(lost, "rekey", "acme/dev", cwd=work)
    relay.rule = lambda method, path: None
    assert r.returncode != 0 and "already received" not in r.stderr, r.stderr
    assert relay.count("PUT", cut[0]) == 1
    claimed = plan(lost)["new_ids"][0]

    # Another machine is shown the claim, changes nothing, and takes it over when told to.
    r = zv(other, "rekey", "acme/dev", cwd=other_work)
    assert r.returncode == 1
    assert (f"acme/dev's vault carries the claim of another machine's rekey of acme/dev, made " in r.stderr
            and f" and naming the new root vault {claimed}; that rekey has not finished. If that machine is gone, "
                f"`zv rekey acme/dev --take-over` takes the claim over and retires the vaults it made\n" in r.stderr), r.stderr
    assert list(other_work.iterdir()) == [] and plan(other) is None
    r = ok(zv(other, "rekey", "acme/dev", "--take-over", cwd=other_work))
    assert f" for the new root vault {claimed}; 1 vault(s) of that rekey were retired\n" in r.stderr, r.stderr

    # The lost machine comes back to a claim that is no longer its own and cleans up as a loser.
    r = zv(lost, "rekey", "--resume", cwd=work)
    assert r.returncode == 1 and "acme/dev was rekeyed by another machine meanwhile" in r.stderr, r.stderr
    assert plan(lost) is None and not list(work.glob("*-delegation-*.zvkit"))
    ok(zv(other, "--env", "acme/dev", "set", "from-other", stdin="o"))
    assert get(lost, "acme/dev", "from-other") == "o"
    ok(zv(lost, "--env", "acme/dev", "set", "from-lost", stdin="l"))
    assert get(other, "acme/dev", "from-lost") == "l"
