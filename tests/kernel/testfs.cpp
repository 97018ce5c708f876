// TEST IMAGE ONLY: the in-memory "testfs" (see testfs.h). Compiled only into
// the test image, never into the product image.
#include <asm/current.h>
#include <asm/uaccess.h>
#include <testfs.h>
#include <tamro/devices.h>
#include <tamro/err.h>
#include <tamro/generic_file.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/vfs.h>

extern "C" {
// Keeps a whole file system in the dentry and inode caches, with no store behind them, and mounts
// a small tree of it for the tests. Each created name goes through make, which builds an inode
// with new_inode and pins its entry with attach; removal drops that pin with detach, and the last
// iput of an unlinked inode ends in tfs_delete_inode. Per-mount counts live in the superblock's
// private bytes, link texts in the inode's. testfs_mount_root must run before testfs_mount, since
// it registers the type and sets the root that paths start from. The counters below only rise
// here.
int testfs_flush_calls, testfs_release_calls;
int testfs_remount_calls, testfs_umount_begin_calls;
}

namespace {

struct testfs_sb_info {
    unsigned long next_ino;
    unsigned long inodes; // in existence
};
// The record is laid over the superblock's private bytes, so growing it past them must fail the
// build rather than overwrite what follows.
static_assert(sizeof(testfs_sb_info) <= SUPER_PRIVATE_BYTES);

testfs_sb_info* info(super_block* sb)
{
    return reinterpret_cast<testfs_sb_info*>(sb->u.bytes);
}

// The link text of a symbolic link (kmalloc'd), in the inode's private part.
char*& link_text(inode* ino)
{
    // Returned by reference so that tfs_symlink can store the pointer here. The bytes mean this
    // only for an S_IFLNK inode, which is why tfs_delete_inode checks the mode before freeing.
    return *reinterpret_cast<char**>(ino->u.bytes);
}

// Declared ahead because of a cycle: new_inode stores the addresses of these tables, and their
// methods reach new_inode through make.
extern inode_operations dir_iops, symlink_iops, special_iops;
extern file_operations file_fops, dir_fops;

inode* new_inode(super_block* sb, int mode, int dev)
{
    inode* ino = get_empty_inode();
    if (!ino)
        return nullptr;
    ino->i_sb = sb;
    ino->i_dev = sb->s_dev;
    // Incremented before use, so with the counts cleared by tfs_read_super the root gets number 1
    // and no inode gets 0.
    ino->i_ino = ++info(sb)->next_ino;
    info(sb)->inodes++;
    ino->i_mode = mode;
    ino->i_uid = current->fsuid;
    ino->i_gid = current->fsgid;
    ino->i_blksize = 4096;
    ino->i_atime = ino->i_mtime = ino->i_ctime = xtime.tv_sec;
    switch (mode & S_IFMT) {
    case S_IFDIR:
        ino->i_op = &dir_iops;
        ino->i_fop = &dir_fops;
        // One link for the name in the parent and one for the directory's own "."; each
        // subdirectory adds another through its "..", counted in make.
        ino->i_nlink = 2;
        break;
    case S_IFREG:
        ino->i_op = &testfs_file_iops;
        ino->i_mapping->a_ops = &testfs_file_aops;
        ino->i_fop = &file_fops;
        break;
    case S_IFLNK:
        ino->i_op = &symlink_iops;
        break;
    default:
        ino->i_op = &special_iops;
        init_special_inode(ino, mode, dev);
        break;
    }
    // Hashed, so that its last iput keeps it cached while it has links.
    insert_inode_hash(ino);
    return ino;
}

// The entry becomes the name of ino and is pinned.
void attach(dentry* d, inode* ino)
{
    // d_instantiate takes over the caller's inode reference. The extra dget is what keeps the file
    // in existence: an unpinned entry could be pruned from the cache, and there is no disk to read
    // it back from.
    d_instantiate(d, ino);
    if (d_unhashed(d))
        d_rehash(d);
    dget(d);
}

// The name goes: its pin is dropped and the entry becomes negative (or is
// unhashed while others use it).
void detach(dentry* d)
{
    // The pin must go before d_delete, which turns the entry negative only if the caller's
    // reference is the last one. With the pin still counted the entry would look in use and merely
    // be unhashed.
    dput(d);
    d_delete(d);
}

bool dir_is_empty(dentry* d)
{
    for (list_head* l = d->d_subdirs.next; l != &d->d_subdirs; l = l->next) {
        dentry* child = list_entry(l, dentry, d_child);
        // Failed lookups leave negative children on this list, and removed names may linger
        // unhashed while in use; neither makes a directory non-empty.
        if (child->d_inode && !d_unhashed(child))
            return false;
    }
    return true;
}

void touch(inode* dir)
{
    dir->i_mtime = dir->i_ctime = xtime.tv_sec;
}

// Common end of create, mkdir, mknod, symlink and make_entry. Nothing is changed until the inode
// exists, so a failure leaves both the directory and the entry as they were.
int make(inode* dir, dentry* d, int mode, int dev)
{
    if (d->d_name.len > TESTFS_NAME_MAX)
        return -ENAMETOOLONG;
    inode* ino = new_inode(dir->i_sb, mode, dev);
    if (!ino)
        return -ENOSPC;
    if (S_ISDIR(mode))
        dir->i_nlink++;
    attach(d, ino);
    touch(dir);
    return 0;
}

dentry* tfs_lookup(inode* dir, dentry* d)
{
    if (d->d_name.len > TESTFS_NAME_MAX)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    // Every existing name is cached, so one not found there does not exist.
    d_instantiate(d, nullptr);
    // Hashing the negative entry lets the next lookup of the name be answered from the cache. The
    // null return tells the caller to go on with d itself.
    d_rehash(d);
    return nullptr;
}

int tfs_create(inode* dir, dentry* d, int mode)
{
    // The type bits are replaced, not just added: 0644 becomes 0100644, and stray type bits from
    // the caller cannot select another case in new_inode.
    return make(dir, d, (mode & ~S_IFMT) | S_IFREG, 0);
}

int tfs_mkdir(inode* dir, dentry* d, int mode)
{
    return make(dir, d, (mode & ~S_IFMT) | S_IFDIR, 0);
}

int tfs_mknod(inode* dir, dentry* d, int mode, int dev)
{
    return make(dir, d, mode, dev);
}

int tfs_symlink(inode* dir, dentry* d, const char* target)
{
    int len = strlen(target);
    // Allocated before make, so running out of memory leaves no half-made link behind. Until make
    // succeeds the text belongs to this function; afterwards the inode owns it and
    // tfs_delete_inode frees it.
    char* text = (char*)kmalloc(len + 1, ALLOC_KERNEL);
    if (!text)
        return -ENOMEM;
    memcpy(text, target, len + 1);
    int err = make(dir, d, S_IFLNK | 0777, 0);
    if (err) {
        kfree(text);
        return err;
    }
    link_text(d->d_inode) = text;
    d->d_inode->i_size = len;
    return 0;
}

int tfs_link(dentry* old, inode* dir, dentry* d)
{
    if (d->d_name.len > TESTFS_NAME_MAX)
        return -ENAMETOOLONG;
    inode* ino = old->d_inode;
    if (S_ISDIR(ino->i_mode))
        return -EPERM;
    ino->i_nlink++;
    ino->i_ctime = xtime.tv_sec;
    // igrab supplies the additional inode reference that the new entry will own.
    attach(d, igrab(ino));
    touch(dir);
    return 0;
}

int tfs_unlink(inode* dir, dentry* d)
{
    inode* ino = d->d_inode;
    // The count has to fall before detach, because the iput inside it looks at the links: at zero
    // the inode is deleted, otherwise it stays cached.
    ino->i_nlink--;
    ino->i_ctime = xtime.tv_sec;
    touch(dir);
    detach(d);
    return 0;
}

int tfs_rmdir(inode* dir, dentry* d)
{
    if (!dir_is_empty(d))
        return -ENOTEMPTY;
    // Both links of an empty directory, its name and ".", go at once; the parent loses the one
    // that ".." stood for.
    d->d_inode->i_nlink = 0;
    dir->i_nlink--;
    touch(dir);
    detach(d);
    return 0;
}

// The caller moves the entries (d_move) after success.
int tfs_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* target)
{
    if (target->d_name.len > TESTFS_NAME_MAX)
        return -ENAMETOOLONG;
    bool is_dir = S_ISDIR(old->d_inode->i_mode);
    if (inode* victim = target->d_inode) {
        if (S_ISDIR(victim->i_mode)) {
            if (!dir_is_empty(target))
                return -ENOTEMPTY;
            victim->i_nlink = 0;
            // The replaced directory's ".." goes. If a directory from another parent takes its
            // place, the increment further down restores the count: new_dir ends unchanged and
            // old_dir one lower.
            new_dir->i_nlink--;
        } else {
            victim->i_nlink--;
        }
        victim->i_ctime = xtime.tv_sec;
        dput(target); // its pin; the moved entry keeps its own
    }
    if (is_dir && old_dir != new_dir) {
        old_dir->i_nlink--;
        new_dir->i_nlink++;
    }
    touch(old_dir);
    touch(new_dir);
    return 0;
}

