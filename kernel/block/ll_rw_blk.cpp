// The block layer's tables and request queues: buffers from the caches
// become requests on the device's queue, merged with their neighbours and
// ordered by the elevator, held back while the queue is plugged, and handed
// to the driver's request function once tq_disk runs. Drivers complete
// requests buffer by buffer. Everything shared here is changed with
// interrupts off.
#include <asm/irqflags.h>
#include <asm/semaphore.h>
#include <tamro/blkdev.h>
#include <tamro/loop.h>
#include <tamro/rd.h>
#include <tamro/buffer.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/wait.h>
#ifdef TAMRO_TEST_IMAGE
#include <floppy.h>
#endif

extern "C" const char* bdevname(kdev_t dev);
extern "C" int ide_init(void);

extern "C" {

// Each plugged queue has an unplug entry here; sleepers on locked buffers,
// pages and kiobufs run it so that the transfer they wait for starts.
task_queue tq_disk;

// Indexed by major. A driver may supply a queue callback, which takes the place of the built-in
// request_queue in blk_get_queue.
blk_dev_struct blk_dev[MAX_BLKDEV];
// Device sizes in KB by major, then minor. A null table means blk_buffer_checks applies no size
// limit for that major.
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int* hardsect_size[MAX_BLKDEV];
int* max_readahead[MAX_BLKDEV];
// Largest request in 512-byte sectors, by major and minor; __make_request uses 128 for a major
// whose table is null.
int* max_sectors[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];

// One pool shared by all queues. rq_status tells whether a record is free, so a busy device can
// use up records that another one needs.
request all_requests[NR_REQUEST];
static wait_queue_head wait_for_request = WAIT_QUEUE_HEAD_INIT(wait_for_request);

// One bit per minor: word minor >> 5, bit minor & 31.
static unsigned int ro_bits[MAX_BLKDEV][8];

// Returns null for a major out of range. A driver's queue callback runs here with interrupts off,
// so it must not sleep.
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

// blk_init_queue resets make_request_fn, head_active and plug_device_fn, so this setter and the
// next two must be called after it.
void blk_queue_make_request(request_queue* q, make_request_fn_t fn)
{
    q->make_request_fn = fn;
}

void blk_queue_headactive(request_queue* q, int active)
{
    q->head_active = (char)active;
}

void blk_queue_pluggable(request_queue* q, plug_device_fn_t plug)
{
    q->plug_device_fn = plug;
}

// Zeroing also clears request_fn and make_request_fn, so __ll_rw_block fails new buffers for this
// queue until it is set up again.
void blk_cleanup_queue(request_queue* q)
{
    memset(q, 0, sizeof(*q));
}

int is_read_only(kdev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    if (major >= MAX_BLKDEV)
        return 0;
    // Minor 37, for example, is bit 5 of word 1. Eight words of 32 bits cover minors 0 to 255.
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

// A missing table and a zero entry both mean 1024 bytes. __ll_rw_block rejects buffers of any
// other size than the one returned here.
int block_size_of(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    if (major < MAX_BLKDEV && blksize_size[major] && blksize_size[major][MINOR(dev)])
        return blksize_size[major][MINOR(dev)];
    return 1024;
}

} // extern "C"

namespace {

inline request* blkdev_entry_to_request(list_head* l)
{
    return (request*)((char*)l - offsetof(request, queue));
}

inline void list_add_after(list_head* n, list_head* where)
{
    n->next = where->next;
    n->prev = where;
    where->next->prev = n;
    where->next = n;
}

inline void list_unlink(list_head* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // Pointing the entry at itself means that unlinking it again leaves its former neighbours
    // alone.
    e->next = e->prev = e;
}

// Segment merges: a buffer that continues the memory of its neighbour adds
// no segment.
int ll_back_merge_fn(request_queue* q, request* rq, buffer_head* bh, int max_segments)
{
    // A return of 1 commits the caller to linking the buffer, because the segment counts of the
    // request and the elevator may already have been raised here.
    if (rq->bhtail->b_data + rq->bhtail->b_size == bh->b_data)
        return 1;
    if (rq->nr_segments < (unsigned long)max_segments) {
        rq->nr_segments++;
        q->elevator.nr_segments++;
        return 1;
    }
    return 0;
}

int ll_front_merge_fn(request_queue* q, request* rq, buffer_head* bh, int max_segments)
{
    if (bh->b_data + bh->b_size == rq->bh->b_data)
        return 1;
    if (rq->nr_segments < (unsigned long)max_segments) {
        rq->nr_segments++;
        q->elevator.nr_segments++;
        return 1;
    }
    return 0;
}

int ll_merge_requests_fn(request_queue* q, request* rq, request* next, int max_segments)
{
    // Joining requests of 3 and 2 segments whose memory meets gives 4, and the elevator's total
    // drops by 1. If the memory does not meet, the sum stays 5 and the elevator's total is
    // unchanged.
    unsigned long total = rq->nr_segments + next->nr_segments;
    bool same = rq->bhtail->b_data + rq->bhtail->b_size == next->bh->b_data;
    if (same)
        total--;
    if (total > (unsigned long)max_segments)
        return 0;
    q->elevator.nr_segments -= (int)(rq->nr_segments + next->nr_segments - total);
    rq->nr_segments = total;
    return 1;
}

// The search position belongs to one limit at a time; get_request restarts it when the limit
// changes. Both variables are used with interrupts off.
unsigned int prev_limit;
request* prev_found;

// Searches backwards from the record found last, within the first n.
request* get_request(int n, kdev_t dev)
{
    if (n <= 0)
        panic("get_request(%d): impossible!\n", n);
    request* limit = all_requests + n;
    // Without this reset, a position left by a larger limit could lie beyond the first n records.
    // The search would then hand out records past n, and might never meet prev_found again to
    // stop.
    if ((unsigned int)n != prev_limit) {
        prev_limit = (unsigned int)n;
        prev_found = all_requests;
    }
    request* rq = prev_found;
    for (;;) {
        // Steps down and wraps from record 0 to record n - 1. The starting record is tested last,
        // so null means that all n are in use.
        rq = (rq > all_requests ? rq : limit) - 1;
        if (rq->rq_status == RQ_INACTIVE)
            break;
        if (rq == prev_found)
            return nullptr;
    }
    prev_found = rq;
    rq->rq_status = RQ_ACTIVE;
    rq->rq_dev = dev;
    rq->special = nullptr;
    return rq;
}

void run_disk_queue()
{
    run_task_queue(&tq_disk);
}

// Sleeps until a record is free, so it must be called with interrupts on and from a context that
// may sleep.
request* get_request_wait(int n, kdev_t dev)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    request* rq;
    add_wait_queue_tail(&wait_for_request, &wait);
    for (;;) {
        // The state is set before the pool is tried. A record freed between a failed try and
        // schedule() then makes the task runnable again, and the wakeup is not lost.
        current->state = TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE;
        unsigned long f = local_irq_save();
        rq = get_request(n, dev);
        local_irq_restore(f);
        if (rq)
            break;
        // The records may be held by requests on plugged queues. Unless those are started, nothing
        // would complete and free one.
        run_disk_queue();
        schedule();
    }
    remove_wait_queue(&wait_for_request, &wait);
    current->state = TASK_RUNNING;
    return rq;
}

// new_io is 1 for a new request and 0 for a merge, so a merged buffer adds its sectors but no
// further transfer. Drives with an index of 4 or more are not counted.
void drive_stat_acct(kdev_t dev, int rw, unsigned long nr_sectors, int new_io)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev), index;
    switch (major) {
    case 3:
    case 13: index = (minor & 64) >> 6; break;
    case 22: index = 2 + ((minor & 64) >> 6); break;
    case 8: index = minor >> 4; break;
    case 48: index = minor >> 3; break;
    default: return;
    }
    if (index >= 4)
        return;
    kstat.dk_drive[index] += new_io;
    if (rw == READ) {
        kstat.dk_drive_rio[index] += new_io;
        kstat.dk_drive_rblk[index] += nr_sectors;
    } else if (rw == WRITE) {
        kstat.dk_drive_wio[index] += new_io;
        kstat.dk_drive_wblk[index] += nr_sectors;
    } else {
        printk("<3>drive_stat_acct: cmd not R/W?\n");
    }
}

