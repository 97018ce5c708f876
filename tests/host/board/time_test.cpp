// The board clock against a fake RTC unit: the
// offset inside a tick, time of day with lost ticks, setting the clock,
// the 48-bit elapsed-time counter as seconds, the tick handler's
// acknowledge and write-back rule, and start-up.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "seam/seam.h"

namespace ct {
// Keyed by the address passed to the hooks; an address nobody set reads as zero, because
// operator[] inserts a zero entry.
std::map<unsigned long, unsigned short> regs;
std::map<unsigned long, std::deque<unsigned short>> scripted; // reads before regs
std::vector<std::pair<unsigned long, unsigned short>> writes;
// Stands in for a status bit rising while the three halfwords of a counter are being written.
unsigned short raised_by_counter_write; // status bits a counter write raises
std::vector<void*> ticks;           // frames passed to timer_tick
std::vector<unsigned> installs;     // IRQs given to setup_irq_action
std::vector<void*> installed;
} // namespace ct

#include <asm/irq.h>
#include <asm/time.h>
#include <asm/vr41xx.h>
#include <tamro/timer.h>
#include <vr41xx/rtc.h>

extern "C" {
// The code under test links against these kernel globals, so they persist from one test to the
// next until SetUp rewrites them.
time_val xtime;
unsigned long lost_ticks;
int time_status;
long time_adjust;
long time_maxerror;
long time_esterror;
irq_action timer_irq_action;

// Only records the frame; xtime and lost_ticks stay where the test put them.
void timer_tick(trap_frame* frame)
{
    ct::ticks.push_back(frame);
}

// Reports success but never calls the action, so tests invoke vr41xx_timer_interrupt themselves.
int setup_irq_action(unsigned int irq, irq_action* action)
{
    ct::installs.push_back(irq);
    ct::installed.push_back(action);
    return 0;
}

void panic(const char* fmt, ...)
{
    ADD_FAILURE() << "panic: " << fmt;
    abort();
}
}

namespace ct {
// A scripted queue is used up one value per read, which lets a register change between two reads;
// once it is empty the stored value answers.
u16 read16(unsigned long pa)
{
    auto s = ct::scripted.find(pa);
    if (s != ct::scripted.end() && !s->second.empty()) {
        u16 v = s->second.front();
        s->second.pop_front();
        return v;
    }
    return ct::regs[pa];
}

// Logs every write in order, acknowledgements included, before applying its effect, so tests can
// compare whole sequences.
void write16(unsigned long pa, u16 v)
{
    ct::writes.push_back({pa, v});
    if (pa == VR41XX_RTCINT) {
        ct::regs[pa] &= ~v; // write 1 to clear
        return;
    }
    ct::regs[pa] = v;
    // Covers the elapsed-time and compare registers alike. The bits are raised again on each
    // halfword, so an acknowledgement placed before the last one would not hold.
    if (pa >= VR41XX_ETIME && pa <= VR41XX_ECMP + 4)
        ct::regs[VR41XX_RTCINT] |= ct::raised_by_counter_write;
}
} // namespace ct

namespace {

// An arbitrary non-null value, compared by identity and never dereferenced here.
trap_frame* const frame = reinterpret_cast<trap_frame*>(0x2000);

class Clock : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam::reset();
        seam::read16 = ct::read16;
        seam::write16 = ct::write16;
        ct::regs.clear();
        ct::scripted.clear();
        ct::writes.clear();
        ct::raised_by_counter_write = 0;
        seam::set_irqs(true);
        ct::ticks.clear();
        ct::installs.clear();
        ct::installed.clear();
        xtime = {0, 0};
        lost_ticks = 0;
        time_status = STA_UNSYNC;
        time_adjust = 0;
        time_maxerror = time_esterror = 0;
        last_rtc_update = 0;
        rtc_epoch_offset = 0;
    }
    static void countdown(unsigned short n)
    {
        ct::regs[VR41XX_RTCL1CNT] = n;
    }
    static void tick_pending(bool on)
    {
        ct::regs[VR41XX_RTCINT] = on ? VR41XX_RTCINT_TICK : 0;
    }
    // The counter runs at 32768 Hz, so the count is s << 15 spread over three halfwords. Bit 0 of
    // s lands in the top bit of the low part, bits 1 to 16 in the middle, the rest in the high
    // part: 1 s is 0x8000, 0, 0 and 65536 s is 0, 0x8000, 0.
    static void counter_seconds(unsigned long s)
    {
        ct::regs[VR41XX_ETIME] = (u16)(s << 15);
        ct::regs[VR41XX_ETIME + 2] = (u16)(s >> 1);
        ct::regs[VR41XX_ETIME + 4] = (u16)(s >> 17);
    }
    // Picks out writes to the elapsed counter alone, leaving out the tick acknowledgement.
    static std::vector<std::pair<unsigned long, unsigned short>> counter_writes()
    {
        std::vector<std::pair<unsigned long, unsigned short>> w;
        for (auto& x : ct::writes)
            if (x.first >= VR41XX_ETIME && x.first <= VR41XX_ETIME + 4)
                w.push_back(x);
        return w;
    }
};

