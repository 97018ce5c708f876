// The timer wheel, the tick count, the old static timers, the load average
// and the wall clock with its discipline (the kernel clock model of
// RFC 1589 at HZ 100).
//
// The tick only counts and marks the timer bottom half; the bottom half
// then does the work with interrupts enabled.
//
// Tick and expiry arithmetic is done in 32 bits, so that it wraps at the
// machine's word whatever compiles it.
#include <tamro/kernel_stat.h>
#include <tamro/softirq.h>
#include <tamro/timer.h>
#include <asm/ptrace.h>
#include <tamro/init.h>
#include <tamro/kernel.h>

namespace {

// tv1 holds the next 256 ticks; tv2..tv5 hold 64 slots each, covering 2^14,
// 2^20, 2^26 and 2^32 ticks ahead.
constexpr int TV1_BITS = 8;
constexpr int TVN_BITS = 6;
constexpr u32 TV1_SIZE = 1u << TV1_BITS;
constexpr u32 TVN_SIZE = 1u << TVN_BITS;
constexpr u32 TV1_MASK = TV1_SIZE - 1;
constexpr u32 TVN_MASK = TVN_SIZE - 1;

struct timer_vec {
    u32 index;
    kernel_timer* vec[TVN_SIZE];
};

struct timer_vec_root {
    u32 index;
    kernel_timer* vec[TV1_SIZE];
};

constexpr long LOAD_FREQ = 5 * HZ; // ticks between load samples
constexpr unsigned long EXP_1 = 1884;      // 2048/exp(5s/1min)
constexpr unsigned long EXP_5 = 2014;      // 2048/exp(5s/5min)
constexpr unsigned long EXP_15 = 2037;     // 2048/exp(5s/15min)

// Clock model constants for HZ 100.
constexpr int SHIFT_SCALE = 22;          // phase scale
constexpr int SHIFT_UPDATE = 12;         // offset scale
constexpr int SHIFT_KG = 6;              // phase-lock loop gain
constexpr int SHIFT_HZ = 7;              // log2(HZ), rounded
constexpr int SHIFT_USEC = 16;           // frequency scale
constexpr long FINEUSEC = 1L << SHIFT_SCALE;
constexpr long MAXPHASE = 512000;        // microseconds
constexpr long MINSEC = 16;
constexpr long MAX_PHASE_STEP = (MAXPHASE / MINSEC) << SHIFT_UPDATE;
constexpr long NTP_PHASE_LIMIT = MAXPHASE << 5; // 0xfa0000
constexpr long PPS_VALID = 120;
constexpr long PPS_MAXTIME = 200L << 2;
constexpr long PPS_MAXFREQ = 512L << SHIFT_USEC;
constexpr long SECONDS_PER_DAY = 86400;

} // namespace

extern "C" {

unsigned long lost_ticks;
unsigned long lost_ticks_system;

time_val xtime;

long tick = USEC_PER_TICK;
int tickadj = 500 / HZ;
long time_adjust;
long time_adjust_step;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_offset;
long time_constant = 2;
long time_tolerance = PPS_MAXFREQ;
long time_precision = 1;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
long time_phase;
long time_freq;
long time_adj;
long time_reftime;
long pps_offset;
long pps_jitter = PPS_MAXTIME;
long pps_freq;
long pps_stabil = PPS_MAXFREQ;
long pps_valid = PPS_VALID;
int pps_shift = 2;

unsigned long load_averages[3];
kernel_stat kstat;

old_timer timer_table[NR_OLD_TIMERS];
unsigned long timer_active;

} // extern "C"

static u32 timer_jiffies;
static timer_vec_root tv1;
static timer_vec tv2, tv3, tv4, tv5;
static timer_vec* const far_vecs[] = {&tv2, &tv3, &tv4, &tv5};
static long load_countdown = LOAD_FREQ;

