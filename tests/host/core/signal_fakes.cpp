// The suite's fakes of what the signal code calls elsewhere in the kernel.
#include <gtest/gtest.h>

#include <cstdlib>

#include "signal_host.h"

ks_world ks;

extern "C" {
task_union init_task_union;

void wake_up_task(task_struct* t)
{
    if (!seam::irqs_on() && t->state != TASK_STOPPED)
        ks.woken_irq_off++;
    ks.woken.push_back(t);
    t->state = TASK_RUNNING;
}

long schedule_timeout(long ticks)
{
    EXPECT_EQ(current->state, TASK_INTERRUPTIBLE);
    EXPECT_TRUE(seam::irqs_on()) << "sleeping with interrupts off";
    ks.sleeps.push_back(ticks);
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
    ks.slab_live++;
    return std::malloc(sizeof(signal_queue));
}

void kmem_cache_free(kmem_cache* cache, void* obj)
{
    EXPECT_EQ(cache, signal_queue_cache);
    ks.slab_live--;
    std::free(obj);
}

// A walk is as good as the pid hash for a handful of tasks.
task_struct* find_task_by_pid(int pid)
{
    for (task_struct* p = init_task.next_task; p != &init_task; p = p->next_task)
        if (p->pid == pid)
            return p;
    return nullptr;
}
}
