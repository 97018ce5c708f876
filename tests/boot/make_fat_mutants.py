#!/usr/bin/env python3
"""Makes the damaged FAT volumes of the FAT corruption runs and the IDE
disks that carry them.

  make_fat_mutants.py OUTDIR DISKS

Three clean volumes come from mkfs.fat, filled by mtools (mmd, mcopy) with
one small tree (long names, directories of one and several clusters, files
of several clusters, a deep path, an empty file and an empty directory):
FAT12 with 1 KB clusters, FAT16 and FAT32 with 512-byte clusters. Each
mutant is one of them damaged:

- named cases, each aimed at one structure (those named "fixed_..." once
  found a fault of the kernel): chain loops in a file and a directory,
  cross-linked chains, start clusters of 0, 1 and past the end, sizes past
  the chain, directory entries that point at their own directory, long-name
  slots out of order or with a wrong checksum, cluster counts that do not
  fit the FAT type, FATs of odd size, boot record and FSINFO fields;
- random ones from a fixed seed, as many as fill the DISKS disks: 1 to 12
  bit flips, random bytes or edge values in the metadata only (the boot
  record, FSINFO, both FAT copies, the root directory and the clusters of
  every directory, long-name slots among them).

Each disk (disk_0.img ...) has a DOS table with logical partitions hda5,
hda6, ... holding each of its mutants twice (hdaN read-only, hdaN+1
read-write for t_fat_walk). OUTDIR/manifest.json lists every disk, its
mutants with their partitions and the SHA-256 of each as made.
"""
import concurrent.futures
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_image  # noqa: E402
import mutant_runs  # noqa: E402
from make_fat_disk import content  # noqa: E402

SEED = int(os.environ.get("FAT_MUTANT_SEED", "20261228"))  # another seed explores further
PAIRS_PER_DISK = 14
# tag: (sectors, FAT width, sectors per cluster)
# (mtools takes a FAT32 volume for one only from 65525 clusters on: it is
# filled at that size and then cut down to F32_CLUSTERS)
VOLUMES = {"f12": (640, 12, 2), "f16": (4400, 16, 1), "f32": (68000, 32, 1)}
F32_CLUSTERS = 1800

DIRS = ["/dir1", "/dir1/sub dir", "/dir1/empty dir", "/Many Files", "/d1", "/d1/d2", "/d1/d2/d3", "/d1/d2/d3/d4",
        "/d1/d2/d3/d4/Fifth Level"]
FILES = [
    ("/readme.txt", 100),
    ("/Long File Name.text", 3000),
    ("/UPPER.TXT", 1),
    ("/MixedCase.Txt", 513),
    ("/big.bin", 20000),
    ("/dir1/sub dir/deep file with a long name.bin", 5000),
    ("/dir1/empty", 0),
    ("/d1/d2/d3/d4/Fifth Level/the deepest file.txt", 1100),
] + [("/Many Files/file number %02d.dat" % i, 50 + i * 7) for i in range(24)]


