"""`zv rotate` and `zv rekey` run as a subprocess against a real zv-server. What the vaults hold is
checked from outside: owner keys re-derived from the kits by keys_oracle, requests signed by the
independent server client, bundles opened with pynacl and record values with the `age` CLI."""
import pathlib
import re
import signal
import stat
import struct
import subprocess
import tempfile
import time
import tomllib

import nacl.public
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import keys_oracle as ko
import server_client as sc

from cli_support import ZV, child, failed, node_key, ok, owner_tool, zv_env
from rekey_support import get, rekey_project, zv

SECRET = 1


def read_kit(path):
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    return tomllib.loads(path.read_text())


def mint(home, path, scope="read"):
    return owner_tool("mint", home, path, scope, 0)


class Owned:
    """One vault seen with the owner keys of a node key, without the code under test."""

    def __init__(self, url, node):
        self.keys = ko.owner_keys(node)
        self.signer = sc.Signer(self.keys["vault"], Ed25519PrivateKey.from_private_bytes(self.keys["sign_seed"]))
        self.client = sc.Client(url)

    def call(self, path):
        return self.client.call(self.signer, "GET", path)

    def generation_keys(self):
        """(generation, {key name: 32 bytes}) opened from the owner bundle of the current generation."""
        st = self.call("/v1/vault")
        assert st.status == 200, st
        st = st.json
        plain = nacl.public.SealedBox(nacl.public.PrivateKey(self.keys["box"])).decrypt(
            sc.unb64(st["owner_bundle"]["sealed"]))
        assert plain[:2] == bytes([1, ko.KIND_CODE["full"]]) and plain[2:18] == self.keys["vault"]
        generation = struct.unpack(">I", plain[34:38])[0]
        assert generation == st["generation"]
        return generation, {n: plain[38 + 32 * i:70 + 32 * i] for i, n in enumerate(ko.KEY_ORDER)}

    def value_ct(self, keys, name, version):
        h = ko.name_index(keys["name"], SECRET, name.encode()).hex()
        reply = self.call(f"/v1/secrets/{h}/versions/{version}")
        return sc.unb64(reply.json["value_ct"]) if reply.status == 200 else reply.code


def age_open(secret, ciphertext):
    """The plaintext, or None when this identity does not open it."""
    with tempfile.NamedTemporaryFile("w", prefix="zv-age-") as identity:
        identity.write(ko.age_identity(secret) + "\n")
        identity.flush()
        r = subprocess.run(["age", "-d", "-i", identity.name], input=ciphertext, capture_output=True)
    return r.stdout if r.returncode == 0 else None


@pytest.fixture
def project(server, tmp_path):
    """acme with acme/dev and acme/dev/eu, a secret in each of the two; (home, work dir, root key)."""
    home, work = rekey_project(tmp_path, server.url)
    return home, work, node_key(read_kit(work / "acme-recovery.zvkit")["key"])


@pytest.mark.skipif(not sc.age_available(), reason="needs the age CLI")
def test_rotate_reseals_every_version_and_keeps_tokens(project, server):
    home, _, root = project
    dev = Owned(server.url, child(root, "dev"))
    gen1, old = dev.generation_keys()
    assert gen1 == 1
    assert age_open(old["secret"], dev.value_ct(old, "db", 1)).endswith(b"one")
    token = mint(home, "acme/dev")["token"]

    r = ok(zv(home, "--env", "acme/dev", "rotate"))
    assert (r.stdout, r.stderr) == ("", "zv: rotated acme/dev to generation 2\n")
    assert get(home, "acme/dev", "db") == "one"
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="two"))

    gen2, new = dev.generation_keys()
    assert gen2 == 2 and new["secret"] != old["secret"]
    for version, value in ((1, b"one"), (2, b"two")):
        ct = dev.value_ct(new, "db", version)
        assert age_open(new["secret"], ct).endswith(value)
        # The first generation's key opens neither the re-sealed old version nor the new one.
        assert age_open(old["secret"], ct) is None
    # Under the old name key the record is not found any more.
    assert dev.value_ct(old, "db", 1) == "not_found"
    # The token kept its place: it reads the value written after the rotation.
    r = ok(zv(home, "get", "db", env={"ZV_TOKEN": token, "ZV_SERVER": server.url}))
    assert r.stdout == "two"
    # A sibling vault was not touched.
    assert Owned(server.url, child(root, "dev", "eu")).generation_keys()[0] == 1

    r = zv(home, "rotate", env={"ZV_TOKEN": token, "ZV_SERVER": server.url})
    failed(r, "rotating a vault needs the environment's owner key; a token cannot do it, whatever its scope "
              "(unset ZV_TOKEN to act as the owner)")


