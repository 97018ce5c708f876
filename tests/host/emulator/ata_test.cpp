// The IDE port's ATA disk driven through its registers as a driver would:
// identify data, CHS and LBA transfers checked against the image file,
// multiple mode, the interrupt wire, reset, the absent unit 1, and the
// injected faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/bus.h"
#include "devices/ata.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

constexpr uint64_t kHz = 131072000;

std::string temp_path(const char* name) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + std::to_string(getpid()) + "_" + t->name() + "_" + name;
}

// A sector's fill pattern: its number in every byte pair.
std::vector<uint8_t> pattern(uint32_t sectors) {
    std::vector<uint8_t> d(size_t(sectors) * 512);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t((i / 512) * 7 + i);
    return d;
}

std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct AtaFixture : ::testing::Test {
    Clock clock{kHz};
    bool line = false;
    int raised = 0;
    AtaDisk disk{clock, [this](bool l) {
                     if (l && !line) ++raised;
                     line = l;
                 }};
    std::string path;

    void make(uint32_t sectors, bool read_only = false) {
        path = temp_path("disk.img");
        std::vector<uint8_t> d = pattern(sectors);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(d.data()), d.size());
        std::string err;
        ASSERT_TRUE(disk.open(path, read_only, err)) << err;
    }
    void TearDown() override {
        if (!path.empty()) std::remove(path.c_str());
    }

    uint8_t in(uint32_t port) { return uint8_t(disk.read(kIoPortBase + port, 1)); }
    void out(uint32_t port, uint8_t v) { disk.write(kIoPortBase + port, 1, v); }
    uint16_t data() { return uint16_t(disk.read(kIoPortBase + 0x1F0, 2)); }
    void data(uint16_t v) { disk.write(kIoPortBase + 0x1F0, 2, v); }
    // Lets the drive finish what it is doing.
    void settle() { advance_to(clock, clock.now + kHz / 100); }

    void lba(uint32_t sector, uint8_t count) {
        out(0x1F2, count);
        out(0x1F3, uint8_t(sector));
        out(0x1F4, uint8_t(sector >> 8));
        out(0x1F5, uint8_t(sector >> 16));
        out(0x1F6, uint8_t(0xE0 | (sector >> 24)));
    }
    void chs(unsigned cyl, unsigned head, unsigned sect, uint8_t count) {
        out(0x1F2, count);
        out(0x1F3, uint8_t(sect));
        out(0x1F4, uint8_t(cyl));
        out(0x1F5, uint8_t(cyl >> 8));
        out(0x1F6, uint8_t(0xA0 | head));
    }
    std::vector<uint8_t> read_block(unsigned sectors) {
        std::vector<uint8_t> b;
        for (unsigned i = 0; i < sectors * 256; ++i) {
            uint16_t w = data();
            b.push_back(uint8_t(w));
            b.push_back(uint8_t(w >> 8));
        }
        return b;
    }
    void write_block(const uint8_t* p, unsigned sectors) {
        for (unsigned i = 0; i < sectors * 256; ++i) data(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    }
    std::vector<uint8_t> image_sectors(uint32_t first, uint32_t n) {
        std::vector<uint8_t> all = slurp(path);
        return std::vector<uint8_t>(all.begin() + first * 512, all.begin() + (first + n) * 512);
    }
};

