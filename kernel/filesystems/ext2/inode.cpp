// ext2 inodes: records moved between the inode tables and the in-core
// inode, deletion, and the map from file blocks to device blocks through
// the direct, single, double and triple indirect slots.
#include <abi/errno.h>
#include <abi/sched.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <tamro/bad_inode.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <tamro/ext2_fs.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/sched.h>
#include <tamro/mm.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// Moves ext2 inodes between their disk records and memory, and turns file block numbers into
// device blocks. Reading, writing and syncing an inode share one lookup that finds its record;
// page I/O, bmap and the buffer helpers share ext2_get_block, which walks the inode's block array
// and the indirect blocks and, when asked to create, fills the gaps on its way. These paths and
// truncation work on the same i_data slots and i_blocks count. The creating walk can sleep, so a
// slot seen before a sleep is compared again afterwards. Deletion records its time first, then
// truncates, then frees the inode.
int readpage(dentry*, page* p)
{
    return block_read_full_page(p, ext2_get_block);
}

int writepage(dentry*, page* p)
{
    return block_write_full_page(p, ext2_get_block);
}

int prepare_write(filp*, page* p, unsigned from, unsigned to)
{
    inode* ino = p->mapping->host;
    // The index is widened before the shift, so pages past 4 GB do not wrap. With 4096-byte pages,
    // index 3 and to = 100 give an end of 12388.
    loff_t end = ((loff_t)p->index << PAGE_SHIFT) + to;
    // The check runs before block_prepare_write, so a refused size has allocated no blocks. Writes
    // inside the current size skip it, because they cannot grow the file.
    if (end > ino->i_size && S_ISREG(ino->i_mode))
        if (int err = ext2_size_allowed(ino, end))
            return err;
    return block_prepare_write(p, from, to, ext2_get_block);
}

int bmap_block(address_space* mapping, long block)
{
    return generic_block_bmap(mapping, block, ext2_get_block);
}

bool is_sync(inode* ino)
{
    return (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & MS_SYNCHRONOUS);
}

