/* The machine part of every task. */
#ifndef _ASM_PROCESSOR_H
#define _ASM_PROCESSOR_H

#ifndef __ASSEMBLY__
/* Address limits for the user-access checks. */
#define KERNEL_ADDR_LIMIT 0UL
#define USER_ADDR_LIMIT 0xffffffffUL

/* Unaligned-access mode: bit 0 set = emulate unaligned loads and stores. */
#define UNALIGNED_EMULATE 1UL

struct thread_state {
    /* Callee-saved registers at a task switch. */
    unsigned long reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
    unsigned long reg29, reg30, reg31;
    unsigned long cp0_status;       /* Status at the switch */
    unsigned long long fpu_regs[16]; /* 32 single-precision registers */
    unsigned long fpu_csr;          /* control and status */
    unsigned long cp0_badvaddr;     /* fault address of the last page fault */
    unsigned long cp0_baduaddr;     /* fault address seen by user-access fix-ups */
    unsigned long error_code;       /* 1 write access, 0 read */
    unsigned long trap_no;          /* unused */
    unsigned long mflags;           /* unaligned-access mode */
    unsigned long addr_limit;       /* 0: kernel addresses allowed; all ones: user */
    /* While kernel code runs user-mode code of its own below its frames
     * (the kernel tests do), the stack top for user-mode entries and the
     * page directory that code needs, kept across task switches; 0 for
     * the stack's real top and the address space's own directory. */
    unsigned long own_stack_top;
    unsigned long* own_pgd;
};
#endif

#endif
