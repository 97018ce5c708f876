// Page reclaim: the caches first, then process pages, one address space
// at a time from where its last scan stopped; dirty anonymous pages go to
// swap through the swap cache. kswapd does it for the zones the allocator
// marks; an allocation at a zone's minimum does it itself.
//
// Invariant: a space keeps its budget (swap_cnt) while its scan is under
// way and gets 0 at the scan's end, so the largest spaces are scanned
// first and each to its end before the others are looked at again.
#include <abi/signal.h>
#include <asm/mmu.h>
#include <tamro/block.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/ipc.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/wait.h>

#define RECLAIM_GOAL 32
#define GENTLEST_PRIORITY 6

namespace {

void drop_pte(vm_area_struct* vma, unsigned long address, unsigned long* pte, unsigned long value)
{
    *pte = value;
    if (vma->vm_mm->rss)
        vma->vm_mm->rss--;
    flush_tlb_page(vma, address);
}

int swap_out_pte(vm_area_struct* vma, unsigned long address, unsigned long* pte, int mask)
{
    unsigned long v = *pte;
    if (!pte_present(v) || pte_frame(v) >= max_mapnr)
        return 0;
    page* p = mem_map + pte_frame(v);
    if (page_reserved(p))
        return 0;
    if (pte_young(v)) {
        *pte = pte_mkold(v);
        flush_tlb_page(vma, address);
        page_set_flag(p, PG_referenced);
        return 0;
    }
    if (page_locked(p))
        return 0;
    if (p->flags & (1UL << PG_swap_cache)) {
        unsigned long entry = p->index;
        swap_duplicate(entry);
        drop_pte(vma, address, pte, entry);
        __free_page(p);
        return 0;
    }
    if (!pte_dirty(v)) {
        // Its file has it, or it is still the zero-filled state.
        flush_cache_page(vma, address);
        drop_pte(vma, address, pte, 0);
        __free_page(p);
        return 0;
    }
    if (!(mask & ALLOC_IO))
        return 0;
    flush_cache_page(vma, address);
    if (vma->vm_ops && vma->vm_ops->swapout) {
        filp* file = vma->vm_file;
        if (file)
            file->f_count++;
        drop_pte(vma, address, pte, 0);
        int err = vma->vm_ops->swapout(vma, p);
        if (file)
            fput(file);
        __free_page(p);
        return err ? err : 1;
    }
    unsigned long entry = acquire_swap_entry(p);
    if (!entry)
        return 0;
    swap_duplicate(entry); // the entry's own reference; the cache keeps the first
    add_to_swap_cache(p, entry);
    drop_pte(vma, address, pte, entry);
    rw_swap_page(1, p, 0);
    __free_page(p);
    return 1;
}

int swap_out_area(vm_area_struct* vma, unsigned long address, int mask)
{
    if (vma->vm_flags & VM_LOCKED)
        return 0;
    if (address >= vma->vm_end)
        BUG();
    mm_struct* mm = vma->vm_mm;
    while (address < vma->vm_end) {
        unsigned long* pmd = pgd_entry(mm->pgd, address);
        if (pmd_none(*pmd) || pmd_bad(*pmd)) {
            if (pmd_bad(*pmd)) {
                printk("%s:%d: bad pmd %016lx.\n", "vmscan", __LINE__, *pmd);
                pmd_clear(pmd);
            }
            address = (address + PGDIR_SIZE) & PGDIR_MASK;
            if (!address)
                break;
            continue;
        }
        mm->swap_address = address + PAGE_SIZE;
        int r = swap_out_pte(vma, address, pte_offset(pmd, address), mask);
        if (r)
            return r;
        address += PAGE_SIZE;
    }
    return 0;
}

int swap_out_mm(mm_struct* mm, int mask)
{
    unsigned long address = mm->swap_address;
    vm_area_struct* vma = find_vma(mm, address);
    if (vma) {
        if (address < vma->vm_start)
            address = vma->vm_start;
        for (;;) {
            int r = swap_out_area(vma, address, mask);
            if (r)
                return r;
            vma = vma->vm_next;
            if (!vma)
                break;
            address = vma->vm_start;
        }
    }
    mm->swap_cnt = 0;
    mm->swap_address = 0;
    return 0;
}

bool any_zone_marked()
{
    for (pg_data* node = node_list; node; node = node->next)
        for (int i = 0; i < MAX_NR_ZONES; i++)
            if (node->zones[i].size && node->zones[i].wake_kswapd)
                return true;
    return false;
}

} // namespace

