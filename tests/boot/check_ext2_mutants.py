#!/usr/bin/env python3
"""Boots the test image with one disk of damaged ext2 volumes
(make_ext2_mutants.py) and t_ext2_walk, and judges the run:

- the boot ends as it must: the program's pass and the closing line, or
  for a volume whose policy is "panic" the ext2 panic line (--exit-on-panic);
  never an oops, another panic, a hang or the instruction limit;
- every line of the kernel's own between the program's lines is an ext2
  report of a known form (or the remount notice), and every volume was
  mounted or refused and, once mounted, walked to its end and unmounted;
- the read-only copy of each volume is still byte for byte what was made,
  and every file it read whose path, records and blocks the damage did
  not touch read exactly as the clean volume holds it;
- on the read-write copy, the blocks of every file the program did not
  write, unlink or truncate (data and indirect blocks that are in use in the volume's own
  bitmap, owned by that file alone and outside the metadata) still hold
  what they held, and its inode record keeps its size and block map; so
  do the copies of the super block and descriptors in the other groups; a
  volume that e2fsck -fn found clean before is found clean after.

  check_ext2_mutants.py --emu EMU --kernel IMAGE --dir OUTDIR --disk NAME [--max-insns N]
"""
import functools
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ext2_image  # noqa: E402
import mutant_runs  # noqa: E402

PROGRAM = "t_ext2_walk"

# The reports the ext2 code makes: "function: message" after the device.
REPORTS = [
    "ext2_check_descriptors: Block bitmap for group %d not in group (block %lu)!",
    "ext2_check_descriptors: Inode bitmap for group %d not in group (block %lu)!",
    "ext2_check_descriptors: Inode table for group %d not in group (block %lu)!",
    "ext2_get_group_desc: block_group >= groups_count - block_group = %d, groups_count = %lu",
    "ext2_get_group_desc: Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
    "read_block_bitmap: Cannot read block bitmap - block_group = %d, block_bitmap = %lu",
    "read_inode_bitmap: Cannot read inode bitmap - block_group = %lu, inode_bitmap = %lu",
    "__load_block_bitmap: block_group != block_bitmap_number",
    "ext2_new_block: Allocating block in system zone - block = %u",
    "ext2_new_block: bit already set for block %d",
    "ext2_new_block: Free blocks count corrupted for block group %d",
    "ext2_new_block: block(%d) >= blocks count(%d) - block_group = %d, es == %p ",
    "ext2_free_blocks: Freeing blocks not in datazone - block = %lu, count = %lu",
    "ext2_free_blocks: Freeing blocks in system zones - Block = %lu, count = %lu",
    "ext2_free_blocks: bit already cleared for block %lu",
    "ext2_new_inode: Free inodes count corrupted in group %d",
    "ext2_new_inode: bit already set for inode %d",
    "ext2_new_inode: inode %lu in use but free in the bitmap",
    "ext2_new_inode: reserved inode or inode > inodes count - block_group = %d,inode=%d",
    "free_inode: reserved inode or nonexistent inode",
    "ext2_free_inode: bit already cleared for inode %lu",
    "%F: bad inode number: %lu",
    "%F: group >= groups count",
    "%F: Descriptor not loaded",
    "%F: unable to read inode block - inode=%lu, block=%lu",
    "ext2_read_inode: New inode has non-zero prealloc count!",
    "ext2_read_inode: directory #%lu size %lu past its blocks, read as %lu",
    "%F: block < 0",
    "%F: block > big",
    "ext2_get_block: block %u of inode %lu outside the volume's data",
    "%F: bad entry in directory #%lu: %R - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
    "ext2_readdir: directory #%lu contains a hole at offset %lu",
    "empty_dir: bad directory (dir #%lu) - no data block",
    "empty_dir: bad directory (dir #%lu) - no `.' or `..'",
    "ext2_unlink: Deleting nonexistent file (%lu), %d",
    "ext2_rmdir: empty directory has nlink!=2 (%d)",
    "%F: Read failure, inode=%ld, block=%d",
]
ENTRY_REASONS = ["rec_len is smaller than minimal", "rec_len % 4 != 0", "rec_len is too small for name_len",
                 "directory entry across blocks", "inode out of bounds"]
