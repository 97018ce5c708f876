// What the buffer cache and the block-device files use of the block layer:
// the per-major tables, the queue a driver takes buffers through, and
// ll_rw_block. Until the request layer is built a queue takes buffers only
// through its make_request_fn (kernel/block/standins.cpp).
#ifndef _TAMRO_BLKDEV_H
#define _TAMRO_BLKDEV_H
#include <tamro/block.h>
#include <tamro/types.h>

struct buffer_head;
struct request_queue;

#define MAX_BLKDEV 255 // majors 0..254

#ifndef MAJOR
#define MINORBITS 8
#define MINORMASK 0xff
#define MAJOR(dev) ((unsigned int)(dev) >> MINORBITS)
#define MINOR(dev) ((unsigned int)(dev)&MINORMASK)
#define MKDEV(ma, mi) ((kdev_t)(((ma) << MINORBITS) | (mi)))
#endif

// ll_rw_block modes
#define READ 0
#define WRITE 1
#define READA 2
#define WRITERAW 5 // written whether dirty or not

// Takes one locked, mapped buffer whose b_rdev and b_rsector are set; the
// driver calls b_end_io exactly once. rw is READ or WRITE. 0 when taken.
typedef int (*make_request_fn)(request_queue* q, int rw, buffer_head* bh);

struct request_queue {
    make_request_fn make_request;
    void* queuedata; // the driver's
};

struct blk_dev_struct {
    struct request_queue request_queue;
    struct request_queue* (*queue)(kdev_t dev); // per-unit queues; may be null
    void* data;
};

extern "C" {
extern blk_dev_struct blk_dev[MAX_BLKDEV];
// Per-minor tables (int[256]) by major; null: the driver keeps none.
extern int* blk_size[MAX_BLKDEV];      // KB
extern int* blksize_size[MAX_BLKDEV];  // bytes; 0 = 1024
extern int* hardsect_size[MAX_BLKDEV]; // bytes
extern int* max_readahead[MAX_BLKDEV]; // pages
extern int read_ahead[MAX_BLKDEV];     // sectors, for the whole major

request_queue* blk_get_queue(kdev_t dev);
void blk_queue_make_request(request_queue* q, make_request_fn fn);
void ll_rw_block(int rw, int nr, buffer_head** bhs);
// The same for buffers the caller has locked already.
void ll_rw_block_locked(int rw, int nr, buffer_head** bhs);
int is_read_only(kdev_t dev);
void set_device_ro(kdev_t dev, int flag);

// The block size of a device as the cache uses it: 1024 unless set.
int block_size_of(kdev_t dev);
}

#endif
