// ext2 mounting: the super block and group descriptors read and checked,
// the mount options, statistics, remount, release, and the error policy.
#include <abi/errno.h>
#include <stdarg.h>
#include <tamro/blkdev.h>
#include <tamro/bad_inode.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/ext2_fs.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// All three report functions format into this one buffer and then pass it on as a %s argument, so
// a message lasts only until the next report is formatted.
char error_buf[1024]; // over-long reports are cut at its end

bool mount_opt(super_block* sb, unsigned long bit)
{
    return EXT2_SB(sb)->s_mount_opt & bit;
}

// Sets the error flag both in the on-disk record and in s_mount_state. The second is needed
// because ext2_put_super copies s_mount_state over s_state, which would otherwise wipe the flag at
// unmount. A read-only mount is left untouched, so callers must run this before they set
// MS_RDONLY.
void mark_errors(super_block* sb)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    if (sb->s_flags & MS_RDONLY)
        return;
    sbi->s_mount_state |= EXT2_ERROR_FS;
    sbi->s_es->s_state |= EXT2_ERROR_FS;
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;
}

// Only marks the buffer dirty and does not wait for the disk. It does not look at MS_RDONLY
// either; callers decide whether writing is allowed.
void commit_super(super_block* sb, ext2_super_block* es)
{
    es->s_wtime = (u32)xtime.tv_sec;
    mark_buffer_dirty(EXT2_SB(sb)->s_sbh, 1);
    sb->s_dirt = 0;
}

// Groups holding a copy of the super block: 0, 1 and powers of 3, 5, 7.
bool is_power_of(unsigned long g, unsigned long base)
{
    // Starting at base rather than 1 means g = 0 and g = 1 give false, so the caller tests those
    // itself. For base 5, g = 25 steps 5, 25 and matches, while g = 26 steps 5, 25, 125 and does
    // not.
    unsigned long p = base;
    while (p < g)
        p *= base;
    return p == g;
}

} // namespace

