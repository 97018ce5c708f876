// Page frames, zones and the page allocator; the boot-time allocator.
#ifndef _TAMRO_MM_H
#define _TAMRO_MM_H
#include <stddef.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <tamro/bug.h>
#include <tamro/list.h>
#include <tamro/wait.h>

// Allocation masks; the value also selects the zone list.
#define ALLOC_WAIT 1 // may sleep
#define ALLOC_HIGH 2 // may dig into the last reserves
#define ALLOC_IO 4   // may start I/O
#define ALLOC_DMA 8  // DMA zone only
#define ALLOC_ATOMIC ALLOC_HIGH
#define ALLOC_BUFFER (ALLOC_WAIT | ALLOC_HIGH)
#define ALLOC_USER (ALLOC_WAIT | ALLOC_IO)
#define ALLOC_KERNEL (ALLOC_WAIT | ALLOC_HIGH | ALLOC_IO)
#define NR_ZONELISTS 256

#define MAX_ORDER 10 // blocks of 2^0 .. 2^9 frames

#define MAX_NR_ZONES 3
#define ZONE_DMA 0
#define ZONE_NORMAL 1
#define ZONE_HIGHMEM 2

// page.flags bits
#define PG_locked 0
#define PG_error 1
#define PG_referenced 2
#define PG_uptodate 3
#define PG_decr_after 5 // drop the in-flight async count when its I/O ends
#define PG_slab 8
#define PG_swap_cache 9
#define PG_reserved 31 // never given to or taken back by the allocator

struct address_space;
struct buffer_head;
struct zone;
struct pg_data;
struct bootmem_data;

// One per page frame, in mem_map, indexed by physical frame number.
struct page {
    // Page cache: the mapping's page list. Free: the buddy list (first
    // page of a block only). Slab: next = cache, prev = slab record.
    list_head list;
    address_space* mapping;
    unsigned long index; // offset in the mapping, in pages
    page* next_hash;
    int count; // 0 = free
    unsigned long flags;
    list_head lru;
    wait_queue_head wait; // waiters for PG_locked to clear
    page** pprev_hash;    // null when unhashed
    buffer_head* buffers;
    void* virtual_address; // direct-mapped kernel address
    struct zone* zone;
};

struct free_area {
    list_head free_list;
    unsigned int* map; // one bit per buddy pair: 1 = exactly one is free
};

struct zone {
    unsigned long offset; // mem_map index of the first page; buddy base
    unsigned long free_pages;
    char low_on_memory; // fell to pages_min: reclaim synchronously
    char wake_kswapd;   // fell to pages_low: kswapd asked to work here
    unsigned long pages_min, pages_low, pages_high;
    list_head lru_cache;
    struct free_area free_area[MAX_ORDER];
    const char* name;
    unsigned long size; // pages; 0 = empty zone
    pg_data* node;
    unsigned long start_paddr;
    unsigned long start_mapnr;
    page* mem_map;
};

struct zonelist {
    struct zone* zones[MAX_NR_ZONES + 1]; // null-terminated
    int mask;
};

struct pg_data {
    struct zone zones[MAX_NR_ZONES];
    struct zonelist zonelists[NR_ZONELISTS];
    page* mem_map;
    bootmem_data* bdata;
    unsigned long start_paddr;
    unsigned long start_mapnr;
    unsigned long size; // pages
    int node_id;
    pg_data* next;
};

// Memory-wide reserves in pages, summed over the nodes at set-up.
struct free_reserve_figures {
    unsigned long min, low, high;
};

struct bootmem_data {
    unsigned long start_addr; // physical byte address of frame index 0
    unsigned long end_frame;  // one past the last managed frame
    void* bitmap;             // 1 = reserved or allocated; null once handed over
    unsigned long last_offset; // bytes used in last_page; 0 when full
    unsigned long last_page;
};

