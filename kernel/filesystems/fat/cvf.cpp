// The compressed-volume formats of FAT mounts: the registry of run-time
// formats (none ships with the system), the two built-in ones ("plain"
// for 512-byte transfers, "big_blocks" for 1024- and 2048-byte device
// blocks, whose 512-byte sectors are descriptors into the real buffer),
// and the dispatchers every FAT sector, entry and file access goes through.
#include <abi/errno.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/generic_file.h>
#include <tamro/kernel.h>
#include <tamro/msdos_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#define MAX_CVF_FORMATS 3

extern "C" {
// A slot of this table and the same index of cvf_format_use_count belong together. Registration
// zeroes the count, and a format whose count is not zero cannot be unregistered.
cvf_format* cvf_formats[MAX_CVF_FORMATS];
int cvf_format_use_count[MAX_CVF_FORMATS];
}

namespace {

// ---- plain: the buffer cache in 512-byte blocks ----

buffer_head* plain_bread(super_block* sb, int block)
{
    return bread(sb->s_dev, block, SECTOR_SIZE);
}

buffer_head* plain_getblk(super_block* sb, int block)
{
    return getblk(sb->s_dev, block, SECTOR_SIZE);
}

void plain_brelse(super_block* sb, buffer_head* bh)
{
    if (bh)
        __brelse(bh);
}

void plain_mark_dirty(super_block* sb, buffer_head* bh, int flag)
{
    mark_buffer_dirty(bh, flag);
}

void plain_set_uptodate(super_block* sb, buffer_head* bh, int val)
{
    mark_buffer_uptodate(bh, val);
}

int plain_is_uptodate(super_block* sb, buffer_head* bh)
{
    return buffer_uptodate(bh);
}

void plain_ll_rw_block(super_block* sb, int rw, int nr, buffer_head* bh[])
{
    ll_rw_block(rw, nr, bh);
}

// ---- big_blocks: a 512-byte descriptor inside a 1024/2048-byte buffer ----

buffer_head* real_of(buffer_head* bh)
{
    // b_dev_id of a descriptor holds the real buffer it was cut from. Only descriptors made by
    // big_blocks_bread may be passed here.
    return static_cast<buffer_head*>(bh->b_dev_id);
}

// Serves as this format's getblk too: a 512-byte sector is only part of a device block, so the
// rest of the block must have been read before the whole is written back. Every call allocates a
// new descriptor, and two descriptors for one sector share the same data.
buffer_head* big_blocks_bread(super_block* sb, int block)
{
    unsigned int per = (unsigned int)(sb->s_blocksize >> SECTOR_BITS);
    // With 2048-byte blocks per is 4, so sector 7 is found in device block 1 at byte offset 3 *
    // 512 = 1536.
    buffer_head* real = bread(sb->s_dev, (int)((unsigned int)block / per), (int)sb->s_blocksize);
    if (!real)
        return nullptr;
    buffer_head* bh = static_cast<buffer_head*>(kmalloc(sizeof(buffer_head), ALLOC_KERNEL));
    if (!bh) {
        // The caller never sees the real buffer, so its reference has to be dropped here.
        brelse(real);
        return nullptr;
    }
    memset(bh, 0, sizeof *bh);
    bh->b_data = real->b_data + ((unsigned int)block % per) * SECTOR_SIZE;
    bh->b_blocknr = (unsigned long)block;
    bh->b_size = SECTOR_SIZE;
    bh->b_dev = sb->s_dev;
    bh->b_dev_id = real;
    // A snapshot only: later state changes go to the real buffer, which is also the one
    // big_blocks_is_uptodate asks.
    bh->b_state = real->b_state;
    return bh;
}

// Undoes both halves of big_blocks_bread: the reference to the real buffer and the descriptor's
// memory. The real buffer must be fetched before kfree, and bh is dead afterwards.
void big_blocks_brelse(super_block* sb, buffer_head* bh)
{
    if (!bh)
        return;
    brelse(real_of(bh));
    kfree(bh);
}

void big_blocks_mark_dirty(super_block* sb, buffer_head* bh, int flag)
{
    // The whole device block becomes dirty, including the neighbouring sectors it holds.
    mark_buffer_dirty(real_of(bh), flag);
}

void big_blocks_set_uptodate(super_block* sb, buffer_head* bh, int val)
{
    mark_buffer_uptodate(real_of(bh), val);
}

int big_blocks_is_uptodate(super_block* sb, buffer_head* bh)
{
    return buffer_uptodate(real_of(bh));
}

void big_blocks_ll_rw_block(super_block* sb, int rw, int nr, buffer_head* bh[])
{
    // The block layer works on cached buffers, not on the private descriptors, so the array is
    // translated first.
    buffer_head* real[32];
    int n = nr < 32 ? nr : 32;
    for (int i = 0; i < n; i++)
        real[i] = real_of(bh[i]);
    ll_rw_block(rw, n, real);
}

} // namespace

