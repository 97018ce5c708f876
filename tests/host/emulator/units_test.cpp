// VR41xx units driven through their registers: interrupt unit, RTC,
// deadman switch, and the I/O windows.
#include <gtest/gtest.h>

#include "core/bus.h"
#include "devices/giu.h"
#include "devices/icu.h"
#include "devices/i82365.h"
#include "devices/io_window.h"
#include "devices/rtc.h"
#include "devices/units.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

// One RTC count is exactly 2250 core cycles, because 2250 * 32768 = 73728000 leaves no remainder.
// That lets the tests below name the very cycle on which a count changes and check the cycle just
// before it.
constexpr uint64_t kHz = 73728000;
constexpr uint64_t kCyclesPerCount = kHz / Rtc::kHz;  // 2250

uint16_t rd(Mmio& m, uint32_t off) { return uint16_t(m.read(kUnitBase + off, 2)); }
void wr(Mmio& m, uint32_t off, uint16_t v) { m.write(kUnitBase + off, 2, v); }

// The callback keeps the last level in ip2 and counts its calls in edges. Members are built in the
// order they are declared, so clock and ctx must precede icu, and ip2 and edges are already
// initialised should the callback run early.
struct DevIcuFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    bool ip2 = false;
    int edges = 0;
    Icu icu{ctx, [this](bool l) {
                ip2 = l;
                ++edges;
            }};
};

TEST_F(DevIcuFixture, Ip2FollowsStatusAndMaskOnBothLevels) {
    // Each row raises one source under one mask; level2 picks the register pair 0x200/0x206
    // instead of 0x80/0x8C. The 0xFDFF row leaves out just bit 9, so it fails if the mask is
    // tested as a whole and not bit by bit.
    struct Case {
        bool level2;
        int bit;
        uint16_t mask;
        bool expect;
    } cases[] = {
        {false, Icu::kPower, 0x0000, false},
        {false, Icu::kPower, 0x0002, true},
        {false, Icu::kSerial, 0xFDFF, false},  // every other bit enabled
        {false, Icu::kSerial, 0x0200, true},
        {true, Icu::kFir, 0x0000, false},
        {true, 3, 0x0008, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << (c.level2 ? 2 : 1) << " bit " << c.bit
                                        << " mask 0x" << std::hex << c.mask);
        // Both masks are cleared before the source is raised, so only the mask write further down
        // can bring ip2 up.
        wr(icu, 0x8C, 0);
        wr(icu, 0x206, 0);
        if (c.level2) icu.set_line2(c.bit, true);
        else icu.set_line1(c.bit, true);
        wr(icu, c.level2 ? 0x206 : 0x8C, c.mask);
        EXPECT_EQ(ip2, c.expect);
        // The status register shows the source whatever the mask says: the first row expects its
        // bit set with a mask of 0.
        EXPECT_EQ(rd(icu, c.level2 ? 0x200 : 0x80) & (1u << c.bit), 1u << c.bit);
        // Masking the source again must drop the line.
        wr(icu, c.level2 ? 0x206 : 0x8C, 0);
        EXPECT_FALSE(ip2);
        // The source must be lowered again, or it would still be pending in the next row.
        if (c.level2) icu.set_line2(c.bit, false);
        else icu.set_line1(c.bit, false);
    }
}

TEST_F(DevIcuFixture, SourceGoingAwayDropsIp2) {
    wr(icu, 0x8C, 1u << Icu::kAlarm);
    icu.set_line1(Icu::kAlarm, true);
    EXPECT_TRUE(ip2);
    icu.set_line1(Icu::kAlarm, false);
    EXPECT_FALSE(ip2);
    // One rise and one fall. The mask write at the top, made while no source was pending, must not
    // call back, or the count would be 3.
    EXPECT_EQ(edges, 2);
}

