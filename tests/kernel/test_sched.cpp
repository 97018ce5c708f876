// The scheduler on the processor: kernel threads switched through schedule,
// yield, sleepers leaving and rejoining the run queue, schedule_timeout on
// the real tick, and the cost of a switch and of a wake-up.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

namespace {

void yield_now()
{
    sys_sched_yield();
    schedule();
}

// Lets the other threads run until t has gone to sleep (left the queue).
void run_until_asleep(task_struct* t)
{
    for (int i = 0; i < 1000 && t && task_on_runqueue(t); i++)
        yield_now();
}

// Fork halves the parent's slice for each child: give both the same, so
// that goodness, not what the earlier tests left, decides.
void equal_slices(int pa, int pb)
{
    find_task_by_pid(pa)->counter = 20;
    find_task_by_pid(pb)->counter = 20;
}

void reap(int pid)
{
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 0);
}

struct turns {
    char log[64];
    int len;
};

struct turn_arg {
    turns* t;
    char id;
    int rounds;
};

int take_turns(void* a)
{
    turn_arg* arg = (turn_arg*)a;
    for (int i = 0; i < arg->rounds; i++) {
        arg->t->log[arg->t->len++] = arg->id;
        // A tick that took one from this slice would let the other thread
        // win every choice after it: both yield with the same slice.
        current->counter = 20;
        yield_now();
    }
    return 0;
}

} // namespace

KTEST(sched_code_range_holds_schedule_and_the_sleep_routines)
{
    unsigned long begin = (unsigned long)scheduling_code_begin, end = (unsigned long)scheduling_code_end;
    unsigned long inside[] = {(unsigned long)schedule,
                              (unsigned long)schedule_timeout,
                              (unsigned long)sleep_on,
                              (unsigned long)interruptible_sleep_on,
                              (unsigned long)sleep_on_timeout,
                              (unsigned long)interruptible_sleep_on_timeout};
    for (unsigned long f : inside) {
        KEXPECT_TRUE(f > begin);
        KEXPECT_TRUE(f < end);
    }
    unsigned long waker = (unsigned long)&wake_up_task;
    KEXPECT_TRUE(waker < begin || waker > end);
}

KTEST(sched_yielding_threads_take_strict_turns)
{
    turns t = {};
    turn_arg a = {&t, 'A', 8}, b = {&t, 'B', 8};
    int pa = ktest_spawn(take_turns, &a);
    int pb = ktest_spawn(take_turns, &b);
    equal_slices(pa, pb);
    reap(pa);
    reap(pb);
    KEXPECT_EQ(t.len, 16);
    bool alternate = true;
    for (int i = 1; i < t.len; i++)
        alternate = alternate && t.log[i] != t.log[i - 1];
    t.log[t.len] = 0;
    if (!alternate)
        printk("turns: %s\n", t.log);
    KEXPECT_TRUE(alternate);
}

KTEST(sched_schedule_returns_with_interrupts_on)
{
    unsigned long flags = local_irq_save();
    schedule();
    KEXPECT_TRUE(read_c0_status() & ST0_IE);
    local_irq_restore(flags);
    KEXPECT_EQ(current->need_resched, 0);
}

namespace {
struct sleeper_arg {
    wait_queue_head* q;
    int woke;
};

int sleep_once(void* a)
{
    sleeper_arg* s = (sleeper_arg*)a;
    sleep_on(s->q);
    s->woke++;
    return 0;
}
} // namespace

KTEST(sched_sleeper_leaves_the_run_queue_and_a_wakeup_brings_it_back)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    sleeper_arg s = {&q, 0};
    int running_before = nr_running;
    int pid = ktest_spawn(sleep_once, &s);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_EQ(nr_running, running_before + 1);
    run_until_asleep(p);
    KEXPECT_EQ(p->state, (long)TASK_UNINTERRUPTIBLE);
    KEXPECT_TRUE(!task_on_runqueue(p));
    KEXPECT_EQ(nr_running, running_before);
    KEXPECT_EQ(s.woke, 0);

    wake_up(&q);
    KEXPECT_EQ(p->state, (long)TASK_RUNNING);
    KEXPECT_TRUE(task_on_runqueue(p));
    // A woken task stands at the head of the queue.
    KEXPECT_TRUE(run_queue.next == &p->run_list);
    reap(pid);
    KEXPECT_EQ(s.woke, 1);
}

KTEST(sched_timeout_sleeps_the_given_ticks)
{
    unsigned long start = jiffies;
    current->state = TASK_INTERRUPTIBLE;
    long left = schedule_timeout(3);
    unsigned long slept = jiffies - start;
    KEXPECT_EQ(left, 0L);
    KEXPECT_TRUE(slept >= 3 && slept <= 4);
    KEXPECT_EQ(current->state, (long)TASK_RUNNING);
}