// The record of inode number, read; null after a report.
ext2_inode* locate(inode* ino, bool reading, buffer_head** bh)
{
    // On success the caller owns *bh, which backs the returned pointer, and must release it once
    // done with the record. After a null return there is no buffer to release, and *bh may not
    // even have been set.
    super_block* sb = ino->i_sb;
    ext2_sb_info* sbi = EXT2_SB(sb);
    const char* fn = reading ? "ext2_read_inode" : "ext2_write_inode";
    unsigned long n = ino->i_ino;
    // Reserved numbers below s_first_ino are refused except the root; 3 and 4 may be read but not
    // written. Number 0 must fail here, since n - 1 below would wrap.
    bool ok = n == EXT2_ROOT_INO || (n >= (unsigned long)sbi->s_first_ino && n <= sbi->s_es->s_inodes_count) ||
              (reading && (n == 3 || n == 4));
    if (!ok) {
        ext2_error(sb, fn, "bad inode number: %lu", n);
        return nullptr;
    }
    unsigned long group = (n - 1) / sbi->s_inodes_per_group;
    if (group >= sbi->s_groups_count) {
        ext2_error(sb, fn, "group >= groups count");
        return nullptr;
    }
    // Descriptors are spread over several blocks: the high bits of the group pick the block and
    // the low bits the entry. With 32 descriptors a block, group 40 is entry 8 of block 1.
    unsigned long desc_block = group >> sbi->s_desc_per_block_bits;
    if (!sbi->s_group_desc[desc_block]) {
        ext2_error(sb, fn, "Descriptor not loaded");
        return nullptr;
    }
    ext2_group_desc* gdp = reinterpret_cast<ext2_group_desc*>(sbi->s_group_desc[desc_block]->b_data) +
                           (group & (sbi->s_desc_per_block - 1));
    // Inode numbers start at 1, hence n - 1. With 128-byte records and 1024-byte blocks, inode 12
    // lies at byte 11 * 128 = 1408 of its group's table: one block in, at byte 384.
    unsigned long offset = ((n - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
    unsigned long block = gdp->bg_inode_table + (offset >> sb->s_blocksize_bits);
    *bh = bread(ino->i_dev, (int)block, (int)sb->s_blocksize);
    if (!*bh) {
        ext2_error(sb, fn, "unable to read inode block - inode=%lu, block=%lu", n, block);
        return nullptr;
    }
    return reinterpret_cast<ext2_inode*>((*bh)->b_data + (offset & (sb->s_blocksize - 1)));
}

// A mapped block must be one a file can own: a map pointing past the
// volume or into its metadata is reported and never followed, so that a
// write through it cannot reach another file's or the volume's records.
bool valid_mapped(inode* ino, u32 block)
{
    if (ext2_data_block_valid(ino->i_sb, block))
        return true;
    ext2_error(ino->i_sb, "ext2_get_block", "block %u of inode %lu outside the volume's data", (unsigned)block,
               (unsigned long)ino->i_ino);
    return false;
}

bool over_size_limit(inode* ino, long n)
{
    // The limit is in bytes and n is a file block. A limit of 8192 with 1024-byte blocks admits
    // blocks 0 to 7; block 8 raises SIGXFSZ and fails. Limits of 0x7FFFFFFF and above are not
    // enforced here.
    unsigned long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
    if (limit < 0x7FFFFFFF && (unsigned long)n >= (limit >> ino->i_sb->s_blocksize_bits)) {
        send_sig(SIGXFSZ, current, 0);
        return true;
    }
    return false;
}

// A zeroed, up-to-date metadata block, or null without memory for it.
buffer_head* fresh_block(inode* ino, u32 block)
{
    buffer_head* bh = getblk(ino->i_dev, (int)block, (int)ino->i_sb->s_blocksize);
    if (!bh)
        return nullptr;
    // I/O still running on this buffer from an earlier use of the block must end first, or it
    // could overwrite the zeros. The buffer is marked up to date after the clearing, so that stale
    // contents are not taken for block numbers.
    wait_on_buffer(bh);
    memset(bh->b_data, 0, ino->i_sb->s_blocksize);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 1);
    return bh;
}

// Slot `slot` of the inode's block array. Data: *block gets the number (and
// *is_new when it was allocated); metadata: the buffer is returned.
buffer_head* inode_getblk(inode* ino, int slot, long n, bool metadata, int* err, u32* block, bool* is_new)
{
    // A null return has two meanings: for data it is the normal result, with the number in *block;
    // for metadata it is a failure described by *err. The caller tells them apart by whether
    // *block was set in the end.
    ext2_inode_info* ei = EXT2_I(ino);
    for (;;) {
        u32 tmp = ei->i_data[slot];
        if (tmp) {
            if (!valid_mapped(ino, tmp)) {
                *err = -EIO;
                return nullptr;
            }
            if (!metadata) {
                *block = tmp;
                return nullptr;
            }
            buffer_head* bh = getblk(ino->i_dev, (int)tmp, (int)ino->i_sb->s_blocksize);
            if (!bh) {
                *err = -ENOMEM;
                return nullptr;
            }
            // getblk can sleep, and truncation may have emptied or changed the slot meanwhile. The
            // buffer is handed out only if the slot still names the same block; otherwise it is
            // dropped and the slot read afresh.
            if (tmp == ei->i_data[slot])
                return bh;
            brelse(bh);
            continue;
        }
        *err = -EFBIG;
        if (over_size_limit(ino, n))
            return nullptr;
        // The goal is where the allocator should start looking, to keep the file contiguous. First
        // choice is the hint left by the previous allocation, when it was made for this same file
        // block.
        unsigned long goal = 0;
        if (ei->i_next_alloc_block == (u32)n)
            goal = ei->i_next_alloc_goal;
        // Next choice is the nearest filled slot before this one. If slots 0 to 3 hold 500 to 503
        // and slot 4 is a hole, slot 5 gets the goal 503.
        for (int k = slot - 1; !goal && k >= 0; k--)
            goal = ei->i_data[k];
        // With nothing to follow, the goal is the start of the inode's own group. Group 2 with
        // 8192 blocks a group and first data block 1 gives 16385.
        if (!goal)
            goal = ei->i_block_group * EXT2_SB(ino->i_sb)->s_blocks_per_group +
                   EXT2_SB(ino->i_sb)->s_es->s_first_data_block;
        int e;
        u32 nb = (u32)ext2_alloc_block(ino, goal, &e);
        if (!nb) {
            *err = -ENOSPC;
            return nullptr;
        }
        buffer_head* bh = nullptr;
        if (metadata) {
            bh = fresh_block(ino, nb);
            if (!bh) {
                // Neither the slot nor i_blocks has been touched yet, so giving the block back
                // undoes everything this call did to the inode's map.
                ext2_free_blocks(ino, nb, 1);
                *err = -ENOMEM;
                return nullptr;
            }
            // Allocation and getblk can sleep, so another caller may have installed an indirect
            // block here. Overwriting the slot would lose that block and all it maps, so ours is
            // freed, its buffer forgotten, and the loop uses the other one.
            if (ei->i_data[slot]) {
                ext2_free_blocks(ino, nb, 1);
                bforget(bh);
                continue;
            }
        } else {
            // For data, a slot filled in the meantime is treated as a broken invariant and halts
            // with BUG instead of being retried.
            if (ei->i_data[slot]) {
                ext2_error(ino->i_sb, "inode_getblk", "data block filled under us");
                BUG();
            }
            *block = nb;
            *is_new = true;
        }
        // From here to the marking of the inode, slot, hints and count change together. i_blocks
        // counts 512-byte units, so a 4096-byte block adds 8; truncation subtracts the same
        // amount. Metadata blocks are counted too.
        ei->i_data[slot] = nb;
        ei->i_next_alloc_block = (u32)n;
        ei->i_next_alloc_goal = nb;
        ino->i_ctime = xtime.tv_sec;
        ino->i_blocks += ino->i_sb->s_blocksize / 512;
        if (is_sync(ino))
            ext2_sync_inode(ino);
        else
            mark_inode_dirty(ino);
        *err = 0;
        return bh;
    }
}

// Entry `entry` of the indirect block in parent, which is released.
buffer_head* block_getblk(inode* ino, buffer_head* parent, int entry, long n, bool metadata, int* err, u32* block,
                          bool* is_new)
{
    // A null parent means an earlier level failed. Its *err is left alone, so the caller's loop
    // can run on through the remaining levels and still report the first failure.
    if (!parent)
        return nullptr;
    // getblk hands over a buffer without reading it, so an existing indirect block may still need
    // its contents fetched. One made by fresh_block is up to date already and skips the read.
    if (!buffer_uptodate(parent)) {
        ll_rw_block(READ, 1, &parent);
        wait_on_buffer(parent);
        if (!buffer_uptodate(parent)) {
            brelse(parent);
            *err = -EIO;
            return nullptr;
        }
    }
    ext2_inode_info* ei = EXT2_I(ino);
    // This pointer reaches into the parent's data, so the parent must stay held until the last use
    // of p. Each return below releases it, and each retry keeps it.
    u32* p = reinterpret_cast<u32*>(parent->b_data) + entry;
    for (;;) {
        u32 tmp = *p;
        if (tmp) {
            if (!valid_mapped(ino, tmp)) {
                brelse(parent);
                *err = -EIO;
                return nullptr;
            }
            if (!metadata) {
                *block = tmp;
                brelse(parent);
                return nullptr;
            }
            buffer_head* bh = getblk(ino->i_dev, (int)tmp, (int)ino->i_sb->s_blocksize);
            if (!bh) {
                brelse(parent);
                *err = -ENOMEM;
                return nullptr;
            }
            // The entry is compared again because getblk can sleep; a block that truncation has
            // cut off meanwhile must not be returned as part of the file.
            if (tmp == *p) {
                brelse(parent);
                return bh;
            }
            brelse(bh);
            continue;
        }
        *err = -EFBIG;
        if (over_size_limit(ino, n)) {
            brelse(parent);
            return nullptr;
        }
        unsigned long goal = 0;
        if (ei->i_next_alloc_block == (u32)n)
            goal = ei->i_next_alloc_goal;
        // The search for a neighbour stays inside this indirect block. When no earlier entry is
        // filled, the goal is the indirect block itself, which places the data close to its map.
        for (int k = entry - 1; !goal && k >= 0; k--)
            goal = reinterpret_cast<u32*>(parent->b_data)[k];
        if (!goal)
            goal = parent->b_blocknr;
        u32 nb = (u32)ext2_alloc_block(ino, goal, err);
        if (!nb) {
            brelse(parent);
            return nullptr;
        }
        buffer_head* bh = nullptr;
        if (metadata) {
            bh = fresh_block(ino, nb);
            if (!bh) {
                ext2_free_blocks(ino, nb, 1);
                brelse(parent);
                *err = -ENOMEM;
                return nullptr;
            }
            // Another caller may have filled this entry with an indirect block during a sleep.
            // Theirs wins; ours goes back to the volume before the retry.
            if (*p) {
                ext2_free_blocks(ino, nb, 1);
                bforget(bh);
                continue;
            }
        } else {
            if (*p) {
                ext2_error(ino->i_sb, "block_getblk", "data block filled under us");
                BUG();
            }
            *block = nb;
            *is_new = true;
        }
        *p = nb;
        mark_buffer_dirty(parent, 1);
        // On a synchronous file the indirect block that now holds the new number is written and
        // waited for before the mapping is returned.
        if (is_sync(ino)) {
            ll_rw_block(WRITE, 1, &parent);
            wait_on_buffer(parent);
        }
        ino->i_ctime = xtime.tv_sec;
        ino->i_blocks += ino->i_sb->s_blocksize / 512;
        mark_inode_dirty(ino);
        ei->i_next_alloc_block = (u32)n;
        ei->i_next_alloc_goal = nb;
        *err = 0;
        brelse(parent);
        return bh;
    }
}

// The entry of an indirect block, read; 0 for a hole or after a failure (*err).
u32 lookup_entry(inode* ino, u32 block, unsigned long entry, int* err)
{
    // The number is checked before the read, so a damaged map cannot make the walk treat a block
    // outside the data area as a table of block numbers.
    if (!valid_mapped(ino, block)) {
        *err = -EIO;
        return 0;
    }
    buffer_head* bh = bread(ino->i_dev, (int)block, (int)ino->i_sb->s_blocksize);
    if (!bh) {
        *err = -EIO;
        return 0;
    }
    u32 v = reinterpret_cast<u32*>(bh->b_data)[entry];
    brelse(bh);
    return v;
}

} // namespace

