// The swap cache and swap slots as the fault and page-table code uses them.
//
// No swap area exists yet, so no swap entry and no swap-cache page do.
// What of this is not built yet lives in kernel/memory/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_SWAP_H
#define _TAMRO_SWAP_H

struct page;

// page.flags: read from swap; its old slot may still be claimed again.
#define PG_swap_entry 11

extern "C" {
// Free slots over all areas.
extern unsigned long free_swap_pages;
// Swap I/O in flight, and the most before starters must wait; the fault
// path's read-ahead starts no more reads beyond it.
extern int nr_async_pages;
extern int swap_io_limit;

// A slot reference more (1) or none for a bad entry (0); drop n.
int swap_duplicate(unsigned long entry);
void swap_free(unsigned long entry, int n);
// The slot's count of a swap-cache page.
int swap_count(page* p);
// The in-use run from entry's cluster start, each slot given a temporary
// reference; *first gets the run's first offset.
int swap_readahead_run(unsigned long entry, unsigned long* first);
// Referenced page of the slot from the cache, or null.
page* lookup_swap_cache(unsigned long entry);
// The slot's page, its read started (waited for with wait); null without.
page* read_swap_cache_async(unsigned long entry, int wait);
// Takes a locked page out of the swap cache.
void remove_from_swap_cache_locked(page* p);
// Drops one mapping's page reference, and the swap cache's hold on the page
// when nobody else shares it.
void release_page_and_swap(page* p);
}

#endif
