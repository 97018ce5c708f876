// NFS write-back: each written page range becomes a request on its inode's
// dirty list; requests of consecutive pages of one file are gathered into
// WRITE calls of up to wsize bytes, sent through rpciod when the file is
// flushed, when too many requests pile up or when the flush daemon finds
// them due. The data segments point into the page cache: nothing is copied.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/page.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/mm.h>
#include <tamro/nfs_fs.h>
#include <tamro/nfs_write.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/sunrpc/auth.h>
#include <tamro/sunrpc/clnt.h>

// Carries written pages from nfs_updatepage to the server as nfs_page requests. nfs_request_update
// makes or extends a request, which stays on the inode's request list until its write is done and
// on the dirty list until a flush takes it. nfs_flush_file and nfs_flush_due lock requests with
// PG_BUSY and collect them on a private list; nfs_send_list cuts that into runs for nfs_flush_one,
// and nfs_writeback_done drops them. Reference counts keep requests alive while a step sleeps.
// nfs_writepage, and mounts whose wsize is below a page, write synchronously without requests.
#define NFSDBG_WRITE 0x0100
// The lock bit in wb_flags: its holder may move the request between lists or change its range,
// while others wait in nfs_request_wait.
#define PG_BUSY 0x1

// Counts the live requests of all mounts together, so the soft and hard limits hold for the whole
// client and not for each server.
unsigned int nfs_request_total;

namespace {

kmem_cache* nfs_page_cachep;
kmem_cache* nfs_wdata_cachep;
// Time in jiffies of the last short-write warning; 0 means none has been printed yet.
unsigned long nfs_short_write_time;

struct nfs_write_data {
    rpc_task task;
    // Borrowed from the first request, like cred: the references held by the requests on pages
    // keep both alive during the call.
    filp* file;
    rpc_cred* cred;
    nfs_writeargs args;
    nfs_writeres res;
    nfs_fattr fattr;
    u32 verf[3];
    list_head pages;
};

inline nfs_page* req_of_hash(list_head* l)
{
    return list_entry(l, nfs_page, wb_hash);
}

inline nfs_page* req_of_list(list_head* l)
{
    return list_entry(l, nfs_page, wb_list);
}

inline inode* req_inode(nfs_page* req)
{
    return req->wb_file->f_dentry->d_inode;
}

inline unsigned long req_index(nfs_page* req)
{
    return req->wb_page->index;
}

// A counter must be zero exactly when its list is empty, so this is run after both have been
// updated. A mismatch is logged, not corrected.
void check_counts(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    if ((n->npages == 0) != list_empty(&n->request_list))
        printk("<3>NFS: desynchronized value of nfs_i.npages.\n");
    if ((n->ndirty == 0) != list_empty(&n->dirty_list))
        printk("<3>NFS: desynchronized value of nfs_i.ndirty.\n");
}

void unlock_request(nfs_page* req)
{
    if (!(req->wb_flags & PG_BUSY))
        printk("<3>NFS: Invalid unlock attempted\n");
    req->wb_flags &= ~PG_BUSY;
    // Woken waiters test the bit again, so it has to be cleared before this.
    wake_up(&req->wb_wait);
}

// Takes the request off its inode's request list (the list's reference).
void unhash_request(nfs_page* req)
{
    inode* ino = req_inode(req);
    nfs_i* n = NFS_I(ino);
    if (!(req->wb_flags & PG_BUSY))
        printk("<3>NFS: unlocked request attempted unhashed!\n");
    // A request already off the list has given up that reference, so a second call must not reach
    // the put below.
    if (list_empty(&req->wb_hash))
        return;
    list_del_init(&req->wb_hash);
    if (n->npages)
        n->npages--;
    if (list_empty(&n->request_list))
        nfs_flushd_dequeue(ino);
    check_counts(ino);
    nfs_request_put(req);
}

// Leaves ndirty alone: collect, which takes requests off the dirty list, lowers the count itself
// for the whole batch.
void list_remove(nfs_page* req)
{
    if (!req->wb_list_head)
        return;
    if (!(req->wb_flags & PG_BUSY))
        printk("<3>NFS: unlocked request attempted removed from list!\n");
    list_del_init(&req->wb_list);
    req->wb_list_head = nullptr;
}

// Inserted so that the list stays sorted by page index.
void list_insert_sorted(nfs_page* req, list_head* head)
{
    if (req->wb_list_head)
        printk("<3>NFS: Add to list failed!\n");
    if (list_empty(&req->wb_hash))
        printk("<3>NFS: Unhashed request attempted added to a list!\n");
    if (!(req->wb_flags & PG_BUSY))
        printk("<3>NFS: unlocked request attempted added to list!\n");
    // The search starts at the tail, so requests arriving in rising page order are placed at once.
    // With pages 2, 5 and 9 listed, page 6 passes 9 and goes in after 5.
    list_head* pos = head->prev;
    while (pos != head && req_index(req_of_list(pos)) > req_index(req))
        pos = pos->prev;
    list_add(&req->wb_list, pos);
    req->wb_list_head = head;
}

// The request must be locked, hashed and on no other list, which list_insert_sorted checks.
void mark_request_dirty(nfs_page* req)
{
    inode* ino = req_inode(req);
    list_insert_sorted(req, &NFS_I(ino)->dirty_list);
    NFS_I(ino)->ndirty++;
    check_counts(ino);
    nfs_flushd_schedule(ino, req->wb_timeout);
}

// True when a POSIX write lock owned by the current process's file table covers the whole range;
// nfs_create_request then gives the request a later due time.
bool nfs_region_locked(inode* ino, nfs_page* req)
{
    if (NFS_SERVER(ino)->flags & NFS_MOUNT_NONLM)
        return false;
    long start = long(req_index(req) << PAGE_SHIFT) + long(req->wb_offset);
    // Lock ends are compared as inclusive, hence the minus one: 100 bytes at the start of page 2,
    // with 4096-byte pages, span 8192 to 8291.
    long end = start + long(req->wb_bytes) - 1;
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (fl->fl_owner == current->files && (fl->fl_flags & FL_POSIX) && fl->fl_type == F_WRLCK &&
            fl->fl_start <= start && fl->fl_end >= end)
            return true;
    }
    return false;
}

