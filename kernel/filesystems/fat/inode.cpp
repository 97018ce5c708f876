// FAT mounts and inodes: the option parser, the mount with its geometry
// checks, statfs and unmount; directory entries turned into inodes and
// back through the entry-position hash, attribute changes, truncation, the
// page-cache block mapper and the file-system panic.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/statfs.h>
#include <asm/current.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/devices.h>
#include <tamro/filesystems.h>
#include <tamro/generic_file.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/msdos_fs.h>
#include <tamro/open.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/timex.h>

namespace {

// Mounts FAT volumes, keeps inodes in step with their directory entries and maps file blocks for
// the page cache. fat_read_super parses the options, decodes the boot sector into the fat_sb_info
// that the other functions read, picks a format and then reads the root. An inode is tied to its
// entry by position: fat_build_inode fills and attaches it, fat_iget finds it again through the
// hash, and fat_write_inode stores it back until fat_detach cuts the tie. mmu_private records how
// much of a file is set up; fat_get_block raises it as the file grows and fat_truncate resets it.
// fat_fs_panic turns a damaged mount read-only.
constexpr int FAT_HASH_SIZE = 256;
list_head fat_inode_hashtable[FAT_HASH_SIZE];

// The mask works because the table size is a power of two. Different positions and mounts may
// share a bucket, so fat_iget compares both again.
list_head* fat_hash(super_block* sb, int i_pos)
{
    unsigned long t = (unsigned long)i_pos | (unsigned long)sb;
    return fat_inode_hashtable + ((t + (t >> 8) + (t >> 16)) & (FAT_HASH_SIZE - 1));
}

// The initialisers go by position, so their order has to follow the members of super_operations.
super_operations fat_sops = {
    nullptr, fat_write_inode, nullptr, fat_delete_inode, fat_put_super, nullptr, fat_statfs, nullptr,
    fat_clear_inode, nullptr,
};

// Clusters in a directory's chain. A chain that comes back to one of its
// own clusters counts each cluster once (and panics the volume), so that
// the directory's size stays finite and covers nothing twice.
u32 chain_clusters(inode* ino)
{
    super_block* sb = ino->i_sb;
    int start = (int)MSDOS_I(ino)->i_start;
    auto next = [&](int nr) { return fat_cvf_access(sb, nr, -1); };
    // tortoise is parked further along after 1, 2, 4 and so on steps, and lam counts the steps
    // since; meeting it again shows a loop of lam clusters. For 2, 3, 4, 5 and back to 3 it is
    // parked at 3, then at 5, and met again with lam = 3. One cluster lies before the loop (mu =
    // 1), so n becomes 4.
    u32 n = 0, power = 1, lam = 0;
    int nr = start, tortoise = start;
    while (nr != FAT_ENT_EOF && nr) {
        n++;
        int following = next(nr);
        if (!following) {
            printk("Directory %lu: bad FAT\n", ino->i_ino);
            break;
        }
        nr = following;
        lam++;
        if (nr == tortoise) { // a loop of lam clusters: find where it starts
            int t = start, h = start;
            for (u32 i = 0; i < lam; i++)
                h = next(h);
            u32 mu = 0;
            // Two walkers lam steps apart meet exactly where the loop begins. The bound ends the
            // search even if the entries read differently this time.
            while (t != h && mu <= fat_max_chain(sb)) {
                t = next(t);
                h = next(h);
                mu++;
            }
            n = mu + lam;
            fat_fs_panic(sb, "Directory cluster chain loops");
            break;
        }
        if (lam == power) {
            tortoise = nr;
            power *= 2;
            lam = 0;
        }
    }
    return n;
}

// ---- options ----

bool number(const char* value, unsigned int base, unsigned long* out)
{
    // A missing value ("uid") and an empty one ("uid=") are both refused, and so is trailing text:
    // "12x" stops at the x and fails the test below.
    if (!value || !*value)
        return false;
    char* end;
    *out = simple_strtoul(value, &end, base);
    return !*end;
}

// A letter from letters, or the long word for it.
bool one_of(const char* value, const char* letters, const char* const words[3], char* out)
{
    for (int i = 0; i < 3; i++)
        if ((value[0] == letters[i] && !value[1]) || !strcmp(value, words[i])) {
            *out = letters[i];
            return true;
        }
    return false;
}

// What the root and every inode read from an entry start from: unhashed,
// owned as the mount says, a fresh version.
void fat_init_inode(inode* ino)
{
    fat_sb_info* sbi = MSDOS_SB(ino->i_sb);
    fat_inode_info* mi = MSDOS_I(ino);
    // An empty list head lets fat_clear_inode unlink an inode that was never attached, such as the
    // root. i_location 0 means that no directory entry belongs to the inode, so fat_write_inode
    // leaves it alone.
    list_init(&mi->i_fat_hash);
    mi->i_fat_inode = ino;
    mi->i_location = 0;
    ino->i_uid = sbi->options.fs_uid;
    ino->i_gid = sbi->options.fs_gid;
    ino->i_version = ++event;
}

void fat_read_root(inode* ino)
{
    super_block* sb = ino->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_inode_info* mi = MSDOS_I(ino);
    fat_init_inode(ino);
    ino->i_mode = (0777 & ~sbi->options.fs_umask) | S_IFDIR;
    ino->i_op = sbi->dir_ops;
    ino->i_fop = &fat_dir_operations;
    // A FAT32 root is an ordinary cluster chain whose length has to be counted. The older root is
    // a fixed area with no start cluster, sized by its number of entries.
    if (sbi->fat_bits == 32) {
        mi->i_start = sbi->root_cluster;
        ino->i_size = (loff_t)chain_clusters(ino) * sbi->cluster_size * SECTOR_SIZE;
    } else {
        mi->i_start = 0;
        ino->i_size = (loff_t)sbi->dir_entries * sizeof(fat_dir_entry);
    }
    unsigned long cbytes = (unsigned long)sbi->cluster_size * SECTOR_SIZE;
    ino->i_blksize = cbytes;
    ino->i_blocks = (unsigned long)((ino->i_size + cbytes - 1) / cbytes) * sbi->cluster_size;
    mi->i_logstart = 0;
    mi->i_attrs = 0;
    ino->i_mtime = ino->i_atime = ino->i_ctime = 0;
    mi->i_ctime_ms = 0;
    mi->mmu_private = (unsigned long)ino->i_size;
    // The root has no "." and ".." entries on disk, so their two links are added by hand.
    // fat_fill_inode takes the count as it is for other directories.
    ino->i_nlink = (unsigned int)fat_subdirs(ino) + 2;
}

} // namespace

