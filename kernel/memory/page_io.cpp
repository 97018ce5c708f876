// Swap I/O: one page to or from its slot, on a swap partition as one
// 4096-byte block, in a swap file through the file's block map.
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/swap.h>

extern "C" {

int nr_async_pages;
int swap_io_limit = 32;

// Returns 1 once the I/O has been handed to brw_page, 0 if the entry has no location or the swap
// file has a hole; on 0 no I/O was started and the page is still locked, so the caller must unlock
// it.
int rw_swap_page_base(int rw, unsigned long entry, page* p, int wait)
{
    // With a limit of 32, a request that finds 32 pending still goes out asynchronously; one that
    // finds 33 waits.
    if (nr_async_pages > swap_io_limit)
        wait = 1;
    if (rw == READ) {
        page_clear_flag(p, PG_uptodate);
        kstat.pswpin++;
    } else {
        kstat.pswpout++;
    }
    unsigned long offset;
    kdev_t dev;
    inode* swapf;
    if (!swap_location(entry, &offset, &dev, &swapf))
        return 0;
    int blocks[PAGE_SIZE / 512];
    int block_size;
    if (dev) {
        blocks[0] = (int)offset;
        block_size = PAGE_SIZE;
    } else {
        int bits = swapf->i_sb->s_blocksize_bits;
        block_size = 1 << bits;
        int per_page = PAGE_SIZE >> bits;
        for (int i = 0; i < per_page; i++) {
            // With 1024-byte blocks, page slot 5 covers file blocks 20 to 23.
            blocks[i] = bmap(swapf, (int)(offset << (PAGE_SHIFT - bits)) + i);
            if (!blocks[i]) {
                printk("rw_swap_page: bad swap file\n");
                return 0;
            }
        }
        dev = swapf->i_dev;
    }
    // Flag and count are set before brw_page, since the I/O may finish before it returns.
    if (!wait) {
        page_set_flag(p, PG_decr_after);
        unsigned long f = local_irq_save();
        nr_async_pages++;
        local_irq_restore(f);
    }
    brw_page(rw, p, dev, blocks, block_size);
    if (wait) {
        wait_on_page(p);
        if (p->count == 0)
            printk(KERN_ERR "rw_swap_page: page unused while waiting!\n");
    }
    return 1;
}

void rw_swap_page(int rw, page* p, int wait)
{
    // The page's index serves as its swap entry, which holds only for swap cache pages.
    if (!page_locked(p) || !(p->flags & (1UL << PG_swap_cache)) || p->mapping != &swapper_space)
        BUG();
    if (!rw_swap_page_base(rw, p->index, p, wait))
        unlock_page(p);
}

void rw_swap_page_nolock(int rw, unsigned long entry, char* buf, int wait)
{
    page* p = virt_to_page(buf);
    // Outside the swap cache the index names no entry, so the caller passes one.
    if (!page_locked(p) || (p->flags & (1UL << PG_swap_cache)))
        BUG();
    if (!rw_swap_page_base(rw, entry, p, wait))
        unlock_page(p);
}

} // extern "C"
