// Generic file read, write and mapping through the page cache, for file
// systems whose data lives there: read with the per-file read-ahead
// state, write a page at a time through prepare_write and commit_write,
// file mappings whose faults find or read the file's pages, and msync.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/fs.h>
#include <tamro/generic_file.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/timer.h>
#include "areas.h"

namespace {

// Moves file data between the page cache and its users: read and write buffers, mapped pages and,
// for sendfile, another file. Reads meet in do_generic_file_read, which finds or reads a page and
// hands it to an actor; the read_descriptor carries the remaining count and the result between
// them. Faults and madvise start reads through read_cluster and start_page_read, while changes
// made through shared mappings go back through filemap_sync and writepage. msync, madvise and
// mincore share range_call, which holds mmap_sem while an action runs on the areas of a range.
constexpr unsigned long MAX_READAHEAD = 31, MIN_READAHEAD = 3;
constexpr int CAP_FSETID_BIT = 4;

// The limit comes from the table of the device's major number, indexed by minor; an inode without
// a device, or a major without a table, gets MAX_READAHEAD.
unsigned long device_readahead(inode* ino)
{
    kdev_t dev = ino->i_dev;
    if (dev && max_readahead[MAJOR(dev)])
        return max_readahead[MAJOR(dev)][MINOR(dev)];
    return MAX_READAHEAD;
}

// Makes sure that a page is in the cache and, if it was not, starts its read without waiting for
// the end. Returns 0 also for a page already there, whether or not its data is valid. A page that
// is locked is waited for inside __find_get_page, so this can sleep even when it starts nothing.
int start_page_read(filp* file, unsigned long index)
{
    address_space* mapping = file->f_dentry->d_inode->i_mapping;
    if (!mapping->a_ops->readpage)
        return -EINVAL;
    page** bucket = page_hash(mapping, index);
    if (page* p = __find_get_page(mapping, index, bucket)) {
        put_page(p);
        return 0;
    }
    page* p = alloc_page(ALLOC_USER);
    if (!p)
        return -ENOMEM;
    // alloc_page may have slept while another process entered the page. In that case the other
    // process does the read, and ours is simply dropped.
    if (!add_to_page_cache_unique(p, mapping, index, bucket)) {
        int err = mapping->a_ops->readpage(file->f_dentry, p);
        put_page(p);
        return err;
    }
    put_page(p);
    return 0;
}

// The result is a power of two, which the masks that round to a cluster, here and in the callers,
// depend on.
unsigned long cluster_pages(void)
{
    return 1UL << readahead_order;
}

// Reads the whole aligned cluster around index, cut off at size, which counts pages. With 8-page
// clusters and size 14, index 13 asks for pages 8 to 13. If index lies beyond size it may read
// nothing and still return 0.
int read_cluster(filp* file, unsigned long index, unsigned long size)
{
    unsigned long pages = cluster_pages();
    index &= ~(pages - 1);
    for (unsigned long end = index + pages; index < end && index < size; index++) {
        int err = start_page_read(file, index);
        if (err < 0)
            return err;
    }
    return 0;
}

// Extends the read-ahead kept in the file. f_ra_end is the page after the last one asked for,
// f_ra_len the length of the latest group, f_ra_win that of the latest groups together, and
// f_ra_max the size allowed for the next group. A locked page means its read is still running, and
// a new group is started behind it; an unlocked page inside the latest group lets the next group
// be started early.
void file_readahead(bool justified, filp* file, inode* ino, page* p)
{
    unsigned long index = p->index;
    unsigned long end = (unsigned long)(ino->i_size >> PAGE_SHIFT);
    unsigned long ahead_limit = 0;
    unsigned long raend = file->f_ra_end;
    unsigned long limit = device_readahead(ino);
    bool async = false;

    if (page_locked(p)) {
        // Nothing is done while index still lies within the latest group, since its pages have
        // been asked for already. Otherwise a new group begins at index, and f_ra_len starts at 1
        // to count that page itself.
        if (!file->f_ra_len || index >= raend || index + file->f_ra_len < raend) {
            raend = index;
            if (index < end)
                ahead_limit = file->f_ra_max;
            file->f_ra_win = 0;
            file->f_ra_len = 1;
            if (!ahead_limit) {
                file->f_ra_end = index + 1;
                file->f_ra_win = 1;
            }
        }
    } else if (justified && file->f_ra_max && raend >= 1 && index <= raend && raend <= index + file->f_ra_len) {
        // One step back, because the loop below adds ahead starting at 1. With f_ra_end 4, raend
        // becomes 3 and the first page asked for is 4, so the groups join without a gap.
        raend -= 1;
        if (raend < end)
            ahead_limit = file->f_ra_max + 1;
        if (ahead_limit) {
            async = true;
            file->f_ra_win = file->f_ra_len;
            file->f_ra_len = 0;
        }
    }
    if (!ahead_limit)
        return;
    unsigned long ahead = 0;
    while (ahead < ahead_limit) {
        ahead++;
        // end is the size in whole pages, so a partly filled last page is not read ahead; it is
        // read when the reader gets to it.
        if (raend + ahead >= end)
            break;
        if (start_page_read(file, raend + ahead) < 0)
            break;
    }
    if (async)
        run_task_queue(&tq_disk);
    // For a first read of page 0 with f_ra_max 3, pages 1 to 3 are asked for: f_ra_len becomes 4,
    // f_ra_win 4 and f_ra_end 4, and f_ra_max doubles to 6 unless the device's limit is lower.
    file->f_ra_len += ahead;
    file->f_ra_win += file->f_ra_len;
    file->f_ra_end = raend + ahead + 1;
    file->f_ra_max *= 2;
    if (file->f_ra_max > limit)
        file->f_ra_max = limit;
}

} // namespace

