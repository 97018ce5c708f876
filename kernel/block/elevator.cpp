// The elevator: where a new request goes in its queue. Requests sort by
// device and sector, but each carries a deadline stamp; once the queue's
// sequence has passed it, nothing more is placed in front of it. Reads get
// a short latency budget, writes a long one.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/kernel.h>

namespace {

inline request* entry_rq(list_head* l)
{
    return (request*)((char*)l - offsetof(request, queue));
}

inline bool seq_before(int a, int b)
{
    return a - b < 0;
}

// a sorts before b: lower device, or the same device and a lower sector.
inline bool in_order(const request* a, const request* b)
{
    return a->rq_dev < b->rq_dev || (a->rq_dev == b->rq_dev && a->sector < b->sector);
}

inline void link_after(list_head* n, list_head* where)
{
    n->next = where->next;
    n->prev = where;
    where->next->prev = n;
    where->next = n;
}

const elevator elevator_defaults = {0, 128, 8192, 4, 0, 0, elevator_default};

struct blkelv_ioctl_arg {
    int queue_ID;
    int read_latency;
    int write_latency;
    int max_bomb_segments;
};
static_assert(sizeof(blkelv_ioctl_arg) == 16);

unsigned int check_calls;

} // namespace

extern "C" {

void elevator_init(elevator* e)
{
    *e = elevator_defaults;
}

void elevator_default(request* rq, elevator* e, list_head* real_head, list_head* head, int latency)
{
    list_head* point = nullptr;
    int point_latency = 0;
    bool pass = false;
    latency -= e->nr_segments;
    list_head* entry = real_head->prev;
    for (; entry != head; entry = entry->prev) {
        request* tmp = entry_rq(entry);
        if (!point && latency >= 0) {
            point = entry;
            point_latency = latency;
        }
        if (seq_before(tmp->elevator_sequence, e->sequence) || !tmp->q)
            break;
        if (latency >= 0) {
            if (in_order(tmp, rq))
                goto link;
            // The bottom of a sweep: this one does not sort before its
            // successor, which therefore started a new ascending run.
            if (pass && entry->next != real_head && !in_order(tmp, entry_rq(entry->next)))
                goto link;
        }
        latency += (int)tmp->nr_segments;
        pass = true;
    }
    if (point) {
        entry = point;
        latency = point_latency;
    }
link:
    link_after(&rq->queue, entry);
    rq->elevator_sequence = e->sequence + latency;
}

void elevator_check(request_queue* q, kdev_t dev)
{
    if (check_calls++ % 100)
        return;
    elevator* e = &q->elevator;
    int reads = 0, segments = 0;
    for (list_head* l = q->queue_head.prev; l != &q->queue_head; l = l->prev) {
        request* rq = entry_rq(l);
        if (rq->cmd != READ && rq->cmd != WRITE && (rq->q || rq->nr_segments))
            printk("<4>%s: elevator req->cmd %d req->nr_segments %u req->q %p\n", kdevname(dev), rq->cmd,
                   (unsigned)rq->nr_segments, rq->q);
        if (!rq->q) {
            if (rq->nr_segments)
                printk("<4>%s: elevator req->q NULL req->nr_segments %u\n", kdevname(dev), (unsigned)rq->nr_segments);
            continue;
        }
        if (rq->cmd == READ)
            reads++;
        segments += (int)rq->nr_segments;
    }
    if (reads != e->read_pendings) {
        printk("<4>%s: elevator read_pendings %d should be %d\n", kdevname(dev), e->read_pendings, reads);
        e->read_pendings = reads;
    }
    if (segments != e->nr_segments) {
        printk("<4>%s: elevator nr_segments %d should be %d\n", kdevname(dev), e->nr_segments, segments);
        e->nr_segments = segments;
    }
}

int blkelvget_ioctl(elevator* e, void* arg)
{
    blkelv_ioctl_arg out = {(int)(unsigned long)e, e->read_latency, e->write_latency, e->max_bomb_segments};
    return copy_to_user(arg, &out, sizeof out) ? -EFAULT : 0;
}

int blkelvset_ioctl(elevator* e, const void* arg)
{
    blkelv_ioctl_arg in;
    if (copy_from_user(&in, arg, sizeof in))
        return -EFAULT;
    if (in.read_latency < 0 || in.write_latency < 0 || in.max_bomb_segments <= 0)
        return -EINVAL;
    e->read_latency = in.read_latency;
    e->write_latency = in.write_latency;
    e->max_bomb_segments = in.max_bomb_segments;
    return 0;
}

} // extern "C"
