// A block-device node opened as a private file, for cases that read and
// write a disk through its file operations without a path.
#ifndef _KTEST_DEVFILE_H
#define _KTEST_DEVFILE_H
#include <abi/fcntl.h>
#include <tamro/devices.h>
#include <tamro/fs.h>

struct ktest_dev_file {
    dentry* d = nullptr;
    filp f;
    int error;

    explicit ktest_dev_file(kdev_t dev, unsigned int flags = O_RDWR)
    {
        inode* ino = get_empty_inode();
        init_special_inode(ino, S_IFBLK | 0600, dev);
        d = d_alloc_root(ino);
        error = init_private_file(&f, d, FMODE_READ | FMODE_WRITE);
        f.f_flags = flags;
    }
    ~ktest_dev_file()
    {
        if (!error)
            f.f_op->release(d->d_inode, &f);
        dput(d);
    }
    ssize_t read(loff_t pos, void* buf, size_t n) { return f.f_op->read(&f, (char*)buf, n, &pos); }
    ssize_t write(loff_t pos, const void* buf, size_t n) { return f.f_op->write(&f, (const char*)buf, n, &pos); }
};

#endif
