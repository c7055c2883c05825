import importlib.util
import json
import subprocess

import pytest

import support
import zemlar_vault
import zemlar_vault._native as native

PYTHON_GIVEN = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_is_stable_abi_build():
    origin = importlib.util.find_spec("zemlar_vault._native").origin
    assert origin.endswith(".abi3.so")


def test_attributes_and_order():
    own = [k for k in vars(native) if k not in PYTHON_GIVEN]
    expected = ["__version__", "EXPIRY_WARNING_SECS", "NativeError", "Vault", "run_cli", "_vectors_run"]
    if "Vault" not in own:  # the class arrives separately; its place is fixed all the same
        expected.remove("Vault")
    assert own == expected
    assert native.__version__ == "0.4.0"
    assert native.EXPIRY_WARNING_SECS == 1209600
    assert type(native.EXPIRY_WARNING_SECS) is int
    assert zemlar_vault.__version__ == "0.4.0"
    assert native.__doc__ in (None, "")


def test_native_error_shape():
    err = native.NativeError
    assert err.__mro__ == (err, Exception, BaseException, object)
    assert err.__name__ == "NativeError"
    assert err.__module__ == "_native"
    assert err.__doc__ == "A zemlar-vault failure: args are (kind, code, message)."
    e = err("auth", "unauthorized", "m")
    assert e.args == ("auth", "unauthorized", "m")


def test_functions_introspect():
    assert native.run_cli.__text_signature__ == "(args)"
    assert native._vectors_run.__text_signature__ == "(construct, case)"
    assert native.run_cli.__doc__ == ("Run the `zv` command with `args` (the first is the program name);\n"
                                      "returns its exit status.")
    assert "private" in native._vectors_run.__doc__.lower()


@pytest.fixture
def zv_home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZV_HOME", str(tmp_path))
    monkeypatch.setenv("ZV_CREDENTIAL_STORE", "file")
    return tmp_path


@pytest.mark.parametrize("args", [["zv", "rekey", "--resume", "--abort"], ("zv", "rekey", "--resume", "--abort")])
def test_run_cli_returns_the_status(zv_home, capfd, args):
    status = native.run_cli(args)
    assert type(status) is int and status == 1
    assert capfd.readouterr() == ("", "zv: --resume and --abort cannot be combined\n")


def test_run_cli_by_keyword(zv_home, capfd):
    assert native.run_cli(args=["zv", "rekey", "--resume", "--abort"]) == 1
    assert capfd.readouterr().err == "zv: --resume and --abort cannot be combined\n"


@pytest.mark.parametrize("bad", ["zv status", b"zv", 5, None, ["zv", 3], ["zv", b"status"]])
def test_run_cli_refuses_anything_but_a_sequence_of_str(bad, capfd):
    with pytest.raises(TypeError) as e:
        native.run_cli(bad)
    assert "'args'" in str(e.value)
    assert capfd.readouterr() == ("", "")


def test_run_cli_refuses_text_that_is_not_utf8(capfd):
    with pytest.raises(UnicodeEncodeError):
        native.run_cli(["zv", "get", "\ud800"])
    assert capfd.readouterr() == ("", "")


def test_run_cli_argument_errors_name_the_argument():
    with pytest.raises(TypeError):
        native.run_cli()
    with pytest.raises(TypeError):
        native.run_cli(["zv"], ["zv"])
    with pytest.raises(TypeError):
        native.run_cli(argv=["zv"])


def compact(text):
    """The compact, key-sorted form an answer must already be in."""
    return json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True, ensure_ascii=False)


@pytest.mark.parametrize("case", ["{", "", " ", "{} x", "[1,]", '{"a":1,"a":2}', "nul", "1 2"])
def test_vectors_run_refuses_a_case_that_is_not_json(case):
    with pytest.raises(ValueError) as e:
        native._vectors_run("paths", case)
    assert type(e.value) is ValueError
    assert len(e.value.args) == 1 and e.value.args[0]


@pytest.mark.parametrize("construct,case,text", [
    ("pow", '{"op":"verify","inputs":{"challenge":"c","difficulty":1,"nonce":18446744073709551616}}',
     'input "nonce" is not a u64'),
    ("pow", '{"op":"verify","inputs":{"challenge":"c","difficulty":1,"nonce":-18446744073709551616}}',
     'input "nonce" is not a u64'),
    ("pow", '{"op":"verify","inputs":{"challenge":"c","difficulty":' + "9" * 400 + ',"nonce":0}}',
     'input "difficulty" is not a u64'),
    ("pow", '{"op":"issue","inputs":{"id":"' + "00" * 16 + '","expires_at":-9223372036854775809}}',
     'input "expires_at" is not an i64'),
    ("pow", '{"op":"issue","inputs":{"id":"' + "00" * 16 + '","expires_at":9223372036854775808}}',
     'input "expires_at" is not an i64'),
])
def test_vectors_run_answers_an_integer_past_64_bits_with_its_runner_error(construct, case, text):
    assert json.loads(native._vectors_run(construct, case)) == {"outputs": None, "result": "runner error: " + text}


def test_vectors_run_answers_compact_json():
    text = native._vectors_run("paths", "[]")
    answer = json.loads(text)
    assert answer["result"].startswith("runner error: ")
    assert set(answer) == {"outputs", "result"}
    assert text == compact(text)

    text = native._vectors_run(construct="paths", case='{"op": "parse", "inputs": {"path": "acme/dev"}}')
    assert json.loads(text)["result"] == "success"
    assert text == compact(text)
    # Keywords in either order; a failing case is an answer, not an exception.
    text = native._vectors_run(case='{"op": "parse", "inputs": {"path": "Acme"}}', construct="paths")
    assert json.loads(text)["result"] != "success"


@pytest.mark.parametrize("bad", [(1, "{}"), ("paths", b"{}"), ("paths", None)])
def test_vectors_run_argument_types(bad):
    with pytest.raises(TypeError):
        native._vectors_run(*bad)


CASES = [
    ("paths", '{"op": "parse", "inputs": {"path": "acme/dev/x"}}'),
    ("paths", '{"op": "parse", "inputs": {"path": "a//b"}}'),
    ("paths", '{"op": "nope"}'),
    ("strings", '{"op": "quote", "inputs": {"text": "caf\\u00e9 \\"x\\""}}'),
    ("no-such-construct", '{"op": "parse"}'),
    ("paths", "null"),
]


def test_vectors_run_matches_the_runner_tool():
    tool = subprocess.run([str(support.tool_path("vectors_tool")), "--lines"], capture_output=True, text=True,
                          encoding="utf-8", input="".join(f"{c}\t{t}\n" for c, t in CASES), timeout=60)
    expected = tool.stdout.splitlines()
    assert len(expected) == len(CASES)
    assert [native._vectors_run(c, t) for c, t in CASES] == expected
