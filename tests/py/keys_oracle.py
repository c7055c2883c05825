"""Independent re-derivations of the key hierarchy, for the keys and seal tests.

Everything here is written from the published constructions with Python `cryptography`,
`pynacl` and the standard library; none of it calls the code under test except `run_tool`.
"""
import hashlib
import hmac
import struct
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import support

SALT = b"mirepoix.salt-7"
RAW = serialization.Encoding.Raw

# Bundle plaintext kind codes, and the code a bundle signature carries for each scope.
KIND_CODE = {"names": 1, "append": 2, "config": 3, "config-write": 4, "read": 5, "full": 6, "child": 7}
SCOPES = ["meta", "append", "read", "admin", "config", "config-write"]
SCOPE_KIND = {"meta": "names", "append": "append", "read": "read", "admin": "full", "config": "config",
              "config-write": "config-write"}
# Which of the five generation keys each kind carries, in plaintext order.
KIND_KEYS = {"names": ["name"], "append": ["name", "swriter", "cwriter"], "config": ["name", "config"],
             "config-write": ["name", "config", "cwriter"], "read": ["name", "secret", "config"],
             "full": ["name", "secret", "config", "swriter", "cwriter"]}
KEY_ORDER = ["name", "secret", "config", "swriter", "cwriter"]


def frame(label, *parts):
    return label.encode() + b"\0" + b"".join(parts)


def derive32(ikm, label, *parts):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=frame(label, *parts)).derive(ikm)


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def ed_sign(seed, message):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(message)


def ed_verify(pub, message, sig):
    Ed25519PublicKey.from_public_bytes(pub).verify(sig, message)  # raises on failure
    return True


def x_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def vault_id(sign_pub):
    return hashlib.sha256(frame("zv/v1/vault-id", sign_pub)).digest()[:16]


def owner_keys(node_key):
    seed = derive32(node_key, "zv/v1/owner-sign")
    box = derive32(node_key, "zv/v1/owner-box")
    pub = ed_pub(seed)
    return {"sign_seed": seed, "sign_pub": pub, "box": box, "box_pub": x_pub(box), "vault": vault_id(pub)}


def token_keys(token_id, secret):
    seed = derive32(secret, "zv/v1/token-auth", token_id)
    box = derive32(secret, "zv/v1/token-box", token_id)
    return {"auth_seed": seed, "auth_pub": ed_pub(seed), "box": box, "box_pub": x_pub(box)}


def bundle_plaintext(kind, vault, token, generation, keys):
    return bytes([1, KIND_CODE[kind]]) + vault + token + struct.pack(">I", generation) + b"".join(keys)


def bundle_signing_input(vault, token, code, generation, sealed):
    return frame("zv/v1/bundle", vault, token, bytes([code]), struct.pack(">I", generation),
                 hashlib.sha256(sealed).digest())


def name_index(name_key, kind_code, name):
    return hmac.new(derive32(name_key, "zv/v1/name-index"), bytes([kind_code]) + name, hashlib.sha256).digest()


def name_aad(vault, generation, kind_code):
    return frame("zv/v1/name", vault, struct.pack(">I", generation), bytes([kind_code]))


def record_message(vault, generation, kind_code, name_hmac, version, written_at, value_ct, name_ct):
    value_hash = hashlib.sha256(value_ct if value_ct is not None else b"").digest()
    return frame("zv/v1/record", vault, struct.pack(">I", generation), bytes([kind_code]), name_hmac,
                 struct.pack(">Q", version), struct.pack(">Q", written_at), bytes([1 if value_ct is None else 0]),
                 value_hash, hashlib.sha256(name_ct).digest())


def envelope(kind_code, format_code, vault, generation, version, written_at, name, value):
    head = bytes([1, kind_code]) + (bytes([format_code]) if format_code else b"")
    return head + vault + struct.pack(">IQQH", generation, version, written_at, len(name)) + name + value


# Bech32 (BIP 173), for age identity and recipient texts.
_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def bech32(hrp, data):
    acc, bits, groups = 0, 0, []
    for b in data:
        acc = acc << 8 | b
        bits += 8
        while bits >= 5:
            bits -= 5
            groups.append(acc >> bits & 31)
    if bits:
        groups.append(acc << (5 - bits) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    pm = _polymod(expanded + groups + [0] * 6) ^ 1
    checksum = [pm >> 5 * (5 - i) & 31 for i in range(6)]
    return hrp + "1" + "".join(_CHARSET[g] for g in groups + checksum)


def age_identity(secret):
    return bech32("age-secret-key-", secret).upper()


def age_recipient(public):
    return bech32("age", public)


def run_tool(*args, stdin=b""):
    """Runs keys_tool; returns (fields, stdout bytes, returncode)."""
    proc = subprocess.run([str(support.tool_path("keys_tool")), *map(str, args)], input=stdin,
                          capture_output=True, check=False)
    assert proc.returncode in (0, 1), proc.stderr.decode()
    fields = {}
    for line in proc.stdout.decode(errors="replace").splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            fields[k] = v
    return fields, proc.stdout, proc.returncode


def tool(*args, stdin=b""):
    """Runs keys_tool and expects success; hex fields come back as bytes."""
    fields, _, rc = run_tool(*args, stdin=stdin)
    assert rc == 0, fields.get("error")
    out = {}
    for k, v in fields.items():
        try:
            out[k] = bytes.fromhex(v)
        except ValueError:
            out[k] = v
    return out


def refusal(*args, stdin=b""):
    """Runs keys_tool and expects a refusal; returns its message."""
    fields, _, rc = run_tool(*args, stdin=stdin)
    assert rc == 1, fields
    return fields["error"]
