"""An unfinished or interrupted rekey, a lost reply and a lost credential store, run through the real
`zv` against a real zv-server, with a proxy that cuts, loses or delays requests where that is the
point. Each test checks that nothing written is lost and that the user is told what to do."""
import re
import subprocess
import tomllib

import pytest

import keys_oracle as ko

from cli_support import ZV, child, failed, node_key, ok, token_parts, zv_env
from rekey_support import get, rekey_project, zv

# Past its relink the rekey cannot be aborted: only the resume is offered.
IN_PROGRESS = "a rekey of acme/dev is in progress, so {} cannot change until it ends; finish it with " \
              "`zv rekey --resume`"


def kit_key(path):
    return node_key(tomllib.loads(path.read_text())["key"])


def credentials(home):
    path = home / "credentials.toml"
    return set(tomllib.loads(path.read_text()).get("credentials", {})) if path.exists() else set()


def plan_of(home):
    return tomllib.loads((home / "state.toml").read_text()).get("rekey")


@pytest.fixture
def project(relay, tmp_path):
    """acme with acme/dev and acme/dev/eu through the proxy, a secret in each of the two."""
    return rekey_project(tmp_path, relay.url)


def cut_retirement(relay):
    """No vault deletion reaches the server: the rekey stops relinked, before retiring anything."""
    relay.rule = lambda method, path: "drop" if (method, path) == ("DELETE", "/v1/vault") else None


def test_an_unfinished_rekey_refuses_local_changes_and_keeps_what_others_wrote(project, relay, tmp_path):
    home, work = project
    ok(zv(home, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "dev.zvkit"))
    other = tmp_path / "other"
    ok(zv(other, "key", "import", tmp_path / "dev.zvkit"))
    token = ok(zv(home, "--env", "acme/dev/eu", "token", "mint", "--scope", "admin")).stdout.strip()
    cut_retirement(relay)
    r = zv(home, "rekey", "acme/dev", cwd=work)
    assert r.returncode == 1 and plan_of(home)["step"] == "linked", r.stderr
    relay.rule = lambda method, path: None

    # Every local change at or below the root, or to a vault being moved, is refused with the way out.
    refusals = [
        (("--env", "acme/dev", "set", "db"), "acme/dev", {}),
        (("--env", "acme/dev/eu", "rm", "api"), "acme/dev/eu", {}),
        (("--env", "acme/dev", "config", "rm", "c"), "acme/dev", {}),
        (("env", "add", "acme/dev/new"), "acme/dev/new", {}),
        (("env", "rm", "acme", "--recursive"), "acme", {}),
        (("env", "repair", "acme"), "acme", {}),
        (("--env", "acme/dev/eu", "token", "mint", "--scope", "read"), "acme/dev/eu", {}),
        (("--env", "acme/dev", "rotate"), "acme/dev", {}),
        (("mcp", "setup", "acme"), "acme", {}),
    ]
    for args, path, env in refusals:
        failed(zv(home, *args, stdin="two", env=env), IN_PROGRESS.format(path))
    r = zv(home, "set", "api", stdin="x", env={"ZV_TOKEN": token, "ZV_SERVER": relay.url})
    failed(r, "a rekey of acme/dev is in progress, so the token's vault cannot change until it ends; finish it with "
              "`zv rekey --resume`")
    # Outside the moving subtree work goes on.
    ok(zv(home, "--env", "acme", "set", "top", stdin="t"))

    # Another machine, holding the old key of acme/dev, writes, mints and adds an environment meanwhile.
    ok(zv(other, "--env", "acme/dev", "set", "db", stdin="two"))
    ok(zv(other, "--env", "acme/dev/eu", "config", "set", "c", "--format", "json", stdin='{"a": 1}'))
    late = ok(zv(other, "--env", "acme/dev/eu", "token", "mint", "--scope", "read")).stdout.strip()
    ok(zv(other, "env", "add", "acme/dev/late"))
    ok(zv(other, "--env", "acme/dev/late", "set", "l", stdin="late-value"))

    r = ok(zv(home, "rekey", "--resume"))
    # Tokens die with the old vaults, those minted meanwhile elsewhere too; the report names each.
    assert f"  acme/dev/eu  admin  {token_parts(token)[0]}\n" in r.stderr
    assert f"  acme/dev/eu  read  {token_parts(late)[0]}\n" in r.stderr
    assert ("zv: warning: acme/dev/late was added while acme/dev was being rekeyed; it keeps its vault and its old "
            "key\nzv: (listed sealed in its new parent), so earlier kits of acme/dev still open it. "
            "`zv rekey acme/dev/late` moves it too.\n") in r.stderr
    assert get(home, "acme/dev", "db") == "two"
    assert '"a": 1' in ok(zv(home, "--env", "acme/dev/eu", "config", "get", "c")).stdout
    assert "acme/dev/late" in ok(zv(home, "env", "ls")).stdout
    assert get(home, "acme/dev/late", "l") == "late-value"
    assert get(home, "acme", "top") == "t"
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="three"))


