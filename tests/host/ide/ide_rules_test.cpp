// The IDE driver's rules on the host (kernel/ide/ide-rules.cpp): the error
// recovery of a disk request by status, error and retry count; task-file
// addresses by LBA and by CHS; which LBA capacities are trusted.
#include <gtest/gtest.h>

#include "tests/host/seam/seam.h"
#include <tamro/ide.h>

namespace {

TEST(IdeRecovery, StatusErrorAndCountGiveTheNextStep)
{
    struct Case {
        int errors;
        unsigned char stat, err;
        int nowerr;
        ide_recovery want;
        int errors_after;
    } cases[] = {
        {0, 0x51, 0x40, 0, IDE_FAIL, 8},        // uncorrectable: no retry
        {0, 0x51, 0x80, 0, IDE_FAIL, 8},        // bad block
        {0, 0x51, 0x84, 0, IDE_RETRY, 1},       // interface CRC: plain retry
        {0, 0x51, 0x10, 0, IDE_RETRY, 1},       // sector ID not found
        {1, 0x51, 0x10, 0, IDE_RECALIBRATE, 2}, // odd counts recalibrate
        {2, 0x51, 0x10, 0, IDE_RETRY, 3},
        {3, 0x51, 0x10, 0, IDE_RESET, 4},       // every fourth try resets
        {5, 0x51, 0x10, 0, IDE_RECALIBRATE, 6},
        {7, 0x51, 0x10, 0, IDE_RESET, 8},
        {8, 0x51, 0x10, 0, IDE_FAIL, 8},        // the limit
        {0, 0x51, 0x02, 0, IDE_RECALIBRATE, 2}, // track 0 not found
        {0, 0x80, 0x00, 0, IDE_RESET, 4},       // still busy
        {4, 0x80, 0x00, 0, IDE_RESET, 8},
        {8, 0x80, 0x00, 0, IDE_FAIL, 11},
        {0, 0x71, 0x00, 0, IDE_RESET, 4},       // write fault
        {0, 0x71, 0x00, 1, IDE_RETRY, 1},       // write fault ignored with nowerr
        {0, 0x51, 0x04, 0, IDE_RETRY, 1},       // aborted
    };
    for (const Case& c : cases) {
        int errors = c.errors;
        EXPECT_EQ(ide_error_decision(&errors, c.stat, c.err, c.nowerr), c.want)
            << "errors " << c.errors << " stat " << int(c.stat) << " err " << int(c.err);
        EXPECT_EQ(errors, c.errors_after) << "errors " << c.errors << " stat " << int(c.stat) << " err " << int(c.err);
    }
}

TEST(IdeRecovery, SectorIdNotFoundFailsAfterNineTries)
{
    int errors = 0, tries = 0, resets = 0, recals = 0;
    for (;;) {
        ++tries;
        ide_recovery r = ide_error_decision(&errors, 0x51, 0x10, 0);
        if (r == IDE_FAIL)
            break;
        resets += r == IDE_RESET;
        recals += r == IDE_RECALIBRATE;
        ASSERT_LT(tries, 20);
    }
    EXPECT_EQ(tries, 9);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(recals, 2);
}

TEST(IdeAddress, LbaAndChsRows)
{
    struct Case {
        unsigned long block;
        unsigned char select;
        unsigned int heads, sectors;
        unsigned char sect, lcyl, hcyl, sel;
    } cases[] = {
        {0, 0xA0, 16, 63, 1, 0, 0, 0xA0},
        {62, 0xA0, 16, 63, 63, 0, 0, 0xA0},
        {63, 0xA0, 16, 63, 1, 0, 0, 0xA1},
        {1000, 0xA0, 16, 63, 56, 0, 0, 0xAF},     // cylinder 0, head 15, sector 56
        {1008, 0xB0, 16, 63, 1, 1, 0, 0xB0},      // unit 1, cylinder 1
        {16383UL * 16 * 63 - 1, 0xA0, 16, 63, 63, 0xFE, 0x3F, 0xAF},
        {300000, 0xA0, 4, 32, 1, 0x27, 0x09, 0xA3}, // track 9375: cylinder 2343, head 3
        {0, 0xE0, 16, 63, 0, 0, 0, 0xE0},
        {0x0ABCDEF1, 0xE0, 16, 63, 0xF1, 0xDE, 0xBC, 0xEA},
        {0x0FFFFFFF, 0xF0, 16, 63, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        ide_taskfile_addr a = ide_block_address(c.block, c.select, c.heads, c.sectors);
        EXPECT_EQ(a.sect, c.sect) << c.block;
        EXPECT_EQ(a.lcyl, c.lcyl) << c.block;
        EXPECT_EQ(a.hcyl, c.hcyl) << c.block;
        EXPECT_EQ(a.select, c.sel) << c.block;
    }
}

TEST(IdeAddress, TrustedLbaCapacities)
{
    struct Case {
        unsigned short cyl, head, sect, cur_cyl;
        unsigned long lba;
        int ok;
        unsigned long after;
    } cases[] = {
        {16, 16, 63, 16, 16128, 1, 16128},
        {16, 16, 63, 16, 16384, 1, 16384},            // within a tenth
        {16, 16, 63, 16, 17800, 0, 17800},            // beyond it
        {16, 16, 63, 16, 16000, 0, 16000},            // below the CHS product
        {16383, 16, 63, 16383, 40000000, 1, 40000000}, // large drive
        {4092, 16, 63, 16383, 16383UL * 63 * 16, 1, 16383UL * 63 * 16},
        {100, 16, 63, 100, (100800UL >> 16) | ((100800UL & 0xFFFF) << 16), 1, 100800}, // halves swapped
    };
    for (const Case& c : cases) {
        unsigned short id[256] = {};
        id[1] = c.cyl;
        id[3] = c.head;
        id[6] = c.sect;
        id[54] = c.cur_cyl;
        id[60] = (unsigned short)c.lba;
        id[61] = (unsigned short)(c.lba >> 16);
        EXPECT_EQ(idedisk_lba_ok(id), c.ok) << c.lba;
        EXPECT_EQ(id[60] | (unsigned long)id[61] << 16, c.after) << c.lba;
    }
}

} // namespace

namespace {

TEST(IdeGeometry, TranslatedBiosGeometry)
{
    struct Case {
        unsigned long total;
        unsigned int table_heads;
        unsigned int cyl;
        unsigned char heads;
    } cases[] = {
        {4000000, 0, 992, 64},      // the first step whose 1024 cylinders hold it
        {16128, 0, 64, 4},
        {258048, 0, 1024, 4},       // exactly 4 x 63 x 1024
        {258049, 0, 512, 8},
        {100000000, 0, 6224, 255},  // no step is large enough
        {4000000, 255, 248, 255},   // the table's head count
    };
    for (const Case& c : cases) {
        unsigned int cyl;
        unsigned char head, sect;
        ide_bios_geometry(c.total, c.table_heads, &cyl, &head, &sect);
        EXPECT_EQ(cyl, c.cyl) << c.total;
        EXPECT_EQ(head, c.heads) << c.total;
        EXPECT_EQ(sect, 63) << c.total;
    }
}

} // namespace
