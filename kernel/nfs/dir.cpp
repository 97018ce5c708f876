// NFS directories and names: directory pages filled by READDIR calls and
// found again by their start cookies, lookups and the revalidation of
// cached entries, the name-changing calls, and the silly rename that keeps
// a file that is still open alive under a hidden ".nfs" name until its
// last user lets go.
#include <abi/errno.h>
#include <abi/stat.h>
#include <asm/page.h>
#include <tamro/bad_inode.h>
#include <tamro/err.h>
#include <tamro/kernel.h>
#include <tamro/namei.h>
#include <tamro/nfs_fs.h>
#include <tamro/pagemap.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/timer.h>

namespace {

// Both caches are created by nfs_init_fh_caches, which has to succeed before a lookup or a READDIR
// needs one of them.
kmem_cache* nfs_fh_cachep;
kmem_cache* nfs_cookie_cachep;

const char* parent_name(dentry* d)
{
    return (const char*)d->d_parent->d_name.name;
}

const char* name_of(dentry* d)
{
    return (const char*)d->d_name.name;
}

// ---- the cookie chain ----

// Slot n, or 0 when it is not known.
u32 cookie_slot(nfs_i* n, unsigned long slot)
{
    // Slot k holds the cookie at which page k ended, which is the start cookie of page k + 1. Zero
    // can mean "unknown" because it is the start of the directory, and page 0 needs no slot for
    // that.
    nfs_dcookie* b = n->cookie_chain;
    for (unsigned long k = slot / NFS_DCOOKIES; b && k; k--)
        b = b->next;
    return b ? b->cookie[slot % NFS_DCOOKIES] : 0;
}

// Testing the first slot is enough, because page 1 cannot be read before page 0 has stored its
// cookie there. Blocks alone prove nothing: nfs_clear_cookies zeroes them and leaves them in the
// chain.
bool chain_empty(nfs_i* n)
{
    return !n->cookie_chain || !n->cookie_chain->cookie[0];
}

// Returns 0, or -1 when a block cannot be allocated; blocks already linked on the way stay in the
// chain for a later try.
int nfs_cookie_store(nfs_i* n, u32 cookie, unsigned long slot)
{
    // Holding the address of the link, not the block, lets the same code append the first block
    // and a later one.
    nfs_dcookie** link = &n->cookie_chain;
    for (unsigned long k = slot / NFS_DCOOKIES;; k--) {
        if (!*link) {
            auto* b = static_cast<nfs_dcookie*>(kmem_cache_alloc(nfs_cookie_cachep, ALLOC_ATOMIC));
            if (!b)
                return -1;
            // Slots that are not yet filled must read as 0, which cookie_slot and nfs_cookie_index
            // take as unknown.
            memset(b, 0, sizeof *b);
            *link = b;
        }
        if (!k)
            break;
        link = &(*link)->next;
    }
    (*link)->cookie[slot % NFS_DCOOKIES] = cookie;
    return 0;
}

// The page whose entries follow the position, or -1 when not known.
long nfs_cookie_index(nfs_i* n, u32 pos)
{
    // This relies on cookies that rise through the directory. With slots 10, 20, 0: position 5
    // gives page 0, 10 and 15 give page 1, 20 gives page 2, and 25 gives page 2 if the end is
    // known, else -1.
    long k = 0;
    for (nfs_dcookie* b = n->cookie_chain; b; b = b->next) {
        for (int j = 0; j < NFS_DCOOKIES; j++, k++) {
            u32 c = b->cookie[j];
            // The first zero slot ends what is known. Once the end of the directory has been seen,
            // the page after the last stored cookie is the final one, so a larger position belongs
            // there.
            if (!c)
                return n->eof_cookie ? k : -1;
            if (pos < c)
                return k;
            // The slot's cookie belongs to the last entry of page k, and that entry has been
            // handed out, so reading goes on with the next page.
            if (pos == c)
                return k + 1;
        }
    }
    return n->eof_cookie ? k : -1;
}

// ---- directory pages ----

int nfs_readdir_fill(void* data, page* p)
{
    // Filler for read_cache_page, which passes the locked page; data is the directory's dentry.
    // The page must leave here unlocked and marked either up to date or in error, whatever
    // happened.
    dentry* d = static_cast<dentry*>(data);
    inode* ino = d->d_inode;
    nfs_i* n = NFS_I(ino);
    unsigned long index = p->index;
    // Page n can be read only when page n - 1 has stored where it ended. Without that cookie there
    // is no place to start from, and the page fails with -EIO.
    u32 cookie = index ? cookie_slot(n, index - 1) : 0;
    int error = 0;
    if (index && !cookie) {
        error = -EIO;
    } else {
        // The result carries the state from call to call: each round asks from res.cookie and
        // decodes into what is left of the page, so several short replies can fill one page.
        nfs_readdirres res = {page_address(p), int(PAGE_SIZE), cookie};
        bool any = false;
        for (;;) {
            nfs_readdirargs args = {NFS_FH(d), res.cookie, res.buffer, unsigned(res.bufsiz)};
            rpc_message msg = {NFSPROC_READDIR, &args, &res, nullptr};
            int status = rpc_call_sync(NFS_SERVER(ino)->client, &msg, 0);
            if (status < 0) {
                error = status;
                break;
            }
            if (status > 0)
                any = true;
            // A negative remaining size marks the end of the directory. The final cookie goes to
            // eof_cookie and no slot is stored, so the last page is the one whose slot stays zero.
            if (res.bufsiz < 0) {
                n->eof_cookie = res.cookie;
                break;
            }
            // A reply without an entry and without the end would be asked
            // again for ever: the page ends here (empty, it is an error).
            if (res.bufsiz == 0 || status == 0) {
                if (!any)
                    error = -EIO;
                else if (nfs_cookie_store(n, res.cookie, index))
                    error = -EIO;
                break;
            }
        }
    }
    page_set_flag(p, error ? PG_error : PG_uptodate);
    unlock_page(p);
    return error;
}

// Declared here because it and nfs_dir_scan_pages call each other; a search flag of false stops
// the recursion.
page* nfs_dir_get_page(filp* file, u32 cookie, bool search);

// Reads pages from the start until one holds the position; its index.
long nfs_dir_scan_pages(filp* file, u32 pos)
{
    inode* ino = file->f_dentry->d_inode;
    nfs_i* n = NFS_I(ino);
    // Cookies can be cleared while the scan waits for a page. A page after the first that cannot
    // be had therefore sends the scan back to the start, at most twice, before it gives up.
    int restarts = 0;
    for (unsigned long i = 0;; i++) {
        page* p = find_get_page(ino->i_mapping, i);
        if (!p) {
            u32 start = i ? cookie_slot(n, i - 1) : 0;
            if (i && !start)
                return -1;
            p = nfs_dir_get_page(file, start, false);
            if (!p) {
                if (!i || ++restarts > 2)
                    return -1;
                // The loop's increment wraps this to 0.
                i = ~0UL; // from page 0 again
                continue;
            }
        } else if (!page_uptodate(p)) {
            put_page(p);
            return -1;
        }
        // The reference is not needed any longer: the page had only to be read so that its end
        // cookie is known. The caller gets an index and looks the page up again.
        put_page(p);
        if (!pos)
            return 0;
        // With an empty chain and a known end the whole directory is on one page, and there is no
        // slot to compare the position with.
        if (!chain_empty(n) || !n->eof_cookie) {
            long k = nfs_cookie_index(n, pos);
            if (k >= 0)
                return k;
        }
        if (n->eof_cookie && !cookie_slot(n, i))
            return -1; // the end, and the position is on no page
    }
}

// Returns an up-to-date page with a reference that the caller must put, or null for any failure.
// With search set, an unknown cookie makes nfs_dir_scan_pages read from the start to find its
// page.
page* nfs_dir_get_page(filp* file, u32 cookie, bool search)
{
    dentry* d = file->f_dentry;
    nfs_i* n = NFS_I(d->d_inode);
    // Page 0 serves the start of the directory, and any position when the whole directory fits on
    // that one page.
    long index = (!cookie || (chain_empty(n) && n->eof_cookie)) ? 0 : nfs_cookie_index(n, cookie);
    if (index < 0 && search)
        index = nfs_dir_scan_pages(file, cookie);
    if (index < 0)
        return nullptr;
    page* p = read_cache_page(d->d_inode->i_mapping, (unsigned long)index, nfs_readdir_fill, d);
    if (IS_ERR(p))
        return nullptr;
    // The page may be in the middle of a fill begun by another reader; its flags count only once
    // it is unlocked.
    wait_on_page(p);
    if (!page_uptodate(p)) {
        put_page(p);
        return nullptr;
    }
    return p;
}

// Hands out entries from one page at most and returns 0 with f_pos moved on; the next call finds
// the following page through the cookie of the last entry. A call that adds nothing tells the
// reader that the end is reached.
int nfs_readdir(filp* file, void* dirent, filldir_t filldir)
{
    dentry* d = file->f_dentry;
    inode* ino = d->d_inode;
    // A stale directory is revalidated before its cached pages and cookies are used.
    if (!nfs_attrs_fresh(ino)) {
        int error = nfs_revalidate_inode(NFS_SERVER(ino), d);
        if (error)
            return error;
    }
    nfs_i* n = NFS_I(ino);
    u32 pos = u32(file->f_pos);
    if (n->eof_cookie && pos >= n->eof_cookie)
        return 0;
    long index = (!pos || (chain_empty(n) && n->eof_cookie)) ? 0 : nfs_cookie_index(n, pos);
    // A cached page is tried first, without the search or the fill that nfs_dir_get_page may need.
    page* p = index >= 0 ? find_get_page(ino->i_mapping, (unsigned long)index) : nullptr;
    if (!p)
        p = nfs_dir_get_page(file, pos, true);
    if (!p)
        return -EIO;
    if (!page_uptodate(p)) {
        put_page(p);
        return -EIO;
    }
    // The position is the cookie of the last entry handed out: an entry
    // filldir refuses (the last of a page too) comes first next time.
    const u32* e = (const u32*)page_address(p);
    const u32* end = e + PAGE_SIZE / 4;
    // An entry is a nonzero word, the file id, the name length, the name padded to whole words,
    // and the cookie. A name of 5 bytes takes (5 + 3) / 4 = 2 words, so its cookie is e[5] and the
    // next entry starts at e + 6. A zero first word ends the list.
    while (e + 3 <= end && e[0]) {
        u32 fileid = e[1], len = e[2];
        const u32* cp = e + 3 + (len + 3) / 4;
        // The length comes from the reply, so an entry that would run past the page, or a name
        // over the limit, ends the walk.
        if (len > NFS_MAXNAMLEN || cp >= end)
            break;
        u32 cookie = *cp;
        // Entries up to the position were handed out by earlier calls and are skipped, since a
        // page is always walked from its first entry.
        if (cookie > pos) {
            if (filldir(dirent, (const char*)(e + 3), int(len), cookie, fileid))
                break;
            pos = cookie;
        }
        e = cp + 1;
    }
    file->f_pos = pos;
    put_page(p);
    return 0;
}

// Drops the directory's pages and cookies before it changes.
void invalidate_dir(inode* dir)
{
    // Pages and cookies go together: a page read from an old cookie could repeat or miss entries
    // after the change.
    invalidate_inode_pages(dir);
    nfs_clear_cookies(dir);
}

// ---- names ----

int attach_fh(dentry* d)
{
    // The handle's storage belongs to the dentry and is allocated once; nfs_dentry_release frees
    // it.
    if (!d->d_fsdata) {
        d->d_fsdata = nfs_fh_alloc();
        if (!d->d_fsdata)
            return -ENOMEM;
    }
    d->d_op = &nfs_dentry_operations;
    return 0;
}

// Returns null when d itself now carries the answer, or an error pointer. A name that does not
// exist is an answer too, not an error.
dentry* nfs_lookup(inode* dir, dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: lookup(%s/%s)\n", parent_name(d), name_of(d));
    if (d->d_name.len > NFS_MAXNAMLEN)
        return (dentry*)ERR_PTR(-ENAMETOOLONG);
    int error = attach_fh(d);
    if (error)
        return (dentry*)ERR_PTR(error);
    nfs_fh fh;
    nfs_fattr fattr;
    inode* ino = nullptr;
    error = nfs_proc_lookup(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d), &fh, &fattr);
    // The dentry becomes negative and is hashed like a found one, so repeated lookups of a missing
    // name are answered from the cache until nfs_lookup_validate lets it expire.
    if (error == -ENOENT) {
        error = 0;
    } else if (!error) {
        ino = nfs_fhget(d, &fh, &fattr);
        if (!ino)
            error = -EACCES;
    }
    if (error)
        return (dentry*)ERR_PTR(error);
    // d_time is the moment of the last check with the server; nfs_lookup_validate measures the age
    // of the entry from it.
    d->d_time = jiffies;
    d_instantiate(d, ino);
    d_rehash(d);
    return nullptr;
}