// Without the sparse feature each group holds a copy. The result is used as a number too:
// ext2_statfs adds it up to count the copies.
int ext2_group_has_super(super_block* sb, unsigned long g)
{
    if (!(EXT2_SB(sb)->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return true;
    return g <= 1 || is_power_of(g, 3) || is_power_of(g, 5) || is_power_of(g, 7);
}

namespace {

// Serves as a base-2 logarithm for powers of two: 256 gives 8. Zero gives 0 instead of looping for
// ever.
int lowest_bit(unsigned long v)
{
    int n = 0;
    while (v && !(v & 1)) {
        v >>= 1;
        n++;
    }
    return n;
}

// A number for the resuid, resgid and sb options: 1 taken, 0 refused.
int number_option(const char* name, const char* value, unsigned long* out)
{
    // "sb" arrives with a null value and "sb=" with an empty one; both are refused.
    if (!value || !*value) {
        printk("EXT2-fs: the %s option requires an argument", name);
        return 0;
    }
    char* end;
    *out = simple_strtoul(value, &end, 0);
    // The whole value must be a number: "12k" stops at "k" and is refused.
    if (*end) {
        printk("EXT2-fs: Invalid %s option: %s\n", name, end);
        return 0;
    }
    return 1;
}

// count is the number of buffers actually read, which lets a mount that fails partway through the
// descriptors release just those.
void release_descriptors(ext2_sb_info* sbi, unsigned long count)
{
    for (unsigned long i = 0; i < count; i++)
        brelse(sbi->s_group_desc[i]);
    kfree(sbi->s_group_desc);
    sbi->s_group_desc = nullptr;
}

// Starts a writable mount by clearing EXT2_VALID_FS on disk, so a volume that is never unmounted
// is found unchecked next time. Used by ext2_read_super and by a remount to read-write. It returns
// nothing: failure shows as MS_RDONLY set in s_flags.
void ext2_setup_super(super_block* sb, ext2_super_block* es)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    if (es->s_rev_level > 1) {
        printk("EXT2-fs warning: revision level too high, forcing read/only mode\n");
        sb->s_flags |= MS_RDONLY;
    }
    if (sb->s_flags & MS_RDONLY)
        return;
    // Tests s_mount_state, the state saved before the valid flag is cleared below. Only the first
    // reason that applies is printed. A negative s_max_mnt_count turns the mount count test off,
    // and a zero s_checkinterval turns the time test off.
    if (!(sbi->s_mount_state & EXT2_VALID_FS))
        printk("EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
    else if (sbi->s_mount_state & EXT2_ERROR_FS)
        printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
    else if (es->s_max_mnt_count >= 0 && es->s_mnt_count >= (u16)es->s_max_mnt_count)
        printk("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n");
    else if (es->s_checkinterval && es->s_lastcheck + es->s_checkinterval <= (u32)xtime.tv_sec)
        printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
    // The fields about to change are kept, so that a failed write can put them back and memory
    // matches the disk again.
    const u16 state = es->s_state, mnt_count = es->s_mnt_count;
    const s16 max_mnt_count = es->s_max_mnt_count;
    const u32 mtime = es->s_mtime;
    es->s_state &= ~EXT2_VALID_FS;
    // A limit of zero makes the mount count test above true at any count, so it is replaced by 20
    // for later mounts.
    if (!es->s_max_mnt_count)
        es->s_max_mnt_count = 20;
    es->s_mnt_count++;
    es->s_mtime = (u32)xtime.tv_sec;
    mark_buffer_dirty(sbi->s_sbh, 1);
    // Written at once: a volume the disk will not write (a write-protected
    // drive) is found here, before anything else is changed on it, and is
    // kept read-only instead of losing every later write.
    buffer_head* bh = sbi->s_sbh;
    // This only starts the write. The outcome is known after wait_on_buffer, from the buffer's
    // uptodate flag.
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        es->s_state = state;
        es->s_max_mnt_count = max_mnt_count;
        es->s_mnt_count = mnt_count;
        es->s_mtime = mtime;
        mark_buffer_uptodate(bh, 1); // what memory holds is what the disk holds
        printk("EXT2-fs warning: the super block cannot be written, forcing read/only mode\n");
        // On a first mount ext2_read_super still succeeds, with the volume read-only; ext2_remount
        // sees the flag and returns -EROFS.
        sb->s_flags |= MS_RDONLY;
        return;
    }
    sb->s_dirt = 1;
    if (sbi->s_mount_opt & EXT2_MOUNT_DEBUG)
        printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "0.5b", "95/08/09",
               sb->s_blocksize, sbi->s_frag_size, sbi->s_groups_count, sbi->s_blocks_per_group,
               sbi->s_inodes_per_group, sbi->s_mount_opt);
}

// The 1024-byte record at 1 KB unit `unit` of a device read in blocks of size.
ext2_super_block* read_super_record(kdev_t dev, unsigned long unit, int size, buffer_head** bh)
{
    *bh = bread(dev, (int)(unit * 1024 / size), size);
    // Unit 1 is block 1 at offset 0 with 1 KB blocks, but block 0 at offset 1024 with 4 KB blocks.
    if (!*bh)
        return nullptr;
    // The record lies inside the buffer, so the pointer is good only until *bh is released.
    return reinterpret_cast<ext2_super_block*>((*bh)->b_data + (unit * 1024) % size);
}

super_operations ext2_sops = {
    .read_inode = ext2_read_inode,
    .write_inode = ext2_write_inode,
    .put_inode = ext2_put_inode,
    .delete_inode = ext2_delete_inode,
    .put_super = ext2_put_super,
    .write_super = ext2_write_super,
    .statfs = ext2_statfs,
    .remount_fs = ext2_remount,
    .clear_inode = nullptr,
    .umount_begin = nullptr,
};

file_system_type ext2_fs_type = {"ext2", FS_REQUIRES_DEV, ext2_read_super, nullptr, nullptr};

} // namespace

extern "C" {

int fs_overflowuid = 65534, fs_overflowgid = 65534;

// Largest file offset, with the index being the base-2 logarithm of the block size. For 1 KB
// blocks (index 10) an indirect block holds 256 addresses: 12 + 256 + 256^2 + 256^3 = 16843020
// blocks, times 1024, less 1, is 17247252479. Sizes without support hold 0.
const long long ext2_max_sizes[14] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17247252479LL, 275415851007LL, 4402345721855LL, 70403120791551LL,
};