def make_base(work, tag):
    sectors, bits, spc = VOLUMES[tag]
    path = os.path.join(work, tag + ".img")
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    subprocess.run(["mkfs.fat", "-F", str(bits), "-s", str(spc), "-n", "FATFUZZ", "-i", "fa7f%04x" % bits,
                    "--invariant", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", MTOOLS_LOWER_CASE="0",
               SOURCE_DATE_EPOCH="1700000000")
    subprocess.run(["mmd", "-i", path] + ["::" + d for d in DIRS], check=True, env=env)
    src = os.path.join(work, tag + ".src")
    for name, size in FILES:
        with open(src, "wb") as f:
            f.write(content(size))
        os.utime(src, (1700000000, 1700000000))
        subprocess.run(["mcopy", "-m", "-i", path, "-D", "o", src, "::" + name], check=True, env=env)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if bits == 32:
        data = shrink_fat32(data)
    return data


def shrink_fat32(data):
    """The volume cut to its first F32_CLUSTERS clusters (mtools used the
    lowest ones); the FAT keeps its length, FSINFO counts what is left."""
    v = fat_image.Volume(data)
    if any(v.entry(c) for c in range(F32_CLUSTERS + 2, v.clusters + 2)):
        sys.exit("the FAT32 tree does not fit in %d clusters" % F32_CLUSTERS)
    total = v.data_start // 512 + F32_CLUSTERS * v.spc
    for boot in (0, struct.unpack_from("<H", data, 50)[0]):  # the boot record and its copy
        struct.pack_into("<I", data, boot * 512 + 32, total)
    data = data[:total * 512]
    v = fat_image.Volume(data)
    free = sum(1 for c in range(2, v.clusters + 2) if not v.entry(c))
    for info in (v.fsinfo, v.fsinfo + struct.unpack_from("<H", data, 50)[0]):
        struct.pack_into("<I", data, info * 512 + 488, free)
    return data


# ---- Named mutants: (name, base, fn(volume) -> None) ----

def put8(v, off, x):
    v.data[off] = x & 0xFF


def put16(v, off, x):
    v.data[off:off + 2] = struct.pack("<H", x & 0xFFFF)


def put32(v, off, x):
    v.data[off:off + 4] = struct.pack("<I", x & 0xFFFFFFFF)


def find(v, path):
    """(offset, raw entry) of the entry at path (names compared without case)."""
    for p, off, raw in v.tree():
        if p.lower() == path.lower():
            return off, raw
    raise KeyError(path)


def start(v, path):
    return v.start_of(find(v, path)[1])


def set_start(v, path, c):
    off, _ = find(v, path)
    put16(v, off + 26, c & 0xFFFF)
    put16(v, off + 20, c >> 16 if v.fat32 else 0)


def chain(v, path):
    return v.chain(start(v, path))[0]


def long_slots(v, path):
    """Offsets of the long-name slots of the entry at path, as stored (the
    slot of the name's end first); they may span two clusters."""
    off, _ = find(v, path)
    parent = path.rsplit("/", 1)[0]
    regions, _ = v.dir_regions(start(v, parent) if parent else 0)
    slots = [e for o, n in regions for e in range(o, o + n, 32)]
    i = slots.index(off) - 1
    out = []
    while i >= 0 and v.data[slots[i] + 11] == fat_image.ATTR_LONG:
        out.append(slots[i])
        if v.data[slots[i]] & 0x40:
            break
        i -= 1
    if not out:
        raise KeyError("no long name: " + path)
    return list(reversed(out))


def swap_slots(v, path):
    s = long_slots(v, path)
    a, b = s[0], s[1]
    v.data[a:a + 32], v.data[b:b + 32] = v.data[b:b + 32], v.data[a:a + 32]


def dir_cluster_entry(v, path, index):
    """Offset of the index-th 32-byte slot of the directory at path."""
    regions, _ = v.dir_regions(start(v, path))
    return regions[0][0] + 32 * index


def named_cases():
    c = []

    turn = [0]

    def case(name, fn, bases=("f12", "f16", "f32")):
        for b in bases:
            c.append((name + "_" + b, b, fn))

    def one(name, fn, bases=("f12", "f16", "f32")):
        """A case on one of the bases, in turn."""
        turn[0] += 1
        case(name, fn, (bases[turn[0] % len(bases)],))

    big = "/big.bin"
    many = "/Many Files"
    # chains
    case("file_chain_loop", lambda v: v.set_entry(chain(v, big)[3], chain(v, big)[1]))
    one("file_chain_self", lambda v: v.set_entry(chain(v, big)[0], chain(v, big)[0]))
    case("dir_chain_loop", lambda v: v.set_entry(chain(v, many)[-1], chain(v, many)[0]))
    case("dir_chain_self", lambda v: v.set_entry(chain(v, "/dir1")[0], chain(v, "/dir1")[0]))
    case("files_cross_linked", lambda v: v.set_entry(chain(v, "/Long File Name.text")[1], chain(v, big)[2]))
    case("fixed_file_into_dir_chain", lambda v: v.set_entry(chain(v, "/Long File Name.text")[0], chain(v, many)[1]))
    case("dir_into_file_chain", lambda v: v.set_entry(chain(v, many)[0], chain(v, big)[1]))
    one("two_files_one_start", lambda v: set_start(v, "/readme.txt", start(v, big)))
    case("chain_free_midway", lambda v: v.set_entry(chain(v, big)[2], 0))
    one("chain_past_end", lambda v: v.set_entry(chain(v, big)[1], v.clusters + 2))
    one("chain_to_one", lambda v: v.set_entry(chain(v, big)[1], 1))
    one("chain_bad_mark", lambda v: v.set_entry(chain(v, big)[1], v.eof - 1))
    one("dir_chain_past_end", lambda v: v.set_entry(chain(v, many)[0], v.clusters + 5))
    one("dir_chain_free", lambda v: v.set_entry(chain(v, many)[0], 0))
    case("fat_copy0_zero", lambda v: v.data.__setitem__(slice(v.fat_offset(0), v.fat_offset(0) + v.fat_bytes),
                                                         bytes(v.fat_bytes)))
    one("fat_copy0_ones", lambda v: v.data.__setitem__(slice(v.fat_offset(0) + 8, v.fat_offset(0) + v.fat_bytes),
                                                         b"\xff" * (v.fat_bytes - 8)))
    one("fat_copy1_garbage", lambda v: v.data.__setitem__(
        slice(v.fat_offset(1), v.fat_offset(1) + v.fat_bytes), bytes((i * 37) & 0xFF for i in range(v.fat_bytes))))
    one("fat_media_entry", lambda v: (v.set_entry(0, 0), v.set_entry(1, 0)))
    # start clusters
    case("start_zero", lambda v: set_start(v, "/readme.txt", 0))
    case("start_one", lambda v: set_start(v, "/readme.txt", 1))
    case("start_past_end", lambda v: set_start(v, "/Long File Name.text", v.clusters + 2))
    one("start_all_ones", lambda v: set_start(v, "/Long File Name.text", 0x0FFFFFFF if v.fat32 else 0xFFFF))
    one("start_free_cluster", lambda v: set_start(v, "/MixedCase.Txt", v.clusters - 1))
    case("dir_start_zero", lambda v: set_start(v, "/dir1", 0))
    one("dir_start_one", lambda v: set_start(v, "/dir1", 1))
    case("dir_start_past_end", lambda v: set_start(v, "/dir1", v.clusters + 9))
    case("dir_start_is_file", lambda v: set_start(v, "/dir1", start(v, big)))
    case("dir_is_own_parent", lambda v: set_start(v, "/dir1/sub dir", start(v, "/dir1")))
    one("dir_is_root", lambda v: set_start(v, "/d1/d2", v.root_cluster))
    case("dotdot_is_self", lambda v: put16(v, dir_cluster_entry(v, "/dir1/sub dir", 1) + 26, start(v, "/dir1/sub dir")))
    one("dot_is_other", lambda v: put16(v, dir_cluster_entry(v, "/dir1", 0) + 26, start(v, many)))
    one("dot_entries_gone", lambda v: (put8(v, dir_cluster_entry(v, "/dir1", 0), 0xE5),
                                        put8(v, dir_cluster_entry(v, "/dir1", 1), 0xE5)))
    # sizes and attributes
    one("size_huge", lambda v: put32(v, find(v, big)[0] + 28, 0xFFFFFFF0))
    # sizes past the chain of files the read-write walk appends to and
    # writes into past their end
    case("size_huge_appended", lambda v: put32(v, find(v, "/dir1/sub dir/deep file with a long name.bin")[0] + 28,
                                               0xFFFFFF00))
    case("size_past_chain_written", lambda v: put32(v, find(v, "/MixedCase.Txt")[0] + 28, 100000))
    one("size_past_chain", lambda v: put32(v, find(v, "/Long File Name.text")[0] + 28, 3000 + 50 * 1024))
    one("size_of_empty_file", lambda v: put32(v, find(v, "/dir1/empty")[0] + 28, 4000))
    one("size_short_of_chain", lambda v: put32(v, find(v, big)[0] + 28, 10))
    one("dir_size_nonzero", lambda v: put32(v, find(v, many)[0] + 28, 0x7FFFFFFF))
    one("file_marked_dir", lambda v: put8(v, find(v, big)[0] + 11, 0x10))
    one("dir_marked_file", lambda v: put8(v, find(v, "/dir1")[0] + 11, 0x20))
    one("entry_is_volume_label", lambda v: put8(v, find(v, "/readme.txt")[0] + 11, 0x08))
    one("name_with_slash", lambda v: v.data.__setitem__(slice(find(v, "/UPPER.TXT")[0], find(v, "/UPPER.TXT")[0] + 3),
                                                          b"A/B"))
    one("name_all_nul_ext", lambda v: v.data.__setitem__(slice(find(v, "/UPPER.TXT")[0] + 1,
                                                                find(v, "/UPPER.TXT")[0] + 11), bytes(10)))
    # long names
    one("lfn_out_of_order", lambda v: swap_slots(v, "/dir1/sub dir/deep file with a long name.bin"))
    one("lfn_bad_checksum", lambda v: put8(v, long_slots(v, "/Long File Name.text")[0] + 13,
                                            v.data[long_slots(v, "/Long File Name.text")[0] + 13] ^ 0x5A))
    one("lfn_seq_zero", lambda v: put8(v, long_slots(v, "/Many Files/file number 03.dat")[-1], 0))
    one("lfn_seq_huge", lambda v: put8(v, long_slots(v, "/Many Files/file number 04.dat")[0], 0x7F))
    one("lfn_seq_huge_first", lambda v: put8(v, long_slots(v, "/Many Files/file number 05.dat")[0], 0x54))
    one("lfn_orphan_slots", lambda v: put8(v, find(v, "/Many Files/file number 06.dat")[0], 0xE5))
    one("lfn_no_terminator", lambda v: v.data.__setitem__(
        slice(long_slots(v, "/Long File Name.text")[0] + 1, long_slots(v, "/Long File Name.text")[0] + 11),
        b"\x41\x00" * 5))
    one("lfn_all_ones", lambda v: [v.data.__setitem__(slice(s + 1, s + 11), b"\xff" * 10)
                                    for s in long_slots(v, "/dir1/sub dir/deep file with a long name.bin")])
    one("lfn_surrogates", lambda v: v.data.__setitem__(
        slice(long_slots(v, "/MixedCase.Txt")[0] + 1, long_slots(v, "/MixedCase.Txt")[0] + 5), b"\x00\xd8\x00\xdc"))
    one("lfn_first_slot_attr", lambda v: put8(v, long_slots(v, "/d1/d2/d3/d4/Fifth Level/the deepest file.txt")[0]
                                               + 11, 0x3F))
    # geometry: the boot record
    case("clusters_past_fat12", lambda v: put16(v, 19, 9000), bases=("f12",))
    case("clusters_past_fat16", lambda v: (put16(v, 19, 0), put32(v, 32, 140000)), bases=("f16",))
    case("clusters_past_fat32", lambda v: put32(v, 32, 0x7FFFFFF0), bases=("f32",))
    case("clusters_below_fat16", lambda v: put16(v, 19, 2000), bases=("f16",))
    one("total_sectors_small", lambda v: (put16(v, 19, 0), put32(v, 32, (v.data_start >> 9) + 3)))
    one("total_sectors_zero", lambda v: (put16(v, 19, 0), put32(v, 32, 0)))
    one("total_below_data", lambda v: (put16(v, 19, 0), put32(v, 32, 4)))
    one("fat_length_odd", lambda v: (put16(v, 22, v.fat_len - 1) if not v.fat32 else put32(v, 36, v.fat_len - 1)))
    case("fat_length_one", lambda v: (put16(v, 22, 1) if not v.fat32 else put32(v, 36, 1)), bases=("f16", "f32"))
    one("fat_length_huge", lambda v: (put16(v, 22, 0xFFFF) if not v.fat32 else put32(v, 36, 0xFFFFFF)))
    case("fat12_length_zero", lambda v: put16(v, 22, 0), bases=("f12", "f16"))
    one("fats_zero", lambda v: put8(v, 16, 0))
    one("fats_many", lambda v: put8(v, 16, 255))
    one("reserved_zero", lambda v: put16(v, 14, 0))
    one("reserved_huge", lambda v: put16(v, 14, 0xFFFF))
    case("root_entries_zero", lambda v: put16(v, 17, 0), bases=("f12", "f16"))
    case("root_entries_huge", lambda v: put16(v, 17, 0xFFFF), bases=("f12", "f16"))
    case("root_entries_odd", lambda v: put16(v, 17, 17), bases=("f12", "f16"))
    one("cluster_size_three", lambda v: put8(v, 13, 3))
    one("cluster_size_128", lambda v: put8(v, 13, 128))
    one("sector_size_1k", lambda v: put16(v, 11, 1024))
    one("sector_size_odd", lambda v: put16(v, 11, 513))
    one("sector_size_zero", lambda v: put16(v, 11, 0))
    case("root_cluster_zero", lambda v: put32(v, 44, 0), bases=("f32",))
    case("root_cluster_one", lambda v: put32(v, 44, 1), bases=("f32",))
    case("root_cluster_past_end", lambda v: put32(v, 44, v.clusters + 2), bases=("f32",))
    case("root_cluster_is_file", lambda v: put32(v, 44, start(v, big)), bases=("f32",))
    case("root_cluster_is_subdir", lambda v: put32(v, 44, start(v, "/dir1")), bases=("f32",))
    case("root_chain_loop", lambda v: v.set_entry(v.root_cluster, v.root_cluster), bases=("f32",))
    case("fsinfo_sector_past_end", lambda v: put16(v, 48, 0xFFFF), bases=("f32",))
    case("fsinfo_sector_zero", lambda v: put16(v, 48, 0), bases=("f32",))
    case("fsinfo_free_huge", lambda v: put32(v, v.fsinfo * 512 + 488, 0xFFFFFFF0), bases=("f32",))
    case("fsinfo_free_zero", lambda v: put32(v, v.fsinfo * 512 + 488, 0), bases=("f32",))
    case("fsinfo_next_past_end", lambda v: put32(v, v.fsinfo * 512 + 492, v.clusters + 100), bases=("f32",))
    case("fsinfo_next_one", lambda v: put32(v, v.fsinfo * 512 + 492, 1), bases=("f32",))
    return c


# ---- Random mutants ----

def regions(v):
    """(weight, first byte, length) of each metadata structure."""
    r = [(2, 0, 90 if v.fat32 else 62)]
    if v.fat32 and v.fsinfo:
        r.append((1, v.fsinfo * 512, 512))
    # the FAT up to a little past its last cluster in use
    last = max(c for c in range(2, v.clusters + 2) if v.entry(c))
    used = min(v.fat_bytes, (last + 16) * v.bits // 8)
    r.append((4, v.fat_offset(0), used))
    if v.fats > 1:
        r.append((1, v.fat_offset(1), used))
    if not v.fat32:
        used = max(1, len(v.dir_entries(0)) * 3) * 32
        r.append((3, v.dir_start, min(used, v.root_entries * 32)))
    dirs = [v.root_cluster] if v.fat32 else []
    dirs += [v.start_of(raw) for _, _, raw in v.tree() if raw[11] & fat_image.ATTR_DIR]
    for d in dirs:
        for off, n in v.dir_regions(d)[0]:
            r.append((3, off, n))
    return r


def mutate_random(v, rng, regs):
    """Damages v (a copy of a base, whose regions are regs)."""
    weights = [w for w, _, _ in regs]
    edges = [0, 1, 2, 0xFFFF, 0xFFF7, 0xFFF8, 0xFF7, 0xFFF, v.clusters + 1, v.clusters + 2, v.clusters - 1]
    for _ in range(rng.choice((1, 1, 2, 3, 3, 4, 5, 6, 8, 12))):
        _, first, n = rng.choices(regs, weights)[0]
        off = first + rng.randrange(n)
        kind = rng.random()
        if kind < 0.5:
            v.data[off] ^= 1 << rng.randrange(8)
        elif kind < 0.7:
            v.data[off] = rng.randrange(256)
        elif kind < 0.9:
            put16(v, off & ~1, rng.choice(edges))
        else:
            put32(v, off & ~3, rng.choice(edges + [0xFFFFFFFF, 0x0FFFFFFF, 0x80000000]))


# ---- The mutants and their disks ----

def build(disks):
    """The mutants: a list of (name, base tag, bytes)."""
    with tempfile.TemporaryDirectory(dir=mutant_runs.SCRATCH) as work:  # mkfs.fat and mcopy sync theirs
        # the three volumes' mtools runs side by side, each in files of its own
        with concurrent.futures.ThreadPoolExecutor(len(VOLUMES)) as pool:
            bases = dict(zip(VOLUMES, pool.map(lambda t: make_base(work, t), VOLUMES)))
    mutants = []
    for name, tag, fn in named_cases():
        v = fat_image.Volume(bytearray(bases[tag]))
        fn(v)
        if v.data == bases[tag]:
            sys.exit("named case %s changes nothing" % name)
        mutants.append((name, tag, v.data))
    random_count = disks * PAIRS_PER_DISK - len(mutants)
    if random_count < 0:
        sys.exit("%d disks hold fewer than the %d named cases" % (disks, len(mutants)))
    rng = random.Random(SEED)
    tags = sorted(VOLUMES)
    regs = {t: regions(fat_image.Volume(bases[t])) for t in tags}  # each base's, found once
    for i in range(random_count):
        tag = tags[i % 3]
        v = fat_image.Volume(bytearray(bases[tag]))
        mutate_random(v, rng, regs[tag])
        mutants.append(("random_%03d_%s" % (i, tag), tag, v.data))
    return bases, mutants


def main():
    out = sys.argv[1]
    disks = int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    bases, mutants = build(disks)
    # the named cases spread over the disks, so that no disk has all the slow ones
    groups = [("disk_%d" % k, mutants[k::disks], {}) for k in range(disks)]
    for data in bases.values():  # the clean files' sums, for every judge
        v = fat_image.Volume(data)
        for _, _, raw in v.tree():
            if not raw[11] & fat_image.ATTR_DIR:
                mutant_runs.fnv(v.content(raw))
    mutant_runs.write_mutant_disks(out, bases, groups, 0x01)

if __name__ == "__main__":
    main()
