#!/usr/bin/env python3
"""Makes a bootable root disk: a DOS partition table with one ext2
partition (hda1) in the form the kernel's ext2 reads (revision 1, 128-byte
inodes, 1 KB blocks, no features but filetype and sparse_super), holding a
directory tree, the device nodes in /dev and /etc, /tmp and /proc. Needs
no host root rights: the tree goes in with mke2fs -d and the nodes are
made by debugfs. The image is the same byte for byte for the same input:
fixed UUID and hash seed, every time stamp the given epoch.

The product image (the build's root disk):

  make_rootfs.py IMAGE SECTORS --epoch-file FILE --strip TOOL --init INIT
                 --bin [NAME=]COMMAND... --tests PROGRAM...

/sbin/init, the commands in /bin (with second names: ALIASES), the test
programs in /usr/tests, all stripped (the unstripped ones stay in the build
for the debugger). scripts/mkdisk makes a disk from a directory of one's
own with make_image below.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

START = 63  # the first track stays the partition table's
# Where the volume is made: mke2fs and debugfs -w fsync what they wrote,
# which on the build's disk waits on it.
SCRATCH = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
UUID = "7a3c19e5-0da7-4e1a-9f00-7a3c19e50001"
HASH_SEED = "7a3c19e5-0da7-4e1a-9f00-7a3c19e50002"

# name, kind, major, minor
NODES = [
    ("console", "c", 5, 1),
    ("tty", "c", 5, 0),
    ("ttyS0", "c", 4, 64),
    ("null", "c", 1, 3),
    ("zero", "c", 1, 5),
    ("hda", "b", 3, 0),
    ("hda1", "b", 3, 1),
    ("hdb", "b", 3, 64),
    ("hdb1", "b", 3, 65),
    ("hdc", "b", 22, 0),  # the second interface: an ATA card beside the board disk
    ("hdc1", "b", 22, 1),
    ("hdc2", "b", 22, 2),
    ("ram0", "b", 1, 0),
    ("mixer", "c", 14, 0),
    ("dsp", "c", 14, 3),
    ("audio", "c", 14, 4),
    ("sndstat", "c", 14, 6),
    ("tpanel", "c", 10, 11),
    ("ppp", "c", 108, 0),
]

# Second names of commands in /bin.
ALIASES = {"[": "test"}


def add_base_dirs(tree):
    """The directories every root needs, with their modes."""
    for d, mode in (("sbin", 0o755), ("bin", 0o755), ("dev", 0o755), ("etc", 0o755),
                    ("tmp", 0o1777), ("proc", 0o555)):
        path = os.path.join(tree, d)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)


def make_image(tree, image, sectors, epoch, nodes=True):
    """The disk IMAGE of SECTORS sectors from the directory TREE, with the
    device nodes added to its /dev (those not already there; none without
    nodes)."""
    size = sectors - START
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(epoch))
    paths = ["/"]
    for root, dirs, files in os.walk(tree):
        for n in dirs + files:
            full = os.path.join(root, n)
            # Each path goes into a debugfs command line in quotes: a name
            # that could end the quote or the line is refused, not run.
            if any(c in n for c in '"\n\r\\'):
                raise SystemExit(f"make_rootfs: {full}: a name with a quote, backslash or line break")
            os.utime(full, (epoch, epoch), follow_symlinks=False)
            paths.append("/" + os.path.relpath(full, tree))
    os.utime(tree, (epoch, epoch))
    dev = os.path.join(tree, "dev")
    nodes = [n for n in NODES if nodes and not os.path.lexists(os.path.join(dev, n[0]))]
    with tempfile.TemporaryDirectory(dir=SCRATCH) as tmp:
        part = os.path.join(tmp, "part")
        with open(part, "wb") as f:
            f.truncate(size * 512)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-r", "1", "-O", "none,filetype,sparse_super",
                        "-I", "128", "-b", "1024", "-U", UUID,
                        "-E", f"root_owner=0:0,hash_seed={HASH_SEED}", "-d", tree, part],
                       check=True, env=env, capture_output=True)  # 128-byte inodes draw a warning
        # mke2fs -d takes each change and access time from the host's file
        # (reading it may set the latter): every one becomes the epoch.
        cmds = "cd /dev\n" + "".join(f"mknod {n} {k} {ma} {mi}\nsif {n} mode 0{'2' if k == 'c' else '6'}0600\n"
                                      for n, k, ma, mi in nodes)
        cmds += "".join(f'sif "{p}" ctime {epoch}\nsif "{p}" atime {epoch}\n' for p in paths)
        subprocess.run(["debugfs", "-w", "-f", "-", part], input=cmds.encode(), check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        with open(image, "wb") as f:
            f.truncate(sectors * 512)
        layout = f"label: dos\nlabel-id: 0x7a3c19e5\nunit: sectors\n\nstart={START}, size={size}, type=83\n"
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image],
                       input=layout.encode(), stdout=subprocess.DEVNULL, check=True)
        with open(image, "r+b") as f, open(part, "rb") as p:
            f.seek(START * 512)
            shutil.copyfileobj(p, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("image")
    ap.add_argument("sectors", type=int)
    ap.add_argument("--epoch-file", required=True, help="holds the time stamps' seconds since 1970")
    ap.add_argument("--strip", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--bin", nargs="*", default=[])
    ap.add_argument("--tests", nargs="*", default=[])
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "root")
        add_base_dirs(tree)
        os.makedirs(os.path.join(tree, "usr", "tests"))

        # The programs are copied in and stripped there by one strip of all
        # (a run for each cost a third of a second).
        strip = []

        def put(program, dest):
            shutil.copy(program, dest)
            strip.append(dest)

        put(args.init, os.path.join(tree, "sbin", "init"))
        for p in args.bin:
            name, _, path = p.rpartition("=")  # NAME=PATH installs PATH as NAME
            put(path, os.path.join(tree, "bin", name or os.path.basename(path)))
        for p in args.tests:
            put(p, os.path.join(tree, "usr", "tests", os.path.basename(p)))
        subprocess.run([args.strip, "--strip-all"] + strip, check=True)
        for name, command in ALIASES.items():
            shutil.copy(os.path.join(tree, "bin", command), os.path.join(tree, "bin", name))
        with open(os.path.join(tree, "etc", "hostname"), "w") as f:
            f.write("tamro\n")
        with open(args.epoch_file) as f:
            epoch = int(f.read())
        make_image(tree, args.image, args.sectors, epoch)


if __name__ == "__main__":
    sys.exit(main())
