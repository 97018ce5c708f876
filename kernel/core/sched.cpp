// The scheduler: the run queue, goodness, schedule with the slice
// recalculation and the address-space hand-over, task wake-up, the sleep
// routines and schedule_timeout, and the scheduling system calls.
#include <abi/errno.h>
#include <tamro/scheduler.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/capability.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/memory.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
// The scheduling and sleeping routines share one section, so that return
// addresses inside them can be told by range (wait channels, task dump).
#define __sched __attribute__((section(".text.sched")))

namespace {

// The idle task is the boot task; it is never linked into the run queue.
inline task_struct* idle_task()
{
    return &init_task;
}
} // namespace

extern "C" {

list_head run_queue = LIST_HEAD_INIT(run_queue);
int nr_running;
sched_data_record sched_data = {&init_task, 0};

int goodness(task_struct* p, mm_struct* mm)
{
    if (p->policy != SCHED_OTHER)
        return RT_GOODNESS_BASE + (int)p->rt_priority;
    if (p->counter == 0)
        return 0;
    int weight = (int)(p->counter + p->priority);
    if (p->mm == mm || !p->mm)
        weight += 1;
    return weight;
}

int prev_goodness(task_struct* p, mm_struct* mm)
{
    if (p->policy & SCHED_YIELD) {
        p->policy &= ~SCHED_YIELD;
        return 0;
    }
    return goodness(p, mm);
}

void reschedule_idle(task_struct* p)
{
    task_struct* running = sched_data.running_task;
    mm_struct* mm = running->active_mm;
    if (goodness(p, mm) - goodness(running, mm) > 0)
        running->need_resched = 1;
}

void wake_up_task(task_struct* p)
{
    unsigned long flags = local_irq_save();
    p->state = TASK_RUNNING;
    if (!task_on_runqueue(p)) {
        add_to_runqueue(p);
        reschedule_idle(p);
    }
    local_irq_restore(flags);
}

void wake_up_task_no_preempt(task_struct* p)
{
    unsigned long flags = local_irq_save();
    p->state = TASK_RUNNING;
    if (!task_on_runqueue(p))
        add_to_runqueue(p);
    local_irq_restore(flags);
}

void schedule_timeout_expired(unsigned long data)
{
    wake_up_task((task_struct*)data);
}

// Sleepers gain too: a long sleeper's slice grows towards twice its priority.
void recalculate_slices(void)
{
    task_struct* p;
    for_each_task(p)
        p->counter = (p->counter >> 1) + p->priority;
}

void stack_guard_broken(task_struct* p)
{
    panic("Kernel stack overflow: %s (pid %d) ran past the bottom of its kernel stack", p->comm, p->pid);
}

// Nothing to finish for a new task on one processor.
void fork_switch_tail(task_struct* prev) {}

__sched __attribute__((noinline)) void scheduling_code_begin(void)
{
    barrier();
}

__sched void schedule(void)
{
    task_struct* prev = current;
    if (!prev->active_mm)
        BUG();

    if (tq_scheduler) {
        local_irq_enable();
        run_task_queue(&tq_scheduler);
    }

    if (local_irq_count + local_bh_count) {
        printk("Scheduling in interrupt\n");
        BUG();
    }

    if (softirq_state.active & softirq_state.mask)
        run_softirqs();

    local_irq_disable();

    // A round-robin task that spent its slice goes behind its equals.
    if (prev->policy == SCHED_RR && prev->counter == 0) {
        prev->counter = prev->priority;
        move_last_runqueue(prev);
    }

    // A sleeper leaves the run queue only here, when it really gives up the
    // processor; one woken before this point simply keeps running.
    switch (prev->state & ~TASK_EXCLUSIVE) {
    case TASK_RUNNING:
        break;
    case TASK_INTERRUPTIBLE:
        if (prev->sigpending) {
            prev->state = TASK_RUNNING;
            break;
        }
        [[fallthrough]];
    default:
        del_from_runqueue(prev);
        break;
    }
    prev->need_resched = 0;

    mm_struct* mm = prev->active_mm;
    task_struct* next;
    int best;
    for (;;) {
        next = idle_task();
        best = IDLE_GOODNESS;
        if (prev->state == TASK_RUNNING) {
            next = prev;
            best = prev_goodness(prev, mm);
        }
        // Strictly greater: ties keep the previous task, then queue order.
        for (list_head* l = run_queue.next; l != &run_queue; l = l->next) {
            task_struct* p = (task_struct*)((char*)l - __builtin_offsetof(task_struct, run_list));
            int w = goodness(p, mm);
            if (w > best) {
                best = w;
                next = p;
            }
        }
        if (best != 0)
            break;
        local_irq_enable();
        recalculate_slices();
        local_irq_disable();
    }

    sched_data.running_task = next;
    if (next == prev) {
        local_irq_enable();
        return;
    }

    // Every frame prev pushed since it was switched in lies in its own
    // block; checked here, not on every call, to keep the call path free.
    if (__builtin_expect(*task_stack_guard(prev) != STACK_GUARD_MAGIC, 0))
        stack_guard_broken(prev);

    kstat.context_switches++;

    // A kernel thread borrows the address space that is loaded already.
    mm_struct* next_mm = next->mm;
    if (!next_mm) {
        if (next->active_mm)
            BUG();
        next->active_mm = mm;
        mm->count++;
    } else {
        if (next->active_mm != next_mm)
            BUG();
        switch_mm_context(next_mm);
    }
    if (!prev->mm) {
        prev->active_mm = nullptr;
        if (--mm->count == 0)
            mm_struct_free(mm);
    }

    switch_task_context(prev, next);
    // Back in prev, chosen again by some later schedule.
    if (prev->thread.own_pgd)
        use_own_pgd(prev->thread.own_pgd);
    local_irq_enable();
}

__sched long schedule_timeout(long ticks)
{
    if (ticks == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return ticks;
    }
    if (ticks < 0) {
        printk("<3>schedule_timeout: wrong timeout value %lx from %p\n", (unsigned long)ticks,
               __builtin_return_address(0));
        current->state = TASK_RUNNING;
        return 0;
    }
    kernel_timer timer;
    init_timer(&timer);
    timer.expires = jiffies + (unsigned long)ticks;
    timer.data = (unsigned long)current;
    timer.function = schedule_timeout_expired;
    add_timer(&timer);
    schedule();
    del_timer(&timer);
    long left = (long)(timer.expires - jiffies);
    return left < 0 ? 0 : left;
}

} // extern "C"