// The returned request carries a new reference that the caller has to put; null means the page has
// no request.
nfs_page* find_request(inode* ino, unsigned long index)
{
    nfs_i* n = NFS_I(ino);
    for (list_head* l = n->request_list.next; l != &n->request_list; l = l->next) {
        nfs_page* req = req_of_hash(l);
        if (req_index(req) == index) {
            req->wb_count++;
            return req;
        }
    }
    return nullptr;
}

// Puts the requests still on a private list back on their dirty lists.
void requeue_list(list_head* head)
{
    // Undoes collect: mark_request_dirty wants the lock still held, so unlocking follows it, and
    // the put gives back the reference collect took.
    while (!list_empty(head)) {
        nfs_page* req = req_of_list(head->next);
        list_remove(req);
        mark_request_dirty(req);
        unlock_request(req);
        nfs_request_put(req);
    }
}

void nfs_writeback_done(rpc_task* task);

void nfs_write_release(nfs_write_data* data)
{
    // The task lies inside data, so it is released before the memory is freed.
    rpc_release_task(&data->task);
    kmem_cache_free(nfs_wdata_cachep, data);
}

// Moves one run of requests from a sorted list onto another: one file,
// consecutive pages, every page but the last ending at the page's end.
int nfs_coalesce(list_head* from, list_head* to, unsigned int max)
{
    nfs_page* prev = nullptr;
    unsigned int n = 0;
    // The first request is taken without a test, so a non-empty list always shrinks when max is at
    // least 1; the loop in nfs_send_list relies on that.
    while (!list_empty(from) && n < max) {
        nfs_page* req = req_of_list(from->next);
        // One WRITE covers contiguous bytes, so a follower must start at offset 0 of the next
        // page. The second half of page 3, all of page 4 and the first 100 bytes of page 5 form
        // one run; page 6 starts another.
        if (prev && (req->wb_file != prev->wb_file || req_index(req) != req_index(prev) + 1 || req->wb_offset))
            break;
        list_del_init(&req->wb_list);
        list_add_tail(&req->wb_list, to);
        req->wb_list_head = to;
        n++;
        prev = req;
        if (req->wb_offset + req->wb_bytes != PAGE_SIZE)
            break;
    }
    return int(n);
}

