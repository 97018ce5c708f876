// Sleeping and waking: wait queues and the task wake-up they are built on.
//
// A sleeper puts an entry from its own stack on the queue, sets its state
// and calls schedule; the code that produces the event wakes the queue.
// Heads and entries carry a magic word equal to the address of that word,
// checked by every operation, so that a corrupt or uninitialised queue stops
// the machine at once instead of scribbling over memory.
#ifndef _TAMRO_WAIT_H
#define _TAMRO_WAIT_H
#include <tamro/list.h>

struct task_struct;

struct wait_queue_head {
    unsigned long lock; // never taken: interrupts are disabled instead
    list_head task_list;
    void* magic;   // address of this field
    void* creator; // code address of the initialiser
};

struct wait_queue_entry {
    task_struct* task;
    list_head task_list;
    void* magic; // address of this field
    void* waker; // return address of the wake-up that last woke it
};

// A statically initialised head names its own magic field as the creator.
#define WAIT_QUEUE_HEAD_INIT(name)                                               \
    {                                                                            \
        0, LIST_HEAD_INIT((name).task_list), &(name).magic, &(name).magic \
    }

// An entry for task t, built on the sleeper's stack.
#define WAIT_QUEUE_ENTRY_INIT(name, t) \
    { (t), {nullptr, nullptr}, &(name).magic, nullptr }

// Wake-up modes: the sleeper's state (without the exclusive bit 0x20) must
// share a bit with the mode; with 0x20 in the mode the walk stops after the
// first exclusive sleeper it wakes.
#define WAKE_ANY_ONE 0x23           // any sleeper, stop after an exclusive one
#define WAKE_INTERRUPTIBLE_ONE 0x21 // interruptible only, stop after an exclusive one
#define WAKE_INTERRUPTIBLE_ALL 0x01 // every interruptible sleeper

extern "C" {
// Scheduler side (the run queue is in the scheduler's own header).
void schedule(void);
long schedule_timeout(long ticks);
// State running; onto the run queue if not there; may mark the running task
// for rescheduling. Safe from interrupt handlers.
void wake_up_task(task_struct* p);
// The same, but never marks the running task.
void wake_up_task_no_preempt(task_struct* p);

// Initialising: the head remembers its caller as its creator.
void init_waitqueue_head(wait_queue_head* head);
void init_waitqueue_entry(wait_queue_entry* entry, task_struct* task);

// With interrupts disabled inside: check the head (and entry), then link at
// the front (or the tail) of the queue, or unlink.
void add_wait_queue(wait_queue_head* head, wait_queue_entry* entry);
void add_wait_queue_tail(wait_queue_head* head, wait_queue_entry* entry);
void remove_wait_queue(wait_queue_head* head, wait_queue_entry* entry);

// The magic checks; a failure prints the diagnosis and forces an oops.
void check_wait_queue_head(wait_queue_head* head);
void check_wait_queue_entry(wait_queue_entry* entry);
// "wq bug, forcing oops.": for a null head or a sleeper without a task.
__attribute__((noreturn)) void wait_queue_bug(void);
__attribute__((noreturn)) void wq_force_oops(void);

// Wake the sleepers whose state shares a bit with mode. A null head is
// ignored. Entries stay queued: every sleeper unlinks its own.
void __wake_up(wait_queue_head* head, unsigned int mode);
void __wake_up_no_preempt(wait_queue_head* head, unsigned int mode);

void sleep_on(wait_queue_head* head);
void interruptible_sleep_on(wait_queue_head* head);
long sleep_on_timeout(wait_queue_head* head, long ticks);
long interruptible_sleep_on_timeout(wait_queue_head* head, long ticks);
}

// Unchecked list work for callers that hold interrupts off and have checked.
static inline void __wait_link_after(list_head* where, wait_queue_entry* e)
{
    list_head* n = where->next;
    e->task_list.next = n;
    e->task_list.prev = where;
    n->prev = &e->task_list;
    where->next = &e->task_list;
}

static inline void __add_wait_queue(wait_queue_head* head, wait_queue_entry* e)
{
    __wait_link_after(&head->task_list, e);
}

static inline void __add_wait_queue_tail(wait_queue_head* head, wait_queue_entry* e)
{
    __wait_link_after(head->task_list.prev, e);
}

static inline void __remove_wait_queue(wait_queue_entry* e)
{
    e->task_list.prev->next = e->task_list.next;
    e->task_list.next->prev = e->task_list.prev;
    e->task_list.next = e->task_list.prev = nullptr;
}

static inline bool wait_queue_active(const wait_queue_head* head)
{
    return !list_empty(&head->task_list);
}

static inline void wake_up(wait_queue_head* head)
{
    __wake_up(head, WAKE_ANY_ONE);
}

static inline void wake_up_interruptible(wait_queue_head* head)
{
    __wake_up(head, WAKE_INTERRUPTIBLE_ONE);
}

static inline void wake_up_interruptible_all(wait_queue_head* head)
{
    __wake_up(head, WAKE_INTERRUPTIBLE_ALL);
}

#endif