inline bool seq_before(int a, int b)
{
    return a - b < 0;
}

// Joins rq with its successor once a merged buffer has closed the gap between them. The caller
// must make sure that the successor is a request and not the list head.
void attempt_merge(request_queue* q, request* rq, int max_sectors_, int max_segments)
{
    request* next = blkdev_entry_to_request(rq->queue.next);
    if (rq->sector + rq->nr_sectors != next->sector)
        return;
    // A request with a semaphore has someone waiting for that very record, so it cannot be
    // absorbed into another.
    if (rq->cmd != next->cmd || rq->rq_dev != next->rq_dev || rq->nr_sectors + next->nr_sectors > (unsigned long)max_sectors_ ||
        next->sem)
        return;
    if (!q->merge_requests_fn(q, rq, next, max_segments))
        return;
    // The joined request keeps the earlier of the two sequences, so the older one does not lose
    // its place in the ageing.
    if (seq_before(next->elevator_sequence, rq->elevator_sequence))
        rq->elevator_sequence = next->elevator_sequence;
    // Two pending reads have become one. The segment total was already corrected by
    // merge_requests_fn.
    if (rq->cmd == READ)
        q->elevator.read_pendings--;
    rq->bhtail->b_reqnext = next->bh;
    rq->bhtail = next->bhtail;
    rq->nr_sectors += next->nr_sectors;
    next->rq_status = RQ_INACTIVE;
    list_unlink(&next->queue);
    __wake_up(&wait_for_request, WAKE_ANY_ONE);
}