// Reads from *ppos until the count is used up, the file ends, the actor takes nothing or an error
// occurs. The result is left in desc, and *ppos moves past the bytes the actor took, also when an
// error ends the loop.
void do_generic_file_read(filp* file, loff_t* ppos, read_descriptor* desc, read_actor actor)
{
    inode* ino = file->f_dentry->d_inode;
    address_space* mapping = ino->i_mapping;
    unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & ~PAGE_MASK);
    unsigned long limit = device_readahead(ino);
    page* spare = nullptr;
    if (!mapping->a_ops->readpage) {
        desc->error = -EINVAL; // no page cache behind this file
        return;
    }

    bool justified = true;
    // The read counts as sequential if index lies between f_ra_end - f_ra_win and f_ra_end. With
    // both at 11, pages 0 to 11 qualify, and page 12 clears the state and starts afresh.
    if (file->f_ra_end < index || index + file->f_ra_win < file->f_ra_end) {
        file->f_ra_end = file->f_ra_len = file->f_ra_max = file->f_ra_win = 0;
        justified = false;
    }
    // A read of at most half a page at the start of the file gets no read-ahead, as it may be no
    // more than a look at a header.
    if (!index && offset + desc->count <= PAGE_SIZE / 2) {
        file->f_ra_max = 0;
    } else {
        // The window must cover the request itself: offset 100 and count 8192 with 4096-byte pages
        // give 8292 / 4096 + 1 = 3 pages.
        unsigned long needed = (offset + desc->count) / PAGE_SIZE + 1;
        if (file->f_ra_max < needed)
            file->f_ra_max = needed;
        if (justified && file->f_ra_max < MIN_READAHEAD)
            file->f_ra_max = MIN_READAHEAD;
        if (file->f_ra_max > limit)
            file->f_ra_max = limit;
    }

    while (desc->count) {
        // Read again on each round, because the file's size may change while the loop sleeps.
        unsigned long end_index = (unsigned long)(ino->i_size >> PAGE_SHIFT);
        if (index > end_index)
            break;
        unsigned long nr = PAGE_SIZE;
        if (index == end_index) {
            // The last page counts just up to the file's end. A size of 5000 gives end_index 1 and
            // nr 904 with 4096-byte pages; a size of 8192 gives end_index 2 and nr 0, which stops
            // the loop.
            nr = (unsigned long)(ino->i_size & ~PAGE_MASK);
            if (nr <= offset)
                break;
        }
        page** bucket = page_hash(mapping, index);
        page* p = __find_get_page(mapping, index, bucket);
        bool must_read = false;
        if (p) {
            if (!page_uptodate(p)) {
                file_readahead(justified, file, ino, p);
                if (!page_uptodate(p)) {
                    lock_page(p);
                    // Another reader may have completed the page while we waited for the lock;
                    // without this test it would be read a second time.
                    if (page_uptodate(p))
                        unlock_page(p);
                    else
                        must_read = true;
                }
            }
        } else {
            if (!spare) {
                spare = alloc_page(ALLOC_USER);
                if (!spare) {
                    desc->error = -ENOMEM;
                    break;
                }
                continue; // the allocation may have slept
            }
            if (add_to_page_cache_unique(spare, mapping, index, bucket))
                continue;
            p = spare;
            spare = nullptr;
            must_read = true;
        }
        if (must_read) {
            // The page is locked at this point, on both ways here, and the end of the read unlocks
            // it; that is what wait_on_page below waits for.
            int err = mapping->a_ops->readpage(file->f_dentry, p);
            if (err) {
                desc->error = err;
                put_page(p);
                break;
            }
            if (!page_uptodate(p)) {
                // Called while our own page may still be locked for its read, so that the pages
                // behind it can be queued before we go to sleep.
                file_readahead(justified, file, ino, p);
                wait_on_page(p);
                if (!page_uptodate(p)) {
                    desc->error = -EIO;
                    put_page(p);
                    break;
                }
            }
        }
        int done = actor(desc, p, offset, nr - offset);
        // An actor that takes the rest of the page brings offset to PAGE_SIZE, which becomes index
        // + 1 and offset 0. A short but nonzero result goes round again from the new position.
        offset += done;
        index += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;
        put_page(p);
        if (!done || !desc->count)
            break;
    }
    *ppos = ((loff_t)index << PAGE_SHIFT) + offset;
    file->f_ra_flag = 1;
    if (spare)
        put_page(spare);
    update_atime(ino);
}

