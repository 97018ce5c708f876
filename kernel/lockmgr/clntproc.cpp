// The lock manager's client: POSIX locks on NFS files become calls to the
// server's lock manager. Blocked locks wait for the server's GRANTED
// callback, interrupted ones are cancelled at the server, and after the
// server reboots a reclaimer thread sends every lock held there again.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/mm.h>
#include <tamro/nfs_fs.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/utsname.h>
#include <tamro/wait.h>

// Carries out lock, test and unlock requests on NFS files as calls to the server's lock manager.
// nlmclnt_proc finds the host, fills a call record and hands it to the function for the request;
// those send it through nlmclnt_call, which waits for the answer, or nlmclnt_async_call, whose
// callback frees the record. A blocked lock puts an nlm_wait on a shared list, where nlmclnt_grant
// finds and wakes it. After a reboot nlmclnt_recovery raises the host's reboot count and starts
// the reclaimer, and while NLM_HOST_RECLAIMING is set ordinary calls wait.
#define clnt_dprintk(...) nlm_dprintk(NLMDBG_CLIENT, __VA_ARGS__)

extern "C" {
// The entries live on the stacks of tasks sleeping in nlmclnt_block, so each must be unlinked
// before its function returns.
nlm_wait* nlmclnt_blocked;
}

namespace {

u32 cookie_counter = NLM_CLNT_COOKIE_START;

void next_cookie(nlm_cookie* c)
{
    memcpy(c->data, &cookie_counter, 4);
    memset(c->data + 4, 0, 4);
    c->len = 4;
    cookie_counter++;
}

// The copy a call carries: its own empty wait queue, on no blocking list.
void copy_lock(file_lock* to, const file_lock* from)
{
    *to = *from;
    // After the plain structure copy the queue head and links still refer to the original lock's
    // neighbours; they are reset so that the copy cannot disturb those lists.
    init_waitqueue_head(&to->fl_wait);
    to->fl_nextblock = to->fl_prevblock = nullptr;
}

// What every call the client makes carries.
void setlockargs(nlm_call* call, file_lock* fl)
{
    nlm_call_args* argp = &call->args;
    nlm_lock* lock = &argp->lock;
    next_cookie(&argp->cookie);
    argp->state = (s32)nsm_local_state;
    lock->fh = *NFS_FH(fl->fl_file->f_dentry);
    lock->caller = system_utsname.nodename;
    int n = snprintf(call->owner, sizeof call->owner, "%d@%s", current->pid, system_utsname.nodename);
    // The handle points into the call record itself, so the record must stay where it is until the
    // call has ended.
    lock->oh.data = reinterpret_cast<u8*>(call->owner);
    // snprintf returns the untruncated length, so a long node name is clamped to the characters
    // really stored.
    lock->oh.len = (u32)(n < (int)sizeof call->owner ? n : (int)sizeof call->owner - 1);
    copy_lock(&lock->fl, fl);
}

void block_all_signals(signal_set* old)
{
    irq_guard g;
    *old = current->blocked;
    for (auto& w : current->blocked.sig)
        w = ~0u;
    // The pending mark depends on the mask, so it is worked out again after each change; otherwise
    // signal_pending would answer for the old mask.
    recalc_sigpending(current);
}

void restore_signals(const signal_set* old)
{
    irq_guard g;
    current->blocked = *old;
    recalc_sigpending(current);
}

bool on_nfs_server(file_lock* fl, const nlm_host* host)
{
    if (!fl->fl_file || !fl->fl_file->f_dentry || !fl->fl_file->f_dentry->d_inode)
        return false;
    inode* ino = fl->fl_file->f_dentry->d_inode;
    // The magic number is checked first because NFS_SERVER is meaningful only for an inode of an
    // NFS file system.
    if (ino->i_sb->s_magic != NFS_SUPER_MAGIC)
        return false;
    return NFS_SERVER(ino)->client->xprt->addr.sin_addr.s_addr == host->addr.sin_addr.s_addr;
}

void unlink_wait(nlm_wait* block)
{
    // Walking the link fields instead of the entries lets the head be removed like any other
    // entry.
    for (nlm_wait** p = &nlmclnt_blocked; *p; p = &(*p)->next) {
        if (*p == block) {
            *p = block->next;
            return;
        }
    }
}

// A retried CANCEL waits before it goes out again: the delay is taken as
// the restarted call's first step, where a task may sleep.
void cancel_delay(rpc_task* task)
{
    // The next step is set before the delay, so the task goes on with call_reserve when the delay
    // ends and does not come back here.
    task->action = call_reserve;
    rpc_delay(task, NLM_CLNT_BLOCK_WAIT);
}

// The reclaimer is started by lockd, which waits for no child: it goes to
// the orphans' reaper, as the children of a process that ends do.
void hand_to_reaper()
{
    task_struct* me = current;
    irq_guard g;
    unlink_child(me);
    me->parent = me->birth_parent = orphan_reaper;
    me->exit_signal = SIGCHLD;
    link_child(me);
}

void finish_async(rpc_task* task, nlm_call* call)
{
    // Ends an asynchronous call: the task goes, then the host reference taken in
    // nlmclnt_async_call. The record is freed last because call->host is read from it.
    rpc_release_task(task);
    nlm_release_host(call->host);
    rpc_free(call);
}

} // namespace

