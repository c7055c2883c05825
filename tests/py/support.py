import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("ZV_BUILD_DIR", ROOT / "build" / "py"))


def _shared_dir() -> pathlib.Path:
    """../shared beside the checkout; a git worktree finds it beside its main checkout."""
    beside = ROOT.parent / "shared"
    if beside.exists():
        return beside
    try:
        found = subprocess.run(
            ["git", "-C", str(ROOT), "rev-parse", "--path-format=absolute", "--git-common-dir"],
            capture_output=True, text=True,
        )
    except OSError:
        return beside
    if found.returncode == 0 and found.stdout.strip():
        return pathlib.Path(found.stdout.strip()).parent.parent / "shared"
    return beside


SHARED = _shared_dir()
TESTDATA = SHARED / "testdata"


def tool_path(name: str) -> pathlib.Path:
    """A test executable built from tests/tools."""
    path = BUILD_DIR / "tools" / name
    if not path.exists():
        pytest.fail(f"test tool {name} is not built (looked in {path})")
    return path


def program_path(name: str) -> str:
    """An installed program (zv-server, zv-mcp), else the one in the build tree."""
    found = shutil.which(name)
    if found:
        return found
    path = BUILD_DIR / name
    if path.exists():
        return str(path)
    pytest.fail(f"{name} is neither installed nor built")