def test_two_rekeys_in_one_home_do_not_both_run(project, relay):
    home, work = project
    relay.rule = lambda method, path: 0.2
    argv = [[str(ZV), "rekey", "acme/dev"], [str(ZV), "rekey", "acme"]]
    procs = [subprocess.Popen(a, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=zv_env(home), cwd=work) for a in argv]
    results = [(p.wait(timeout=300), p.stdout.read(), p.stderr.read()) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    relay.rule = lambda method, path: None
    codes = sorted(code for code, _, _ in results)
    assert codes == [0, 1], results
    loser = next(err for code, _, err in results if code == 1)
    assert loser == ("zv: another zv rekey is running in this home; wait for it to end (if it stops, "
                     "`zv rekey --resume` finishes it)\n")
    assert plan_of(home) is None
    assert len([k for k in work.iterdir() if re.search(r"-[0-9a-f]{8}\.zvkit$", k.name)]) == 1
    assert get(home, "acme/dev", "db") == "one" and get(home, "acme/dev/eu", "api") == "eu-secret"


def test_a_cut_finish_removes_what_a_whole_one_would(project, relay, tmp_path):
    home, work = project
    # acme/dev/eu is held here as well, so the finish must drop its old key.
    ok(zv(home, "key", "export", "acme/dev/eu", "--yes", "--out", tmp_path / "eu.zvkit"))
    ok(zv(home, "key", "import", tmp_path / "eu.zvkit"))
    assert "node:acme/dev/eu" in credentials(home)
    cut_retirement(relay)
    assert zv(home, "rekey", "acme/dev", cwd=work).returncode == 1
    relay.rule = lambda method, path: None

    # The finish cannot store the new key: the run stops with every old vault retired.
    (home / "credentials.toml.tmp").mkdir()
    assert zv(home, "rekey", "--resume").returncode == 1
    assert plan_of(home)["step"] == "retired"
    (home / "credentials.toml.tmp").rmdir()
    # The finish's save is cut at state.toml: a save is both files or neither, so config.toml is
    # put back as it was.
    (home / "state.toml.tmp").mkdir()
    assert zv(home, "rekey", "--resume").returncode == 1
    (home / "state.toml.tmp").rmdir()
    assert "acme/dev/eu" in tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["held"]
    assert plan_of(home)["step"] == "retired"

    ok(zv(home, "rekey", "--resume"))
    assert plan_of(home) is None
    assert "acme/dev/eu" not in tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["held"]
    assert credentials(home) == {"node:acme", "node:acme/dev"}
    assert get(home, "acme/dev/eu", "api") == "eu-secret"

    # A finish cut after its save leaves the rekey keys behind; the next rekey command removes them.
    stored = (home / "credentials.toml").read_text()
    text = tomllib.loads((work / "acme-recovery.zvkit").read_text())["key"]
    extra = "".join(f'"{name}" = "{text}"\n' for name in ("rekey-old:acme/dev", "rekey-new:acme/dev",
                                                           "node:acme/dev/eu"))
    (home / "credentials.toml").write_text(stored + extra)
    assert credentials(home) >= {"rekey-old:acme/dev", "rekey-new:acme/dev"}
    r = zv(home, "rekey", "--resume")
    assert r.returncode == 1 and r.stderr.splitlines() == [
        "zv: removed the keys an earlier rekey of acme/dev left in the credential store",
        "zv: no rekey is in progress here"], r.stderr
    assert credentials(home) == {"node:acme", "node:acme/dev"}
    assert get(home, "acme/dev/eu", "api") == "eu-secret"


def test_recovering_after_losing_the_credential_store_reaches_every_environment(project, tmp_path):
    home, work = project
    ok(zv(home, "rekey", "acme/dev", cwd=work))
    held = tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["held"]
    assert held == ["acme", "acme/dev"]
    (home / "credentials.toml").unlink()

    r = ok(zv(home, "recover", work / "acme-recovery.zvkit"))
    assert "  acme/dev/eu\n" in r.stderr
    assert get(home, "acme/dev", "db") == "one"
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    assert ok(zv(home, "env", "ls")).stdout == "acme  (key held)\nacme/dev  (rekeyed)\nacme/dev/eu\n"
    assert tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["held"] == ["acme"]


def test_a_subtree_rekeyed_by_its_holder_alone_is_taken_back(project, relay, tmp_path, server):
    home, work = project
    ok(zv(home, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "dev.zvkit"))
    other, other_work = tmp_path / "other", tmp_path / "other-work"
    other_work.mkdir()
    ok(zv(other, "key", "import", tmp_path / "dev.zvkit"))
    r = ok(zv(other, "rekey", "acme/dev", cwd=other_work))
    assert ("zv: warning: acme/dev is now detached: the key for acme is not held here, so its owner no longer\n"
            "zv: reaches acme/dev or anything beneath it. You are now its only owner. To hand it back, give\n"
            "zv: them the new kit: `zv key import` of it relinks acme/dev under acme.\n") in r.stderr
    ok(zv(other, "--env", "acme/dev", "set", "db", stdin="moved"))
    new_kit = next(other_work.glob("acme-dev-delegation-*.zvkit"))

    # The server says the old vault was deleted, so the parent's owner is sent to the new kit alone,
    # and a repair that would hide the live vault cannot make the old one again...
    r = ok(zv(home, "env", "ls"))
    assert ("acme/dev: the owner deleted this vault; its id is never served again; a repair cannot make it again: "
            "if its holder rekeyed it, import their new kit with `zv key import`\n") in r.stderr
    r = zv(home, "env", "repair", "acme/dev")
    assert r.returncode == 1 and "import their new kit with `zv key import`" in r.stderr, r.stderr
    # ...and the new kit is taken and relinked under acme.
    old_id = ko.owner_keys(child(kit_key(work / "acme-recovery.zvkit"), "dev"))["vault"].hex()
    r = ok(zv(home, "key", "import", new_kit))
    assert "zv: relinked acme/dev in acme's children record (the entry predated a rekey)\n" in r.stderr
    assert get(home, "acme/dev", "db") == "moved"
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    assert old_id not in (home / "config.toml").read_text()
    # Through acme alone, in a fresh home, the relinked subtree is reached too.
    fresh = tmp_path / "fresh"
    ok(zv(fresh, "recover", work / "acme-recovery.zvkit"))
    assert get(fresh, "acme/dev", "db") == "moved"

    # A kit for a live vault of another project of the same name is still refused.
    stranger, stranger_work = tmp_path / "stranger", tmp_path / "stranger-work"
    stranger_work.mkdir()
    ok(zv(stranger, "init", "acme", "--server", relay.url, stdin="saved\n", cwd=stranger_work))
    ok(zv(stranger, "env", "add", "acme/dev"))
    ok(zv(stranger, "key", "export", "acme/dev", "--yes", "--out", tmp_path / "stranger.zvkit"))
    failed(zv(home, "key", "import", tmp_path / "stranger.zvkit"),
           "acme/dev here is a different vault from the kit's (another project with the same name?)")
    assert get(home, "acme/dev", "db") == "moved"


@pytest.mark.parametrize("cut, created, kept", [
    # The reply to the creation is lost and the server stays unreachable: the vault may exist.
    ("lose-then-down", False, True),
    # The reply is lost but the server answers the check: the project is created after all.
    ("lose", True, True),
    # The request never reached the server: nothing exists and the kit goes.
    ("drop", False, False),
])
def test_init_keeps_the_kit_whenever_the_vault_may_exist(relay, tmp_path, cut, created, kept):
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    after_create = []

    def rule(method, path):
        if after_create and cut == "lose-then-down":
            return "drop"
        if method == "POST" and path == "/v1/vaults":
            after_create.append(1)
            return "lose" if cut.startswith("lose") else "drop"
        return None
    relay.rule = rule
    kit = work / "acme-recovery.zvkit"
    r = zv(home, "init", "acme", "--server", relay.url, stdin="saved\n", cwd=work)
    relay.rule = lambda method, path: None
    assert (r.returncode == 0) == created, r.stderr
    assert kit.exists() == kept
    vault = ko.owner_keys(kit_key(kit))["vault"].hex() if kept else None
    if created:
        assert r.stderr.endswith(f"zv: created project acme on {relay.url}\n")
    elif kept:
        assert ("zv: the vault for acme may exist on the server, so the kit acme-recovery.zvkit is kept: it holds "
                "that vault's only key.\nzv: once the server answers, `zv recover acme-recovery.zvkit` adopts the "
                "project; if it answers that the server does not know the vault, none was made and the kit can be "
                "deleted.\n") in r.stderr
        ok(zv(home, "recover", kit))
    else:
        assert "may exist" not in r.stderr
    if kept:
        ok(zv(home, "--env", "acme", "set", "k", stdin="v"))
        assert get(home, "acme", "k") == "v"
        assert vault in (home / "config.toml").read_text()


def test_rekey_help_and_an_ancestor_reaching_the_new_vaults(project, tmp_path):
    home, work = project
    help_text = ok(zv(home, "rekey", "--help")).stdout
    assert "An ancestor's key reaches them once the node is relinked in its parent" in " ".join(help_text.split())
    r = ok(zv(home, "rekey", "acme/dev", cwd=work))
    assert "detached" not in r.stderr
    # The project's recovery kit, an ancestor's key, reaches the new vaults in a fresh home.
    fresh = tmp_path / "fresh"
    ok(zv(fresh, "recover", work / "acme-recovery.zvkit"))
    assert get(fresh, "acme/dev", "db") == "one"
    assert get(fresh, "acme/dev/eu", "api") == "eu-secret"