KTEST(sched_interruptible_timeout_ends_on_the_timer_or_a_signal)
{
    // Nobody else wakes us: the 0-tick interruptible sleep ends with the next
    // timer run.
    wait_queue_head q;
    init_waitqueue_head(&q);
    unsigned long start = jiffies;
    long left = interruptible_sleep_on_timeout(&q, 0);
    KEXPECT_EQ(left, 0L);
    KEXPECT_TRUE(jiffies - start <= 1);

    // A signal pending: the interruptible sleep returns at once with the rest.
    current->sigpending = 1;
    start = jiffies;
    left = interruptible_sleep_on_timeout(&q, 50);
    current->sigpending = 0;
    KEXPECT_TRUE(left > 45);
    KEXPECT_TRUE(jiffies - start < 5);
}

// ---- Speed: emulated instructions (Count runs at half the instruction rate) --

namespace {
struct bench {
    unsigned long count0, count1;
    unsigned int switches0, switches1;
    int rounds;
};

int bench_turns(void* a)
{
    bench* b = (bench*)a;
    // Both threads are past their first switch before the clock starts.
    yield_now();
    if (!b->count0) {
        b->switches0 = kstat.context_switches;
        b->count0 = read_c0_count();
    }
    for (int i = 0; i < b->rounds; i++)
        yield_now();
    if (!b->count1) {
        b->count1 = read_c0_count();
        b->switches1 = kstat.context_switches;
    }
    return 0;
}
} // namespace

KTEST(sched_speed_of_a_yield_to_yield_switch)
{
    unsigned long best = ~0UL;
    for (int run = 0; run < 4; run++) {
        bench b = {0, 0, 0, 0, 100};
        int pa = ktest_spawn(bench_turns, &b);
        int pb = ktest_spawn(bench_turns, &b);
        equal_slices(pa, pb);
        reap(pa);
        reap(pb);
        unsigned int switches = b.switches1 - b.switches0;
        KEXPECT_TRUE(switches >= 190);
        if (switches) {
            unsigned long per = 2 * (b.count1 - b.count0) / switches;
            if (per < best)
                best = per;
        }
    }
    printk("speed: one switch between two kernel threads, yield to yield: %lu instructions\n", best);
    KEXPECT_TRUE(best < 1500);
}

namespace {
struct wake_bench {
    wait_queue_head q;
    unsigned long after_wakeup, after_switch;
    int rounds;
};

int bench_sleeper(void* a)
{
    wake_bench* w = (wake_bench*)a;
    for (int i = 0; i < w->rounds; i++) {
        sleep_on(&w->q);
        w->after_switch = read_c0_count();
    }
    return 0;
}
} // namespace

KTEST(sched_speed_of_waking_one_sleeper)
{
    wake_bench w;
    init_waitqueue_head(&w.q);
    w.rounds = 20;
    int pid = ktest_spawn(bench_sleeper, &w);
    task_struct* p = find_task_by_pid(pid);
    unsigned long wake_best = ~0UL, run_best = ~0UL;
    for (int i = 0; i < w.rounds; i++) {
        run_until_asleep(p);
        unsigned long c0 = read_c0_count();
        wake_up(&w.q);
        unsigned long c1 = read_c0_count();
        KEXPECT_TRUE(task_on_runqueue(p));
        // Yielding hands the processor to it; it records, sleeps again and
        // we come back.
        yield_now();
        if (2 * (c1 - c0) < wake_best)
            wake_best = 2 * (c1 - c0);
        if (2 * (w.after_switch - c1) < run_best)
            run_best = 2 * (w.after_switch - c1);
    }
    reap(pid);
    printk("speed: wake-up of one sleeper: %lu instructions (wake-up, yield and switch until it runs: %lu)\n",
           wake_best, run_best);
    KEXPECT_TRUE(wake_best < 400);
}

// ---- Where sleepers resume, and the task dump --------------------------------

namespace {
// The bytes the kernel log gained since start (an index that never wraps).
void log_since(unsigned long start, char* out, unsigned long size)
{
    unsigned long flags = local_irq_save();
    unsigned long end = log_oldest + log_count;
    unsigned long n = end - start;
    if (n >= size)
        n = size - 1;
    for (unsigned long i = 0; i < n; i++)
        out[i] = log_buf[(start + i) & LOG_BUF_MASK];
    out[n] = '\0';
    local_irq_restore(flags);
}

int count_of(const char* s, const char* sub)
{
    int n = 0;
    for (const char* p = s; (p = strstr(p, sub)); p++)
        n++;
    return n;
}

char dump[4096];
} // namespace

