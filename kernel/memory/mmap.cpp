// Address spaces and their mapped areas: the area list and tree, lookups,
// address choice, mapping and unmapping, brk, merging, stack growth, and the
// life of an address space from fork to exit.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <tamro/bug.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/memory.h>
#include <abi/mman.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/syscalls.h>
#include <tamro/vfs.h>

#include "areas.h"

namespace {

// The kernel threads' space has one empty area at the start of the kernel
// segment, so that every lookup below it finds an area that does not
// contain the address.
vm_area_struct init_mmap = {
    .vm_mm = &init_mm,
    .vm_start = KSEG0,
    .vm_end = KSEG0,
    .vm_next = nullptr,
    .vm_page_prot = PAGE_SHARED,
    .vm_flags = VM_READ | VM_WRITE | VM_EXEC,
    .vm_avl_height = 1,
};

} // namespace

extern "C" {

// Built statically with one area on the list, so map_count is 1, and mmap_avl stays null: lookups
// here walk the list. The semaphore starts at 1, free to take. mm_struct_free refuses this object,
// as it never came from mm_cachep.
mm_struct init_mm = {
    .mmap = &init_mmap,
    .mmap_avl = nullptr,
    .mmap_cache = nullptr,
    .pgd = swapper_pg_dir,
    .users = 2,
    .count = 1,
    .map_count = 1,
    .mmap_sem = SEMAPHORE_INIT(init_mm.mmap_sem, 1),
};

} // extern "C"

// ---- the tree ----
//
// Height-balanced over the areas, keyed by vm_end. Updates walk down
// recording the links they passed (the path), then rebalance back up along
// it. The tree height stays below 1.45 log2(n + 2) < 24 for the 65536 areas
// a space may hold; the path has room for that and one link more.

namespace {

constexpr int AVL_MAX_PATH = 32;

inline int avl_height(const vm_area_struct* n)
{
    return n ? n->vm_avl_height : 0;
}

// path[0..count) are the links from the root down to the changed place.
void avl_rebalance(vm_area_struct*** path, int count)
{
    // Goes from the changed place up towards the root. Two subtrees may differ in height by one; a
    // difference of two is mended by a rotation written through *place, the link that held the
    // node, so the parent needs no separate update.
    while (count-- > 0) {
        vm_area_struct** place = path[count];
        vm_area_struct* node = *place;
        vm_area_struct* left = node->vm_avl_left;
        vm_area_struct* right = node->vm_avl_right;
        int hl = avl_height(left);
        int hr = avl_height(right);
        if (hl > hr + 1) {
            vm_area_struct* ll = left->vm_avl_left;
            vm_area_struct* lr = left->vm_avl_right;
            int hlr = avl_height(lr);
            // The left side is too high. If its outer subtree is at least as high as the inner
            // one, a single rotation lifts left over node. Example: hl 3, hr 1, ll 2, lr 1 gives
            // node height 2 and left height 3.
            if (avl_height(ll) >= hlr) {
                node->vm_avl_left = lr;
                left->vm_avl_right = node;
                node->vm_avl_height = short(hlr + 1);
                left->vm_avl_height = short(hlr + 2);
                *place = left;
            } else {
                // The inner subtree is the higher one, so a single rotation would leave the tree
                // as uneven as before. Its root lr goes to the top and hands its two subtrees to
                // left and node. With hl 3, hr 1, ll 1, lr 2, left and node get height 2 and lr
                // gets 3.
                left->vm_avl_right = lr->vm_avl_left;
                node->vm_avl_left = lr->vm_avl_right;
                lr->vm_avl_left = left;
                lr->vm_avl_right = node;
                left->vm_avl_height = node->vm_avl_height = short(hlr);
                lr->vm_avl_height = short(hl);
                *place = lr;
            }
        } else if (hr > hl + 1) {
            vm_area_struct* rl = right->vm_avl_left;
            vm_area_struct* rr = right->vm_avl_right;
            int hrl = avl_height(rl);
            if (avl_height(rr) >= hrl) {
                node->vm_avl_right = rl;
                right->vm_avl_left = node;
                node->vm_avl_height = short(hrl + 1);
                right->vm_avl_height = short(hrl + 2);
                *place = right;
            } else {
                right->vm_avl_left = rl->vm_avl_right;
                node->vm_avl_right = rl->vm_avl_left;
                rl->vm_avl_right = right;
                rl->vm_avl_left = node;
                right->vm_avl_height = node->vm_avl_height = short(hrl);
                rl->vm_avl_height = short(hr);
                *place = rl;
            }
        } else {
            short h = short((hl > hr ? hl : hr) + 1);
            // An unchanged height means that nothing above can notice the change, so the walk ends
            // early.
            if (h == node->vm_avl_height)
                break;
            node->vm_avl_height = h;
        }
    }
}

// Adds node as a leaf; *before and *after get its neighbours in key order.
void avl_insert(vm_area_struct* node, vm_area_struct** root, vm_area_struct** before = nullptr,
                vm_area_struct** after = nullptr)
{
    vm_area_struct** path[AVL_MAX_PATH];
    int count = 0;
    vm_area_struct* prev = nullptr;
    vm_area_struct* next = nullptr;
    vm_area_struct** place = root;
    unsigned long key = node->vm_end;
    // A left turn passes an area that ends after the new one, a right turn one that ends before it
    // or at the same address, and later turns are nearer. At the free link, next and prev are
    // therefore the neighbours.
    while (vm_area_struct* n = *place) {
        path[count++] = place;
        if (key < n->vm_end) {
            next = n;
            place = &n->vm_avl_left;
        } else {
            prev = n;
            place = &n->vm_avl_right;
        }
    }
    node->vm_avl_left = node->vm_avl_right = nullptr;
    node->vm_avl_height = 1;
    *place = node;
    avl_rebalance(path, count);
    if (before)
        *before = prev;
    if (after)
        *after = next;
}

void avl_remove(vm_area_struct* victim, vm_area_struct** root)
{
    vm_area_struct** path[AVL_MAX_PATH + 1];
    int count = 0;
    vm_area_struct** place = root;
    // The search goes by vm_end but stops on the pointer. The victim's vm_end must still be the
    // one it was inserted with, which is why do_munmap takes an area out before its end is moved.
    unsigned long key = victim->vm_end;
    for (;;) {
        vm_area_struct* n = *place;
        if (!n) {
            printk("avl_remove: node to delete not found in tree\n");
            return;
        }
        path[count++] = place;
        if (n == victim)
            break;
        place = key < n->vm_end ? &n->vm_avl_left : &n->vm_avl_right;
    }
    if (!victim->vm_avl_left) {
        *place = victim->vm_avl_right;
        // Without a left subtree the right one moves up in the victim's place. That subtree is
        // balanced already, and may be null, so its link leaves the path and rebalancing starts at
        // the parent.
        count--;
    } else {
        // The in-order predecessor takes the victim's place; the link to
        // the victim's left subtree on the path becomes the successor's.
        int victim_slot = count;
        vm_area_struct** p = &victim->vm_avl_left;
        vm_area_struct* pred;
        for (;;) {
            pred = *p;
            if (!pred->vm_avl_right)
                break;
            path[count++] = p;
            p = &pred->vm_avl_right;
        }
        *p = pred->vm_avl_left;
        pred->vm_avl_left = victim->vm_avl_left;
        pred->vm_avl_right = victim->vm_avl_right;
        pred->vm_avl_height = victim->vm_avl_height;
        *place = pred;
        // The slot may hold &victim->vm_avl_left, a link in a node no longer in the tree, so
        // rebalancing has to write through the predecessor's. If the left child is itself the
        // predecessor, the slot lies at count, past what is walked, and the extra array element
        // leaves room for it.
        path[victim_slot] = &pred->vm_avl_left;
    }
    avl_rebalance(path, count);
}

} // namespace

