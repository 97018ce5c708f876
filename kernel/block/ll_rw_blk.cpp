// The block layer's tables and queues as the buffer cache and the
// block-device files see them: per-major sizes, the read-only bits, the
// queue of each major and the disk task queue. The request records and the
// elevator come with the request layer; until then ll_rw_block hands
// buffers to a queue's make_request_fn (kernel/block/standins.cpp).
#include <asm/irqflags.h>
#include <tamro/blkdev.h>

extern "C" {

// Each plugged queue has an unplug entry here; sleepers on locked buffers,
// pages and kiobufs run it so that the transfer they wait for starts.
task_queue tq_disk;

blk_dev_struct blk_dev[MAX_BLKDEV];
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int* hardsect_size[MAX_BLKDEV];
int* max_readahead[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];

// One bit per minor: word minor >> 5, bit minor & 31.
static unsigned int ro_bits[MAX_BLKDEV][8];

request_queue* blk_get_queue(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    if (major >= MAX_BLKDEV)
        return nullptr;
    unsigned long flags = local_irq_save();
    blk_dev_struct* bdev = blk_dev + major;
    request_queue* q = bdev->queue ? bdev->queue(dev) : &bdev->request_queue;
    local_irq_restore(flags);
    return q;
}

void blk_queue_make_request(request_queue* q, make_request_fn fn)
{
    q->make_request = fn;
}

int is_read_only(kdev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    if (major >= MAX_BLKDEV)
        return 0;
    return (ro_bits[major][minor >> 5] >> (minor & 31)) & 1;
}

void set_device_ro(kdev_t dev, int flag)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    if (major >= MAX_BLKDEV)
        return;
    if (flag)
        ro_bits[major][minor >> 5] |= 1U << (minor & 31);
    else
        ro_bits[major][minor >> 5] &= ~(1U << (minor & 31));
}

int block_size_of(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    if (major < MAX_BLKDEV && blksize_size[major] && blksize_size[major][MINOR(dev)])
        return blksize_size[major][MINOR(dev)];
    return 1024;
}

} // extern "C"
