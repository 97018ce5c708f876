// Kernel timers in the five-level wheel, the 100 Hz tick count and the wall
// clock with its discipline variables.
#ifndef _TAMRO_TIMER_H
#define _TAMRO_TIMER_H
#include <abi/time.h>
#include <tamro/types.h>

#define HZ 100
#define USEC_PER_TICK (1000000L / HZ)
#define NSEC_PER_TICK (1000000000L / HZ)

// The largest timeout, in ticks: schedule_timeout's "no limit", and the cap
// of every wait on the wheel.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

struct trap_frame;
struct task_struct;

// The owner allocates it and clears both links (init_timer) before first use.
struct kernel_timer {
    kernel_timer* next;         // next timer in the same slot
    kernel_timer** slot_link;   // link that points here; null = not pending
    unsigned long expires;      // in jiffies
    unsigned long data;
    void (*function)(unsigned long);
};

// Rounded up; a wait too long for the wheel becomes one tick below the
// largest timeout. sec >= 0, nsec in 0..999999999.
static inline long timespec_to_ticks(long sec, long nsec)
{
    const long max_ticks = MAX_SCHEDULE_TIMEOUT - 1;
    if (sec >= max_ticks / HZ)
        return max_ticks;
    return sec * HZ + (nsec + NSEC_PER_TICK - 1) / NSEC_PER_TICK;
}

// An old-style static timer: entry n of timer_table runs once bit n of
// timer_active is set and jiffies has reached its expiry.
struct old_timer {
    unsigned long expires;
    void (*function)(void);
};
#define NR_OLD_TIMERS 32

// Fixed-point load averages: 11 fraction bits.
#define LOAD_FSHIFT 11
#define LOAD_FIXED_1 (1 << LOAD_FSHIFT)

// Ticks and time compare by their signed difference, so they survive the wrap.
static inline bool time_reached(unsigned long now, unsigned long when)
{
    return (s32)((u32)now - (u32)when) >= 0;
}

static inline void init_timer(kernel_timer* t)
{
    t->next = nullptr;
    t->slot_link = nullptr;
}

static inline bool timer_pending(const kernel_timer* t)
{
    return t->slot_link != nullptr;
}

extern "C" {
extern volatile unsigned long jiffies;
extern unsigned long lost_ticks;        // counted by the tick, not yet in xtime
extern unsigned long lost_ticks_system; // of those, ticks that interrupted the kernel

extern time_val xtime;

extern long tick;             // microseconds added per tick
extern int tickadj;           // most slew applied in one tick
extern long time_adjust;      // slew still to apply, microseconds
extern long time_adjust_step; // slew applied by the last tick
extern int time_state;
extern int time_status;
extern long time_offset;
extern long time_constant;
extern long time_tolerance;
extern long time_precision;
extern long time_maxerror;
extern long time_esterror;
extern long time_phase;
extern long time_freq;
extern long time_adj;
extern long time_reftime;
extern long pps_offset;
extern long pps_jitter;
extern long pps_freq;
extern long pps_stabil;
extern long pps_valid;
extern int pps_shift;

extern unsigned long load_averages[3];

extern old_timer timer_table[NR_OLD_TIMERS];
extern unsigned long timer_active;

void add_timer(kernel_timer* t);
int mod_timer(kernel_timer* t, unsigned long expires); // 1 if it was pending
int del_timer(kernel_timer* t);                        // 1 if it was pending

void timer_tick(trap_frame* frame);
void timer_bottom_half(void);
void update_wall_time(unsigned long ticks);

void update_process_times(unsigned long ticks, unsigned long system);
void account_cpu_time(task_struct* p, unsigned long ticks, unsigned long user, unsigned long system,
                      int processor);
unsigned long count_active_tasks(void);
void real_timer_expired(unsigned long task);
}

#endif
