// TEST IMAGE ONLY: the contents of testfs regular files. Each file's data
// is a table of pages, one per 4 KB block, kept in the inode's private
// part: the file system's "disk". A block never written is a hole and
// reads as zeros. Reads, writes and mappings go through the page cache
// (the generic file operations); the cache's pages are filled from the
// blocks and written back into them.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <testfs.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/open.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// Gives regular files a backing store and the hooks through which the page cache moves pages to
// and from it. The table behind data() grows as block() is asked for higher indexes, while reads
// go through block_or_null(), which allocates nothing, so holes stay holes. A buffered write first
// has tfs_prepare_write make the cached page valid, then tfs_commit_write move i_size and copy the
// written range into the block. Truncation works from an i_size already set, and testfs_free_data
// builds on that to drop everything.
constexpr unsigned long MAX_BLOCKS = 2048; // 8 MB per file

struct file_data {
    page** blocks;
    unsigned long nblocks; // entries of blocks
};
static_assert(sizeof(file_data) <= INODE_PRIVATE_BYTES);

file_data& data(inode* ino)
{
    return *reinterpret_cast<file_data*>(ino->u.bytes);
}

// The block at index, created (zeroed) when absent; null without memory.
page* block(inode* ino, unsigned long index)
{
    file_data& d = data(ino);
    if (index >= MAX_BLOCKS)
        return nullptr;
    if (index >= d.nblocks) {
        // Capacity doubles from 4 until index fits: index 9 takes it through 8 to 16. With index
        // below 2048, it stops at 2048 entries at most.
        unsigned long n = d.nblocks ? d.nblocks : 4;
        while (n <= index)
            n *= 2;
        auto** table = (page**)kmalloc(n * sizeof(page*), ALLOC_KERNEL);
        if (!table)
            return nullptr;
        memset(table, 0, n * sizeof(page*));
        if (d.blocks) {
            memcpy(table, d.blocks, d.nblocks * sizeof(page*));
            kfree(d.blocks);
        }
        d.blocks = table;
        d.nblocks = n;
    }
    if (!d.blocks[index]) {
        page* p = alloc_page(ALLOC_KERNEL);
        if (!p)
            return nullptr;
        memset(page_address(p), 0, PAGE_SIZE);
        d.blocks[index] = p;
        // i_blocks counts 512-byte units, so a 4 KB block adds 8; tfs_truncate takes the same
        // amount off.
        ino->i_blocks += PAGE_SIZE / 512;
    }
    return d.blocks[index];
}

const void* block_or_null(inode* ino, unsigned long index)
{
    file_data& d = data(ino);
    return index < d.nblocks && d.blocks[index] ? page_address(d.blocks[index]) : nullptr;
}

void fill_page(inode* ino, page* p)
{
    const void* src = block_or_null(ino, p->index);
    if (src)
        memcpy(page_address(p), src, PAGE_SIZE);
    else
        memset(page_address(p), 0, PAGE_SIZE);
    flush_page_to_ram(p);
}

// The blocks hold nothing beyond the file's end.
void store_page(inode* ino, page* p, unsigned long from, unsigned long to, page* b)
{
    loff_t base = (loff_t)p->index << PAGE_SHIFT;
    // Clips the range to the file's end: with i_size 5000, page 1 has base 4096, so a to of 4096
    // becomes 904.
    if (base + to > ino->i_size)
        to = ino->i_size > base ? (unsigned long)(ino->i_size - base) : 0;
    if (from < to)
        memcpy((char*)page_address(b) + from, (char*)page_address(p) + from, to - from);
}

int tfs_readpage(dentry* d, page* p)
{
    fill_page(d->d_inode, p);
    page_set_flag(p, PG_uptodate);
    unlock_page(p);
    return 0;
}