// The state is set before the entry is queued and schedule only takes a
// task off the run queue that is still asleep, so a wake-up that comes
// between queueing and schedule is never lost. Interrupts stay off from the
// queueing into schedule, which turns them on.
__attribute__((always_inline)) static inline long sleep_common(wait_queue_head* head, long state, bool timed,
                                                               long ticks)
{
    task_struct* t = current;
    if (!t)
        wait_queue_bug();
    t->state = state;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    unsigned long flags = local_irq_save();
    check_wait_queue_head(head);
    check_wait_queue_entry(&wait);
    __add_wait_queue(head, &wait);
    if (timed)
        ticks = schedule_timeout(ticks);
    else
        schedule();
    local_irq_disable();
    check_wait_queue_entry(&wait);
    __remove_wait_queue(&wait);
    local_irq_restore(flags);
    return ticks;
}

extern "C" {

__sched void sleep_on(wait_queue_head* head)
{
    sleep_common(head, TASK_UNINTERRUPTIBLE, false, 0);
}

__sched void interruptible_sleep_on(wait_queue_head* head)
{
    sleep_common(head, TASK_INTERRUPTIBLE, false, 0);
}

__sched long sleep_on_timeout(wait_queue_head* head, long ticks)
{
    return sleep_common(head, TASK_UNINTERRUPTIBLE, true, ticks);
}

__sched long interruptible_sleep_on_timeout(wait_queue_head* head, long ticks)
{
    return sleep_common(head, TASK_INTERRUPTIBLE, true, ticks);
}

__sched __attribute__((noinline)) void scheduling_code_end(void)
{
    barrier();
}

// ---- The scheduling calls ---------------------------------------------------

long sys_nice(long increment)
{
    if (increment < 0 && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (increment > 40)
        increment = 40;
    if (increment < -40)
        increment = -40;
    long priority = current->priority - increment;
    if (priority < 1)
        priority = 1;
    if (priority > 40)
        priority = 40;
    current->priority = priority;
    return 0;
}

} // extern "C"

namespace {

task_struct* task_of_pid(long pid)
{
    return pid ? find_task_by_pid((int)pid) : current;
}

// policy < 0 keeps the task's own.
long set_scheduling_params(long pid, long policy, long param)
{
    if (!param || pid < 0)
        return -EINVAL;
    int priority;
    if (copy_from_user(&priority, (const void*)param, sizeof priority))
        return -EFAULT;

    long result = -ESRCH;
    unsigned long flags = local_irq_save();
    task_struct* p = task_of_pid(pid);
    if (!p)
        goto out;

    if (policy < 0)
        policy = (long)p->policy;
    else if (policy > SCHED_RR) {
        result = -EINVAL;
        goto out;
    }
    result = -EINVAL;
    if (priority < 0 || priority > 99)
        goto out;
    if ((policy == SCHED_OTHER) != (priority == 0))
        goto out;

    result = -EPERM;
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && !capable(CAP_SYS_NICE))
        goto out;
    if (current->euid != p->euid && current->euid != p->uid && !capable(CAP_SYS_NICE))
        goto out;

    result = 0;
    p->policy = (unsigned long)policy;
    p->rt_priority = (unsigned long)priority;
    if (task_on_runqueue(p) && p != idle_task())
        move_first_runqueue(p);
    current->need_resched = 1;
out:
    local_irq_restore(flags);
    return result;
}

} // namespace

