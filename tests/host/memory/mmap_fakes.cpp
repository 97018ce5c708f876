// The suite's fakes of what the address-space code calls elsewhere in the
// kernel, and the fresh spaces the tests start from.
#include <cstdlib>
#include <set>

#include "mmap_host.h"

// Stands in for the allocator, semaphores, page tables and TLB with small versions that log their
// calls in km and fail on request through its countdowns. A test begins with km_fresh_space, which
// resets km and installs a task with a new space, and ends with km_drop_space. In between, page
// tables move from pte_alloc_slow into a directory and back to the spare list through
// clear_page_tables, which has to happen before pgd_free. Calls that break a fake's rules throw
// seam::bug_stop.
km_record km;

namespace {
// The kernel's cache pointers really point to these, so kmem_cache_alloc and kmem_cache_free cast
// them back to learn the object size.
struct fake_cache {
    unsigned long size;
};
fake_cache area_cache{sizeof(vm_area_struct)};
fake_cache space_cache{sizeof(mm_struct)};
std::set<unsigned long> live_tables;
std::set<semaphore*> live_sems;
// Freed page tables, for the next pte_alloc.
std::vector<unsigned long*> spare_tables;
unsigned long* next_table = (unsigned long*)KSEG0;
} // namespace

bool mm_host_map_ram();

int km_sem_held()
{
    // A semaphore with count 1 adds 0 and one taken down to 0 adds 1, so the sum is 0 when every
    // map semaphore has been released.
    int held = 0;
    for (semaphore* s : live_sems)
        held += 1 - s->count;
    return held;
}

