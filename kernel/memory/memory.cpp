// User page tables: the fault core (demand pages, swap-in, copy-on-write),
// the fork-time copy and the range operations.
//
// Everything here runs with the address space's mmap_sem held by the
// caller. Page use counts and flag bits change with interrupts off, since
// interrupt handlers allocate and free pages too.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/buffer.h>
#include <tamro/swap.h>
#include <tamro/wait.h>

extern "C" {

// Indexed by the area flags read, write, execute and shared.
unsigned long protection_map[16] = {
    protection_for_flags(0x0), protection_for_flags(0x1), protection_for_flags(0x2), protection_for_flags(0x3),
    protection_for_flags(0x4), protection_for_flags(0x5), protection_for_flags(0x6), protection_for_flags(0x7),
    protection_for_flags(0x8), protection_for_flags(0x9), protection_for_flags(0xa), protection_for_flags(0xb),
    protection_for_flags(0xc), protection_for_flags(0xd), protection_for_flags(0xe), protection_for_flags(0xf),
};

} // extern "C"

namespace {

// A walk found a directory entry that points nowhere sensible: say so and
// forget it.
void bad_pmd(unsigned long* pmd, int line)
{
    printk("%s:%d: bad pmd %016lx.\n", "memory", line, *pmd);
    pmd_clear(pmd);
}

// The end of the directory entry's 4 MB holding address, or end if sooner.
inline unsigned long table_end(unsigned long address, unsigned long end)
{
    unsigned long next = (address + PGDIR_SIZE) & PGDIR_MASK;
    return (next && next < end) ? next : end;
}

bool page_in_swap_cache(const page* p) { return (p->flags & (1UL << PG_swap_cache)) != 0; }

// The swap cache holds one page reference and one slot reference of its
// own; more than that between page and slot means someone else maps it.
// Call with the page locked.
bool locked_page_is_shared(page* p)
{
    // The swap I/O's buffers hold a page reference of their own.
    if (p->buffers)
        (void)try_to_free_buffers(p);
    return page_reserved(p) || p->count + swap_count(p) - 2 >= 2;
}

// The entry is stored; make the retried access find it in the TLB.
inline void install_pte(vm_area_struct* vma, unsigned long address, unsigned long* page_table, unsigned long pte)
{
    *page_table = pte;
    tlb_update_after_fault(vma, address, pte);
}

inline void lower_rss(mm_struct* mm, unsigned long pages)
{
    if (mm->rss)
        mm->rss = mm->rss > pages ? mm->rss - pages : 0;
}

// Lets go of what a cleared entry held; true when a counted page went.
bool release_pte(unsigned long pte)
{
    if (pte_none(pte))
        return false;
    if (!pte_present(pte)) {
        swap_free(pte, 1);
        return false;
    }
    unsigned long frame = pte_frame(pte);
    if (!frame_is_counted(frame))
        return false;
    release_page_and_swap(mem_map + frame);
    return true;
}

// A range operation overwrote a mapping nobody unmapped first.
void forget_pte(mm_struct* mm, unsigned long pte)
{
    if (pte_none(pte))
        return;
    printk("forget_pte: old mapping existed!\n");
    if (release_pte(pte))
        lower_rss(mm, 1);
}

} // namespace

extern "C" {

int do_wp_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, unsigned long* page_table,
               unsigned long pte)
{
    unsigned long frame = pte_frame(pte);
    if (frame >= max_mapnr) {
        printk("do_wp_page: bogus page at address %08lx (nr %ld)\n", address, (long)frame);
        return -1;
    }
    tsk->min_flt++;
    page* old_page = mem_map + frame;

    bool locked = false;
    wp_decision d;
    if (old_page->count == 2 && page_in_swap_cache(old_page)) {
        locked = try_lock_page(old_page);
        d = wp_decide(old_page->count, true, locked, page_reserved(old_page), locked ? swap_count(old_page) : 0);
    } else {
        d = wp_decide(old_page->count, false, false, false, 0);
    }
    if (d == WP_REUSE_FROM_SWAP_CACHE)
        remove_from_swap_cache_locked(old_page);
    if (locked)
        unlock_page(old_page);

    if (d != WP_COPY) {
        // Ours alone: make it writable where it is.
        flush_cache_page(vma, address);
        pte = pte_mkyoung(pte_mkdirty(pte_mkwrite(pte)));
        flush_tlb_page(vma, address);
        install_pte(vma, address, page_table, pte);
        return 1;
    }

    page* new_page = alloc_page(ALLOC_USER); // may sleep
    if (!new_page)
        return -1;
    if (*page_table != pte) {
        // Someone sharing the space settled it while we slept.
        __free_page(new_page);
        return 1;
    }
    if (page_reserved(old_page))
        vma->vm_mm->rss++; // was not counted while shared
    // The user's lines of the old page go back to memory before the copy
    // reads it through its kernel address.
    flush_cache_page(vma, address);
    if (old_page == zero_page_of(address))
        clear_page(page_address(new_page));
    else
        copy_page(page_address(new_page), page_address(old_page));
    flush_page_to_ram(new_page);
    unsigned long entry = pte_mkwrite(pte_mkdirty(mk_pte(new_page, vma->vm_page_prot)));
    flush_tlb_page(vma, address);
    install_pte(vma, address, page_table, entry);
    if (frame_is_counted(frame))
        __free_page(old_page);
    return 1;
}

