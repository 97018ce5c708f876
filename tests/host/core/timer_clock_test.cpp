// The tick and the timer bottom half: what the tick counts and marks, the
// wall clock with slewing, phase and leap seconds, the load average and the
// old static timers.
#include <gtest/gtest.h>

#include <vector>

#include "timer_host.h"

namespace {

class TimerClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        kd_reset_softirqs();
        softirq_init();
        init_bh(TIMER_BH, timer_bottom_half);
        init_bh(TQUEUE_BH, run_timer_task_queue);
        kd_reset_clock();
        kd_reset_wheel(0);
        seam::log.clear();
        kd_active_tasks = 0;
        kd_process_ticks = kd_process_system = 0;
        kd_process_calls = 0;
    }
    // One tick interrupt from the given mode, then its return path.
    static void tick_from(bool user)
    {
        trap_frame f = frame_in(user ? 0x10UL : 0x00UL);
        local_irq_count++;
        timer_tick(&f);
        local_irq_count--;
        run_softirqs();
        local_irq_enable();
    }
    // Seconds of wall time, tick by tick, through the bottom half directly.
    static void run_ticks(unsigned long n)
    {
        for (unsigned long i = 0; i < n; i++) {
            jiffies = jiffies + 1;
            lost_ticks++;
            timer_bottom_half();
        }
    }
};

// With a profile buffer a kernel tick counts the text step it interrupted,
// one past the text the last step; user ticks count nothing.
TEST_F(TimerClock, KernelTicksCountTheirProfileStep)
{
    unsigned int counters[4] = {};
    profile_shift = 2;
    profile_count = 4;
    profile_counters = counters;
    const struct {
        unsigned long status, offset;
        unsigned int want[4];
    } rows[] = {
        {0x00, 8, {0, 0, 1, 0}},
        {0x00, 9, {0, 0, 2, 0}},
        {0x00, 0, {1, 0, 2, 0}},
        {0x00, 400, {1, 0, 2, 1}},
        {0x10, 4, {1, 0, 2, 1}},
    };
    for (const auto& r : rows) {
        trap_frame f = frame_in(r.status);
        f.epc = (unsigned long)kernel_entry + r.offset;
        timer_tick(&f);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(counters[i], r.want[i]) << "offset " << r.offset << " counter " << i;
    }
    profile_counters = nullptr;
    profile_count = 0;
    profile_shift = 0;
}

TEST_F(TimerClock, TickCountsAndMarksTheTimerBottomHalf)
{
    trap_frame kernel_frame = frame_in(0x00), user_frame = frame_in(0x10), supervisor_frame = frame_in(0x08);
    timer_tick(&user_frame);
    timer_tick(&kernel_frame);
    timer_tick(&supervisor_frame);
    EXPECT_EQ(jiffies, 3u);
    EXPECT_EQ(lost_ticks, 3u);
    EXPECT_EQ(lost_ticks_system, 2u);
    EXPECT_TRUE(bh_task_vec[TIMER_BH].state & TASKLET_SCHEDULED);
    EXPECT_FALSE(bh_task_vec[TQUEUE_BH].state & TASKLET_SCHEDULED) << "tq_timer is empty";
    EXPECT_EQ(softirq_state.active, 1UL << HI_SOFTIRQ);
    EXPECT_EQ(xtime.tv_usec, 0) << "the tick itself does no wall-clock work";
}

TEST_F(TimerClock, BottomHalfChargesTheLostTicksAndFiresTimers)
{
    static int fired_at = -1;
    kernel_timer t;
    init_timer(&t);
    t.expires = 2;
    t.function = [](unsigned long) { fired_at = (int)jiffies; };
    add_timer(&t);
    tick_from(true);
    tick_from(false);
    EXPECT_EQ(fired_at, 2);
    EXPECT_EQ(kd_process_ticks, 2u);
    EXPECT_EQ(kd_process_system, 1u);
    EXPECT_EQ(lost_ticks, 0u);
    EXPECT_EQ(xtime.tv_usec, 20000);
}

