// The page cache on real pages: entering and finding, the key found twice,
// truncation of whole and partial pages, the fillers of read_cache_page,
// a lookup that sleeps on a locked page until an "I/O completion" unlocks
// it, and the speed of a cached lookup.
#include <abi/errno.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <tamro/err.h>
#include <tamro/kernel.h>
#include <tamro/block.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

struct test_mapping {
    address_space m;
    test_mapping()
    {
        m = {};
        list_init(&m.pages);
    }
    ~test_mapping() { truncate_inode_pages(&m, 0); }
};

// Enters a fresh page filled with byte, unlocked, holding only the
// cache's reference.
page* cached_page(address_space* m, unsigned long index, unsigned char byte)
{
    page* p = alloc_page(ALLOC_KERNEL);
    memset(page_address(p), byte, PAGE_SIZE);
    add_to_page_cache(p, m, index);
    page_set_flag(p, PG_uptodate);
    unlock_page(p);
    put_page(p);
    return p;
}

int fill_calls;

int fill_ok(void* data, page* p)
{
    fill_calls++;
    memset(page_address(p), (int)(unsigned long)data, PAGE_SIZE);
    page_set_flag(p, PG_uptodate);
    unlock_page(p);
    return 0;
}

int fill_fails(void*, page* p)
{
    fill_calls++;
    unlock_page(p);
    return -EIO;
}

void unlock_from_timer(unsigned long data)
{
    page* p = (page*)data;
    page_set_flag(p, PG_uptodate);
    unlock_page(p);
}

} // namespace

KTEST(pagecache_enter_find_remove)
{
    test_mapping t;
    unsigned long cached0 = page_cache_pages, lru0 = lru_pages;
    page* p = alloc_page(ALLOC_KERNEL);
    add_to_page_cache(p, &t.m, 7);
    KEXPECT_EQ(p->count, 2);
    KEXPECT_TRUE(page_locked(p) && (p->flags & (1UL << PG_referenced)) && !page_uptodate(p));
    KEXPECT_TRUE(p->mapping == &t.m && p->index == 7 && t.m.nrpages == 1);
    KEXPECT_EQ(page_cache_pages, cached0 + 1);
    KEXPECT_EQ(lru_pages, lru0 + 1);

    // The same key again: nothing done, the offered page untouched.
    page* q = alloc_page(ALLOC_KERNEL);
    unsigned long qflags = q->flags;
    KEXPECT_EQ(add_to_page_cache_unique(q, &t.m, 7, page_hash(&t.m, 7)), 1);
    KEXPECT_TRUE(q->count == 1 && q->flags == qflags && !q->mapping);
    KEXPECT_EQ(add_to_page_cache_unique(q, &t.m, 8, page_hash(&t.m, 8)), 0);
    unlock_page(q);
    put_page(q);

    unlock_page(p);
    page* found = find_get_page(&t.m, 7);
    KEXPECT_TRUE(found == p && p->count == 3);
    put_page(found);
    KEXPECT_TRUE(find_get_page(&t.m, 9) == nullptr);
    KEXPECT_TRUE(find_lock_page(&t.m, 7) == p && page_locked(p));
    remove_inode_page(p);
    lru_del(p);
    unlock_page(p);
    KEXPECT_TRUE(find_get_page(&t.m, 7) == nullptr && !p->mapping && t.m.nrpages == 1);
    put_page(p); // ours
    put_page(p); // the cache's
    truncate_inode_pages(&t.m, 0);
    KEXPECT_EQ(t.m.nrpages, 0ul);
    KEXPECT_EQ(page_cache_pages, cached0);
    KEXPECT_EQ(lru_pages, lru0);
}

// At offset 5000 pages 2 and up go and bytes 904..4095 of page 1 are
// cleared; at 0 every page goes.
KTEST(pagecache_truncate)
{
    test_mapping t;
    for (unsigned long i = 0; i < 4; i++)
        cached_page(&t.m, i, 0xab);
    truncate_inode_pages(&t.m, 5000);
    KEXPECT_EQ(t.m.nrpages, 2ul);
    KEXPECT_TRUE(!find_get_page(&t.m, 2) && !find_get_page(&t.m, 3));
    page* p1 = find_get_page(&t.m, 1);
    page* p0 = find_get_page(&t.m, 0);
    KEXPECT_TRUE(p0 && p1);
    if (p0 && p1) {
        const unsigned char* d1 = (const unsigned char*)page_address(p1);
        const unsigned char* d0 = (const unsigned char*)page_address(p0);
        KEXPECT_TRUE(d1[0] == 0xab && d1[903] == 0xab && d1[904] == 0 && d1[4095] == 0);
        KEXPECT_TRUE(d0[0] == 0xab && d0[4095] == 0xab);
        put_page(p0);
        put_page(p1);
    }
    truncate_inode_pages(&t.m, 0);
    KEXPECT_EQ(t.m.nrpages, 0ul);
    KEXPECT_TRUE(list_empty(&t.m.pages));
}

