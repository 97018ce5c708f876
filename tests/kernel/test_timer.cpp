// Kernel timers and timekeeping on the processor, driven by the real 10 ms
// tick: timers fire at their tick from the timer bottom half (also after
// cascading down from the far levels), nanosleep and alarm, the identity
// calls, the tick's charge to the running task, and what adding and
// running a timer costs.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

namespace {

// Count advances once every two instructions; about 36.9 million a second.
constexpr unsigned long COUNTS_PER_SECOND = 73728000 / 2;

// Spins with interrupts on until cond() or two seconds of Count.
template <typename F>
bool spin_until(F cond)
{
    unsigned long start = read_c0_count();
    while (!cond())
        if (read_c0_count() - start > 2 * COUNTS_PER_SECOND)
            return false;
    return true;
}

// Everything below needs the tick; without it they fail instead of hanging.
bool tick_runs()
{
    static int known = -1;
    if (known < 0) {
        unsigned long j = jiffies;
        known = spin_until([&] { return jiffies != j; });
        if (!known)
            printk("ktest: the clock tick does not run\n");
    }
    return known;
}

struct Shot {
    int fired;
    unsigned long at; // jiffies when it ran
    unsigned int bh_count;
    unsigned int irq_count;
    bool irqs_on;
    int order;
    task_struct* wake;
};
int shot_order;

void shot_fn(unsigned long data)
{
    Shot* s = (Shot*)data;
    s->fired++;
    s->at = jiffies;
    s->bh_count = local_bh_count;
    s->irq_count = local_irq_count;
    s->irqs_on = (read_c0_status() & ST0_IE) != 0;
    s->order = ++shot_order;
    if (s->wake)
        wake_up_task(s->wake);
}

void arm(kernel_timer& t, Shot& s, unsigned long expires)
{
    init_timer(&t);
    t.expires = expires;
    t.data = (unsigned long)&s;
    t.function = shot_fn;
    add_timer(&t);
}

// Sleeps (uninterruptibly, so stray signals cannot end it) until done().
template <typename F>
void sleep_until(F done)
{
    for (;;) {
        current->state = TASK_UNINTERRUPTIBLE;
        if (done())
            break;
        schedule();
    }
    current->state = TASK_RUNNING;
}

void sleep_ticks(long ticks)
{
    current->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(ticks);
}

} // namespace

#define NEED_TICK()                                                        \
    do {                                                                   \
        if (!tick_runs()) {                                                \
            ktest_fail(__FILE__, __LINE__, "the clock tick does not run"); \
            return;                                                        \
        }                                                                  \
    } while (0)

KTEST(timer_fires_at_its_tick_in_bottom_half_context)
{
    NEED_TICK();
    kernel_timer t[5];
    Shot s[5] = {};
    shot_order = 0;
    unsigned long flags = local_irq_save();
    unsigned long j0 = jiffies;
    arm(t[0], s[0], j0);     // due now: the next run
    arm(t[1], s[1], j0 + 1);
    arm(t[2], s[2], j0 + 3);
    arm(t[3], s[3], j0 + 3); // same slot, added later: runs first
    arm(t[4], s[4], j0 + 7);
    local_irq_restore(flags);
    KEXPECT_TRUE(spin_until([&] { return s[4].fired != 0; }));

    const unsigned long want[5] = {j0 + 1, j0 + 1, j0 + 3, j0 + 3, j0 + 7};
    for (int i = 0; i < 5; i++) {
        KEXPECT_EQ(s[i].fired, 1);
        KEXPECT_EQ(s[i].at, want[i]);
        KEXPECT_EQ(s[i].bh_count, 1U);
        KEXPECT_EQ(s[i].irq_count, 0U);
        KEXPECT_TRUE(s[i].irqs_on);
        KEXPECT_TRUE(!timer_pending(&t[i]));
    }
    KEXPECT_TRUE(s[3].order < s[2].order);
    for (kernel_timer& x : t)
        KEXPECT_EQ(del_timer(&x), 0); // none may stay queued on this stack
}

KTEST(timer_deleted_or_moved_while_pending)
{
    NEED_TICK();
    kernel_timer gone, moved;
    Shot sg = {}, sm = {};
    unsigned long j0 = jiffies;
    arm(gone, sg, j0 + 2);
    arm(moved, sm, j0 + 2);
    KEXPECT_EQ(del_timer(&gone), 1);
    KEXPECT_EQ(mod_timer(&moved, j0 + 5), 1);
    KEXPECT_TRUE(spin_until([&] { return sm.fired != 0; }));
    KEXPECT_EQ(sg.fired, 0);
    KEXPECT_EQ(sm.at, j0 + 5);
    del_timer(&moved);
}

