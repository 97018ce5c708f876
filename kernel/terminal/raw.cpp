// Raw devices, character major 162: minor n (1-255) bound to a block
// device moves whole sectors between the caller's memory and the disk
// through kernel I/O vectors, never through the buffer cache. Minor 0 is
// the control node that binds and queries.
#include <abi/blkdev.h>
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/iobuf.h>
#include <tamro/kernel.h>
#include <tamro/rd.h>
#include <tamro/terminal.h>

namespace {

// Binding comes first, then use: the control ioctl stores a block device for a minor, the first
// open of that minor fixes its sector size, and reads and writes meet in raw_rw, which cuts the
// request into steps, maps the caller's memory and starts each transfer. Four arrays indexed by
// minor hold the shared state. The user count ties them together: a minor with openers is refused
// a new binding, so open files can rely on the binding, size and shift.
constexpr int RAW_MINORS = 256;

bdev* raw_binding[RAW_MINORS]; // null: unbound
int raw_users[RAW_MINORS];
int raw_sector_size[RAW_MINORS];
int raw_sector_bits[RAW_MINORS];

unsigned int raw_minor_of(filp* file)
{
    return MINOR(file->f_dentry->d_inode->i_rdev);
}

int table_entry(int** table, kdev_t dev)
{
    // A major without a table gives -1, which raw_open takes as no size known and keeps 512.
    int* t = table[MAJOR(dev)];
    return t ? t[MINOR(dev)] : -1;
}

int raw_ctl_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
int raw_open(inode* ino, filp* file);
int raw_release(inode* ino, filp* file);
ssize_t raw_read(filp* file, char* buf, size_t size, loff_t* pos);
ssize_t raw_write(filp* file, const char* buf, size_t size, loff_t* pos);

file_operations raw_fops = {
    .read = raw_read,
    .write = raw_write,
    .open = raw_open,
    .release = raw_release,
};

file_operations raw_ctl_fops = {
    .ioctl = raw_ctl_ioctl,
    .open = raw_open,
};

int raw_open(inode* ino, filp* file)
{
    unsigned int minor = MINOR(ino->i_rdev);
    // The control operations have no release, so the control node takes no part in the counting
    // below.
    if (minor == 0) {
        file->f_op = &raw_ctl_fops;
        return 0;
    }
    bdev* bd = raw_binding[minor];
    if (!bd)
        return -ENODEV;
    // Each open takes its own hold on the block device, given back in raw_release; the user count
    // rises after that has worked.
    if (int err = blkdev_get(bd, file->f_mode, 0, BDEV_RAW))
        return err;
    if (raw_users[minor]++)
        return 0; // the sector size stays as the first opener set it
    kdev_t dev = bd->bd_dev;
    int size = 512;
    // A RAM disk's blocks are its contents: a new block size would drop
    // them, so it keeps its own, as a mounted device does.
    if (get_super(dev) || MAJOR(dev) == RAMDISK_MAJOR) {
        // Prefers the block size in force and falls back on the hardware sector size where the
        // major has no block size table. An entry of 0 or less leaves 512.
        int e = table_entry(blksize_size[MAJOR(dev)] ? blksize_size : hardsect_size, dev);
        if (e > 0)
            size = e;
    }
    (void)set_blocksize(dev, size);
    // Finds the shift that matches the size: 512 gives 9, 4096 gives 12.
    int bits = 0;
    while ((1 << bits) < size)
        bits++;
    raw_sector_size[minor] = size;
    raw_sector_bits[minor] = bits;
    return 0;
}

int raw_release(inode* ino, filp*)
{
    unsigned int minor = MINOR(ino->i_rdev);
    bdev* bd = raw_binding[minor];
    if (!bd)
        return 0;
    (void)blkdev_put(bd, BDEV_RAW);
    // Dropped after the put, so RAW_SETBIND still answers -EBUSY while the put runs.
    raw_users[minor]--;
    return 0;
}

int raw_ctl_ioctl(inode*, filp*, unsigned int cmd, unsigned long arg)
{
    if (cmd != RAW_SETBIND && cmd != RAW_GETBIND)
        return -EINVAL;
    raw_config_request rq;
    if (copy_from_user(&rq, (void*)arg, sizeof rq))
        return -EFAULT;
    if (rq.raw_minor <= 0 || rq.raw_minor >= RAW_MINORS)
        return -EINVAL;
    int minor = rq.raw_minor;
    if (cmd == RAW_SETBIND) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (rq.block_major < 1 || rq.block_major > 255 || rq.block_minor > 255)
            return -EINVAL;
        if (raw_users[minor])
            return -EBUSY;
        if (raw_binding[minor])
            bdput(raw_binding[minor]);
        raw_binding[minor] = bdget(MKDEV((unsigned)rq.block_major, (unsigned)rq.block_minor));
        return 0;
    }
    // An unbound minor reads back as 0/0. RAW_SETBIND refuses major 0, so this answer can't be
    // mistaken for a binding.
    kdev_t dev = raw_binding[minor] ? raw_binding[minor]->bd_dev : 0;
    rq.block_major = MAJOR(dev);
    rq.block_minor = MINOR(dev);
    return copy_to_user((void*)arg, &rq, sizeof rq) ? -EFAULT : 0;
}

