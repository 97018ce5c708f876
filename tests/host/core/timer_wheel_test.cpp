// The five-level timer wheel: where a timer is placed at every level
// boundary, cascading down as the levels below wrap, expiry order and
// tick, and add/mod/del_timer on pending, idle and fired timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "timer_host.h"

namespace {

struct Fired {
    unsigned long id;
    unsigned long tick; // the wheel's tick when it fired
    unsigned long irq_on;
};
std::vector<Fired> fired;

void record(unsigned long id)
{
    fired.push_back({id, kd_timer_jiffies(), seam::irqs_on()});
}

class TimerWheel : public ::testing::Test {
protected:
    void SetUp() override
    {
        kd_reset_softirqs();
        kd_reset_clock();
        kd_reset_wheel(0);
        seam::log.clear();
        fired.clear();
    }
    static void arm(kernel_timer& t, unsigned long expires, unsigned long id,
                    void (*fn)(unsigned long) = record)
    {
        init_timer(&t);
        t.expires = expires;
        t.data = id;
        t.function = fn;
        add_timer(&t);
    }
    // The bottom half after the tick has reached j.
    static void run_at(unsigned long j)
    {
        jiffies = j;
        timer_bottom_half();
    }
    // One bottom-half run per tick up to and including j.
    static void step_to(unsigned long j)
    {
        while ((long)(uint32_t)(j - jiffies) > 0)
            run_at((uint32_t)(jiffies + 1));
    }
};

// From a wheel that has reached tick 1000 (tv1's index 232), and one that is
// about to wrap the 32-bit tick count.
TEST_F(TimerWheel, PlacementAtEveryLevelBoundary)
{
    struct Case {
        unsigned long now;
        unsigned long delta;
        int level;
        int slot;
    };
    const Case cases[] = {
        {1000, 0, 1, 232},
        {1000, 1, 1, 233},
        {1000, 255, 1, 231},
        {1000, 256, 2, 4},
        {1000, 16383, 2, 3},
        {1000, 16384, 3, 1},
        {1000, 1048575, 3, 0},
        {1000, 1048576, 4, 1},
        {1000, 67108863, 4, 0},
        {1000, 67108864, 5, 1},
        {1000, 0x7fffffff, 5, 32},
        {1000, 0x80000000, 1, 232}, // negative: already due
        {1000, 0xffffffff, 1, 232}, // one tick in the past
        {0xffffff00, 0xff, 1, 255},
        {0xffffff00, 0x100, 2, 0},  // expiry wraps to 0
        {0xffffff00, 0x200, 2, 1},  // expiry 0x100
        {0xfffff000, 0x10000, 3, 3}, // expiry 0xf000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "now " << c.now << " delta " << c.delta);
        kd_reset_wheel(c.now);
        kernel_timer t;
        arm(t, (uint32_t)(c.now + c.delta), 1);
        kd_wheel_place p = kd_locate_timer(&t);
        EXPECT_EQ(p.level, c.level);
        EXPECT_EQ(p.slot, c.slot);
        EXPECT_TRUE(timer_pending(&t));
        EXPECT_TRUE(kd_wheel_consistent());
        del_timer(&t);
    }
}

// The reset helper must leave the wheel where running it from tick 0 does,
// or the placement table above tests a state no kernel reaches.
TEST_F(TimerWheel, ResetStateMatchesRunningFromZero)
{
    for (unsigned long j : {1UL, 255UL, 256UL, 257UL, 16384UL, 16640UL, 70000UL}) {
        kd_reset_wheel(0);
        run_at(j - 1);
        ASSERT_EQ(kd_timer_jiffies(), j);
        // A timer at every distance lands the same way in both wheels.
        std::vector<kd_wheel_place> ran, reset;
        for (unsigned long d : {0UL, 255UL, 256UL, 16383UL, 16384UL, 1048576UL}) {
            kernel_timer t;
            arm(t, j + d, 0);
            ran.push_back(kd_locate_timer(&t));
            del_timer(&t);
        }
        kd_reset_wheel(j);
        for (unsigned long d : {0UL, 255UL, 256UL, 16383UL, 16384UL, 1048576UL}) {
            kernel_timer t;
            arm(t, j + d, 0);
            reset.push_back(kd_locate_timer(&t));
            del_timer(&t);
        }
        for (size_t i = 0; i < ran.size(); i++) {
            EXPECT_EQ(ran[i].level, reset[i].level) << "j " << j << " case " << i;
            EXPECT_EQ(ran[i].slot, reset[i].slot) << "j " << j << " case " << i;
        }
    }
}

TEST_F(TimerWheel, TimerAt256TicksCascadesIntoTv1WhenItWraps)
{
    kd_reset_wheel(10);
    kernel_timer t;
    arm(t, 266, 7);
    EXPECT_EQ(kd_locate_timer(&t).level, 2);
    step_to(255);
    EXPECT_EQ(kd_locate_timer(&t).level, 2);
    EXPECT_TRUE(fired.empty());
    step_to(256); // tv1's index wraps to 0: tv2's slot comes down
    EXPECT_EQ(kd_locate_timer(&t).level, 1);
    EXPECT_EQ(kd_locate_timer(&t).slot, 266 & 255);
    step_to(265);
    EXPECT_TRUE(fired.empty());
    step_to(266);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].tick, 266u);
    EXPECT_FALSE(timer_pending(&t));
}

