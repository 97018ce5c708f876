/* Interval timers, the time zone, and the clock-discipline record of
 * adjtimex with its mode, status and state values. Shared by the kernel
 * (C++) and the user library (C); plain C. */
#ifndef _ABI_TIMEX_H
#define _ABI_TIMEX_H
#include <abi/time.h>
#include <abi/types.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct itimer_val {
    struct time_val it_interval;
    struct time_val it_value;
};
ABI_ASSERT(sizeof(struct itimer_val) == 16, "the user's record");

struct time_zone {
    int tz_minuteswest;
    int tz_dsttime;
};
ABI_ASSERT(sizeof(struct time_zone) == 8, "the user's record");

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
    struct time_val time;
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
ABI_ASSERT(sizeof(struct timex) == 128 && __builtin_offsetof(struct timex, time) == 36 &&
                  __builtin_offsetof(struct timex, stbcnt) == 76,
              "the user's record");

/* Mode bits of timex.modes. */
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001

#endif
