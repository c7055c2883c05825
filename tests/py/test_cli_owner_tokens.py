"""`zv token` run as a subprocess against a real zv-server; token texts are taken apart with this
suite's own base62 and zlib.crc32, and tokens are minted and listed independently by owner_tool."""
from cli_support import failed, ok, run_zv, token_parts
from cli_support import owner_tool as tool


def zv(home, *args, stdin="", env=None):
    return run_zv(home, *args, stdin=stdin, env=env, cwd=home.parent)


def test_report_revokes_a_leaked_token(home, server, tmp_path):
    minted = tool("mint", home, "acme/dev", "read", 0)
    token_id, _, _ = token_parts(minted["token"])
    assert token_id == minted["token_id"]
    assert [t["token_id"] for t in tool("tokens", home, "acme/dev")["tokens"]] == [token_id]

    # From stdin, with blank lines around it; the server is found through the local state.
    r = ok(zv(home, "token", "report", stdin="\n\n  " + minted["token"] + "  \n\n"))
    assert r.stdout == ""
    assert r.stderr == (f"zv: reported token {token_id}; {server.url} revoked it.\n"
                        "zv: its owner should still rotate the vault and change what the token could read.\n")
    assert tool("tokens", home, "acme/dev")["tokens"] == []

    # Again, from a world-readable file, with the server named and no home at all.
    leaked = tmp_path / "leaked.txt"
    leaked.write_text(minted["token"])
    leaked.chmod(0o644)
    r = ok(zv(tmp_path / "nohome", "token", "report", "--file", leaked, "--server", server.url))
    assert r.stderr.startswith(f"zv: reported token {token_id}; {server.url} already had nothing to revoke.\n")
    r = ok(zv(tmp_path / "nohome", "token", "report", "--file", leaked, env={"ZV_SERVER": server.url}))
    assert "already had nothing to revoke" in r.stderr


def test_report_refusals(home, server, tmp_path):
    minted = tool("mint", home, "acme/dev", "meta", 0)["token"]
    flipped = minted[:40] + ("A" if minted[40] != "A" else "B") + minted[41:]
    failed(zv(home, "token", "report", stdin=flipped), "the input is not a valid zvt1_ token (its checksum does not match)")
    failed(zv(home, "token", "report", stdin="zvt7_" + minted[5:]),
           "that token carries version 7, which this build does not know")
    r = zv(home, "token", "report", "--file", tmp_path / "missing")
    assert r.returncode == 1 and r.stderr.startswith(f"zv: reading {tmp_path / 'missing'}: ")
    # A token of a vault no local project knows.
    failed(zv(tmp_path / "other", "token", "report", stdin=minted),
           "no project here knows the token's vault; pass --server (or set ZV_SERVER)")
    # Nothing was revoked along the way.
    assert len(tool("tokens", home, "acme/dev")["tokens"]) == 1
