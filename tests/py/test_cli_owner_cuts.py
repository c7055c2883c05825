"""Owner commands cut at their writes through the real `zv` and zv-server: a relay drops the
request before it reaches the server, or loses the reply after the server acted; the same command
run again finishes the job. The C++ owner tests (tests/cpp/owner/rekey/cut_table_test.cpp) cut at
every request; here the first and last write of each. Also the hints for a detached subtree and a home whose
tree is out of date after a rekey elsewhere."""
import tomllib

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import keys_oracle as ko

from cli_support import child, node_key, ok, token_parts
from rekey_support import get, rekey_project, zv
from server_client import Client, Signer

WRITES = ("POST", "PUT", "DELETE")


def root_key(work):
    return node_key(tomllib.loads((work / "acme-recovery.zvkit").read_text())["key"])


def vault_of(key):
    return ko.owner_keys(key)["vault"]


def found_from_kit(tmp_path, work, name):
    """The environments a fresh home finds from the project's kit, and its warnings."""
    fresh = tmp_path / name
    r = ok(zv(fresh, "recover", work / "acme-recovery.zvkit"))
    return fresh, [line.strip() for line in r.stderr.splitlines() if line.startswith("  ")], r.stderr


def prepare(tmp_path, relay, server, op):
    home, work = rekey_project(tmp_path, relay.url)
    token = None
    if op == "repair":
        ok(zv(home, "env", "ls"))
        server.expire(vault_of(child(root_key(work), "dev")))
    if op == "revoke":
        token = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")).stdout.strip()
    if op in ("recover", "import"):
        ok(zv(home, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "dev.zvkit"))
    return home, work, token


def command(op, tmp_path, work, token):
    return {
        "repair": ("env", "repair", "acme/dev"),
        "rm": ("env", "rm", "acme/dev/eu"),
        "rm-recursive": ("env", "rm", "acme/dev", "--recursive"),
        "add": ("env", "add", "acme/dev/new"),
        "mint": ("--env", "acme/dev", "token", "mint", "--scope", "read"),
        "revoke": ("--env", "acme/dev", "token", "revoke", token and token_parts(token)[0]),
        "rotate": ("--env", "acme/dev", "rotate"),
        "recover": ("recover", work / "acme-recovery.zvkit"),
        "import": ("key", "import", tmp_path / "dev.zvkit"),
    }[op]


def check(op, tmp_path, home, work, runner):
    """The job is done, and a fresh home finds from the kit what it should."""
    fresh, found, err = found_from_kit(tmp_path, work, "check")
    assert found == {"rm": ["acme", "acme/dev"], "rm-recursive": ["acme"],
                     "add": ["acme", "acme/dev", "acme/dev/eu", "acme/dev/new"]}.get(
        op, ["acme", "acme/dev", "acme/dev/eu"]), err
    assert "warning" not in err
    if op in ("repair", "rotate", "add", "mint", "revoke"):
        assert get(fresh, "acme/dev/eu", "api") == "eu-secret"
        ok(zv(home, "--env", "acme/dev", "set", "db", stdin="after"))
    if op == "rotate":
        assert get(fresh, "acme/dev", "db") == "after"
    elif op in ("mint", "revoke"):
        assert (" read " in ok(zv(home, "--env", "acme/dev", "token", "ls")).stdout) == (op == "mint")
    elif op in ("recover", "import"):
        assert get(runner, "acme/dev/eu", "api") == "eu-secret"


OPS = ["repair", "rm", "rm-recursive", "add", "mint", "revoke", "rotate", "recover", "import"]