TEST_F(DevIcuFixture, GpioSummaryBitOnlyForMaskedPendingPins) {
    // The kernel's start-up masks: level-1 bits 2 and 8, level-2 bit 0.
    wr(icu, 0x8C, (1u << 2) | (1u << 8));
    wr(icu, 0x206, 1);
    EXPECT_EQ(rd(icu, 0x80), 0);
    EXPECT_FALSE(ip2);

    // The first argument holds the low pins and the second the high ones. The raw view at 0x88
    // shows pin 4 at once, but summary bit 8 needs pending & mask to be non-zero, and the mask at
    // 0x94 is still 0.
    icu.set_gpio_pending(0x0010, 0);  // pin 4 pending, GPIO mask still 0
    EXPECT_EQ(rd(icu, 0x88), 0x0010);
    EXPECT_EQ(rd(icu, 0x80) & 0x100, 0);
    EXPECT_FALSE(ip2);

    wr(icu, 0x94, 0x0010);
    EXPECT_EQ(rd(icu, 0x80) & 0x100, 0x100);
    EXPECT_TRUE(ip2);

    // A high pin through its own view and mask.
    wr(icu, 0x94, 0);
    EXPECT_FALSE(ip2);
    // With 0x94 back at 0, ip2 can only rise by the high path: view 0x202, mask 0x208, then
    // level-2 bit 0, which the write of 1 to 0x206 enabled.
    icu.set_gpio_pending(0, 0x0001);
    EXPECT_EQ(rd(icu, 0x202), 1);
    wr(icu, 0x208, 1);
    EXPECT_TRUE(ip2);
}

TEST_F(DevIcuFixture, SubMaskGatesUnitBit) {
    wr(icu, 0x8C, 1u << Icu::kKeyboard);
    icu.set_unit_status(Icu::Keyboard, 0x2);
    EXPECT_EQ(rd(icu, 0x86), 0x2);
    EXPECT_FALSE(ip2);  // sub-mask 0
    // Pending 0x2 & sub-mask 6 = 2, so the unit's level-1 bit rises.
    wr(icu, 0x92, 6);
    EXPECT_TRUE(ip2);
    EXPECT_EQ(rd(icu, 0x80), 1u << Icu::kKeyboard);
    // The new status replaces the old one: 0x1 & 6 = 0 drops the line, whereas adding to the old
    // 0x2 would have kept it high.
    icu.set_unit_status(Icu::Keyboard, 0x1);  // a source outside the sub-mask
    EXPECT_FALSE(ip2);
}

struct DevRtcFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    bool alarm = false, tick = false, periodic = false;
    // The last argument is the counter's starting value: 1000000 seconds in units of 1/32768 s,
    // hence the shift by 15.
    Rtc rtc{ctx,
            Rtc::Lines{[this](bool l) { alarm = l; }, [this](bool l) { tick = l; },
                       [this](bool l) { periodic = l; }},
            uint64_t(1000000) << 15};
};

TEST_F(DevRtcFixture, TickCountdownRunsPeriodToOne) {
    clock.now = 12345;  // not on a count boundary
    // The countdown starts at the write and not at a multiple of 2250 cycles (12345 is 5 counts
    // and 1095 cycles), so every time below is measured from start.
    uint64_t start = clock.now;
    wr(rtc, 0xD0, 328);
    wr(rtc, 0xD2, 0);
    EXPECT_EQ(rd(rtc, 0xD4), 328);
    advance_to(clock, start + 2 * kCyclesPerCount);
    EXPECT_EQ(rd(rtc, 0xD4), 326);
    // One cycle short of 327 counts only 326 have passed, so the register reads 328 - 326 = 2.
    advance_to(clock, start + 327 * kCyclesPerCount - 1);
    EXPECT_EQ(rd(rtc, 0xD4), 2);
    EXPECT_FALSE(tick);
    // The tick status rises as the countdown enters 1.
    advance_to(clock, start + 327 * kCyclesPerCount);
    EXPECT_EQ(rd(rtc, 0xD4), 1);
    EXPECT_TRUE(tick);
    EXPECT_EQ(rd(rtc, 0x1DE) & Rtc::kTick, Rtc::kTick);
    advance_to(clock, start + 328 * kCyclesPerCount);
    EXPECT_EQ(rd(rtc, 0xD4), 328);  // reloaded one count later
    // Acknowledge; the next tick comes one period later, not before.
    wr(rtc, 0x1DE, 2);
    EXPECT_FALSE(tick);
    // The first tick came at count 327 and the period is 328, so the next is due at 327 + 328 =
    // 655.
    advance_to(clock, start + 655 * kCyclesPerCount - 1);
    EXPECT_FALSE(tick);
    advance_to(clock, start + 655 * kCyclesPerCount);
    EXPECT_TRUE(tick);
}