// The offset is (329 - n) * 10^6 / 32768 rounded down, with n = 1 counting as zero: 328 gives 30
// and 164 gives 5035. A pending tick adds 10000 only while lost_ticks is zero, and not when the
// countdown is still at 2, since the period has not visibly restarted.
TEST_F(Clock, OffsetInsideTheTick)
{
    const struct {
        unsigned short n;
        bool pending;
        unsigned long lost;
        unsigned long us;
    } cases[] = {
        {328, false, 0, 30},     // right after a tick
        {2, false, 0, 9979},     // just before the next
        {1, false, 0, 0},        // the tick's own instant
        {164, false, 0, 5035},
        {300, true, 0, 10885},   // a tick nobody has counted yet
        {1, true, 0, 10000},
        {300, true, 1, 885},     // counted by the interrupt already
        {2, true, 0, 9979},      // the status can lead the countdown
    };
    for (const auto& c : cases) {
        countdown(c.n);
        tick_pending(c.pending);
        lost_ticks = c.lost;
        EXPECT_EQ(do_gettimeoffset(), c.us) << "countdown " << c.n << " pending " << c.pending << " lost " << c.lost;
    }
}

TEST_F(Clock, CountdownIsReadUntilTwoReadsAgree)
{
    ct::scripted[VR41XX_RTCL1CNT] = {300, 299, 299};
    // A fallback that must not be used: if the code took a further read and settled on 7, the
    // offset would be 9826.
    countdown(7);
    EXPECT_EQ(do_gettimeoffset(), 915u); // (329 - 299) * 10^6 / 32768
    EXPECT_TRUE(ct::scripted[VR41XX_RTCL1CNT].empty());
}

// Each lost tick adds 10000 us. With 201 of them, 990000 + 2010000 makes exactly 3000000, so the
// carry has to repeat rather than happen once; 999999 must not carry at all.
TEST_F(Clock, TimeOfDayAddsTheOffsetAndLostTicks)
{
    const struct {
        time_val xt;
        unsigned short n;
        unsigned long lost;
        time_val want;
    } cases[] = {
        {{100, 995000}, 132, 1, {101, 11011}}, // offset 6011 and one lost tick carry a second
        {{7, 0}, 328, 0, {7, 30}},
        {{5, 990000}, 1, 201, {8, 0}},         // several seconds carried
        {{9, 999999}, 1, 0, {9, 999999}},
    };
    // Both starting states are tried, because code that simply enabled interrupts at the end would
    // pass with only the first.
    for (bool irqs_before : {true, false}) {
        for (const auto& c : cases) {
            xtime = c.xt;
            countdown(c.n);
            lost_ticks = c.lost;
            seam::set_irqs(irqs_before);
            time_val tv{-1, -1};
            do_gettimeofday(&tv);
            EXPECT_EQ(tv.tv_sec, c.want.tv_sec);
            EXPECT_EQ(tv.tv_usec, c.want.tv_usec);
            EXPECT_EQ(seam::irqs_on(), irqs_before) << "interrupt state restored";
            EXPECT_EQ(xtime.tv_sec, c.xt.tv_sec) << "xtime untouched";
            EXPECT_EQ(xtime.tv_usec, c.xt.tv_usec);
        }
    }
}

