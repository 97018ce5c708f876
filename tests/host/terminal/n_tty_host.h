// What the N_TTY suite (kernel/terminal/n_tty.cpp) runs against: the seam,
// and fakes (n_tty_fakes.cpp) of the terminal layer around the discipline,
// the signal and wait-queue services, and pages from the host allocator.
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
};
extern nt_world nt;
extern task_struct nt_task;

#endif