// Timers at random distances up to level 4 fire exactly at their tick when
// the bottom half runs once per tick, however often they were cascaded.
TEST_F(TimerWheel, EveryTimerFiresAtItsTickThroughCascades)
{
    const unsigned long start = 0x00ffff00; // near wraps of tv1, tv2 and tv3
    kd_reset_wheel(start);
    std::mt19937 rng(5);
    std::vector<kernel_timer> timers(400);
    std::vector<unsigned long> expiry(timers.size());
    for (size_t i = 0; i < timers.size(); i++) {
        unsigned long span = i < 100 ? 300 : i < 200 ? 20000 : i < 300 ? 1200000 : 2200000;
        unsigned long d = rng() % span;
        // Every level boundary itself, too.
        const unsigned long edges[] = {0, 255, 256, 16383, 16384, 1048575, 1048576, 2000000};
        if (i < 8)
            d = edges[i];
        expiry[i] = start + d;
        arm(timers[i], expiry[i], i);
    }
    step_to(start + 2200000);
    ASSERT_EQ(fired.size(), timers.size());
    for (const Fired& f : fired) {
        EXPECT_EQ(f.tick, expiry[f.id]) << "timer " << f.id;
        EXPECT_EQ(f.irq_on, 1u) << "timer functions run with interrupts enabled";
    }
    EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end(),
                               [](const Fired& a, const Fired& b) { return a.tick < b.tick; }));
    EXPECT_EQ(seam::irqs_on(), 1u);
}

// A timer on the top level whose expiry has a digit at every level comes
// down through all four cascades. The bottom half runs only every 128 ticks
// here (ticks were lost): the wheel still walks every tick.
TEST_F(TimerWheel, TopLevelTimerComesDownThroughEveryLevel)
{
    const unsigned long start = (1UL << 26) + 100;
    kd_reset_wheel(start);
    kernel_timer t;
    const unsigned long expires = (1UL << 27) + 3 * (1UL << 20) + 5 * (1UL << 14) + 7 * 256 + 9;
    arm(t, expires, 1);
    EXPECT_EQ(kd_locate_timer(&t).level, 5);
    std::vector<int> levels;
    for (unsigned long j = start; j < expires; j = std::min(j + 128, expires - 1)) {
        run_at(j);
        int level = kd_locate_timer(&t).level;
        if (levels.empty() || levels.back() != level)
            levels.push_back(level);
        if (j == expires - 1)
            break;
    }
    EXPECT_EQ(levels, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_TRUE(fired.empty());
    run_at(expires);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].tick, expires);
}