int tfs_readlink(dentry* d, char* buf, int len)
{
    return vfs_readlink(d, buf, len, link_text(d->d_inode));
}

dentry* tfs_follow_link(dentry* d, dentry* base, unsigned int flags)
{
    return vfs_follow_link(d, base, flags, link_text(d->d_inode));
}

int tfs_flush(filp*)
{
    testfs_flush_calls++;
    return 0;
}

int tfs_release(inode*, filp*)
{
    testfs_release_calls++;
    return 0;
}

void tfs_delete_inode(inode* ino)
{
    if (S_ISLNK(ino->i_mode))
        kfree(link_text(ino));
    if (S_ISREG(ino->i_mode))
        testfs_free_data(ino);
    // Balances the increment in new_inode, so f_files in tfs_statfs follows the inodes in
    // existence. It needs i_sb and therefore comes before clear_inode, which ends the inode's use.
    info(ino->i_sb)->inodes--;
    clear_inode(ino);
}

int tfs_statfs(super_block* sb, statfs_record* buf)
{
    buf->f_type = TESTFS_MAGIC;
    buf->f_bsize = 4096;
    buf->f_files = info(sb)->inodes;
    buf->f_ffree = 100000;
    buf->f_namelen = TESTFS_NAME_MAX;
    return 0;
}

