#!/usr/bin/env python3
"""Judges the IDE disk of the rdisk run (tests/boot/make_rdisk_disk.py)
after the power-off: hda4 must be clean for e2fsck -fn, and so must the
two volumes the programs wrote there through the kernel: ram1.img (the
copy t_ramdisk made of /dev/ram1 after filling the volume it had written
onto it) and the volume inside xor.img (4096 bytes on, XORed with "abc":
what t_loop wrote through /dev/loop0). debugfs reads back what they wrote.

  check_rdisk.py IMAGE WORKDIR
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_rdisk_disk  # noqa: E402

failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)


def fsck(path, what):
    r = subprocess.run(["e2fsck", "-fn", path], capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        sys.exit("e2fsck -fn found problems in %s (status %d)" % (what, r.returncode))


def dump(image, path, work):
    out = os.path.join(work, "dumped")
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["debugfs", "-R", "dump %s %s" % (path, out), image], capture_output=True, check=True)
    if not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return f.read()


def main():
    image, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    _, start, size = make_rdisk_disk.PARTITIONS[3]
    with open(image, "rb") as disk:
        disk.seek(start * 512)
        data = disk.read(size * 512)
    hda4 = os.path.join(work, "hda4.img")
    with open(hda4, "wb") as f:
        f.write(data)
    fsck(hda4, "hda4")

    ram1 = dump(hda4, "/ram1.img", work)
    expect("ram1.img is 1 MB", ram1 is not None and len(ram1) == 1 << 20)
    if ram1:
        path = os.path.join(work, "ram1.img")
        with open(path, "wb") as f:
            f.write(ram1)
        fsck(path, "the RAM disk's volume")
        big = dump(path, "/dir/big", work)
        expect("ram1 /dir/big", big == bytes((i * 31 + (i >> 11) + 7) & 0xFF for i in range(300 * 1024)))
        small = dump(path, "/small", work)
        expect("ram1 /small", small == bytes((i * 31 + (i >> 11) + 9) & 0xFF for i in range(1000)))

    xored = dump(hda4, "/xor.img", work)
    expect("xor.img keeps its size", xored is not None and len(xored) == make_rdisk_disk.XOR_OFFSET + (1 << 20))
    if xored:
        expect("xor.img header untouched", xored[:make_rdisk_disk.XOR_OFFSET] == b"\xee" * make_rdisk_disk.XOR_OFFSET)
        path = os.path.join(work, "inner.img")
        with open(path, "wb") as f:
            f.write(make_rdisk_disk.xor(xored[make_rdisk_disk.XOR_OFFSET:], make_rdisk_disk.XOR_KEY))
        fsck(path, "the loop unit's volume")
        expect("inner hello.txt", dump(path, "/hello.txt", work) == b"hello through the loop\n")
        written = dump(path, "/made/written", work)
        expect("inner /made/written", written == bytes((i * 11 + (i >> 9) + 7) & 0xFF for i in range(60000)))
    if failures:
        sys.exit("wrong contents: " + ", ".join(failures))
    print("hda4, the RAM disk's volume and the loop unit's volume: e2fsck clean, contents as written")


if __name__ == "__main__":
    main()
