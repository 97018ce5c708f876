// Interval timers, the time zone and the clock-discipline call: the user
// records and the kernel routines behind the system calls.
#ifndef _TAMRO_TIMEX_H
#define _TAMRO_TIMEX_H
#include <tamro/timer.h>
#include <tamro/types.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct itimer_val {
    time_val it_interval;
    time_val it_value;
};
static_assert(sizeof(itimer_val) == 16, "the user's record");

struct time_zone {
    int tz_minuteswest;
    int tz_dsttime;
};
static_assert(sizeof(time_zone) == 8, "the user's record");

struct timex {
    unsigned int modes;
    long offset;
    long freq;
    long maxerror;
    long esterror;
    int status;
    long constant;
    long precision;
    long tolerance;
    time_val time;
    long tick;
    long ppsfreq;
    long jitter;
    int shift;
    long stabil;
    long jitcnt;
    long calcnt;
    long errcnt;
    long stbcnt;
    int spare[12];
};
static_assert(sizeof(timex) == 128 && __builtin_offsetof(timex, time) == 36 &&
                  __builtin_offsetof(timex, stbcnt) == 76,
              "the user's record");

// Mode bits of timex.modes.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001

// Status bits not named in tamro/timer.h.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FREQHOLD 0x0080
#define STA_CLOCKERR 0x1000
#define STA_RONLY 0x1f00

#define TIME_ERROR 5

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