extern "C" {

// The initializers are positional and must follow the member order of cvf_format. This format and
// bigblock_cvf stay out of cvf_formats, so fat_detect_cvf never returns them.
cvf_format default_cvf = {
    0, "plain", 0, nullptr, nullptr, nullptr, plain_bread, plain_getblk, plain_brelse, plain_mark_dirty,
    plain_set_uptodate, plain_is_uptodate, plain_ll_rw_block, fat_access, nullptr, fat_plain_bmap,
    generic_file_read, fat_plain_file_write, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Its file data goes through the page cache in the mount's block size
// (fat_get_block), so the generic read serves it as it does "plain".
cvf_format bigblock_cvf = {
    0, "big_blocks", 0, nullptr, nullptr, nullptr, big_blocks_bread, big_blocks_bread, big_blocks_brelse,
    big_blocks_mark_dirty, big_blocks_set_uptodate, big_blocks_is_uptodate, big_blocks_ll_rw_block, fat_access,
    nullptr, fat_plain_bmap, generic_file_read, fat_plain_file_write, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Stores the pointer, not a copy, so fmt must stay alive until it is unregistered. Returns 0, or
// -1 for a duplicate version or a full table.
int register_cvf_format(cvf_format* fmt)
{
    int found = -1;
    for (int i = 0; i < MAX_CVF_FORMATS; i++) {
        if (cvf_formats[i] && cvf_formats[i]->cvf_version == fmt->cvf_version) {
            printk("register_cvf_format: version %d already registered\n", fmt->cvf_version);
            return -1;
        }
        // Only remembers the first free slot; the loop has to go on, since a duplicate version may
        // sit behind it.
        if (!cvf_formats[i] && found < 0)
            found = i;
    }
    if (found < 0) {
        printk("register_cvf_format: too many formats\n");
        return -1;
    }
    cvf_formats[found] = fmt;
    cvf_format_use_count[found] = 0;
    printk("CVF format %s (version id %d) successfully registered.\n", fmt->cvf_version_text, fmt->cvf_version);
    return 0;
}

// Finds the slot by version number, not by pointer, and refuses while the use count is not zero.
int unregister_cvf_format(cvf_format* fmt)
{
    for (int i = 0; i < MAX_CVF_FORMATS; i++)
        if (cvf_formats[i] && cvf_formats[i]->cvf_version == fmt->cvf_version) {
            if (cvf_format_use_count[i]) {
                printk("unregister_cvf_format: format %d in use, cannot remove!\n", fmt->cvf_version);
                return -1;
            }
            printk("CVF format %s (version id %d) successfully unregistered.\n", fmt->cvf_version_text,
                   fmt->cvf_version);
            cvf_formats[i] = nullptr;
            return 0;
        }
    printk("unregister_cvf_format: format %d is not registered\n", fmt->cvf_version);
    return -1;
}

void dec_cvf_format_use_count_by_version(int version)
{
    for (int i = 0; i < MAX_CVF_FORMATS; i++)
        if (cvf_formats[i] && cvf_formats[i]->cvf_version == version) {
            // A count that would go negative is put back to 0; left at -1 it would make
            // unregister_cvf_format refuse the format for good.
            if (--cvf_format_use_count[i] < 0) {
                cvf_format_use_count[i] = 0;
                printk("<0>FAT FS/CVF: This is a bug in cvf_version_use_count\n");
            }
            return;
        }
    printk("dec_cvf_format_use_count_by_version: version %d not found ???\n", version);
}

// Returns an index into cvf_formats, or -1. A non-empty force picks by name and skips detection; a
// null or empty one asks each format that has a detect_cvf.
int fat_detect_cvf(super_block* sb, char* force)
{
    if (force && !strcmp(force, "autoload")) {
        printk("cannot autoload CVF modules: kmod support is not compiled into kernel\n");
        return -1;
    }
    if (force && *force) {
        for (int i = 0; i < MAX_CVF_FORMATS; i++)
            if (cvf_formats[i] && !strcmp(cvf_formats[i]->cvf_version_text, force))
                return i;
        printk("CVF format %s unknown (module not loaded?)\n", force);
        return -1;
    }
    int found = -1;
    for (int i = 0; i < MAX_CVF_FORMATS; i++)
        if (cvf_formats[i] && cvf_formats[i]->detect_cvf && cvf_formats[i]->detect_cvf(sb) > 0) {
            // A second match makes the choice ambiguous, so the mount gets no format rather than
            // the first one found. Finding none returns -1 without a message.
            if (found >= 0) {
                printk("CVF detection ambiguous, please use cvf_format=xxx option\n");
                return -1;
            }
            found = i;
        }
    return found;
}

// ---- the dispatchers ----

buffer_head* fat_bread(super_block* sb, int block)
{
    // This and the calls below go through the mount's cvf_format without a check, so the pointer
    // must be set before the first sector is read.
    return MSDOS_SB(sb)->cvf_format->cvf_bread(sb, block);
}

buffer_head* fat_getblk(super_block* sb, int block)
{
    return MSDOS_SB(sb)->cvf_format->cvf_getblk(sb, block);
}

void fat_brelse(super_block* sb, buffer_head* bh)
{
    // Null is accepted here, which lets the directory walkers release unconditionally on their way
    // out.
    if (bh)
        MSDOS_SB(sb)->cvf_format->cvf_brelse(sb, bh);
}

void fat_mark_buffer_dirty(super_block* sb, buffer_head* bh, int flag)
{
    MSDOS_SB(sb)->cvf_format->cvf_mark_buffer_dirty(sb, bh, flag);
}

void fat_set_uptodate(super_block* sb, buffer_head* bh, int val)
{
    MSDOS_SB(sb)->cvf_format->cvf_set_uptodate(sb, bh, val);
}

int fat_is_uptodate(super_block* sb, buffer_head* bh)
{
    return MSDOS_SB(sb)->cvf_format->cvf_is_uptodate(sb, bh);
}

void fat_ll_rw_block(super_block* sb, int rw, int nr, buffer_head* bh[])
{
    MSDOS_SB(sb)->cvf_format->cvf_ll_rw_block(sb, rw, nr, bh);
}

int fat_cvf_access(super_block* sb, int nr, int new_value)
{
    // The scans in dir.cpp pass -1 as new_value to read the link of cluster nr without changing
    // it.
    return MSDOS_SB(sb)->cvf_format->fat_access(sb, nr, new_value);
}

int fat_bmap(inode* ino, int sector)
{
    return MSDOS_SB(ino->i_sb)->cvf_format->cvf_bmap(ino, sector);
}

ssize_t fat_file_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    cvf_format* f = MSDOS_SB(file->f_dentry->d_inode->i_sb)->cvf_format;
    // A format may leave file reading or writing out; the call then fails with -EINVAL instead of
    // jumping through null.
    return f->cvf_file_read ? f->cvf_file_read(file, buf, count, ppos) : -EINVAL;
}

ssize_t fat_file_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    cvf_format* f = MSDOS_SB(file->f_dentry->d_inode->i_sb)->cvf_format;
    return f->cvf_file_write ? f->cvf_file_write(file, buf, count, ppos) : -EINVAL;
}

} // extern "C"