// 300 ticks ahead a timer starts on the second level and comes down when
// the first level wraps; the sleeper lets the emulated time pass. (The far
// levels are exercised by the host tests: their ticks are minutes away.)
KTEST(second_level_timer_cascades_down_and_fires_at_its_tick)
{
    NEED_TICK();
    kernel_timer t;
    Shot s = {};
    s.wake = current;
    unsigned long flags = local_irq_save();
    unsigned long j0 = jiffies;
    arm(t, s, j0 + 300);
    local_irq_restore(flags);
    sleep_until([&] { return s.fired != 0; });
    KEXPECT_EQ(s.at, j0 + 300);
}

KTEST(tick_charges_the_running_task_and_its_interval_timers)
{
    task_struct* me = current;
    unsigned long flags = local_irq_save();
    long counter = me->counter, resched = me->need_resched;
    long user = me->user_ticks, system = me->system_ticks;
    unsigned int kstat_system = kstat.cpu_system, kstat_user = kstat.cpu_user + kstat.cpu_nice;

    me->counter = 2;
    me->need_resched = 0;
    update_process_times(1, 1);
    KEXPECT_EQ(me->counter, 1L);
    KEXPECT_EQ(me->need_resched, 0L);
    update_process_times(3, 1);
    KEXPECT_EQ(me->counter, 0L);
    KEXPECT_EQ(me->need_resched, 1L);
    KEXPECT_EQ(me->user_ticks - user, 2L);
    KEXPECT_EQ(me->system_ticks - system, 2L);
    KEXPECT_EQ(kstat.cpu_system - kstat_system, 2U);
    KEXPECT_EQ(kstat.cpu_user + kstat.cpu_nice - kstat_user, 2U);

    // The virtual timer counts user ticks, the profiling timer all ticks.
    me->virt_timer_value = 2;
    me->virt_timer_interval = 5;
    me->prof_timer_value = 3;
    me->prof_timer_interval = 0;
    update_process_times(2, 1); // one user tick
    KEXPECT_EQ(me->virt_timer_value, 1UL);
    KEXPECT_EQ(me->prof_timer_value, 1UL);
    KEXPECT_TRUE(!sig_is_member(&me->pending, SIGVTALRM));
    update_process_times(1, 0);
    KEXPECT_EQ(me->virt_timer_value, 5UL);
    KEXPECT_EQ(me->prof_timer_value, 0UL);
    KEXPECT_TRUE(sig_is_member(&me->pending, SIGVTALRM));
    KEXPECT_TRUE(sig_is_member(&me->pending, SIGPROF));
    me->virt_timer_value = me->virt_timer_interval = 0;
    flush_signals(me);

    me->counter = counter;
    me->need_resched = resched;
    local_irq_restore(flags);
    KEXPECT_TRUE(count_active_tasks() >= (unsigned long)LOAD_FIXED_1);
}

KTEST(nanosleep_rounds_up_and_adds_a_tick)
{
    NEED_TICK();
    struct Case {
        long sec, nsec;
        unsigned long ticks;
    };
    const Case cases[] = {{0, 1, 2}, {0, 10000000, 2}, {0, 10000001, 3}, {0, 50000000, 6}, {1, 0, 101}};
    for (const Case& c : cases) {
        time_spec req = {c.sec, c.nsec};
        unsigned long j0 = jiffies;
        KEXPECT_EQ(sys_nanosleep((long)&req, 0), 0L);
        unsigned long slept = jiffies - j0;
        // The request is taken a moment after j0 was read; a tick may fall in.
        KEXPECT_TRUE(slept == c.ticks || slept == c.ticks + 1);
        if (slept != c.ticks && slept != c.ticks + 1)
            printk("nanosleep %ld.%09ld: %lu ticks, want %lu\n", c.sec, c.nsec, slept, c.ticks);
    }
}

KTEST(nanosleep_of_a_real_time_task_spins_short_waits)
{
    task_struct* me = current;
    unsigned long policy = me->policy;
    me->policy = SCHED_FIFO;
    time_spec req = {0, 1};
    unsigned long c0 = read_c0_count();
    long r = sys_nanosleep((long)&req, 0);
    unsigned long counts = read_c0_count() - c0;
    me->policy = policy;
    KEXPECT_EQ(r, 0L);
    KEXPECT_TRUE(counts < COUNTS_PER_SECOND / 1000); // well below a tick
}

KTEST(nanosleep_refuses_bad_requests)
{
    time_spec too_many_ns = {0, 1000000000};
    time_spec negative_ns = {0, -1};
    time_spec negative_s = {-1, 0};
    KEXPECT_EQ(sys_nanosleep((long)&too_many_ns, 0), -EINVAL);
    KEXPECT_EQ(sys_nanosleep((long)&negative_ns, 0), -EINVAL);
    KEXPECT_EQ(sys_nanosleep((long)&negative_s, 0), -EINVAL);
    unsigned long limit = get_addr_limit();
    set_addr_limit(USER_ADDR_LIMIT);
    time_spec ok = {0, 1};
    KEXPECT_EQ(sys_nanosleep((long)&ok, 0), -EFAULT); // a kernel address from a program
    set_addr_limit(limit);
}