extern "C" {

// ---- lookups ----

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr)
{
    if (!mm)
        return nullptr;
    // The area found last is tried first. Code that frees areas must clear mmap_cache, as
    // do_munmap, merge_segments and exit_mmap do, or this would read freed memory.
    vm_area_struct* vma = mm->mmap_cache;
    if (vma && vma->vm_end > addr && vma->vm_start <= addr)
        return vma;
    vma = nullptr;
    if (!mm->mmap_avl) {
        for (vma = mm->mmap; vma && vma->vm_end <= addr; vma = vma->vm_next)
            ;
    } else {
        for (vm_area_struct* n = mm->mmap_avl; n;) {
            // Finds the lowest area that ends above addr; it need not contain addr. With areas
            // [0x1000, 0x2000) and [0x5000, 0x6000), address 0x3000 gives the second, and so does
            // 0x2000, since ends are exclusive. Callers compare vm_start themselves.
            if (n->vm_end > addr) {
                vma = n;
                if (n->vm_start <= addr)
                    break;
                n = n->vm_avl_left;
            } else {
                n = n->vm_avl_right;
            }
        }
    }
    if (vma)
        mm->mmap_cache = vma;
    return vma;
}

// Works like find_vma without the cache, and also gives the area before the result, which
// unlinking from the singly linked list needs. If no area ends above addr, null comes back and
// *pprev is the last area, or null for an empty space.
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev)
{
    vm_area_struct* prev = nullptr;
    vm_area_struct* vma = nullptr;
    if (!mm) {
        *pprev = nullptr;
        return nullptr;
    }
    if (!mm->mmap_avl) {
        for (vma = mm->mmap; vma && vma->vm_end <= addr; vma = vma->vm_next)
            prev = vma;
        *pprev = prev;
        return vma;
    }
    for (vm_area_struct* n = mm->mmap_avl; n;) {
        if (n->vm_end > addr) {
            vma = n;
            if (n->vm_start <= addr)
                break;
            n = n->vm_avl_left;
        } else {
            prev = n;
            n = n->vm_avl_right;
        }
    }
    if (vma) {
        // The predecessor is the rightmost area of the left subtree if there is one; otherwise it
        // is the last area at which the descent turned right, which prev holds already.
        if (vma->vm_avl_left) {
            prev = vma->vm_avl_left;
            while (prev->vm_avl_right)
                prev = prev->vm_avl_right;
        }
        if ((prev ? prev->vm_next : mm->mmap) != vma)
            printk("find_vma_prev: tree inconsistent with list\n");
    }
    *pprev = prev;
    return vma;
}

