#!/usr/bin/env python3
"""Boots the test image with one disk of damaged FAT volumes
(make_fat_mutants.py) and t_fat_walk, and judges the run:

- the boot ends with the program's pass and the closing line; never an
  oops, a kernel panic, a hang or the instruction limit (the FAT code's own
  "Filesystem panic", which sets the volume read-only, is a report);
- every line of the kernel's own while the program runs is a FAT report of
  a known form or the block layer's refusal of a sector past the end, and
  every volume was mounted or refused and, once mounted, walked to its end
  and unmounted;
- the read-only copy of each volume is still byte for byte what was made,
  and every file it read whose path (boot record, the directories' clusters
  and FAT entries) and chain the damage did not touch read exactly as the
  clean volume holds it;
- on the read-write copy, the clusters of every file the program did not
  write, unlink or truncate (a chain that ends where its size says, owned
  by that file alone) still hold what they held; a volume fsck.fat -n found
  clean before is found clean after.

  check_fat_mutants.py --emu EMU --kernel IMAGE --dir OUTDIR --disk NAME [--max-insns N]
"""
import functools
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import mutant_runs  # noqa: E402

PROGRAM = "t_fat_walk"

# The kernel's lines a damaged volume may bring (FAT reports, the mount's
# refusals, the block layer's end of device).
KNOWN = [
    r"Filesystem panic \(dev [0-9a-f:]+\)\.",
    r"  File system has been set read-only",
    r"  (Directory cluster chain loops|Cluster chain loops|File without EOF|FAT error|Odd directory size|"
    r"fat_free: cluster chain loops|fat_free: deleting beyond EOF|msdos_write_inode: unable to read i-node block|"
    r"[A-Za-z_ ]+: [A-Za-z ,']+)",
    r"Directory \d+: bad FAT",
    r"dev = [0-9a-f:]+, ino = -?\d+",
    r"bread in fat_access failed",
    r"2nd bread in fat_access failed",
    r"getblk failed",
    r"fat_free: skipped EOF",
    r"FAT bread failed( in fat_clusters_flush)?",
    r"fat_clusters_flush: Did not find valid FSINFO signature\. Found 0x[0-9a-f]+\.  offset=0x[0-9a-f]+",
    r"fat_read_super: Did not find valid FSINFO signature\. Found 0x[0-9a-f]+",
    r"fat_read_super: Bad fsinfo_offset",
    r"fatfs: bogus cluster size",
    r"\[MS-DOS FS Rel\. 12,FAT \d+,check=.,conv=.,uid=\d+,gid=\d+,umask=\d+(,bmap)?\]",
    r"\[me=0x[0-9a-f]+,cs=\d+,#f=\d+,fs=\d+,fl=-?\d+,ds=-?\d+,de=\d+,data=-?\d+,se=\d+,ts=-?\d+,ls=\d+,rc=-?\d+,"
    r"fc=\d+\]",
    r"Transaction block size = \d+",
    r"get root inode failed",
    r"VFS: Can't find a valid MSDOS filesystem on dev [0-9a-f:]+\.",
    r"Directory sread \(sector 0x[0-9a-f]+\) failed",
    r"vfat_rename: fs corrupted",
    r"file_cluster badly computed!!! -?\d+ <> \d+",
    r"attempt to access beyond end of device",
    r"ide0\(\d+,\d+\): rw=\d+, want=\d+, limit=\d+",
]
KNOWN_RE = re.compile("^(%s)$" % "|".join("(?:%s)" % k for k in KNOWN))
FORBIDDEN = re.compile(r"\bOops|Kernel panic|Unable to handle|BUG|Exception at|stack overflow|ran past|bytes lost\]|"
                       r"Kernel stack|unexpected interrupt|lost interrupt|FAT cache corruption", re.I)


def fsck_clean(data):
    return mutant_runs.checker_clean(["fsck.fat", "-n"], data, cpu_seconds=5)


def geometry_same(vb, before):
    return before[0:90] == vb.data[0:90]


def lookup(v, path):
    """(offset, raw, [directory start clusters on the way]) or None; names without case."""
    start, dirs = 0, [0]
    parts = [p for p in path.split("/") if p]
    for k, part in enumerate(parts):
        hit = None
        for off, raw, long in v.dir_entries(start):
            if part.lower() in ((long or "").lower(), v.short_name(raw).lower()):
                hit = (off, raw)
                break
        if not hit:
            return None
        if k + 1 < len(parts):
            start = v.start_of(hit[1])
            if not hit[1][11] & fat_image.ATTR_DIR or start in dirs:
                return None
            dirs.append(start)
    return hit[0], hit[1], dirs


