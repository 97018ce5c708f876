// STAND-INS for the memory management of later work: each keeps its final
// name and signature and does only what the start-up sequence needs now.
// Nothing here hands out memory, so nothing pretends to count any.
#include <tamro/init.h>
#include <tamro/memory.h>

extern "C" {

// Real: the address space of kernel threads and of the idle task.
mm_struct init_mm = {2, 1};

// Real: the page records of all frames, built by free_area_init.
page* mem_map;

// Real: the number of RAM frames, recorded by init_bootmem. Zero: no
// memory has been probed.
unsigned long max_low_frame;

// Zone balance ratios, read by the zone set-up.
int balance_ratio[MAX_NR_ZONES] = {128, 128, 128};

// Real: first-fit allocation of zeroed memory from the boot-time bitmap;
// never fails. Now: there is no boot-time allocator, so there is nothing to
// give.
__init void* alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    return nullptr;
}

// Real: hands every free frame and the bitmap's pages to the page
// allocator and returns their number. None were managed here.
__init unsigned long free_all_bootmem(void)
{
    return 0;
}

// Real: builds mem_map and the DMA/Normal/HighMem zones from these sizes.
__init void free_area_init(unsigned long* zones_size) {}

// Real: buddy allocation of 2^order frames. Now: none to give.
page* alloc_pages(unsigned int mask, unsigned int order)
{
    return nullptr;
}

// Real: drops a reference and returns the page to the buddy lists at zero.
void __free_page(page* p) {}

// Real: the free pages over all zones.
unsigned long nr_free_pages(void)
{
    return 0;
}

// Real: the cache of caches and the slab bookkeeping.
__init void kmem_cache_init(void) {}

// Real: the general size caches behind kmalloc.
__init void kmem_cache_sizes_init(void) {}

// Real: the "vm_area_struct" and "mm_struct" caches.
__init void vma_init(void) {}

// Real: the page-cache hash sized from the page count.
__init void page_cache_init(unsigned long pages) {}

// Real: prints "Starting kswapd v1.6", sets the read-ahead order and starts
// the page-out daemon.
__init int kswapd_init(void)
{
    return 0;
}

// Real: also prints "setup_mem_frac: " and the three ratios. Now: records
// them only.
__init int setup_mem_frac(char* rest)
{
    int n, i = 0;
    while (i < MAX_NR_ZONES) {
        int r = get_option(&rest, &n);
        if (!r)
            break;
        balance_ratio[i++] = n;
        if (r != 2)
            break;
    }
    return 1;
}

} // extern "C"

__setup("memfrac=", setup_mem_frac);
__initcall(kswapd_init);
