// The board clock: the 10 ms tick from the RTC unit's tick timer on IP3,
// the microseconds inside a tick from its countdown, and the calendar time
// in the 48-bit elapsed-time counter (32768 Hz), which the clock is written
// back into about every 11 minutes once it is synchronised.
#include <asm/irq.h>
#include <asm/time.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/kernel.h>
#include <tamro/timer.h>
#include <vr41xx/rtc.h>
#include <asm/irqflags.h>

// Written back at most once every 661 seconds.
#define RTC_UPDATE_INTERVAL 660

extern "C" {

volatile unsigned long jiffies;
long last_rtc_update;
unsigned long rtc_epoch_offset;

// A tick can be in: a countdown of 1 is the tick's own instant. The
// division is a shift; 329 - n is at most 328.
unsigned long do_gettimeoffset(void)
{
    long n = vr41xx_read16_stable(VR41XX_RTCL1CNT);
    long offset = 0;
    if (n != 1)
        offset = (TICK_PERIOD_COUNTS + 1 - n) * 1000000L / VR41XX_RTC_HZ;
    // A tick has come that neither the interrupt nor the bottom half has
    // counted yet.
    if ((vr41xx_read16(VR41XX_RTCINT) & VR41XX_RTCINT_TICK) && !lost_ticks && n != 2)
        offset += USEC_PER_TICK;
    return (unsigned long)offset;
}

void do_gettimeofday(time_val* tv)
{
    unsigned long flags = local_irq_save();
    *tv = xtime;
    tv->tv_usec += do_gettimeoffset() + lost_ticks * USEC_PER_TICK;
    local_irq_restore(flags);
    while (tv->tv_usec > 999999) {
        tv->tv_usec -= 1000000;
        tv->tv_sec++;
    }
}

void do_settimeofday(time_val* tv)
{
    local_irq_disable();
    tv->tv_usec -= do_gettimeoffset();
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec--;
    }
    xtime = *tv;
    time_adjust = 0;
    time_maxerror = 0xfa0000;
    time_esterror = 0xfa0000;
    // Nothing is written back until the time-keeping code says the clock
    // is synchronised again.
    time_status |= STA_UNSYNC;
    local_irq_enable();
}

// Each part is read until stable; a carry out of the low part between the
// reads shows as a changed low part, and the whole read is done again.
unsigned long vr41xx_get_elapsed_seconds(unsigned long base)
{
    u16 lo, mid, hi;
    do {
        lo = vr41xx_read16_stable(base);
        mid = vr41xx_read16_stable(base + 2);
        hi = vr41xx_read16_stable(base + 4);
    } while (vr41xx_read16_stable(base) != lo);
    return VR41XX_ETIME_SECONDS(hi, mid, lo) + rtc_epoch_offset;
}

// The write itself can raise the alarm or long-timer status: those are
// cleared, while one that was pending before stays.
void vr41xx_set_elapsed_seconds(unsigned long seconds, unsigned long base)
{
    seconds -= rtc_epoch_offset;
    unsigned long flags = local_irq_save();
    u16 noted = vr41xx_read16(VR41XX_RTCINT) & (VR41XX_RTCINT_ALARM | VR41XX_RTCINT_LONG2);
    vr41xx_write16(base, (u16)(seconds << 15));
    vr41xx_write16(base + 2, (u16)(seconds >> 1));
    vr41xx_write16(base + 4, (u16)(seconds >> 17));
    vr41xx_write16(VR41XX_RTCINT, noted ^ (VR41XX_RTCINT_ALARM | VR41XX_RTCINT_LONG2));
    local_irq_restore(flags);
}

// Fast: runs with interrupts off throughout.
void vr41xx_timer_interrupt(int irq, void* dev_id, trap_frame* frame)
{
    vr41xx_write16(VR41XX_RTCINT, VR41XX_RTCINT_TICK);
    timer_tick(frame);
    if (!(time_status & STA_UNSYNC) && xtime.tv_sec > last_rtc_update + RTC_UPDATE_INTERVAL) {
        vr41xx_set_elapsed_seconds(xtime.tv_sec, VR41XX_ETIME);
        last_rtc_update = xtime.tv_sec;
    }
}

__init void vr41xx_time_init(void)
{
    xtime.tv_sec = (long)vr41xx_get_elapsed_seconds(VR41XX_ETIME);
    xtime.tv_usec = 0;

    vr41xx_write16(VR41XX_RTCL1, TICK_PERIOD_COUNTS);
    vr41xx_write16(VR41XX_RTCL1 + VR41XX_RTC_HIGH, 0);
    vr41xx_write16(VR41XX_RTCINT, VR41XX_RTCINT_TICK);

    // The first action on IP3: this opens the line. Without it nothing
    // ever runs the scheduler.
    if (int error = setup_irq_action(IRQ_TICK, &timer_irq_action))
        panic("vr41xx_time_init: the tick interrupt was refused (%d)", error);
}

} // extern "C"