# The mount's own lines, the file-type notice of a device node's set-up, the
# allocator's refusal of a descriptor array for a group count past all
# memory, and the block layer's refusal of a block past the partition's end.
MOUNT_LINES = [
    "EXT2-fs warning: revision level too high, forcing read/only mode",
    "EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended",
    "EXT2-fs warning: mounting fs with errors, running e2fsck is recommended",
    "EXT2-fs warning: maximal mount count reached, running e2fsck is recommended",
    "EXT2-fs warning: checktime reached, running e2fsck is recommended",
    "EXT2-fs: #blocks per group too big: %lu",
    "EXT2-fs: #fragments per group too big: %lu",
    "EXT2-fs: #inodes per group too big: %lu",
    "EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features.",
    "EXT2-fs: %s: couldn't mount because of unsupported optional features.",
    "EXT2-fs: Couldn't read superblock on 2nd try.",
    "EXT2-fs: Magic mismatch, very weird !",
    "EXT2-fs: blocksize too small for device.",
    "EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)",
    "EXT2-fs: get root inode failed",
    "EXT2-fs: group descriptors corrupted !",
    "EXT2-fs: not enough memory",
    "EXT2-fs: unable to read group descriptors",
    "EXT2-fs: unable to read superblock",
    "EXT2-fs: unsupported inode size: %d",
    "EXT2-fs: corrupt super block: %R",
    "VFS: Can't find an ext2 filesystem on dev %s.",
    "VFS: Unsupported blocksize on dev %s.",
    "Remounting filesystem read-only",
    "init_special_inode: bogus imode (%o)",
    "kmalloc: Size (%d) too large",
    "attempt to access beyond end of device",
    "%s: rw=%d, want=%d, limit=%d",
]
FORBIDDEN = re.compile(r"Oops|Kernel panic|Unable to handle|BUG|kernel BUG|Exception at|stack overflow|"
                       r"ran past|bytes lost\]|Kernel stack|unexpected interrupt|lost interrupt", re.I)


def to_regex(fmt):
    out = ""
    for part in re.split(r"(%[-0-9]*l?[dusxopFR]|%s)", fmt):
        if part in ("%F",):
            out += r"[A-Za-z_0-9]+"
        elif part == "%R":
            out += ".+"
        elif part == "%s":
            out += r".+"
        elif part.startswith("%"):
            out += r"-?(0x)?[0-9a-fA-F]+"
        else:
            out += re.escape(part)
    return out


@functools.cache
def kernel_line_res():
    """The reports' and the mount lines' patterns (compiled while the walk runs)."""
    report = re.compile(r"^EXT2-fs (error|warning|panic) \(device [^)]+\)+: (%s)$" %
                        "|".join("(?:%s)" % to_regex(f) for f in REPORTS))
    mount = re.compile("^(%s)$" % "|".join("(?:%s)" % to_regex(f) for f in MOUNT_LINES))
    return report, mount


def e2fsck_clean(data):
    return mutant_runs.checker_clean(["e2fsck", "-fn"], data)


def protected_by_file(v):
    """For each file the walk may leave alone, (its blocks that count, whether
    all its blocks count): the blocks in use in the bitmap, outside the
    metadata and named by no other inode's tree."""
    owners, blocks_of = {}, {}
    # a live record is the file's whatever the inode bitmap says (a new
    # inode must not take it over); its blocks count only where the block
    # bitmap has them in use
    for ino in v.live_inodes(by_bitmap=False):
        node = v.inode(ino)
        data, meta = v.map(ino)
        bs = list(data.values()) + meta
        if node["type"] in (8, 10) or node["type"] == 4:
            blocks_of[ino] = (node["type"], bs)
        # the owners: all that the tree names (a truncation walks it whole)
        for b in set(bs) | v.tree_blocks(ino):
            owners.setdefault(b, set()).add(ino)
    system = v.system_blocks()
    reachable = {ino for _, ino in v.tree()}
    out = {}
    for ino, (kind, bs) in blocks_of.items():
        if kind == 4 or ino not in reachable:
            continue
        ok = [b for b in bs if v.in_volume(b) and b not in system and v.block_in_use(b) and len(owners[b]) == 1]
        out[ino] = (ok, len(ok) == len(bs))
    return out