TEST_F(DevRtcFixture, StatusIsWriteOneToClear) {
    wr(rtc, 0xD0, 10);
    wr(rtc, 0xD8, 10);
    // With a period of 10 the tick rises at count 9, as the countdown enters 1, and its next one
    // is due at count 19. At count 10 both bits are therefore set, each from a single event.
    advance_to(clock, 10 * kCyclesPerCount);
    ASSERT_EQ(rd(rtc, 0x1DE), Rtc::kTick | Rtc::kPeriodic);
    EXPECT_TRUE(tick);
    EXPECT_TRUE(periodic);
    wr(rtc, 0x1DE, 0);  // writing 0 leaves every bit
    EXPECT_EQ(rd(rtc, 0x1DE), Rtc::kTick | Rtc::kPeriodic);
    wr(rtc, 0x1DE, Rtc::kPeriodic);
    EXPECT_EQ(rd(rtc, 0x1DE), Rtc::kTick);
    EXPECT_TRUE(tick);
    EXPECT_FALSE(periodic);
    // The kernel's counter write: noted bits XOR 5 clears only what it raised.
    wr(rtc, 0x1DE, (rd(rtc, 0x1DE) & 5) ^ 5);
    EXPECT_EQ(rd(rtc, 0x1DE), Rtc::kTick);
}

TEST_F(DevRtcFixture, ElapsedCounterCountsAt32768HzFromWrittenValue) {
    // Three separate 16-bit reads make up the 48-bit value. The clock stands still between them,
    // so no carry can slip in between the halves.
    auto counter = [&] {
        return uint64_t(rd(rtc, 0xC0)) | uint64_t(rd(rtc, 0xC2)) << 16 | uint64_t(rd(rtc, 0xC4)) << 32;
    };
    EXPECT_EQ(counter(), uint64_t(1000000) << 15);
    advance_to(clock, kHz);  // one emulated second
    EXPECT_EQ(counter(), (uint64_t(1000000) << 15) + 32768);
    // Set 0x123456 seconds as the kernel does: three halves, low first.
    uint64_t s = 0x123456;
    // The halves are those of s << 15: bits 16 to 31 of it are s >> 1 and bits 32 to 47 are s >>
    // 17. For 0x123456 the writes are 0, 0x1A2B and 9.
    wr(rtc, 0xC0, uint16_t(s << 15));
    wr(rtc, 0xC2, uint16_t(s >> 1));
    wr(rtc, 0xC4, uint16_t(s >> 17));
    EXPECT_EQ(counter() >> 15, s);
    advance_to(clock, clock.now + kHz / 2);
    EXPECT_EQ(counter(), (s << 15) + 16384);
}

TEST_F(DevRtcFixture, AlarmCompareRaisesStatusBitZero) {
    // The fixture starts the counter at 1000000 << 15, so this value is reached exactly 100 counts
    // from now.
    uint64_t at = (uint64_t(1000000) << 15) + 100;
    wr(rtc, 0xC8, uint16_t(at));
    wr(rtc, 0xCA, uint16_t(at >> 16));
    wr(rtc, 0xCC, uint16_t(at >> 32));
    EXPECT_TRUE(rtc.alarm_armed());
    advance_to(clock, 99 * kCyclesPerCount);
    EXPECT_FALSE(alarm);
    advance_to(clock, 100 * kCyclesPerCount);
    EXPECT_TRUE(alarm);
    EXPECT_EQ(rd(rtc, 0x1DE), Rtc::kAlarm);
    wr(rtc, 0x1DE, 1);
    EXPECT_FALSE(alarm);
}

// After the 48-bit counter wraps, a compare value just above the (small)
// counter is reached a few counts later, never "in the past".
TEST_F(DevRtcFixture, AlarmAfterTheCounterWrapsLiesAhead) {
    // Ten counts below the wrap: after 20 counts the 48-bit value has passed zero and reads 10.
    const uint64_t top = (uint64_t(1) << 48) - 10;
    wr(rtc, 0xC0, uint16_t(top));
    wr(rtc, 0xC2, uint16_t(top >> 16));
    wr(rtc, 0xC4, uint16_t(top >> 32));
    advance_to(clock, 20 * kCyclesPerCount);  // the counter now reads 10
    ASSERT_EQ(rd(rtc, 0xC0), 10);
    ASSERT_EQ(rd(rtc, 0xC4), 0);
    const uint64_t start = clock.now;
    // The halves go in high first here and low first in the test above; the alarm has to be armed
    // after either order.
    wr(rtc, 0xCC, 0);
    wr(rtc, 0xCA, 0);
    wr(rtc, 0xC8, 15);
    ASSERT_TRUE(rtc.alarm_armed());
    EXPECT_GT(clock.next_deadline(), clock.now);
    // From 10 to the compare value 15 is 5 counts, so after 4 the line must still be low.
    advance_to(clock, start + 4 * kCyclesPerCount);
    EXPECT_FALSE(alarm);
    advance_to(clock, start + 5 * kCyclesPerCount);
    EXPECT_TRUE(alarm);
}

