// Signals between kernel threads: a sleeper woken by a signal it waits for
// and not by one it blocks, a stopped thread that only SIGCONT moves, queued
// real-time records in order, kill's permissions, groups and bad numbers.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

// Gives way until t sleeps in the given state (exclusive or not) off the
// run queue; false if it never gets there.
bool until_asleep(task_struct* t, long state)
{
    for (int i = 0; i < 1000; i++) {
        if ((t->state & ~TASK_EXCLUSIVE) == state && !task_on_runqueue(t))
            return true;
        sys_sched_yield();
        schedule();
    }
    return false;
}

// A wake-up is immediate; if it did not happen, the test fails and wakes
// the thread itself so that it can still be collected.
void awake_or_woken(task_struct* t)
{
    KEXPECT_EQ(t->state, (long)TASK_RUNNING);
    if (t->state != TASK_RUNNING)
        wake_up_task(t);
}

// Kill through the system-call entry: the result, or minus the error number.
long kill_call(long pid, long sig)
{
    kernel_call_error = 0;
    long r = kernel_syscall(4037, pid, sig, 0, 0, 0, 0);
    return r == -1 ? -kernel_call_error : r;
}

signal_set just(int sig)
{
    signal_set s = {};
    sig_add(&s, sig);
    return s;
}

struct waiter {
    int sig;        // what the wait returned
    siginfo info;   // its record
    int sigpending; // the flag once the wait is over
    signal_set pending;
};

// Waits for SIGUSR1 without a time limit.
int wait_for_usr1(void* arg)
{
    waiter* w = (waiter*)arg;
    signal_set want = just(SIGUSR1);
    w->sig = (int)sys_rt_sigtimedwait((long)&want, (long)&w->info, 0, sizeof want);
    return 0;
}

// Blocks SIGUSR2, then waits 50 ms for SIGUSR1.
int wait_briefly_blocking_usr2(void* arg)
{
    waiter* w = (waiter*)arg;
    u32 usr2 = sig_bit(SIGUSR2);
    sys_sigprocmask(SIG_BLOCK, (long)&usr2, 0);
    signal_set want = just(SIGUSR1);
    struct {
        s32 sec, nsec;
    } ts = {0, 50000000};
    w->sig = (int)sys_rt_sigtimedwait((long)&want, (long)&w->info, (long)&ts, sizeof want);
    w->sigpending = current->sigpending;
    w->pending = current->pending;
    return 0;
}

} // namespace

KTEST(signal_wakes_a_thread_waiting_for_it)
{
    waiter w = {};
    w.sig = -1;
    int pid = ktest_spawn(wait_for_usr1, &w);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(until_asleep(p, TASK_INTERRUPTIBLE));
    KEXPECT_EQ(kill_call(pid, SIGUSR1), 0L);
    awake_or_woken(p);
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(w.sig, SIGUSR1);
    KEXPECT_EQ(w.info.si_signo, SIGUSR1);
    KEXPECT_EQ(w.info.si_code, SI_USER);
    KEXPECT_EQ(w.info.si_pid, current->pid);
    KEXPECT_EQ(w.info.si_uid, current->uid);
}

KTEST(signal_blocked_one_neither_wakes_nor_is_lost)
{
    waiter w = {};
    int pid = ktest_spawn(wait_briefly_blocking_usr2, &w);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(until_asleep(p, TASK_INTERRUPTIBLE));
    KEXPECT_EQ(kill_call(pid, SIGUSR2), 0L);
    KEXPECT_EQ(p->state, (long)TASK_INTERRUPTIBLE);
    KEXPECT_EQ(p->sigpending, 0);
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(w.sig, -EAGAIN); // the time ran out
    KEXPECT_TRUE(sig_is_member(&w.pending, SIGUSR2));
    KEXPECT_EQ(w.sigpending, 0);
}