inline void complete_buffer(buffer_head* bh)
{
    bh->b_end_io(bh, buffer_uptodate(bh));
}

// While the queue is plugged the driver is left alone, so that more buffers can merge;
// generic_unplug_device starts it later.
inline void maybe_run(request_queue* q)
{
    if (!q->plugged && q->request_fn)
        q->request_fn(q);
}

// One buffer onto a queue built by blk_init_queue.
int __make_request(request_queue* q, int rw, buffer_head* bh)
{
    unsigned int major = MAJOR(bh->b_rdev);
    unsigned long count = bh->b_size >> 9, sector = bh->b_rsector;
    int max_segments = 128;

    // Must be noted before blk_buffer_checks, which turns READA into READ.
    int rw_ahead = rw == READA;
    if (!blk_buffer_checks(&rw, bh))
        return 0;
    // Writes may use only the first two thirds of the pool, which leaves the last third for reads
    // even under heavy writing.
    int limit = rw == WRITE ? NR_REQUEST * 2 / 3 : NR_REQUEST;
    if (!buffer_mapped(bh))
        BUG();
    if (major == 7 || major == 43)
        limit >>= 1;

    int max_sect = max_sectors[major] ? max_sectors[major][MINOR(bh->b_rdev)] : 128;
    int latency = rw == READ ? q->elevator.read_latency : q->elevator.write_latency;

    // Interrupts stay off from the search until the queue and elevator counts agree again, since a
    // completion may change both.
    unsigned long flags = local_irq_save();
    elevator_check(q, bh->b_rdev);
    list_head* head = &q->queue_head;
    request* rq;
    // An empty queue offers nothing to merge with. Plugging it now holds this first request back
    // so that later buffers can join it.
    if (list_empty(head)) {
        q->plug_device_fn(q, bh->b_rdev);
        goto get_rq;
    }
    {
        // Once unplugged, the driver may be working on the first request, so the search stops
        // before it and nothing is merged into it.
        if (q->head_active && !q->plugged)
            head = head->next;
        elevator* e = &q->elevator;
        // Writes get a smaller segment limit while reads wait, so that a long write does not hold
        // them up.
        if (rw == WRITE && e->read_pendings)
            max_segments = e->max_bomb_segments;
        // Starts from the allowance less all queued segments; each request passed gives its own
        // back. With a latency of 100 and requests of 10, 20 and 30 segments, lat starts at 40 and
        // is 70 at the last one: 100 less the 30 ahead of it. Below zero, too much lies in front
        // for a merge there.
        int lat = latency - e->nr_segments;
        bool starving = false;
        for (list_head* entry = q->queue_head.prev; entry != head && !starving; entry = entry->prev) {
            rq = blkdev_entry_to_request(entry);
            if (!rq->q)
                break;
            lat += (int)rq->nr_segments;
            // This request has waited out its allowance. It may still grow at its end, but the
            // search goes no further forward, so nothing is added to the requests ahead of it.
            if (seq_before(rq->elevator_sequence, e->sequence))
                starving = true;
            if (lat < 0 || rq->sem || rq->cmd != rw || rq->nr_sectors + count > (unsigned long)max_sect ||
                rq->rq_dev != bh->b_rdev)
                continue;
            // A request at sector 100 with 8 sectors takes a buffer at sector 108 here.
            if (rq->sector + rq->nr_sectors == sector) {
                if (!q->back_merge_fn(q, rq, bh, max_segments))
                    break;
                rq->bhtail->b_reqnext = bh;
                rq->bhtail = bh;
                rq->nr_sectors += count;
                drive_stat_acct(rq->rq_dev, rq->cmd, count, 0);
                int seq = e->sequence + lat - (int)rq->nr_segments;
                // A merge can bring the sequence forward but not push it back, so a steady flow of
                // merges cannot postpone a request.
                if (seq_before(seq, rq->elevator_sequence))
                    rq->elevator_sequence = seq;
                if (rq->queue.next != &q->queue_head)
                    attempt_merge(q, rq, max_sect, max_segments);
                goto merged;
            }
            // The mirror case: a buffer of 8 sectors at 92 goes in front of a request that starts
            // at 100.
            if (sector + count == rq->sector) {
                if (starving)
                    break;
                if (!q->front_merge_fn(q, rq, bh, max_segments))
                    break;
                bh->b_reqnext = rq->bh;
                rq->bh = bh;
                // buffer, current_nr_sectors and sector describe the first buffer of the chain, so
                // they change together with rq->bh. A back merge leaves them as they are.
                rq->buffer = bh->b_data;
                rq->current_nr_sectors = count;
                rq->sector = sector;
                rq->nr_sectors += count;
                drive_stat_acct(rq->rq_dev, rq->cmd, count, 0);
                int seq = e->sequence + lat;
                if (seq_before(seq, rq->elevator_sequence))
                    rq->elevator_sequence = seq;
                // The predecessor may now touch this request. It is skipped when it is the list
                // head or the first request the driver may be working on.
                if (entry->prev != head)
                    attempt_merge(q, blkdev_entry_to_request(entry->prev), max_sect, max_segments);
                goto merged;
            }
        }
    }

get_rq:
    rq = get_request(limit, bh->b_rdev);
    if (!rq) {
        local_irq_restore(flags);
        // Read-ahead is optional and not worth sleeping for. The buffer is ended in its present
        // state, not up to date, so its reader sees that it was not read.
        if (rw_ahead) {
            complete_buffer(bh);
            return 0;
        }
        rq = get_request_wait(limit, bh->b_rdev);
        flags = local_irq_save();
        // The queue may have changed during the sleep, so the earlier head can no longer be relied
        // on.
        head = &q->queue_head;
        if (q->head_active && !q->plugged && !list_empty(head))
            head = head->next;
    }
    rq->cmd = rw;
    rq->errors = 0;
    rq->sector = sector;
    rq->nr_sectors = count;
    rq->current_nr_sectors = count;
    rq->nr_segments = 1;
    rq->nr_hw_segments = 1;
    rq->buffer = bh->b_data;
    rq->sem = nullptr;
    rq->bh = bh;
    rq->bhtail = bh;
    rq->q = q;
    bh->b_reqnext = nullptr;
    drive_stat_acct(rq->rq_dev, rq->cmd, count, 1);
    // Tested again because the wait may have let the queue drain or fill.
    if (list_empty(&q->queue_head)) {
        rq->elevator_sequence = q->elevator.sequence + latency;
        list_add_after(&rq->queue, &q->queue_head);
    } else {
        q->elevator.elevator_fn(rq, &q->elevator, &q->queue_head, head, latency);
        if ((major >= 48 && major <= 55) || (major >= 72 && major <= 79))
            q->request_fn(q);
    }
    // Advances once per queued buffer, merged or new, and so serves as the clock by which waiting
    // requests age.
    q->elevator.sequence++;
    if (rw == READ)
        q->elevator.read_pendings++;
    q->elevator.nr_segments++;
    maybe_run(q);
    local_irq_restore(flags);
    return 0;

merged:
    // No request was added, so read_pendings stays as it is, and the merge function has already
    // counted any new segment.
    q->elevator.sequence++;
    maybe_run(q);
    local_irq_restore(flags);
    return 0;
}

} // namespace

