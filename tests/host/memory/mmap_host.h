// The address-space code (kernel/memory/mmap.cpp, mprotect.cpp, mlock.cpp,
// mremap.cpp) compiled for the host, and the host stand-ins it runs on.
//
// Area records come from malloc (with a switch to make the next allocation
// fail), page directories and tables are host arrays laid out as the
// machine's, the page-table operations of the fault code record what they
// were asked and empty entries as the real ones do, and interrupt exclusion
// and the map semaphore are counters. Every name the sources export gets a
// km_ prefix so nothing else linked into host_tests collides with it.
#ifndef KMMAP_HOST_H
#define KMMAP_HOST_H

#include <cstdint>
#include <string>
#include <vector>

// What the sources use of others, provided below or in kmmap_impl.cpp.

extern "C" {
extern unsigned long km_irq_on;
}
static inline unsigned long local_irq_save(void)
{
    unsigned long f = km_irq_on;
    km_irq_on = 0;
    return f;
}
static inline void local_irq_restore(unsigned long f)
{
    km_irq_on = f & 1;
}

// Names the host's headers already use for something else.
#define loff_t kernel_loff_t
#define fd_set km_fd_set
#undef si_pid
#undef si_uid
#undef si_value
#undef si_status
#undef si_utime
#undef si_stime
#undef si_addr
#undef PROT_NONE
#undef PROT_READ
#undef PROT_WRITE
#undef PROT_EXEC
#undef MAP_SHARED
#undef MAP_PRIVATE
#undef MAP_TYPE
#undef MAP_FIXED
#undef MAP_NORESERVE
#undef MAP_ANONYMOUS
#undef MAP_GROWSDOWN
#undef MAP_DENYWRITE
#undef MAP_EXECUTABLE
#undef MCL_CURRENT
#undef MCL_FUTURE
#undef MREMAP_MAYMOVE
#undef MREMAP_FIXED

// The machine's trap frame and system-call header describe 32-bit words;
// the host gets the frame's fields at its own width, and the frame
// handler's C half only (its shim is machine code).
#define _TAMRO_SYSCALLS_H
struct trap_frame {
    unsigned long argsave[4], arg5, arg6;
    unsigned long regs[32];
    unsigned long lo, hi, epc, badvaddr, status, cause;
};
#define SYSCALL_FRAME_HANDLER(name) extern "C" long name##_frame(trap_frame*)

#define _ASM_UACCESS_H // the host's own user copies below
#define _TAMRO_STRING_H // the host's memset and memcpy
#include <cstring>

#include "host_signal_names.h"
#include <abi/errno.h>
#include <asm/mmu.h>
#include <tamro/capability.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <abi/mman.h>
#include <tamro/vfs.h>

#undef current
#define current km_current

// A BUG stop: the file and line it names.
struct km_bug {
    std::string file;
    int line;
};

// The user stack word the mremap call reads; -EFAULT past km_user_limit.
extern unsigned long km_user_limit;
#define get_user(x, ptr) km_get_user(&(x), (const unsigned long*)(ptr))
static inline long km_get_user(unsigned long* x, const unsigned long* p)
{
    if ((uintptr_t)p >= km_user_limit) {
        *x = 0;
        return -EFAULT;
    }
    *x = *p;
    return 0;
}

extern "C" {
extern task_struct* km_current;
extern kmem_cache* vm_area_cachep;
extern kmem_cache* mm_cachep;
extern unsigned long num_physpages;

int printk(const char* fmt, ...);
void __bug(const char* file, int line);
void down(semaphore* s);
void up(semaphore* s);
void sema_init(semaphore* s, int n);
void* kmem_cache_alloc(kmem_cache* cache, int flags);
void kmem_cache_free(kmem_cache* cache, void* obj);
void flush_tlb_range(mm_struct* mm, unsigned long start, unsigned long end);
void flush_tlb_mm(mm_struct* mm);
unsigned long nr_free_pages(void);
bool capable(int cap);

// The page-table side, as the fault code provides it.
void zap_page_range(mm_struct* mm, unsigned long start, unsigned long size);
void clear_page_tables(mm_struct* mm, unsigned long first, int count);
int make_pages_present(unsigned long start, unsigned long end);
int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma);
unsigned long* pgd_alloc(void);
void pgd_free(unsigned long* dir);
unsigned long* pte_alloc(unsigned long* pmd, unsigned long address);

// The calls' C halves (the machine's table reaches them by these names).
long sys_brk(long);
long sys_munmap(long, long);
long sys_mmap(long, long, long, long, long, long);
long sys_mmap2(long, long, long, long, long, long);
long sys_mprotect(long, long, long);
long sys_mlock(long, long);
long sys_munlock(long, long);
long sys_mlockall(long);
long sys_munlockall(void);
long sys_mremap_frame(trap_frame* frame);
}

// Directory entries: the empty table, or a host table.
static inline bool pmd_none(unsigned long entry) { return entry == (unsigned long)invalid_pte_table; }
extern "C" bool km_pmd_is_bad(unsigned long entry);
static inline bool pmd_bad(unsigned long entry) { return km_pmd_is_bad(entry); }
static inline void pmd_clear(unsigned long* pmd) { *pmd = (unsigned long)invalid_pte_table; }
static inline unsigned long* pte_offset(unsigned long* pmd, unsigned long address)
{
    return (unsigned long*)*pmd + pte_index(address);
}
static inline unsigned long* pgd_entry(unsigned long* pgd, unsigned long address)
{
    return pgd + pgd_index(address);
}

// What the stand-ins saw and how they answer.
struct km_record {
    std::string log; // printk output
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
    int sem_held = 0;     // downs without their up
};
extern km_record km;

// A fresh task whose address space is empty (limits infinite but the
// stack's 8 MB) and made current.
mm_struct* km_fresh_space();
// Releases the current task's space.
void km_drop_space();

#endif
