"""Several processes saving the local state or the credentials file at once lose nothing."""
import os
import stat
import subprocess
import tomllib

import support

WRITERS = ["one", "two", "three"]
ROUNDS = 25


def run_together(*argv_lists):
    procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for argv in argv_lists]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err.decode()


def private(path):
    return stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_concurrent_state_saves_keep_every_entry(tmp_path):
    tool = str(support.tool_path("state_tool"))
    run_together(*[[tool, "hammer-state", str(tmp_path), tag, str(ROUNDS)] for tag in WRITERS])
    config = tomllib.loads((tmp_path / "config.toml").read_text())
    state = tomllib.loads((tmp_path / "state.toml").read_text())
    want = {f"{tag}-{i}" for tag in WRITERS for i in range(ROUNDS)}
    assert set(config["projects"]) == want
    assert set(state["touched"]) == want
    for key, project in config["projects"].items():
        assert project["held"] == [key]
    assert private(tmp_path / "config.toml") and private(tmp_path / "state.toml")
    assert not list(tmp_path.glob("*.tmp"))


def test_concurrent_credential_sets_keep_every_entry(tmp_path):
    tool = str(support.tool_path("state_tool"))
    path = tmp_path / "home" / "credentials.toml"
    run_together(*[[tool, "hammer-creds", str(path), tag, str(ROUNDS)] for tag in WRITERS])
    stored = tomllib.loads(path.read_text())["credentials"]
    assert stored == {f"node:{tag}/e{i}": f"zvk1_{tag}{i}" for tag in WRITERS for i in range(ROUNDS)}
    assert private(path)
