// What the boot-time and page allocator tests run against: the seam
// (interrupt exclusion, the running task, printk, BUG stops) and the
// suite's fakes of reclaim and kswapd (page_fakes.cpp).
//
// "RAM" is an anonymous mapping at 0x80000000, so the direct-mapped kernel
// addresses the allocators compute are real host addresses.
#ifndef PAGE_HOST_H
#define PAGE_HOST_H

#include <string>

#include "seam/seam.h"

#include "host_names.h"

#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/sched.h>

// What the hooks saw.
struct mm_host_record {
    int kswapd_wakeups;    // __wake_up on kswapd_wait
    int reclaims;          // try_to_free_pages calls
    int reclaim_result;    // what try_to_free_pages answers for ALLOC_WAIT masks
    int threads;           // kernel_thread calls
};
extern mm_host_record mm_host;
// The running task.
extern task_struct mm_host_task;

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
