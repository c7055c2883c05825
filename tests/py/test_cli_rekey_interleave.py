"""Two machines rekeying acme/dev, one of them cut at a request of its claim, relink or retirement
(before the request reaches the server, or after, its reply lost), then lost for good or resuming.
Whatever the order, the node ends in one new vault per environment that every machine reaches, and
no token of the vaults from before the rekeys reads anything."""
import json
import subprocess

import pytest

import support
from cli_support import ok
from rekey_support import as_token, get, live_vaults, machine, plan, rekey_project, token_read, vault_of, zv

NODES = ("acme/dev", "acme/dev/eu")
FOLLOWED = "acme/dev was rekeyed by another machine meanwhile"
CLAIMED = "carries the claim of another machine's rekey of acme/dev"
CLAIM_NAME = "zv:rekey-claim"


def cutter(relay, acme, request, when):
    """A rule cutting one machine's run at the first `request` of its kind after its first vault
    creation: `before` keeps every such request from the server, `after` lands the first one and
    loses its reply. The vaults it named before creating any are the ones it rekeys from."""
    seen = {"creating": False, "old": set(), "cut": False}

    def rule(method, path):
        vault = relay.vaults[-1]
        if (method, path) == ("POST", "/v1/vaults"):
            seen["creating"] = True
            return None
        if not seen["creating"]:
            if vault:
                seen["old"].add(vault)
            return None
        if method == "PUT" and path.startswith("/v1/secrets/") and vault in seen["old"]:
            kind = "claim"
        elif (method, path) == ("PUT", "/v1/vault/children") and vault == acme:
            kind = "relink"
        elif (method, path) == ("DELETE", "/v1/vault") and vault in seen["old"]:
            kind = "retire"
        else:
            return None
        if kind != request:
            return None
        if when == "before":
            seen["cut"] = True
            return "drop"
        if seen["cut"]:
            return None
        seen["cut"] = True
        return "lose"
    return rule, seen


def cut_run(relay, acme, request, when, home, work):
    rule, seen = cutter(relay, acme, request, when)
    relay.rule = rule
    r = zv(home, "rekey", "acme/dev", cwd=work)
    relay.rule = lambda method, path: None
    assert seen["cut"], (request, when, r.stderr)
    return r


def plain_run(home, work, take_over):
    """A rekey from the start; a live claim of the other machine stops it, unless it is taken over."""
    r = zv(home, "rekey", "acme/dev", cwd=work)
    if r.returncode != 0 and CLAIMED in r.stderr and take_over:
        r = zv(home, "rekey", "acme/dev", "--take-over", cwd=work)
    assert r.returncode == 0 or CLAIMED in r.stderr or FOLLOWED in r.stderr, r.stderr
    return r


def resume(home, work):
    """A machine coming back finishes its rekey or follows the winner; either way it then reads.
    Returns whether it had a rekey of its own to resume."""
    planned = plan(home) is not None
    if planned:
        r = zv(home, "rekey", "--resume", cwd=work)
        assert r.returncode == 0 or (r.returncode == 1 and FOLLOWED in r.stderr), r.stderr
        assert plan(home) is None
    assert get(home, "acme/dev", "db") == "one"
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    return planned


@pytest.mark.parametrize("fate", ["lost", "resumes"])
@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("request_", ["claim", "relink", "retire"])
@pytest.mark.parametrize("cut", ["first", "second"])
def test_two_machines_end_with_one_rekey_of_the_node(relay, tmp_path, cut, request_, when, fate):
    first, work = rekey_project(tmp_path, relay.url)
    second, second_work = machine(tmp_path, work, "second")
    assert get(second, "acme/dev", "db") == "one"
    before = {path: vault_of(first, path) for path in NODES}
    tokens = {path: ok(zv(first, "--env", path, "token", "mint", "--scope", "read")).stdout.strip() for path in NODES}
    acme = vault_of(first, "acme")

    resuming = []
    if cut == "first":
        # The first machine is cut; the second rekeys the node after it, taking a claim over only
        # when the first is gone for good.
        cut_run(relay, acme, request_, when, first, work)
        plain_run(second, second_work, take_over=fate == "lost")
        resuming = [second] + ([first] if fate == "resumes" else [])
    else:
        # The first machine is lost after its relink landed; the second is cut finishing the node.
        cut_run(relay, acme, "relink", "after", first, work)
        cut_run(relay, acme, request_, when, second, second_work)
        if fate == "lost":
            third, third_work = machine(tmp_path, work, "third")
            plain_run(third, third_work, take_over=True)
            resuming = [third]
        else:
            resuming = [second, first]
    # A machine that only reads follows the parent's link without rewriting what it recorded; one
    # that resumed a rekey of its own records the node's vault as it ended.
    resumed = [home for home in resuming if resume(home, work if home == first else tmp_path / (home.name + "-work"))]

    # One new vault per node, reached alike from acme's kit in a fresh home and by every machine.
    fresh, _ = machine(tmp_path, work, "fresh")
    assert get(fresh, "acme/dev", "db") == "one" and get(fresh, "acme/dev/eu", "api") == "eu-secret"
    now = {path: vault_of(fresh, path) for path in NODES}
    for path in NODES:
        assert now[path] != before[path]
        for home in resumed:
            assert vault_of(home, path) == now[path], (home.name, path)
        r = token_read(tmp_path, relay, tokens[path], "db" if path == "acme/dev" else "api")
        assert r.returncode != 0 and r.stdout == "", (path, r.stdout)


def took(url, token, *steps):
    return as_token(url, token, *steps)[1]


