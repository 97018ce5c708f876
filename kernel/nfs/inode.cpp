// NFS mounts, super blocks and inodes: the mount record becomes a super
// block with its own RPC transport and client; in-core inodes are matched
// to server files by (fsid, fileid) and keep the server's attributes for an
// adaptive time.
#include <abi/errno.h>
#include <abi/stat.h>
#include <tamro/bad_inode.h>
#include <tamro/devices.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/nfs_fs.h>
#include <tamro/nfs_write.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/timer.h>

namespace {

// A mount runs through nfs_read_super, which fills the nfs_server record in the super block, and
// nfs_put_super takes it apart again. Server attributes reach an inode through nfs_refresh_inode,
// whether they come from a new lookup (__nfs_fhget, nfs_fhget), a revalidation or a setattr. It
// compares them with the cached ones and either lengthens attr_timeout or calls nfs_purge_caches.
// nfs_revalidate contacts the server only once attr_time plus attr_timeout has passed, and the
// NFS_INO_REVALIDATING flag makes concurrent callers wait for one request. A zero i_mode marks an
// inode that nfs_setup_inode has yet to fill.
void nfs_read_inode(inode* ino);
void nfs_put_inode(inode* ino);
void nfs_delete_inode(inode* ino);
void nfs_put_super(super_block* sb);
int nfs_statfs(super_block* sb, statfs_record* buf);
void nfs_umount_begin(super_block* sb);

// The bounds are in jiffies, as nfs_read_super stored them. The choice hangs on i_mode, so the
// answer means little before nfs_setup_inode has set the type.
unsigned long attr_timeout_min(inode* ino)
{
    nfs_server* s = NFS_SERVER(ino);
    return S_ISDIR(ino->i_mode) ? s->acdirmin : s->acregmin;
}

unsigned long attr_timeout_max(inode* ino)
{
    nfs_server* s = NFS_SERVER(ino);
    return S_ISDIR(ino->i_mode) ? s->acdirmax : s->acregmax;
}

// NFS_SERVER and the block size are reached through i_sb, so the super block must be set before
// this runs; nfs_fhget does that by hand for its unhashed inodes.
void nfs_read_inode(inode* ino)
{
    ino->i_mode = 0;
    ino->i_rdev = 0;
    ino->i_blksize = ino->i_sb->s_blocksize;
    nfs_i* n = NFS_I(ino);
    n->fsid = n->fileid = 0;
    n->flags = 0;
    list_init(&n->dirty_list);
    list_init(&n->commit_list);
    list_init(&n->request_list);
    n->ndirty = n->ncommit = n->npages = 0;
    n->flush_next = nullptr;
    n->next_scan = 0;
    n->cookie_chain = nullptr;
    n->eof_cookie = 0;
    n->cached_mtime = 0;
    // The type is still unknown here, so even a directory starts from the regular-file minimum.
    n->attr_timeout = NFS_SERVER(ino)->acregmin;
    nfs_zap_attrs(ino);
}

void nfs_put_inode(inode* ino)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: put_inode(%x/%ld)\n", ino->i_dev, ino->i_ino);
    // the last reference: discard it rather than cache it
    if (ino->i_count == 1)
        ino->i_nlink = 0;
}

// Directories hold readdir cookies to release; for other types, requests still on the list are
// only reported, and clear_inode runs either way.
void nfs_delete_inode(inode* ino)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: delete_inode(%x/%ld)\n", ino->i_dev, ino->i_ino);
    if (S_ISDIR(ino->i_mode))
        nfs_free_cookies(ino);
    else if (!list_empty(&NFS_I(ino)->request_list))
        printk("<3>nfs_delete_inode: inode %ld has pending RPC requests\n", ino->i_ino);
    clear_inode(ino);
}

