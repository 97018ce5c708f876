// The lock manager's locks on served files: tests, locks, unlocks and
// cancels for remote clients, and the blocked requests that wait behind a
// conflicting lock until the lock code tells us it went, are then applied
// and announced to their client by a GRANTED_MSG callback.
//
// Blocked requests sit on nlm_blocked_list by retry time: those waiting
// behind a lock are never retried and sit at the end; the service thread
// retries the ones whose time has come.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/locks.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

#define lock_dprintk(...) nlm_dprintk(NLMDBG_SVCLOCK, __VA_ARGS__)

#define NLM_RETRY_FAILED 1000  // after a failed grant or a failed callback
#define NLM_RETRY_INCALL 3000  // a GRANTED_MSG under way
#define NLM_RETRY_GRANTED 6000 // the client's GRANTED_RES awaited

namespace {

void nlmsvc_remove_block(nlm_blocked_lock* block)
{
    for (nlm_blocked_lock** bp = &nlm_blocked_list; *bp; bp = &(*bp)->next) {
        if (*bp == block) {
            *bp = block->next;
            block->next = nullptr;
            block->queued = 0;
            return;
        }
    }
}

// The same request: pid and range, and the type unless an unlock asks.
bool nlm_compare_locks(const file_lock* fl1, const file_lock* fl2)
{
    return fl1->fl_pid == fl2->fl_pid && fl1->fl_start == fl2->fl_start && fl1->fl_end == fl2->fl_end &&
           (fl1->fl_type == fl2->fl_type || fl2->fl_type == F_UNLCK);
}

bool nlm_cookie_match(const nlm_cookie* a, const nlm_cookie* b)
{
    return a->len == b->len && !memcmp(a->data, b->data, a->len);
}

// The first word of a cookie, for the traces.
unsigned int cookie_word(const nlm_cookie* c)
{
    unsigned int w;
    memcpy(&w, c->data, sizeof w);
    return w;
}

bool retry_due(unsigned long when)
{
    return when == 0 || (long)(jiffies - when) >= 0;
}

// A block holds the host its callbacks go to, not the one its request
// was served for: the two are the same peer by address.
bool same_peer(const nlm_host* a, const nlm_host* b)
{
    return a == b || a->addr.sin_addr.s_addr == b->addr.sin_addr.s_addr;
}

inode* served_inode(nlm_served_file* file)
{
    return file->file.f_dentry->d_inode;
}

// A new blocked request for lock, linked to its file; null when the host,
// the record or the owner handle's copy could not be had.
nlm_blocked_lock* nlmsvc_create_block(svc_rqst* rqstp, nlm_served_file* file, nlm_lock* lock, nlm_cookie* cookie)
{
    nlm_host* host = nlmclnt_lookup_host(&rqstp->addr, rqstp->prot, rqstp->vers);
    if (!host)
        return nullptr;
    auto* block = static_cast<nlm_blocked_lock*>(kmalloc(sizeof(nlm_blocked_lock), ALLOC_KERNEL));
    if (!block) {
        nlm_release_host(host);
        return nullptr;
    }
    memset(block, 0, sizeof *block);
    // The lock code tells us through the copy when the blocker goes.
    lock->fl.fl_notify = nlmsvc_unblock_notify;
    if (!nlmclnt_setgrantargs(&block->call, lock)) {
        kfree(block);
        nlm_release_host(host);
        return nullptr;
    }
    // The client knows its request by its own cookie.
    block->call.args.cookie = *cookie;
    lock_dprintk("lockd: created block %p...\n", (void*)block);
    block->host = host;
    block->file = file;
    block->serv = rqstp->server;
    block->fnext = file->blocks;
    file->blocks = block;
    block->call.flags = RPC_TASK_ASYNC;
    block->call.host = host;
    return block;
}

} // namespace

