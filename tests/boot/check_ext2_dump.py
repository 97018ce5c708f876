#!/usr/bin/env python3
"""Judges an ext2 volume the test image wrote to its log (ext2_dump_unit in
tests/kernel/test_ext2.cpp): rebuilds it from the "e2dump TAG ..." lines,
runs e2fsck -fn on it (it must find nothing to fix) and reads its files
back with debugfs against what the kernel was asked to write (t_ext2.c for
the volumes "1k" and "4k", the nearly full volume's case for "full").

  check_ext2_dump.py LOG TAG WORKDIR
"""
import base64
import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from make_ext2_images import big_bytes, shifted_runs  # noqa: E402

STEM = "entry-with-a-rather-long-name-to-fill-directory-blocks-"


def pat(i):
    return (i * 13 + (i >> 10) + 1) & 0xFF


_PAT_RUN = bytes((i * 13 + 1) & 0xFF for i in range(1024))


def pattern(n, start=0):
    """pat(i) for i in start..start+n: 13 j + 1 + 13313 k at i = 1024 k + j."""
    return shifted_runs(_PAT_RUN, lambda k: 13313 * k, n, start)


def rebuild(log, tag, image):
    size = None
    data = None
    ended = False
    with open(log, errors="replace") as f:
        for line in f:
            if "bytes lost]" in line:
                sys.exit("the log lost bytes: " + line.strip())
            m = re.match(r"^e2dump (\S+) (\S+)(?: (\S+))?$", line.rstrip("\n"))
            if not m or m.group(1) != tag:
                continue
            if m.group(2) == "begin":
                size = int(m.group(3))
                data = bytearray(size)
            elif m.group(2) == "end":
                ended = True
            elif data is not None:
                sector = int(m.group(2))
                chunk = base64.b64decode(m.group(3))
                if len(chunk) != 512:
                    sys.exit("sector %d: %d bytes" % (sector, len(chunk)))
                data[sector * 512:sector * 512 + 512] = chunk
    if data is None or not ended:
        sys.exit("no complete dump of %s in %s" % (tag, log))
    with open(image, "wb") as f:
        f.write(data)


_answers = {}  # (image, command): its output, from read_ahead


def debugfs(image, cmd):
    if (image, cmd) in _answers:
        return _answers[image, cmd]
    r = subprocess.run(["debugfs", "-R", cmd, image], capture_output=True)
    return r.stdout


def read_ahead(image, cmds):
    """Runs cmds in one debugfs, for debugfs() to answer from (a run of its
    own for each costs more than the reading). "cat PATH" becomes a dump to
    a file: a file's bytes could look like the next command's echo."""
    work = os.path.dirname(os.path.abspath(image))
    script, dumps = [], {}
    for i, c in enumerate(cmds):
        if c.startswith("cat "):
            dumps[c] = os.path.join(work, "%s.cat%d" % (os.path.basename(image), i))
            if os.path.exists(dumps[c]):
                os.unlink(dumps[c])
            script.append("dump %s %s" % (c[4:], dumps[c]))
        else:
            script.append(c)
    r = subprocess.run(["debugfs", "-f", "-", image], input="".join(c + "\n" for c in script).encode(),
                       capture_output=True)
    # each command's output follows its echo, "debugfs: COMMAND"
    outs = re.split(rb"^debugfs: [^\n]*\n", r.stdout, flags=re.M)[1:]
    if len(outs) != len(cmds):
        sys.exit("debugfs -f answered %d of %d commands: %s" % (len(outs), len(cmds), r.stderr.decode(errors="replace")))
    for c, out in zip(cmds, outs):
        if c in dumps:
            out = b""
            if os.path.exists(dumps[c]):
                with open(dumps[c], "rb") as f:
                    out = f.read()
                os.unlink(dumps[c])
        _answers[image, c] = out


failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)


def names(image, path):
    out = debugfs(image, "ls -p " + path).decode(errors="replace")
    found = set()
    for line in out.splitlines():
        parts = line.split("/")
        if len(parts) >= 7 and parts[1].strip() not in ("", "0"):
            found.add(parts[5])
    return found


def file_blocks(image, path):
    """The data blocks of a file as {logical block: physical block} (debugfs stat)."""
    out = debugfs(image, "stat " + path).decode(errors="replace")
    found = {}
    for m in re.finditer(r"\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?", out.split("BLOCKS:", 1)[-1]):
        first, last, phys = int(m.group(1)), int(m.group(2) or m.group(1)), int(m.group(3))
        for i in range(first, last + 1):
            found[i] = phys + i - first
    return found


