// Pinning user pages into kernel I/O vectors, and locking the pinned pages
// for the duration of a transfer.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/semaphore.h>
#include <tamro/iobuf.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>

namespace {


constexpr int LOCK_ATTEMPTS = 16;
constexpr int DOUBLE_MAP_ROUNDS = 3;

bool page_locked(const page* p) { return p->flags & (1UL << PG_locked); }

bool try_lock(page* p)
{
    unsigned long f = local_irq_save();
    bool was = page_locked(p);
    p->flags |= 1UL << PG_locked;
    local_irq_restore(f);
    return !was;
}

void unlock(page* p)
{
    unsigned long f = local_irq_save();
    p->flags &= ~(1UL << PG_locked);
    local_irq_restore(f);
    wake_up(&p->wait);
}

// Fails with -14 or -13; a hole below a stack area grows the stack.
int check_area(vm_area_struct* vma, unsigned long address, int rw)
{
    if (!vma)
        return -EFAULT;
    if (vma->vm_start > address) {
        if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address))
            return -EFAULT;
    }
    if ((rw == 0 && !(vma->vm_flags & VM_WRITE)) || !(vma->vm_flags & VM_READ))
        return -EACCES;
    return 0;
}

int map_pages(mm_struct* mm, int rw, kiobuf* iobuf, unsigned long va, unsigned long end)
{
    vm_area_struct* vma = nullptr;
    for (unsigned long ptr = va & PAGE_MASK; ptr < end; ptr += PAGE_SIZE) {
        if (!vma || ptr >= vma->vm_end) {
            vma = find_vma(mm, ptr);
            if (int err = check_area(vma, ptr, rw))
                return err;
        }
        if (handle_mm_fault(current, vma, ptr, rw == 0) <= 0)
            return -EFAULT;
        page* p = lookup_user_page(ptr);
        if (!p)
            return -EFAULT;
        int i = iobuf->nr_pages;
        if (p >= mem_map + max_mapnr) {
            printk("<6>Mapped page missing [%d]\n", i);
            p = nullptr;
        } else {
            get_page(p);
        }
        iobuf->maplist[i] = p;
        iobuf->nr_pages = i + 1;
    }
    return 0;
}

// Undoes the page locks of kiobufs that the running lock_kiovec took:
// every page of vec[0..upto) not marked locked, and the first `pages`
// pages of vec[upto].
void undo_locks(kiobuf** vec, int upto, int pages)
{
    for (int i = 0; i <= upto; i++) {
        kiobuf* iobuf = vec[i];
        if (iobuf->locked)
            continue;
        int n = i < upto ? iobuf->nr_pages : pages;
        for (int j = 0; j < n; j++)
            if (iobuf->maplist[j])
                unlock(iobuf->maplist[j]);
    }
}

// Takes every page lock of the kiobufs not marked yet; on a busy page
// undoes this round and returns it.
page* lock_round(int nr, kiobuf** vec)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = vec[i];
        if (iobuf->locked)
            continue;
        for (int j = 0; j < iobuf->nr_pages; j++) {
            page* p = iobuf->maplist[j];
            if (p && !try_lock(p)) {
                undo_locks(vec, i, j);
                return p;
            }
        }
    }
    // The marks go on only once the whole round held, so an undo never
    // has to tell this round's kiobufs from those locked before.
    for (int i = 0; i < nr; i++)
        vec[i]->locked = 1;
    return nullptr;
}

} // namespace

extern "C" {

int map_user_kiobuf(int rw, kiobuf* iobuf, unsigned long va, size_t len)
{
    if (iobuf->nr_pages)
        return -EINVAL;
    unsigned long end = va + len;
    if (end < va || end > TASK_SIZE)
        return -EFAULT;
    int pgcount = (int)((PAGE_ALIGN(end) - (va & PAGE_MASK)) >> PAGE_SHIFT);
    if (int err = expand_kiobuf(iobuf, pgcount))
        return err;
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;

    down(&mm->mmap_sem);
    iobuf->locked = 0;
    iobuf->offset = va & ~PAGE_MASK;
    iobuf->length = (int)len;
    int err = map_pages(mm, rw, iobuf, va, end);
    up(&mm->mmap_sem);
    if (err)
        unmap_kiobuf(iobuf);
    return err;
}

void unmap_kiobuf(kiobuf* iobuf)
{
    for (int i = 0; i < iobuf->nr_pages; i++) {
        page* p = iobuf->maplist[i];
        if (!p)
            continue;
        if (iobuf->locked)
            unlock(p);
        __free_page(p);
    }
    iobuf->nr_pages = 0;
    iobuf->locked = 0;
}

int lock_kiovec(int nr, kiobuf** iovec, int wait)
{
    int doubles = 0;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; attempt++) {
        page* busy = lock_round(nr, iovec);
        if (!busy)
            return 0;
        if (!wait)
            return -EAGAIN;
        // Our own undo freed it: most likely the same page twice in the
        // vector, which can never lock.
        if (!page_locked(busy) && ++doubles >= DOUBLE_MAP_ROUNDS)
            return -EINVAL;
    }
    return -EAGAIN;
}

int unlock_kiovec(int nr, kiobuf** iovec)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = iovec[i];
        if (!iobuf->locked)
            continue;
        for (int j = 0; j < iobuf->nr_pages; j++)
            if (iobuf->maplist[j])
                unlock(iobuf->maplist[j]);
        iobuf->locked = 0;
    }
    return 0;
}

} // extern "C"
