// The keyboard and touch panel units driven through their registers, with
// scripted keys and pen strokes, and their interrupts through the
// interrupt unit's sub-masks.
#include <gtest/gtest.h>

#include "devices/icu.h"
#include "devices/kiu.h"
#include "devices/piu.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

constexpr uint64_t kHz = 73728000;
constexpr uint64_t kCount = kHz / 32768;  // cycles per count: 2250

// Offsets are relative to kUnitBase and each access is two bytes wide, so both helpers serve the
// interrupt unit as well as the device under test.
uint16_t rd(Mmio& m, uint32_t off) { return uint16_t(m.read(kUnitBase + off, 2)); }
void wr(Mmio& m, uint32_t off, uint16_t v) { m.write(kUnitBase + off, 2, v); }

// Members are built in declaration order, and each one refers to those above it, so the order must
// stay clock, ctx, icu, kiu. The lambda reads clocked at call time, which lets a test stop the
// unit's clock halfway; ip2 follows the level the interrupt unit last reported.
struct DevKiuFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    bool ip2 = false;
    Icu icu{ctx, [this](bool l) { ip2 = l; }};
    bool clocked = true;
    Kiu kiu{ctx, icu, [this] { return clocked; }};

    // As the driver starts it: 8 scan lines, T1..T3 = 8, 450 counts between
    // scans, auto-start and auto-stop after one empty scan.
    void start() {
        // The reset has to come first, since it clears the control register along with the status
        // and key data.
        wr(kiu, 0x19A, 1);
        wr(kiu, 0x19E, 2);
        wr(kiu, 0x190, 0x8013);
        // Three 5-bit fields of 8: 8 << 10 | 8 << 5 | 8 = 0x2108.
        wr(kiu, 0x194, 0x2108);
        wr(kiu, 0x196, 0x01C2);
        wr(kiu, 0x198, 7);
        wr(icu, 0x92, 6);  // data ready and data lost
        wr(icu, 0x8C, 1u << Icu::kKeyboard);
    }
    // 8 lines of 8 counts plus the 450-count interval make 514 counts, so this constant holds only
    // for the 8-line setting and timings that start() writes.
    static constexpr uint64_t kScan = 8 * 8 + 450;  // counts
};

TEST_F(DevKiuFixture, KeyShowsAtTheEndOfTheFirstScanAndEveryScanInterrupts) {
    start();
    // 1000 cycles is no multiple of the 2250-cycle count, so the deadlines below are measured from
    // the key press and not from a count boundary.
    clock.now = 1000;
    const uint64_t t0 = clock.now;
    kiu.set_key(2, 1, true);  // key 17: register 1, bit 1
    EXPECT_EQ(rd(kiu, 0x198), Kiu::kScanStarted);
    EXPECT_FALSE(ip2);  // the start source is masked
    EXPECT_EQ(rd(kiu, 0x192), 3);
    // Auto-start adds 8 counts before the first scan: data is due 522 counts after the press.
    // Stopping one cycle short pins the exact edge.
    advance_to(clock, t0 + (8 + kScan) * kCount - 1);
    EXPECT_EQ(rd(kiu, 0x182), 0);
    EXPECT_FALSE(ip2);
    advance_to(clock, t0 + (8 + kScan) * kCount);
    EXPECT_EQ(rd(kiu, 0x182), 0x0002);
    EXPECT_EQ(rd(kiu, 0x198), Kiu::kScanStarted | Kiu::kDataReady);
    EXPECT_TRUE(ip2);
    wr(kiu, 0x198, 7);
    EXPECT_FALSE(ip2);
    // Held: the next scan interrupts again with the same data.
    advance_to(clock, t0 + (8 + 2 * kScan) * kCount);
    EXPECT_TRUE(ip2);
    EXPECT_EQ(rd(kiu, 0x182), 0x0002);
    wr(kiu, 0x198, 7);
    // Released: one more scan shows it, then the series stops.
    kiu.set_key(2, 1, false);
    advance_to(clock, t0 + (8 + 3 * kScan) * kCount);
    EXPECT_EQ(rd(kiu, 0x182), 0);
    EXPECT_TRUE(ip2);
    // The empty scan still raises data ready, and auto-stop ends the series at that same moment.
    EXPECT_FALSE(kiu.scanning());
    wr(kiu, 0x198, 7);
    advance_to(clock, t0 + (8 + 10 * kScan) * kCount);
    EXPECT_FALSE(ip2);
}

