// Interval timers, the time zone and the clock-discipline call: the user
// records and the kernel routines behind the system calls.
#ifndef _TAMRO_TIMEX_H
#define _TAMRO_TIMEX_H
#include <abi/timex.h>
#include <tamro/timer.h>
#include <tamro/types.h>

struct sysinfo;

extern "C" {
extern time_zone sys_tz;
extern int tz_first_set;
extern void (*get_fast_time_hook)(time_val* tv);

// Pulse-per-second counters: reported, never advanced here.
extern long pps_jitcnt;
extern long pps_calcnt;
extern long pps_errcnt;
extern long pps_stbcnt;

unsigned long timeval_to_ticks(const time_val* tv);
void ticks_to_timeval(unsigned long ticks, time_val* tv);
[[nodiscard]] long get_interval_timer(int which, itimer_val* value);
unsigned long real_timer_left(task_struct* p);
void arm_real_timer(task_struct* p, unsigned long ticks);
[[nodiscard]] long set_interval_timer(int which, const itimer_val* value, itimer_val* old);

void get_fast_time(time_val* tv);
void read_wall_clock(time_val* tv);
[[nodiscard]] long set_time_and_zone(time_val* tv, const time_zone* tz);
long adjust_clock(timex* txc);

// Swap fields of sysinfo; without swap areas they stay 0.
void si_swapinfo(sysinfo* info);
}

#endif
