/* The registers every exception, system call and interrupt saves on the
 * kernel stack. Tracing and signal frames read it by these offsets. */
#ifndef _ASM_PTRACE_H
#define _ASM_PTRACE_H

/* Size of a trap frame; a task entering from user mode finds its frame at
 * kernel_stack_top - TRAP_FRAME_SIZE. */
#define TRAP_FRAME_SIZE 176

#ifndef __ASSEMBLY__
#include <stddef.h>

struct trap_frame {
    unsigned long argsave[4]; /* the called handler's argument save area */
    unsigned long arg5;       /* system-call argument 5, copied from the user stack */
    unsigned long arg6;       /* system-call argument 6 */
    /* regs[0]: 0 on entry, the positive error number after a failed call;
     * regs[26]: argument 4 of a system call as received; regs[27]: unused. */
    unsigned long regs[32];
    unsigned long lo;
    unsigned long hi;
    unsigned long epc;
    unsigned long badvaddr; /* address-error entries only */
    unsigned long status;
    unsigned long cause;
};

static_assert(offsetof(trap_frame, arg5) == 0x10);
static_assert(offsetof(trap_frame, arg6) == 0x14);
static_assert(offsetof(trap_frame, regs[0]) == 0x18);
static_assert(offsetof(trap_frame, regs[1]) == 0x1c);
static_assert(offsetof(trap_frame, regs[2]) == 0x20);
static_assert(offsetof(trap_frame, regs[4]) == 0x28);
static_assert(offsetof(trap_frame, regs[7]) == 0x34);
static_assert(offsetof(trap_frame, regs[26]) == 0x80);
static_assert(offsetof(trap_frame, regs[27]) == 0x84);
static_assert(offsetof(trap_frame, regs[29]) == 0x8c);
static_assert(offsetof(trap_frame, regs[31]) == 0x94);
static_assert(offsetof(trap_frame, lo) == 0x98);
static_assert(offsetof(trap_frame, hi) == 0x9c);
static_assert(offsetof(trap_frame, epc) == 0xa0);
static_assert(offsetof(trap_frame, badvaddr) == 0xa4);
static_assert(offsetof(trap_frame, status) == 0xa8);
static_assert(offsetof(trap_frame, cause) == 0xac);
static_assert(sizeof(trap_frame) == TRAP_FRAME_SIZE);

/* Status KSU = user. */
static inline bool user_mode(const trap_frame* f) { return (f->status & 0x18) == 0x10; }

extern "C" {
/* The common exception return path (assembly). */
extern char trap_return[];
/* Leave a system call through the full register restore of trap_return with
 * the stack at the frame; for handlers that rewrote the whole register set. */
[[noreturn]] void return_through_trap_return(trap_frame* frame);
}
#endif

#endif
