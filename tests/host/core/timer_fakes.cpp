// The suite's fakes of what the soft interrupts and timers call elsewhere
// in the kernel.
#include <cstring>

#include "timer_host.h"

std::function<void()> kd_on_schedule;
unsigned long kd_active_tasks;
unsigned long kd_process_ticks;
unsigned long kd_process_system;
int kd_process_calls;

extern "C" {

volatile unsigned long jiffies;
unsigned int local_irq_count;

void schedule(void)
{
    // Calling an empty std::function throws, so without a hook schedule simply returns.
    if (kd_on_schedule)
        kd_on_schedule();
}

unsigned long count_active_tasks(void)
{
    return kd_active_tasks;
}

void update_process_times(unsigned long ticks, unsigned long system)
{
    kd_process_ticks += ticks;
    kd_process_system += system;
    kd_process_calls++;
}

} // extern "C"

void kd_reset_softirqs()
{
    local_irq_count = 0;
    local_bh_count = 0;
    softirq_state = {};
    std::memset(softirq_vec, 0, sizeof softirq_vec);
    // Clearing the heads also drops links to tasklets that lived on an earlier test's stack.
    tasklet_vec.list = nullptr;
    tasklet_hi_vec.list = nullptr;
    std::memset(bh_task_vec, 0, sizeof bh_task_vec);
    std::memset(bh_base, 0, sizeof bh_base);
    tq_timer = tq_immediate = tq_scheduler = nullptr;
    seam::set_irqs(true);
}
