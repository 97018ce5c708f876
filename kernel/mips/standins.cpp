// STAND-INS for processor-side code of later work (cache and TLB handling,
// page-table pages, task switch and kernel threads): each keeps its final
// name and signature and does only what the start-up sequence needs now.
#include <asm/arch.h>
#include <asm/page.h>
#include <tamro/init.h>

extern "C" {

unsigned long swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);

// Real: picks the cache and TLB routines for the processor type, fills the
// cpu_cache_hooks and prints the cache and TLB lines.
__init void mmu_routines_load(void) {}

// Real: points the 512 entries at the page given to the invalid page table.
void pgd_init(unsigned long page) {}

// Real: frees cached page-table pages above the high mark down to the low
// mark and returns how many it freed. None are cached yet.
int trim_pgt_cache(int low, int high)
{
    return 0;
}

// Real: clone from kernel mode sharing the address space; the child runs
// fn(arg) on its own stack and exits with its result. Now: there is no
// scheduler, so fn runs at once on the caller's stack (for the init thread
// it never comes back). Should it return, no task was made: -EAGAIN.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    fn(arg);
    return -11;
}

} // extern "C"
