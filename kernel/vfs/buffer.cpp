// The buffer cache, and block and page I/O through buffers.
//
// A cached buffer is hashed by (device, block), sits on the LRU list of its
// state and has its data in a page of equal-sized blocks. Lists, counts
// and state bits change with interrupts off: completions run from the
// driver's interrupt, unlock buffers and wake their waiters. Every walk
// that slept starts again from its list head.
#include "buffer_lists.h"

#include <abi/errno.h>
#include <abi/sched.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <tamro/blkdev.h>
#include <tamro/bug.h>
#include <tamro/fs.h>
#include <tamro/iobuf.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/timer.h>

#define MAX_BUF_PER_PAGE 8 // 512-byte blocks
#define PAGE_BYTES ((int)PAGE_SIZE)
#define MAX_UNUSED_BUFFERS 36 // spare heads kept at most
// get_unused_buffer_head leaves this many on the spare list for callers that pass async, so of 36
// spares 20 are open to everyone.
#define NR_RESERVED 16        // kept back for asynchronous I/O
#define KIO_MAX_SECTORS 128

extern "C" {
unsigned long buffermem_pages;
const char* bdevname(kdev_t dev);
}

namespace {

kmem_cache* bh_cachep;
buffer_head* unused_list; // spare heads, linked through b_next_free
int nr_unused_buffer_heads;
// create_buffers sleeps here for spare heads; try_to_free_buffers and a failed create_buffers wake
// it after handing heads back.
wait_queue_head buffer_wait = WAIT_QUEUE_HEAD_INIT(buffer_wait);

// Interrupts off for the guard's life.
struct irq_off {
    // The earlier state is saved and put back, so a guard can be used inside a section that
    // already runs with interrupts off.
    unsigned long flags = local_irq_save();
    irq_off() = default;
    // A copy would restore the flags a second time, at the wrong moment.
    irq_off(const irq_off&) = delete;
    ~irq_off() { local_irq_restore(flags); }
};

// end_buffer_io_async lowers the same count from interrupt context, so the plain increment must
// not be interrupted half way.
inline void bh_get(buffer_head* bh)
{
    irq_off guard;
    bh->b_count++;
}

inline void bh_put(buffer_head* bh)
{
    irq_off guard;
    bh->b_count--;
}

// Rounds up to the next power of two: 1024 gives 10, 1025 gives 11, and 0 or 1 gives 0.
inline unsigned int block_bits(unsigned long size)
{
    unsigned int bits = 0;
    while ((1UL << bits) < size)
        bits++;
    return bits;
}

// size & (size - 1) clears the lowest set bit, which leaves zero for a power of two: 1536 & 1535
// is 1024, so 1536 is refused.
inline bool valid_block_size(int size)
{
    return size >= 512 && size <= PAGE_BYTES && (size & (size - 1)) == 0;
}

void set_bh_page(buffer_head* bh, page* p, unsigned long offset)
{
    if (offset >= PAGE_SIZE)
        BUG();
    bh->b_page = p;
    bh->b_data = (char*)page_address(p) + offset;
}

// The page's buffers that the block layer may complete in any order are
// locked together first, so that no completion can find itself the last
// one of its page while another still waits to be submitted.
void submit_locked(int rw, int nr, buffer_head** bhs);

} // namespace

extern "C" {

// ---- spare heads ----

buffer_head* get_unused_buffer_head(int async)
{
    {
        irq_off guard;
        // Three sources in turn: spares above the reserve, the slab, then for async callers the
        // reserve itself. With 17 spares anyone may take one; with 16, a caller that is not async
        // gets null when the slab fails.
        if (nr_unused_buffer_heads > NR_RESERVED) {
            buffer_head* bh = unused_list;
            unused_list = bh->b_next_free;
            nr_unused_buffer_heads--;
            // A reused head has its list links cleared here, but other fields can still hold its
            // last user's values, so the caller must set what it needs. A head from the slab comes
            // zeroed.
            bh->b_next_free = bh->b_prev_free = nullptr;
            return bh;
        }
    }
    buffer_head* bh = (buffer_head*)kmem_cache_alloc(bh_cachep, ALLOC_BUFFER);
    if (bh) {
        memset(bh, 0, sizeof *bh);
        init_waitqueue_head(&bh->b_wait);
        return bh;
    }
    if (async) {
        irq_off guard;
        if (unused_list) {
            bh = unused_list;
            unused_list = bh->b_next_free;
            nr_unused_buffer_heads--;
            bh->b_next_free = bh->b_prev_free = nullptr;
            return bh;
        }
    }
    return nullptr;
}

void put_unused_buffer_head(buffer_head* bh)
{
    irq_off guard;
    lru_remove(bh); // a temporary head may have been refiled by a write
    // Past the cap the head goes back to the slab, so a burst of I/O does not leave its memory
    // tied up in spares.
    if (nr_unused_buffer_heads >= MAX_UNUSED_BUFFERS) {
        kmem_cache_free(bh_cachep, bh);
        return;
    }
    // The old block number must not linger, and a null b_pprev marks the head as unhashed, which
    // __bforget tests before it drops a buffer.
    bh->b_blocknr = ~0UL;
    init_waitqueue_head(&bh->b_wait);
    bh->b_this_page = nullptr;
    bh->b_pprev = nullptr;
    bh->b_next_free = unused_list;
    unused_list = bh;
    nr_unused_buffer_heads++;
}

// ---- completions ----

void end_buffer_io_sync(buffer_head* bh, int uptodate)
{
    // The order matters: a waiter goes on as soon as BH_Lock is clear and then reads BH_Uptodate,
    // so the result must be in place before the unlock, and the unlock before the wake-up.
    mark_buffer_uptodate(bh, uptodate);
    clear_buffer_bit(bh, BH_Lock);
    wake_up(&bh->b_wait);
}

// create_buffers and create_empty_buffers install this handler, so a path that submits such a
// buffer has to set its real completion first.
void end_buffer_io_bad(buffer_head* bh, int uptodate)
{
    end_buffer_io_sync(bh, uptodate);
    BUG(); // a fresh head was submitted without a completion of its own
}

// Finishes a page when its last asynchronous buffer completes. Each completion clears its own lock
// bit, then scans the page's ring for another locked buffer with this handler; the one that finds
// none unlocks the page.
void end_buffer_io_async(buffer_head* bh, int uptodate)
{
    page* p = bh->b_page;
    // Clearing the lock and scanning the ring form one step. If another completion ran in between,
    // both could find the ring finished and unlock the page twice.
    unsigned long flags = local_irq_save();
    mark_buffer_uptodate(bh, uptodate);
    clear_buffer_bit(bh, BH_Lock);
    // Gives back the reference that block_read_full_page or brw_page took before submission.
    bh->b_count--;
    if (!uptodate)
        p->flags |= 1UL << PG_error;
    for (buffer_head* tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
        // Buffers with another completion are left out of the test, because they would not come
        // through here to finish the page.
        if (tmp->b_end_io == end_buffer_io_async && buffer_locked(tmp)) {
            local_irq_restore(flags);
            wake_up(&bh->b_wait);
            return;
        }
    }
    // The last asynchronous buffer of the page: the page is done.
    if (!(p->flags & (1UL << PG_error)))
        p->flags |= 1UL << PG_uptodate;
    // The flag says that this page is counted in nr_async_pages; clearing it along with the count
    // keeps the page from being taken off twice.
    if (p->flags & (1UL << PG_decr_after)) {
        p->flags &= ~(1UL << PG_decr_after);
        nr_async_pages--;
    }
    local_irq_restore(flags);
    wake_up(&bh->b_wait);
    unlock_page(p);
}

void end_buffer_io_kiobuf(buffer_head* bh, int uptodate)
{
    end_buffer_io_sync(bh, uptodate);
    end_kio_request(bh->b_kiobuf, uptodate);
}

void init_buffer(buffer_head* bh, bh_end_io_t handler, void* dev_id)
{
    // A page's buffer may still be on the list a write refiled it to; its
    // index must keep naming that list.
    if (!bh->b_next_free)
        bh->b_list = BUF_CLEAN;
    bh->b_end_io = handler;
    bh->b_dev_id = dev_id;
}

// ---- start-up ----

void buffer_init(unsigned long pages)
{
    // Four pages of table for each 16384 pages of memory, rounded up to a power of two: 40000
    // pages give m = 8 and order 3. Below 16384 pages m is 0 and the order stays 0.
    unsigned long m = (pages >> 14) * 4;
    int order = 0;
    while ((1UL << order) < m)
        order++;
    do {
        // Entry count and shift are worked out again for each order tried, so that they match the
        // table finally obtained.
        nr_hash = (PAGE_SIZE << order) / sizeof(buffer_head*);
        buffer_hash_shift = block_bits(nr_hash);
        buffer_hash = order < MAX_ORDER ? (buffer_head**)__get_free_pages(ALLOC_ATOMIC, order) : nullptr;
    } while (!buffer_hash && --order > 0);
    if (!buffer_hash)
        panic("Failed to allocate buffer hash table\n");
    printk("Buffer-cache hash table entries: %d (order: %d, %ld bytes)\n", nr_hash, order,
           (long)(PAGE_SIZE << order));
    // The pages were not asked for zeroed, and the hash chains must start out empty.
    memset(buffer_hash, 0, nr_hash * sizeof(buffer_head*));
    for (int i = 0; i < NR_SIZES; i++)
        free_list[i] = nullptr;
    for (int i = 0; i < NR_LIST; i++)
        lru_list[i] = buffer_lru{};
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!bh_cachep)
        panic("Cannot create buffer head SLAB cache\n");
}