// Teardown keeps a fixed order: nfs_reqlist_exit runs while the RPC client still exists, and the
// list is freed only after the client is shut down. lockd_down and rpciod_down balance the calls
// made in nfs_read_super, so the NFS_MOUNT_NONLM test must stay the same in both places.
void nfs_put_super(super_block* sb)
{
    nfs_server* server = NFS_SB(sb);
    nfs_reqlist_exit(server);
    if (server->client)
        rpc_shutdown_client(server->client);
    nfs_reqlist_free(server);
    if (!(server->flags & NFS_MOUNT_NONLM))
        lockd_down();
    rpciod_down();
    kfree(server->hostname);
    server->hostname = nullptr;
}

// Only the outstanding tasks are killed, so that callers stuck on a dead server come back; the
// client itself stays until nfs_put_super.
void nfs_umount_begin(super_block* sb)
{
    if (rpc_clnt* clnt = NFS_SB(sb)->client)
        rpc_killall_tasks(clnt);
}

// A failed request is logged but not returned: the caller gets 0 with the four size fields set to
// all ones, which read as -1 after the int casts.
int nfs_statfs(super_block* sb, statfs_record* buf)
{
    nfs_server* server = NFS_SB(sb);
    nfs_fsinfo res;
    int error = nfs_proc_statfs(server, &server->root, &res);
    if (error) {
        printk("nfs_statfs: statfs error = %d\n", -error);
        res.bsize = res.blocks = res.bfree = res.bavail = u32(-1);
    }
    buf->f_type = NFS_SUPER_MAGIC;
    buf->f_bsize = int(res.bsize);
    buf->f_blocks = int(res.blocks);
    buf->f_bfree = int(res.bfree);
    buf->f_bavail = int(res.bavail);
    buf->f_namelen = NFS_MAXNAMLEN;
    return 0;
}

// Callback for iget4, which looks up by fileid alone. Comparing fsid as well keeps apart two files
// that have the same number on different server file systems.
int nfs_inode_matches(inode* ino, unsigned long, void* opaque)
{
    nfs_fattr* fattr = static_cast<nfs_fattr*>(opaque);
    return NFS_I(ino)->fsid == fattr->fsid && NFS_I(ino)->fileid == fattr->fileid;
}

// Drops the unused aliases; the number of unhashed ones that remain.
int nfs_free_dentries(inode* ino)
{
    int unhashed;
restart:
    unhashed = 0;
    for (list_head* l = ino->i_dentry.next; l != &ino->i_dentry; l = l->next) {
        dentry* d = list_entry(l, dentry, d_alias);
        nfs_dprintk(NFSDBG_VFS, "nfs_free_dentries: found %s/%s, d_count=%d, hashed=%d\n",
                    (const char*)d->d_parent->d_name.name, (const char*)d->d_name.name, d->d_count,
                    !d_unhashed(d));
        // Children pin their parent, so releasing the unused ones first can bring this d_count
        // down to zero for the test that follows.
        if (!list_empty(&d->d_subdirs))
            shrink_dcache_parent(d);
        if (!d->d_count) {
            // The extra reference keeps the dentry alive while it is unhashed; dput then gives up
            // the last reference to a dentry no lookup can find.
            dget(d);
            d_drop(d);
            dput(d);
            // The dentry may be gone, and with it the link the loop would follow, so the scan
            // starts over and counts again from zero.
            goto restart;
        }
        if (d_unhashed(d))
            unhashed++;
    }
    return unhashed;
}

// Besides answering, this prunes the unused aliases. An inode is rejected when it is bad, when its
// file type differs from the server's, or when only unhashed dentries still hold it. Each alias
// holds one reference and the caller's iget4 one more: with 2 unhashed aliases, an i_count of 3
// means there is no other user. Sockets and FIFOs are exempt from that last test.
bool nfs_inode_unusable(inode* ino, nfs_fattr* fattr)
{
    if (is_bad_inode(ino))
        return true;
    // A zero mode means a new inode, which has no type to disagree with yet.
    if (ino->i_mode && (ino->i_mode & S_IFMT) != (fattr->mode & S_IFMT))
        return true;
    int unhashed = nfs_free_dentries(ino);
    return unhashed && int(ino->i_count) == unhashed + 1 && !S_ISSOCK(ino->i_mode) && !S_ISFIFO(ino->i_mode);
}