TEST(AtaOpen, BadImagesAreRefusedWithOneReason) {
    Clock clock{kHz};
    std::string dir = temp_path("dir");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::string odd = temp_path("odd.img"), empty = temp_path("empty.img");
    std::ofstream(odd, std::ios::binary) << std::string(513, 'x');
    std::ofstream(empty, std::ios::binary);
    struct Case {
        std::string path;
        bool ro;
        const char* reason;
    } cases[] = {
        {temp_path("missing.img"), false, "No such file or directory"},
        {dir, true, "not a regular file"},
        {dir, false, "Is a directory"},
        {odd, false, "size is not a whole number of 512-byte sectors"},
        {empty, true, "empty"},
    };
    for (const Case& c : cases) {
        AtaDisk d(clock, nullptr);
        std::string err;
        EXPECT_FALSE(d.open(c.path, c.ro, err)) << c.path;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos);
    }
    std::remove(odd.c_str());
    std::remove(empty.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(AtaFixture, GeometryFromTheImageSize) {
    struct Case {
        uint32_t sectors;
        uint16_t cyls;
        uint8_t heads, spt;
    } cases[] = {
        {8192, 8, 16, 63},      // 4 MB: CHS short of the LBA capacity
        {16 * 63 * 20, 20, 16, 63},
        {100, 1, 1, 63},        // below one 16-head cylinder
        {40, 1, 1, 40},
    };
    for (const Case& c : cases) {
        make(c.sectors);
        EXPECT_EQ(disk.sectors(), c.sectors);
        EXPECT_EQ(disk.cyls(), c.cyls) << c.sectors;
        EXPECT_EQ(disk.heads(), c.heads) << c.sectors;
        EXPECT_EQ(disk.spt(), c.spt) << c.sectors;
    }
}

TEST_F(AtaFixture, IdentifyRaisesTheLineAndHandsOverTheBlock) {
    make(8192);
    out(0x3F6, 0x08);  // interrupts enabled (nIEN clear)
    out(0x1F6, 0xA0);
    out(0x1F7, 0xEC);
    EXPECT_EQ(in(0x3F6) & 0x80, 0x80) << "busy straight after the command";
    EXPECT_FALSE(line);
    settle();
    EXPECT_TRUE(line);
    EXPECT_EQ(in(0x3F6), 0x58) << "alternate status does not acknowledge";
    EXPECT_TRUE(line);
    EXPECT_EQ(in(0x1F7), 0x58);
    EXPECT_FALSE(line) << "status read acknowledges";
    std::vector<uint8_t> b = read_block(1);
    auto w = [&](int i) { return uint16_t(b[2 * i] | b[2 * i + 1] << 8); };
    EXPECT_EQ(w(0), 0x0040);
    EXPECT_EQ(w(1), 8);
    EXPECT_EQ(w(3), 16);
    EXPECT_EQ(w(6), 63);
    EXPECT_EQ(w(47) & 0xFF, ata::kMaxMultiple);
    EXPECT_EQ(w(49) & 0x0200, 0x0200);
    EXPECT_EQ(w(53) & 1, 1);
    EXPECT_EQ(w(60) | uint32_t(w(61)) << 16, 8192u);
    // Model, byte-swapped per word as ATA strings are.
    EXPECT_EQ(w(27), uint16_t('T' << 8 | 'A'));
    EXPECT_EQ(in(0x1F7), 0x50) << "DRQ ends with the last word";
}

TEST_F(AtaFixture, NienKeepsTheWireQuiet) {
    make(64);
    out(0x3F6, 0x0A);
    out(0x1F6, 0xA0);
    out(0x1F7, 0xE1);  // IDLE IMMEDIATE
    settle();
    EXPECT_FALSE(line);
    out(0x3F6, 0x08);
    EXPECT_TRUE(line) << "a pending request shows once nIEN clears";
    in(0x1F7);
    EXPECT_FALSE(line);
}

TEST_F(AtaFixture, LbaWriteReachesTheFileAndReadsBack) {
    make(8192);
    out(0x3F6, 0x08);
    std::vector<uint8_t> src(3 * 512);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13 + 5);
    lba(4000, 3);
    out(0x1F7, 0x30);
    settle();
    EXPECT_EQ(in(0x3F6), 0x58) << "first block asked for";
    EXPECT_EQ(raised, 0) << "without an interrupt";
    for (int s = 0; s < 3; ++s) {
        write_block(src.data() + 512 * s, 1);
        EXPECT_EQ(in(0x3F6) & 0x80, 0x80);
        settle();
        EXPECT_EQ(raised, s + 1);
        EXPECT_EQ(in(0x1F7), s < 2 ? 0x58 : 0x50);
    }
    EXPECT_EQ(image_sectors(4000, 3), src);
    std::vector<uint8_t> old = pattern(4004);
    EXPECT_EQ(image_sectors(4003, 1), std::vector<uint8_t>(old.end() - 512, old.end())) << "the next sector untouched";
    lba(4000, 3);
    out(0x1F7, 0x20);
    std::vector<uint8_t> back;
    for (int s = 0; s < 3; ++s) {
        settle();
        EXPECT_EQ(in(0x1F7), 0x58);
        std::vector<uint8_t> b = read_block(1);
        back.insert(back.end(), b.begin(), b.end());
    }
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_EQ(back, src);
    EXPECT_EQ(raised, 6);
}