// ---- growing the cache ----

// Heads for one page of size-byte blocks; the first covers offset 0. An
// asynchronous caller waits for spare heads rather than fail.
static buffer_head* create_buffers(page* p, unsigned long size, int async)
{
    // Each round either equips the whole page or hands back what it took; only an async caller
    // goes round again.
    for (;;) {
        buffer_head* head = nullptr;
        bool failed = false;
        // Working down from the page's end leaves head on offset 0, with b_this_page rising in
        // offset and ending in null. A 4096-byte page with size 1024 takes offsets 3072, 2048,
        // 1024, 0. offset is signed so that the step below zero ends the loop.
        for (long offset = PAGE_SIZE - size; offset >= 0; offset -= size) {
            buffer_head* bh = get_unused_buffer_head(async);
            if (!bh) {
                failed = true;
                break;
            }
            // B_FREE marks a head that belongs to no device yet; try_to_free_buffers reads it to
            // tell which lists to unlink the head from.
            bh->b_dev = B_FREE;
            bh->b_this_page = head;
            bh->b_state = 0;
            bh->b_next_free = bh->b_prev_free = nullptr;
            bh->b_next = nullptr;
            bh->b_pprev = nullptr;
            bh->b_count = 0;
            bh->b_size = (unsigned short)size;
            bh->b_kiobuf = nullptr;
            set_bh_page(bh, p, offset);
            bh->b_list = BUF_CLEAN;
            bh->b_end_io = end_buffer_io_bad;
            head = bh;
        }
        if (!failed)
            return head;
        // The heads go back before any wait, so that two callers short of heads do not each sleep
        // on part of the supply.
        while (head) {
            buffer_head* next = head->b_this_page;
            put_unused_buffer_head(head);
            head = next;
        }
        wake_up(&buffer_wait);
        if (!async)
            return nullptr;
        // Page I/O must not fail for want of heads: wait until the
        // completions of I/O in flight have given some back.
        run_task_queue(&tq_disk);
        wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
        add_wait_queue(&buffer_wait, &wait);
        for (;;) {
            // The state is set before the test, so a wake-up that arrives between the test and
            // schedule makes the task runnable again instead of being lost. Eight heads are enough
            // for a 4096-byte page of 512-byte blocks.
            current->state = TASK_UNINTERRUPTIBLE;
            if (nr_unused_buffer_heads >= 8)
                break;
            schedule();
        }
        current->state = TASK_RUNNING;
        remove_wait_queue(&buffer_wait, &wait);
    }
}

int grow_buffers(int size)
{
    if ((size & 511) || size > PAGE_BYTES || size <= 0) {
        printk("VFS: grow_buffers: size = %d\n", size);
        return 0;
    }
    page* p = alloc_page(ALLOC_BUFFER);
    if (!p)
        return 0;
    // With async 0 this fails rather than waits, and the page just allocated must then be freed
    // here.
    buffer_head* bh = create_buffers(p, size, 0);
    if (!bh) {
        __free_page(p);
        return 0;
    }
    int isize = buffer_size_index(size);
    {
        irq_off guard;
        // Each head is linked in right after the one before it, so the page's blocks stand in the
        // free ring in offset order. An empty ring begins with the first head linked to itself.
        buffer_head* insert_point = free_list[isize];
        buffer_head* tmp = bh;
        for (;;) {
            if (insert_point) {
                tmp->b_next_free = insert_point->b_next_free;
                tmp->b_prev_free = insert_point;
                insert_point->b_next_free->b_prev_free = tmp;
                insert_point->b_next_free = tmp;
            } else {
                tmp->b_prev_free = tmp->b_next_free = tmp;
            }
            insert_point = tmp;
            if (!tmp->b_this_page)
                break;
            tmp = tmp->b_this_page;
        }
        tmp->b_this_page = bh; // close the page's ring
        free_list[isize] = bh; // the new heads are used first
    }
    p->buffers = bh;
    lru_add(p);
    buffermem_pages++;
    return 1;
}