namespace {

// copy_to_user returns the bytes it could not copy, so size shrinks to what arrived. An error set
// here reaches the caller of generic_file_read just when nothing at all was copied.
int copy_to_user_actor(read_descriptor* desc, page* p, unsigned long offset, unsigned long size)
{
    unsigned long count = desc->count;
    if (size > count)
        size = count;
    unsigned long left = copy_to_user(desc->buf, (char*)page_address(p) + offset, size);
    if (left) {
        size -= left;
        desc->error = -EFAULT;
    }
    desc->count = count - size;
    desc->written += size;
    desc->buf += size;
    return (int)size;
}

// Hands a piece of a page to the output file kept in the descriptor's
// buffer slot; its write sees kernel memory.
int file_send_actor(read_descriptor* desc, page* p, unsigned long offset, unsigned long size)
{
    // buf holds a file pointer here and not an address, so unlike copy_to_user_actor this one must
    // not advance it.
    filp* out = (filp*)desc->buf;
    if (size > desc->count)
        size = desc->count;
    unsigned long saved = get_addr_limit();
    // The output's write checks its source as a user address. The limit is raised so that the
    // kernel address of the page passes, and must be put back before anything else uses user
    // pointers.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    ssize_t written = out->f_op->write(out, (char*)page_address(p) + offset, size, &out->f_pos);
    set_addr_limit(saved);
    if (written < 0) {
        desc->error = (int)written;
        // Returning 0 makes do_generic_file_read stop, and it keeps a negative value from raising
        // the remaining count.
        written = 0;
    }
    desc->count -= written;
    desc->written += written;
    return (int)written;
}

// Touches the user pages of a write's source (a piece spans two at most)
// before the page cache's page is locked: a source mapping that very page
// would fault on it and wait for ever on the writer's own lock. Whether
// both could be read: a piece that cannot be is refused before any block
// is allocated for it or any byte of the page is overwritten (a faulting
// copy fills the rest of its destination with zeros).
bool fault_in_source(const char* buf, unsigned long bytes)
{
    char c;
    // The first and last byte are enough for a piece no longer than a page: 200 bytes from page
    // offset 4000 touch bytes on both pages it spans. bytes must not be 0, or the second probe
    // would fall before buf.
    return !get_user(c, buf) && !get_user(c, buf + bytes - 1);
}

// ---- mapping ----

// A page truncated while a mapping still held it has left the file: there
// is nothing to write it to.
int write_mapped_page(filp* file, page* p)
{
    // The mapping must be tested under the page lock, since truncation takes the page out under
    // the same lock. writepage has to return with the page still locked, as it is unlocked here.
    lock_page(p);
    int err = p->mapping ? p->mapping->a_ops->writepage(file->f_dentry, p) : 0;
    unlock_page(p);
    return err;
}

page* filemap_nopage(vm_area_struct* area, unsigned long address, int private_write);
int filemap_sync(vm_area_struct* area, unsigned long address, unsigned long len, unsigned int flags);

// Without MS_INVALIDATE the entries stay in place: modified pages are written back and marked
// unmodified, and removing the entries is left to the caller.
void filemap_unmap(vm_area_struct* area, unsigned long start, unsigned long len)
{
    (void)filemap_sync(area, start, len, MS_ASYNC);
}

int filemap_swapout(vm_area_struct* area, page* p)
{
    int err = write_mapped_page(area->vm_file, p);
    wakeup_bdflush(0);
    return err;
}

// For mappings whose changes belong to the file: unmapping, msync and swapping out each write
// modified pages back.
vm_operations shared_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .unmap = filemap_unmap,
    .protect = nullptr,
    .sync = filemap_sync,
    .nopage = filemap_nopage,
    .wppage = nullptr,
    .swapout = filemap_swapout,
};

