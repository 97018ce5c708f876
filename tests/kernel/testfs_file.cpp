// TEST IMAGE ONLY: the contents of testfs regular files. Each file's data
// is a table of pages, one per 4 KB block, kept in the inode's private
// part; a block never written is a hole and reads as zeros. Mappings are
// private: a fault gets its own copy of the block.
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
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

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
        ino->i_blocks += PAGE_SIZE / 512;
    }
    return d.blocks[index];
}

const void* block_or_null(inode* ino, unsigned long index)
{
    file_data& d = data(ino);
    return index < d.nblocks && d.blocks[index] ? page_address(d.blocks[index]) : nullptr;
}

} // namespace

extern "C" ssize_t testfs_file_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= ino->i_size)
        return 0;
    if ((loff_t)count > ino->i_size - pos)
        count = (size_t)(ino->i_size - pos);
    size_t done = 0;
    while (done < count) {
        unsigned long offset = (unsigned long)(pos % PAGE_SIZE);
        size_t n = PAGE_SIZE - offset < count - done ? PAGE_SIZE - offset : count - done;
        const char* src = (const char*)block_or_null(ino, (unsigned long)(pos / PAGE_SIZE));
        unsigned long left = src ? copy_to_user(buf + done, src + offset, n) : clear_user(buf + done, n);
        done += n - left;
        pos += n - left;
        if (left)
            break;
    }
    *ppos = pos;
    if (!done && count)
        return -EFAULT;
    ino->i_atime = xtime.tv_sec;
    return (ssize_t)done;
}

extern "C" ssize_t testfs_file_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    down(&ino->i_sem);
    loff_t pos = (file->f_flags & O_APPEND) ? ino->i_size : *ppos;
    ssize_t result = 0;
    if (pos < 0) {
        result = -EINVAL;
    } else {
        size_t done = 0;
        while (done < count) {
            unsigned long offset = (unsigned long)(pos % PAGE_SIZE);
            size_t n = PAGE_SIZE - offset < count - done ? PAGE_SIZE - offset : count - done;
            page* p = block(ino, (unsigned long)(pos / PAGE_SIZE));
            if (!p) {
                result = pos / PAGE_SIZE >= (loff_t)MAX_BLOCKS ? -EFBIG : -ENOSPC;
                break;
            }
            unsigned long left = copy_from_user((char*)page_address(p) + offset, buf + done, n);
            done += n - left;
            pos += n - left;
            if (pos > ino->i_size)
                ino->i_size = pos;
            if (left) {
                result = -EFAULT;
                break;
            }
        }
        if (done)
            result = (ssize_t)done;
        *ppos = pos;
        ino->i_mtime = ino->i_ctime = xtime.tv_sec;
        mark_inode_dirty(ino);
    }
    up(&ino->i_sem);
    return result;
}

namespace {

page* tfs_nopage(vm_area_struct* area, unsigned long address, int write_access)
{
    inode* ino = area->vm_file->f_dentry->d_inode;
    unsigned long index = (address - area->vm_start) / PAGE_SIZE + area->vm_pgoff;
    unsigned long pages = (unsigned long)((ino->i_size + PAGE_SIZE - 1) / PAGE_SIZE);
    if (index >= pages)
        return nullptr;
    page* p = alloc_page(ALLOC_USER);
    if (!p)
        return (page*)-1;
    const void* src = block_or_null(ino, index);
    if (src)
        memcpy(page_address(p), src, PAGE_SIZE);
    else
        memset(page_address(p), 0, PAGE_SIZE);
    flush_page_to_ram(p);
    return p;
}

vm_operations private_ops = {.nopage = tfs_nopage};

} // namespace

extern "C" int testfs_file_mmap(filp* file, vm_area_struct* area)
{
    // Shared writable mappings would need the page cache to be coherent.
    if ((area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
        return -EINVAL;
    area->vm_ops = &private_ops;
    return 0;
}

namespace {

void tfs_truncate(inode* ino)
{
    file_data& d = data(ino);
    unsigned long keep = (unsigned long)((ino->i_size + PAGE_SIZE - 1) / PAGE_SIZE);
    for (unsigned long i = keep; i < d.nblocks; i++) {
        if (d.blocks[i]) {
            __free_page(d.blocks[i]);
            d.blocks[i] = nullptr;
            ino->i_blocks -= PAGE_SIZE / 512;
        }
    }
    if (unsigned long tail = (unsigned long)(ino->i_size % PAGE_SIZE))
        if (keep && keep - 1 < d.nblocks && d.blocks[keep - 1])
            memset((char*)page_address(d.blocks[keep - 1]) + tail, 0, PAGE_SIZE - tail);
}

} // namespace

extern "C" {

inode_operations testfs_file_iops = {.truncate = tfs_truncate};

void testfs_free_data(inode* ino)
{
    ino->i_size = 0;
    tfs_truncate(ino);
    file_data& d = data(ino);
    kfree(d.blocks);
    d.blocks = nullptr;
    d.nblocks = 0;
}

int testfs_write_file(const char* path, const void* bytes, unsigned long len, int mode)
{
    filp* f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    loff_t pos = 0;
    ssize_t n = f->f_op->write(f, (const char*)bytes, len, &pos);
    set_addr_limit(saved);
    filp_close(f, nullptr);
    return n == (ssize_t)len ? 0 : n < 0 ? (int)n : -ENOSPC;
}

} // extern "C"