// Sends the run on head, which must not be empty, as one WRITE. Without memory the requests go
// back to the dirty list. A return of 0 says only that the call was issued; a write error shows up
// in the file's f_error.
int nfs_flush_one(list_head* head, inode* ino, int how)
{
    nfs_server* server = NFS_SERVER(ino);
    auto* data = static_cast<nfs_write_data*>(kmem_cache_alloc(nfs_wdata_cachep, ALLOC_KERNEL));
    if (!data) {
        requeue_list(head);
        return -ENOMEM;
    }
    memset(data, 0, sizeof *data);
    list_init(&data->pages);
    unsigned int count = 0, nriov = 0;
    nfs_page* first = req_of_list(head->next);
    // head is on the caller's stack, so the requests move to a list that lives as long as the call
    // does.
    while (!list_empty(head)) {
        nfs_page* req = req_of_list(head->next);
        list_del_init(&req->wb_list);
        list_add_tail(&req->wb_list, &data->pages);
        req->wb_list_head = &data->pages;
        data->args.iov[nriov++] = {(char*)page_address(req->wb_page) + req->wb_offset, req->wb_bytes};
        count += req->wb_bytes;
    }
    data->file = first->wb_file;
    data->cred = first->wb_cred;
    data->args.fh = NFS_FH(first->wb_file->f_dentry);
    data->args.offset = u32((req_index(first) << PAGE_SHIFT) + first->wb_offset);
    data->args.count = count;
    data->args.nriov = nriov;
    data->args.how = !(how & FLUSH_STABLE) ? 0 : list_empty(&NFS_I(ino)->commit_list) ? 2 : 1;
    data->res.count = count;
    data->res.fattr = &data->fattr;
    data->res.verf = &data->verf[0];

    rpc_clnt* clnt = server->client;
    // With FLUSH_SYNC the call runs to its end inside rpc_execute; otherwise it goes on
    // asynchronously.
    rpc_init_task(&data->task, clnt, nfs_writeback_done, (how & FLUSH_SYNC) ? 0 : RPC_TASK_ASYNC);
    data->task.call_data = data;
    rpc_message msg = {NFSPROC_WRITE, &data->args, &data->res, data->cred};
    signal_set oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    rpc_call_setup(&data->task, &msg, 0);
    nfs_dprintk(NFSDBG_WRITE, "NFS: %4d initiated write call (req %s/%s count %d nriov %d)\n",
                data->task.task_id, (const char*)data->file->f_dentry->d_parent->d_name.name,
                (const char*)data->file->f_dentry->d_name.name, count, nriov);
    // The callback frees data, possibly before this returns, so data must not be touched
    // afterwards.
    rpc_execute(&data->task);
    rpc_clnt_sigunmask(clnt, &oldset);
    return 0;
}

// Ends the call for success and failure alike: each request loses its place on the request list,
// its lock and the reference taken by collect. A failed write is not queued again; its error stays
// in f_error, where nfs_updatepage looks for it under O_SYNC.
void nfs_writeback_done(rpc_task* task)
{
    auto* data = static_cast<nfs_write_data*>(task->call_data);
    nfs_dprintk(NFSDBG_WRITE, "NFS: %4d nfs_writeback_done (status %d)\n", task->task_id, task->status);
    // A reply covering fewer bytes than were sent fails the whole run with -EIO. The warning
    // appears at most once in 30000 jiffies.
    if (data->res.count < data->args.count && task->status >= 0) {
        if (jiffies - nfs_short_write_time > 30000 || !nfs_short_write_time) {
            printk("<4>NFS: Server wrote less than requested.\n");
            nfs_short_write_time = jiffies;
        }
        task->status = -EIO;
    }
    inode* ino = data->file->f_dentry->d_inode;
    // Done before the loop, because the puts there may release the file through which the inode
    // was reached.
    if (task->status >= 0)
        nfs_refresh_inode(ino, &data->fattr);
    while (!list_empty(&data->pages)) {
        nfs_page* req = req_of_list(data->pages.next);
        list_remove(req);
        if (task->status < 0) {
            req->wb_file->f_error = task->status;
            nfs_dprintk(NFSDBG_WRITE, "NFS: write (%s/%s %d@%Ld), error = %d\n",
                        (const char*)req->wb_file->f_dentry->d_parent->d_name.name,
                        (const char*)req->wb_file->f_dentry->d_name.name, req->wb_bytes,
                        (long long)(req_index(req) << PAGE_SHIFT) + req->wb_offset, task->status);
        }
        // unhash_request wants the lock held, so unlocking comes second. The last put frees the
        // request unless someone else, such as a waiter, still holds a reference.
        unhash_request(req);
        unlock_request(req);
        nfs_request_put(req);
    }
    nfs_write_release(data);
}

