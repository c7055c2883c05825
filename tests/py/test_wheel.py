"""The repaired wheel (scripts/wheel.sh) installed into a fresh virtual environment: every shared
library outside its manylinux policy resolves inside the installed package, each carries its
licence, and the module and programs run from there; the programs also run after `pip install
--user` and `--target`."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import support

WHEEL_DIR = pathlib.Path(os.environ.get("ZV_WHEEL_DIR", support.ROOT / "build" / "wheel")) / "dist"
MIB = 1024 * 1024
# What is installed carries no debug information; these bounds leave room to grow.
MAX_MODULE = 16 * MIB
MAX_PROGRAM = 8 * MIB


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, **kw)


def policy_libraries(tag):
    """The libraries a manylinux tag lets a wheel take from the system, by auditwheel's table."""
    import auditwheel
    table = json.loads((pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
    for policy in table:
        if tag in (f"{name}_x86_64" for name in [policy["name"], *policy["aliases"]]):
            return set(policy["lib_whitelist"])
    pytest.fail(f"auditwheel has no policy {tag}")


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted(WHEEL_DIR.glob("zemlar_vault-*.whl"))
    if len(wheels) != 1:
        pytest.fail(f"expected one repaired wheel in {WHEEL_DIR} (bash scripts/wheel.sh builds it), found {wheels}")
    return wheels[0]


def pip_install(wheel, where, scheme):
    """Installs the wheel as pip's `scheme` does (venv, user, target) into the new folder `where`;
    returns (scripts folder, package folder, environment to run them in). The interpreter is the
    one this one was made from, with nothing but the wheel added."""
    base = getattr(sys, "_base_executable", sys.executable)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(where / "home")}
    (where / "home").mkdir(parents=True)
    pip = ["-m", "pip", "install", "-q", "--no-index", "--no-deps", "--disable-pip-version-check"]
    if scheme == "venv":
        made = run(base, "-m", "venv", where / "venv")
        assert made.returncode == 0, made.stderr
        python = where / "venv" / "bin" / "python"
        added = run(python, *pip, wheel, env=env)
        where_site = "import sysconfig; print(sysconfig.get_path('platlib'))"
    elif scheme == "user":
        python = base
        added = run(python, *pip, "--user", wheel, env=env)
        where_site = "import site; print(site.getusersitepackages())"
    else:
        python = base
        added = run(python, *pip, "--target", where / "target", wheel, env=env)
        env["PYTHONPATH"] = str(where / "target")
        where_site = "import os; print(os.environ['PYTHONPATH'])"
    assert added.returncode == 0, added.stderr
    site = pathlib.Path(run(python, "-c", where_site, env=env).stdout.strip())
    scripts = {"venv": where / "venv" / "bin", "user": where / "home" / ".local" / "bin",
               "target": where / "target" / "bin"}[scheme]
    assert (site / "zemlar_vault" / "__init__.py").is_file(), site
    env["PATH"] = f"{scripts}:{env['PATH']}"
    return scripts, site, env


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    scripts, site, _ = pip_install(wheel, tmp_path_factory.mktemp("wheel"), "venv")
    return wheel, scripts.parent, site


def elf_files(site):
    for path in sorted(site.glob("zemlar_vault*/**/*")):
        if path.is_file() and path.read_bytes()[:4] == b"\x7fELF":
            yield path


def test_every_library_outside_the_policy_resolves_inside_the_package(installed):
    wheel, _, site = installed
    tag = wheel.name.removesuffix(".whl").split("-")[-1].split(".")[0]
    assert tag.startswith("manylinux"), wheel.name
    allowed = policy_libraries(tag)
    print(f"\n{wheel.name}")
    files = list(elf_files(site))
    names = {p.relative_to(site).as_posix() for p in files}
    assert {"zemlar_vault/_native.abi3.so", "zemlar_vault/zv-server", "zemlar_vault/zv-mcp"} <= names
    bundled = [n for n in names if n.startswith("zemlar_vault.libs/")]
    assert any("libsodium" in n for n in bundled) and any("libcurl" in n for n in bundled), bundled
    # A clean environment: nothing but the files' own search paths and the system's.
    env = {"PATH": "/usr/bin:/bin"}
    for path in files:
        out = run("ldd", path, env=env)
        assert out.returncode == 0, out.stderr
        for line in out.stdout.splitlines():
            line = line.strip()
            if "=>" not in line:
                continue  # the vDSO and the dynamic loader
            name, _, where = line.partition(" => ")
            where = where.split(" (")[0].strip()
            assert where != "not found", f"{path.name}: {name} is not found"
            inside = pathlib.Path(where).resolve().is_relative_to(site)
            assert inside or name in allowed, f"{path.name}: {name} resolves to {where}, outside the package"


@pytest.mark.parametrize("scheme", ["venv", "user", "target"])
def test_commands_run_however_pip_installs_the_wheel(wheel, tmp_path, scheme):
    scripts, site, env = pip_install(wheel, tmp_path, scheme)
    version = run(scripts / "zv", "--version", env=env, cwd=tmp_path)
    assert version.returncode == 0 and version.stdout.strip() == "zv 0.4.0", version
    for program, usage in (("zv-server", "usage: zv-server --data DIR"), ("zv-mcp", "usage: zv-mcp [--config PATH]")):
        helped = run(scripts / program, "--help", env=env, cwd=tmp_path)
        assert helped.returncode == 0 and helped.stdout.startswith(usage), helped
    # zv mcp hands over to the zv-mcp beside it, which names the configuration it cannot read.
    missing = tmp_path / "no-such-config.toml"
    handed = run(scripts / "zv", "mcp", "--config", missing, env=env, cwd=tmp_path)
    assert handed.returncode != 0 and handed.stderr.startswith("zv-mcp: ") and str(missing) in handed.stderr, handed
    if scheme == "target":
        # Without the folder on PYTHONPATH each program says in one line that it finds no package,
        # and which folder to put there.
        bare = {k: v for k, v in env.items() if k != "PYTHONPATH"}
        for program in ("zv", "zv-server", "zv-mcp"):
            lost = run(scripts / program, "--version", env=bare, cwd=tmp_path)
            assert (lost.returncode, lost.stdout) == (1, ""), lost
            assert lost.stderr.startswith(f"{program}: the zemlar_vault package is not importable by "), lost
            assert lost.stderr.endswith(f"; set PYTHONPATH to {site}, the folder it is installed in\n"), lost
            assert lost.stderr.count("\n") == 1, lost


# A word of each licence, as its library publishes it: the bundled files and what is compiled in.
LICENCE_WORDS = {"zemlar_vault.libs/libsodium-": "ISC", "zemlar_vault.libs/libcurl-": "curl",
                 "zemlar_vault.libs/libssl-": "Apache", "zemlar_vault.libs/libcrypto-": "Apache",
                 "zemlar_vault.libs/libsqlite3-": "public-domain", "zemlar_vault.libs/libtomlplusplus-": "Expat",
                 "nlohmann-json": "Expat", "trust roots": "Mozilla Public License",
                 "web UI fonts": "SIL Open Font License"}


def test_each_bundled_library_carries_its_licence(installed):
    _, _, site = installed
    [dist_info] = site.glob("zemlar_vault-*.dist-info")
    licences = dist_info / "licenses"
    texts = {}
    for line in (licences / "bundled.txt").read_text().splitlines():
        part, _, name, licence = line.split("\t")
        assert name.strip(), f"{part}: bundled.txt names no licence"
        path = licences / licence
        assert path.is_file(), f"{part}: {licence} is not in {licences}"
        texts[part] = path.read_text(errors="replace")
        assert "license" in texts[part].lower(), f"{part}: {licence} states no licence"
    bundled = {f"zemlar_vault.libs/{p.name}" for p in (site / "zemlar_vault.libs").iterdir()}
    assert len(bundled) > 10 and bundled <= texts.keys(), sorted(bundled - texts.keys())
    for prefix, word in LICENCE_WORDS.items():
        [part] = [p for p in texts if p.startswith(prefix)]
        assert word in texts[part], f"{part}: its licence does not say {word}"


def test_every_licence_text_a_copyright_file_refers_to_is_in_the_wheel(installed):
    _, _, site = installed
    [dist_info] = site.glob("zemlar_vault-*.dist-info")
    licences = dist_info / "licenses"
    refer = re.compile(r"/usr/share/common-licenses/(\{[^}]*\}|[\w.+-]+)")
    lacking, referred = [], set()
    for copyright in sorted(licences.glob("bundled/*/copyright")):
        for ref in refer.findall(copyright.read_text(errors="replace")):
            for name in ref.strip("{}").split(","):
                name = name.rstrip(".")
                referred.add(name)
                if not (licences / "common-licenses" / name).is_file():
                    lacking.append(f"{copyright.parent.name}: {name}")
    assert referred and not lacking, lacking
    for name in referred:
        assert "license" in (licences / "common-licenses" / name).read_text(errors="replace").lower(), name


def test_programs_run_from_the_installed_package(installed):
    _, venv, site = installed
    bin_dir = venv / "bin"
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(venv)}
    # One case of the conformance runner: an Ed25519 signature made by an independent library.
    key = ed25519.Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes_raw().hex()
    case = {"op": "verify", "inputs": {"public_key": public, "message": "6869",
                                       "sig": key.sign(b"hi").hex()}}
    bad = dict(case, inputs=dict(case["inputs"], message="6868"))
    script = ("import json, sys; from zemlar_vault import _native; "
              "print(json.dumps([_native._vectors_run('signatures', a) for a in sys.argv[1:]]))")
    answers = run(bin_dir / "python", "-c", script, json.dumps(case), json.dumps(bad), env=env, cwd=venv)
    assert answers.returncode == 0, answers.stderr
    got = [json.loads(a) for a in json.loads(answers.stdout)]
    assert got == [{"outputs": {}, "result": "success"}, {"outputs": None, "result": "bad_signature"}]
    module = run(bin_dir / "python", "-c", "import zemlar_vault._native as n; print(n.__file__)", env=env, cwd=venv)
    assert pathlib.Path(module.stdout.strip()).is_relative_to(site)


def test_installed_binaries_fit_their_size(installed):
    _, _, site = installed
    sizes = {"module": (site / "zemlar_vault" / "_native.abi3.so", MAX_MODULE),
             "zv-server": (site / "zemlar_vault" / "zv-server", MAX_PROGRAM),
             "zv-mcp": (site / "zemlar_vault" / "zv-mcp", MAX_PROGRAM)}
    print()
    for name, (path, limit) in sizes.items():
        size = path.stat().st_size
        print(f"{name}: {size / MIB:.1f} MiB ({size} bytes)")
        assert size <= limit, f"{name} is {size} bytes, more than {limit}"
    libs = sum(p.stat().st_size for p in (site / "zemlar_vault.libs").iterdir())
    print(f"bundled libraries: {libs / MIB:.1f} MiB")
