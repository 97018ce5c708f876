// Wait-queue records (layout; the sleeping and waking code comes with the
// scheduler).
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
    void* magic;
    void* waker;
};

// A statically initialised head names its own magic field as the creator.
#define WAIT_QUEUE_HEAD_INIT(name)                                               \
    {                                                                            \
        0, LIST_HEAD_INIT((name).task_list), &(name).magic, &(name).magic \
    }

extern "C" {
// Wake the sleepers of a queue whose state is in mode (interruptible 1,
// uninterruptible 2, exclusive 0x20 wakes one).
void __wake_up(wait_queue_head* head, unsigned int mode);
void interruptible_sleep_on(wait_queue_head* head);
}

#endif