// Returns 1 when the cached entry may be used and 0 when the name must be looked up again. Young
// entries pass by age alone; older ones cost a LOOKUP.
int nfs_lookup_validate(dentry* d, int flags)
{
    inode* dir = d->d_parent->d_inode;
    inode* ino = d->d_inode;
    long now = long(jiffies);
    if (!ino) {
        unsigned long age = NFS_I(dir)->attr_timeout;
        // In a directory changed within the last 300 seconds a missing name may soon appear, so a
        // negative entry lives 100 ticks at most there.
        if (long(xtime.tv_sec - dir->i_mtime) < 300)
            age = age > 100 ? 100 : age;
        // The signed difference keeps the test right when jiffies wraps. With d_time 1000 and age
        // 100 the entry holds up to and including tick 1100.
        return long(d->d_time + age - now) >= 0;
    }
    if (is_bad_inode(ino)) {
        nfs_dprintk(NFSDBG_VFS, "nfs_lookup_validate: %s/%s has dud inode\n", parent_name(d), name_of(d));
        goto invalid;
    }
    {
        // The braces end the scope of the locals before the invalid label, as C++ forbids a goto
        // past their initialisation.
        unsigned long age = NFS_I(ino)->attr_timeout;
        // For the last component of a path, in a directory changed within 900 seconds, the age
        // drops to 0, so the server is asked unless the entry was checked in this very tick.
        // Components in the middle of a path keep the full timeout.
        if (!(flags & LOOKUP_CONTINUE) && long(xtime.tv_sec - dir->i_mtime) < 900)
            age = 0;
        if (long(d->d_time + age - now) >= 0)
            return 1;
    }
    // A root has no name in a parent that could be looked up, so its attributes are refreshed and
    // it counts as valid whatever the result.
    if (IS_ROOT(d)) {
        nfs_revalidate_inode(NFS_SERVER(ino), d);
        d->d_time = jiffies;
        return 1;
    }
    {
        nfs_fh fh;
        nfs_fattr fattr;
        // The name must still lead to the same object: the file system, the file id and the whole
        // handle have to match. A failed LOOKUP counts as a mismatch too.
        if (!nfs_proc_lookup(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d), &fh, &fattr) &&
            fattr.fsid == NFS_I(ino)->fsid && fattr.fileid == NFS_I(ino)->fileid &&
            !memcmp(&fh, NFS_FH(d), sizeof fh)) {
            nfs_refresh_inode(ino, &fattr);
            d->d_time = jiffies;
            return 1;
        }
    }