extern "C" {

long sys_sched_setscheduler(long pid, long policy, long param)
{
    return set_scheduling_params(pid, policy, param);
}

long sys_sched_setparam(long pid, long param)
{
    return set_scheduling_params(pid, -1, param);
}

long sys_sched_getscheduler(long pid)
{
    if (pid < 0)
        return -EINVAL;
    unsigned long flags = local_irq_save();
    task_struct* p = task_of_pid(pid);
    long result = p ? (long)p->policy : -ESRCH;
    local_irq_restore(flags);
    return result;
}

long sys_sched_getparam(long pid, long param)
{
    if (!param || pid < 0)
        return -EINVAL;
    unsigned long flags = local_irq_save();
    task_struct* p = task_of_pid(pid);
    int priority = p ? (int)p->rt_priority : 0;
    local_irq_restore(flags);
    if (!p)
        return -ESRCH;
    return copy_to_user((void*)param, &priority, sizeof priority) ? -EFAULT : 0;
}

// The caller goes behind every other runnable task and, as the previous
// task, scores 0 once; schedule runs at the next return to user mode (a
// kernel thread calls it itself).
long sys_sched_yield(void)
{
    unsigned long flags = local_irq_save();
    task_struct* t = current;
    if (t->policy == SCHED_OTHER)
        t->policy = SCHED_YIELD;
    t->need_resched = 1;
    if (t != idle_task() && task_on_runqueue(t))
        move_last_runqueue(t);
    local_irq_restore(flags);
    return 0;
}

long sys_sched_get_priority_max(long policy)
{
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return 99;
    return policy == SCHED_OTHER ? 0 : -EINVAL;
}

long sys_sched_get_priority_min(long policy)
{
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return 1;
    return policy == SCHED_OTHER ? 0 : -EINVAL;
}

// The answer is the same for every task: 150000 nanoseconds.
long sys_sched_rr_get_interval(long pid, long interval)
{
    const long value[2] = {0, 150000};
    return copy_to_user((void*)interval, value, sizeof value) ? -EFAULT : 0;
}

// ---- Kernel threads and the task dump ---------------------------------------

// A daemon keeps no user memory and lives in the boot task's file-system
// context, in session and group 1.
void daemonize(void)
{
    task_struct* t = current;
    exit_mm(t);
    t->session = 1;
    t->pgrp = 1;
    exit_fs(t);
    t->fs = init_task.fs;
    t->fs->count++;
}

} // extern "C"

namespace {

void show_task(task_struct* p)
{
    static const char state_letters[] = "RSDZTW";
    printk("%-8s  ", p->comm);
    unsigned long state = (unsigned long)p->state;
    if (state == 0)
        printk("R");
    else {
        int bit = __builtin_ctzl(state);
        printk("%c", bit <= 4 ? state_letters[bit + 1] : ' ');
    }
    if (p == current)
        printk(" current  ");
    else
        printk(" %08lX ", thread_saved_pc(p));

    // Free: the words never written above the stack guard.
    const unsigned long* floor = task_stack_guard(p) + 1;
    const unsigned long* w = floor;
    const unsigned long* top = (const unsigned long*)((char*)p + KERNEL_STACK_SIZE);
    while (w < top && !*w)
        w++;
    printk("%5lu %5d %6d ", (unsigned long)((const char*)w - (const char*)floor), p->pid, p->parent->pid);
    if (p->youngest_child)
        printk("%5d ", p->youngest_child->pid);
    else
        printk("      ");
    printk(p->mm ? " (NOTLB) " : " (L-TLB) ");
    if (p->younger_sibling)
        printk("%7d", p->younger_sibling->pid);
    else
        printk("       ");
    if (p->older_sibling)
        printk(" %5d\n", p->older_sibling->pid);
    else
        printk("\n");

    printk("   sig: %d %08x%08x%08x%08x %08x%08x%08x%08x :", p->sigpending != 0, p->pending.sig[3],
           p->pending.sig[2], p->pending.sig[1], p->pending.sig[0], p->blocked.sig[3], p->blocked.sig[2],
           p->blocked.sig[1], p->blocked.sig[0]);
    for (signal_queue* q = p->sigqueue; q; q = q->next)
        printk(" %d", q->info.si_signo);
    printk(" X\n");
}

} // namespace

extern "C" void print_task_states(void)
{
    printk("\n                         free                        sibling\n");
    printk("  task             PC    stack   pid father child younger older\n");
    task_struct* p;
    for_each_task(p)
        show_task(p);
}
