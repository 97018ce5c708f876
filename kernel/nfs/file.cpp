// NFS regular files: reads, writes and mappings through the page cache
// after an attribute revalidation; pages filled by READ calls, one
// asynchronous READ of the whole page through rpciod when the mount and
// the transport allow it; writes kept as write-back requests (write.cpp)
// until a flush, the limits or the flush daemon send them; file locks
// handed to the lock manager or kept local.
#include <abi/errno.h>
#include <abi/stat.h>
#include <asm/page.h>
#include <tamro/generic_file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/nfs_fs.h>
#include <tamro/nfs_write.h>
#include <tamro/pagemap.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

namespace {

// Everything an asynchronous READ refers to until its reply is in. It cannot live on the stack, as
// nfs_readpage_async returns before then; nfs_read_done frees it.
struct nfs_async_read {
    inode* ino;
    page* pg;
    nfs_readargs args;
    nfs_readres res;
    nfs_fattr fattr;
};

// Counts of asynchronous READs, used for the debug message in nfs_read_done.
unsigned int reads_ok, reads_failed;

// Goes to the server only when the cached attributes have grown stale; returns 0 or a negative
// error.
int revalidate_file(filp* file)
{
    dentry* d = file->f_dentry;
    if (nfs_attrs_fresh(d->d_inode))
        return 0;
    return nfs_revalidate_inode(NFS_SERVER(d->d_inode), d);
}

ssize_t nfs_file_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    dentry* d = file->f_dentry;
    nfs_dprintk(NFSDBG_VFS, "nfs: read(%s/%s, %lu@%lu)\n", (const char*)d->d_parent->d_name.name,
                (const char*)d->d_name.name, (unsigned long)count, (unsigned long)*ppos);
    // The check comes before the page cache is read, so a change made by another client is noticed
    // before cached pages are handed out.
    int error = revalidate_file(file);
    return error ? error : generic_file_read(file, buf, count, ppos);
}

ssize_t nfs_file_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    dentry* d = file->f_dentry;
    nfs_dprintk(NFSDBG_VFS, "nfs: write(%s/%s(%ld), %lu@%lu)\n", (const char*)d->d_parent->d_name.name,
                (const char*)d->d_name.name, d->d_inode->i_ino, (unsigned long)count, (unsigned long)*ppos);
    int error = revalidate_file(file);
    if (error)
        return error;
    // A write of no bytes still reports a failed revalidation, but does not reach the page cache.
    return count ? generic_file_write(file, buf, count, ppos) : 0;
}

int nfs_file_mmap(filp* file, vm_area_struct* area)
{
    dentry* d = file->f_dentry;
    nfs_dprintk(NFSDBG_VFS, "nfs: mmap(%s/%s)\n", (const char*)d->d_parent->d_name.name,
                (const char*)d->d_name.name);
    // Attributes are checked when the mapping is made; later faults do not pass through here.
    int error = revalidate_file(file);
    return error ? error : generic_file_mmap(file, area);
}

// The error of a failed WRITE of this file, reported once.
int flush_result(filp* file)
{
    inode* ino = file->f_dentry->d_inode;
    // The flush comes first, so that an error recorded for the file by a WRITE it sends can be
    // picked up below. If the flush itself fails, f_error is left for the next call.
    int status = nfs_flush_file(ino, file, 0, 0, 2);
    if (status < 0)
        return status;
    status = file->f_error;
    file->f_error = 0;
    return status;
}

int nfs_file_flush(filp* file)
{
    inode* ino = file->f_dentry->d_inode;
    nfs_dprintk(NFSDBG_VFS, "nfs: flush(%x/%ld)\n", ino->i_dev, ino->i_ino);
    return flush_result(file);
}

int nfs_fsync(filp* file, dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "nfs: fsync(%x/%ld)\n", d->d_inode->i_dev, d->d_inode->i_ino);
    return flush_result(file);
}