// First fit from a starting address: addr is a hint where the search begins, not a demand, and 0
// is the failure value. len is expected to be page-aligned, as do_mmap_pgoff passes it.
unsigned long get_unmapped_area(unsigned long addr, unsigned long len)
{
    if (len > TASK_SIZE)
        return 0;
    if (!addr)
        addr = TASK_UNMAPPED_BASE;
    unsigned long start = PAGE_ALIGN(addr);
    if (start < addr)
        return 0;
    for (vm_area_struct* vma = find_vma(current->mm, start);; vma = vma->vm_next) {
        if (start > TASK_SIZE - len)
            return 0;
        // Example: areas [0x40000000, 0x40003000) and [0x40004000, 0x40006000), len 0x2000, start
        // 0x40000000. The first contains start, so the search moves to 0x40003000; 0x40005000
        // exceeds 0x40004000, so it moves to 0x40006000 and takes that if nothing follows.
        if (!vma || start + len <= vma->vm_start)
            return start;
        start = vma->vm_end;
    }
}

// ---- file-backed areas ----
//
// An area with a file holds a reference of it; one that denies writes
// holds one count of the inode's write denial while it is linked; a linked
// area is on its mapping's list of sharers (i_mmap).

void area_file_get(vm_area_struct* area)
{
    if (area->vm_file)
        get_file(area->vm_file);
}

void area_file_put(vm_area_struct* area)
{
    if (filp* f = area->vm_file)
        fput(f);
}

void area_file_attach(vm_area_struct* area)
{
    filp* f = area->vm_file;
    if (!f)
        return;
    inode* ino = f->f_dentry->d_inode;
    address_space* mapping = ino->i_mapping;
    irq_guard g;
    if (area->vm_flags & VM_DENYWRITE)
        ino->i_writecount--;
    area->vm_next_share = mapping->i_mmap;
    if (mapping->i_mmap)
        mapping->i_mmap->vm_pprev_share = &area->vm_next_share;
    mapping->i_mmap = area;
    // vm_pprev_share points at the link that points here, be it the list head or the previous
    // sharer's field, so area_file_detach can unlink without a search.
    area->vm_pprev_share = &mapping->i_mmap;
}

void area_file_detach(vm_area_struct* area)
{
    filp* f = area->vm_file;
    // A null vm_pprev_share marks an area that is on no sharers' list. A second detach then does
    // nothing, and the write denial is not given back twice.
    if (!f || !area->vm_pprev_share)
        return;
    inode* ino = f->f_dentry->d_inode;
    irq_guard g;
    if (area->vm_flags & VM_DENYWRITE)
        ino->i_writecount++;
    if (area->vm_next_share)
        area->vm_next_share->vm_pprev_share = area->vm_pprev_share;
    *area->vm_pprev_share = area->vm_next_share;
    area->vm_next_share = nullptr;
    area->vm_pprev_share = nullptr;
}

vm_area_struct* area_clone(vm_area_struct* area)
{
    vm_area_struct* n = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
    if (!n)
        return nullptr;
    *n = *area;
    // The copy is on no list yet, and its link fields must not keep the original's values, or a
    // detach would unlink the wrong area. The caller has to insert it; only the file reference is
    // taken here, without a call of vm_ops->open.
    n->vm_next = nullptr;
    n->vm_next_share = nullptr;
    n->vm_pprev_share = nullptr;
    n->vm_raend = 0;
    area_file_get(n);
    return n;
}

// A file shrinks: its cached pages beyond the size go, and so do the
// pages every area mapping it has beyond the new end.
void vmtruncate(inode* ino, long long size)
{
    if (size <= ino->i_size) {
        address_space* mapping = ino->i_mapping;
        ino->i_size = size;
        truncate_inode_pages(mapping, size);
        // First page wholly beyond the new size. With 4096-byte pages and size 5000, p is 2; an
        // area of four pages from file page 1 keeps one page and loses three from vm_start +
        // 0x1000 on. An area that starts at or after p loses all.
        unsigned long p = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        for (vm_area_struct* a = mapping->i_mmap; a; a = a->vm_next_share) {
            unsigned long pages = (a->vm_end - a->vm_start) >> PAGE_SHIFT;
            unsigned long start = a->vm_start;
            if (a->vm_pgoff < p) {
                if (p - a->vm_pgoff >= pages)
                    continue;
                start += (p - a->vm_pgoff) << PAGE_SHIFT;
            }
            flush_cache_range(a->vm_mm, start, a->vm_end);
            zap_page_range(a->vm_mm, start, a->vm_end - start);
            flush_tlb_range(a->vm_mm, start, a->vm_end);
        }
    }
    ino->i_size = size;
    if (ino->i_op && ino->i_op->truncate)
        ino->i_op->truncate(ino);
}

// ---- list and tree upkeep ----

void build_mmap_avl(mm_struct* mm)
{
    mm->mmap_avl = nullptr;
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next)
        avl_insert(vma, &mm->mmap_avl);
}