// At most 128 sectors of 512 bytes a step: KIO_MAX_SECTORS buffer heads.
constexpr unsigned long STEP_BYTES = 128 * 512;

ssize_t raw_rw(int rw, filp* file, char* buf, size_t size, loff_t* ppos)
{
    unsigned int minor = raw_minor_of(file);
    bdev* bd = raw_binding[minor];
    if (!bd)
        return -ENODEV;
    kdev_t dev = bd->bd_dev;
    int sector_size = raw_sector_size[minor], bits = raw_sector_bits[minor];
    // 64 KiB expressed in sectors: 128 of 512 bytes, or 16 of 4096.
    unsigned long step_sectors = STEP_BYTES >> bits;
    unsigned long limit = 0x7fffffff;
    // The table counts KiB: 1440 with 512-byte sectors gives 1440 * 1024 >> 9 = 2880 sectors. The
    // product is formed in 64 bits so that a large disk doesn't overflow before the shift.
    if (blk_size[MAJOR(dev)])
        limit = (unsigned long)(((unsigned long long)blk_size[MAJOR(dev)][MINOR(dev)] << 10) >> bits);
    loff_t pos = *ppos;
    // Position and length must both be whole sectors; the mask works because the sector size is a
    // power of two.
    if ((pos & (sector_size - 1)) || (size & (sector_size - 1)))
        return -EINVAL;
    // A start at or past the end moves nothing and returns 0, not an error.
    if (pos < 0 || (unsigned long long)(pos >> bits) >= limit)
        return 0;
    kiobuf* iobuf;
    if (int err = alloc_kiovec(1, &iobuf))
        return err;
    unsigned long sector = (unsigned long)(pos >> bits);
    ssize_t transferred = 0;
    int err = 0;
    while (size > 0) {
        unsigned long sectors = size >> bits;
        if (sectors > step_sectors)
            sectors = step_sectors;
        // sector starts below limit and advances by no more than this clamped count, so the
        // unsigned difference can't wrap. At the end of the device it is 0 and the loop stops.
        if (sectors > limit - sector)
            sectors = limit - sector;
        if (!sectors)
            break;
        unsigned long bytes = sectors << bits;
        err = map_user_kiobuf(rw, iobuf, (unsigned long)buf, bytes);
        if (err)
            break;
        unsigned long list[128];
        for (unsigned long i = 0; i < sectors; i++)
            list[i] = sector + i;
        int r = brw_kiovec(rw, 1, &iobuf, dev, list, sector_size);
        unmap_kiobuf(iobuf);
        if (r > 0) {
            transferred += r;
            buf += r;
            size -= (size_t)r;
            sector += (unsigned long)r >> bits;
        }
        // A short transfer ends the loop even when it carries no error code.
        if (r != (int)bytes) {
            if (r < 0)
                err = r;
            break;
        }
    }
    free_kiovec(1, &iobuf);
    // Bytes already moved win over a later error, and the file position advances by just those
    // bytes.
    if (transferred) {
        *ppos = pos + transferred;
        return transferred;
    }
    return err;
}

ssize_t raw_read(filp* file, char* buf, size_t size, loff_t* pos)
{
    return raw_rw(READ, file, buf, size, pos);
}

ssize_t raw_write(filp* file, const char* buf, size_t size, loff_t* pos)
{
    return raw_rw(WRITE, file, (char*)buf, size, pos);
}

} // namespace

extern "C" void raw_devices_init(void)
{
    (void)register_chrdev(RAW_MAJOR, "raw", &raw_fops);
}