// Records the error, prints it, then applies the error policy. Under the continue policy, and
// after a switch to read-only, it returns, so the caller must still abandon its own operation.
// Marking comes first because mark_errors does nothing once MS_RDONLY is set.
void ext2_error(super_block* sb, const char* function, const char* fmt, ...)
{
    mark_errors(sb);
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_buf, sizeof error_buf, fmt, args);
    va_end(args);
    ext2_sb_info* sbi = EXT2_SB(sb);
    u16 behaviour = sbi->s_es->s_errors;
    // An errors= mount option beats the volume's own s_errors. With s_errors set to panic and
    // errors=remount-ro given, this test fails and the next one makes the mount read-only.
    if (mount_opt(sb, EXT2_MOUNT_ERRORS_PANIC) ||
        (behaviour == EXT2_ERRORS_PANIC && !mount_opt(sb, EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO)))
        panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
    printk("<2>EXT2-fs error (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
    if (mount_opt(sb, EXT2_MOUNT_ERRORS_RO) ||
        (behaviour == EXT2_ERRORS_RO && !mount_opt(sb, EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_PANIC))) {
        printk("Remounting filesystem read-only\n");
        // From now on ext2_put_super will not write s_mount_state back, so the record keeps the
        // error flag and stays without the valid flag.
        sb->s_flags |= MS_RDONLY;
    }
}

// Ignores the errors policy and does not return, so everything that must be settled, the error
// mark, the lock and the read-only flag, is done before the call to panic.
void ext2_panic(super_block* sb, const char* function, const char* fmt, ...)
{
    mark_errors(sb);
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_buf, sizeof error_buf, fmt, args);
    va_end(args);
    if (sb->s_lock)
        unlock_super(sb);
    sb->s_flags |= MS_RDONLY;
    panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