int nfs_lock(filp* file, int cmd, file_lock* fl)
{
    inode* ino = file->f_dentry ? file->f_dentry->d_inode : nullptr;
    if (!ino)
        return -EINVAL;
    nfs_dprintk(NFSDBG_FILE, "NFS: nfs_lock(f=%4x/%ld, t=%x, fl=%x, r=%ld:%ld)\n", ino->i_dev, ino->i_ino,
                fl->fl_type, fl->fl_flags, fl->fl_start, fl->fl_end);
    // Set-group-ID without group execute marks a file for mandatory locking, which is refused
    // here: mode 02644 gets -ENOLCK, mode 02755 passes.
    if ((ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)
        return -ENOLCK;
    int status = 0;
    if (NFS_SERVER(ino)->flags & NFS_MOUNT_NONLM) {
        // the caller tests against its local lock list
        status = cmd == F_GETLK ? 1 : 0;
    } else {
        if (!fl->fl_owner || (fl->fl_flags & (FL_POSIX | 0x10)) != FL_POSIX)
            return -ENOLCK;
        // Data written under a lock must be on the server before the lock can pass to another
        // client, so pending writes go out before the lock manager is called.
        status = nfs_flush_file(ino, nullptr, 0, 0, 2);
        if (status < 0)
            return status;
        status = nlmclnt_proc(ino, cmd, fl);
        if (status < 0)
            return status;
    }
    // Another client may have changed the file before the lock was granted. With its attributes
    // dropped, the next access asks the server instead of relying on the cache.
    nfs_zap_attrs(ino);
    NFS_I(ino)->cached_mtime = 0;
    return status;
}

// The page is unlocked while the reference still holds it; after the put it may be gone.
void finish_page(page* p)
{
    unlock_page(p);
    put_page(p);
}

// Runs when the asynchronous READ ends, with the byte count or a negative error in the task's
// status. In both cases the page is unlocked, and the reference taken by nfs_readpage is dropped.
void nfs_read_done(rpc_task* task)
{
    nfs_async_read* req = static_cast<nfs_async_read*>(task->call_data);
    page* p = req->pg;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d received callback for page %lx, result %d\n", task->task_id,
                (unsigned long)page_address(p), task->status);
    if (task->status < 0) {
        page_set_flag(p, PG_error);
        reads_failed++;
    } else {
        unsigned int count = unsigned(task->status);
        // A short read means the file ends inside the page. With a page of 4096 bytes and 1000
        // received, bytes 1000 to 4095 are cleared, so no old memory shows through a mapping.
        if (count < PAGE_SIZE)
            memset((char*)page_address(p) + count, 0, PAGE_SIZE - count);
        nfs_refresh_inode(req->ino, &req->fattr);
        // Set after the tail is cleared and before the page is unlocked, so that those waiting for
        // the lock find complete data.
        page_set_flag(p, PG_uptodate);
        reads_ok++;
    }
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %d successful reads, %d failures\n", reads_ok, reads_failed);
    finish_page(p);
    // The task goes first, because its arguments and results lie inside req.
    rpc_release_task(task);
    rpc_free(req);
}

// 0 when the READ went to rpciod (which then owns the page's reference
// and lock), else -1 to read synchronously.
int nfs_readpage_async(dentry* d, inode* ino, page* p)
{
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_readpage_async(%p)\n", p);
    rpc_clnt* clnt = NFS_SERVER(ino)->client;
    rpc_xprt* xprt = clnt->xprt;
    // The transport's congestion window is full, so another asynchronous call would just queue up;
    // the caller reads synchronously instead.
    if (xprt->cong >= xprt->cwnd) {
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: deferring async READ request.\n");
        return -1;
    }
    auto* req = static_cast<nfs_async_read*>(rpc_allocate(RPC_TASK_ASYNC, sizeof(nfs_async_read)));
    if (!req) {
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: deferring async READ request.\n");
        return -1;
    }
    req->ino = ino;
    req->pg = p;
    req->args = {NFS_FH(d), u32(p->index << PAGE_SHIFT), PAGE_SIZE, page_address(p)};
    req->res = {&req->fattr, PAGE_SIZE};
    rpc_message msg = {NFSPROC_READ, &req->args, &req->res, nullptr};
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: executing async READ request.\n");
    if (rpc_call_async(clnt, &msg, RPC_TASK_ASYNC, nfs_read_done, req) < 0) {
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: failed to enqueue async READ request.\n");
        // The callback will not run, so the request is freed here. The page is still locked and
        // referenced, as the synchronous path expects it.
        rpc_free(req);
        return -1;
    }
    return 0;
}