KTEST(signal_timed_wait_with_no_time_returns_at_the_next_timer_run)
{
    signal_set want = just(SIGUSR1);
    struct {
        s32 sec, nsec;
    } ts = {0, 0};
    unsigned long start = jiffies;
    KEXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, (long)&ts, sizeof want), -EAGAIN);
    KEXPECT_TRUE(jiffies - start <= 2);
    // Bad times are refused before any wait.
    ts.nsec = 1000000000;
    KEXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, (long)&ts, sizeof want), -EINVAL);
    KEXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, (long)&ts, 8), -EINVAL);
}

namespace {
struct stopper {
    int resumed;
    int exit_code;
};

// Stands still as a stop signal would leave it, until continued.
int stand_still(void* arg)
{
    stopper* s = (stopper*)arg;
    current->exit_code = SIGSTOP;
    current->state = TASK_STOPPED;
    schedule();
    s->resumed = 1;
    s->exit_code = current->exit_code;
    return 0;
}
} // namespace

KTEST(signal_only_continue_moves_a_stopped_thread)
{
    stopper s = {};
    int pid = ktest_spawn(stand_still, &s);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(until_asleep(p, TASK_STOPPED));
    KEXPECT_EQ(send_sig(SIGUSR1, p, 1), 0);
    KEXPECT_EQ(send_sig(SIGSTOP, p, 1), 0);
    for (int i = 0; i < 5; i++) {
        sys_sched_yield();
        schedule();
    }
    KEXPECT_EQ(s.resumed, 0);
    KEXPECT_EQ(p->state, (long)TASK_STOPPED);
    KEXPECT_EQ(kill_call(pid, SIGCONT), 0L);
    awake_or_woken(p);
    KEXPECT_TRUE(!sig_is_member(&p->pending, SIGSTOP)); // continued: the stop is void
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(s.resumed, 1);
    KEXPECT_EQ(s.exit_code, 0);
}

namespace {
struct queue_reader {
    int sig[3];
    int value[3];
    int queued_int; // records of SIGINT after two sends
};

int read_three(void* arg)
{
    queue_reader* r = (queue_reader*)arg;
    signal_set want = just(40);
    sig_add(&want, SIGINT);
    for (int i = 0; i < 3; i++) {
        siginfo info;
        r->sig[i] = (int)sys_rt_sigtimedwait((long)&want, (long)&info, 0, sizeof want);
        r->value[i] = info.si_value;
    }
    return 0;
}
} // namespace

KTEST(signal_real_time_records_arrive_in_order)
{
    queue_reader r = {};
    int pid = ktest_spawn(read_three, &r);
    task_struct* p = find_task_by_pid(pid);
    KEXPECT_TRUE(until_asleep(p, TASK_INTERRUPTIBLE));
    siginfo info = {};
    info.si_code = SI_QUEUE;
    for (int v = 1; v <= 2; v++) {
        info.si_value = v;
        KEXPECT_EQ(kernel_syscall(4198, pid, 40, (long)&info, 0, 0, 0), 0L);
    }
    awake_or_woken(p);
    // A classic signal is queued once however often it comes.
    int records = 0;
    unsigned long flags = local_irq_save();
    KEXPECT_EQ(send_sig(SIGINT, p, 1), 0);
    KEXPECT_EQ(send_sig(SIGINT, p, 1), 0);
    for (signal_queue* q = p->sigqueue; q; q = q->next)
        records += q->info.si_signo == SIGINT;
    local_irq_restore(flags);
    KEXPECT_EQ(records, 1);

    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    // By the time it runs all three are pending: the lowest number first,
    // then the records of one signal in the order they came.
    KEXPECT_EQ(r.sig[0], SIGINT);
    KEXPECT_EQ(r.sig[1], 40);
    KEXPECT_EQ(r.value[1], 1);
    KEXPECT_EQ(r.sig[2], 40);
    KEXPECT_EQ(r.value[2], 2);
    // Code 0 or above may not be queued by anyone.
    info.si_code = 0;
    kernel_call_error = 0;
    KEXPECT_EQ(kernel_syscall(4198, current->pid, 40, (long)&info, 0, 0, 0), -1L);
    KEXPECT_EQ(kernel_call_error, 1L);
}

