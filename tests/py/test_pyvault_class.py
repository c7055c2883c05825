"""The Python `Vault` class against a real zv-server, with tokens minted by the owner engine."""
import inspect
import json
import os
import re
import subprocess
import threading
import time

import pytest

import support
from server_client import Server

from zemlar_vault._native import NativeError, Vault

HEAD = re.compile(r"^(\d+):([0-9a-f]{64})$")


def owner(*args):
    out = subprocess.run([support.tool_path("owner_tool"), *map(str, args)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


class Project:
    def __init__(self, tmp, *server_args):
        self.server = Server(tmp / "data", *server_args).start()
        self.home = tmp / "home"
        self.info = owner("init", self.home, "acme", self.server.url, tmp / "kit.zvkit")
        self.url = self.server.url

    def token(self, scope, *allow):
        return owner("mint", self.home, "acme", scope, 3600, *allow)["token"]

    def open(self, scope, *allow):
        return Vault(self.token(scope, *allow), self.url)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    p = Project(tmp_path_factory.mktemp("pyvault"))
    yield p
    p.server.stop()


def err(excinfo):
    assert type(excinfo.value) is NativeError
    assert len(excinfo.value.args) == 3 and all(isinstance(a, str) for a in excinfo.value.args)
    return excinfo.value.args


def test_class_shape():
    assert Vault.__name__ == "Vault" and Vault.__module__ == "zemlar_vault._native"
    assert Vault.__doc__ == "One vault, opened with a token."
    assert str(inspect.signature(Vault)) == "(token, server)"
    assert str(inspect.signature(Vault.from_token_file)) == "(path, server)"
    params = list(inspect.signature(Vault.set_config).parameters)
    assert params == ["self", "name", "body", "format", "allow_literals", "expect_version", "expect_absent"]
    assert list(inspect.signature(Vault.get_bytes).parameters) == ["self", "name", "version"]
    assert inspect.signature(Vault.load_items).parameters["only"].default is None
    with pytest.raises(TypeError):
        type("Sub", (Vault,), {})
    assert isinstance(inspect.getattr_static(Vault, "from_token_file"), staticmethod)
    # No wrapper stands between the caller and an unverifiable row: the docstring says the caller looks.
    doc = " ".join(Vault.verify_audit.__doc__.split())
    assert "wrapper" not in doc and "not verified and nothing warns of it" in doc


def test_too_many_or_unknown_arguments_raise_type_error(project):
    v = project.open("admin")
    calls = [
        ("set_config", lambda: v.set_config("a.toml", "a = 1", "toml", False, None, False, "extra")),
        ("set_config", lambda: v.set_config("a.toml", "a = 1", "toml", False, None, False, 1, 2, 3, 4)),
        ("set_config", lambda: v.set_config("a.toml", "a = 1", "toml", unknown=True)),
        ("get_bytes", lambda: v.get_bytes("A", None, None)),
        ("get_bytes", lambda: v.get_bytes(name="A", nme="A")),
        ("load_items", lambda: v.load_items(None, None)),
        ("verify_audit", lambda: v.verify_audit(known=None, extra=1)),
        ("Vault", lambda: Vault("zvt1_x", "http://127.0.0.1:1", "extra")),
        ("from_token_file", lambda: Vault.from_token_file(path="p", server="s", extra=1)),
    ]
    for name, call in calls:
        with pytest.raises(TypeError, match=name):
            call()


def test_open_properties_and_repr(project):
    admin = project.open("admin")
    assert admin.scope == "admin"
    assert admin.vault_id == project.info["vault_id"]
    assert repr(admin) == f"<zemlar_vault._native.Vault scope=admin vault_id={project.info['vault_id']}>"
    reader = project.open("read")
    assert repr(reader) == f"<zemlar_vault._native.Vault scope=read vault_id={project.info['vault_id']}>"
    # The server runs without idle expiry: it never announces one.
    assert admin.last_expires_at is None
    admin.list()
    assert admin.last_expires_at is None
    with pytest.raises(AttributeError):
        admin.scope = "read"
    with pytest.raises(AttributeError):
        admin.other = 1


def test_last_expiry_is_what_the_server_announced(tmp_path):
    p = Project(tmp_path, "--idle-expiry-days", "30")
    try:
        before = int(time.time())
        v = p.open("read")
        v.list()
        after = int(time.time())
        assert before + 30 * 86400 <= v.last_expires_at <= after + 30 * 86400
    finally:
        p.server.stop()


def test_token_file_modes(project, tmp_path):
    token = project.token("read")
    for mode in (0o600, 0o400):
        path = tmp_path / f"t{mode:o}"
        path.write_text(token + "\n")
        os.chmod(path, mode)
        for given in (path, str(path), os.fsencode(path)):
            v = Vault.from_token_file(given, project.url)
            assert v.scope == "read" and v.vault_id == project.info["vault_id"]
    v = Vault.from_token_file(path=str(path), server=project.url)
    assert v.scope == "read"
    # The mode is refused before the content is looked at: this one holds no token at all.
    for mode in (0o644, 0o640, 0o604, 0o700, 0o610):
        path = tmp_path / f"bad{mode:o}"
        path.write_text("not a token\nat all\n")
        os.chmod(path, mode)
        with pytest.raises(NativeError) as e:
            Vault.from_token_file(path, project.url)
        kind, code, message = err(e)
        assert (kind, code) == ("invalid", "invalid_token_file")
        assert f"has mode {mode:04o}" in message and "0600 or 0400" in message
    # A missing file in the words the command line uses for one.
    with pytest.raises(NativeError) as e:
        Vault.from_token_file(tmp_path / "absent", project.url)
    assert err(e) == ("invalid", "invalid_token_file",
                      f"cannot read the token file {tmp_path / 'absent'}: no such file or directory")
    two = tmp_path / "two"
    two.write_text(token + " " + token)
    os.chmod(two, 0o600)
    with pytest.raises(NativeError) as e:
        Vault.from_token_file(two, project.url)
    assert err(e)[:2] == ("invalid", "invalid_token_file")


def test_refused_openings(project):
    with pytest.raises(NativeError) as e:
        Vault("zvt1_nonsense", project.url)
    assert err(e)[:2] == ("auth", "invalid_token")
    with pytest.raises(NativeError) as e:
        Vault(project.token("read"), "ftp://127.0.0.1:1")
    assert err(e)[:2] == ("invalid", "invalid_server")


def test_secrets_write_read_list(project):
    admin = project.open("admin")
    assert admin.set("s_alpha", b"one") == 1
    assert admin.set("s_alpha", b"\x00two\xff") == 2
    assert admin.set("s_beta", b"") == 1
    reader = project.open("read")
    assert reader.get_bytes("s_alpha") == b"\x00two\xff"
    assert reader.get_bytes("s_alpha", None) == b"\x00two\xff"
    assert reader.get_bytes(name="s_alpha", version=1) == b"one"
    assert reader.get_bytes("s_beta") == b""
    now = time.time()
    listed = {e[0]: e for e in reader.list() if e[0].startswith("s_")}
    names = [e[0] for e in reader.list()]
    assert names == sorted(names)
    assert listed["s_alpha"][1] == 2 and listed["s_beta"][1] == 1
    for name, version, updated_at, size in listed.values():
        assert abs(updated_at - now) < 120 and isinstance(size, int) and size > 0
    # A deleted-then-unknown name and a version past the end are not found.
    with pytest.raises(NativeError) as e:
        reader.get_bytes("s_missing")
    assert err(e)[:2] == ("not_found", "not_found")
    with pytest.raises(NativeError) as e:
        reader.get_bytes("s_alpha", 9)
    assert err(e)[0] == "not_found"


def test_writes_refused_by_scope(project):
    for scope in ("read", "meta", "config"):
        v = project.open(scope)
        with pytest.raises(NativeError) as e:
            v.set("s_forbidden", b"x")
        kind, code, message = err(e)
        assert (kind, code) == ("forbidden", "forbidden"), message
        # The instance stays usable after a failure.
        v.list()
    meta = project.open("meta")
    with pytest.raises(NativeError) as e:
        meta.load_items()
    assert err(e)[0] == "forbidden"
    with pytest.raises(NativeError) as e:
        project.open("admin").set("zv:reserved", b"x")
    assert err(e)[:2] == ("invalid", "invalid_name")


def test_load_items(project):
    admin = project.open("admin")
    for name, value in (("l_b", b"bee"), ("l_a", b"ay"), ("l_c", b"see")):
        admin.set(name, value)
    reader = project.open("read")
    assert reader.load_items(only=["l_b", "l_a"]) == [("l_a", b"ay"), ("l_b", b"bee")]
    assert reader.load_items(("l_c",)) == [("l_c", b"see")]
    everything = dict(reader.load_items())
    assert {k: everything[k] for k in ("l_a", "l_b", "l_c")} == {"l_a": b"ay", "l_b": b"bee", "l_c": b"see"}
    assert list(everything) == sorted(everything)
    with pytest.raises(NativeError) as e:
        reader.load_items(["l_a", "l_nope"])
    assert "no secret named" in err(e)[2]
    # An allow list limits what is read.
    limited = project.open("read", "l_b")
    assert limited.load_items() == [("l_b", b"bee")]
    with pytest.raises(NativeError) as e:
        limited.get_bytes("l_a")
    assert err(e)[0] == "forbidden"


def test_load_items_reads_many_side_by_side_in_name_order(project):
    # More secrets than connections used at once, written in reverse order.
    admin = project.open("admin")
    expected = [(f"m_{i:02d}", f"value {i}".encode() * (i + 1)) for i in range(40)]
    for name, value in reversed(expected):
        admin.set(name, value)
    reader = project.open("read")
    assert reader.load_items([name for name, _ in reversed(expected)]) == expected
    assert [pair for pair in reader.load_items() if pair[0].startswith("m_")] == expected


def test_load_items_when_the_server_turns_extra_connections_away(tmp_path):
    # The server keeps three connections from this address and refuses the rest: the reads finish
    # over the connections it kept, in name order, each still checked. Several rounds over one
    # client, whose idle connections by then are some open and some closed by the server.
    p = Project(tmp_path, "--max-connections-per-address", "3")
    try:
        admin = p.open("admin")
        expected = [(f"k_{i:02d}", f"value {i}".encode()) for i in range(40)]
        for name, value in expected:
            admin.set(name, value)
        del admin
        reader = p.open("read")
        for _ in range(6):
            assert reader.load_items() == expected
    finally:
        p.server.stop()


def test_configs(project):
    admin = project.open("admin")
    body = b'[db]\nhost = "h"\n'
    assert admin.set_config("c_app", body, "toml") == 1
    assert admin.get_config("c_app") == ("c_app", 1, "toml", body)
    assert admin.set_config("c_app", b'{"a": 1}', "json", expect_version=1) == 2
    reader = project.open("config")
    assert reader.get_config("c_app", None) == ("c_app", 2, "json", b'{"a": 1}')
    assert reader.get_config(name="c_app", version=1) == ("c_app", 1, "toml", body)
    assert project.open("config-write").set_config("c_app", b"plain", "text") == 3
    assert admin.set_config("c_new", b"k: v\n", "yaml", expect_absent=True) == 1
    listed = {e[0]: e[1] for e in admin.list_configs()}
    assert listed["c_app"] == 3 and listed["c_new"] == 1
    # Secrets and configs are listed apart.
    assert not any(e[0].startswith("c_") for e in admin.list())

    def conflict(**kw):
        with pytest.raises(NativeError) as e:
            admin.set_config(**kw)
        assert err(e)[:2] == ("conflict", "conflict")

    conflict(name="c_app", body=b"x", format="text", expect_version=1)
    conflict(name="c_app", body=b"x", format="text", expect_absent=True)
    # A given version wins over expect_absent.
    conflict(name="c_app", body=b"x", format="text", expect_version=2, expect_absent=True)
    assert admin.set_config("c_app", b"x", "text", False, 3, True) == 4
    with pytest.raises(NativeError) as e:
        admin.get_config("c_none")
    assert err(e)[0] == "not_found"
    with pytest.raises(NativeError) as e:
        admin.set_config("c_bad", b"{", "json")
    assert err(e)[:2] == ("invalid", "invalid_config")
    literal = b"key = \"0x" + b"ab" * 32 + b"\"\n"
    with pytest.raises(NativeError) as e:
        admin.set_config("c_lit", literal, "toml")
    assert err(e)[:2] == ("invalid", "credential_literal")
    assert admin.set_config("c_lit", literal, "toml", allow_literals=True) == 1
    with pytest.raises(NativeError) as e:
        project.open("read").set_config("c_app", b"x", "text")
    assert err(e)[:2] == ("forbidden", "forbidden")


@pytest.mark.parametrize("fmt, shown", [
    ("TOML", '"TOML"'),
    ("", '""'),
    ('ya"ml\n', '"ya\\"ml\\n"'),
    ("a\\b\t", '"a\\\\b\\t"'),
])
def test_unknown_config_format_makes_no_request(project, fmt, shown):
    admin = project.open("admin")
    head_before, _ = admin.verify_audit()
    with pytest.raises(NativeError) as e:
        admin.set_config("c_fmt", b"x", fmt)
    assert err(e) == ("invalid", "unsupported_format",
                      shown + " is not a config format; use toml, json, yaml or text")
    assert admin.verify_audit()[0] == head_before


def test_audit_heads(project):
    admin = project.open("admin")
    admin.set("a_one", b"1")
    head, newer = admin.verify_audit()
    assert newer is None
    m = HEAD.match(head)
    assert m, head
    admin.set("a_two", b"2")
    again, _ = admin.verify_audit(known=head)
    assert int(HEAD.match(again).group(1)) > int(m.group(1))
    # Read back with a plus sign and upper-case hex it is the same head.
    same, _ = admin.verify_audit("+" + m.group(1) + ":" + m.group(2).upper())
    assert HEAD.match(same) and int(same.split(":")[0]) >= int(again.split(":")[0])
    # Another instance (a fresh set of pins) agrees on the chain.
    assert project.open("read").verify_audit(again)[0] is not None


@pytest.mark.parametrize("known", [
    "5", "-5:" + "0" * 64, "5:abc", "5:" + "0" * 63, "5:" + "0" * 65, ":" + "0" * 64, "+:" + "0" * 64,
    "5:" + "0" * 63 + "g", "18446744073709551616:" + "0" * 64, "5:" + "0" * 32 + ":" + "0" * 31, " 5:" + "0" * 64,
    "++5:" + "0" * 64,
])
def test_malformed_audit_heads(project, known):
    with pytest.raises(NativeError) as e:
        project.open("meta").verify_audit(known)
    assert err(e) == ("invalid", "invalid_audit_head", "not an audit head returned by verify_audit")


def test_largest_sequence_is_a_head(project):
    # Well formed, so not refused by the binding; the chain simply does not reach it.
    with pytest.raises(NativeError) as e:
        project.open("meta").verify_audit("18446744073709551615:" + "0" * 64)
    assert err(e)[1] != "invalid_audit_head"


def test_argument_types(project):
    v = project.open("admin")
    cases = [
        lambda: Vault(1, project.url),
        lambda: Vault(project.token("read"), None),
        lambda: Vault("t"),
        lambda: Vault.from_token_file(5, project.url),
        lambda: v.get_bytes(1),
        lambda: v.get_bytes("a", "1"),
        lambda: v.get_bytes("a", 1.0),
        lambda: v.set("a", "text"),
        lambda: v.set("a", bytearray(b"x")),
        lambda: v.set("a", memoryview(b"x")),
        lambda: v.load_items("a"),
        lambda: v.load_items([1]),
        lambda: v.load_items(5),
        lambda: v.get_config("c", version="2"),
        lambda: v.set_config("c", "body", "text"),
        lambda: v.set_config("c", b"x", None),
        lambda: v.set_config("c", b"x", "text", allow_literals=1),
        lambda: v.set_config("c", b"x", "text", expect_absent="yes"),
        lambda: v.verify_audit(5),
        lambda: v.list(1),
        lambda: v.get_bytes("a", bogus=1),
    ]
    for case in cases:
        with pytest.raises(TypeError):
            case()
    with pytest.raises(TypeError, match="version"):
        v.get_bytes("a", "1")
    with pytest.raises(TypeError, match="value"):
        v.set("a", "text")
    for bad in (-1, 2**64):
        with pytest.raises((OverflowError, ValueError), match="version"):
            v.get_bytes("a", bad)
    with pytest.raises(UnicodeEncodeError):
        v.get_bytes("\ud800")


def test_concurrent_use_of_one_instance(project):
    v = project.open("admin")
    failures = []

    def work(i):
        try:
            for n in range(1, 4):
                name = f"t{i}_k"
                assert v.set(name, f"{i}-{n}".encode()) == n
                assert v.get_bytes(name) == f"{i}-{n}".encode()
                assert v.get_bytes(name, n) == f"{i}-{n}".encode()
                # Listing while other threads write through the same instance is no rollback.
                assert {e[0] for e in v.list()} >= {name}
                v.verify_audit()
        except Exception as e:  # reported below with the thread's number
            failures.append((i, repr(e)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    listed = {e[0]: e[1] for e in v.list()}
    assert all(listed[f"t{i}_k"] == 3 for i in range(4))
    assert project.open("read").load_items([f"t{i}_k" for i in range(4)]) == [
        (f"t{i}_k", f"{i}-3".encode()) for i in range(4)]
