// Memory locking: mlock, munlock, mlockall, munlockall.
#include <asm/current.h>
#include <tamro/capability.h>
#include <tamro/memory.h>
#include <abi/mman.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>

#include "areas.h"

namespace {

// Gives [start, end) of vma the new flags and moves locked_vm by its page count. do_mlock and
// do_mlockall change nothing but VM_LOCKED, so flags that differ mean the range was on the other
// side of the count. Equal flags return early, which keeps a second lock of the same range from
// being counted twice.
int mlock_area(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long newflags)
{
    if (newflags == vma->vm_flags)
        return 0;
    mm_struct* mm = vma->vm_mm;
    if (!area_set_flags(vma, start, end, newflags, false))
        return -EAGAIN;
    unsigned long pages = (end - start) >> PAGE_SHIFT;
    if (newflags & VM_LOCKED) {
        make_pages_present(start, end);
        mm->locked_vm += pages;
    } else {
        mm->locked_vm -= pages;
    }
    return 0;
}

// Locks or unlocks [start, start + len), which must be page-aligned, area by area, with mmap_sem
// held by the caller. Only locking needs the capability. A gap ends the walk with -ENOMEM, but the
// areas already done keep their new flags.
int do_mlock(unsigned long start, unsigned long len, bool on)
{
    if (on && !capable(CAP_IPC_LOCK))
        return -EPERM;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    mm_struct* mm = current->mm;
    vm_area_struct* vma = find_vma(mm, start);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;

    int error;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = vma->vm_flags | VM_LOCKED;
        if (!on)
            newflags &= ~(unsigned long)VM_LOCKED;
        if (vma->vm_end >= end) {
            error = mlock_area(vma, nstart, end, newflags);
            break;
        }
        // End and successor are read before mlock_area, so the walk goes on from the old bounds
        // whatever area_set_flags does to the area.
        unsigned long tmp = vma->vm_end;
        vm_area_struct* next = vma->vm_next;
        error = mlock_area(vma, nstart, tmp, newflags);
        if (error)
            break;
        nstart = tmp;
        vma = next;
        // The next area must begin where this one ended: after an area up to 0x3000, one starting
        // at 0x4000 leaves a hole.
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            break;
        }
    }
    merge_segments(mm, start, end);
    return error;
}

int do_mlockall(unsigned long flags)
{
    if (!capable(CAP_IPC_LOCK))
        return -EPERM;
    mm_struct* mm = current->mm;
    mm->def_flags = (flags & MCL_FUTURE) ? VM_LOCKED : 0;
    int error = 0;
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
        // Without MCL_CURRENT the flag is cleared instead. sys_munlockall relies on this by
        // passing 0, which also resets def_flags.
        unsigned long newflags = vma->vm_flags | VM_LOCKED;
        if (!(flags & MCL_CURRENT))
            newflags &= ~(unsigned long)VM_LOCKED;
        error = mlock_area(vma, vma->vm_start, vma->vm_end, newflags);
        if (error)
            break;
    }
    merge_segments(mm, 0, TASK_SIZE);
    return error;
}

// The page-aligned cover of [start, start + len): false when it does not
// fit in the address range at all.
bool page_cover(unsigned long& start, unsigned long& len)
{
    // The mask widened first: at 32 bits it would cut the carry a wrap leaves.
    unsigned long long cover = ((unsigned long long)len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) &
                               ~(unsigned long long)(PAGE_SIZE - 1);
    start &= PAGE_MASK;
    // Example with 4096-byte pages: start 0x1ffe and len 4 give a cover of 0x2000 from 0x1000. The
    // test keeps start + len at or below 0xffffffff, so the sum can't wrap in do_mlock.
    if (cover > 0xffffffffULL - start)
        return false;
    len = (unsigned long)cover;
    return true;
}

} // namespace

extern "C" {

long sys_mlock(long start_arg, long len_arg)
{
    unsigned long start = (unsigned long)start_arg;
    unsigned long len = (unsigned long)len_arg;
    mm_struct* mm = current->mm;
    if (!mm)
        return -ENOMEM;
    down(&mm->mmap_sem);
    int error = -ENOMEM;
    if (page_cover(start, len)) {
        // The sum is taken under mmap_sem, which also covers the changes of locked_vm in
        // mlock_area.
        unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
        unsigned long lock_limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
        if (locked <= lock_limit && locked <= num_physpages / 2)
            error = do_mlock(start, len, true);
    }
    up(&mm->mmap_sem);
    return error;
}

long sys_munlock(long start_arg, long len_arg)
{
    unsigned long start = (unsigned long)start_arg;
    unsigned long len = (unsigned long)len_arg;
    mm_struct* mm = current->mm;
    if (!mm)
        return -ENOMEM;
    down(&mm->mmap_sem);
    int error = page_cover(start, len) ? do_mlock(start, len, false) : -EINVAL;
    up(&mm->mmap_sem);
    return error;
}

long sys_mlockall(long flags_arg)
{
    unsigned long flags = (unsigned long)flags_arg;
    mm_struct* mm = current->mm;
    if (!mm)
        return -ENOMEM;
    down(&mm->mmap_sem);
    int error = -EINVAL;
    if (flags && !(flags & ~(unsigned long)(MCL_CURRENT | MCL_FUTURE))) {
        unsigned long lock_limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
        error = -ENOMEM;
        // The whole space is measured: total_vm must fit both the limit and half of the physical
        // pages, for MCL_FUTURE alone too.
        if (mm->total_vm <= lock_limit && mm->total_vm <= num_physpages / 2)
            error = do_mlockall(flags);
    }
    up(&mm->mmap_sem);
    return error;
}

long sys_munlockall(void)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return -ENOMEM;
    down(&mm->mmap_sem);
    int error = do_mlockall(0);
    up(&mm->mmap_sem);
    return error;
}

} // extern "C"
