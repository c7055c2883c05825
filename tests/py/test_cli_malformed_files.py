"""A malformed .zv.toml, config.toml or state.toml stops zv with one line that names the file, the
line and the column of the fault, and what is wrong there."""
import pytest

from cli_support import failed
from cli_support import run_zv as zv

CASES = [
    # (file, its text, the place and the fault)
    (".zv.toml", 'env = "acme/dev"\nenv = "acme/prod"\n', "2:7: duplicate key"),
    (".zv.toml", "env = \n", "1:7: error while parsing key-value pair: expected value, saw '\\n'"),
    ("config.toml", "[projects.acme]\nserver = 5\n", "2:10: invalid type: integer `5`, expected a string"),
    ("config.toml", "[projects.acme\n", "1:15: error while parsing table header: expected ']', saw '\\n'"),
    ("state.toml", '[touched]\nabc = "x"\n', '2:7: invalid type: string "x", expected i64'),
    ("state.toml", "touched = [1,\n", "1:15: error while parsing array: encountered end-of-file"),
    # Emptied (`: > state.toml`): its pins would be gone without a word.
    ("state.toml", "", " the file is empty, so the rollback pins and audit heads it kept are lost; restore it from "
                       "a backup, or delete it to go on without them"),
]


@pytest.mark.parametrize("name, text, fault", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_a_malformed_file_is_one_line_pointing_at_the_fault(tmp_path, name, text, fault):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    where = (work if name == ".zv.toml" else home) / name
    where.write_text(text)
    r = zv(home, *(["ls"] if name == ".zv.toml" else ["env", "ls"]), cwd=work)
    failed(r, f"{where}:{fault}")