extern "C" {
void* high_memory = (void*)(KSEG0 + (64UL << 20));
kmem_cache* vm_area_cachep = (kmem_cache*)&area_cache;
kmem_cache* mm_cachep = (kmem_cache*)&space_cache;
unsigned long num_physpages = 4096;
unsigned long free_swap_pages;
unsigned long swapper_pg_dir[PTRS_PER_PGD];
unsigned long invalid_pte_table[1024];
cache_hook_table cpu_cache_hooks = {
    nullptr, nullptr, [](mm_struct*, unsigned long, unsigned long) {},
};

// All zero until km_fresh_space fills it, so that must run before protections are looked up.
unsigned long protection_map[16];

void sema_init(semaphore* s, int n)
{
    std::memset(s, 0, sizeof *s);
    s->count = n;
    s->magic = s;
    // Registered by address for km_sem_held; kmem_cache_free drops the entry when the object
    // around it goes away.
    live_sems.insert(s);
}

// Nothing else runs here: a down that would sleep is a bug.
void __down(semaphore*)
{
    throw seam::bug_stop{"would sleep on the map semaphore", __LINE__};
}

void __up(semaphore*) {}

void __sem_bad_magic(void*, void*)
{
    throw seam::bug_stop{"semaphore with a bad magic word", __LINE__};
}

void* kmem_cache_alloc(kmem_cache* cache, int flags)
{
    // A countdown: 0 fails this call, 2 lets two calls through and fails the third. After the
    // failure it stands at -1, and a negative value lets every call succeed.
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
    unsigned long size = ((fake_cache*)cache)->size;
    // Forget semaphores that lie inside the object before its memory is freed, or km_sem_held
    // would read freed memory. The iterator comes from erase because the erased one is no longer
    // valid.
    for (auto it = live_sems.begin(); it != live_sems.end();)
        it = (char*)*it >= (char*)obj && (char*)*it < (char*)obj + size ? live_sems.erase(it) : std::next(it);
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
    if (!km.capable)
        return false;
    // The flag is set only when the privilege is granted, so a test can tell from it whether a
    // privilege was used.
    current->flags |= PF_SUPERPRIV;
    return true;
}

void get_file(filp* f) {}
// The suites map no files.
void _fput(filp* f) { BUG(); }
int locks_mandatory_locked(inode* ino) { BUG(); }
void truncate_inode_pages(address_space* mapping, loff_t start) { BUG(); }

unsigned long* pgd_alloc(void)
{
    auto* dir = (unsigned long*)std::calloc(PTRS_PER_PGD, sizeof(unsigned long));
    // Empty user slots point to invalid_pte_table rather than holding zero; the slots above them
    // stay zero from calloc.
    for (int i = 0; i < USER_PTRS_PER_PGD; i++)
        dir[i] = (unsigned long)invalid_pte_table;
    return dir;
}

void pgd_free(unsigned long* dir)
{
    // Every user slot must be empty by now, so clear_page_tables has to come first; the exception
    // carries the index of the first slot still in use.
    for (int i = 0; i < USER_PTRS_PER_PGD; i++)
        if (!pmd_none(dir[i]))
            throw seam::bug_stop{"directory freed with a page table in it", i};
    std::free(dir);
}

// The page-table cache stays empty: every table comes from pte_alloc_slow.
unsigned long* pte_cache_list;
unsigned long* pgd_cache_list;
unsigned long pgt_cache_count;

unsigned long* pte_alloc_slow(unsigned long* pmd, unsigned long index)
{
    {
        // Same countdown as in kmem_cache_alloc, but separate, so page-table failures can be timed
        // on their own. On failure the slot is left untouched.
        if (km.pte_alloc_fail_in >= 0 && km.pte_alloc_fail_in-- == 0)
            return nullptr;
        unsigned long* table;
        // Reuse the most recently freed table before taking new fake RAM. next_table is never
        // wound back, so the spare list is what lets later spaces use the same memory again.
        if (!spare_tables.empty()) {
            table = spare_tables.back();
            spare_tables.pop_back();
        } else {
            if (!mm_host_map_ram())
                throw seam::bug_stop{"address range of the fake RAM is taken", __LINE__};
            table = next_table;
            next_table += PTRS_PER_PTE;
        }
        // A reused table may still hold old entries, so it is cleared before the directory points
        // to it.
        std::memset(table, 0, PTRS_PER_PTE * sizeof(unsigned long));
        live_tables.insert((unsigned long)table);
        *pmd = (unsigned long)table;
    }
    return (unsigned long*)*pmd + index;
}

void pte_alloc_bad_pmd(unsigned long* pmd)
{
    pmd_clear(pmd);
}

void zap_page_range(mm_struct* mm, unsigned long start, unsigned long size)
{
    // The sum wraps to a smaller value when the range runs past the top of the address space, and
    // the loop below would then visit nothing.
    if (!size || start + size < start)
        throw seam::bug_stop{"zap of an empty or wrapping range", 0};
    km.zapped.push_back({start, start + size});
    for (unsigned long a = start; a < start + size; a += PAGE_SIZE) {
        unsigned long* pmd = pgd_entry(mm->pgd, a);
        // Only the entry is cleared; the table stays in the directory until clear_page_tables
        // takes it out.
        if (!pmd_none(*pmd))
            *pte_offset(pmd, a) = 0;
    }
}

void clear_page_tables(mm_struct* mm, unsigned long first, int count)
{
    // first and count are directory slots, not addresses, and the call is logged even if all of
    // them are empty.
    km.cleared.push_back({first, count});
    for (unsigned long i = first; i < first + count; i++) {
        unsigned long* pmd = mm->pgd + i;
        if (pmd_none(*pmd))
            continue;
        live_tables.erase(*pmd);
        spare_tables.push_back((unsigned long*)*pmd);
        pmd_clear(pmd);
    }
}

int make_pages_present(unsigned long start, unsigned long end)
{
    if (start >= end)
        throw seam::bug_stop{"make_pages_present of an empty range", 0};
    km.present.push_back({start, end});
    return 0;
}

int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma)
{
    // The count starts at 0, so copy_fail_at 0 fails the first copy and 2 the third; no entries
    // are copied either way.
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
    // 8 MiB, the one limit that is not infinite.
    task.rlim[RLIMIT_STACK].rlim_cur = 0x800000;
    seam::reset();
    seam::current_task = &task;
    // Reset before the space is allocated, so that counts made during the allocation belong to the
    // new test.
    km = km_record{};
    mm_struct* mm = mm_struct_alloc();
    task.mm = task.active_mm = mm;
    return mm;
}

void km_drop_space()
{
    mm_struct* mm = current->mm;
    // The task lets go of the space before the reference is put, so it never points to a freed
    // one. A task without a space is accepted.
    current->mm = current->active_mm = nullptr;
    if (mm)
        mm_struct_put(mm);
}