// Changes to a private mapping stay out of the file, so there is nothing to write back; with no
// sync operation, msync_area returns 0 for such an area.
vm_operations private_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .unmap = nullptr,
    .protect = nullptr,
    .sync = nullptr,
    .nopage = filemap_nopage,
    .wppage = nullptr,
    .swapout = nullptr,
};

void mapped_sequential_readahead(vm_area_struct* area, unsigned long pgoff, unsigned long size)
{
    unsigned long cluster = cluster_pages();
    // The device's limit rounded up to whole clusters: 31 pages with 8-page clusters give a window
    // of 32.
    unsigned long window = (device_readahead(area->vm_file->f_dentry->d_inode) + cluster - 1) & ~(cluster - 1);
    if (!area->vm_raend)
        area->vm_raend = area->vm_pgoff + window;
    // vm_raend is where the next window starts, and 0 means not yet set. In an area at file page 0
    // with a window of 32, the fault on page 16 reads pages 32 to 63 and moves vm_raend to 64; the
    // next trigger is page 48.
    if (pgoff + window / 2 != area->vm_raend)
        return;
    unsigned long start = area->vm_raend;
    unsigned long end = start + window;
    unsigned long area_end = area->vm_pgoff + ((area->vm_end - area->vm_start) >> PAGE_SHIFT);
    if (end > area_end)
        end = area_end;
    if (end >= start) {
        for (; start < end && start < size; start += cluster)
            if (read_cluster(area->vm_file, start, size) < 0)
                break;
        run_task_queue(&tq_disk);
    }
    area->vm_raend += window;
}

