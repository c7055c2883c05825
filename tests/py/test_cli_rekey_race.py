"""Two machines and a rekey: a write that lands just before an old vault's deletion, two homes
rekeying one node at once, and a home holding only a parent key after the node was rekeyed
elsewhere, through an honest server and one that keeps serving what it said it deleted."""
import re
import subprocess
import threading
import tomllib

import pytest

from cli_support import ZV, ok, zv_env
from rekey_support import get, rekey_project, zv


@pytest.fixture
def project(relay, tmp_path):
    """acme with acme/dev and acme/dev/eu through the relay, a secret in each of the two."""
    return rekey_project(tmp_path, relay.url)


def second_home(tmp_path, work, name):
    """Another machine holding only acme's key, from the project's recovery kit."""
    home = tmp_path / name
    ok(zv(home, "recover", work / "acme-recovery.zvkit"))
    return home


def test_a_write_landing_just_before_the_old_vaults_deletion_is_kept(project, relay, server, tmp_path):
    home, work = project
    ok(zv(home, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "dev.zvkit"))
    other = tmp_path / "other"
    ok(zv(other, "key", "import", tmp_path / "dev.zvkit"))
    # The other machine talks to the server directly, so its write is not held behind the rekey's.
    config = other / "config.toml"
    config.write_text(config.read_text().replace(relay.url, server.url))
    deletes = []

    def rule(method, path):
        if (method, path) == ("DELETE", "/v1/vault"):
            # The first deletion is acme/dev/eu's old vault (the deepest goes first): a write lands
            # on it after the rekey's last look and before its DELETE reaches the server.
            if not deletes:
                ok(zv(other, "--env", "acme/dev/eu", "set", "api", stdin="late"))
            deletes.append(1)
        return None
    relay.rule = rule
    ok(zv(home, "rekey", "acme/dev", cwd=work))
    relay.rule = lambda method, path: None
    # The deletion that would have lost it was refused, the write copied, and the vault deleted after.
    assert len(deletes) == 3
    assert get(home, "acme/dev/eu", "api") == "late"
    assert get(home, "acme/dev", "db") == "one"


def race(relay, runs, node):
    """Both homes rekey the node at once, each planned before either creates a vault; their results."""
    both = threading.Event()
    creations = []

    def rule(method, path):
        if (method, path) == ("POST", "/v1/vaults") and len(creations) < 2:
            creations.append(1)
            if len(creations) == 2:
                both.set()
            return both
        return None
    relay.rule = rule
    procs = [subprocess.Popen([str(ZV), "rekey", node], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=zv_env(h), cwd=w) for h, w in runs]
    results = [(p.wait(timeout=300), p.stdout.read(), p.stderr.read()) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    relay.rule = lambda method, path: None
    assert both.is_set()
    assert sorted(code for code, _, _ in results) == [0, 1], results
    return results


HINT = ("; this machine's new vaults and kit are deleted and nothing else changed here. `zv env ls` follows the "
        "node to that machine's vault through the parent's key; where only the node's own key is held, import "
        "that machine's new kit with `zv key import`\n")


def lost(node, parent=None):
    """What a losing rekey says, by what it found: the winner's link in the parent, its claim on the
    old vault, or the old vault already retired."""
    found = [rf"{node}'s old vault carries that machine's claim, made \d{{4}}-\d\d-\d\d \d\d:\d\dZ and naming the "
             rf"new root vault [0-9a-f]{{32}}, so this rekey stopped before adopting its own"]
    if parent:
        found.append(rf"{parent}'s children record links that machine's new vault, so this rekey stopped before "
                     rf"linking its own")
    return re.compile(rf"(?s).*zv: ({node} was rekeyed by another machine meanwhile: ({'|'.join(found)})|{node}'s old "
                      rf"vault is gone \(retired by another machine's rekey, or removed\), so this rekey stopped "
                      rf"before adopting its own){re.escape(HINT)}")


@pytest.mark.parametrize("node", ["acme/dev/eu", "acme/dev"])
def test_two_machines_rekeying_one_node_at_once_end_with_one_winner(project, relay, tmp_path, node):
    home, work = project
    other = second_home(tmp_path, work, "other")
    assert get(other, "acme/dev/eu", "api") == "eu-secret"
    other_work = tmp_path / "other-work"
    other_work.mkdir()
    runs = [(home, work), (other, other_work)]
    results = race(relay, runs, node)
    loser = next(i for i, (code, _, _) in enumerate(results) if code == 1)
    parent = node.rsplit("/", 1)[0]
    assert lost(node, parent).fullmatch(results[loser][2]), results[loser][2]
    losing_home, losing_work = runs[loser]
    winning_home, _ = runs[1 - loser]
    assert not list(losing_work.glob("*-delegation-*.zvkit"))
    assert "rekey" not in tomllib.loads((losing_home / "state.toml").read_text())
    # Both machines now work on the one copy: what each writes, the other reads.
    ok(zv(losing_home, "--env", node, "set", "from-loser", stdin="l"))
    ok(zv(winning_home, "--env", node, "set", "from-winner", stdin="w"))
    for h in (home, other):
        assert get(h, node, "from-loser") == "l" and get(h, node, "from-winner") == "w"
    assert get(losing_home, "acme/dev/eu", "api") == "eu-secret"


@pytest.mark.parametrize("node", ["acme", "acme/dev"])
def test_two_machines_without_a_parent_to_link_in_end_with_one_winner(project, relay, tmp_path, node):
    # The project's root has no parent; two homes holding only acme/dev's kit have none to write.
    home, work = project
    homes = []
    for name in ("one", "two"):
        h, w = tmp_path / name, tmp_path / (name + "-work")
        w.mkdir()
        if node == "acme":
            ok(zv(h, "recover", work / "acme-recovery.zvkit"))
        else:
            ok(zv(home, "key", "export", node, "--yes", "--out", tmp_path / f"{name}.zvkit"))
            ok(zv(h, "key", "import", tmp_path / f"{name}.zvkit"))
        homes.append((h, w))
    results = race(relay, homes, node)
    loser = next(i for i, (code, _, _) in enumerate(results) if code == 1)
    assert lost(node).fullmatch(results[loser][2]), results
    (losing_home, losing_work), (winning_home, winning_work) = homes[loser], homes[1 - loser]
    assert list(losing_work.iterdir()) == []
    assert "rekey" not in tomllib.loads((losing_home / "state.toml").read_text())
    # As the loser was told: the winner's kit brings the losing home onto the one copy, a project's
    # root too, since its old vault went with the winner's rekey.
    new_kit = next(winning_work.glob("*.zvkit"))
    ok(zv(losing_home, "key", "import", new_kit))
    ok(zv(winning_home, "--env", "acme/dev", "set", "from-winner", stdin="w"))
    ok(zv(losing_home, "--env", "acme/dev", "set", "from-loser", stdin="l"))
    for h in (winning_home, losing_home):
        assert get(h, "acme/dev", "from-winner") == "w" and get(h, "acme/dev", "from-loser") == "l"
        assert get(h, "acme/dev/eu", "api") == "eu-secret"


def test_a_parent_key_holder_follows_a_node_rekeyed_elsewhere(project, relay, tmp_path):
    home, work = project
    other = second_home(tmp_path, work, "other")
    assert get(other, "acme/dev", "db") == "one"
    ok(zv(home, "rekey", "acme/dev", cwd=work))
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="after"))
    # The other machine holds only acme's key: acme's children record leads it to the new vaults.
    assert get(other, "acme/dev", "db") == "after"
    assert get(other, "acme/dev/eu", "api") == "eu-secret"
    ok(zv(other, "--env", "acme/dev/eu", "set", "api", stdin="from-other"))
    assert get(home, "acme/dev/eu", "api") == "from-other"


