#!/usr/bin/env python3
"""Makes the IDE disk of the RAM-disk, boot-load and loop runs: a DOS
partition table by sfdisk and four partitions.

  make_rdisk_disk.py IMAGE [--copy COPY] RD_ROOT_CHECK [PROGRAM...]

COPY: the same disk again, for a run that writes to its own.

  hda1  2 MB  a plain ext2 root image (1 KB blocks, 2048 blocks): /bin with
              rd_root_check and the programs, /sbin/init (rd_root_check
              again), /dev, /marker "plain image"
  hda2  2 MB  8 KB of filler, then (ramdisk_start=8) the same root with
              /marker "gzip image", compressed by gzip -9
  hda3  1 MB  that gzip image with its CRC damaged
  hda4 12 MB  ext2 (1 KB blocks) for the user programs, mounted on /d:
              fs.img   a 1 MB ext2 volume fresh from mke2fs (for /dev/ram1)
              xor.img  4096 bytes of header, then a 1 MB ext2 volume with
                       hello.txt, every byte XORed with the key "abc" (for
                       the loop device's XOR transfer at offset 4096)
              big.gz   a 1 MB ext2 volume with files (text, noise, a
                       pattern), gzip -9: the inflater's figure
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import make_ext2_images  # noqa: E402

NODES = [("console", "c", 5, 1), ("ttyS0", "c", 4, 64), ("null", "c", 1, 3), ("ram0", "b", 1, 0)]
SECTORS = 40960
PARTITIONS = [("hda1", 2048, 4096), ("hda2", 6144, 4096), ("hda3", 10240, 2048), ("hda4", 12288, 24576)]
XOR_KEY = b"abc"
XOR_OFFSET = 4096


def xor(data, key):
    # Position restarts every 512 bytes of the loop device's data.
    block = bytes(key[i % len(key)] for i in range(512))
    stream = (block * (len(data) // 512 + 1))[:len(data)]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(len(data), "little")


def root_image(path, tmp, marker, programs):
    tree = os.path.join(tmp, "root_" + marker.split()[0])
    for d in ("bin", "dev", "sbin", "tmp"):
        os.makedirs(os.path.join(tree, d))
    for p in programs:
        shutil.copy(p, os.path.join(tree, "bin", os.path.basename(p)))
    # the first program is init too: a boot line without init= has room for more words
    shutil.copy(programs[0], os.path.join(tree, "sbin", "init"))
    with open(os.path.join(tree, "marker"), "w") as f:
        f.write(marker + "\n")
    make_ext2_images.mke2fs(path, 2048, 1024, tree, ["-E", "root_owner=0:0"])
    cmds = "cd /dev\n" + "".join("mknod %s %s %d %d\nsif %s mode 0%s0600\n" % (n, k, ma, mi, n, "2" if k == "c" else "6")
                                 for n, k, ma, mi in NODES)
    subprocess.run(["debugfs", "-w", "-f", "-", path], input=cmds.encode(), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def words(n):
    """Text of a small vocabulary in a fixed pseudo-random order."""
    vocab = ["block ", "queue ", "request ", "buffer ", "sector ", "inode ", "page ", "disk\n", "ram ", "loop "]
    out, x = [], 12345
    size = 0
    while size < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        w = vocab[(x >> 16) % len(vocab)]
        out.append(w)
        size += len(w)
    return "".join(out)[:n]


def noise(n):
    out, x = bytearray(n), 88172645463325252
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    image, programs = sys.argv[1], sys.argv[2:]
    copies = []
    while programs[:1] == ["--copy"]:
        copies.append(programs[1])
        programs = programs[2:]
    with tempfile.TemporaryDirectory(dir=make_ext2_images.SCRATCH) as tmp:
        plain = os.path.join(tmp, "plain.img")
        root_image(plain, tmp, "plain image", programs)
        packed = os.path.join(tmp, "packed.img")
        root_image(packed, tmp, "gzip image", programs)
        gz = gzip.compress(read(packed), compresslevel=9, mtime=0)
        bad = bytearray(gz)
        bad[-8] ^= 0x40

        data = os.path.join(tmp, "data")
        os.makedirs(data)
        empty = os.path.join(tmp, "empty")
        os.makedirs(empty)
        make_ext2_images.mke2fs(os.path.join(data, "fs.img"), 1024, 1024, empty)
        inner_tree = os.path.join(tmp, "inner")
        os.makedirs(inner_tree)
        with open(os.path.join(inner_tree, "hello.txt"), "w") as f:
            f.write("hello through the loop\n")
        inner = os.path.join(tmp, "inner.img")
        make_ext2_images.mke2fs(inner, 1024, 1024, inner_tree)
        with open(os.path.join(data, "xor.img"), "wb") as f:
            f.write(b"\xee" * XOR_OFFSET + xor(read(inner), XOR_KEY))
        big_tree = os.path.join(tmp, "big")
        make_ext2_images.tree(big_tree)
        with open(os.path.join(big_tree, "words.txt"), "w") as f:
            f.write(words(400000))
        with open(os.path.join(big_tree, "noise.bin"), "wb") as f:
            f.write(noise(100000))
        big = os.path.join(tmp, "big.img")
        make_ext2_images.mke2fs(big, 1024, 1024, big_tree)
        with open(os.path.join(data, "big.gz"), "wb") as f:
            f.write(gzip.compress(read(big), compresslevel=9, mtime=0))
        part4 = os.path.join(tmp, "hda4")
        make_ext2_images.mke2fs(part4, PARTITIONS[3][2] // 2, 1024, data)

        with open(image, "wb") as f:
            f.truncate(SECTORS * 512)
        layout = "label: dos\nlabel-id: 0x1de0003\nunit: sectors\n\n" + "".join(
            "start=%d, size=%d, type=83\n" % (start, size) for _, start, size in PARTITIONS)
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image],
                       input=layout.encode(), stdout=subprocess.DEVNULL, check=True)
        contents = {
            "hda1": read(plain),
            "hda2": b"\xe5" * 8192 + gz,
            "hda3": bytes(bad),
            "hda4": read(part4),
        }
        with open(image, "r+b") as f:
            for name, start, size in PARTITIONS:
                assert len(contents[name]) <= size * 512, name
                f.seek(start * 512)
                f.write(contents[name])
    for c in copies:
        shutil.copyfile(image, c)


if __name__ == "__main__":
    main()