def file_size(image, path):
    m = re.search(r"Size: (\d+)", debugfs(image, "stat " + path).decode(errors="replace"))
    return int(m.group(1)) if m else -1


def sparse_holds(image, path, bs, size, runs, only_those_blocks=True):
    """A file of that size whose bytes are the (offset, length) runs of
    pattern, every other byte zero, and (only_those_blocks) whose only data
    blocks are the runs'; read block by block from the image, so files far
    larger than their data are cheap."""
    want = {}
    for off, n in runs:
        for i in range(off, off + n):
            want.setdefault(i // bs, bytearray(bs))[i % bs] = pat(i)
    blocks = file_blocks(image, path)
    if file_size(image, path) != size or (only_those_blocks and set(blocks) != set(want)):
        return False
    with open(image, "rb") as f:
        for lblk in set(want) | set(blocks):
            data = bytes(bs)
            if lblk in blocks:
                f.seek(blocks[lblk] * bs)
                data = f.read(bs)
            end = min(bs, size - lblk * bs)
            if data[:end] != bytes(want.get(lblk, bs))[:end]:
                return False
    return True


def dumped_hash(image, path):
    """The SHA-256 of a file as debugfs reads it."""
    return hashlib.sha256(debugfs(image, "cat " + path)).hexdigest()


def check_volume(image, bs, roomy=False, top_extra=frozenset()):
    """What t_ext2 left on a volume of bs-byte blocks; roomy for the volumes
    it was given as arguments (dense files through the double range, the
    straddling writes, the file past 4 MB); top_extra: other names at the
    top (a root volume's)."""
    p = bs // 4
    bench = bs == 1024 and not roomy
    read_ahead(image, ["cat " + f for f in ("/big.bin", "/hello.txt", "/w/dense", "/w/trunc", "/w/empty", "/w/renamed",
                                            "/linked", "/w/victim", "/w/full/x", "/w/sl60", "/many/" + STEM + "079")]
               + ["stat " + f for f in ("/w/fl59", "/w/sl60", "/linked")]
               + ["ls -p " + d for d in ("/w", "/", "/moved", "/many") + (("/bench",) if bench else ())]
               + ["stat /w/sparse"] + (["stat /w/straddle", "cat /w/huge"] if roomy else []))
    cat = lambda path: debugfs(image, "cat " + path)
    expect("big.bin unchanged", cat("/big.bin") == big_bytes(300000))
    expect("hello.txt unchanged", cat("/hello.txt") == b"hello from the host\n")
    dense = ((12 + p + 20) if bs == 1024 or roomy else (12 + 30)) * bs + 123
    expect("/w/dense", dumped_hash(image, "/w/dense") == hashlib.sha256(pattern(dense)).hexdigest())
    marks = [11 * bs, 12 * bs, (12 + p) * bs, (12 + p + p * p) * bs][: 4 if bs <= 2048 else 3]
    if roomy:
        expect("/w/sparse", sparse_holds(image, "/w/sparse", bs, marks[-1] + 1, [(m, 1) for m in marks]))
        expect("/w/straddle", sparse_holds(image, "/w/straddle", bs, marks[-1] + 100,
                                           [(m - 100, 200) for m in marks[1:]]))
        huge = 4 * 1048576 + 300000 + 77
        expect("/w/huge", dumped_hash(image, "/w/huge") == hashlib.sha256(pattern(huge)).hexdigest())
    else:
        expect("/w/sparse", sparse_holds(image, "/w/sparse", bs, marks[-1] + 1, [(m, 1) for m in marks], False))
    expect("/w/trunc", cat("/w/trunc") == pattern(5000) + bytes(100000 - 5000))
    expect("/w/empty", cat("/w/empty") == b"")
    expect("/w/renamed", cat("/w/renamed") == b"small file\n")
    expect("/linked", cat("/linked") == b"small file\n")
    expect("/w/victim", cat("/w/victim") == b"replacement\n")
    expect("/w/full/x", cat("/w/full/x") == b"x\n")
    stat59 = debugfs(image, "stat /w/fl59").decode(errors="replace")
    expect("/w/fl59 fast", 'Fast link dest: "12345678901234567890123456789012345678901234567890123456789"' in stat59)
    stat60 = debugfs(image, "stat /w/sl60").decode(errors="replace")
    expect("/w/sl60 slow", "Fast link dest" not in stat60 and "Size: 60" in stat60)
    expect("/w/sl60 text", cat("/w/sl60")[:60] == b"123456789012345678901234567890123456789012345678901234567890")
    expect("/linked has 2 links", "Links: 2" in debugfs(image, "stat /linked").decode(errors="replace"))
    w_names = {".", "..", "dense", "sparse", "trunc", "empty", "renamed", "victim", "fl", "fl59", "sl60", "full"}
    if roomy:
        w_names |= {"straddle", "huge"}
    expect("names of /w", names(image, "/w") == w_names)
    top = {".", "..", "lost+found", "hello.txt", "big.bin", "sub", "fast", "slow", "w", "linked", "moved", "many"}
    top |= set(top_extra)
    if bench:
        top.add("bench")
        expect("names of /bench", names(image, "/bench") == {".", ".."} | {"f%04d" % i for i in range(1000)})
    expect("names of /", names(image, "/") == top)
    expect("/moved/inside", names(image, "/moved") == {".", "..", "inside"})
    many = names(image, "/many")
    expect("names of /many", many == {".", "..", "reused"} |
           {STEM + "%03d" % i for i in range(1, 80, 2)})
    expect("/many/...079", cat("/many/" + STEM + "079") == (STEM + "079").encode())


def check_faults(image, bs):
    """What t_ext2_faults left in /faults: special files of size 0, sparse
    files past 2 GB on a volume that now says it holds large files, writes
    whose source faulted holding blocks for their size alone, pages written
    from their own mapping."""
    files = ("null", "zero", "ram15", "fifo", "large", "large32", "far", "write_fault", "writev_fault", "append_fault")
    read_ahead(image, ["ls -p /faults", "ls -p /faults/stress", "features"]
               + ["stat /faults/" + f for f in files]
               + ["cat /faults/" + f for f in ("hole_fault", "mapped_fault", "write_fault", "writev_fault", "append_fault",
                                               "map_shared", "map_private", "mapv_shared", "mapv_private")])
    expect("names of /faults", names(image, "/faults") == {
        ".", "..", "null", "zero", "ram15", "fifo", "large", "large32", "far", "write_fault", "writev_fault",
        "append_fault", "hole_fault", "mapped_fault", "map_shared", "map_private", "mapv_shared", "mapv_private", "stress"})
    # a hole filled by a faulting write: zeros, not a removed file's bytes
    expect("/faults/hole_fault", debugfs(image, "cat /faults/hole_fault") == bytes(8 * 4096))
    expect("/faults/mapped_fault", debugfs(image, "cat /faults/mapped_fault") == b"m" * 4096 + bytes(4096))
    expect("names of /faults/stress", names(image, "/faults/stress") == {".", "..", "a", "b", "c", "d"})
    for name in ("null", "zero", "ram15", "fifo"):
        expect("/faults/%s size 0" % name, file_size(image, "/faults/" + name) == 0)
    expect("/faults/large", file_size(image, "/faults/large") == 6 << 30 and not file_blocks(image, "/faults/large"))
    expect("/faults/large32", file_size(image, "/faults/large32") == 0xC0000000)
    # three bytes at 5 GB, one at the last offset the block tree maps
    last = 17247252479 if bs == 1024 else 4402345721855
    expect("/faults/far", file_size(image, "/faults/far") == last + 1 and
           sorted(file_blocks(image, "/faults/far")) == [(5 << 30) // bs, last // bs])
    features = debugfs(image, "features").decode(errors="replace")
    expect("large_file feature", "large_file" in features)
    for name, size in (("write_fault", 0), ("writev_fault", 947), ("append_fault", 4000)):
        expect("/faults/" + name, file_size(image, "/faults/" + name) == size and
               sorted(file_blocks(image, "/faults/" + name)) == list(range((size + bs - 1) // bs)))
        expect("/faults/%s bytes" % name, debugfs(image, "cat /faults/" + name) == b"a" * size)
    for name in ("map_shared", "map_private", "mapv_shared", "mapv_private"):
        expect("/faults/" + name, debugfs(image, "cat /faults/" + name) == bytes(8192))


def main():
    log, tag, work = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "ext2_%s.img" % tag)
    rebuild(log, tag, image)
    fsck = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
    if fsck.returncode != 0:
        print(fsck.stdout + fsck.stderr)
        sys.exit("e2fsck -fn found problems in %s (status %d)" % (tag, fsck.returncode))
    if tag == "full":
        expect("/more", debugfs(image, "cat /more") == b"f" * 11000)
        expect("/filler", debugfs(image, "cat /filler") == b"\xa5" * (96 * 1024))
        expect("names of /", names(image, "/") == {".", "..", "lost+found", "filler", "more"})
    else:
        bs = 1024 if tag == "1k" else 4096
        check_volume(image, bs, top_extra={"faults"})
        check_faults(image, bs)
    if failures:
        sys.exit("%s: wrong contents: %s" % (tag, ", ".join(failures)))
    print("%s: e2fsck clean, contents as written" % tag)


if __name__ == "__main__":
    main()
