#!/usr/bin/env python3
"""Judges the SRAM card's file after the run of
tests/kernel/test_pccard_sram.cpp: the 512 bytes written at 0x1F00 (byte i
is i * 7 + 3), the erased 4 KB at 0x3000 (0xFF), the rest as made (0xA5).

  check_sram_card.py FILE
"""
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    want = bytearray(b"\xa5" * 65536)
    want[0x1F00:0x2100] = bytes((i * 7 + 3) & 0xFF for i in range(512))
    want[0x3000:0x4000] = b"\xff" * 0x1000
    if data == bytes(want):
        print("ok: the card holds what was written and erased")
        return 0
    bad = next(i for i in range(min(len(data), len(want))) if data[i] != want[i]) if len(data) == len(want) else -1
    print("FAIL: the card differs%s" % (" first at 0x%x" % bad if bad >= 0 else ": size %d" % len(data)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
