#!/usr/bin/env python3
"""Compares the partitions the test image found on its memory disk with
what `sfdisk --dump` says of the same image.

  check_partitions.py IMAGE LOG

LOG is the test image's kernel log, whose lines
"memdisk: tmdaN start S sectors C" list each partition the kernel read.
Every partition sfdisk lists must be there with the same start and size;
an extended partition keeps its start, and its size reads 2 sectors
(its minor covers only the link table), as the partition reader leaves it.
"""
import re
import subprocess
import sys

EXTENDED = {"5", "f", "85"}


def main():
    image, log = sys.argv[1], sys.argv[2]
    dump = subprocess.run(["sfdisk", "--dump", image], capture_output=True, text=True, check=True).stdout
    want = {}
    for m in re.finditer(r"^\S*?(\d+)\s*:\s*start=\s*(\d+),\s*size=\s*(\d+),\s*type=(\w+)", dump, re.M):
        number, start, size, kind = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4).lower()
        want[number] = (start, 2 if kind in EXTENDED else size)
    with open(log, encoding="latin-1") as f:
        text = f.read()
    got = {int(m.group(1)): (int(m.group(2)), int(m.group(3)))
           for m in re.finditer(r"^memdisk: tmda(\d+) start (\d+) sectors (\d+)$", text, re.M)}
    if not want:
        print("sfdisk --dump listed no partitions:\n" + dump)
        return 1
    bad = 0
    for n in sorted(set(want) | set(got)):
        w, g = want.get(n), got.get(n)
        line = f"partition {n}: sfdisk {w}, kernel {g}"
        print(("ok   " if w == g else "DIFF ") + line)
        bad += w != g
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