def test_rekey_moves_the_subtree_and_writes_its_kit(project, server):
    home, work, root = project
    token = mint(home, "acme/dev")
    old_dev, old_eu = child(root, "dev"), child(root, "dev", "eu")

    r = ok(zv(home, "rekey", "acme/dev", cwd=work))
    assert r.stdout == ""
    m = re.search(r"new vault id ([0-9a-f]{32})", r.stderr)
    assert m, r.stderr
    new_id = m.group(1)
    kit_path = work / f"acme-dev-delegation-{new_id[:8]}.zvkit"
    kit = read_kit(kit_path)
    assert (kit["kind"], kit["path"], kit["server"]) == ("delegation", "acme/dev", server.url)
    fresh = node_key(kit["key"])
    assert ko.owner_keys(fresh)["vault"].hex() == new_id
    assert r.stderr == (
        f"zv: rekeying acme/dev: 2 environment(s) move to fresh vaults under a new key, and 1 token(s) die\n"
        f"zv: with the old vaults. The new kit is {kit_path} (mode 0600); if this stops, "
        f"`zv rekey --resume` finishes it.\n"
        f"zv: rekeyed acme/dev: 2 environment(s) now live in fresh vaults (new vault id {new_id}); "
        f"the server reports the old vaults deleted.\n"
        f"zv: the new kit is {kit_path} (mode 0600); any earlier kit for acme/dev no longer works.\n"
        f"zv: these tokens died with the old vaults; mint replacements with `zv token mint`:\n"
        f"  acme/dev  read  {token['token_id']}\n")

    # The old vaults are gone; the new ones, derived from the kit's key, hold the records.
    for old in (old_dev, old_eu):
        assert Owned(server.url, old).call("/v1/vault").code == "unauthorized"
    for new, name, value in ((fresh, "db", b"one"), (child(fresh, "eu"), "api", b"eu-secret")):
        owned = Owned(server.url, new)
        _, keys = owned.generation_keys()
        if sc.age_available():
            assert age_open(keys["secret"], owned.value_ct(keys, name, 1)).endswith(value)
    assert get(home, "acme/dev", "db") == "one"
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    state = (home / "config.toml").read_text() + (home / "state.toml").read_text()
    assert new_id in state and ko.owner_keys(old_dev)["vault"].hex() not in state
    r = zv(home, "get", "db", env={"ZV_TOKEN": token["token"], "ZV_SERVER": server.url})
    assert r.returncode == 1

    # A second rekey of the same node gets a kit of another name; an existing kit file stops a start.
    (work / "taken.zvkit").write_text("x")
    r = zv(home, "rekey", "acme/dev", "--kit", "taken.zvkit", cwd=work)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith("zv: taken.zvkit already exists (move it away or choose another path with --kit)\n")
    assert "rekey" not in tomllib.loads((home / "state.toml").read_text())
    r = ok(zv(home, "--env", "acme/dev/eu", "rekey", "acme/dev", cwd=work))
    assert "no token existed in the old vaults." in r.stderr
    kits = sorted(p.name for p in work.glob("acme-dev-delegation-*.zvkit"))
    assert len(kits) == 2 and kit_path.name in kits


def test_rekey_refusals(project):
    home, work, _ = project
    failed(zv(home / "none", "rekey", "--resume", "--abort"), "--resume and --abort cannot be combined")
    for flag in ("--resume", "--abort"):
        failed(zv(home, "rekey", flag), "no rekey is in progress here")
    r = zv(home, "rekey", "Acme/dev", cwd=work)
    assert r.returncode == 1 and r.stderr.startswith('zv: "Acme/dev" is not an environment path: ')
    r = zv(home, "rekey", "acme/nope", cwd=work)
    assert r.returncode == 1 and "acme/nope" in r.stderr
    assert list(work.glob("*delegation*")) == []