// The timer work waits until the interrupt handler that marked it is done.
TEST_F(TimerClock, TimerWorkIsDeferredUntilTheHandlerReturns)
{
    static int fired = 0;
    kernel_timer t;
    init_timer(&t);
    t.expires = 1;
    t.function = [](unsigned long) { fired++; };
    add_timer(&t);
    trap_frame f = frame_in(0x10);
    local_irq_count++;
    timer_tick(&f);
    run_softirqs(); // a return path inside the handler
    EXPECT_EQ(fired, 0);
    local_irq_count--;
    run_softirqs();
    EXPECT_EQ(fired, 1);
}

TEST_F(TimerClock, TimerTaskQueueRunsAfterATickThatFoundItFull)
{
    static std::vector<int> ran;
    ran.clear();
    task_queue_entry a{nullptr, 0, [](void* d) { ran.push_back((int)(long)d); }, (void*)1};
    task_queue_entry b{nullptr, 0, [](void* d) { ran.push_back((int)(long)d); }, (void*)2};
    queue_task(&a, &tq_timer);
    queue_task(&b, &tq_timer);
    queue_task(&a, &tq_timer); // twice before the run: runs once
    tick_from(true);
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
    EXPECT_EQ(tq_timer, nullptr);
    tick_from(true);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(TimerClock, SlewRunsFiveMicrosecondsFastPerTickFor200Ticks)
{
    time_adjust = 1000;
    run_ticks(100);
    EXPECT_EQ(xtime.tv_sec, 1);
    EXPECT_EQ(xtime.tv_usec, 500);
    EXPECT_EQ(time_adjust, 500);
    run_ticks(100);
    EXPECT_EQ(xtime.tv_sec, 2);
    EXPECT_EQ(xtime.tv_usec, 1000);
    EXPECT_EQ(time_adjust, 0);
    run_ticks(100);
    EXPECT_EQ(xtime.tv_usec, 1000) << "the slew is spent";

    kd_reset_clock();
    time_adjust = -3;
    run_ticks(1);
    EXPECT_EQ(xtime.tv_usec, 9997);
    EXPECT_EQ(time_adjust_step, -3);
}

TEST_F(TimerClock, SeveralLostTicksAreAppliedAndCarryOneSecond)
{
    xtime = {7, 990000};
    jiffies = 3;
    lost_ticks = 3;
    timer_bottom_half();
    EXPECT_EQ(xtime.tv_sec, 8);
    EXPECT_EQ(xtime.tv_usec, 20000);
    EXPECT_EQ(kd_process_ticks, 3u);
}

TEST_F(TimerClock, LeapSecondInsertionRepeatsSecond86399)
{
    time_status = STA_INS;
    xtime = {86397, 0};
    std::vector<long> seconds;
    for (int i = 0; i < 5; i++) {
        run_ticks(100);
        seconds.push_back(xtime.tv_sec);
    }
    EXPECT_EQ(seconds, (std::vector<long>{86398, 86399, 86399, 86400, 86401}));
    EXPECT_NE(seam::log.find("<5>Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos);
    EXPECT_EQ(time_state, TIME_WAIT);
    time_status = 0;
    run_ticks(100);
    EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(TimerClock, LeapSecondDeletionSkipsSecond86399)
{
    time_status = STA_DEL;
    xtime = {86396, 0};
    std::vector<long> seconds;
    for (int i = 0; i < 4; i++) {
        run_ticks(100);
        seconds.push_back(xtime.tv_sec);
    }
    EXPECT_EQ(seconds, (std::vector<long>{86397, 86398, 86400, 86401}));
    EXPECT_NE(seam::log.find("<5>Clock: deleting leap second 23:59:59 UTC\n"), std::string::npos);
}

TEST_F(TimerClock, MaximumErrorGrowsAndSaturatesUnsynchronised)
{
    time_maxerror = 1000;
    time_status = 0;
    run_ticks(100);
    EXPECT_EQ(time_maxerror, 1512) << "512 ppm of a second";
    EXPECT_EQ(time_status & STA_UNSYNC, 0);
    time_maxerror = 0xfa0000 - 100;
    run_ticks(100);
    EXPECT_EQ(time_maxerror, 0xfa0000);
    EXPECT_NE(time_status & STA_UNSYNC, 0);
}

// A phase offset of 1000 us (scaled by 2^12) is worked off 1/256 per second
// in phase-lock mode and spread over the next second's ticks.
TEST_F(TimerClock, PhaseOffsetIsSpreadOverTheNextSecond)
{
    time_offset = 1000L << 12;
    run_ticks(100); // first second: computes the correction
    EXPECT_EQ(time_offset, (1000L << 12) - 16000);
    EXPECT_EQ(time_adj, 128000 + 32000 + 4000);
    long usec_before = xtime.tv_usec;
    run_ticks(100);
    // 100 x 164000 in units of 2^-22 us is 3.9 us: three whole ones move in.
    EXPECT_EQ(xtime.tv_usec - usec_before, 3);
    EXPECT_EQ(time_phase, 100 * 164000L - 3 * (1L << 22));

    // Frequency-lock mode takes the offset without the loop-gain shift, at
    // most 0x7d00000 a second; a negative offset slews the other way.
    for (long sign : {1L, -1L}) {
        kd_reset_clock();
        time_status = STA_FLL;
        time_offset = sign * (200000L << 12);
        run_ticks(100);
        EXPECT_EQ(time_offset, sign * ((200000L << 12) - 0x7d00000));
        EXPECT_EQ(time_adj, sign * (0x3e800000L + 0xfa00000L + 0x1f40000L));
    }
}

TEST_F(TimerClock, FrequencyOffsetAddsToEveryTicksPhase)
{
    time_freq = 10 << 16; // 10 ppm
    run_ticks(100);
    // (10 << 16) >> 1, then scaled by 128/100 the shift way: +1/4 +1/32.
    long base = (10L << 16) >> 1;
    EXPECT_EQ(time_adj, base + (base >> 2) + (base >> 5));
}

TEST_F(TimerClock, LoadAverageSamplesEvery500Ticks)
{
    kd_active_tasks = 2 * LOAD_FIXED_1;
    run_ticks(500);
    EXPECT_EQ(load_averages[0], 0u) << "the first sample comes after 500 ticks have passed";
    run_ticks(1);
    EXPECT_EQ(load_averages[0], (2u * 2048 * (2048 - 1884)) >> 11);
    EXPECT_EQ(load_averages[1], (2u * 2048 * (2048 - 2014)) >> 11);
    EXPECT_EQ(load_averages[2], (2u * 2048 * (2048 - 2037)) >> 11);
    unsigned long one = load_averages[0];
    run_ticks(499);
    EXPECT_EQ(load_averages[0], one);
    run_ticks(1);
    EXPECT_EQ(load_averages[0], (one * 1884 + 2u * 2048 * (2048 - 1884)) >> 11);
}

TEST_F(TimerClock, OldTimersRunOnceWhenActiveAndReached)
{
    static std::vector<int> ran;
    ran.clear();
    timer_table[0] = {5, [] { ran.push_back(0); }};
    timer_table[3] = {2, [] { ran.push_back(3); }};
    timer_table[31] = {4, [] { ran.push_back(31); }};
    timer_table[4] = {1, [] { ran.push_back(4); }}; // not active
    timer_active = (1UL << 0) | (1UL << 3) | (1UL << 31);
    run_ticks(3);
    EXPECT_EQ(ran, (std::vector<int>{3}));
    EXPECT_EQ(timer_active, (1UL << 0) | (1UL << 31));
    run_ticks(2);
    EXPECT_EQ(ran, (std::vector<int>{3, 31, 0}));
    EXPECT_EQ(timer_active, 0u);
    run_ticks(3);
    EXPECT_EQ(ran.size(), 3u);
}

} // namespace