extern "C" {

address_space_operations ext2_aops = {
    .writepage = writepage,
    .readpage = readpage,
    .prepare_write = prepare_write,
    .commit_write = generic_commit_write,
    .bmap = bmap_block,
};

int ext2_get_block(inode* ino, long n, buffer_head* result, int create)
{
    super_block* sb = ino->i_sb;
    ext2_inode_info* ei = EXT2_I(ino);
    unsigned long offsets[4];
    // Gives the number of levels and the index at each, 0 when n cannot be mapped. With 256
    // entries a block, n = 300 is past the 12 direct and 256 single-indirect blocks, so the path
    // is the double-indirect slot, entry 0, then entry 32: a depth of 3.
    int depth = ext2_block_to_path(n, EXT2_SB(sb)->s_addr_per_block_bits, offsets);
    const char* fn = create ? "ext2_get_block" : "ext2_block_map";
    if (!depth) {
        ext2_warning(sb, fn, n < 0 ? "block < 0" : "block > big");
        // A lookup outside the range returns success with the result unmapped, just as for a hole;
        // a create fails.
        return create ? -EIO : 0;
    }
    u32 block = 0;
    int err = 0;
    // A plain lookup allocates nothing. A zero at any level ends the walk, and the result is then
    // left unmapped with a return of 0, which tells the caller it is a hole.
    if (!create) {
        block = ei->i_data[offsets[0]];
        for (int k = 1; k < depth && block && !err; k++)
            block = lookup_entry(ino, block, offsets[k], &err);
        if (err)
            return err;
        if (block) {
            // lookup_entry checks the indirect block it reads, not the number it returns, so the
            // final data block is checked here.
            if (!valid_mapped(ino, block))
                return -EIO;
            result->b_dev = ino->i_dev;
            result->b_blocknr = block;
            set_buffer_bit(result, BH_Mapped);
        }
        return 0;
    }
    // Sequential writing moves the hint one step. If block 7 was placed at 1000, a request for
    // block 8 turns the pair into 8 and 1001, and the allocation below then asks for 1001.
    if ((u32)n == ei->i_next_alloc_block + 1) {
        ei->i_next_alloc_block++;
        ei->i_next_alloc_goal++;
    }
    err = -EIO;
    bool is_new = false;
    // The metadata argument is true at each level but the last. For a depth of 3 the array slot
    // and the first entry yield indirect blocks, and the second entry yields the data block.
    buffer_head* bh = inode_getblk(ino, (int)offsets[0], n, depth > 1, &err, &block, &is_new);
    for (int k = 1; k < depth; k++)
        bh = block_getblk(ino, bh, (int)offsets[k], n, k < depth - 1, &err, &block, &is_new);
    // Success is judged by block, not by err: when each level was already mapped err still holds
    // its starting -EIO, and a lost race can leave -EFBIG in it.
    if (!block)
        return err ? err : -EIO;
    result->b_dev = ino->i_dev;
    result->b_blocknr = block;
    set_buffer_bit(result, BH_Mapped);
    // Tells the caller that the disk holds old contents for this block, so it must be cleared
    // rather than read; ext2_getblk below acts on it.
    if (is_new)
        set_buffer_bit(result, BH_New);
    return 0;
}

buffer_head* ext2_getblk(inode* ino, long block, int create, int* err)
{
    // A stand-alone buffer head, used just to carry the mapping out of ext2_get_block. Null with
    // *err at 0 means a hole, which can happen when create is 0, so callers must look at both.
    buffer_head dummy;
    memset(&dummy, 0, sizeof dummy);
    dummy.b_blocknr = (unsigned long)-1000;
    *err = ext2_get_block(ino, block, &dummy, create);
    if (*err || !buffer_mapped(&dummy))
        return nullptr;
    buffer_head* bh = getblk(dummy.b_dev, (int)dummy.b_blocknr, (int)ino->i_sb->s_blocksize);
    if (!bh) {
        *err = -ENOMEM;
        return nullptr;
    }
    // An existing block is returned as getblk gave it, perhaps not yet read; ext2_bread does the
    // reading. A new one is zeroed and dirtied here, so its old disk contents do not show up in
    // the file.
    if (buffer_new(&dummy)) {
        wait_on_buffer(bh);
        memset(bh->b_data, 0, ino->i_sb->s_blocksize);
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh, 1);
    }
    return bh;
}