@pytest.mark.parametrize("op", OPS)
def test_a_cut_at_a_write_is_finished_by_running_the_command_again(op, relay, server, tmp_path):
    # Which writes the command makes, seen uncut on a project of its own.
    trial = tmp_path / "trial"
    trial.mkdir()
    home, work, token = prepare(trial, relay, server, op)
    runner = trial / "runner" if op in ("recover", "import") else home
    start = len(relay.seen)
    ok(zv(runner, *command(op, trial, work, token)))
    requests = relay.seen[start:]
    # Its first and last write; a command that only reads, at its middle and last request.
    writes = [i for i, (method, _) in enumerate(requests) if method in WRITES]
    points = sorted({writes[0], writes[-1]} if writes else {len(requests) // 2, len(requests) - 1})

    for n, index in enumerate(points):
        for mode in ("drop", "lose"):
            case = tmp_path / f"{n}-{mode}"
            case.mkdir()
            home, work, token = prepare(case, relay, server, op)
            runner = case / "runner" if op in ("recover", "import") else home
            seen = len(relay.seen)
            cut = []

            def rule(method, path, seen=seen, index=index, mode=mode, cut=cut):
                if cut:
                    return "drop"
                if len(relay.seen) - 1 - seen == index:
                    cut.append((method, path))
                    return mode
                return None
            relay.rule = rule
            first = zv(runner, *command(op, case, work, token))
            relay.rule = lambda method, path: None
            where = f"{mode} at {cut} (point {n}); first: {first.stderr}"
            assert "integrity check failed" not in first.stderr, where
            if first.returncode:
                if op == "repair":
                    # Before the rerun a fresh home finds every child, or is told acme/dev is unfinished.
                    _, found, err = found_from_kit(case, work, "between")
                    assert found == ["acme", "acme/dev", "acme/dev/eu"] or (
                        "acme/dev/eu" not in found and "warning: acme/dev" in err), where + "; fresh: " + err
                again = zv(runner, *command(op, case, work, token))
                where += "; again: " + again.stderr
                assert again.returncode == 0, where
                if op == "revoke":
                    assert "revoked token" in again.stderr, where
            check(op, case, home, work, runner)


def status_code(server, key):
    """What the server answers the owner of the vault of `key` asking for its status."""
    keys = ko.owner_keys(key)
    signer = Signer(keys["vault"], Ed25519PrivateKey.from_private_bytes(keys["sign_seed"]))
    return Client(server.url).call(signer, "GET", "/v1/vault").status


def test_env_rm_with_one_reply_lost_unlinks_only_a_vault_known_gone(relay, server, tmp_path):
    # The requests an uncut run makes; the reply to each status read (which finds a vault there or
    # gone) and to each write is then lost alone, the run going on past it.
    op = "rm-recursive"
    trial = tmp_path / "trial"
    trial.mkdir()
    home, work, _ = prepare(trial, relay, server, op)
    start = len(relay.seen)
    ok(zv(home, *command(op, trial, work, None)))
    points = [i for i, (method, path) in enumerate(relay.seen[start:]) if method in WRITES or path == "/v1/vault"]
    gone = [("dev", "eu"), ("dev",)]
    rerun = "run `zv " + " ".join(command(op, trial, work, None)) + "` again"

    for index in points:
        case = tmp_path / f"{index}"
        case.mkdir()
        home, work, _ = prepare(case, relay, server, op)
        seen = len(relay.seen)
        relay.rule = lambda method, path, seen=seen, index=index: (
            "lose" if len(relay.seen) - 1 - seen == index else None)
        first = zv(home, *command(op, case, work, None))
        relay.rule = lambda method, path: None
        where = f"reply lost at request {index}: {first.stderr}"
        if first.returncode:
            assert rerun in first.stderr, where
            ok(zv(home, *command(op, case, work, None)))
        for segments in gone:
            assert status_code(server, child(root_key(work), *segments)) == 401, where
        check(op, case, home, work, home)


def test_a_node_below_a_rekeyed_subtree_is_reached_through_its_holders_new_kit(relay, tmp_path):
    home, work = rekey_project(tmp_path, relay.url)
    # The owner above also holds acme/dev/eu's own key; someone holding acme/dev alone rekeys it.
    ok(zv(home, "key", "export", "acme/dev/eu", "--yes", "--out", tmp_path / "eu.zvkit"))
    ok(zv(home, "key", "import", tmp_path / "eu.zvkit"))
    ok(zv(home, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "dev.zvkit"))
    other, other_work = tmp_path / "other", tmp_path / "other-work"
    other_work.mkdir()
    ok(zv(other, "key", "import", tmp_path / "dev.zvkit"))
    ok(zv(other, "rekey", "acme/dev", cwd=other_work))
    ok(zv(other, "--env", "acme/dev/eu", "set", "api", stdin="moved"))
    new_kit = next(other_work.glob("acme-dev-delegation-*.zvkit"))

    r = ok(zv(home, "key", "import", new_kit))
    assert "acme/dev/eu" in r.stderr
    assert get(home, "acme/dev/eu", "api") == "moved"
    held = tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["held"]
    assert "acme/dev/eu" not in held
    # A repair there finds the live vault and makes none.
    r = ok(zv(home, "env", "repair", "acme/dev/eu"))
    assert "acme/dev/eu exists" in r.stderr
    assert get(home, "acme/dev/eu", "api") == "moved"


def test_a_home_out_of_date_after_a_rekey_elsewhere_is_led_to_the_live_vault(relay, tmp_path):
    home, work = rekey_project(tmp_path, relay.url)
    second = tmp_path / "second"
    ok(zv(second, "recover", work / "acme-recovery.zvkit"))
    ok(zv(home, "rekey", "acme/dev", cwd=work))
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="new"))

    # Holding acme's key, the second home follows acme's newer children record to the live vault.
    assert get(second, "acme/dev", "db") == "new"
    # The repair creates nothing: the parent's record leads to the live vault.
    r = ok(zv(second, "env", "repair", "acme/dev"))
    assert "acme/dev exists" in r.stderr and "warning" not in r.stderr, r.stderr
    ok(zv(second, "env", "ls"))
    assert get(second, "acme/dev", "db") == "new"
    fresh, found, err = found_from_kit(tmp_path, work, "fresh")
    assert found == ["acme", "acme/dev", "acme/dev/eu"] and "warning" not in err
