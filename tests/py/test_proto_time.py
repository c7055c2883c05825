"""Civil UTC time against Python's proleptic Gregorian calendar."""
import datetime
import random
import subprocess

import support

EPOCH = datetime.datetime(1970, 1, 1)
FIRST = int((datetime.datetime(1, 1, 1) - EPOCH).total_seconds())
LAST = int((datetime.datetime(9999, 12, 31, 23, 59, 59) - EPOCH).total_seconds())


def test_every_sampled_second_of_years_1_to_9999_matches_datetime():
    rng = random.Random(11)
    times = [FIRST, LAST, 0, -1, 951_782_399, 951_782_400, 4_107_542_399, 4_107_542_400]
    times += [rng.randrange(FIRST, LAST + 1) for _ in range(3000)]
    times += [rng.randrange(-(2**31), 2**31) for _ in range(500)]
    text = "".join(f"utc\t{t}\n" for t in times)
    out = subprocess.run([support.tool_path("proto_tool")], input=text.encode(), capture_output=True, check=True)
    for t, line in zip(times, out.stdout.decode().splitlines(), strict=True):
        d = EPOCH + datetime.timedelta(seconds=t)
        assert line.split("\t") == ["ok", *map(str, (d.year, d.month, d.day, d.hour, d.minute, d.second))], t
