#!/usr/bin/env python3
"""Judges the IDE disk of the idefs run (tests/boot/make_ide_ext2_disk.py)
after the power-off: each ext2 partition must be clean for e2fsck -fn and
hold, read by debugfs, what t_ext2 left there (check_ext2_dump.py's
check_volume); the swap partition keeps its mkswap header.

  check_ide_ext2.py IMAGE WORKDIR [--root]

With --root hda1 was the product image's root as well (its /bin, /dev,
/tmp and /proc and the mount points /d2k and /d4k besides what t_ext2 left).
With --fsck-only each ext2 partition must only be clean (what a fuzzing
run left has no contents to check).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_ext2_dump  # noqa: E402
import make_ide_ext2_disk  # noqa: E402


def main():
    image, work = sys.argv[1], sys.argv[2]
    as_root = "--root" in sys.argv[3:]
    fsck_only = "--fsck-only" in sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    with open(image, "rb") as disk:
        for name, start, size, bs in make_ide_ext2_disk.PARTITIONS:
            disk.seek(start * 512)
            data = disk.read(size * 512)
            if not bs:
                if data[4096 - 10:4096] != b"SWAPSPACE2":
                    sys.exit("%s: the swap header is gone" % name)
                continue
            part = os.path.join(work, name + ".img")
            with open(part, "wb") as f:
                f.write(data)
            fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
            if fsck.returncode != 0:
                print(fsck.stdout + fsck.stderr)
                sys.exit("e2fsck -fn found problems in %s (status %d)" % (name, fsck.returncode))
            if fsck_only:
                print("%s (%d-byte blocks): e2fsck clean" % (name, bs))
                continue
            # ext2_disk_run's mount points besides the root's directories
            if as_root:
                extra = set(make_ide_ext2_disk.ROOT_DIRS) | {"d2k", "d4k"} if name == "hda1" else set()
            else:  # the 1000 files of the creation benchmark
                extra = {"bench"} if name == "hda1" else set()
                if extra:
                    check_ext2_dump.expect("names of /bench", check_ext2_dump.names(part, "/bench") ==
                                           {".", ".."} | {"f%04d" % i for i in range(1000)})
            check_ext2_dump.check_volume(part, bs, roomy=True, top_extra=extra)
            if check_ext2_dump.failures:
                sys.exit("%s: wrong contents: %s" % (name, ", ".join(check_ext2_dump.failures)))
            print("%s (%d-byte blocks): e2fsck clean, contents as written" % (name, bs))


if __name__ == "__main__":
    main()
