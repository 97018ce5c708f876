// NFS symbolic links: the link's text is read once by READLINK into page 0
// of the link's own page cache (a length word, the path, a NUL) and kept
// there until the link's attributes change; a failed READLINK is asked
// again at the next access.
#include <abi/errno.h>
#include <tamro/err.h>
#include <tamro/namei.h>
#include <tamro/nfs_fs.h>
#include <tamro/pagemap.h>
#include <tamro/sunrpc/clnt.h>

namespace {

int nfs_symlink_fill(void* data, page* p)
{
    dentry* d = static_cast<dentry*>(data);
    nfs_readlinkargs args = {NFS_FH(d), page_address(p)};
    rpc_message msg = {NFSPROC_READLINK, &args, nullptr, nullptr};
    int error = rpc_call_sync(NFS_SERVER(d->d_inode)->client, &msg, 0);
    page_set_flag(p, error < 0 ? PG_error : PG_uptodate);
    unlock_page(p);
    return error < 0 ? -EIO : 0;
}

// A page whose READLINK failed leaves the cache, so that the next access
// asks the server again.
void drop_failed_page(page* p)
{
    if (try_lock_page(p)) {
        if (p->mapping) {
            lru_del(p);
            remove_inode_page(p);
            put_page(p); // the cache's reference
        }
        unlock_page(p);
    }
    put_page(p);
}

// The link's text in its page (which the caller puts), or an error.
const char* nfs_symlink_text(dentry* d, page** pp)
{
    page* p = read_cache_page(d->d_inode->i_mapping, 0, nfs_symlink_fill, d);
    if (IS_ERR(p)) {
        // the filler failed: its page stays cached in error unless dropped
        if (page* q = find_get_page(d->d_inode->i_mapping, 0)) {
            if (!page_uptodate(q))
                drop_failed_page(q);
            else
                put_page(q);
        }
        return (const char*)p;
    }
    wait_on_page(p);
    if (!page_uptodate(p)) {
        drop_failed_page(p);
        return ERR_PTR<const char>(-EIO);
    }
    *pp = p;
    return (const char*)page_address(p) + 4;
}

int nfs_readlink(dentry* d, char* buffer, int len)
{
    page* p = nullptr;
    const char* text = nfs_symlink_text(d, &p);
    int result = vfs_readlink(d, buffer, len, text);
    if (p)
        put_page(p);
    return result;
}

dentry* nfs_follow_link(dentry* d, dentry* base, unsigned int flags)
{
    page* p = nullptr;
    const char* text = nfs_symlink_text(d, &p);
    dentry* result = vfs_follow_link(d, base, flags, text);
    if (p)
        put_page(p);
    return result;
}

} // namespace

inode_operations nfs_symlink_inode_operations = {
    nullptr, nullptr,      nullptr,         nullptr, nullptr, nullptr,        nullptr,           nullptr,
    nullptr, nfs_readlink, nfs_follow_link, nullptr, nullptr, nfs_revalidate, nfs_notify_change, nullptr,
};
