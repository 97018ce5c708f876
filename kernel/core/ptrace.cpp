// Process tracing: a tracer adopts a child, reads and writes its memory and
// registers while it is stopped, and resumes it with a signal of its
// choosing; a task with system-call tracing stops on the way into and out
// of every call.
//
// Invariants: a traced task's parent is its tracer, its birth parent the
// task that created it; every request but trace-me, attach and kill finds
// the child stopped, so its user registers sit still in the trap frame at
// the top of its kernel stack.
#include <abi/errno.h>
#include <abi/ptrace.h>
#include <abi/signal.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/kernel.h>
#include <tamro/scheduler.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/task_memory.h>
#include <tamro/wait.h>

namespace {

// A task that entered the kernel from user mode keeps that entry's frame
// right below the top of its kernel stack.
trap_frame* user_frame(task_struct* t)
{
    return (trap_frame*)((unsigned long)t + KERNEL_STACK_TOP_OFFSET - TRAP_FRAME_SIZE);
}

// Moves t under new_parent, at the tail of the task list (the youngest
// task is always last there). Interrupts are off meanwhile.
void relink_under(task_struct* t, task_struct* new_parent)
{
    unsigned long flags = local_irq_save();
    unlink_child(t);
    task_list_del(t);
    t->parent = new_parent;
    task_list_add_tail(t);
    link_child(t);
    local_irq_restore(flags);
}

int attach(task_struct* t)
{
    task_struct* me = current;
    if (t == me)
        return -EPERM;
    if (!may_trace_freely(me, t) && !capable(CAP_SYS_PTRACE))
        return -EPERM;
    if (t->flags & PF_TRACED)
        return -EPERM;
    t->flags |= PF_TRACED;
    if (t->parent != me)
        relink_under(t, me);
    send_sig(SIGSTOP, t, 1);
    return 0;
}

// The unit is never handed to a program here, so the saved image in the
// task record is always the current one.
u32* fp_words(task_struct* t)
{
    return (u32*)t->thread.fpu_regs;
}

int read_user_word(task_struct* t, unsigned long n, unsigned long* value)
{
    trap_frame* f = user_frame(t);
    if (n < 32) {
        *value = f->regs[n];
        return 0;
    }
    if (n < 64) {
        *value = t->fpu_used ? fp_words(t)[n - PT_FPR0] : ~0UL;
        return 0;
    }
    switch (n) {
    case PT_EPC: *value = f->epc; return 0;
    case PT_CAUSE: *value = f->cause; return 0;
    case PT_BADVADDR: *value = f->badvaddr; return 0;
    case PT_HI: *value = f->hi; return 0;
    case PT_LO: *value = f->lo; return 0;
    case PT_FCSR: *value = t->thread.fpu_csr; return 0;
    // The VR41xx core has no floating-point unit (coprocessor 1 always
    // traps), so there is no implementation register to read: it reads 0.
    case PT_FIR: *value = 0; return 0;
    default: return -EIO;
    }
}

int write_user_word(task_struct* t, unsigned long n, unsigned long value)
{
    trap_frame* f = user_frame(t);
    if (n < 32) {
        f->regs[n] = value;
        return 0;
    }
    if (n < 64) {
        if (!t->fpu_used) {
            memset(t->thread.fpu_regs, 0xff, sizeof t->thread.fpu_regs);
            t->thread.fpu_csr = 0;
            t->fpu_used = 1;
        }
        fp_words(t)[n - PT_FPR0] = value;
        return 0;
    }
    switch (n) {
    case PT_EPC: f->epc = value; return 0;
    case PT_HI: f->hi = value; return 0;
    case PT_LO: f->lo = value; return 0;
    case PT_FCSR: t->thread.fpu_csr = value; return 0;
    default: return -EIO;
    }
}

int resume(task_struct* t, long request, unsigned long sig)
{
    if (sig > PTRACE_SIG_MAX)
        return -EIO;
    if (request == PTRACE_SYSCALL)
        t->flags |= PF_TRACESYS;
    else
        t->flags &= ~PF_TRACESYS;
    t->exit_code = (int)sig;
    wake_up_task(t);
    return (int)sig;
}

int detach(task_struct* t, unsigned long sig)
{
    if (sig > PTRACE_SIG_MAX)
        return -EIO;
    t->exit_code = (int)sig;
    t->flags &= ~(PF_TRACED | PF_TRACESYS);
    if (t->parent != t->birth_parent)
        relink_under(t, t->birth_parent);
    wake_up_task(t);
    return 0;
}

} // namespace

// Tracing needs no privilege only towards a task that could not hide
// anything from its own user: same ids all round, dumpable, no capability
// the caller lacks.
extern "C" bool may_trace_freely(const task_struct* me, const task_struct* t)
{
    return t->dumpable && me->uid == t->euid && me->uid == t->suid && me->uid == t->uid &&
           me->gid == t->egid && me->gid == t->sgid && me->gid == t->gid &&
           (t->cap_permitted & ~me->cap_permitted) == 0;
}

extern "C" {

long sys_ptrace(long request, long pid, long address, long data)
{
    task_struct* me = current;
    if (request == PTRACE_TRACEME) {
        if (me->flags & PF_TRACED)
            return -EPERM;
        me->flags |= PF_TRACED;
        return 0;
    }
    if (pid == 1)
        return -EPERM;
    task_struct* t = find_task_by_pid((int)pid);
    if (!t)
        return -ESRCH;
    if (request == PTRACE_ATTACH)
        return attach(t);
    if (!(t->flags & PF_TRACED) || t->parent != me)
        return -ESRCH;
    if (request != PTRACE_KILL && t->state != TASK_STOPPED)
        return -ESRCH;

    unsigned long addr = (unsigned long)address;
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA: {
        unsigned long word;
        if (access_task_memory(t, addr, &word, 4, 0) != 4)
            return -EIO;
        return put_user(word, (unsigned long*)data);
    }
    case PTRACE_PEEKUSR: {
        unsigned long word;
        int err = read_user_word(t, addr, &word);
        return err ? err : put_user(word, (unsigned long*)data);
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA: {
        unsigned long word = (unsigned long)data;
        return access_task_memory(t, addr, &word, 4, 1) == 4 ? 0 : -EIO;
    }
    case PTRACE_POKEUSR:
        return write_user_word(t, addr, (unsigned long)data);
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
        return resume(t, request, (unsigned long)data);
    case PTRACE_KILL:
        if (t->state == TASK_ZOMBIE)
            return 0;
        // The exit code ends a stopped child; one that is running (or
        // asleep) never reads it, so it gets the signal as well.
        t->exit_code = SIGKILL;
        if (t->state != TASK_STOPPED)
            send_sig(SIGKILL, t, 1);
        wake_up_task(t);
        return 0;
    case PTRACE_DETACH:
        return detach(t, (unsigned long)data);
    default:
        return -EIO;
    }
}

// Stops the task for its tracer on the way into or out of a call; the
// tracer may leave a signal to deliver in the exit code.
void syscall_trace_hook(void)
{
    task_struct* me = current;
    if ((me->flags & (PF_TRACED | PF_TRACESYS)) != (PF_TRACED | PF_TRACESYS))
        return;
    me->exit_code = SIGTRAP;
    me->state = TASK_STOPPED;
    notify_parent(me, SIGCHLD);
    schedule();
    if (me->exit_code) {
        send_sig(me->exit_code, me, 1);
        me->exit_code = 0;
    }
}

} // extern "C"
