"""`zv token mint`, `ls` and `revoke` against a real zv-server. Token texts are taken apart with this
suite's own base62 and zlib.crc32; what a token may do is tried through the Python `Vault`, and the
token list is read independently with the owner engine's tool."""
import datetime
import re
import tomllib

import pytest


from zemlar_vault._native import NativeError, Vault

from cli_support import TIME, failed, ok, token_parts
from cli_support import owner_tool as tool
from cli_support import run_zv as zv

ALL_KEYS = "the secret key, the config key, the secret writer key, the config writer key"


ENVIRONMENTS = ("acme/dev", "acme/prod")


def vault_id(home, path):
    return tomllib.loads((home / "config.toml").read_text())["projects"]["acme"]["tree"][path]["vault_id"]


def minute(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%MZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def mint(home, scope, *extra):
    r = ok(zv(home, "--env", "acme/dev", "token", "mint", "--scope", scope, *extra))
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1  # stdout is exactly the token
    token = r.stdout[:-1]
    token_id, vid, _ = token_parts(token)
    m = re.fullmatch(rf"zv: minted {scope} token {token_id} for acme/dev, expiring ({TIME})\.\n"
                     r"zv: this is the only time it is shown; store it now\.\n", r.stderr)
    assert m, r.stderr
    return token, token_id, vid, minute(m.group(1))


def can(vault, action):
    try:
        action(vault)
        return True
    except NativeError:
        return False


# What each scope's keys allow: read secrets, write secrets, read configs, write configs, list tokens.
ACTIONS = {
    "get": lambda v: v.get_bytes("S"),
    "set": lambda v: v.set("S2", b"x"),
    "get_config": lambda v: v.get_config("C"),
    "set_config": lambda v: v.set_config("C2", b"y", "text"),
}
SCOPES = [
    ("meta", set()),
    ("append", {"set", "set_config"}),
    ("read", {"get", "get_config"}),
    ("admin", {"get", "set", "get_config", "set_config"}),
    ("config", {"get_config"}),
    ("config-write", {"get_config", "set_config"}),
]


@pytest.mark.parametrize("scope, allowed", SCOPES, ids=[s for s, _ in SCOPES])
def test_minted_token_works_for_exactly_its_scope(acme, scope, allowed):
    home, srv = acme
    admin = Vault(tool("mint", home, "acme/dev", "admin", 600)["token"], srv.url)
    admin.set("S", b"secret")
    admin.set_config("C", b"conf", "text")

    token, token_id, vid, expires = mint(home, scope, "--ttl", "2h")
    assert vid == vault_id(home, "acme/dev")
    assert abs(expires - (datetime.datetime.now().timestamp() + 7200)) < 180
    v = Vault(token, srv.url)
    assert (v.scope, v.vault_id) == (scope, vid)
    assert {name for name, act in ACTIONS.items() if can(v, act)} == allowed
    # The token is registered with its scope, and nowhere else.
    listed = tool("tokens", home, "acme/dev")["tokens"]
    assert {"token_id": token_id, "scope": scope, "allow_list": None} in listed
    assert tool("tokens", home, "acme/prod")["tokens"] == []


def test_only_limits_a_read_token(acme):
    home, srv = acme
    admin = Vault(tool("mint", home, "acme/dev", "admin", 600)["token"], srv.url)
    for name in ("A", "B", "C"):
        admin.set(name, name.encode())
    token, token_id, _, _ = mint(home, "read", "--only", "A,B")
    v = Vault(token, srv.url)
    assert v.get_bytes("A") == b"A" and v.get_bytes("B") == b"B"
    with pytest.raises(NativeError):
        v.get_bytes("C")
    _, other_id, _, _ = mint(home, "read", "--only", "C", "--only", "A")
    lines = ok(zv(home, "--env", "acme/dev", "token", "ls")).stdout.splitlines()
    mine = {ln[:32]: ln for ln in lines}
    assert mine[token_id].endswith("  only A,B") and mine[other_id].endswith("  only C,A")


def test_ls_lines(acme):
    home, srv = acme
    assert ok(zv(home, "--env", "acme/dev", "token", "ls")).stdout == ""
    for scope, ttl in (("config-write", "1d"), ("read", "90m"), ("meta", "600")):
        tool("mint", home, "acme/dev", scope, 0)  # also registered by someone else
        mint(home, scope, "--ttl", ttl)
    r = ok(zv(home, "--env", "acme/dev", "token", "ls"))
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    assert [ln[:32] for ln in lines] == [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]]
    now = datetime.datetime.now().timestamp()
    for ln in lines:
        m = re.fullmatch(rf"([0-9a-f]{{32}})  (\S+ *)  created ({TIME})  expires ({TIME})", ln)
        assert m, ln
        assert m.group(2) == m.group(2).strip().ljust(6)
        assert abs(minute(m.group(3)) - now) < 180 and minute(m.group(4)) > now
    # An admin token lists too; the label is the token's vault only in messages.
    admin = tool("mint", home, "acme/dev", "admin", 600)["token"]
    tok = ok(zv(home, "token", "ls", env={"ZV_TOKEN": admin, "ZV_SERVER": srv.url})).stdout.splitlines()
    added = [ln for ln in tok if ln not in lines]
    assert len(tok) == len(lines) + 1 and len(added) == 1 and added[0].startswith(token_parts(admin)[0] + "  admin ")
    reader = tool("mint", home, "acme/dev", "read", 600)["token"]
    failed(zv(home, "token", "ls", env={"ZV_TOKEN": reader, "ZV_SERVER": srv.url}),
            "the token's vault: listing tokens needs an admin token; this one is read")


