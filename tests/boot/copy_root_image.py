#!/usr/bin/env python3
"""Two copies of the build's root disk for a boot test that must leave it
as it was: the one the run gets and a pristine one to compare with, both
changed alike by an optional edit.

  copy_root_image.py ROOT_IMAGE COPY PRISTINE [rev2]

rev2: hda1's super block says revision 2, which the kernel mounts read-only.
"""
import shutil
import struct
import sys

HDA1 = 63 * 512  # rootfs/make_rootfs.py
REV_LEVEL = 1024 + 76


def main():
    src, copies, edit = sys.argv[1], sys.argv[2:4], sys.argv[4:]
    for p in copies:
        shutil.copyfile(src, p)
        if edit == ["rev2"]:
            with open(p, "r+b") as f:
                f.seek(HDA1 + REV_LEVEL)
                f.write(struct.pack("<I", 2))


if __name__ == "__main__":
    main()