invalid:
    if (!list_empty(&d->d_subdirs))
        shrink_dcache_parent(d);
    // An entry with something mounted below it must stay reachable, so it is kept although it did
    // not pass.
    if (have_submounts(d))
        return 1;
    d_drop(d);
    // The directory evidently changed behind the cache, so its cached data goes as well, and the
    // zeroed time keeps the old one from being taken as current.
    nfs_purge_caches(dir);
    NFS_I(dir)->cached_mtime = 0;
    return 0;
}

// Deletes a dentry's file on the server; the dentry becomes negative.
int nfs_safe_remove(dentry* d)
{
    inode* dir = d->d_parent->d_inode;
    inode* ino = d->d_inode;
    nfs_dprintk(NFSDBG_VFS, "NFS: safe_remove(%s/%s, %ld)\n", parent_name(d), name_of(d), ino ? ino->i_ino : 0L);
    if (!ino)
        printk("nfs_safe_remove: %s/%s already negative??\n", parent_name(d), name_of(d));
    // With other users d_delete would merely unhash the dentry and leave its inode attached, so a
    // shared dentry is refused; nfs_sillyrename is the way for those.
    if (d->d_count > 1) {
        printk("nfs_safe_remove: %s/%s busy, d_count=%d\n", parent_name(d), name_of(d), d->d_count);
        return -EBUSY;
    }
    bool rehash = false;
    // Unhashed during the call, the dentry cannot be found by a lookup while the server is still
    // deleting the file.
    if (!d_unhashed(d)) {
        d_drop(d);
        rehash = true;
    }
    if (ino) {
        if (ino->i_nlink)
            ino->i_nlink--;
        d_delete(d);
    }
    invalidate_dir(dir);
    int error = nfs_proc_remove(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d));
    // After success the negative dentry is put back to answer lookups of the missing name. After
    // an error it stays unhashed, so the next lookup asks the server.
    if (!error && rehash)
        d_rehash(d);
    return error;
}