def warning(scope, keys):
    return (f"zv: warning: revocation is forward-only. This {scope} token held {keys}, so its holder\n"
            "zv: can still decrypt any ciphertext of acme/dev they already copied, and records signed with a\n"
            "zv: writer key it held still verify. Run `zv rotate --env acme/dev` (or next time\n"
            "zv: `zv token revoke <id> --rotate`) to move to fresh keys, and change any secret you believe\n"
            "zv: was exposed.\n")


@pytest.mark.parametrize("scope, keys", [
    ("meta", None),
    ("read", "the secret key, the config key"),
    ("admin", ALL_KEYS),
    ("config-write", "the config key, the config writer key"),
])
def test_revoke_as_owner(acme, scope, keys):
    home, srv = acme
    token, token_id, _, _ = mint(home, scope)
    Vault(token, srv.url)
    r = ok(zv(home, "--env", "acme/dev", "token", "revoke", token_id.upper()))  # upper case accepted
    assert r.stdout == ""
    assert r.stderr == f"zv: revoked token {token_id} in acme/dev.\n" + (warning(scope, keys) if keys else "")
    assert tool("tokens", home, "acme/dev")["tokens"] == []
    with pytest.raises(NativeError) as e:
        Vault(token, srv.url)
    assert e.value.args[0] == "auth"
    # Revoked here, so running it again (as after a lost reply) finishes; a token never seen is unknown.
    again = ok(zv(home, "--env", "acme/dev", "token", "revoke", token_id))
    assert again.stderr.startswith(f"zv: revoked token {token_id} in acme/dev.\nzv: warning: revocation is forward-only.")
    unknown = "0" * 32
    failed(zv(home, "--env", "acme/dev", "token", "revoke", unknown), f"acme/dev has no token {unknown}")


def test_revoke_with_rotation(acme):
    home, srv = acme
    keep, keep_id, _, _ = mint(home, "read")
    gone, gone_id, _, _ = mint(home, "read")
    admin = Vault(tool("mint", home, "acme/dev", "admin", 600)["token"], srv.url)
    admin.set("S", b"v")
    before = int(re.search(r"generation   (\d+)", ok(zv(home, "--env", "acme/dev", "status")).stdout).group(1))
    r = ok(zv(home, "--env", "acme/dev", "token", "revoke", gone_id, "--rotate"))
    assert r.stderr == (f"zv: revoked token {gone_id} and rotated acme/dev to generation {before + 1}.\n"
                        "zv: values the token could already read are still known to its holder; change them.\n")
    with pytest.raises(NativeError):
        Vault(gone, srv.url)
    assert Vault(keep, srv.url).get_bytes("S") == b"v"  # the others were resealed
    assert keep_id in [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]]