extern "C" {

// Each head must point to itself before the first lookup, because fat_iget ends its walk on coming
// back to the head.
void fat_hash_init(void)
{
    for (auto& h : fat_inode_hashtable)
        list_init(&h);
}

__init int init_fat_fs(void)
{
    fat_hash_init();
    return 0;
}

void fat_attach(inode* ino, int i_pos)
{
    MSDOS_I(ino)->i_location = (u32)i_pos;
    list_add(&MSDOS_I(ino)->i_fat_hash, fat_hash(ino->i_sb, i_pos));
}

void fat_detach(inode* ino)
{
    // With the position cleared, a later fat_write_inode returns without touching the slot, which
    // may already belong to another file.
    MSDOS_I(ino)->i_location = 0;
    list_del_init(&MSDOS_I(ino)->i_fat_hash);
}

// The inode comes back with a reference taken by igrab, which the caller has to give up with iput.
// nullptr means that no inode in memory is attached to this position.
inode* fat_iget(super_block* sb, int i_pos)
{
    list_head* head = fat_hash(sb, i_pos);
    for (list_head* p = head->next; p != head; p = p->next) {
        fat_inode_info* mi = list_entry(p, fat_inode_info, i_fat_hash);
        if (mi->i_fat_inode->i_sb == sb && mi->i_location == (u32)i_pos)
            return igrab(mi->i_fat_inode);
    }
    return nullptr;
}

void fat_detach_stale(super_block* sb, int i_pos)
{
    // A slot that was free on disk holds no file: an inode still attached
    // to it lost its entry underneath (a damaged FAT gave its directory's
    // cluster to another file). It must neither be found for the new entry
    // nor write its own record over it.
    while (inode* stale = fat_iget(sb, i_pos)) {
        fat_detach(stale);
        iput(stale);
    }
}

inode* fat_build_inode(super_block* sb, fat_dir_entry* de, int ino_pos, int* res)
{
    *res = 0;
    inode* ino = fat_iget(sb, ino_pos);
    if (ino)
        return ino;
    ino = get_empty_inode();
    *res = -ENOMEM;
    if (!ino)
        return nullptr;
    *res = 0;
    ino->i_sb = sb;
    ino->i_dev = sb->s_dev;
    ino->i_ino = iunique(sb, MSDOS_ROOT_INO);
    // Filling has to come before attaching: fat_init_inode, called from there, resets both the
    // hash link and i_location.
    fat_fill_inode(ino, de);
    fat_attach(ino, ino_pos);
    insert_inode_hash(ino);
    return ino;
}

void fat_fill_inode(inode* ino, fat_dir_entry* de)
{
    super_block* sb = ino->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_inode_info* mi = MSDOS_I(ino);
    fat_init_inode(ino);
    mi->i_start = mi->i_logstart = fat_entry_start(sb, de);
    unsigned long cbytes = (unsigned long)sbi->cluster_size * SECTOR_SIZE;
    // An entry marked free is never treated as a directory, so no cluster chain is walked for it.
    if ((de->attr & ATTR_DIR) && !IS_FREE(de->name)) {
        ino->i_mode = ((de->attr & ATTR_RO ? 0555 : 0777) & ~sbi->options.fs_umask) | S_IFDIR;
        ino->i_op = sbi->dir_ops;
        ino->i_fop = &fat_dir_operations;
        ino->i_size = (loff_t)chain_clusters(ino) * cbytes;
        ino->i_nlink = (unsigned int)fat_subdirs(ino);
    } else {
        unsigned int mode = 0777;
        // With showexec only EXE, COM and BAT files keep their execute bits. Under umask 022 a
        // read-only TXT file goes from 0666 to 0644 and then to 0444, while a read-only EXE file
        // ends at 0555.
        if ((sb->s_flags & MS_NOEXEC) || (ino->i_flags & MS_NOEXEC) ||
            (sbi->options.showexec && memcmp(de->ext, "EXE", 3) && memcmp(de->ext, "COM", 3) &&
             memcmp(de->ext, "BAT", 3)))
            mode = 0666;
        mode &= ~sbi->options.fs_umask;
        if (de->attr & ATTR_RO)
            mode &= 0555;
        ino->i_mode = mode | S_IFREG;
        ino->i_nlink = 1;
        ino->i_size = de->size;
        ino->i_op = &fat_file_inode_operations;
        ino->i_fop = &fat_file_operations;
        ino->i_mapping->a_ops = &fat_aops;
    }
    mi->mmu_private = (unsigned long)ino->i_size;
    if ((de->attr & ATTR_SYS) && sbi->options.sys_immutable)
        ino->i_flags |= S_IMMUTABLE;
    // Keeps the attribute bits that the mode cannot express; fat_write_inode puts them back into
    // the entry.
    mi->i_attrs = de->attr & ATTR_UNUSED;
    ino->i_blksize = cbytes;
    // Space is counted in whole clusters but stored in sectors: 5000 bytes with 2048-byte clusters
    // need 3 clusters of 4 sectors, so i_blocks is 12.
    ino->i_blocks = (unsigned long)((ino->i_size + cbytes - 1) / cbytes) * sbi->cluster_size;
    ino->i_mtime = ino->i_atime = date_dos2unix(de->time, de->date);
    ino->i_ctime = sbi->options.isvfat ? date_dos2unix(de->ctime, de->cdate) : ino->i_mtime;
    mi->i_ctime_ms = de->ctime_ms;
}

void fat_write_inode(inode* ino)
{
    super_block* sb = ino->i_sb;
    for (;;) {
        int i_pos = (int)MSDOS_I(ino)->i_location;
        if (ino->i_ino == MSDOS_ROOT_INO || !i_pos)
            return;
        // A position is the sector number times the entries per sector, plus the slot. With 16
        // entries to a sector, position 1605 is slot 5 of sector 100.
        buffer_head* bh = fat_bread(sb, i_pos >> MSDOS_DPS_BITS);
        if (!bh) {
            printk("dev = %s, ino = %d\n", kdevname(ino->i_dev), i_pos);
            fat_fs_panic(sb, "msdos_write_inode: unable to read i-node block");
            return;
        }
        // The read may sleep, and a rename can move the entry meanwhile. Writing to the old slot
        // would overwrite whatever is there now, so the new position is read instead.
        if (i_pos != (int)MSDOS_I(ino)->i_location) { // moved while we slept
            fat_brelse(sb, bh);
            continue;
        }
        fat_dir_entry* de = reinterpret_cast<fat_dir_entry*>(bh->b_data) + (i_pos & (MSDOS_DPS - 1));
        if (S_ISDIR(ino->i_mode)) {
            de->attr = ATTR_DIR;
            de->size = 0;
        } else {
            de->attr = ATTR_NONE;
            de->size = (u32)ino->i_size;
        }
        // Only a mode without any write bit sets the read-only attribute.
        if (!(ino->i_mode & 0222))
            de->attr |= ATTR_RO;
        de->attr |= (u8)MSDOS_I(ino)->i_attrs;
        de->start = (u16)MSDOS_I(ino)->i_logstart;
        // The start cluster is split over two 16-bit fields: 0x12345 is stored as 0x2345 in start
        // and 1 in starthi.
        de->starthi = (u16)(MSDOS_I(ino)->i_logstart >> 16);
        fat_date_unix2dos_now(ino->i_mtime, &de->time, &de->date);
        if (MSDOS_SB(sb)->options.isvfat) {
            fat_date_unix2dos_now(ino->i_ctime, &de->ctime, &de->cdate);
            de->ctime_ms = (u8)MSDOS_I(ino)->i_ctime_ms;
        }
        fat_mark_buffer_dirty(sb, bh, 1);
        fat_brelse(sb, bh);
        return;
    }
}

void fat_delete_inode(inode* ino)
{
    // Size 0 makes fat_truncate keep no clusters, so the whole chain is freed before the inode is
    // cleared.
    ino->i_size = 0;
    fat_truncate(ino);
    clear_inode(ino);
}

void fat_clear_inode(inode* ino)
{
    // Cached pairs are found by device and start cluster, not by inode, so pairs left behind could
    // be matched by a later file that starts at the same cluster.
    fat_cache_inval_inode(ino);
    list_del_init(&MSDOS_I(ino)->i_fat_hash);
}

int fat_notify_change(dentry* d, iattr* attr)
{
    inode* ino = d->d_inode;
    fat_sb_info* sbi = MSDOS_SB(ino->i_sb);
    int error = inode_change_ok(ino, attr);
    // With the quiet option a refused change reports success, though nothing is changed.
    if (error)
        return sbi->options.quiet ? 0 : error;
    if (((attr->ia_valid & ATTR_UID) && attr->ia_uid != sbi->options.fs_uid) ||
        ((attr->ia_valid & ATTR_GID) && attr->ia_gid != sbi->options.fs_gid) ||
        ((attr->ia_valid & ATTR_MODE) && (attr->ia_mode & ~(S_IFREG | S_IFDIR | 0777))))
        return sbi->options.quiet ? 0 : -EPERM;
    // A FAT file is allocated up to its size: growing it here would leave
    // a size past its chain, so only shrinking is done by truncation.
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size > ino->i_size)
        return -EPERM;
    inode_setattr(ino, attr);
    if (!S_ISDIR(ino->i_mode) && ((ino->i_sb->s_flags & MS_NOEXEC) || (ino->i_flags & MS_NOEXEC)))
        ino->i_mode &= S_IFMT | 0666;
    else
        ino->i_mode |= 0111;
    // FAT stores one read-only flag, so the owner's bits are copied to group and others. With
    // umask 022, 0600 becomes 0711 above, owner is 7, and the result is 0777 & ~022 = 0755. 0444
    // becomes 0555 and stays without write bits, which fat_write_inode turns into the read-only
    // attribute.
    unsigned int owner = ((ino->i_mode & 0700 & ~sbi->options.fs_umask) | 0400) >> 6;
    ino->i_mode = ((ino->i_mode & S_IFMT) | (owner << 6) | (owner << 3) | owner) & ~sbi->options.fs_umask;
    return 0;
}

