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
#define printk ks_printk
#define capable ks_capable
#define cap_bset ks_cap_bset
#define init_task_union ks_init_task_union
#define find_task_by_pid ks_find_task_by_pid
#define wake_up_task ks_wake_up_task
#define schedule_timeout ks_schedule_timeout
#define __wake_up ks_wake_up
#define kmem_cache_alloc ks_kmem_cache_alloc
#define kmem_cache_free ks_kmem_cache_free
#define nr_queued_signals ks_nr_queued_signals
#define max_queued_signals ks_max_queued_signals
#define signal_queue_cache ks_signal_queue_cache
#define recalc_sigpending ks_recalc_sigpending
#define flush_signals ks_flush_signals
#define reset_signal_handlers ks_reset_signal_handlers
#define rm_sig_from_queue ks_rm_sig_from_queue
#define signal_is_ignored ks_signal_is_ignored
#define send_sig_info ks_send_sig_info
#define force_sig_info ks_force_sig_info
#define send_sig ks_send_sig
#define force_sig ks_force_sig
#define kill_proc_info ks_kill_proc_info
#define kill_proc ks_kill_proc
#define kill_pg_info ks_kill_pg_info
#define kill_pg ks_kill_pg
#define kill_sl_info ks_kill_sl_info
#define kill_sl ks_kill_sl
#define kill_pid_spec_info ks_kill_pid_spec_info
#define notify_parent ks_notify_parent
#define dequeue_signal ks_dequeue_signal
#define set_signal_action ks_set_signal_action
#define change_signal_stack ks_change_signal_stack
#define sys_kill ks_sys_kill
#define sys_sgetmask ks_sys_sgetmask
#define sys_ssetmask ks_sys_ssetmask
#define sys_sigpending ks_sys_sigpending
#define sys_sigprocmask ks_sys_sigprocmask
#define sys_rt_sigprocmask ks_sys_rt_sigprocmask
#define sys_rt_sigpending ks_sys_rt_sigpending
#define sys_rt_sigaction ks_sys_rt_sigaction
#define sys_rt_sigtimedwait ks_sys_rt_sigtimedwait
#define sys_rt_sigqueueinfo ks_sys_rt_sigqueueinfo
#define sys_capget ks_sys_capget
#define sys_capset ks_sys_capset

// The host's own signal and select headers use some of the same names:
// the clashing type is renamed and the macros dropped.
#define fd_set ks_fd_set
#include "khost_signal_names.h"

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
        return -14;
    }
    x = *p;
    return 0;
}
template <typename V, typename P> static inline long ks_put_user(V x, P* p)
{
    if (ks_user_bad(p))
        return -14;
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