// Links an area that must not overlap another and whose file reference is already held. It counts
// the area and attaches its file, but total_vm and locked_vm are left to the callers.
void insert_vm_struct(mm_struct* mm, vm_area_struct* area)
{
    if (!mm->mmap_avl) {
        vm_area_struct** pprev = &mm->mmap;
        while (*pprev && (*pprev)->vm_start <= area->vm_start)
            pprev = &(*pprev)->vm_next;
        area->vm_next = *pprev;
        *pprev = area;
    } else {
        vm_area_struct* prev;
        vm_area_struct* next;
        avl_insert(area, &mm->mmap_avl, &prev, &next);
        vm_area_struct** link = prev ? &prev->vm_next : &mm->mmap;
        if (*link != next)
            printk("insert_vm_struct: tree inconsistent with list\n");
        area->vm_next = *link;
        *link = area;
    }
    mm->map_count++;
    if (mm->map_count >= AVL_MIN_MAP_COUNT && !mm->mmap_avl)
        build_mmap_avl(mm);
    area_file_attach(area);
}

// Two areas are one when nothing but their position tells them apart.
static bool areas_mergeable(const vm_area_struct* prev, const vm_area_struct* next)
{
    if (next->vm_file != prev->vm_file || next->vm_private_data != prev->vm_private_data ||
        next->vm_ops != prev->vm_ops || next->vm_flags != prev->vm_flags || prev->vm_end != next->vm_start)
        return false;
    // File pages must go on without a break: if prev has two pages from file page 5, next has to
    // begin at file page 7. Without a file, vm_pgoff isn't compared.
    if (next->vm_file)
        return prev->vm_pgoff + ((prev->vm_end - prev->vm_start) >> PAGE_SHIFT) == next->vm_pgoff;
    return true;
}

// Joins neighbours around [start_addr, end_addr), starting with the area before it and including
// one that begins right at its end. The earlier area survives and the later one is freed, so
// callers must not use an area pointer of theirs after this.
void merge_segments(mm_struct* mm, unsigned long start_addr, unsigned long end_addr)
{
    vm_area_struct* prev;
    vm_area_struct* mpnt = find_vma_prev(mm, start_addr, &prev);
    if (!mpnt)
        return;
    if (!prev) {
        prev = mpnt;
        mpnt = mpnt->vm_next;
    }
    for (vm_area_struct* next; mpnt && prev->vm_start < end_addr; prev = mpnt, mpnt = next) {
        next = mpnt->vm_next;
        if (!areas_mergeable(prev, mpnt))
            continue;
        // Removal comes before prev grows: mpnt is found by its vm_end, which prev is about to
        // take over. The new key of prev still lies below the next area's, so prev can stay where
        // it is in the tree.
        if (mm->mmap_avl)
            avl_remove(mpnt, &mm->mmap_avl);
        prev->vm_end = mpnt->vm_end;
        prev->vm_next = mpnt->vm_next;
        if (mpnt->vm_ops && mpnt->vm_ops->close) {
            // What is closed is empty: its pages live on in prev.
            mpnt->vm_pgoff += (mpnt->vm_end - mpnt->vm_start) >> PAGE_SHIFT;
            mpnt->vm_start = mpnt->vm_end;
            mpnt->vm_ops->close(mpnt);
        }
        mm->map_count--;
        area_file_detach(mpnt);
        area_file_put(mpnt);
        kmem_cache_free(vm_area_cachep, mpnt);
        // The loop step copies mpnt to prev, so this keeps prev in place and lets it absorb the
        // following area as well.
        mpnt = prev;
    }
    mm->mmap_cache = nullptr;
}

// ---- memory accounting ----

// Free pages and free swap slots; the pages of the buffer cache and the
// page cache join the sum when those caches exist.
bool vm_enough_memory(long pages)
{
    long free = (long)nr_free_pages() + (long)free_swap_pages;
    return pages < free;
}

// The locked-memory limit with len more bytes locked.
static bool lock_limit_allows(mm_struct* mm, unsigned long len)
{
    unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + len;
    return locked <= current->rlim[RLIMIT_MEMLOCK].rlim_cur;
}

static bool as_limit_allows(mm_struct* mm, unsigned long len)
{
    return (mm->total_vm << PAGE_SHIFT) + len <= current->rlim[RLIMIT_AS].rlim_cur;
}

// ---- removal ----

