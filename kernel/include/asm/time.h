/* The board clock: the 10 ms tick from the RTC unit's tick timer, the time
 * of day interpolated inside a tick, and the 48-bit elapsed-time counter
 * that keeps the calendar time across resets, read and written as seconds. */
#ifndef _ASM_TIME_H
#define _ASM_TIME_H

/* The tick timer reloads every 328 counts of 32768 Hz (about 99.9 Hz),
 * counted as 100 Hz. */
#define TICK_PERIOD_COUNTS 328

struct trap_frame;
struct time_val;

extern "C" {
/* xtime seconds at the last write-back into the counter; 0 at boot. */
extern long last_rtc_update;
/* Seconds from 1970 to the counter's epoch; only the RTC driver's epoch
 * call changes it. */
extern unsigned long rtc_epoch_offset;

void vr41xx_time_init(void);
void vr41xx_timer_interrupt(int irq, void* dev_id, trap_frame* frame);

/* Microseconds since the last tick xtime has absorbed; interrupts off. */
unsigned long do_gettimeoffset(void);
void do_gettimeofday(time_val* tv);
/* Sets the clock; takes the offset inside the tick off tv in place and
 * leaves the clock unsynchronised. Returns with interrupts on. */
void do_settimeofday(time_val* tv);

/* The seconds of the 48-bit value at base (the elapsed-time counter or the
 * alarm compare), epoch offset included. */
unsigned long vr41xx_get_elapsed_seconds(unsigned long base);
void vr41xx_set_elapsed_seconds(unsigned long seconds, unsigned long base);
}

#endif
