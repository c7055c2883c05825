import os
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("ZV_BUILD_DIR", ROOT / "build" / "py"))


TESTDATA = ROOT / "tests" / "data"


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
