// Directory reading: the file system's readdir slot fills records through
// a callback, one per call for readdir, packed for getdents.
#include <abi/dirent.h>
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/file.h>
#include <tamro/syscalls.h>

namespace {

struct onedir_cookie {
    old_dirent* record;
    int count;
};

// Only the first entry goes out; the second call stops the file system.
// A record that cannot be written is -EFAULT, never a success.
int fillonedir(void* cookie, const char* name, int length, loff_t offset, u32 ino)
{
    auto* c = (onedir_cookie*)cookie;
    if (c->count)
        return -EINVAL;
    old_dirent* r = c->record;
    if (put_user(ino, &r->d_ino) || put_user((unsigned int)offset, &r->d_offset) ||
        put_user((unsigned short)length, &r->d_namlen) || copy_to_user(r->d_name, name, length) ||
        put_user('\0', r->d_name + length))
        return c->count = -EFAULT;
    c->count = 1;
    return 0;
}

struct getdents_cookie {
    char* at;
    dirent* previous;
    int space;
    int error;
};

// Each record's offset field names the entry after it, so it is filled in
// when that entry comes (the last one from f_pos at the end).
int filldir(void* cookie, const char* name, int length, loff_t offset, u32 ino)
{
    auto* c = (getdents_cookie*)cookie;
    int reclen = DIRENT_RECLEN(length);
    c->error = -EINVAL;
    if (reclen > c->space)
        return -EINVAL;
    if (c->previous && put_user((unsigned int)offset, &c->previous->d_off))
        return c->error = -EFAULT;
    auto* r = (dirent*)c->at;
    if (put_user(ino, &r->d_ino) || put_user((unsigned short)reclen, &r->d_reclen) ||
        copy_to_user(r->d_name, name, length) || put_user('\0', r->d_name + length))
        return c->error = -EFAULT;
    c->previous = r;
    c->at += reclen;
    c->space -= reclen;
    return 0;
}

} // namespace

extern "C" {

int vfs_readdir(filp* file, filldir_t fill, void* cookie)
{
    if (!file->f_op || !file->f_op->readdir)
        return -ENOTDIR;
    inode* ino = file->f_dentry->d_inode;
    down(&ino->i_sem);
    int err = file->f_op->readdir(file, cookie, fill);
    up(&ino->i_sem);
    return err;
}

long sys_readdir(long fd, long record, long)
{
    filp* file = fget(fd);
    if (!file)
        return -EBADF;
    onedir_cookie c = {(old_dirent*)record, 0};
    long err = vfs_readdir(file, fillonedir, &c);
    fput(file);
    return err < 0 ? err : c.count;  // 1, 0 at the end, or -EFAULT
}

long sys_getdents(long fd, long buffer, long size)
{
    filp* file = fget(fd);
    if (!file)
        return -EBADF;
    getdents_cookie c = {(char*)buffer, nullptr, (int)size, 0};
    long err = vfs_readdir(file, filldir, &c);
    if (err >= 0) {
        // The records already out are kept (the position is past them),
        // even when a later one could not be written.
        err = c.error;
        if (c.previous) {
            (void)put_user((unsigned int)file->f_pos, &c.previous->d_off);
            err = size - c.space;
        }
    }
    fput(file);
    return err;
}

} // extern "C"