// Drops [addr, addr + len) of an area already unlinked from the space and
// reinserts what is left. A hole in the middle makes extra the tail; the
// spare comes back when it was not needed.
static vm_area_struct* unmap_area_part(vm_area_struct* area, unsigned long addr, unsigned long len,
                                       vm_area_struct* extra)
{
    mm_struct* mm = area->vm_mm;
    unsigned long end = addr + len;
    mm->total_vm -= len >> PAGE_SHIFT;
    if (area->vm_flags & VM_LOCKED)
        mm->locked_vm -= len >> PAGE_SHIFT;

    if (addr == area->vm_start && end == area->vm_end) {
        if (area->vm_ops && area->vm_ops->close)
            area->vm_ops->close(area);
        area_file_put(area);
        kmem_cache_free(vm_area_cachep, area);
        return extra;
    }
    if (end == area->vm_end) {
        area->vm_end = addr;
    } else if (addr == area->vm_start) {
        // Cutting the head moves the first file page along: with 0x2000 bytes gone, vm_pgoff grows
        // by 2, so the remaining addresses keep their file pages.
        area->vm_pgoff += (end - area->vm_start) >> PAGE_SHIFT;
        area->vm_start = end;
    } else {
        vm_area_struct* tail = extra;
        extra = nullptr;
        *tail = *area;
        tail->vm_start = end;
        tail->vm_next = nullptr;
        tail->vm_next_share = nullptr;
        tail->vm_pprev_share = nullptr;
        tail->vm_raend = 0;
        // Example: a hole [0x3000, 0x5000) in [0x1000, 0x9000) with vm_pgoff 0 leaves area as
        // [0x1000, 0x3000) and tail as [0x5000, 0x9000) with vm_pgoff 4.
        tail->vm_pgoff = area->vm_pgoff + ((end - area->vm_start) >> PAGE_SHIFT);
        area_file_get(tail);
        if (tail->vm_ops && tail->vm_ops->open)
            tail->vm_ops->open(tail);
        area->vm_end = addr;
        insert_vm_struct(mm, tail);
    }
    insert_vm_struct(mm, area);
    return extra;
}

// Gives back the page tables of whole 4 MB directory slots in the hole
// around [start, end) that no area reaches into any more.
static void free_unused_page_tables(mm_struct* mm, vm_area_struct* prev, unsigned long start, unsigned long end)
{
    // first and last bound the directory slots the hole touches. Areas left nearby narrow them,
    // since a slot still in use by an area must keep its table.
    unsigned long first = start & PGDIR_MASK;
    unsigned long last = (end + PGDIR_SIZE - 1) & PGDIR_MASK;
    if (!prev) {
        prev = mm->mmap;
        if (!prev)
            goto clear;
        if (prev->vm_end > start) {
            if (last > prev->vm_start)
                last = prev->vm_start;
            goto clear;
        }
    }
    for (;;) {
        vm_area_struct* next = prev->vm_next;
        if (next) {
            if (next->vm_start < start) {
                prev = next;
                continue;
            }
            if (last > next->vm_start)
                last = next->vm_start;
        }
        // Rounds up past a slot prev still uses. Example: prev ends at 0x00801000 and next starts
        // at 0x01400000. first becomes 0x00c00fff, slot 3, and last is slot 5, so slots 3 and 4
        // are cleared.
        if (prev->vm_end > first)
            first = prev->vm_end + PGDIR_SIZE - 1;
        break;
    }
clear:
    first >>= PGDIR_SHIFT;
    last >>= PGDIR_SHIFT;
    if (last > first)
        clear_page_tables(mm, first, int(last - first));
}

// Unmaps what lies in [addr, addr + len) of the current space, cutting areas at the edges; a range
// with nothing mapped is a success. Callers are to hold mmap_sem, as the system calls here do.
int do_munmap(unsigned long addr, unsigned long len)
{
    if ((addr & ~PAGE_MASK) || addr > TASK_SIZE || len > TASK_SIZE - addr)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return -EINVAL;
    mm_struct* mm = current->mm;
    unsigned long end = addr + len;

    vm_area_struct* prev;
    vm_area_struct* mpnt = find_vma_prev(mm, addr, &prev);
    if (!mpnt || mpnt->vm_start >= end)
        return 0;
    if (mpnt->vm_start < addr && mpnt->vm_end > end && mm->map_count >= MAX_MAP_COUNT)
        return -ENOMEM;
    // The one allocation comes before anything is unlinked, so running out of memory leaves the
    // space as it was. One spare is enough: a range that makes a hole lies within a single area.
    vm_area_struct* extra = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
    if (!extra)
        return -ENOMEM;

    vm_area_struct** npp = prev ? &prev->vm_next : &mm->mmap;
    vm_area_struct* gone = nullptr;
    // The affected areas leave the list and tree first; npp stays put while its target moves on.
    // Each area's links can then be reused for the gone list, and its vm_end, the tree key, can be
    // changed.
    for (; mpnt && mpnt->vm_start < end; mpnt = *npp) {
        *npp = mpnt->vm_next;
        mpnt->vm_next = gone;
        gone = mpnt;
        if (mm->mmap_avl)
            avl_remove(mpnt, &mm->mmap_avl);
    }
    mm->mmap_cache = nullptr;

    while ((mpnt = gone)) {
        gone = gone->vm_next;
        unsigned long st = addr < mpnt->vm_start ? mpnt->vm_start : addr;
        unsigned long en = end > mpnt->vm_end ? mpnt->vm_end : end;
        unsigned long size = en - st;
        if (mpnt->vm_ops && mpnt->vm_ops->unmap)
            mpnt->vm_ops->unmap(mpnt, st, size);
        area_file_detach(mpnt);
        mm->map_count--;
        flush_cache_range(mm, st, en);
        zap_page_range(mm, st, size);
        flush_tlb_range(mm, st, en);
        extra = unmap_area_part(mpnt, st, size, extra);
    }
    if (extra)
        kmem_cache_free(vm_area_cachep, extra);
    free_unused_page_tables(mm, prev, addr, end);
    return 0;
}