// Memory for buffers is short: write some back and give others a turn.
// False when no page could be had even after reclaim.
static bool refill_freelist(int size)
{
    if (grow_buffers(size))
        return true;
    wakeup_bdflush(1);
    run_task_queue(&tq_disk);
    // SCHED_YIELD lets other runnable tasks go first, which gives write-back a chance before the
    // caller tries again.
    current->policy |= SCHED_YIELD;
    schedule();
    return false;
}

// ---- look-up ----

buffer_head* get_hash_table(kdev_t dev, int block, int size)
{
    // Look-up and reference are one step; otherwise a buffer found with a count of zero could be
    // dropped in between. The caller owes a brelse for a buffer it gets.
    irq_off guard;
    buffer_head* bh = find_buffer(dev, (unsigned long)block, size);
    if (bh)
        bh->b_count++;
    return bh;
}

// A new buffer for a block that is not cached.
// Rounds of write-back and reclaim that may find no page before a caller
// that can fail is told so: pinned memory (a RAM disk's blocks) never comes
// back, and waiting for it would spin in reclaim for ever. While buffers
// are dirty or under I/O their write-back may still free pages, so those
// rounds count for less.
constexpr int GETBLK_TRIES = 8;
constexpr int GETBLK_TRIES_WRITING = 128;

// Counts the buffers of whatever device, since a page freed on one device serves another just as
// well.
static bool write_back_pending()
{
    return lru_list[BUF_DIRTY].count || lru_list[BUF_LOCKED].count;
}

// The slow half of getblk. Each round looks the block up again, then takes a free head, and
// failing both asks refill_freelist for a page. Look-up and hashing share one section with
// interrupts off, so that a block does not get two buffers.
static __attribute__((noinline)) buffer_head* getblk_new(kdev_t dev, int block, int size)
{
    int isize = buffer_size_index(size);
    if (isize < 0 || size > PAGE_BYTES) {
        // Not a size a page can be cut into: no buffer can ever be made.
        printk("VFS: grow_buffers: size = %d\n", size);
        return nullptr;
    }
    // Counts rounds in a row that gained no page. A page gained sets it back to 0, as other tasks
    // may have used up the new heads before this one looked again.
    int tries = 0;
    for (;;) {
        unsigned long flags = local_irq_save();
        // Another task may have made it while we slept.
        buffer_head* bh = find_buffer(dev, (unsigned long)block, size);
        if (!bh) {
            bh = free_list[isize];
            if (bh) {
                free_ring_remove(bh);
                init_buffer(bh, end_buffer_io_sync, nullptr);
                bh->b_dev = dev;
                bh->b_blocknr = (unsigned long)block;
                // Device and block are known, so the buffer is mapped, but BH_Uptodate stays
                // clear: the data is whatever the page last held.
                bh->b_state = 1UL << BH_Mapped;
                hash_insert(bh);
                lru_insert(bh);
            }
        }
        if (bh) {
            bh->b_count++;
            bh->b_page->flags |= 1UL << PG_referenced;
            local_irq_restore(flags);
            return bh;
        }
        local_irq_restore(flags);
        if (refill_freelist(size))
            tries = 0;
        else if (++tries >= (write_back_pending() ? GETBLK_TRIES_WRITING : GETBLK_TRIES))
            return nullptr;
    }
}

// A cached block costs one look-up and no sleep; a miss goes to getblk_new, which may sleep. The
// buffer comes back referenced but not necessarily up to date. Null means that no memory was found
// or that no page can be cut into this size.
buffer_head* getblk(kdev_t dev, int block, int size)
{
    unsigned long flags = local_irq_save();
    buffer_head* bh = find_buffer(dev, (unsigned long)block, size);
    if (likely(bh)) {
        bh->b_count++;
        bh->b_page->flags |= 1UL << PG_referenced;
        local_irq_restore(flags);
        return bh;
    }
    local_irq_restore(flags);
    return getblk_new(dev, block, size);
}