TEST_F(AtaFixture, ChsAddressesUseTheCurrentTranslation) {
    make(16 * 63 * 20);
    std::vector<uint8_t> all = pattern(16 * 63 * 20);
    struct Case {
        unsigned heads, spt;  // 0 = power-on translation
        unsigned cyl, head, sect;
        uint32_t lba;
    } cases[] = {
        {0, 0, 0, 0, 1, 0},
        {0, 0, 0, 15, 56, 1000},  // block 1000 at 16 heads, 63 sectors
        {0, 0, 19, 15, 63, 16 * 63 * 20 - 1},
        {4, 32, 2, 3, 7, (2 * 4 + 3) * 32 + 6},
    };
    for (const Case& c : cases) {
        if (c.heads) {
            out(0x1F2, uint8_t(c.spt));
            out(0x1F6, uint8_t(0xA0 | (c.heads - 1)));
            out(0x1F7, 0x91);
            settle();
            ASSERT_EQ(in(0x1F7), 0x50);
        }
        chs(c.cyl, c.head, c.sect, 1);
        out(0x1F7, 0x20);
        settle();
        ASSERT_EQ(in(0x1F7), 0x58) << c.lba;
        EXPECT_EQ(read_block(1), std::vector<uint8_t>(all.begin() + c.lba * 512, all.begin() + (c.lba + 1) * 512))
            << c.lba;
    }
    // Sector 0 and a head past the translation are not addresses.
    for (auto [head, sect] : {std::pair{0u, 0u}, std::pair{4u, 1u}}) {
        chs(0, head, sect, 1);
        out(0x1F7, 0x20);
        settle();
        EXPECT_EQ(in(0x1F7), 0x51);
        EXPECT_EQ(in(0x1F1), ata::ER_IDNF);
    }
}

TEST_F(AtaFixture, NoLbaDriveRefusesLbaAddresses) {
    disk.set_lba(false);
    make(8192);
    out(0x1F6, 0xA0);
    out(0x1F7, 0xEC);
    settle();
    std::vector<uint8_t> b = read_block(1);
    EXPECT_EQ(b[2 * 49 + 1] & 0x02, 0);
    EXPECT_EQ(b[2 * 60] | b[2 * 61], 0);
    lba(5, 1);
    out(0x1F7, 0x20);
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), ata::ER_IDNF);
}

