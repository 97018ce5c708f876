// Process creation on the real processor path: kernel threads, the clone
// flags, the family links, the slice split, pid wrap, the limits and vfork.
#include <abi/errno.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>

namespace {

struct seen {
    task_struct* self;
    task_struct* parent;
    fs_struct* fs;
    files_struct* files;
    signal_action_table* sig;
    int fs_count, files_count, sig_count;
    int umask;
    unsigned long handler16;
    unsigned long addr_limit;
    unsigned long status;
    bool mm_null;
    unsigned long sp;
    int ran;
};

int record(void* arg)
{
    seen* s = (seen*)arg;
    task_struct* me = current;
    s->self = me;
    s->parent = me->parent;
    s->fs = me->fs;
    s->files = me->files;
    s->sig = me->sig;
    s->fs_count = me->fs->count;
    s->files_count = me->files->count;
    s->sig_count = me->sig->count;
    s->umask = me->fs->umask;
    s->handler16 = me->sig->action[16 - 1].sa_handler;
    s->addr_limit = me->thread.addr_limit;
    s->status = read_c0_status();
    s->mm_null = me->mm == nullptr;
    unsigned long sp;
    __asm__("move %0, $29" : "=r"(sp));
    s->sp = sp;
    s->ran++;
    return 7;
}

} // namespace

KTEST(fork_kernel_thread_runs_and_is_reaped)
{
    int threads = nr_threads;
    unsigned long forks = total_forks;
    seen s = {};
    int pid = ktest_spawn(record, &s);
    KEXPECT_TRUE(pid > 1);
    KEXPECT_EQ(total_forks, forks + 1);
    KEXPECT_EQ(nr_threads, threads + 1);

    // Nothing is preempted: the child has not run yet, but it is linked.
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(p != nullptr);
    KEXPECT_EQ(s.ran, 0);
    if (p) {
        KEXPECT_TRUE(current->youngest_child == p);
        KEXPECT_TRUE(p->parent == current && p->birth_parent == current);
        KEXPECT_TRUE(init_task.prev_task == p && p->next_task == &init_task);
        KEXPECT_EQ(p->exit_signal, SIGCHLD);
        KEXPECT_EQ(p->state, (long)TASK_RUNNING);
        KEXPECT_TRUE(p->run_list.next != nullptr);
        KEXPECT_TRUE(p->flags & PF_FORKNOEXEC);
        KEXPECT_TRUE(p->mm == nullptr && p->active_mm == nullptr);
        KEXPECT_EQ(p->exit_semaphore.count, 1);
        KEXPECT_TRUE(p->sigqueue_tail == &p->sigqueue);
        KEXPECT_TRUE(p->real_timer.data == (unsigned long)p);
    }

    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 7 << 8);
    KEXPECT_EQ(s.ran, 1);
    KEXPECT_TRUE(s.self == p && s.parent == current);
    // Its own stack: within its block, below the reserved 32 bytes at the top.
    unsigned long block = (unsigned long)s.self;
    KEXPECT_TRUE(s.sp > block + sizeof(task_struct) && s.sp <= block + KERNEL_STACK_TOP_OFFSET - 32);
    KEXPECT_EQ(s.addr_limit, KERNEL_ADDR_LIMIT);
    KEXPECT_TRUE(s.mm_null);
    KEXPECT_TRUE(find_task_by_pid(pid) == nullptr);
    KEXPECT_EQ(nr_threads, threads);
    bool listed = false;
    for (task_struct* c = current->youngest_child; c; c = c->older_sibling)
        listed |= c == p;
    KEXPECT_TRUE(!listed);
}

KTEST(fork_clone_flags_share_or_copy)
{
    struct row {
        unsigned long flags;
        bool fs, files, sig;
    };
    const row rows[] = {
        {CLONE_FS | CLONE_FILES | CLONE_SIGHAND, true, true, true},
        {0, false, false, false},
        {CLONE_FS, true, false, false},
        {CLONE_FILES, false, true, false},
        {CLONE_SIGHAND, false, false, true},
    };
    task_struct* me = current;
    // Something to copy: a non-default action and umask.
    unsigned long old_handler = me->sig->action[16 - 1].sa_handler;
    int old_umask = me->fs->umask;
    me->sig->action[16 - 1].sa_handler = SIG_IGN;
    me->fs->umask = 0027;

    for (const row& r : rows) {
        int fs_before = me->fs->count, files_before = me->files->count, sig_before = me->sig->count;
        seen s = {};
        int pid = ktest_spawn(record, &s, r.flags);
        KEXPECT_TRUE(pid > 0);
        // A shared record is counted once more for the child's life.
        KEXPECT_EQ(me->fs->count, fs_before + (r.fs ? 1 : 0));
        KEXPECT_EQ(me->files->count, files_before + (r.files ? 1 : 0));
        KEXPECT_EQ(me->sig->count, sig_before + (r.sig ? 1 : 0));
        int status;
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);

        KEXPECT_EQ(s.fs == me->fs, r.fs);
        KEXPECT_EQ(s.files == me->files, r.files);
        KEXPECT_EQ(s.sig == me->sig, r.sig);
        KEXPECT_EQ(s.fs_count, r.fs ? fs_before + 1 : 1);
        KEXPECT_EQ(s.files_count, r.files ? files_before + 1 : 1);
        KEXPECT_EQ(s.sig_count, r.sig ? sig_before + 1 : 1);
        // Copies carry the values.
        KEXPECT_EQ(s.umask, 0027);
        KEXPECT_EQ(s.handler16, (unsigned long)SIG_IGN);
        // The child's references are gone with it.
        KEXPECT_EQ(me->fs->count, fs_before);
        KEXPECT_EQ(me->files->count, files_before);
        KEXPECT_EQ(me->sig->count, sig_before);
    }
    me->sig->action[16 - 1].sa_handler = old_handler;
    me->fs->umask = old_umask;
}