// Returns an unlocked request on no list, with one reference for the caller and its own references
// on the page, file and credential. It may sleep, so the caller has to search again for a request
// of the same page. Null comes back only after a signal on an interruptible mount.
nfs_page* nfs_create_request(inode* ino, filp* file, page* pg, unsigned int offset, unsigned int count)
{
    nfs_server* server = NFS_SERVER(ino);
    nfs_reqlist* cache = server->reqlist;
    nfs_page* req = nullptr;
    for (;;) {
        // At the soft limit the caller flushes its own file and, if that is not enough, wakes the
        // flush daemon, but it may still go on. Only the hard limit or a failed allocation makes
        // it sleep below.
        if (nfs_request_total >= NFS_REQUEST_SOFT) {
            nfs_flush_file(ino, file, 0, 0, FLUSH_WAIT);
            if (nfs_request_total >= NFS_REQUEST_SOFT) {
                nfs_dprintk(NFSDBG_WRITE, "NFS:      hit soft limit (%d requests)\n", nfs_request_total);
                if (!cache->task)
                    nfs_flushd_start(server);
                nfs_wake_flushd();
            }
        }
        if (nfs_request_total < NFS_REQUEST_HARD) {
            req = static_cast<nfs_page*>(kmem_cache_alloc(nfs_page_cachep, ALLOC_KERNEL));
            if (req)
                break;
        }
        nfs_dprintk(NFSDBG_WRITE, "NFS:      create_request sleeping (total %d pid %d)\n", nfs_request_total,
                    current->pid);
        // The timeout matters because the total spans all mounts while nfs_request_put wakes only
        // its own server's queue: room made by another mount is noticed when the 100 jiffies run
        // out.
        if (server->client->flags & RPC_CLNT_INTR) {
            interruptible_sleep_on_timeout(&cache->request_wait, 100);
            if (signal_pending(current))
                return nullptr;
        } else {
            sleep_on_timeout(&cache->request_wait, 100);
        }
        nfs_dprintk(NFSDBG_WRITE, "NFS:      create_request waking up (tot %d pid %d)\n", nfs_request_total,
                    current->pid);
    }
    memset(req, 0, sizeof *req);
    list_init(&req->wb_hash);
    list_init(&req->wb_list);
    init_waitqueue_head(&req->wb_wait);
    req->wb_page = pg;
    get_page(pg);
    req->wb_offset = offset;
    req->wb_bytes = count;
    req->wb_file = file;
    file->f_count++;
    req->wb_cred = rpcauth_lookupcred(server->client->auth, 0);
    req->wb_count = 1;
    // Comes after the page, offset and length are set, since nfs_region_locked reads them. A range
    // under the writer's own lock falls due after 6000 jiffies, others after 500.
    req->wb_timeout = jiffies + (nfs_region_locked(ino, req) ? 6000 : 500);
    nfs_request_total++;
    cache->nr_requests++;
    return req;
}

// Records a range written to a page: extends the page's request or makes
// one. -EBUSY when the page's request cannot take the range.
nfs_page* nfs_request_update(filp* file, page* pg, unsigned int offset, unsigned int bytes, int* error)
{
    inode* ino = file->f_dentry->d_inode;
    nfs_i* n = NFS_I(ino);
    unsigned int end = offset + bytes;
    nfs_page* fresh = nullptr;
    nfs_page* req;
    // Waiting and creating can sleep, and another process may add or finish a request for this
    // page meanwhile, so each round searches anew. A fresh request is used only if that search
    // finds none; otherwise it is put, which frees it.
    for (;;) {
        req = find_request(ino, pg->index);
        if (req) {
            if (!(req->wb_flags & PG_BUSY)) {
                req->wb_flags |= PG_BUSY;
                req->wb_count++;
                if (fresh)
                    nfs_request_put(fresh);
                break;
            }
            int status = nfs_request_wait(req);
            nfs_request_put(req);
            if (status < 0) {
                if (fresh)
                    nfs_request_put(fresh);
                *error = status;
                return nullptr;
            }
            continue;
        }
        if (fresh) {
            // Once hashed, the fresh request has three references: the creator's, the lock's and
            // the request list's. It then passes the test below, as its range is the one being
            // written.
            req = fresh;
            req->wb_flags |= PG_BUSY;
            req->wb_count++;
            if (list_empty(&req->wb_hash)) {
                list_add(&req->wb_hash, &n->request_list);
                n->npages++;
                req->wb_count++;
            }
            if (!req->wb_list_head)
                mark_request_dirty(req);
            break;
        }
        fresh = nfs_create_request(ino, file, pg, offset, bytes);
        if (!fresh) {
            *error = -ENOMEM;
            return nullptr;
        }
    }
    // The range may grow only while the request is on the dirty list, and only if old and new
    // bytes touch, as a gap would send bytes nobody wrote. A request of 200 bytes at offset 100
    // takes 50 more at 300 and becomes 250 bytes; a write at 400 gets -EBUSY.
    if (req->wb_file == file && req->wb_page == pg && req->wb_list_head == &n->dirty_list &&
        offset <= req->wb_offset + req->wb_bytes && req->wb_offset <= end) {
        unsigned int rend = req->wb_offset + req->wb_bytes;
        if (offset < req->wb_offset)
            req->wb_offset = offset;
        if (end > rend)
            rend = end;
        req->wb_bytes = rend - req->wb_offset;
        unlock_request(req);
        nfs_request_put(req); // the lock's reference; the caller keeps the other
        return req;
    }
    // Drops the lock's reference and the one from find_request, leaving the request itself
    // unchanged.
    unlock_request(req);
    nfs_request_put(req);
    nfs_request_put(req);
    *error = -EBUSY;
    return nullptr;
}

