#!/usr/bin/env python3
"""After the IDE test run: the disk image holds exactly what the kernel
wrote (tests/kernel/test_ide.cpp) and, everywhere else, what
make_memdisk.py put there; sectors whose writes failed are unchanged.

  check_ide_image.py IMAGE

Exit status: 0 good, 1 a difference (the first one is named).
"""
import sys

HDA5 = 4160
WRITTEN = 65536


def pattern(off):
    return ((off ^ (off >> 8) ^ (off >> 16) ^ 0x5A) + (off >> 9)) & 0xFF


def written(off):
    return (off * 7 + 3 + (off >> 9)) & 0xFF


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) != 16128 * 512:
        print(f"FAIL: image is {len(data)} bytes, not {16128 * 512}")
        return 1
    first_data = 63 * 512
    for off in range(first_data, len(data)):
        sector = off // 512
        if HDA5 * 512 <= off < HDA5 * 512 + WRITTEN:
            want = written(off - HDA5 * 512)
        elif 4096 <= sector < 4160 or 10160 <= sector < 10224:
            continue  # extended boot records and the gaps before logical partitions
        else:
            want = pattern(off)
        if data[off] != want:
            print(f"FAIL: byte {off} (sector {sector}) is {data[off]:#04x}, not {want:#04x}")
            return 1
    print("image holds what was written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
