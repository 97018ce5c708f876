// The running task.
#include <tamro/host_seam.h>

#include "seam.h"

extern "C" task_struct* get_current(void)
{
    return seam::current_task;
}
