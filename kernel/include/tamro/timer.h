// Dynamic kernel timers (layout; the wheel comes with the timer code).
#ifndef _TAMRO_TIMER_H
#define _TAMRO_TIMER_H

struct kernel_timer {
    kernel_timer* next;         // next timer in the same slot
    kernel_timer** slot_link;   // link that points here; null = not pending
    unsigned long expires;      // in jiffies
    unsigned long data;
    void (*function)(unsigned long);
};

#endif
