/* What a signal handler finds on its stack: the saved machine state
 * (sigcontext) inside the old or the real-time frame. Shared by the kernel
 * (C++) and the user library (C); plain C. */
#ifndef _ABI_SIGCONTEXT_H
#define _ABI_SIGCONTEXT_H
#include <abi/signal.h>

/* The return trampolines of the frames: li v0, 4119 (or 4193); syscall. */
#define SIGTRAMP_LI_SIGRETURN 0x24021017u
#define SIGTRAMP_LI_RT_SIGRETURN 0x24021061u
#define SIGTRAMP_SYSCALL 0x0000000cu

#ifndef __ASSEMBLER__
/* 584 bytes of saved machine state. Register slots are 64 bits wide with
 * the value in the low word and 0 in the high word. The kernel writes only
 * Status, EPC, the general registers, HI, LO, Cause and BadVAddr; the
 * floating-point fields, the register mask and the context's own mask keep
 * whatever the stack held. */
struct sigcontext {
    unsigned int sc_regmask; /* not written */
    unsigned int sc_status;
    unsigned long long sc_pc;
    unsigned long long sc_regs[32]; /* sc_regs[0] is written as 0 */
    unsigned long long sc_fpregs[32];
    unsigned int sc_ownedfp;
    unsigned int sc_fpc_csr;
    unsigned int sc_fpc_eir;
    unsigned int sc_reserved;
    unsigned long long sc_mdhi;
    unsigned long long sc_mdlo;
    unsigned int sc_cause;
    unsigned int sc_badvaddr;
    unsigned int sc_sigset[4]; /* not written: the frame keeps the mask to restore */
};

/* Old frame (624 bytes): the handler's sp points at its start and it is
 * called as handler(signal, 0, &sf_sc). */
struct sigframe {
    unsigned int sf_ass[4];  /* argument save area of the handler */
    unsigned int sf_code[2]; /* trampoline */
    struct sigcontext sf_sc;
    struct signal_set sf_mask; /* blocked set before delivery */
};

/* The user context of a real-time frame. */
struct user_context {
    unsigned int uc_flags; /* 0 */
    unsigned int uc_link;  /* 0 */
    struct signal_stack uc_stack;
    struct sigcontext uc_mcontext;
    struct signal_set uc_sigmask; /* blocked set before delivery */
};

/* Real-time frame (776 bytes): handler(signal, &rs_info, &rs_uc). */
struct rt_sigframe {
    unsigned int rs_ass[4];
    unsigned int rs_code[2];
    struct siginfo rs_info;
    struct user_context rs_uc;
};

ABI_ASSERT(sizeof(struct sigcontext) == 584, "sigcontext");
ABI_ASSERT(offsetof(struct sigcontext, sc_pc) == 8 && offsetof(struct sigcontext, sc_regs) == 16, "sc_pc");
ABI_ASSERT(offsetof(struct sigcontext, sc_fpregs) == 272 && offsetof(struct sigcontext, sc_ownedfp) == 528,
           "sc_fpregs");
ABI_ASSERT(offsetof(struct sigcontext, sc_mdhi) == 544 && offsetof(struct sigcontext, sc_mdlo) == 552, "sc_mdhi");
ABI_ASSERT(offsetof(struct sigcontext, sc_cause) == 560 && offsetof(struct sigcontext, sc_badvaddr) == 564,
           "sc_cause");
ABI_ASSERT(offsetof(struct sigcontext, sc_sigset) == 568, "sc_sigset");
ABI_ASSERT(sizeof(struct sigframe) == 624, "old frame");
ABI_ASSERT(offsetof(struct sigframe, sf_code) == 16 && offsetof(struct sigframe, sf_sc) == 24, "sf_sc");
ABI_ASSERT(offsetof(struct sigframe, sf_mask) == 608, "sf_mask");
ABI_ASSERT(sizeof(struct rt_sigframe) == 776, "real-time frame");
ABI_ASSERT(offsetof(struct rt_sigframe, rs_info) == 24 && offsetof(struct rt_sigframe, rs_uc) == 152, "rs_uc");
ABI_ASSERT(offsetof(struct rt_sigframe, rs_uc.uc_stack) == 160, "uc_stack");
ABI_ASSERT(offsetof(struct rt_sigframe, rs_uc.uc_mcontext) == 176, "uc_mcontext");
ABI_ASSERT(offsetof(struct rt_sigframe, rs_uc.uc_sigmask) == 760, "uc_sigmask");
#endif

#endif
