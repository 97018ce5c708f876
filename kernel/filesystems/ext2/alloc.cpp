// ext2 block and inode allocation: the group descriptors, the two caches of
// bitmap blocks, the choice of group and bit, preallocation, and the free
// counts kept in step with the bitmaps.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/ext2_fs.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/utsname.h>

namespace {
// Sets or clears one bitmap bit with interrupts off; the old value.
int change_bit(int nr, void* addr, bool set)
{
    // Bit 0 is the lowest bit of byte 0: nr 13 is byte 1, mask 0x20. Interrupts stay off between
    // the read and the write, or a handler changing the same byte could have its change lost.
    unsigned char* p = static_cast<unsigned char*>(addr) + (nr >> 3);
    unsigned char m = (unsigned char)(1u << (nr & 7));
    unsigned long f = local_irq_save();
    int old = (*p & m) != 0;
    *p = set ? (unsigned char)(*p | m) : (unsigned char)(*p & ~m);
    local_irq_restore(f);
    return old;
}
} // namespace

// The old value tells the allocators whether the bit was theirs to take: 0 means it was free,
// non-zero that it was already in use.
int ext2_set_bit(int nr, void* addr)
{
    return change_bit(nr, addr, true);
}

int ext2_clear_bit(int nr, void* addr)
{
    return change_bit(nr, addr, false);
}

int ext2_test_bit(int nr, const void* addr)
{
    return (static_cast<const unsigned char*>(addr)[nr >> 3] >> (nr & 7)) & 1;
}

// The first clear bit at or after offset, or size when none.
int ext2_find_next_zero_bit(const void* addr, int size, int offset)
{
    const unsigned char* p = static_cast<const unsigned char*>(addr);
    while (offset < size) {
        // On a byte boundary a full byte is skipped in one step. The step may carry offset past
        // size, as from 16 to 24 with size 20; the loop then ends and size is returned.
        if (!(offset & 7) && p[offset >> 3] == 0xff) {
            offset += 8;
            continue;
        }
        if (!ext2_test_bit(offset, p))
            return offset;
        offset++;
    }
    return size;
}

namespace {

void sync_write(buffer_head* bh)
{
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
}

bool sync_mount(super_block* sb)
{
    return sb->s_flags & MS_SYNCHRONOUS;
}

// A whole zero byte from bit start (rounded down to its byte) on: its first
// bit, or size when none.
int find_zero_byte(const unsigned char* map, int size, int start)
{
    // The byte count rounds up, so a partial last byte is looked at but refused: with size 20,
    // byte 2 covers bits 16 to 23 and 24 > 20. The callers' bit search still finds free bits
    // there.
    for (int byte = start >> 3; byte < (size + 7) >> 3; byte++)
        if (!map[byte] && byte * 8 + 8 <= size)
            return byte * 8;
    return size;
}

// Reads the group's bitmap (descriptor word 0 or 4) into a cache slot.
int read_bitmap(super_block* sb, unsigned int group, unsigned int slot, bool blocks)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_group_desc* gdp = ext2_get_group_desc(sb, group, nullptr);
    buffer_head* bh = nullptr;
    if (gdp) {
        u32 where = blocks ? gdp->bg_block_bitmap : gdp->bg_inode_bitmap;
        bh = bread(sb->s_dev, (int)where, (int)sb->s_blocksize);
        if (!bh) {
            if (blocks)
                ext2_error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %lu",
                           (int)group, (unsigned long)where);
            else
                ext2_error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %lu",
                           (unsigned long)group, (unsigned long)where);
        }
    }
    unsigned long* numbers = blocks ? sbi->s_block_bitmap_number : sbi->s_inode_bitmap_number;
    buffer_head** buffers = blocks ? sbi->s_block_bitmap : sbi->s_inode_bitmap;
    // The slot is filled in even when the read failed. A null buffer beside the group's number
    // marks the bitmap as not loaded, and load_bitmap reads it again the next time it is asked.
    numbers[slot] = group;
    buffers[slot] = bh;
    return bh ? 0 : -EIO;
}

