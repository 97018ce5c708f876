// Views into the timer wheel and resets of the clock's and the soft
// interrupts' state, from timer_internals.cpp (compiled with the kernel's
// headers only).
#ifndef TIMER_INTERNALS_H
#define TIMER_INTERNALS_H

#include <tamro/timer.h>

// Level 1-5, or 0 when the timer is on no slot; the slot index within the
// level.
struct kd_wheel_place {
    int level;
    int slot;
};
kd_wheel_place kd_locate_timer(const kernel_timer* t);
// Empties the wheel and sets it to the state of a kernel that has run its
// timers up to (not including) tick j: timer_jiffies = j.
void kd_reset_wheel(unsigned long j);
unsigned long kd_timer_jiffies();
// Whether every slot list is consistent (each slot_link points at the link
// that points to its timer).
bool kd_wheel_consistent();
// Puts the clock, its discipline variables and the load average back to
// their boot values.
void kd_reset_clock();

#endif
