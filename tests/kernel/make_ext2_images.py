#!/usr/bin/env python3
"""Makes the ext2 volumes of the test image's memory disk with mke2fs -d,
and their damaged variants.

  make_ext2_images.py OUTDIR

OUTDIR gets:
  ext2_1k.img    1536 KB, 1 KB blocks: the host's files (tree below)
  ext2_4k.img    1024 KB, 4 KB blocks: the same files
  ext2_full.img  128 KB, 1 KB blocks, nearly full
  and 64 KB variants of a small 1 KB-block volume, each damaged in one way:
  bad_magic, bad_incompat, rocompat, bad_gdt, bad_block, bad_zone, bad_dirent,
  unclean, errors_ro, rev2, map_loop, bad_name, bad_reclen.

Host tree: hello.txt, big.bin (300000 bytes of big_byte(i)), sub/inner.txt,
sub/deeper/, fast -> hello.txt, slow -> a 77-character path.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-r", "1", "-O", "none,filetype,sparse_super", "-I", "128",
          "-U", "6b1f5b1e-6f9e-4d7c-9a39-000000000002", "-E", "hash_seed=6b1f5b1e-6f9e-4d7c-9a39-000000000003"]
ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000")
# Where volumes are made and runs write their disks: mke2fs, debugfs -w,
# mkfs.fat, each mcopy and the emulator fsync what they wrote, which on the
# build's disk waits on it (hundreds of times for a FAT disk).
SCRATCH = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
SLOW_TARGET = "sub/" + "long-name-" * 7 + "end"  # 77 characters, past the 60 of the block array


def big_byte(i):
    return (i * 7 + (i >> 9) + 3) & 0xFF


_ADD = [bytes(range(m, 256)) + bytes(range(m)) for m in range(256)]  # byte b to b + m


def shifted_runs(run, shift, n, start=0):
    """Bytes start..start+n of run repeated, the k-th copy's bytes each
    plus shift(k) (mod 256): the patterns whose byte i is a function of i
    modulo the run's length plus one of i over it, made by translate."""
    size = len(run)
    out = b"".join(run.translate(_ADD[shift(k) & 0xFF]) for k in range(start // size, (start + n + size - 1) // size))
    lo = start % size
    return out[lo:lo + n]


def big_bytes(n):
    """big_byte(i) for i below n: 7 j + 3585 k + 3 at i = 512 k + j."""
    return shifted_runs(bytes((7 * j) & 0xFF for j in range(512)), lambda k: 3585 * k + 3, n)


def tree(root):
    os.makedirs(os.path.join(root, "sub", "deeper"))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(big_bytes(300000))
    with open(os.path.join(root, "sub", "inner.txt"), "w") as f:
        f.write("inner\n")
    os.symlink("hello.txt", os.path.join(root, "fast"))
    os.symlink(SLOW_TARGET, os.path.join(root, "slow"))


def mke2fs(image, kb, block, root, extra=()):
    with open(image, "wb") as f:
        f.truncate(kb * 1024)
    subprocess.run(MKE2FS + ["-b", str(block)] + list(extra) + ["-d", root, image, "%dk" % kb], env=ENV, check=True)


def debugfs(image, *cmds):
    for c in cmds:
        subprocess.run(["debugfs", "-w", "-R", c, image], env=ENV, check=True, capture_output=True)


def first_block(image, path):
    out = subprocess.run(["debugfs", "-R", "blocks " + path, image], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[0])


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root")
        tree(root)
        # Inodes enough for the thousand files of the creation benchmark.
        mke2fs(os.path.join(out, "ext2_1k.img"), 1536, 1024, root, ["-N", "1400"])
        mke2fs(os.path.join(out, "ext2_4k.img"), 1024, 4096, root)

        # Nearly full: a filler file leaves a few dozen blocks free.
        full = os.path.join(work, "full")
        os.makedirs(full)
        with open(os.path.join(full, "filler"), "wb") as f:
            f.write(b"\xa5" * (96 * 1024))
        mke2fs(os.path.join(out, "ext2_full.img"), 128, 1024, full, ["-N", "16", "-m", "0"])

        small = os.path.join(work, "small")
        os.makedirs(small)
        with open(os.path.join(small, "file"), "w") as f:
            f.write("x" * 3000)
        base = os.path.join(work, "base.img")
        mke2fs(base, 64, 1024, small, ["-N", "16"])

        def variant(name, fix):
            img = os.path.join(out, "ext2_%s.img" % name)
            shutil.copyfile(base, img)
            fix(img)

        variant("bad_magic", lambda i: patch(i, 1024 + 56, b"\x00\x00"))
        variant("bad_incompat", lambda i: patch(i, 1024 + 96, struct.pack("<I", 0x2 | 0x4)))
        variant("rocompat", lambda i: patch(i, 1024 + 100, struct.pack("<I", 0x1 | 0x8)))
        variant("rev2", lambda i: patch(i, 1024 + 76, struct.pack("<I", 2)))
        # Group 0's inode table placed past the volume's end.
        variant("bad_gdt", lambda i: patch(i, 2048 + 8, struct.pack("<I", 5000)))
        # The file's first block number beyond the volume; errors continue.
        variant("bad_block", lambda i: debugfs(i, "sif /file block[0] 99999"))
        # The file's first block inside the inode table.
        variant("bad_zone", lambda i: debugfs(i, "sif /file block[0] %d" % (first_block(i, "/") - 2)))
        # The root's first entry with a record length below the minimum.
        variant("bad_dirent", lambda i: patch(i, first_block(i, "/") * 1024 + 4, struct.pack("<H", 8)))
        # The root's ".." entry with a name running past its record, and its
        # last entry's record running past the block.
        variant("bad_name", lambda i: (patch(i, first_block(i, "/") * 1024 + 12 + 6, b"\xfa"),))
        variant("bad_reclen", lambda i: patch(i, first_block(i, "/") * 1024 + 12 + 4, struct.pack("<H", 1024 + 12)))
        # A loop in the block map: the file's single indirect block is its
        # own third data block, whose first entry names that block again.
        def map_loop(i):
            b = [int(x) for x in subprocess.run(["debugfs", "-R", "blocks /file", i], capture_output=True,
                                                text=True, check=True).stdout.split()]
            debugfs(i, "sif /file block[IND] %d" % b[2], "sif /file size %d" % (14 * 1024))
            patch(i, b[2] * 1024, struct.pack("<I", b[2]))
        variant("map_loop", map_loop)
        # Not cleanly unmounted.
        variant("unclean", lambda i: patch(i, 1024 + 58, struct.pack("<H", 0)))
        # The on-disk policy remounts read-only at the first error.
        variant("errors_ro", lambda i: (debugfs(i, "sif /file block[0] 99999"),
                                         patch(i, 1024 + 60, struct.pack("<H", 2))))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
