// What memory management calls but nothing builds yet: page reclaim and the
// page cache, swap areas and the swap cache, and file-backed areas. Each
// stand-in keeps its final name and signature; its tag says what the real
// one does (`make standins` lists them).
//
// There are no swap areas yet, so no page-table entry ever holds a swap
// entry and no page is ever in the swap cache; the paths that would need
// one are unreachable and say so. Nor can a file be mapped yet.
#include "areas.h"
#include <asm/arch.h>
#include <tamro/bug.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/swap.h>
#include <tamro/sysinfo.h>
#include <tamro/timex.h>

extern "C" {

// STANDIN kswapd_wait: the page-out daemon sleeps here; the allocator wakes it.
wait_queue_head kswapd_wait = WAIT_QUEUE_HEAD_INIT(kswapd_wait);

// STANDIN kswapd: the page-out daemon, started by kswapd_init. Now it has
// nothing to page out and ends at once.
int kswapd(void* unused)
{
    return 0;
}

// STANDIN try_to_free_pages: shrinks the caches and swaps out for the zone.
// Without ALLOC_WAIT it never reclaims and reports success; with it there is
// nothing reclaimable yet (no page cache, no swap): nothing freed.
int try_to_free_pages(unsigned int mask, zone* z)
{
    return !(mask & ALLOC_WAIT);
}

// STANDIN show_swap_cache_info: the swap-cache statistics of the
// free-memory report.
void show_swap_cache_info(void) {}

// STANDIN free_swap_pages: free slots of all swap areas (with nr_async_pages
// and swap_io_limit, the swap I/O counters).
unsigned long free_swap_pages;
int nr_async_pages;
int swap_io_limit = 32;

// STANDIN si_swapinfo: the swap totals of all areas for sysinfo. No areas,
// nothing to report.
void si_swapinfo(sysinfo* info)
{
    info->totalswap = 0;
    info->freeswap = 0;
}

// STANDIN swap_duplicate: checks the entry and raises the slot's count.
int swap_duplicate(unsigned long entry)
{
    if (entry)
        printk("Bad swap file entry %08lx\n", entry);
    return 0;
}

// STANDIN swap_free: drops n references of the slot.
void swap_free(unsigned long entry, int n)
{
    if (entry)
        printk("swap_free: Trying to free nonexistent swap-page\n");
}

// STANDIN swap_count: the users of a swap-cache page's slot.
int swap_count(page* p)
{
    printk(KERN_ERR "swap_count: null entry!\n");
    return 0;
}

// STANDIN swap_readahead_run: the run of slots to read ahead around entry.
int swap_readahead_run(unsigned long entry, unsigned long* first)
{
    *first = 0;
    return 0;
}

// STANDIN lookup_swap_cache: the swap-cache page of an entry.
page* lookup_swap_cache(unsigned long entry)
{
    return nullptr;
}

// STANDIN read_swap_cache_async: reads a slot into the swap cache.
page* read_swap_cache_async(unsigned long entry, int wait)
{
    return nullptr;
}

// STANDIN remove_from_swap_cache_locked: takes a page out of the swap cache.
// Unreachable: nothing is in the swap cache.
void remove_from_swap_cache_locked(page* p)
{
    BUG();
}

// STANDIN release_page_and_swap: also lets the swap cache go of an unshared
// page; with no swap cache that is only the reference.
void release_page_and_swap(page* p)
{
    __free_page(p);
}



} // extern "C"
