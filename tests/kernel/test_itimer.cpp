// Interval timers, the wall-clock calls, adjtimex and sysinfo, driven from
// kernel mode: through the system-call entry where the result codes and
// user copies matter, and through the workers with interrupts off where a
// passing tick would blur the exact values.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/sysinfo.h>
#include <tamro/timer.h>
#include <tamro/timex.h>

namespace {

// The result as the handler gave it: a failing call comes back as -errno.
long call(long n, long a = 0, long b = 0, long c = 0)
{
    // The error is cleared first, so one left by an earlier call cannot turn a plain -1 result
    // into a failure.
    kernel_call_error = 0;
    long r = kernel_syscall(n, a, b, c, 0, 0, 0);
    // A result of -1 counts as a failure only when the entry also set an error; otherwise it is
    // passed on as an ordinary value.
    return r == -1 && kernel_call_error ? -kernel_call_error : r;
}


// The state has to be set before schedule_timeout, or the task would not stay off the processor.
// It is uninterruptible because the timer tests let SIGALRM arrive during the sleep, and the
// signal must not cut the wait short.
void sleep_ticks(long ticks)
{
    current->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(ticks);
}

// Interrupts stay off so that a timer expiring on a tick cannot post a signal in the middle of the
// flush.
void drop_signals()
{
    unsigned long flags = local_irq_save();
    flush_signals(current);
    local_irq_restore(flags);
}

// Everything the discipline calls may change, put back after each test so
// the clock keeps running as before.
struct clock_state {
    int status;
    long offset, freq, reftime, constant, adjust, tick_len, maxerror, esterror;
    // The tests declare this object first, so its destructor runs last, after any do_settimeofday
    // at their end, which changes the status and error bounds again. The wall clock, the zone and
    // tz_first_set are not covered; a test that moves those puts them back itself.
    clock_state()
        : status(time_status), offset(time_offset), freq(time_freq), reftime(time_reftime),
          constant(time_constant), adjust(time_adjust), tick_len(tick), maxerror(time_maxerror),
          esterror(time_esterror)
    {
    }
    // Restored with interrupts off, so no tick runs on a mix of test values and saved ones.
    ~clock_state()
    {
        unsigned long flags = local_irq_save();
        time_status = status;
        time_offset = offset;
        time_freq = freq;
        time_reftime = reftime;
        time_constant = constant;
        time_adjust = adjust;
        tick = tick_len;
        time_maxerror = maxerror;
        time_esterror = esterror;
        local_irq_restore(flags);
    }
};

} // namespace

// A tick is 10000 microseconds, and any started tick counts whole: 10001 gives 2, and 2 s plus
// 999999 gives 200 + 100 = 300. 42949672 s is 4294967200 ticks and still fits 32 bits; one second
// more would be 4294967300, so the result stays at the largest value, as it does for negative
// seconds.
KTEST(itimer_time_conversion_rounds_up_and_saturates)
{
    static const struct {
        long sec, usec;
        unsigned long ticks;
    } cases[] = {
        {0, 0, 0},          {0, 1, 1},          {0, 10000, 1},         {0, 10001, 2},
        {1, 0, 100},        {2, 999999, 300},   {42949672, 0, 4294967200UL},
        {42949673, 0, 0xffffffffUL}, {-1, 0, 0xffffffffUL},
    };
    for (const auto& c : cases) {
        time_val tv = {c.sec, c.usec};
        KEXPECT_EQ(timeval_to_ticks(&tv), c.ticks);
    }
    time_val back;
    // The way back is exact: 101 ticks are 100 for the second and one left over, 10000
    // microseconds.
    ticks_to_timeval(101, &back);
    KEXPECT_EQ(back.tv_sec, 1L);
    KEXPECT_EQ(back.tv_usec, 10000L);
}