void exit_mmap(mm_struct* mm)
{
    vm_area_struct* mpnt = mm->mmap;
    mm->mmap = mm->mmap_avl = mm->mmap_cache = nullptr;
    mm->rss = 0;
    mm->total_vm = 0;
    mm->locked_vm = 0;
    while (mpnt) {
        vm_area_struct* next = mpnt->vm_next;
        unsigned long start = mpnt->vm_start;
        unsigned long end = mpnt->vm_end;
        if (mpnt->vm_ops) {
            if (mpnt->vm_ops->unmap)
                mpnt->vm_ops->unmap(mpnt, start, end - start);
            if (mpnt->vm_ops->close)
                mpnt->vm_ops->close(mpnt);
        }
        mm->map_count--;
        area_file_detach(mpnt);
        if (end > start)
            zap_page_range(mm, start, end - start);
        area_file_put(mpnt);
        kmem_cache_free(vm_area_cachep, mpnt);
        mpnt = next;
    }
    if (mm->map_count)
        printk("exit_mmap: map count is %d\n", mm->map_count);
    clear_page_tables(mm, 0, USER_PTRS_PER_PGD);
}

// ---- creation ----

long do_mmap_pgoff(filp* file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long pgoff)
{
    mm_struct* mm = current->mm;
    if (file && (!file->f_op || !file->f_op->mmap))
        return -ENODEV;
    if (len > TASK_SIZE)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return (long)addr;
    if (addr > TASK_SIZE - len)
        return -EINVAL;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return -EINVAL;
    if (mm->map_count > MAX_MAP_COUNT)
        return -ENOMEM;
    if ((mm->def_flags & VM_LOCKED) && !lock_limit_allows(mm, len))
        return -EAGAIN;
    if (file) {
        inode* ino = file->f_dentry->d_inode;
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
                return -EACCES;
            if (IS_APPEND(ino) && (file->f_mode & FMODE_WRITE))
                return -EACCES;
            if ((IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID) &&
                locks_mandatory_locked(ino))
                return -EAGAIN;
            break;
        case MAP_PRIVATE:
            break;
        default:
            return -EINVAL;
        }
        if (!(file->f_mode & FMODE_READ))
            return -EACCES;
    } else if ((flags & MAP_TYPE) != MAP_PRIVATE) {
        return -EINVAL; // anonymous memory is private only
    }

    if (flags & MAP_FIXED) {
        if (addr & ~PAGE_MASK)
            return -EINVAL;
    } else {
        addr = get_unmapped_area(addr, len);
        if (!addr)
            return -ENOMEM;
    }

    vm_area_struct* vma = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
    if (!vma)
        return -ENOMEM;
    memset(vma, 0, sizeof *vma);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
                    VM_MAYEXEC;
    if (flags & MAP_GROWSDOWN)
        vma->vm_flags |= VM_GROWSDOWN;
    if (flags & MAP_DENYWRITE)
        vma->vm_flags |= VM_DENYWRITE;
    if (flags & MAP_EXECUTABLE)
        vma->vm_flags |= VM_EXECUTABLE;
    if (file && (flags & MAP_TYPE) == MAP_SHARED) {
        vma->vm_flags |= VM_SHARED | VM_MAYSHARE;
        // Never writable through a file opened only for reading.
        if (!(file->f_mode & FMODE_WRITE))
            vma->vm_flags &= ~(unsigned long)(VM_MAYWRITE | VM_SHARED);
    }
    vma->vm_page_prot = protection_map[vma->vm_flags & 0xf];
    vma->vm_pgoff = pgoff;

    // A fixed mapping replaces what was there, even if it fails later.
    if (do_munmap(addr, len)) {
        kmem_cache_free(vm_area_cachep, vma);
        return -ENOMEM;
    }
    // Checked after the unmapping, so replaced pages no longer count in total_vm. The memory test
    // applies to private writable areas without MAP_NORESERVE, as writes there need pages of their
    // own.
    if (!as_limit_allows(mm, len) ||
        ((vma->vm_flags & (VM_SHARED | VM_WRITE)) == VM_WRITE && !(flags & MAP_NORESERVE) &&
         !vm_enough_memory(len >> PAGE_SHIFT))) {
        kmem_cache_free(vm_area_cachep, vma);
        return -ENOMEM;
    }

    if (file) {
        inode* ino = file->f_dentry->d_inode;
        if (vma->vm_flags & VM_DENYWRITE) {
            if (ino->i_writecount > 0) {
                kmem_cache_free(vm_area_cachep, vma);
                return -ETXTBSY;
            }
            // No writer may come in while the file's mmap runs.
            irq_guard g;
            ino->i_writecount--;
        }
        vma->vm_file = file;
        get_file(file);
        int err = file->f_op->mmap(file, vma);
        if (vma->vm_flags & VM_DENYWRITE) {
            irq_guard g;
            // The denial for the call ends here; insert_vm_struct takes the lasting one through
            // area_file_attach.
            ino->i_writecount++;
        }
        if (err) {
            // The file's mmap may have entered pages before it failed, so the range is zapped
            // before the area is freed.
            vma->vm_file = nullptr;
            fput(file);
            flush_cache_range(mm, vma->vm_start, vma->vm_end);
            zap_page_range(mm, vma->vm_start, vma->vm_end - vma->vm_start);
            flush_tlb_range(mm, vma->vm_start, vma->vm_end);
            kmem_cache_free(vm_area_cachep, vma);
            return err;
        }
    }
    // Flags and address are saved for use after merge_segments, and the address is read from the
    // area in case the file's mmap moved it.
    unsigned long vm_flags = vma->vm_flags;
    addr = vma->vm_start;
    insert_vm_struct(mm, vma);
    merge_segments(mm, vma->vm_start, vma->vm_end); // may free vma
    mm->total_vm += len >> PAGE_SHIFT;
    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += len >> PAGE_SHIFT;
        make_pages_present(addr, addr + len);
    }
    return (long)addr;
}

