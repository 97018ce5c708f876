// The terminal suites' fakes of the kernel services below the terminal
// layer: pages from the host allocator, semaphores and wait queues that
// never block, sleeps that run out, and signals that are only recorded.
#include <cstdlib>
#include <cstring>

#include "n_tty_host.h"

nt_world nt;
task_struct nt_task;

extern "C" {
pg_data contig_page_data;
}

namespace {
// The task the tests run as, and zone lists that take every mask.
struct machine_at_start {
    machine_at_start()
    {
        seam::current_task = &nt_task;
        for (int i = 0; i < NR_ZONELISTS; i++)
            contig_page_data.zonelists[i].mask = i;
    }
} at_start;
} // namespace

extern "C" {
volatile unsigned long jiffies;
unsigned int local_irq_count, local_bh_count;

page* __alloc_pages(zonelist*, unsigned long order)
{
    page* p = new page{};
    p->virtual_address = std::aligned_alloc(4096, 4096UL << order);
    nt.live_pages++;
    return p;
}

void free_pages(unsigned long addr, unsigned long)
{
    std::free((void*)addr);
    nt.live_pages--;
}

void sema_init(semaphore* sem, int count)
{
    sem->waking = 0;
    sem->count = count;
    sem->magic = sem;
}
void __down(semaphore*)
{
    throw seam::bug_stop{"__down: the reader's semaphore is never contended here", 0};
}
int __down_interruptible(semaphore* s)
{
    __down(s);
    return 0;
}
int __down_trylock(semaphore* sem)
{
    sem->count++;
    return 1;
}
void __up(semaphore*) {}
void __sem_bad_magic(void*, void*)
{
    throw seam::bug_stop{"semaphore magic", 0};
}

void init_waitqueue_head(wait_queue_head* h)
{
    list_init(&h->task_list);
}
void add_wait_queue(wait_queue_head* h, wait_queue_entry* e)
{
    list_add(&e->task_list, &h->task_list);
}
void remove_wait_queue(wait_queue_head*, wait_queue_entry* e)
{
    list_del_init(&e->task_list);
}
void __wake_up(wait_queue_head* q, unsigned int)
{
    nt.woken.push_back(q);
}
void __pollwait(filp*, wait_queue_head*, poll_table*) {}

// A sleep that nothing ends early: the whole timeout passes.
long schedule_timeout(long ticks)
{
    nt.sleeps.push_back(ticks);
    current->state = TASK_RUNNING;
    return 0;
}
void schedule(void)
{
    throw seam::bug_stop{"schedule: a test would block", 0};
}

int kill_pg(pid_t pgrp, int sig, int)
{
    nt.signals.push_back({pgrp, sig});
    return 0;
}
void kill_fasync(fasync_struct**, int, int) {}
bool signal_is_ignored(task_struct*, int)
{
    return false;
}
int pgrp_is_orphaned(int)
{
    return 0;
}
}
