// The MS-DOS partition reader on the host (kernel/vfs/partitions.cpp), over
// small disk images built here: primary, extended and logical partitions,
// a chain that loops, the disk overlays and the IDE hook's answers, the old
// 16-entry Disk Manager table, larger hardware sectors, the table block
// size, disk names and the whole-disk skip; and tables made at random
// from a fixed seed, read within bounds whatever they say.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/genhd.h>

namespace {

constexpr int MAJOR_HD = 3; // named "hd" whatever the driver calls it
constexpr int SHIFT = 6;

// The disk: sectors of 512 bytes, read through the partition table of the
// minor (as a driver offsets every request).
std::vector<unsigned char> disk;
hd_struct part[64];
int sizes[64];
gendisk hd;
int table_blocksizes[256];
int table_hardsects[256];
int breads, forgets;
bool fail_reads;

struct hook_call {
    int mode;
    unsigned int heads;
    std::string label;
};
std::vector<hook_call> hook_calls;
std::map<int, int> hook_answer; // by mode; default 0

void put32(unsigned char* p, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

struct entry {
    unsigned char type;
    unsigned long start, count;
    unsigned char start_sector = 0, end_head = 0, end_sector = 0;
};

void table_at(unsigned long sector, std::vector<entry> es, bool signature = true, int base = 446)
{
    unsigned char* s = disk.data() + sector * 512;
    for (size_t i = 0; i < es.size(); i++) {
        unsigned char* r = s + base + 16 * i;
        r[2] = es[i].start_sector;
        r[4] = es[i].type;
        r[5] = es[i].end_head;
        r[6] = es[i].end_sector;
        put32(r + 8, es[i].start);
        put32(r + 12, es[i].count);
    }
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
}

struct Partitions : ::testing::Test {
    void SetUp() override
    {
        seam::reset();
        disk.assign(4096 * 512, 0);
        std::memset(part, 0, sizeof part);
        std::memset(sizes, 0, sizeof sizes);
        hd = gendisk{};
        hd.major = MAJOR_HD;
        hd.major_name = "ide0";
        hd.minor_shift = SHIFT;
        hd.max_p = 1 << SHIFT;
        hd.part = part;
        hd.sizes = sizes;
        hd.nr_real = 1;
        blksize_size[MAJOR_HD] = nullptr;
        hardsect_size[MAJOR_HD] = nullptr;
        breads = forgets = 0;
        fail_reads = false;
        hook_calls.clear();
        hook_answer.clear();
    }
    void TearDown() override { EXPECT_EQ(breads, forgets) << "a table block was kept"; }

    // Reads the disk's tables; what they logged after the heading, which
    // comes once per run (each test may be a run of its own).
    std::string read_tables(long sectors = 4096)
    {
        seam::log.clear();
        grok_partitions(&hd, 0, 64, sectors);
        return without_heading();
    }
    static std::string without_heading()
    {
        static const std::string heading = "<6>Partition check:\n";
        std::string log = seam::log;
        if (!log.compare(0, heading.size(), heading))
            log.erase(0, heading.size());
        EXPECT_EQ(log.find(heading), std::string::npos);
        return log;
    }
};

} // namespace

// What the partition reader calls of the buffer cache, the block layer and
// the IDE driver.
extern "C" {
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int* hardsect_size[MAX_BLKDEV];

buffer_head* bread(kdev_t dev, int block, int size)
{
    if (fail_reads)
        return nullptr;
    unsigned long off = part[MINOR(dev)].start_sect * 512 + (unsigned long)block * size;
    if (off + size > disk.size())
        return nullptr;
    breads++;
    auto* bh = new buffer_head{};
    bh->b_size = (unsigned short)size;
    bh->b_data = new char[size];
    std::memcpy(bh->b_data, disk.data() + off, size);
    return bh;
}

void __bforget(buffer_head* bh)
{
    forgets++;
    delete[] bh->b_data;
    delete bh;
}

int ide_translate_geometry(kdev_t dev, int mode, unsigned int heads, const char* label)
{
    hook_calls.push_back({mode, heads, label});
    return hook_answer[mode];
}
}

TEST_F(Partitions, PrimaryExtendedAndLogical)
{
    table_at(0, {{0x83, 63, 1000}, {0x05, 1063, 2000}});
    table_at(1063, {{0x83, 63, 500}, {0x05, 600, 800}});  // link starts count from 1063
    table_at(1663, {{0x82, 63, 700}});
    std::string log = read_tables();
    EXPECT_EQ(log, "<6> hda: hda1 hda2 < hda5 hda6 >\n");
    EXPECT_EQ(part[1].start_sect, 63u);
    EXPECT_EQ(part[1].nr_sects, 1000u);
    EXPECT_EQ(part[2].start_sect, 1063u);
    EXPECT_EQ(part[2].nr_sects, 2u);
    EXPECT_EQ(part[5].start_sect, 1063u + 63);
    EXPECT_EQ(part[5].nr_sects, 500u);
    EXPECT_EQ(part[6].start_sect, 1663u + 63);
    EXPECT_EQ(part[6].nr_sects, 700u);
    EXPECT_EQ(part[7].nr_sects, 0u);
    EXPECT_EQ(sizes[0], 2048);
    EXPECT_EQ(sizes[5], 250);
    EXPECT_EQ(blk_size[MAJOR_HD], sizes);
    EXPECT_EQ(read_tables(), "<6> hda: hda1 hda2 < hda5 hda6 >\n");
}

TEST_F(Partitions, LoopInTheChainEndsAfterAHundredLinks)
{
    table_at(0, {{0x05, 100, 1000}});
    table_at(100, {{0, 0, 0}, {0x05, 0, 1000}}); // links back to itself
    std::string log = read_tables();
    EXPECT_EQ(log, "<6> hda: hda1 < >\n");
    EXPECT_EQ(breads, 1 + 100);
    for (int m = 5; m < 64; m++)
        EXPECT_EQ(part[m].nr_sects, 0u) << m;
}

TEST_F(Partitions, LoopWithDataEndsWhenTheMinorsRunOut)
{
    table_at(0, {{0x05, 100, 1000}});
    table_at(100, {{0x83, 10, 20}, {0x05, 0, 1000}});
    read_tables();
    for (int m = 5; m < 64; m++)
        EXPECT_EQ(part[m].start_sect, 110u) << m;
    EXPECT_EQ(breads, 1 + 59);
}

TEST_F(Partitions, BadEntries)
{
    // Past the end, zero-sized, overlapping, unsigned link table.
    table_at(0, {{0x83, 4000, 500}, {0x83, 5000, 10}, {0x83, 100, 0}, {0x05, 50, 200}});
    table_at(50, {{0x83, 1, 20}}, false);
    std::string log = read_tables();
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "<6> hda: hda1 hda2 hda4 < >\n");
    EXPECT_NE(log.find("hda1: partition past the end of the disk, cut to 96 sectors"), std::string::npos);
    EXPECT_NE(log.find("hda2: partition past the end of the disk, cut to 0 sectors"), std::string::npos);
    EXPECT_EQ(part[1].nr_sects, 96u);
    EXPECT_EQ(part[2].nr_sects, 0u);
    EXPECT_EQ(part[3].nr_sects, 0u);
    EXPECT_EQ(part[5].nr_sects, 0u);
}