// A handler that sets itself due again cannot keep fire_due() going.
TEST(DevClockTest, EveryDeadlineLiesAheadAfterFiring) {
    Clock clock{kHz};
    int runs = 0, id = -1;
    // The handler needs its own id to schedule itself, so id is declared first and captured by
    // reference; add_event fills it in before anything fires.
    id = clock.add_event([&] {
        ++runs;
        clock.schedule(id, clock.now - 1);
    });
    clock.now = 100;
    // 50 already lies behind now = 100, so fire_due() runs the handler straight away. Its request
    // for 99 is moved to 101, which ends the pass after one run.
    clock.schedule(id, 50);
    clock.fire_due();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(clock.next_deadline(), 101u);
    clock.now = 101;
    clock.fire_due();
    EXPECT_EQ(runs, 2);
}

// Host time against emulated time stays exact over long uptimes: the
// products of nanoseconds and the core clock pass 64 bits after 250 s.
TEST(DevClockTest, ConversionsHoldPastTheProductOverflow) {
    Clock clock{kHz};
    // At 250.2 s the product is 18446745600000000000, just over 2^64. Wrapped to 64 bits it would
    // leave 1526290448384, or 1526 cycles instead of 18446745600. The way back multiplies to the
    // same size, so both directions are checked.
    const struct {
        uint64_t ns, cycles;
    } cases[] = {
        {1000000000ull, kHz},
        {250200000000ull, 18446745600ull},  // 250.2 s: just past 2^64 / kHz ns
        {251000000000ull, 251 * kHz},
        {3600ull * 1000000000ull, 3600 * kHz},
        {86400ull * 365 * 1000000000ull, 86400ull * 365 * kHz},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clock.ns_to_cycles(c.ns), c.cycles) << c.ns;
        EXPECT_EQ(clock.cycles_to_ns(c.cycles), c.ns) << c.cycles;
    }
}

struct DevDsuFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    int resets = 0;
    Dsu dsu{ctx, [this] { ++resets; }};
};

TEST_F(DevDsuFixture, RestartSequenceResetsAfterTheSetTime) {
    // 0xE4 restarts the count, 0xE2 holds the time in seconds and 0xE0 enables the unit. The reset
    // must come at exactly kHz cycles, not one earlier.
    wr(dsu, 0xE4, 1);
    wr(dsu, 0xE2, 1);
    wr(dsu, 0xE0, 1);
    advance_to(clock, kHz - 1);
    EXPECT_EQ(resets, 0);
    advance_to(clock, kHz);
    EXPECT_EQ(resets, 1);
}

TEST_F(DevDsuFixture, ClearingPostponesAndDisablingStops) {
    wr(dsu, 0xE2, 1);
    wr(dsu, 0xE0, 1);
    advance_to(clock, kHz / 2);
    // The reset was due at 1 s; restarting the count at 0.5 s moves it to 1.5 s, so nothing may
    // have happened by 1.25 s.
    wr(dsu, 0xE4, 1);  // the watchdog is fed
    advance_to(clock, kHz + kHz / 4);
    EXPECT_EQ(resets, 0);
    wr(dsu, 0xE0, 0);
    advance_to(clock, 10 * kHz);
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(dsu.armed());
}

TEST(DevUnitsTest, BusUnitReportsTheCoreClock) {
    Clock clock{kHz};
    UnitContext ctx{clock};
    Bcu bcu{ctx};
    EXPECT_EQ(rd(bcu, 0x10) >> 12, 3);
    EXPECT_EQ(rd(bcu, 0x14), 0x2010);
    // core_hz() must turn the register value back into the rate the Clock was built with, or
    // software that reads 0x14 would disagree with the emulated timing.
    EXPECT_EQ(Bcu::core_hz(rd(bcu, 0x14)), kHz);
    wr(bcu, 0x14, 0);  // read-only
    EXPECT_EQ(rd(bcu, 0x14), 0x2010);
}

TEST(DevUnitsTest, PowerSwitchIsWriteOneToClear) {
    Clock clock{kHz};
    UnitContext ctx{clock};
    bool line = false;
    Pmu pmu{ctx, [&](bool l) { line = l; }};
    EXPECT_EQ(rd(pmu, 0xA0) & 1, 0);
    // One press is latched: bit 0 and the line stay up until a 1 is written to that bit, and
    // writing 0 changes neither.
    pmu.press_power();
    EXPECT_TRUE(line);
    EXPECT_EQ(rd(pmu, 0xA0) & 1, 1);
    wr(pmu, 0xA0, 0);
    EXPECT_TRUE(line);
    wr(pmu, 0xA0, 1);
    EXPECT_FALSE(line);
    EXPECT_EQ(rd(pmu, 0xA0) & 1, 0);
}