def test_a_server_keeping_the_deleted_old_vaults_leads_no_machine_back_to_them(project, relay, tmp_path):
    home, work = project
    other = second_home(tmp_path, work, "other")
    # What the other machine reads of acme's children record before the rekey.
    lists = []
    relay.edit = lambda method, path, body: lists.append(body) if path == "/v1/vault/children" else None
    assert get(other, "acme/dev", "db") == "one"
    relay.edit = None
    assert len(lists) == 1
    # The server says it deleted the old vaults and keeps serving them.
    relay.rule = lambda method, path: (200, {"Content-Type": "application/json"}, b"{}") if (method, path) == ("DELETE", "/v1/vault") else None
    r = ok(zv(home, "rekey", "acme/dev", cwd=work))
    assert "the server reports the old vaults deleted" in r.stderr
    relay.rule = lambda method, path: None
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="after"))

    # The other machine follows acme's signed list past the old vault the server still serves.
    assert get(other, "acme/dev", "db") == "after"
    ok(zv(other, "--env", "acme/dev", "set", "db", stdin="from-other"))
    assert get(home, "acme/dev", "db") == "from-other"
    # Sent acme's list from before the rekey, it refuses it rather than go back.
    relay.edit = lambda method, path, body: lists[0] if path == "/v1/vault/children" else None
    for args in (("get", "db"), ("set", "db")):
        r = zv(other, "--env", "acme/dev", *args, stdin="x")
        assert r.returncode != 0 and r.stdout == ""
        assert "acme: integrity check failed: children record rollback" in r.stderr, r.stderr
    relay.edit = None
    assert get(home, "acme/dev", "db") == "from-other"


def test_a_home_holding_the_parent_key_and_the_nodes_stale_key_follows_the_parents_list(project, relay, tmp_path):
    home, work = project
    ok(zv(home, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "dev.zvkit"))
    ok(zv(home, "key", "import", tmp_path / "dev.zvkit"))
    other = second_home(tmp_path, work, "other")
    other_work = tmp_path / "other-work"
    other_work.mkdir()
    ok(zv(other, "rekey", "acme/dev", cwd=other_work))
    ok(zv(other, "--env", "acme/dev", "set", "db", stdin="after"))
    # acme/dev's own key here leads to a deleted vault; acme's signed list leads to the live one.
    assert get(home, "acme/dev", "db") == "after"
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="from-home"))
    assert get(other, "acme/dev", "db") == "from-home"
