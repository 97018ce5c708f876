// Remapping: growing, shrinking and moving a mapping.
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tamro/memory.h>
#include <abi/mman.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>

#include "areas.h"

namespace {

// The entry mapping addr, or null when there is none to move.
unsigned long* find_pte(mm_struct* mm, unsigned long addr)
{
    unsigned long* pmd = pgd_entry(mm->pgd, addr);
    if (pmd_none(*pmd))
        return nullptr;
    if (pmd_bad(*pmd)) {
        area_bad_pmd("mremap", __LINE__, pmd);
        return nullptr;
    }
    unsigned long* pte = pte_offset(pmd, addr);
    return pte_none(*pte) ? nullptr : pte;
}

// 0 when moved (or nothing to move), 1 without a page table at new_addr.
// Present pages and swap entries move alike; no count changes hands.
int move_one_page(mm_struct* mm, unsigned long old_addr, unsigned long new_addr)
{
    unsigned long* src = find_pte(mm, old_addr);
    if (!src)
        return 0;
    unsigned long* dst = pte_alloc(pgd_entry(mm->pgd, new_addr), new_addr);
    if (!dst)
        return 1;
    // The allocation may have slept; the old table is never freed meanwhile.
    unsigned long pte = *src;
    *src = 0;
    *dst = pte;
    return 0;
}

// Moves the entries of [old_addr, old_addr + len) to new_addr, last page
// first. On failure what moved goes back and the new range is emptied.
int move_page_tables(mm_struct* mm, unsigned long new_addr, unsigned long old_addr, unsigned long len)
{
    flush_cache_range(mm, old_addr, old_addr + len);
    unsigned long offset = len;
    while (offset) {
        offset -= PAGE_SIZE;
        if (move_one_page(mm, old_addr + offset, new_addr + offset))
            goto undo;
    }
    flush_tlb_range(mm, old_addr, old_addr + len);
    return 0;

undo:
    flush_cache_range(mm, new_addr, new_addr + len);
    while ((offset += PAGE_SIZE) < len)
        move_one_page(mm, new_addr + offset, old_addr + offset);
    zap_page_range(mm, new_addr, len);
    flush_tlb_range(mm, new_addr, new_addr + len);
    return -1;
}

long move_area(vm_area_struct* vma, unsigned long addr, unsigned long old_len, unsigned long new_len,
               unsigned long new_addr)
{
    mm_struct* mm = vma->vm_mm;
    vm_area_struct* n = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
    if (!n)
        return -ENOMEM;
    if (move_page_tables(mm, new_addr, addr, old_len)) {
        kmem_cache_free(vm_area_cachep, n);
        return -ENOMEM;
    }
    *n = *vma;
    n->vm_start = new_addr;
    n->vm_end = new_addr + new_len;
    n->vm_next = nullptr;
    n->vm_next_share = nullptr;
    n->vm_pprev_share = nullptr;
    n->vm_raend = 0;
    n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    area_file_get(n);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);
    unsigned long flags = n->vm_flags;
    insert_vm_struct(mm, n);
    merge_segments(mm, new_addr, new_addr + new_len); // may free n
    (void)do_munmap(addr, old_len);                   // its entries are gone already
    mm->total_vm += new_len >> PAGE_SHIFT;
    if (flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        make_pages_present(new_addr, new_addr + new_len);
    }
    return (long)new_addr;
}

} // namespace

extern "C" long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                          unsigned long new_addr)
{
    mm_struct* mm = current->mm;
    if (flags & ~(unsigned long)(MREMAP_FIXED | MREMAP_MAYMOVE))
        return -EINVAL;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    if (old_len > TASK_SIZE || new_len > TASK_SIZE)
        return -EINVAL; // no mapping is that long, and the rounding below would wrap
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (addr > TASK_SIZE - old_len)
        return -EINVAL; // the old range is not user space: no shrink "succeeds" on it

    bool fixed = flags & MREMAP_FIXED;
    if (fixed) {
        if ((new_addr & ~PAGE_MASK) || !(flags & MREMAP_MAYMOVE) || !new_len)
            return -EINVAL;
        if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
            return -EINVAL;
        if (new_addr <= addr && new_addr + new_len > addr)
            return -EINVAL;
        if (addr <= new_addr && addr + old_len > new_addr)
            return -EINVAL;
        (void)do_munmap(new_addr, new_len); // a failure leaves the target as it was
    }

    if (old_len >= new_len) {
        (void)do_munmap(addr + new_len, old_len - new_len); // the tail stays on failure
        if (!fixed || new_addr == addr)
            return (long)addr;
        old_len = new_len; // what is left to move
    }

    vm_area_struct* vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr || old_len > vma->vm_end - addr)
        return -EFAULT;
    unsigned long more = new_len - old_len;
    if (vma->vm_flags & VM_LOCKED) {
        if ((mm->locked_vm << PAGE_SHIFT) + more > current->rlim[RLIMIT_MEMLOCK].rlim_cur)
            return -EAGAIN;
    }
    if ((mm->total_vm << PAGE_SHIFT) + more > current->rlim[RLIMIT_AS].rlim_cur)
        return -ENOMEM;
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) == VM_WRITE && !vm_enough_memory(long(more >> PAGE_SHIFT)))
        return -ENOMEM;

    // Grow in place when the range ends the area and there is room after it.
    if (old_len == vma->vm_end - addr && !(fixed && new_addr != addr)) {
        unsigned long limit = vma->vm_next ? vma->vm_next->vm_start : TASK_SIZE;
        if (limit - addr >= new_len) {
            unsigned long pages = more >> PAGE_SHIFT;
            vma->vm_end = addr + new_len;
            mm->total_vm += pages;
            if (vma->vm_flags & VM_LOCKED) {
                mm->locked_vm += pages;
                make_pages_present(addr + old_len, addr + new_len);
            }
            return (long)addr;
        }
    }

    if (!(flags & MREMAP_MAYMOVE))
        return -ENOMEM;
    if (!fixed) {
        new_addr = get_unmapped_area(0, new_len);
        if (!new_addr)
            return -ENOMEM;
    }
    return move_area(vma, addr, old_len, new_len, new_addr);
}

// The new address is the call's fifth argument, which the entry does not
// fetch for a four-argument call: it is read from the user stack here, and
// only when the fixed flag says it matters.
SYSCALL_FRAME_HANDLER(sys_mremap);

extern "C" long sys_mremap_frame(trap_frame* frame)
{
    unsigned long addr = frame->regs[4];
    unsigned long old_len = frame->regs[5];
    unsigned long new_len = frame->regs[6];
    unsigned long flags = frame->regs[7];
    unsigned long new_addr = 0;
    if (flags & MREMAP_FIXED) {
        if (get_user(new_addr, (unsigned long*)(frame->regs[29] + 16)))
            return -EFAULT;
    }
    mm_struct* mm = current->mm;
    if (!mm)
        return -ENOMEM;
    down(&mm->mmap_sem);
    long ret = do_mremap(addr, old_len, new_len, flags, new_addr);
    up(&mm->mmap_sem);
    return ret;
}
