"""Two machines rekeying acme/dev, one of them cut at a request of its claim, relink or retirement
(before the request reaches the server, or after, its reply lost), then lost for good or resuming.
Whatever the order, the node ends in one new vault per environment that every machine reaches, and
no token of the vaults from before the rekeys reads anything."""
import pytest

from cli_support import ok
from rekey_support import get, machine, plan, rekey_project, token_read, vault_of, zv

NODES = ("acme/dev", "acme/dev/eu")
FOLLOWED = "acme/dev was rekeyed by another machine meanwhile"
CLAIMED = "carries the claim of another machine's rekey of acme/dev"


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
