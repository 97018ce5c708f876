// What the signal and capability tests run against: the seam (interrupt
// exclusion, the running task, user memory whose low pages fault, printk),
// and the suite's fakes (signal_fakes.cpp): the slab cache is malloc with a
// switch to fail, and the scheduler's wake-up and sleep are recorded.
#ifndef SIGNAL_HOST_H
#define SIGNAL_HOST_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "seam/seam.h"

#include "host_names.h"

#include <abi/errno.h>
#include <tamro/capability.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>

// What the fakes saw, and switches for what they do.
struct ks_world {
    std::vector<task_struct*> woken; // wake_up_task calls
    int woken_irq_off = 0;           // of them, sleepers woken with interrupts off
    std::vector<long> sleeps;        // schedule_timeout arguments
    std::function<long(long)> while_asleep; // what happens during one; returns ticks left
    std::vector<std::pair<wait_queue_head*, unsigned>> queue_wakes;
    bool slab_fails = false;
    int slab_live = 0;
};
extern ks_world ks;

#endif
