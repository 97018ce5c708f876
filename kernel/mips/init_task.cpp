// The boot task: its 8 KB block lies at a fixed place in the image; it later
// becomes the idle task and anchors the task list.
#include <tamro/core.h>
#include <tamro/memory.h>
#include <tamro/sched.h>

extern "C" {

constinit fs_struct init_fs = {1, 0022, nullptr, nullptr};

constinit files_struct init_files = {
    .count = 1,
    .lock = 0,
    .max_fds = NR_OPEN_DEFAULT,
    .max_fdset = FD_SETSIZE,
    .next_fd = 0,
    .fd = &init_files.fd_array[0],
    .close_on_exec = &init_files.close_on_exec_init,
    .open_fds = &init_files.open_fds_init,
};

// Every action zero: default handling.
constinit signal_action_table init_signals = {1, {}};

#define T init_task_union.task
#define UNLIMITED {RLIM_INFINITY, RLIM_INFINITY}

constinit task_union init_task_union __section(".data.init_task") __aligned(KERNEL_STACK_SIZE) = {
    .task = {
        .state = TASK_RUNNING,
        .flags = 0,
        .sigpending = 0,
        .exec_domain = &default_exec_domain,
        .need_resched = 0,
        .kernel_lock_depth = -1,
        .counter = 20,
        .priority = 20,
        .policy = SCHED_OTHER,
        .mm = nullptr,
        .active_mm = &init_mm,
        .processor = 0,
        // Pointing at itself: the idle task counts as queued without being linked.
        .run_list = {&T.run_list, &T.run_list},
        .next_task = &T,
        .prev_task = &T,
        .pid = 0,
        .birth_parent = &T,
        .parent = &T,
        .child_exit_wait = WAIT_QUEUE_HEAD_INIT(T.child_exit_wait),
        .cap_effective = 0xfffffeff,
        .cap_inheritable = 0xfffffeff,
        .cap_permitted = 0xffffffff,
        .rlim = {
            UNLIMITED,                    // cpu time
            UNLIMITED,                    // file size
            UNLIMITED,                    // data
            {0x800000, RLIM_INFINITY},    // stack
            {0, RLIM_INFINITY},           // core
            {1024, 1024},                 // open files
            UNLIMITED,                    // address space
            UNLIMITED,                    // resident set
            {0, 0},                       // processes: sized at boot
            UNLIMITED,                    // locked memory
        },
        .comm = "swapper",
        // The kernel's address limit of 0; unaligned accesses emulated, which
        // every task inherits.
        .thread = {.mflags = UNALIGNED_EMULATE},
        .fs = &init_fs,
        .files = &init_files,
        .sig = &init_signals,
        .sigqueue = nullptr,
        .sigqueue_tail = &T.sigqueue,
        .exit_semaphore = SEMAPHORE_INIT(T.exit_semaphore, 1),
    },
};

#undef T
#undef UNLIMITED
}
