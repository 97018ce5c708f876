/* What a signal handler finds on the user stack: the saved machine state
 * (sigcontext) inside the old or the real-time frame. These are user-visible
 * formats; userland/include/tamro_signal.h repeats them for programs.
 *
 * Register slots are 64 bits wide with the value in the low word and 0 in
 * the high word. The kernel writes only Status, EPC, the general registers,
 * HI, LO, Cause and BadVAddr; the floating-point fields, the register mask
 * and the context's own mask keep whatever the stack held. */
#ifndef _ASM_SIGCONTEXT_H
#define _ASM_SIGCONTEXT_H
#include <stddef.h>
#include <tamro/signal.h>
#include <tamro/types.h>

struct sigcontext {
    u32 sc_regmask; /* not written */
    u32 sc_status;
    u64 sc_pc;
    u64 sc_regs[32]; /* sc_regs[0] is written as 0 */
    u64 sc_fpregs[32];
    u32 sc_ownedfp;
    u32 sc_fpc_csr;
    u32 sc_fpc_eir;
    u32 sc_reserved;
    u64 sc_mdhi;
    u64 sc_mdlo;
    u32 sc_cause;
    u32 sc_badvaddr;
    u32 sc_sigset[4]; /* not written: the frame keeps the mask to restore */
};

/* The return trampolines: li v0, 4119 (or 4193); syscall. */
#define SIGTRAMP_LI_SIGRETURN 0x24021017u
#define SIGTRAMP_LI_RT_SIGRETURN 0x24021061u
#define SIGTRAMP_SYSCALL 0x0000000cu

/* Old frame: the handler gets (signal, 0, &sf_sc). */
struct sigframe {
    u32 sf_ass[4];  /* argument save area of the handler */
    u32 sf_code[2]; /* trampoline */
    sigcontext sf_sc;
    signal_set sf_mask; /* blocked set before delivery */
};

/* The user context of a real-time frame. */
struct user_context {
    u32 uc_flags; /* 0 */
    u32 uc_link;  /* 0 */
    signal_stack uc_stack;
    sigcontext uc_mcontext;
    signal_set uc_sigmask; /* blocked set before delivery */
};

/* Real-time frame: the handler gets (signal, &rs_info, &rs_uc). */
struct rt_sigframe {
    u32 rs_ass[4];
    u32 rs_code[2];
    siginfo rs_info;
    user_context rs_uc;
};

static_assert(sizeof(sigcontext) == 584);
static_assert(offsetof(sigcontext, sc_pc) == 8 && offsetof(sigcontext, sc_regs) == 16);
static_assert(offsetof(sigcontext, sc_fpregs) == 272 && offsetof(sigcontext, sc_ownedfp) == 528);
static_assert(offsetof(sigcontext, sc_mdhi) == 544 && offsetof(sigcontext, sc_mdlo) == 552);
static_assert(offsetof(sigcontext, sc_cause) == 560 && offsetof(sigcontext, sc_badvaddr) == 564);
static_assert(offsetof(sigcontext, sc_sigset) == 568);
static_assert(sizeof(sigframe) == 624);
static_assert(offsetof(sigframe, sf_code) == 16 && offsetof(sigframe, sf_sc) == 24);
static_assert(offsetof(sigframe, sf_mask) == 608);
static_assert(sizeof(rt_sigframe) == 776);
static_assert(offsetof(rt_sigframe, rs_info) == 24 && offsetof(rt_sigframe, rs_uc) == 152);
static_assert(offsetof(rt_sigframe, rs_uc.uc_stack) == 160);
static_assert(offsetof(rt_sigframe, rs_uc.uc_mcontext) == 176);
static_assert(offsetof(rt_sigframe, rs_uc.uc_sigmask) == 760);

struct trap_frame;

extern "C" {
/* Loads EPC, HI, LO and registers 1-31 from a user sigcontext; Status and
 * the floating-point fields are never taken from the user. 0, or non-zero
 * when the context cannot be read. */
int restore_sigcontext(trap_frame* frame, const sigcontext* sc);
}

#endif
