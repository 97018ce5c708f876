// The page cache: the hash of (mapping, index), entering, finding and
// removing pages, truncation and invalidation, the LRU reclaim step and
// the data sync of buffer-backed pages.
//
// One processor, no preemption: the lists and the hash change only in
// process context; flag bits and counts change with interrupts off because
// I/O completion unlocks pages from interrupt context. Every wait restarts
// its lookup or scan, since the cache may have changed meanwhile.
#include <abi/errno.h>
#include <tamro/err.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <tamro/blkdev.h>
#include <tamro/block.h>
#include <tamro/buffer.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/swap.h>

extern "C" {
// Keeps file pages in memory and hands them out by mapping and page index. enter_page puts a page
// on a hash chain, its mapping's list and an LRU list, and takes one reference for the cache;
// lookups that return a page to outside callers add one for the caller. A missing page is
// allocated first, entered locked and filled afterwards, so others who find it sleep until it is
// unlocked. Removal unlinks a locked page and then gives back the cache's reference.
// page_cache_init must run before the first lookup, because it sets up the table.
page** page_hash_table;
unsigned int page_hash_bits;
unsigned long page_cache_pages;
unsigned long lru_pages;
}

namespace {

// The first page of the chain with this key, marked referenced.
page* find_page_nolock(address_space* mapping, unsigned long index, page* p)
{
    for (; p; p = p->next_hash) {
        if (p->mapping == mapping && p->index == index) {
            page_set_flag(p, PG_referenced);
            return p;
        }
    }
    return nullptr;
}

// pprev_hash points at the pointer that leads to p, either the bucket or the previous page's
// next_hash, so hash_unlink can take p out without walking the chain.
void hash_link(page* p, page** bucket)
{
    page* next = *bucket;
    *bucket = p;
    p->next_hash = next;
    p->pprev_hash = bucket;
    if (next)
        next->pprev_hash = &p->next_hash;
    page_cache_pages++;
}

void hash_unlink(page* p)
{
    // A null pprev_hash marks a page that is on no chain; returning here keeps page_cache_pages
    // from being lowered twice for one page.
    if (!p->pprev_hash)
        return;
    page* next = p->next_hash;
    if (next)
        next->pprev_hash = p->pprev_hash;
    *p->pprev_hash = next;
    p->next_hash = nullptr;
    p->pprev_hash = nullptr;
    page_cache_pages--;
}

void mapping_add(address_space* mapping, page* p)
{
    unsigned long old = mapping->nrpages++;
    if (!old != list_empty(&mapping->pages))
        __bug("pagemap", __LINE__);
    list_add(&p->list, &mapping->pages);
    p->mapping = mapping;
}

void mapping_del(page* p)
{
    p->mapping->nrpages--;
    list_del_init(&p->list);
    p->mapping = nullptr;
}

void enter_page(page* p, address_space* mapping, unsigned long index, page** bucket)
{
    unsigned long f = local_irq_save();
    // The page holds no valid data for its new key, so uptodate and error are cleared. It enters
    // locked, which makes whoever finds it wait until the code that fills it is done.
    p->flags = (p->flags & ~((1UL << PG_uptodate) | (1UL << PG_error))) | (1UL << PG_locked) |
               (1UL << PG_referenced);
    p->count++; // the cache's reference
    local_irq_restore(f);
    p->index = index;
    mapping_add(mapping, p);
    hash_link(p, bucket);
    if (p->buffers)
        BUG();
    lru_add(p);
    if (find_page_nolock(mapping, index, *bucket) != p)
        BUG();
}

// Sleep once on a locked page; the caller re-checks.
void sleep_on_locked_page(page* p)
{
    task_struct* t = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    run_task_queue(&tq_disk);
    add_wait_queue(&p->wait, &wait);
    // The state is set before the lock is tested. If the page is unlocked after the test, the
    // wakeup makes the task runnable and schedule returns; in the other order that wakeup could be
    // lost and the task sleep for good.
    t->state = TASK_UNINTERRUPTIBLE;
    if (page_locked(p))
        schedule();
    t->state = TASK_RUNNING;
    remove_wait_queue(&p->wait, &wait);
}

// Drop the cache's reference and ours of a page already out of the cache.
void drop_two(page* p)
{
    // The result can be ignored: our own reference is still held, so this drop does not reach zero
    // and put_page does any freeing.
    put_page_testzero(p);
    put_page(p);
}

} // namespace

