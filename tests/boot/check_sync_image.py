#!/usr/bin/env python3
"""check_sync_image.py IMAGE: the file tests/kernel/test_power_sync.cpp
wrote on the ext2 volume before the power switch was pressed must be in
the image, whole, and the volume must check clean."""
import subprocess
import sys

NAME = "/written_before_the_press"
LENGTH = 16384

image = sys.argv[1]
want = bytes((i * 13 + (i >> 10) + 0x5C) & 0xFF for i in range(LENGTH))
got = subprocess.run(["debugfs", "-R", "cat " + NAME, image], capture_output=True).stdout
if got != want:
    bad = next((i for i in range(min(len(got), LENGTH)) if got[i] != want[i]), min(len(got), LENGTH))
    print(f"FAIL: {NAME} holds {len(got)} bytes, differing from the pattern at byte {bad}: "
          "the buffers were not written back")
    sys.exit(1)
fsck = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
if fsck.returncode != 0:
    print(fsck.stdout + fsck.stderr)
    print(f"FAIL: e2fsck -fn exit status {fsck.returncode}")
    sys.exit(1)
print(f"ok: {NAME}, {LENGTH} bytes, written back before the halt; the volume checks clean")