void swapin_readahead(unsigned long entry)
{
    unsigned long offset;
    int n = swap_readahead_run(entry, &offset);
    unsigned long type = swp_type(entry);
    for (int i = 0; i < n; i++, offset++) {
        unsigned long slot = swp_entry(type, offset);
        if (nr_async_pages < swap_io_limit) {
            page* p = read_swap_cache_async(slot, 0);
            if (p)
                __free_page(p);
        }
        swap_free(slot, 1);
    }
}

int do_swap_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, unsigned long* page_table,
                 unsigned long entry, int write)
{
    page* p = lookup_swap_cache(entry);
    if (!p) {
        swapin_readahead(entry);
        p = read_swap_cache_async(entry, 1);
        if (!p)
            return -1;
        flush_page_to_ram(p);
    }
    vma->vm_mm->rss++;
    tsk->min_flt++;
    unsigned long pte = mk_pte(p, vma->vm_page_prot);
    page_set_flag(p, PG_swap_entry);
    lock_page(p);
    swap_free(entry, 1);
    if (write && !locked_page_is_shared(p)) {
        remove_from_swap_cache_locked(p);
        unlock_page(p);
        pte = pte_mkwrite(pte_mkdirty(pte));
    } else {
        // Read faults keep it cached: a later write comes through
        // copy-on-write.
        unlock_page(p);
    }
    install_pte(vma, address, page_table, pte);
    return 1;
}

int do_anonymous_page(task_struct* tsk, vm_area_struct* vma, unsigned long* page_table, int write,
                      unsigned long address)
{
    // Reading untouched memory shares the zero page: nothing allocated,
    // nothing counted, and the first write copies.
    unsigned long pte = pte_wrprotect(mk_pte_phys(__pa(zero_page_address(address)), vma->vm_page_prot));
    if (write) {
        page* p = alloc_page(ALLOC_USER);
        if (!p)
            return -1;
        clear_page(page_address(p));
        pte = pte_mkwrite(pte_mkdirty(mk_pte(p, vma->vm_page_prot)));
        vma->vm_mm->rss++;
        tsk->min_flt++;
        flush_page_to_ram(p);
    }
    install_pte(vma, address, page_table, pte);
    return 1;
}

int do_no_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write, unsigned long* page_table)
{
    if (!vma->vm_ops || !vma->vm_ops->nopage)
        return do_anonymous_page(tsk, vma, page_table, write, address);

    bool shared = vma->vm_flags & VM_SHARED;
    // The flag tells a file mapping that a private copy is wanted.
    page* p = vma->vm_ops->nopage(vma, address & PAGE_MASK, write && !shared);
    if (!p)
        return 0;
    if (p == NOPAGE_OOM)
        return -1;
    tsk->maj_flt++;
    vma->vm_mm->rss++;
    flush_page_to_ram(p);
    unsigned long pte = mk_pte(p, vma->vm_page_prot);
    if (write)
        pte = pte_mkwrite(pte_mkdirty(pte));
    else if (p->count > 1 && !shared)
        pte = pte_wrprotect(pte); // others hold it too: copy before writing
    install_pte(vma, address, page_table, pte);
    return 1;
}

int handle_mm_fault(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write)
{
    unsigned long* pmd = pgd_entry(vma->vm_mm->pgd, address);
    unsigned long* page_table = pte_alloc(pmd, address);
    if (!page_table)
        return -1;
    unsigned long pte = *page_table;
    switch (pte_fault_kind_of(pte, write)) {
    case FAULT_NO_PAGE:
        return do_no_page(tsk, vma, address, write, page_table);
    case FAULT_SWAP_PAGE:
        return do_swap_page(tsk, vma, address, page_table, pte, write);
    case FAULT_WP_PAGE:
        return do_wp_page(tsk, vma, address, page_table, pte);
    case FAULT_SOFT:
        break;
    }
    pte = pte_soft_fault(pte, write);
    flush_tlb_page(vma, address);
    install_pte(vma, address, page_table, pte);
    return 1;
}