void fat_truncate(inode* ino)
{
    super_block* sb = ino->i_sb;
    if (IS_RDONLY(ino) || IS_IMMUTABLE(ino))
        return;
    unsigned long cbytes = (unsigned long)MSDOS_SB(sb)->cluster_size << SECTOR_BITS;
    // The clusters to keep are the size rounded up: 5000 bytes with 2048-byte clusters give (5000
    // + 2047) >> 11 = 3. A size of 0 keeps none and clears the start cluster.
    MSDOS_I(ino)->mmu_private = (unsigned long)ino->i_size;
    (void)fat_free(ino, (int)((ino->i_size + cbytes - 1) >> MSDOS_SB(sb)->cluster_bits));
    MSDOS_I(ino)->i_attrs |= ATTR_ARCH;
    ino->i_ctime = ino->i_mtime = xtime.tv_sec;
    mark_inode_dirty(ino);
}

// Blocks are the mount's block size (512 bytes on "plain" mounts); files
// never have holes: only the block at mmu_private can be added.
int fat_get_block(inode* ino, long iblock, buffer_head* bh_result, int create)
{
    super_block* sb = ino->i_sb;
    // fat_bmap works in 512-byte sectors, so block numbers are scaled by per on the way in and
    // divided by it on the way out. The division is exact because the mount refuses a data area or
    // cluster size that is not a multiple of per.
    unsigned long per = sb->s_blocksize >> SECTOR_BITS;
    int phys = fat_bmap(ino, (int)(iblock * per));
    if (phys) {
        bh_result->b_dev = ino->i_dev;
        bh_result->b_blocknr = (unsigned long)phys / per;
        set_buffer_bit(bh_result, BH_Mapped);
        return 0;
    }
    if (!create) // inside the file a missing sector is a broken chain
        return (unsigned long)iblock < (MSDOS_I(ino)->mmu_private + sb->s_blocksize - 1) >> sb->s_blocksize_bits
                   ? -EIO
                   : 0;
    if ((unsigned long)iblock != MSDOS_I(ino)->mmu_private >> sb->s_blocksize_bits)
        return -EIO;
    // A cluster is added only when the block opens one. With 512-byte blocks and 4 sectors to a
    // cluster, block 4 needs a new cluster, while blocks 5 to 7 lie in the same one.
    if (!((iblock * per) % MSDOS_SB(sb)->cluster_size)) {
        int err = fat_add_cluster(ino);
        if (err)
            return err;
    }
    // This has to grow before the second fat_bmap, since fat_plain_bmap maps nothing past
    // mmu_private.
    MSDOS_I(ino)->mmu_private += sb->s_blocksize;
    phys = fat_bmap(ino, (int)(iblock * per));
    if (!phys)
        return -EIO;
    bh_result->b_dev = ino->i_dev;
    bh_result->b_blocknr = (unsigned long)phys / per;
    set_buffer_bit(bh_result, BH_Mapped);
    // Tells the caller that the block was just allocated, so its old disk content is not file
    // data.
    set_buffer_bit(bh_result, BH_New);
    return 0;
}

