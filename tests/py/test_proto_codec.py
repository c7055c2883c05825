"""Checked texts against an independent base62 + zlib.crc32 reference."""
import os
import random
import subprocess
import zlib

import support

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def width(n: int) -> int:
    return -(-n * 8_000_000_000 // 5_954_196_310)


def b62(data: bytes) -> str:
    value = int.from_bytes(data, "big")
    out = []
    for _ in range(width(len(data))):
        value, digit = divmod(value, 62)
        out.append(ALPHABET[digit])
    assert value == 0
    return "".join(reversed(out))


def checked(prefix: str, data: bytes) -> str:
    body = b62(data)
    return prefix + body + b62(zlib.crc32((prefix + body).encode()).to_bytes(4, "big"))


def run(*commands):
    text = "".join("\t".join(str(f) for f in c) + "\n" for c in commands)
    out = subprocess.run([support.tool_path("proto_tool")], input=text.encode(), capture_output=True, check=True)
    return [line.split("\t") for line in out.stdout.decode().split("\n")[:-1]]


def hx(text: str) -> str:
    return text.encode().hex()


def test_widths_and_fixed_encoding_match_the_reference():
    assert [width(n) for n in (1, 2, 4, 16, 32, 64)] == [2, 3, 6, 22, 43, 86]
    rng = random.Random(1)
    payloads = [b"", b"\0", b"\xff", b"\0\0", b"\xff" * 64, b"\0" * 64]
    payloads += [os.urandom(n) for n in (1, 2, 3, 4, 16, 32, 64) for _ in range(6)]
    payloads += [bytes([0] * rng.randrange(8)) + os.urandom(rng.randrange(1, 20)) for _ in range(10)]
    got = run(*[("encode-fixed", p.hex()) for p in payloads])
    assert [g[1] if len(g) > 1 else "" for g in got] == [b62(p) for p in payloads]


def test_fixed_decoding_agrees_on_value_and_overflow():
    rng = random.Random(2)
    cases = []
    for n in (1, 2, 4, 16, 32):
        for _ in range(20):
            cases.append(("".join(rng.choice(ALPHABET) for _ in range(width(n))), n))
    got = run(*[("decode-fixed", hx(t), n) for t, n in cases])
    for (status, *rest), (text, n) in zip(got, cases):
        value = 0
        for c in text:
            value = value * 62 + ALPHABET.index(c)
        if value >= 256**n:
            assert (status, rest) == ("err", ["value is out of range for its width"]), text
        else:
            assert (status, rest) == ("ok", [value.to_bytes(n, "big").hex()]), text


def test_token_and_node_key_texts_match_the_reference():
    tokens = [(os.urandom(16), os.urandom(16), os.urandom(32)) for _ in range(20)]
    tokens.append((bytes(16), bytes(16), bytes(32)))
    tokens.append((b"\xff" * 16, b"\xff" * 16, b"\xff" * 32))
    got = run(*[("token-encode", t.hex(), v.hex(), s.hex()) for t, v, s in tokens])
    for (ok, text), (t, v, s) in zip(got, tokens):
        assert ok == "ok"
        assert text == checked("zvt1_", t + v + s)
        assert len(text) == 97

    keys = [os.urandom(32) for _ in range(20)]
    got = run(*[("node-key", hx(checked("zvk1_", k) + "\n")) for k in keys])
    assert got == [["ok", k.hex()] for k in keys]
    assert all(len(checked("zvk1_", k)) == 54 for k in keys)

    parsed = run(*[("token-parse", hx(" " + checked("zvt1_", t + v + s) + "\t\n")) for t, v, s in tokens])
    assert parsed == [["ok", t.hex(), v.hex(), s.hex()] for t, v, s in tokens]


def test_a_single_mistyped_body_character_is_always_caught():
    rng = random.Random(3)
    payload = os.urandom(64)
    text = checked("zvt1_", payload)
    commands = []
    for _ in range(60):
        i = rng.randrange(5, 5 + 86)
        c = rng.choice([a for a in ALPHABET if a != text[i]])
        commands.append(("token-parse", hx(text[:i] + c + text[i + 1:])))
    for status, *_ in run(*commands):
        assert status == "err"


def test_checksum_worked_value():
    assert b62(zlib.crc32(b"abc").to_bytes(4, "big")) == "0yKviM"
    (ok, text), = run(("encode-checked", "", b"\x01\x00".hex()))
    assert ok == "ok" and text == "048" + b62(zlib.crc32(b"048").to_bytes(4, "big"))
