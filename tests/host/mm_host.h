// The boot-time allocator and the page allocator compiled for the host.
//
// "RAM" is an anonymous mapping at 0x80000000, so the direct-mapped kernel
// addresses the allocators compute are real host addresses. Every exported
// name gets an mm_ prefix so that other suites in host_tests can carry
// their own fakes under the kernel names. Interrupt exclusion is a flag,
// the running task is a static record, printk appends to a string and a
// BUG stop throws mm_host_bug.
#ifndef MM_HOST_H
#define MM_HOST_H

#include <string>

#define contig_page_data mm_contig_page_data
#define contig_bootmem_data mm_contig_bootmem_data
#define node_list mm_node_list
#define mem_map mm_mem_map
#define max_mapnr mm_max_mapnr
#define num_physpages mm_num_physpages
#define max_low_frame mm_max_low_frame
#define free_reserve mm_free_reserve
#define balance_ratio mm_balance_ratio
#define balance_min mm_balance_min
#define balance_max mm_balance_max
#define readahead_order mm_readahead_order
#define __alloc_pages mm___alloc_pages
#define alloc_pages_node mm_alloc_pages_node
#define __free_pages_ok mm___free_pages_ok
#define __free_pages mm___free_pages
#define free_pages mm_free_pages
#define nr_free_pages mm_nr_free_pages
#define nr_free_buffer_pages mm_nr_free_buffer_pages
#define show_free_areas mm_show_free_areas
#define free_area_init mm_free_area_init
#define free_area_init_node mm_free_area_init_node
#define setup_mem_frac mm_setup_mem_frac
#define kswapd_init mm_kswapd_init
#define init_bootmem mm_init_bootmem
#define free_bootmem mm_free_bootmem
#define reserve_bootmem mm_reserve_bootmem
#define alloc_bootmem mm_alloc_bootmem
#define alloc_bootmem_node mm_alloc_bootmem_node
#define free_all_bootmem mm_free_all_bootmem
#define init_bootmem_node mm_init_bootmem_node
#define reserve_bootmem_node mm_reserve_bootmem_node
#define free_bootmem_node mm_free_bootmem_node
#define free_all_bootmem_node mm_free_all_bootmem_node
#define bootmem_bitmap_pages mm_bootmem_bitmap_pages
#define printk mm_printk
#define __bug mm___bug
#define __wake_up mm___wake_up
#define kswapd_wait mm_kswapd_wait
#define kswapd mm_kswapd
#define try_to_free_pages mm_try_to_free_pages
#define show_swap_cache_info mm_show_swap_cache_info
#define lru_pages mm_lru_pages
#define kernel_thread mm_kernel_thread
#define init_mm mm_init_mm

// Interrupt exclusion as the kernel does it, on a flag.
extern unsigned long mm_host_irq_on;
static inline unsigned long local_irq_save(void)
{
    unsigned long f = mm_host_irq_on;
    mm_host_irq_on = 0;
    return f;
}
static inline void local_irq_restore(unsigned long f)
{
    mm_host_irq_on = f & 1;
}

// The one field of the task record the allocator reads.
struct mm_host_task {
    unsigned long flags;
};
extern mm_host_task mm_host_current;
#define current (&mm_host_current)
#define PF_MEMALLOC 0x800
#ifndef CLONE_FS // the host's own values are the same
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#endif

// A BUG stop: the file and line it names.
struct mm_host_bug {
    std::string file;
    int line;
};

#include <tamro/memory.h>
#include <tamro/mm.h>

extern "C" int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);

// What the hooks saw.
struct mm_host_record {
    std::string log;       // printk output
    int kswapd_wakeups;    // __wake_up on kswapd_wait
    int reclaims;          // try_to_free_pages calls
    int reclaim_result;    // what try_to_free_pages answers for ALLOC_WAIT masks
    int threads;           // kernel_thread calls
};
extern mm_host_record mm_host;

#define MM_HOST_RAM_MB 64UL

// Maps the fake RAM once; false when the address range is taken.
bool mm_host_map_ram();
// Back to a not-started allocator with empty globals and a zeroed RAM.
void mm_host_reset();
// The board's start-up: the boot-time allocator over mb megabytes with its
// bitmap at map_frame and everything above it free (as the memory probe
// does); returns the bitmap size.
unsigned long mm_host_probe(unsigned long mb, unsigned long map_frame = 513);
// Paging set-up and the end-of-boot hand-over (as the start-up sequence
// does); returns what free_all_bootmem handed over.
unsigned long mm_host_paging();

#endif