extern "C" {

void generic_plug_device(request_queue* q, kdev_t dev)
{
    // Only an empty queue is plugged; one with requests is already waiting for its unplug entry or
    // being worked on.
    if (!list_empty(&q->queue_head))
        return;
    q->plugged = 1;
    queue_task(&q->plug_tq, &tq_disk);
}

void generic_unplug_device(void* data)
{
    request_queue* q = (request_queue*)data;
    unsigned long f = local_irq_save();
    if (q->plugged) {
        // Cleared before the driver runs, so that buffers arriving from then on treat the first
        // request as possibly active.
        q->plugged = 0;
        if (!list_empty(&q->queue_head))
            q->request_fn(q);
    }
    local_irq_restore(f);
}

// A null rfn, as blk_dev_init passes, leaves a queue that refuses buffers until a driver
// initialises it with a function of its own.
void blk_init_queue(request_queue* q, request_fn_proc rfn)
{
    list_init(&q->queue_head);
    elevator_init(&q->elevator);
    q->request_fn = rfn;
    q->back_merge_fn = ll_back_merge_fn;
    q->front_merge_fn = ll_front_merge_fn;
    q->merge_requests_fn = ll_merge_requests_fn;
    q->make_request_fn = nullptr;
    q->plug_device_fn = generic_plug_device;
    q->queuedata = nullptr;
    q->plug_tq.next = nullptr;
    q->plug_tq.sync = 0;
    q->plug_tq.routine = generic_unplug_device;
    q->plug_tq.data = q;
    q->plugged = 0;
    q->head_active = 1;
}

// Returns 1 if a transfer is still needed. On 0 the buffer has already been completed and the
// caller must not touch it further. READA and WRITERAW are reduced to READ and WRITE on the way.
int blk_buffer_checks(int* rw, buffer_head* bh)
{
    unsigned int major = MAJOR(bh->b_rdev), minor = MINOR(bh->b_rdev);
    unsigned long count = bh->b_size >> 9, sector = bh->b_rsector;
    if (major < MAX_BLKDEV && blk_size[major]) {
        // The last sector is 2 * KB - 1: a transfer may end there and no
        // further (a limit one sector larger would let 512-byte buffers
        // reach past the device into whatever follows it).
        unsigned long limit = 2UL * (unsigned long)blk_size[major][minor];
        // With 1440 KB the limit is 2880 sectors: a 2-sector buffer may start at 2878 but not at
        // 2879. Testing limit < count first keeps the subtraction from wrapping, and no sum of
        // sector and count can overflow.
        if (limit < count || limit - count < sector) {
            // Dropping the up-to-date bit makes complete_buffer report failure.
            bh->b_state &= (1UL << BH_Lock) | (1UL << BH_Mapped);
            // A size of zero is refused without a message.
            if (blk_size[major][minor]) {
                printk("<6>attempt to access beyond end of device\n");
                printk("<6>%s: rw=%d, want=%d, limit=%d\n", bdevname(bh->b_rdev), *rw, (int)((sector + count) >> 1),
                       blk_size[major][minor]);
            }
            complete_buffer(bh);
            return 0;
        }
    }
    switch (*rw) {
    case WRITE: {
        unsigned long f = local_irq_save();
        // Clearing the bit claims the write: a second WRITE of the same buffer finds it clean and
        // ends at once, without any transfer.
        int was_dirty = test_and_clear_buffer_bit(bh, BH_Dirty);
        local_irq_restore(f);
        if (!was_dirty) {
            complete_buffer(bh);
            return 0;
        }
        refile_buffer(bh);
        kstat.pgpgout++;
        break;
    }
    // Unlike WRITE, this goes to the device even if the buffer is clean.
    case WRITERAW:
        if (test_and_clear_buffer_bit(bh, BH_Dirty))
            refile_buffer(bh);
        kstat.pgpgout++;
        *rw = WRITE;
        break;
    default: // READ, READA
        // The contents are already valid, so the read ends here as a success.
        if (buffer_uptodate(bh)) {
            complete_buffer(bh);
            return 0;
        }
        kstat.pgpgin++;
        *rw = READ;
        break;
    }
    if (!buffer_mapped(bh))
        BUG();
    return 1;
}

int generic_make_request(request_queue* q, int rw, buffer_head* bh)
{
    // A positive result means the buffer must go on to the queue that b_rdev now names, which lets
    // one device pass buffers to another. Zero or less means the function has dealt with it.
    while (q && q->make_request_fn) {
        int r = q->make_request_fn(q, rw, bh);
        if (r <= 0)
            return r;
        q = blk_get_queue(bh->b_rdev);
    }
    if (!q || !q->request_fn) {
        // A major without a driver behind its queue: nothing can take it.
        bh->b_state &= (1UL << BH_Lock) | (1UL << BH_Mapped);
        complete_buffer(bh);
        return 0;
    }
    return __make_request(q, rw, bh);
}

} // extern "C"