ssize_t fat_plain_file_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    ssize_t retval = generic_file_write(file, buf, count, ppos);
    if (retval > 0) {
        ino->i_mtime = ino->i_ctime = xtime.tv_sec;
        MSDOS_I(ino)->i_attrs |= ATTR_ARCH;
        mark_inode_dirty(ino);
    }
    return retval;
}

void fat_fs_panic(super_block* sb, const char* msg)
{
    bool not_ro = !(sb->s_flags & MS_RDONLY);
    if (not_ro)
        sb->s_flags |= MS_RDONLY;
    printk("Filesystem panic (dev %s).\n  %s\n", kdevname(sb->s_dev), msg);
    if (not_ro)
        printk("  File system has been set read-only\n");
}

int date_dos2unix(unsigned short time, unsigned short date)
{
    // FAT times are local time, so the system time zone takes part in the conversion both here and
    // on the way back.
    return fat_date_dos2unix(time, date, sys_tz.tz_minuteswest);
}

void fat_date_unix2dos_now(long unix_date, unsigned short* time, unsigned short* date)
{
    fat_date_unix2dos(unix_date, time, date, sys_tz.tz_minuteswest, sys_tz.tz_dsttime);
}

// Copies the next comma-separated word and splits it at the first "=". "uid=5,quiet" gives word
// "uid" and value "5" and leaves *p at "quiet"; without "=" the value is null. value points into
// word, so it lasts only until that buffer is filled again. A word that does not fit with its
// terminator returns false.
bool fat_next_option(const char** p, char* word, unsigned long size, char** value)
{
    const char* end = strchr(*p, ',');
    unsigned long len = end ? (unsigned long)(end - *p) : strlen(*p);
    if (len >= size)
        return false;
    memcpy(word, *p, len);
    word[len] = 0;
    *p = end ? end + 1 : *p + len;
    *value = strchr(word, '=');
    if (*value)
        *(*value)++ = 0;
    return true;
}