namespace {
int wait_at_gate(void* arg)
{
    ((ktest_gate*)arg)->pass();
    return 0;
}

// Credentials swapped in for a while.
struct as_user {
    uid_t uid, euid, suid;
    u32 caps;
    as_user(uid_t u)
    {
        task_struct* t = current;
        uid = t->uid, euid = t->euid, suid = t->suid, caps = t->cap_effective;
        t->uid = t->euid = t->suid = u;
        t->cap_effective = 0;
    }
    ~as_user()
    {
        task_struct* t = current;
        t->uid = uid, t->euid = euid, t->suid = suid, t->cap_effective = caps;
    }
};
} // namespace

KTEST(signal_kill_permissions_and_bad_numbers)
{
    ktest_gate gate;
    int pid = ktest_spawn(wait_at_gate, &gate);
    task_struct* p = find_task_by_pid(pid);
    p->uid = p->euid = p->suid = 1234;
    {
        as_user other(500);
        KEXPECT_EQ(kill_call(pid, SIGUSR1), -EPERM);
        KEXPECT_EQ(kill_call(pid, 0), -EPERM); // the probe checks too
        KEXPECT_EQ(kill_call(pid, SIGCONT), 0L); // same session
    }
    {
        as_user same(1234);
        KEXPECT_EQ(kill_call(pid, SIGUSR1), 0L);
    }
    KEXPECT_TRUE(sig_is_member(&p->pending, SIGUSR1));
    // Privilege passes, and the use is recorded.
    current->flags &= ~PF_SUPERPRIV;
    KEXPECT_EQ(kill_call(pid, SIGUSR2), 0L);
    KEXPECT_TRUE(current->flags & PF_SUPERPRIV);

    const long bad[] = {129, -1, -128, 0x7fffffff, 1000};
    for (long sig : bad)
        KEXPECT_EQ(kill_call(pid, sig), -EINVAL);
    KEXPECT_EQ(kill_call(pid, 0), 0L);
    KEXPECT_EQ(kill_call(0x7ff0, 0), -ESRCH);
    KEXPECT_EQ(kill_call(0x7ff0, SIGUSR1), -ESRCH);

    gate.open();
    int status;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
}

KTEST(signal_kill_reaches_a_process_group)
{
    ktest_gate gate;
    int pids[3];
    task_struct* t[3];
    for (int i = 0; i < 3; i++) {
        pids[i] = ktest_spawn(wait_at_gate, &gate);
        t[i] = find_task_by_pid(pids[i]);
    }
    for (int i = 0; i < 3; i++)
        KEXPECT_TRUE(until_asleep(t[i], TASK_UNINTERRUPTIBLE));
    t[0]->pgrp = t[1]->pgrp = 7001;
    t[2]->pgrp = 7002;
    KEXPECT_EQ(kill_call(-7001, SIGUSR1), 0L);
    KEXPECT_TRUE(sig_is_member(&t[0]->pending, SIGUSR1));
    KEXPECT_TRUE(sig_is_member(&t[1]->pending, SIGUSR1));
    KEXPECT_TRUE(!sig_is_member(&t[2]->pending, SIGUSR1));
    KEXPECT_EQ(kill_pg(7002, SIGUSR2, 1), 0);
    KEXPECT_TRUE(sig_is_member(&t[2]->pending, SIGUSR2));
    KEXPECT_EQ(kill_call(-7003, SIGUSR1), -ESRCH);
    KEXPECT_EQ(kill_pg(0, SIGUSR1, 1), -EINVAL);
    {
        as_user other(500);
        KEXPECT_EQ(kill_call(-7001, SIGTERM), -EPERM);
    }
    KEXPECT_TRUE(!sig_is_member(&t[0]->pending, SIGTERM));
    // Uninterruptible sleepers stayed asleep through it all.
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(t[i]->state & ~TASK_EXCLUSIVE, (long)TASK_UNINTERRUPTIBLE);

    gate.open(3);
    for (int i = 0; i < 3; i++) {
        int status;
        KEXPECT_EQ(ktest_wait(pids[i], &status), (long)pids[i]);
    }
}
