"""The vector runner driven case by case, and the oracles its tests share: base62 texts with their
CRC-32, and the key hierarchy from Python cryptography (HKDF, Ed25519, X25519) and PyNaCl."""
import hashlib
import json
import os
import struct
import subprocess
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.public import PublicKey, SealedBox

import support


class Runner:
    """One vectors_tool process answering one case per line, as _vectors_run would."""

    def __init__(self):
        self.proc = subprocess.Popen([str(support.tool_path("vectors_tool")), "--lines"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, encoding="utf-8")

    def text(self, construct, case_text):
        self.proc.stdin.write(f"{construct}\t{case_text}\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def __call__(self, construct, op=None, inputs=None, **case):
        if op is not None:
            case["op"] = op
        if inputs is not None:
            case["inputs"] = inputs
        return json.loads(self.text(construct, json.dumps(case)))


def ok(answer):
    assert answer["result"] == "success", answer
    return answer["outputs"]


def fails(answer, name):
    assert answer == {"outputs": None, "result": name}


def runner_error(answer, text):
    assert answer == {"outputs": None, "result": "runner error: " + text}



# --- oracles ---

B62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def width(n):
    return -(-n * 8_000_000_000 // 5_954_196_310)


def b62(data):
    n, out = int.from_bytes(data, "big"), ""
    for _ in range(width(len(data))):
        n, r = divmod(n, 62)
        out = B62[r] + out
    return out


def checksum(prefix, body):
    return b62(struct.pack(">I", zlib.crc32((prefix + body).encode())))


def checked(prefix, data):
    body = b62(data)
    return prefix + body + checksum(prefix, body)



SALT = b"mirepoix.salt-7"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw

def frame(label, *parts):
    return label.encode() + b"\x00" + b"".join(parts)


def derive32(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(ikm)


def ed_key(seed):
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed)


def ed_pub(seed):
    return ed_key(seed).public_key().public_bytes(*RAW)


def x_pub(secret):
    return x25519.X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(*RAW)


def vault_id_of(sign_pub):
    return hashlib.sha256(frame("zv/v1/vault-id", sign_pub)).digest()[:16]


class Owner:
    def __init__(self, node_key=None):
        self.node_key = node_key or os.urandom(32)
        self.sign_seed = derive32(self.node_key, frame("zv/v1/owner-sign"))
        self.sign_pub = ed_pub(self.sign_seed)
        self.box = derive32(self.node_key, frame("zv/v1/owner-box"))
        self.box_pub = x_pub(self.box)
        self.vault = vault_id_of(self.sign_pub)

    def sign(self, message):
        return ed_key(self.sign_seed).sign(message)


class Token:
    def __init__(self, vault):
        self.id, self.vault, self.secret = os.urandom(16), vault, os.urandom(32)
        self.auth_seed = derive32(self.secret, frame("zv/v1/token-auth", self.id))
        self.box = derive32(self.secret, frame("zv/v1/token-box", self.id))
        self.box_pub = x_pub(self.box)

    def inputs(self):
        return {"token_id": self.id.hex(), "vault_id": self.vault.hex(), "token_secret": self.secret.hex()}


def seal(recipient_pub, plaintext):
    return SealedBox(PublicKey(recipient_pub)).encrypt(plaintext)


def verifies(pub, message, sig):
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(sig, message)
        return True
    except Exception:
        return False