// Second half of a silly rename: d_move has given the dentry its ".nfs" name, so the REMOVE sent
// from here deletes the hidden file.
void nfs_dentry_delete(dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: dentry_delete(%s/%s, %x)\n", parent_name(d), name_of(d), d->d_flags);
    if (d->d_flags & DCACHE_NFSFS_RENAMED) {
        d->d_flags &= ~DCACHE_NFSFS_RENAMED;
        // Dropped beforehand, the dentry is not rehashed by nfs_safe_remove, and the hidden name
        // leaves no negative entry behind.
        d_drop(d);
        int error = nfs_safe_remove(d);
        if (error)
            printk("NFS: can't silly-delete %s/%s, error=%d\n", parent_name(d), name_of(d), error);
    }
}

void nfs_dentry_release(dentry* d)
{
    if (d->d_fsdata) {
        nfs_fh_free(NFS_FH(d));
        d->d_fsdata = nullptr;
    }
}

int nfs_attach_inode(dentry* d, nfs_fh* fh, nfs_fattr* fattr)
{
    inode* ino = nfs_fhget(d, fh, fattr);
    if (!ino)
        return -EACCES;
    d_instantiate(d, ino);
    d->d_time = jiffies;
    return 0;
}

iattr mode_attr(int mode)
{
    iattr a = {};
    a.ia_valid = ATTR_MODE;
    a.ia_mode = unsigned(mode);
    return a;
}