KTEST(fork_halves_the_time_slice)
{
    struct row {
        long counter;
        long child, parent;
        bool resched;
    };
    const row rows[] = {{20, 10, 10, false}, {7, 4, 3, false}, {1, 1, 0, true}};
    task_struct* me = current;
    long saved = me->counter;
    for (const row& r : rows) {
        seen s = {};
        // No tick may land between setting the slice and the fork.
        unsigned long flags = local_irq_save();
        me->counter = r.counter;
        me->need_resched = 0;
        int pid = ktest_spawn(record, &s);
        long parent_counter = me->counter;
        long resched = me->need_resched;
        task_struct* p = find_task_by_pid(pid);
        long child_counter = p ? p->counter : -1;
        local_irq_restore(flags);
        KEXPECT_EQ(child_counter, r.child);
        KEXPECT_EQ(parent_counter, r.parent);
        if (r.resched)
            KEXPECT_EQ(resched, 1L);
        int status;
        me->counter = 20; // the reap gives the slice back, capped
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    }
    me->counter = saved;
}

KTEST(fork_pids_wrap_to_300_and_skip_live_numbers)
{
    task_struct* me = current;
    int saved_last = last_pid, saved_safe = next_safe_pid;
    seen s = {};

    last_pid = PID_LIMIT - 2;
    next_safe_pid = PID_LIMIT;
    int a = ktest_spawn(record, &s);
    int b = ktest_spawn(record, &s);
    KEXPECT_EQ(a, PID_LIMIT - 1);
    KEXPECT_TRUE(b >= PID_RESTART && b < PID_LIMIT);

    // A number in use as a process group or session is not handed out.
    int saved_pgrp = me->pgrp, saved_session = me->session;
    me->pgrp = 1000;
    me->session = 1001;
    last_pid = 999;
    next_safe_pid = 0; // force the walk
    int c = ktest_spawn(record, &s);
    KEXPECT_EQ(c, 1002);
    me->pgrp = saved_pgrp;
    me->session = saved_session;

    int status;
    KEXPECT_EQ(ktest_wait(a, &status), (long)a);
    KEXPECT_EQ(ktest_wait(b, &status), (long)b);
    KEXPECT_EQ(ktest_wait(c, &status), (long)c);
    last_pid = saved_last;
    next_safe_pid = saved_safe;
}

KTEST(fork_refusals_leak_nothing)
{
    task_struct* me = current;
    seen s = {};
    // Counted as a user from here on, so that the limit applies.
    KEXPECT_EQ(uid_count_get(me), 0);
    if (!me->user)
        return;
    int count = me->user->count;
    unsigned long saved_limit = me->rlim[RLIMIT_NPROC].rlim_cur;
    unsigned long free_before = nr_free_pages();
    int threads = nr_threads;

    // Only the boot task may hand its pid on.
    KEXPECT_EQ(ktest_spawn(record, &s, CLONE_PID), -EPERM);

    // The thread table is full.
    int saved_max = max_threads;
    max_threads = nr_threads;
    KEXPECT_EQ(ktest_spawn(record, &s), -EAGAIN);
    max_threads = saved_max;

    // The user's process limit is reached.
    me->rlim[RLIMIT_NPROC].rlim_cur = count;
    KEXPECT_EQ(ktest_spawn(record, &s), -EAGAIN);

    KEXPECT_EQ(me->user->count, count);
    KEXPECT_EQ(nr_threads, threads);
    KEXPECT_EQ(nr_free_pages(), free_before);
    KEXPECT_EQ(s.ran, 0);

    // One below the limit: allowed, and counted while the child lives.
    me->rlim[RLIMIT_NPROC].rlim_cur = count + 1;
    int pid = ktest_spawn(record, &s);
    KEXPECT_TRUE(pid > 0);
    KEXPECT_EQ(me->user->count, count + 1);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(me->user->count, count);
    KEXPECT_EQ(s.ran, 1);
    me->rlim[RLIMIT_NPROC].rlim_cur = saved_limit;
    uid_count_put(me);
    KEXPECT_TRUE(me->user == nullptr);
}