// Finds or reads the page behind a fault and returns it with a reference that passes to the
// caller. Null means that the page cannot be had, and (page*)-1 that memory ran out, so callers
// must tell the two apart.
page* filemap_nopage(vm_area_struct* area, unsigned long address, int private_write)
{
    filp* file = area->vm_file;
    inode* ino = file->f_dentry->d_inode;
    address_space* mapping = ino->i_mapping;
    unsigned long size = (unsigned long)((ino->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long pgoff = ((address - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
    // A process that touches its own mapping beyond the file's last page gets null. The test is
    // left out when the area belongs to another address space than the current one.
    if (pgoff >= size && area->vm_mm == current->mm)
        return nullptr;

    for (;;) {
        page** bucket = page_hash(mapping, pgoff);
        page* p = __find_get_page(mapping, pgoff, bucket);
        if (!p) {
            // Beyond the file's end read_cluster could return 0 without entering the page, and the
            // loop would not end; start_page_read handles the wanted page itself. VM_RAND_READ
            // also asks for the single page, as its neighbours are unlikely to be used.
            int err = pgoff < size && !(area->vm_flags & VM_RAND_READ) ? read_cluster(file, pgoff, size)
                                                                         : start_page_read(file, pgoff);
            if (err >= 0)
                continue;
            return err == -ENOMEM ? (page*)-1 : nullptr;
        }
        if (!page_uptodate(p)) {
            bool ok = false;
            // A page whose read failed gets a second try, with the old error flag cleared first.
            // The lock is taken for both tries because readpage needs the page locked.
            for (int attempt = 0; attempt < 2 && !ok; attempt++) {
                lock_page(p);
                if (page_uptodate(p)) {
                    unlock_page(p);
                    ok = true;
                    break;
                }
                if (attempt)
                    page_clear_flag(p, PG_error);
                if (!mapping->a_ops->readpage(file->f_dentry, p)) {
                    wait_on_page(p);
                    ok = page_uptodate(p);
                }
            }
            if (!ok) {
                put_page(p);
                return nullptr;
            }
        }
        if (area->vm_flags & VM_SEQ_READ)
            mapped_sequential_readahead(area, pgoff, size);
        // A write to a private mapping gets its own copy at once, which spares a second fault to
        // copy the page and keeps the write out of the page cache.
        if (private_write) {
            page* copy = alloc_page(ALLOC_USER);
            if (copy) {
                copy_page(page_address(copy), page_address(p));
                flush_page_to_ram(copy);
            }
            put_page(p);
            return copy ? copy : (page*)-1;
        }
        flush_page_to_ram(p);
        return p;
    }
}

// One page-table entry of filemap_sync; the write-back result.
int sync_pte(unsigned long* ptep, vm_area_struct* area, unsigned long address, unsigned int flags)
{
    unsigned long pte = *ptep;
    page* p;
    // Without MS_INVALIDATE the entry survives and just loses its modified state. It is cleared
    // before the write starts, so that a store made during the write marks the page again and is
    // not lost.
    if (!(flags & MS_INVALIDATE)) {
        if (!pte_present(pte) || !(pte & PTE_MODIFIED))
            return 0;
        p = pte_page(pte);
        flush_page_to_ram(p);
        flush_cache_page(area, address);
        *ptep = pte & ~(unsigned long)(PTE_MODIFIED | PTE_DIRTY);
        flush_tlb_page(area, address);
        // The entry keeps its own reference, so the write needs another. In the other branch the
        // entry is gone, and its reference is the one dropped at the end.
        get_page(p);
    } else {
        if (pte_none(pte))
            return 0;
        flush_cache_page(area, address);
        *ptep = 0;
        flush_tlb_page(area, address);
        if (!pte_present(pte)) {
            swap_free(pte, 1);
            return 0;
        }
        p = pte_page(pte);
        // MS_INVALIDATE alone drops the mapping without writing. Together with MS_SYNC or
        // MS_ASYNC, a modified page goes on to be written first.
        if (!(pte & PTE_MODIFIED) || flags == MS_INVALIDATE) {
            put_page(p);
            return 0;
        }
    }
    unsigned long pgoff = ((address - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
    if (p->index != pgoff)
        printk("weirdness: pgoff=%lu index=%lu address=%lu vm_start=%lu vm_pgoff=%lu\n", pgoff, p->index, address,
               area->vm_start, area->vm_pgoff);
    int err = write_mapped_page(area->vm_file, p);
    put_page(p);
    return err;
}

int filemap_sync(vm_area_struct* area, unsigned long address, unsigned long len, unsigned int flags)
{
    unsigned long end = address + len;
    mm_struct* mm = area->vm_mm;
    flush_cache_range(mm, address, end);
    if (address >= end)
        BUG();
    int error = 0;
    for (unsigned long a = address; a < end;) {
        unsigned long* pmd = pgd_entry(mm->pgd, a);
        // The end of the span that this directory entry covers. With 4 MB spans, 0x003ff000 to
        // 0x00402000 is walked as one piece up to 0x00400000 and one up to the end. In the topmost
        // span the sum wraps to 0, and end is used instead.
        unsigned long next = (a + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        if (pmd_none(*pmd)) {
            a = next;
            continue;
        }
        if (pmd_bad(*pmd)) {
            area_bad_pmd("filemap.c", __LINE__, pmd);
            a = next;
            continue;
        }
        // One failed page does not stop the walk: the results are ORed together, so a failure
        // stays visible in the total.
        for (; a < next; a += PAGE_SIZE)
            error |= sync_pte(pte_offset(pmd, a), area, a, flags);
    }
    flush_tlb_range(mm, address, end);
    return error;
}

} // namespace

extern "C" {

ssize_t generic_file_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    if (!access_ok(buf, count))
        return -EFAULT;
    if (!count)
        return 0;
    read_descriptor desc = {0, count, buf, 0};
    do_generic_file_read(file, ppos, &desc, copy_to_user_actor);
    // Bytes already copied win over an error, which is returned just when nothing was read; at the
    // end of the file both are 0.
    return desc.written ? (ssize_t)desc.written : desc.error;
}

ssize_t generic_file_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    address_space* mapping = ino->i_mapping;
    task_struct* t = current;
    if (!mapping->a_ops->prepare_write || !mapping->a_ops->commit_write)
        return -EINVAL;
    // Held until the end, so writers to one file take turns, and the size used for O_APPEND below
    // cannot be moved by another writer here.
    down(&ino->i_sem);
    loff_t pos = *ppos;
    ssize_t written = 0;
    int status = 0;
    bool beyond_end = false;
    unsigned long limit = t->rlim[RLIMIT_FSIZE].rlim_cur;
    if (pos < 0) {
        status = -EINVAL;
        goto out;
    }
    // An error left over from earlier is handed to this write and cleared, so it is reported once
    // and nothing is written.
    if (file->f_error) {
        status = file->f_error;
        file->f_error = 0;
        goto out;
    }
    if (file->f_flags & O_APPEND)
        pos = ino->i_size;
    if (limit != RLIM_INFINITY) {
        if (pos >= (loff_t)limit) {
            send_sig(SIGXFSZ, t, 0);
            status = -EFBIG;
            goto out;
        }
        // A write that crosses the limit is cut short: limit 10000, position 9000 and count 2000
        // leave 1000 bytes to write, with the signal sent as well.
        if ((loff_t)count > (loff_t)limit - pos) {
            send_sig(SIGXFSZ, t, 0);
            count = (size_t)(limit - pos);
        }
    }
    if (!count) {
        *ppos = pos;
        goto out;
    }
    if (!(t->cap_effective & (1U << CAP_FSETID_BIT))) {
        // Changing a file's contents takes away its setuid bit unless the writer has the
        // capability. The setgid bit goes along just with group execute, since without that it
        // marks mandatory locking instead.
        unsigned int kill = S_ISUID;
        if (ino->i_mode & S_IXGRP)
            kill |= S_ISGID;
        if (ino->i_mode & kill) {
            ino->i_mode &= ~kill;
            mark_inode_dirty(ino);
        }
    }
    ino->i_ctime = ino->i_mtime = xtime.tv_sec;
    mark_inode_dirty(ino);

    while (count) {
        unsigned long offset = (unsigned long)(pos & ~PAGE_MASK);
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        // One page at a time: position 5000 and count 6000 with 4096-byte pages give 3192 bytes at
        // offset 904 of page 1, then 2808 at the start of page 2.
        unsigned long bytes = PAGE_SIZE - offset < count ? PAGE_SIZE - offset : count;
        if (!fault_in_source(buf, bytes)) {
            status = -EFAULT;
            break;
        }
        page* p = grab_cache_page(mapping, index);
        if (!p) {
            status = -ENOMEM;
            break;
        }
        status = mapping->a_ops->prepare_write(file, p, offset, offset + bytes);
        // Compared before commit_write runs, because that may raise i_size and hide that the piece
        // reached past the old end.
        beyond_end = pos + (loff_t)bytes > ino->i_size;
        if (status)
            block_zero_new_buffers(p, offset, offset + bytes); // what it allocated before failing
        if (!status) {
            // __copy_from_user does not check the range itself, so access_ok comes first; a
            // refused range counts as wholly uncopied and takes the same path as a fault.
            unsigned long left = access_ok(buf, bytes)
                                     ? __copy_from_user((char*)page_address(p) + offset, buf, bytes)
                                     : bytes;
            flush_page_to_ram(p);
            if (left) {
                block_zero_new_buffers(p, offset, offset + bytes);
                // After a broken copy the page no longer counts as valid, so a later reader reads
                // it again.
                page_clear_flag(p, PG_uptodate);
                status = -EFAULT;
            } else {
                // A result of 0 means that the whole piece was committed, a positive one is taken
                // as the bytes committed, and a negative one ends the loop after the page is
                // released.
                status = mapping->a_ops->commit_write(file, p, offset, offset + bytes);
                if (!status)
                    status = (int)bytes;
                if (status >= 0) {
                    written += status;
                    count -= status;
                    pos += status;
                    buf += status;
                }
            }
        }
        unlock_page(p);
        put_page(p);
        if (status < 0)
            break;
    }
    *ppos = pos;
    // A piece that failed past the end may have left blocks there that no
    // size covers: give them back.
    if (status < 0 && beyond_end)
        vmtruncate(ino, ino->i_size);
out:
    up(&ino->i_sem);
    // After a partial write the caller gets the count, and the status that ended it is not
    // returned.
    return written ? written : status;
}

int generic_file_mmap(filp* file, vm_area_struct* area)
{
    inode* ino = file->f_dentry->d_inode;
    vm_operations* ops = &private_file_vm_ops;
    // Write-back is needed just where a shared mapping is or may become writable. A shared mapping
    // that can never be written takes the private table, and so works on file systems without
    // writepage.
    if ((area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) {
        ops = &shared_file_vm_ops;
        if (!ino->i_mapping->a_ops->writepage)
            return -EINVAL;
    }
    if (!ino->i_sb || !S_ISREG(ino->i_mode))
        return -EACCES;
    if (!ino->i_mapping->a_ops->readpage)
        return -ENOEXEC;
    update_atime(ino);
    area->vm_ops = ops;
    return 0;
}

long sys_sendfile(long out_fd, long in_fd, long offset_ptr, long count)
{
    // ret is set ahead of each group of tests, so the jumps need not set it. put_out falls through
    // to put_in, and a jump to put_out is valid only once out has been taken.
    long ret = -EBADF;
    filp* in = fget((unsigned)in_fd);
    if (!in)
        return ret;
    filp* out = nullptr;
    if (!(in->f_mode & FMODE_READ))
        goto put_in;
    {
        inode* in_ino = in->f_dentry->d_inode;
        ret = -EINVAL;
        if (!in_ino || !in_ino->i_mapping->a_ops || !in_ino->i_mapping->a_ops->readpage)
            goto put_in;
        ret = locks_verify_area(FLOCK_VERIFY_READ, in_ino, in, in->f_pos, (size_t)count);
        if (ret)
            goto put_in;
        ret = -EBADF;
        out = fget((unsigned)out_fd);
        if (!out)
            goto put_in;
        if (!(out->f_mode & FMODE_WRITE))
            goto put_out;
        ret = -EINVAL;
        if (!out->f_op || !out->f_op->write || !out->f_dentry->d_inode)
            goto put_out;
        ret = locks_verify_area(FLOCK_VERIFY_WRITE, out->f_dentry->d_inode, out, out->f_pos, (size_t)count);
        if (ret)
            goto put_out;
        ret = 0;
        if (!count)
            goto put_out;
        loff_t pos = in->f_pos;
        loff_t* ppos = &in->f_pos;
        // With an offset given, the read works on a copy and leaves the input file's own position
        // alone; the new position goes back to the caller's variable. Without one, in->f_pos
        // itself moves.
        if (offset_ptr) {
            long off;
            if (get_user(off, (long*)offset_ptr)) {
                ret = -EFAULT;
                goto put_out;
            }
            pos = off;
            ppos = &pos;
        }
        // The output file travels in the buffer slot, where file_send_actor picks it up.
        read_descriptor desc = {0, (size_t)count, (char*)out, 0};
        do_generic_file_read(in, ppos, &desc, file_send_actor);
        ret = desc.written ? (long)desc.written : desc.error;
        if (offset_ptr)
            (void)put_user((long)pos, (long*)offset_ptr);
    }
put_out:
    fput(out);
put_in:
    fput(in);
    return ret;
}

// msync, madvise and mincore: one walk over the areas of a range.
static long range_call(unsigned long start, unsigned long len, long hole_error,
                       long (*action)(vm_area_struct* area, unsigned long start, unsigned long end, long arg), long arg)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    // A length within a page of 4 GB rounds up to 0: no range, not an empty one.
    unsigned long rounded = (len + PAGE_SIZE - 1) & PAGE_MASK;
    if (len && !rounded)
        return -EINVAL;
    len = rounded;
    unsigned long end = start + len;
    // An end that wraps past the top of the address space is refused; otherwise the walk would
    // compare against an end below its start.
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    long error = 0;
    vm_area_struct* area = find_vma(mm, start);
    for (;;) {
        if (!area) {
            error = hole_error;
            break;
        }
        // A hole does not stop the walk: the error is kept, the areas behind it are still handled,
        // and the caller hears of the hole at the end. An error from an action does stop it and
        // replaces the hole's.
        if (start < area->vm_start) {
            error = hole_error;
            start = area->vm_start;
            if (start >= end)
                break;
        }
        unsigned long stop = end < area->vm_end ? end : area->vm_end;
        long r = action(area, start, stop, arg);
        if (r) {
            error = r;
            break;
        }
        if (stop >= end)
            break;
        // The action may have split the area: look again from where it ended.
        start = stop;
        area = find_vma(mm, start);
    }
    up(&mm->mmap_sem);
    return error;
}

static long msync_area(vm_area_struct* area, unsigned long start, unsigned long end, long flags)
{
    if (!area->vm_file || !area->vm_ops || !area->vm_ops->sync)
        return 0;
    int err = area->vm_ops->sync(area, start, end - start, (unsigned)flags);
    // file_fsync comes after the pages have gone through writepage, so that it also covers what
    // they queued. With MS_ASYNC the writes are started and not waited for here.
    if (!err && (flags & MS_SYNC))
        err = file_fsync(area->vm_file, area->vm_file->f_dentry);
    return err;
}

long sys_msync(long start, long len, long flags)
{
    if (flags & ~(long)(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    // msync reports a hole as -EFAULT, while madvise and mincore use -ENOMEM; that is why
    // range_call takes the code as an argument.
    return range_call((unsigned long)start, (unsigned long)len, -EFAULT, msync_area, flags);
}

static long madvise_area(vm_area_struct* area, unsigned long start, unsigned long end, long advice)
{
    mm_struct* mm = area->vm_mm;
    switch (advice) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL: {
        if (mm->map_count > MAX_MAP_COUNT)
            return -ENOMEM;
        // Both hints are cleared first, so at most one is set afterwards and MADV_NORMAL leaves
        // neither.
        unsigned long flags = area->vm_flags & ~(unsigned long)(VM_SEQ_READ | VM_RAND_READ);
        if (advice == MADV_RANDOM)
            flags |= VM_RAND_READ;
        else if (advice == MADV_SEQUENTIAL)
            flags |= VM_SEQ_READ;
        if (!area_set_flags(area, start, end, flags, false))
            return -EAGAIN;
        // Setting the flags may have split the area, so it is looked up again. A vm_raend of 0
        // makes mapped_sequential_readahead work out its window anew.
        if (vm_area_struct* changed = find_vma(mm, start))
            changed->vm_raend = 0;
        return 0;
    }
    case MADV_WILLNEED: {
        // Only a mapping of the page cache has pages to read ahead: a
        // device's mapping (the zero device) has a file but no readpage.
        filp* file = area->vm_file;
        if (!file || !file->f_dentry->d_inode->i_mapping->a_ops->readpage)
            return -EBADF;
        // File pages, not addresses: in an area that maps the file from page 10, a start two pages
        // into the area gives first 12.
        unsigned long first = ((start - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
        unsigned long last = ((end - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
        if ((mm->rss + (last - first)) << PAGE_SHIFT > current->rlim[RLIMIT_RSS].rlim_cur)
            return -EIO;
        inode* ino = file->f_dentry->d_inode;
        unsigned long size = (unsigned long)((ino->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // Stays -EIO if the loops do not run at all, as for a range wholly beyond the end of the
        // file.
        long result = -EIO;
        if (!(area->vm_flags & VM_RAND_READ)) {
            unsigned long cluster = cluster_pages();
            // Rounded outwards to whole clusters: first 13 and last 18 with 8-page clusters start
            // reads at 8 and 16, as long as these lie within the file.
            for (unsigned long i = first & ~(cluster - 1); i < ((last + cluster - 1) & ~(cluster - 1)) && i < size;
                 i += cluster) {
                result = read_cluster(file, i, size);
                if (result < 0)
                    break;
            }
        } else {
            for (unsigned long i = first; i < last && i < size; i++) {
                result = start_page_read(file, i);
                if (result < 0)
                    break;
            }
        }
        run_task_queue(&tq_disk);
        return result;
    }
    case MADV_DONTNEED:
        // Locked areas promise that their pages stay in memory, so dropping them is refused.
        if (area->vm_flags & VM_LOCKED)
            return -EINVAL;
        flush_cache_range(mm, start, end);
        zap_page_range(mm, start, end - start);
        flush_tlb_range(mm, start, end);
        return 0;
    default:
        return -EINVAL;
    }
}

long sys_madvise(long start, long len, long advice)
{
    return range_call((unsigned long)start, (unsigned long)len, -ENOMEM, madvise_area, advice);
}

// The residency bytes of one stretch of at most PAGE_SIZE pages are
// gathered into a kernel page under mmap_sem and copied out after it is
// released: a fault on the user's vector takes mmap_sem itself.
struct mincore_state {
    unsigned char* buf;  // one byte per page of the stretch
    unsigned long first; // the stretch's first address
};

static long mincore_area(vm_area_struct* area, unsigned long start, unsigned long end, long arg)
{
    auto* st = (mincore_state*)arg;
    if (!area->vm_file)
        return -ENOMEM;
    address_space* mapping = &area->vm_file->f_dentry->d_inode->i_data;
    unsigned long index = ((start - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
    // The area may begin in the middle of the stretch: if it starts three pages after first, its
    // bytes begin at buf + 3.
    unsigned char* out = st->buf + ((start - st->first) >> PAGE_SHIFT);
    for (unsigned long i = 0, n = (end - start) >> PAGE_SHIFT; i < n; i++) {
        page* p = find_get_page(mapping, index + i);
        // Tells whether the page cache holds valid data for the page, not whether this process has
        // the page mapped.
        out[i] = p && page_uptodate(p);
        if (p) {
            page_set_flag(p, PG_referenced);
            put_page(p);
        }
    }
    return 0;
}

long sys_mincore(long start, long len, long vec)
{
    unsigned long addr = (unsigned long)start;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    unsigned long pages = ((unsigned long)len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (len && !(((unsigned long)len + PAGE_SIZE - 1) & PAGE_MASK))
        return -EINVAL;
    if (addr + (pages << PAGE_SHIFT) < addr)
        return -EINVAL;
    unsigned char* buf = (unsigned char*)__get_free_page(ALLOC_KERNEL);
    if (!buf)
        return -EAGAIN;
    long err = 0;
    unsigned char* out = (unsigned char*)vec;
    while (pages && !err) {
        // One kernel page holds the bytes for PAGE_SIZE pages, so with 4096-byte pages a range of
        // 5000 pages is done as 4096 and then 904.
        unsigned long n = pages < PAGE_SIZE ? pages : PAGE_SIZE;
        // range_call passes over holes without calling the action, so their bytes must be 0
        // beforehand and not hold the previous stretch's answers.
        memset(buf, 0, n);
        mincore_state st = {buf, addr};
        err = range_call(addr, n << PAGE_SHIFT, -ENOMEM, mincore_area, (long)&st);
        // Copied out even if the walk returned an error, so the caller sees what was gathered for
        // this stretch; the error then ends the loop.
        if (copy_to_user(out, buf, n))
            err = -EFAULT;
        out += n;
        addr += n << PAGE_SHIFT;
        pages -= n;
    }
    free_page((unsigned long)buf);
    return err;
}

// Read-only files of the page cache: reads and mappings, nothing else.
file_operations generic_ro_fops = {.read = generic_file_read, .mmap = generic_file_mmap};

} // extern "C"
