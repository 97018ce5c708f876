#!/usr/bin/env python3
"""Makes the damaged ext2 volumes of the corruption runs and the IDE disks
that carry them.

  make_ext2_mutants.py OUTDIR DISKS

Three clean volumes come from mke2fs -d over one small tree (files of
several sizes through the indirect blocks, a sparse file into the double
indirect range with 1 KB blocks, directories of one and several blocks,
fast and slow symbolic links, a hard link): 384 KB with 1 KB blocks in two
groups, 256 KB with 2 KB blocks (for the random mutants only) and 256 KB
with 4 KB blocks. Each mutant is one of them damaged:

- named cases, each aimed at one structure (those named "fixed_..." once
  found a fault of the kernel): directory entries, block maps,
  sizes, link counts, loops, group descriptors, bitmaps, super block;
- random ones from a fixed seed, as many as fill the DISKS disks: 1 to 12 bit flips,
  random bytes or edge values in the metadata only (super block, group
  descriptors, the used part of the bitmaps, the inode records of live
  inodes, directory and indirect blocks), never the error-policy word.

Each disk (disk_0.img ... ) has a DOS table with logical partitions hda5, hda6,
... holding each of its mutants twice (hdaN read-only, hdaN+1 read-write
for t_ext2_walk). A mutant whose policy is "panic" has a disk of its own
(panic_1k.img, panic_4k.img), whose boot must end in the ext2 panic. OUTDIR/manifest.json
lists every disk, its mutants with their partitions and the SHA-256 of
each as made.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ext2_image  # noqa: E402
import mutant_runs  # noqa: E402

SEED = int(os.environ.get("EXT2_MUTANT_SEED", "20261227"))  # another seed explores further
PAIRS_PER_DISK = 12  # a disk has 63 minors; 12 keep a run well inside the launcher's 10 s
ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000")
MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-r", "1", "-O", "none,filetype,sparse_super", "-I", "128",
          "-U", "6b1f5b1e-6f9e-4d7c-9a39-000000000004", "-E", "hash_seed=6b1f5b1e-6f9e-4d7c-9a39-000000000005"]
VOLUMES = {"1k": (1024, 384, ["-g", "256", "-N", "96"]), "2k": (2048, 256, ["-N", "96"]),
           "4k": (4096, 256, ["-N", "96"])}
SLOW_TARGET = "sub/" + "./" * 35 + "inner.txt"  # 83 characters: a slow link


def tree(root):
    os.makedirs(os.path.join(root, "sub", "deeper", "empty"))
    os.makedirs(os.path.join(root, "many"))

    def put(path, data):
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)

    put("hello.txt", b"hello from the host\n")
    put("five.bin", bytes((i * 3 + 1) & 0xFF for i in range(5000)))
    put("ind.bin", bytes((i * 5 + (i >> 8)) & 0xFF for i in range(14 * 1024 + 300)))
    with open(os.path.join(root, "big.bin"), "wb") as f:  # sparse: blocks 0-1, 13, 290-291 (1 KB)
        for off, n in ((0, 2048), (13 * 1024, 1024), (290 * 1024, 1500)):
            f.seek(off)
            f.write(bytes(((off + i) * 7 + 3) & 0xFF or 1 for i in range(n)))
    put("sub/inner.txt", b"inner\n")
    put("sub/deeper/leaf.txt", b"a leaf\n" * 30)
    for i in range(45):
        put("many/entry-with-a-rather-long-name-%02d" % i, b"m%d\n" % i if i % 5 == 0 else b"")
    os.symlink("hello.txt", os.path.join(root, "fast"))
    os.symlink(SLOW_TARGET, os.path.join(root, "slow"))
    os.symlink("sub", os.path.join(root, "subl"))
    os.link(os.path.join(root, "hello.txt"), os.path.join(root, "sub", "hard"))
    for d, dirs, files in os.walk(root):  # fixed times: the same tree gives the same volumes
        for n in dirs + files:
            os.utime(os.path.join(d, n), (1700000000, 1700000000), follow_symlinks=False)


def make_base(work, tag):
    block, kb, extra = VOLUMES[tag]
    img = os.path.join(work, "base_%s.img" % tag)
    with open(img, "wb") as f:
        f.truncate(kb * 1024)
    subprocess.run(MKE2FS + ["-b", str(block)] + extra + ["-d", os.path.join(work, "root"), img, "%dk" % kb],
                   env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(img, "rb") as f:
        return bytearray(f.read())


# ---- Named mutants: (name, base, fn(volume) -> None, policy) ----

def put16(v, off, x):
    v.data[off:off + 2] = struct.pack("<H", x & 0xFFFF)


def put32(v, off, x):
    v.data[off:off + 4] = struct.pack("<I", x & 0xFFFFFFFF)


def entry(v, path, name):
    """Offset of the directory entry `name` in directory `path`."""
    for off, ino, rec, nlen, n in v.dir_entries(v.lookup(path)):
        if n == name.encode():
            return off
    raise KeyError(path + "/" + name)


def entry_at(v, path, index):
    return list(v.dir_entries(v.lookup(path)))[index][0]


def slot(v, path, i):
    """Offset of block-array word i of the inode at path."""
    return v.inode_offset(v.lookup(path)) + 40 + 4 * i


def ind_block(v, path, level=12):
    return v.inode(v.lookup(path))["block"][level]


def named_cases():
    c = []

    def case(name, fn, bases=("1k", "4k"), policy="continue"):
        for b in bases:
            c.append((name + "_" + b, b, fn, policy))

    case("reclen_zero", lambda v: put16(v, entry_at(v, "/many", 3) + 4, 0))
    case("reclen_odd", lambda v: put16(v, entry(v, "/", "five.bin") + 4, 18))
    case("reclen_past_block", lambda v: put16(v, entry_at(v, "/", -1) + 4,
                                            struct.unpack_from("<H", v.data, entry_at(v, "/", -1) + 4)[0] + 8))
    case("reclen_small_for_name", lambda v: put16(v, entry(v, "/sub", "inner.txt") + 4, 12))
    case("namelen_past_record", lambda v: v.data.__setitem__(entry(v, "/sub", "inner.txt") + 6, 255))
    case("namelen_past_block", lambda v: v.data.__setitem__(entry_at(v, "/many", -1) + 6, 250))
    case("entry_inode_out_of_bounds", lambda v: put32(v, entry(v, "/", "hello.txt"), 100000))
    case("entry_inode_reserved", lambda v: put32(v, entry(v, "/", "hello.txt"), 7))
    case("entry_inode_zero_first", lambda v: put32(v, v.block_offset(v.dir_blocks(v.lookup("/sub"))[0]), 0))
    case("dir_contains_itself", lambda v: put32(v, entry(v, "/sub", "deeper"), v.lookup("/sub")))
    case("root_contains_itself", lambda v: put32(v, entry(v, "/", "sub"), 2))
    case("dotdot_is_self", lambda v: put32(v, entry(v, "/sub/deeper", ".."), v.lookup("/sub/deeper")))
    case("dot_is_parent", lambda v: put32(v, entry(v, "/sub", "."), 2))
    case("file_type_lies", lambda v: v.data.__setitem__(entry(v, "/", "five.bin") + 7, 2))
    case("block_past_end", lambda v: put32(v, slot(v, "/five.bin", 1), v.blocks_count + 10))
    case("ind_slot_past_end", lambda v: put32(v, slot(v, "/ind.bin", 12), v.blocks_count))
    case("dind_slot_all_ones", lambda v: put32(v, slot(v, "/big.bin", 13), 0xFFFFFFFF), bases=("1k",))
    case("ind_entry_past_end", lambda v: put32(v, v.block_offset(ind_block(v, "/ind.bin")) + 4, v.blocks_count + 1),
         bases=("1k",))
    case("block_is_super_block", lambda v: put32(v, slot(v, "/five.bin", 0), v.first_data_block or 1))
    case("dir_block_is_super_block", lambda v: put32(v, slot(v, "/sub", 0), v.first_data_block or 1))
    case("dir_block_in_inode_table", lambda v: put32(v, slot(v, "/many", 1), v.group(0)["inode_table"] + 1),
         bases=("1k",))
    case("ind_slot_is_super_block", lambda v: put32(v, slot(v, "/ind.bin", 12), v.first_data_block or 1),
         bases=("1k",))
    case("ind_slot_is_bitmap", lambda v: put32(v, slot(v, "/ind.bin", 12), v.group(0)["block_bitmap"]), bases=("1k",))
    case("ind_loops_to_itself", lambda v: put32(v, v.block_offset(ind_block(v, "/ind.bin")), ind_block(v, "/ind.bin")),
         bases=("1k",))
    case("dind_loops_to_itself", lambda v: put32(v, v.block_offset(ind_block(v, "/big.bin", 13)),
                                                 ind_block(v, "/big.bin", 13)), bases=("1k",))
    case("ind_shared_by_two_files", lambda v: put32(v, slot(v, "/ind.bin", 12), ind_block(v, "/big.bin")),
         bases=("1k",))
    case("tind_is_dir_block", lambda v: (put32(v, slot(v, "/five.bin", 14), v.dir_blocks(2)[0]),
                                         put32(v, v.inode_offset(v.lookup("/five.bin")) + 4, 0x7FFFFFF0)))
    case("tind_is_other_files_dind", lambda v: put32(v, slot(v, "/five.bin", 14), ind_block(v, "/big.bin", 13)),
         bases=("1k",))
    case("dind_is_other_files_ind", lambda v: put32(v, slot(v, "/five.bin", 13), ind_block(v, "/ind.bin", 12)))
    case("size_huge", lambda v: put32(v, v.inode_offset(v.lookup("/five.bin")) + 4, 0xFFFFFFF0))
    case("size_high_word", lambda v: put32(v, v.inode_offset(v.lookup("/big.bin")) + 108, 1))
    case("fixed_dir_size_huge", lambda v: put32(v, v.inode_offset(v.lookup("/many")) + 4, 0x7FFFFC00))
    case("dir_size_odd", lambda v: put32(v, v.inode_offset(v.lookup("/sub")) + 4, 1000))
    case("dir_size_zero", lambda v: put32(v, v.inode_offset(v.lookup("/sub/deeper")) + 4, 0))
    case("dir_hole", lambda v: put32(v, slot(v, "/many", 0), 0), bases=("1k",))
    case("root_size_zero", lambda v: put32(v, v.inode_offset(2) + 4, 0))
    case("root_is_file", lambda v: put16(v, v.inode_offset(2), 0x81A4))
    case("fixed_root_links_zero", lambda v: (put16(v, v.inode_offset(2) + 26, 0),
                                             put32(v, v.inode_offset(2) + 40 + 40, 2048)))
    case("root_deleted", lambda v: (put16(v, v.inode_offset(2) + 26, 0), put32(v, v.inode_offset(2) + 20, 1)))
    case("links_zero_file", lambda v: put16(v, v.inode_offset(v.lookup("/sub/inner.txt")) + 26, 0))
    case("fixed_links_zero_read_only", lambda v: put16(v, v.inode_offset(
        v.lookup("/many/entry-with-a-rather-long-name-01")) + 26, 0))
    case("links_zero_dir", lambda v: put16(v, v.inode_offset(v.lookup("/sub/deeper")) + 26, 0))
    case("links_zero_deleted", lambda v: (put16(v, v.inode_offset(v.lookup("/five.bin")) + 26, 0),
                                          put32(v, v.inode_offset(v.lookup("/five.bin")) + 20, 1)))
    case("fast_link_size_long", lambda v: put32(v, v.inode_offset(v.lookup("/fast")) + 4, 200))
    case("slow_link_size_huge", lambda v: put32(v, v.inode_offset(v.lookup("/slow")) + 4, 0x10000))
    case("slow_link_hole", lambda v: put32(v, slot(v, "/slow", 0), 0))
    case("slow_link_past_end", lambda v: put32(v, slot(v, "/slow", 0), v.blocks_count + 3))
    case("mode_zero_live", lambda v: put16(v, v.inode_offset(v.lookup("/hello.txt")), 0))
    case("mode_bad_type", lambda v: put16(v, v.inode_offset(v.lookup("/hello.txt")), 0xF1A4))
    case("gdt_bitmap_in_inode_table", lambda v: put32(v, v.gdt_offset(0), v.group(0)["inode_table"] + 1))
    case("gdt_bitmaps_same", lambda v: put32(v, v.gdt_offset(0) + 4, v.group(0)["block_bitmap"]))
    case("fixed_gdt_bitmap_on_descriptors", lambda v: put32(v, v.gdt_offset(0), v.first_data_block + 1))
    case("gdt_table_is_super_block", lambda v: put32(v, v.gdt_offset(0) + 8, v.first_data_block))
    case("gdt_free_counts_huge", lambda v: (put16(v, v.gdt_offset(0) + 12, 0xFFFF), put16(v, v.gdt_offset(0) + 14,
                                                                                          0xFFFF)))
    case("block_bitmap_full", lambda v: v.fill_bitmap(v.group(0)["block_bitmap"], 0xFF))
    case("inode_bitmap_full", lambda v: v.fill_bitmap(v.group(0)["inode_bitmap"], 0xFF))
    case("fixed_inode_bitmap_live_bit_clear", lambda v: v.data.__setitem__(
        v.block_offset(v.group(0)["inode_bitmap"]) + 2, 0))  # inodes 17-24: /many and its first names
    case("inode_bitmap_empty", lambda v: v.fill_bitmap(v.group(0)["inode_bitmap"], 0x00))
    case("fixed_block_bitmap_empty", lambda v: v.fill_bitmap(v.group(0)["block_bitmap"], 0x00))
    case("fixed_backup_super_block_free", lambda v: v.data.__setitem__(v.block_offset(v.group(1)["block_bitmap"]), 0),
         bases=("1k",))
    case("sb_free_counts_zero", lambda v: (put32(v, 1024 + 12, 0), put32(v, 1024 + 16, 0)))
    case("sb_free_counts_huge", lambda v: (put32(v, 1024 + 12, 0xFFFFFFF0), put32(v, 1024 + 16, 0xFFFFFFF0)))
    case("sb_inodes_count_big", lambda v: put32(v, 1024 + 0, 100000))
    case("sb_inodes_count_small", lambda v: put32(v, 1024 + 0, 12))
    case("sb_blocks_count_small", lambda v: put32(v, 1024 + 4, v.blocks_count // 3))
    case("sb_blocks_count_huge", lambda v: put32(v, 1024 + 4, 0xFFFFFFFF))
    case("sb_first_data_block_big", lambda v: put32(v, 1024 + 20, v.blocks_count - 2))
    case("sb_log_block_size_huge", lambda v: put32(v, 1024 + 24, 0xFFFFFFF0))
    case("sb_log_frag_size_other", lambda v: put32(v, 1024 + 28, 1))
    case("sb_blocks_per_group_zero", lambda v: put32(v, 1024 + 32, 0))
    case("sb_blocks_per_group_small", lambda v: (put32(v, 1024 + 32, 8), put32(v, 1024 + 36, 8)))
    case("sb_inodes_per_group_zero", lambda v: put32(v, 1024 + 40, 0))
    case("sb_inodes_per_group_odd", lambda v: put32(v, 1024 + 40, 7))
    case("sb_first_ino_zero", lambda v: put32(v, 1024 + 84, 0))
    case("sb_first_ino_huge", lambda v: put32(v, 1024 + 84, 0xFFFFFFFF))
    case("sb_inode_size_other", lambda v: put16(v, 1024 + 88, 256))
    case("fixed_dir_prealloc_blocks", lambda v: (v.data.__setitem__(1024 + 204, 255), v.data.__setitem__(1024 + 205, 255),
                                        put32(v, 1024 + 92, 1)))
    case("sb_max_mount_count", lambda v: (put16(v, 1024 + 52, 0xFFFF), put16(v, 1024 + 54, 0x7FFF)))
    case("policy_remount_ro", lambda v: (put16(v, 1024 + 60, 2), put16(v, entry_at(v, "/many", 3) + 4, 0)))
    case("policy_unknown", lambda v: (put16(v, 1024 + 60, 0x1234), put32(v, slot(v, "/five.bin", 1),
                                                                             v.blocks_count + 10)))
    case("policy_panic", lambda v: (put16(v, 1024 + 60, 3), put32(v, slot(v, "/five.bin", 1), v.blocks_count + 10)),
         policy="panic")
    return c


# ---- Random mutants ----

EDGE16 = [0, 1, 0xFFFF, 0x7FFF, 0x8000, 12, 8]
EDGE32 = [0, 1, 2, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000]


def regions(v):
    """(weight, first byte, length, is_super_block) of each metadata structure."""
    r = [(2, 1024, 204, True), (2, v.gdt_offset(0), 32 * v.groups_count, False)]
    for g in range(v.groups_count):
        d = v.group(g)
        if v.in_volume(d["block_bitmap"]):
            r.append((1, v.block_offset(d["block_bitmap"]), (v.blocks_per_group + 7) // 8, False))
        if v.in_volume(d["inode_bitmap"]):
            r.append((1, v.block_offset(d["inode_bitmap"]), (v.inodes_per_group + 7) // 8, False))
    for ino in v.live_inodes():
        r.append((2, v.inode_offset(ino), 128, False))
        node = v.inode(ino)
        if node["type"] == 4:
            for b in v.dir_blocks(ino):
                r.append((3, v.block_offset(b), v.block_size, False))
        for b in v.indirect_blocks(ino):
            r.append((2, v.block_offset(b), v.block_size, False))
    return r


def mutate_random(v, rng, regs):
    """Damages v (a copy of a base, whose regions are regs)."""
    weights = [w for w, _, _, _ in regs]
    for _ in range(rng.choice((1, 1, 2, 3, 3, 4, 5, 6, 8, 12))):
        _, first, n, is_sb = rng.choices(regs, weights)[0]
        for _ in range(8):
            off = first + rng.randrange(n)
            if not (is_sb and 1024 + 56 <= off < 1024 + 62):  # the magic, state and policy stay
                break
        else:
            continue
        kind = rng.random()
        if kind < 0.5:
            v.data[off] ^= 1 << rng.randrange(8)
        elif kind < 0.7:
            v.data[off] = rng.randrange(256)
        elif kind < 0.85:
            a = off & ~1
            if not (is_sb and 1024 + 56 <= a < 1024 + 62):
                put16(v, a, rng.choice(EDGE16))
        else:
            a = off & ~3
            if not (is_sb and 1024 + 56 <= a < 1024 + 62):
                put32(v, a, rng.choice(EDGE32 + [v.blocks_count, v.blocks_count - 1, v.blocks_count + 1,
                                                 v.first_data_block, v.group(0)["inode_table"]]))


# ---- The mutants and their disks ----

def build(disks):
    """The mutants: a list of (name, base tag, bytes, policy)."""
    work = tempfile.mkdtemp(dir=mutant_runs.SCRATCH)  # mke2fs syncs what it wrote
    try:
        tree(os.path.join(work, "root"))
        bases = {t: make_base(work, t) for t in VOLUMES}
    finally:
        shutil.rmtree(work)
    mutants = []
    for name, tag, fn, policy in named_cases():
        v = ext2_image.Volume(bytearray(bases[tag]))
        fn(v)
        mutants.append((name, tag, v.data, policy))
    random_count = disks * PAIRS_PER_DISK - sum(1 for m in mutants if m[3] != "panic")
    if random_count < 0:
        sys.exit("%d disks hold fewer than the named cases" % disks)
    rng = random.Random(SEED)
    regs = {t: regions(ext2_image.Volume(bases[t])) for t in VOLUMES}  # each base's, found once
    for i in range(random_count):
        tag = ("1k", "2k", "1k", "4k")[i % 4]
        v = ext2_image.Volume(bytearray(bases[tag]))
        mutate_random(v, rng, regs[tag])
        mutants.append(("random_%03d_%s" % (i, tag), tag, v.data, "continue"))
    return bases, mutants


def main():
    out = sys.argv[1]
    disks = int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    bases, mutants = build(disks)
    rest = [m for m in mutants if m[3] != "panic"]
    groups = [("panic_" + m[1], [m], {"policy": "panic"}) for m in mutants if m[3] == "panic"]
    groups += [("disk_%d" % k, rest[k * PAIRS_PER_DISK:(k + 1) * PAIRS_PER_DISK], {"policy": "continue"})
               for k in range(disks)]
    for data in bases.values():  # the clean files' sums, for every judge
        v = ext2_image.Volume(data)
        for _, ino in v.tree():
            if v.inode(ino)["type"] == 8:
                mutant_runs.fnv(v.content(ino))
    mutant_runs.write_mutant_disks(out, bases, groups, 0x83)

if __name__ == "__main__":
    main()
