// The block layer: the per-major tables, request queues with their
// elevator, requests, and ll_rw_block. Drivers either take requests from
// their queue's request_fn or take buffers directly through a
// make_request_fn.
#ifndef _TAMRO_BLKDEV_H
#define _TAMRO_BLKDEV_H
#include <tamro/block.h>
#include <tamro/list.h>
#include <tamro/softirq.h>
#include <tamro/types.h>

struct semaphore;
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

#define NR_REQUEST 256
#define RQ_INACTIVE (-1)
#define RQ_ACTIVE 1

struct request;
struct elevator;

// Takes one locked, mapped buffer whose b_rdev and b_rsector are set. 0 or
// less: taken (or refused, through b_end_io); above 0: look the queue up
// again from b_rdev and submit there. rw is READ or WRITE.
typedef int (*make_request_fn_t)(request_queue* q, int rw, buffer_head* bh);
typedef void (*request_fn_proc)(request_queue* q);
typedef int (*merge_request_fn)(request_queue* q, request* rq, buffer_head* bh, int max_segments);
typedef int (*merge_requests_fn_t)(request_queue* q, request* rq, request* next, int max_segments);
typedef void (*plug_device_fn_t)(request_queue* q, kdev_t dev);
typedef void (*elevator_fn_t)(request* rq, elevator* e, list_head* real_head, list_head* head, int latency);

// A queue's ordering state. Sequence stamps compare circularly.
struct elevator {
    int sequence;
    int read_latency;
    int write_latency;
    int max_bomb_segments;
    int nr_segments; // of the queued requests
    int read_pendings;
    elevator_fn_t elevator_fn;
};

struct request {
    list_head queue;
    int elevator_sequence; // deadline stamp
    int rq_status;         // RQ_INACTIVE or RQ_ACTIVE
    kdev_t rq_dev;
    int cmd; // READ, WRITE, or a driver's own
    int errors;
    unsigned long sector;
    unsigned long nr_sectors;
    unsigned long nr_segments;
    unsigned long nr_hw_segments;
    unsigned long current_nr_sectors; // of the first buffer
    void* special;
    char* buffer; // data of the first buffer
    semaphore* sem; // an issuer waits for this request; never merged into
    buffer_head* bh;
    buffer_head* bhtail;
    request_queue* q; // null once the driver has taken it off
};

struct request_queue {
    list_head queue_head;
    struct elevator elevator;
    request_fn_proc request_fn;
    merge_request_fn back_merge_fn;
    merge_request_fn front_merge_fn;
    merge_requests_fn_t merge_requests_fn;
    make_request_fn_t make_request_fn;
    plug_device_fn_t plug_device_fn;
    void* queuedata; // the driver's
    task_queue_entry plug_tq;
    char plugged;     // request_fn is not called while set
    char head_active; // the first request is the driver's: never merged or passed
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
extern int* max_sectors[MAX_BLKDEV];   // sectors per request; null = 128
extern request all_requests[NR_REQUEST];

void blk_init_queue(request_queue* q, request_fn_proc rfn);
void blk_cleanup_queue(request_queue* q);
void blk_queue_headactive(request_queue* q, int active);
void blk_queue_pluggable(request_queue* q, plug_device_fn_t plug);
void generic_plug_device(request_queue* q, kdev_t dev);
void generic_unplug_device(void* q);
int generic_make_request(request_queue* q, int rw, buffer_head* bh);
// What every submission passes before a transfer: the end of the device, a
// write of a clean buffer, a read of an up-to-date one. 0 when the buffer
// was completed here; else 1 with rw made READ or WRITE. Drivers that take
// buffers through a make_request_fn call it themselves.
int blk_buffer_checks(int* rw, buffer_head* bh);
// 1 while buffers remain in the request, else 0.
int end_that_request_first(request* rq, int uptodate, const char* name);
void end_that_request_last(request* rq);
// The driver's dequeue step for a finished request at the head.
void blkdev_dequeue_request(request* rq);
int blk_dev_init(void);
void device_init(void);

void elevator_init(elevator* e);
void elevator_default(request* rq, elevator* e, list_head* real_head, list_head* head, int latency);
void elevator_check(request_queue* q, kdev_t dev);
int blkelvget_ioctl(elevator* e, void* arg);
int blkelvset_ioctl(elevator* e, const void* arg);
// The ioctls every block device understands (-EINVAL for any other).
int blk_ioctl(kdev_t dev, unsigned int cmd, unsigned long arg);

request_queue* blk_get_queue(kdev_t dev);
void blk_queue_make_request(request_queue* q, make_request_fn_t fn);
void ll_rw_block(int rw, int nr, buffer_head** bhs);
// The same for buffers the caller has locked already.
void ll_rw_block_locked(int rw, int nr, buffer_head** bhs);
int is_read_only(kdev_t dev);
void set_device_ro(kdev_t dev, int flag);

// The block size of a device as the cache uses it: 1024 unless set.
int block_size_of(kdev_t dev);
}

#endif