KTEST(itimer_real_timer_arms_reports_fires_and_reloads)
{
    // Without a running tick the sleeps below would never end, so the test gives up before arming
    // anything.
    if (!ktest_next_tick()) {
        ktest_fail(__FILE__, __LINE__, "the clock tick does not run");
        return;
    }
    task_struct* me = current;
    drop_signals();

    // One microsecond is one tick; read back at once it is a whole tick.
    itimer_val v = {{0, 0}, {0, 1}}, now;
    // The timer is one tick long, so a tick between setting and reading could expire it and the
    // read would no longer show 10000.
    unsigned long flags = local_irq_save();
    KEXPECT_EQ(set_interval_timer(ITIMER_REAL, &v, nullptr), 0L);
    KEXPECT_EQ(get_interval_timer(ITIMER_REAL, &now), 0L);
    local_irq_restore(flags);
    KEXPECT_EQ(now.it_value.tv_sec, 0L);
    KEXPECT_EQ(now.it_value.tv_usec, 10000L);
    // Three ticks leave room for a one-tick timer to expire. Its interval is zero, so it must not
    // be pending afterwards.
    sleep_ticks(3);
    KEXPECT_TRUE(sig_is_member(&me->pending, SIGALRM));
    KEXPECT_TRUE(!timer_pending(&me->real_timer));
    drop_signals();

    // With an interval it comes back; the old state is returned on change.
    itimer_val rep = {{0, 30000}, {0, 20000}}, old;
    KEXPECT_EQ(call(4104, ITIMER_REAL, (long)&rep, 0), 0L);
    // The first expiry is due after 2 ticks and the next 3 later, so after 4 ticks one signal has
    // come and the timer is armed again.
    sleep_ticks(4);
    KEXPECT_TRUE(sig_is_member(&me->pending, SIGALRM));
    KEXPECT_TRUE(timer_pending(&me->real_timer));
    drop_signals();
    // The signal was dropped just before, and 4 ticks are longer than the interval of 3, so a
    // pending SIGALRM here can only come from a reload.
    sleep_ticks(4);
    KEXPECT_TRUE(sig_is_member(&me->pending, SIGALRM));
    KEXPECT_EQ(call(4105, ITIMER_REAL, (long)&now), 0L);
    KEXPECT_EQ(now.it_interval.tv_usec, 30000L);
    // The time left depends on where in the interval the read falls: between one and three whole
    // ticks.
    KEXPECT_TRUE(now.it_value.tv_usec >= 10000 && now.it_value.tv_usec <= 30000);

    // A null new value disarms and still hands back the old one.
    KEXPECT_EQ(call(4104, ITIMER_REAL, 0, (long)&old), 0L);
    KEXPECT_EQ(old.it_interval.tv_sec, 0L);
    KEXPECT_EQ(old.it_interval.tv_usec, 30000L);
    KEXPECT_TRUE(!timer_pending(&me->real_timer));
    // The interval has to be gone along with the value, so that a disarmed timer reads as all
    // zero.
    KEXPECT_EQ(call(4105, ITIMER_REAL, (long)&now), 0L);
    KEXPECT_EQ(now.it_value.tv_usec, 0L);
    KEXPECT_EQ(now.it_interval.tv_usec, 0L);
    drop_signals();
}

KTEST(itimer_virtual_and_profiling_get_an_extra_tick)
{
    task_struct* me = current;
    static const int kinds[] = {ITIMER_VIRTUAL, ITIMER_PROF};
    for (int which : kinds) {
        itimer_val v = {{0, 50000}, {0, 10000}}, now, zero = {};
        // These timers count down on ticks charged to the running task, so a tick here could spoil
        // the exact values.
        unsigned long flags = local_irq_save();
        KEXPECT_EQ(set_interval_timer(which, &v, nullptr), 0L);
        unsigned long value = which == ITIMER_VIRTUAL ? me->virt_timer_value : me->prof_timer_value;
        unsigned long interval = which == ITIMER_VIRTUAL ? me->virt_timer_interval : me->prof_timer_interval;
        // 10000 microseconds are 1 tick, and the first value gets one more, making 2. The interval
        // gets no extra: 50000 stays 5.
        KEXPECT_EQ(value, 2UL);
        KEXPECT_EQ(interval, 5UL);
        KEXPECT_EQ(get_interval_timer(which, &now), 0L);
        // Disarmed before interrupts come back, so neither timer can run out and send its signal
        // to the test's task.
        KEXPECT_EQ(set_interval_timer(which, &zero, nullptr), 0L);
        local_irq_restore(flags);
        // The extra tick is visible to the caller: 10000 was set and 20000 is read back.
        KEXPECT_EQ(now.it_value.tv_usec, 20000L);
        KEXPECT_EQ(now.it_interval.tv_usec, 50000L);
    }
    KEXPECT_EQ(me->virt_timer_value, 0UL);
    KEXPECT_EQ(me->prof_timer_value, 0UL);
}