// The LRU or direct lookup shared by both caches.
int load_bitmap(super_block* sb, unsigned int group, bool blocks)
{
    // With no more than EXT2_MAX_GROUP_LOADED groups, each group owns the slot of its own number;
    // with more, the slots form a list, most recently used first. The result is a slot or a
    // negative error. In the list scheme a later call can move the buffer to another slot, so
    // callers take the buffer pointer at once, under the super block lock.
    ext2_sb_info* sbi = EXT2_SB(sb);
    unsigned short* loaded = blocks ? &sbi->s_loaded_block_bitmaps : &sbi->s_loaded_inode_bitmaps;
    unsigned long* numbers = blocks ? sbi->s_block_bitmap_number : sbi->s_inode_bitmap_number;
    buffer_head** buffers = blocks ? sbi->s_block_bitmap : sbi->s_inode_bitmap;
    const char* fn = blocks ? "load_block_bitmap" : "load_inode_bitmap";
    if (*loaded && numbers[0] == group && buffers[0])
        return 0;
    bool direct = sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED;
    if (direct && group < EXT2_MAX_GROUP_LOADED && numbers[group] == group && buffers[group])
        return (int)group;
    if (group >= sbi->s_groups_count)
        ext2_panic(sb, fn, "block_group >= groups_count - block_group = %d, groups_count = %lu", (int)group,
                   sbi->s_groups_count);
    int slot;
    if (direct) {
        if (buffers[group] && numbers[group] != group) {
            if (blocks)
                ext2_error(sb, "__load_block_bitmap", "block_group != block_bitmap_number");
            else
                ext2_panic(sb, fn, "block_group != inode_bitmap_number");
        }
        *loaded = (unsigned short)sbi->s_groups_count;
        brelse(buffers[group]);
        int err = read_bitmap(sb, group, group, blocks);
        if (err)
            return err;
        slot = (int)group;
    } else {
        int i;
        for (i = 0; i < *loaded && numbers[i] != group; i++) {
        }
        if (i < *loaded) {
            unsigned long n = numbers[i];
            buffer_head* bh = buffers[i];
            // A hit moves to the front and those before it shift down by one: groups 7, 3, 9 with
            // 9 asked for become 9, 7, 3.
            for (int j = i; j > 0; j--) {
                numbers[j] = numbers[j - 1];
                buffers[j] = buffers[j - 1];
            }
            numbers[0] = n;
            buffers[0] = bh;
            if (!bh) {
                int err = read_bitmap(sb, group, 0, blocks);
                if (err)
                    return err;
            }
        } else {
            // A miss needs the first slot. Below the limit the list grows by one; at the limit the
            // last, least recently used buffer is released, because the shift below overwrites its
            // entry.
            if (*loaded < EXT2_MAX_GROUP_LOADED)
                (*loaded)++;
            else
                brelse(buffers[EXT2_MAX_GROUP_LOADED - 1]);
            for (int j = *loaded - 1; j > 0; j--) {
                numbers[j] = numbers[j - 1];
                buffers[j] = buffers[j - 1];
            }
            int err = read_bitmap(sb, group, 0, blocks);
            if (err)
                return err;
        }
        slot = 0;
    }
    return buffers[slot] ? slot : -EIO;
}

bool may_use_reserved(super_block* sb)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    // An s_resgid of 0 counts as no reserved group, so membership of group 0 gives no right by
    // itself.
    return current->fsuid == sbi->s_resuid || (sbi->s_resgid && in_group_p(sbi->s_resgid)) ||
           capable(CAP_SYS_RESOURCE);
}

// Inside the group's bitmaps or inode table.
bool in_system_zone(super_block* sb, ext2_group_desc* gdp, unsigned long block)
{
    return block == gdp->bg_block_bitmap || block == gdp->bg_inode_bitmap ||
           (block >= gdp->bg_inode_table && block < gdp->bg_inode_table + EXT2_SB(sb)->s_itb_per_group);
}

// Whether record j of the group's inode table holds a live inode.
bool record_in_use(super_block* sb, ext2_group_desc* gdp, unsigned long j)
{
    // Byte offset of the record, split into block and position: with 128-byte records and
    // 1024-byte blocks, j = 10 gives 1280, which is block 1 of the table, byte 256.
    unsigned long offset = j * EXT2_SB(sb)->s_inode_size;
    buffer_head* bh = bread(sb->s_dev, (int)(gdp->bg_inode_table + (offset >> sb->s_blocksize_bits)),
                            (int)sb->s_blocksize);
    if (!bh)
        return false; // the new inode's own write will fail on it
    const ext2_inode* raw = reinterpret_cast<const ext2_inode*>(bh->b_data + (offset & (sb->s_blocksize - 1)));
    bool live = raw->i_mode && raw->i_links_count && !raw->i_dtime;
    brelse(bh);
    return live;
}

} // namespace