int fat_parse_options(char* options, int* fat, int* blksize, int* debug, fat_options* opts, char* cvf_format,
                      char* cvf_options)
{
    // Defaults come first, so they hold when there are no options at all. blksize is not set here:
    // the caller has to preset it, and only a blocksize option changes it.
    opts->name_check = 'n';
    opts->conversion = 'b';
    opts->fs_uid = current->uid;
    opts->fs_gid = current->gid;
    opts->fs_umask = (u16)(current->fs ? current->fs->umask : 022);
    opts->quiet = opts->sys_immutable = opts->dotsOK = opts->showexec = 0;
    opts->utf8 = 0;
    opts->codepage = 0;
    opts->iocharset = nullptr;
    *debug = *fat = 0;
    if (!options)
        return 1;
    static const char* const check_words[3] = {"relaxed", "normal", "strict"};
    static const char* const conv_words[3] = {"binary", "text", "auto"};
    // Each word is copied out, so the caller's string is never changed
    // (VFAT parses it again).
    char word[256];
    for (const char* p = options; *p;) {
        char* value;
        if (!fat_next_option(&p, word, sizeof word, &value))
            return 0;
        // An empty word, as in "quiet,,debug", is skipped. Words that match no branch below are
        // ignored too, not refused.
        if (!*word)
            continue;
        unsigned long n;
        if (!strcmp(word, "check") && value) {
            if (!one_of(value, "rns", check_words, &opts->name_check))
                return 0;
        } else if (!strcmp(word, "conv") && value) {
            if (!one_of(value, "bta", conv_words, &opts->conversion))
                return 0;
        } else if (!strcmp(word, "dots")) {
            opts->dotsOK = 1;
        } else if (!strcmp(word, "nodots")) {
            opts->dotsOK = 0;
        } else if (!strcmp(word, "showexec")) {
            opts->showexec = 1;
        } else if (!strcmp(word, "dotsOK") && value) {
            if (!strcmp(value, "yes"))
                opts->dotsOK = 1;
            else if (!strcmp(value, "no"))
                opts->dotsOK = 0;
            else
                return 0;
        } else if (!strcmp(word, "uid")) {
            if (!number(value, 0, &n))
                return 0;
            opts->fs_uid = (uid_t)n;
        } else if (!strcmp(word, "gid")) {
            if (!number(value, 0, &n))
                return 0;
            opts->fs_gid = (gid_t)n;
        } else if (!strcmp(word, "umask")) {
            if (!number(value, 8, &n))
                return 0;
            opts->fs_umask = (u16)n;
        } else if (!strcmp(word, "debug")) {
            if (value)
                return 0;
            *debug = 1;
        } else if (!strcmp(word, "fat")) {
            if (!number(value, 0, &n) || (n != 12 && n != 16 && n != 32))
                return 0;
            *fat = (int)n;
        } else if (!strcmp(word, "quiet")) {
            if (value)
                return 0;
            opts->quiet = 1;
        } else if (!strcmp(word, "blocksize")) {
            if (!number(value, 0, &n) || (n != 512 && n != 1024 && n != 2048))
                return 0;
            *blksize = (int)n;
        } else if (!strcmp(word, "sys_immutable")) {
            if (value)
                return 0;
            opts->sys_immutable = 1;
        } else if (!strcmp(word, "codepage") && value && *value) {
            if (!number(value, 0, &n))
                return 0;
            opts->codepage = (u16)n;
            printk("MSDOS FS: Using codepage %d\n", opts->codepage);
        } else if (!strcmp(word, "iocharset") && value && *value) {
            // A repeated option replaces the earlier string, so that one is freed first. The
            // caller owns the result and has to free it even when parsing fails later.
            kfree(opts->iocharset);
            opts->iocharset = static_cast<char*>(kmalloc(strlen(value) + 1, ALLOC_KERNEL));
            if (!opts->iocharset)
                return 0;
            strcpy(opts->iocharset, value);
            printk("MSDOS FS: IO charset %s\n", opts->iocharset);
        } else if (!strcmp(word, "cvf_format")) {
            if (!value)
                return 0;
            // The caller's buffer must hold 21 bytes; strncpy leaves a longer name without a
            // terminator, so one is set here.
            strncpy(cvf_format, value, 20);
            cvf_format[20] = 0;
        } else if (!strcmp(word, "cvf_options")) {
            if (!value)
                return 0;
            strncpy(cvf_options, value, 100);
            cvf_options[100] = 0;
        }
    }
    return 1;
}