KTEST(itimer_bad_kind_and_bad_pointers_are_refused)
{
    itimer_val v = {}, old;
    KEXPECT_EQ(call(4105, ITIMER_REAL, 0), -EFAULT);
    KEXPECT_EQ(call(4105, 3, (long)&v), -EINVAL);
    KEXPECT_EQ(call(4104, 3, (long)&v, 0), -EINVAL);
    KEXPECT_EQ(call(4104, 3, (long)&v, (long)&old), -EINVAL);
    // The kind is refused even with no new value and no place for the old one.
    KEXPECT_EQ(call(4104, -1, 0, 0), -EINVAL);

    // Kernel buffers are out of reach of a user-limited task.
    unsigned long saved = get_addr_limit();
    // The handlers are called directly under the lowered limit and the results kept in variables,
    // so the limit is back to normal before any check reports.
    set_addr_limit(USER_ADDR_LIMIT);
    long r1 = sys_getitimer(ITIMER_REAL, (long)&v);
    long r2 = sys_setitimer(ITIMER_REAL, (long)&v, 0);
    long r3 = sys_time((long)&v);
    long r4 = sys_gettimeofday((long)&v, 0);
    long r5 = sys_sysinfo((long)&v);
    long r6 = sys_adjtimex((long)&v);
    set_addr_limit(saved);
    KEXPECT_EQ(r1, -EFAULT);
    KEXPECT_EQ(r2, -EFAULT);
    KEXPECT_EQ(r3, -EFAULT);
    KEXPECT_EQ(r4, -EFAULT);
    KEXPECT_EQ(r5, -EFAULT);
    KEXPECT_EQ(r6, -EFAULT);
}

KTEST(itimer_time_and_gettimeofday_follow_the_wall_clock)
{
    long stored = -1;
    long t = call(4013, (long)&stored);
    KEXPECT_EQ(t, stored);
    // A second may turn over between the call and this read, so a difference of one is accepted.
    KEXPECT_TRUE(xtime.tv_sec - t <= 1);
    KEXPECT_EQ(call(4013, 0), xtime.tv_sec);

    time_val tv = {};
    // Starting from -1 in both fields shows that the call really filled them in.
    time_zone tz = {-1, -1};
    KEXPECT_EQ(call(4078, (long)&tv, (long)&tz), 0L);
    KEXPECT_TRUE(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
    KEXPECT_TRUE(tv.tv_sec - xtime.tv_sec <= 1 && xtime.tv_sec - tv.tv_sec <= 1);
    KEXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);
    KEXPECT_EQ(tz.tz_dsttime, sys_tz.tz_dsttime);
    KEXPECT_EQ(call(4078, 0, 0), 0L);

    time_val fast;
    get_fast_time(&fast);
    KEXPECT_TRUE(fast.tv_sec - xtime.tv_sec <= 1 && xtime.tv_sec - fast.tv_sec <= 1);
}

KTEST(itimer_first_zone_alone_moves_the_clock_once)
{
    clock_state keep;
    time_zone saved_tz = sys_tz;
    int saved_first = tz_first_set;
    tz_first_set = 1; // as on a fresh system

    time_zone west = {60, 0}, got;
    long before = xtime.tv_sec;
    KEXPECT_EQ(call(4079, 0, (long)&west), 0L);
    long moved = xtime.tv_sec - before;
    // Sixty minutes west move the clock forward by 3600 seconds; 3601 appears when a second turns
    // over during the call.
    KEXPECT_TRUE(moved == 3600 || moved == 3601);
    KEXPECT_EQ(tz_first_set, 0);
    before = xtime.tv_sec;
    // The flag is now clear, so the same zone is only stored and the clock runs on undisturbed.
    KEXPECT_EQ(call(4079, 0, (long)&west), 0L);
    KEXPECT_TRUE(xtime.tv_sec - before <= 1);
    KEXPECT_EQ(call(4078, 0, (long)&got), 0L);
    KEXPECT_EQ(got.tz_minuteswest, 60);

    // One call moved the clock, so one hour is taken off. The tick also updates xtime, hence
    // interrupts are off for the subtraction.
    unsigned long flags = local_irq_save();
    xtime.tv_sec -= 3600;
    sys_tz = saved_tz;
    tz_first_set = saved_first;
    local_irq_restore(flags);
}