// Anonymous counterpart of do_mmap_pgoff for a fixed address, with read, write and execute rights.
// Returns addr or a negative error. What was mapped in the range is gone even when a later test
// fails, so sys_brk looks for overlaps first. addr must be page-aligned, or do_munmap refuses it.
long do_brk(unsigned long addr, unsigned long len)
{
    mm_struct* mm = current->mm;
    if (len > TASK_SIZE)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return (long)addr;
    if ((mm->def_flags & VM_LOCKED) && !lock_limit_allows(mm, len))
        return -EAGAIN;
    int err = do_munmap(addr, len);
    if (err)
        return err;
    if (!as_limit_allows(mm, len))
        return -ENOMEM;
    if (mm->map_count > MAX_MAP_COUNT)
        return -ENOMEM;
    if (!vm_enough_memory(len >> PAGE_SHIFT))
        return -ENOMEM;
    vm_area_struct* vma = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
    if (!vma)
        return -ENOMEM;
    memset(vma, 0, sizeof *vma);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = mm->def_flags | VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
    vma->vm_page_prot = protection_map[vma->vm_flags & 0xf];
    unsigned long vm_flags = vma->vm_flags;
    insert_vm_struct(mm, vma);
    merge_segments(mm, addr, addr + len);
    mm->total_vm += len >> PAGE_SHIFT;
    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += len >> PAGE_SHIFT;
        make_pages_present(addr, addr + len);
    }
    return (long)addr;
}

// ---- stacks ----

int expand_stack(vm_area_struct* vma, unsigned long address)
{
    address &= PAGE_MASK;
    // address must not lie above vm_start, or the unsigned difference wraps. Example: vm_start
    // 0xbfffe000 and address 0xbfffb123 give 0xbfffb000 and a grow of 3 pages.
    unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
    mm_struct* mm = vma->vm_mm;
    if (vma->vm_end - address > current->rlim[RLIMIT_STACK].rlim_cur ||
        ((mm->total_vm + grow) << PAGE_SHIFT) > current->rlim[RLIMIT_AS].rlim_cur)
        return -ENOMEM;
    // Moving vm_start leaves the tree valid, since its key is vm_end, and the list order too, as
    // long as no earlier area reaches above address. vm_pgoff drops by the same number of pages,
    // so old addresses keep their page offsets.
    vma->vm_start = address;
    vma->vm_pgoff -= grow;
    mm->total_vm += grow;
    if (vma->vm_flags & VM_LOCKED)
        mm->locked_vm += grow;
    return 0;
}

vm_area_struct* find_extend_vma(task_struct* tsk, unsigned long addr)
{
    addr &= PAGE_MASK;
    vm_area_struct* vma = find_vma(tsk->mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    // Here addr lies in the gap below vma, and no lower area ends above it, so growing down to it
    // overlaps nothing.
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return nullptr;
    unsigned long start = vma->vm_start;
    if (expand_stack(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED)
        make_pages_present(addr, start);
    return vma;
}

// ---- system calls ----

long sys_brk(long brk_arg)
{
    unsigned long brk = (unsigned long)brk_arg;
    mm_struct* mm = current->mm;
    if (!mm)
        return 0;
    down(&mm->mmap_sem);
    // Refusals go to out and return the unchanged break, so the caller learns of failure by
    // comparing. A request below end_code thus serves as a query.
    if (brk < mm->end_code || brk > TASK_SIZE)
        goto out;
    {
        unsigned long newbrk = PAGE_ALIGN(brk);
        unsigned long oldbrk = PAGE_ALIGN(mm->brk);
        // The break is kept to the byte, but areas go by pages: a move from 0x804a100 to 0x804a900
        // stays within one page and only stores the new value.
        if (oldbrk == newbrk)
            goto set_brk;
        if (brk <= mm->brk) {
            if (!do_munmap(newbrk, oldbrk - newbrk))
                goto set_brk;
            goto out;
        }
        unsigned long rlim = current->rlim[RLIMIT_DATA].rlim_cur;
        if (rlim < RLIM_INFINITY && brk - mm->start_data > rlim)
            goto out;
        // The heap keeps one free page below the next mapping.
        if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
            goto out;
        if (!vm_enough_memory(long((newbrk - oldbrk) >> PAGE_SHIFT)))
            goto out;
        if (do_brk(oldbrk, newbrk - oldbrk) != (long)oldbrk)
            goto out;
    }
set_brk:
    mm->brk = brk;
out:
    unsigned long result = mm->brk;
    up(&mm->mmap_sem);
    return (long)result;
}

long sys_munmap(long addr, long len)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return -EINVAL;
    down(&mm->mmap_sem);
    int ret = do_munmap((unsigned long)addr, (unsigned long)len);
    up(&mm->mmap_sem);
    return ret;
}

// Arguments 5 and 6 reach these from the user stack through the entry.
static long mmap_common(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                        unsigned long fd, unsigned long pgoff)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return -ENOMEM;
    filp* file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        // Held for the call: a sharer of the table may close it meanwhile.
        if (!current->files || !(file = fget((unsigned int)fd)))
            return -EBADF;
    }
    // These two flags are not taken from user programs: MAP_DENYWRITE would let any reader of a
    // file keep its writers out.
    flags &= ~(unsigned long)(MAP_EXECUTABLE | MAP_DENYWRITE);
    down(&mm->mmap_sem);
    long ret = do_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    up(&mm->mmap_sem);
    if (file)
        fput(file);
    return ret;
}

