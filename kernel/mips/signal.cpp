// Delivering signals on the way back to user mode: default actions, the
// old and real-time frames on the user stack, the return from a handler,
// the restart of interrupted system calls, and the signal calls that need
// the caller's trap frame.
//
// A frame is written to the user stack piece by piece with single stores
// (each has its fix-up), and the trap frame is changed only once the whole
// frame is in place, so a frame that cannot be written leaves the task
// where it was.
#include <abi/errno.h>
#include <abi/wait.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/sigcontext.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/vfs.h>
#include <tamro/wait.h>

namespace {
// Core-dumping default actions.
constexpr u32 CORE_SIGNALS = 1u << (SIGQUIT - 1) | 1u << (SIGILL - 1) | 1u << (SIGTRAP - 1) |
                             1u << (SIGABRT - 1) | 1u << (SIGFPE - 1) | 1u << (SIGBUS - 1) |
                             1u << (SIGSEGV - 1) | 1u << (SIGSYS - 1) | 1u << (SIGXCPU - 1) |
                             1u << (SIGXFSZ - 1);
} // namespace

// The instruction pair before the resume point (li v0, NR; syscall) runs
// again, with a3 as the call first received it.
static inline void rewind_syscall(trap_frame* frame)
{
    frame->regs[7] = frame->regs[26];
    frame->epc -= 8;
}

static inline bool on_alt_stack(task_struct* t, unsigned long sp)
{
    return sp - t->altstack_base < t->altstack_size;
}

// Where a frame of `size` bytes goes: below the interrupted stack pointer,
// or at the top of the alternate stack when the action asks for it and the
// task is not running on it already. Without an alternate stack the flag
// changes nothing.
static unsigned long frame_address(task_struct* t, const signal_action* ka, trap_frame* frame,
                                   unsigned long size)
{
    unsigned long sp = frame->regs[29];
    if ((ka->sa_flags & SA_ONSTACK) && t->altstack_size && !on_alt_stack(t, sp))
        sp = t->altstack_base + t->altstack_size;
    return (sp - size) & ~7UL;
}

// Frame writes stop at the first piece that faults (the frame is lost
// anyway); within a piece the errors are only gathered, which costs
// nothing on the normal path.
static long put_mask(signal_set* to, const signal_set* from)
{
    long err = 0;
    for (int i = 0; i < NSIG_WORDS; i++)
        err |= __put_user(from->sig[i], &to->sig[i]);
    return err;
}

static long get_mask(signal_set* to, const signal_set* from)
{
    long err = 0;
    for (int i = 0; i < NSIG_WORDS; i++)
        err |= __get_user(to->sig[i], &from->sig[i]);
    return err;
}

// The machine state into a user sigcontext whose whole extent has been
// checked; 0 or -EFAULT.
static long save_sigcontext(sigcontext* sc, const trap_frame* frame)
{
    long err = __put_user((u32)frame->status, &sc->sc_status);
    err |= __put_user((u64)frame->epc, &sc->sc_pc);
    if (err)
        return err;
    err |= __put_user((u64)0, &sc->sc_regs[0]);
#pragma clang loop unroll(full)
    for (int i = 1; i < 32; i++)
        err |= __put_user((u64)frame->regs[i], &sc->sc_regs[i]);
    err |= __put_user((u64)frame->hi, &sc->sc_mdhi);
    err |= __put_user((u64)frame->lo, &sc->sc_mdlo);
    err |= __put_user((u32)frame->cause, &sc->sc_cause);
    err |= __put_user((u32)frame->badvaddr, &sc->sc_badvaddr);
    return err;
}

// The trampoline (li v0, nr; syscall) at `code`; the instruction cache
// must see it before the handler returns into it.
static long put_trampoline(u32* code, u32 li_insn)
{
    if (__put_user(li_insn, &code[0]) || __put_user(SIGTRAMP_SYSCALL, &code[1]))
        return -EFAULT;
    flush_cache_sigtramp((unsigned long)code);
    return 0;
}

// Where the handler returns: the restorer the program named, or the
// trampoline written at `code`.
static unsigned long return_address(const signal_action* ka, u32* code, u32 li_insn, long* err)
{
    if (ka->sa_flags & SA_RESTORER)
        return ka->sa_restorer;
    *err |= put_trampoline(code, li_insn);
    return (unsigned long)code;
}