// The reference from getblk passes to the caller on success and is dropped here when the read
// fails, so a null result leaves nothing to release.
buffer_head* bread(kdev_t dev, int block, int size)
{
    buffer_head* bh = getblk(dev, block, size);
    if (!bh || buffer_uptodate(bh))
        return bh;
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

// Like bread, with read-ahead: the wanted block is submitted first, the ones after it are queued
// with READA and released at once, and the wait is for the wanted block alone.
buffer_head* breada(kdev_t dev, int block, int size, unsigned int pos, unsigned int filesize)
{
    if (pos >= filesize || block < 0)
        return nullptr;
    buffer_head* bh = getblk(dev, block, size);
    if (!bh || buffer_uptodate(bh))
        return bh;
    ll_rw_block(READ, 1, &bh);
    int index = buffer_size_index(size);
    // Blocks left in the file, raised to the device's read-ahead and capped at 16. With 5120 bytes
    // left, 1024-byte blocks (index 1) and a read_ahead of 8 sectors, n is 5 against 4, so up to 4
    // blocks follow the first.
    unsigned int n = (filesize - pos) >> (9 + index);
    unsigned int ra = MAJOR(dev) < MAX_BLKDEV ? (unsigned int)read_ahead[MAJOR(dev)] >> index : 0;
    if (n < ra)
        n = ra;
    if (n > 16)
        n = 16;
    buffer_head* ahead[16];
    int nr = 0;
    for (unsigned int i = 1; i < n; i++) {
        buffer_head* b = getblk(dev, block + (int)i, size);
        if (!b)
            break;
        // The run ends at the first block already cached; its reference is given back here because
        // it does not enter ahead[].
        if (buffer_uptodate(b)) {
            brelse(b);
            break;
        }
        ahead[nr++] = b;
    }
    if (nr) {
        // The references can go before the reads finish, since try_to_free_buffers and
        // __invalidate_buffers leave a locked buffer in place.
        ll_rw_block(READA, nr, ahead);
        for (int i = 0; i < nr; i++)
            brelse(ahead[i]);
    }
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

// ---- release ----

void __brelse(buffer_head* bh)
{
    unsigned long flags = local_irq_save();
    // One release too many is logged and leaves the count at zero instead of driving it negative.
    if (bh->b_count > 0) {
        bh->b_count--;
        local_irq_restore(flags);
        return;
    }
    local_irq_restore(flags);
    printk("VFS: brelse: Trying to free free buffer\n");
}

// Like __brelse, but the last holder also takes the buffer out of the cache at once. A locked
// buffer stays because its I/O is still running, and with a null b_pprev it is not hashed in the
// first place.
void __bforget(buffer_head* bh)
{
    irq_off guard;
    if (bh->b_count <= 0) {
        printk("VFS: brelse: Trying to free free buffer\n");
        return;
    }
    if (--bh->b_count == 0 && !buffer_locked(bh) && bh->b_pprev)
        drop_buffer(bh);
}

// ---- dirtying and waiting ----

void __mark_buffer_dirty(buffer_head* bh, int super_flag)
{
    // The flush time is set on the change from clean to dirty alone, so a block written over and
    // over still falls due at its first deadline.
    if (!test_and_set_buffer_bit(bh, BH_Dirty)) {
        bh->b_flushtime = jiffies + (super_flag ? bdf_prm.b_un.super_age : bdf_prm.b_un.buffer_age);
        refile_buffer(bh);
    }
}

void mark_buffer_dirty(buffer_head* bh, int super_flag)
{
    __mark_buffer_dirty(bh, super_flag);
    balance_dirty(bh->b_dev);
}

void __wait_on_buffer(buffer_head* bh)
{
    task_struct* tsk = current;
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, tsk);
    // A reference of its own keeps the buffer from being freed while this task is on its wait
    // queue.
    bh_get(bh);
    add_wait_queue(&bh->b_wait, &wait);
    for (;;) {
        // The request may still sit in the plugged disk queue; running the queue hands it to the
        // driver before this task sleeps on it.
        run_task_queue(&tq_disk);
        // Marked as sleeping before the lock bit is read, so that a completion in between makes
        // the task runnable and schedule returns.
        tsk->state = TASK_UNINTERRUPTIBLE;
        if (!buffer_locked(bh))
            break;
        schedule();
    }
    tsk->state = TASK_RUNNING;
    remove_wait_queue(&bh->b_wait, &wait);
    bh_put(bh);
}

// ---- dropping a device's buffers ----

} // extern "C"

// Calls fn on every buffer of dev on the four lists; fn returns true when
// it slept, and the walk then starts again from list 0.
template <typename F>
static void walk_device_buffers(kdev_t dev, F fn)
{
restart:
    for (int nlist = 0; nlist < NR_LIST; nlist++) {
        buffer_head* bh = lru_list[nlist].head;
        // The count taken at the start bounds the walk. next is read before fn runs, because fn
        // may drop bh or refile it to another list.
        for (int i = lru_list[nlist].count; bh && i-- > 0;) {
            buffer_head* next = bh->b_next_free;
            if (bh->b_dev == dev && fn(bh))
                goto restart;
            // The list may have emptied under us.
            if (!lru_list[nlist].head)
                break;
            bh = next;
        }
    }
}

// The fixed true is the "slept" answer that walk_device_buffers wants from its callback. The
// reference holds bh during the sleep, but its neighbours on the list may have changed by the end.
static bool wait_held(buffer_head* bh)
{
    bh_get(bh);
    wait_on_buffer(bh);
    bh_put(bh);
    return true;
}

