// An address space of its own for a test thread, and the mapping calls on
// it (anonymous memory, or a file).
#ifndef _KTEST_SPACE_H
#define _KTEST_SPACE_H
#include <abi/mman.h>
#include <asm/semaphore.h>
#include <ktest_mmu.h>
#include <tamro/mm_areas.h>
#include <tamro/sched.h>

// A space of our own, current between construction and destruction; the
// thread's own (borrowed) space is put back and the test space released.
struct TestSpace {
    mm_struct* mm;
    mm_struct *saved_mm, *saved_active;

    TestSpace()
    {
        mm = mm_struct_alloc();
        saved_mm = current->mm;
        saved_active = current->active_mm;
        if (mm)
            become(mm, mm);
    }
    ~TestSpace()
    {
        if (!mm)
            return;
        become(saved_mm, saved_active);
        mm_struct_put(mm);
    }
    static void become(mm_struct* own, mm_struct* active)
    {
        unsigned long flags = local_irq_save();
        current->mm = own;
        current->active_mm = active;
        switch_mm_context(active);
        local_irq_restore(flags);
    }
    long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = MAP_FIXED,
             filp* file = nullptr, unsigned long pgoff = 0)
    {
        down(&mm->mmap_sem);
        long r = do_mmap_pgoff(file, addr, len, prot, flags | (file ? 0 : MAP_PRIVATE), pgoff);
        up(&mm->mmap_sem);
        return r;
    }
    long remap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
               unsigned long new_addr = 0)
    {
        down(&mm->mmap_sem);
        long r = do_mremap(addr, old_len, new_len, flags, new_addr);
        up(&mm->mmap_sem);
        return r;
    }
    int areas()
    {
        int n = 0;
        for (vm_area_struct* a = mm->mmap; a; a = a->vm_next)
            n++;
        return n;
    }
};

#endif