extern "C" {

int nlm_stat_to_errno(u32 status)
{
    switch (status) {
    case NLM_LCK_GRANTED:
        return 0;
    case NLM_LCK_DENIED:
        return -EAGAIN;
    case NLM_LCK_DENIED_NOLOCKS:
    case NLM_LCK_DENIED_GRACE_PERIOD:
        return -ENOLCK;
    // nlmclnt_lock deals with this status itself by waiting, so it is not expected to get this
    // far.
    case NLM_LCK_BLOCKED:
        printk("<5>lockd: unexpected status NLM_BLOCKED\n");
        return -ENOLCK;
    }
    printk("<5>lockd: unexpected server status %d\n", (int)status);
    return -ENOLCK;
}

// Keeps trying until memory is found; null comes back only when a signal is pending after a failed
// attempt. The record is zeroed.
nlm_call* nlmclnt_alloc_call(void)
{
    for (;;) {
        nlm_call* call = static_cast<nlm_call*>(rpc_allocate(RPC_TASK_ASYNC, sizeof(nlm_call)));
        if (call) {
            memset(call, 0, sizeof *call);
            return call;
        }
        printk("nlmclnt_alloc_call: failed, waiting for memory\n");
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(500);
        if (signal_pending(current))
            return nullptr;
    }
}

int nlmclnt_proc(inode* ino, int cmd, file_lock* fl)
{
    rpc_clnt* nfs_clnt = NFS_SERVER(ino)->client;
    nlm_host* host = nlmclnt_lookup_host(&nfs_clnt->xprt->addr, IPPROTO_UDP, NLM_VERSION);
    if (!host)
        return -ENOLCK;
    // On the first bind the lock client takes over the mount's soft, interruptible and verbose
    // settings, so lock calls give up or retry as the mount's own calls do.
    if (!host->rpc_client) {
        rpc_clnt* clnt = nlm_bind_host(host);
        if (!clnt) {
            nlm_release_host(host);
            return -ENOLCK;
        }
        const u32 inherited = RPC_CLNT_SOFT | RPC_CLNT_INTR | RPC_CLNT_VERBOSE;
        clnt->flags = (clnt->flags & ~inherited) | (nfs_clnt->flags & inherited);
    }
    bool setting = cmd == F_SETLK || cmd == F_SETLKW;
    // Starts as the present mask so that the restore at the end changes nothing on the paths that
    // never block signals.
    signal_set oldset = current->blocked;
    nlm_call on_stack, *call = &on_stack;
    int status;
    if (setting && fl->fl_type == F_UNLCK && (current->flags & PF_EXITING)) {
        // the unlock goes on in rpciod after the process is gone
        block_all_signals(&oldset);
        call = nlmclnt_alloc_call();
        if (!call) {
            status = -ENOMEM;
            goto out;
        }
        call->flags = RPC_TASK_ASYNC;
    } else {
        memset(call, 0, sizeof *call);
    }
    call->host = host;
    setlockargs(call, fl);
    if (cmd == F_GETLK) {
        status = nlmclnt_test(call, fl);
    } else if (setting && fl->fl_type == F_UNLCK) {
        status = nlmclnt_unlock(call, fl);
    } else if (setting) {
        call->args.block = cmd == F_SETLKW;
        status = nlmclnt_lock(call, fl);
    } else {
        status = -EINVAL;
    }
    // A negative status on a heap record means the asynchronous call never started, so no callback
    // will free it. Once started, the record belongs to the callback and must not be touched here.
    if (status < 0 && call != &on_stack)
        rpc_free(call);
out:
    restore_signals(&oldset);
    clnt_dprintk("lockd: clnt proc returns %d\n", status);
    nlm_release_host(host);
    return status;
}

// Returns 0 once the server has given an answer, which the caller must then read in res.status; a
// denied lock is also 0 here. Negative values mean that no usable answer came.
int nlmclnt_call(nlm_call* call, u32 proc)
{
    nlm_host* host = call->host;
    nlm_call_args* argp = &call->args;
    nlm_call_res* resp = &call->res;
    clnt_dprintk("lockd: call procedure %s on %s\n", nlm_procname(proc), host->name);
    for (;;) {
        // Reclaim calls pass straight through: the reclaimer sends them itself and would otherwise
        // wait for its own end.
        while ((host->flags & NLM_HOST_RECLAIMING) && !argp->reclaim) {
            interruptible_sleep_on(&host->grace_wait);
            // a signal would make the sleep return at once, for ever
            if (signal_pending(current))
                return -EINTR;
        }
        rpc_clnt* clnt = nlm_bind_host(host);
        if (!clnt)
            return -ENOLCK;
        rpc_message msg = {proc, argp, resp, nullptr};
        int status = rpc_call_sync(clnt, &msg, 0);
        if (status < 0) {
            clnt_dprintk("lockd: rpc_call returned error %d\n", -status);
            switch (status) {
            case -ERESTARTSYS:
                if (signal_pending(current))
                    return -EINTR;
                break;
            case -ECONNREFUSED:
            case -ETIMEDOUT:
            case -ENOTCONN:
                // The mapped code reaches the caller only if the call is not a blocking one, since
                // a blocking lock goes round the loop again.
                status = -EAGAIN;
                break;
            case -EPROTONOSUPPORT:
                status = -EINVAL;
                break;
            }
            // F_SETLKW outlasts an unreachable server: it rebinds, sleeps below and sends again,
            // until an answer or a signal comes.
            if (!argp->block)
                return status;
            nlm_rebind_host(host);
        } else if (resp->status != NLM_LCK_DENIED_GRACE_PERIOD) {
            clnt_dprintk("lockd: server returns status %d\n", (int)resp->status);
            return 0;
        } else {
            clnt_dprintk("lockd: server in grace period\n");
            if (argp->reclaim) {
                printk("<4>lockd: spurious grace period reject?!\n");
                return -ENOLCK;
            }
        }
        // Reached after a failed blocking call and, blocking or not, after a grace period reject.
        // Sleeping on grace_wait lets the end of a reclaim cut the pause short.
        interruptible_sleep_on_timeout(&host->grace_wait, NLM_CLNT_GRACE_WAIT);
        if (signal_pending(current))
            return -EINTR;
    }
}

// After a successful start the callback owns a heap record; on a negative return it is still the
// caller's to free.
int nlmclnt_async_call(nlm_call* call, u32 proc, rpc_action callback)
{
    nlm_host* host = call->host;
    clnt_dprintk("lockd: call procedure %s on %s (async)\n", nlm_procname(proc), host->name);
    rpc_clnt* clnt = nlm_bind_host(host);
    if (!clnt)
        return -ENOLCK;
    // A message that needs no answer can run to its end inside the start,
    // and its completion frees a heap record: nothing of the call is read
    // after the start, and the completion's reference is taken before it.
    bool heap = call->flags & RPC_TASK_ASYNC;
    if (heap)
        host->count++;
    rpc_message msg = {proc, &call->args, &call->res, nullptr};
    int status = rpc_call_async(clnt, &msg, RPC_TASK_ASYNC, callback, call);
    if (status < 0 && heap)
        nlm_release_host(host); // not started: no completion will drop it
    return status;
}

int nlmclnt_test(nlm_call* call, file_lock* fl)
{
    int status = nlmclnt_call(call, NLMPROC_TEST);
    if (status < 0)
        return status;
    u32 stat = call->res.status;
    if (stat == NLM_LCK_GRANTED) {
        // F_GETLK reports "no conflict" by setting the type to F_UNLCK, leaving the rest of the
        // caller's lock as it was.
        fl->fl_type = F_UNLCK;
    } else if (stat == NLM_LCK_DENIED) {
        // the holder, as the server reports it
        const file_lock* holder = &call->res.lock.fl;
        // The fields are copied one by one so that the caller's own wait queue and list links stay
        // intact.
        fl->fl_flags = holder->fl_flags;
        fl->fl_type = holder->fl_type;
        fl->fl_pid = holder->fl_pid;
        fl->fl_start = holder->fl_start;
        fl->fl_end = holder->fl_end;
    } else {
        return nlm_stat_to_errno(stat);
    }
    return 0;
}

int nlmclnt_lock(nlm_call* call, file_lock* fl)
{
    nlm_host* host = call->host;
    // Monitoring must be in place before the lock is asked for, since the reboot notice is what
    // gets the lock reclaimed later.
    if (!(host->flags & NLM_HOST_MONITORED) && nsm_monitor(host) < 0) {
        printk("<5>lockd: failed to monitor %s\n", host->name);
        return -ENOLCK;
    }
    // After each wait, whether it ended by a grant, a timeout or a reclaim, the LOCK is sent
    // again. The answer to that call decides, not the wake-up.
    for (;;) {
        int status = nlmclnt_call(call, NLMPROC_LOCK);
        if (status < 0)
            return status;
        u32 stat = call->res.status;
        if (stat != NLM_LCK_BLOCKED) {
            if (stat == NLM_LCK_GRANTED) {
                // The stamp tells the reclaimer which server run granted the lock: one stamped 3
                // is due for reclaiming once the count is 4.
                fl->fl_lmdata.state = host->reboot_count;
                fl->fl_lmdata.flags |= NLM_LOCK_GRANTED;
            }
            return nlm_stat_to_errno(stat);
        }
        status = nlmclnt_block(host, fl, &call->res.status);
        if (status < 0)
            return status;
    }
}

// Returns 0 when the caller should ask again, with the status left at NLM_LCK_BLOCKED if the time
// simply ran out, or -ERESTARTSYS after a signal, having cancelled the request at the server.
int nlmclnt_block(nlm_host* host, file_lock* fl, u32* statp)
{
    nlm_wait block;
    block.next = nlmclnt_blocked;
    init_waitqueue_head(&block.wait);
    block.host = host;
    block.lock = fl;
    block.status = NLM_LCK_BLOCKED;
    nlmclnt_blocked = &block;
    // The count is taken before sleeping. If it has changed afterwards, the rebooted server has
    // forgotten the waiting request and there is nothing to cancel.
    u32 reboots = host->reboot_count;
    // a signal does not end the wait early: it is looked at afterwards
    sleep_on_timeout(&block.wait, NLM_CLNT_BLOCK_WAIT);
    unlink_wait(&block);
    if (!signal_pending(current)) {
        *statp = block.status;
        return 0;
    }
    if (reboots == host->reboot_count) {
        int status = nlmclnt_cancel(host, fl);
        if (status < 0)
            printk("<5>lockd: CANCEL call failed (errno %d)\n", -status);
    }
    return -ERESTARTSYS;
}

u32 nlmclnt_grant(nlm_lock* lock)
{
    const file_lock* granted = &lock->fl;
    for (nlm_wait* b = nlmclnt_blocked; b; b = b->next) {
        const file_lock* fl = b->lock;
        if (fl->fl_pid != granted->fl_pid || fl->fl_start != granted->fl_start || fl->fl_end != granted->fl_end)
            continue;
        // A callback whose lock type is F_UNLCK matches a waiter of either type.
        if (granted->fl_type != F_UNLCK && fl->fl_type != granted->fl_type)
            continue;
        // The status is set before the wake-up because the woken task reads it as soon as it runs.
        b->status = NLM_LCK_GRANTED;
        wake_up(&b->wait);
        return nlm_granted;
    }
    return nlm_denied;
}

int nlmclnt_unlock(nlm_call* call, file_lock* fl)
{
    if (!(call->host->flags & NLM_HOST_MONITORED))
        return -ENOLCK;
    // Cleared before the call goes out, so a reclaimer working meanwhile does not win back a lock
    // that is being given up.
    fl->fl_lmdata.flags &= ~NLM_LOCK_GRANTED;
    if (call->flags & RPC_TASK_ASYNC)
        return nlmclnt_async_call(call, NLMPROC_UNLOCK, nlmclnt_unlock_callback);
    int status = nlmclnt_call(call, NLMPROC_UNLOCK);
    if (status < 0)
        return status;
    u32 stat = call->res.status;
    if (stat == NLM_LCK_GRANTED)
        return 0;
    if (stat != NLM_LCK_DENIED_NOLOCKS)
        printk("lockd: unexpected unlock status: %d\n", (int)stat);
    return -ENOLCK;
}

// An RPC error restarts the same task with the same record, so only a killed task or a server
// answer reaches finish_async.
void nlmclnt_unlock_callback(rpc_task* task)
{
    nlm_call* call = static_cast<nlm_call*>(task->call_data);
    if (!(task->flags & RPC_TASK_KILLED)) {
        if (task->status < 0) {
            clnt_dprintk("lockd: unlock failed (err = %d)\n", -task->status);
            nlm_rebind_host(call->host);
            rpc_restart_call(task);
            return;
        }
        u32 stat = call->res.status;
        // A grace period reject counts as done: the rebooted server no longer holds the lock, and
        // with its granted flag cleared no reclaim will bring it back.
        if (stat != NLM_LCK_GRANTED && stat != NLM_LCK_DENIED_GRACE_PERIOD)
            printk("lockd: unexpected unlock status: %d\n", (int)stat);
    }
    finish_async(task, call);
}

int nlmclnt_cancel(nlm_host* host, file_lock* fl)
{
    signal_set oldset;
    // The caller comes here because a signal is pending. Left unblocked, that signal would make
    // the allocation give up after one failed attempt.
    block_all_signals(&oldset);
    nlm_call* call;
    while (!(call = nlmclnt_alloc_call())) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(500);
    }
    call->flags = RPC_TASK_ASYNC;
    call->host = host;
    setlockargs(call, fl);
    int status = nlmclnt_async_call(call, NLMPROC_CANCEL, nlmclnt_cancel_callback);
    if (status < 0)
        rpc_free(call);
    restore_signals(&oldset);
    return status;
}