def test_revoke_in_token_mode(acme):
    home, srv = acme
    admin = tool("mint", home, "acme/dev", "admin", 600)["token"]
    tok = {"ZV_TOKEN": admin, "ZV_SERVER": srv.url}
    victim, victim_id, _, _ = mint(home, "config")
    failed(zv(home, "token", "revoke", victim_id, "--rotate", env=tok),
            "--rotate needs the environment's owner key: rotation re-encrypts every record and reseals every "
            "bundle, which only the owner can do. An admin token may revoke without it (unset ZV_TOKEN to act as "
            "the owner).")
    Vault(victim, srv.url)  # still alive
    r = ok(zv(home, "token", "revoke", victim_id, env=tok))
    # A token cannot rotate and does not know the environment's path: the owner is asked to, by vault id.
    assert r.stderr == (
        f"zv: revoked token {victim_id} in the token's vault.\n"
        "zv: warning: revocation is forward-only. This config token held the config key, so its holder\n"
        "zv: can still decrypt any ciphertext of the token's vault they already copied, and records signed with a\n"
        "zv: writer key it held still verify. Only the owner can move the vault to fresh keys: ask them\n"
        f"zv: to run `zv rotate --env <environment>` for vault {vault_id(home, 'acme/dev')}, and change any secret "
        "you believe\n"
        "zv: was exposed.\n")
    with pytest.raises(NativeError):
        Vault(victim, srv.url)
    reader, reader_id, _, _ = mint(home, "read")
    failed(zv(home, "token", "revoke", victim_id, env={"ZV_TOKEN": reader, "ZV_SERVER": srv.url}),
            "the token's vault: revoking a token needs an admin token; this one is read")


def test_refusals_before_the_vault(acme, tmp_path):
    home, srv = acme
    gone = tmp_path / "no-home"  # neither an environment nor a home: the argument checks come first
    for args, message in [
        (["mint", "--scope", "READ"], "--scope must be meta, append, read, admin, config or config-write"),
        (["mint", "--scope", ""], "--scope must be meta, append, read, admin, config or config-write"),
        (["mint", "--scope", "append", "--only", "a"], "--only applies to read tokens"),
        (["mint", "--scope", "read", "--ttl", "3w"], '"3w" is not a duration like 30d, 12h, 45m or 90s'),
        # Zero would reach the server as no lifetime at all, which gets the default.
        *[(["mint", "--scope", scope, "--ttl", ttl], f'--ttl "{ttl.strip()}" gives the token no lifetime; '
           "ask for at least 1s, or leave --ttl out for the default")
          for scope, ttl in (("read", "0s"), ("admin", "0d"), ("read", " 0 "))],
        (["revoke", "abc"], "a token id is 32 hexadecimal characters (see zv token ls)"),
        (["revoke", "g" * 32], "a token id is 32 hexadecimal characters (see zv token ls)"),
        (["revoke", "0" * 33], "a token id is 32 hexadecimal characters (see zv token ls)"),
    ]:
        failed(zv(gone, "token", *args), message)
    for args in (["ls"], ["revoke", "0" * 32], ["mint", "--scope", "read"]):
        failed(zv(gone, "token", *args), "no environment selected: pass --env <path>, set ZV_ENV, or add a .zv.toml "
                'with env = "project/env"')
    assert not gone.exists()

    admin = tool("mint", home, "acme/dev", "admin", 600)["token"]
    failed(zv(home, "token", "mint", "--scope", "read", env={"ZV_TOKEN": admin, "ZV_SERVER": srv.url}),
            "minting a token needs the environment's owner key; a token cannot do it, whatever its scope "
            "(unset ZV_TOKEN to act as the owner)")
    assert len(tool("tokens", home, "acme/dev")["tokens"]) == 1


def test_a_token_minted_when_the_state_cannot_be_saved_is_not_shown(acme):
    home, _ = acme
    (home / "state.toml.tmp" / "blocker").mkdir(parents=True)  # every save of the local state fails
    r = zv(home, "--env", "acme/dev", "token", "mint", "--scope", "read")
    assert (r.returncode, r.stdout) == (1, "") and r.stderr.startswith("zv: creating ") and r.stderr.count("\n") == 1
    # It stays registered, unseen, until it expires or is revoked.
    [left] = tool("tokens", home, "acme/dev")["tokens"]
    assert left["scope"] == "read"