int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma)
{
    unsigned long address = vma->vm_start;
    const unsigned long end = vma->vm_end;
    const unsigned long flags = vma->vm_flags;
    unsigned long* src_pmd = pgd_entry(src->pgd, address);
    unsigned long* dst_pmd = pgd_entry(dst->pgd, address);

    for (; address < end; src_pmd++, dst_pmd++) {
        unsigned long stop = table_end(address, end);
        if (pmd_none(*src_pmd)) {
            address = stop;
            continue;
        }
        if (pmd_bad(*src_pmd)) {
            bad_pmd(src_pmd, __LINE__);
            address = stop;
            continue;
        }
        unsigned long* dst_pte = pte_alloc(dst_pmd, address); // may sleep
        if (!dst_pte)
            return -ENOMEM;
        unsigned long* src_pte = pte_offset(src_pmd, address);
        for (; address < stop; address += PAGE_SIZE, src_pte++, dst_pte++) {
            unsigned long pte = *src_pte;
            if (pte_none(pte))
                continue;
            if (!pte_present(pte)) {
                swap_duplicate(pte);
                *dst_pte = pte;
                continue;
            }
            unsigned long frame = pte_frame(pte);
            if (!frame_is_counted(frame)) {
                *dst_pte = pte;
                continue;
            }
            fork_ptes both = fork_pte(pte, flags);
            *src_pte = both.parent;
            *dst_pte = both.child;
            get_page(mem_map + frame);
        }
    }
    return 0;
}

void zap_page_range(mm_struct* mm, unsigned long start, unsigned long size)
{
    unsigned long end = start + size;
    if (start >= end)
        BUG();
    unsigned long* pmd = pgd_entry(mm->pgd, start);
    unsigned long freed = 0;
    for (unsigned long address = start; address < end; pmd++) {
        unsigned long stop = table_end(address, end);
        if (pmd_none(*pmd)) {
        } else if (pmd_bad(*pmd)) {
            bad_pmd(pmd, __LINE__);
        } else {
            unsigned long* pte = pte_offset(pmd, address);
            for (unsigned long a = address; a < stop; a += PAGE_SIZE, pte++) {
                unsigned long old = *pte;
                *pte = 0;
                freed += release_pte(old);
            }
        }
        address = stop;
    }
    lower_rss(mm, freed);
}

void clear_page_tables(mm_struct* mm, unsigned long first, int count)
{
    unsigned long* pmd = mm->pgd + first;
    for (; count > 0; count--, pmd++) {
        if (pmd_none(*pmd))
            continue;
        if (pmd_bad(*pmd)) {
            bad_pmd(pmd, __LINE__);
            continue;
        }
        unsigned long* table = (unsigned long*)*pmd;
        pmd_clear(pmd);
        // The bad table is no cache material: its entries are not zero.
        if (!is_bad_pte_table(table))
            free_pte_fast(table);
    }
    check_pgt_cache();
}

} // extern "C"

// Fills [address, end) of the current space through fill(address, old
// entry) -> new entry; page tables are hung as needed.
template <typename Fill>
static int fill_range(unsigned long address, unsigned long size, Fill fill)
{
    unsigned long end = address + size;
    if (address >= end)
        BUG();
    mm_struct* mm = current->mm;
    const unsigned long start = address;
    int error = 0;
    flush_cache_range(mm, start, end);
    unsigned long* pmd = pgd_entry(mm->pgd, address);
    for (; address < end; pmd++) {
        unsigned long* pte = pte_alloc(pmd, address);
        if (!pte) {
            error = -ENOMEM;
            break;
        }
        for (unsigned long stop = table_end(address, end); address < stop; address += PAGE_SIZE, pte++) {
            unsigned long old = *pte;
            *pte = fill(address);
            forget_pte(mm, old);
        }
    }
    flush_tlb_range(mm, start, end);
    return error;
}

extern "C" {

int zeromap_page_range(unsigned long address, unsigned long size, unsigned long prot)
{
    return fill_range(address, size, [prot](unsigned long a) {
        return pte_wrprotect(mk_pte_phys(__pa(zero_page_address(a)), prot));
    });
}

int remap_page_range(unsigned long from, unsigned long physical, unsigned long size, unsigned long prot)
{
    // Only frames nobody counts: device memory beyond RAM, reserved pages.
    // Ordinary RAM could be freed under the mapping, so it is left empty.
    return fill_range(from, size, [=](unsigned long a) {
        unsigned long phys = physical + (a - from);
        unsigned long frame = phys >> PAGE_SHIFT;
        return frame_is_counted(frame) ? 0UL : mk_pte_phys(phys, prot);
    });
}

int make_pages_present(unsigned long start, unsigned long end)
{
    vm_area_struct* vma = find_vma(current->mm, start);
    if (start >= end)
        BUG();
    if (!vma)
        return -1;
    int write = (vma->vm_flags & VM_WRITE) != 0;
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
        if (handle_mm_fault(current, vma, a, write) < 0)
            return -1;
    return 0;
}

page* lookup_user_page(unsigned long address)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return nullptr;
    unsigned long* pmd = pgd_entry(mm->pgd, address);
    if (pmd_none(*pmd) || pmd_bad(*pmd))
        return nullptr;
    unsigned long pte = *pte_offset(pmd, address);
    if (!pte_present(pte) || pte_frame(pte) >= max_mapnr)
        return nullptr;
    return mem_map + pte_frame(pte);
}

} // extern "C"
