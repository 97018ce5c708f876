// Memory-management services used by the start-up sequence.
//
// STAND-IN: kernel/memory/standins.cpp provides these until the boot-time
// allocator, the zones and page allocator, the slab allocator and the page
// cache arrive; they then replace that file and keep these declarations.
#ifndef _TAMRO_MEMORY_H
#define _TAMRO_MEMORY_H
#include <tamro/compiler.h>
#include <tamro/mm.h>
#include <tamro/slab.h>

// Set to 0 once the page allocator exists: the end-of-boot memory set-up
// then takes the zero page from it, releases the init pages into it and
// prints the memory figures, which cannot be counted before.
#define PAGE_ALLOCATOR_STANDIN 0

// An address space (the fields used so far). pgd: its page directory;
// context: its ASID word, 0 until it first gets one (cache and TLB code).
struct mm_struct {
    int users;
    int count;
    unsigned long* pgd;
    unsigned long context;
};

// A mapped area of an address space (the fields used so far, in the order
// of the full record).
struct vm_area_struct {
    mm_struct* vm_mm;
    unsigned long vm_start;
    unsigned long vm_end;
    vm_area_struct* vm_next;
    unsigned long vm_page_prot;
    unsigned long vm_flags;
};

extern "C" {
extern mm_struct init_mm;

// Page reclaim and the page cache, as the page allocator uses them.
extern unsigned long lru_pages;
extern wait_queue_head kswapd_wait;
int kswapd(void* unused);
int try_to_free_pages(unsigned int mask, zone* z);
void show_swap_cache_info(void);

void page_cache_init(unsigned long pages);
}

#endif
