// STAND-INS for the memory management of later work: each keeps its final
// name and signature and does only what the start-up sequence needs now.
// Nothing here hands out memory, so nothing pretends to count any.
#include <asm/arch.h>
#include <tamro/init.h>
#include <tamro/memory.h>
#include <tamro/sched.h>

extern "C" {

// Real: the address space of kernel threads and of the idle task.
mm_struct init_mm = {2, 1, swapper_pg_dir, 0};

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

// Real (process creation): an mm_struct from its cache with a page
// directory from the quick list or a fresh page. Now: no user address
// space can be built yet, so copying one fails (fork gives -ENOMEM);
// kernel threads have none and never come here.
mm_struct* mm_struct_alloc(void)
{
    return nullptr;
}

// Real: copies the layout words and every area with its page tables under
// the old space's semaphore. Unreachable while mm_struct_alloc gives none.
int copy_address_space(mm_struct* mm, mm_struct* old)
{
    return -12;
}

// Real: clears the address-space identifier so the next switch takes a
// fresh one. Nothing carries an identifier yet.
void mm_context_reset(mm_struct* mm) {}

// Real: the last user releases the areas (exit_mmap), then drops the
// reference. No areas exist yet.
void mm_struct_put(mm_struct* mm)
{
    unsigned long flags = local_irq_save();
    bool last_user = --mm->users == 0;
    bool last_ref = last_user && --mm->count == 0;
    local_irq_restore(flags);
    if (last_ref)
        mm_struct_free(mm);
}

// Real: puts the directory on the quick list and the record back into its
// cache. Only init_mm exists, and it must never be freed.
void mm_struct_free(mm_struct* mm)
{
    BUG();
}

} // extern "C"
