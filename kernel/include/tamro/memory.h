// Memory-management services used by the start-up sequence.
//
// STAND-IN: kernel/memory/standins.cpp provides these until the boot-time
// allocator, the zones and page allocator, the slab allocator and the page
// cache arrive; they then replace that file and keep these declarations.
#ifndef _TAMRO_MEMORY_H
#define _TAMRO_MEMORY_H
#include <tamro/compiler.h>

// Set to 0 once the page allocator exists: the end-of-boot memory set-up
// then takes the zero page from it, releases the init pages into it and
// prints the memory figures, which cannot be counted before.
#define PAGE_ALLOCATOR_STANDIN 1

#define ALLOC_WAIT 1
#define ALLOC_HIGH 2
#define ALLOC_IO 4
#define ALLOC_DMA 8
#define ALLOC_ATOMIC 2
#define ALLOC_BUFFER 3
#define ALLOC_USER 5
#define ALLOC_KERNEL 7

#define MAX_NR_ZONES 3
#define ZONE_DMA 0
#define ZONE_NORMAL 1
#define ZONE_HIGHMEM 2

#define PG_reserved 11

// One record per page frame (the fields the start-up code touches).
struct page {
    unsigned long flags;
    int count;
    void* virtual_address;
};

// An address space (only its address is used so far).
struct mm_struct {
    int users;
    int count;
};

extern "C" {
extern mm_struct init_mm;
extern page* mem_map;
extern unsigned long max_low_frame;
extern int balance_ratio[MAX_NR_ZONES];

void* alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
unsigned long free_all_bootmem(void);

void free_area_init(unsigned long* zones_size);
page* alloc_pages(unsigned int mask, unsigned int order);
void __free_page(page* p);
unsigned long nr_free_pages(void);

void kmem_cache_init(void);
void kmem_cache_sizes_init(void);
void vma_init(void);
void page_cache_init(unsigned long pages);

int kswapd_init(void); // initcall 0
int setup_mem_frac(char* rest); // "memfrac="
}

#endif
