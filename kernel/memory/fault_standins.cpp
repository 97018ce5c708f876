// STAND-INS for what the fault and page-table code needs of swap areas, the
// swap cache and the page cache: each keeps its final name and signature.
// There are no swap areas yet, so no page-table entry ever holds a swap
// entry and no page is ever in the swap cache; the paths that would need
// one are unreachable and say so. Nor can a file be mapped yet.
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/pgtable.h>
#include <tamro/swap.h>
#include <tamro/sysinfo.h>
#include <tamro/timex.h>

extern "C" {

unsigned long free_swap_pages;
int nr_async_pages;
int swap_io_limit = 32;

// Real: the swap totals of all areas for sysinfo. No areas, nothing to report.
void si_swapinfo(sysinfo* info)
{
    info->totalswap = 0;
    info->freeswap = 0;
}

// Real: checks the entry and raises the slot's count.
int swap_duplicate(unsigned long entry)
{
    if (entry)
        printk("Bad swap file entry %08lx\n", entry);
    return 0;
}

// Real: drops n references of the slot.
void swap_free(unsigned long entry, int n)
{
    if (entry)
        printk("swap_free: Trying to free nonexistent swap-page\n");
}

int swap_count(page* p)
{
    printk(KERN_ERR "swap_count: null entry!\n");
    return 0;
}

int swap_readahead_run(unsigned long entry, unsigned long* first)
{
    *first = 0;
    return 0;
}

page* lookup_swap_cache(unsigned long entry)
{
    return nullptr;
}

page* read_swap_cache_async(unsigned long entry, int wait)
{
    return nullptr;
}

// Unreachable: nothing is in the swap cache.
void remove_from_swap_cache_locked(page* p)
{
    BUG();
}

// Real: also lets the swap cache go of an unshared page; with no swap
// cache that is only the reference.
void release_page_and_swap(page* p)
{
    __free_page(p);
}

// Real: sets the inode's size, drops its page-cache pages beyond it and
// unmaps them from every area mapping the file, then the file system's
// truncate. Now: there is no page cache, so no area maps a file and no
// inode reaches here.
void vmtruncate(inode* inode, long long size) {}

} // extern "C"
