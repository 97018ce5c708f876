// The flush daemon of an NFS mount: not a thread but an asynchronous RPC
// task of the mount's client that rpciod runs. Each pass sends the write
// requests that have fallen due and sleeps until the next one does; it
// lives only while the mount has requests or queued inodes.
#include <abi/errno.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/nfs_fs.h>
#include <tamro/nfs_write.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/sched.h>

#define NFSDBG_WRITE 0x0100

namespace {

// The daemons of all mounts sleep on this one queue, which lets nfs_wake_flushd reach them
// together.
rpc_wait_queue nfs_flushd_queue = RPC_WAITQ_INIT("nfs_flushd");

// Both are in ticks: the longest a pass sleeps or puts off an inode's next scan, and the shortest
// sleep between passes.
constexpr unsigned long LOOKAHEAD = 6000;
constexpr unsigned long MIN_SLEEP = 100;

// The signed difference stays right when jiffies wraps: with a at the largest value and b at 4 it
// is -5, so a is earlier.
inline bool before(unsigned long a, unsigned long b)
{
    return long(a - b) < 0;
}

void nfs_flushd(rpc_task* task);

void nfs_flushd_exit(rpc_task* task)
{
    auto* server = static_cast<nfs_server*>(task->call_data);
    nfs_reqlist* cache = server->reqlist;
    // The slot is cleared only if it still names this task, as a successor may have been started;
    // then a waiting nfs_reqlist_exit is woken.
    if (cache->task == task)
        cache->task = nullptr;
    wake_up(&cache->request_wait);
    rpc_release_task(task);
}

void nfs_flushd(rpc_task* task)
{
    auto* server = static_cast<nfs_server*>(task->call_data);
    nfs_reqlist* cache = server->reqlist;
    unsigned long now = jiffies;
    // -ENOMEM is used as a signal, not as a failure: nfs_reqlist_exit and nfs_wake_flushd set it
    // to have everything sent, due or not.
    bool everything = task->status == -ENOMEM;
    nfs_dprintk(NFSDBG_WRITE, "NFS: %4d flushd starting\n", task->task_id);
    inode* queue = cache->inodes;
    // The whole list is detached first, so an inode queued again below waits for the next pass and
    // is not visited twice in this one.
    cache->inodes = nullptr;
    unsigned long wake = now + LOOKAHEAD;
    while (queue) {
        inode* ino = queue;
        nfs_i* n = NFS_I(ino);
        queue = n->flush_next;
        n->flush_next = nullptr;
        // Must be cleared before the enqueue below, which returns at once for an inode that has
        // the flag.
        n->flags &= ~NFS_INO_FLUSH;
        if (everything) {
            nfs_flush_file(ino, nullptr, 0, 0, 0);
        } else if (!before(now, n->next_scan)) {
            n->next_scan = now + LOOKAHEAD;
            nfs_flush_due(ino, 0);
        }
        if (!list_empty(&n->request_list)) {
            nfs_flushd_enqueue(ino);
            if (before(n->next_scan, wake))
                wake = n->next_scan;
        }
        // Drops the reference taken when the inode was queued. A renewed enqueue has taken its own
        // by now, so the inode stays.
        iput(ino);
    }
    // At now = 1000, a wake time of 3000 gives a sleep of 2000 ticks, while 1040 gives the minimum
    // of 100.
    unsigned long delay = before(now + MIN_SLEEP, wake) ? wake - now : MIN_SLEEP;
    task->action = nfs_flushd;
    // Clears the signal, so that an ordinary timeout does not flush everything again.
    task->status = 0;
    task->timeout = u32(delay);
    cache->runat = now + delay;
    if (cache->nr_requests || cache->inodes) {
        nfs_dprintk(NFSDBG_WRITE, "NFS: %4d flushd back to sleep\n", task->task_id);
        rpc_sleep_on(&nfs_flushd_queue, task, nullptr, nullptr);
    } else {
        // With no work left the task ends: no further action is set, and the empty slot lets
        // nfs_flushd_start create a new daemon.
        cache->task = nullptr;
        task->action = nullptr;
    }
}

} // namespace

