#!/usr/bin/env python3
"""Makes the memory disk's image: SECTORS zero sectors, the sfdisk LAYOUT
written on them, and every data partition filled with the pattern of
memdisk_pattern() (tests/kernel/memdisk.h) of its disk offsets.

  make_memdisk.py IMAGE LAYOUT SECTORS
"""
import json
import subprocess
import sys

EXTENDED = {0x05, 0x0F, 0x85}


def pattern(off):
    return ((off ^ (off >> 8) ^ (off >> 16) ^ 0x5A) + (off >> 9)) & 0xFF


# Within 256 bytes from a multiple of 256 the pattern is (i ^ K) + M of the
# offset's low byte i: two table look-ups per byte, done by translate.
_XOR = [bytes(i ^ k for i in range(256)) for k in range(256)]
_ADD = [bytes((i + m) & 0xFF for i in range(256)) for m in range(256)]


def pattern_bytes(first, count):
    """pattern() of every offset in [first, first + count)."""
    out = bytearray()
    off, end = first, first + count
    while off < end and off % 256:
        out.append(pattern(off))
        off += 1
    while off + 256 <= end:
        k = ((off >> 8) ^ (off >> 16) ^ 0x5A) & 0xFF
        out += _XOR[k].translate(_ADD[(off >> 9) & 0xFF])
        off += 256
    out += bytes(pattern(o) for o in range(off, end))
    return bytes(out)


def main():
    image, layout, sectors = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(image, "wb") as f:
        f.truncate(sectors * 512)
    with open(layout, "rb") as layout_file:
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image],
                       stdin=layout_file, stdout=subprocess.DEVNULL, check=True)
    table = json.loads(subprocess.run(["sfdisk", "--json", image], capture_output=True,
                                      check=True, text=True).stdout)
    with open(image, "r+b") as f:
        for p in table["partitiontable"]["partitions"]:
            if int(p["type"], 16) in EXTENDED:
                continue
            first, count = p["start"] * 512, p["size"] * 512
            f.seek(first)
            f.write(pattern_bytes(first, count))


if __name__ == "__main__":
    main()
