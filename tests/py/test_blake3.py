"""Our BLAKE3 against the blake3 package, all three modes, many lengths and output sizes."""
import random
import subprocess

import blake3
import pytest

import support

RNG = random.Random(0xB1A4E3)
LENGTHS = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3072, 3073, 4097, 100000] + [
    RNG.randrange(1, 20000) for _ in range(4)
]
CONTEXT = "zemlar-vault 2024 cross-check context"


def run_tool(args, data):
    out = subprocess.run(
        [str(support.tool_path("blake3_tool")), *args],
        input=data, capture_output=True, check=True,
    )
    return out.stdout.decode().strip()


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("mode", ["hash", "keyed", "derive"])
def test_matches_reference_package(mode, length):
    rng = random.Random(f"{mode}-{length}")
    data = rng.randbytes(length)
    key = rng.randbytes(32)
    if mode == "hash":
        ref, args = blake3.blake3(data), ["hash"]
    elif mode == "keyed":
        ref, args = blake3.blake3(data, key=key), ["keyed", key.hex()]
    else:
        ref, args = blake3.blake3(data, derive_key_context=CONTEXT), ["derive", CONTEXT]
    for out_len in (32, rng.choice([0, 1, 33, 64, 65, 200, 1000])):
        expected = ref.hexdigest(length=out_len)
        for piece in (0, rng.randrange(1, 3000)):
            got = run_tool([*args, str(out_len), str(piece)], data)
            assert got == expected, f"out_len={out_len} piece={piece}"