buffer_head* ext2_bread(inode* ino, int block, int create, int* err)
{
    // Remembered so that a rise in i_blocks shows that the call below really allocated, as opposed
    // to finding a block already there.
    unsigned long blocks = ino->i_blocks;
    buffer_head* bh = ext2_getblk(ino, block, create, err);
    if (!bh)
        return nullptr;
    super_block* sb = ino->i_sb;
    if (create && S_ISDIR(ino->i_mode) && ino->i_blocks > blocks &&
        (EXT2_SB(sb)->s_feature_compat & EXT2_FEATURE_COMPAT_DIR_PREALLOC)) {
        // The count includes the block just allocated, so a value of 8 adds up to 7 more. Blocks
        // in that range that were mapped before are left untouched.
        for (int i = 1; i < EXT2_SB(sb)->s_es->s_prealloc_dir_blocks; i++) {
            unsigned long before = ino->i_blocks;
            buffer_head* extra = ext2_getblk(ino, block + i, create, err);
            if (!extra) {
                brelse(bh);
                return nullptr;
            }
            // A block allocated here lies past the size until the directory
            // grows into it; it holds one free entry meanwhile, as a block
            // of the directory must. Dirty again: the zeroed block may have
            // been written out already to balance the dirty buffers.
            if (ino->i_blocks > before) {
                reinterpret_cast<ext2_dir_entry*>(extra->b_data)->rec_len = (u16)sb->s_blocksize;
                mark_buffer_dirty(extra, 1);
            }
            brelse(extra);
        }
    }
    // A block allocated by this call was marked up to date when zeroed and returns here. Reading
    // it from disk instead would bring back the old contents.
    if (buffer_uptodate(bh))
        return bh;
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    *err = -EIO;
    return nullptr;
}