# What a holder of a replaced vault's token tries once the rekey that replaces it stands cut past its
# relink: the scope it holds and its steps.
TOKEN_ACTS = {
    "nothing": None,
    "spoils the claim": ("append", {"op": "put_raw", "name": CLAIM_NAME, "value": "garbage"}),
    "deletes the claim": ("admin", {"op": "rm_raw", "name": CLAIM_NAME}),
    "writes": ("append", {"op": "set", "name": "db", "value": "evil"}),
}


@pytest.mark.parametrize("next_root", ["acme/dev", "acme"])
@pytest.mark.parametrize("act", sorted(TOKEN_ACTS))
def test_a_rekey_lost_past_its_relink_leaves_no_old_token_alive(server, relay, tmp_path, act, next_root):
    first, work = rekey_project(tmp_path, relay.url)
    second, second_work = machine(tmp_path, work, "second")
    tokens = {scope: ok(zv(first, "--env", "acme/dev", "token", "mint", "--scope", scope)).stdout.strip()
              for scope in ("read", "append", "admin")}
    cut_run(relay, vault_of(first, "acme"), "relink", "after", first, work)
    if TOKEN_ACTS[act]:
        scope, step = TOKEN_ACTS[act]
        assert not took(relay.url, tokens[scope], step)

    # Another machine rekeys the node or the whole project; the first is gone for good.
    kit = ("--kit", second_work / "acme-recovery.zvkit") if next_root == "acme" else ()
    ok(zv(second, "rekey", next_root, *kit, cwd=second_work))
    fresh, _ = machine(tmp_path, second_work if kit else work, "fresh")
    assert get(fresh, "acme/dev", "db") == "one" and get(fresh, "acme/dev/eu", "api") == "eu-secret"
    assert get(second, "acme/dev", "db") == "one"
    for scope, token in tokens.items():
        assert not took(relay.url, token, {"op": "get", "name": "db"}), scope
        assert not took(relay.url, token, {"op": "set", "name": "db", "value": "evil"}), scope
    # One live vault per node: the ones the newest kit reaches.
    assert live_vaults(server) == {vault_of(fresh, path) for path in ("acme",) + NODES}


def test_a_token_writing_in_a_loop_does_not_hold_off_a_rekey(server, tmp_path):
    home, work = rekey_project(tmp_path, server.url)
    token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "append")).stdout.strip()
    steps = [{"op": "open_token", "token": token, "as": "t"}] + \
        [{"op": "set", "h": "t", "name": "NOISE", "value": str(n)} for n in range(2000)]
    noise = subprocess.Popen([str(support.tool_path("vault_tool")), server.url], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    noise.stdin.write(json.dumps(steps).encode())
    noise.stdin.close()
    try:
        r = zv(home, "rekey", "acme/dev", cwd=work)
    finally:
        noise.wait(timeout=120)
    assert r.returncode == 0, r.stderr
    assert get(home, "acme/dev", "db") == "one" and get(home, "acme/dev/eu", "api") == "eu-secret"
    assert not took(server.url, token, {"op": "set", "name": "NOISE", "value": "late"})


def test_a_resume_never_brings_back_a_node_another_machine_removed(relay, tmp_path):
    first, work = rekey_project(tmp_path, relay.url)
    second, _ = machine(tmp_path, work, "second")
    cut_run(relay, vault_of(first, "acme"), "relink", "after", first, work)
    # The removal also retires the old vault the cut rekey left standing: the resume finds it gone
    # and drops its own rekey, writing nothing back.
    ok(zv(second, "env", "rm", "acme/dev", "--recursive"))
    r = zv(first, "rekey", "--resume", cwd=work)
    assert r.returncode == 1 and "acme/dev's old vault is gone" in r.stderr, r.stderr
    assert "acme/dev" not in ok(zv(second, "env", "ls", "acme")).stdout
    assert plan(first) is None
    assert "acme/dev" not in ok(zv(first, "env", "ls", "acme")).stdout



# What the machine whose rekey of acme/dev stands cut past its relink runs once another machine has
# rekeyed the whole project: the command, then the one its output names, each followed literally.
STRANDED = {
    "aborts": [("rekey", "--abort"), ("key", "import", "KIT")],
    "resumes": [("rekey", "--resume"), ("rekey", "--abort"), ("key", "import", "KIT")],
    "imports the newer kit": [("key", "import", "KIT")],
}


@pytest.mark.parametrize("order", sorted(STRANDED))
def test_a_machine_cut_past_its_relink_follows_a_root_rekey_elsewhere(relay, tmp_path, order):
    first, work = rekey_project(tmp_path, relay.url)
    second, second_work = machine(tmp_path, work, "second")
    cut_run(relay, vault_of(first, "acme"), "relink", "after", first, work)
    kit = second_work / "acme-recovery.zvkit"
    ok(zv(second, "rekey", "acme", "--kit", kit, cwd=second_work))
    ok(zv(second, "--env", "acme/dev", "set", "db", stdin="two"))

    steps = STRANDED[order]
    for n, step in enumerate(steps):
        r = zv(first, *[str(kit) if arg == "KIT" else arg for arg in step], cwd=work)
        if n + 1 < len(steps):
            # Refused or done, it names the next command.
            advised = " ".join(steps[n + 1][:2])
            assert "`zv " + advised in r.stdout + r.stderr, (step, r.stdout, r.stderr)
        else:
            ok(r)
    assert plan(first) is None
    for home in (first, second):
        assert get(home, "acme/dev", "db") == "two" and get(home, "acme/dev/eu", "api") == "eu-secret"
        assert vault_of(home, "acme/dev") == vault_of(second, "acme/dev")
