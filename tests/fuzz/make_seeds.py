"""Writes the seed corpora of tests/fuzz/corpus from real traffic and real files: a zv-server is
driven by the independent test client, and each request and reply becomes a seed of the server and
wire-record targets; kits, tokens and state files come from `zv` itself in a scratch home. Run
from the checkout after a build: python tests/fuzz/make_seeds.py"""
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "py"))
import server_client as sc  # noqa: E402
import support  # noqa: E402

CORPUS = ROOT / "tests" / "fuzz" / "corpus"
# The wire_records target's first byte picks the reader.
READER = {"challenge": 0, "create": 1, "register": 2, "revoke": 3, "put": 4, "rotate": 5, "descriptors": 6,
          "error": 7, "list": 8, "get": 9, "versions": 10, "bundle": 11, "self": 12, "capabilities": 13,
          "status": 14, "refusal": 15, "audit": 16, "loose": 17}


def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def record_traffic(url):
    client = sc.Client(url)
    sent = []
    plain_send = client.send

    def send(method, target, body=None, headers=None, keep=False):
        reply = plain_send(method, target, body, headers, keep)
        sent.append((method, target, list(headers.items() if isinstance(headers, dict) else (headers or [])),
                     body or b"", reply))
        return reply
    client.send = send

    def last(kind):
        method, target, headers, body, reply = sent[-1]
        head = "".join(f"{k.title()}: {v}\r\n" for k, v in headers)
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        for k, v in headers:
            if k.lower() == "authorization":
                seed("sig_header", v)
        if body:
            seed("json_reader", body)
        seed("server_request", f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{head}\r\n".encode() + body)
        seed("wire_records", bytes([READER["refusal" if reply.status >= 400 else kind]]) + reply.body)
        if reply.status >= 400:
            seed("wire_records", bytes([READER["error"]]) + reply.body)
            seed("wire_records", bytes([READER["loose"]]) + reply.body)

    client.call(None, "GET", "/v1/capabilities")
    last("capabilities")
    client.call(None, "POST", "/v1/challenges", {"purpose": "create_vault"})
    last("challenge")
    v = sc.Vault(client, sc.AgeKey())
    v.create()
    last("create")
    v.put("API_KEY", 1, b"one")
    last("put")
    v.put("API_KEY", 2, b"two")
    last("put")
    v.put("API_KEY", 2, b"conflict")
    last("put")
    v.get("API_KEY")
    last("get")
    client.call(v.owner, "GET", "/v1/secrets/" + v.keys.index(sc.SECRET, "API_KEY").hex() + "/versions")
    last("versions")
    client.call(v.owner, "GET", "/v1/secrets?limit=10")
    last("list")
    client.call(v.owner, "GET", "/v1/vault")
    last("status")
    client.call(v.owner, "GET", "/v1/vault/descriptors?after=0")
    last("descriptors")
    client.call(v.owner, "GET", "/v1/audit?after=0&limit=5")
    last("audit")
    client.call(None, "GET", "/v1/vault")
    last("error")
    v.delete("API_KEY", 3)
    last("put")


def record_files(url):
    work = pathlib.Path(tempfile.mkdtemp(prefix="zv-seeds-"))
    home = work / "home"
    env = {k: v for k, v in os.environ.items() if k not in ("ZV_HOME", "ZV_ENV", "ZV_TOKEN", "ZV_SERVER")}
    env.update(ZV_CREDENTIAL_STORE="file", ZV_HOME=str(home))
    zv = str(ROOT / ".venv" / "bin" / "zv")

    def run(*args, stdin=""):
        r = subprocess.run([zv, *args], input=stdin, capture_output=True, text=True, env=env, cwd=work)
        assert r.returncode == 0, r.stderr
        return r.stdout

    run("init", "acme", "--server", url, stdin="saved\n")
    run("env", "add", "acme/dev")
    run("--env", "acme/dev", "set", "API_KEY", stdin="v\n")
    token = run("--env", "acme/dev", "token", "mint", "--scope", "read").strip()
    run("mcp", "setup", "acme")
    seed("texts", token)
    seed("texts", "  " + token + "\n")
    seed("texts", "acme/dev")
    kit = (work / "acme-recovery.zvkit").read_bytes()
    seed("texts", kit)
    for line in kit.decode().splitlines():
        if "zvk1_" in line:
            seed("texts", line.split("=", 1)[-1].strip().strip('"'))
    for f in sorted(home.rglob("*.toml")):
        seed("state_toml", f.read_bytes())


def main():
    proc = subprocess.Popen([support.program_path("zv-server"), "--listen", "127.0.0.1:0", "--data",
                             tempfile.mkdtemp(prefix="zv-seeds-")], stdout=subprocess.PIPE, text=True)
    try:
        url = re.search(r"http://127\.0\.0\.1:\d+", proc.stdout.readline()).group(0)
        record_traffic(url)
        record_files(url)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
