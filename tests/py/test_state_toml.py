"""config.toml and state.toml as Python's tomllib reads them: what we write it reads to the same
values, and what it reads from hand-written documents we read alike."""
import json
import subprocess
import tomllib

import pytest

import support

A = "00112233445566778899aabbccddeeff"
B = "ffeeddccbbaa99887766554433221100"
H = "01" * 32
N1 = "a0" * 32
N2 = "0b" * 32

# Keys and texts that stress quoting: empty, dots, blanks, quotes, escapes, controls, non-ASCII,
# and words that would mean something else as values.
ODD = ["", "a.b", "a b", 'q"uote', "back\\slash", "tab\there", "line\nbreak", "del\x7f", "bell\x07",
       "caf\u00e9", "\U0001F511", "-_", "123", "true", "inf", "a=b", "[x]", "'single'", "acme/dev"]


def tool(command, stdin, ok=True):
    out = subprocess.run([str(support.tool_path("state_tool")), command], input=stdin.encode(),
                         capture_output=True)
    if ok:
        assert out.returncode == 0, out.stderr.decode()
    return out


def byte_sorted(texts):
    return sorted(set(texts), key=lambda s: s.encode())


def config_model(doc):
    """tomllib's reading of a config document, with the defaults the record gives."""
    projects = {}
    for name, p in doc.get("projects", {}).items():
        tree = {k: {"vault_id": n["vault_id"].lower(), "sealed": n.get("sealed", False)}
                for k, n in p.get("tree", {}).items()}
        projects[name] = {"server": p["server"], "held": p.get("held", []), "tree": tree}
    return {"version": doc.get("version"), "projects": projects}


def config_toml(model):
    """What tomllib must read from the written document."""
    doc = {"projects": model["projects"]}
    if model.get("version") is not None:
        doc["version"] = model["version"]
    return doc


def sample_config():
    projects = {}
    for i, name in enumerate(ODD):
        tree = {key: {"vault_id": (A if j % 2 else B), "sealed": bool(j % 3 == 0)} for j, key in enumerate(ODD[i:i + 3])}
        projects[name] = {"server": "https://" + name, "held": ODD[i:i + 2], "tree": tree}
    projects["empty"] = {"server": "", "held": [], "tree": {}}
    return {"version": 1, "projects": projects}


def test_config_writer_agrees_with_tomllib_and_round_trips():
    for model in [{"version": None, "projects": {}}, {"version": 1, "projects": {}}, sample_config()]:
        text = tool("config-from-json", json.dumps(model)).stdout.decode()
        assert tomllib.loads(text) == config_toml(model)
        back = json.loads(tool("config-to-json", text).stdout)
        assert back == config_model(config_toml(model))
        assert tool("config-from-json", json.dumps(back)).stdout.decode() == text


def sample_state():
    plan = {"path": "acme/dev", "kit": "/home/u/k\u00e9y \"kit\".txt", "nodes": ["", "eu", "eu/x"],
            "old_ids": [A, B, A], "new_ids": [B, A, B], "remint": ["acme/dev  read  " + A], "step": "linked",
            "linked": True}
    return {
        "touched": {A: 1700000000, B: -1, **{k: i for i, k in enumerate(ODD)}},
        "audit": {A: {"seq": 2**63 - 1, "hash": H}, "odd key": {"seq": 0, "hash": H}},
        "no_expiry": [B, A, "caf\u00e9", "Z", B, ""],
        "pins": {
            A: {"descriptor": {"generation": 2**32 - 1, "hash": H}, "secrets": {N1: 3, N2: 2**63 - 1},
                "configs": {N2: 0}},
            B: {"secrets": {}, "configs": {}},
            "we\"ird": {"configs": {N1: 1}},
        },
        "rekey": plan,
    }


def state_toml(model):
    pins = {}
    for v, p in model.get("pins", {}).items():
        entry = {"secrets": p.get("secrets", {}), "configs": p.get("configs", {})}
        if "descriptor" in p:
            entry["descriptor"] = p["descriptor"]
        pins[v] = entry
    doc = {"no_expiry": byte_sorted(model.get("no_expiry", [])), "touched": model.get("touched", {}),
           "audit": model.get("audit", {}), "pins": pins}
    if "rekey" in model:
        doc["rekey"] = {"remint": [], "linked": False, **model["rekey"]}
    return doc


