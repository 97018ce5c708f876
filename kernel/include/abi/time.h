/* Time as the time calls see it: seconds with micro- or nanoseconds, and
 * the clock discipline's status bits and states. Interval timers, the time
 * zone and adjtimex's record are abi/timex.h's.
 * Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_TIME_H
#define _ABI_TIME_H

struct time_val {
    long tv_sec;
    long tv_usec;
};

struct time_spec {
    long tv_sec;
    long tv_nsec;
};

/* Status bits of timex.status. */
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_RONLY 0x1f00

/* Clock-discipline states, adjtimex's result. */
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

#endif