extern "C" {

// Drops the device's unused buffers. Dirty ones survive unless destroy_dirty is set; ones with a
// holder survive either way.
void __invalidate_buffers(kdev_t dev, int destroy_dirty)
{
    walk_device_buffers(dev, [=](buffer_head* bh) {
        bool slept = false;
        if (buffer_locked(bh))
            slept = wait_held(bh);
        irq_off guard;
        // The tests are made after the wait and in one section with the drop, since the buffer may
        // have been taken, dirtied or locked again in the meantime.
        if (!bh->b_count && (destroy_dirty || !buffer_dirty(bh)) && !buffer_locked(bh))
            drop_buffer(bh);
        return slept;
    });
}

// Writes the device out, records the new size, then deals with the buffers of other sizes. A
// device without a size table gives 0 and nothing changes; a size that is not a power of two from
// 512 to a page gives -EINVAL.
int set_blocksize(kdev_t dev, int size)
{
    if (!valid_block_size(size))
        return -EINVAL;
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    if (major >= MAX_BLKDEV || !blksize_size[major])
        return 0;
    int* entry = &blksize_size[major][minor];
    // A zero entry stands for 1024 bytes, as block_geometry in block_dev.cpp reads it, so
    // recording 1024 makes no difference to the cached buffers and needs no flush.
    if (*entry == 0 && size == 1024) {
        *entry = size;
        return 0;
    }
    if (*entry == size)
        return 0;
    // Dirty data has to go out first, because the walk below drops buffers of another size and
    // their unwritten data with them.
    sync_buffers(dev, 2);
    *entry = size;
    void* from = __builtin_return_address(0);
    walk_device_buffers(dev, [=](buffer_head* bh) {
        if (bh->b_size == size)
            return false;
        // The walk restarts after this sleep, so the buffer is examined afresh once its I/O is
        // done.
        if (buffer_locked(bh))
            return wait_held(bh);
        if (!bh->b_count) {
            if (buffer_dirty(bh))
                printk("<4>set_blocksize: dev %02x:%02x buffer_dirty %lu size %hu\n", major, minor, bh->b_blocknr,
                       bh->b_size);
            irq_off guard;
            drop_buffer(bh);
            return false;
        }
        // Still held: its data no longer means anything at this size.
        if (test_and_clear_buffer_bit(bh, BH_Dirty))
            refile_buffer(bh);
        clear_buffer_bit(bh, BH_Uptodate);
        printk("<4>set_blocksize: b_count %d, dev %s, block %lu, from %p\n", bh->b_count, bdevname(dev),
               bh->b_blocknr, from);
        return false;
    });
    return 0;
}

// 0 says that no sector size is recorded for the major number; a caller must not compute with it
// as a size.
int get_hardblocksize(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    if (major >= MAX_BLKDEV || !hardsect_size[major])
        return 0;
    return hardsect_size[major][MINOR(dev)];
}

// ---- giving pages back ----

int try_to_free_buffers(page* p)
{
    const unsigned long busy_bits = (1UL << BH_Dirty) | (1UL << BH_Lock) | (1UL << BH_Protected);
    buffer_head* head = p->buffers;
    unsigned long flags = local_irq_save();
    buffer_head* tmp = head;
    // The whole ring is checked before the second loop unlinks anything, with interrupts off
    // across both, so the page loses either all of its buffers or none.
    do {
        if (tmp->b_count || (tmp->b_state & busy_bits)) {
            bool dirty = buffer_dirty(tmp);
            local_irq_restore(flags);
            // A dirty buffer can go once it is written, so bdflush is woken for the sake of a
            // later attempt; this one fails.
            if (dirty)
                wakeup_bdflush(0);
            return 0;
        }
        tmp = tmp->b_this_page;
    } while (tmp != head);
    do {
        // next is read first because put_unused_buffer_head clears b_this_page. head itself is
        // recycled in the first step and serves after that just as an address to compare with.
        buffer_head* next = tmp->b_this_page;
        if (tmp->b_dev == B_FREE) {
            free_ring_remove(tmp);
        } else {
            hash_remove(tmp);
            lru_remove(tmp);
        }
        put_unused_buffer_head(tmp);
        tmp = next;
    } while (tmp != head);
    p->buffers = nullptr;
    local_irq_restore(flags);
    wake_up(&buffer_wait);
    // Drops the reference held for the buffers: the allocation in grow_buffers, or get_page in
    // create_empty_buffers and brw_page.
    __free_page(p);
    return 1;
}

void show_buffers(void)
{
    // Pages times 4 gives kilobytes, which holds for 4096-byte pages.
    printk("Buffer memory:   %6dkB\n", (int)(buffermem_pages * 4));
}

// ---- page I/O through buffers ----

void create_empty_buffers(page* p, inode* ino, unsigned long blocksize)
{
    if (p->buffers)
        BUG();
    buffer_head* head = create_buffers(p, blocksize, 1);
    buffer_head* tail = head;
    // The chain from create_buffers ends in null, which stops this loop; the tail then closes it
    // into the ring that the other walks rely on.
    for (buffer_head* bh = head; bh; bh = bh->b_this_page) {
        bh->b_dev = ino->i_dev;
        // A placeholder: BH_Mapped is clear, so get_block is asked for the real number before the
        // buffer is used.
        bh->b_blocknr = 0;
        bh->b_end_io = end_buffer_io_bad;
        tail = bh;
    }
    tail->b_this_page = head;
    p->buffers = head;
    get_page(p);
}

// A block just allocated may still be cached as old metadata; writing
// that back later would overwrite the new data.
static void unmap_underlying_metadata(buffer_head* bh)
{
    buffer_head* old = get_hash_table(bh->b_dev, (int)bh->b_blocknr, bh->b_size);
    if (!old)
        return;
    // Clearing the dirty bit keeps a new write from starting, and the wait lets one in flight
    // finish, so that the old contents cannot land on top of the new.
    if (test_and_clear_buffer_bit(old, BH_Dirty))
        refile_buffer(old);
    wait_on_buffer(old);
    clear_buffer_bit(old, BH_Uptodate);
    // Gives back the reference from get_hash_table and, if it was the last, removes the stale
    // buffer.
    __bforget(old);
}

// Detaches a buffer from its disk block: write-back is cancelled, I/O in flight is waited for, and
// the state is cleared last so that it does not change under a running transfer.
static void unmap_buffer(buffer_head* bh)
{
    if (!buffer_mapped(bh))
        return;
    if (test_and_clear_buffer_bit(bh, BH_Dirty))
        refile_buffer(bh);
    wait_on_buffer(bh);
    unsigned long flags = local_irq_save();
    bh->b_state &= ~((1UL << BH_Uptodate) | (1UL << BH_Mapped) | (1UL << BH_Req) | (1UL << BH_New));
    local_irq_restore(flags);
}

static inline inode* page_inode(page* p)
{
    return p->mapping->host;
}

// Starts the read of a locked page and returns without waiting; end_buffer_io_async unlocks the
// page later. When nothing needs reading, or a block cannot be mapped, the page is unlocked here,
// so the caller must not unlock it itself.
int block_read_full_page(page* p, get_block_t get_block)
{
    if (!page_locked(p))
        BUG();
    inode* ino = page_inode(p);
    unsigned long blocksize = ino->i_sb->s_blocksize;
    unsigned int bits = ino->i_sb->s_blocksize_bits;
    if (!p->buffers)
        create_empty_buffers(p, ino, blocksize);
    buffer_head* head = p->buffers;
    // File block number of the page's first block: index 3 with 4096-byte pages and 1024-byte
    // blocks gives 3 << 2 = 12.
    long iblock = (long)(p->index << (PAGE_SHIFT - bits));
    // File length in blocks, rounded up: 5000 bytes in 1024-byte blocks give 5, so get_block is
    // asked about blocks 0 to 4 and later ones are zeroed.
    long lblock = (long)((ino->i_size + (loff_t)blocksize - 1) >> bits);
    buffer_head* arr[MAX_BUF_PER_PAGE];
    int nr = 0, i = 0;
    buffer_head* bh = head;
    do {
        // continue goes to the loop condition, whose comma list steps i, iblock and bh, so skipped
        // blocks are still counted.
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            // A map that cannot be read (a corrupt or unreadable indirect
            // block) fails the read; only a true hole reads as zeros.
            int err = iblock < lblock ? get_block(ino, iblock, bh, 0) : 0;
            if (err) {
                // Nothing has been submitted yet, so returning the references is enough to undo
                // the earlier blocks.
                while (nr)
                    bh_put(arr[--nr]);
                page_set_flag(p, PG_error);
                unlock_page(p);
                return err;
            }
            if (!buffer_mapped(bh)) {
                memset((char*)page_address(p) + i * blocksize, 0, blocksize);
                set_buffer_bit(bh, BH_Uptodate);
                continue;
            }
        }
        init_buffer(bh, end_buffer_io_async, nullptr);
        // Held until end_buffer_io_async lowers the count, so the buffer cannot be freed under the
        // read.
        bh_get(bh);
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);
    current->maj_flt++;
    // With no read submitted, no completion will come to mark and unlock the page.
    if (!nr) {
        page_set_flag(p, PG_uptodate);
        unlock_page(p);
        return 0;
    }
    if (page_uptodate(p))
        BUG();
    // A failure of an earlier read of the page is not this read's.
    page_clear_flag(p, PG_error);
    submit_locked(READ, nr, arr);
    return 0;
}