TEST_F(AtaFixture, MultipleModeMovesBlocksPerInterrupt) {
    make(8192);
    out(0x3F6, 0x08);
    out(0x1F6, 0xE0);
    out(0x1F7, 0xC4);  // READ MULTIPLE before SET MULTIPLE
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), ata::ER_ABRT);
    for (uint8_t bad : {3, 32}) {
        out(0x1F2, bad);
        out(0x1F7, 0xC6);
        settle();
        EXPECT_EQ(in(0x1F7), 0x51) << int(bad);
    }
    out(0x1F2, 4);
    out(0x1F7, 0xC6);
    settle();
    EXPECT_EQ(in(0x1F7), 0x50);
    raised = 0;
    lba(100, 10);
    out(0x1F7, 0xC4);
    std::vector<uint8_t> got;
    for (unsigned n : {4u, 4u, 2u}) {
        settle();
        ASSERT_EQ(in(0x1F7), 0x58);
        std::vector<uint8_t> b = read_block(n);
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_EQ(raised, 3);
    EXPECT_EQ(got, image_sectors(100, 10));
    // WRITE MULTIPLE: one DRQ without interrupt, then one interrupt per block.
    std::vector<uint8_t> src(6 * 512, 0x5A);
    raised = 0;
    lba(200, 6);
    out(0x1F7, 0xC5);
    settle();
    ASSERT_EQ(in(0x1F7), 0x58);
    write_block(src.data(), 4);
    settle();
    ASSERT_EQ(in(0x1F7), 0x58);
    write_block(src.data() + 4 * 512, 2);
    settle();
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_EQ(raised, 2);
    EXPECT_EQ(image_sectors(200, 6), src);
}

TEST_F(AtaFixture, FaultsStopAtTheirSector) {
    make(8192);
    AtaFaults f;
    f.unc = {11};
    f.idnf = {20};
    disk.set_faults(f);
    // Sector 10 is delivered; 11 fails with UNC and the task file names it.
    lba(10, 4);
    out(0x1F7, 0x20);
    settle();
    ASSERT_EQ(in(0x1F7), 0x58);
    EXPECT_EQ(read_block(1), image_sectors(10, 1));
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), ata::ER_UNC);
    EXPECT_EQ(in(0x1F3), 11);
    // UNC is a read fault only: writing sector 11 works.
    std::vector<uint8_t> src(512, 0x33);
    lba(11, 1);
    out(0x1F7, 0x30);
    settle();
    write_block(src.data(), 1);
    settle();
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_EQ(image_sectors(11, 1), src);
    // IDNF fails the write too, and the image keeps its old sector.
    std::vector<uint8_t> before = image_sectors(20, 1);
    lba(20, 1);
    out(0x1F7, 0x30);
    settle();
    write_block(src.data(), 1);
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), ata::ER_IDNF);
    EXPECT_EQ(image_sectors(20, 1), before);
    // Past the end of the disk.
    lba(8192, 1);
    out(0x1F7, 0x20);
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), ata::ER_IDNF);
}

TEST_F(AtaFixture, BusyDriveStaysBusyUntilSoftReset) {
    make(8192);
    AtaFaults f;
    f.busy = {30};
    disk.set_faults(f);
    out(0x3F6, 0x08);
    lba(30, 1);
    out(0x1F7, 0x20);
    advance_to(clock, clock.now + kHz * 5);
    EXPECT_EQ(in(0x1F7), 0x80);
    EXPECT_FALSE(line);
    out(0x1F7, 0xE1);  // refused while busy
    advance_to(clock, clock.now + kHz);
    EXPECT_EQ(in(0x1F7), 0x80);
    out(0x3F6, 0x0C);  // SRST
    out(0x3F6, 0x08);
    EXPECT_EQ(in(0x3F6), 0x80);
    settle();
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_EQ(in(0x1F1), 0x01);
    EXPECT_EQ(in(0x1F2), 1);
    EXPECT_EQ(in(0x1F3), 1);
    EXPECT_FALSE(line) << "reset raises no interrupt";
    lba(29, 1);
    out(0x1F7, 0x20);
    settle();
    EXPECT_EQ(in(0x1F7), 0x58) << "other sectors still work";
}

TEST_F(AtaFixture, UnitOneIsAbsent) {
    make(8192);
    out(0x3F6, 0x08);
    out(0x1F6, 0xB0);
    EXPECT_EQ(in(0x1F6), 0xB0) << "the select register reads back";
    EXPECT_EQ(in(0x1F7), 0);
    EXPECT_EQ(in(0x3F6), 0);
    out(0x1F7, 0xEC);
    settle();
    EXPECT_EQ(in(0x1F7), 0);
    EXPECT_EQ(disk.commands(), 0u);
    EXPECT_FALSE(line);
    out(0x1F6, 0xA0);
    EXPECT_EQ(in(0x1F7), 0x50);
}

