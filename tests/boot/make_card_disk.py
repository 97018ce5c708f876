#!/usr/bin/env python3
"""Makes the disk of the card file-system runs: a DOS partition table by
sfdisk with one ext2 volume (1 KB blocks, mke2fs -d as for the memory
disk) holding a 4 MB file
of a known pattern and a short text, and a FAT16 volume made by mkfs.fat
holding a file with a long name put there by mtools.

  make_card_disk.py IMAGE [COPY...]

The copies are for further drives of the same runs (two drives may not
share a file).

  part 1  16 MB ext2, 1 KB blocks: /huge (4 MB), /hello.txt
  part 2   8 MB FAT16: "Hello from the host.txt"
"""
import array
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import make_ext2_images  # noqa: E402

SECTORS = 2048 + 32768 + 16384
EXT2 = (2048, 32768)
FAT = (34816, 16384)
HELLO = b"written by the host\n"
LONG_NAME = "Hello from the host.txt"


def pattern(n):
    """4-byte words counting up: word i holds i."""
    words = array.array("I", range(n // 4))
    assert words.itemsize == 4
    if sys.byteorder != "little":
        words.byteswap()
    return words.tobytes()


def mtools_env():
    return dict(os.environ, MTOOLS_SKIP_CHECK="1")


def write_sparse(path, data):
    """data to a new file at path, its zero stretches left as holes (the
    copies of the card runs are mostly zeros)."""
    step = 65536
    zero = bytes(step)
    with open(path, "wb") as f:
        f.truncate(len(data))
        for at in range(0, len(data), step):
            chunk = data[at:at + step]
            if chunk != zero[:len(chunk)]:
                f.seek(at)
                f.write(chunk)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def main():
    image, copies = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(dir=make_ext2_images.SCRATCH) as tmp:
        tree = os.path.join(tmp, "tree")
        os.mkdir(tree)
        with open(os.path.join(tree, "huge"), "wb") as f:
            f.write(pattern(4 * 1048576))
        with open(os.path.join(tree, "hello.txt"), "wb") as f:
            f.write(HELLO)
        ext2 = os.path.join(tmp, "ext2.img")
        make_ext2_images.mke2fs(ext2, EXT2[1] // 2, 1024, tree)
        fat = os.path.join(tmp, "fat.img")
        run(["mkfs.fat", "-F", "16", "-s", "2", "-n", "CARD", "-i", "12345678", "-C", fat, str(FAT[1] // 2)])
        src = os.path.join(tmp, LONG_NAME)
        with open(src, "wb") as f:
            f.write(HELLO)
        run(["mcopy", "-i", fat, src, "::" + LONG_NAME], env=mtools_env())
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(SECTORS * 512)
        table = "label: dos\n%d,%d,83\n%d,%d,06\n" % (EXT2[0], EXT2[1], FAT[0], FAT[1])
        run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", disk], input=table.encode())
        data = bytearray(open(disk, "rb").read())
        for part, (start, _) in ((ext2, EXT2), (fat, FAT)):
            with open(part, "rb") as f:
                body = f.read()
            data[start * 512:start * 512 + len(body)] = body
    for path in [image] + copies:
        write_sparse(path, bytes(data))


if __name__ == "__main__":
    main()