extern "C" {

wait_queue_head kswapd_wait = WAIT_QUEUE_HEAD_INIT(kswapd_wait);
unsigned long kswapd_idle_passes; // passes that freed nothing, then slept

int swap_out(unsigned int priority, int mask)
{
    int counter = nr_threads / (int)(priority + 1);
    if (counter < 1)
        counter = 1;
    int assign = 0;
    for (;;) {
        mm_struct* best = nullptr;
        unsigned long max_cnt = 0;
        int pid = 0;
        task_struct* t;
        for_each_task(t) {
            if (!t->swappable || !t->mm || !t->mm->rss)
                continue;
            mm_struct* mm = t->mm;
            if (assign == 1)
                mm->swap_cnt = mm->rss;
            if (mm->swap_cnt > max_cnt) {
                max_cnt = mm->swap_cnt;
                best = mm;
                pid = t->pid;
            }
        }
        if (assign == 1)
            assign = 2;
        if (!best) {
            if (assign)
                return 0;
            assign = 1;
            continue;
        }
        best->users++;
        int r = swap_out_mm(best, mask);
        mm_struct_put(best);
        counter--;
        if (r > 0)
            return 1;
        if (r < 0) {
            kill_proc(pid, SIGBUS, 1);
            return 1;
        }
        if (counter < 0)
            return 0;
    }
}

// Steps of reclaim that took something back, for kswapd to tell a pass
// that did nothing at all.
static unsigned long reclaim_steps;

int do_try_to_free_pages(unsigned int mask, zone* z)
{
    int count = RECLAIM_GOAL;
    kmem_cache_reap(mask);
    for (int priority = GENTLEST_PRIORITY; priority >= 0; priority--) {
        while (shrink_mmap(priority, mask, z)) {
            reclaim_steps++;
            if (!--count)
                return 1;
        }
        if (mask & ALLOC_IO) {
            int n = shrink_dcache_memory(priority, mask) + shrink_icache_memory(priority, mask);
            reclaim_steps += (unsigned long)(n > 0 ? n : 0);
            count -= n;
            if (count <= 0)
                return 1;
            while (ipc_shm_swap_out(priority, mask, z)) {
                reclaim_steps++;
                if (!--count)
                    return 1;
            }
        }
        while (swap_out(priority, mask)) {
            reclaim_steps++;
            if (!--count)
                return 1;
        }
    }
    return 0;
}

int try_to_free_pages(unsigned int mask, zone* z)
{
    if (!(mask & ALLOC_WAIT))
        return 1;
    current->flags |= PF_MEMALLOC;
    int r = do_try_to_free_pages(mask, z);
    current->flags &= ~PF_MEMALLOC;
    return r;
}

int kswapd(void*)
{
    task_struct* t = current;
    t->session = 1;
    t->pgrp = 1;
    strlcpy(t->comm, "kswapd", sizeof t->comm);
    unsigned long f = local_irq_save();
    for (int i = 0; i < NSIG_WORDS; i++)
        t->blocked.sig[i] = ~0UL;
    recalc_sigpending(t);
    local_irq_restore(f);
    t->flags |= PF_MEMALLOC;

    // Passes that found nothing, in a row; a few are the ordinary ebb of
    // reclaim (pages under write-back), more mean nothing can be freed.
    constexpr int EMPTY_PASSES_TRUSTED = 4;
    int empty_passes = 0;
    for (;;) {
        bool worked = false;
        const unsigned long steps = reclaim_steps;
        for (pg_data* node = node_list; node; node = node->next) {
            for (int i = 0; i < MAX_NR_ZONES; i++) {
                zone* z = node->zones + i;
                if (z->size && z->wake_kswapd) {
                    do_try_to_free_pages(ALLOC_IO, z);
                    worked = true;
                }
            }
        }
        run_task_queue(&tq_disk);
        // Swap writes in flight and pages in the swap cache come free
        // as their writes end and their users go: not yet a pass that
        // found nothing.
        if (worked && reclaim_steps == steps && !nr_async_pages && !swapper_space.nrpages) {
            // Nothing could be freed (memory pinned, say): scanning on
            // would only burn the processor, and so would every wake-up
            // an allocation sends meanwhile (allocations reclaim for
            // themselves). Back off: a tick, then twice as long after
            // each empty pass, up to a second.
            if (empty_passes < EMPTY_PASSES_TRUSTED + 7)
                empty_passes++;
            if (empty_passes > EMPTY_PASSES_TRUSTED) {
                kswapd_idle_passes++;
                long ticks = 1L << (empty_passes - EMPTY_PASSES_TRUSTED - 1);
                t->state = TASK_INTERRUPTIBLE;
                schedule_timeout(ticks < HZ ? ticks : HZ);
                continue;
            }
        } else
            empty_passes = 0;
        if (worked && !t->need_resched)
            continue;
        // Queued before the last look, so no wake-up is lost. A pass that
        // found no zone marked sleeps at once rather than spin until the
        // next tick: the idle task's STANDBY should not wait on it.
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, t);
        add_wait_queue(&kswapd_wait, &wait);
        t->state = TASK_INTERRUPTIBLE;
        if (t->need_resched || !any_zone_marked())
            schedule();
        t->state = TASK_RUNNING;
        remove_wait_queue(&kswapd_wait, &wait);
    }
}

} // extern "C"