void nlmclnt_cancel_callback(rpc_task* task)
{
    nlm_call* call = static_cast<nlm_call*>(task->call_data);
    if (task->flags & RPC_TASK_KILLED) {
        finish_async(task, call);
        return;
    }
    bool retry = false;
    if (task->status < 0) {
        clnt_dprintk("lockd: CANCEL call error %d, retrying.\n", task->status);
        retry = true;
    } else {
        u32 stat = call->res.status;
        clnt_dprintk("lockd: cancel status %d (task %d)\n", (int)stat, task->task_id);
        if (stat == NLM_LCK_DENIED_NOLOCKS) {
            clnt_dprintk("lockd: CANCEL failed (server has no locks)\n");
            retry = true;
        } else if (stat != NLM_LCK_GRANTED && stat != NLM_LCK_DENIED_GRACE_PERIOD) {
            printk("<5>lockd: weird return %d for CANCEL call\n", (int)stat);
        }
    }
    if (!retry) {
        finish_async(task, call);
        return;
    }
    nlm_rebind_host(call->host);
    rpc_restart_call(task);
    // This must follow rpc_restart_call, which sets the action itself; the delay then comes ahead
    // of the normal first step.
    task->action = cancel_delay;
}

void nlmclnt_recovery(nlm_host* host, u32 newstate)
{
    if (!(host->flags & NLM_HOST_RECLAIMING)) {
        // Set before the thread is started, so ordinary calls are already held back while it gets
        // going.
        host->flags |= NLM_HOST_RECLAIMING;
        host->flags &= ~NLM_HOST_MONITORED;
        host->nsm_state = newstate;
        host->reboot_count++;
        // Taken before kernel_thread, as the new thread may run to its end and drop it before
        // control returns here.
        host->count++; // the reclaimer's
        if (kernel_thread(nlmclnt_reclaimer, host, 0) < 0) {
            // without a reclaimer no call may wait for one
            host->flags &= ~NLM_HOST_RECLAIMING;
            wake_up(&host->grace_wait);
            nlm_release_host(host);
        }
        return;
    }
    // The same state reported again during a reclaim is a repeated notice, not another reboot.
    if (host->nsm_state == newstate)
        return;
    printk("<4>lockd: Uh-oh! Interfering reclaims for host %s", host->name);
    host->flags &= ~NLM_HOST_MONITORED;
    host->nsm_state = newstate;
    // No second thread is needed: locks just reclaimed at count 4 no longer match a count of 5, so
    // the running reclaimer finds them again.
    host->reboot_count++;
}

