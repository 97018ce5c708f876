// The lock-manager service: program 100021 on a UDP and a TCP socket,
// served by one kernel thread, "lockd", that the first user starts and the
// last one stops. The thread also runs the server's grace period after it
// starts and the retries of the server's blocked locks.
#include <abi/in.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/timer.h>

#define svc_dprintk(...) nlm_dprintk(NLMDBG_SVC, __VA_ARGS__)

#define NLM_GRACE_TICKS 1000 // after a start, locks are only reclaimed

unsigned long nlmsvc_grace_period;
unsigned long nlm_timeout;
unsigned long nlmsvc_timeout;
nlmsvc_binding* nlmsvc_ops;
int nlmsvc_pid;
int nlmsvc_users;

namespace {
semaphore nlmsvc_sema = SEMAPHORE_INIT(nlmsvc_sema, 1);
semaphore lockd_start = SEMAPHORE_INIT(lockd_start, 0);
wait_queue_head lockd_exit = WAIT_QUEUE_HEAD_INIT(lockd_exit);
int warned_makesock, warned_down;

inline bool reached(unsigned long when)
{
    return (long)(jiffies - when) >= 0;
}

void end_grace_when_over()
{
    if (nlmsvc_grace_period && reached(nlmsvc_grace_period))
        nlmsvc_grace_period = 0;
}
} // namespace

extern "C" {

void lockd_thread(svc_rqst* rqstp)
{
    svc_serv* serv = rqstp->server;
    nlmsvc_pid = current->pid;
    up(&lockd_start);
    exit_mm(current);
    current->session = 1;
    current->pgrp = 1;
    strlcpy(current->comm, "lockd", sizeof(current->comm));
    {
        irq_guard g;
        for (auto& w : current->blocked.sig)
            w = ~0u;
        sig_del(&current->blocked, SIGKILL);
        recalc_sigpending(current);
    }
    rpciod_up();
    exit_files(current);
    svc_dprintk("NFS locking service started (ver 0.4).\n");

    if (!nlm_timeout)
        nlm_timeout = 10;
    nlmsvc_grace_period = jiffies + NLM_GRACE_TICKS;
    if (!nlmsvc_grace_period)
        nlmsvc_grace_period = 1; // non-zero while it runs
    nlmsvc_timeout = nlm_timeout * HZ;

    while ((nlmsvc_users || !signal_pending(current)) && nlmsvc_pid == current->pid) {
        if (signal_pending(current)) {
            // Killed while users remain: it keeps serving them.
            irq_guard g;
            flush_signals(current);
        }
        // The receive waits no longer than the grace period runs, so that
        // it ends on time even with no request coming.
        end_grace_when_over();
        long timeout = nlmsvc_grace_period ? (long)(nlmsvc_grace_period - jiffies)
                                           : (long)nlmsvc_retry_blocked();

        int err = svc_recv(serv, rqstp, timeout);
        // A signal ends the wait; the loop's test decides whether it ends
        // the thread.
        if (err == -EAGAIN || err == -EINTR)
            continue;
        if (err < 0) {
            printk("<4>lockd: terminating on error %d\n", -err);
            break;
        }
        // A request that came after the end is not answered as in grace.
        end_grace_when_over();
        svc_dprintk("lockd: request from %08x\n", rpc_ntohl(rqstp->addr.sin_addr.s_addr));
        rqstp->client = nullptr;
        if (nlmsvc_ops) {
            nlmsvc_ops->exp_readlock();
            rqstp->client = nlmsvc_ops->exp_getclient(&rqstp->addr);
        }
        svc_process(serv, rqstp);
        if (nlmsvc_ops)
            nlmsvc_ops->exp_unlock();
    }

    if (!nlmsvc_pid || nlmsvc_pid == current->pid) {
        nlm_shutdown_hosts();
        nlmsvc_pid = 0;
    } else {
        printk("<7>lockd: new process, skipping host shutdown\n");
    }
    wake_up(&lockd_exit);
    svc_exit_thread(rqstp);
    rpciod_down();
}

int lockd_up(void)
{
    int error = 0;
    down(&nlmsvc_sema);
    // The user is counted even when the start fails: lockd_down drops it.
    nlmsvc_users++;
    if (nlmsvc_pid)
        goto out;
    if (nlmsvc_users > 1)
        printk("<4>lockd_up: no pid, %d users??\n", nlmsvc_users);

    {
        svc_serv* serv = svc_create(&nlmsvc_program, NLMSVC_BUFSIZE, NLMSVC_XDRSIZE);
        if (!serv) {
            printk("<4>lockd_up: create service failed\n");
            error = -ENOMEM;
            goto out;
        }
        if ((error = svc_makesock(serv, IPPROTO_UDP, 0)) < 0 || (error = svc_makesock(serv, IPPROTO_TCP, 0)) < 0) {
            if (warned_makesock++ == 0)
                printk("<4>lockd_up: makesock failed, error=%d\n", error);
        } else {
            warned_makesock = 0;
            error = svc_create_thread(lockd_thread, serv);
            if (error)
                printk("<4>lockd_up: create thread failed, error=%d\n", error);
            else
                down(&lockd_start);
        }
        // The thread holds the service now.
        svc_destroy(serv);
    }
out:
    up(&nlmsvc_sema);
    return error;
}

void lockd_down(void)
{
    down(&nlmsvc_sema);
    if (nlmsvc_users) {
        if (--nlmsvc_users) {
            up(&nlmsvc_sema);
            return;
        }
    } else {
        printk("<4>lockd_down: no users! pid=%d\n", nlmsvc_pid);
    }
    if (!nlmsvc_pid) {
        if (warned_down++ == 0)
            printk("<4>lockd_down: no lockd running.\n");
        up(&nlmsvc_sema);
        return;
    }
    warned_down = 0;

    kill_proc(nlmsvc_pid, SIGKILL, 1);
    {
        irq_guard g;
        current->sigpending = 0;
    }
    long left = HZ;
    while (nlmsvc_pid && left > 0 && !signal_pending(current))
        left = interruptible_sleep_on_timeout(&lockd_exit, left);
    if (nlmsvc_pid) {
        printk("<4>lockd_down: lockd failed to exit, clearing pid\n");
        nlmsvc_pid = 0;
    }
    {
        irq_guard g;
        recalc_sigpending(current);
    }
    up(&nlmsvc_sema);
}
}
