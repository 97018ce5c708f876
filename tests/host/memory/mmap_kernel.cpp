// The address-space code compiled once for the host under the names of
// kmmap_host.h, and the host stand-ins it runs on.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <abi/errno.h>

#include "mmap_host.h"

#include "kernel/memory/mlock.cpp"
#include "kernel/memory/mmap.cpp"
#include "kernel/memory/mprotect.cpp"
#include "kernel/memory/mremap.cpp"

km_record km;
unsigned long km_user_limit = ~0UL;

namespace {
// The kernel code only passes kmem_cache pointers along, so a cache here is just its record size;
// kmem_cache_alloc casts the pointer back to read it.
struct fake_cache {
    unsigned long size;
};
fake_cache area_cache{sizeof(vm_area_struct)};
fake_cache space_cache{sizeof(mm_struct)};
// Addresses of the page tables that pte_alloc gave out and clear_page_tables has not freed yet.
// km_pmd_is_bad accepts a filled directory entry only if it is in this set.
std::set<unsigned long> live_tables;
} // namespace

extern "C" {
unsigned long km_irq_on = 1;
task_struct* km_current;
kmem_cache* vm_area_cachep = (kmem_cache*)&area_cache;
kmem_cache* mm_cachep = (kmem_cache*)&space_cache;
unsigned long num_physpages = 4096;
unsigned long free_swap_pages;
unsigned long swapper_pg_dir[PTRS_PER_PGD];
// Its address is what an empty user directory entry holds; pgd_alloc writes it into every user
// slot.
unsigned long invalid_pte_table[1024];
cache_hook_table cpu_cache_hooks = {
    nullptr, nullptr, [](mm_struct*, unsigned long, unsigned long) {},
};

unsigned long protection_map[16];

int printk(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    km.log += buf;
    return n;
}

void __bug(const char* file, int line)
{
    // Throwing keeps the promise that a BUG does not return: nothing after the failed check runs,
    // and a test can catch the stop.
    throw km_bug{file, line};
}

void sema_init(semaphore* s, int n)
{
    std::memset(s, 0, sizeof *s);
    s->count = n;
    s->magic = s;
}

void down(semaphore* s)
{
    // There is no second task to call up, so a down that would block could never end; it is turned
    // into a stop instead.
    if (s->count <= 0)
        throw km_bug{"would sleep on the map semaphore", __LINE__};
    s->count--;
    km.sem_held++;
}

void up(semaphore* s)
{
    s->count++;
    km.sem_held--;
}

void* kmem_cache_alloc(kmem_cache* cache, int flags)
{
    // A countdown: 0 fails this call, 2 lets two calls through and fails the third. The decrement
    // then leaves -1, so just one call fails until a test sets it again.
    if (km.alloc_fail_in >= 0 && km.alloc_fail_in-- == 0)
        return nullptr;
    unsigned long size = ((fake_cache*)cache)->size;
    void* p = std::malloc(size);
    std::memset(p, 0xa5, size); // what the last user left
    km.live_records++;
    return p;
}

void kmem_cache_free(kmem_cache* cache, void* obj)
{
    // One counter serves both caches, so a leaked area and a leaked address space show up alike.
    km.live_records--;
    std::free(obj);
}

void flush_tlb_range(mm_struct* mm, unsigned long start, unsigned long end)
{
    km.tlb_flushed.push_back({start, end});
}

void flush_tlb_mm(mm_struct* mm) {}

unsigned long nr_free_pages(void)
{
    return km.free_pages;
}

bool capable(int cap)
{
    // A refusal leaves the task's flags alone; PF_SUPERPRIV marks only a privilege that was
    // granted.
    if (!km.capable)
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

void get_file(filp* f) {}
// The kernel's stand-ins: no area carries a file yet.
void area_file_put(vm_area_struct* area) { BUG_ON(area->vm_file); }
void area_file_attach(vm_area_struct* area) { BUG_ON(area->vm_file); }
void area_file_detach(vm_area_struct* area) { BUG_ON(area->vm_file); }

bool km_pmd_is_bad(unsigned long entry)
{
    return !pmd_none(entry) && !live_tables.count(entry);
}

unsigned long* pgd_alloc(void)
{
    auto* dir = (unsigned long*)std::calloc(PTRS_PER_PGD, sizeof(unsigned long));
    // Kernel slots stay zero from calloc; only user slots get the empty marker that pmd_none looks
    // for.
    for (int i = 0; i < USER_PTRS_PER_PGD; i++)
        dir[i] = (unsigned long)invalid_pte_table;
    return dir;
}

void pgd_free(unsigned long* dir)
{
    // Page tables must have gone through clear_page_tables first. The stop carries the index of
    // the offending slot in place of a source line.
    for (int i = 0; i < USER_PTRS_PER_PGD; i++)
        if (!pmd_none(dir[i]))
            throw km_bug{"directory freed with a page table in it", i};
    std::free(dir);
}

unsigned long* pte_alloc(unsigned long* pmd, unsigned long address)
{
    if (pmd_none(*pmd)) {
        // The countdown moves only when a new table is needed, so calls that find a table in place
        // do not use it up.
        if (km.pte_alloc_fail_in >= 0 && km.pte_alloc_fail_in-- == 0)
            return nullptr;
        auto* table = (unsigned long*)std::calloc(PTRS_PER_PTE, sizeof(unsigned long));
        live_tables.insert((unsigned long)table);
        *pmd = (unsigned long)table;
    }
    return pte_offset(pmd, address);
}

void zap_page_range(mm_struct* mm, unsigned long start, unsigned long size)
{
    // A range that ends exactly at the top of the address space also counts as wrapping, since its
    // end is 0.
    if (!size || start + size < start)
        throw km_bug{"zap of an empty or wrapping range", 0};
    km.zapped.push_back({start, start + size});
    for (unsigned long a = start; a < start + size; a += PAGE_SIZE) {
        unsigned long* pmd = pgd_entry(mm->pgd, a);
        // A page without a table has no entry to clear. The tables themselves stay until
        // clear_page_tables.
        if (!pmd_none(*pmd))
            *pte_offset(pmd, a) = 0;
    }
}

void clear_page_tables(mm_struct* mm, unsigned long first, int count)
{
    km.cleared.push_back({first, count});
    for (unsigned long i = first; i < first + count; i++) {
        unsigned long* pmd = mm->pgd + i;
        if (pmd_none(*pmd))
            continue;
        // The entry is read for both the set and the free, so pmd_clear has to come last;
        // afterwards the table's address is lost.
        live_tables.erase(*pmd);
        std::free((void*)*pmd);
        pmd_clear(pmd);
    }
}

int make_pages_present(unsigned long start, unsigned long end)
{
    if (start >= end)
        throw km_bug{"make_pages_present of an empty range", 0};
    km.present.push_back({start, end});
    return 0;
}

int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma)
{
    // The failing call is counted too: with copy_fail_at 1 the first call succeeds, the second
    // returns -ENOMEM and copies ends at 2.
    if (km.copies++ == km.copy_fail_at)
        return -ENOMEM;
    return 0;
}
} // extern "C"

mm_struct* km_fresh_space()
{
    for (int i = 0; i < 16; i++)
        protection_map[i] = protection_for_flags(i);
    static task_struct task;
    std::memset(&task, 0, sizeof task);
    for (auto& r : task.rlim)
        r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    task.rlim[RLIMIT_STACK].rlim_cur = 0x800000;
    km_current = &task;
    // The record is reset before the space is allocated, so the new mm_struct is counted in
    // live_records and the count returns to 0 on release.
    km = km_record{};
    mm_struct* mm = mm_struct_alloc();
    task.mm = task.active_mm = mm;
    return mm;
}

void km_drop_space()
{
    mm_struct* mm = current->mm;
    // The task gives up its pointers before the release, so a second call finds null and does
    // nothing.
    current->mm = current->active_mm = nullptr;
    if (mm)
        mm_struct_put(mm);
}