// Taking the offset off makes a later read return the time that was set. At countdown 165 the
// offset is 5004, so 3000 - 5004 = -2004 becomes 997996 with one second borrowed.
TEST_F(Clock, SettingTheClockTakesTheOffsetOffAndUnsynchronises)
{
    const struct {
        time_val set;
        unsigned short n;
        time_val want;
    } cases[] = {
        {{50, 3000}, 165, {49, 997996}}, // offset 5004 borrows a second
        {{50, 6000}, 165, {50, 996}},
        {{0, 0}, 1, {0, 0}},
    };
    for (const auto& c : cases) {
        countdown(c.n);
        lost_ticks = 3; // not taken off
        // A flag other than STA_UNSYNC, to show that the existing status bits are kept and the new
        // one is added.
        time_status = STA_INS;
        time_adjust = 777;
        // Entered with interrupts off, yet expected to return with them on, unlike
        // do_gettimeofday, which restores the caller's state.
        seam::set_irqs(false);
        time_val tv = c.set;
        do_settimeofday(&tv);
        EXPECT_EQ(tv.tv_sec, c.want.tv_sec) << "the caller's record is adjusted";
        EXPECT_EQ(tv.tv_usec, c.want.tv_usec);
        EXPECT_EQ(xtime.tv_sec, c.want.tv_sec);
        EXPECT_EQ(xtime.tv_usec, c.want.tv_usec);
        EXPECT_EQ(time_status, STA_INS | STA_UNSYNC);
        EXPECT_EQ(time_adjust, 0);
        EXPECT_EQ(time_maxerror, 0xfa0000);
        EXPECT_EQ(time_esterror, 0xfa0000);
        EXPECT_TRUE(seam::irqs_on()) << "returns with interrupts on";
    }
}

// Seconds are the 48-bit count shifted right by 15, plus rtc_epoch_offset. Fractions are dropped,
// so 0x7fff is still 0, and a count of 2^47 - 1 gives the largest 32-bit result.
TEST_F(Clock, ElapsedCounterReadsAsSeconds)
{
    const struct {
        unsigned short lo, mid, hi;
        unsigned long epoch, seconds;
    } cases[] = {
        {0x0000, 0x8000, 0x0000, 0, 65536},        // 2^31 counts
        {0x0000, 0x8000, 0x0000, 1000, 66536},
        {0x8000, 0x0000, 0x0000, 0, 1},
        {0x7fff, 0x0000, 0x0000, 0, 0},
        {0x0000, 0x0000, 0x0001, 0, 131072},
        {0xffff, 0xffff, 0x7fff, 0, 0xffffffffUL},
    };
    for (unsigned long base : {(unsigned long)VR41XX_ETIME, (unsigned long)VR41XX_ECMP}) {
        for (const auto& c : cases) {
            ct::regs[base] = c.lo;
            ct::regs[base + 2] = c.mid;
            ct::regs[base + 4] = c.hi;
            rtc_epoch_offset = c.epoch;
            EXPECT_EQ(vr41xx_get_elapsed_seconds(base), c.seconds);
        }
    }
}

TEST_F(Clock, ElapsedReadStartsOverWhenTheLowPartMoved)
{
    // The low part wrapped between the reads: its old 0xffff with the new
    // middle part would give 5 s; the second pass reads a consistent 4.
    ct::scripted[VR41XX_ETIME] = {0xffff, 0xffff, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003};
    // The queues are not checked for being empty afterwards, so the exact number of reads is left
    // open.
    ct::scripted[VR41XX_ETIME + 2] = {0x0002, 0x0002, 0x0002, 0x0002};
    EXPECT_EQ(vr41xx_get_elapsed_seconds(VR41XX_ETIME), 4u);
}