extern "C" {

// Finds the group's descriptor in the buffers kept with the super block. With 32 descriptors to a
// block, group 70 is in block 2 (70 >> 5) at index 6 (70 & 31). The result points into the buffer,
// so a caller that changes it must mark *bh dirty. A group out of range or a block not loaded
// gives null after an ext2_error.
ext2_group_desc* ext2_get_group_desc(super_block* sb, unsigned int group, buffer_head** bh)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    if (group >= sbi->s_groups_count) {
        ext2_error(sb, "ext2_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                   (int)group, sbi->s_groups_count);
        return nullptr;
    }
    unsigned long desc_block = group >> sbi->s_desc_per_block_bits;
    unsigned long desc = group & (sbi->s_desc_per_block - 1);
    if (!sbi->s_group_desc || !sbi->s_group_desc[desc_block]) {
        ext2_error(sb, "ext2_get_group_desc", "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
                   (int)group, desc_block, desc);
        return nullptr;
    }
    if (bh)
        *bh = sbi->s_group_desc[desc_block];
    return reinterpret_cast<ext2_group_desc*>(sbi->s_group_desc[desc_block]->b_data) + desc;
}

// Whether a block may hold file data: 0 for the file system's own records and for numbers out of
// range. It reads the descriptor directly rather than through ext2_get_group_desc, so a group that
// is out of range or not loaded gives 0 without an error report from there.
int ext2_data_block_valid(super_block* sb, u32 block)
{
    if (!ext2_block_valid(sb, block))
        return 0;
    ext2_sb_info* sbi = EXT2_SB(sb);
    unsigned long first = sbi->s_es->s_first_data_block;
    // The primary super block and descriptors, then the group's own zone.
    if (block <= first + sbi->s_gdb_count)
        return 0;
    unsigned int group = (unsigned int)((block - first) / sbi->s_blocks_per_group);
    if (group >= sbi->s_groups_count || !sbi->s_group_desc[group >> sbi->s_desc_per_block_bits])
        return 0;
    // and the copies of those at the start of the groups that keep one
    if ((block - first) % sbi->s_blocks_per_group <= sbi->s_gdb_count && ext2_group_has_super(sb, group))
        return 0;
    ext2_group_desc* gdp = reinterpret_cast<ext2_group_desc*>(sbi->s_group_desc[group >> sbi->s_desc_per_block_bits]->b_data) +
                           (group & (sbi->s_desc_per_block - 1));
    return !in_system_zone(sb, gdp, block);
}

int load_block_bitmap(super_block* sb, unsigned int group)
{
    return load_bitmap(sb, group, true);
}

int load_inode_bitmap(super_block* sb, unsigned int group)
{
    return load_bitmap(sb, group, false);
}

// Allocates one block near goal and returns its number, or 0 with the reason in *err. In the
// goal's group it tries the goal bit, the rest of its 64-bit stretch, a wholly free byte, then any
// later free bit; after that come the other groups in turn. With prealloc_count given it also
// holds the blocks that follow. Each return after lock_super has to drop the lock.
int ext2_new_block(inode* ino, unsigned long goal, u32* prealloc_count, u32* prealloc_block, int* err)
{
    *err = -ENOSPC;
    super_block* sb = ino->i_sb;
    if (!sb) {
        printk("ext2_new_block: nonexistent device");
        return 0;
    }
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_super_block* es = sbi->s_es;
    lock_super(sb);
    // Once the free count is down to the reserved share, ordinary callers get the -ENOSPC set at
    // the top, though free bits remain.
    if (es->s_free_blocks_count <= es->s_r_blocks_count && !may_use_reserved(sb)) {
        unlock_super(sb);
        return 0;
    }
    const int per_group = (int)sbi->s_blocks_per_group;
    for (int attempts = 0;; attempts++) {
        // A bitmap that keeps answering "already set" is corrupt; the bound
        // keeps the retry from spinning on it.
        if (attempts > per_group) {
            ext2_error(sb, "ext2_new_block", "Free blocks count corrupted for block group %d", 0);
            unlock_super(sb);
            return 0;
        }
        if (goal < es->s_first_data_block || goal >= es->s_blocks_count)
            goal = es->s_first_data_block;
        // With first block 1 and 8192 blocks a group, goal 10000 gives 9999 / 8192 = group 1 and
        // bit 1807. The sum for block further down reverses this: 1807 + 8192 + 1 = 10000.
        unsigned int i = (unsigned int)((goal - es->s_first_data_block) / per_group);
        int j = (int)((goal - es->s_first_data_block) % per_group);
        buffer_head* gbh;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, i, &gbh);
        if (!gdp) {
            *err = -EIO;
            unlock_super(sb);
            return 0;
        }
        buffer_head* bh = nullptr;
        bool found = false, search_back = false;
        if (gdp->bg_free_blocks_count > 0) {
            int slot = load_block_bitmap(sb, i);
            if (slot < 0) {
                *err = -EIO;
                unlock_super(sb);
                return 0;
            }
            bh = sbi->s_block_bitmap[slot];
            const unsigned char* map = reinterpret_cast<unsigned char*>(bh->b_data);
            if (!ext2_test_bit(j, map))
                found = true;
            else {
                if (j) {
                    // The end of the 64-bit stretch holding j, cut to the group's size: j = 70
                    // gives 133 & ~63 = 128, so bits 70 to 127 are searched. When j is a multiple
                    // of 64, end equals j and the search moves straight on to free bytes.
                    int end = ((j + 63) & ~63) < per_group ? ((j + 63) & ~63) : per_group;
                    int k = ext2_find_next_zero_bit(map, end, j);
                    if (k < end) {
                        j = k;
                        found = true;
                    } else
                        j = end;
                }
                if (!found) {
                    // A free byte leaves a file room to grow in one piece, so it is preferred to a
                    // single free bit that may be nearer.
                    int k = find_zero_byte(map, per_group, j);
                    if (k < per_group) {
                        j = k;
                        found = search_back = true;
                    } else {
                        k = ext2_find_next_zero_bit(map, per_group, j);
                        if (k < per_group) {
                            j = k;
                            found = true;
                        }
                    }
                }
            }
        }
        if (!found) {
            unsigned int k;
            // The loop takes up to s_groups_count steps, so the last one is the goal's own group
            // again. That picks up free bits lying before the goal, which the forward searches
            // above passed over.
            for (k = 0; k < sbi->s_groups_count; k++) {
                i = (i + 1) % sbi->s_groups_count;
                gdp = ext2_get_group_desc(sb, i, &gbh);
                if (!gdp) {
                    *err = -EIO;
                    unlock_super(sb);
                    return 0;
                }
                if (gdp->bg_free_blocks_count > 0)
                    break;
            }
            if (k >= sbi->s_groups_count) {
                unlock_super(sb);
                return 0;
            }
            int slot = load_block_bitmap(sb, i);
            if (slot < 0) {
                *err = -EIO;
                unlock_super(sb);
                return 0;
            }
            bh = sbi->s_block_bitmap[slot];
            const unsigned char* map = reinterpret_cast<unsigned char*>(bh->b_data);
            j = find_zero_byte(map, per_group, 0);
            if (j >= per_group) {
                j = ext2_find_next_zero_bit(map, per_group, 0);
                if (j >= per_group) {
                    ext2_error(sb, "ext2_new_block", "Free blocks count corrupted for block group %d", (int)i);
                    unlock_super(sb);
                    return 0;
                }
            }
            search_back = true;
        }
        unsigned char* map = reinterpret_cast<unsigned char*>(bh->b_data);
        // The free byte may be the tail of a longer free run. Going back up to 7 bits joins the
        // two: with byte 5 free, bit 36 used and 37 to 39 free, j goes from 40 to 37. Otherwise
        // small gaps would be left behind.
        if (search_back)
            for (int k = 0; k < 7 && j > 0 && !ext2_test_bit(j - 1, map); k++)
                j--;
        unsigned long block = j + (unsigned long)i * per_group + es->s_first_data_block;
        // A bitmap that calls the volume's own records free is wrong: such a
        // block is marked in use, as it is, and never handed out, or a
        // file's data would be written over the records.
        if (block < es->s_blocks_count && !ext2_data_block_valid(sb, (u32)block)) {
            ext2_error(sb, "ext2_new_block", "Allocating block in system zone - block = %u", (unsigned)block);
            ext2_set_bit(j, map);
            mark_buffer_dirty(bh, 1);
            goal = block + 1;
            continue;
        }
        if (ext2_set_bit(j, map)) {
            ext2_warning(sb, "ext2_new_block", "bit already set for block %d", j);
            continue;
        }
        if (prealloc_count) {
            // n counts the block itself, so up to n - 1 more are held. With n = 8 and block 500,
            // blocks 501 to 507 are marked, the count becomes 7 and prealloc_block 501. The run
            // stops at the first bit already set, which ext2_set_bit leaves as it was.
            int n = sbi->s_es->s_prealloc_blocks ? sbi->s_es->s_prealloc_blocks : EXT2_PREALLOCATE;
            *prealloc_count = 0;
            *prealloc_block = (u32)block + 1;
            // Never past the volume's end in a short last group.
            for (int k = 1; k < n && j + k < per_group && block + k < es->s_blocks_count &&
                            ext2_data_block_valid(sb, (u32)(block + k));
                 k++) {
                if (ext2_set_bit(j + k, map))
                    break;
                (*prealloc_count)++;
            }
            // Held blocks leave the free counts now, together with their bits; the block being
            // returned is taken off further down. ext2_alloc_block can therefore hand them out
            // without touching a count.
            gdp->bg_free_blocks_count = (u16)(gdp->bg_free_blocks_count - *prealloc_count);
            es->s_free_blocks_count -= *prealloc_count;
        }
        mark_buffer_dirty(bh, 1);
        if (sync_mount(sb))
            sync_write(bh);
        if (block >= es->s_blocks_count) {
            ext2_error(sb, "ext2_new_block", "block(%d) >= blocks count(%d) - block_group = %d, es == %p ", (int)block,
                       (int)es->s_blocks_count, (int)i, (void*)es);
            unlock_super(sb);
            return 0;
        }
        gdp->bg_free_blocks_count--;
        mark_buffer_dirty(gbh, 1);
        es->s_free_blocks_count--;
        mark_buffer_dirty(sbi->s_sbh, 1);
        sb->s_dirt = 1;
        unlock_super(sb);
        *err = 0;
        return (int)block;
    }
}

