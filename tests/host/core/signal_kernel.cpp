// The kernel's signal code and the host stand-ins it runs on.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "signal_host.h"

// The kernel's memset is assembly; the host's serves.
#undef memset
// Has to precede the include of signal.cpp so that the calls in it expand to the builtin.
#define memset __builtin_memset

#include "kernel/core/signal.cpp"

extern "C" {
task_struct* ks_current;
// Starts as on; wake_up_task accepts any nonzero value, but schedule_timeout expects exactly 1.
unsigned long ks_irq_on = 1;
task_union init_task_union;

int printk(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = __builtin_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    ks.log += buf;
    return n;
}

void wake_up_task(task_struct* t)
{
    // Tested before the state is overwritten below, since a stopped task is exempt from the count.
    if (!ks_irq_on && t->state != TASK_STOPPED)
        ks.woken_irq_off++;
    ks.woken.push_back(t);
    t->state = TASK_RUNNING;
}

long schedule_timeout(long ticks)
{
    EXPECT_EQ(current->state, TASK_INTERRUPTIBLE);
    EXPECT_EQ(ks_irq_on, 1u) << "sleeping with interrupts off";
    ks.sleeps.push_back(ticks);
    // With no callback the sleep runs its full time and 0 is left; a callback returning 30 for a
    // 100-tick sleep reports an early wake.
    long left = ks.while_asleep ? ks.while_asleep(ticks) : 0;
    current->state = TASK_RUNNING;
    return left;
}

void __wake_up(wait_queue_head* head, unsigned int mode)
{
    ks.queue_wakes.push_back({head, mode});
}

void* kmem_cache_alloc(kmem_cache* cache, int flags)
{
    EXPECT_EQ(flags, ALLOC_ATOMIC) << "a send must never sleep for memory";
    EXPECT_EQ(cache, signal_queue_cache);
    if (ks.slab_fails)
        return nullptr;
    // Counted only on success, so slab_live returns to 0 once every object is freed.
    ks.slab_live++;
    return __builtin_malloc(sizeof(signal_queue));
}

void kmem_cache_free(kmem_cache* cache, void* obj)
{
    EXPECT_EQ(cache, signal_queue_cache);
    ks.slab_live--;
    __builtin_free(obj);
}

// A walk is as good as the pid hash for a handful of tasks.
task_struct* find_task_by_pid(int pid)
{
    // The list is circular and the walk starts past init_task, so init_task itself is never found.
    for (task_struct* p = init_task.next_task; p != &init_task; p = p->next_task)
        if (p->pid == pid)
            return p;
    return nullptr;
}
}

ks_world ks;
