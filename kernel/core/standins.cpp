// STAND-INS for the kernel core of later work: each keeps its final name and
// signature and does only what the start-up sequence needs now. The comment
// on each says what the real one will do.
#include <asm/current.h>
#include <tamro/capability.h>
#include <tamro/core.h>
#include <tamro/init.h>
#include <tamro/sched.h>
#include <tamro/wait.h>

extern "C" {

// Real: raised around soft interrupts and by code that holds them off.
unsigned int local_bh_count;

// Real: wakes the tasks sleeping on the queue. Nothing can sleep yet.
void __wake_up(wait_queue_head* head, unsigned int mode) {}

// Real: sleeps until woken or signalled. Without a scheduler there is no
// other task to run: this is a wake-up at once, which callers of a sleep
// must expect anyway.
void interruptible_sleep_on(wait_queue_head* head) {}

// Real: also bounded by the capability bounding set. Now: the effective
// set alone; a granted request marks the task as having used privilege.
bool capable(int cap)
{
    if (cap < 0 || cap > 31 || !(current->cap_effective & (1u << cap)))
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

// Real: advanced by the timer tick. Nothing advances it yet.
volatile unsigned long jiffies;

// Real: the built-in domain for personalities 0-255 with default_lcall7
// and identity signal maps.
exec_domain default_exec_domain = {"Tamro", nullptr, 0, 255, nullptr, nullptr, nullptr, nullptr};

// Real: empties the pid hash, installs bottom halves 0, 1 and 9 and takes
// a reference on init_mm for the idle task.
__init void scheduler_init(void)
{
    current->processor = 0;
}

// Real: initialises the 32 bottom-half tasklets and registers soft
// interrupts 3 and 0.
__init void softirq_init(void) {}

// Real: gives the kernel's module record its exported-symbol count.
__init void module_table_init(void) {}

// Real: creates "uid_cache", sets max_threads and the boot task's process
// limit from the page count.
__init void task_limits_init(unsigned long pages) {}

// Real: creates "files_cache".
__init void files_cache_init(void) {}

// Real: creates "signal_queue".
__init void signals_init(void) {}

// Real: takes a stray idle task off the run queue and starts the
// scheduler's bookkeeping.
void idle_task_init(void) {}

// Real: picks the runnable task of highest goodness and switches to it.
// Now there is no other task: clearing the request is all there is to do.
void schedule(void)
{
    current->need_resched = 0;
}

// Real: claims up to four "reserved" I/O or memory ranges with
// request_resource. Now: records the start,size pairs only.
struct reserved_range {
    int start;
    int size;
};
reserved_range reserved_ranges[4];
int reserved_range_count;

__init int reserve_option(char* rest)
{
    for (;;) {
        int start, size;
        if (get_option(&rest, &start) != 2)
            break;
        if (!get_option(&rest, &size))
            break;
        if (reserved_range_count < 4)
            reserved_ranges[reserved_range_count++] = {start, size};
    }
    return 1;
}

} // extern "C"

__setup("reserve=", reserve_option);