// CREATE of a file or a device node with these attributes.
int create_node(inode* dir, dentry* d, iattr* attr)
{
    nfs_fh fh;
    nfs_fattr fattr;
    invalidate_dir(dir);
    int error = nfs_proc_create(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d), attr, &fh, &fattr);
    if (!error)
        error = nfs_attach_inode(d, &fh, &fattr);
    // The state of the name on the server is uncertain after an error, so the dentry is unhashed
    // and the next lookup asks again.
    if (error)
        d_drop(d);
    return error;
}

int nfs_create(inode* dir, dentry* d, int mode)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: create(%x/%ld, %s\n", dir->i_dev, dir->i_ino, name_of(d));
    iattr attr = mode_attr(mode);
    return create_node(dir, d, &attr);
}

int nfs_mknod(inode* dir, dentry* d, int mode, int rdev)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: mknod(%x/%ld, %s\n", dir->i_dev, dir->i_ino, name_of(d));
    iattr attr = mode_attr(mode);
    // a device's number travels as the size
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        attr.ia_valid |= ATTR_SIZE;
        attr.ia_size = rdev;
    }
    return create_node(dir, d, &attr);
}

int nfs_mkdir(inode* dir, dentry* d, int mode)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: mkdir(%x/%ld, %s\n", dir->i_dev, dir->i_ino, name_of(d));
    iattr attr = mode_attr(mode | S_IFDIR);
    nfs_fh fh;
    nfs_fattr fattr;
    // the next lookup finds the new directory
    d_drop(d);
    invalidate_dir(dir);
    int error = nfs_proc_mkdir(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d), &attr, &fh, &fattr);
    // The new directory's ".." is one more link to its parent; nfs_rmdir takes it back.
    if (!error)
        dir->i_nlink++;
    return error;
}

int nfs_rmdir(inode* dir, dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: rmdir(%x/%ld, %s\n", dir->i_dev, dir->i_ino, name_of(d));
    invalidate_dir(dir);
    int error = nfs_proc_rmdir(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d));
    if (error)
        return error;
    d_drop(d);
    if (dir->i_nlink)
        dir->i_nlink--;
    return 0;
}

