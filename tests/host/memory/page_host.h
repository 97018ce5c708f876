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
