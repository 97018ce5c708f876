// Memory-management services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/memory/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_MEMORY_H
#define _TAMRO_MEMORY_H
#include <tamro/compiler.h>
#include <tamro/mm.h>
#include <tamro/slab.h>

// mm_struct, vm_area_struct and init_mm.
#include <tamro/mm_areas.h>

extern "C" {

// Page reclaim and the page cache, as the page allocator uses them.
extern unsigned long lru_pages;
extern wait_queue_head kswapd_wait;
int kswapd(void* unused);
int try_to_free_pages(unsigned int mask, zone* z);
void show_swap_cache_info(void);

void page_cache_init(unsigned long pages);
}

#endif