void ext2_read_inode(inode* ino)
{
    super_block* sb = ino->i_sb;
    ext2_inode_info* ei = EXT2_I(ino);
    buffer_head* bh;
    ext2_inode* raw = locate(ino, true, &bh);
    if (!raw) {
        make_bad_inode(ino);
        return;
    }
    ino->i_mode = raw->i_mode;
    ino->i_uid = raw->i_uid;
    ino->i_gid = raw->i_gid;
    // Ids are split into two 16-bit halves on disk. A low half of 34464 with a high half of 1
    // makes 100000; with the mount option set the high half is ignored.
    if (!(EXT2_SB(sb)->s_mount_opt & EXT2_MOUNT_NO_UID32)) {
        ino->i_uid |= (uid_t)raw->i_uid_high << 16;
        ino->i_gid |= (gid_t)raw->i_gid_high << 16;
    }
    ino->i_nlink = raw->i_links_count;
    ino->i_size = raw->i_size;
    ino->i_atime = raw->i_atime;
    ino->i_ctime = raw->i_ctime;
    ino->i_mtime = raw->i_mtime;
    // Saved before the memset wipes it, so that the check further down can still report a count
    // left over in this in-core inode.
    u32 prealloc = ei->i_prealloc_count;
    memset(ei, 0, sizeof *ei);
    ei->i_dtime = raw->i_dtime;
    // No links together with no mode or a deletion time marks a free or deleted record. One with
    // no links but with a mode and no deletion time is still read normally.
    if (!ino->i_nlink && (!ino->i_mode || ei->i_dtime)) {
        brelse(bh);
        make_bad_inode(ino);
        return;
    }
    ino->i_blksize = 4096;
    ino->i_blocks = raw->i_blocks;
    ino->i_version = ++event;
    ei->i_flags = raw->i_flags;
    ei->i_faddr = raw->i_faddr;
    ei->i_frag_no = raw->i_frag;
    ei->i_frag_size = raw->i_fsize;
    ei->i_file_acl = raw->i_file_acl;
    if (S_ISDIR(ino->i_mode))
        ei->i_dir_acl = raw->i_dir_acl;
    else {
        // For anything but a directory the same disk field holds the upper 32 bits of the size: a
        // value of 1 with a low word of 0 is a 4 GB file.
        ei->i_high_size = raw->i_dir_acl;
        ino->i_size |= (loff_t)raw->i_dir_acl << 32;
    }
    ino->i_generation = raw->i_generation;
    // A directory holds every block up to its size. A size past its own
    // block count (or past the volume) is damage, and every scan of the
    // directory would step through that many empty slots: it ends at the
    // blocks there can be.
    if (S_ISDIR(ino->i_mode)) {
        // i_blocks is in 512-byte units and includes indirect blocks, so this is an upper bound,
        // not the exact size. With i_blocks at 8, a directory claiming 1 MB is cut to 4096 bytes.
        u64 most = (u64)ino->i_blocks * 512;
        u64 volume = (u64)EXT2_SB(sb)->s_es->s_blocks_count << sb->s_blocksize_bits;
        if (most > volume)
            most = volume;
        most &= ~(u64)(sb->s_blocksize - 1);
        if ((u64)ino->i_size > most) {
            ext2_error(sb, "ext2_read_inode", "directory #%lu size %lu past its blocks, read as %lu",
                       (unsigned long)ino->i_ino, (unsigned long)ino->i_size, (unsigned long)most);
            ino->i_size = (loff_t)most;
        }
    }
    ei->i_block_group = (u32)((ino->i_ino - 1) / EXT2_SB(sb)->s_inodes_per_group);
    if (prealloc)
        ext2_error(sb, "ext2_read_inode", "New inode has non-zero prealloc count!");
    // Copied for each kind of inode. For a fast link these words are the link's text, which is why
    // code walking i_data as block numbers must rule such links out first.
    for (int k = 0; k < EXT2_N_BLOCKS; k++)
        ei->i_data[k] = raw->i_block[k];
    if (ino->i_ino != 3 && ino->i_ino != 4) {
        if (S_ISREG(ino->i_mode)) {
            ino->i_op = &ext2_file_inode_operations;
            ino->i_fop = &ext2_file_operations;
            ino->i_mapping->a_ops = &ext2_aops;
        } else if (S_ISDIR(ino->i_mode)) {
            ino->i_op = &ext2_dir_inode_operations;
            ino->i_fop = &ext2_dir_operations;
        } else if (S_ISLNK(ino->i_mode)) {
            // A link that owns no blocks has its text in the block array; one with blocks is read
            // through the page cache like a file. Truncation and fsync use the same test.
            if (!ino->i_blocks)
                ino->i_op = &ext2_fast_symlink_inode_operations;
            else {
                ino->i_op = &page_symlink_inode_operations;
                ino->i_mapping->a_ops = &ext2_aops;
            }
        } else
            init_special_inode(ino, ino->i_mode, (int)raw->i_block[0]);
    }
    brelse(bh);
    ino->i_attr_flags = 0;
    // The disk flags are mirrored into i_flags, where the generic checks look. The flag ioctl has
    // to keep the same four pairs in step.
    if (ei->i_flags & EXT2_SYNC_FL)
        ino->i_flags |= MS_SYNCHRONOUS;
    if (ei->i_flags & EXT2_APPEND_FL)
        ino->i_flags |= S_APPEND;
    if (ei->i_flags & EXT2_IMMUTABLE_FL)
        ino->i_flags |= S_IMMUTABLE;
    if (ei->i_flags & EXT2_NOATIME_FL)
        ino->i_flags |= MS_NOATIME;
}