// Only prints: the volume's state and the errors policy play no part.
void ext2_warning(super_block* sb, const char* function, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_buf, sizeof error_buf, fmt, args);
    va_end(args);
    printk("<4>EXT2-fs warning (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

// Returns 1 when the whole string is accepted, 0 at the first bad option. The string is cut up in
// place. Outputs change only for options that are named, so callers preset the defaults; after a
// failure they may already hold the options parsed before the bad one.
int ext2_parse_options(char* options, unsigned long* sb_block, unsigned short* resuid, unsigned short* resgid,
                       unsigned long* mount_options)
{
    if (!options)
        return 1;
    char* rest = options;
    while (char* word = strsep(&rest, ",")) {
        // Doubled or trailing commas give empty words, which are skipped.
        if (!*word)
            continue;
        char* value = strchr(word, '=');
        // Splits "errors=panic" into the word "errors" and the value "panic"; without "=" the
        // value stays null.
        if (value)
            *value++ = 0;
        unsigned long n;
        if (!strcmp(word, "bsddf"))
            *mount_options &= ~EXT2_MOUNT_MINIX_DF;
        else if (!strcmp(word, "minixdf"))
            *mount_options |= EXT2_MOUNT_MINIX_DF;
        else if (!strcmp(word, "nouid32"))
            *mount_options |= EXT2_MOUNT_NO_UID32;
        else if (!strcmp(word, "check")) {
            // Any other value is reported but does not fail the mount.
            if (!value || !strcmp(value, "none"))
                *mount_options &= ~EXT2_MOUNT_CHECK;
            else
                printk("EXT2 Check option not supported\n");
        } else if (!strcmp(word, "debug"))
            *mount_options |= EXT2_MOUNT_DEBUG;
        else if (!strcmp(word, "errors")) {
            // The policies exclude one another, so the old bits are cleared before the new one is
            // set: "errors=panic,errors=continue" leaves only continue.
            const unsigned long all = EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO | EXT2_MOUNT_ERRORS_PANIC;
            if (!value) {
                printk("EXT2-fs: the errors option requires an argument");
                return 0;
            }
            unsigned long bit;
            if (!strcmp(value, "continue"))
                bit = EXT2_MOUNT_ERRORS_CONT;
            else if (!strcmp(value, "remount-ro"))
                bit = EXT2_MOUNT_ERRORS_RO;
            else if (!strcmp(value, "panic"))
                bit = EXT2_MOUNT_ERRORS_PANIC;
            else {
                printk("EXT2-fs: Invalid errors option: %s\n", value);
                return 0;
            }
            *mount_options = (*mount_options & ~all) | bit;
        } else if (!strcmp(word, "grpid") || !strcmp(word, "bsdgroups"))
            *mount_options |= EXT2_MOUNT_GRPID;
        else if (!strcmp(word, "nogrpid") || !strcmp(word, "sysvgroups"))
            *mount_options &= ~EXT2_MOUNT_GRPID;
        else if (!strcmp(word, "resgid")) {
            if (!number_option("resgid", value, &n))
                return 0;
            *resgid = (unsigned short)n;
        } else if (!strcmp(word, "resuid")) {
            if (!number_option("resuid", value, &n))
                return 0;
            *resuid = (unsigned short)n;
        } else if (!strcmp(word, "sb")) {
            // The number counts 1 KB units whatever the block size of the volume;
            // read_super_record converts it.
            if (!number_option("sb", value, &n))
                return 0;
            *sb_block = n;
        } else if (!strcmp(word, "grpquota") || !strcmp(word, "noquota") || !strcmp(word, "quota") ||
                   !strcmp(word, "usrquota")) {
        } else {
            // The quota words above are accepted without effect, while an unknown word refuses the
            // whole string.
            printk("EXT2-fs: Unrecognized mount option %s\n", word);
            return 0;
        }
    }
    return 1;
}

// Checks that each group's bitmaps and inode table lie within the group and the volume. All
// descriptor buffers must be loaded, and s_groups_count, s_gdb_count and s_itb_per_group set.
// Failures go through ext2_error, so the errors policy applies even during a mount.
int ext2_check_descriptors(super_block* sb)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    // First block of the group being checked. With first data block 1 and 8192 blocks per group,
    // group 0 covers 1 to 8192 and group 1 starts at 8193.
    unsigned long block = sbi->s_es->s_first_data_block;
    for (unsigned long i = 0; i < sbi->s_groups_count; i++, block += sbi->s_blocks_per_group) {
        // With 32 descriptors per 1 KB block, group 40 is entry 8 of buffer 1.
        ext2_group_desc* gdp = reinterpret_cast<ext2_group_desc*>(sbi->s_group_desc[i / sbi->s_desc_per_block]->b_data) +
                               i % sbi->s_desc_per_block;
        unsigned long end = block + sbi->s_blocks_per_group;
        // Nor on the super block, the descriptors or each other: a bit set
        // in a "bitmap" there would be written into those records.
        auto clashes = [&](unsigned long b) {
            // The first limit is the block after the super block and its descriptors: with first
            // data block 1 and one descriptor block, blocks below 3 are refused. The second range
            // is this group's own inode table.
            return b < sbi->s_es->s_first_data_block + 1 + sbi->s_gdb_count ||
                   (b >= gdp->bg_inode_table && b < gdp->bg_inode_table + sbi->s_itb_per_group);
        };
        if (gdp->bg_block_bitmap < block || gdp->bg_block_bitmap >= end || clashes(gdp->bg_block_bitmap)) {
            ext2_error(sb, "ext2_check_descriptors", "Block bitmap for group %d not in group (block %lu)!", (int)i,
                       (unsigned long)gdp->bg_block_bitmap);
            return 0;
        }
        if (gdp->bg_inode_bitmap < block || gdp->bg_inode_bitmap >= end || clashes(gdp->bg_inode_bitmap) ||
            gdp->bg_inode_bitmap == gdp->bg_block_bitmap) {
            ext2_error(sb, "ext2_check_descriptors", "Inode bitmap for group %d not in group (block %lu)!", (int)i,
                       (unsigned long)gdp->bg_inode_bitmap);
            return 0;
        }
        // The last group may be short: nothing may lie past the volume's end either.
        if (gdp->bg_inode_table < block || gdp->bg_inode_table + sbi->s_itb_per_group >= end + 1 ||
            gdp->bg_inode_table < sbi->s_es->s_first_data_block + 1 + sbi->s_gdb_count ||
            gdp->bg_inode_table + sbi->s_itb_per_group > sbi->s_es->s_blocks_count ||
            gdp->bg_block_bitmap >= sbi->s_es->s_blocks_count || gdp->bg_inode_bitmap >= sbi->s_es->s_blocks_count) {
            ext2_error(sb, "ext2_check_descriptors", "Inode table for group %d not in group (block %lu)!", (int)i,
                       (unsigned long)gdp->bg_inode_table);
            return 0;
        }
    }
    return 1;
}