// Gives a run of blocks back to the bitmaps, group by group. A range outside the volume is refused
// whole; if a bitmap or descriptor cannot be had midway, the groups already done stay freed and
// the rest stay marked in use.
void ext2_free_blocks(inode* ino, unsigned long block, unsigned long count)
{
    super_block* sb = ino->i_sb;
    if (!sb) {
        printk("ext2_free_blocks: nonexistent device");
        return;
    }
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_super_block* es = sbi->s_es;
    lock_super(sb);
    // The middle test catches a sum that wrapped round, which could otherwise pass the upper
    // limit.
    if (block < es->s_first_data_block || block + count < block || block + count > es->s_blocks_count) {
        ext2_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu", block, count);
        unlock_super(sb);
        return;
    }
    while (count) {
        unsigned int group = (unsigned int)((block - es->s_first_data_block) / sbi->s_blocks_per_group);
        unsigned long bit = (block - es->s_first_data_block) % sbi->s_blocks_per_group;
        unsigned long run = count;
        // A run ends at its group's edge, since each group has its own bitmap. With first block 1
        // and 8192 a group, block 8190 and count 10 give bit 8189 and a run of 3, then block 8193
        // at bit 0 of group 1 and a run of 7.
        if (bit + run > sbi->s_blocks_per_group)
            run = sbi->s_blocks_per_group - bit;
        int slot = load_block_bitmap(sb, group);
        if (slot < 0)
            break;
        buffer_head* bh = sbi->s_block_bitmap[slot];
        buffer_head* gbh;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, group, &gbh);
        if (!gdp)
            break;
        if (in_system_zone(sb, gdp, block) || in_system_zone(sb, gdp, block + run - 1) ||
            (block < gdp->bg_block_bitmap && block + run > gdp->bg_block_bitmap) ||
            (block < gdp->bg_inode_bitmap && block + run > gdp->bg_inode_bitmap) ||
            (block < gdp->bg_inode_table && block + run > gdp->bg_inode_table))
            ext2_error(sb, "ext2_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu", block, run);
        for (unsigned long k = 0; k < run; k++) {
            // The counts rise only for bits that were set, so a block freed twice is not counted
            // twice.
            if (!ext2_clear_bit((int)(bit + k), bh->b_data))
                ext2_error(sb, "ext2_free_blocks", "bit already cleared for block %lu", block);
            else {
                gdp->bg_free_blocks_count++;
                es->s_free_blocks_count++;
            }
        }
        mark_buffer_dirty(gbh, 1);
        mark_buffer_dirty(sbi->s_sbh, 1);
        mark_buffer_dirty(bh, 1);
        if (sync_mount(sb))
            sync_write(bh);
        block += run;
        count -= run;
    }
    sb->s_dirt = 1;
    unlock_super(sb);
}

