// Soft interrupts, tasklets, bottom halves and task queues.
#include <tamro/softirq.h>
#include <tamro/core.h>
#include <tamro/init.h>
#include <tamro/kernel.h>

extern "C" {

unsigned int local_bh_count;

softirq_state_record softirq_state;
softirq_action softirq_vec[NR_SOFTIRQS];

tasklet_head tasklet_vec;
tasklet_head tasklet_hi_vec;

tasklet bh_task_vec[NR_BOTTOM_HALVES];
void (*bh_base[NR_BOTTOM_HALVES])(void);

task_queue tq_timer;
task_queue tq_immediate;
task_queue tq_scheduler;

// A number outside the tables is refused with a message, never stored.
static bool bad_number(const char* what, int nr, int limit)
{
    if (nr >= 0 && nr < limit)
        return false;
    printk("<3>%s: bad number %d\n", what, nr);
    return true;
}

void register_softirq(int nr, void (*action)(softirq_action*), void* data)
{
    if (bad_number("register_softirq", nr, NR_SOFTIRQS))
        return;
    unsigned long flags = local_irq_save();
    softirq_vec[nr].action = action;
    softirq_vec[nr].data = data;
    softirq_state.mask |= 1UL << nr;
    local_irq_restore(flags);
}

// Each soft interrupt runs at most once per call: one raised again while it
// runs waits for the next safe point, so a tasklet that keeps rescheduling
// itself cannot hold the processor here. Returns with interrupts disabled;
// the caller's return path restores the interrupted state.
void run_softirqs(void)
{
    if (in_interrupt())
        return;

    local_bh_count++;
    local_irq_disable();
    unsigned long pending = softirq_state.active & softirq_state.mask;
    unsigned long allowed = softirq_state.mask;
    while (pending) {
        softirq_state.active &= ~pending;
        local_irq_enable();
        allowed &= ~pending;
        softirq_action* h = softirq_vec;
        for (unsigned long bits = pending; bits; bits >>= 1, h++)
            if (bits & 1)
                h->action(h);
        local_irq_disable();
        pending = softirq_state.active & allowed;
    }
    local_bh_count--;
}

static void run_tasklet_list(tasklet_head* head, int nr)
{
    local_irq_disable();
    tasklet* list = head->list;
    head->list = nullptr;
    local_irq_enable();

    while (list) {
        tasklet* t = list;
        list = list->next;
        if (t->disable_count == 0) {
            local_irq_disable();
            t->state &= ~TASKLET_SCHEDULED;
            local_irq_enable();
            t->function(t->data);
        } else {
            local_irq_disable();
            t->next = head->list;
            head->list = t;
            softirq_state.active |= 1UL << nr;
            local_irq_enable();
        }
    }
}

static void run_tasklets(softirq_action*)
{
    run_tasklet_list(&tasklet_vec, TASKLET_SOFTIRQ);
}

static void run_high_tasklets(softirq_action*)
{
    run_tasklet_list(&tasklet_hi_vec, HI_SOFTIRQ);
}

void tasklet_init(tasklet* t, void (*function)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    t->disable_count = 0;
    t->function = function;
    t->data = data;
}

// Waits for a scheduled run to happen, then keeps the tasklet off the lists.
void tasklet_kill(tasklet* t)
{
    while (tasklet_test_and_set(t)) {
        if (in_interrupt())
            panic("Attempt to kill tasklet from interrupt\n");
        schedule();
    }
    unsigned long flags = local_irq_save();
    t->state &= ~TASKLET_SCHEDULED;
    local_irq_restore(flags);
}

// A bottom half never runs while a hardware interrupt handler is active: it
// is put back and runs at a later safe point.
static void run_bottom_half(unsigned long nr)
{
    if (local_irq_count) {
        mark_bh((int)nr);
        return;
    }
    if (bh_base[nr])
        bh_base[nr]();
}

void init_bh(int nr, void (*routine)(void))
{
    if (bad_number("init_bh", nr, NR_BOTTOM_HALVES))
        return;
    bh_base[nr] = routine;
}

void remove_bh(int nr)
{
    if (bad_number("remove_bh", nr, NR_BOTTOM_HALVES))
        return;
    tasklet_kill(&bh_task_vec[nr]);
    bh_base[nr] = nullptr;
}

// Entries run most recently queued first; an entry may queue itself again
// from its routine and then runs at the queue's next run.
void __run_task_queue(task_queue* q)
{
    unsigned long flags = local_irq_save();
    task_queue_entry* e = *q;
    *q = nullptr;
    local_irq_restore(flags);

    while (e) {
        task_queue_entry* next = e->next;
        void (*routine)(void*) = e->routine;
        void* data = e->data;
        e->sync &= ~TQ_QUEUED;
        if (routine)
            routine(data);
        e = next;
    }
}

void run_timer_task_queue(void)
{
    run_task_queue(&tq_timer);
}

void run_immediate_task_queue(void)
{
    run_task_queue(&tq_immediate);
}

__init void softirq_init(void)
{
    for (int i = 0; i < NR_BOTTOM_HALVES; i++)
        tasklet_init(&bh_task_vec[i], run_bottom_half, (unsigned long)i);
    register_softirq(TASKLET_SOFTIRQ, run_tasklets, nullptr);
    register_softirq(HI_SOFTIRQ, run_high_tasklets, nullptr);
}

} // extern "C"