// Returns sb on success and null on failure. The record is read with a provisional block size,
// read again with the volume's own, and its geometry checked before anything is computed from it;
// then come the descriptors, the root and ext2_setup_super. Once a record buffer is held, failures
// leave through the failed label.
super_block* ext2_read_super(super_block* sb, void* data, int silent)
{
    kdev_t dev = sb->s_dev;
    ext2_sb_info* sbi = EXT2_SB(sb);
    memset(sbi, 0, sizeof *sbi);
    int hard = get_hardblocksize(dev);
    // The volume's block size is not known yet, so the record is read with the larger of 1 KB and
    // the hardware block size.
    int blocksize = hard > 1024 ? hard : 1024;
    unsigned long sb_block = 1;
    unsigned short resuid = 0, resgid = 0;
    sbi->s_mount_opt = 0;
    if (!ext2_parse_options((char*)data, &sb_block, &resuid, &resgid, &sbi->s_mount_opt))
        return nullptr;
    if (set_blocksize(dev, blocksize))
        return nullptr;
    buffer_head* bh;
    ext2_super_block* es = read_super_record(dev, sb_block, blocksize, &bh);
    if (!es) {
        printk("EXT2-fs: unable to read superblock\n");
        return nullptr;
    }
    // s_es points into the buffer s_sbh, so the two are always set together, and a change made
    // through s_es reaches the disk when that buffer is written.
    sbi->s_es = es;
    sbi->s_sbh = bh;
    if (es->s_magic != EXT2_SUPER_MAGIC) {
        if (!silent)
            printk("VFS: Can't find an ext2 filesystem on dev %s.\n", bdevname(dev));
        goto failed;
    }
    // Unknown incompatible features refuse any mount, unknown read-only features just a writable
    // one. ext2_remount repeats the second test, since a read-only mount passes here.
    if (es->s_rev_level >= 1) {
        if (es->s_feature_incompat & ~EXT2_FEATURE_INCOMPAT_SUPP) {
            printk("EXT2-fs: %s: couldn't mount because of unsupported optional features.\n", bdevname(dev));
            goto failed;
        }
        if (!(sb->s_flags & MS_RDONLY) && (es->s_feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP)) {
            printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features.\n", bdevname(dev));
            goto failed;
        }
    }
    // A log block size past 2 gives a size set_blocksize refuses; keep the
    // shift in range so that the message below reports it.
    if (es->s_log_block_size > 2) {
        if (!silent)
            printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(dev));
        goto failed;
    }
    {
        // Values 0 to 2 give 1024, 2048 and 4096 bytes, with s_blocksize_bits 10 to 12.
        int size = 1024 << es->s_log_block_size;
        sb->s_blocksize_bits = (unsigned char)(es->s_log_block_size + 10);
        sb->s_blocksize = size;
        if (size != 1024) {
            if (hard && hard > size) {
                printk("EXT2-fs: blocksize too small for device.\n");
                goto failed;
            }
            brelse(bh);
            // No buffer is held until the second read succeeds, so failures in between return
            // directly.
            sbi->s_sbh = nullptr;
            if (set_blocksize(dev, size))
                return nullptr;
            es = read_super_record(dev, sb_block, size, &bh);
            if (!es) {
                printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
                return nullptr;
            }
            sbi->s_es = es;
            sbi->s_sbh = bh;
            // The second read covers the same bytes of the device through another block size, so
            // the magic must still be there.
            if (es->s_magic != EXT2_SUPER_MAGIC) {
                printk("EXT2-fs: Magic mismatch, very weird !\n");
                goto failed;
            }
        }
    }
    if (es->s_rev_level == 0) {
        sbi->s_inode_size = EXT2_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT2_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = es->s_inode_size;
        sbi->s_first_ino = (int)es->s_first_ino;
        if (sbi->s_inode_size != EXT2_GOOD_OLD_INODE_SIZE) {
            printk("EXT2-fs: unsupported inode size: %d\n", sbi->s_inode_size);
            goto failed;
        }
    }
    sbi->s_feature_compat = es->s_feature_compat;
    sbi->s_feature_incompat = es->s_feature_incompat;
    sbi->s_feature_ro_compat = es->s_feature_ro_compat;
    // Tested before the shift below, which is undefined for a negative count. No size can be
    // computed yet, hence the 0 in the message.
    if (es->s_log_frag_size < 0 || es->s_log_frag_size > 2) {
        printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n", 0UL, sb->s_blocksize);
        goto failed;
    }
    sbi->s_frag_size = 1024UL << es->s_log_frag_size;
    sbi->s_frags_per_block = sb->s_blocksize / sbi->s_frag_size;
    sbi->s_inodes_per_block = sb->s_blocksize / sbi->s_inode_size;
    sbi->s_blocks_per_group = es->s_blocks_per_group;
    sbi->s_frags_per_group = es->s_frags_per_group;
    sbi->s_inodes_per_group = es->s_inodes_per_group;
    // With 1 KB blocks and 128-byte inodes there are 8 inodes per block, so 2048 inodes take 256
    // blocks. Fewer than 8 inodes per group would give 0, which is refused below.
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = sb->s_blocksize / sizeof(ext2_group_desc);
    // Zero means no option was given, and the default stored on the volume is used.
    sbi->s_resuid = resuid ? resuid : es->s_def_resuid;
    sbi->s_resgid = resgid ? resgid : es->s_def_resgid;
    // Kept as found, before ext2_setup_super clears the valid flag; ext2_put_super writes it back.
    sbi->s_mount_state = es->s_state;
    sbi->s_addr_per_block_bits = (unsigned short)lowest_bit(EXT2_ADDR_PER_BLOCK(sb));
    sbi->s_desc_per_block_bits = (unsigned short)lowest_bit(sbi->s_desc_per_block);
    // Differs when the hardware block is larger than a 1 KB volume block: a 2048-byte device is
    // first read with 2048, and a size of 1024 skips the second read.
    if (bh->b_size != sb->s_blocksize) {
        if (!silent)
            printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(dev));
        goto failed;
    }
    if (sb->s_blocksize != sbi->s_frag_size) {
        printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n", sbi->s_frag_size, sb->s_blocksize);
        goto failed;
    }
    // A group's bitmap is one block with one bit per block, so 1 KB blocks allow 8192. The same
    // limit holds for fragments and inodes below.
    if (sbi->s_blocks_per_group > sb->s_blocksize * 8) {
        printk("EXT2-fs: #blocks per group too big: %lu\n", sbi->s_blocks_per_group);
        goto failed;
    }
    if (sbi->s_frags_per_group > sb->s_blocksize * 8) {
        printk("EXT2-fs: #fragments per group too big: %lu\n", sbi->s_frags_per_group);
        goto failed;
    }
    if (sbi->s_inodes_per_group > sb->s_blocksize * 8) {
        printk("EXT2-fs: #inodes per group too big: %lu\n", sbi->s_inodes_per_group);
        goto failed;
    }
    // Counts of zero would divide by zero or make no groups at all.
    if (!sbi->s_blocks_per_group || !sbi->s_inodes_per_group || !sbi->s_itb_per_group ||
        es->s_first_data_block >= es->s_blocks_count || sbi->s_first_ino < EXT2_GOOD_OLD_FIRST_INO ||
        es->s_inodes_count > (u64)sbi->s_inodes_per_group * ((es->s_blocks_count + sbi->s_blocks_per_group - 1) /
                                                              sbi->s_blocks_per_group)) {
        printk("EXT2-fs: group descriptors corrupted !\n");
        goto failed;
    }
    // Rounded up so that a short last group counts: 20481 blocks with first data block 1 and 8192
    // per group make 3 groups, the last with 4096 blocks.
    sbi->s_groups_count = (es->s_blocks_count - es->s_first_data_block + sbi->s_blocks_per_group - 1) /
                          sbi->s_blocks_per_group;
    // Also rounded up: 40 groups at 32 descriptors per block need 2 blocks.
    sbi->s_gdb_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
    sbi->s_group_desc = static_cast<buffer_head**>(kmalloc(sbi->s_gdb_count * sizeof(buffer_head*), ALLOC_KERNEL));
    if (!sbi->s_group_desc) {
        printk("EXT2-fs: not enough memory\n");
        goto failed;
    }
    {
        // Descriptors start in the block after the one holding the record: block 2 for unit 1 with
        // 1 KB blocks, block 1 with 4 KB blocks.
        unsigned long first = sb_block * 1024 / sb->s_blocksize + 1;
        for (unsigned long i = 0; i < sbi->s_gdb_count; i++) {
            sbi->s_group_desc[i] = bread(dev, (int)(first + i), (int)sb->s_blocksize);
            if (!sbi->s_group_desc[i]) {
                // Exactly i buffers were read before this one failed.
                release_descriptors(sbi, i);
                printk("EXT2-fs: unable to read group descriptors\n");
                goto failed;
            }
        }
    }
    if (!ext2_check_descriptors(sb)) {
        release_descriptors(sbi, sbi->s_gdb_count);
        printk("EXT2-fs: group descriptors corrupted !\n");
        goto failed;
    }
    // The bitmap slots start empty. ext2_put_super releases what they hold, so a slot must be null
    // or own its buffer.
    for (int i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
        sbi->s_inode_bitmap_number[i] = 0;
        sbi->s_inode_bitmap[i] = nullptr;
        sbi->s_block_bitmap_number[i] = 0;
        sbi->s_block_bitmap[i] = nullptr;
    }
    sbi->s_loaded_inode_bitmaps = 0;
    sbi->s_loaded_block_bitmaps = 0;
    sb->s_dev = dev;
    // Must be set before iget below, which reads the root inode through this table.
    sb->s_op = &ext2_sops;
    sb->s_magic = EXT2_SUPER_MAGIC;
    {
        inode* root = iget(sb, EXT2_ROOT_INO);
        // Only a directory that still has links is accepted. If no root entry comes back, the
        // inode reference is still held here and is dropped below.
        sb->s_root = root && S_ISDIR(root->i_mode) && root->i_nlink ? d_alloc_root(root) : nullptr;
        if (!sb->s_root) {
            // A root with no links is damage, not a file to delete: its
            // deletion would wait for the super block this mount holds.
            if (root && !root->i_nlink)
                make_bad_inode(root);
            if (root)
                iput(root);
            sb->s_dev = dev;
            release_descriptors(sbi, sbi->s_gdb_count);
            printk("EXT2-fs: get root inode failed\n");
            goto failed;
        }
    }
    // Runs last, so a mount refused above never clears the valid flag on disk.
    ext2_setup_super(sb, es);
    return sb;

