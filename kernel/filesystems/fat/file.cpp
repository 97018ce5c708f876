// The operation tables of FAT regular files: reads and writes through the
// mount's format (the page cache for the built-in ones), the page-cache
// operations over fat_get_block.
#include <abi/errno.h>
#include <tamro/buffer.h>
#include <tamro/generic_file.h>
#include <tamro/msdos_fs.h>
#include <tamro/pagemap.h>

namespace {

int fat_readpage(dentry*, page* p)
{
    return block_read_full_page(p, fat_get_block);
}

int fat_writepage(dentry*, page* p)
{
    return block_write_full_page(p, fat_get_block);
}

// Everything between the initialised end and the write is zeroed first:
// a FAT file has no holes. A directory entry holds a 32-bit size, and the
// zeroed end counts in 32 bits: past 4 GB - 1 nothing is written.
int fat_prepare_write(filp*, page* p, unsigned from, unsigned to)
{
    if (((loff_t)p->index << PAGE_SHIFT) + to > 0xFFFFFFFFLL)
        return -EFBIG;
    return cont_prepare_write(p, from, to, fat_get_block, &MSDOS_I(p->mapping->host)->mmu_private);
}

int fat_bmap_block(address_space* mapping, long block)
{
    return generic_block_bmap(mapping, block, fat_get_block);
}

} // namespace

extern "C" {

file_operations fat_file_operations = {
    .llseek = nullptr,
    .read = fat_file_read,
    .write = fat_file_write,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = generic_file_mmap,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = file_fsync,
    .fasync = nullptr,
    .lock = nullptr,
    .readv = nullptr,
    .writev = nullptr,
};

inode_operations fat_file_inode_operations = {
    .create = nullptr,
    .lookup = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .readlink = nullptr,
    .follow_link = nullptr,
    .truncate = fat_truncate,
    .permission = nullptr,
    .revalidate = nullptr,
    .setattr = fat_notify_change,
    .getattr = nullptr,
};

address_space_operations fat_aops = {
    .writepage = fat_writepage,
    .readpage = fat_readpage,
    .prepare_write = fat_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = fat_bmap_block,
};

} // extern "C"