int nlmclnt_reclaimer(void* arg)
{
    nlm_host* host = static_cast<nlm_host*>(arg);
    hand_to_reaper();
    // Holds lockd up for as long as the reclaimer runs; lockd_down at the end is its counterpart.
    lockd_up();
    // a reclaim sleeps, and the list may change meanwhile: start over
    // after each
    bool found = true;
    while (found) {
        found = false;
        for (file_lock* fl = file_lock_table; fl; fl = fl->fl_nextlink) {
            if (!on_nfs_server(fl, host) || fl->fl_lmdata.state == host->reboot_count ||
                !(fl->fl_lmdata.flags & NLM_LOCK_GRANTED))
                continue;
            // The reboot ended the server's watch over us, and an unlock
            // of a lock got back needs it; a later reboot (even one during
            // these reclaims) reclaims again what is granted at this count.
            if (!(host->flags & NLM_HOST_MONITORED) && nsm_monitor(host) < 0)
                printk("<5>lockd: failed to monitor %s\n", host->name);
            // Cleared before the attempt so that a lock the server refuses is not picked up by the
            // next pass, which would keep the loop from ending.
            fl->fl_lmdata.flags &= ~NLM_LOCK_GRANTED;
            u32 reboots = host->reboot_count;
            if (nlmclnt_reclaim(host, fl) == 0) {
                fl->fl_lmdata.state = reboots;
                fl->fl_lmdata.flags |= NLM_LOCK_GRANTED;
            }
            found = true;
            break;
        }
    }
    // The flag goes before the wake-up: callers in nlmclnt_call test it again and would go back to
    // sleep if it were still set.
    host->flags &= ~NLM_HOST_RECLAIMING;
    wake_up(&host->grace_wait);
    // The reboot wiped out the server's list of waiting requests, so no GRANTED callback will come
    // for these; waking them makes nlmclnt_lock send its request again.
    for (nlm_wait* b = nlmclnt_blocked; b; b = b->next) {
        if (b->host == host) {
            b->status = NLM_LCK_DENIED_GRACE_PERIOD;
            wake_up(&b->wait);
        }
    }
    nlm_release_host(host);
    lockd_down();
    return 0;
}