long sys_mmap(long addr, long len, long prot, long flags, long fd, long offset)
{
    return mmap_common(addr, len, prot, flags, fd, (unsigned long)offset >> PAGE_SHIFT);
}

long sys_mmap2(long addr, long len, long prot, long flags, long fd, long pgoff)
{
    return mmap_common(addr, len, prot, flags, fd, pgoff);
}

// ---- the life of an address space ----

mm_struct* mm_struct_alloc(void)
{
    mm_struct* mm = (mm_struct*)kmem_cache_alloc(mm_cachep, ALLOC_KERNEL);
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof *mm);
    // users counts those who use the areas, count the holders of the structure. All users together
    // own one count, which mm_struct_put drops after the last of them.
    mm->users = 1;
    mm->count = 1;
    init_MUTEX(&mm->mmap_sem);
    mm->pgd = pgd_alloc();
    if (!mm->pgd) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    return mm;
}

// Frees the page directory and the structure and nothing else; the areas must be gone, through
// exit_mmap, before this.
void mm_struct_free(mm_struct* mm)
{
    if (mm == &init_mm)
        __bug("fork", __LINE__);
    pgd_free(mm->pgd);
    kmem_cache_free(mm_cachep, mm);
}

void mm_struct_put(mm_struct* mm)
{
    unsigned long flags = local_irq_save();
    // Decrement and test go together with interrupts off, so that no interrupt comes between them.
    // exit_mmap runs afterwards with the earlier interrupt state restored, and the structure
    // outlives it while another count is held.
    bool last_user = --mm->users == 0;
    local_irq_restore(flags);
    if (!last_user)
        return;
    exit_mmap(mm);
    flags = local_irq_save();
    bool last_ref = --mm->count == 0;
    local_irq_restore(flags);
    if (last_ref)
        mm_struct_free(mm);
}

void mm_context_reset(mm_struct* mm)
{
    mm->context = 0;
}

// Fork: the layout and every area, with the page tables behind them. On
// failure the areas copied so far are in mm, for mm_struct_put to release.
int copy_address_space(mm_struct* mm, mm_struct* old)
{
    down(&old->mmap_sem);
    // Copies MM_LAYOUT_WORDS words from start_code on, so those fields must stay adjacent in
    // mm_struct and of unsigned long size.
    memcpy(&mm->start_code, &old->start_code, MM_LAYOUT_WORDS * sizeof(unsigned long));
    int retval = 0;
    vm_area_struct** pprev = &mm->mmap;
    for (vm_area_struct* mpnt = old->mmap; mpnt; mpnt = mpnt->vm_next) {
        vm_area_struct* tmp = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, ALLOC_KERNEL);
        if (!tmp) {
            retval = -ENOMEM;
            break;
        }
        *tmp = *mpnt;
        tmp->vm_flags &= ~(unsigned long)VM_LOCKED;
        tmp->vm_mm = mm;
        tmp->vm_next = nullptr;
        tmp->vm_next_share = nullptr;
        tmp->vm_pprev_share = nullptr;
        mm->map_count++;
        area_file_get(tmp);
        // The copy joins the sharers' list before it has any pages, so vmtruncate can find it as
        // soon as there is something to zap.
        area_file_attach(tmp);
        retval = copy_page_range(mm, old, tmp);
        if (!retval && tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        *pprev = tmp;
        // The area is linked even when copy_page_range failed, since exit_mmap finds through the
        // list what has to be released. Appending keeps the address order of the old list, so
        // insert_vm_struct isn't needed.
        pprev = &tmp->vm_next;
        if (retval)
            break;
    }
    if (mm->map_count >= AVL_MIN_MAP_COUNT)
        build_mmap_avl(mm);
    flush_tlb_mm(old); // its private pages became read-only
    up(&old->mmap_sem);
    return retval;
}

} // extern "C"
