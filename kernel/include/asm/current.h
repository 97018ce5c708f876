#ifndef _ASM_CURRENT_H
#define _ASM_CURRENT_H

struct task_struct;

#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>
#else
/* $28 holds the running task's block while in the kernel. */
static inline struct task_struct* get_current(void)
{
    struct task_struct* t;
    __asm__("move %0, $28" : "=r"(t));
    return t;
}
#endif
#define current get_current()

#endif