static void place_timer(kernel_timer* t)
{
    u32 expires = (u32)t->expires;
    u32 d = expires - timer_jiffies;
    kernel_timer** slot;
    if (d < TV1_SIZE)
        slot = &tv1.vec[expires & TV1_MASK];
    else if (d < 1u << (TV1_BITS + TVN_BITS))
        slot = &tv2.vec[(expires >> TV1_BITS) & TVN_MASK];
    else if (d < 1u << (TV1_BITS + 2 * TVN_BITS))
        slot = &tv3.vec[(expires >> (TV1_BITS + TVN_BITS)) & TVN_MASK];
    else if (d < 1u << (TV1_BITS + 3 * TVN_BITS))
        slot = &tv4.vec[(expires >> (TV1_BITS + 2 * TVN_BITS)) & TVN_MASK];
    else if ((s32)d < 0)
        slot = &tv1.vec[tv1.index]; // already due: the next expiry step takes it
    else
        slot = &tv5.vec[(expires >> (TV1_BITS + 3 * TVN_BITS)) & TVN_MASK];
    t->next = *slot;
    if (t->next)
        t->next->slot_link = &t->next;
    *slot = t;
    t->slot_link = slot;
}

// Returns 1 when the timer was pending.
static int unlink_timer(kernel_timer* t)
{
    if (!t->slot_link)
        return 0;
    *t->slot_link = t->next;
    if (t->next)
        t->next->slot_link = t->slot_link;
    return 1;
}

extern "C" {

__attribute__((noinline)) void add_timer(kernel_timer* t)
{
    unsigned long flags = local_irq_save();
    if (t->slot_link)
        printk("bug: kernel timer added twice at %p.\n", __builtin_return_address(0));
    else
        place_timer(t);
    local_irq_restore(flags);
}

int mod_timer(kernel_timer* t, unsigned long expires)
{
    unsigned long flags = local_irq_save();
    t->expires = expires;
    int was = unlink_timer(t);
    place_timer(t);
    local_irq_restore(flags);
    return was;
}

int del_timer(kernel_timer* t)
{
    unsigned long flags = local_irq_save();
    int was = unlink_timer(t);
    t->next = nullptr;
    t->slot_link = nullptr;
    local_irq_restore(flags);
    return was;
}

// A tick in the kernel counts for the text step it interrupted (the last
// counter takes whatever lies beyond the text).
static void profile_tick(const trap_frame* frame)
{
    unsigned long step = (frame->epc - (unsigned long)kernel_entry) >> profile_shift;
    if (step >= profile_count)
        step = profile_count - 1;
    profile_counters[step]++;
}

void timer_tick(trap_frame* frame)
{
    jiffies = jiffies + 1;
    lost_ticks++;
    mark_bh(TIMER_BH);
    if (!user_mode(frame)) {
        lost_ticks_system++;
        if (profile_counters)
            profile_tick(frame);
    }
    if (tq_timer)
        mark_bh(TQUEUE_BH);
}

} // extern "C"

// Re-places every timer of the slot at the vector's index, one level down.
static void cascade(timer_vec* tv)
{
    kernel_timer* t = tv->vec[tv->index];
    tv->vec[tv->index] = nullptr;
    while (t) {
        kernel_timer* next = t->next;
        place_timer(t);
        t = next;
    }
    tv->index = (tv->index + 1) & TVN_MASK;
}

static void run_timer_wheel(void)
{
    local_irq_disable();
    while ((s32)((u32)jiffies - timer_jiffies) >= 0) {
        if (tv1.index == 0) {
            for (timer_vec* tv : far_vecs) {
                cascade(tv);
                if (tv->index != 1)
                    break;
            }
        }
        kernel_timer** slot = &tv1.vec[tv1.index];
        while (kernel_timer* t = *slot) {
            unlink_timer(t);
            t->next = nullptr;
            t->slot_link = nullptr;
            void (*fn)(unsigned long) = t->function;
            unsigned long data = t->data;
            local_irq_enable();
            fn(data);
            local_irq_disable();
        }
        timer_jiffies++;
        tv1.index = (tv1.index + 1) & TV1_MASK;
    }
    local_irq_enable();
}

static void run_old_timers(void)
{
    old_timer* tp = timer_table;
    for (unsigned long mask = 1; mask; mask <<= 1, tp++) {
        if (mask > timer_active)
            break;
        if (!(mask & timer_active))
            continue;
        if (!time_reached(jiffies, tp->expires))
            continue;
        timer_active &= ~mask;
        tp->function();
        local_irq_enable();
    }
}