// Releases only the record buffer; code that jumps here must have released the descriptors itself.
failed:
    brelse(sbi->s_sbh);
    sbi->s_sbh = nullptr;
    return nullptr;
}

// A writable mount gets back the state it was mounted with, plus any error flag added by
// mark_errors, which marks a clean volume valid again. The super block buffer goes last because
// s_es points into it.
void ext2_put_super(super_block* sb)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    if (!(sb->s_flags & MS_RDONLY)) {
        sbi->s_es->s_state = sbi->s_mount_state;
        mark_buffer_dirty(sbi->s_sbh, 1);
    }
    release_descriptors(sbi, sbi->s_gdb_count);
    for (int i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
        brelse(sbi->s_inode_bitmap[i]);
        brelse(sbi->s_block_bitmap[i]);
        sbi->s_inode_bitmap[i] = sbi->s_block_bitmap[i] = nullptr;
    }
    brelse(sbi->s_sbh);
    sbi->s_sbh = nullptr;
}

// Keeps the rule that a volume mounted for writing is not marked valid on disk. On a read-only
// mount it only drops the dirty mark.
void ext2_write_super(super_block* sb)
{
    ext2_super_block* es = EXT2_SB(sb)->s_es;
    if (!(sb->s_flags & MS_RDONLY)) {
        if (es->s_state & EXT2_VALID_FS) {
            es->s_state &= ~EXT2_VALID_FS;
            es->s_mtime = (u32)xtime.tv_sec;
        }
        commit_super(sb, es);
    }
    sb->s_dirt = 0;
}