KTEST(itimer_setting_the_time_needs_the_capability)
{
    clock_state keep;
    time_val start;
    do_gettimeofday(&start);

    long target = start.tv_sec + 1000;
    KEXPECT_EQ(call(4025, (long)&target), 0L);
    KEXPECT_TRUE(xtime.tv_sec - target <= 1);
    // Setting the time by hand voids any synchronisation: the clock is marked unsynchronised and
    // its maximum error raised to a value that ADJ_MAXERROR itself refuses.
    KEXPECT_TRUE((time_status & STA_UNSYNC) != 0);
    KEXPECT_EQ(time_maxerror, 0xfa0000L);

    time_val tv = {start.tv_sec + 2000, 500000};
    KEXPECT_EQ(call(4079, (long)&tv, 0), 0L);
    KEXPECT_TRUE(xtime.tv_sec - tv.tv_sec <= 1 && xtime.tv_sec >= tv.tv_sec - 1);

    u32 caps = current->cap_effective;
    current->cap_effective = 0;
    long r_stime = call(4025, (long)&target);
    long r_settime = call(4079, (long)&tv, 0);
    timex query = {};
    query.modes = ADJ_TICK;
    // A tick length of 10000 is in range, so the refusal below can come only from the lost
    // capability.
    query.tick = 10000;
    long r_adj = call(4124, (long)&query);
    // With no mode bits the call only reports, and that needs no capability.
    query.modes = 0;
    long r_read = call(4124, (long)&query);
    current->cap_effective = caps;
    KEXPECT_EQ(r_stime, -EPERM);
    KEXPECT_EQ(r_settime, -EPERM);
    KEXPECT_EQ(r_adj, -EPERM);
    KEXPECT_TRUE(r_read == 0 || r_read == TIME_ERROR);

    // This brings the wall clock back to the start of the test, less the time the test took.
    do_settimeofday(&start);
}

// Microseconds outside 0..999999 are refused, and the refusal sets neither
// the time nor the zone given with it.
KTEST(itimer_settimeofday_refuses_microseconds_outside_a_second)
{
    clock_state keep;
    time_val start;
    do_gettimeofday(&start);
    const time_zone saved_tz = sys_tz;
    const int saved_first = tz_first_set;
    tz_first_set = 0; // a zone alone must not move the clock here
    const struct {
        long usec;
        long result;
    } cases[] = {
        {-1, -EINVAL}, {1000000, -EINVAL}, {-3000000, -EINVAL}, {0x7fffffff, -EINVAL}, {0, 0}, {999999, 0},
    };
    for (const auto& c : cases) {
        // 5000 seconds ahead and 7 minutes of zone are far more than the clock could drift by
        // itself, so a refused call that still set either one would show.
        time_val tv = {start.tv_sec + 5000, c.usec};
        time_zone tz = {saved_tz.tz_minuteswest + 7, 0};
        const long before = xtime.tv_sec;
        KEXPECT_EQ(call(4079, (long)&tv, (long)&tz), c.result);
        time_val now = {};
        KEXPECT_EQ(call(4078, (long)&now, 0), 0L);
        KEXPECT_TRUE(now.tv_usec >= 0 && now.tv_usec < 1000000);
        if (c.result) {
            KEXPECT_TRUE(xtime.tv_sec - before <= 1 && xtime.tv_sec >= before);
            KEXPECT_EQ(sys_tz.tz_minuteswest, saved_tz.tz_minuteswest);
        } else {
            // Read back as set, give or take the time the calls took.
            long long ran = (long long)(now.tv_sec - tv.tv_sec) * 1000000 + (now.tv_usec - tv.tv_usec);
            // Both parts count when a second turns over: set to 999999 and read as 200 in the next
            // second, the difference is 1000000 + 200 - 999999 = 201.
            KEXPECT_TRUE(ran >= 0 && ran < 1000000);
            KEXPECT_EQ(sys_tz.tz_minuteswest, saved_tz.tz_minuteswest + 7);
        }
        unsigned long flags = local_irq_save();
        sys_tz = saved_tz;
        local_irq_restore(flags);
        // Each case starts again from the same time, so its target is ahead of the clock once
        // more.
        do_settimeofday(&start);
    }
    tz_first_set = saved_first;
}

