// What the address-space tests (kernel/memory/mmap.cpp, mprotect.cpp,
// mlock.cpp, mremap.cpp) run against: the seam (interrupt exclusion, the
// running task, user memory, printk, BUG stops) and the suite's fakes
// (mmap_fakes.cpp). Area records come from malloc (with a switch to make
// the next allocation fail), page tables from the fake RAM at the
// direct-mapped kernel address, and the page-table operations of the fault
// code record what they were asked and empty entries as the real ones do.
#ifndef MMAP_HOST_H
#define MMAP_HOST_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "seam/seam.h"

#include "host_names.h"

#include <asm/mmu.h>
#include <tamro/capability.h>
#include <tamro/memory.h>
#include <abi/mman.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/swap.h>
#include <tamro/syscalls.h>
#include <tamro/vfs.h>

// The mremap call's C half, as the machine's table reaches it.
SYSCALL_FRAME_HANDLER(sys_mremap);

// What the fakes saw and how they answer.
struct km_record {
    struct range {
        unsigned long start, end;
    };
    std::vector<range> zapped, present, tlb_flushed;
    std::vector<std::pair<unsigned long, int>> cleared; // clear_page_tables (first, count)
    int copies = 0;          // copy_page_range calls
    int copy_fail_at = -1;   // copy_page_range call (from 0) that fails
    int alloc_fail_in = -1;  // kmem_cache_alloc calls until one fails; -1 never
    int pte_alloc_fail_in = -1;
    unsigned long free_pages = 1000;
    bool capable = true;
    int live_records = 0; // area and address-space records handed out and not freed
};
extern km_record km;

// Downs without their up, over the semaphores of the live records.
int km_sem_held();

// A fresh task whose address space is empty (limits infinite but the
// stack's 8 MB) and made current.
mm_struct* km_fresh_space();
// Releases the current task's space.
void km_drop_space();

#endif