namespace {

// Called only before the submission loop, so no buffer of the batch is on a queue yet when it is
// ended with failure.
void fail_all(int nr, buffer_head** bhs)
{
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (test_and_clear_buffer_bit(bh, BH_Dirty))
            refile_buffer(bh);
        bh->b_end_io(bh, 0);
    }
}

void __ll_rw_block(int rw, int nr, buffer_head** bhs, bool haslock)
{
    if (nr <= 0)
        return;
    if (rw != READ && rw != WRITE && rw != READA && rw != WRITERAW)
        BUG();
    // The queue, block size and read-only state are taken from the first buffer, so a batch must
    // belong to one device.
    kdev_t dev = bhs[0]->b_dev;
    request_queue* q = blk_get_queue(dev);
    int correct = block_size_of(dev);
    if (!q || (!q->make_request_fn && !q->request_fn)) {
        printk("<3>ll_rw_block: Trying to read nonexistent block-device %s (%ld)\n", bdevname(dev),
               (long)bhs[0]->b_blocknr);
        return fail_all(nr, bhs);
    }
    for (int i = 0; i < nr; i++) {
        if (bhs[i]->b_size != correct) {
            printk("<5>ll_rw_block: device %s: only %d-char blocks implemented (%u)\n", bdevname(dev), correct,
                   (unsigned)bhs[i]->b_size);
            return fail_all(nr, bhs);
        }
    }
    if ((rw & WRITE) && is_read_only(dev)) {
        printk("<5>Can't write to read-only device %s\n", bdevname(dev));
        return fail_all(nr, bhs);
    }
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (haslock) {
            if (!buffer_locked(bh))
                BUG();
        } else if (test_and_set_buffer_bit(bh, BH_Lock)) {
            // Someone else holds the buffer. It is neither submitted nor ended here, so a caller
            // that needs this transfer must wait and check for itself.
            continue;
        }
        set_buffer_bit(bh, BH_Req);
        bh->b_rdev = bh->b_dev;
        // Block 5 of 1024 bytes starts at sector 10. b_rdev and b_rsector are set anew for each
        // submission, so a redirection leaves b_dev and b_blocknr intact.
        bh->b_rsector = bh->b_blocknr * (bh->b_size >> 9);
        generic_make_request(q, rw, bh);
    }
}

} // namespace

