// The timer wheel's internals, for the tests that look into the slots.
#include "kernel/core/timer.cpp"

#include "timer_internals.h"

// The start routine's profile buffer, off unless a test sets it.
int profile_shift;
unsigned long profile_count;
unsigned int* profile_counters;
char kernel_entry[16];

// Stores the slot count in *count and returns the slot array, so callers can walk all levels in
// one loop although tv1 has a size of its own. Any level outside 1-4 gives tv5, so callers must
// keep to 1-5.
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

// Compares addresses only and never reads through t, so a timer that was never initialised can be
// looked up too.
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

bool kd_wheel_consistent()
{
    for (int level = 1; level <= 5; level++) {
        int n;
        kernel_timer** slots = level_slots(level, &n);
        for (int s = 0; s < n; s++) {
            kernel_timer** link = &slots[s];
            // link trails p by one step: the slot head at first, then the next field of the timer
            // just checked. It has to be set before p moves on.
            for (kernel_timer* p = *link; p; link = &p->next, p = p->next)
                if (p->slot_link != link)
                    return false;
        }
    }
    return true;
}

// Clears only the vectors. A timer still on a slot keeps its old next and slot_link, so take it
// off first or run init_timer before using it again.
void kd_reset_wheel(unsigned long j)
{
    __builtin_memset(&tv1, 0, sizeof tv1);
    for (timer_vec* tv : far_vecs)
        __builtin_memset(tv, 0, sizeof *tv);
    u32 now = (u32)j;
    timer_jiffies = now;
    tv1.index = now & TV1_MASK;
    // How often each far vector has cascaded on the way from tick 0 to j.
    unsigned long long c = ((unsigned long long)now + TV1_SIZE - 1) >> TV1_BITS;
    // Each index is the count of cascades so far, rounded up, so it names the slot due next. For j
    // = 1000, c = 1255 >> 8 = 4 for the first vector, then (4 + 63) >> 6 = 1 for the second.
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
    __builtin_memset(&kstat, 0, sizeof kstat);
    __builtin_memset(timer_table, 0, sizeof timer_table);
    timer_active = 0;
}