// Options given on remount add to or clear the current ones; an option not
// repeated keeps its value.
int ext2_remount(super_block* sb, int* flags, char* data)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_super_block* es = sbi->s_es;
    // Parsing works on copies, so a bad option leaves the current settings unchanged. An sb option
    // is parsed but has no effect here.
    unsigned long sb_block = 1, opt = sbi->s_mount_opt;
    unsigned short resuid = sbi->s_resuid, resgid = sbi->s_resgid;
    if (!ext2_parse_options(data, &sb_block, &resuid, &resgid, &opt))
        return -EINVAL;
    // The new options stay in force even when a change to read-write is refused below.
    sbi->s_mount_opt = opt;
    sbi->s_resuid = resuid;
    sbi->s_resgid = resgid;
    if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY))
        return 0;
    if (*flags & MS_RDONLY) {
        // Nothing needs restoring if the record already says valid, or if the volume was not valid
        // when it was mounted.
        if ((es->s_state & EXT2_VALID_FS) || !(sbi->s_mount_state & EXT2_VALID_FS))
            return 0;
        es->s_state = sbi->s_mount_state;
        es->s_mtime = (u32)xtime.tv_sec;
        mark_buffer_dirty(sbi->s_sbh, 1);
        sb->s_dirt = 1;
        commit_super(sb, es);
    } else {
        if (es->s_rev_level >= 1 && (es->s_feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP))
            return -EROFS; // the read-only features still refuse writing
        // The state is taken afresh from the record, and before ext2_setup_super clears the valid
        // flag in it.
        sbi->s_mount_state = es->s_state;
        // Must be cleared first, since ext2_setup_super does nothing on a read-only mount. It sets
        // the flag again if the disk refuses the write.
        sb->s_flags &= ~MS_RDONLY;
        ext2_setup_super(sb, es);
        if (sb->s_flags & MS_RDONLY)
            return -EROFS; // the disk refused the super block
    }
    return 0;
}