KTEST(itimer_adjtimex_checks_ranges_before_changing_anything)
{
    clock_state keep;
    static const struct {
        unsigned int modes;
        long offset, freq, maxerror, constant, tick;
    } bad[] = {
        {ADJ_TICK, 0, 0, 0, 0, 8999},
        {ADJ_TICK, 0, 0, 0, 0, 11001},
        {ADJ_OFFSET, 512000, 0, 0, 0, 0},
        {ADJ_OFFSET, -512000, 0, 0, 0, 0},
        {ADJ_FREQUENCY, 0, 0x2000001, 0, 0, 0},
        {ADJ_FREQUENCY, 0, -0x2000001, 0, 0, 0},
        {ADJ_MAXERROR, 0, 0, 0xfa0000, 0, 0},
        {ADJ_TIMECONST, 0, 0, 0, -1, 0},
    };
    // Tick lengths 8999 and 11001 lie just outside 9000 to 11000, while an offset of 512000 is
    // itself already refused in both directions. Each row sets one mode bit, so only the field it
    // names can cause the refusal.
    for (const auto& c : bad) {
        timex t = {};
        t.modes = c.modes;
        t.offset = c.offset;
        t.freq = c.freq;
        t.maxerror = c.maxerror;
        t.constant = c.constant;
        t.tick = c.tick;
        KEXPECT_EQ(call(4124, (long)&t), -EINVAL);
        KEXPECT_EQ(tick, 10000L);
    }

    // Frequency out of range fails even while unsynchronised, and a good
    // one is kept.
    time_status |= STA_UNSYNC;
    timex t = {};
    t.modes = ADJ_FREQUENCY;
    t.freq = 0x2000001;
    KEXPECT_EQ(call(4124, (long)&t), -EINVAL);
    t.freq = 12345;
    KEXPECT_EQ(call(4124, (long)&t), (long)TIME_ERROR);
    // The stored frequency leaves out the pps share, which is added back for the report, so the
    // caller reads the 12345 it gave.
    KEXPECT_EQ(time_freq, 12345L - pps_freq);
    KEXPECT_EQ(t.freq, 12345L);

    // Only reporting: nothing changes, unsynchronised reads as an error.
    timex q = {};
    KEXPECT_EQ(call(4124, (long)&q), (long)TIME_ERROR);
    KEXPECT_EQ(q.tick, 10000L);
    KEXPECT_EQ(q.tolerance, time_tolerance);
    KEXPECT_EQ(q.status, time_status);
    KEXPECT_EQ(q.jitter, pps_jitter / 4);
    KEXPECT_EQ(q.shift, pps_shift);
    KEXPECT_TRUE(q.time.tv_sec - xtime.tv_sec <= 1);
}

KTEST(itimer_adjtimex_one_shot_offset_returns_the_previous_slew)
{
    clock_state keep;
    timex t = {};
    // A running tick would work off part of time_adjust between the calls, and the exact values
    // would be lost.
    unsigned long flags = local_irq_save();
    time_adjust = 0;
    t.modes = ADJ_OFFSET_SINGLESHOT;
    t.offset = 5000;
    adjust_clock(&t);
    // The caller's offset is replaced by the slew that was still outstanding: 0 the first time,
    // then the 5000 set by the first call.
    KEXPECT_EQ(t.offset, 0L);
    KEXPECT_EQ(time_adjust, 5000L);
    t.modes = ADJ_OFFSET_SINGLESHOT;
    t.offset = -700000; // slews are not range checked
    adjust_clock(&t);
    KEXPECT_EQ(t.offset, 5000L);
    KEXPECT_EQ(time_adjust, -700000L);
    // Cleared before interrupts return, so no tick starts slewing the clock by the test's large
    // value.
    time_adjust = 0;
    local_irq_restore(flags);
}

KTEST(itimer_adjtimex_status_keeps_its_read_only_bits)
{
    clock_state keep;
    unsigned long flags = local_irq_save();
    time_status = STA_PPSSIGNAL;
    timex t = {};
    t.modes = ADJ_STATUS;
    // Two of these bits are read-only. They must be dropped from the request, while STA_PPSSIGNAL,
    // already set in the clock's status, must survive: the result is STA_PLL with STA_PPSSIGNAL.
    t.status = STA_PLL | STA_CLOCKERR | STA_PPSJITTER;
    long r = adjust_clock(&t);
    int status = time_status;
    time_status = STA_PLL;
    t.modes = 0;
    long synced = adjust_clock(&t);
    local_irq_restore(flags);
    KEXPECT_EQ(status, STA_PLL | STA_PPSSIGNAL);
    KEXPECT_EQ(r, (long)TIME_OK);
    KEXPECT_EQ(synced, (long)TIME_OK);
}