// Identity and operation tables are set once, while i_mode is still zero; an inode already in use
// goes straight to the refresh.
void nfs_setup_inode(inode* ino, nfs_fattr* fattr)
{
    if (!ino->i_mode) {
        NFS_I(ino)->fsid = fattr->fsid;
        NFS_I(ino)->fileid = fattr->fileid;
        // Directories and symlinks replace this default below.
        ino->i_op = &nfs_file_inode_operations;
        ino->i_mode = fattr->mode;
        if (S_ISREG(ino->i_mode)) {
            ino->i_fop = &nfs_file_operations;
            ino->i_data.a_ops = &nfs_file_aops;
        } else if (S_ISDIR(ino->i_mode)) {
            ino->i_op = &nfs_dir_inode_operations;
            ino->i_fop = &nfs_dir_operations;
        } else if (S_ISLNK(ino->i_mode)) {
            ino->i_op = &nfs_symlink_inode_operations;
        } else {
            init_special_inode(ino, ino->i_mode, int(fattr->rdev));
        }
        // Size and both mtimes are stored before the refresh, so it sees no change and purges
        // nothing. With cached_mtime already equal, that first refresh also doubles the timeout: a
        // minimum of 3 seconds becomes 6, if the maximum allows.
        ino->i_size = fattr->size;
        ino->i_mtime = fattr->mtime;
        NFS_I(ino)->cached_mtime = fattr->mtime;
    }
    nfs_refresh_inode(ino, fattr);
}

// The mode is put back after make_bad_inode because nfs_purge_caches reads it to choose the
// timeout and to decide whether there are cookies to clear.
void nfs_mark_inode_bad(inode* ino)
{
    unsigned int mode = ino->i_mode;
    make_bad_inode(ino);
    ino->i_mode = mode;
    nfs_purge_caches(ino);
}

} // namespace

// The initialisers are positional: each entry must stay in the slot order of super_operations,
// with nullptr for the hooks left out.
super_operations nfs_sops = {
    nfs_read_inode, nullptr,    nfs_put_inode, nfs_delete_inode, nfs_put_super,
    nullptr,        nfs_statfs, nullptr,       nullptr,          nfs_umount_begin,
};

file_system_type nfs_fs_type = {"nfs", 0, nfs_read_super, nullptr, nullptr};