TEST_F(AtaFixture, ReadOnlyImageRefusesWrites) {
    make(64, true);
    std::vector<uint8_t> before = slurp(path);
    lba(3, 1);
    out(0x1F7, 0x30);
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), ata::ER_ABRT);
    std::vector<uint8_t> src(512, 1);
    write_block(src.data(), 1);
    settle();
    EXPECT_EQ(slurp(path), before);
    lba(3, 1);
    out(0x1F7, 0x20);
    settle();
    EXPECT_EQ(in(0x1F7), 0x58);
}

}  // namespace

// SET FEATURES as the drive takes it: each row a feature and sector count,
// whether it is taken, and the DMA mode words of identify afterwards.
TEST_F(AtaFixture, SetFeaturesTransferModesAndTheirIdentifyWords) {
    make(2016);
    struct Row {
        uint8_t feature, count;
        bool taken;
        uint16_t w62, w63;
    } rows[] = {
        {0x03, 0x0C, true, 0x0007, 0x0007},   // PIO 4
        {0x03, 0x0D, false, 0x0007, 0x0007},  // PIO 5: not offered
        {0x03, 0x22, true, 0x0007, 0x0407},   // MW DMA 2 selected
        {0x03, 0x11, true, 0x0207, 0x0007},   // SW DMA 1, MW cleared
        {0x03, 0x23, false, 0x0207, 0x0007},  // MW DMA 3: not offered, nothing changes
        {0x03, 0x44, false, 0x0207, 0x0007},  // UDMA 4: none at all
        {0x03, 0x00, true, 0x0207, 0x0007},   // PIO default
        {0x82, 0x00, true, 0x0207, 0x0007},   // write cache off
        {0x77, 0x00, false, 0x0207, 0x0007},  // unknown feature
    };
    for (const Row& r : rows) {
        out(0x1F6, 0xA0);
        out(0x1F1, r.feature);
        out(0x1F2, r.count);
        int before = raised;
        out(0x1F7, 0xEF);
        settle();
        EXPECT_EQ(raised, before + 1);
        uint8_t st = in(0x1F7);
        EXPECT_EQ((st & 0x01) == 0, r.taken) << int(r.feature) << "/" << int(r.count);
        if (!r.taken) EXPECT_EQ(in(0x1F1), 0x04);
        std::vector<uint16_t> id = disk.identify();
        EXPECT_EQ(id[62], r.w62);
        EXPECT_EQ(id[63], r.w63);
    }
    EXPECT_EQ(disk.identify()[85] & 0x20, 0);  // write cache off
    // A soft reset restores the power-on settings.
    out(0x3F6, 0x04);
    out(0x3F6, 0x00);
    settle();
    EXPECT_EQ(disk.identify()[62], 0x0007);
    EXPECT_EQ(disk.identify()[85] & 0x20, 0x20);
}

// Power commands: CHECK POWER MODE answers in the sector count (0xFF
// active or idle, 0 in standby); a media access wakes the drive.
TEST_F(AtaFixture, PowerModesAndCheckPowerMode) {
    make(2016);
    auto cmd = [&](uint8_t c) {
        out(0x1F6, 0xA0);
        out(0x1F7, c);
        settle();
        return in(0x1F7);
    };
    EXPECT_EQ(cmd(0xE5), 0x50);
    EXPECT_EQ(in(0x1F2), 0xFF);
    EXPECT_EQ(cmd(0xE0), 0x50);  // standby immediate
    cmd(0xE5);
    EXPECT_EQ(in(0x1F2), 0x00);
    lba(5, 1);
    out(0x1F7, 0x40);  // read verify wakes it
    settle();
    EXPECT_EQ(in(0x1F7), 0x50);
    cmd(0xE5);
    EXPECT_EQ(in(0x1F2), 0xFF);
    EXPECT_EQ(cmd(0xE7), 0x50);  // flush cache
    EXPECT_EQ(cmd(0xB0), 0x51);  // SMART is not offered
    EXPECT_EQ(in(0x1F1), 0x04);
    EXPECT_EQ(cmd(0x90), 0x50);  // diagnostic: unit 0 passed, signature
    EXPECT_EQ(in(0x1F1), 0x01);
    EXPECT_EQ(in(0x1F2), 1);
    EXPECT_EQ(in(0x1F3), 1);
}