// Woken early, it reports the ticks it did not sleep.
KTEST(nanosleep_woken_early_reports_what_is_left)
{
    NEED_TICK();
    kernel_timer waker;
    Shot s = {};
    s.wake = current;
    arm(waker, s, jiffies + 3);
    time_spec req = {1, 0}, left = {-1, -1};
    long r = sys_nanosleep((long)&req, (long)&left);
    KEXPECT_EQ(r, -EINTR);
    KEXPECT_EQ(left.tv_sec, 0L);
    // 101 ticks asked for, woken after 3 (or 2, when a tick fell between).
    KEXPECT_TRUE(left.tv_nsec == 980000000L || left.tv_nsec == 990000000L);
    del_timer(&waker);
}

KTEST(alarm_returns_the_seconds_left_rounded_up_and_signals)
{
    NEED_TICK();
    task_struct* me = current;
    KEXPECT_EQ(sys_alarm(3), 0L);
    KEXPECT_TRUE(timer_pending(&me->real_timer));
    KEXPECT_EQ(sys_alarm(0), 3L);
    KEXPECT_TRUE(!timer_pending(&me->real_timer));
    KEXPECT_EQ(sys_alarm(2), 0L);
    sleep_ticks(50);
    KEXPECT_EQ(sys_alarm(0), 2L); // 1.5 s left

    KEXPECT_TRUE(!sig_is_member(&me->pending, SIGALRM));
    KEXPECT_EQ(sys_alarm(1), 0L);
    sleep_ticks(110);
    KEXPECT_TRUE(sig_is_member(&me->pending, SIGALRM));
    KEXPECT_TRUE(!timer_pending(&me->real_timer));
    KEXPECT_EQ(sys_alarm(0), 0L);
    unsigned long flags = local_irq_save();
    flush_signals(me);
    local_irq_restore(flags);
}

KTEST(identity_calls_report_the_callers_ids)
{
    task_struct* me = current;
    KEXPECT_EQ(kernel_syscall0(4020), (long)me->pid);
    KEXPECT_EQ(kernel_syscall0(4064), (long)me->birth_parent->pid);
    KEXPECT_EQ(kernel_syscall0(4024), (long)me->uid);
    KEXPECT_EQ(kernel_syscall0(4049), (long)me->euid);
    KEXPECT_EQ(kernel_syscall0(4047), (long)me->gid);
    KEXPECT_EQ(kernel_syscall0(4050), (long)me->egid);
}

// Speed in executed instructions (twice the Count difference), the least
// of several tries so that a tick falling into one does not count. Running
// is measured on a real tick: with soft interrupts held off the tick only
// marks the bottom half, which is then run by hand with and without a
// timer due.
KTEST(timer_add_and_run_cost)
{
    NEED_TICK();
    kernel_timer t;
    Shot s = {};
    unsigned long best[5] = {~0UL, ~0UL, ~0UL, ~0UL, ~0UL};
    for (int round = 0; round < 16; round++) {
        unsigned long flags = local_irq_save();
        unsigned long c0 = read_c0_count();
        unsigned long c1 = read_c0_count();
        arm(t, s, jiffies + 100);
        unsigned long c2 = read_c0_count();
        del_timer(&t);
        unsigned long c3 = read_c0_count();
        mod_timer(&t, jiffies + 100);
        unsigned long c4 = read_c0_count();
        del_timer(&t);
        unsigned long empty = c1 - c0;
        unsigned long v[3] = {c2 - c1 - empty, c3 - c2 - empty, c4 - c3 - empty};
        for (int i = 0; i < 3; i++)
            best[i] = v[i] * 2 < best[i] ? v[i] * 2 : best[i];

        local_bh_disable();
        local_irq_enable();
        unsigned long j = jiffies;
        bool ticked = spin_until([&] { return jiffies != j; });
        local_irq_disable();
        bool with_timer = round & 1;
        if (with_timer)
            arm(t, s, jiffies); // due at the tick just counted
        unsigned long c5 = read_c0_count();
        if (ticked)
            timer_bottom_half();
        unsigned long c6 = read_c0_count();
        local_irq_disable();
        local_bh_enable();
        local_irq_restore(flags);
        if (with_timer && del_timer(&t))
            ktest_fail(__FILE__, __LINE__, "the due timer did not run");
        unsigned long run = (c6 - c5 - empty) * 2;
        int k = with_timer ? 4 : 3;
        best[k] = run < best[k] ? run : best[k];
    }
    KEXPECT_EQ(s.fired, 8);
    printk("timer cost in instructions: add_timer %lu, del_timer %lu, mod_timer %lu; "
           "a tick's bottom half %lu with no timer due, %lu running one (%ld more)\n",
           best[0], best[1], best[2], best[3], best[4], (long)(best[4] - best[3]));
    KEXPECT_TRUE(best[0] < 200 && best[1] < 200 && best[4] < 2000);
}