def protected(by_file, gone=()):
    """(blocks, inodes) of the files the walk did not write (gone: those it unlinked or truncated)."""
    keep_blocks, keep_inodes = set(), []
    for ino, (ok, whole) in by_file.items():
        if ino in gone:
            continue
        keep_blocks.update(ok)
        if whole:
            keep_inodes.append(ino)
    return keep_blocks, keep_inodes


class CleanFiles:
    """What the clean volume says of a path, found once for all the mutants
    made from it: the byte ranges of every inode record and block on the
    way (the path's inodes and their blocks), and for a regular file its
    size, length and checksum."""

    def __init__(self, data):
        self.data = data
        self.v = ext2_image.Volume(data)
        self.known = {}

    def warm(self):
        for path, _ in self.v.tree():
            self.expect(path)

    def expect(self, path):
        """(ranges, (size, bytes, crc)), or None for a path the clean
        volume does not hold as a regular file."""
        if path not in self.known:
            self.known[path] = self._expect(path)
        return self.known[path]

    def _expect(self, path):
        vb = self.v
        try:
            ino = vb.lookup(path)
        except KeyError:
            return None
        if vb.inode(ino)["type"] != 8:
            return None
        parts = [x for x in path.split("/") if x]
        chain = [vb.lookup("/" + "/".join(parts[:k])) if k else 2 for k in range(len(parts))] + [ino]
        bs, ranges = vb.block_size, []
        for c in chain:
            off = vb.inode_offset(c)
            ranges.append((off, off + 128))
            data, meta = vb.map(c)
            ranges += [(b * bs, (b + 1) * bs) for b in list(data.values()) + meta]
        want = vb.content(ino)
        return ranges, (vb.inode(ino)["size"], len(want), mutant_runs.fnv(want))


def judge_reads(m, clean, before, said_files, failures):
    """Files whose path, records and blocks the damage left as they were
    must read exactly as the clean volume holds them."""
    base, vb = clean.data, clean.v
    bs = vb.block_size
    # the super block and descriptors as made: the inodes and blocks are where
    # the clean volume has them
    if before[1024:2048] != base[1024:2048] or \
            before[(vb.first_data_block + 1) * bs:(vb.first_data_block + 2) * bs] != \
            base[(vb.first_data_block + 1) * bs:(vb.first_data_block + 2) * bs]:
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


class Before:
    """What the judge of a read-write copy needs of the volume as made."""

    def __init__(self, clean, before):
        self.v0 = ext2_image.Volume(before)
        self.by_file = protected_by_file(self.v0)
        # the geometry as made: the copies are where it puts them
        self.backups = self.v0.backup_blocks() if before[1024:2048] == clean.data[1024:2048] else set()
        self.clean, _ = e2fsck_clean(before)


def judge_volume(m, pre, after, gone, failures):
    name = m["name"]
    v0, v1 = pre.v0, ext2_image.Volume(after)
    blocks, inodes = protected(pre.by_file, gone)
    blocks = blocks | pre.backups
    changed = sorted(b for b in blocks if v0.block(b) != v1.block(b))
    if changed:
        failures.append("%s: the rw run changed blocks of files it did not write or of the super block's copies: %s"
                        % (name, changed[:12]))
    for ino in inodes:
        if not v1.inode(ino):
            failures.append("%s: the rw run moved the inode table away from #%d" % (name, ino))
            continue
        r0, r1 = v0.inode(ino)["record"], v1.inode(ino)["record"]
        # mode, size, links and the block map; the times may move
        if (r0[0:2], r0[4:8], r0[26:28], r0[40:100]) != (r1[0:2], r1[4:8], r1[26:28], r1[40:100]):
            failures.append("%s: the rw run changed the inode record of #%d it did not write" % (name, ino))
    if pre.clean:
        clean1, text = e2fsck_clean(after)
        if not clean1:
            failures.append("%s: clean before the rw run, damaged after:\n%s" % (name, text))


