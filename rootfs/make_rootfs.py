#!/usr/bin/env python3
"""Makes the product image's root disk: a DOS partition table with one
ext2 partition (hda1) holding /sbin/init, the user programs in /bin, the
device nodes in /dev, /etc, /tmp and /proc (where "proc" mounts). Needs no host root rights: the tree
goes in with mke2fs -d and the nodes are made by debugfs.

  make_rootfs.py IMAGE SECTORS INIT PROGRAM...
"""
import os
import shutil
import subprocess
import sys
import tempfile

START = 63  # the first track stays the partition table's

# name, kind, major, minor
NODES = [
    ("console", "c", 5, 1),
    ("tty", "c", 5, 0),
    ("ttyS0", "c", 4, 64),
    ("null", "c", 1, 3),
    ("zero", "c", 1, 5),
    ("hda", "b", 3, 0),
    ("hda1", "b", 3, 1),
    ("mixer", "c", 14, 0),
    ("dsp", "c", 14, 3),
    ("audio", "c", 14, 4),
    ("sndstat", "c", 14, 6),
]


def main():
    image, sectors, init, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    size = sectors - START
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "root")
        for d in ("sbin", "bin", "dev", "etc", "tmp", "proc"):
            os.makedirs(os.path.join(tree, d))
        os.chmod(os.path.join(tree, "proc"), 0o555)
        os.chmod(os.path.join(tree, "tmp"), 0o1777)
        shutil.copy(init, os.path.join(tree, "sbin", "init"))
        for p in programs:
            shutil.copy(p, os.path.join(tree, "bin", os.path.basename(p)))
        with open(os.path.join(tree, "etc", "hostname"), "w") as f:
            f.write("tamro\n")

        part = os.path.join(tmp, "part")
        with open(part, "wb") as f:
            f.truncate(size * 512)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-r", "1", "-O", "none,filetype,sparse_super",
                        "-I", "128", "-b", "1024", "-E", "root_owner=0:0", "-d", tree, part],
                       check=True)
        cmds = "cd /dev\n" + "".join(f"mknod {n} {k} {ma} {mi}\nsif {n} mode 0{'2' if k == 'c' else '6'}0600\n"
                                      for n, k, ma, mi in NODES)
        subprocess.run(["debugfs", "-w", "-f", "-", part], input=cmds.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        with open(image, "wb") as f:
            f.truncate(sectors * 512)
        layout = f"label: dos\nunit: sectors\n\nstart={START}, size={size}, type=83\n"
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image],
                       input=layout.encode(), stdout=subprocess.DEVNULL, check=True)
        with open(image, "r+b") as f, open(part, "rb") as p:
            f.seek(START * 512)
            shutil.copyfileobj(p, f)


if __name__ == "__main__":
    main()