// Found by the random tables: a start and a count whose sum wraps past
// 2^32 lie past the disk's end too.
TEST_F(Partitions, FixedStartAndCountWrappingPastTheEndAreCut)
{
    table_at(0, {{0x83, 0xFFFFFF00UL, 0x200}, {0x83, 100, 0xFFFFFFF0UL}});
    std::string log = read_tables();
    EXPECT_NE(log.find("hda1: partition past the end of the disk, cut to 0 sectors"), std::string::npos);
    EXPECT_NE(log.find("hda2: partition past the end of the disk, cut to 3996 sectors"), std::string::npos);
    EXPECT_EQ(part[1].nr_sects, 0u);
    EXPECT_EQ(part[1].start_sect, 0u);
    EXPECT_EQ(part[2].nr_sects, 3996u);
}

TEST_F(Partitions, GarbageInTheLastLinkEntriesIsIgnored)
{
    table_at(0, {{0x05, 100, 200}});
    table_at(100, {{0x83, 10, 20}, {}, {0x83, 300, 50}, {0x83, 30, 40}});
    read_tables();
    EXPECT_EQ(part[5].start_sect, 110u);
    EXPECT_EQ(part[6].start_sect, 130u); // inside the extended partition: kept
    EXPECT_EQ(part[7].nr_sects, 0u);
}