// Returns 0 when the file now has a hidden name, -EIO when the dentry has a single user and can
// simply be removed, -EBUSY when it was renamed before or no name could be looked up, and
// otherwise the error of the RENAME.
int nfs_sillyrename(inode* dir, dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: silly-rename(%s/%s, ct=%d)\n", parent_name(d), name_of(d), d->d_count);
    if (d->d_count == 1) {
        // Clearing the flag keeps nfs_dentry_delete from sending a second REMOVE after the direct
        // one.
        d->d_flags &= ~DCACHE_NFSFS_RENAMED;
        return -EIO; // not in use: remove it at once
    }
    if (!d->d_inode)
        printk("NFS: silly-renaming %s/%s, negative dentry??\n", parent_name(d), name_of(d));
    if (d->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    char silly[24];
    dentry* sdentry;
    for (;;) {
        ++nfs_silly_counter;
        // Inode number 0x2a and counter 1 give ".nfs0000002a00000001". The counter moves on with
        // each try, so a name already taken leads to a new one.
        sprintf(silly, ".nfs%*.*lx%*.*x", 8, 8, d->d_inode ? d->d_inode->i_ino : 0UL, 8, 8, nfs_silly_counter);
        nfs_dprintk(NFSDBG_VFS, "trying to rename %s to %s\n", name_of(d), silly);
        sdentry = lookup_one(silly, dget(d->d_parent));
        if (IS_ERR(sdentry))
            return -EBUSY;
        // A negative dentry means that the name is free on the server.
        if (!sdentry->d_inode)
            break;
        dput(sdentry);
    }
    invalidate_dir(dir);
    int error = nfs_proc_rename(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d), NFS_FH(d->d_parent), silly);
    if (!error) {
        d->d_time = jiffies;
        // The open dentry takes over the hidden name, and with the flag set nfs_dentry_delete
        // removes that name when the last user is gone.
        d_move(d, sdentry);
        d->d_flags |= DCACHE_NFSFS_RENAMED;
    }
    dput(sdentry);
    return error;
}

int nfs_unlink(inode* dir, dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: unlink(%x/%ld, %s)\n", dir->i_dev, dir->i_ino, name_of(d));
    int error = nfs_sillyrename(dir, d);
    // -EBUSY is final. Other errors lead to the direct removal, where a dentry that still has
    // several users ends in -EBUSY after all.
    if (error == 0 || error == -EBUSY)
        return error;
    error = nfs_safe_remove(d);
    if (!error)
        d->d_time = jiffies;
    return error;
}

int nfs_symlink(inode* dir, dentry* d, const char* target)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: symlink(%x/%ld, %s, %s)\n", dir->i_dev, dir->i_ino, name_of(d), target);
    if (strlen(target) > NFS_MAXPATHLEN)
        return -ENAMETOOLONG;
    if (d->d_inode)
        printk("nfs_proc_symlink: %s/%s not negative!\n", parent_name(d), name_of(d));
    iattr attr = mode_attr(S_IFLNK | 0777);
    // The call brings back neither a handle nor attributes, so the dentry is unhashed and the next
    // lookup fetches them.
    d_drop(d);
    invalidate_dir(dir);
    int error = nfs_proc_symlink(NFS_SERVER(dir), NFS_FH(d->d_parent), name_of(d), target, &attr);
    if (!error)
        d->d_parent->d_time = jiffies;
    else if (error == -EEXIST)
        printk("nfs_proc_symlink: %s/%s already exists??\n", parent_name(d), name_of(d));
    return error;
}

int nfs_link(dentry* old, inode* dir, dentry* d)
{
    nfs_dprintk(NFSDBG_VFS, "NFS: link(%s/%s -> %s/%s)\n", parent_name(old), name_of(old), parent_name(d),
                name_of(d));
    // The new name is left unhashed as well: a lookup attaches the inode to it later, while the
    // link count of the cached inode is raised here.
    d_drop(d);
    invalidate_dir(dir);
    int error = nfs_proc_link(NFS_SERVER(dir), NFS_FH(old), NFS_FH(d->d_parent), name_of(d));
    if (!error && old->d_inode)
        old->d_inode->i_nlink++;
    return error;
}

