#!/usr/bin/env python3
"""Makes the IDE disk of the ext2 read-write runs: a DOS partition table by
sfdisk with three ext2 volumes made by mke2fs -d from the host tree of the
memory disk's volumes (tests/kernel/make_ext2_images.py) and a swap area
made by mkswap.

  make_ide_ext2_disk.py IMAGE [PROGRAM...]

With programs hda1 is also a root volume for the product image: the
programs in /bin, the device nodes of the build's root disk and hda2-hda4
in /dev, /tmp and /proc.

  hda1  16 MB ext2, 1 KB blocks
  hda2  16 MB ext2, 2 KB blocks
  hda3  16 MB ext2, 4 KB blocks
  hda4   1 MB swap (mkswap: last page 255)
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import make_ext2_images  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rootfs"))
import make_rootfs  # noqa: E402

ROOT_NODES = make_rootfs.NODES + [("hda2", "b", 3, 2), ("hda3", "b", 3, 3), ("hda4", "b", 3, 4)]
ROOT_DIRS = ["bin", "dev", "tmp", "proc"]

# name, start sector, sectors, ext2 block size (0: swap)
PARTITIONS = [
    ("hda1", 2048, 32768, 1024),
    ("hda2", 34816, 32768, 2048),
    ("hda3", 67584, 32768, 4096),
    ("hda4", 100352, 2048, 0),
]
SECTORS = 102400


def main():
    image, programs = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(dir=make_ext2_images.SCRATCH) as tmp:
        root = os.path.join(tmp, "root")
        make_ext2_images.tree(root)
        rootfs = None
        if programs:
            rootfs = os.path.join(tmp, "rootfs")
            shutil.copytree(root, rootfs, symlinks=True)
            for d in ROOT_DIRS:
                os.makedirs(os.path.join(rootfs, d))
            os.chmod(os.path.join(rootfs, "tmp"), 0o1777)
            for p in programs:
                shutil.copy(p, os.path.join(rootfs, "bin", os.path.basename(p)))
        with open(image, "wb") as f:
            f.truncate(SECTORS * 512)
        layout = "label: dos\nlabel-id: 0x1de0002\nunit: sectors\n\n" + "".join(
            "start=%d, size=%d, type=%s\n" % (start, size, "83" if bs else "82")
            for _, start, size, bs in PARTITIONS)
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image],
                       input=layout.encode(), stdout=subprocess.DEVNULL, check=True)
        for name, start, size, bs in PARTITIONS:
            part = os.path.join(tmp, name)
            if bs and rootfs and name == "hda1":
                make_ext2_images.mke2fs(part, size // 2, bs, rootfs, ["-E", "root_owner=0:0"])
                cmds = "cd /dev\n" + "".join(
                    "mknod %s %s %d %d\nsif %s mode 0%s0600\n" % (n, k, ma, mi, n, "2" if k == "c" else "6")
                    for n, k, ma, mi in ROOT_NODES)
                subprocess.run(["debugfs", "-w", "-f", "-", part], input=cmds.encode(), check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elif bs:
                make_ext2_images.mke2fs(part, size // 2, bs, root)
            else:
                with open(part, "wb") as f:
                    f.truncate(size * 512)
                mkswap = shutil.which("mkswap") or "/sbin/mkswap"
                subprocess.run([mkswap, "-q", "-U", "00000000-0000-0000-0000-000000000000", "-L", "tamro", part],
                               check=True)
            with open(image, "r+b") as f, open(part, "rb") as p:
                f.seek(start * 512)
                shutil.copyfileobj(p, f)


if __name__ == "__main__":
    main()
