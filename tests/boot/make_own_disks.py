#!/usr/bin/env python3
"""Disks of one's own for the root boot tests:

  make_own_disks.py OUTDIR INIT SH

OUTDIR/mkdisk.img    scripts/mkdisk of a directory with bin/sh and a file,
                     INIT as /sbin/init;
OUTDIR/no_nodes.img  the same without the device nodes (mkdisk --no-nodes);
OUTDIR/default.img   what a plain `mke2fs -d` makes of that directory (no
                     partition table: hda itself), which the kernel refuses.

A directory with a file name holding a quote and a line break is refused
by mkdisk (the status is this script's failure otherwise).
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MKDISK = os.path.join(HERE, "..", "..", "scripts", "mkdisk")


def main():
    out, init, sh = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "mine")
        os.makedirs(os.path.join(tree, "bin"))
        os.makedirs(os.path.join(tree, "sbin"))
        shutil.copy(sh, os.path.join(tree, "bin", "sh"))
        with open(os.path.join(tree, "motd"), "w") as f:
            f.write("a disk of my own\n")
        for name, extra in (("mkdisk.img", []), ("no_nodes.img", ["--no-nodes"])):
            subprocess.run([sys.executable, MKDISK, "--size", "4", "--init", init] + extra
                           + [tree, os.path.join(out, name)], check=True, stdout=subprocess.DEVNULL)
        # A name that would end debugfs's quoted path and run a command of
        # its own on the image: refused, and nothing is made.
        bad = os.path.join(tmp, "bad")
        os.makedirs(bad)
        open(os.path.join(bad, 'x"\nmkdir evil'), "w").close()
        r = subprocess.run([sys.executable, MKDISK, bad, os.path.join(out, "bad.img")], capture_output=True,
                           text=True)
        if r.returncode == 0 or os.path.exists(os.path.join(out, "bad.img")) or "line break" not in r.stderr:
            sys.exit(f"FAIL: mkdisk took a name with a quote and a line break: {r.returncode} {r.stderr}")
        shutil.copy(init, os.path.join(tree, "sbin", "init"))
        default = os.path.join(out, "default.img")
        with open(default, "wb") as f:
            f.truncate(4 << 20)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", tree, default], check=True,
                       capture_output=True)


if __name__ == "__main__":
    main()