// Waits for the inode's requests being written; the number waited for.
int nfs_wait_requests(inode* ino, filp* file, unsigned long idx_start, unsigned long idx_end, bool all)
{
    nfs_i* n = NFS_I(ino);
    int waited = 0;
restart:
    for (list_head* l = n->request_list.next; l != &n->request_list; l = l->next) {
        nfs_page* req = req_of_hash(l);
        if (file && req->wb_file != file)
            continue;
        if (!all && (req_index(req) < idx_start || req_index(req) > idx_end))
            continue;
        if (!(req->wb_flags & PG_BUSY))
            continue;
        // The wait sleeps and the list may change meanwhile, so the walk starts over after it. The
        // extra reference keeps req valid until the put.
        req->wb_count++;
        int status = nfs_request_wait(req);
        nfs_request_put(req);
        if (status < 0)
            return status;
        waited++;
        goto restart;
    }
    return waited;
}

// Moves unlocked requests of the dirty list onto dst: those of the file and
// page range, or (due) those whose time has come.
int collect(inode* ino, list_head* dst, filp* file, unsigned long idx_start, unsigned long idx_end, bool all,
            bool due)
{
    nfs_i* n = NFS_I(ino);
    int taken = 0;
    list_head* l = n->dirty_list.next;
    while (l != &n->dirty_list) {
        nfs_page* req = req_of_list(l);
        l = l->next;
        if (req->wb_flags & PG_BUSY)
            continue;
        if (due) {
            // The signed difference keeps the comparison right when jiffies wraps. A request that
            // is not yet due pulls next_scan forward to its own time if that is earlier.
            if (long(req->wb_timeout - jiffies) > 0) {
                if (long(req->wb_timeout - n->next_scan) < 0)
                    n->next_scan = req->wb_timeout;
                continue;
            }
        } else {
            if (file && req->wb_file != file)
                continue;
            if (!all && (req_index(req) < idx_start || req_index(req) > idx_end))
                continue;
        }
        // The lock and this reference now go with the batch, until nfs_writeback_done or
        // requeue_list gives them back.
        req->wb_flags |= PG_BUSY;
        req->wb_count++;
        list_remove(req);
        list_insert_sorted(req, dst);
        taken++;
    }
    n->ndirty -= unsigned(taken);
    check_counts(ino);
    return taken;
}

// The range variant: the file's requests in the page range (all of them).
int nfs_collect_range(inode* ino, list_head* dst, filp* file, unsigned long idx_start, unsigned long idx_end,
                      bool all)
{
    return collect(ino, dst, file, idx_start, idx_end, all, false);
}

// The due variant: every request whose time has come.
int nfs_collect_due(inode* ino, list_head* dst)
{
    return collect(ino, dst, nullptr, 0, 0, true, true);
}

// Empties head run by run. When a run fails, nfs_flush_one has already requeued it and the rest is
// requeued here, so no request stays locked on a list of the caller's stack.
int nfs_send_list(list_head* head, int how, inode* ino)
{
    // Pages per WRITE: with 4096-byte pages a wsize of 8192 gives 2. The result is kept between 1
    // and NFS_WRITE_MAXIOV, since nfs_flush_one fills one segment for each page.
    unsigned int wpages = NFS_SERVER(ino)->wsize >> PAGE_SHIFT;
    if (!wpages)
        wpages = 1;
    if (wpages > NFS_WRITE_MAXIOV)
        wpages = NFS_WRITE_MAXIOV;
    int sent = 0;
    while (!list_empty(head)) {
        list_head one;
        list_init(&one);
        sent += nfs_coalesce(head, &one, wpages);
        int error = nfs_flush_one(&one, ino, how);
        if (error < 0) {
            requeue_list(head);
            return error;
        }
    }
    return sent;
}

