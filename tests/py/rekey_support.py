"""What the rekey command tests share: `zv` with room for a whole rekey, and the project they move."""
from cli_support import ok, run_zv


def zv(home, *args, stdin="", cwd=None, env=None):
    return run_zv(home, *args, stdin=stdin, cwd=cwd, env=env, timeout=300)


def get(home, env, name):
    return ok(zv(home, "--env", env, "get", name)).stdout


def rekey_project(tmp_path, url):
    """acme on the server at url with acme/dev and acme/dev/eu, a secret in each of the two; the
    recovery kit is left in the work dir. Returns (home, work dir)."""
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    ok(zv(home, "init", "acme", "--server", url, stdin="saved\n", cwd=work))
    for path in ("acme/dev", "acme/dev/eu"):
        ok(zv(home, "env", "add", path))
    ok(zv(home, "--env", "acme/dev", "set", "db", stdin="one"))
    ok(zv(home, "--env", "acme/dev/eu", "set", "api", stdin="eu-secret"))
    return home, work