int ext2_update_inode(inode* ino, int do_sync)
{
    super_block* sb = ino->i_sb;
    ext2_inode_info* ei = EXT2_I(ino);
    buffer_head* bh;
    ext2_inode* raw = locate(ino, false, &bh);
    if (!raw)
        return -EIO;
    raw->i_mode = (u16)ino->i_mode;
    // With 16-bit ids an owner such as 70000 cannot be stored. Truncating it would name a
    // different user, 4464, so the overflow id is written instead.
    if (EXT2_SB(sb)->s_mount_opt & EXT2_MOUNT_NO_UID32) {
        raw->i_uid = (u16)(ino->i_uid > 65535 ? fs_overflowuid : ino->i_uid);
        raw->i_gid = (u16)(ino->i_gid > 65535 ? fs_overflowgid : ino->i_gid);
        raw->i_uid_high = raw->i_gid_high = 0;
    } else {
        raw->i_uid = (u16)ino->i_uid;
        raw->i_gid = (u16)ino->i_gid;
        // The upper halves are cleared in a deleted inode's record, so they do not linger there
        // for a later reader of the record.
        raw->i_uid_high = ei->i_dtime ? 0 : (u16)(ino->i_uid >> 16);
        raw->i_gid_high = ei->i_dtime ? 0 : (u16)(ino->i_gid >> 16);
    }
    raw->i_links_count = (u16)ino->i_nlink;
    // An open FIFO's size field counts the bytes in its pipe: no size of
    // the volume's.
    const loff_t size = S_ISFIFO(ino->i_mode) ? 0 : ino->i_size;
    raw->i_size = (u32)size;
    raw->i_atime = (u32)ino->i_atime;
    raw->i_ctime = (u32)ino->i_ctime;
    raw->i_mtime = (u32)ino->i_mtime;
    raw->i_blocks = (u32)ino->i_blocks;
    raw->i_dtime = ei->i_dtime;
    raw->i_flags = ei->i_flags;
    raw->i_faddr = ei->i_faddr;
    raw->i_frag = ei->i_frag_no;
    raw->i_fsize = ei->i_frag_size;
    raw->i_file_acl = ei->i_file_acl;
    // The counterpart of the read side: a directory keeps its own field, other kinds store the
    // size's upper word, which is 0 for a FIFO.
    raw->i_dir_acl = S_ISDIR(ino->i_mode) ? ei->i_dir_acl : (u32)((unsigned long long)size >> 32);
    raw->i_generation = ino->i_generation;
    // Device nodes own no blocks, so the first word carries the device number, which
    // ext2_read_inode passes to init_special_inode.
    if (S_ISCHR(ino->i_mode) || S_ISBLK(ino->i_mode)) {
        memset(raw->i_block, 0, sizeof raw->i_block);
        raw->i_block[0] = ino->i_rdev;
    } else
        for (int k = 0; k < EXT2_N_BLOCKS; k++)
            raw->i_block[k] = ei->i_data[k];
    mark_buffer_dirty(bh, 1);
    // Without do_sync the buffer is merely dirty and reaches the disk later, so a return of 0 then
    // says nothing about the write itself.
    if (do_sync) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
        // After the wait, a buffer that was submitted but is not up to date means the write
        // failed.
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            printk("IO error syncing ext2 inode [%s:%08lx]\n", bdevname(ino->i_dev), (unsigned long)ino->i_ino);
            brelse(bh);
            return -EIO;
        }
    }
    brelse(bh);
    return 0;
}