KTEST(itimer_adjtimex_loops_steer_the_frequency)
{
    clock_state keep;
    static const struct {
        int status;
        long offset, elapsed, constant, freq_change, result;
    } cases[] = {
        // Phase lock: offset × elapsed / 2^(2 × constant), toward zero.
        {STA_PLL, 1000, 10, 2, 625, TIME_OK},
        {STA_PLL, 1000, 7, 2, 437, TIME_OK},
        {STA_PLL, -1000, 7, 2, -437, TIME_OK},
        {STA_PLL, 1000, 1200, 2, 0, TIME_ERROR},
        // Frequency lock: (offset × 4096 / elapsed) × 16 / 4.
        {STA_PLL | STA_FLL, 1000, 20, 2, 819200, TIME_OK},
        {STA_PLL | STA_FLL, -1000, 30, 2, -546132, TIME_OK},
        {STA_PLL | STA_FLL, 1000, 15, 2, 0, TIME_ERROR},
    };
    // Worked rows: 1000 × 7 / 16 is 437.5 and gives 437, or -437 for -1000. In frequency lock
    // -1000 × 4096 / 30 is cut to -136533 before the factor 4, giving -546132. Gaps of 1200 and 15
    // seconds are too long and too short for their loops: the frequency stays and the result is
    // TIME_ERROR.
    for (const auto& c : cases) {
        unsigned long flags = local_irq_save();
        time_status = c.status;
        time_freq = 0;
        time_constant = c.constant;
        // With interrupts off xtime cannot advance, so the loop sees exactly this many seconds
        // since the last update.
        time_reftime = xtime.tv_sec - c.elapsed;
        timex t = {};
        t.modes = ADJ_OFFSET;
        t.offset = c.offset;
        long r = adjust_clock(&t);
        long freq = time_freq, offset = time_offset, reftime = time_reftime, now = xtime.tv_sec;
        local_irq_restore(flags);
        KEXPECT_EQ(r, c.result);
        KEXPECT_EQ(freq, c.freq_change);
        long used = c.offset > 512000 ? 512000 : c.offset;
        // The offset is stored scaled by 4096, so 1000 becomes 4096000, and is reported back
        // unscaled. This and the new reference time hold even for the rows that return TIME_ERROR.
        KEXPECT_EQ(offset, used * 4096);
        KEXPECT_EQ(t.offset, used);
        KEXPECT_EQ(reftime, now);
    }

    // Without a loop enabled the offset is ignored; the frequency stays
    // inside the tolerance.
    unsigned long flags = local_irq_save();
    time_status = 0;
    time_offset = 0;
    timex t = {};
    t.modes = ADJ_OFFSET;
    t.offset = 3000;
    adjust_clock(&t);
    long ignored = time_offset;
    time_status = STA_PLL;
    // The correction would be 500000 × 100 / 2^0 = 50000000, added to a frequency one below the
    // limit, so the result must stop at the tolerance exactly.
    time_freq = time_tolerance - 1;
    time_constant = 0;
    time_reftime = xtime.tv_sec - 100;
    t.modes = ADJ_OFFSET;
    t.offset = 500000;
    adjust_clock(&t);
    long clamped = time_freq;
    local_irq_restore(flags);
    KEXPECT_EQ(ignored, 0L);
    KEXPECT_EQ(clamped, time_tolerance);
}

KTEST(itimer_sysinfo_reports_uptime_loads_processes_and_memory)
{
    sysinfo info;
    // Filled with a pattern so that a field the call leaves unwritten fails the zero checks below.
    memset(&info, 0xaa, sizeof(info));
    unsigned long j = jiffies;
    KEXPECT_EQ(call(4116, (long)&info), 0L);
    // The tick count is taken before the call, so the uptime may already be one second further.
    KEXPECT_TRUE(info.uptime == (long)(j / HZ) || info.uptime == (long)(j / HZ) + 1);
    // The reported loads carry five more fraction bits than the kernel's own averages, hence the
    // shift.
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(info.loads[i] >> 5, load_averages[i]);
    // One thread is left out of the count, and the cast matches the 16-bit field.
    KEXPECT_EQ(info.procs, (u16)(nr_threads - 1));
    KEXPECT_EQ(info.mem_unit, 4096U);
    KEXPECT_TRUE(info.totalram > 0 && info.freeram <= info.totalram);
    KEXPECT_EQ(info.sharedram, 0UL);
    KEXPECT_EQ(info.totalswap, 0UL);
    KEXPECT_EQ(info.freeswap, 0UL);
    KEXPECT_EQ(info.totalhigh, 0UL);
    // Padding and reserved bytes are copied out too, so they must be zero and not hold whatever
    // was in kernel memory.
    KEXPECT_EQ(info.pad, (u16)0);
    for (char b : info.reserved)
        KEXPECT_EQ(b, (char)0);
}