super_block* fat_read_super(super_block* sb, void* data, int silent, inode_operations* fs_dir_inode_ops)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    kdev_t dev = sb->s_dev;
    // Saved now, because the whole options record is replaced by opts further down.
    bool isvfat = sbi->options.isvfat;
    sbi->cvf_format = nullptr;
    sbi->private_data = nullptr;
    sbi->dir_ops = fs_dir_inode_ops;
    sb->s_op = &fat_sops;
    int hard_blksize = 512;
    if (hardsect_size[MAJOR(dev)] && hardsect_size[MAJOR(dev)][MINOR(dev)])
        hard_blksize = hardsect_size[MAJOR(dev)][MINOR(dev)];
    if (hard_blksize != 512)
        printk("MSDOS: Hardware sector size is %d\n", hard_blksize);
    int blksize = hard_blksize, fat = 0, debug = 0;
    fat_options opts;
    memset(&opts, 0, sizeof opts);
    opts.isvfat = isvfat;
    char cvf_format_name[21] = "", cvf_options[101] = "";
    fat_geometry g;
    // -1 means that no extra format was detected. i and the other shared variables are declared
    // before the first goto, since C++ does not allow a jump past an initialised variable into its
    // scope.
    int i = -1;
    bool error = false;
    buffer_head* bh;
    if (!fat_parse_options(static_cast<char*>(data), &fat, &blksize, &debug, &opts, cvf_format_name,
                           cvf_options) ||
        (blksize != 512 && blksize != 1024 && blksize != 2048))
        goto out_fail;
    sbi->options = opts;
    fat_cache_init();
    // At least 1024 bytes are read at first, whatever block size was asked for, because the FSINFO
    // record of FAT32 is taken from the same buffer as the boot sector. The requested size is set
    // later.
    sb->s_blocksize = blksize <= 1024 ? 1024 : (unsigned long)blksize;
    if (set_blocksize(dev, (int)sb->s_blocksize))
        goto out_fail;
    bh = bread(dev, 0, (int)sb->s_blocksize);
    if (!bh || !buffer_uptodate(bh)) {
        brelse(bh);
        printk("FAT bread failed\n");
        goto out_fail;
    }
    {
        int r = fat_decode_boot(reinterpret_cast<const u8*>(bh->b_data), sb->s_blocksize, fat, &g);
        if (r == FAT_GEOM_BOGUS_CLUSTER) {
            // Probing (the root's mount tries every type) is no place to
            // call another file system's boot sector a bogus FAT.
            if (!silent)
                printk("fatfs: bogus cluster size\n");
            brelse(bh);
            goto out_invalid;
        }
        if (r == FAT_GEOM_BAD_FSINFO) {
            printk("fat_read_super: Bad fsinfo_offset\n");
            brelse(bh);
            goto out_invalid;
        }
        sbi->cluster_size = g.cluster_size;
        sbi->cluster_bits = g.cluster_bits;
        sbi->fats = g.fats;
        sbi->fat_start = g.fat_start;
        sbi->fat_length = g.fat_length;
        sbi->root_cluster = g.root_cluster;
        sbi->fsinfo_offset = g.fsinfo_offset;
        // The count starts as unknown, and only a FAT32 volume with a valid FSINFO signature
        // supplies one. Otherwise it is counted on the first fat_statfs.
        sbi->free_clusters = -1;
        if (g.fat32) {
            const fat_fsinfo* fsinfo = reinterpret_cast<const fat_fsinfo*>(bh->b_data + g.fsinfo_offset);
            if (fsinfo->signature == FSINFO_MAGIC)
                sbi->free_clusters = (int)fsinfo->free_clusters;
            else
                printk("fat_read_super: Did not find valid FSINFO signature. Found 0x%x\n",
                       (unsigned int)fsinfo->signature);
        }
        sbi->dir_start = g.dir_start;
        sbi->dir_entries = g.dir_entries;
        sbi->data_start = g.data_start;
        sbi->clusters = g.clusters;
        sbi->fat_bits = g.fat_bits;
        // Other geometry errors do not leave at once, so that the values read can still be printed
        // below before the mount fails.
        error = r != FAT_GEOM_OK;
        brelse(bh);
    }
    if (!error) {
        sb->s_blocksize = (unsigned long)blksize;
        sb->s_blocksize_bits = blksize == 512 ? 9 : blksize == 1024 ? 10 : 11;
        if (set_blocksize(dev, blksize))
            error = true;
        // blocks of file data are whole device blocks
        unsigned int per = (unsigned int)blksize >> SECTOR_BITS;
        if ((sbi->data_start % per) || (sbi->cluster_size % per))
            error = true;
    }
    if (!error) {
        // The name "none" skips detection. A detected format mounts itself; otherwise the block
        // size picks one of the two built-in formats.
        if (strcmp(cvf_format_name, "none"))
            i = fat_detect_cvf(sb, cvf_format_name);
        if (i >= 0)
            error = cvf_formats[i]->mount_cvf(sb, cvf_options) != 0;
        else
            sbi->cvf_format = blksize == 512 ? &default_cvf : &bigblock_cvf;
    }
    if (error || debug) {
        printk("[MS-DOS FS Rel. 12,FAT %d,check=%c,conv=%c,uid=%d,gid=%d,umask=%03o%s]\n", sbi->fat_bits,
               opts.name_check, opts.conversion, (int)opts.fs_uid, (int)opts.fs_gid, opts.fs_umask,
               (sbi->cluster_size & 1) || (sbi->data_start & 1) ? "" : ",bmap");
        printk("[me=0x%x,cs=%d,#f=%d,fs=%d,fl=%ld,ds=%ld,de=%d,data=%ld,se=%d,ts=%ld,ls=%d,rc=%ld,fc=%u]\n", g.media,
               sbi->cluster_size, sbi->fats, sbi->fat_start, (long)sbi->fat_length, (long)sbi->dir_start,
               sbi->dir_entries, (long)sbi->data_start, g.sectors16, (long)g.total_sect, g.sector_size,
               (long)sbi->root_cluster, (unsigned int)sbi->free_clusters);
        printk("Transaction block size = %d\n", blksize);
    }
    // The first two FAT entries belong to no cluster, so a FAT with room for 4096 entries can
    // describe 4094 clusters. Cutting the count to that keeps cluster numbers from pointing past
    // the end of the table.
    if (i < 0 && sbi->clusters + 2 > g.fat_capacity)
        sbi->clusters = g.fat_capacity >= 2 ? g.fat_capacity - 2 : 0;
    if (error)
        goto out_invalid;
    {
        sb->s_magic = MSDOS_SUPER_MAGIC;
        init_waitqueue_head(&sbi->fat_wait);
        init_MUTEX(&sbi->fat_lock);
        sbi->prev_free = 0;
        char buf[16];
        sprintf(buf, "cp%d", sbi->options.codepage ? sbi->options.codepage : 437);
        sbi->nls_disk = load_nls(buf);
        if (!sbi->nls_disk) {
            // A codepage that was asked for must load or the mount fails; only the implied 437 may
            // be replaced by the default table.
            if (sbi->options.codepage)
                goto out_fail;
            sbi->options.codepage = 0;
            sbi->nls_disk = load_nls_default();
        }
        sbi->nls_io = nullptr;
        if (sbi->options.isvfat && !sbi->options.utf8) {
            const char* name = sbi->options.iocharset ? sbi->options.iocharset : "iso8859-1";
            sbi->nls_io = load_nls(name);
            if (!sbi->nls_io) {
                if (sbi->options.iocharset) {
                    unload_nls(sbi->nls_disk);
                    goto out_fail;
                }
                sbi->nls_io = load_nls_default();
            }
        } else
            sbi->nls_io = load_nls_default();
        // the format must be in place before the root's chain is read
        if (i >= 0)
            sbi->cvf_format = cvf_formats[i];
        inode* root = get_empty_inode();
        if (!root) {
            printk("get root inode failed\n");
            goto out_unload;
        }
        root->i_sb = sb;
        root->i_dev = dev;
        root->i_ino = MSDOS_ROOT_INO;
        fat_read_root(root);
        insert_inode_hash(root);
        sb->s_root = d_alloc_root(root);
        if (!sb->s_root) {
            printk("get root inode failed\n");
            iput(root);
            goto out_unload;
        }
        // Counted only once the mount can no longer fail; fat_put_super takes it back.
        if (i >= 0)
            ++cvf_format_use_count[i];
        return sb;
    }
