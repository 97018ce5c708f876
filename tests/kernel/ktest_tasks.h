// Helpers of the process tests: starting kernel threads, holding them at a
// gate and collecting them.
#ifndef _KTEST_TASKS_H
#define _KTEST_TASKS_H
#include <asm/current.h>
#include <asm/semaphore.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/syscalls.h>

// A closed gate: threads that pass it sleep until it is opened once per
// thread.
struct ktest_gate {
    semaphore sem;
    ktest_gate() { sema_init(&sem, 0); }
    void pass() { down(&sem); }
    void open(int n = 1)
    {
        while (n--)
            up(&sem);
    }
};

// Waits for pid with the given options; returns wait's result and stores
// the status.
static inline long ktest_wait(long pid, int* status, long options = 0)
{
    return sys_wait4(pid, (long)status, options, 0);
}

// Starts fn(arg) as a kernel thread whose exit signal is SIGCHLD unless
// the flags name another.
static inline int ktest_spawn(int (*fn)(void*), void* arg, unsigned long flags = 0)
{
    if (!(flags & CSIGNAL))
        flags |= SIGCHLD;
    return kernel_thread(fn, arg, flags);
}

#endif
