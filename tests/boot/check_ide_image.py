#!/usr/bin/env python3
"""After the IDE test run: the disk image holds exactly what the kernel
wrote (tests/kernel/test_ide.cpp) and, everywhere else, what
make_memdisk.py put there; sectors whose writes failed are unchanged.

  check_ide_image.py IMAGE

Exit status: 0 good, 1 a difference (the first one is named).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from make_memdisk import pattern_bytes  # noqa: E402

HDA5 = 4160
WRITTEN = 65536
# extended boot records and the gaps before logical partitions
SKIPPED = [(4096, 4160), (10160, 10224)]


def written(off):
    return (off * 7 + 3 + (off >> 9)) & 0xFF


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) != 16128 * 512:
        print(f"FAIL: image is {len(data)} bytes, not {16128 * 512}")
        return 1
    first_data = 63 * 512
    want = bytearray(pattern_bytes(first_data, len(data) - first_data))
    want[HDA5 * 512 - first_data:HDA5 * 512 + WRITTEN - first_data] = bytes(written(o) for o in range(WRITTEN))
    got = bytearray(data[first_data:])
    for a, b in SKIPPED:
        got[a * 512 - first_data:b * 512 - first_data] = want[a * 512 - first_data:b * 512 - first_data]
    if got != want:
        off = first_data + next(i for i in range(len(got)) if got[i] != want[i])
        print(f"FAIL: byte {off} (sector {off // 512}) is {data[off]:#04x}, not {want[off - first_data]:#04x}")
        return 1
    print("image holds what was written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