// Hands out a held block if it fits the goal, else gives the held ones back and searches afresh.
// The goal may name the first held block or the one before it: with 501 held first, goals 500 and
// 501 both return 501 and leave 502 next. Bitmap and counts stay as they are then, since
// ext2_new_block changed them when it held the blocks.
int ext2_alloc_block(inode* ino, unsigned long goal, int* err)
{
    wait_on_super(ino->i_sb);
    ext2_inode_info* ei = EXT2_I(ino);
    if (ei->i_prealloc_count && (goal == ei->i_prealloc_block || goal + 1 == ei->i_prealloc_block)) {
        ei->i_prealloc_count--;
        *err = 0;
        return (int)ei->i_prealloc_block++;
    }
    // Must come before the new search, which overwrites the two prealloc fields; blocks still
    // recorded there would stay marked in use with no owner.
    ext2_discard_prealloc(ino);
    if (S_ISREG(ino->i_mode))
        return ext2_new_block(ino, goal, &ei->i_prealloc_count, &ei->i_prealloc_block, err);
    return ext2_new_block(ino, goal, nullptr, nullptr, err);
}

void ext2_discard_prealloc(inode* ino)
{
    ext2_inode_info* ei = EXT2_I(ino);
    if (ei->i_prealloc_count) {
        unsigned long n = ei->i_prealloc_count;
        // Zeroed before the blocks are freed: ext2_free_blocks can sleep, and another caller
        // seeing the old count could free or hand out the same blocks.
        ei->i_prealloc_count = 0;
        ext2_free_blocks(ino, ei->i_prealloc_block, n);
    }
}

