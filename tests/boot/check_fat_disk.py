#!/usr/bin/env python3
"""Judges the IDE disk of the FAT run (make_fat_disk.py) after the
power-off: each good volume must be clean for fsck.fat -n, and mdir and
mtype must show exactly what t_fat left: mtools' files unchanged and the
"Work Dir" tree (its names, aliases and contents; t_fat.c's work()).

  check_fat_disk.py IMAGE WORKDIR
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_fat_disk as mk  # noqa: E402

failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)


def mdir(part, path):
    """{long name or short name: (short 8.3 as "NAME.EXT", size or None for a directory)}"""
    r = subprocess.run(["mdir", "-a", "-i", part, "::" + path], capture_output=True, text=True, env=mk.mtools_env())
    if r.returncode:
        failures.append("mdir %s: %s" % (path, r.stderr.strip()))
        return {}
    out = {}
    for line in r.stdout.splitlines():
        m = re.match(r"^(.{8}) (.{3}) +(<DIR>|\d[\d ]*?) +\d{4}-\d\d-\d\d +\d+:\d\d(?:  (.+)| ?)$", line)
        if not m:
            continue
        base, ext = m.group(1).rstrip(), m.group(2).rstrip()
        short = base + ("." + ext if ext else "")
        if short in (".", ".."):
            continue
        size = None if m.group(3) == "<DIR>" else int(m.group(3).replace(" ", ""))
        out[m.group(4) or short] = (short, size)
    return out


_trees = {}  # a volume image: the directory its files were copied into


def mtype(part, path):
    """A file's bytes as mtools reads them, from one mcopy -s of the whole
    volume (an mtype of each file cost more than reading them all); names
    match as on the volume, whatever their case."""
    if part not in _trees:
        tree = _trees[part] = part + ".files"
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        r = subprocess.run(["mcopy", "-s", "-n", "-i", part, "::/", tree + "/"], capture_output=True,
                           env=mk.mtools_env())
        if r.returncode:
            failures.append("mcopy -s of the volume: %s" % r.stderr.decode(errors="replace").strip())
    at = _trees[part]
    for name in path.strip("/").split("/"):
        try:
            names = os.listdir(at)
        except OSError:
            names = []
        same = [n for n in names if n == name] or [n for n in names if n.lower() == name.lower()]
        if not same:
            failures.append("mtype %s failed" % path)
            return b""
        at = os.path.join(at, same[0])
    with open(at, "rb") as f:
        return f.read()


def long255(first):
    alpha = "0123456789abcdefghijklmnopqrstuvwxyz"
    return first + "".join(alpha[(i - 1) % 36] for i in range(1, 250)) + ".long"


def check_files(part, files):
    for path, data in files:
        got = mtype(part, path)
        expect("contents of %s (%d bytes, want %d)" % (path, len(got), len(data)), got == data)


def check_volume(part):
    # mtools' files, as make_fat_disk.py put them
    check_files(part, [(name, mk.content(size)) for name, size in mk.FILES])
    top = mdir(part, "/")
    want_top = {"dir1", "Many Files", "readme.txt", "Long File Name.text", "UPPER.TXT", "MixedCase.Txt",
                mk.LONG255, "abcdefghijklmnopqrstuvwxyz0", "big.bin", "Work Dir"}
    expect("names of / %s" % sorted(set(top) ^ want_top), set(top) == want_top)
    w = "/Work Dir"
    work = mdir(part, w)
    want = {
        "Hello World.txt": ("HELLOW~1.TXT", 5000),
        "A Long Name For A File.data": ("ALONGN~1.DAT", 3000),
        "readme.txt": ("readme.txt", 100),
        "Long File Name 1.text": ("LONGFI~1.TEX", 11),
        "Long File Name 2.text": ("LONGFI~2.TEX", 12),
        "console": ("console", 10),
        "trunc one": ("TRUNCO~1", 1),
        "trunc zero": ("TRUNCZ~1", 0),
        "Sub Directory": ("SUBDIR~1", None),
        "many": ("many", None),
        "wide": ("wide", None),
    }
    # the kernel writes case flags that make mdir show every alias in lower case
    got = {k: (s.upper(), n) for k, (s, n) in work.items()}
    want = {k: (s.upper(), n) for k, (s, n) in want.items()}
    expect("entries of %s: %s" % (w, sorted(set(got.items()) ^ set(want.items()))), got == want)
    check_files(part, [
        (w + "/Hello World.txt", mk.content(5000)),
        (w + "/A Long Name For A File.data", mk.content(3000)),
        (w + "/readme.txt", mk.content(100)),
        (w + "/Long File Name 1.text", mk.content(11)),
        (w + "/Long File Name 2.text", mk.content(12)),
        (w + "/console", mk.content(10)),
        (w + "/trunc one", mk.content(10000)[:1]),
        (w + "/trunc zero", b""),
        (w + "/Sub Directory/moved.bin", mk.content(8000)),
        (w + "/Sub Directory/Moved Dir/inner.txt", mk.content(600)),
        (w + "/wide/" + long255("B"), mk.content(1234)),
    ])
    sub = mdir(part, w + "/Sub Directory")
    expect("names of Sub Directory %s" % sorted(sub), set(sub) == {"moved.bin", "Moved Dir"})
    many = mdir(part, w + "/many")
    expect("names of many", set(many) == {"file %02d of many" % i for i in range(20, 40)})
    check_files(part, [(w + "/many/file %02d of many" % i, mk.content(50 + i)) for i in range(20, 40)])
    wide = mdir(part, w + "/wide")
    expect("names of wide", set(wide) == {"s%02d" % i for i in range(1, 14)} | {long255("B")})


def main():
    image, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    with open(image, "rb") as disk:
        for name, start, size, bits, _ in mk.VOLUMES:
            disk.seek(start * 512)
            part = os.path.join(work, name + ".img")
            with open(part, "wb") as f:
                f.write(disk.read(size * 512))
            fsck = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
            if fsck.returncode != 0:
                print(fsck.stdout + fsck.stderr)
                sys.exit("fsck.fat -n found problems in %s (FAT%d, status %d)" % (name, bits, fsck.returncode))
            check_volume(part)
            if failures:
                sys.exit("%s: wrong contents: %s" % (name, "; ".join(failures)))
            print("%s (FAT%d): fsck.fat clean, contents as written" % (name, bits))


if __name__ == "__main__":
    main()