class CleanFiles:
    """What the clean volume says of a path (names without case), found
    once for all the mutants made from it: the byte ranges of its entry,
    of its directories' pieces and FAT entries and of its chain's FAT
    entries, and for a file its size, length and checksum."""

    def __init__(self, data):
        self.v = fat_image.Volume(data)
        # the clean volume stays as it is: each directory read once for all the lookups
        self.v.dir_entries = functools.cache(self.v.dir_entries)
        self.known = {}

    def warm(self):
        for path, _, _ in self.v.tree():
            self.expect(path)

    def expect(self, path):
        """(ranges, (size, bytes, crc)), or None for a path the clean volume
        does not hold as a file."""
        key = path.lower()  # lookup's answer is the same for every case
        if key not in self.known:
            self.known[key] = self._expect(path)
        return self.known[key]

    def _expect(self, path):
        vb = self.v
        hit = lookup(vb, path)
        if not hit or hit[1][11] & fat_image.ATTR_DIR:
            return None
        off, raw, dirs = hit
        ranges = [(off, off + 32)]
        for d in dirs:  # the directories' pieces and FAT entries
            ranges += [(o, o + n) for o, n in vb.dir_regions(d)[0]]
            ranges += [vb.entry_range(c) for c in (vb.chain(d or vb.root_cluster)[0] if (d or vb.fat32) else [])]
        ranges += [vb.entry_range(c) for c in vb.chain(vb.start_of(raw))[0]]
        want = vb.content(raw)
        return ranges, (struct.unpack_from("<I", raw, 28)[0], len(want), mutant_runs.fnv(want))


def judge_reads(m, clean, before, said_files, failures):
    """Files whose path and chain the damage left as they were must read
    exactly as the clean volume holds them."""
    base = clean.v.data
    if not geometry_same(clean.v, before):
        return 0
    checked = 0
    for path, size, total, crc in said_files:
        e = clean.expect(path)
        if not e or any(before[x:y] != base[x:y] for x, y in e[0]):
            continue
        checked += 1
        if (size, total, crc) != e[1]:
            failures.append("%s: %s read as %d of %d bytes, crc %08x; the volume holds %d, crc %08x" %
                            ((m["name"], path, total, size, crc) + e[1][1:]))
    return checked


def protected_chains(v):
    """The files the walk may leave alone, as (path without case, chain):
    chains that end where the size says and that no other chain (of any
    entry the volume holds) reaches, in directories whose clusters are
    theirs alone (a directory cluster shared with a file is lost when that
    file is written)."""
    owners, files, dirs = {}, [], {"": v.chain(v.root_cluster)[0] if v.fat32 else []}
    for path, off, raw in v.tree():
        cs, end = v.chain(v.start_of(raw))
        for c in cs:
            owners.setdefault(c, set()).add(off)
        if raw[11] & fat_image.ATTR_DIR:
            dirs.setdefault(path.lower(), cs)
        else:
            files.append((path, off, raw, cs, end))
    for c in dirs[""]:
        owners.setdefault(c, set()).add(-1)
    out = []
    for path, off, raw, cs, end in files:
        size = struct.unpack_from("<I", raw, 28)[0]
        if end != "eof" or len(cs) != (size + v.cluster_size - 1) // v.cluster_size:
            continue
        parts = path.lower().split("/")[1:-1]
        way = [c for k in range(len(parts) + 1) for c in dirs.get("/".join([""] + parts[:k]), [None])]
        if None in way or any(len(owners[c]) != 1 for c in way):
            continue
        if all(len(owners[c]) == 1 for c in cs):
            out.append((path.lower(), cs))
    return out


def protected(chains, gone):
    """Clusters of the files the walk did not write (gone: those it unlinked, truncated or wrote)."""
    gone = {g.lower() for g in gone}
    keep = set()
    for path, cs in chains:
        if path not in gone:
            keep.update(cs)
    return keep


class Before:
    """What the judge of a read-write copy needs of the volume as made."""

    def __init__(self, clean, before):
        self.clean, _ = fsck_clean(before)
        self.geometry = geometry_same(clean.v, before)
        if self.geometry:
            self.v0 = fat_image.Volume(before)
            self.names = {p.lower() for p, _, _ in self.v0.tree()}
            self.chains = protected_chains(self.v0)


def judge_volume(m, pre, after, gone, failures, counts):
    name = m["name"]
    if pre.clean:
        counts["clean"] += 1
        clean1, text = fsck_clean(after)
        if not clean1:
            failures.append("%s: clean before the rw run, damaged after:\n%s" % (name, text))
    if not pre.geometry:
        return
    v0, v1 = pre.v0, fat_image.Volume(after)
    if any(g.lower() not in pre.names for g in gone):
        return  # the kernel wrote a file this reading of the damage does not see
    keep = protected(pre.chains, gone)
    counts["clusters"] += len(keep)
    changed = sorted(c for c in keep if v0.cluster(c) != v1.cluster(c))
    if changed:
        failures.append("%s: the rw run changed clusters of files it did not write: %s" % (name, changed[:12]))


