// Exit and wait: statuses, the wait options, zombies, orphans handed to the
// reaper, a tracer's reap, and the slice a zombie gives back.
#include <abi/errno.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>

namespace {

int return_arg(void* arg)
{
    return (int)(long)arg;
}

int exit_directly(void* arg)
{
    sys_exit((long)arg);
    return -1; // never reached
}

int wait_at_gate(void* arg)
{
    ((ktest_gate*)arg)->pass();
    return 9;
}

} // namespace

KTEST(exit_status_keeps_the_low_byte_shifted)
{
    struct row {
        long code;
        int status;
    };
    const row rows[] = {{0, 0}, {3, 0x300}, {256 + 3, 0x300}, {255, 0xff00}, {-1, 0xff00}};
    int (*const ways[])(void*) = {return_arg, exit_directly};
    for (const row& r : rows) {
        for (auto fn : ways) {
            int pid = ktest_spawn(fn, (void*)r.code);
            int status = -1;
            KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
            KEXPECT_EQ(status, r.status);
        }
    }
}

KTEST(exit_wait_refuses_bad_options_and_strangers)
{
    int status = 0x1234;
    // Unknown option bits.
    KEXPECT_EQ(ktest_wait(-1, &status, 0x4), -EINVAL);
    KEXPECT_EQ(ktest_wait(-1, &status, 0x10000000), -EINVAL);
    // No children at all.
    KEXPECT_EQ(ktest_wait(-1, &status), -ECHILD);
    KEXPECT_EQ(ktest_wait(-1, &status, 1), -ECHILD);
    // Pids that are not our children: the idle task, ourselves, nobody.
    KEXPECT_EQ(ktest_wait(0x7fff, &status), -ECHILD);
    KEXPECT_EQ(ktest_wait(current->pid, &status), -ECHILD);
    KEXPECT_EQ(ktest_wait(-current->pgrp - 1000, &status), -ECHILD);
    KEXPECT_EQ(status, 0x1234);

    // A live child of ours does not make a stranger's pid ours.
    ktest_gate gate;
    int pid = ktest_spawn(wait_at_gate, &gate);
    KEXPECT_EQ(ktest_wait(pid + 1, &status, 1), -ECHILD);
    // Still running: nothing to report, no hang.
    KEXPECT_EQ(ktest_wait(pid, &status, 1), 0L);
    KEXPECT_EQ(ktest_wait(-1, &status, 1), 0L);
    gate.open();
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 9 << 8);
}

KTEST(exit_wait_status_pointer_fault_leaves_the_zombie)
{
    int pid = ktest_spawn(return_arg, (void*)4, CLONE_VFORK); // a zombie on return
    KEXPECT_EQ(sys_wait4(pid, 4, 0, 0), -EFAULT);                // page 0 is never mapped
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(p && p->state == TASK_ZOMBIE);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 4 << 8);
    // Without a status pointer the pid is all there is.
    pid = ktest_spawn(return_arg, (void*)1, CLONE_VFORK);
    KEXPECT_EQ(sys_wait4(pid, 0, 0, 0), (long)pid);
}

KTEST(exit_clone_children_need_the_clone_option)
{
    struct row {
        long options;
        bool plain_seen, clone_seen;
    };
    const row rows[] = {
        {0, true, false},
        {(long)0x80000000UL, false, true},
        {0x40000000L, true, true},
        {(long)0xc0000000UL, true, true},
    };
    for (const row& r : rows) {
        // Both are zombies when the vfork returns.
        // A clone child's exit signal is anything but SIGCHLD; none at all
        // here, so that nothing is left pending for us.
        int plain = kernel_thread(return_arg, (void*)1, CLONE_VFORK | SIGCHLD);
        int clone = kernel_thread(return_arg, (void*)2, CLONE_VFORK);
        int status = 0;
        KEXPECT_EQ(ktest_wait(plain, &status, r.options | 1), r.plain_seen ? (long)plain : -ECHILD);
        KEXPECT_EQ(ktest_wait(clone, &status, r.options | 1), r.clone_seen ? (long)clone : -ECHILD);
        if (!r.plain_seen)
            KEXPECT_EQ(ktest_wait(plain, &status), (long)plain);
        if (!r.clone_seen)
            KEXPECT_EQ(ktest_wait(clone, &status, (long)0x80000000UL), (long)clone);
    }
}

KTEST(exit_zombie_holds_only_its_record)
{
    int threads = nr_threads;
    int pid = ktest_spawn(return_arg, (void*)0, CLONE_VFORK);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(p != nullptr);
    if (!p)
        return;
    KEXPECT_EQ(p->state, (long)TASK_ZOMBIE);
    KEXPECT_TRUE(p->flags & PF_EXITING);
    KEXPECT_TRUE(p->mm == nullptr && p->files == nullptr && p->fs == nullptr && p->sig == nullptr);
    KEXPECT_TRUE(p->run_list.next == nullptr);
    KEXPECT_EQ(p->exit_semaphore.count, 1);
    KEXPECT_EQ(nr_threads, threads + 1);
    int status;
    KEXPECT_EQ(ktest_wait(-1, &status), (long)pid);
    KEXPECT_EQ(nr_threads, threads);
}