extern "C" {

void add_to_page_cache(page* p, address_space* mapping, unsigned long index)
{
    enter_page(p, mapping, index, page_hash(mapping, index));
}

// Returns 1 and leaves p untouched if the key is taken, 0 once p is entered. Nothing sleeps
// between the lookup and the linking, so no other process can enter the same key in between.
int add_to_page_cache_unique(page* p, address_space* mapping, unsigned long index, page** bucket)
{
    if (find_page_nolock(mapping, index, *bucket))
        return 1;
    enter_page(p, mapping, index, bucket);
    return 0;
}

// Returns the page with a reference for the caller, or null. A locked page is waited for, so the
// result was unlocked when found, but it may still lack PG_uptodate.
page* __find_get_page(address_space* mapping, unsigned long index, page** bucket)
{
    for (;;) {
        page* p = find_page_nolock(mapping, index, *bucket);
        if (!p)
            return nullptr;
        get_page(p);
        if (!page_locked(p))
            return p;
        sleep_on_locked_page(p);
        // The page may have left the cache while we slept.
        put_page(p);
    }
}

// Nothing sleeps between the lookup and try_lock_page, so a page returned from here is locked
// while still in the cache under this key.
page* __find_lock_page(address_space* mapping, unsigned long index, page** bucket)
{
    for (;;) {
        page* p = find_page_nolock(mapping, index, *bucket);
        if (!p)
            return nullptr;
        get_page(p);
        if (try_lock_page(p))
            return p;
        sleep_on_locked_page(p);
        put_page(p);
    }
}

void ___wait_on_page(page* p)
{
    task_struct* t = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    add_wait_queue(&p->wait, &wait);
    for (;;) {
        run_task_queue(&tq_disk);
        t->state = TASK_UNINTERRUPTIBLE;
        if (!page_locked(p))
            break;
        schedule();
    }
    t->state = TASK_RUNNING;
    remove_wait_queue(&p->wait, &wait);
}

void lock_page(page* p)
{
    while (!try_lock_page(p))
        ___wait_on_page(p);
}

// Errors come back as ERR_PTR values, not null. Nothing here waits after filler or tests
// PG_uptodate, so the caller must do so. If filler fails, the page stays in the cache and a later
// call finds it without calling filler again.
page* read_cache_page(address_space* mapping, unsigned long index, int (*filler)(void* data, page* p), void* data)
{
    page** bucket = page_hash(mapping, index);
    page* spare = nullptr;
    page* p;
    for (;;) {
        p = __find_get_page(mapping, index, bucket);
        if (p)
            break;
        if (!spare) {
            spare = alloc_page(ALLOC_USER);
            if (!spare)
                return (page*)ERR_PTR(-ENOMEM);
            continue; // the allocation may have slept
        }
        if (add_to_page_cache_unique(spare, mapping, index, bucket))
            continue;
        p = spare;
        spare = nullptr;
        int err = filler(data, p);
        if (err < 0) {
            put_page(p);
            p = (page*)ERR_PTR(err);
        }
        break;
    }
    if (spare)
        put_page(spare);
    return p;
}

// Returns the page locked and referenced, or null when memory runs out. Nothing here reads the
// data in, so the caller must check PG_uptodate before relying on bytes it did not write.
page* grab_cache_page(address_space* mapping, unsigned long index)
{
    page** bucket = page_hash(mapping, index);
    page* spare = nullptr;
    page* p;
    for (;;) {
        p = __find_lock_page(mapping, index, bucket);
        if (p)
            break;
        if (!spare) {
            spare = alloc_page(ALLOC_USER);
            if (!spare)
                return nullptr;
            continue;
        }
        if (add_to_page_cache_unique(spare, mapping, index, bucket))
            continue;
        p = spare; // entered locked, with the cache's reference and ours
        spare = nullptr;
        break;
    }
    if (spare)
        put_page(spare);
    return p;
}

// Leaves the page's count alone: the caller still has to drop the cache's reference, as
// invalidate_inode_pages does with its put_page.
void remove_inode_page(page* p)
{
    if (!page_locked(p))
        BUG();
    mapping_del(p);
    hash_unlink(p);
}

void invalidate_inode_pages(inode* ino)
{
    list_head* head = &ino->i_mapping->pages;
    list_head* cur = head->next;
    while (cur != head) {
        page* p = list_entry(cur, page, list);
        // Step on before the page is removed: mapping_del makes its link point at itself, and a
        // next read afterwards would lead nowhere else.
        cur = cur->next;
        if (!try_lock_page(p))
            continue;
        lru_del(p);
        remove_inode_page(p);
        unlock_page(p);
        put_page(p);
    }
}

void truncate_inode_pages(address_space* mapping, loff_t start)
{
    // With 4096-byte pages and start 5000, first is 2 and partial is 904: pages from 2 on are
    // dropped, and page 1 stays with its bytes from 904 on cleared.
    unsigned long first = (unsigned long)((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long partial = (unsigned long)start & (PAGE_SIZE - 1);
    bool changed;
    do {
        // lock_page may sleep while the list changes, so the scan starts again from the head after
        // a page is handled, and ends with a pass that finds nothing to do.
        changed = false;
        list_head* head = &mapping->pages;
        for (list_head* cur = head->next; cur != head; cur = cur->next) {
            page* p = list_entry(cur, page, list);
            if (p->index >= first) {
                get_page(p);
                lock_page(p);
                if (!p->buffers || block_flushpage(p, 0))
                    lru_del(p);
                // Both it and lock_page may have slept: p is still ours.
                if (p->mapping == mapping)
                    remove_inode_page(p);
                unlock_page(p);
                drop_two(p);
                changed = true;
                break;
            }
            if (partial && p->index == first - 1) {
                get_page(p);
                lock_page(p);
                char* data = (char*)page_address(p);
                memset(data + partial, 0, PAGE_SIZE - partial);
                flush_page_to_ram(p);
                if (p->buffers)
                    block_flushpage(p, partial);
                partial = 0;
                unlock_page(p);
                put_page(p);
                changed = true;
                break;
            }
        }
    } while (changed);
}

// Covers pages from first up to but not including end. Pass 0 starts the writes and pass 1 waits
// for them, so many can be under way at once; an error is kept while the rest are still waited
// for.
int generic_buffer_fdatasync(inode* ino, unsigned long first, unsigned long end)
{
    int result = 0;
    for (int pass = 0; pass < 2; pass++) {
        list_head* head = &ino->i_mapping->pages;
        list_head* cur = head->next;
        while (cur != head) {
            page* p = list_entry(cur, page, list);
            if (!p->buffers || p->index < first || p->index >= end) {
                cur = cur->next;
                continue;
            }
            get_page(p);
            lock_page(p);
            if (p->buffers) {
                buffer_head* bh = p->buffers;
                do {
                    if (pass == 0) {
                        if (buffer_uptodate(bh) && buffer_dirty(bh) && !buffer_locked(bh)) {
                            bh->b_flushtime = 0;
                            ll_rw_block(WRITE, 1, &bh);
                        }
                    } else {
                        wait_on_buffer(bh);
                        if (buffer_req(bh) && !buffer_uptodate(bh))
                            result = -EIO;
                    }
                    bh = bh->b_this_page;
                } while (bh != p->buffers);
            }
            unlock_page(p);
            // Our reference keeps p's link valid while it stays in the
            // mapping; one that left it while we slept sends us back to
            // the start.
            cur = p->mapping == ino->i_mapping ? p->list.next : head->next;
            put_page(p);
        }
    }
    return result;
}

// Frees at most one page and returns 1 if it did. A lower priority number scans more: with 1200
// LRU pages, priority 5 examines 200 candidates and priority 0 all 1200.
int shrink_mmap(int priority, unsigned int mask, zone* z)
{
    if (!z)
        BUG();
    list_head young, old, forget;
    list_init(&young);
    list_init(&old);
    list_init(&forget);
    long count = (long)(lru_pages / (priority + 1));
    int freed = 0;
    page* p = nullptr;
    int due = 0; // references to drop besides ours when a page is freed

    auto release = [&](page* pg, list_head* to) {
        unlock_page(pg);
        put_page(pg);
        list_add(&pg->lru, to);
    };

    while (count > 0 && !list_empty(&z->lru_cache)) {
        p = list_entry(z->lru_cache.prev, page, lru);
        list_del_init(&p->lru);
        // A recently used page gets a second chance: it loses the flag and goes to the head
        // without using up count, so it is judged on its merits when the scan meets it again.
        if (page_test_and_clear_flag(p, PG_referenced)) {
            list_add(&p->lru, &z->lru_cache);
            continue;
        }
        if (p->zone->node != z->node || p->zone > z) {
            list_add(&p->lru, &old);
            continue;
        }
        count--;
        if (page_test_and_set_flag(p, PG_locked)) {
            list_add(&p->lru, &young);
            continue;
        }
        if (!p->buffers && p->count >= 2) {
            unlock_page(p);
            list_add(&p->lru, &young);
            continue;
        }
        get_page(p);
        if (p->buffers) {
            if (!try_to_free_buffers(p)) {
                release(p, &young);
                continue;
            }
            if (!p->mapping) {
                buffermem_pages--;
                due = 0;
                freed = 1;
                break;
            }
        }
        // The two references are the cache's and the one taken above; a higher count means that
        // someone else still uses the page.
        if (p->count != 2 || lru_pages < free_reserve.min * (unsigned long)priority) {
            release(p, &young);
            continue;
        }
        if (p->flags & (1UL << PG_swap_cache)) {
            // Out of the cache; its page reference is dropped below.
            __delete_from_swap_cache(p);
            due = 1;
            freed = 1;
            break;
        }
        if (!p->mapping) {
            printk(KERN_ERR "shrink_mmap: unknown LRU page!\n");
            release(p, &forget);
            continue;
        }
        // Below two percent of physical memory the page cache is left alone: with 10000 physical
        // pages, it is not shrunk while it holds fewer than 200.
        if (page_cache_pages * 100 < 2 * num_physpages) {
            release(p, &young);
            continue;
        }
        mapping_del(p);
        hash_unlink(p);
        due = 1;
        freed = 1;
        break;
    }

    if (freed) {
        if (due)
            put_page_testzero(p);
        unlock_page(p);
        put_page(p);
        lru_pages--;
    }
    // Pages looked at but kept go back: the young at the head, the old
    // at the tail, where the next scan starts.
    list_head* lru = &z->lru_cache;
    while (!list_empty(&young))
        list_move(young.prev, lru);
    while (!list_empty(&old))
        list_move_tail(old.next, lru);
    while (!list_empty(&forget))
        list_del_init(forget.next);
    return freed;
}

__init void page_cache_init(unsigned long pages)
{
    unsigned long bytes = pages * sizeof(page*);
    long order = 0; // signed: a failed order 0 must not wrap round
    while ((PAGE_SIZE << order) < bytes)
        order++;
    unsigned long table = 0;
    do {
        unsigned long entries = (PAGE_SIZE << order) / sizeof(page*);
        // Worked out again for each order tried, so that the hash covers the table really
        // obtained. With 4-byte pointers and 4096-byte pages, order 0 gives 1024 entries and 10
        // bits.
        page_hash_bits = 0;
        while ((1UL << (page_hash_bits + 1)) <= entries)
            page_hash_bits++;
        table = __get_free_pages(ALLOC_ATOMIC, order);
    } while (!table && --order > 0);
    printk("Page-cache hash table entries: %d (order: %ld, %ld bytes)\n", 1 << page_hash_bits, order,
           (long)(PAGE_SIZE << order));
    if (!table)
        panic("Failed to allocate page hash table\n");
    page_hash_table = (page**)table;
    memset(page_hash_table, 0, (1UL << page_hash_bits) * sizeof(page*));
}

} // extern "C"
