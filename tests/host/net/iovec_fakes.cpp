// What net/iovec.cpp needs around it on the host.
#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/sched.h>

namespace {
task_struct task;
}

extern "C" int move_addr_to_kernel(void*, int, void*)
{
    return 0;
}

void iovec_test_start()
{
    seam::reset();
    task.thread.addr_limit = KERNEL_ADDR_LIMIT;
    seam::current_task = &task;
}
