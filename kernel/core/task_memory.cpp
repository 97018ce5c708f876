// Reading and writing another task's user memory, for process tracing and
// the per-process /proc files.
//
// The target's user addresses mean nothing here (they belong to its ASID,
// not ours), so each page is reached through the direct-mapped view of its
// frame. The caches are indexed by virtual address: the user view's lines
// are pushed out before the copy and the kernel view's after it, so that
// neither side reads stale bytes and written text reaches instruction
// fetch.
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/task_memory.h>

namespace {

// Copies len bytes between buf and the page of a present entry. A frame
// without a record or a reserved page (device memory, the zero page) is
// not the task's own memory and is refused.
int copy_with_page(vm_area_struct* vma, unsigned long addr, unsigned long pte, void* buf, int len, int write)
{
    unsigned long frame = pte_frame(pte);
    if (frame >= max_mapnr)
        return 0;
    page* p = mem_map + frame;
    if (page_reserved(p))
        return 0;
    flush_cache_page(vma, addr);
    char* kview = (char*)page_address(p) + (addr & ~PAGE_MASK);
    if (write)
        memcpy(kview, buf, len);
    else
        memcpy(buf, kview, len);
    flush_page_to_ram(p);
    return len;
}

// The task's address space, kept alive across the transfer even if the
// task exits or executes meanwhile (we sleep in the semaphore and in
// faults). Null for a task without one.
mm_struct* pin_address_space(task_struct* t)
{
    unsigned long flags = local_irq_save();
    mm_struct* mm = t->mm;
    if (mm)
        mm->users++;
    local_irq_restore(flags);
    return mm;
}

} // namespace

extern "C" {

int access_one_page(task_struct* t, vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    if (!vma || len <= 0 || addr < vma->vm_start || addr >= vma->vm_end ||
        (addr & ~PAGE_MASK) + (unsigned long)len > PAGE_SIZE)
        return 0;
    mm_struct* mm = vma->vm_mm;
    for (;;) {
        unsigned long* pmd = pgd_entry(mm->pgd, addr);
        if (pmd_bad(*pmd)) {
            printk("%s:%d: bad pmd %016lx.\n", "ptrace", __LINE__, *pmd);
            pmd_clear(pmd);
            return 0;
        }
        if (!pmd_none(*pmd)) {
            unsigned long pte = *pte_offset(pmd, addr);
            // A write needs the entry writable and modified: then a private
            // page has been copied for this task already and the write
            // cannot leak into a page others still share.
            if (pte_present(pte) && (!write || (pte_write(pte) && pte_dirty(pte))))
                return copy_with_page(vma, addr, pte, buf, len, write);
        }
        // A write fault here breaks copy-on-write even in a read-only
        // private area: the traced task alone gets the changed page.
        if (handle_mm_fault(t, vma, addr, write ? 1 : 0) <= 0)
            return 0;
    }
}

int access_task_memory(task_struct* t, unsigned long addr, void* buf, int len, int write)
{
    if (!t || len <= 0)
        return 0;
    mm_struct* mm = pin_address_space(t);
    if (!mm)
        return 0;
    down(&mm->mmap_sem);
    int copied = 0;
    // An exec while we slept in the semaphore leaves nothing to look at.
    vm_area_struct* vma = t->mm == mm ? find_extend_vma(t, addr) : nullptr;
    char* p = (char*)buf;
    while (vma) {
        int offset = addr & ~PAGE_MASK;
        int this_len = (int)PAGE_SIZE - offset;
        if (this_len > len)
            this_len = len;
        int done = access_one_page(t, vma, addr, p, this_len, write);
        copied += done;
        if (done < this_len)
            break;
        len -= done;
        if (!len)
            break;
        addr += done;
        p += done;
        if (addr >= vma->vm_end) {
            // Only an area that starts right here continues the range.
            vm_area_struct* next = vma->vm_next;
            vma = next && next->vm_start == addr ? next : nullptr;
        }
    }
    up(&mm->mmap_sem);
    mm_struct_put(mm);
    return copied;
}

} // extern "C"
