// The end of a task: it releases its records, becomes a zombie, hands its
// children on and tells its parent; wait collects the status and frees it.
#include <abi/errno.h>
#include <abi/wait.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/binfmt.h>
#include <tamro/bug.h>
#include <tamro/capability.h>
#include <tamro/core.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/module.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/syscalls.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>
#include <tamro/vfs.h>
#include <tamro/wait.h>

namespace {
constexpr int CAP_KILL_BIT = 5;

// Takes a shared record off the task; the record comes back only when the
// task was its last user, for the caller to free.
template <typename T>
T* detach_shared(T*& slot)
{
    unsigned long flags = local_irq_save();
    T* rec = slot;
    slot = nullptr;
    bool last = rec && --rec->count == 0;
    local_irq_restore(flags);
    return last ? rec : nullptr;
}
} // namespace


extern "C" {

// ---- the shared records ----

void exit_mm(task_struct* t)
{
    // A vfork parent waits for the address space, or for the exit of a
    // child that never had one of its own.
    if (t == current)
        wake_vfork_parent();
    mm_struct* mm = t->mm;
    if (!mm)
        return;
    unsigned long flags = local_irq_save();
    mm->count++; // kept as active_mm until the scheduler moves on
    local_irq_restore(flags);
    if (mm != t->active_mm)
        BUG();
    flags = local_irq_save();
    t->mm = nullptr;
    local_irq_restore(flags);
    mm_struct_put(mm);
}

static void close_files(files_struct* files)
{
    for (int j = 0;; j++) {
        int i = j * 32;
        if (i >= files->max_fdset || i >= files->max_fds)
            break;
        for (unsigned long set = files->open_fds->fds_bits[j]; set; set >>= 1, i++) {
            if (!(set & 1))
                continue;
            unsigned long flags = local_irq_save();
            filp* f = files->fd[i];
            files->fd[i] = nullptr;
            local_irq_restore(flags);
            if (f)
                filp_close(f, files);
        }
    }
}

void exit_files(task_struct* t)
{
    files_struct* files = detach_shared(t->files);
    if (!files)
        return;
    close_files(files);
    if (files->fd != files->fd_array)
        free_fd_array(files->fd, files->max_fds);
    if (files->max_fdset > FD_SETSIZE) {
        free_fdset(files->open_fds, files->max_fdset);
        free_fdset(files->close_on_exec, files->max_fdset);
    }
    kmem_cache_free(files_cache, files);
}

void exit_fs(task_struct* t)
{
    fs_struct* fs = detach_shared(t->fs);
    if (!fs)
        return;
    dput(fs->root);
    dput(fs->pwd);
    kfree(fs);
}

void exit_sighand(task_struct* t)
{
    if (signal_action_table* sig = detach_shared(t->sig))
        kfree(sig);
    flush_signals(t);
}

// ---- process groups ----

int pgrp_session(int pgrp)
{
    task_struct* p;
    int fallback = -1;
    for_each_task(p) {
        if (p->session <= 0)
            continue;
        if (p->pgrp == pgrp)
            return p->session;
        if (p->pid == pgrp)
            fallback = p->session;
    }
    return fallback;
}

int pgrp_orphaned_ignoring(int pgrp, task_struct* ignored)
{
    task_struct* p;
    for_each_task(p) {
        if (p == ignored || p->pgrp != pgrp || p->state == TASK_ZOMBIE || p->parent->pid == 1)
            continue;
        if (p->parent->pgrp != pgrp && p->parent->session == p->session)
            return 0;
    }
    return 1;
}

int pgrp_is_orphaned(int pgrp)
{
    return pgrp_orphaned_ignoring(pgrp, nullptr);
}

static bool pgrp_has_stopped(int pgrp)
{
    task_struct* p;
    for_each_task(p) {
        if (p->pgrp == pgrp && p->state == TASK_STOPPED)
            return true;
    }
    return false;
}

static void hangup_and_continue(int pgrp)
{
    kill_pg(pgrp, SIGHUP, 1);
    kill_pg(pgrp, SIGCONT, 1);
}

// ---- telling the family ----

void notify_exit(void)
{
    task_struct* me = current;
    task_struct* p;

    for_each_task(p) {
        if (p->birth_parent == me) {
            p->exit_signal = SIGCHLD;
            p->exec_generation++;
            p->birth_parent = orphan_reaper;
            if (p->pdeath_signal)
                send_sig(p->pdeath_signal, p, 0);
        }
    }

    // Leaving may orphan our own group while some of it is stopped.
    task_struct* parent = me->parent;
    if (parent->pgrp != me->pgrp && parent->session == me->session &&
        pgrp_orphaned_ignoring(me->pgrp, me) && pgrp_has_stopped(me->pgrp))
        hangup_and_continue(me->pgrp);

    // After an exec on either side the parent may not know our signal.
    if (me->exit_signal != SIGCHLD &&
        (me->parent_exec_generation != parent->exec_generation ||
         me->exec_generation != me->parent_exec_generation) &&
        !capable(CAP_KILL_BIT))
        me->exit_signal = SIGCHLD;

    // A tracer hears of the end with SIGCHLD: the signal is the traced
    // task's choice, and the tracer may be privileged.
    notify_parent(me, parent != me->birth_parent ? SIGCHLD : me->exit_signal);

    local_irq_disable();
    while ((p = me->youngest_child)) {
        me->youngest_child = p->older_sibling;
        if (p->older_sibling)
            p->older_sibling->younger_sibling = nullptr;
        p->flags &= ~(PF_TRACED | PF_TRACESYS);
        p->parent = p->birth_parent;
        link_child(p);
        if (p->state == TASK_ZOMBIE)
            notify_parent(p, p->exit_signal);
        if (p->pgrp != me->pgrp && p->session == me->session) {
            int pgrp = p->pgrp;
            local_irq_enable();
            if (pgrp_is_orphaned(pgrp) && pgrp_has_stopped(pgrp))
                hangup_and_continue(pgrp);
            local_irq_disable();
        }
    }
    local_irq_enable();

    if (me->leader)
        disassociate_ctty(1);
}

// ---- exit ----

static void module_ref_put(module* m)
{
    if (m) {
        m->usecount--;
        m->flags |= MOD_VISITED;
    }
}

__noreturn void task_exit(long code)
{
    task_struct* me = current;

    if (in_interrupt())
        printk("Aiee, killing interrupt handler\n");
    if (!me->pid)
        panic("Attempted to kill the idle task!");
    // Its children would be handed back to itself for ever.
    if (me == orphan_reaper)
        panic("Attempted to kill init!");
    me->flags |= PF_EXITING;
    del_timer(&me->real_timer);

    for (;;) {
        down(&me->exit_semaphore);
        // Inter-process semaphores would be undone here; there are none.
        exit_mm(me);
        exit_files(me);
        exit_fs(me);
        exit_sighand(me);
        release_fpu_on_exit();
        me->state = TASK_ZOMBIE;
        me->exit_code = code;
        notify_exit();
        up(&me->exit_semaphore);
        module_ref_put(me->exec_domain ? me->exec_domain->owner : nullptr);
        module_ref_put(me->binfmt ? me->binfmt->owner : nullptr);
        schedule();
        // A zombie is never chosen again; should it be, finish once more.
    }
}

long sys_exit(long status)
{
    task_exit((status & 0xff) << 8);
}

// ---- reaping ----

void release_zombie_task(task_struct* p)
{
    task_struct* me = current;
    if (p == me) {
        printk("task releasing itself\n");
        return;
    }
    uid_count_put(p);
    if (p->run_list.next)
        BUG();

    local_irq_disable();
    nr_threads--;
    if (p->pid_chain_next)
        p->pid_chain_next->pid_chain_pprev = p->pid_chain_pprev;
    *p->pid_chain_pprev = p->pid_chain_next;
    task_list_del(p);
    unlink_child(p);
    // No parent marks a reaped task for whoever still holds its record.
    p->parent = nullptr;
    local_irq_enable();

    me->child_min_flt += p->min_flt + p->child_min_flt;
    me->child_maj_flt += p->maj_flt + p->child_maj_flt;
    me->child_nswap += p->nswap + p->child_nswap;

    // The unused slice comes back, but never to more than two slices' worth.
    me->counter += p->counter;
    if (me->counter >= 2 * me->priority)
        me->counter = 2 * me->priority - 1;

    if (stack_paint_on)
        stack_depth_note(p);
    free_pages((unsigned long)p, 1);
}

static bool wait_selects(task_struct* p, long pid, unsigned long options)
{
    task_struct* me = current;
    if (pid > 0) {
        if (p->pid != pid)
            return false;
    } else if (pid == 0) {
        if (p->pgrp != me->pgrp)
            return false;
    } else if (pid != -1) {
        if (p->pgrp != -pid)
            return false;
    }
    // Clone children (other exit signal) only with the clone option.
    if (!(options & WAIT_ALL) && (p->exit_signal != SIGCHLD) != ((options & WAIT_CLONE) != 0))
        return false;
    return true;
}

long sys_wait4(long pid, long status_addr, long options_arg, long usage)
{
    unsigned long options = (unsigned long)options_arg;
    if (options & ~(WNOHANG | WUNTRACED | WAIT_ALL | WAIT_CLONE))
        return -EINVAL;

    task_struct* me = current;
    int* status = (int*)status_addr;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, me);
    add_wait_queue(&me->child_exit_wait, &wait);

    long retval;
    for (;;) {
        me->state = TASK_INTERRUPTIBLE;
        bool found = false;
        task_struct* p;
        for (p = me->youngest_child; p; p = p->older_sibling) {
            if (!wait_selects(p, pid, options))
                continue;
            if (p->state == TASK_STOPPED && p->exit_code &&
                ((options & WUNTRACED) || (p->flags & PF_TRACED))) {
                retval = usage ? fill_rusage(p, 2, (void*)usage) : 0;
                if (!retval && status)
                    retval = put_user((p->exit_code << 8) | 0x7f, status);
                if (!retval) {
                    p->exit_code = 0;
                    retval = p->pid;
                }
                goto end;
            }
            if (p->state == TASK_ZOMBIE) {
                me->child_user_ticks += p->user_ticks + p->child_user_ticks;
                me->child_system_ticks += p->system_ticks + p->child_system_ticks;
                retval = usage ? fill_rusage(p, 2, (void*)usage) : 0;
                if (!retval && status)
                    retval = put_user(p->exit_code, status);
                if (retval)
                    goto end;
                retval = p->pid;
                if (p->birth_parent != p->parent) {
                    // Reaped by a tracer: back to its own parent, who is
                    // told in turn.
                    local_irq_disable();
                    unlink_child(p);
                    p->parent = p->birth_parent;
                    link_child(p);
                    local_irq_enable();
                    notify_parent(p, SIGCHLD);
                } else {
                    release_zombie_task(p);
                }
                goto end;
            }
            found = true;
        }
        if (!found) {
            retval = -ECHILD;
            break;
        }
        retval = 0;
        if (options & WNOHANG)
            break;
        retval = -ERESTARTSYS;
        if (signal_pending(me))
            break;
        schedule();
    }
end:
    me->state = TASK_RUNNING;
    remove_wait_queue(&me->child_exit_wait, &wait);
    return retval;
}

long sys_waitpid(long pid, long status_addr, long options)
{
    return sys_wait4(pid, status_addr, options, 0);
}

} // extern "C"
