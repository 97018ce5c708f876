// What the soft-interrupt and timer tests run against: the seam, the
// suite's fakes of schedule and the task accounting (timer_fakes.cpp), and
// the views into the wheel (timer_internals.h).
#ifndef TIMER_HOST_H
#define TIMER_HOST_H

#include <functional>
#include <string>

#include "seam/seam.h"

#include <asm/ptrace.h>
#include <tamro/init.h>
#include <tamro/kernel_stat.h>
#include <tamro/softirq.h>
#include <tamro/timer.h>

#include "timer_internals.h"

// Hooks and records of the fakes.
extern std::function<void()> kd_on_schedule;      // what schedule does
extern unsigned long kd_active_tasks;             // count_active_tasks result
extern unsigned long kd_process_ticks;            // sums of update_process_times
extern unsigned long kd_process_system;
extern int kd_process_calls;

// Everything of softirq.cpp back to its state before softirq_init.
void kd_reset_softirqs();

// A frame of the given Status: only its mode bits (KSU, 0x18) matter here.
inline trap_frame frame_in(unsigned long status)
{
    trap_frame f{};
    f.status = status;
    return f;
}

#endif