// Readies the blocks under from..to for new data: maps them, allocating where needed, and reads
// the old contents of those covered in part. With 1024-byte blocks and the range 1500 to 2600,
// block 0 is skipped, mapped blocks 1 and 2 are read unless up to date, and block 3 ends the loop.
static int __block_prepare_write(inode* ino, page* p, unsigned from, unsigned to, get_block_t get_block)
{
    unsigned long blocksize = ino->i_sb->s_blocksize;
    unsigned int bits = ino->i_sb->s_blocksize_bits;
    if (!p->buffers)
        create_empty_buffers(p, ino, blocksize);
    buffer_head* head = p->buffers;
    long block = (long)(p->index << (PAGE_SHIFT - bits));
    char* kaddr = (char*)page_address(p);
    buffer_head* wait[MAX_BUF_PER_PAGE];
    int nwait = 0;
    unsigned block_start = 0;
    buffer_head* bh = head;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from)
            continue;
        if (block_start >= to)
            break;
        // These reads must not unlock the page when they finish, as end_buffer_io_async would.
        bh->b_end_io = end_buffer_io_sync;
        if (!buffer_mapped(bh)) {
            int err = get_block(ino, block, bh, 1);
            if (err)
                return err;
            // A block just allocated has no file data to read, so the parts outside the range are
            // zeroed instead. BH_New stays set until the commit, which lets block_zero_new_buffers
            // find the block if the write gets no further.
            if (buffer_new(bh)) {
                unmap_underlying_metadata(bh);
                if (block_end > to)
                    memset(kaddr + to, 0, block_end - to);
                if (block_start < from)
                    memset(kaddr + block_start, 0, from - block_start);
                continue;
            }
        }
        // A block the range covers in full needs no read, because its old contents are about to be
        // replaced.
        if (!buffer_uptodate(bh) && (block_start < from || block_end > to)) {
            ll_rw_block(READ, 1, &bh);
            wait[nwait++] = bh;
        }
    } while (block++, block_start += blocksize, (bh = bh->b_this_page) != head);
    // Just the first and last blocks of the range can be partial; their reads were started in the
    // loop above and are waited for together here.
    while (nwait > 0) {
        buffer_head* w = wait[--nwait];
        wait_on_buffer(w);
        if (!buffer_uptodate(w))
            return -EIO;
    }
    return 0;
}

// Dirty with the data age; whether it was clean before.
static bool dirty_data_buffer(buffer_head* bh)
{
    // The result lets callers run balance_dirty once per page instead of once per buffer.
    if (test_and_set_buffer_bit(bh, BH_Dirty))
        return false;
    bh->b_flushtime = jiffies + bdf_prm.b_un.buffer_age;
    refile_buffer(bh);
    return true;
}