int ext2_statfs(super_block* sb, statfs_record* buf)
{
    ext2_sb_info* sbi = EXT2_SB(sb);
    ext2_super_block* es = sbi->s_es;
    unsigned long overhead = 0;
    // By default the blocks used by the file system itself are taken off the total; minixdf leaves
    // them in. With first data block 1, 3 groups, sparse copies in groups 0 and 1, one descriptor
    // block and 256 table blocks, the overhead is 1 + 2 * 2 + 3 * 258 = 779.
    if (!(sbi->s_mount_opt & EXT2_MOUNT_MINIX_DF)) {
        unsigned long with_super = 0;
        for (unsigned long g = 0; g < sbi->s_groups_count; g++)
            with_super += ext2_group_has_super(sb, g);
        overhead = es->s_first_data_block + with_super * (1 + sbi->s_gdb_count) +
                   sbi->s_groups_count * (2 + sbi->s_itb_per_group);
    }
    memset(buf, 0, sizeof *buf);
    buf->f_type = EXT2_SUPER_MAGIC;
    buf->f_bsize = (int)sb->s_blocksize;
    buf->f_blocks = (int)(es->s_blocks_count - overhead);
    buf->f_bfree = (int)ext2_count_free_blocks(sb);
    // Free blocks less the reserve, held at 0: with 100 free and 150 reserved, none are available,
    // though f_bfree still says 100.
    buf->f_bavail = buf->f_bfree >= (int)es->s_r_blocks_count ? buf->f_bfree - (int)es->s_r_blocks_count : 0;
    buf->f_files = (int)es->s_inodes_count;
    buf->f_ffree = (int)ext2_count_free_inodes(sb);
    buf->f_namelen = EXT2_NAME_LEN;
    return 0;
}

// Reads the total kept in the super block record; the groups' bitmaps are not counted.
unsigned long ext2_count_free_blocks(super_block* sb)
{
    return EXT2_SB(sb)->s_es->s_free_blocks_count;
}

unsigned long ext2_count_free_inodes(super_block* sb)
{
    return EXT2_SB(sb)->s_es->s_free_inodes_count;
}

// Registers the "ext2" type.
__init int init_ext2_fs(void)
{
    return register_filesystem(&ext2_fs_type);
}

} // extern "C"

__initcall(init_ext2_fs);