// The acknowledgement clears the alarm and long-timer bits that were not set beforehand. With A
// pending it writes only L, leaving A for its handler; with both pending it writes 0, which clears
// nothing. T is never in the mask, so a waiting tick survives.
TEST_F(Clock, ElapsedWriteKeepsOnlyStatusThatWasPendingBefore)
{
    const unsigned short A = VR41XX_RTCINT_ALARM, L = VR41XX_RTCINT_LONG2, T = VR41XX_RTCINT_TICK;
    for (unsigned short before : std::initializer_list<unsigned short>{0, A, L, A | L, T, A | T}) {
        ct::writes.clear();
        ct::regs[VR41XX_RTCINT] = before;
        ct::raised_by_counter_write = A | L;
        rtc_epoch_offset = 100;
        seam::set_irqs(true);
        // The epoch offset is subtracted before the split: 1100 - 100 = 1000 s.
        vr41xx_set_elapsed_seconds(1100, VR41XX_ECMP);
        const unsigned long s = 1000;
        std::vector<std::pair<unsigned long, unsigned short>> want = {
            {VR41XX_ECMP, (u16)(s << 15)},
            {VR41XX_ECMP + 2, (u16)(s >> 1)},
            {VR41XX_ECMP + 4, (u16)(s >> 17)},
            {VR41XX_RTCINT, (u16)((before & (A | L)) ^ (A | L))},
        };
        EXPECT_EQ(ct::writes, want) << "status before " << before;
        EXPECT_EQ(ct::regs[VR41XX_RTCINT], before & (A | L | T));
        EXPECT_TRUE(seam::irqs_on());
    }
}

// Write-back needs STA_UNSYNC clear and more than 660 s since last_rtc_update: 1660 - 1000 is not
// enough, 1661 - 1000 is. The last step is long overdue but unsynchronised, so nothing is written
// and the mark stays.
TEST_F(Clock, TickAcknowledgesCountsAndWritesBackWhenSynchronised)
{
    const struct {
        int status;
        long sec, last, last_after;
        bool writes;
    } steps[] = {
        {STA_UNSYNC, 1000, 0, 0, false},   // after boot: never
        {0, 1000, 0, 1000, true},          // synchronised: the first tick writes
        {0, 1660, 1000, 1000, false},      // not yet 660 s later
        {0, 1661, 1000, 1661, true},
        {STA_UNSYNC, 9999, 1661, 1661, false},
    };
    for (const auto& s : steps) {
        ct::writes.clear();
        ct::ticks.clear();
        tick_pending(true);
        time_status = s.status;
        xtime = {s.sec, 5};
        last_rtc_update = s.last;
        vr41xx_timer_interrupt(IRQ_TICK, nullptr, frame);

        ASSERT_FALSE(ct::writes.empty());
        // Were the status cleared after the work instead, a tick arriving meanwhile would be wiped
        // along with the old one.
        EXPECT_EQ(ct::writes[0], std::make_pair((unsigned long)VR41XX_RTCINT, (unsigned short)VR41XX_RTCINT_TICK))
            << "acknowledged first";
        EXPECT_EQ(ct::ticks, std::vector<void*>{frame});
        EXPECT_EQ(last_rtc_update, s.last_after);
        auto w = counter_writes();
        if (s.writes) {
            // Asserted, not just expected, because the next lines index three entries.
            ASSERT_EQ(w.size(), 3u);
            EXPECT_EQ(w[0].second, (u16)(s.sec << 15));
            EXPECT_EQ(w[1].second, (u16)(s.sec >> 1));
            EXPECT_EQ(w[2].second, (u16)(s.sec >> 17));
        } else {
            EXPECT_TRUE(w.empty());
        }
    }
}

TEST_F(Clock, StartUpReadsTheCounterAndStartsThe328CountTick)
{
    counter_seconds(1798375610);
    // A tick left pending from before start-up must be acknowledged, which is the last write
    // expected below.
    tick_pending(true);
    xtime = {1, 2};
    vr41xx_time_init();
    EXPECT_EQ(xtime.tv_sec, 1798375610);
    EXPECT_EQ(xtime.tv_usec, 0);
    // The period goes in low half first, then high. 328 counts at 32768 Hz last about 10010 us,
    // close to the 10000 us credited per tick.
    std::vector<std::pair<unsigned long, unsigned short>> want = {
        {VR41XX_RTCL1, 328}, {VR41XX_RTCL1 + 2, 0}, {VR41XX_RTCINT, VR41XX_RTCINT_TICK}};
    EXPECT_EQ(ct::writes, want);
    EXPECT_EQ(ct::installs, std::vector<unsigned>{IRQ_TICK});
    EXPECT_EQ(ct::installed, std::vector<void*>{&timer_irq_action});
}

} // namespace