static int setup_frame(const signal_action* ka, trap_frame* frame, int sig, const signal_set* oldset)
{
    task_struct* t = current;
    auto* sf = (sigframe*)frame_address(t, ka, frame, sizeof(sigframe));
    if (!access_ok(sf, sizeof(*sf)))
        return -EFAULT;
    long err = 0;
    unsigned long handler_ra = return_address(ka, sf->sf_code, SIGTRAMP_LI_SIGRETURN, &err);
    if (err || save_sigcontext(&sf->sf_sc, frame) || put_mask(&sf->sf_mask, oldset))
        return -EFAULT;

    frame->regs[4] = sig;
    frame->regs[5] = 0;
    frame->regs[6] = (unsigned long)&sf->sf_sc;
    frame->regs[29] = (unsigned long)sf;
    frame->regs[31] = handler_ra;
    frame->regs[25] = frame->epc = ka->sa_handler;
    return 0;
}

static int setup_rt_frame(const signal_action* ka, trap_frame* frame, int sig, const signal_set* oldset,
                          const siginfo* info)
{
    task_struct* t = current;
    auto* rs = (rt_sigframe*)frame_address(t, ka, frame, sizeof(rt_sigframe));
    if (!access_ok(rs, sizeof(*rs)))
        return -EFAULT;
    long err = 0;
    unsigned long handler_ra = return_address(ka, rs->rs_code, SIGTRAMP_LI_RT_SIGRETURN, &err);

    if (err || __copy_to_user(&rs->rs_info, info, sizeof(*info)))
        return -EFAULT;
    user_context* uc = &rs->rs_uc;
    unsigned long sp = frame->regs[29];
    int ss_flags = !t->altstack_size ? SS_DISABLE : on_alt_stack(t, sp) ? SS_ONSTACK : 0;
    err |= __put_user((u32)0, &uc->uc_flags);
    err |= __put_user((u32)0, &uc->uc_link);
    err |= __put_user((u32)t->altstack_base, &uc->uc_stack.ss_sp);
    err |= __put_user((u32)t->altstack_size, &uc->uc_stack.ss_size);
    err |= __put_user(ss_flags, &uc->uc_stack.ss_flags);
    if (err || save_sigcontext(&uc->uc_mcontext, frame) || put_mask(&uc->uc_sigmask, oldset))
        return -EFAULT;

    frame->regs[4] = sig;
    frame->regs[5] = (unsigned long)&rs->rs_info;
    frame->regs[6] = (unsigned long)uc;
    frame->regs[29] = (unsigned long)rs;
    frame->regs[31] = handler_ra;
    frame->regs[25] = frame->epc = ka->sa_handler;
    return 0;
}

// Into the handler: restart decision, frame, then the blocked set.
static void handle_signal(int sig, signal_action* ka, const siginfo* info, const signal_set* oldset,
                          trap_frame* frame)
{
    task_struct* t = current;
    if (frame->regs[0]) {
        switch (frame->regs[2]) {
        case ERESTARTNOHAND:
            frame->regs[2] = EINTR;
            break;
        case ERESTARTSYS:
            if (!(ka->sa_flags & SA_RESTART)) {
                frame->regs[2] = EINTR;
                break;
            }
            [[fallthrough]];
        case ERESTARTNOINTR:
            rewind_syscall(frame);
            break;
        }
        frame->regs[0] = 0;
    }

    int err = (ka->sa_flags & SA_SIGINFO) ? setup_rt_frame(ka, frame, sig, oldset, info)
                                       : setup_frame(ka, frame, sig, oldset);
    if (err) {
        // The task is beyond help: a SIGSEGV that cannot be handled either
        // takes the default action and ends it.
        if (sig == SIGSEGV)
            ka->sa_handler = SIG_DFL;
        force_sig(SIGSEGV, t);
    }

    if (ka->sa_flags & SA_ONESHOT)
        ka->sa_handler = SIG_DFL;
    if (!(ka->sa_flags & SA_NODEFER)) {
        unsigned long flags = local_irq_save();
        for (int i = 0; i < NSIG_WORDS; i++)
            t->blocked.sig[i] |= ka->sa_mask.sig[i];
        sig_add(&t->blocked, sig);
        recalc_sigpending(t);
        local_irq_restore(flags);
    }
}