def restart(srv, start_server, *args):
    """The same data on the same port, with other settings."""
    port = srv.url.rsplit(":", 1)[1]
    srv.stop()
    return start_server("--listen", f"127.0.0.1:{port}", *args, data=srv.data_dir)


def killed_mid_rekey(home, work, srv, start_server):
    """Starts `zv rekey acme/dev` against a server that asks a hard proof of work and kills it while
    it creates the first new vault, after the plan was saved."""
    hard = restart(srv, start_server, "--pow-difficulty", "30")
    # No PATH: the selected environment is rekeyed.
    proc = subprocess.Popen([str(ZV), "--env", "acme/dev", "rekey"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=zv_env(home), cwd=work)
    seen = []
    deadline = time.time() + 120
    while time.time() < deadline:
        line = proc.stderr.readline()
        seen.append(line)
        if not line or "solving the proof-of-work" in line:
            break
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    assert "solving the proof-of-work for acme/dev/eu" in seen[-1], seen
    return restart(hard, start_server)


def test_an_interrupted_rekey_is_aborted_or_resumed(project, server, start_server):
    home, work, root = project
    old_dev = child(root, "dev")
    srv = killed_mid_rekey(home, work, server, start_server)
    plan = tomllib.loads((home / "state.toml").read_text())["rekey"]
    assert (plan["path"], plan["step"], plan["nodes"]) == ("acme/dev", "planned", ["", "eu"])
    kit_path = pathlib.Path(plan["kit"])
    assert kit_path.parent == work.resolve() and stat.S_IMODE(kit_path.stat().st_mode) == 0o600

    failed(zv(home, "rekey", "acme", cwd=work),
           "a rekey of acme/dev is in progress; finish it with `zv rekey --resume` or undo it with `zv rekey --abort`")
    failed(zv(home, "rekey", "--resume", "acme"), "the rekey in progress is for acme/dev, not acme")
    failed(zv(home, "rekey", "--abort", "--kit", "k.zvkit"),
           f"--kit applies when a rekey starts; this one's kit is {kit_path}")

    r = ok(zv(home, "rekey", "--abort"))
    assert r.stderr == ("zv: aborted the rekey of acme/dev: its new vaults and kit are deleted, "
                        "and acme/dev is unchanged\n")
    assert not kit_path.exists()
    assert "rekey" not in tomllib.loads((home / "state.toml").read_text())
    assert Owned(srv.url, old_dev).call("/v1/vault").status == 200
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    failed(zv(home, "rekey", "--abort"), "no rekey is in progress here")

    # A kit that cannot be deleted only warns; one already removed by hand is not mentioned.
    aborted = "zv: aborted the rekey of acme/dev: its new vaults and kit are deleted, and acme/dev is unchanged\n"
    srv = killed_mid_rekey(home, work, srv, start_server)
    kit_path = pathlib.Path(tomllib.loads((home / "state.toml").read_text())["rekey"]["kit"])
    kit_path.unlink()
    kit_path.mkdir()
    (kit_path / "keep").write_text("x")
    r = ok(zv(home, "rekey", "--abort"))
    assert r.stderr.startswith(f"zv: warning: could not delete the unused kit {kit_path}: ")
    assert r.stderr.endswith(aborted) and r.stderr.count("\n") == 2
    srv = killed_mid_rekey(home, work, srv, start_server)
    pathlib.Path(tomllib.loads((home / "state.toml").read_text())["rekey"]["kit"]).unlink()
    assert ok(zv(home, "rekey", "--abort")).stderr == aborted

    srv = killed_mid_rekey(home, work, srv, start_server)
    plan = tomllib.loads((home / "state.toml").read_text())["rekey"]
    fresh = node_key(read_kit(pathlib.Path(plan["kit"]))["key"])
    r = ok(zv(home, "rekey", "--resume", "acme/dev"))
    assert r.stderr.startswith(f"zv: rekeyed acme/dev: 2 environment(s) now live in fresh vaults (new vault id "
                               f"{ko.owner_keys(fresh)['vault'].hex()})")
    assert r.stderr.endswith("zv: no token existed in the old vaults.\n")
    assert Owned(srv.url, old_dev).call("/v1/vault").code == "unauthorized"
    assert Owned(srv.url, child(fresh, "eu")).call("/v1/vault").status == 200
    assert get(home, "acme/dev/eu", "api") == "eu-secret"
    assert pathlib.Path(plan["kit"]).exists()