int tfs_writepage(dentry* d, page* p)
{
    inode* ino = d->d_inode;
    // A page wholly past the end has nothing to keep, and asking block() for it would allocate a
    // block for no data.
    if ((loff_t)p->index << PAGE_SHIFT >= ino->i_size)
        return 0;
    page* b = block(ino, p->index);
    if (!b)
        return -ENOSPC;
    store_page(ino, p, 0, PAGE_SIZE, b);
    return 0;
}

int tfs_prepare_write(filp* file, page* p, unsigned from, unsigned to)
{
    // The caller may overwrite only part of the page, so the rest must hold the file's data before
    // PG_uptodate is set.
    if (!page_uptodate(p)) {
        fill_page(file->f_dentry->d_inode, p);
        page_set_flag(p, PG_uptodate);
    }
    return 0;
}

int tfs_commit_write(filp* file, page* p, unsigned from, unsigned to)
{
    inode* ino = file->f_dentry->d_inode;
    page* b = block(ino, p->index);
    // block() returns null both past the size limit and without memory; the index tells which.
    // i_size has not changed yet at this point.
    if (!b)
        return p->index >= MAX_BLOCKS ? -EFBIG : -ENOSPC;
    loff_t end = ((loff_t)p->index << PAGE_SHIFT) + to;
    // Must come before store_page, which clips to i_size and would otherwise drop the bytes an
    // append adds.
    if (end > ino->i_size)
        ino->i_size = end;
    store_page(ino, p, from, to, b);
    return 0;
}

void tfs_truncate(inode* ino)
{
    file_data& d = data(ino);
    // Blocks still needed, rounded up: size 5000 keeps 2, size 0 keeps none.
    unsigned long keep = (unsigned long)((ino->i_size + PAGE_SIZE - 1) / PAGE_SIZE);
    for (unsigned long i = keep; i < d.nblocks; i++) {
        if (d.blocks[i]) {
            __free_page(d.blocks[i]);
            d.blocks[i] = nullptr;
            ino->i_blocks -= PAGE_SIZE / 512;
        }
    }
    // Clears the rest of the last kept block, so that a file extended later reads zeros there. For
    // size 5000, block 1 is cleared from byte 904.
    if (unsigned long tail = (unsigned long)(ino->i_size % PAGE_SIZE))
        if (keep && keep - 1 < d.nblocks && d.blocks[keep - 1])
            memset((char*)page_address(d.blocks[keep - 1]) + tail, 0, PAGE_SIZE - tail);
}

} // namespace

extern "C" {

inode_operations testfs_file_iops = {.truncate = tfs_truncate};
address_space_operations testfs_file_aops = {
    .writepage = tfs_writepage,
    .readpage = tfs_readpage,
    .prepare_write = tfs_prepare_write,
    .commit_write = tfs_commit_write,
    .bmap = nullptr,
};

void testfs_free_data(inode* ino)
{
    // With size 0 the truncation frees every block, leaving only the table itself to free.
    ino->i_size = 0;
    tfs_truncate(ino);
    file_data& d = data(ino);
    kfree(d.blocks);
    d.blocks = nullptr;
    d.nblocks = 0;
}

void testfs_read_store(inode* ino, loff_t offset, void* buf, unsigned long len)
{
    const char* b = (const char*)block_or_null(ino, (unsigned long)(offset >> PAGE_SHIFT));
    unsigned long in_page = (unsigned long)(offset & ~PAGE_MASK);
    if (b)
        memcpy(buf, b + in_page, len);
    else
        memset(buf, 0, len);
}

int testfs_write_file(const char* path, const void* bytes, unsigned long len, int mode)
{
    filp* f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    unsigned long saved = get_addr_limit();
    // The bytes are in kernel memory, which the write's user-copy checks refuse under the ordinary
    // limit; the saved limit goes back right after the call.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    loff_t pos = 0;
    ssize_t n = f->f_op->write(f, (const char*)bytes, len, &pos);
    set_addr_limit(saved);
    filp_close(f, nullptr);
    return n == (ssize_t)len ? 0 : n < 0 ? (int)n : -ENOSPC;
}

} // extern "C"
