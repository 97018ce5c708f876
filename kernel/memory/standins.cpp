// STAND-INS for the memory management of later work: each keeps its final
// name and signature and does only what the start-up sequence needs now.
// Nothing here hands out memory, so nothing pretends to count any.
#include <asm/arch.h>
#include <tamro/init.h>
#include <tamro/memory.h>
#include <tamro/sched.h>

extern "C" {

// Real: pages of the page cache on the zones' LRU lists. None yet.
unsigned long lru_pages;

// Real: the page-out daemon sleeps here; the allocator wakes it.
wait_queue_head kswapd_wait = WAIT_QUEUE_HEAD_INIT(kswapd_wait);

// Real: the page-out daemon, started by kswapd_init. Now: there is no
// scheduler (kernel_thread runs it in place), so it must come back at once.
int kswapd(void* unused)
{
    return 0;
}

// Real: shrinks the caches and swaps out for the zone. Without
// ALLOC_WAIT it never reclaims and reports success; with it there is
// nothing reclaimable yet (no page cache, no swap): nothing freed.
int try_to_free_pages(unsigned int mask, zone* z)
{
    return !(mask & ALLOC_WAIT);
}

// Real: the swap-cache statistics of the free-memory report.
void show_swap_cache_info(void) {}

// Real: the page-cache hash sized from the page count.
__init void page_cache_init(unsigned long pages) {}

} // extern "C"