// Returns the number of requests taken, 0 when none matched, by which nfs_flush_file knows that it
// is finished.
int nfs_flush_dirty_range(inode* ino, filp* file, unsigned long idx_start, unsigned long idx_end, bool all, int how)
{
    list_head head;
    list_init(&head);
    int taken = nfs_collect_range(ino, &head, file, idx_start, idx_end, all);
    if (!taken)
        return 0;
    int error = nfs_send_list(&head, how, ino);
    return error < 0 ? error : taken;
}

void nfs_write_pressure(filp* file)
{
    inode* ino = file->f_dentry->d_inode;
    unsigned int wpages = NFS_SERVER(ino)->wsize >> PAGE_SHIFT;
    // Eight full calls' worth of dirty requests, 16 at two pages a call, starts sending without
    // waiting. wpages is at least 1 here, because nfs_updatepage handles a smaller wsize before it
    // gets this far.
    if (NFS_I(ino)->ndirty >= 8 * wpages)
        nfs_flush_dirty_range(ino, file, 0, 0, true, 0);
    if (nfs_request_total > NFS_REQUEST_SOFT)
        nfs_flush_file(ino, file, 0, 0, FLUSH_WAIT);
}

// A page with a request of another file (or another page record) is written
// out before new data is accepted.
int nfs_flush_other_file(filp* file, page* pg)
{
    inode* ino = file->f_dentry->d_inode;
    nfs_page* req = find_request(ino, pg->index);
    if (!req)
        return 0;
    bool other = req->wb_file != file || req->wb_page != pg;
    nfs_request_put(req);
    if (!other)
        return 0;
    // The null file lets the flush take another file's request. The page's start and PAGE_SIZE
    // select this page alone, since (PAGE_SIZE - 1) >> PAGE_SHIFT adds 0.
    int status = nfs_flush_file(ino, nullptr, pg->index << PAGE_SHIFT, PAGE_SIZE, FLUSH_WAIT | FLUSH_STABLE);
    return status < 0 ? status : 0;
}

} // namespace

