"""Vaults an owner deleted stay gone: removing or repairing an environment finishes the retirement
of old vaults a lost rekey left standing, adding it again never reaches a vault whose tokens
predate it, and a machine on a superseded kit is told the one way that works."""
import pytest

from cli_support import ok
from rekey_support import get, live_vaults, machine, plan, rekey_project, token_read, vault_of, zv


@pytest.fixture
def project(relay, tmp_path):
    return rekey_project(tmp_path, relay.url)


def lose_relink(relay, home, work):
    """A rekey of acme/dev whose relink lands while its reply is lost; its machine is gone."""
    parent = vault_of(home, "acme")
    cut = []

    def rule(method, path):
        if (method, path) == ("PUT", "/v1/vault/children") and relay.vaults[-1] == parent and not cut:
            cut.append(1)
            return "lose"
        return None
    relay.rule = rule
    assert zv(home, "rekey", "acme/dev", cwd=work).returncode != 0
    relay.rule = lambda method, path: None
    assert cut and plan(home)["step"] == "migrated"


@pytest.mark.parametrize("command", [["env", "rm", "--recursive", "acme/dev"], ["env", "repair", "acme/dev"]],
                         ids=["rm", "repair"])
def test_the_next_command_on_the_node_retires_what_a_lost_rekey_left(server, project, relay, tmp_path, command):
    home, work = project
    other, _ = machine(tmp_path, work, "other")
    old = vault_of(home, "acme/dev")
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")).stdout.strip()
    assert ok(token_read(tmp_path, relay, token, "db")).stdout == "one"
    lose_relink(relay, home, work)
    # Its tokens died before the relink; the old vault itself still stands.
    r = token_read(tmp_path, relay, token, "db")
    assert r.returncode != 0 and r.stdout == "", r.stdout
    assert old in live_vaults(server)
    ok(zv(other, *command))
    assert old not in live_vaults(server)


def test_an_environment_added_again_reaches_no_vault_its_old_tokens_open(project, relay, tmp_path):
    home, work = project
    other, _ = machine(tmp_path, work, "other")
    old = vault_of(home, "acme/dev")
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")).stdout.strip()
    lose_relink(relay, home, work)
    r = ok(zv(other, "env", "rm", "--recursive", "acme/dev"))
    assert "deleted acme/dev" in r.stderr, r.stderr
    ok(zv(other, "env", "add", "acme/dev"))
    assert vault_of(other, "acme/dev") != old
    ok(zv(other, "--env", "acme/dev", "set", "db", stdin="two"))
    assert get(other, "acme/dev", "db") == "two"
    r = token_read(tmp_path, relay, token, "db")
    assert r.returncode != 0 and r.stdout == "", r.stdout
    # Another machine of the owner reaches it through acme's record, its key sealed there.
    third, _ = machine(tmp_path, work, "third")
    assert get(third, "acme/dev", "db") == "two"


def test_a_plain_removal_then_addition_makes_a_fresh_vault(project, tmp_path):
    home, work = project
    old = vault_of(home, "acme/dev/eu")
    ok(zv(home, "env", "rm", "acme/dev/eu"))
    ok(zv(home, "env", "add", "acme/dev/eu"))
    assert vault_of(home, "acme/dev/eu") != old
    ok(zv(home, "--env", "acme/dev/eu", "set", "api", stdin="new"))
    other, _ = machine(tmp_path, work, "other")
    assert get(other, "acme/dev/eu", "api") == "new"


def test_a_machine_on_the_superseded_root_kit_is_sent_to_the_new_kit(project, relay, tmp_path):
    home, work = project
    other, _ = machine(tmp_path, work, "other")
    old_kit = (work / "acme-recovery.zvkit").read_bytes()
    ok(zv(home, "rekey", "acme", cwd=work))
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="after"))
    r = zv(other, "--env", "acme/dev", "get", "db")
    assert r.returncode != 0 and "env repair" not in r.stderr, r.stderr
    assert "its id is never served again" in r.stderr and "import their new kit with `zv key import`" in r.stderr
    r = zv(other, "env", "repair", "acme")
    assert r.returncode != 0 and "import their new kit" in r.stderr, r.stderr
    # Nothing came back at the old id: the superseded kit reads nothing there.
    stale = tmp_path / "stale.zvkit"
    stale.write_bytes(old_kit)
    fresh = tmp_path / "fresh"
    assert zv(fresh, "recover", stale).returncode != 0
    assert get(home, "acme/dev", "db") == "after"
