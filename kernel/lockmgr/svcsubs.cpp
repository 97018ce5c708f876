// The lock manager's served files: one record per file handle that a
// remote client locks or shares, opened through the file service's hooks
// and kept while requests, blocked locks, shares or our own POSIX locks
// refer to it; and the walks that mark or drop what a host holds.
#include <tamro/devices.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/locks.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#define file_dprintk(...) RPC_DEBUG(nlm_debug, NLMDBG_SVCSUBS, __VA_ARGS__)

namespace {

nlm_served_file* nlm_files[NLM_FILE_NRHASH];

unsigned int file_hash(const nfs_fh* f)
{
    unsigned int sum = 0;
    for (unsigned char b : f->data)
        sum += b;
    return sum % NLM_FILE_NRHASH;
}

// The first six words of a handle, for the traces.
void fh_words(const nfs_fh* f, u32 w[6])
{
    memcpy(w, f->data, 6 * sizeof(u32));
}

inode* served_inode(nlm_served_file* file)
{
    return file->file.f_dentry->d_inode;
}

// Unlinks, closes and frees a record nothing refers to any more.
void nlm_delete_file(nlm_served_file* file)
{
    inode* ino = served_inode(file);
    file_dprintk("lockd: closing file %s/%ld\n", kdevname(ino->i_dev), (long)ino->i_ino);
    for (nlm_served_file** fp = &nlm_files[file->hash]; *fp; fp = &(*fp)->next) {
        if (*fp == file) {
            *fp = file->next;
            nlmsvc_ops->fclose(&file->file);
            kfree(file);
            return;
        }
    }
    printk("<4>lockd: attempt to release unknown file!\n");
}

// A record still used by anything: requests, blocks, shares or locks.
bool file_in_use(nlm_served_file* file)
{
    return file->count || file->blocks || file->shares || file->locks;
}

// Marks or frees the blocks, shares and locks of one file; non-zero when
// the walk must stop.
int nlm_inspect_file(nlm_host* host, nlm_served_file* file, int action)
{
    if (action == NLM_ACT_CHECK) {
        // Files that still have users are busy; so are those with blocks,
        // shares or locks of ours.
        if (file->count || file->blocks || file->shares)
            return 1;
    } else {
        if (nlmsvc_walk_blocks(host, file, action) || nlmsvc_walk_shares(host, file, action))
            return 1;
    }
    return nlm_walk_locks(host, file, action);
}

} // namespace

extern "C" {

semaphore nlm_file_sema = SEMAPHORE_INIT(nlm_file_sema, 1);

u32 nlm_file_lookup(svc_rqst* rqstp, nlm_served_file** result, nfs_fh* f)
{
    u32 w[6];
    fh_words(f, w);
    file_dprintk("lockd: nlm_file_lookup(%08x %08x %08x %08x %08x %08x)\n", w[0], w[1], w[2], w[3], w[4], w[5]);
    unsigned int hash = file_hash(f);
    down(&nlm_file_sema);
    nlm_served_file* file;
    for (file = nlm_files[hash]; file; file = file->next)
        if (!memcmp(&file->handle, f, sizeof *f))
            break;
    if (!file) {
        file_dprintk("lockd: creating file for (%08x %08x %08x %08x %08x %08x)\n", w[0], w[1], w[2], w[3], w[4],
                     w[5]);
        file = static_cast<nlm_served_file*>(kmalloc(sizeof *file, ALLOC_KERNEL));
        if (!file) {
            up(&nlm_file_sema);
            return nlm_denied_nolocks;
        }
        memset(file, 0, sizeof *file);
        memcpy(&file->handle, f, sizeof *f);
        file->hash = hash;
        sema_init(&file->sema, 1);
        if (u32 nfserr = nlmsvc_ops->fopen(rqstp, f, &file->file)) {
            file_dprintk("lockd: open failed (nfserr %d)\n", (int)rpc_ntohl(nfserr));
            kfree(file);
            up(&nlm_file_sema);
            return nlm_denied;
        }
        file->next = nlm_files[hash];
        nlm_files[hash] = file;
    }
    *result = file;
    file->count++;
    file_dprintk("lockd: found file %p (count %d)\n", (void*)file, file->count);
    up(&nlm_file_sema);
    return 0;
}

void nlm_release_file(nlm_served_file* file)
{
    down(&nlm_file_sema);
    if (--file->count == 0 && !file->blocks && !file->shares && !nlm_walk_locks(nullptr, file, NLM_ACT_CHECK))
        nlm_delete_file(file);
    up(&nlm_file_sema);
}

int nlm_walk_locks(nlm_host* host, nlm_served_file* file, int action)
{
    inode* ino = served_inode(file);
again:
    file->locks = 0;
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (!(fl->fl_flags & NLM_FL_LOCKMGR))
            continue;
        file->locks++;
        nlm_host* lockhost = reinterpret_cast<nlm_host*>(fl->fl_owner);
        if (action == NLM_ACT_MARK) {
            lockhost->flags |= NLM_HOST_IN_USE;
        } else if (action == NLM_ACT_CHECK) {
            return 1;
        } else if (action == NLM_ACT_UNLOCK) {
            if (host && lockhost != host)
                continue;
            file_lock lock;
            memset(&lock, 0, sizeof lock);
            init_waitqueue_head(&lock.fl_wait);
            lock.fl_owner = fl->fl_owner;
            lock.fl_pid = fl->fl_pid;
            lock.fl_flags = FL_POSIX;
            lock.fl_type = F_UNLCK;
            lock.fl_start = 0;
            lock.fl_end = OFFSET_MAX;
            if (posix_lock_file(&file->file, &lock, 0) < 0) {
                printk("lockd: unlock failure in %s:%d\n", __FILE__, __LINE__);
                return 1;
            }
            goto again;
        }
    }
    return 0;
}

int nlm_walk_files(nlm_host* host, int action)
{
    down(&nlm_file_sema);
    for (int i = 0; i < NLM_FILE_NRHASH; i++) {
        nlm_served_file** fp = &nlm_files[i];
        while (nlm_served_file* file = *fp) {
            // Traverse locks, blocks and shares of this file and update
            // file->locks.
            if (nlm_inspect_file(host, file, action)) {
                up(&nlm_file_sema);
                return 1;
            }
            if (!file_in_use(file)) {
                *fp = file->next;
                nlmsvc_ops->fclose(&file->file);
                kfree(file);
            } else {
                fp = &file->next;
            }
        }
    }
    up(&nlm_file_sema);
    return 0;
}

void nlmsvc_mark_resources(void)
{
    nlm_walk_files(nullptr, NLM_ACT_MARK);
}

void nlmsvc_free_host_resources(nlm_host* host)
{
    if (nlm_walk_files(host, NLM_ACT_UNLOCK))
        printk("<4>lockd: couldn't remove all locks held by %s", host->name);
}

void nlmsvc_invalidate_client(svc_client* clnt)
{
    if (nlm_host* host = nlm_lookup_host(clnt, nullptr, 0, 0)) {
        nlmsvc_free_host_resources(host);
        host->svc_client = nullptr;
        nlm_release_host(host);
    }
}

} // extern "C"