void ext2_write_inode(inode* ino)
{
    (void)ext2_update_inode(ino, 0);
}

int ext2_sync_inode(inode* ino)
{
    return ext2_update_inode(ino, 1);
}

void ext2_delete_inode(inode* ino)
{
    // An inode read with no links on a read-only volume stays as it is on
    // disk: a read-only mount writes nothing.
    if (is_bad_inode(ino) || ino->i_ino == 3 || ino->i_ino == 4 || IS_RDONLY(ino)) {
        clear_inode(ino);
        return;
    }
    // A nonzero deletion time with no links is what makes ext2_read_inode reject the record, so it
    // is set before the blocks are given up.
    EXT2_I(ino)->i_dtime = (u32)xtime.tv_sec;
    mark_inode_dirty(ino);
    // The record must leave the dirty list before the inode is cleared.
    (void)ext2_update_inode(ino, is_sync(ino));
    // Truncation frees the blocks past the size, so a size of 0 releases them all. An inode
    // without blocks, such as a fast link, has nothing to release.
    ino->i_size = 0;
    if (ino->i_blocks)
        ext2_truncate(ino);
    ext2_free_inode(ino);
    // ext2_free_inode may already have cleared the inode; I_CLEAR tells, and a second clearing is
    // avoided.
    if (!(ino->i_state & I_CLEAR))
        clear_inode(ino);
}

