#!/usr/bin/env python3
"""Checks the root disk's ext2 partition (hda1, from sector 63) with
e2fsck -fn: its status is this script's.

  check_rootfs.py IMAGE
"""
import shutil
import subprocess
import sys
import tempfile

START = 63


def main():
    with tempfile.NamedTemporaryFile() as part, open(sys.argv[1], "rb") as image:
        image.seek(START * 512)
        shutil.copyfileobj(image, part)
        part.flush()
        sys.exit(subprocess.run(["e2fsck", "-fn", part.name]).returncode)


if __name__ == "__main__":
    main()
