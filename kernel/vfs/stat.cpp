// The stat family in its three record layouts, and readlink. The records
// are built whole in kernel memory and copied out in one piece, so a fault
// changes nothing in the caller's buffer beyond what the copy reached.
#include <abi/stat.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/namei.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// Old-record users are told a few times per boot.
int old_stat_warnings = 5;

int do_revalidate(dentry* d)
{
    inode* ino = d->d_inode;
    if (ino->i_op && ino->i_op->revalidate)
        return ino->i_op->revalidate(d);
    return 0;
}

// Block size and 512-byte blocks; without a block size from the file
// system, estimated for 1 KB blocks, 7 direct and 512 per indirect block.
void block_counts(inode* ino, unsigned long long size, unsigned int* blksize, unsigned int* blocks)
{
    if (ino->i_blksize) {
        *blksize = ino->i_blksize;
        *blocks = ino->i_blocks;
        return;
    }
    unsigned long n = (size + 1023) / 1024;
    if (n > 7) {
        unsigned long i = (n - 7 + 511) / 512;
        n += i;
        if (i > 1) {
            i = (i - 1 + 511) / 512;
            n += i;
            if (i > 1)
                n++;
        }
    }
    *blocks = 2 * n;
    *blksize = 1024;
}

// Every record from one place: the shared fields, the size in the
// record's own width and, where the record has them, the block counts
// (taken from that size).
template <typename Record>
long fill_record(inode* ino, void* buf)
{
    Record st = {};
    st.st_dev = ino->i_dev;
    st.st_ino = ino->i_ino;
    st.st_mode = ino->i_mode;
    st.st_nlink = ino->i_nlink;
    st.st_uid = ino->i_uid;
    st.st_gid = ino->i_gid;
    st.st_rdev = ino->i_rdev;
    st.st_atime = ino->i_atime;
    st.st_mtime = ino->i_mtime;
    st.st_ctime = ino->i_ctime;
    st.st_size = (decltype(st.st_size))ino->i_size;
    if constexpr (requires { st.st_blksize; })
        block_counts(ino, (unsigned long long)st.st_size, &st.st_blksize, &st.st_blocks);
    return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : 0;
}

long fill_old(inode* ino, void* buf)
{
    if (old_stat_warnings) {
        old_stat_warnings--;
        printk("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    }
    return fill_record<old_stat_record>(ino, buf);
}

constexpr auto fill_new = fill_record<stat_record>;
constexpr auto fill_64 = fill_record<stat64_record>;

typedef long (*fill_t)(inode* ino, void* buf);

long stat_path(long path, long buf, bool follow, fill_t fill)
{
    dentry* d = follow ? namei((const char*)path) : lnamei((const char*)path);
    if (IS_ERR(d))
        return PTR_ERR(d);
    long err = do_revalidate(d);
    if (!err)
        err = fill(d->d_inode, (void*)buf);
    dput(d);
    return err;
}

long stat_fd(long fd, long buf, fill_t fill)
{
    filp* f = fget(fd);
    if (!f)
        return -EBADF;
    dentry* d = f->f_dentry;
    long err = d && d->d_inode ? do_revalidate(d) : -ENOENT;
    if (!err)
        err = fill(d->d_inode, (void*)buf);
    fput(f);
    return err;
}

} // namespace

extern "C" {

long sys_oldstat(long path, long buf)
{
    return stat_path(path, buf, true, fill_old);
}

long sys_oldlstat(long path, long buf)
{
    return stat_path(path, buf, false, fill_old);
}

long sys_oldfstat(long fd, long buf)
{
    return stat_fd(fd, buf, fill_old);
}

long sys_stat(long path, long buf)
{
    return stat_path(path, buf, true, fill_new);
}

long sys_lstat(long path, long buf)
{
    return stat_path(path, buf, false, fill_new);
}

long sys_fstat(long fd, long buf)
{
    return stat_fd(fd, buf, fill_new);
}

long sys_stat64(long path, long buf, long)
{
    return stat_path(path, buf, true, fill_64);
}

long sys_lstat64(long path, long buf, long)
{
    return stat_path(path, buf, false, fill_64);
}

long sys_fstat64(long fd, long buf, long)
{
    return stat_fd(fd, buf, fill_64);
}

long sys_readlink(long path, long buf, long size)
{
    if (size <= 0)
        return -EINVAL;
    dentry* d = lnamei((const char*)path);
    if (IS_ERR(d))
        return PTR_ERR(d);
    inode* ino = d->d_inode;
    long err = -EINVAL;
    if (ino->i_op && ino->i_op->readlink) {
        err = do_revalidate(d);
        if (!err) {
            update_atime(ino);
            err = ino->i_op->readlink(d, (char*)buf, size);
        }
    }
    dput(d);
    return err;
}

} // extern "C"
