#!/usr/bin/env python3
"""Makes the IDE disk of the FAT runs: a DOS partition table by sfdisk,
FAT12, FAT16 and FAT32 volumes made by mkfs.fat with files put in place by
mtools (mmd, mcopy; long names among them), and damaged FAT12 volumes in
logical partitions.

  make_fat_disk.py IMAGE

  hda1  FAT12, 512-byte clusters      hda5  boot record: 300-byte sectors
  hda2  FAT16, 2 KB clusters          hda6  zero sectors per cluster
  hda3  FAT32, 512-byte clusters      hda7  a file and a directory whose chains loop
                                      hda8  a chain through a cluster past the end,
                                            one into a free cluster
                                      hda9  entries with start clusters past the end

Contents of file NAME of size N: byte i is pattern(i, N) (t_fat.c has the
same function).
"""
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from make_ext2_images import SCRATCH  # noqa: E402

# name, start sector, sectors, FAT width, sectors per cluster
VOLUMES = [
    ("hda1", 2048, 3072, 12, 1),
    ("hda2", 6144, 32768, 16, 4),
    ("hda3", 38912, 81920, 32, 1),
]
BAD = ["hda5", "hda6", "hda7", "hda8", "hda9"]
BAD_SECTORS = 1024
EXTENDED_START = 120832
SECTORS = EXTENDED_START + len(BAD) * (BAD_SECTORS + 2048) + 2048

LONG255 = ("A" + "0123456789abcdefghijklmnopqrstuvwxyz" * 8)[:250] + ".long"
assert len(LONG255) == 255

# path on the volume, size; directories first
DIRS = ["/dir1", "/dir1/sub dir", "/Many Files"]
FILES = [
    ("/readme.txt", 100),
    ("/Long File Name.text", 3000),
    ("/UPPER.TXT", 1),
    ("/MixedCase.Txt", 513),
    ("/dir1/sub dir/deep file with a long name.bin", 70000),
    ("/dir1/empty", 0),
    ("/" + LONG255, 777),
    ("/abcdefghijklmnopqrstuvwxyz0", 27),
    ("/big.bin", 262144),
] + [("/Many Files/file number %02d.dat" % i, 100 + i) for i in range(40)]


def pattern(i, n):
    return (i * 7 + n * 3 + (i >> 9)) & 0xFF


# pattern(512 k + j, n) is 7 j + 3585 k + 3 n: one 512-byte run shifted per run.
_RUN = bytes((7 * j) & 0xFF for j in range(512))
_ADD = [bytes((i + m) & 0xFF for i in range(256)) for m in range(256)]