int ext2_notify_change(dentry* d, iattr* attr)
{
    inode* ino = d->d_inode;
    if (attr->ia_valid & ATTR_ATTR_FLAG) {
        bool changes = ((attr->ia_attr_flags & ATTR_FLAG_APPEND) != 0) != IS_APPEND(ino) ||
                       ((attr->ia_attr_flags & ATTR_FLAG_IMMUTABLE) != 0) != IS_IMMUTABLE(ino);
        if (changes && !capable(CAP_IMMUTABLE))
            return -EPERM;
    } else if (current->fsuid != ino->i_uid && !capable(CAP_FOWNER))
        return -EPERM;
    // Nothing is changed until this check passes, so a refused request leaves both the attributes
    // and the flags as they were.
    int err = inode_change_ok(ino, attr);
    if (err)
        return err;
    inode_setattr(ino, attr);
    if (attr->ia_valid & ATTR_ATTR_FLAG) {
        ext2_inode_info* ei = EXT2_I(ino);
        struct {
            unsigned int attr, iflag, eflag;
        } const map[] = {{ATTR_FLAG_SYNCRONOUS, MS_SYNCHRONOUS, EXT2_SYNC_FL},
                         {ATTR_FLAG_NOATIME, MS_NOATIME, EXT2_NOATIME_FL},
                         {ATTR_FLAG_APPEND, S_APPEND, EXT2_APPEND_FL},
                         {ATTR_FLAG_IMMUTABLE, S_IMMUTABLE, EXT2_IMMUTABLE_FL}};
        // Each flag lives twice, in i_flags for the running kernel and in ei->i_flags for the disk
        // record. Both change together, or the setting would be lost or reversed at the next read
        // of the inode.
        for (const auto& f : map) {
            if (attr->ia_attr_flags & f.attr) {
                ino->i_flags |= f.iflag;
                ei->i_flags |= f.eflag;
            } else {
                ino->i_flags &= ~f.iflag;
                ei->i_flags &= ~f.eflag;
            }
        }
    }
    mark_inode_dirty(ino);
    return 0;
}

} // extern "C"
