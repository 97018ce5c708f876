// The system calls that belong to this processor: the control call, the
// cache flush, the two short system-name records and the System V IPC
// multiplexer.
#include <abi/errno.h>
#include <abi/ptrace.h>
#include <abi/utsname.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/ipc.h>
#include <tamro/kernel.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/utsname.h>

namespace {

long set_host_name(unsigned long name)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Length with the terminating zero; 0 for a fault, 66 for too long.
    long len = __strnlen_user_asm((const char*)name, UTS_FIELD_LEN);
    if (len < 0)
        return len;
    if (len == 0 || len > UTS_FIELD_LEN - 1)
        return -EINVAL;
    char buf[UTS_FIELD_LEN];
    if (copy_from_user(buf, (const void*)name, len))
        return -EFAULT;
    buf[len] = 0;
    down_write(&uts_sem);
    memcpy(system_utsname.nodename, buf, len + 1);
    up_write(&uts_sem);
    return 0;
}

// True when a load and a store at addr in the current space cannot fault:
// the entry is valid and dirty in the hardware's sense. Interrupts are off.
bool word_is_writable_now(unsigned long addr)
{
    mm_struct* mm = current->mm;
    unsigned long* pmd = pgd_entry(mm->pgd, addr);
    if (pmd_none(*pmd) || pmd_bad(*pmd))
        return false;
    unsigned long pte = *pte_offset(pmd, addr);
    return (pte & (PTE_PRESENT | PTE_VALID | PTE_DIRTY)) == (PTE_PRESENT | PTE_VALID | PTE_DIRTY);
}

// Faults the page of addr in for writing, breaking copy-on-write, as a
// store from the task would. 0, or -EFAULT for an address the task may
// not write.
int fault_in_for_write(unsigned long addr)
{
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    vm_area_struct* vma = find_extend_vma(current, addr);
    int err = -EFAULT;
    if (vma && (vma->vm_flags & VM_WRITE))
        err = handle_mm_fault(current, vma, addr, 1) > 0 ? 0 : -EFAULT;
    up(&mm->mmap_sem);
    return err;
}

// The read and the store happen with interrupts off and so cannot be
// split by another task; a page fault there could sleep, so the page is
// made present and writable first, and again if it went away meanwhile.
long atomic_set(unsigned long addr, unsigned long value)
{
    if ((addr & 3) || !access_ok(addr, 4) || !current->mm)
        return -EFAULT;
    for (;;) {
        unsigned long flags = local_irq_save();
        if (word_is_writable_now(addr)) {
            unsigned long* word = (unsigned long*)addr;
            unsigned long old = *word;
            *word = value;
            local_irq_restore(flags);
            return (long)old;
        }
        local_irq_restore(flags);
        int err = fault_in_for_write(addr);
        if (err)
            return err;
    }
}

} // namespace

extern "C" {

long sys_mips_control(long command, long a1, long a2, long)
{
    switch (command) {
    case MIPS_SETNAME:
        return set_host_name((unsigned long)a1);
    case MIPS_FLUSH_CACHE:
        flush_cache_all();
        return 0;
    case MIPS_FIXADE:
        current->thread.mflags = (current->thread.mflags & ~3UL) | ((unsigned long)a1 & 3);
        return 0;
    case MIPS_RDNVRAM:
        return -EIO;
    case MIPS_ATOMIC_SET:
        return atomic_set((unsigned long)a1, (unsigned long)a2);
    default:
        return -EINVAL;
    }
}

long sys_cacheflush(long, long, long)
{
    flush_cache_all();
    return 0;
}

} // extern "C"