out_unload:
    unload_nls(sbi->nls_io);
    unload_nls(sbi->nls_disk);
    goto out_fail;
// Falls through to out_fail, which the paths that printed their own message jump to directly.
out_invalid:
    if (!silent)
        printk("VFS: Can't find a valid MSDOS filesystem on dev %s.\n", kdevname(dev));
out_fail:
    // Freed through opts, because an early failure comes before opts is copied to sbi. The copy in
    // sbi is cleared next, so that it does not keep a pointer to freed memory.
    if (opts.iocharset) {
        printk("VFS: freeing iocharset=%s\n", opts.iocharset);
        kfree(opts.iocharset);
    }
    sbi->options.iocharset = nullptr;
    kfree(sbi->private_data);
    sbi->private_data = nullptr;
    if (i >= 0 && cvf_formats[i]->unmount_cvf && !error)
        (void)cvf_formats[i]->unmount_cvf(sb);
    return nullptr;
}

int fat_statfs(super_block* sb, statfs_record* buf)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (sbi->cvf_format->cvf_statfs)
        return sbi->cvf_format->cvf_statfs(sb, buf, (int)sizeof *buf);
    lock_fat(sb);
    // The first call without a known count reads the entry of each cluster, 2 to clusters + 1. The
    // lock keeps clusters from being claimed or freed meanwhile, and the result is stored so that
    // claiming and freeing can keep it up to date.
    if (sbi->free_clusters == -1) {
        int free = 0;
        for (u32 nr = 2; nr < sbi->clusters + 2; nr++)
            if (!fat_cvf_access(sb, (int)nr, -1))
                free++;
        sbi->free_clusters = free;
    }
    int free = sbi->free_clusters;
    unlock_fat(sb);
    memset(buf, 0, sizeof *buf);
    buf->f_type = (int)sb->s_magic;
    buf->f_bsize = sbi->cluster_size * SECTOR_SIZE;
    buf->f_blocks = (int)sbi->clusters;
    buf->f_bfree = free;
    buf->f_bavail = free;
    buf->f_namelen = sbi->options.isvfat ? 260 : 12;
    return 0;
}

void fat_put_super(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (sbi->cvf_format->cvf_version) {
        dec_cvf_format_use_count_by_version(sbi->cvf_format->cvf_version);
        if (sbi->cvf_format->unmount_cvf)
            (void)sbi->cvf_format->unmount_cvf(sb);
    }
    if (sbi->fat_bits == 32 && !(sb->s_flags & MS_RDONLY))
        fat_clusters_flush(sb);
    // Another volume may later be mounted under the same device number, and pairs left from this
    // one would then map its files wrongly.
    fat_cache_inval_dev(sb->s_dev);
    (void)set_blocksize(sb->s_dev, 1024);
    unload_nls(sbi->nls_disk);
    sbi->nls_disk = nullptr;
    sbi->options.codepage = 0;
    unload_nls(sbi->nls_io);
    sbi->nls_io = nullptr;
    kfree(sbi->options.iocharset);
    sbi->options.iocharset = nullptr;
}

} // extern "C"

__initcall(init_fat_fs);