void ext2_put_inode(inode* ino)
{
    ext2_discard_prealloc(ino);
}

// Picks a group, claims a clear bit in its inode bitmap and fills in a fresh inode, returned
// hashed and dirty, or returns null with the reason in *err. A directory that has lost its last
// link takes no new entries and gives -EPERM. The free counts change only after the bit and the
// number have passed their checks.
inode* ext2_new_inode(inode* dir, int mode, int* err)
{
    if (!dir || !dir->i_nlink) {
        *err = -EPERM;
        return nullptr;
    }
    inode* ino = get_empty_inode();
    if (!ino) {
        *err = -ENOMEM;
        return nullptr;
    }
    super_block* sb = dir->i_sb;
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_super_block* es = sbi->s_es;
    ino->i_sb = sb;
    ino->i_flags = 0;
    lock_super(sb);
    unsigned int group = 0;
    ext2_group_desc* gdp = nullptr;
    buffer_head* gbh = nullptr;
    int j = 0;
    for (unsigned long attempts = 0;; attempts++) {
        *err = -ENOSPC;
        if (attempts > sbi->s_inodes_per_group) {
            ext2_error(sb, "ext2_new_inode", "Free inodes count corrupted in group %d", (int)group);
            goto fail;
        }
        gdp = nullptr;
        if (S_ISDIR(mode)) {
            // Directories are spread out: of the groups with at least the average number of free
            // inodes, the one with most free blocks wins, the lower number on a tie. With 100 free
            // inodes in 4 groups the average is 25, so a group with 24 is passed over.
            unsigned long avefreei = es->s_free_inodes_count / sbi->s_groups_count;
            for (unsigned int k = 0; k < sbi->s_groups_count; k++) {
                buffer_head* b;
                ext2_group_desc* t = ext2_get_group_desc(sb, k, &b);
                if (t && t->bg_free_inodes_count && t->bg_free_inodes_count >= avefreei &&
                    (!gdp || t->bg_free_blocks_count > gdp->bg_free_blocks_count)) {
                    group = k;
                    gdp = t;
                    gbh = b;
                }
            }
        } else {
            unsigned int i = EXT2_I(dir)->i_block_group;
            ext2_group_desc* t = ext2_get_group_desc(sb, i, &gbh);
            if (t && t->bg_free_inodes_count) {
                gdp = t;
                group = i;
            } else {
                // When the parent's group has no free inode, the distance doubles at each try:
                // from group 5 of 20, steps 1, 2, 4, 8 and 16 try 6, 8, 12, 0 and 16. As i and
                // step are both below the group count, one subtraction is enough to wrap.
                for (unsigned int step = 1; step < sbi->s_groups_count; step <<= 1) {
                    i += step;
                    if (i >= sbi->s_groups_count)
                        i -= sbi->s_groups_count;
                    t = ext2_get_group_desc(sb, i, &gbh);
                    if (t && t->bg_free_inodes_count) {
                        gdp = t;
                        group = i;
                        break;
                    }
                }
            }
            if (!gdp) {
                i = EXT2_I(dir)->i_block_group + 1;
                for (unsigned int k = 2; k < sbi->s_groups_count; k++) {
                    if (++i >= sbi->s_groups_count)
                        i = 0;
                    t = ext2_get_group_desc(sb, i, &gbh);
                    if (t && t->bg_free_inodes_count) {
                        gdp = t;
                        group = i;
                        break;
                    }
                }
            }
        }
        if (!gdp)
            goto fail;
        int slot = load_inode_bitmap(sb, group);
        if (slot < 0) {
            *err = -EIO;
            goto fail;
        }
        buffer_head* bh = sbi->s_inode_bitmap[slot];
        j = ext2_find_next_zero_bit(bh->b_data, (int)sbi->s_inodes_per_group, 0);
        if (j >= (int)sbi->s_inodes_per_group) {
            if (gdp->bg_free_inodes_count) {
                ext2_error(sb, "ext2_new_inode", "Free inodes count corrupted in group %d", (int)group);
                goto fail;
            }
            continue;
        }
        if (ext2_set_bit(j, bh->b_data)) {
            ext2_error(sb, "ext2_new_inode", "bit already set for inode %d", j);
            continue;
        }
        // Marked dirty before the record is looked at, because the set bit has to be kept even if
        // the inode turns out to be in use and the search goes on.
        mark_buffer_dirty(bh, 1);
        if (sync_mount(sb))
            sync_write(bh);
        // A live record under a clear bit: the bitmap is wrong. The bit
        // stays set and the search goes on, or another file's inode would
        // be taken over.
        if (record_in_use(sb, gdp, (unsigned long)j)) {
            ext2_error(sb, "ext2_new_inode", "inode %lu in use but free in the bitmap",
                       j + 1 + (unsigned long)group * sbi->s_inodes_per_group);
            continue;
        }
        break;
    }
    {
        // Inode numbers start at 1: bit 11 of group 2 with 2048 inodes a group is 11 + 1 + 4096 =
        // 4108. The braces keep the variables of this part out of scope at fail, since a goto may
        // not jump past their initialisers.
        unsigned long number = j + 1 + (unsigned long)group * sbi->s_inodes_per_group;
        if (number < (unsigned long)sbi->s_first_ino || number > es->s_inodes_count) {
            ext2_error(sb, "ext2_new_inode", "reserved inode or inode > inodes count - block_group = %d,inode=%d",
                       (int)group, (int)number);
            *err = -ENOSPC;
            goto fail;
        }
        gdp->bg_free_inodes_count--;
        if (S_ISDIR(mode))
            gdp->bg_used_dirs_count++;
        mark_buffer_dirty(gbh, 1);
        es->s_free_inodes_count--;
        mark_buffer_dirty(sbi->s_sbh, 1);
        sb->s_dirt = 1;
        ino->i_mode = mode;
        ino->i_sb = sb;
        ino->i_nlink = 1;
        ino->i_dev = sb->s_dev;
        ino->i_uid = current->fsuid;
        // With the mount option or a setgid parent the group comes from the directory. A new
        // subdirectory gets the setgid bit too, so the rule carries on below it.
        if ((sbi->s_mount_opt & EXT2_MOUNT_GRPID) || (dir->i_mode & S_ISGID)) {
            ino->i_gid = dir->i_gid;
            if (S_ISDIR(mode))
                ino->i_mode |= S_ISGID;
        } else
            ino->i_gid = current->fsgid;
        ino->i_ino = number;
        ino->i_blksize = 4096;
        ino->i_blocks = 0;
        ino->i_size = 0;
        ino->i_mtime = ino->i_atime = ino->i_ctime = xtime.tv_sec;
        ext2_inode_info* ei = EXT2_I(ino);
        memset(ei, 0, sizeof *ei);
        // Flags are inherited from the directory, save the index flag, which describes that
        // directory's own layout. A symbolic link also drops the immutable and append-only flags.
        ei->i_flags = EXT2_I(dir)->i_flags & ~EXT2_INDEX_FL;
        if (S_ISLNK(mode))
            ei->i_flags &= ~(EXT2_IMMUTABLE_FL | EXT2_APPEND_FL);
        // If this inode is a directory, the group search for files made in it starts from this
        // value.
        ei->i_block_group = group;
        if (ei->i_flags & EXT2_SYNC_FL)
            ino->i_flags |= MS_SYNCHRONOUS;
        // Hashed only now that i_dev and i_ino are set, as inodes are looked up by these two.
        insert_inode_hash(ino);
        ino->i_generation = (u32)++event;
        mark_inode_dirty(ino);
        unlock_super(sb);
        *err = 0;
        return ino;
    }
fail:
    unlock_super(sb);
    ino->i_sb = nullptr; // never one of the volume's: nothing to free there
    ino->i_nlink = 0;
    iput(ino);
    return nullptr;
}