TEST_F(DevKiuFixture, KeysMapToRegisterBitsAndUnscannedLinesNeverShow) {
    start();
    wr(kiu, 0x190, 0x8012);  // no auto-start: each case starts its series by command
    struct Case {
        int line, sense;
        uint32_t reg;
        uint16_t bits;
    } cases[] = {
        {0, 0, 0x180, 0x0001}, {0, 7, 0x180, 0x0080}, {1, 0, 0x180, 0x0100},
        {3, 4, 0x182, 0x1000}, {7, 7, 0x186, 0x8000},
        {8, 0, 0x188, 0}, {11, 7, 0x18A, 0},  // lines 8-11: not scanned with setting 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " sense " << c.sense);
        kiu.set_key(c.line, c.sense, true);
        EXPECT_FALSE(kiu.scanning());
        wr(kiu, 0x190, 0x8012 | Kiu::kScanStart);
        // A series started by command has no 8-count lead, so one scan length is enough for the
        // data to show.
        advance_to(clock, clock.now + kScan * kCount);
        EXPECT_EQ(rd(kiu, c.reg), c.bits);
        kiu.set_key(c.line, c.sense, false);
        // With the key up, the next scan is empty and auto-stop ends the series. The next case
        // depends on this, because it expects an idle unit before its own start command.
        advance_to(clock, clock.now + 2 * kScan * kCount);
        EXPECT_FALSE(kiu.scanning());
    }
    // All 12 lines with setting 0.
    wr(kiu, 0x19E, 0);
    kiu.set_key(11, 7, true);
    wr(kiu, 0x190, 0x8012 | Kiu::kScanStart);
    advance_to(clock, clock.now + (12 * 8 + 450) * kCount);
    EXPECT_EQ(rd(kiu, 0x18A), 0x8000);
}

TEST_F(DevKiuFixture, UnacknowledgedScanLosesDataAndResetClears) {
    start();
    kiu.set_key(0, 0, true);
    // Two scans finish with no write to the status register; the second finds data ready still set
    // and adds data lost.
    advance_to(clock, clock.now + (8 + 2 * kScan) * kCount);
    EXPECT_EQ(rd(kiu, 0x198) & 6, Kiu::kDataReady | Kiu::kDataLost);
    wr(kiu, 0x19A, 1);
    EXPECT_EQ(rd(kiu, 0x198), 0);
    EXPECT_EQ(rd(kiu, 0x180), 0);
    EXPECT_EQ(rd(kiu, 0x190), 0);
    EXPECT_FALSE(kiu.scanning());
}

TEST_F(DevKiuFixture, NoScanWithoutClockOrKeyEnable) {
    start();
    clocked = false;
    kiu.set_key(0, 0, true);
    EXPECT_FALSE(kiu.scanning());
    // The key is released before the clock returns, so that the next set_key is a fresh press and
    // tests the enable bit alone.
    kiu.set_key(0, 0, false);
    clocked = true;
    wr(kiu, 0x190, 0x0013);  // KEYEN off
    kiu.set_key(0, 0, true);
    EXPECT_FALSE(kiu.scanning());
    EXPECT_EQ(rd(kiu, 0x198), 0);
}

// Built like the keyboard fixture, with the same dependence on member order and the same late
// reading of clocked.
struct DevPiuFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    bool ip2 = false;
    Icu icu{ctx, [this](bool l) { ip2 = l; }};
    bool clocked = true;
    Piu piu{ctx, icu, [this] { return clocked; }};

    // As the driver opens it: interval 333, stable 16, auto start and stop.
    void open() {
        wr(piu, 0x122, 0x0322);
        wr(piu, 0x126, 333);
        wr(piu, 0x128, 16);
        wr(icu, 0x8E, 0x7D);
        wr(icu, 0x8C, 1u << Icu::kTouch);
        // Same value as the first write plus bit 2, which starts the sequencer; it comes last so
        // that the interval, stable time and masks are already in place.
        wr(piu, 0x122, 0x0326);
    }
};

TEST_F(DevPiuFixture, TapGivesPenChangeAlternatePagesAndLiftStops) {
    open();
    EXPECT_EQ(rd(piu, 0x122) & 0x2000, 0);
    const uint64_t t0 = clock.now;
    piu.pen(true, 100, 900);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPenChange);
    EXPECT_TRUE(ip2);
    // Bit 13 reads back the pen state on top of the written 0x0326, and drops again when the pen
    // lifts.
    EXPECT_EQ(rd(piu, 0x122), 0x2326);
    wr(piu, 0x124, Piu::kPenChange);
    EXPECT_FALSE(ip2);
    // The first page is due after the stable time plus one interval, 16 + 333 = 349 counts; later
    // pages follow every 333.
    advance_to(clock, t0 + (16 + 333) * kCount - 1);
    EXPECT_EQ(rd(piu, 0x124), 0);
    advance_to(clock, t0 + (16 + 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage0);
    // Each coordinate is stored with its 10-bit complement, both with bit 15 set: 1023 - 100 = 923
    // and 1023 - 900 = 123.
    EXPECT_EQ(rd(piu, 0x2A0), 0x8000 | 100);
    EXPECT_EQ(rd(piu, 0x2A2), 0x8000 | 923);
    EXPECT_EQ(rd(piu, 0x2A4), 0x8000 | 900);
    EXPECT_EQ(rd(piu, 0x2A6), 0x8000 | 123);
    EXPECT_EQ(rd(piu, 0x2BC) & 0x3FF, Piu::kAuxValue);
    wr(piu, 0x124, Piu::kPage0);
    // Moving a pen that is already down raises no new pen change; the new position just shows up
    // in the next page, whose data starts at 0x2A8.
    piu.pen(true, 101, 899);  // moving
    advance_to(clock, t0 + (16 + 2 * 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage1);
    EXPECT_EQ(rd(piu, 0x2A8), 0x8000 | 101);
    wr(piu, 0x124, Piu::kPage1);
    piu.pen(false);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPenChange);
    EXPECT_FALSE(piu.scanning());
    EXPECT_EQ(rd(piu, 0x122) & 0x2000, 0);
    wr(piu, 0x124, Piu::kPenChange);
    advance_to(clock, t0 + (16 + 10 * 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), 0);
}

