// Bad inodes: every operation answers EIO (an error pointer where the slot
// returns one), except that following a link through one ends at it.
#include <abi/errno.h>
#include <tamro/bad_inode.h>
#include <tamro/err.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

template <typename R> R eio()
{
    if constexpr (__is_same(R, void))
        return;
    else if constexpr (__is_pointer(R))
        return (R)(long)-EIO;
    else
        return (R)-EIO;
}

// One failing function for a slot's own signature.
template <typename F> struct bad_inode_op;
template <typename R, typename... A> struct bad_inode_op<R (*)(A...)> {
    static R op(A...) { return eio<R>(); }
};

#define BAD_FILE(slot) bad_inode_op<decltype(file_operations::slot)>::op
#define BAD_INODE(slot) bad_inode_op<decltype(inode_operations::slot)>::op

// The path ends at the bad inode itself instead of failing the walk.
dentry* bad_follow_link(dentry* d, dentry* base, unsigned int)
{
    dput(base);
    return dget(d);
}

} // namespace

extern "C" {

file_operations bad_file_ops = {
    .llseek = BAD_FILE(llseek),
    .read = BAD_FILE(read),
    .write = BAD_FILE(write),
    .readdir = BAD_FILE(readdir),
    .poll = BAD_FILE(poll),
    .ioctl = BAD_FILE(ioctl),
    .mmap = BAD_FILE(mmap),
    .open = BAD_FILE(open),
    .flush = BAD_FILE(flush),
    .release = BAD_FILE(release),
    .fsync = BAD_FILE(fsync),
    .fasync = BAD_FILE(fasync),
    .lock = BAD_FILE(lock),
};

inode_operations bad_inode_ops = {
    .create = BAD_INODE(create),
    .lookup = BAD_INODE(lookup),
    .link = BAD_INODE(link),
    .unlink = BAD_INODE(unlink),
    .symlink = BAD_INODE(symlink),
    .mkdir = BAD_INODE(mkdir),
    .rmdir = BAD_INODE(rmdir),
    .mknod = BAD_INODE(mknod),
    .rename = BAD_INODE(rename),
    .readlink = BAD_INODE(readlink),
    .follow_link = bad_follow_link,
    .truncate = BAD_INODE(truncate),
    .permission = BAD_INODE(permission),
    .revalidate = BAD_INODE(revalidate),
};

void make_bad_inode(inode* ino)
{
    ino->i_mode = S_IFREG;
    ino->i_atime = ino->i_mtime = ino->i_ctime = xtime.tv_sec;
    ino->i_op = &bad_inode_ops;
    ino->i_fop = &bad_file_ops;
}

int is_bad_inode(inode* ino)
{
    return ino->i_op == &bad_inode_ops;
}

long sys_nfsservctl(long, long, long)
{
    return -ENOSYS; // no NFS server here
}

} // extern "C"
