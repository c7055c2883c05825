"""zv-server refuses to start on a database it cannot trust: one it may not write, or one whose
pages are damaged."""

import importlib.util
import os
import pathlib
import sqlite3
import subprocess
import tempfile

import support
from server_client import new_vault


def start_fails(data, user=None) -> str:
    """Starts zv-server on `data` and returns what it said when it refused to start."""
    program = support.program_path("zv-server")
    if user is not None:
        # Another user may not reach this interpreter (the launcher's), so the program it starts
        # runs directly.
        spec = importlib.util.find_spec("zemlar_vault")
        program = str(pathlib.Path(spec.submodule_search_locations[0]) / "zv-server")
    proc = subprocess.run([program, "--listen", "127.0.0.1:0", "--data", str(data)],
                          capture_output=True, text=True, timeout=60, user=user)
    assert proc.returncode != 0 and "listening" not in proc.stdout, proc
    return proc.stderr


def filled(start_server, age, data):
    srv = start_server(data=data)
    vault = new_vault(srv, age)
    for i in range(40):
        assert vault.put(f"name{i}", 1, os.urandom(200)).status == 200
    srv.stop()
    return data / "zv-server.sqlite3"


def test_a_read_only_database_is_refused(start_server, age):
    data = tempfile.mkdtemp(prefix="zv-ro-")
    try:
        db = filled(start_server, age, pathlib.Path(data))
        os.chmod(db, 0o444)
        os.chmod(data, 0o777)  # the directory stays writable
        # The superuser writes any file, so the server runs as nobody to meet the read-only file.
        message = start_fails(data, user=65534 if os.geteuid() == 0 else None)
        assert "is read-only; zv-server must be able to write it" in message, message
    finally:
        subprocess.run(["rm", "-rf", data], check=True)


def test_a_damaged_database_is_refused(start_server, age, tmp_path):
    db = filled(start_server, age, tmp_path / "data")
    with sqlite3.connect(db) as conn:
        root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name='records'").fetchone()[0]
        page = conn.execute("PRAGMA page_size").fetchone()[0]
    conn.close()
    with open(db, "r+b") as f:
        # One page of the records is overwritten: the file still opens, its rows are wrong.
        f.seek((root - 1) * page + 100)
        f.write(os.urandom(page // 2))
    message = start_fails(tmp_path / "data")
    assert "is damaged" in message and "restore it from a backup" in message, message
