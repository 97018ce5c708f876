// The ioctls every block device understands: the read-only flag, buffer
// flush, read-ahead, sector size, adding and deleting partitions of a
// registered disk, and the elevator's parameters.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/fs.h>
#include <tamro/genhd.h>
#include <tamro/swap.h>

extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);

namespace {

struct blkpg_ioctl_arg {
    int op;
    int flags;
    int datalen;
    void* data;
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);

struct blkpg_partition {
    long long start;
    long long length;
    int pno;
    char devname[64];
    char volname[64];
};
static_assert(sizeof(blkpg_partition) == 152);

gendisk* get_gendisk(kdev_t dev)
{
    for (gendisk* g = gendisk_head; g; g = g->next)
        if (g->major == (int)MAJOR(dev))
            return g;
    return nullptr;
}

int add_partition(kdev_t dev, const blkpg_partition* p)
{
    long long start = p->start >> 9, count = p->length >> 9;
    if (start < 0 || count < 0 || start > 0x7fffffffLL || count > 0x7fffffffLL)
        return -EINVAL;
    gendisk* g = get_gendisk(dev);
    if (!g)
        return -ENXIO;
    int unit = (int)MINOR(dev) >> g->minor_shift, first = unit << g->minor_shift;
    if (unit >= g->nr_real)
        return -ENXIO;
    if ((int)MINOR(dev) != first || p->pno <= 0 || p->pno >= g->max_p)
        return -EINVAL;
    int minor = first + p->pno;
    if (g->part[minor].nr_sects)
        return -EBUSY;
    for (int m = first + 1; m < first + g->max_p; m++) {
        long long s = (long long)g->part[m].start_sect, n = (long long)g->part[m].nr_sects;
        if (start < s + n && s < start + count)
            return -EBUSY;
    }
    g->part[minor].start_sect = (unsigned long)start;
    g->part[minor].nr_sects = (unsigned long)count;
    if (g->sizes)
        g->sizes[minor] = (int)(count >> 1);
    return 0;
}

int del_partition(kdev_t dev, const blkpg_partition* p)
{
    gendisk* g = get_gendisk(dev);
    if (!g)
        return -ENXIO;
    int unit = (int)MINOR(dev) >> g->minor_shift, first = unit << g->minor_shift;
    if ((int)MINOR(dev) != first || p->pno <= 0 || p->pno >= g->max_p)
        return -EINVAL;
    if (unit >= g->nr_real)
        return -ENXIO;
    int minor = first + p->pno;
    if (!g->part[minor].nr_sects)
        return -ENXIO;
    kdev_t pdev = MKDEV(g->major, minor);
    if (get_super(pdev) || is_swap_device(pdev))
        return -EBUSY;
    (void)fsync_dev(pdev);
    __invalidate_buffers(pdev, 0);
    g->part[minor].start_sect = 0;
    g->part[minor].nr_sects = 0;
    if (g->sizes)
        g->sizes[minor] = 0;
    return 0;
}

int blkpg_ioctl(kdev_t dev, void* arg)
{
    blkpg_ioctl_arg a;
    blkpg_partition p;
    if (copy_from_user(&a, arg, sizeof a))
        return -EFAULT;
    if ((a.op != 1 && a.op != 2) || a.datalen < (int)sizeof p)
        return -EINVAL;
    if (copy_from_user(&p, a.data, sizeof p))
        return -EFAULT;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    return a.op == 1 ? add_partition(dev, &p) : del_partition(dev, &p);
}

} // namespace

extern "C" int blk_ioctl(kdev_t dev, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case 0x2000125D: { // set read-only
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int ro;
        if (copy_from_user(&ro, (void*)arg, sizeof ro))
            return -EFAULT;
        set_device_ro(dev, ro != 0);
        return 0;
    }
    case 0x2000125E: { // get read-only
        int ro = is_read_only(dev) != 0;
        return copy_to_user((void*)arg, &ro, sizeof ro) ? -EFAULT : 0;
    }
    case 0x20001261: // flush buffers
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!dev)
            return -EINVAL;
        (void)fsync_dev(dev);
        __invalidate_buffers(dev, 0);
        return 0;
    case 0x20001262: // set read-ahead
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!dev || arg > 255)
            return -EINVAL;
        read_ahead[MAJOR(dev)] = (int)arg;
        return 0;
    case 0x20001263: { // get read-ahead
        if (!arg)
            return -EINVAL;
        long ra = read_ahead[MAJOR(dev)];
        return copy_to_user((void*)arg, &ra, sizeof ra) ? -EFAULT : 0;
    }
    case 0x20001268: { // hardware sector size
        int n = get_hardsect_size(dev);
        return copy_to_user((void*)arg, &n, sizeof n) ? -EFAULT : 0;
    }
    case 0x20001269:
        return blkpg_ioctl(dev, (void*)arg);
    case 0x2000126A:
    case 0x2000126B: {
        request_queue* q = blk_get_queue(dev);
        if (!q)
            return -EINVAL;
        return cmd == 0x2000126A ? blkelvget_ioctl(&q->elevator, (void*)arg)
                                 : blkelvset_ioctl(&q->elevator, (const void*)arg);
    }
    default:
        return -EINVAL;
    }
}