int nlmclnt_reclaim(nlm_host* host, file_lock* fl)
{
    nlm_call call;
    memset(&call, 0, sizeof call);
    call.host = host;
    setlockargs(&call, fl);
    // Takes the call past the wait for reclaiming hosts and marks it for the server as a lock held
    // before the reboot.
    call.args.reclaim = 1;
    int status = nlmclnt_call(&call, NLMPROC_LOCK);
    if (status >= 0 && call.res.status == NLM_LCK_GRANTED)
        return 0;
    printk("<4>lockd: failed to reclaim lock for pid %d (errno %d, status %d)\n", fl->fl_pid, status,
           (int)call.res.status);
    return -ENOLCK;
}

// Returns 1 when the record is ready and 0 when there is no memory for the owner handle.
int nlmclnt_setgrantargs(nlm_call* call, nlm_lock* lock)
{
    next_cookie(&call->args.cookie);
    call->args.lock = *lock;
    call->args.lock.caller = system_utsname.nodename;
    init_waitqueue_head(&call->args.lock.fl.fl_wait);
    call->args.lock.fl.fl_nextblock = call->args.lock.fl.fl_prevblock = nullptr;
    u8* owner = reinterpret_cast<u8*>(call->owner);
    // A handle of up to NLM_OWNER_LEN bytes is kept inside the call record and a longer one gets
    // its own allocation. Either way the bytes are copied, so the call does not depend on the
    // memory behind lock->oh.
    if (lock->oh.len > NLM_OWNER_LEN) {
        owner = static_cast<u8*>(kmalloc(lock->oh.len, ALLOC_KERNEL));
        if (!owner)
            return 0;
    }
    memcpy(owner, lock->oh.data, lock->oh.len);
    call->args.lock.oh.data = owner;
    return 1;
}

void nlmclnt_freegrantargs(nlm_call* call)
{
    u8* owner = call->args.lock.oh.data;
    // Comparing with the built-in space tells whether the handle was allocated; just that case is
    // freed. Clearing the pointer afterwards makes a second call do nothing.
    if (owner && owner != reinterpret_cast<u8*>(call->owner))
        kfree(owner);
    call->args.lock.oh.data = nullptr;
}
}
