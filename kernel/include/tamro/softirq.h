// Deferred work: soft interrupts, tasklets, the 32 bottom halves and task
// queues. Interrupt handlers raise or schedule these and return; the work
// runs at the next safe point (return from an interrupt or system call, or
// inside schedule) with interrupts enabled.
#ifndef _TAMRO_SOFTIRQ_H
#define _TAMRO_SOFTIRQ_H
#include <tamro/compiler.h>
#include <asm/irqflags.h>

// Soft interrupt numbers; the lowest runs first.
#define HI_SOFTIRQ 0
#define NET_TX_SOFTIRQ 1
#define NET_RX_SOFTIRQ 2
#define TASKLET_SOFTIRQ 3
#define NR_SOFTIRQS 32

// Bottom-half numbers in use.
#define TIMER_BH 0
#define TQUEUE_BH 1
#define SERIAL_BH 3
#define IMMEDIATE_BH 9
#define NR_BOTTOM_HALVES 32

struct softirq_action {
    void (*action)(softirq_action* self);
    void* data;
};

// The return paths read active (offset 0) and mask (offset 4) from assembly.
struct softirq_state_record {
    unsigned long active; // raised, not yet run
    unsigned long mask;   // installed and enabled
} __aligned(32);

#define TASKLET_SCHEDULED 0x1UL

struct tasklet {
    tasklet* next;
    unsigned long state;        // TASKLET_SCHEDULED while on a list
    int disable_count;          // runs only at 0
    void (*function)(unsigned long);
    unsigned long data;
};

struct tasklet_head {
    tasklet* list;
} __aligned(32);

#define TQ_QUEUED 0x1UL

struct task_queue_entry {
    task_queue_entry* next;
    unsigned long sync; // TQ_QUEUED while on a queue
    void (*routine)(void*);
    void* data;
};

// A task queue is its first entry, null when empty.
typedef task_queue_entry* task_queue;

extern "C" {
// Running hardware interrupt handlers and running or held-off soft
// interrupts; interrupt context is their sum being non-zero.
extern unsigned int local_irq_count;
extern unsigned int local_bh_count;

extern softirq_state_record softirq_state;
extern softirq_action softirq_vec[NR_SOFTIRQS];
extern tasklet_head tasklet_vec;
extern tasklet_head tasklet_hi_vec;
extern tasklet bh_task_vec[NR_BOTTOM_HALVES];
extern void (*bh_base[NR_BOTTOM_HALVES])(void);

extern task_queue tq_timer;     // after a tick, by bottom half 1
extern task_queue tq_immediate; // by bottom half 9
extern task_queue tq_scheduler; // by schedule

void register_softirq(int nr, void (*action)(softirq_action*), void* data);
void run_softirqs(void);
void softirq_init(void);

void tasklet_init(tasklet* t, void (*function)(unsigned long), unsigned long data);
void tasklet_kill(tasklet* t);

void init_bh(int nr, void (*routine)(void));
void remove_bh(int nr);

void __run_task_queue(task_queue* q);
void run_timer_task_queue(void);
void run_immediate_task_queue(void);
}

static inline bool in_interrupt(void)
{
    return local_irq_count + local_bh_count != 0;
}

// Raise soft interrupt nr; it runs at the next safe point.
static inline void raise_softirq(int nr)
{
    unsigned long flags = local_irq_save();
    softirq_state.active |= 1UL << nr;
    local_irq_restore(flags);
}

// Sets the scheduled bit and reports whether it was already set.
static inline bool tasklet_test_and_set(tasklet* t)
{
    unsigned long flags = local_irq_save();
    bool was = t->state & TASKLET_SCHEDULED;
    t->state |= TASKLET_SCHEDULED;
    local_irq_restore(flags);
    return was;
}

static inline void tasklet_queue_on(tasklet* t, tasklet_head* head, int nr)
{
    if (tasklet_test_and_set(t))
        return;
    unsigned long flags = local_irq_save();
    t->next = head->list;
    head->list = t;
    softirq_state.active |= 1UL << nr;
    local_irq_restore(flags);
}

// Scheduling twice before it runs runs it once.
static inline void tasklet_schedule(tasklet* t)
{
    tasklet_queue_on(t, &tasklet_vec, TASKLET_SOFTIRQ);
}

static inline void tasklet_hi_schedule(tasklet* t)
{
    tasklet_queue_on(t, &tasklet_hi_vec, HI_SOFTIRQ);
}

// A disabled tasklet stays queued and is retried at every safe point.
static inline void tasklet_disable(tasklet* t)
{
    unsigned long flags = local_irq_save();
    t->disable_count++;
    local_irq_restore(flags);
}

static inline void tasklet_enable(tasklet* t)
{
    unsigned long flags = local_irq_save();
    t->disable_count--;
    local_irq_restore(flags);
}

static inline void mark_bh(int nr)
{
    tasklet_hi_schedule(&bh_task_vec[nr]);
}

// Keeps soft interrupts away from a critical section shared with them.
static inline void local_bh_disable(void)
{
    local_bh_count++;
    barrier();
}

static inline void local_bh_enable(void)
{
    barrier();
    local_bh_count--;
}

// Returns 1 when the entry was queued, 0 when it already was.
static inline int queue_task(task_queue_entry* e, task_queue* q)
{
    unsigned long flags = local_irq_save();
    if (e->sync & TQ_QUEUED) {
        local_irq_restore(flags);
        return 0;
    }
    e->sync |= TQ_QUEUED;
    e->next = *q;
    *q = e;
    local_irq_restore(flags);
    return 1;
}

static inline void run_task_queue(task_queue* q)
{
    if (*q)
        __run_task_queue(q);
}

#endif