extern "C" {

// Sizes under 1024, zero included, become 4096, and sizes above 32767 become 32768. Others are
// rounded down to a power of two: 10000 has bit 13 as its highest, giving 8192. Without bits, an
// exact power such as 2048 is returned unchanged, while 1500 rounds to 1024 and is then raised to
// 4096.
unsigned int nfs_block_size(unsigned int size, unsigned char* bits)
{
    if (size < 1024)
        size = 4096;
    else if (size > 32767)
        size = 32768;
    if (!(size & (size - 1)) && !bits)
        return size;
    int n = 30;
    while (n > 0 && !(size & (1u << n)))
        n--;
    if (bits)
        *bits = (unsigned char)n;
    size = 1u << n;
    return size < 4096 ? 4096 : size;
}

// The signed difference stays right when jiffies wraps. With attr_time 1000 and a timeout of 300,
// the attributes are fresh at 1299 (-1) and stale at 1300 (0). A zero timeout is never fresh,
// which is how NFS_MOUNT_NOAC takes effect.
bool nfs_attrs_fresh(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    return long(jiffies - n->attr_time - n->attr_timeout) < 0;
}

// Backdating attr_time makes nfs_attrs_fresh fail for timeouts up to NFS_ATTR_STALE_AGE;
// attr_timeout itself is left alone.
void nfs_zap_attrs(inode* ino)
{
    NFS_I(ino)->attr_time = jiffies - NFS_ATTR_STALE_AGE;
}

void nfs_purge_caches(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    n->attr_timeout = attr_timeout_min(ino);
    nfs_zap_attrs(ino);
    // Forgetting the mtime delays the next doubling: the first refresh with a non-zero mtime only
    // records it, and a second one with the same value lengthens the timeout.
    n->cached_mtime = 0;
    invalidate_inode_pages(ino);
    if (S_ISDIR(ino->i_mode))
        nfs_clear_cookies(ino);
}

// Sleeps until none of the mask bits is set and returns 0. Only a mount with NFS_MOUNT_INTR can
// leave early, with -ERESTARTSYS on a signal.
int nfs_wait_inode_flag(inode* ino, unsigned int mask)
{
    bool intr = NFS_SERVER(ino)->flags & NFS_MOUNT_INTR;
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    int error = 0;
    add_wait_queue(&ino->i_wait, &wait);
    for (;;) {
        // The state is set before the flag is tested: a wake_up arriving between the test and
        // schedule() then makes the task runnable again instead of being lost.
        current->state = intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE;
        if (!(NFS_I(ino)->flags & mask))
            break;
        if (intr && signal_pending(current)) {
            error = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    // Both breaks leave the loop with a sleeping state still set, so it has to be undone here.
    current->state = TASK_RUNNING;
    remove_wait_queue(&ino->i_wait, &wait);
    return error;
}

// Returns -EIO without touching the attributes when an argument is null or the fileid does not
// match. On success the caller's attributes are merged and attr_time is renewed, unless a change
// forces a purge.
int nfs_refresh_inode(inode* ino, nfs_fattr* fattr)
{
    if (!ino || !fattr) {
        printk("nfs_refresh_inode: inode or fattr is NULL\n");
        return -EIO;
    }
    nfs_dprintk(NFSDBG_VFS, "NFS: refresh_inode(%x/%ld ct=%d)\n", ino->i_dev, ino->i_ino, ino->i_count);
    if (ino->i_ino != fattr->fileid) {
        printk("nfs_refresh_inode: mismatch, ino=%ld, fattr=%d\n", ino->i_ino, fattr->fileid);
        return -EIO;
    }
    // Only the type bits count: 0100644 to 0100600 is an ordinary chmod, while 0100644 to 0040755
    // means the number now names another object, and the inode is marked bad.
    if ((ino->i_mode & S_IFMT) != (fattr->mode & S_IFMT)) {
        printk("nfs_refresh_inode: inode %ld mode changed, %07o to %07o\n", ino->i_ino, ino->i_mode, fattr->mode);
        nfs_mark_inode_bad(ino);
        return -EIO;
    }
    nfs_i* n = NFS_I(ino);
    ino->i_mode = fattr->mode;
    ino->i_nlink = fattr->nlink;
    ino->i_uid = fattr->uid;
    ino->i_gid = fattr->gid;
    ino->i_blocks = fattr->blocks;
    ino->i_atime = fattr->atime;
    ino->i_ctime = fattr->ctime;
    n->attr_time = jiffies;
    // local writes pending: size and mtime stay as they made them
    if (!list_empty(&n->request_list))
        return 0;
    bool changed = false;
    if (ino->i_size != loff_t(fattr->size)) {
        ino->i_size = fattr->size;
        changed = true;
    }
    if (ino->i_mtime != time_t(fattr->mtime)) {
        ino->i_mtime = fattr->mtime;
        changed = true;
    }
    // The purge also backdates the attr_time set above, so the next nfs_revalidate asks the server
    // again.
    if (changed) {
        nfs_purge_caches(ino);
        return 0;
    }
    // An unchanged file is asked about less and less often: with a minimum of 3 seconds and a
    // maximum of 60, the timeout goes 3, 6, 12, 24, 48, 60.
    if (fattr->mtime == n->cached_mtime) {
        n->attr_timeout <<= 1;
        if (n->attr_timeout > attr_timeout_max(ino))
            n->attr_timeout = attr_timeout_max(ino);
    }
    n->cached_mtime = fattr->mtime;
    return 0;
}

// Asks the server regardless of the attributes' age. A caller that finds a request in progress
// sleeps, and returns 0 if that request left the attributes fresh; otherwise it goes round again
// and may issue its own. A missing or bad inode gives -ESTALE without any request.
int nfs_revalidate_inode(nfs_server* server, dentry* d)
{
    inode* ino = d->d_inode;
    if (!ino || is_bad_inode(ino))
        return -ESTALE;
    nfs_i* n = NFS_I(ino);
    while (n->flags & NFS_INO_REVALIDATING) {
        int error = nfs_wait_inode_flag(ino, NFS_INO_REVALIDATING);
        if (error < 0)
            return error;
        if (nfs_attrs_fresh(ino))
            return 0;
    }
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: revalidating %s/%s, ino=%ld\n", (const char*)d->d_parent->d_name.name,
                (const char*)d->d_name.name, ino->i_ino);
    n->flags |= NFS_INO_REVALIDATING;
    nfs_fattr fattr;
    int status = nfs_proc_getattr(server, NFS_FH(d), &fattr);
    if (status) {
        nfs_dprintk(NFSDBG_PAGECACHE, "nfs_revalidate_inode: %s/%s getattr failed, ino=%ld, error=%d\n",
                    (const char*)d->d_parent->d_name.name, (const char*)d->d_name.name, ino->i_ino, status);
        // This lookup serves the debug output only: the status stays -ESTALE and the dentry keeps
        // its handle. A root dentry has no parent to look its name up in.
        if (status == -ESTALE && !IS_ROOT(d) && d->d_parent->d_inode) {
            nfs_fh fh;
            nfs_fattr pattr;
            const u32* w = (const u32*)NFS_FH(d)->data;
            nfs_dprintk(NFSDBG_PAGECACHE, "NFS: bad fh %08x%08x%08x%08x%08x%08x%08x%08x\n", w[0], w[1], w[2], w[3],
                        w[4], w[5], w[6], w[7]);
            int error = nfs_proc_lookup(server, NFS_FH(d->d_parent), (const char*)d->d_name.name, &fh, &pattr);
            if (error) {
                nfs_dprintk(NFSDBG_PAGECACHE, "NFS: lookup failed, error=%d\n", error);
            } else {
                w = (const u32*)fh.data;
                nfs_dprintk(NFSDBG_PAGECACHE, "NFS: new fh %08x%08x%08x%08x%08x%08x%08x%08x\n", w[0], w[1], w[2],
                            w[3], w[4], w[5], w[6], w[7]);
            }
        }
    } else {
        status = nfs_refresh_inode(ino, &fattr);
        if (status)
            nfs_dprintk(NFSDBG_PAGECACHE, "nfs_revalidate_inode: %s/%s refresh failed, ino=%ld, error=%d\n",
                        (const char*)d->d_parent->d_name.name, (const char*)d->d_name.name, ino->i_ino, status);
        else
            nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %s/%s revalidation complete\n",
                        (const char*)d->d_parent->d_name.name, (const char*)d->d_name.name);
    }
    // Success and failure both pass here. The flag must be cleared before the wake_up, or the
    // sleepers would find it set and go back to sleep.
    n->flags &= ~NFS_INO_REVALIDATING;
    wake_up(&ino->i_wait);
    return status;
}

int nfs_revalidate(dentry* d)
{
    inode* ino = d->d_inode;
    if (ino && nfs_attrs_fresh(ino) && !is_bad_inode(ino))
        return 0;
    // A dentry without an inode borrows the server from its parent; nfs_revalidate_inode then
    // answers -ESTALE.
    return nfs_revalidate_inode(NFS_SERVER(ino ? ino : d->d_parent->d_inode), d);
}

// Returns a referenced inode for the attributes, or nullptr for a link count of zero or a failed
// iget4. The loop repeats until iget4 yields an inode that nfs_inode_unusable accepts.
inode* __nfs_fhget(super_block* sb, nfs_fattr* fattr)
{
    if (!fattr->nlink) {
        printk("NFS: Buggy server - nlink == 0!\n");
        printk("__nfs_fhget: iget failed\n");
        return nullptr;
    }
    for (;;) {
        inode* ino = iget4(sb, fattr->fileid, nfs_inode_matches, fattr);
        if (!ino) {
            printk("__nfs_fhget: iget failed\n");
            return nullptr;
        }
        if (!nfs_inode_unusable(ino, fattr)) {
            nfs_setup_inode(ino, fattr);
            nfs_dprintk(NFSDBG_VFS, "NFS: __nfs_fhget(%x/%ld ct=%d)\n", ino->i_dev, ino->i_ino, ino->i_count);
            return ino;
        }
        nfs_dprintk(NFSDBG_VFS, "__nfs_fhget: inode %ld still busy, i_count=%d\n", ino->i_ino, ino->i_count);
        nfs_purge_caches(ino);
        // Once unhashed, the rejected inode cannot be found by the next iget4, so the loop moves
        // on. Its remaining holders keep it; only the reference taken here is dropped.
        remove_inode_hash(ino);
        iput(ino);
    }
}

inode* nfs_fhget(dentry* d, nfs_fh* fh, nfs_fattr* fattr)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_fhget(%s/%s fileid=%d)\n", (const char*)d->d_parent->d_name.name,
                (const char*)d->d_name.name, fattr->fileid);
    memcpy(NFS_FH(d), fh, sizeof *fh);
    inode* dir = d->d_parent->d_inode;
    // Snapshot status is inherited: the entry named .snapshot starts it, and everything looked up
    // below a flagged directory follows.
    bool snapshot = (dir && (NFS_I(dir)->flags & NFS_INO_SNAPSHOT)) ||
                    (d->d_name.len == 9 && !memcmp(d->d_name.name, ".snapshot", 9));
    if (!snapshot)
        return __nfs_fhget(d->d_sb, fattr);
    // unshared: a snapshot's files reuse the live files' numbers
    inode* ino = get_empty_inode();
    if (!ino)
        return nullptr;
    ino->i_sb = d->d_sb;
    ino->i_dev = d->d_sb->s_dev;
    ino->i_flags = 0;
    // nfs_refresh_inode rejects an inode whose number is not the fileid, so this has to be set
    // before nfs_setup_inode.
    ino->i_ino = fattr->fileid;
    nfs_read_inode(ino);
    nfs_setup_inode(ino, fattr);
    // nfs_read_inode zeroes the flags, so the mark can only be set after it; later lookups in this
    // directory test it.
    NFS_I(ino)->flags |= NFS_INO_SNAPSHOT;
    nfs_dprintk(NFSDBG_VFS, "NFS: nfs_fhget(snapshot ino=%ld)\n", ino->i_ino);
    return ino;
}