// Stops the current task with `sig` as its exit code until a SIGCONT or
// SIGKILL (or the tracer) lets it go.
static void stop_self(task_struct* t, int sig, bool tell_parent)
{
    t->state = TASK_STOPPED;
    t->exit_code = sig;
    if (tell_parent)
        notify_parent(t, SIGCHLD);
    schedule();
}

extern "C" {

int deliver_signals(void* oldset_arg, trap_frame* frame)
{
    task_struct* t = current;
    const signal_set* oldset = oldset_arg ? (const signal_set*)oldset_arg : &t->blocked;

    for (;;) {
        siginfo info;
        unsigned long flags = local_irq_save();
        int sig = dequeue_signal(&t->blocked, &info);
        local_irq_restore(flags);
        if (!sig)
            break;

        if ((t->flags & PF_TRACED) && sig != SIGKILL) {
            // The tracer decides: it may cancel the signal or send another.
            stop_self(t, sig, true);
            sig = t->exit_code;
            if (!sig)
                continue;
            t->exit_code = 0;
            if (sig == SIGSTOP)
                continue;
            if (sig != info.si_signo) {
                memset(&info, 0, sizeof info);
                info.si_signo = sig;
                info.si_code = SI_USER;
                info.si_pid = t->parent->pid;
                info.si_uid = t->parent->uid;
            }
            if (sig_is_member(&t->blocked, sig)) {
                send_sig_info(sig, &info, t);
                continue;
            }
        }

        signal_action* ka = &t->sig->action[sig - 1];
        if (ka->sa_handler == SIG_IGN) {
            if (sig == SIGCHLD) {
                // An ignored SIGCHLD reaps every child that is done.
                while (sys_wait4(-1, 0, WNOHANG, 0) > 0)
                    ;
            }
            continue;
        }

        if (ka->sa_handler == SIG_DFL) {
            if (t->pid == 1)
                continue;
            int exit_code = sig;
            switch (sig) {
            case SIGCHLD:
            case SIGWINCH:
            case SIGCONT:
                continue;
            case SIGTSTP:
            case SIGTTIN:
            case SIGTTOU:
                if (pgrp_is_orphaned(t->pgrp))
                    continue;
                [[fallthrough]];
            case SIGSTOP: {
                signal_action_table* ps = t->parent->sig;
                stop_self(t, sig, !ps || !(ps->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP));
                continue;
            }
            default:
                if (sig < 32 && (CORE_SIGNALS & sig_bit(sig)) && do_coredump(sig, frame))
                    exit_code |= 0x80;
                flags = local_irq_save();
                sig_add(&t->pending, sig);
                recalc_sigpending(t);
                local_irq_restore(flags);
                t->flags |= PF_SIGNALED;
                task_exit(exit_code);
            }
        }

        handle_signal(sig, ka, &info, oldset, frame);
        return 1;
    }

    // Nothing to run: a call that was only interrupted starts again.
    if (frame->regs[0]) {
        unsigned long v0 = frame->regs[2];
        if (v0 == ERESTARTSYS || v0 == ERESTARTNOINTR || v0 == ERESTARTNOHAND)
            rewind_syscall(frame);
    }
    return 0;
}

int restore_sigcontext(trap_frame* frame, const sigcontext* sc)
{
    // Only the low word of each slot counts. Status stays the kernel's.
    if (__get_user(frame->epc, (const u32*)&sc->sc_pc))
        return 1;
    long err = __get_user(frame->hi, (const u32*)&sc->sc_mdhi);
    err |= __get_user(frame->lo, (const u32*)&sc->sc_mdlo);
#pragma clang loop unroll(full)
    for (int i = 1; i < 32; i++)
        err |= __get_user(frame->regs[i], (const u32*)&sc->sc_regs[i]);
    return err != 0;
}

// The mask a frame saved becomes the blocked set again (never with SIGKILL
// or SIGSTOP in it).
static bool restore_blocked(const signal_set* umask)
{
    signal_set set;
    if (get_mask(&set, umask))
        return false;
    set.sig[0] &= ~SIG_UNBLOCKABLE;
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    t->blocked = set;
    recalc_sigpending(t);
    local_irq_restore(flags);
    return true;
}

SYSCALL_SAVED_FRAME_HANDLER(sys_sigreturn);
SYSCALL_SAVED_FRAME_HANDLER(sys_rt_sigreturn);
SYSCALL_SAVED_FRAME_HANDLER(sys_sigsuspend);
SYSCALL_SAVED_FRAME_HANDLER(sys_rt_sigsuspend);
SYSCALL_FRAME_HANDLER(sys_sigaltstack);

// Both returns leave through the full restore: every register comes from
// the frame, none from the short exit.
long sys_sigreturn_frame(trap_frame* frame)
{
    auto* sf = (const sigframe*)frame->regs[29];
    if (!access_ok(sf, sizeof(*sf)) || !restore_blocked(&sf->sf_mask) ||
        restore_sigcontext(frame, &sf->sf_sc))
        force_sig(SIGSEGV, current);
    return_through_trap_return(frame);
}

long sys_rt_sigreturn_frame(trap_frame* frame)
{
    auto* rs = (const rt_sigframe*)frame->regs[29];
    if (!access_ok(rs, sizeof(*rs)) || !restore_blocked(&rs->rs_uc.uc_sigmask) ||
        restore_sigcontext(frame, &rs->rs_uc.uc_mcontext)) {
        force_sig(SIGSEGV, current);
    } else {
        // The handler may have changed the alternate stack it was given; a
        // refusal (running on it) is no error here.
        (void)change_signal_stack(&rs->rs_uc.uc_stack, nullptr, frame->regs[29]);
    }
    return_through_trap_return(frame);
}

// Sleeps with `set` blocked until a handler has been set up; the context
// saved for it shows the call failing with EINTR.
static long suspend_until_handler(trap_frame* frame, signal_set set)
{
    task_struct* t = current;
    set.sig[0] &= ~SIG_UNBLOCKABLE;
    unsigned long flags = local_irq_save();
    signal_set saved = t->blocked;
    t->blocked = set;
    recalc_sigpending(t);
    local_irq_restore(flags);

    frame->regs[2] = EINTR;
    frame->regs[7] = 1;
    for (;;) {
        t->state = TASK_INTERRUPTIBLE;
        schedule();
        if (deliver_signals(&saved, frame))
            return -EINTR;
    }
}

long sys_sigsuspend_frame(trap_frame* frame)
{
    signal_set set;
    if (copy_from_user(&set, (const void*)frame->regs[4], sizeof set))
        return -EFAULT;
    return suspend_until_handler(frame, set);
}

long sys_rt_sigsuspend_frame(trap_frame* frame)
{
    if (frame->regs[5] != sizeof(signal_set))
        return -EINVAL;
    signal_set set;
    if (copy_from_user(&set, (const void*)frame->regs[4], sizeof set))
        return -EFAULT;
    return suspend_until_handler(frame, set);
}

long sys_sigaltstack_frame(trap_frame* frame)
{
    return change_signal_stack((const signal_stack*)frame->regs[4], (signal_stack*)frame->regs[5],
                               frame->regs[29]);
}

// The old call sees one word of the mask; the record is otherwise the
// kernel's.
long sys_sigaction(long sig, long act, long oact)
{
    signal_action new_ka, old_ka;
    if (act) {
        auto* u = (const signal_action*)act;
        if (!access_ok(u, sizeof(*u)))
            return -EFAULT;
        sig_empty(&new_ka.sa_mask);
        long err = __get_user(new_ka.sa_flags, &u->sa_flags);
        err |= __get_user(new_ka.sa_handler, &u->sa_handler);
        err |= __get_user(new_ka.sa_mask.sig[0], &u->sa_mask.sig[0]);
        err |= __get_user(new_ka.sa_restorer, &u->sa_restorer);
        if (err)
            return -EFAULT;
        new_ka.sa_reserved = 0;
    }
    int ret = set_signal_action((int)sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        auto* u = (signal_action*)oact;
        if (!access_ok(u, sizeof(*u)))
            return -EFAULT;
        long err = __put_user(old_ka.sa_flags, &u->sa_flags);
        err |= __put_user(old_ka.sa_handler, &u->sa_handler);
        err |= __put_user(old_ka.sa_mask.sig[0], &u->sa_mask.sig[0]);
        for (int i = 1; i < NSIG_WORDS; i++)
            err |= __put_user((u32)0, &u->sa_mask.sig[i]);
        err |= __put_user(old_ka.sa_restorer, &u->sa_restorer);
        if (err)
            return -EFAULT;
    }
    return ret;
}

} // extern "C"