extern "C" {

void ll_rw_block(int rw, int nr, buffer_head** bhs)
{
    __ll_rw_block(rw, nr, bhs, false);
}

void ll_rw_block_locked(int rw, int nr, buffer_head** bhs)
{
    __ll_rw_block(rw, nr, bhs, true);
}

// Ends the first buffer and returns 1 while others remain. On 0 the driver takes the request off
// with blkdev_dequeue_request and then calls end_that_request_last. After a success the driver
// itself must advance sector and nr_sectors.
int end_that_request_first(request* rq, int uptodate, const char* name)
{
    rq->errors = 0;
    buffer_head* bh = rq->bh;
    if (!uptodate) {
        printk("end_request: I/O error, dev %s (%s), sector %lu\n", bdevname(rq->rq_dev), name, rq->sector);
        if (bh) {
            unsigned long n = bh->b_size >> 9;
            // Skips the rest of the failed buffer, even if the driver stopped inside it. With
            // 2-sector buffers, sector 101 and 7 sectors left become sector 102 and 6 left.
            rq->nr_sectors = (rq->nr_sectors - 1) & ~(n - 1);
            rq->sector = (rq->sector + n) & ~(n - 1);
        }
    }
    if (bh) {
        rq->bh = bh->b_reqnext;
        // Detached before b_end_io, since the buffer may be reused as soon as that handler runs;
        // the next one is already held in rq->bh.
        bh->b_reqnext = nullptr;
        bh->b_end_io(bh, uptodate);
        if ((bh = rq->bh) != nullptr) {
            rq->current_nr_sectors = bh->b_size >> 9;
            if (rq->nr_sectors < rq->current_nr_sectors) {
                rq->nr_sectors = rq->current_nr_sectors;
                printk("end_request: buffer-list destroyed\n");
            }
            rq->buffer = bh->b_data;
            return 1;
        }
    }
    return 0;
}

void end_that_request_last(request* rq)
{
    // A request that still names its queue has not been dequeued; freeing it would let a listed
    // record be handed out again.
    if (rq->q)
        BUG();
    if (rq->sem)
        up(rq->sem);
    // The record must be free before the wakeup, or the woken task could find nothing and sleep
    // again.
    rq->rq_status = RQ_INACTIVE;
    __wake_up(&wait_for_request, WAKE_ANY_ONE);
}

void blkdev_dequeue_request(request* rq)
{
    if (rq->q) {
        // Takes back what __make_request and the merges added to the elevator. Clearing rq->q
        // keeps a second call from subtracting it twice.
        if (rq->cmd == READ)
            rq->q->elevator.read_pendings--;
        rq->q->elevator.nr_segments -= (int)rq->nr_segments;
        rq->q = nullptr;
    }
    list_unlink(&rq->queue);
}

// The queues, the pool and the tables are set up before the driver init calls, so that whatever
// those register is not wiped afterwards.
int blk_dev_init(void)
{
    for (int i = 0; i < MAX_BLKDEV; i++) {
        blk_dev[i].queue = nullptr;
        blk_init_queue(&blk_dev[i].request_queue, nullptr);
    }
    for (int i = 0; i < NR_REQUEST; i++)
        all_requests[i].rq_status = RQ_INACTIVE;
    memset(ro_bits, 0, sizeof ro_bits);
    memset(max_readahead, 0, sizeof max_readahead);
    memset(max_sectors, 0, sizeof max_sectors);
    rd_init();
    loop_init();
    ide_init();
#ifdef TAMRO_TEST_IMAGE
    test_floppy_init();
#endif
    return 0;
}

} // extern "C"