TEST(DevUnitsTest, StrictModeRejectsOddWidths) {
    Clock clock{kHz};
    UnitContext ctx{clock};
    std::string rejected;
    ctx.reject = [&](const std::string& m) { rejected = m; };
    Bcu bcu{ctx};
    EXPECT_EQ(bcu.read(kUnitBase + 0x14, 2), 0x2010u);
    EXPECT_TRUE(rejected.empty());
    // A refused width is reported through ctx.reject, yet the read still returns a value: the low
    // byte of 0x2010.
    EXPECT_EQ(bcu.read(kUnitBase + 0x14, 1), 0x10u);
    EXPECT_NE(rejected.find("8-bit read"), std::string::npos) << rejected;
}

TEST(DevIoWindowTest, UnclaimedPortsFloatHighAndPcicHoldsRegisters) {
    Bus bus(1 << 20);
    Clock clock{kHz};
    UnitContext ctx{clock};
    Icu icu{ctx, [](bool) {}};
    Giu giu{ctx, icu};
    OpenBus ports, mem;
    // One controller serves both windows, and ports and mem supply the answer for addresses that
    // nothing claims: all ones, cut to the access width.
    I82365 pcic{giu, ports, mem};
    bus.map(kIoMemBase, 0x04000000, &pcic, "iomem");
    bus.map(kIoPortBase, 0x04000000, &pcic, "ports");
    uint32_t v = 0;
    struct { uint32_t pa; unsigned size; uint32_t expect; } reads[] = {
        {kIoPortBase + 0x1F7, 1, 0xFF},
        {kIoPortBase + 0x1F0, 2, 0xFFFF},
        {kIoPortBase + 0x300, 4, 0xFFFFFFFF},
        {kIoMemBase + 0x1000, 1, 0xFF},
        {kIoMemBase + 0x1000, 4, 0xFFFFFFFF},
    };
    for (auto& r : reads) {
        ASSERT_TRUE(bus.write(r.pa, r.size, 0x12345678));  // ignored, not a bus error
        ASSERT_TRUE(bus.read(r.pa, r.size, v));
        EXPECT_EQ(v, r.expect) << std::hex << r.pa;
    }
    // The board's set-up writes are kept.
    for (auto [reg, val] : {std::pair{0x03, 0x20}, {0x43, 0x20}, {0x02, 0x00}, {0x42, 0x00}}) {
        // 0x3E0 selects a register and 0x3E1 carries its data. Indexes from 0x40 up belong to the
        // second socket, so 0x43 is what peek(1, 0x03) returns.
        bus.write(kIoPortBase + 0x3E0, 1, uint32_t(reg));
        bus.write(kIoPortBase + 0x3E1, 1, uint32_t(val));
    }
    // The loop left index 0x42 selected, so 0x03 has to be selected again before reading.
    bus.write(kIoPortBase + 0x3E0, 1, 0x03);
    bus.read(kIoPortBase + 0x3E1, 1, v);
    EXPECT_EQ(v, 0x20u);
    EXPECT_EQ(pcic.peek(1, 0x03), 0x20);
}

// A device mapped inside a larger window answers its own addresses even
// right after an access that landed in the window around it.
TEST(DevIoWindowTest, SmallerMapInsideAWindowWinsAfterAWindowHit) {
    // It returns the same value for every address, so the value read tells which mapping answered.
    struct Fixed : Mmio {
        uint32_t v;
        explicit Fixed(uint32_t x) : v(x) {}
        uint32_t read(uint32_t, unsigned) override { return v; }
        void write(uint32_t, unsigned, uint32_t) override {}
    } window{0x11}, inner{0x22};
    Bus bus(1 << 20);
    bus.map(kIoPortBase, 0x04000000, &window, "window");
    bus.map(kIoPortBase + 0x1F0, 8, &inner, "inner");
    uint32_t v = 0;
    // The second round begins right after a hit on inner, so the way back to the window is tested
    // too. 0x1F7 is the last byte of the 8 mapped at 0x1F0; a lookup that tried the last window
    // first would give 0x11 there.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(bus.read(kIoPortBase + 0x170, 1, v));
        EXPECT_EQ(v, 0x11u);
        ASSERT_TRUE(bus.read(kIoPortBase + 0x1F7, 1, v));
        EXPECT_EQ(v, 0x22u);
        ASSERT_TRUE(bus.read(kIoPortBase + 0x1F7, 1, v));
        EXPECT_EQ(v, 0x22u);
    }
}

}  // namespace