TEST_F(DevPiuFixture, PendingPageLosesDataAndHaltsUntilRestarted) {
    open();
    piu.pen(true, 10, 20);
    wr(piu, 0x124, 0xFFFF);
    const uint64_t t0 = clock.now;
    advance_to(clock, t0 + (16 + 2 * 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage0 | Piu::kPage1);
    // Both pages are still pending, so the third sample has nowhere to go: it sets data lost and
    // halts the series.
    advance_to(clock, t0 + (16 + 3 * 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage0 | Piu::kPage1 | Piu::kDataLost);
    EXPECT_FALSE(piu.scanning());
    // Clearing the flags does not resume scanning, as three more intervals without a page show.
    wr(piu, 0x124, 0xFFFF);
    advance_to(clock, t0 + (16 + 6 * 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), 0);
    // The driver's restart with the pen down: stop, then start at once.
    wr(piu, 0x122, 0x0022);
    wr(piu, 0x122, 0x0062);
    EXPECT_FALSE(piu.scanning());
    wr(piu, 0x122, 0x0066);
    EXPECT_TRUE(piu.scanning());
    const uint64_t t1 = clock.now;
    // A restart waits the stable time again and begins with page 0.
    advance_to(clock, t1 + (16 + 333) * kCount);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage0);
}

TEST_F(DevPiuFixture, BothPagesReadyTellWhichIsOlder) {
    open();
    piu.pen(true, 10, 20);
    wr(piu, 0x124, 0xFFFF);
    const uint64_t t0 = clock.now;
    advance_to(clock, t0 + (16 + 333) * kCount);  // page 0
    piu.pen(true, 11, 20);
    // Freeing page 0 here is what lets the third sample land there instead of being lost.
    wr(piu, 0x124, Piu::kPage0);
    advance_to(clock, t0 + (16 + 2 * 333) * kCount);  // page 1, left unread
    piu.pen(true, 12, 20);
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage1);
    advance_to(clock, t0 + (16 + 3 * 333) * kCount);  // page 0 again: newer than page 1
    // kPage1First is set because page 1 holds the older sample, x = 11 against 12 in page 0. When
    // the pages fill in order, as in the test above, it stays clear.
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage1First | Piu::kPage0 | Piu::kPage1);
    EXPECT_EQ(rd(piu, 0x2A8) & 0x3FF, 11);
    EXPECT_EQ(rd(piu, 0x2A0) & 0x3FF, 12);
    wr(piu, 0x124, Piu::kPage1First);  // not cleared by a write
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage1First | Piu::kPage0 | Piu::kPage1);
    wr(piu, 0x124, Piu::kPage1);  // page 1 read: page 0 alone, nothing to order
    EXPECT_EQ(rd(piu, 0x124), Piu::kPage0);
}

TEST_F(DevPiuFixture, NothingWhileUnpoweredUnclockedOrStopped) {
    // The pen touches before open() has run, so neither the pen change flag nor the pen state bit
    // may appear.
    piu.pen(true, 1, 2);
    EXPECT_EQ(rd(piu, 0x124), 0);
    EXPECT_EQ(rd(piu, 0x122) & 0x2000, 0);
    piu.pen(false);
    clocked = false;
    open();
    piu.pen(true, 1, 2);
    EXPECT_EQ(rd(piu, 0x124), 0);
    EXPECT_FALSE(piu.scanning());
    // Lifting the pen between the cases makes the next pen call a new touch, not a move.
    piu.pen(false);
    clocked = true;
    wr(piu, 0x122, 0);
    piu.pen(true, 1, 2);
    EXPECT_EQ(rd(piu, 0x124), 0);
    // Touching already when the sequencer starts with auto-start: a series.
    wr(piu, 0x122, 0x0322);
    wr(piu, 0x122, 0x0326);
    EXPECT_TRUE(piu.scanning());
}

}  // namespace
