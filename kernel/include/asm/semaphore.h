/* Counting semaphore (layout; the down/up paths come later). */
#ifndef _ASM_SEMAPHORE_H
#define _ASM_SEMAPHORE_H
#include <tamro/wait.h>

struct __attribute__((aligned(8))) semaphore {
    int waking; /* wake-up tokens handed out by up */
    int count;  /* further downs that succeed at once; negative while tasks wait */
    wait_queue_head wait;
    void* magic; /* address of this semaphore */
};

#define SEMAPHORE_INIT(name, n) \
    { 0, (n), WAIT_QUEUE_HEAD_INIT((name).wait), &(name) }

#endif
