// The soft-interrupt and timer sources, compiled once for the host under the
// names of ktimer_host.h, with the stand-ins they run against.
#include "timer_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

unsigned long kd_irq_on = 1;
// printk only appends, and no reset in this file empties it, so a test clears it before searching
// for a message.
std::string kd_log;
// Must point at a setjmp whose function is still running when panic is called; null makes panic
// abort the process.
std::jmp_buf* kd_panic_jump;
std::string kd_panic_message;
std::function<void()> kd_on_schedule;
unsigned long kd_active_tasks;
unsigned long kd_process_ticks;
unsigned long kd_process_system;
int kd_process_calls;

extern "C" {

volatile unsigned long jiffies;
unsigned int local_irq_count;

// Text beyond 1023 characters is cut in the log, while the return value is the length the whole
// text would have had.
int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kd_log += buf;
    return n;
}

// Does not return to its caller. The message is stored before the jump so that the test can read
// it after setjmp returns 1; the frames in between are left without running destructors.
void panic(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kd_panic_message = buf;
    if (kd_panic_jump)
        std::longjmp(*kd_panic_jump, 1);
    std::fprintf(stderr, "kernel panic in a host test: %s", buf);
    std::abort();
}

// Switches no task: it runs the test's hook if there is one and then returns to the caller.
void schedule(void)
{
    if (kd_on_schedule)
        kd_on_schedule();
}

unsigned long count_active_tasks(void)
{
    return kd_active_tasks;
}

// Sums the ticks and also counts the calls, so a test can tell one call with 3 ticks from three
// calls with 1. The resets below leave these totals alone.
void update_process_times(unsigned long ticks, unsigned long system)
{
    kd_process_ticks += ticks;
    kd_process_system += system;
    kd_process_calls++;
}

} // extern "C"

#include "kernel/core/softirq.cpp"
#include "kernel/core/timer.cpp"

static kernel_timer** level_slots(int level, int* count)
{
    switch (level) {
    case 1:
        *count = TV1_SIZE;
        return tv1.vec;
    case 2:
        *count = TVN_SIZE;
        return tv2.vec;
    case 3:
        *count = TVN_SIZE;
        return tv3.vec;
    case 4:
        *count = TVN_SIZE;
        return tv4.vec;
    default:
        *count = TVN_SIZE;
        return tv5.vec;
    }
}

// Searches every slot of all five levels, since the answer must come from the lists themselves and
// not from what the timer says about itself.
kd_wheel_place kd_locate_timer(const kernel_timer* t)
{
    for (int level = 1; level <= 5; level++) {
        int n;
        kernel_timer** slots = level_slots(level, &n);
        for (int s = 0; s < n; s++)
            for (kernel_timer* p = slots[s]; p; p = p->next)
                if (p == t)
                    return {level, s};
    }
    return {0, 0};
}

// Catches an insert, removal or cascade that left a stale slot_link. An empty slot passes, as its
// loop never runs.
bool kd_wheel_consistent()
{
    for (int level = 1; level <= 5; level++) {
        int n;
        kernel_timer** slots = level_slots(level, &n);
        for (int s = 0; s < n; s++) {
            kernel_timer** link = &slots[s];
            for (kernel_timer* p = *link; p; link = &p->next, p = p->next)
                if (p->slot_link != link)
                    return false;
        }
    }
    return true;
}

void kd_reset_wheel(unsigned long j)
{
    std::memset(&tv1, 0, sizeof tv1);
    for (timer_vec* tv : far_vecs)
        std::memset(tv, 0, sizeof *tv);
    u32 now = (u32)j;
    // The wheel's own tick and its indices come from the low 32 bits of j, while jiffies below
    // receives j in full.
    timer_jiffies = now;
    tv1.index = now & TV1_MASK;
    // How often each far vector has cascaded on the way from tick 0 to j.
    unsigned long long c = ((unsigned long long)now + TV1_SIZE - 1) >> TV1_BITS;
    // With j = 70000, c starts as 70255 >> 8 = 274, giving index 274 & 63 = 18; the next c is (274
    // + 63) >> 6 = 5. The unmasked count is carried on, because the mask would lose the laps
    // already made.
    for (timer_vec* tv : far_vecs) {
        tv->index = (u32)(c & TVN_MASK);
        c = (c + TVN_SIZE - 1) >> TVN_BITS;
    }
    jiffies = j;
}

unsigned long kd_timer_jiffies()
{
    return timer_jiffies;
}

// Leaves jiffies and the wheel as they are; a test that needs those fresh calls kd_reset_wheel as
// well, as the TimerWheel fixture does.
void kd_reset_clock()
{
    xtime = {0, 0};
    lost_ticks = lost_ticks_system = 0;
    tick = 10000;
    tickadj = 5;
    time_adjust = time_adjust_step = 0;
    time_state = TIME_OK;
    time_status = STA_UNSYNC;
    time_offset = 0;
    time_constant = 2;
    time_tolerance = 0x2000000;
    time_precision = 1;
    time_maxerror = time_esterror = 0xfa0000;
    time_phase = time_freq = time_adj = time_reftime = 0;
    pps_offset = 0;
    pps_jitter = 800;
    pps_freq = 0;
    pps_stabil = 0x2000000;
    pps_valid = 120;
    pps_shift = 2;
    load_averages[0] = load_averages[1] = load_averages[2] = 0;
    load_countdown = LOAD_FREQ;
    std::memset(&kstat, 0, sizeof kstat);
    std::memset(timer_table, 0, sizeof timer_table);
    timer_active = 0;
}

void kd_reset_softirqs()
{
    local_irq_count = 0;
    local_bh_count = 0;
    softirq_state = {};
    std::memset(softirq_vec, 0, sizeof softirq_vec);
    // Only the list heads are dropped. A tasklet still queued keeps its own fields, so it needs
    // setting up again before reuse.
    tasklet_vec.list = nullptr;
    tasklet_hi_vec.list = nullptr;
    std::memset(bh_task_vec, 0, sizeof bh_task_vec);
    std::memset(bh_base, 0, sizeof bh_base);
    tq_timer = tq_immediate = tq_scheduler = nullptr;
    kd_irq_on = 1;
}