KTEST(pagecache_read_and_grab)
{
    test_mapping t;
    fill_calls = 0;
    page* p = read_cache_page(&t.m, 3, fill_ok, (void*)0x5a);
    KEXPECT_TRUE(!IS_ERR(p) && page_uptodate(p) && ((unsigned char*)page_address(p))[100] == 0x5a);
    page* again = read_cache_page(&t.m, 3, fill_ok, (void*)0x11);
    KEXPECT_TRUE(again == p && fill_calls == 1);
    put_page(again);
    put_page(p);

    page* bad = read_cache_page(&t.m, 4, fill_fails, nullptr);
    KEXPECT_EQ(PTR_ERR(bad), -EIO);

    page* g = grab_cache_page(&t.m, 5);
    KEXPECT_TRUE(g && page_locked(g) && g->index == 5 && g->count == 2);
    unlock_page(g);
    KEXPECT_TRUE(grab_cache_page(&t.m, 5) == g && page_locked(g));
    unlock_page(g);
    put_page(g);
    put_page(g);
}

// A lookup that finds the page locked sleeps until the completion (here a
// timer, in interrupt context) unlocks it.
KTEST(pagecache_lookup_waits_for_unlock)
{
    test_mapping t;
    page* p = alloc_page(ALLOC_KERNEL);
    add_to_page_cache(p, &t.m, 0); // locked, as for a read in flight
    put_page(p);
    kernel_timer timer;
    init_timer(&timer);
    timer.expires = jiffies + 3;
    timer.function = unlock_from_timer;
    timer.data = (unsigned long)p;
    unsigned long start = jiffies;
    add_timer(&timer);
    page* found = find_get_page(&t.m, 0);
    KEXPECT_TRUE(found == p && !page_locked(p) && page_uptodate(p));
    KEXPECT_TRUE(jiffies - start >= 3);
    put_page(found);
    del_timer(&timer);
}

KTEST(pagecache_speed_cached_lookup)
{
    test_mapping t;
    for (unsigned long i = 0; i < 16; i++)
        cached_page(&t.m, i, 0);
    unsigned long lookup = ktest_best_of([&] { put_page(find_get_page(&t.m, 9)); });
    unsigned long miss = ktest_best_of([&] { (void)find_get_page(&t.m, 99); });
    printk("speed: cached page lookup (find_get_page + put_page) %lu instructions; a miss %lu\n", lookup, miss);
    KEXPECT_TRUE(lookup < 200);
}

// Invalidation drops every page it can lock, mapped or not, and skips the
// locked ones.
KTEST(pagecache_invalidate_skips_locked_pages)
{
    test_mapping t;
    inode ino = {};
    ino.i_mapping = &t.m;
    page* kept = cached_page(&t.m, 0, 1);
    page* used = cached_page(&t.m, 1, 2);
    cached_page(&t.m, 2, 3);
    get_page(used); // another user: dropped from the cache all the same
    KEXPECT_TRUE(try_lock_page(kept));
    invalidate_inode_pages(&ino);
    KEXPECT_EQ(t.m.nrpages, 1ul);
    KEXPECT_TRUE(!used->mapping && used->count == 1);
    put_page(used);
    KEXPECT_TRUE(kept->mapping == &t.m);
    unlock_page(kept);
}

namespace {
void unlock_from_disk_queue(void* data)
{
    unlock_page((page*)data);
}
} // namespace

// A sleeper on a locked page runs tq_disk first: the queued "request" that
// unlocks it runs, and the wait ends at once (a timer would end it only
// after 50 ticks).
KTEST(pagecache_wait_runs_tq_disk)
{
    test_mapping t;
    page* p = alloc_page(ALLOC_KERNEL);
    add_to_page_cache(p, &t.m, 0);
    put_page(p);
    task_queue_entry unplug = {};
    unplug.routine = unlock_from_disk_queue;
    unplug.data = p;
    queue_task(&unplug, &tq_disk);
    kernel_timer safety;
    init_timer(&safety);
    safety.expires = jiffies + 50;
    safety.function = unlock_from_timer;
    safety.data = (unsigned long)p;
    add_timer(&safety);
    unsigned long start = jiffies;
    wait_on_page(p);
    KEXPECT_TRUE(!page_locked(p));
    KEXPECT_TRUE(jiffies - start < 50);
    del_timer(&safety);
}