def content(n):
    out = b"".join(_RUN.translate(_ADD[(3585 * k + 3 * n) & 0xFF]) for k in range((n + 511) // 512))
    return out[:n]


def mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    env["MTOOLS_NO_VFAT"] = "0"
    env["MTOOLS_LOWER_CASE"] = "0"
    return env


def make_volume(path, sectors, bits, spc, src):
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    subprocess.run(["mkfs.fat", "-F", str(bits), "-s", str(spc), "-n", "TAMRO", "-i", "1de0%04x" % bits,
                    "--invariant", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = mtools_env()
    for d in DIRS:
        subprocess.run(["mmd", "-i", path, "::" + d], check=True, env=env)
    for name, size in FILES:
        with open(src, "wb") as f:
            f.write(content(size))
        subprocess.run(["mcopy", "-i", path, "-D", "o", src, "::" + name], check=True, env=env)


def set16(data, off, v):
    data[off:off + 2] = struct.pack("<H", v)


def fat12_set(data, fat_start, n, v):
    off = fat_start + n * 3 // 2
    if n & 1:
        data[off] = (data[off] & 0x0F) | ((v & 0xF) << 4)
        data[off + 1] = (v >> 4) & 0xFF
    else:
        data[off] = v & 0xFF
        data[off + 1] = (data[off + 1] & 0xF0) | ((v >> 8) & 0xF)


def fat12_get(data, fat_start, n):
    v = struct.unpack_from("<H", data, fat_start + n * 3 // 2)[0]
    return v >> 4 if n & 1 else v & 0xFFF


def root_entries(data):
    """(offset of each root entry, its 11-byte name) of a FAT12 volume."""
    reserved = struct.unpack_from("<H", data, 14)[0]
    fats = data[16]
    fat_len = struct.unpack_from("<H", data, 22)[0]
    root = (reserved + fats * fat_len) * 512
    n = struct.unpack_from("<H", data, 17)[0]
    return [(root + 32 * i, bytes(data[root + 32 * i:root + 32 * i + 11])) for i in range(n)]


def damage(name, path):
    data = bytearray(open(path, "rb").read())
    fats = data[16]
    fat_len = struct.unpack_from("<H", data, 22)[0]
    fat_start = struct.unpack_from("<H", data, 14)[0] * 512
    entries = root_entries(data)

    def entry(short):
        for off, n in entries:
            if n == short:
                return off
        raise SystemExit("%s: no entry %r" % (name, short))

    def chain_set(n, v):
        for c in range(fats):
            fat12_set(data, fat_start + c * fat_len * 512, n, v)

    if name == "hda5":
        set16(data, 11, 300)
    elif name == "hda6":
        data[13] = 0
    elif name == "hda7":
        # the long file's second cluster leads back to its first; the
        # directory's first cluster to itself
        off = entry(b"DIR1       ")
        d = struct.unpack_from("<H", data, off + 26)[0]
        chain_set(d, d)
        off = entry(b"BIG     BIN")
        f = struct.unpack_from("<H", data, off + 26)[0]
        chain_set(f + 1, f)
    elif name == "hda8":
        off = entry(b"BIG     BIN")
        f = struct.unpack_from("<H", data, off + 26)[0]
        chain_set(f + 2, 0xFF0)  # past the last cluster, below the end marks
        # the mixed-case file's first cluster leads to a free one: no end
        reserved, root_sectors = struct.unpack_from("<H", data, 14)[0], data[17] * 32 // 512
        sectors, spc = struct.unpack_from("<H", data, 19)[0], data[13]
        last = 1 + (sectors - reserved - fats * fat_len - root_sectors) // spc
        off = entry(b"MIXEDC~1TXT")
        m = struct.unpack_from("<H", data, off + 26)[0]
        assert fat12_get(data, fat_start, last) == 0, "the last cluster is in use"
        chain_set(m, last)
    elif name == "hda9":
        set16(data, entry(b"README  TXT") + 26, 4000)
        set16(data, entry(b"DIR1       ") + 26, 1)
    open(path, "wb").write(data)


def main():
    image = sys.argv[1]
    with tempfile.TemporaryDirectory(dir=SCRATCH) as tmp:
        with open(image, "wb") as f:
            f.truncate(SECTORS * 512)
        layout = "label: dos\nlabel-id: 0x1de0003\nunit: sectors\n\n"
        layout += "".join("start=%d, size=%d, type=%s\n" % (s, n, {12: "1", 16: "6", 32: "c"}[b])
                          for _, s, n, b, _ in VOLUMES)
        layout += "start=%d, size=%d, type=5\n" % (EXTENDED_START, SECTORS - EXTENDED_START)
        for i, _ in enumerate(BAD):
            layout += "start=%d, size=%d, type=1\n" % (EXTENDED_START + 2048 + i * (BAD_SECTORS + 2048), BAD_SECTORS)
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image],
                       input=layout.encode(), stdout=subprocess.DEVNULL, check=True)
        # The good volumes and the one the damaged ones start as copies of
        # are made side by side (mkfs.fat and some 50 mtools runs each).
        base = os.path.join(tmp, "bad")
        made = [(os.path.join(tmp, n), c, b, spc) for n, _, c, b, spc in VOLUMES] + [(base, BAD_SECTORS, 12, 1)]
        with concurrent.futures.ThreadPoolExecutor(len(made)) as pool:
            for f in [pool.submit(make_volume, path, c, b, spc, path + ".src") for path, c, b, spc in made]:
                f.result()
        parts = [(n, s) for n, s, _, _, _ in VOLUMES]
        parts += [(n, EXTENDED_START + 2048 + i * (BAD_SECTORS + 2048)) for i, n in enumerate(BAD)]
        for name, start in parts:
            part = os.path.join(tmp, name)
            if name in BAD:
                shutil.copyfile(base, part)
                damage(name, part)
            with open(image, "r+b") as f, open(part, "rb") as p:
                f.seek(start * 512)
                f.write(p.read())


if __name__ == "__main__":
    main()