TEST_F(Partitions, NoSignatureAndUnreadable)
{
    table_at(0, {{0x83, 63, 100}}, false);
    EXPECT_EQ(read_tables(), "<6> hda: unknown partition table\n");
    fail_reads = true;
    EXPECT_EQ(read_tables(), "<6> hda: unable to read partition table\n");
    warn_no_part = 0;
    EXPECT_EQ(read_tables(), "<6> hda:");
    warn_no_part = 1;
}

TEST_F(Partitions, OverlaysAskTheIdeHook)
{
    struct {
        entry first;
        int sig_at; // a Disk Manager signature at this offset, or 0
        int mode;
        const char* label;
    } cases[] = {
        {{0x83, 63, 100, 1, 15, 63}, 0, 2, " [PTBL]"},
        {{0x51, 63, 100}, 0, 0, " [DM6:AUX]"},
        {{0x53, 63, 100}, 0, 0, " [DM6:AUX]"},
        {{0x83, 63, 100}, 0x100, 0, " [DM6:MBR]"},
        {{0x54, 63, 100}, 0, 1, " [DM6:DDO]"},
        {{0x55, 63, 100}, 0, -1, " [EZD]"},
    };
    for (auto& c : cases) {
        SetUp();
        table_at(0, {c.first});
        if (c.sig_at) {
            disk[2] = (unsigned char)c.sig_at;
            disk[3] = (unsigned char)(c.sig_at >> 8);
            disk[c.sig_at] = 0xAA;
            disk[c.sig_at + 1] = 0x55;
            disk[c.sig_at + 2] = 1;
        }
        read_tables();
        ASSERT_EQ(hook_calls.size(), 1u) << c.label;
        EXPECT_EQ(hook_calls[0].mode, c.mode) << c.label;
        EXPECT_EQ(hook_calls[0].label, c.label);
        EXPECT_EQ(hook_calls[0].heads, c.first.start_sector == 1 ? 16u : 0u) << c.label;
        EXPECT_EQ(part[1].nr_sects, 100u) << c.label; // the hook changed nothing
        TearDown();
    }
}

TEST_F(Partitions, EzDriveTableIsReadFromSectorOne)
{
    table_at(0, {{0x55, 1, 4000}});
    table_at(1, {{0x83, 63, 300}});
    hook_answer[-1] = 1;
    read_tables();
    EXPECT_EQ(part[1].start_sect, 63u);
    EXPECT_EQ(part[1].nr_sects, 300u);
    EXPECT_EQ(breads, 1);
}

TEST_F(Partitions, DiskManagerDdoRereadsTheTableOnce)
{
    table_at(0, {{0x54, 63, 4000}});
    hook_answer[1] = 1;
    read_tables();
    EXPECT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(breads, 2);
}

TEST_F(Partitions, OldDiskManagerTable)
{
    table_at(0, {{0x83, 63, 100}});
    disk[252] = 0x55;
    disk[253] = 0xAA;
    table_at(0, {{0x83, 500, 20}, {0x83, 600, 30}}, true, 446 - 32); // entries 5 and 4
    read_tables();
    EXPECT_EQ(part[5].start_sect, 600u); // entry 4, 16 bytes below the primaries
    EXPECT_EQ(part[6].start_sect, 500u);
    EXPECT_EQ(part[6].nr_sects, 20u);
}

TEST_F(Partitions, LargeHardwareSectorsScaleTheTable)
{
    for (int& size : table_hardsects)
        size = 2048;
    hardsect_size[MAJOR_HD] = table_hardsects;
    table_at(0, {{0x83, 16, 100}, {0x05, 200, 300}});
    table_at(800, {{0x83, 2, 50}});
    read_tables();
    EXPECT_EQ(part[1].start_sect, 64u);
    EXPECT_EQ(part[1].nr_sects, 400u);
    EXPECT_EQ(part[5].start_sect, 808u);
    EXPECT_EQ(part[5].nr_sects, 200u);
}

TEST_F(Partitions, TableBlockSize)
{
    EXPECT_EQ(get_ptable_blocksize(MKDEV(MAJOR_HD, 0)), 1024);
    blksize_size[MAJOR_HD] = table_blocksizes;
    for (int size : {0, 256, 512, 1024})
        EXPECT_EQ((table_blocksizes[0] = size, get_ptable_blocksize(MKDEV(MAJOR_HD, 0))), 1024);
    for (int size : {2048, 4096, 8192})
        EXPECT_EQ((table_blocksizes[0] = size, get_ptable_blocksize(MKDEV(MAJOR_HD, 0))), size);
    table_blocksizes[0] = 3000;
    try {
        get_ptable_blocksize(MKDEV(MAJOR_HD, 0));
        ADD_FAILURE() << "no panic";
    } catch (const seam::panic_stop& p) {
        EXPECT_EQ(p.message, "Strange blocksize for partition table\n");
    }
    table_blocksizes[0] = 0;
    EXPECT_EQ(get_hardsect_size(MKDEV(MAJOR_HD, 0)), 512);
    hardsect_size[MAJOR_HD] = table_hardsects;
    table_hardsects[0] = 4096;
    EXPECT_EQ(get_hardsect_size(MKDEV(MAJOR_HD, 0)), 4096);
    hardsect_size[MAJOR_HD] = nullptr;
}