KTEST(sched_sleeper_resumes_inside_its_sleep_routine_and_shows_in_the_dump)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    sleeper_arg s = {&q, 0};
    int pid = ktest_spawn(sleep_once, &s);
    task_struct* p = find_task_by_pid(pid);
    run_until_asleep(p);

    // The return address of its schedule call lies in sleep_on.
    unsigned long pc = thread_saved_pc(p);
    KEXPECT_TRUE(pc > (unsigned long)sleep_on && pc < (unsigned long)interruptible_sleep_on);

    int tasks = 0;
    task_struct* t;
    for_each_task(t)
        tasks++;
    unsigned long start = log_oldest + log_count;
    print_task_states();
    log_since(start, dump, sizeof dump);

    KEXPECT_TRUE(strstr(dump, "                         free                        sibling\n") != nullptr);
    KEXPECT_TRUE(strstr(dump, "  task             PC    stack   pid father child younger older\n") != nullptr);
    char line[64];
    snprintf(line, sizeof line, "%-8s  D %08lX ", p->comm, pc);
    const char* at = strstr(dump, line);
    KEXPECT_TRUE(at != nullptr);
    snprintf(line, sizeof line, " %5d %6d ", pid, current->pid);
    KEXPECT_TRUE(at && strstr(at, line) && strstr(at, " (L-TLB) "));
    snprintf(line, sizeof line, "%-8s  R current  ", current->comm);
    KEXPECT_TRUE(strstr(dump, line) != nullptr);
    KEXPECT_EQ(count_of(dump, "   sig: "), tasks);
    KEXPECT_EQ(count_of(dump, " X\n"), tasks);

    wake_up(&q);
    reap(pid);
}

// ---- the kernel stack guard ----

namespace {
int wait_at_gate(void* g)
{
    static_cast<ktest_gate*>(g)->pass();
    return 0;
}
} // namespace

// The boot task's guard is set before anything else runs, a forked task's
// at its creation: every task has it, and the scheduler has checked each
// one that ever switched away.
KTEST(sched_stack_guard_is_set_in_every_task)
{
    ktest_gate gate;
    int pid = ktest_spawn(wait_at_gate, &gate);
    task_struct* child = find_task_by_pid(pid);
    KEXPECT_TRUE(child != nullptr);
    run_until_asleep(child);
    KEXPECT_EQ(*task_stack_guard(&init_task), STACK_GUARD_MAGIC);
    int tasks = 0, guarded = 0;
    task_struct* t;
    for_each_task(t) {
        tasks++;
        guarded += *task_stack_guard(t) == STACK_GUARD_MAGIC;
    }
    KEXPECT_EQ(guarded, tasks);
    KEXPECT_TRUE(child && *task_stack_guard(child) == STACK_GUARD_MAGIC);
    gate.open();
    reap(pid);
}

namespace {

// Frames of a fixed size down to near the bottom of the stack, then one
// that reaches over the guard word: each frame writes all of its own
// words, as real frames do. Returns the depth reached.
__attribute__((noinline)) int overrun_stack(int depth)
{
    volatile unsigned long frame[32];
    for (int i = 0; i < 32; i++)
        frame[i] = 0x5a5a0000UL + (unsigned long)depth;
    unsigned long sp;
    __asm__ volatile("move %0, $29" : "=r"(sp));
    unsigned long guard = (unsigned long)task_stack_guard(current);
    if (sp - guard > 512) {
        int deepest = overrun_stack(depth + 1);
        frame[0] = (unsigned long)deepest; // keeps the frame live: no tail call
        return deepest;
    }
    // The last frame: from the guard word up to where this one began.
    unsigned long n = sp - guard + 64;
    volatile unsigned long* last = (volatile unsigned long*)__builtin_alloca(n);
    for (volatile unsigned long* w = (volatile unsigned long*)guard; w < last + n / 4; w++)
        *w = 0xdeadbeefUL;
    return depth + 1;
}

} // namespace

// Run only with the boot word "stack_guard_test", by the boot test that
// expects the panic: a recursion runs past the bottom of the kernel stack,
// and the next switch away from the task stops the machine naming it.
KTEST(sched_stack_guard_overrun_panics_at_the_next_switch)
{
    if (!strstr(saved_boot_line, "stack_guard_test"))
        return;
    unsigned long flags = local_irq_save(); // no trap frame below the guard
    int depth = overrun_stack(0);
    local_irq_restore(flags);
    KEXPECT_TRUE(*task_stack_guard(current) != STACK_GUARD_MAGIC);
    printk("stack guard: overwritten by a recursion %d frames deep\n", depth);
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(2);
    printk("stack guard: the switch went on over a broken guard\n");
    KEXPECT_TRUE(false);
}