extern "C" {

nlm_blocked_lock* nlm_blocked_list;

void nlmsvc_insert_block(nlm_blocked_lock* block, unsigned long when)
{
    lock_dprintk("lockd: nlmsvc_insert_block(%p, %ld)\n", (void*)block, (long)when);
    if (block->queued)
        nlmsvc_remove_block(block);
    nlm_blocked_lock** bp = &nlm_blocked_list;
    while (*bp && (*bp)->when <= when)
        bp = &(*bp)->next;
    block->next = *bp;
    *bp = block;
    block->queued = 1;
    block->when = when;
}

nlm_blocked_lock* nlmsvc_lookup_block(nlm_served_file* file, nlm_lock* lock, int remove)
{
    const file_lock* fl = &lock->fl;
    lock_dprintk("lockd: nlmsvc_lookup_block f=%p pd=%d %ld-%ld ty=%d\n", (void*)file, fl->fl_pid, fl->fl_start,
                 fl->fl_end, fl->fl_type);
    for (nlm_blocked_lock** bp = &nlm_blocked_list; nlm_blocked_lock* block = *bp; bp = &block->next) {
        const file_lock* bfl = &block->call.args.lock.fl;
        lock_dprintk("lockd: check f=%p pd=%d %ld-%ld ty=%d cookie=%x\n", (void*)block->file, bfl->fl_pid,
                     bfl->fl_start, bfl->fl_end, bfl->fl_type, cookie_word(&block->call.args.cookie));
        if (block->file == file && nlm_compare_locks(bfl, fl)) {
            if (remove) {
                *bp = block->next;
                block->next = nullptr;
                block->queued = 0;
            }
            return block;
        }
    }
    return nullptr;
}

int nlmsvc_free_block(nlm_blocked_lock* block, int unlock)
{
    nlm_served_file* file = block->file;
    file_lock* fl = &block->call.args.lock.fl;
    lock_dprintk("lockd: deleting block %p...\n", (void*)block);
    if (block->queued)
        nlmsvc_remove_block(block);
    if (unlock && block->granted) {
        lock_dprintk("lockd: deleting granted lock\n");
        fl->fl_type = F_UNLCK;
        posix_lock_file(&file->file, fl, 0);
        block->granted = 0;
    } else {
        lock_dprintk("lockd: unblocking blocked lock\n");
        posix_unblock_lock(fl);
    }
    // A GRANTED_MSG still under way finds its record by the cookie: its
    // completion frees it.
    if (block->incall) {
        nlmsvc_insert_block(block, NLM_NEVER);
        block->done = 1;
        return 0;
    }
    for (nlm_blocked_lock** bp = &file->blocks; *bp; bp = &(*bp)->fnext) {
        if (*bp == block) {
            *bp = block->fnext;
            break;
        }
    }
    nlm_release_host(block->host);
    nlmclnt_freegrantargs(&block->call);
    kfree(block);
    return 0;
}

int nlmsvc_walk_blocks(nlm_host* host, nlm_served_file* file, int action)
{
    if (action == NLM_ACT_MARK) {
        // No semaphore: marking only reads the list and never sleeps, and
        // it runs from a host lookup's collection, which nlmsvc_lock can
        // start while it holds this file's semaphore.
        for (nlm_blocked_lock* block = file->blocks; block; block = block->fnext)
            block->host->flags |= NLM_HOST_IN_USE;
        return 0;
    }
    down(&file->sema);
    nlm_blocked_lock* next;
    for (nlm_blocked_lock* block = file->blocks; block; block = next) {
        next = block->fnext;
        if (action == NLM_ACT_UNLOCK && (!host || same_peer(host, block->host)))
            nlmsvc_free_block(block, 1);
    }
    up(&file->sema);
    return 0;
}

u32 nlmsvc_lock(svc_rqst* rqstp, nlm_served_file* file, nlm_lock* lock, int wait, nlm_cookie* cookie)
{
    inode* ino = served_inode(file);
    lock_dprintk("lockd: nlmsvc_lock(%04x/%ld, ty=%d, pi=%d, %ld-%ld, bl=%d)\n", (unsigned int)ino->i_dev,
                 (long)ino->i_ino, lock->fl.fl_type, lock->fl.fl_pid, lock->fl.fl_start, lock->fl.fl_end, wait);
    down(&file->sema);
    nlm_blocked_lock* block = nlmsvc_lookup_block(file, lock, 0);
    lock->fl.fl_flags |= NLM_FL_LOCKMGR;
    for (;;) {
        file_lock* conflock = posix_test_lock(&file->file, &lock->fl);
        if (!conflock) {
            int error = posix_lock_file(&file->file, &lock->fl, 0);
            if (block)
                nlmsvc_free_block(block, 0);
            up(&file->sema);
            lock_dprintk("lockd: posix_lock_file returned %d\n", -error);
            switch (-error) {
            case 0:
                return nlm_granted;
            case EAGAIN:
            case EDEADLK:
                return nlm_denied;
            default:
                return nlm_denied_nolocks;
            }
        }
        if (!wait) {
            up(&file->sema);
            return nlm_denied;
        }
        if (block) {
            lock_dprintk("lockd: blocking on this lock.\n");
            nlmsvc_insert_block(block, NLM_NEVER);
            file_lock* bfl = &block->call.args.lock.fl;
            if (!bfl->fl_nextblock)
                posix_block_lock(conflock, bfl);
            up(&file->sema);
            return nlm_blocked;
        }
        lock_dprintk("lockd: blocking on this lock (allocating).\n");
        block = nlmsvc_create_block(rqstp, file, lock, cookie);
        if (!block) {
            up(&file->sema);
            return nlm_denied_nolocks;
        }
        // The blocker may have gone while we slept in the allocator.
    }
}

u32 nlmsvc_testlock(nlm_served_file* file, nlm_lock* lock, nlm_lock* conflock)
{
    inode* ino = served_inode(file);
    lock_dprintk("lockd: nlmsvc_testlock(%04x/%ld, ty=%d, %ld-%ld)\n", (unsigned int)ino->i_dev, (long)ino->i_ino,
                 lock->fl.fl_type, lock->fl.fl_start, lock->fl.fl_end);
    file_lock* fl = posix_test_lock(&file->file, &lock->fl);
    if (!fl)
        return nlm_granted;
    lock_dprintk("lockd: conflicting lock(ty=%d, %ld-%ld)\n", fl->fl_type, fl->fl_start, fl->fl_end);
    conflock->caller = const_cast<char*>("somehost");
    conflock->oh.len = 0; // don't return the owner handle
    memcpy(&conflock->fl, fl, sizeof conflock->fl);
    return nlm_denied;
}

u32 nlmsvc_unlock(nlm_served_file* file, nlm_lock* lock)
{
    inode* ino = served_inode(file);
    lock_dprintk("lockd: nlmsvc_unlock(%04x/%ld, pi=%d, %ld-%ld)\n", (unsigned int)ino->i_dev, (long)ino->i_ino,
                 lock->fl.fl_pid, lock->fl.fl_start, lock->fl.fl_end);
    // A request of this lock that still waits goes first.
    nlmsvc_cancel(file, lock);
    lock->fl.fl_type = F_UNLCK;
    int error = posix_lock_file(&file->file, &lock->fl, 0);
    return error < 0 ? nlm_denied_nolocks : nlm_granted;
}

u32 nlmsvc_cancel(nlm_served_file* file, nlm_lock* lock)
{
    inode* ino = served_inode(file);
    lock_dprintk("lockd: nlmsvc_cancel(%04x/%ld, pi=%d, %ld-%ld)\n", (unsigned int)ino->i_dev, (long)ino->i_ino,
                 lock->fl.fl_pid, lock->fl.fl_start, lock->fl.fl_end);
    down(&file->sema);
    if (nlm_blocked_lock* block = nlmsvc_lookup_block(file, lock, 1))
        nlmsvc_free_block(block, 1);
    up(&file->sema);
    return nlm_granted;
}

// Called by the lock code when the lock fl waited behind goes away.
void nlmsvc_unblock_notify(file_lock* fl)
{
    lock_dprintk("lockd: VFS unblock notification for block %p\n", (void*)fl);
    posix_unblock_lock(fl);
    // The waiter is a record's own lock; another file's request of the
    // same pid and range must not be taken for it.
    nlm_blocked_lock* found = nullptr;
    for (nlm_blocked_lock* block = nlm_blocked_list; block; block = block->next) {
        if (&block->call.args.lock.fl == fl) {
            found = block;
            break;
        }
        if (!found && nlm_compare_locks(&block->call.args.lock.fl, fl))
            found = block;
    }
    if (!found) {
        printk("<4>lockd: notification for unknown block!\n");
        return;
    }
    svc_wake_up(found->serv);
    nlmsvc_insert_block(found, 0);
}

void nlmsvc_grant_blocked(nlm_blocked_lock* block)
{
    nlm_served_file* file = block->file;
    nlm_lock* lock = &block->call.args.lock;
    lock_dprintk("lockd: grant blocked lock %p\n", (void*)block);
    down(&file->sema);
    nlmsvc_remove_block(block);
    if (block->granted) {
        // Announced before without an answer: perhaps the client's lock
        // manager moved to another port.
        nlm_rebind_host(block->host);
    } else {
        if (file_lock* conflock = posix_test_lock(&file->file, &lock->fl)) {
            lock_dprintk("lockd: lock still blocked\n");
            nlmsvc_insert_block(block, NLM_NEVER);
            posix_block_lock(conflock, &lock->fl);
            up(&file->sema);
            return;
        }
        int error = posix_lock_file(&file->file, &lock->fl, 0);
        if (error < 0) {
            printk("<4>lockd: unexpected error %d in %s!\n", -error, "nlmsvc_grant_blocked");
            nlmsvc_insert_block(block, jiffies + NLM_RETRY_FAILED);
            up(&file->sema);
            return;
        }
    }
    lock_dprintk("lockd: GRANTing blocked lock.\n");
    block->granted = 1;
    block->incall = 1;
    nlmsvc_insert_block(block, jiffies + NLM_RETRY_INCALL);
    // A callback that could not start has no completion to clear this.
    if (nlmclnt_async_call(&block->call, NLMPROC_GRANTED_MSG, nlmsvc_grant_done) < 0)
        block->incall = 0;
    up(&file->sema);
}

// The completion of a GRANTED_MSG.
void nlmsvc_grant_done(rpc_task* task)
{
    auto* call = static_cast<nlm_call*>(task->call_data);
    lock_dprintk("lockd: GRANT_MSG RPC callback\n");
    lock_dprintk("callback: looking for cookie %x \n", cookie_word(&call->args.cookie));
    nlm_blocked_lock* block;
    for (block = nlm_blocked_list; block; block = block->next) {
        lock_dprintk("cookie: head of blocked queue %p, block %p\n", (void*)nlm_blocked_list, (void*)block);
        if (nlm_cookie_match(&block->call.args.cookie, &call->args.cookie))
            break;
    }
    if (!block) {
        lock_dprintk("lockd: no block for cookie %x\n", cookie_word(&call->args.cookie));
    } else {
        unsigned long when;
        if (task->status < 0)
            when = jiffies + NLM_RETRY_FAILED;
        else if (block->done)
            when = 0;
        else
            when = jiffies + NLM_RETRY_GRANTED;
        nlmsvc_insert_block(block, when);
        svc_wake_up(block->serv);
        block->incall = 0;
    }
    nlm_release_host(call->host);
    rpc_release_task(task);
}

unsigned long nlmsvc_retry_blocked(void)
{
    lock_dprintk("nlmsvc_retry_blocked(%p, when=%ld)\n", (void*)nlm_blocked_list,
                 nlm_blocked_list ? (long)nlm_blocked_list->when : 0L);
    nlm_blocked_lock* block;
    while ((block = nlm_blocked_list) && block->when != NLM_NEVER && retry_due(block->when)) {
        lock_dprintk("nlmsvc_retry_blocked(%p, when=%ld, done=%d)\n", (void*)block, (long)block->when, block->done);
        if (block->done)
            nlmsvc_free_block(block, 0);
        else
            nlmsvc_grant_blocked(block);
    }
    if (!block || block->when == NLM_NEVER)
        return 0x7FFFFFFF;
    return block->when - jiffies;
}

// What the client's GRANTED_RES would do; GRANTED_RES is answered as a
// NULL call, so nothing calls this and granted records are announced again
// until cancelled or unlocked.
void nlmsvc_grant_answer(nlm_cookie* cookie, u32 status)
{
    nlm_blocked_lock* block;
    for (block = nlm_blocked_list; block; block = block->next)
        if (nlm_cookie_match(&block->call.args.cookie, cookie))
            break;
    if (!block)
        return;
    nlm_served_file* file = block->file;
    down(&file->sema);
    if (status == NLM_LCK_DENIED_GRACE_PERIOD)
        nlmsvc_insert_block(block, jiffies + NLM_RETRY_FAILED);
    else if (status != NLM_LCK_GRANTED)
        nlmsvc_free_block(block, 1);
    up(&file->sema);
}

} // extern "C"