// Reads the page in pieces of at most rsize and returns 0 or a negative error. It unlocks the page
// in either case but leaves the reference to nfs_readpage.
int nfs_readpage_sync(dentry* d, inode* ino, page* p)
{
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_readpage_sync(%p)\n", p);
    nfs_server* server = NFS_SERVER(ino);
    unsigned long offset = p->index << PAGE_SHIFT;
    char* buffer = (char*)page_address(p);
    unsigned int left = PAGE_SIZE, rsize = server->rsize;
    nfs_fattr fattr;
    bool got_attrs = false;
    int result;
    for (;;) {
        // With rsize 1024 and a page of 4096 bytes this takes four calls, the last one limited by
        // what is left.
        unsigned int chunk = rsize > left ? left : rsize;
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_proc_read(%s, (%s/%s), %ld, %d, %p)\n", server->hostname,
                    (const char*)d->d_parent->d_name.name, (const char*)d->d_name.name, (long)offset, chunk,
                    buffer);
        nfs_readargs args = {NFS_FH(d), u32(offset), chunk, buffer};
        nfs_readres res = {&fattr, chunk};
        rpc_message msg = {NFSPROC_READ, &args, &res, nullptr};
        result = rpc_call_sync(server->client, &msg, 0);
        if (result < 0) {
            if (result == -EISDIR)
                result = -EINVAL;
            break;
        }
        got_attrs = true;
        offset += result;
        buffer += result;
        left -= result;
        // A short reply is the end of the file, and a reply of 0 bytes counts as short, so the
        // loop cannot spin. If the second of those calls brings 300 bytes, the remaining 4096 -
        // 1324 = 2772 are cleared.
        if (unsigned(result) < chunk || !left) {
            memset(buffer, 0, left);
            page_set_flag(p, PG_uptodate);
            result = 0;
            break;
        }
    }
    unlock_page(p);
    // The attributes are those of the last reply; after an error they are not used.
    if (got_attrs && result >= 0)
        nfs_refresh_inode(ino, &fattr);
    return result;
}

} // namespace

file_operations nfs_file_operations = {
    nullptr,        nfs_file_read, nfs_file_write, nullptr, nullptr,  nullptr, nfs_file_mmap, nfs_open,
    nfs_file_flush, nfs_release,   nfs_fsync,      nullptr, nfs_lock, nullptr, nullptr,
};

inode_operations nfs_file_inode_operations = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,        nullptr,           nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nfs_revalidate, nfs_notify_change, nullptr,
};

address_space_operations nfs_file_aops = {nfs_writepage, nfs_readpage, nfs_prepare_write, nfs_commit_write,
                                          nullptr};

extern "C" {

// NFS keeps no open state on the server, so there is nothing to send. Directories use the same
// pair of functions.
int nfs_open(inode*, filp*)
{
    return 0;
}

int nfs_release(inode*, filp*)
{
    return 0;
}

int nfs_readpage(dentry* d, page* p)
{
    inode* ino = d->d_inode;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_readpage (%p %ld@%lu)\n", p, PAGE_SIZE, p->index);
    // This reference keeps the page alive during the I/O. Whoever ends the read drops it:
    // nfs_read_done, or one of the two exits below.
    get_page(p);
    // Writes still waiting for this page have to reach the server first, or the READ would bring
    // older data and cover them.
    int error = nfs_flush_file(ino, nullptr, p->index << PAGE_SHIFT, PAGE_SIZE, 0x6);
    if (error < 0) {
        finish_page(p);
        return error;
    }
    // The asynchronous way needs the whole page in one READ, so rsize must cover it. A page
    // already marked with an error is retried synchronously, so its result goes straight to the
    // caller.
    if (!(p->flags & (1UL << PG_error)) && NFS_SERVER(ino)->rsize >= PAGE_SIZE &&
        nfs_readpage_async(d, ino, p) == 0)
        return 0;
    error = nfs_readpage_sync(d, ino, p);
    // nfs_readpage_sync has already unlocked the page, so finish_page would be wrong here.
    put_page(p);
    return error;
}
}