extern "C" {
extern pg_data contig_page_data;
extern bootmem_data contig_bootmem_data;
extern pg_data* node_list;
extern page* mem_map;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern unsigned long max_low_frame; // RAM frames, recorded by init_bootmem
extern free_reserve_figures free_reserve;
extern int balance_ratio[MAX_NR_ZONES];
extern int balance_min[MAX_NR_ZONES];
extern int balance_max[MAX_NR_ZONES];
extern int readahead_order;

// Page allocator.
page* __alloc_pages(zonelist* list, unsigned long order);
page* alloc_pages_node(int node, int mask, unsigned long order);
void __free_pages_ok(page* p, unsigned long order);
// Drop one reference; the last returns the block. Freeing a free page is
// a BUG stop.
void __free_pages(page* p, unsigned long order);
// As __free_pages for the block at a kernel address; addresses without a
// page record (0 included) are ignored.
void free_pages(unsigned long addr, unsigned long order);
unsigned long nr_free_pages(void);
unsigned long nr_free_buffer_pages(void);
void show_free_areas(void);
void free_area_init(unsigned long* zones_size);
void free_area_init_node(int nid, pg_data* pgdat, unsigned long* zones_size, unsigned long zone_start_paddr);
int setup_mem_frac(char* rest); // "memfrac="
int kswapd_init(void);          // initcall 0

// Boot-time allocator (addresses are physical, results direct-mapped).
unsigned long init_bootmem(unsigned long map_frame, unsigned long frames);
void free_bootmem(unsigned long addr, unsigned long size);
void reserve_bootmem(unsigned long addr, unsigned long size);
void* alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void* alloc_bootmem_node(pg_data* pgdat, unsigned long size, unsigned long align, unsigned long goal);
unsigned long free_all_bootmem(void);
unsigned long init_bootmem_node(pg_data* pgdat, unsigned long map_frame, unsigned long start_frame,
                                unsigned long end_frame);
void reserve_bootmem_node(pg_data* pgdat, unsigned long addr, unsigned long size);
void free_bootmem_node(pg_data* pgdat, unsigned long addr, unsigned long size);
unsigned long free_all_bootmem_node(pg_data* pgdat);
unsigned long bootmem_bitmap_pages(unsigned long frames);
}

#define __pa(x) ((unsigned long)(x) - KSEG0)
#define __va(x) ((void*)((unsigned long)(x) + KSEG0))
#define virt_to_page(addr) (mem_map + (__pa(addr) >> PAGE_SHIFT))
#define page_address(p) ((p)->virtual_address)

static inline page* alloc_pages(unsigned int mask, unsigned long order)
{
    if (order >= MAX_ORDER)
        return nullptr;
    zonelist* list = contig_page_data.zonelists + (mask & (NR_ZONELISTS - 1));
    if (list->mask != (int)mask)
        __bug("mm", __LINE__);
    return __alloc_pages(list, order);
}

#define alloc_page(mask) alloc_pages(mask, 0)

// Kernel address of a fresh 2^order block, or 0.
static inline unsigned long __get_free_pages(unsigned int mask, unsigned long order)
{
    page* p = alloc_pages(mask, order);
    return p ? (unsigned long)p->virtual_address : 0;
}

#define get_free_pages(mask, order) __get_free_pages(mask, order)
#define __get_free_page(mask) __get_free_pages(mask, 0)
#define __get_dma_pages(mask, order) __get_free_pages((mask) | ALLOC_DMA, order)

static inline void get_page(page* p)
{
    unsigned long f = local_irq_save();
    p->count++;
    local_irq_restore(f);
}

// Drops one reference; true when that was the last.
static inline bool put_page_testzero(page* p)
{
    unsigned long f = local_irq_save();
    bool zero = --p->count == 0;
    local_irq_restore(f);
    return zero;
}

#define __free_page(p) __free_pages(p, 0)
#define put_page(p) __free_page(p)

#define free_page(addr) free_pages(addr, 0)

#endif
