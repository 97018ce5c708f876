// A misc device (10:minor) opened as a private file, for cases that drive
// a device through its file operations without a path; reads and ioctls
// take kernel buffers.
#ifndef _KTEST_MISC_H
#define _KTEST_MISC_H
#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/chardevs.h>
#include <tamro/devices.h>
#include <tamro/fs.h>

struct ktest_misc_file {
    dentry* d = nullptr;
    filp f;
    int error;

    explicit ktest_misc_file(int minor, unsigned int flags = O_RDONLY)
    {
        inode* ino = get_empty_inode();
        init_special_inode(ino, S_IFCHR | 0600, MKDEV(MISC_MAJOR, minor));
        d = d_alloc_root(ino);
        error = init_private_file(&f, d, FMODE_READ);
        f.f_flags = flags;
    }
    ~ktest_misc_file()
    {
        if (!error && f.f_op->release)
            f.f_op->release(d->d_inode, &f);
        dput(d);
    }
    ssize_t read(void* buf, size_t n)
    {
        kernel_addr_limit_scope kernel;
        return f.f_op->read(&f, (char*)buf, n, &f.f_pos);
    }
    int ioctl(unsigned int cmd, void* arg)
    {
        kernel_addr_limit_scope kernel;
        return f.f_op->ioctl(d->d_inode, &f, cmd, (unsigned long)arg);
    }
};

#endif
