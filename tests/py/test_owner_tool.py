"""The owner engine over real home directories and a real zv-server, checked with this suite's own
key derivation, base62 and TOML readers."""
import os
import stat
import tomllib

import keys_oracle as ko

from cli_support import child, decode_checked, node_key
from cli_support import owner_tool as run


def vault_hex(key):
    return ko.owner_keys(key)["vault"].hex()


def read_kit(path):
    text = path.read_text()
    return text, tomllib.loads(text)


def config(home):
    return tomllib.loads((home / "config.toml").read_text())


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_project_environments_and_kits(tmp_path, server):  # noqa: F811
    home, other = tmp_path / "home", tmp_path / "other"
    kit = tmp_path / "acme-recovery.zvkit"
    info = run("init", home, "acme", server.url + "/", kit)
    text, body = read_kit(kit)
    assert mode(kit) == 0o600
    assert text.startswith("#")
    assert body["kind"] == "recovery" and body["path"] == "acme" and body["server"] == server.url
    root = node_key(body["key"])
    assert info == {"path": "acme", "server": server.url, "vault_id": vault_hex(root)}
    cfg = config(home)["projects"]["acme"]
    assert cfg["server"] == server.url and cfg["held"] == ["acme"]
    assert cfg["tree"]["acme"]["vault_id"] == vault_hex(root)
    creds = (home / "credentials.toml").read_text()
    assert body["key"] in creds

    run("add", home, "acme/dev")
    run("add", home, "acme/dev/api")
    tree = config(home)["projects"]["acme"]["tree"]
    assert tree["acme/dev"]["vault_id"] == vault_hex(child(root, "dev"))
    assert tree["acme/dev/api"]["vault_id"] == vault_hex(child(root, "dev", "api"))
    refused = run("add", home, "acme/dev", ok=False)
    assert refused == {"code": "env_exists", "message": "acme/dev already exists"}

    delegation = tmp_path / "acme-dev.zvkit"
    run("export", home, "acme/dev", delegation)
    assert mode(delegation) == 0o600
    _, dbody = read_kit(delegation)
    assert dbody["kind"] == "delegation" and dbody["path"] == "acme/dev"
    assert node_key(dbody["key"]) == child(root, "dev")

    found = run("import", other, delegation)
    assert found == {"path": "acme/dev", "found": ["acme/dev", "acme/dev/api"], "unreachable": []}
    ocfg = config(other)["projects"]["acme"]
    assert ocfg["held"] == ["acme/dev"] and sorted(ocfg["tree"]) == ["acme/dev", "acme/dev/api"]
    unknown = run("export", other, "acme", tmp_path / "x.zvkit", ok=False)
    assert unknown["code"] == "unknown_path"

    removed = run("rm", other, "acme/dev", "-r")
    assert removed == {"removed": ["acme/dev/api", "acme/dev"], "listed_by": "acme"}
    assert config(other)["projects"]["acme"]["held"] == []


def test_minted_tokens_carry_the_vault_and_list_by_name(tmp_path, server):  # noqa: F811
    home = tmp_path / "home"
    kit = tmp_path / "kit.zvkit"
    run("init", home, "acme", server.url, kit)
    root = node_key(read_kit(kit)[1]["key"])
    minted = run("mint", home, "acme", "read", 3600, "db")
    token = minted["token"]
    assert len(token) == 97 and token.startswith("zvt1_")
    payload = decode_checked("zvt1_", token, 64)
    assert payload[:16].hex() == minted["token_id"]
    assert payload[16:32].hex() == vault_hex(root)
    listed = run("tokens", home, "acme")["tokens"]
    assert listed == [{"token_id": minted["token_id"], "scope": "read", "allow_list": ["?"]}]
