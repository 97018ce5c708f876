// RAM disks: 16 units of major 1 whose blocks live only in the buffer
// cache. A written block stays there as a protected buffer, which neither
// reclaim nor write-back touches, until BLKFLSBUF drops the device's
// buffers. The driver owns no memory of its own.
#include <abi/blkdev.h>
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/fs.h>
#include <tamro/genhd.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/rd.h>
#include <tamro/string.h>

extern "C" {

int rd_size = 4096;      // KB per disk
int rd_blocksize = 1024; // bytes
int rd_doload;
int rd_prompt = 1;
int rd_image_start;

unsigned long rd_length[NUM_RAMDISKS]; // bytes
int rd_hardsec[256];
int rd_blocksizes[256];
int rd_kbsize[256];
// Whether a disk was opened: its first open pins it. No inode is held: the
// node it was opened through may live on a volume that must be able to
// delete it and unmount.
bool rd_opened[NUM_RAMDISKS];

} // extern "C"

namespace {

bool valid_blocksize(int size)
{
    return size >= 512 && size <= 4096 && !(size & (size - 1));
}

void end_request(request* rq, int uptodate)
{
    if (end_that_request_first(rq, uptodate, "ramdisk"))
        return;
    blkdev_dequeue_request(rq);
    end_that_request_last(rq);
}

bool rd_request_active;

// One buffer a pass: the request stays at the head while it is served.
// getblk may reclaim memory, which may submit RAM-disk writes and so call
// this again: the inner call leaves the queue to the outer one, which
// would otherwise see its own request completed under it.
void rd_request(request_queue* q)
{
    if (rd_request_active)
        return;
    rd_request_active = true;
    while (!list_empty(&q->queue_head)) {
        request* rq = list_entry(q->queue_head.next, request, queue);
        if (MAJOR(rq->rq_dev) != RAMDISK_MAJOR)
            panic("ramdisk: request list destroyed");
        buffer_head* rbh = rq->bh;
        if (rbh && !buffer_locked(rbh))
            panic("ramdisk: block not locked");
        unsigned int minor = MINOR(rq->rq_dev);
        // 64-bit: a sector number near 2^32 must not wrap past the size.
        if (minor >= NUM_RAMDISKS || !rbh ||
            ((unsigned long long)rq->sector + rq->current_nr_sectors) * 512 > rd_length[minor]) {
            end_request(rq, 0);
            continue;
        }
        if (rq->cmd != READ && rq->cmd != WRITE) {
            printk("<6>RAMDISK: bad command: %d\n", rq->cmd);
            end_request(rq, 0);
            continue;
        }
        buffer_head* sbh = getblk(rbh->b_dev, (int)rbh->b_blocknr, rbh->b_size);
        if (!sbh) { // no memory left to hold the disk's block
            end_request(rq, 0);
            continue;
        }
        if (sbh != rbh) {
            if (rq->cmd == WRITE)
                memcpy(sbh->b_data, rq->buffer, rbh->b_size);
            else
                memcpy(rq->buffer, sbh->b_data, rbh->b_size);
        }
        bool was_protected;
        {
            unsigned long f = local_irq_save();
            was_protected = buffer_protected(sbh);
            sbh->b_state |= 1UL << BH_Protected;
            local_irq_restore(f);
        }
        if (!was_protected)
            refile_buffer(sbh);
        brelse(sbh);
        end_request(rq, 1);
    }
    rd_request_active = false;
}

// The first open pins the disk: its record keeps an opener for good, so
// the last close never drops the buffers that are the disk's contents.
int rd_open(inode* ino, filp*)
{
    unsigned int minor = MINOR(ino->i_rdev);
    if (minor >= NUM_RAMDISKS)
        return -ENXIO;
    if (!rd_opened[minor]) {
        bdev* bd = bdget(ino->i_rdev);
        if (!bd)
            return -ENOMEM;
        rd_opened[minor] = true;
        unsigned long f = local_irq_save();
        bd->bd_openers++;
        local_irq_restore(f);
        // The reference from bdget stays, so the record outlives every file.
    }
    return 0;
}

int rd_release(inode*, filp*)
{
    return 0;
}

int rd_ioctl(inode* ino, filp*, unsigned int cmd, unsigned long arg)
{
    if (!ino || !ino->i_rdev)
        return -EINVAL;
    kdev_t dev = ino->i_rdev;
    unsigned int minor = MINOR(dev);
    if (minor >= NUM_RAMDISKS)
        return -ENXIO;
    switch (cmd) {
    case BLKROSET:
    case BLKROGET:
    case BLKSSZGET:
        return blk_ioctl(dev, cmd, arg);
    case BLKGETSIZE: {
        if (!arg)
            return -EINVAL;
        long sectors = (long)rd_kbsize[minor] * 2;
        return copy_to_user((void*)arg, &sectors, sizeof sectors) ? -EFAULT : 0;
    }
    case BLKFLSBUF: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        bdev* bd = bdget(dev);
        if (!bd)
            return -ENOMEM;
        int openers = bd->bd_openers;
        bdput(bd);
        if (openers > 2)
            return -EBUSY;
        __invalidate_buffers(dev, 1);
        rd_blocksizes[minor] = 0;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

block_device_operations rd_bd_op = {
    .open = rd_open,
    .release = rd_release,
    .ioctl = rd_ioctl,
};

} // namespace

extern "C" {

__init int rd_init(void)
{
    if (!valid_blocksize(rd_blocksize)) {
        printk("RAMDISK: wrong blocksize %d, reverting to defaults\n", rd_blocksize);
        rd_blocksize = 1024;
    }
    // A size the byte count cannot hold (or none at all) would make every
    // request fail or wrap the end check.
    if (rd_size <= 0 || rd_size > 0x3FFFFF) {
        printk("RAMDISK: wrong size %d, reverting to defaults\n", rd_size);
        rd_size = 4096;
    }
    if (register_blkdev(RAMDISK_MAJOR, "ramdisk", &rd_bd_op)) {
        printk("RAMDISK: Could not get major %d", RAMDISK_MAJOR);
        return -EIO;
    }
    blk_init_queue(&blk_dev[RAMDISK_MAJOR].request_queue, rd_request);
    for (int i = 0; i < NUM_RAMDISKS; i++) {
        rd_length[i] = (unsigned long)rd_size << 10;
        rd_hardsec[i] = rd_blocksize;
        rd_blocksizes[i] = rd_blocksize;
        rd_kbsize[i] = rd_size;
    }
    for (int i = 0; i < NUM_RAMDISKS; i++)
        register_disk(nullptr, MKDEV(RAMDISK_MAJOR, i), 1, &rd_bd_op, (long)rd_size << 1);
    hardsect_size[RAMDISK_MAJOR] = rd_hardsec;
    blksize_size[RAMDISK_MAJOR] = rd_blocksizes;
    blk_size[RAMDISK_MAJOR] = rd_kbsize;
    printk("RAMDISK driver initialized: %d RAM disks of %dK size %d blocksize\n", NUM_RAMDISKS, rd_size,
           rd_blocksize);
    return 0;
}

// ---- boot options ----

static int number(const char* s)
{
    return (int)simple_strtol(s, nullptr, 0);
}

__init int ramdisk_start_option(char* rest)
{
    rd_image_start = number(rest);
    return 1;
}

__init int load_ramdisk_option(char* rest)
{
    rd_doload = number(rest) & 3;
    return 1;
}

__init int prompt_ramdisk_option(char* rest)
{
    rd_prompt = number(rest) & 1;
    return 1;
}

// "ramdisk=" and "ramdisk_size=" both land here.
__init int ramdisk_size_option(char* rest)
{
    rd_size = number(rest);
    return 1;
}

__init int ramdisk_blocksize_option(char* rest)
{
    rd_blocksize = number(rest);
    return 1;
}

} // extern "C"

__setup("ramdisk_start=", ramdisk_start_option);
__setup("load_ramdisk=", load_ramdisk_option);
__setup("prompt_ramdisk=", prompt_ramdisk_option);
__setup_slot(13, "ramdisk=", ramdisk_size_option);
__setup_slot(14, "ramdisk_size=", ramdisk_size_option);
__setup("ramdisk_blocksize=", ramdisk_blocksize_option);
