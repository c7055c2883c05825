"""What the Python benchmarks share."""
import pathlib
import shutil
import sys

BIN = pathlib.Path(sys.executable).parent


def program(name):
    """The installed program beside this interpreter, else the one on PATH."""
    found = BIN / name
    if found.exists():
        return str(found)
    found = shutil.which(name)
    if not found:
        sys.exit(f"{name} is not installed: run scripts/build.sh first")
    return found