TEST_F(Partitions, WholeDiskStartAllOnesSkipsTheUnit)
{
    table_at(0, {{0x83, 63, 100}});
    part[0].start_sect = ~0UL;
    seam::log.clear();
    check_partition(&hd, MKDEV(MAJOR_HD, 0), 1);
    EXPECT_EQ(part[0].start_sect, 0u);
    EXPECT_EQ(without_heading(), "");
    EXPECT_EQ(breads, 0);
}

TEST_F(Partitions, ProcText)
{
    table_at(0, {{0x83, 63, 1000}});
    read_tables();
    hd.next = nullptr;
    gendisk_head = &hd;
    char page[4096];
    get_partition_list(page);
    EXPECT_STREQ(page, "major minor  #blocks  name\n\n   3     0       2048 hda\n   3     1        500 hda1\n");
    gendisk_head = nullptr;
}

// Damaged tables from a fixed seed: random primary and link entries (edge
// starts and counts near 0, the disk's end and 2^32, links back and
// forward, every extended type, garbage types), signatures present or not,
// sometimes the Disk Manager table and larger hardware sectors. Whatever a
// table says, the read ends after a bounded number of table blocks, keeps
// none of them, and every partition it leaves lies wholly on the disk.
TEST_F(Partitions, RandomTablesStayOnTheDisk)
{
    constexpr unsigned long SECTORS = 4096;
    std::mt19937 rng(20261228);
    auto pick = [&](std::initializer_list<unsigned long> v) { return *(v.begin() + rng() % v.size()); };
    auto number = [&]() -> unsigned long {
        switch (rng() % 6) {
        case 0: return rng() % 64;
        case 1: return rng() % SECTORS;
        case 2: return SECTORS - rng() % 64;
        case 3: return 0xFFFFFFFFUL - rng() % 4096;
        case 4: return 0x80000000UL + rng() % 4096;
        default: return rng();
        }
    };
    auto type = [&]() -> unsigned char {
        return (unsigned char)(rng() % 3 ? pick({0x05, 0x0F, 0x85, 0x83, 0x82, 0x00}) : rng() % 256);
    };
    for (int round = 0; round < 3000; round++) {
        SetUp();
        std::vector<unsigned long> tables = {0};
        for (int k = (int)(rng() % 6); k > 0; k--)
            tables.push_back(rng() % SECTORS);
        for (unsigned long t : tables) {
            std::vector<entry> es;
            for (int i = 0; i < 4; i++) {
                entry e{type(), number(), number()};
                if (rng() % 3 == 0) // a link to one of the other tables
                    e = {(unsigned char)pick({0x05, 0x0F, 0x85}), tables[rng() % tables.size()], number()};
                e.start_sector = (unsigned char)(rng() % 4 ? 0 : rng());
                e.end_head = (unsigned char)rng();
                e.end_sector = (unsigned char)(rng() % 4 ? 0 : rng());
                es.push_back(e);
            }
            table_at(t, es, rng() % 8 != 0);
            if (rng() % 10 == 0) {
                disk[t * 512 + 252] = 0x55;
                disk[t * 512 + 253] = 0xAA;
            }
        }
        if (rng() % 8 == 0) {
            hardsect_size[MAJOR_HD] = table_hardsects;
            table_hardsects[0] = (int)pick({1024, 2048, 4096});
        }
        read_tables(SECTORS);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(breads, forgets);
        // at most 100 empty links before each of 59 logical partitions, and
        // before the end of each of four extended primaries
        EXPECT_LE(breads, 2 + 100 * (59 + 4));
        for (int m = 1; m < 64; m++)
            EXPECT_LE((unsigned long long)part[m].start_sect + part[m].nr_sects, SECTORS) << m;
        if (HasFailure())
            break;
        hardsect_size[MAJOR_HD] = nullptr;
    }
}