extern "C" {

// Frees the request with its last reference. By then it is expected to be unlocked and off both
// lists; a leftover link is reported and cut, because a list must not lead into freed memory.
void nfs_request_put(nfs_page* req)
{
    if (--req->wb_count)
        return;
    if (req->wb_list_head) {
        printk("<3>NFS: Request released while still on a list!\n");
        list_del_init(&req->wb_list);
        req->wb_list_head = nullptr;
    }
    // The inode is reached through wb_file, so it and the server are looked up before fput.
    inode* ino = req_inode(req);
    if (!list_empty(&req->wb_hash)) {
        printk("<3>NFS: Request released while still hashed!\n");
        list_del_init(&req->wb_hash);
        if (NFS_I(ino)->npages)
            NFS_I(ino)->npages--;
        if (list_empty(&NFS_I(ino)->request_list))
            nfs_flushd_dequeue(ino);
    }
    if (req->wb_flags & PG_BUSY)
        printk("<3>NFS: Request released while still locked!\n");
    nfs_server* server = NFS_SERVER(ino);
    if (req->wb_cred)
        rpcauth_releasecred(server->client->auth, req->wb_cred);
    fput(req->wb_file);
    put_page(req->wb_page);
    kmem_cache_free(nfs_page_cachep, req);
    nfs_request_total--;
    nfs_reqlist* cache = server->reqlist;
    if (cache) {
        cache->nr_requests--;
        // Lets a process sleeping in nfs_create_request try again.
        wake_up(&cache->request_wait);
    }
}

// Returns 0 once the request is unlocked, or -ERESTARTSYS when a signal arrives on an
// interruptible mount. Its own reference keeps the request readable after the writer has dropped
// the others.
int nfs_request_wait(nfs_page* req)
{
    if (!(req->wb_flags & PG_BUSY))
        return 0;
    rpc_clnt* clnt = NFS_SERVER(req_inode(req))->client;
    int status = 0;
    req->wb_count++;
    if (clnt->flags & RPC_CLNT_INTR) {
        signal_set oldset;
        rpc_clnt_sigmask(clnt, &oldset);
        while (req->wb_flags & PG_BUSY) {
            if (signal_pending(current)) {
                status = -ERESTARTSYS;
                break;
            }
            interruptible_sleep_on(&req->wb_wait);
        }
        rpc_clnt_sigunmask(clnt, &oldset);
    } else {
        while (req->wb_flags & PG_BUSY)
            sleep_on(&req->wb_wait);
    }
    nfs_request_put(req);
    return status;
}

// Repeats until a round finds nothing to do; a count of 0 means all pages and a null file means
// every file of the inode. With FLUSH_WAIT, locked requests are waited for first, then dirty ones
// are sent, and the next round waits for those. The result reports signals and lack of memory,
// while write errors are left in f_error.
int nfs_flush_file(inode* ino, filp* file, unsigned long start, unsigned int count, int how)
{
    if (!ino && file)
        ino = file->f_dentry->d_inode;
    if (!ino)
        return 0;
    bool all = count == 0;
    unsigned long idx_start = start >> PAGE_SHIFT;
    unsigned long idx_end = all ? ~0UL : idx_start + ((count - 1) >> PAGE_SHIFT);
    int n;
    do {
        n = 0;
        if (how & FLUSH_WAIT)
            n = nfs_wait_requests(ino, file, idx_start, idx_end, all);
        if (n == 0)
            n = nfs_flush_dirty_range(ino, file, idx_start, idx_end, all, how & ~FLUSH_WAIT);
    } while (n > 0);
    return n < 0 ? n : 0;
}

int nfs_flush_due(inode* ino, int how)
{
    list_head head;
    list_init(&head);
    int taken = nfs_collect_due(ino, &head);
    if (!taken)
        return 0;
    int error = nfs_send_list(&head, how, ino);
    return error < 0 ? error : taken;
}

// Writes straight from the page, each chunk finished before the next: 2500 bytes with a wsize of
// 1024 go out as 1024, 1024 and 452. An error is returned only if nothing was written before it;
// otherwise the bytes written are.
int nfs_writepage_sync(dentry* d, inode* ino, page* p, unsigned long offset, unsigned int count)
{
    nfs_server* server = NFS_SERVER(ino);
    loff_t pos = (loff_t(p->index) << PAGE_SHIFT) + offset;
    const char* buffer = (const char*)page_address(p) + offset;
    nfs_fattr fattr;
    int written = 0, result = 0;
    nfs_dprintk(NFSDBG_WRITE, "NFS:      nfs_writepage_sync(%s/%s %d@%lu/%ld)\n",
                (const char*)d->d_parent->d_name.name, (const char*)d->d_name.name, count, (unsigned long)offset,
                (long)pos);
    while (count) {
        unsigned int chunk = count < server->wsize ? count : server->wsize;
        result = nfs_proc_write(server, NFS_FH(d), 0, (unsigned long)pos, chunk, buffer, &fattr);
        if (result < 0) {
            page_clear_flag(p, PG_uptodate);
            break;
        }
        if (unsigned(result) != chunk)
            printk("NFS: short write, wsize=%u, result=%d\n", server->wsize, result);
        // Without this, a reply of zero bytes would repeat the same chunk forever.
        if (!result)
            break;
        buffer += result;
        pos += result;
        count -= result;
        written += result;
        if (pos > ino->i_size)
            ino->i_size = pos;
    }
    if (written) {
        // The local size can be ahead of the server's while other writes are still queued; raising
        // the size in the reply keeps nfs_refresh_inode from being given a smaller one.
        if (ino->i_size > loff_t(fattr.size))
            fattr.size = u32(ino->i_size);
        if (time_t(fattr.mtime) < ino->i_mtime)
            printk("nfs_writepage_sync: prior time??\n");
        if (fattr.fileid == ino->i_ino) {
            ino->i_mtime = fattr.mtime;
            nfs_refresh_inode(ino, &fattr);
        } else {
            printk("nfs_writepage_sync: inode %ld, got %u?\n", ino->i_ino, fattr.fileid);
        }
    }
    return written ? written : result;
}

int nfs_writepage(dentry* d, page* p)
{
    inode* ino = d->d_inode;
    unsigned long end_index = (unsigned long)(ino->i_size >> PAGE_SHIFT);
    unsigned int count = PAGE_SIZE;
    // The page holding the end of the file is sent only up to i_size. With 4096-byte pages and a
    // size of 10000, page 2 sends 1808 bytes and page 3 gives -EIO; with a size of 8192 page 2
    // holds no file data and fails too.
    if (p->index >= end_index) {
        count = unsigned(ino->i_size & (PAGE_SIZE - 1));
        if (p->index > end_index || !count)
            return -EIO;
    }
    int result = nfs_writepage_sync(d, ino, p, 0, count);
    return result == int(count) ? 0 : result;
}

int nfs_updatepage(filp* file, page* pg, unsigned int offset, unsigned int count)
{
    dentry* d = file->f_dentry;
    inode* ino = d->d_inode;
    nfs_dprintk(NFSDBG_WRITE, "NFS:      nfs_updatepage(%s/%s %d@%Ld)\n", (const char*)d->d_parent->d_name.name,
                (const char*)d->d_name.name, count, (long long)(pg->index << PAGE_SHIFT) + offset);
    // A request may need a WRITE as large as a page. With a smaller wsize the range is written at
    // once, and success returns a byte count instead of the 0 of the queued path.
    if (NFS_SERVER(ino)->wsize < PAGE_SIZE) {
        int written = nfs_writepage_sync(d, ino, pg, offset, count);
        if (written == int(PAGE_SIZE))
            page_set_flag(pg, PG_uptodate);
        return written;
    }
    nfs_page* req;
    int status = 0;
    // On -EBUSY the page's old request is written out and waited for, after which the next try can
    // make a new one.
    for (;;) {
        req = nfs_request_update(file, pg, offset, count, &status);
        if (req || status != -EBUSY)
            break;
        status = nfs_flush_file(ino, nullptr, pg->index << PAGE_SHIFT, PAGE_SIZE, FLUSH_WAIT | FLUSH_STABLE);
        if (status < 0)
            break;
    }
    if (!req) {
        page_clear_flag(pg, PG_uptodate);
        return status;
    }
    status = 0;
    // Only a request spanning the page from start to end shows that all its bytes are current;
    // after a partial write the flag stays as it was.
    if (req->wb_offset == 0 && req->wb_bytes == PAGE_SIZE)
        page_set_flag(pg, PG_uptodate);
    if (file->f_flags & O_SYNC) {
        status = nfs_flush_file(ino, file, (pg->index << PAGE_SHIFT) + offset, count, FLUSH_SYNC | FLUSH_STABLE);
        // nfs_writeback_done reports through f_error alone, so it is read after the flush and then
        // cleared, lest the same error be returned for a later write.
        if (status >= 0) {
            status = file->f_error;
        }
        file->f_error = 0;
    } else if (req->wb_offset == 0 && req->wb_bytes == PAGE_SIZE) {
        nfs_write_pressure(file);
    }
    nfs_request_put(req);
    if (status < 0)
        page_clear_flag(pg, PG_uptodate);
    nfs_dprintk(NFSDBG_WRITE, "NFS:      nfs_updatepage returns %d (isize %Ld)\n", status,
                (long long)ino->i_size);
    return status;
}

// The range arguments go unused, as nfs_flush_other_file works on the whole page.
int nfs_prepare_write(filp* file, page* pg, unsigned, unsigned)
{
    return nfs_flush_other_file(file, pg);
}

int nfs_commit_write(filp* file, page* pg, unsigned from, unsigned to)
{
    inode* ino = file->f_dentry->d_inode;
    int status = nfs_updatepage(file, pg, from, to - from);
    // to is exclusive, so end is the file size this write implies: 100 on page 2, with 4096-byte
    // pages, gives 8292. The size only grows, and not when nfs_updatepage failed.
    loff_t end = (loff_t(pg->index) << PAGE_SHIFT) + to;
    if (status >= 0 && end > ino->i_size)
        ino->i_size = end;
    return status;
}

// Has to succeed before the first write is queued, since nfs_create_request and nfs_flush_one
// allocate from these caches.
int nfs_write_caches_init(void)
{
    nfs_page_cachep = kmem_cache_create("nfs_page", sizeof(nfs_page), 0, 0x2000, nullptr, nullptr);
    if (!nfs_page_cachep)
        return -ENOMEM;
    nfs_wdata_cachep = kmem_cache_create("nfs_write_data", sizeof(nfs_write_data), 0, 0x2000, nullptr, nullptr);
    if (!nfs_wdata_cachep)
        return -ENOMEM;
    return 0;
}

// Meant for when no request or write call is left; a cache that cannot be destroyed is only
// reported.
void nfs_write_caches_destroy(void)
{
    if (kmem_cache_destroy(nfs_page_cachep))
        printk("<6>nfs_page: not all structures were freed\n");
    if (kmem_cache_destroy(nfs_wdata_cachep))
        printk("<6>nfs_write_data: not all structures were freed\n");
}
}