KTEST(exit_reap_returns_the_slice_capped)
{
    task_struct* me = current;
    long saved = me->counter;
    struct row {
        long mine, zombies, expected;
    };
    const long cap = 2 * me->priority - 1;
    const row rows[] = {{3, 4, 7}, {cap - 1, 5, cap}, {cap, 0, cap}};
    for (const row& r : rows) {
        int pid = ktest_spawn(return_arg, (void*)0, CLONE_VFORK);
        task_struct* p = find_task_by_pid(pid);
        // The reap opens interrupts for a moment, and a tick there would
        // charge this task: start just after one, a whole tick before the
        // next.
        KEXPECT_TRUE(ktest_next_tick());
        unsigned long flags = local_irq_save();
        p->counter = r.zombies;
        me->counter = r.mine;
        int status;
        long got = ktest_wait(pid, &status);
        long counter = me->counter;
        local_irq_restore(flags);
        KEXPECT_EQ(got, (long)pid);
        KEXPECT_EQ(counter, r.expected);
    }
    me->counter = saved;
}

KTEST(exit_stopped_child_reported_with_its_signal)
{
    ktest_gate gate;
    int pid = ktest_spawn(wait_at_gate, &gate);
    task_struct* p = find_task_by_pid(pid);
    // Stand it still as a stop signal would, before it first runs.
    unsigned long flags = local_irq_save();
    p->state = TASK_STOPPED;
    p->exit_code = SIGSTOP;
    int status = 0;
    // Not asked for: only a child that may still change.
    long plain = ktest_wait(pid, &status, 1);
    long untraced = ktest_wait(pid, &status, 1 | 2);
    int code_after = p->exit_code;
    long again = ktest_wait(pid, &status, 1 | 2);
    p->state = TASK_RUNNING;
    local_irq_restore(flags);
    KEXPECT_EQ(plain, 0L);
    KEXPECT_EQ(untraced, (long)pid);
    KEXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
    KEXPECT_EQ(code_after, 0);
    KEXPECT_EQ(again, 0L); // reported once
    gate.open();
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
}

namespace {
struct orphan_probe {
    ktest_gate gate;
    int grandchild;
    task_struct* grand;
};
int leave_an_orphan(void* arg)
{
    orphan_probe* o = (orphan_probe*)arg;
    o->grandchild = ktest_spawn(wait_at_gate, &o->gate);
    o->grand = find_task_by_pid(o->grandchild);
    return 0;
}
} // namespace

KTEST(exit_orphans_go_to_the_reaper)
{
    // The tests run in the init thread, which is the reaper.
    KEXPECT_TRUE(orphan_reaper == current);
    orphan_probe o;
    int pid = ktest_spawn(leave_an_orphan, &o);
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_TRUE(o.grandchild > 0);
    task_struct* g = o.grand;
    KEXPECT_TRUE(g && g->parent == current && g->birth_parent == current);
    KEXPECT_TRUE(current->youngest_child == g);
    KEXPECT_EQ(ktest_wait(o.grandchild, &status, 1), 0L);
    o.gate.open();
    KEXPECT_EQ(ktest_wait(o.grandchild, &status), (long)o.grandchild);
    KEXPECT_EQ(status, 9 << 8);
}

namespace {
struct tracer_probe {
    ktest_gate go;
    int child;
    long result;
    int status;
};
int birth_parent_waits(void* arg)
{
    tracer_probe* t = (tracer_probe*)arg;
    t->go.pass();
    t->result = ktest_wait(t->child, &t->status);
    return 0;
}
} // namespace

KTEST(exit_tracer_reap_hands_the_zombie_back)
{
    tracer_probe t = {};
    int bp = ktest_spawn(birth_parent_waits, &t);
    task_struct* b = find_task_by_pid(bp);
    int child = ktest_spawn(return_arg, (void*)6, CLONE_VFORK);
    task_struct* c = find_task_by_pid(child);
    KEXPECT_TRUE(b && c);
    if (!b || !c)
        return;
    t.child = child;
    // Pretend b bore the child and we trace it.
    local_irq_disable();
    c->birth_parent = b;
    c->flags |= PF_TRACED;
    local_irq_enable();

    int status = 0;
    KEXPECT_EQ(ktest_wait(child, &status), (long)child);
    KEXPECT_EQ(status, 6 << 8);
    // Not freed: it now waits for its birth parent.
    KEXPECT_TRUE(find_task_by_pid(child) == c);
    KEXPECT_TRUE(c->parent == b && b->youngest_child == c);
    KEXPECT_EQ(ktest_wait(child, &status, 1), -ECHILD);

    t.go.open();
    KEXPECT_EQ(ktest_wait(bp, &status), (long)bp);
    KEXPECT_EQ(t.result, (long)child);
    KEXPECT_EQ(t.status, 6 << 8);
    KEXPECT_TRUE(find_task_by_pid(child) == nullptr);
}
