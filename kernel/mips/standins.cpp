// STAND-INS for processor-side code of later work (cache and TLB handling,
// page-table pages, task switch and kernel threads): each keeps its final
// name and signature and does only what the start-up sequence needs now.
#include <asm/arch.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>

extern "C" {

unsigned long swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);

// Real: frees cached page-table pages above the high mark down to the low
// mark and returns how many it freed. None are cached yet.
int trim_pgt_cache(int low, int high)
{
    return 0;
}

// Nothing frees page directories or page tables yet: both lists stay empty.
unsigned long* pgd_cache_list;
unsigned long* pte_cache_list;
unsigned long pgt_cache_count;

// Real (page-fault code): with no page, or on a bad entry, also points the
// entry at the bad page table. Now: there is no bad page table yet, so the
// entry is left empty instead.
unsigned long* pte_alloc_kernel_slow(unsigned long* pmd, unsigned long index)
{
    unsigned long table = __get_free_page(ALLOC_KERNEL); // may sleep
    if (*pmd == (unsigned long)invalid_pte_table) {
        if (!table)
            return nullptr;
        clear_page((void*)table);
        *pmd = table;
        return (unsigned long*)table + index;
    }
    // Somebody hung one while we slept.
    free_page(table);
    if (*pmd < KSEG0 || *pmd >= (unsigned long)high_memory) {
        pte_alloc_kernel_bad_pmd(pmd);
        return nullptr;
    }
    return (unsigned long*)*pmd + index;
}

// Real: also points the entry at the bad page table. Now: empties it.
void pte_alloc_kernel_bad_pmd(unsigned long* pmd)
{
    printk("Bad pmd in pte_alloc_kernel: %08lx\n", *pmd);
    *pmd = (unsigned long)invalid_pte_table;
}

} // extern "C"