// Revalidation comes first, which also turns away a dentry without an inode before ino is used.
int nfs_notify_change(dentry* d, iattr* attr)
{
    inode* ino = d->d_inode;
    int error = nfs_revalidate(d);
    if (error) {
        printk("nfs_notify_change: revalidate failed, error=%d\n", error);
        return error;
    }
    if (!S_ISREG(ino->i_mode))
        attr->ia_valid &= ~ATTR_SIZE;
    // Pending writes go out before the setattr, so that they do not reach the server after a
    // truncation or a new mtime.
    error = nfs_flush_file(ino, nullptr, 0, 0, 2);
    if (error)
        return error;
    nfs_fattr fattr;
    error = nfs_proc_setattr(NFS_SERVER(ino), NFS_FH(d), &fattr, attr);
    if (error)
        return error;
    if (attr->ia_valid & ATTR_SIZE) {
        if (loff_t(fattr.size) != attr->ia_size)
            printk("nfs_notify_change: attr=%lld, fattr=%d??\n", attr->ia_size, fattr.size);
        // The inode takes the new mtime and size before the closing nfs_refresh_inode, which would
        // otherwise take our own change for someone else's and purge the caches.
        ino->i_mtime = fattr.mtime;
        vmtruncate(ino, attr->ia_size);
    }
    if (attr->ia_valid & ATTR_MTIME)
        ino->i_mtime = fattr.mtime;
    return nfs_refresh_inode(ino, &fattr);
}