def main():
    a, disk, image = mutant_runs.disk_from_args()
    failures = []
    with mutant_runs.Walk(a, image, PROGRAM, "make_fat_mutants.py", image + ".log") as walk:
        # while it runs: all that depends on the volumes as made alone
        made = mutant_runs.read_volumes(image, disk["mutants"], "ro_start")
        cleans, befores = mutant_runs.as_made(a, disk["mutants"], made, CleanFiles, Before, failures)
        p, out, err, reproduce, (ros, rws) = walk.finish(disk["mutants"])
    lines = out.splitlines()
    if p.returncode != 0:
        failures.append("emulator exit status %d: %s" % (p.returncode, err.strip()[-300:]))
    if not any(l == "ktest: %s ok" % PROGRAM for l in lines) or "1 passed, 0 failed" not in lines:
        failures.append("%s did not pass" % PROGRAM)
    insns = re.search(r"instructions\s+(\d+)", err)

    prefix = PROGRAM + ": "
    started = False
    for l in lines:
        if l.startswith(prefix):
            started = True
            continue
        if FORBIDDEN.search(l):
            failures.append("kernel line: " + l)
        if not started or l.startswith("ktest: ") or l.startswith("user programs: ") or \
                re.fullmatch(r"\d+ passed, \d+ failed", l) or not l.strip():
            continue
        if not KNOWN_RE.match(l):
            failures.append("unexpected kernel line: " + l)

    said = [l[len(prefix):] for l in lines if l.startswith(prefix)]
    # a file the walk made reads back as written, whatever the volume was
    failures += ["the walk: " + s.strip() for s in said if s.startswith("  read back ")]
    mounts, ends = mutant_runs.mounts_and_ends(said)
    gone, files, volume, reading = {}, {}, None, None
    for s in said:
        v = re.match(r"vol hda(\d+) rw mount", s)
        if v or s.startswith("vol "):
            volume = int(v.group(1)) if v else None
        r = re.match(r"vol hda(\d+) ro mount 0$", s)
        if r or s.startswith("vol "):
            reading = int(r.group(1)) if r else None
        g = re.match(r"  gone /ffm(/.*) \d+$", s)
        if g and volume is not None:
            gone.setdefault(volume, set()).add(g.group(1))
        f = re.match(r"  f /ffm(/.*) (\d+) (\d+) ([0-9a-f]{8})$", s)
        if f and reading is not None:
            files.setdefault(reading, []).append((f.group(1), int(f.group(2)), int(f.group(3)), int(f.group(4), 16)))
    read_checked, counts = 0, {"clean": 0, "clusters": 0}
    for m, before, ro, rw in zip(disk["mutants"], made, ros, rws):
        if ro != before:  # before: as made, by its SHA-256
            failures.append("%s: the read-only mount changed the volume" % m["name"])
            continue
        verdict = []
        for minor, mode in ((m["ro"], "ro"), (m["rw"], "rw")):
            if (minor, mode) not in mounts:
                failures.append("%s: no %s mount of hda%d" % (m["name"], mode, minor))
                continue
            r = mounts[minor, mode]
            verdict.append("%s %d" % (mode, r))
            if r == 0:
                end = ends.get((minor, mode))
                if not end or not end.endswith(" umount 0"):
                    failures.append("%s: the %s walk of hda%d did not end with its unmount" % (m["name"], mode, minor))
                else:
                    verdict.append(end)
        if m["name"] in befores:
            judge_volume(m, befores[m["name"]], rw, gone.get(m["rw"], set()), failures, counts)
            read_checked += judge_reads(m, cleans[m["base"]], before, files.get(m["ro"], []), failures)
        print("%-32s %s" % (m["name"], "; ".join(verdict)))
    walked = [s for s in said if s.startswith("walked ")]
    if walked != ["walked %d volumes" % len(disk["mutants"])]:
        failures.append("the walk reports %s for %d volumes" % (walked, len(disk["mutants"])))
    print("files read back against the clean volume: %d" % read_checked)
    print("clusters of unwritten files compared after the rw run: %d" % counts["clusters"])
    print("volumes fsck.fat found clean before the rw run (and must after): %d" % counts["clean"])
    if insns:
        print("emulated instructions: %s" % insns.group(1))
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print("kernel log: %s.log" % image)
        print(reproduce)
    print("fat mutants %s: %s" % (a.disk, "ok" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