def main():
    a, disk, image = mutant_runs.disk_from_args()
    panic = disk["policy"] == "panic"
    failures = []
    with mutant_runs.Walk(a, image, PROGRAM, "make_ext2_mutants.py", image + ".log") as walk:
        # while it runs: all that depends on the volumes as made alone
        made = mutant_runs.read_volumes(image, disk["mutants"], "ro_start")
        kernel_line_res()
        cleans, befores = mutant_runs.as_made(a, disk["mutants"] if not panic else [], made, CleanFiles, Before,
                                              failures)
        p, out, err, reproduce, (ros, rws) = walk.finish(disk["mutants"])
    lines = out.splitlines()
    report_re, mount_re = kernel_line_res()

    want = 6 if panic else 0
    if p.returncode != want:
        failures.append("emulator exit status %d, expected %d: %s" % (p.returncode, want, err.strip()[-300:]))
    if panic:
        if not re.search(r"kernel panicked: EXT2-fs panic \(device [^)]+\)+: \S+: ", err):
            failures.append("no ext2 panic")
    elif not any(l == "ktest: %s ok" % PROGRAM for l in lines) or "1 passed, 0 failed" not in lines:
        failures.append("%s did not pass" % PROGRAM)

    # The kernel's lines while the program runs.
    prefix = PROGRAM + ": "
    started = False
    for l in lines:
        if l.startswith(prefix):
            started = True
            continue
        if FORBIDDEN.search(l) and not (panic and l.startswith("Kernel panic: EXT2-fs panic")):
            failures.append("kernel line: " + l)
        if not started or l.startswith("ktest: ") or l.startswith("user programs: ") or \
                re.fullmatch(r"\d+ passed, \d+ failed", l) or not l.strip() or \
                (panic and l.startswith("Kernel panic: EXT2-fs panic")):
            continue
        if not (report_re.match(l) or mount_re.match(l)):
            failures.append("unexpected kernel line: " + l)

    said = [l[len(prefix):] for l in lines if l.startswith(prefix)]
    mounts, ends = mutant_runs.mounts_and_ends(said)
    gone, volume = {}, None  # the inodes each rw walk unlinked or truncated
    files, reading = {}, None  # what each ro walk read: path, size, bytes, crc
    for s in said:
        v = re.match(r"vol hda(\d+) rw mount", s)
        if v or s.startswith("vol "):
            volume = int(v.group(1)) if v else None
        r = re.match(r"vol hda(\d+) ro mount 0$", s)
        if r or s.startswith("vol "):
            reading = int(r.group(1)) if r else None
        g = re.match(r"  gone \S+ (\d+)$", s)
        if g and volume is not None:
            gone.setdefault(volume, set()).add(int(g.group(1)))
        f = re.match(r"  f /fzm(/\S*) (\d+) (\d+) ([0-9a-f]{8})$", s)
        if f and reading is not None:
            files.setdefault(reading, []).append((f.group(1), int(f.group(2)), int(f.group(3)), int(f.group(4), 16)))
    read_checked = 0
    for m, before, ro, rw in zip(disk["mutants"], made, ros, rws):
        if ro != before:  # before: as made, by its SHA-256
            failures.append("%s: the read-only mount changed the volume" % m["name"])
            continue
        verdict = []
        for minor, mode in ((m["ro"], "ro"), (m["rw"], "rw")):
            if (minor, mode) not in mounts:
                if not panic:
                    failures.append("%s: no %s mount of hda%d" % (m["name"], mode, minor))
                continue
            r = mounts[minor, mode]
            verdict.append("%s %d" % (mode, r))
            if r == 0 and not panic:
                end = ends.get((minor, mode))
                if not end or not end.endswith(" umount 0"):
                    failures.append("%s: the %s walk of hda%d did not end with its unmount" % (m["name"], mode, minor))
                else:
                    verdict.append(end)
        if m["name"] in befores:
            judge_volume(m, befores[m["name"]], rw, gone.get(m["rw"], set()), failures)
            read_checked += judge_reads(m, cleans[m["base"]], before, files.get(m["ro"], []), failures)
        print("%-36s %s" % (m["name"], "; ".join(verdict)))
    if not panic:
        walked = [s for s in said if s.startswith("walked ")]
        if walked != ["walked %d volumes" % len(disk["mutants"])]:
            failures.append("the walk reports %s for %d volumes" % (walked, len(disk["mutants"])))

    if not panic:
        print("files read back against the clean volume: %d" % read_checked)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print("kernel log: %s.log" % image)
        print(reproduce)
    print("ext2 mutants %s: %s" % (a.disk, "ok" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