int nfs_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* nd)
{
    inode* old_inode = old->d_inode;
    inode* new_inode = nd->d_inode;
    dentry* fresh = nullptr;
    nfs_dprintk(NFSDBG_VFS, "NFS: rename(%s/%s -> %s/%s, ct=%d)\n", parent_name(old), name_of(old),
                parent_name(nd), name_of(nd), nd->d_count);
    int error = -EBUSY;
    if (new_inode) {
        if (S_ISDIR(new_inode->i_mode))
            goto out;
        if (nd->d_count > 1) {
            // The replacement must copy the name before the silly rename, because d_move changes
            // the name of nd.
            fresh = d_alloc(nd->d_parent, &nd->d_name);
            if (!fresh)
                goto out;
            if (!nfs_sillyrename(new_dir, nd)) {
                d_rehash(fresh); // the name is free now
                nd = fresh;
                new_inode = nullptr;
            }
        }
    }
    // Reached with an inode still attached when the silly rename failed: a target in use is not
    // overwritten.
    if (nd->d_count > 1 && new_inode) {
        printk("nfs_rename: target %s/%s busy, d_count=%d\n", parent_name(nd), name_of(nd), nd->d_count);
        goto out;
    }
    if (old->d_count > 1) {
        // Pending writes are sent while the file still has its old name, and unused dentries below
        // the source are dropped.
        nfs_flush_file(old_inode, nullptr, 0, 0, 2);
        shrink_dcache_parent(old);
    }
    {
        bool rehash = false;
        // The target is hidden from lookups until the server has answered. Whether it was hashed
        // is remembered, so that a dentry that was unhashed before stays so.
        if (!d_unhashed(nd)) {
            d_drop(nd);
            rehash = true;
        }
        if (nd->d_inode)
            d_delete(nd);
        invalidate_dir(new_dir);
        invalidate_dir(old_dir);
        error = nfs_proc_rename(NFS_SERVER(old_dir), NFS_FH(old->d_parent), name_of(old), NFS_FH(nd->d_parent),
                                name_of(nd));
        // Done after an error too, since the server may have carried out a RENAME whose reply was
        // lost; both directories are then checked afresh.
        nfs_zap_attrs(old_dir);
        NFS_I(old_dir)->cached_mtime = 0;
        nfs_zap_attrs(new_dir);
        NFS_I(new_dir)->cached_mtime = 0;
        if (rehash)
            d_rehash(nd);
        if (!error && !S_ISDIR(old_inode->i_mode))
            d_move(old, nd);
    }
out:
    // If fresh took the place of nd, this is the last use of it; otherwise it is simply given
    // back.
    if (fresh)
        dput(fresh);
    return error;
}

} // namespace

// The entries are matched by position, so their order must follow the declaration of the
// structure; the same holds for the tables below.
file_operations nfs_dir_operations = {
    nullptr, generic_read_dir, nullptr, nfs_readdir, nullptr, nullptr, nullptr, nfs_open,
    nullptr, nfs_release,      nullptr, nullptr,     nullptr, nullptr, nullptr,
};

inode_operations nfs_dir_inode_operations = {
    nfs_create, nfs_lookup, nfs_link, nfs_unlink, nfs_symlink, nfs_mkdir,      nfs_rmdir,         nfs_mknod,
    nfs_rename, nullptr,    nullptr,  nullptr,    nullptr,     nfs_revalidate, nfs_notify_change, nullptr,
};

dentry_operations nfs_dentry_operations = {
    nfs_lookup_validate, nullptr, nullptr, nfs_dentry_delete, nfs_dentry_release, nullptr,
};

extern "C" {

unsigned int nfs_silly_counter;

// Gives the blocks back, whereas nfs_clear_cookies keeps them for the next reading of the
// directory.
void nfs_free_cookies(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    while (nfs_dcookie* b = n->cookie_chain) {
        n->cookie_chain = b->next;
        kmem_cache_free(nfs_cookie_cachep, b);
    }
    n->eof_cookie = 0;
}

void nfs_clear_cookies(inode* ino)
{
    nfs_i* n = NFS_I(ino);
    // The links are left alone, so the chain keeps its blocks and cookie_slot reports every slot
    // as unknown.
    for (nfs_dcookie* b = n->cookie_chain; b; b = b->next)
        memset(b->cookie, 0, sizeof b->cookie);
    n->eof_cookie = 0;
}

nfs_fh* nfs_fh_alloc(void)
{
    return static_cast<nfs_fh*>(kmem_cache_alloc(nfs_fh_cachep, ALLOC_KERNEL));
}

void nfs_fh_free(nfs_fh* fh)
{
    kmem_cache_free(nfs_fh_cachep, fh);
}

int nfs_init_fh_caches(void)
{
    nfs_fh_cachep = kmem_cache_create("nfs_fh", sizeof(nfs_fh), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!nfs_fh_cachep)
        return -ENOMEM;
    nfs_cookie_cachep = kmem_cache_create("nfs_dcookie", sizeof(nfs_dcookie), 0, CACHE_HWALIGN, nullptr, nullptr);
    return nfs_cookie_cachep ? 0 : -ENOMEM;
}
}
