// Device nodes: character drivers register by major; a device inode's
// table sends its open to the driver, or reads and writes the block device
// through the buffer cache.
#include <abi/errno.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/devices.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

namespace {

// Keeps a table of character drivers indexed by major number and sends opens of device nodes
// through it. init_special_inode gives a character inode def_chr_fops, whose open looks the major
// up and swaps the file's operations for the driver's, so later calls on that file reach the
// driver directly. Block inodes get def_blk_fops and an object from bdget instead. A slot whose
// fops is null is free; registration, lookup and the listing test that field.
struct chrdev_entry {
    const char* name;
    file_operations* fops;
};
chrdev_entry chrdevs[MAX_CHRDEV];

} // namespace

extern "C" {

file_operations def_chr_fops = {
    .open = chrdev_open,
};

int register_chrdev(unsigned int major, const char* name, file_operations* fops)
{
    // Major 0 asks for a free number. The search runs down from MAX_CHRDEV - 1 and stops short of
    // 0, so the major returned is positive, while a fixed registration returns 0.
    if (major == 0) {
        for (major = MAX_CHRDEV - 1; major > 0; major--) {
            if (!chrdevs[major].fops) {
                chrdevs[major] = {name, fops};
                return (int)major;
            }
        }
        return -EBUSY;
    }
    if (major >= MAX_CHRDEV)
        return -EINVAL;
    // Registering the same table again is allowed and replaces the name.
    if (chrdevs[major].fops && chrdevs[major].fops != fops)
        return -EBUSY;
    chrdevs[major] = {name, fops};
    return 0;
}

int unregister_chrdev(unsigned int major, const char* name)
{
    if (major >= MAX_CHRDEV || !chrdevs[major].fops || strcmp(chrdevs[major].name, name))
        return -EINVAL;
    chrdevs[major] = {nullptr, nullptr};
    return 0;
}

file_operations* get_chrfops(unsigned int major)
{
    return major < MAX_CHRDEV ? chrdevs[major].fops : nullptr;
}

int chrdev_open(inode* ino, filp* file)
{
    file->f_op = get_chrfops(MAJOR(ino->i_rdev));
    if (!file->f_op)
        return -ENODEV;
    return file->f_op->open ? file->f_op->open(ino, file) : 0;
}

void init_special_inode(inode* ino, unsigned int mode, int device)
{
    ino->i_mode = mode;
    if (S_ISCHR(mode)) {
        ino->i_fop = &def_chr_fops;
        ino->i_rdev = (kdev_t)device;
    } else if (S_ISBLK(mode)) {
        ino->i_fop = &def_blk_fops;
        ino->i_rdev = (kdev_t)device;
        ino->i_bdev = bdget(ino->i_rdev);
    } else if (S_ISFIFO(mode)) {
        ino->i_fop = &def_fifo_fops;
    } else if (!S_ISSOCK(mode)) {
        printk(KERN_DEBUG "init_special_inode: bogus imode (%o)\n", mode);
    }
}

const char* kdevname(kdev_t dev)
{
    // One buffer serves every call, so a result lasts until the next one; major 3, minor 1 gives
    // 03:01.
    static char buffer[32];
    sprintf(buffer, "%02x:%02x", MAJOR(dev), MINOR(dev));
    return buffer;
}

const char* cdevname(kdev_t dev)
{
    static char buffer[32];
    const char* name = MAJOR(dev) < MAX_CHRDEV ? chrdevs[MAJOR(dev)].name : nullptr;
    sprintf(buffer, "%s(%d,%d)", name ? name : "unknown-char", MAJOR(dev), MINOR(dev));
    return buffer;
}

int get_device_list(char* page)
{
    int len = sprintf(page, "Character devices:\n");
    for (int i = 0; i < MAX_CHRDEV; i++)
        if (chrdevs[i].fops)
            len += sprintf(page + len, "%3d %s\n", i, chrdevs[i].name);
    return len + get_blkdev_list(page + len);
}

} // extern "C"
