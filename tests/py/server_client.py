"""An independent client of zv-server for the tests: its own signing, sealing and hashing, written
from the wire formats with Python `cryptography`, `pynacl`, `blake3` and the Debian `age` CLI, so
the server is checked against the formats and not against our own C++ client."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import blake3
import nacl.public
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import support
from keys_oracle import bech32

SCOPES = ["meta", "append", "read", "admin", "config", "config-write"]
ACTIONS = {
    "vault_create": 1, "vault_rotate": 2, "vault_delete": 4, "vault_expire": 5, "children_write": 6,
    "token_mint": 10, "token_revoke": 11, "token_report": 12, "token_list": 13,
    "secret_put": 20, "secret_delete": 21, "secret_read": 22,
    "config_write": 30, "config_delete": 31, "config_read": 32,
}
AUDIT_CONTEXT = "bfpfry-ccdqb u3 oqnvu qux"
POW_CONTEXT = "zemlar-vault v1 proof-of-work"
SECRET, CONFIG = 1, 2  # kind codes in signed frames
DAY = 86400
BASE = {SECRET: "/v1/secrets", CONFIG: "/v1/configs"}


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def frame(label: str, *parts: bytes) -> bytes:
    return label.encode() + b"\0" + b"".join(parts)


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def raw_pub(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def vault_id_of(sign_pub: bytes) -> bytes:
    return sha256(frame("zv/v1/vault-id", sign_pub))[:16]


def dumps(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


# ---- age: values are sealed by the age CLI to a recipient made here (Bech32 of an X25519 key) ----

class AgeKey:
    """An X25519 key pair used through the age CLI."""

    def __init__(self):
        self.private = nacl.public.PrivateKey.generate()
        self.recipient = bech32("age", bytes(self.private.public_key))
        self.identity = bech32("age-secret-key-", bytes(self.private)).upper()

    def seal(self, plaintext: bytes) -> bytes:
        """Encrypts with the age CLI."""
        return subprocess.run(["age", "-r", self.recipient], input=plaintext, capture_output=True,
                              check=True).stdout

    def seal_fast(self, plaintext: bytes) -> bytes:
        """Encrypts in process: a minimal age v1 writer (one X25519 stanza), for bulk writes."""
        def sb64(b: bytes) -> str:
            return base64.b64encode(b).rstrip(b"=").decode()

        file_key = os.urandom(16)
        eph = X25519PrivateKey.generate()
        eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        recipient = bytes(self.private.public_key)
        shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient))
        wrap = HKDF(hashes.SHA256(), 32, eph_pub + recipient, b"age-encryption.org/v1/X25519").derive(shared)
        body = ChaCha20Poly1305(wrap).encrypt(b"\0" * 12, file_key, None)
        header = f"age-encryption.org/v1\n-> X25519 {sb64(eph_pub)}\n{sb64(body)}\n---".encode()
        mac_key = HKDF(hashes.SHA256(), 32, b"", b"header").derive(file_key)
        header += b" " + sb64(hmac.new(mac_key, header, hashlib.sha256).digest()).encode() + b"\n"
        nonce = os.urandom(16)
        aead = ChaCha20Poly1305(HKDF(hashes.SHA256(), 32, nonce, b"payload").derive(file_key))
        chunks = [plaintext[i:i + 65536] for i in range(0, len(plaintext), 65536)] or [b""]
        out = [header, nonce]
        for i, chunk in enumerate(chunks):
            last = 1 if i == len(chunks) - 1 else 0
            out.append(aead.encrypt(i.to_bytes(11, "big") + bytes([last]), chunk, None))
        return b"".join(out)

    def open(self, ciphertext: bytes) -> bytes:
        fd, path = tempfile.mkstemp(prefix="zv-age-")
        try:
            os.write(fd, (self.identity + "\n").encode())
            os.close(fd)
            return subprocess.run(["age", "-d", "-i", path], input=ciphertext, capture_output=True,
                                  check=True).stdout
        finally:
            os.unlink(path)


# ---- keys ----

class Signer:
    """Who signs a request: the owner or a token of one vault."""

    def __init__(self, vault_id: bytes, key: Ed25519PrivateKey, token_id: bytes | None = None):
        self.vault_id = vault_id
        self.key = key
        self.token_id = token_id

    @property
    def actor(self) -> str:
        return "owner" if self.token_id is None else "token:" + self.token_id.hex()

    def header(self, ts: int, nonce: bytes, sig: bytes) -> str:
        actor = "actor=owner" if self.token_id is None else "actor=token,token=" + self.token_id.hex()
        return (f"ZV-Sig v=1,{actor},vault={self.vault_id.hex()},ts={ts},nonce={b64(nonce)},"
                f"sig={b64(sig)}")


def signing_text(signer: Signer, method: str, path: str, body: bytes, ts: int, nonce: bytes,
                 if_match: str | None, if_none_match: str | None) -> bytes:
    lines = ["zv/v1/sig", signer.actor, method.upper(), path, hashlib.sha256(body).hexdigest(),
             signer.vault_id.hex(), str(ts), b64(nonce), if_match or "", if_none_match or ""]
    return "\n".join(lines).encode()


class Generation:
    """The keys of one vault generation."""

    def __init__(self):
        self.vault_box = nacl.public.PrivateKey.generate()
        self.config_box = nacl.public.PrivateKey.generate()
        self.secret_writer = Ed25519PrivateKey.generate()
        self.config_writer = Ed25519PrivateKey.generate()
        self.name_key = os.urandom(32)

    def writer(self, kind: int) -> Ed25519PrivateKey:
        return self.secret_writer if kind == SECRET else self.config_writer

    def index(self, kind: int, name: str) -> bytes:
        return hmac.new(self.name_key, bytes([kind]) + name.encode(), hashlib.sha256).digest()


def descriptor_bytes(vault_id: bytes, generation: int, gen: Generation, prev_hash: bytes,
                     created_at: int) -> bytes:
    out = (b"\x01" + vault_id + struct.pack(">I", generation) + bytes(gen.vault_box.public_key)
           + bytes(gen.config_box.public_key) + raw_pub(gen.secret_writer) + raw_pub(gen.config_writer)
           + prev_hash + struct.pack(">Q", created_at))
    assert len(out) == 189
    return out


def bundle_input(vault_id: bytes, token_id: bytes, code: int, generation: int, sealed: bytes) -> bytes:
    return frame("zv/v1/bundle", vault_id, token_id, bytes([code]), struct.pack(">I", generation),
                 sha256(sealed))


def record_input(vault_id: bytes, generation: int, kind: int, name_hmac: bytes, version: int,
                 written_at: int, name_ct: bytes, value_ct: bytes | None) -> bytes:
    return frame("zv/v1/record", vault_id, struct.pack(">I", generation), bytes([kind]), name_hmac,
                 struct.pack(">Q", version), struct.pack(">q", written_at),
                 bytes([1 if value_ct is None else 0]), sha256(value_ct or b""), sha256(name_ct))


def children_input(vault_id: bytes, version: int, ct: bytes) -> bytes:
    return frame("zv/v1/children", vault_id, struct.pack(">Q", version), sha256(ct))


def report_input(token_id: bytes, ts: int) -> bytes:
    return frame("zv/v1/report", token_id, struct.pack(">q", ts))


def pow_hash(challenge: str, nonce: int) -> bytes:
    return blake3.blake3(challenge.encode() + struct.pack("<Q", nonce), derive_key_context=POW_CONTEXT).digest()


def leading_zero_bits(h: bytes) -> int:
    n = 0
    for b in h:
        if b == 0:
            n += 8
            continue
        return n + 8 - b.bit_length()
    return n


def solve(challenge: str, difficulty: int) -> int:
    nonce = 0
    while leading_zero_bits(pow_hash(challenge, nonce)) < difficulty:
        nonce += 1
    return nonce


# ---- audit rows, hashed here from their fields ----

def audit_hash_input(row: dict) -> bytes:
    def opt(value, size):
        if value is None:
            return b"\0"
        raw = bytes.fromhex(value)
        assert len(raw) == size
        return b"\1" + raw

    actor = row["actor"]
    actor_bytes = b"\0" if actor["kind"] == "owner" else b"\1" + bytes.fromhex(actor["id"])
    return (b"\1" + struct.pack(">Q", row["seq"]) + struct.pack(">q", row["ts"]) + actor_bytes
            + struct.pack(">H", ACTIONS[row["action"]]) + opt(row.get("name_hmac"), 32)
            + bytes([0 if row["result"] == "ok" else 1]) + opt(row.get("subject"), 16)
            + struct.pack(">Q", row.get("version", 0)) + opt(row.get("ct_hash"), 32)
            + bytes.fromhex(row["prev"]))


def audit_hash(row: dict) -> str:
    return blake3.blake3(audit_hash_input(row), derive_key_context=AUDIT_CONTEXT).hexdigest()


def check_chain(rows: list, start_seq: int = 0, start_hash: str = "00" * 32) -> tuple:
    """Walks rows from a start head; returns the head at the end."""
    seq, link = start_seq, start_hash
    for row in rows:
        assert set(row) == {"v", "seq", "ts", "actor", "action", "name_hmac", "subject", "result",
                            "version", "ct_hash", "prev", "hash"}, row
        assert row["v"] == 1
        assert row["seq"] == seq + 1, (row["seq"], seq)
        assert row["prev"] == link, f"row {row['seq']} does not link"
        assert row["hash"] == audit_hash(row), f"row {row['seq']} hash differs"
        seq, link = row["seq"], row["hash"]
    return seq, link


# ---- HTTP ----

class Reply:
    def __init__(self, status: int, headers: dict, body: bytes):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def json(self):
        return json.loads(self.body)

    @property
    def code(self):
        try:
            return json.loads(self.body).get("error")
        except ValueError:
            return None

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:300]!r})"


class Client:
    """Raw HTTP to one server; every detail of the request is under the caller's control."""

    def __init__(self, url: str, clock=None, source: str | None = None):
        m = re.match(r"http://([^:/]+):(\d+)$", url)
        self.host, self.port = m.group(1), int(m.group(2))
        self.clock = clock or (lambda: int(time.time()))
        self.source = source  # the local address to connect from (another 127.x.y.z is another client)
        self.conn = None

    def send(self, method: str, target: str, body: bytes | None = None, headers: dict | list | None = None,
             keep: bool = False) -> Reply:
        conn = self.conn if keep and self.conn else http.client.HTTPConnection(
            self.host, self.port, timeout=60, source_address=(self.source, 0) if self.source else None)
        items = headers.items() if isinstance(headers, dict) else (headers or [])
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in items:
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("content-type", "application/json")
            conn.putheader("content-length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        reply = Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
        if keep:
            self.conn = conn
        else:
            conn.close()
        return reply

    def signed_headers(self, signer: Signer, method: str, target: str, body: bytes | None,
                       if_match=None, if_none_match=None, ts=None, nonce=None) -> list:
        ts = self.clock() if ts is None else ts
        nonce = os.urandom(16) if nonce is None else nonce
        text = signing_text(signer, method, target, body or b"", ts, nonce, if_match, if_none_match)
        headers = [("authorization", signer.header(ts, nonce, signer.key.sign(text)))]
        if if_match is not None:
            headers.append(("if-match", if_match))
        if if_none_match is not None:
            headers.append(("if-none-match", if_none_match))
        return headers

    def call(self, signer: Signer | None, method: str, target: str, body=None, if_match=None,
             if_none_match=None, ts=None, nonce=None, keep=False) -> Reply:
        raw = body if body is None or isinstance(body, bytes) else dumps(body)
        headers = []
        if signer is not None:
            headers = self.signed_headers(signer, method, target, raw, if_match, if_none_match, ts, nonce)
        else:
            if if_match is not None:
                headers.append(("if-match", if_match))
            if if_none_match is not None:
                headers.append(("if-none-match", if_none_match))
        return self.send(method, target, raw, headers, keep=keep)


# ---- a vault as its owner sees it ----

class Vault:
    """An owner's view of one vault: keys of every generation and helpers that build requests."""

    def __init__(self, client: Client, age: AgeKey, owner_key: Ed25519PrivateKey | None = None):
        self.client = client
        self.age = age
        self.owner_key = owner_key or Ed25519PrivateKey.generate()
        self.owner_pub = raw_pub(self.owner_key)
        self.owner_box = nacl.public.PrivateKey.generate()
        self.id = vault_id_of(self.owner_pub)
        self.owner = Signer(self.id, self.owner_key)
        self.generation = 1
        self.gens = {1: Generation()}
        self.descriptors = {}
        self.tokens = {}

    @property
    def keys(self) -> Generation:
        return self.gens[self.generation]

    def signed_descriptor(self, generation: int, prev_hash: bytes, created_at: int | None = None) -> dict:
        raw = descriptor_bytes(self.id, generation, self.gens.setdefault(generation, Generation()), prev_hash,
                               self.client.clock() if created_at is None else created_at)
        self.descriptors[generation] = raw
        return {"descriptor": b64(raw), "sig": b64(self.owner_key.sign(frame("zv/v1/descriptor", raw)))}

    def bundle(self, generation: int, token_id: bytes = b"\0" * 16, code: int = 0, box_pub: bytes | None = None):
        sealed = nacl.public.SealedBox(nacl.public.PublicKey(box_pub or bytes(self.owner_box.public_key))).encrypt(
            os.urandom(96))
        return {"sealed": b64(sealed),
                "sig": b64(self.owner_key.sign(bundle_input(self.id, token_id, code, generation, sealed)))}

    def create_body(self, challenge=None, nonce=None) -> dict:
        body = {}
        if challenge is not None:
            body["challenge"] = challenge
            body["nonce"] = nonce
        body.update({"vault_id": self.id.hex(), "owner_sign_pub": b64(self.owner_pub),
                     "owner_box_pub": b64(bytes(self.owner_box.public_key)),
                     "descriptor": self.signed_descriptor(1, b"\0" * 32), "owner_bundle": self.bundle(1)})
        return body

    def create(self, challenge=None, nonce=None) -> Reply:
        return self.client.call(self.owner, "POST", "/v1/vaults", self.create_body(challenge, nonce))

    # records

    def record_body(self, kind: int, name: str, version: int, value: bytes | None, generation=None,
                    written_at=None, key=None, name_ct=None, value_ct=None) -> tuple:
        generation = generation or self.generation
        gen = self.gens.setdefault(generation, Generation())
        h = self.keys.index(kind, name)
        name_ct = name_ct if name_ct is not None else os.urandom(24) + name.encode() + os.urandom(16)
        if value_ct is None and value is not None:
            value_ct = self.age.seal_fast(value)
        written_at = self.client.clock() if written_at is None else written_at
        sig = (key or gen.writer(kind)).sign(
            record_input(self.id, generation, kind, h, version, written_at, name_ct, value_ct))
        body = {"name_ct": b64(name_ct)}
        if value_ct is not None:
            body["value_ct"] = b64(value_ct)
        body.update({"generation": generation, "version": version, "written_at": written_at, "sig": b64(sig)})
        return h, body

    def write(self, kind: int, name: str, version: int, value: bytes | None, signer=None, if_match=None,
              if_none_match=None, **kw) -> Reply:
        h, body = self.record_body(kind, name, version, value, **kw)
        method = "DELETE" if "value_ct" not in body else "PUT"
        return self.client.call(signer or self.owner, method, f"{BASE[kind]}/{h.hex()}", body,
                                if_match=if_match, if_none_match=if_none_match)

    def put(self, name, version, value, kind=SECRET, signer=None, **kw) -> Reply:
        pre = {k: kw.pop(k) for k in ("if_match", "if_none_match") if k in kw}
        if not pre:
            pre = {"if_none_match": "*"} if version == 1 else {"if_match": str(version - 1)}
        return self.write(kind, name, version, value, signer=signer, **pre, **kw)

    def delete(self, name, version, kind=SECRET, signer=None, **kw) -> Reply:
        pre = {k: kw.pop(k) for k in ("if_match", "if_none_match") if k in kw} or {"if_match": str(version - 1)}
        return self.write(kind, name, version, None, signer=signer, **pre, **kw)

    def get(self, name, kind=SECRET, signer=None, version=None) -> Reply:
        h = self.keys.index(kind, name)
        path = f"{BASE[kind]}/{h.hex()}" + (f"/versions/{version}" if version is not None else "")
        return self.client.call(signer or self.owner, "GET", path)

    # rotation

    def rotation_plan(self, revoke=()) -> dict:
        """A complete plan moving every stored version and kept token to the next generation."""
        old, new = self.generation, self.generation + 1
        gen = self.gens[new] = Generation()
        status = self.status().json
        plan = {"from_generation": old, "from_revision": status["revision"],
                "descriptor": self.signed_descriptor(new, sha256(unb64(status["descriptor"]["descriptor"]))),
                "owner_bundle": self.bundle(new), "secrets": [], "configs": [], "tokens": [],
                "revoke": [t.hex() for t in revoke]}
        for kind, key in ((SECRET, "secrets"), (CONFIG, "configs")):
            items = self.client.call(self.owner, "GET", f"{BASE[kind]}?limit=500").json["items"]
            for item in items:
                old_h = item["name_hmac"]
                name = unb64(item["name_ct"])[24:-16]
                new_h = gen.index(kind, name.decode())
                history = self.client.call(self.owner, "GET", f"{BASE[kind]}/{old_h}/versions").json["versions"]
                for entry in history:
                    v = entry["version"]
                    rec = self.client.call(self.owner, "GET", f"{BASE[kind]}/{old_h}/versions/{v}").json
                    value_ct = unb64(rec["value_ct"]) if rec.get("value_ct") is not None else None
                    name_ct = os.urandom(24) + name + os.urandom(16)
                    sig = gen.writer(kind).sign(record_input(self.id, new, kind, new_h, v, rec["written_at"],
                                                             name_ct, value_ct))
                    plan[key].append({"old_name_hmac": old_h, "version": v, "name_hmac": new_h.hex(),
                                      "name_ct": b64(name_ct),
                                      "value_ct": None if value_ct is None else b64(value_ct),
                                      "written_at": rec["written_at"], "sig": b64(sig)})
        for t in status["tokens"]:
            tid = bytes.fromhex(t["token_id"])
            if tid in revoke:
                continue
            plan["tokens"].append({"token_id": t["token_id"], "bundle": self.bundle(
                new, tid, SCOPES.index(t["scope"]) + 1, unb64(t["box_pub"]))})
        return plan

    def rotate(self, plan: dict) -> Reply:
        reply = self.client.call(self.owner, "POST", "/v1/vault/rotations", plan)
        if reply.status == 200:
            self.generation = plan["from_generation"] + 1
        return reply

    # tokens

    def mint(self, scope: str, ttl: int = 3600, allow_list=None, token_id=None, allow_names=None) -> tuple:
        token_id = token_id or os.urandom(16)
        auth = Ed25519PrivateKey.generate()
        box = nacl.public.PrivateKey.generate()
        body = {"token_id": token_id.hex(), "auth_pub": b64(raw_pub(auth)), "box_pub": b64(bytes(box.public_key)),
                "scope": scope, "ttl_secs": ttl,
                "allow_list": None if allow_list is None else [h.hex() for h in allow_list],
                "generation": self.generation,
                "bundle": self.bundle(self.generation, token_id, SCOPES.index(scope) + 1, bytes(box.public_key))}
        if allow_names is not None:
            body["allow_names"] = b64(allow_names)
        reply = self.client.call(self.owner, "POST", "/v1/tokens", body)
        signer = Signer(self.id, auth, token_id)
        self.tokens[token_id] = (scope, box)
        return reply, signer

    def status(self, signer=None) -> Reply:
        return self.client.call(signer or self.owner, "GET", "/v1/vault")

    def audit(self, signer=None, after=0, limit=1000) -> Reply:
        return self.client.call(signer or self.owner, "GET", f"/v1/audit?after={after}&limit={limit}")

    def all_audit(self, signer=None) -> tuple:
        rows, after = [], 0
        while True:
            page = self.audit(signer, after).json
            rows += page["rows"]
            if len(page["rows"]) < 1000:
                return rows, page["head"]
            after = rows[-1]["seq"]


# ---- the server process ----

class Server:
    """zv-server started on 127.0.0.1 port 0 with its data in a directory."""

    def __init__(self, data_dir, *args, test_controls=True, files=None):
        self.data_dir = data_dir
        self.args = list(args)
        self.test_controls = test_controls
        self.files = files  # a limit on open files (soft and hard) to start it under
        self.proc = None
        self.url = None
        self.offset = 0

    def start(self):
        cmd = [support.program_path("zv-server"), "--listen", "127.0.0.1:0", "--data", str(self.data_dir)]
        if self.test_controls:
            cmd.append("--test-controls")
        limit = None
        if self.files:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (self.files, self.files))  # noqa: E731
        self.proc = subprocess.Popen(cmd + self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=limit)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:\d+", line)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"zv-server did not start: {line!r} {self.proc.stderr.read()!r}")
        self.url = m.group(0)
        return self

    def clock(self) -> int:
        return int(time.time()) + self.offset

    def client(self, source: str | None = None) -> Client:
        return Client(self.url, self.clock, source)

    def sanitized(self) -> bool:
        """Whether this is a sanitizer build: its allocator holds freed memory back, so its size
        says nothing, and its leak check runs when it stops."""
        with open(f"/proc/{self.proc.pid}/maps") as f:
            return "libasan" in f.read()

    def rss(self) -> int:
        """The server's resident memory in bytes."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    def advance(self, seconds: int):
        reply = self.client().send("POST", "/v1/test/clock", dumps({"advance": seconds}))
        assert reply.status == 200, reply
        self.offset += seconds

    def expire(self, vault_id: bytes):
        reply = self.client().send("POST", "/v1/test/expire", dumps({"vault_id": vault_id.hex()}))
        assert reply.status == 200, reply

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and not self.proc.stderr.closed:
            err = self.proc.stderr.read()
            self.proc.stdout.close()
            self.proc.stderr.close()
            # A sanitizer build reports memory and undefined-behaviour faults here.
            assert "Sanitizer" not in err and "runtime error:" not in err, err


def age_available() -> bool:
    return shutil.which("age") is not None


# Flags for tests that drive one credential from one address as hard as they can: the per-client
# rate limits would otherwise be what they measure.
UNLIMITED = ("--requests-per-credential", "0", "--requests-per-address", "0", "--audit-rows-per-credential", "0")


def new_vault(srv: Server, age_key: AgeKey) -> Vault:
    vault = Vault(srv.client(), age_key)
    reply = vault.create()
    assert reply.status == 201, reply
    return vault


# ---- connections from many loopback addresses ----

def connect(srv: Server, source: str = "127.0.0.1", timeout: float = 10) -> socket.socket:
    """A fresh connection to the server from `source`."""
    host, port = srv.url[len("http://"):].split(":")
    return socket.create_connection((host, int(port)), timeout=timeout, source_address=(source, 0))


def hold(srv: Server, network: str, count: int, per_address: int, opening: bytes = b"") -> list:
    """Opens `count` connections, `per_address` from each of the addresses network.1,
    network.2, ..., each sending `opening`; the sockets that opened."""
    held = []
    for i in range(count):
        try:
            s = connect(srv, f"{network}.{i // per_address + 1}")
            if opening:
                s.send(opening)
            held.append(s)
        except OSError:
            pass
    return held


def honest(srv: Server, vault: Vault, source: str = "127.0.0.2") -> Reply:
    """An honest owner's read from its own address."""
    vault.client = srv.client(source)
    return vault.get("k")


def served(srv: Server, vault: Vault, source: str, n: int = 10) -> int:
    """How many of n honest reads from `source` are answered 200 (a reset or a refusal is not)."""
    count = 0
    for _ in range(n):
        try:
            count += honest(srv, vault, source).status == 200
        except (OSError, http.client.HTTPException):
            pass
    return count


def send_queues(port):
    """The bytes waiting in the kernel's send queues of the server's side of its connections."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    total += int(fields[4].split(":")[0], 16)
    return total
