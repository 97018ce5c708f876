// Protection changes of existing mappings, and the area splitting that
// protection changes and memory locking share.
#include <asm/current.h>
#include <asm/mmu.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <abi/mman.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>

#include "areas.h"

extern "C" {

// Changes the access rights of a user address range, area by area, and supplies the splitting
// routine behind it. sys_mprotect checks the arguments, then walks the areas under mmap_sem. For
// each one mprotect_area first has area_set_flags cut out and relabel the affected part, then
// change_protection rewrites the page table entries already present. Pieces left by the splitting
// are merged once at the end.
void area_bad_pmd(const char* component, int line, unsigned long* pmd)
{
    printk("%s:%d: bad pmd %016lx.\n", component, line, *pmd);
    pmd_clear(pmd);
}

static void area_open(vm_area_struct* area)
{
    if (area->vm_ops && area->vm_ops->open)
        area->vm_ops->open(area);
}

// Gives [start, end) the new flags, splitting the area when the range covers only part of it.
// Clones are made before the area is touched, so a false return leaves it unchanged. With set_prot
// false the page protection stays as it was.
bool area_set_flags(vm_area_struct* area, unsigned long start, unsigned long end, unsigned long newflags,
                    bool set_prot)
{
    mm_struct* mm = area->vm_mm;
    unsigned long prot = set_prot ? protection_map[newflags & 0xf] : area->vm_page_prot;

    if (start == area->vm_start && end == area->vm_end) {
        area->vm_flags = newflags;
        area->vm_page_prot = prot;
        return true;
    }
    if (start == area->vm_start) {
        vm_area_struct* head = area_clone(area);
        if (!head)
            return false;
        head->vm_end = end;
        head->vm_flags = newflags;
        head->vm_page_prot = prot;
        area_open(head);
        // The offset must move before vm_start does, since the distance is measured from the old
        // start.
        area->vm_pgoff += (end - area->vm_start) >> PAGE_SHIFT;
        area->vm_start = end;
        insert_vm_struct(mm, head);
        return true;
    }
    if (end == area->vm_end) {
        vm_area_struct* tail = area_clone(area);
        if (!tail)
            return false;
        tail->vm_start = start;
        tail->vm_pgoff += (start - area->vm_start) >> PAGE_SHIFT;
        tail->vm_flags = newflags;
        tail->vm_page_prot = prot;
        area_open(tail);
        area->vm_end = start;
        insert_vm_struct(mm, tail);
        return true;
    }
    vm_area_struct* left = area_clone(area);
    if (!left)
        return false;
    vm_area_struct* right = area_clone(area);
    if (!right) {
        // The left clone was neither opened nor inserted, so its file reference and its memory are
        // all there is to undo.
        area_file_put(left);
        kmem_cache_free(vm_area_cachep, left);
        return false;
    }
    // The original becomes the middle piece and the clones keep the old flags. With 4 kB pages,
    // cutting [0x12000, 0x15000) out of [0x10000, 0x18000) at page offset 4 gives offsets 4, 6 and
    // 9.
    left->vm_end = start;
    right->vm_start = end;
    right->vm_pgoff += (end - area->vm_start) >> PAGE_SHIFT;
    area->vm_pgoff += (start - area->vm_start) >> PAGE_SHIFT;
    area->vm_start = start;
    area->vm_end = end;
    area->vm_flags = newflags;
    area->vm_raend = 0;
    area->vm_page_prot = prot;
    area_open(left);
    area_open(right);
    insert_vm_struct(mm, left);
    insert_vm_struct(mm, right);
    return true;
}

} // extern "C"

namespace {

// Every present entry of [start, end) of the current space gets the new
// protection; accessed, modified, the frame and the cache attribute stay,
// and the hardware bits go, so the next access faults and rebuilds them.
void change_protection(unsigned long start, unsigned long end, unsigned long newprot)
{
    if (start >= end)
        BUG();
    mm_struct* mm = current->mm;
    flush_cache_range(mm, start, end);
    for (unsigned long addr = start; addr < end;) {
        unsigned long* pmd = pgd_entry(mm->pgd, addr);
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        // In the topmost directory slot the sum wraps to 0, which would otherwise end the walk
        // early.
        if (!next || next > end)
            next = end;
        if (pmd_none(*pmd)) {
            addr = next;
            continue;
        }
        if (pmd_bad(*pmd)) {
            area_bad_pmd("mprotect", __LINE__, pmd);
            addr = next;
            continue;
        }
        for (unsigned long* pte = pte_offset(pmd, addr); addr < next; addr += PAGE_SIZE, pte++) {
            // Entries that are not present may hold swap locations, which these bit changes would
            // corrupt.
            if (pte_present(*pte))
                *pte = (*pte & 0xfffffe18UL) | newprot;
        }
    }
    flush_tlb_range(mm, start, end);
}

int mprotect_area(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long newflags)
{
    if (newflags == vma->vm_flags)
        return 0;
    // The split comes first because it can fail, and then no page table entry has changed yet.
    if (!area_set_flags(vma, start, end, newflags, true))
        return -ENOMEM;
    change_protection(start, end, protection_map[newflags & 0xf]);
    return 0;
}

} // namespace

extern "C" long sys_mprotect(long start_arg, long len_arg, long prot_arg)
{
    unsigned long start = (unsigned long)start_arg;
    unsigned long len = (unsigned long)len_arg;
    unsigned long prot = (unsigned long)prot_arg;
    const unsigned long rwx = PROT_READ | PROT_WRITE | PROT_EXEC;

    if (start & ~PAGE_MASK)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    end = PAGE_ALIGN(end);
    // Rounding up can wrap even when the sum did not: with 32-bit addresses, start 0xfffff000 and
    // len 1 round to 0.
    if (end < start)
        return -EINVAL;
    if (prot & ~rwx)
        return -EINVAL;
    if (end == start)
        return 0;
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;

    down(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, start);
    int error = -EFAULT;
    if (vma && vma->vm_start <= start) {
        for (unsigned long nstart = start;;) {
            unsigned long newflags = prot | (vma->vm_flags & ~rwx);
            // Each permission needs its "may" flag, four bits up.
            if ((newflags & ~(newflags >> 4)) & 0xf) {
                // For example, prot 3 on flags 0x51 gives 0x53; shifted down that allows 5, so the
                // write bit 2 is left over and refused.
                error = -EACCES;
                break;
            }
            if (vma->vm_end >= end) {
                error = mprotect_area(vma, nstart, end, newflags);
                break;
            }
            // Both values are read before the call, because a split can shorten this area and link
            // a new one behind it.
            unsigned long tmp = vma->vm_end;
            vm_area_struct* next = vma->vm_next;
            error = mprotect_area(vma, nstart, tmp, newflags);
            if (error)
                break;
            nstart = tmp;
            vma = next;
            if (!vma || vma->vm_start != nstart) {
                // A hole ends the walk with an error, but the areas before it keep their new
                // protection.
                error = -EFAULT;
                break;
            }
        }
        // Runs after errors too, since earlier areas may have changed, and only after the loop,
        // because merging can free areas the walk still uses.
        merge_segments(mm, start, end);
    }
    up(&mm->mmap_sem);
    return error;
}
