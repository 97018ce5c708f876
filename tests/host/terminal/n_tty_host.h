// What the terminal suites run against: the seam and the fakes of the
// kernel services below the terminal layer (kernel_fakes.cpp): the signal
// and wait-queue services and pages from the host allocator. The N_TTY
// suite adds fakes of the terminal layer around the discipline
// (n_tty_fakes.cpp); the pseudo-terminal suite runs the real one.
#ifndef N_TTY_HOST_H
#define N_TTY_HOST_H

#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/fs.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/tty.h>

struct nt_world {
    std::vector<std::pair<int, int>> signals; // (group, signal) sent with kill_pg
    std::vector<long> sleeps;                 // timeouts given to schedule_timeout
    int live_pages = 0;
    int starts = 0, stops = 0; // tty_start_output / tty_stop_output
    std::vector<wait_queue_head*> woken;      // queues given to __wake_up
};
extern nt_world nt;
extern task_struct nt_task;

#endif