// Fills the super block from the mount record and returns it, or returns nullptr after releasing
// whatever had been set up.
super_block* nfs_read_super(super_block* sb, void* raw, int)
{
    nfs_mount_data* data = static_cast<nfs_mount_data*>(raw);
    nfs_server* server = NFS_SB(sb);
    memset(server, 0, sizeof *server);
    if (!data) {
        printk("nfs_read_super: missing data argument\n");
        return nullptr;
    }
    // A version mismatch only warns. Fields that an older record does not carry are zeroed:
    // version 2 loses just bsize, which nfs_block_size then turns into 4096, and version 1 loses
    // namlen too.
    if (data->version != NFS_MOUNT_VERSION) {
        printk("nfs warning: mount version %s than kernel\n",
               data->version < NFS_MOUNT_VERSION ? "older" : "newer");
        if (data->version < 2)
            data->namlen = 0;
        if (data->version < 3)
            data->bsize = 0;
    }
    sockaddr_in addr;
    memcpy(&addr, &data->addr, sizeof addr);
    if (!addr.sin_addr.s_addr) {
        printk("NFS: mount program didn't pass remote address!\n");
        return nullptr;
    }
    // the name comes from the caller: never read past its field
    data->hostname[sizeof data->hostname - 1] = 0;

    sb->s_magic = NFS_SUPER_MAGIC;
    sb->s_op = &nfs_sops;
    sb->s_flags |= MS_ODD_RENAME;
    sb->s_blocksize = nfs_block_size(data->bsize, &sb->s_blocksize_bits);
    memcpy(&server->root, data->root, sizeof server->root);
    server->rsize = nfs_block_size(unsigned(data->rsize), nullptr);
    server->wsize = nfs_block_size(unsigned(data->wsize), nullptr);
    server->flags = data->flags;
    if (data->flags & NFS_MOUNT_NOAC)
        data->acregmin = data->acregmax = data->acdirmin = data->acdirmax = 0;
    // The record gives seconds; the cache compares in jiffies.
    server->acregmin = unsigned(data->acregmin) * HZ;
    server->acregmax = unsigned(data->acregmax) * HZ;
    server->acdirmin = unsigned(data->acdirmin) * HZ;
    server->acdirmax = unsigned(data->acdirmax) * HZ;

    server->hostname = static_cast<char*>(kmalloc(strlen(data->hostname) + 1, ALLOC_KERNEL));
    if (!server->hostname)
        return nullptr;
    strcpy(server->hostname, data->hostname);

    bool tcp = data->flags & NFS_MOUNT_TCP;
    rpc_timeout timeout = {};
    // A timeo of 7 gives a first timeout and an increment of 70. Only the low 16 bits of retrans
    // are kept, read as signed.
    timeout.initial = timeout.curr = unsigned(data->timeo) * 10;
    timeout.maximum = tcp ? 60000 : 6000;
    timeout.increment = timeout.initial;
    timeout.retries = s16(data->retrans & 0xffff);
    timeout.exponential = 1;
    // NFS_MOUNT_SECURE wins when both flags are set.
    int flavor = (data->flags & NFS_MOUNT_SECURE) ? 3 : (data->flags & NFS_MOUNT_KERBEROS) ? 4 : RPC_AUTH_UNIX;

    rpc_xprt* xprt = xprt_create_proto(tcp ? RPC_PROTO_TCP : RPC_PROTO_UDP, &addr, &timeout);
    // These are declared ahead of the first goto because C++ does not allow a jump past an
    // initialised variable into its scope.
    rpc_clnt* clnt = nullptr;
    nfs_fh* root_fh = nullptr;
    nfs_fattr fattr;
    inode* root_inode;
    if (!xprt) {
        printk("<4>NFS: cannot create RPC transport.\n");
        goto out_free_host;
    }
    clnt = rpc_create_client(xprt, server->hostname, &nfs_program, NFS_VERSION, flavor);
    if (!clnt) {
        printk("<4>NFS: cannot create RPC client.\n");
        // No client has taken the transport over yet, so it is destroyed directly; later failures
        // go through rpc_shutdown_client instead.
        xprt_destroy(xprt);
        goto out_free_host;
    }
    if (data->flags & NFS_MOUNT_INTR)
        clnt->flags |= RPC_CLNT_INTR;
    if (data->flags & NFS_MOUNT_SOFT)
        clnt->flags |= RPC_CLNT_SOFT;
    clnt->flags |= RPC_CLNT_VERBOSE;
    server->client = clnt;

    if (rpciod_up()) {
        printk("<4>NFS: couldn't start rpciod!\n");
        // rpciod did not start, so the jump skips the rpciod_down that later failures need.
        goto out_shutdown;
    }
    if (nfs_reqlist_init(server))
        goto out_no_fh;
    root_fh = nfs_fh_alloc();
    if (!root_fh)
        goto out_no_fh;
    memcpy(root_fh, data->root, sizeof *root_fh);
    if (nfs_proc_getattr(server, root_fh, &fattr)) {
        printk("nfs_read_super: get root fattr failed\n");
        goto out_free_fh;
    }
    root_inode = __nfs_fhget(sb, &fattr);
    if (!root_inode)
        goto out_no_root;
    sb->s_root = d_alloc_root(root_inode);
    if (!sb->s_root) {
        iput(root_inode);
        goto out_no_root;
    }
    sb->s_root->d_op = &nfs_dentry_operations;
    sb->s_root->d_fsdata = root_fh;
    // From here the root dentry owns the handle and the inode: a failure
    // drops the dentry, which puts both.
    if (!S_ISDIR(root_inode->i_mode)) {
        printk("nfs_read_super: root is not a directory\n");
        goto out_drop_root;
    }
    // Being the last step, this needs no lockd_down in the failure paths.
    if (!(server->flags & NFS_MOUNT_NONLM))
        lockd_up();
    return sb;

// The labels run in reverse order of setup, each falling into the next. This one jumps over
// out_free_fh because the handle went with the dentry, and freeing it there would free it twice.
out_drop_root:
    dput(sb->s_root);
    sb->s_root = nullptr;
    goto out_no_fh;
out_no_root:
    printk("nfs_read_super: get root inode failed\n");
out_free_fh:
    nfs_fh_free(root_fh);
out_no_fh:
    nfs_reqlist_exit(server);
    nfs_reqlist_free(server);
    rpciod_down();
out_shutdown:
    rpc_shutdown_client(clnt);
    server->client = nullptr;
out_free_host:
    kfree(server->hostname);
    server->hostname = nullptr;
    return nullptr;
}

// The caches come first because a mount can arrive as soon as register_filesystem succeeds.
__init int nfs_init(void)
{
    if (nfs_init_fh_caches() || nfs_write_caches_init())
        return -ENOMEM;
    rpc_proc_register(&nfs_rpcstat);
    return register_filesystem(&nfs_fs_type);
}
}
