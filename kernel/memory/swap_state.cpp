// The swap cache: pages keyed by their swap entry in swapper_space, which
// hold pages on their way out to swap or back in.
//
// Invariant: a page in the swap cache has PG_swap_cache set, its mapping
// is swapper_space and its index the entry, and the cache holds one page
// reference and one slot reference for it.
#include <tamro/buffer.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/swap.h>

namespace {

struct {
    unsigned long add, del, find_success, find_total;
} swap_cache_counts;

bool in_swap_cache(const page* p)
{
    return (p->flags & (1UL << PG_swap_cache)) != 0;
}

} // namespace

extern "C" {

// Swap-cache pages are written by page-out itself; the mapping has no
// operations of its own.
address_space_operations swapper_space_operations = {};
address_space swapper_space = {
    .pages = LIST_HEAD_INIT(swapper_space.pages),
    .nrpages = 0,
    .a_ops = &swapper_space_operations,
    .host = nullptr,
    .i_mmap = nullptr,
};

void show_swap_cache_info(void)
{
    printk("Swap cache: add %ld, delete %ld, find %ld/%ld\n", swap_cache_counts.add, swap_cache_counts.del,
           swap_cache_counts.find_success, swap_cache_counts.find_total);
}

void add_to_swap_cache(page* p, unsigned long entry)
{
    swap_cache_counts.add++;
    if (page_test_and_set_flag(p, PG_swap_cache))
        BUG();
    if (p->mapping)
        BUG();
    add_to_page_cache(p, &swapper_space, entry);
}

void __delete_from_swap_cache(page* p)
{
    swap_cache_counts.del++;
    if (p->mapping != &swapper_space || !page_locked(p) || !in_swap_cache(p))
        BUG();
    unsigned long entry = p->index;
    page_clear_flag(p, PG_swap_cache);
    remove_inode_page(p);
    swap_free(entry, 1);
}

void remove_from_swap_cache_locked(page* p)
{
    // Off the LRU unless its buffers stay (the reclaim scan has taken it
    // off already and counts it itself).
    if ((!p->buffers || block_flushpage(p, 0)) && !list_empty(&p->lru))
        lru_del(p);
    __delete_from_swap_cache(p);
    __free_page(p);
}

void delete_from_swap_cache(page* p)
{
    lock_page(p);
    remove_from_swap_cache_locked(p);
    unlock_page(p);
}

void release_page_and_swap(page* p)
{
    if (in_swap_cache(p) && try_lock_page(p)) {
        // The swap I/O's buffers hold a page reference of their own.
        if (p->buffers)
            (void)try_to_free_buffers(p);
        if (!page_reserved(p) && p->count + swap_count(p) - 2 < 2)
            remove_from_swap_cache_locked(p);
        unlock_page(p);
    }
    page_clear_flag(p, PG_swap_entry);
    __free_page(p);
}

page* lookup_swap_cache(unsigned long entry)
{
    swap_cache_counts.find_total++;
    for (;;) {
        page* p = __find_lock_page(&swapper_space, entry, page_hash(&swapper_space, entry));
        if (!p)
            return nullptr;
        if (!in_swap_cache(p)) {
            unlock_page(p);
            __free_page(p);
            continue;
        }
        if (p->mapping != &swapper_space) {
            printk(KERN_ERR "VM: Found a non-swapper swap page!\n");
            unlock_page(p);
            __free_page(p);
            return nullptr;
        }
        swap_cache_counts.find_success++;
        unlock_page(p);
        return p;
    }
}

page* read_swap_cache_async(unsigned long entry, int wait)
{
    if (!swap_duplicate(entry))
        return nullptr;
    page* found = lookup_swap_cache(entry);
    if (found) {
        swap_free(entry, 1);
        return found;
    }
    page* p = alloc_page(ALLOC_USER);
    if (!p) {
        swap_free(entry, 1);
        return nullptr;
    }
    // The allocation may have slept while someone else read the slot.
    found = lookup_swap_cache(entry);
    if (found) {
        __free_page(p);
        swap_free(entry, 1);
        return found;
    }
    // Entered locked, with the cache's own page reference; the slot
    // reference passes to the cache.
    add_to_swap_cache(p, entry);
    rw_swap_page(0, p, wait);
    return p;
}

} // extern "C"
