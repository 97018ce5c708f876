// Host stand-ins for compiling the signal and capability code of the kernel
// core (ksignal_impl.cpp, kcapability_impl.cpp) and testing it: interrupt
// exclusion is a flag, user memory is host memory whose first page faults,
// the slab cache is malloc with a switch to fail, and the scheduler's
// wake-up and sleep are recorded.
#ifndef KSIGNAL_HOST_H
#define KSIGNAL_HOST_H

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "klib_rename.h"

// Everything these sources export gets a prefix, so nothing else linked
// into host_tests can collide with it.

// The host's own signal and select headers use some of the same names:
// the clashing type is renamed and the macros dropped.
#define fd_set ks_fd_set
#include "host_signal_names.h"

#include <abi/errno.h>
#include <tamro/capability.h>
#include <tamro/sched.h>
#include <tamro/signal.h>

#undef current
#define current ks_current

#define ALLOC_ATOMIC 2

extern "C" {
extern task_struct* ks_current;
extern unsigned long ks_irq_on;

// The calls, as the system-call table would reach them.
long sys_kill(long pid, long sig);
long sys_sgetmask(void);
long sys_ssetmask(long mask);
long sys_sigpending(long set);
long sys_sigprocmask(long how, long set, long oset);
long sys_rt_sigprocmask(long how, long set, long oset, long size);
long sys_rt_sigpending(long set, long size);
long sys_rt_sigaction(long sig, long act, long oact, long size);
long sys_rt_sigtimedwait(long set, long info, long ts, long size);
long sys_rt_sigqueueinfo(long pid, long sig, long info);
long sys_capget(long header, long data);
long sys_capset(long header, long data);

void* kmem_cache_alloc(kmem_cache* cache, int flags);
void kmem_cache_free(kmem_cache* cache, void* obj);
}

static inline unsigned long local_irq_save()
{
    unsigned long f = ks_irq_on;
    ks_irq_on = 0;
    return f;
}
static inline void local_irq_restore(unsigned long f)
{
    ks_irq_on = f & 1;
}

// User memory: the first page is never mapped.
static inline bool ks_user_bad(const void* p)
{
    return (uintptr_t)p < 4096;
}
static inline unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
    if (ks_user_bad(from))
        return n;
    __builtin_memcpy(to, from, n);
    return 0;
}
static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    if (ks_user_bad(to))
        return n;
    __builtin_memcpy(to, from, n);
    return 0;
}
template <typename V, typename P> static inline long ks_get_user(V& x, const P* p)
{
    if (ks_user_bad(p)) {
        x = 0;
        return -EFAULT;
    }
    x = *p;
    return 0;
}
template <typename V, typename P> static inline long ks_put_user(V x, P* p)
{
    if (ks_user_bad(p))
        return -EFAULT;
    *p = x;
    return 0;
}
#define get_user(x, p) ks_get_user((x), (p))
#define put_user(x, p) ks_put_user((x), (p))

// What the stand-ins saw, and switches for what they do.
struct ks_world {
    std::string log;                 // printk output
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