// Gives an inode's number back. The inode must have no links and at most one user left; otherwise
// a message is logged and the bitmap stays unchanged. The free counts follow only if the bit was
// still set.
void ext2_free_inode(inode* ino)
{
    if (!ino->i_dev) {
        printk("ext2_free_inode: inode has no device\n");
        return;
    }
    if (ino->i_count > 1) {
        printk("ext2_free_inode: inode has count=%d\n", ino->i_count);
        return;
    }
    if (ino->i_nlink) {
        printk("ext2_free_inode: inode has nlink=%d\n", ino->i_nlink);
        return;
    }
    super_block* sb = ino->i_sb;
    if (!sb) {
        printk("ext2_free_inode: inode on nonexistent device\n");
        return;
    }
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_super_block* es = sbi->s_es;
    lock_super(sb);
    unsigned long number = ino->i_ino;
    if (number < (unsigned long)sbi->s_first_ino || number > es->s_inodes_count) {
        ext2_error(sb, "free_inode", "reserved inode or nonexistent inode");
        unlock_super(sb);
        return;
    }
    // The reverse of the sum in ext2_new_inode: number 4108 with 2048 a group gives 4107 / 2048 =
    // group 2, bit 11.
    unsigned int group = (unsigned int)((number - 1) / sbi->s_inodes_per_group);
    int bit = (int)((number - 1) % sbi->s_inodes_per_group);
    int slot = load_inode_bitmap(sb, group);
    if (slot < 0) {
        unlock_super(sb);
        return;
    }
    buffer_head* bh = sbi->s_inode_bitmap[slot];
    // The mode is read before clear_inode; after that call nothing here uses the inode, only
    // values already taken from it.
    bool is_dir = S_ISDIR(ino->i_mode);
    clear_inode(ino);
    if (!ext2_clear_bit(bit, bh->b_data))
        ext2_error(sb, "ext2_free_inode", "bit already cleared for inode %lu", number);
    else {
        buffer_head* gbh;
        if (ext2_group_desc* gdp = ext2_get_group_desc(sb, group, &gbh)) {
            gdp->bg_free_inodes_count++;
            if (is_dir)
                gdp->bg_used_dirs_count--;
            mark_buffer_dirty(gbh, 1);
        }
        es->s_free_inodes_count++;
        mark_buffer_dirty(sbi->s_sbh, 1);
    }
    mark_buffer_dirty(bh, 1);
    if (sync_mount(sb))
        sync_write(bh);
    sb->s_dirt = 1;
    unlock_super(sb);
}

} // extern "C"