extern "C" {

int nfs_reqlist_init(nfs_server* server)
{
    nfs_dprintk(NFSDBG_WRITE, "NFS: writecache_init\n");
    // Calling this again for a mount that has its list is harmless.
    if (server->reqlist)
        return 0;
    auto* cache = static_cast<nfs_reqlist*>(kmalloc(sizeof(nfs_reqlist), ALLOC_KERNEL));
    if (!cache)
        return -ENOMEM;
    memset(cache, 0, sizeof *cache);
    init_waitqueue_head(&cache->request_wait);
    server->reqlist = cache;
    return 0;
}

void nfs_reqlist_exit(nfs_server* server)
{
    nfs_reqlist* cache = server->reqlist;
    if (!cache)
        return;
    nfs_dprintk(NFSDBG_WRITE, "NFS: reqlist_exit (ptr %p rpc %p)\n", (void*)cache, (void*)cache->task);
    // Repeats until neither a daemon nor a queued inode is left. Inodes without a daemon get a new
    // one to flush them; the list itself is freed separately by nfs_reqlist_free.
    for (;;) {
        if (cache->task) {
            cache->task->status = -ENOMEM;
            rpc_wake_up_task(cache->task);
        } else if (!cache->inodes) {
            return;
        } else {
            nfs_flushd_start(server);
        }
        // The timeout makes the loop look again after 100 ticks even if no wakeup arrives.
        interruptible_sleep_on_timeout(&cache->request_wait, 100);
    }
}

void nfs_reqlist_free(nfs_server* server)
{
    kfree(server->reqlist);
    server->reqlist = nullptr;
}

int nfs_flushd_start(nfs_server* server)
{
    nfs_reqlist* cache = server->reqlist;
    if (cache->task)
        return 0;
    rpc_task* task = rpc_new_task(server->client, nullptr, RPC_TASK_ASYNC);
    if (!task)
        return -ENOMEM;
    task->call_data = server;
    // Recorded before rpc_execute, since the task may run, and even end, within that call.
    cache->task = task;
    cache->runat = jiffies;
    cache->auth = server->client->auth;
    task->action = nfs_flushd;
    task->exit = nfs_flushd_exit;
    rpc_execute(task);
    return 0;
}

void nfs_flushd_schedule(inode* ino, unsigned long timeout)
{
    nfs_server* server = NFS_SERVER(ino);
    nfs_reqlist* cache = server->reqlist;
    nfs_i* n = NFS_I(ino);
    // The timeout is an absolute time, and a scan can only be moved earlier here; 0 means that
    // none is set.
    if (!n->next_scan || before(timeout, n->next_scan))
        n->next_scan = timeout;
    unsigned long wanted = n->next_scan;
    // The daemon is not woken for less than the minimum sleep. If the request is due in 20 ticks
    // and the daemon runs in 50, wanted becomes 100 and the sleep goes on.
    if (before(wanted, jiffies + MIN_SLEEP))
        wanted = jiffies + MIN_SLEEP;
    // Queued before the daemon starts, because a pass that finds neither requests nor inodes ends
    // the task.
    nfs_flushd_enqueue(ino);
    if (!cache->task)
        nfs_flushd_start(server);
    else if (before(wanted, cache->runat))
        rpc_wake_up_task(cache->task);
}

void nfs_flushd_enqueue(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    if (n->flags & NFS_INO_FLUSH)
        return;
    nfs_reqlist* cache = NFS_SERVER(ino)->reqlist;
    inode** tail = &cache->inodes;
    while (*tail)
        tail = &NFS_I(*tail)->flush_next;
    *tail = ino;
    n->flags |= NFS_INO_FLUSH;
    n->flush_next = nullptr;
    // The list holds its own reference; nfs_flushd or nfs_flushd_dequeue gives it back.
    igrab(ino);
}

void nfs_flushd_dequeue(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    nfs_reqlist* cache = NFS_SERVER(ino)->reqlist;
    if (!(n->flags & NFS_INO_FLUSH) || !cache->inodes)
        return;
    // An inode that a running pass has already detached is not on this list and is left to that
    // pass.
    for (inode** q = &cache->inodes; *q; q = &NFS_I(*q)->flush_next) {
        if (*q == ino) {
            *q = n->flush_next;
            n->flush_next = nullptr;
            n->flags &= ~NFS_INO_FLUSH;
            // Comes last, as the inode may be freed with this reference.
            iput(ino);
            return;
        }
    }
}

void nfs_wake_flushd(void)
{
    rpc_wake_up_status(&nfs_flushd_queue, -ENOMEM);
}
}
