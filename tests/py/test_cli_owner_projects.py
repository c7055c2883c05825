"""`zv init`, `env` and the kit commands run as a subprocess against a real zv-server, with the
kits read by tomllib and their keys checked with this suite's own base62, CRC-32 and derivation."""
import functools
import http.server
import socket
import stat
import subprocess
import threading
import time
import tomllib

import pytest

import keys_oracle as ko

from cli_support import ZV, child, failed, node_key, ok, zv_env
from cli_support import run_zv as zv


def read_kit(path):
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_text()
    assert text.splitlines()[0].startswith("#")
    return tomllib.loads(text)


def configured(home):
    return tomllib.loads((home / "config.toml").read_text())


@pytest.fixture
def project(server, tmp_path):
    """acme with acme/dev, acme/dev/eu and acme/prod; returns (home, work dir, root key)."""
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    r = ok(zv(home, "init", "acme", "--server", server.url, stdin="  saved \n", cwd=work))
    assert r.stdout == ""
    assert r.stderr.startswith(
        f"zv: wrote the recovery kit for acme to acme-recovery.zvkit (mode 0600).\n"
        f"zv: it is the ONLY way to recover acme: there is no account and no reset.\n"
        f"zv: store it offline or in a password manager, then delete this copy.\n"
        f'Type "saved" once the kit is stored safely: \n')  # piped input echoes no line end
    assert r.stderr.endswith(f"zv: created project acme on {server.url}\n")
    kit = read_kit(work / "acme-recovery.zvkit")
    assert (kit["v"], kit["kind"], kit["path"], kit["server"]) == (1, "recovery", "acme", server.url)
    root = node_key(kit["key"])
    for path in ("acme/dev", "acme/prod", "acme/dev/eu"):
        r = ok(zv(home, "env", "add", path))
        assert (r.stdout, r.stderr) == ("", f"zv: created {path}\n")
    return home, work, root, server


def test_the_tree_is_derived_from_the_kit_key_and_listed(project):
    home, _, root, _ = project
    tree = str(configured(home))
    for segments in ((), ("dev",), ("prod",), ("dev", "eu")):
        assert ko.owner_keys(child(root, *segments))["vault"].hex() in tree
    assert ok(zv(home, "env", "ls")).stdout.splitlines() == ["acme  (key held)", "acme/dev", "acme/dev/eu",
                                                              "acme/prod"]
    assert ok(zv(home, "env", "ls", "acme/dev")).stdout.splitlines() == ["acme/dev", "acme/dev/eu"]


def test_removal_and_repair(project):
    home, _, _, _ = project
    r = zv(home, "env", "rm", "acme/dev")
    assert r.returncode == 1 and "acme/dev has environments below it (acme/dev/eu)" in r.stderr
    # Deepest first; no note, since the parent's key is held here.
    assert ok(zv(home, "env", "rm", "acme/dev", "--recursive")).stderr == "zv: deleted acme/dev/eu\nzv: deleted acme/dev\n"
    assert ok(zv(home, "env", "ls")).stdout.splitlines() == ["acme  (key held)", "acme/prod"]
    r = ok(zv(home, "env", "repair", "acme"))
    assert r.stderr == "zv: acme exists; its children record lists the 1 cached child environment(s)\n"
    # env ls walks the server again: the removed subtree is gone from the children record too.
    assert ok(zv(home, "env", "ls", "acme")).stdout.splitlines() == ["acme  (key held)", "acme/prod"]


@pytest.mark.parametrize("args", [["env", "add", "Acme/dev"], ["env", "ls", "acme//dev"], ["env", "rm", "a\tb"],
                                  ["env", "repair", ""], ["key", "export", "x/y/z/w/v", "--yes"]])