inode_operations dir_iops = {
    .create = tfs_create,
    .lookup = tfs_lookup,
    .link = tfs_link,
    .unlink = tfs_unlink,
    .symlink = tfs_symlink,
    .mkdir = tfs_mkdir,
    .rmdir = tfs_rmdir,
    .mknod = tfs_mknod,
    .rename = tfs_rename,
};
inode_operations special_iops = {};
inode_operations symlink_iops = {
    .readlink = tfs_readlink,
    .follow_link = tfs_follow_link,
};
// Positions: 0 ".", 1 "..", then the names oldest first (new entries go
// to the front of d_subdirs, so a walk from the back keeps each name's
// position while nothing is removed).
int tfs_readdir(filp* file, void* cookie, filldir_t fill)
{
    dentry* d = file->f_dentry;
    loff_t pos = file->f_pos;
    if (pos == 0) {
        // A non-zero result from fill means the entry was not taken. f_pos is then left alone, so
        // the next call offers the same entry again.
        if (fill(cookie, ".", 1, 0, d->d_inode->i_ino))
            return 0;
        file->f_pos = pos = 1;
    }
    if (pos == 1) {
        if (fill(cookie, "..", 2, 1, d->d_parent->d_inode->i_ino))
            return 0;
        file->f_pos = pos = 2;
    }
    loff_t at = 2;
    for (list_head* l = d->d_subdirs.prev; l != &d->d_subdirs; l = l->prev) {
        dentry* child = list_entry(l, dentry, d_child);
        if (!child->d_inode || d_unhashed(child))
            continue;
        // Counts live names until the starting position is reached. Resuming at 3, the oldest name
        // (2) is skipped, the second is passed to fill with offset 3, and f_pos becomes 4.
        if (at++ < pos)
            continue;
        if (fill(cookie, (const char*)child->d_name.name, child->d_name.len, at - 1, child->d_inode->i_ino))
            return 0;
        file->f_pos = at;
    }
    return 0;
}

file_operations dir_fops = {
    .readdir = tfs_readdir,
};
file_operations file_fops = {
    .read = generic_file_read,
    .write = generic_file_write,
    .mmap = generic_file_mmap,
    .flush = tfs_flush,
    .release = tfs_release,
};

bool has_option(const char* data, const char* word)
{
    // Matches the word anywhere in the string, so an option must not contain another one's word by
    // accident. Null data has no options.
    return data && strstr(data, word);
}

int tfs_remount(super_block*, int*, char* data)
{
    // Counted before the decision, so refused remounts are included.
    testfs_remount_calls++;
    return has_option(data, "refuse") ? -EINVAL : 0;
}

void tfs_umount_begin(super_block*)
{
    testfs_umount_begin_calls++;
}