namespace {
struct vfork_probe {
    int ran_before_return;
    int parent_pid;
};
int vfork_child(void* arg)
{
    vfork_probe* v = (vfork_probe*)arg;
    v->ran_before_return = 1;
    v->parent_pid = current->birth_parent->pid;
    return 5;
}
} // namespace

KTEST(fork_vfork_parent_waits_for_the_child)
{
    vfork_probe v = {};
    int pid = ktest_spawn(vfork_child, &v, CLONE_VFORK);
    KEXPECT_TRUE(pid > 0);
    // The caller slept until the child gave its address space back by
    // exiting; the child is a zombie now.
    KEXPECT_EQ(v.ran_before_return, 1);
    KEXPECT_EQ(v.parent_pid, current->pid);
    KEXPECT_TRUE(current->vfork_done != nullptr);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(p && p->state == TASK_ZOMBIE);
    KEXPECT_TRUE(p && !(p->flags & PF_VFORK));
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 5 << 8);
}

namespace {
struct sibling_probe {
    int grandchild;
    seen gs; // outlives the task that starts the grandchild
};
int make_sibling(void* arg)
{
    sibling_probe* p = (sibling_probe*)arg;
    // The new task becomes our sibling: its parent is our parent.
    p->grandchild = ktest_spawn(record, &p->gs, CLONE_PARENT);
    return 0;
}
} // namespace

KTEST(fork_clone_parent_makes_a_sibling)
{
    sibling_probe sp = {};
    int pid = ktest_spawn(make_sibling, &sp);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_TRUE(sp.grandchild > 0);
    // Reaped by us, its parent's parent.
    KEXPECT_EQ(ktest_wait(sp.grandchild, &status), (long)sp.grandchild);
    KEXPECT_EQ(status, 7 << 8);
}

namespace {
int make_signalling_sibling(void* arg)
{
    sibling_probe* p = (sibling_probe*)arg;
    p->grandchild = ktest_spawn(record, &p->gs, CLONE_PARENT | SIGUSR1);
    return 0;
}
} // namespace

KTEST(fork_clone_parent_ends_with_the_callers_signal)
{
    // The sibling's end reaches the shared parent with the caller's own
    // exit signal, not the one the caller asked for.
    sibling_probe sp = {};
    int pid = ktest_spawn(make_signalling_sibling, &sp);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_TRUE(sp.grandchild > 0);
    task_struct* g = find_task_by_pid(sp.grandchild);
    KEXPECT_TRUE(g && g->exit_signal == SIGCHLD);
    KEXPECT_EQ(ktest_wait(sp.grandchild, &status), (long)sp.grandchild);
    KEXPECT_EQ(status, 7 << 8);
}

KTEST(fork_switch_keeps_the_live_interrupt_mask)
{
    // Software interrupt 1's mask bit: no source raises it.
    const unsigned long bit = 0x200;
    unsigned long st = read_c0_status();
    seen s = {};
    int pid = ktest_spawn(record, &s);
    // The child's saved Status was taken with the bit as it is now; flip
    // it before the child first runs.
    write_c0_status(st ^ bit);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    unsigned long now = read_c0_status();
    write_c0_status(st);
    KEXPECT_EQ(s.status & ST0_IM, now & ST0_IM);
    KEXPECT_EQ(s.status & bit, (st ^ bit) & bit);
    KEXPECT_TRUE(s.status & ST0_CU0);
    KEXPECT_EQ(s.status & (ST0_CU1 | ST0_KSU), 0ul);
}

namespace {
struct sleeper_probe {
    wait_queue_head wq;
    int woken;
};
__attribute__((noinline)) int sleep_on_queue(void* arg)
{
    sleeper_probe* sp = (sleeper_probe*)arg;
    sleep_on(&sp->wq);
    sp->woken = 1;
    return 0;
}
} // namespace

KTEST(fork_wait_channel_names_the_sleeper)
{
    KEXPECT_EQ(get_wchan(current), 0ul);
    sleeper_probe sp = {};
    init_waitqueue_head(&sp.wq);
    int pid = ktest_spawn(sleep_on_queue, &sp);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_EQ(get_wchan(p), 0ul); // runnable
    // Give way until it has gone to sleep.
    while (p->state == TASK_RUNNING || p->run_list.next) {
        sys_sched_yield();
        schedule();
    }
    unsigned long w = get_wchan(p);
    KEXPECT_TRUE(w > (unsigned long)sleep_on_queue && w < (unsigned long)sleep_on_queue + 64);
    wake_up(&sp.wq);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(sp.woken, 1);
}

namespace {
int nap(void* arg)
{
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout((long)arg);
    return 0;
}
} // namespace

KTEST(fork_everyone_asleep_leaves_the_processor_to_idle)
{
    // Both tasks sleep here, so the idle task has the processor until the
    // child's timer fires; the boot test counts its standby entries.
    unsigned long start = jiffies;
    int pid = ktest_spawn(nap, (void*)3);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_TRUE(jiffies - start >= 3);
}