def test_a_bad_path_is_refused_before_the_home_is_looked_at(tmp_path, args):
    r = zv(tmp_path / "nohome", *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("zv: " + '"' + args[2].replace("\t", "\\t") + '" is not an environment path: ')
    assert not (tmp_path / "nohome").exists()


@pytest.mark.parametrize("args", [["--env", "acme/dev", "get", "X"], ["env", "add", "acme/dev"]])
def test_a_project_this_machine_lacks_is_named_with_the_ways_to_get_it(tmp_path, args):
    failed(zv(tmp_path / "home", *args), "unknown project acme (zv init, zv recover or zv key import)")


def test_env_ls_without_projects_prints_nothing(tmp_path):
    r = ok(zv(tmp_path, "env", "ls"))
    assert (r.stdout, r.stderr) == ("", "")


@pytest.mark.parametrize("answer", ["", "save\n", "Saved\n"])
def test_init_not_confirmed_creates_nothing(server, tmp_path, answer):
    home = tmp_path / "home"
    r = zv(home, "init", "acme", "--server", server.url, "--kit", tmp_path / "k.zvkit", stdin=answer)
    assert r.returncode == 1 and r.stderr.endswith("zv: not confirmed; nothing was changed\n")
    assert not (tmp_path / "k.zvkit").exists()
    assert ok(zv(home, "env", "ls")).stdout == ""


def test_init_never_overwrites_a_kit(server, tmp_path):
    kit = tmp_path / "acme-recovery.zvkit"
    kit.write_text("keep me")
    r = zv(tmp_path / "home", "init", "acme", "--server", server.url, stdin="saved\n", cwd=tmp_path)
    failed(r, "acme-recovery.zvkit already exists (move it away or choose another path with --kit)")
    assert kit.read_text() == "keep me"
    assert ok(zv(tmp_path / "home", "env", "ls")).stdout == ""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def plain_web(tmp_path):
    """A web server that is not a zv server, as `python3 -m http.server` serves an empty folder."""
    (tmp_path / "www").mkdir()
    handler = functools.partial(Quiet, directory=str(tmp_path / "www"))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()
    thread.join()


# Where `init` is pointed, and the one line it refuses with (None: it names the URL).
ELSEWHERE = [
    ("down", None),
    ("plain web server", "zv: {} is not a zemlar-vault server (HTTP 404); check the URL\n"),
    ("web app answering every path", "zv: {} is not a zemlar-vault server (HTTP 200); check the URL\n"),
]


@pytest.mark.parametrize("where, refusal", ELSEWHERE, ids=[w for w, _ in ELSEWHERE])
def test_init_reaches_the_server_before_writing_the_kit(server, tmp_path, where, refusal, request):
    home = tmp_path / "home"
    if where == "down":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{s.getsockname()[1]}"  # nothing listens there once closed
    elif where == "plain web server":
        url = request.getfixturevalue("plain_web")
    else:
        app = request.getfixturevalue("relay")
        app.rule = lambda method, path: (200, {"Content-Type": "text/html"}, b"<!doctype html><p>app</p>")
        url = app.url
    r = zv(home, "init", "acme", "--server", url, stdin="saved\n", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert "recovery kit" not in r.stderr and "saved" not in r.stderr and url in r.stderr, r.stderr
    if refusal is not None:
        assert r.stderr == refusal.format(url)
    assert not (tmp_path / "acme-recovery.zvkit").exists()
    # Nothing is left in the way of the next try.
    ok(zv(home, "init", "acme", "--server", server.url, stdin="saved\n", cwd=tmp_path))
    assert ok(zv(home, "env", "ls")).stdout == "acme  (key held)\n"


def test_init_takes_a_zv_server_from_before_the_capabilities_document(relay, tmp_path):
    # Such a server answers the request as it answers any path it does not know.
    relay.rule = lambda method, path: ((404, {"Content-Type": "application/json"},
                                        b'{"error":"not_found","message":"there is no such endpoint"}')
                                       if path == "/v1/capabilities" else None)
    r = ok(zv(tmp_path / "home", "init", "acme", "--server", relay.url, stdin="saved\n", cwd=tmp_path))
    assert r.stderr.endswith(f"zv: created project acme on {relay.url}\n")
    assert relay.count("POST", "/v1/challenges") == 1


def test_init_refuses_a_second_project_of_the_same_name(project):
    home, work, _, server = project
    r = zv(home, "init", "acme", "--server", server.url, "--kit", work / "again.zvkit", stdin="saved\n")
    failed(r, "a project named acme is already configured here")
    assert not (work / "again.zvkit").exists()


def test_key_export_confirmation_and_file(project):
    home, work, root, server = project
    r = zv(home, "key", "export", "acme/dev", stdin="acme\n", cwd=work)
    assert r.returncode == 1 and r.stderr.endswith("zv: not confirmed; nothing was changed\n")
    assert not (work / "acme-dev-delegation.zvkit").exists()

    r = ok(zv(home, "key", "export", "acme/dev", stdin="acme/dev  \n", cwd=work))
    assert r.stderr == (
        "zv: whoever holds this kit will OWN acme/dev and everything beneath it: they can read,\n"
        "zv: change and delete every secret there, mint tokens, and rekey it away from you.\n"
        "zv: it gives no access to anything above acme/dev.\n"
        "Type acme/dev to write the kit: \nzv: wrote acme-dev-delegation.zvkit (mode 0600)\n")
    kit = read_kit(work / "acme-dev-delegation.zvkit")
    assert (kit["v"], kit["kind"], kit["path"], kit["server"]) == (1, "delegation", "acme/dev", server.url)
    assert node_key(kit["key"]) == child(root, "dev")

    # An existing file is never replaced, and is refused before anything is asked or warned of.
    for extra in ([], ["--yes"], ["--out", work / "acme-dev-delegation.zvkit"]):
        r = zv(home, "key", "export", "acme/dev", *extra, stdin="acme/dev\n", cwd=work)
        failed(r, f"{extra[-1] if extra[:1] == ['--out'] else 'acme-dev-delegation.zvkit'} already exists "
                  "(move it away or choose another path with --out)")
    # --yes still warns, and asks nothing.
    r = ok(zv(home, "key", "export", "acme", "--yes", "--out", work / "root.zvkit"))
    assert "OWN acme and" in r.stderr and "Type" not in r.stderr
    kit = read_kit(work / "root.zvkit")
    assert (kit["kind"], kit["path"], node_key(kit["key"])) == ("delegation", "acme", root)

    r = zv(home, "key", "export", "acme/qa", "--yes", cwd=work)
    assert r.returncode == 1 and "acme/qa" in r.stderr and "OWN" not in r.stderr


def test_import_and_recover_into_fresh_homes(project, tmp_path):
    home, work, _, server = project
    ok(zv(home, "key", "export", "acme/dev", "--yes", cwd=work))
    delegation, recovery = work / "acme-dev-delegation.zvkit", work / "acme-recovery.zvkit"

    fresh = tmp_path / "fresh"
    failed(zv(fresh, "recover", delegation), "this is a delegation kit for acme/dev; import it with zv key import")
    r = ok(zv(fresh, "key", "import", delegation))
    assert r.stderr == f"zv: imported acme/dev from {server.url}; found:\n  acme/dev\n  acme/dev/eu\n"
    assert ok(zv(fresh, "env", "ls")).stdout.splitlines() == ["acme/dev  (key held)", "acme/dev/eu"]

    other = tmp_path / "other"
    r = ok(zv(other, "recover", recovery))
    assert r.stderr.startswith(f"zv: imported acme from {server.url}; found:\n")
    assert sorted(r.stderr.splitlines()[1:]) == ["  acme", "  acme/dev", "  acme/dev/eu", "  acme/prod"]
    assert ok(zv(other, "env", "ls")).stdout.splitlines() == ["acme  (key held)", "acme/dev", "acme/dev/eu",
                                                               "acme/prod"]
    # A recovery kit is a kit like any other for key import.
    assert ok(zv(tmp_path / "third", "key", "import", recovery)).stderr.startswith("zv: imported acme from")


def test_kit_files_must_be_private_and_well_formed(project, tmp_path):
    _, work, _, _ = project
    kit = work / "acme-recovery.zvkit"
    kit.chmod(0o644)
    for args in (["key", "import", kit], ["recover", kit]):
        r = zv(tmp_path / "h", *args)
        assert r.returncode == 1 and "0644" in r.stderr and str(kit) in r.stderr
    kit.chmod(0o600)
    bad = tmp_path / "bad.zvkit"
    bad.write_text(kit.read_text().replace('kind = "recovery"', 'kind = "other"'))
    bad.chmod(0o600)
    r = zv(tmp_path / "h", "key", "import", bad)
    assert r.returncode == 1 and r.stderr.startswith(f"zv: reading the kit {bad}: ")
    r = zv(tmp_path / "h", "recover", tmp_path / "missing.zvkit")
    assert r.returncode == 1 and r.stderr.startswith(f"zv: reading {tmp_path / 'missing.zvkit'}: ")


def test_env_ls_shows_the_cached_tree_when_the_server_is_gone(project):
    home, _, _, server = project
    server.stop()
    r = ok(zv(home, "env", "ls"))
    assert r.stdout.splitlines() == ["acme  (key held)", "acme/dev", "acme/dev/eu", "acme/prod"]
    assert r.stderr.startswith("zv: warning: showing the cached tree for acme: ")


def test_removing_below_a_delegated_key_notes_the_parent_record(project, tmp_path):
    home, work, _, server = project
    ok(zv(home, "key", "export", "acme/dev/eu", "--yes", cwd=work))
    fresh = tmp_path / "fresh"
    ok(zv(fresh, "key", "import", work / "acme-dev-eu-delegation.zvkit"))
    r = ok(zv(fresh, "env", "rm", "acme/dev/eu"))
    assert r.stderr.endswith("zv: note: the key for acme/dev is not held here, so its children record still lists eu\n")


@pytest.mark.parametrize("store, mode, fault", [
    ("File", None, 'ZV_CREDENTIAL_STORE must be "keychain" or "file", not "File"'),
    ("file", 0o644, "{creds} has mode 0644; it holds keys, so it must be 0600 or 0400 (chmod 600 {creds})"),
], ids=["misspelt-store", "open-credentials"])
def test_init_checks_the_key_store_before_creating_anything(server, tmp_path, store, mode, fault):
    home = tmp_path / "home"
    creds = home / "credentials.toml"
    if mode is not None:
        home.mkdir()
        creds.write_text("[credentials]\n")
        creds.chmod(mode)
    env = dict(zv_env(home), ZV_CREDENTIAL_STORE=store)
    r = subprocess.run([str(ZV), "init", "acme", "--server", server.url], input="saved\n", capture_output=True,
                       text=True, cwd=tmp_path, env=env, timeout=120)
    failed(r, "the key store does not work, so nothing was created: " + fault.format(creds=creds))
    assert not (tmp_path / "acme-recovery.zvkit").exists()
    # Once the store is fixed the same init goes through: no vault was left behind for this name.
    if mode is not None:
        creds.chmod(0o600)
    r = ok(zv(home, "init", "acme", "--server", server.url, stdin="saved\n", cwd=tmp_path))
    assert ok(zv(home, "env", "ls")).stdout == "acme  (key held)\n"


def test_init_that_fails_after_creating_the_vault_points_to_recover(server, tmp_path):
    home = tmp_path / "home"
    creds = home / "credentials.toml"
    p = subprocess.Popen([str(ZV), "init", "acme", "--server", server.url], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                         env=zv_env(home))
    kit = tmp_path / "acme-recovery.zvkit"
    deadline = time.monotonic() + 60
    while not kit.exists():  # written just before the confirmation is asked
        assert time.monotonic() < deadline and p.poll() is None
        time.sleep(0.05)
    # The store breaks between the check and the creation.
    home.mkdir(exist_ok=True)
    creds.write_text("[credentials]\n")
    creds.chmod(0o644)
    out, err = p.communicate("saved\n", timeout=120)
    assert (p.returncode, out) == (1, "")
    assert err.splitlines()[-2:] == ['Type "saved" once the kit is stored safely: ', (
        f'zv: {creds} has mode 0644; it holds keys, so it must be '
        f"0600 or 0400 (chmod 600 {creds}); the vault of "
        "acme was created, and the kit acme-recovery.zvkit now holds its only key: keep it, and run "
        "`zv recover acme-recovery.zvkit` to finish")]
    creds.chmod(0o600)
    r = ok(zv(home, "recover", kit, cwd=tmp_path))
    assert r.stderr == f"zv: imported acme from {server.url}; found:\n  acme\n"
    assert ok(zv(home, "env", "ls")).stdout == "acme  (key held)\n"