// READ VERIFY and SEEK check addresses and the injected faults without
// moving data: one interrupt, the task file at a failing sector.
TEST_F(AtaFixture, VerifyAndSeekFindBadSectors) {
    make(2016);
    AtaFaults f;
    f.unc.insert(100);
    disk.set_faults(f);
    lba(90, 20);
    int before = raised;
    out(0x1F7, 0x40);
    settle();
    EXPECT_EQ(raised, before + 1);
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), 0x40);
    EXPECT_EQ(in(0x1F3), 100);
    EXPECT_EQ(in(0x1F7) & 0x08, 0);  // no data offered
    lba(10, 5);
    out(0x1F7, 0x40);
    settle();
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_EQ(in(0x1F3), 14);
    lba(5000, 1);  // past the end
    out(0x1F7, 0x70);
    settle();
    EXPECT_EQ(in(0x1F7), 0x51);
    EXPECT_EQ(in(0x1F1), 0x10);
}

namespace {

// A one-sector command at LBA sector s (the unit and LBA bit as selected),
// and the drive's time to get there.
void one_sector(Clock& clock, Mmio& port, uint32_t s, uint8_t cmd) {
    auto out = [&](uint32_t p, uint8_t v) { port.write(kIoPortBase + p, 1, v); };
    out(0x1F2, 1);
    out(0x1F3, uint8_t(s));
    out(0x1F4, uint8_t(s >> 8));
    out(0x1F5, uint8_t(s >> 16));
    out(0x1F7, cmd);
    advance_to(clock, clock.now + kHz / 100);
}

// A whole-sector write at LBA sector s, through a driver's steps.
void write_sector(Clock& clock, Mmio& port, uint32_t s, const std::vector<uint8_t>& src) {
    one_sector(clock, port, s, 0x30);
    for (size_t i = 0; i < 512; i += 2) port.write(kIoPortBase + 0x1F0, 2, uint32_t(src[i] | src[i + 1] << 8));
    advance_to(clock, clock.now + kHz / 100);
}

std::vector<uint8_t> read_sector(Clock& clock, Mmio& port, uint32_t s) {
    one_sector(clock, port, s, 0x20);
    std::vector<uint8_t> b;
    for (int i = 0; i < 256; ++i) {
        const uint32_t w = port.read(kIoPortBase + 0x1F0, 2);
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

}  // namespace

// A snapshot disk reads back what was written, from memory; the file keeps
// its bytes.
TEST_F(AtaFixture, SnapshotKeepsWritesOffTheFile) {
    path = temp_path("disk.img");
    std::vector<uint8_t> d = pattern(64);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(d.data()), d.size());
    std::string err;
    ASSERT_TRUE(disk.open(path, false, err, true)) << err;
    out(0x3F6, 0x08);
    out(0x1F6, 0xE0);
    std::vector<uint8_t> src(512, 0x5A);
    write_sector(clock, disk, 9, src);
    EXPECT_EQ(in(0x1F7), 0x50) << "the write succeeds";
    EXPECT_EQ(read_sector(clock, disk, 9), src);
    EXPECT_EQ(read_sector(clock, disk, 10), image_sectors(10, 1)) << "unwritten sectors come from the file";
    EXPECT_EQ(slurp(path), d) << "the file is untouched";
}

// An image open for writing is one emulator's: a second writer, a reader
// or a snapshot is refused while it is open; readers and snapshots share.
TEST(AtaOpen, ImagesAreLockedWhileOpen) {
    Clock clock{kHz};
    const std::string p = temp_path("shared.img");
    std::ofstream(p, std::ios::binary) << std::string(4096, '\0');
    enum Mode { Write, Read, Snapshot };
    const struct {
        Mode first, second;
        bool second_opens;
    } cases[] = {
        {Write, Write, false}, {Write, Read, false}, {Write, Snapshot, false}, {Read, Write, false},
        {Snapshot, Write, false}, {Read, Read, true}, {Read, Snapshot, true}, {Snapshot, Snapshot, true},
    };
    for (const auto& c : cases) {
        std::string err;
        AtaDisk a(clock, nullptr), b(clock, nullptr);
        ASSERT_TRUE(a.open(p, c.first == Read, err, c.first == Snapshot)) << err;
        EXPECT_EQ(b.open(p, c.second == Read, err, c.second == Snapshot), c.second_opens)
            << int(c.first) << " then " << int(c.second);
        if (!c.second_opens) EXPECT_NE(err.find("another emulator"), std::string::npos) << err;
    }
    AtaDisk again(clock, nullptr);
    std::string err;
    EXPECT_TRUE(again.open(p, false, err)) << "free again once closed: " << err;
    std::remove(p.c_str());
}

// Two units on the port: each answers when selected, takes only its own
// commands and data, and drives the shared wire only while selected.
TEST(AtaPortTest, TwoUnitsShareTheTaskFile) {
    Clock clock{kHz};
    bool wire = false;
    AtaPort port([&](bool l) { wire = l; });
    AtaDisk u0(clock, port.unit_line(0)), u1(clock, port.unit_line(1));
    u1.set_unit(1);
    port.attach(0, &u0);
    port.attach(1, &u1);
    const std::string p0 = temp_path("u0.img"), p1 = temp_path("u1.img");
    std::vector<uint8_t> d0 = pattern(64), d1 = pattern(128);
    std::ofstream(p0, std::ios::binary).write(reinterpret_cast<char*>(d0.data()), d0.size());
    std::ofstream(p1, std::ios::binary).write(reinterpret_cast<char*>(d1.data()), d1.size());
    std::string err;
    ASSERT_TRUE(u0.open(p0, false, err)) << err;
    ASSERT_TRUE(u1.open(p1, false, err)) << err;
    auto in = [&](uint32_t r) { return uint8_t(port.read(kIoPortBase + r, 1)); };
    auto out = [&](uint32_t r, uint8_t v) { port.write(kIoPortBase + r, 1, v); };

    out(0x1F6, 0xF0);  // unit 1, LBA
    EXPECT_EQ(in(0x1F7), 0x50) << "unit 1 answers";
    std::vector<uint8_t> src(512, 0xA5);
    write_sector(clock, port, 3, src);
    EXPECT_TRUE(wire) << "unit 1 interrupts";
    EXPECT_EQ(in(0x1F7), 0x50);
    EXPECT_FALSE(wire) << "its status read acknowledges";
    EXPECT_EQ(u0.commands(), 0u) << "unit 0 took none of it";
    std::vector<uint8_t> f1 = slurp(p1);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), f1.begin() + 3 * 512));
    EXPECT_EQ(slurp(p0), d0);

    out(0x1F6, 0xE0);  // unit 0
    EXPECT_EQ(read_sector(clock, port, 3), std::vector<uint8_t>(d0.begin() + 3 * 512, d0.begin() + 4 * 512));
    out(0x1F7, 0xEC);  // IDENTIFY on unit 0, then select unit 1 before reading status
    advance_to(clock, clock.now + kHz / 100);
    EXPECT_TRUE(wire);
    out(0x1F6, 0xF0);
    EXPECT_FALSE(wire) << "an unselected unit leaves the wire alone";
    std::remove(p0.c_str());
    std::remove(p1.c_str());
}