static void calc_load(unsigned long ticks)
{
    load_countdown -= (long)ticks;
    if (load_countdown >= 0)
        return;
    load_countdown += LOAD_FREQ;
    u32 n = (u32)count_active_tasks();
    static const u32 e[3] = {EXP_1, EXP_5, EXP_15};
    for (int i = 0; i < 3; i++)
        load_averages[i] = ((u32)load_averages[i] * e[i] + n * (LOAD_FIXED_1 - e[i])) >> LOAD_FSHIFT;
}

static void update_wall_time_one_tick(void)
{
    time_adjust_step = time_adjust;
    if (time_adjust_step) {
        if (time_adjust > tickadj)
            time_adjust_step = tickadj;
        else if (time_adjust < -tickadj)
            time_adjust_step = -tickadj;
        time_adjust -= time_adjust_step;
    }
    xtime.tv_usec += tick + time_adjust_step;

    // The phase accumulates fractions of a microsecond; whole ones move in.
    time_phase += time_adj;
    if (time_phase <= -FINEUSEC) {
        long us = -time_phase >> SHIFT_SCALE;
        time_phase += us << SHIFT_SCALE;
        xtime.tv_usec -= us;
    } else if (time_phase >= FINEUSEC) {
        long us = time_phase >> SHIFT_SCALE;
        time_phase -= us << SHIFT_SCALE;
        xtime.tv_usec += us;
    }
}

// Once a second: error growth, leap seconds, and the phase and frequency
// corrections the next second's ticks apply.
static void ntp_second_overflow(void)
{
    time_maxerror += time_tolerance >> SHIFT_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (xtime.tv_sec % SECONDS_PER_DAY == 0) {
            xtime.tv_sec--;
            time_state = TIME_OOP;
            printk("<5>Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if ((xtime.tv_sec + 1) % SECONDS_PER_DAY == 0) {
            xtime.tv_sec++;
            time_state = TIME_WAIT;
            printk("<5>Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    long step = time_offset < 0 ? -time_offset : time_offset;
    if (!(time_status & STA_FLL))
        step >>= SHIFT_KG + time_constant;
    if (step > MAX_PHASE_STEP)
        step = MAX_PHASE_STEP;
    constexpr int ADJ_SHIFT = SHIFT_SCALE - SHIFT_HZ - SHIFT_UPDATE;
    if (time_offset < 0) {
        time_offset += step;
        time_adj = -(step << ADJ_SHIFT);
    } else {
        time_offset -= step;
        time_adj = step << ADJ_SHIFT;
    }

    pps_valid++;
    if (pps_valid == PPS_VALID) {
        pps_jitter = PPS_MAXTIME;
        pps_stabil = PPS_MAXFREQ;
        time_status &= ~(STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR);
    }

    constexpr int FREQ_SHIFT = SHIFT_USEC + SHIFT_HZ - SHIFT_SCALE;
    long freq = time_freq + pps_freq;
    if (freq < 0)
        time_adj -= -freq >> FREQ_SHIFT;
    else
        time_adj += freq >> FREQ_SHIFT;

    // 100 ticks of 2^SHIFT_HZ would be 128: scale by 128/100 = 1 + 1/4 + 1/32.
    if (time_adj < 0)
        time_adj -= (-time_adj >> 2) + (-time_adj >> 5);
    else
        time_adj += (time_adj >> 2) + (time_adj >> 5);
}

extern "C" {

// At most one second is carried per call.
void update_wall_time(unsigned long ticks)
{
    while (ticks--)
        update_wall_time_one_tick();
    if (xtime.tv_usec >= 1000000) {
        xtime.tv_usec -= 1000000;
        xtime.tv_sec++;
        ntp_second_overflow();
    }
}

void timer_bottom_half(void)
{
    local_irq_disable();
    unsigned long ticks = lost_ticks, system = 0;
    lost_ticks = 0;
    if (ticks) {
        system = lost_ticks_system;
        lost_ticks_system = 0;
        calc_load(ticks);
        update_wall_time(ticks);
    }
    local_irq_enable();
    update_process_times(ticks, system);

    run_old_timers();
    run_timer_wheel();
}

} // extern "C"