def test_state_writer_agrees_with_tomllib_and_round_trips():
    for model in [{}, sample_state()]:
        text = tool("state-from-json", json.dumps(model)).stdout.decode()
        assert tomllib.loads(text) == state_toml(model)
        back = json.loads(tool("state-to-json", text).stdout)
        assert tool("state-from-json", json.dumps(back)).stdout.decode() == text


@pytest.mark.parametrize("model,where,n", [
    ({"pins": {A: {"secrets": {N1: 2**63}}}}, f"pins.{A}.secrets.{N1}", 2**63),
    # Audit sequence numbers are u64; only this file's integers stop at 2^63 - 1.
    ({"audit": {A: {"seq": 2**64 - 1, "hash": H}}}, f"audit.{A}.seq", 2**64 - 1),
])
def test_state_writer_refuses_integers_toml_cannot_hold(model, where, n):
    out = tool("state-from-json", json.dumps(model), ok=False)
    assert out.returncode == 1
    assert out.stderr.decode().strip() == f"{where}: {n} does not fit a TOML integer (at most 9223372036854775807)"


# Hand-written documents in every syntax a person might use.
CONFIG_DOCS = [
    # literal strings, comments, CRLF line ends, upper-case ids
    "# mine\r\n[projects.'acme co']\r\nserver = 'https://x\\y'  # literal\r\nheld = ['a', \"b\"]\r\n"
    "[projects.'acme co'.tree.'acme co/dev']\r\nvault_id = '" + A.upper() + "'\r\nsealed = true\r\n",
    # escapes of every kind, multi-line strings, dotted keys, inline tables
    'projects.acme.server = "caf\\u00e9 \\U0001F511 \\b\\f\\t\\"\\\\"\n'
    'projects.acme.held = [\n  """multi\nline""",\n  \'\'\'raw \\n\'\'\',\n  """x\\\n     y""",\n]\n'
    'projects.acme.tree = { "a/b" = { vault_id = "' + A + '" }, c = { vault_id = "' + B + '", sealed = false } }\n',
    # version, an array of tables is not one of ours but an empty projects table is
    "version = 1\n[projects]\n",
    "",
]


@pytest.mark.parametrize("doc", CONFIG_DOCS)
def test_config_reader_agrees_with_tomllib(doc):
    got = json.loads(tool("config-to-json", doc).stdout)
    assert got == config_model(tomllib.loads(doc))


STATE_DOCS = [
    "no_expiry = ['b', 'a', 'b']\ntouched = { 'x y' = -5, " + A + " = 0x10 }\n",
    "[audit." + A + "]\nhash = '" + H.upper() + "'\nseq = 1_000\n\n[pins.v.secrets]\n" + N1.upper() + " = 0o17\n"
    "[pins.v.descriptor]\ngeneration = 0b101\nhash = \"" + H + "\"\n",
    "[rekey]\npath = 'acme'\nkit = '''/k\\dir'''\nnodes = ['']\nold_ids = ['" + A + "']\nnew_ids = ['" + B + "']\n"
    "step = 'retired'\n",
]


def state_model(doc):
    pins = {}
    for v, p in doc.get("pins", {}).items():
        entry = {}
        if "descriptor" in p:
            entry["descriptor"] = {"generation": p["descriptor"]["generation"], "hash": p["descriptor"]["hash"].lower()}
        entry["secrets"] = {k.lower(): n for k, n in p.get("secrets", {}).items()}
        entry["configs"] = {k.lower(): n for k, n in p.get("configs", {}).items()}
        pins[v] = entry
    out = {"touched": doc.get("touched", {}),
           "audit": {k: {"seq": h["seq"], "hash": h["hash"].lower()} for k, h in doc.get("audit", {}).items()},
           "no_expiry": byte_sorted(doc.get("no_expiry", [])), "pins": pins}
    if "rekey" in doc:
        r = doc["rekey"]
        out["rekey"] = {"path": r["path"], "kit": r["kit"], "nodes": r["nodes"],
                        "old_ids": [i.lower() for i in r["old_ids"]], "new_ids": [i.lower() for i in r["new_ids"]],
                        "remint": r.get("remint", []), "step": r["step"], "linked": r.get("linked", False)}
    return out


@pytest.mark.parametrize("doc", STATE_DOCS)
def test_state_reader_agrees_with_tomllib(doc):
    got = json.loads(tool("state-to-json", doc).stdout)
    assert got == state_model(tomllib.loads(doc))