// The second half of __block_prepare_write, to be called once the data is in the page: blocks
// touched by the range become up to date and dirty, to be written later.
static int __block_commit_write(inode* ino, page* p, unsigned from, unsigned to)
{
    unsigned long blocksize = ino->i_sb->s_blocksize;
    bool partial = false, dirtied = false;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + blocksize;
        // One untouched block that is not up to date keeps the page from being marked so, since a
        // reader of the page would take its bytes as valid.
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_bit(bh, BH_Uptodate);
            clear_buffer_bit(bh, BH_New);
            dirtied |= dirty_data_buffer(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    if (dirtied)
        balance_dirty(head->b_dev);
    if (!partial)
        page_set_flag(p, PG_uptodate);
    return 0;
}

// Covers a write that stops between prepare and commit. Blocks still marked new get zeros over
// their whole length and are made dirty, so that old disk contents do not show up in the file.
void block_zero_new_buffers(page* p, unsigned from, unsigned to)
{
    if (!p->buffers)
        return;
    unsigned long blocksize = page_inode(p)->i_sb->s_blocksize;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned block_start = 0;
    bool dirtied = false;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end > from && block_start < to && buffer_new(bh)) {
            memset((char*)page_address(p) + block_start, 0, blocksize);
            clear_buffer_bit(bh, BH_New);
            set_buffer_bit(bh, BH_Uptodate);
            dirtied |= dirty_data_buffer(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    flush_page_to_ram(p);
    if (dirtied)
        balance_dirty(head->b_dev);
}

int block_prepare_write(page* p, unsigned from, unsigned to, get_block_t get_block)
{
    int err = __block_prepare_write(page_inode(p), p, from, to, get_block);
    if (err)
        page_clear_flag(p, PG_uptodate);
    return err;
}

int generic_commit_write(filp* file, page* p, unsigned from, unsigned to)
{
    inode* ino = page_inode(p);
    __block_commit_write(ino, p, from, to);
    // End of the written range as a file position: with 4096-byte pages, index 2 and to = 100 give
    // 8192 + 100 = 8292. The size is raised to it if smaller and is not cut otherwise.
    loff_t pos = ((loff_t)p->index << PAGE_SHIFT) + to;
    if (pos > ino->i_size)
        ino->i_size = pos;
    return 0;
}

// Prepares a write for a file that is to have no holes. *bytes is the end of the part already
// filled; the gap from there to the new data is zeroed and committed first.
int cont_prepare_write(page* p, unsigned from, unsigned to, get_block_t get_block, unsigned long* bytes)
{
    address_space* mapping = p->mapping;
    inode* ino = mapping->host;
    unsigned long blocksize = ino->i_sb->s_blocksize;
    unsigned long pgpos;
    unsigned zerofrom;
    // Fill every page between the allocated end and this one with zeros.
    while (p->index > (pgpos = *bytes >> PAGE_SHIFT)) {
        page* np = grab_cache_page(mapping, pgpos);
        if (!np)
            return -ENOMEM;
        if (*bytes >> PAGE_SHIFT != pgpos) { // moved while we waited
            unlock_page(np);
            put_page(np);
            continue;
        }
        // With *bytes = 5000, 1024-byte blocks and 4096-byte pages, page 1 is filled from 904 on.
        // 904 lies inside a block, so *bytes is rounded up to 5120, while the zeroing still starts
        // at 904.
        zerofrom = *bytes & (PAGE_SIZE - 1);
        if (zerofrom & (blocksize - 1)) {
            *bytes |= blocksize - 1;
            (*bytes)++;
        }
        // The rounding above is the sole change made to *bytes here, so the loop relies on
        // get_block to advance it as blocks are allocated.
        int status = __block_prepare_write(ino, np, zerofrom, PAGE_SIZE, get_block);
        if (status) {
            page_clear_flag(np, PG_uptodate);
            unlock_page(np);
            put_page(np);
            return status;
        }
        memset((char*)page_address(np) + zerofrom, 0, PAGE_SIZE - zerofrom);
        __block_commit_write(ino, np, zerofrom, PAGE_SIZE);
        unlock_page(np);
        put_page(np);
    }
    if (p->index < pgpos) {
        zerofrom = from;
    } else {
        // The filled part ends in or at the start of this page. A write that begins past zerofrom
        // leaves a gap to clear; one that begins at or before it leaves none.
        zerofrom = *bytes & (PAGE_SIZE - 1);
        if (to > zerofrom && (zerofrom & (blocksize - 1))) {
            *bytes |= blocksize - 1;
            (*bytes)++;
        }
        if (from <= zerofrom)
            zerofrom = from;
    }
    int status = __block_prepare_write(ino, p, zerofrom, to, get_block);
    if (status) {
        page_clear_flag(p, PG_uptodate);
        return status;
    }
    // Just the gap is committed here; the range from..to awaits the caller's own commit.
    if (zerofrom < from) {
        memset((char*)page_address(p) + zerofrom, 0, from - zerofrom);
        __block_commit_write(ino, p, zerofrom, from);
    }
    return 0;
}

// Maps each block of the page and marks it dirty; no I/O is started for the page's data, which
// goes out with later write-back. The page is still locked on return.
static int __block_write_full_page(inode* ino, page* p, get_block_t get_block)
{
    if (!page_locked(p))
        BUG();
    unsigned int bits = ino->i_sb->s_blocksize_bits;
    if (!p->buffers)
        create_empty_buffers(p, ino, ino->i_sb->s_blocksize);
    buffer_head* head = p->buffers;
    long block = (long)(p->index << (PAGE_SHIFT - bits));
    bool dirtied = false;
    buffer_head* bh = head;
    do {
        bh->b_end_io = end_buffer_io_sync;
        if (!buffer_mapped(bh)) {
            int err = get_block(ino, block, bh, 1);
            if (err) {
                page_clear_flag(p, PG_uptodate);
                return err;
            }
            if (buffer_new(bh))
                unmap_underlying_metadata(bh);
        }
        set_buffer_bit(bh, BH_Uptodate);
        clear_buffer_bit(bh, BH_New); // it holds the page's data now
        dirtied |= dirty_data_buffer(bh);
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    if (dirtied)
        balance_dirty(head->b_dev);
    page_set_flag(p, PG_uptodate);
    return 0;
}

int block_write_full_page(page* p, get_block_t get_block)
{
    inode* ino = page_inode(p);
    unsigned long end_index = (unsigned long)(ino->i_size >> PAGE_SHIFT);
    if (p->index < end_index)
        return __block_write_full_page(ino, p, get_block);
    // With i_size 10000 and 4096-byte pages, end_index is 2 and offset 1808: pages 0 and 1 take
    // the full path, page 2 is committed up to 1808, and page 3 is refused.
    unsigned offset = (unsigned)(ino->i_size & (PAGE_SIZE - 1));
    if (p->index > end_index || !offset)
        return -EIO; // wholly past the end of the file
    int err = __block_prepare_write(ino, p, 0, offset, get_block);
    if (err) {
        page_clear_flag(p, PG_uptodate);
        return err;
    }
    memset((char*)page_address(p) + offset, 0, PAGE_SIZE - offset);
    __block_commit_write(ino, p, 0, offset);
    return 0;
}

int generic_block_bmap(address_space* mapping, long block, get_block_t get_block)
{
    // A head on the stack serves as the result slot for get_block. If no block is mapped the
    // number stays 0, so 0 means there is none.
    buffer_head tmp;
    tmp.b_state = 0;
    tmp.b_blocknr = 0;
    (void)get_block(mapping->host, block, &tmp, 0);
    return (int)tmp.b_blocknr;
}

// Cuts the page's buffers off at offset. With offset 1500 and 1024-byte blocks, block 0 is left
// alone, block 1 is marked dirty if mapped and up to date, and blocks 2 and 3 are unmapped. The
// result is 0 when a full flush could not free the buffers.
int block_flushpage(page* p, unsigned long offset)
{
    if (!page_locked(p))
        BUG();
    if (!p->buffers)
        return 1;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned long curr_off = 0;
    do {
        buffer_head* next = bh->b_this_page;
        if (offset <= curr_off)
            unmap_buffer(bh);
        else if (offset < curr_off + bh->b_size && buffer_mapped(bh) && buffer_uptodate(bh))
            // The new end falls in here and the caller zeroed the rest: a
            // clean buffer would leave the old bytes on disk, to reappear
            // when the file grows again.
            mark_buffer_dirty(bh, 0);
        curr_off += bh->b_size;
        bh = next;
    } while (bh != head);
    if (!offset && !try_to_free_buffers(p)) {
        // The buffers stay, now owned by no file.
        buffermem_pages++;
        return 0;
    }
    return 1;
}

int block_symlink(inode* ino, const char* symname, int len)
{
    address_space* mapping = ino->i_mapping;
    page* p = grab_cache_page(mapping, 0);
    if (!p)
        return -ENOMEM;
    // One byte fewer than len is stored, here and in the copy and commit below.
    int err = mapping->a_ops->prepare_write(nullptr, p, 0, len - 1);
    if (err) {
        unlock_page(p);
        put_page(p);
        return err;
    }
    memcpy(page_address(p), symname, len - 1);
    mapping->a_ops->commit_write(nullptr, p, 0, len - 1);
    // The page is up to date; readpage only completes and unlocks it.
    err = mapping->a_ops->readpage(nullptr, p);
    // readpage unlocks the page when it completes, so this path waits for that and has no
    // unlock_page of its own.
    wait_on_page(p);
    put_page(p);
    if (err < 0)
        return err;
    mark_inode_dirty(ino);
    return 0;
}

// Page I/O at block numbers given by the caller, one for each block of size bytes, without
// get_block. It returns once the buffers are submitted, and end_buffer_io_async unlocks the page.
int brw_page(int rw, page* p, kdev_t dev, int* blocks, int size)
{
    if (!page_locked(p))
        panic("brw_page: page not locked for I/O");
    bool fresh = false;
    if (!p->buffers) {
        buffer_head* head = create_buffers(p, size, 1);
        buffer_head* tail = head;
        int* b = blocks;
        for (buffer_head* bh = head; bh; bh = bh->b_this_page) {
            init_buffer(bh, end_buffer_io_async, nullptr);
            bh->b_dev = dev;
            bh->b_blocknr = (unsigned long)*b++;
            set_buffer_bit(bh, BH_Mapped);
            tail = bh;
        }
        tail->b_this_page = head;
        get_page(p);
        p->buffers = head;
        fresh = true;
    }
    buffer_head* arr[MAX_BUF_PER_PAGE];
    int nr = 0;
    int* b = blocks;
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    do {
        int block = *b++;
        if (fresh && bh->b_count != 0)
            BUG();
        if (rw == READ) {
            // A read is accepted just for a page that had no buffers on entry.
            if (!fresh)
                BUG();
            if (!buffer_uptodate(bh)) {
                bh_get(bh);
                arr[nr++] = bh;
            }
        } else {
            // Number 0 means not yet assigned: a write fills it in from blocks[], and a 0 there
            // stops in BUG whichever branch is taken.
            if (!bh->b_blocknr) {
                if (!block)
                    BUG();
                bh->b_blocknr = (unsigned long)block;
            } else if (!block) {
                BUG();
            }
            // Only an asynchronous completion unlocks the page.
            init_buffer(bh, end_buffer_io_async, nullptr);
            // The page holds the data to be written, so the buffer counts as valid and dirty
            // whatever its state was.
            set_buffer_bit(bh, BH_Uptodate);
            set_buffer_bit(bh, BH_Dirty);
            bh_get(bh);
            arr[nr++] = bh;
        }
        bh = bh->b_this_page;
    } while (bh != head);
    if (rw == READ) {
        current->maj_flt++;
        if (!nr) {
            page_set_flag(p, PG_uptodate);
            unlock_page(p);
            return 0;
        }
        if (page_uptodate(p))
            BUG();
    }
    submit_locked(rw, nr, arr);
    return 0;
}

} // extern "C"

namespace {

// One batch of raw heads: the bytes up to the first block that failed.
int do_kio(int rw, int nr, buffer_head** bhs, int size)
{
    ll_rw_block(rw == WRITE ? WRITERAW : READ, nr, bhs);
    int total = 0;
    // Walking back from the end and starting over at each failure leaves the length of the good
    // run at the front: for four 512-byte blocks with the third failed, total goes 512, 0, 512,
    // 1024.
    for (int i = nr; --i >= 0;) {
        buffer_head* tmp = bhs[i];
        wait_on_buffer(tmp);
        if (!buffer_uptodate(tmp))
            total = 0;
        else
            total += size;
        put_unused_buffer_head(tmp);
    }
    return total;
}

} // namespace

// Moves data between the kiobufs' pages and the device through temporary heads, in batches of up
// to 128 blocks, each waited for before the next. The result counts bytes from the start without a
// gap; err is returned when nothing was moved.
extern "C" int brw_kiovec(int rw, int nr, kiobuf** iovec, kdev_t dev, unsigned long* blocks, int size)
{
    if (!nr)
        return 0;
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = iovec[i];
        // Each head covers exactly size bytes, so offset and length must be whole blocks; the mask
        // takes size to be a power of two.
        if ((iobuf->offset & (size - 1)) || (iobuf->length & (size - 1)))
            return -EINVAL;
        if (!iobuf->nr_pages)
            panic("brw_kiovec: iobuf not initialised");
    }
    buffer_head* bh[KIO_MAX_SECTORS];
    int bhind = 0, bufind = 0, transferred = 0, err = 0;
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = iovec[i];
        iobuf->error = 0;
        int offset = iobuf->offset, length = iobuf->length;
        for (int pageind = 0; pageind < iobuf->nr_pages && length > 0; pageind++) {
            page* map = iobuf->maplist[pageind];
            if (!map) {
                err = -EFAULT;
                goto error;
            }
            while (length > 0) {
                buffer_head* tmp = get_unused_buffer_head(0);
                if (!tmp) {
                    err = -ENOMEM;
                    goto error;
                }
                tmp->b_size = (unsigned short)size;
                set_bh_page(tmp, map, offset);
                tmp->b_this_page = tmp;
                tmp->b_next = nullptr;
                tmp->b_pprev = nullptr;
                tmp->b_count = 0;
                init_buffer(tmp, end_buffer_io_kiobuf, nullptr);
                tmp->b_dev = dev;
                // bufind runs on across the kiobufs, so blocks[] needs an entry for each block of
                // the whole vector.
                tmp->b_blocknr = blocks[bufind++];
                tmp->b_state = 1UL << BH_Mapped;
                tmp->b_kiobuf = iobuf;
                if (rw == WRITE)
                    tmp->b_state |= (1UL << BH_Uptodate) | (1UL << BH_Dirty);
                bh[bhind++] = tmp;
                {
                    irq_off guard;
                    iobuf->io_count = iobuf->io_count + 1;
                }
                length -= size;
                offset += size;
                if (bhind >= KIO_MAX_SECTORS) {
                    int done = do_kio(rw, bhind, bh, size);
                    transferred += done;
                    bool short_batch = done < bhind * size;
                    bhind = 0;
                    if (short_batch) // later blocks would not follow on
                        goto finished;
                }
                // Only the first page of a kiobuf starts at its offset; later pages start at 0.
                if (offset >= PAGE_BYTES) {
                    offset = 0;
                    break;
                }
            }
        }
    }
    if (bhind)
        transferred += do_kio(rw, bhind, bh, size);
finished:
    return transferred ? transferred : err;
error:
    // These heads were prepared but not submitted, so no completion will lower io_count for them.
    // Batches already done still count in the result.
    while (bhind > 0) {
        buffer_head* tmp = bh[--bhind];
        {
            irq_off guard;
            tmp->b_kiobuf->io_count = tmp->b_kiobuf->io_count - 1;
        }
        put_unused_buffer_head(tmp);
    }
    goto finished;
}

namespace {

void submit_locked(int rw, int nr, buffer_head** bhs)
{
    // The locks are set in a pass of their own because end_buffer_io_async reads BH_Lock on the
    // page's other buffers to decide whether the page is finished.
    for (int i = 0; i < nr; i++)
        set_buffer_bit(bhs[i], BH_Lock);
    ll_rw_block_locked(rw, nr, bhs);
}

} // namespace