TEST_F(TimerWheel, DueTimersFireAtTheNextRun)
{
    run_at(500);
    kernel_timer now_t, past_t;
    arm(now_t, 500, 1);  // expires equal to jiffies
    arm(past_t, 100, 2); // long past
    EXPECT_TRUE(fired.empty());
    run_at(501);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].tick, 501u);
    EXPECT_EQ(fired[1].tick, 501u);
}

TEST_F(TimerWheel, OneSlotFiresInReverseOrderOfInsertion)
{
    kernel_timer t[4];
    for (int i = 0; i < 4; i++)
        arm(t[i], 40, i);
    kernel_timer early;
    arm(early, 39, 9);
    run_at(40);
    std::vector<unsigned long> order;
    for (const Fired& f : fired)
        order.push_back(f.id);
    EXPECT_EQ(order, (std::vector<unsigned long>{9, 3, 2, 1, 0}));
}

TEST_F(TimerWheel, AddingAPendingTimerComplainsAndKeepsItsExpiry)
{
    kernel_timer t;
    arm(t, 50, 1);
    t.expires = 80;
    add_timer(&t);
    EXPECT_NE(seam::log.find("bug: kernel timer added twice at "), std::string::npos) << seam::log;
    EXPECT_EQ(kd_locate_timer(&t).slot, 50);
    EXPECT_TRUE(kd_wheel_consistent());
    run_at(50);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].tick, 50u);
}

TEST_F(TimerWheel, ModTimerMovesPendingAndArmsIdleTimers)
{
    kernel_timer a, b;
    arm(a, 30, 1);
    EXPECT_EQ(mod_timer(&a, 5000), 1);
    EXPECT_EQ(kd_locate_timer(&a).level, 2);
    init_timer(&b);
    b.data = 2;
    b.function = record;
    EXPECT_EQ(mod_timer(&b, 20), 0);
    EXPECT_TRUE(timer_pending(&b));
    step_to(4999);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].id, 2u);
    EXPECT_EQ(fired[0].tick, 20u);
    step_to(5000);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1].tick, 5000u);
}

TEST_F(TimerWheel, DelTimerOnPendingIdleAndFiredTimers)
{
    kernel_timer t[3];
    for (int i = 0; i < 3; i++)
        arm(t[i], 10, i);
    EXPECT_EQ(del_timer(&t[1]), 1); // from the middle of a slot
    EXPECT_FALSE(timer_pending(&t[1]));
    EXPECT_EQ(t[1].next, nullptr);
    EXPECT_TRUE(kd_wheel_consistent());
    EXPECT_EQ(del_timer(&t[1]), 0);
    run_at(10);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].id, 2u);
    EXPECT_EQ(fired[1].id, 0u);
    EXPECT_EQ(del_timer(&t[0]), 0); // already fired
    EXPECT_EQ(mod_timer(&t[2], 20), 0);
}

// A timer function may re-arm itself and delete the next timer of its slot.
kernel_timer periodic, victim;
int periodic_runs;
void periodic_fn(unsigned long)
{
    record(100);
    if (++periodic_runs < 3) {
        periodic.expires = kd_timer_jiffies() + 7;
        add_timer(&periodic);
    }
    del_timer(&victim);
}

TEST_F(TimerWheel, TimerFunctionsMayRearmThemselvesAndDeleteOthers)
{
    periodic_runs = 0;
    arm(victim, 15, 200);
    arm(periodic, 15, 100, periodic_fn); // head of slot 15, before the victim
    step_to(100);
    std::vector<unsigned long> ticks;
    for (const Fired& f : fired) {
        EXPECT_EQ(f.id, 100u);
        ticks.push_back(f.tick);
    }
    EXPECT_EQ(ticks, (std::vector<unsigned long>{15, 22, 29}));
}

} // namespace