super_operations sops = {
    .delete_inode = tfs_delete_inode,
    .statfs = tfs_statfs,
    .remount_fs = tfs_remount,
    .umount_begin = tfs_umount_begin,
};
// Without a statfs method, for mounts with the "nostat" option.
super_operations sops_nostat = {
    .delete_inode = tfs_delete_inode,
    .remount_fs = tfs_remount,
    .umount_begin = tfs_umount_begin,
};

// Makes name in dir without the name-operation checks (set-up only).
dentry* make_entry(dentry* dir, const char* name, int mode)
{
    qstr q = {(const unsigned char*)name, (unsigned)strlen(name), 0};
    q.hash = full_name_hash(q.name, q.len);
    dentry* d = d_alloc(dir, &q);
    if (!d)
        return nullptr;
    d_rehash(d);
    if (make(dir->d_inode, d, mode, 0)) {
        dput(d);
        return nullptr;
    }
    // Drops the reference from d_alloc. The returned pointer is borrowed: it stays valid only
    // while the name exists, and callers must not dput it.
    dput(d); // the pin keeps it
    return d;
}

super_block* tfs_read_super(super_block* sb, void* data, int silent)
{
    const char* options = (const char*)data;
    if (has_option(options, "fail"))
        return nullptr;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = TESTFS_MAGIC;
    sb->s_op = has_option(options, "nostat") ? &sops_nostat : &sops;
    // Must precede new_inode, which already counts the root in this record.
    memset(info(sb), 0, sizeof(testfs_sb_info));
    inode* root = new_inode(sb, S_IFDIR | 0777, 0);
    if (!root)
        return nullptr;
    // new_inode took the ids of the mounting process; the root belongs to user 0 whoever mounts.
    root->i_uid = root->i_gid = 0;
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
        // With no links left, iput deletes the inode instead of caching it for a superblock that
        // failed. This relies on s_op being set above.
        root->i_nlink = 0;
        iput(root);
        return nullptr;
    }
    return sb;
}

file_system_type testfs_type = {"testfs", 0, tfs_read_super, nullptr, nullptr};
// The same on a block device, for the device checks of mount.
file_system_type testdevfs_type = {"testdevfs", FS_REQUIRES_DEV, tfs_read_super, nullptr, nullptr};

} // namespace

extern "C" {

int testfs_mount(const char* dir, unsigned long flags, const char* options)
{
    // The strings lie in kernel memory, while do_mount expects user pointers; the scope lifts the
    // address check until the function returns.
    kernel_addr_limit_scope kernel_names;
    return do_mount(nullptr, "none", dir, "testfs", (int)flags, (void*)options);
}

void testfs_mount_root(void)
{
    if (register_filesystem(&testfs_type) || register_filesystem(&testdevfs_type))
        panic("testfs: cannot register");
    kdev_t dev = get_unnamed_dev();
    super_block* sb = read_super(dev, nullptr, &testfs_type, 0, nullptr, 0);
    if (!sb || !get_fs_type("testfs")) // the root holds a type reference like any mount
        panic("testfs: cannot mount the root");
    fs_struct* fs = current->fs;
    dput(fs->root);
    dput(fs->pwd);
    // Root and working directory each hold a reference of their own. Both must be in place before
    // the mounts below, whose paths are resolved from them.
    fs->root = dget(sb->s_root);
    fs->pwd = dget(sb->s_root);
    {
        kernel_addr_limit_scope kernel_names;
        if (!add_vfsmnt(sb, "/dev/root", "/"))
            panic("testfs: cannot list the root");
    }

    dentry* mnt = make_entry(sb->s_root, "mnt", S_IFDIR | 0777);
    dentry* rod = make_entry(sb->s_root, "ro", S_IFDIR | 0777);
    dentry* nst = make_entry(sb->s_root, "nostat", S_IFDIR | 0777);
    dentry* proc = make_entry(sb->s_root, "proc", S_IFDIR | 0555); // for mounts of "proc"
    if (!mnt || !rod || !nst || !proc || testfs_mount("/mnt", 0, nullptr) || testfs_mount("/ro", MS_RDONLY, nullptr) ||
        testfs_mount("/nostat", 0, "nostat"))
        panic("testfs: cannot mount the test tree");
    // The read-only instance's entries are made behind the mount's back.
    dentry* ro_root = rod->d_mounts;
    if (!make_entry(ro_root, "f", S_IFREG | 0666) || !make_entry(ro_root, "d", S_IFDIR | 0777))
        panic("testfs: cannot fill /ro");
}

} // extern "C"
