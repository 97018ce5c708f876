// The file allocation table: entries of 12, 16 and 32 bits read and
// written in every copy, chains followed with a small cache of (file
// cluster, disk cluster) pairs shared by all mounts, file sectors mapped
// to device sectors, clusters claimed and freed.
//
// Every chain walk is bounded by the volume's cluster count: a chain that
// loops is reported as a broken chain instead of being followed for ever.
#include <abi/errno.h>
#include <tamro/buffer.h>
#include <tamro/kernel.h>
#include <tamro/msdos_fs.h>
#include <tamro/string.h>

namespace {

// Reads and writes file allocation table entries, walks cluster chains, and claims or frees
// clusters for files and directories. fat_access handles one entry and carries a change over to
// the other FAT copies; the chain code goes through fat_cvf_access, passing -1 to read. Growing a
// file runs claim_cluster, then link_cluster, then fat_cache_add, in that order. The cache is
// shared by all mounts and keyed by device, start cluster and file cluster, so a file's pairs have
// to be dropped before its start cluster is cleared. fat_lock keeps claiming, freeing and the
// free_clusters count in step.
constexpr int FAT_CACHE = 8;

struct fat_cache_entry {
    kdev_t device; // 0: unused
    int start_cluster;
    int file_cluster;
    int disk_cluster;
    fat_cache_entry* next;
};

fat_cache_entry cache[FAT_CACHE];
fat_cache_entry* fat_cache; // most recently used first
bool cache_ready;

int eof_value(super_block* sb)
{
    int bits = MSDOS_SB(sb)->fat_bits;
    return bits == 12 ? EOF_FAT12 : bits == 16 ? EOF_FAT16 : EOF_FAT32;
}

// Claims a free cluster (marked end of chain); 0 when none is free.
int claim_cluster(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    lock_fat(sb);
    u32 count, nr = 0;
    // The search begins at prev_free and wraps once round the volume; cluster numbers start at 2.
    // With 100 clusters and prev_free 98 it tries 100, 101, then 2, 3 and so on. A volume without
    // clusters skips the loop, so the modulo never divides by zero.
    for (count = 0; count < sbi->clusters; count++) {
        nr = ((count + sbi->prev_free) % sbi->clusters) + 2;
        if (fat_cvf_access(sb, (int)nr, -1) == 0)
            break;
    }
    if (count >= sbi->clusters) {
        sbi->free_clusters = 0;
        unlock_fat(sb);
        return 0;
    }
    sbi->prev_free = (count + sbi->prev_free + 1) % sbi->clusters;
    (void)fat_cvf_access(sb, (int)nr, eof_value(sb));
    // -1 stands for a count that is not known yet, and stepping it would turn it into a false
    // number. fat_statfs replaces it with a real count.
    if (sbi->free_clusters != -1)
        sbi->free_clusters--;
    if (sbi->fat_bits == 32)
        fat_clusters_flush(sb);
    unlock_fat(sb);
    return (int)nr;
}

// Links a claimed cluster at the end of the inode's chain; the number of
// clusters the chain had, or -ENOSPC when it has no end and -EIO when it
// loops (the cluster is given back either way).
int link_cluster(inode* ino, int nr)
{
    super_block* sb = ino->i_sb;
    fat_inode_info* mi = MSDOS_I(ino);
    int last = 0, count = 0;
    if (mi->i_start) {
        int file_cluster = 0, disk_cluster = (int)mi->i_start;
        // The largest possible target makes the lookup give the furthest cached pair of this file,
        // so only the tail of the chain is walked. With nothing cached, both values stay at the
        // start cluster.
        fat_cache_lookup(ino, 0x7FFFFFFF, &file_cluster, &disk_cluster);
        last = disk_cluster;
        count = file_cluster + 1;
        // With the chain 5, 9, 12 and nothing cached, last moves from 5 to 12 and count from 1 to
        // 3. Cluster 12 is then pointed at nr, and the 3 returned is also the file cluster number
        // of the new cluster.
        for (u32 steps = 0;; steps++) {
            int cur = fat_cvf_access(sb, last, -1);
            if (cur == FAT_ENT_EOF)
                break;
            if (cur == 0 || steps > fat_max_chain(sb)) {
                fat_fs_panic(sb, cur ? "Cluster chain loops" : "File without EOF");
                // The claimed cluster hangs on no chain yet, so without this it would stay marked
                // as used with no file owning it.
                lock_fat(sb);
                (void)fat_cvf_access(sb, nr, 0);
                if (MSDOS_SB(sb)->free_clusters != -1)
                    MSDOS_SB(sb)->free_clusters++;
                unlock_fat(sb);
                return cur ? -EIO : -ENOSPC;
            }
            last = cur;
            count++;
        }
    }
    if (last)
        (void)fat_cvf_access(sb, last, nr);
    else {
        mi->i_start = mi->i_logstart = (u32)nr;
        mark_inode_dirty(ino);
    }
    return count;
}

} // namespace

extern "C" {

// The lock is a semaphore and must not be taken twice by one holder. fat_clusters_flush is called
// with it held and therefore does not take it.
void lock_fat(super_block* sb)
{
    down(&MSDOS_SB(sb)->fat_lock);
}

void unlock_fat(super_block* sb)
{
    up(&MSDOS_SB(sb)->fat_lock);
}

// Returns the old value of the entry even when it writes, which lets fat_free fetch the next
// cluster and clear the entry in one call. 0 also comes back for a number outside the volume or an
// unreadable sector.
int fat_access(super_block* sb, int nr, int new_value)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    // The unsigned subtraction turns 0, 1 and negative numbers into huge values, so one comparison
    // rejects both ends. With 100 clusters, 2 to 101 pass.
    if ((u32)(nr - 2) >= sbi->clusters)
        return 0;
    unsigned long first = fat_entry_offset(sbi->fat_bits, (unsigned int)nr);
    // A 12-bit entry takes one and a half bytes and can cross a sector border: entry 341 starts at
    // byte 341 * 3 / 2 = 511, so its second byte is the first of the next sector. Wider entries
    // never cross.
    unsigned long last = sbi->fat_bits == 12 ? first + 1 : first;
    int b = (int)(sbi->fat_start + (first >> SECTOR_BITS));
    buffer_head* bh = fat_bread(sb, b);
    if (!bh) {
        printk("bread in fat_access failed\n");
        return 0;
    }
    buffer_head* bh2 = bh;
    bool straddles = (first >> SECTOR_BITS) != (last >> SECTOR_BITS);
    if (straddles) {
        bh2 = fat_bread(sb, b + 1);
        if (!bh2) {
            fat_brelse(sb, bh);
            printk("2nd bread in fat_access failed\n");
            return 0;
        }
    }
    u8* p = reinterpret_cast<u8*>(bh->b_data) + (first & (SECTOR_SIZE - 1));
    u8* q = reinterpret_cast<u8*>(bh2->b_data) + (last & (SECTOR_SIZE - 1));
    int old = fat_decode_entry(sbi->fat_bits, (unsigned int)nr, p, q);
    if (new_value != -1) {
        fat_encode_entry(sbi->fat_bits, (unsigned int)nr, new_value, p, q);
        fat_mark_buffer_dirty(sb, bh, 1);
        if (straddles)
            fat_mark_buffer_dirty(sb, bh2, 1);
        for (int copy = 1; copy < sbi->fats; copy++) {
            int cb = (int)(b + copy * sbi->fat_length);
            buffer_head* c = fat_bread(sb, cb);
            if (!c)
                break;
            buffer_head* c2 = nullptr;
            if (straddles) {
                c2 = fat_bread(sb, cb + 1);
                if (!c2) {
                    fat_brelse(sb, c);
                    break;
                }
            }
            memcpy(c->b_data, bh->b_data, SECTOR_SIZE);
            fat_mark_buffer_dirty(sb, c, 1);
            if (c2) {
                memcpy(c2->b_data, bh2->b_data, SECTOR_SIZE);
                fat_mark_buffer_dirty(sb, c2, 1);
                fat_brelse(sb, c2);
            }
            fat_brelse(sb, c);
        }
    }
    fat_brelse(sb, bh);
    if (straddles)
        fat_brelse(sb, bh2);
    return old;
}

void fat_cache_init(void)
{
    if (cache_ready)
        return;
    for (int i = 0; i < FAT_CACHE; i++) {
        cache[i].device = 0;
        cache[i].next = i + 1 < FAT_CACHE ? &cache[i + 1] : nullptr;
    }
    fat_cache = &cache[0];
    cache_ready = true;
}

// Moves the caller's position forward to the closest cached pair that is not past cluster. Both
// outputs must be preset to a known point of the chain, since they stay as they are when nothing
// fits. With pairs at 3 and 7, target 9 gives 7 and target 5 gives 3.
void fat_cache_lookup(inode* ino, int cluster, int* f_clu, int* d_clu)
{
    int start = (int)MSDOS_I(ino)->i_start;
    if (!start)
        return;
    for (fat_cache_entry* w = fat_cache; w; w = w->next)
        if (w->device == ino->i_dev && w->start_cluster == start && w->file_cluster <= cluster &&
            w->file_cluster > *f_clu) {
            *d_clu = w->disk_cluster;
            *f_clu = w->file_cluster;
            if (*f_clu == cluster)
                return;
        }
}

void fat_cache_add(inode* ino, int f_clu, int d_clu)
{
    int start = (int)MSDOS_I(ino)->i_start;
    if (!start || !cache_ready)
        return;
    fat_cache_entry *last = nullptr, *walk;
    // The loop stops on the last entry without comparing it. That entry is overwritten below, so a
    // pair already held there is renewed and not stored twice.
    for (walk = fat_cache; walk->next; walk = (last = walk)->next)
        if (ino->i_dev == walk->device && walk->start_cluster == start && walk->file_cluster == f_clu) {
            if (walk->disk_cluster != d_clu) {
                printk("FAT cache corruption inode=%lu\n", ino->i_ino);
                fat_cache_inval_inode(ino);
                return;
            }
            if (last) { // to the front
                last->next = walk->next;
                walk->next = fat_cache;
                fat_cache = walk;
            }
            return;
        }
    // walk is the least recently used entry, last the one before it
    walk->device = ino->i_dev;
    walk->start_cluster = start;
    walk->file_cluster = f_clu;
    walk->disk_cluster = d_clu;
    if (last) {
        last->next = nullptr;
        walk->next = fat_cache;
        fat_cache = walk;
    }
}

// Finds the pairs by i_start, so it has to run while the inode still holds its old start cluster.
// The entries keep their place in the list and are only marked unused.
void fat_cache_inval_inode(inode* ino)
{
    int start = (int)MSDOS_I(ino)->i_start;
    for (fat_cache_entry* w = fat_cache; w; w = w->next)
        if (w->device == ino->i_dev && w->start_cluster == start)
            w->device = 0;
}

void fat_cache_inval_dev(kdev_t dev)
{
    for (fat_cache_entry* w = fat_cache; w; w = w->next)
        if (w->device == dev)
            w->device = 0;
}

int fat_get_cluster(inode* ino, int cluster)
{
    int nr = (int)MSDOS_I(ino)->i_start;
    // a start cluster outside the volume maps nothing (never sectors
    // before the data area or past the end)
    if (!nr || !fat_cluster_valid(ino->i_sb, (u32)nr))
        return 0;
    if (!cluster)
        return nr;
    int count = 0;
    fat_cache_lookup(ino, cluster, &count, &nr);
    for (; count < cluster; count++) {
        nr = fat_cvf_access(ino->i_sb, nr, -1);
        if (nr == FAT_ENT_EOF || !nr)
            return 0;
    }
    fat_cache_add(ino, cluster, nr);
    return nr;
}

int fat_plain_bmap(inode* ino, int sector)
{
    fat_sb_info* sbi = MSDOS_SB(ino->i_sb);
    // On FAT12 and FAT16 the root lies in a fixed area outside the clusters. A directory with
    // start 0 means the root as well, as a ".." entry that points to the root holds 0.
    if (sbi->fat_bits != 32 && (ino->i_ino == MSDOS_ROOT_INO || (S_ISDIR(ino->i_mode) && !MSDOS_I(ino)->i_start))) {
        if (sector >= sbi->dir_entries >> MSDOS_DPS_BITS)
            return 0;
        return sector + (int)sbi->dir_start;
    }
    // mmu_private is rounded up to whole sectors: at 1000 bytes, (1000 + 511) >> 9 = 2, so sectors
    // 0 and 1 map and sector 2 gives 0, which means not mapped.
    if ((unsigned long)sector >= (MSDOS_I(ino)->mmu_private + 511) >> 9)
        return 0;
    int cluster = sector / sbi->cluster_size;
    int offset = sector % sbi->cluster_size;
    cluster = fat_get_cluster(ino, cluster);
    if (!cluster)
        return 0;
    return (int)fat_cluster_sector(sbi->data_start, sbi->cluster_size, (u32)cluster) + offset;
}

int fat_add_cluster(inode* ino)
{
    super_block* sb = ino->i_sb;
    if (!MSDOS_SB(sb)->free_clusters)
        return -ENOSPC;
    int nr = claim_cluster(sb);
    if (!nr)
        return -ENOSPC;
    int count = link_cluster(ino, nr);
    if (count < 0)
        return count;
    // Linking has to come first: it sets i_start for an empty file, and without a start
    // fat_cache_add stores nothing.
    fat_cache_add(ino, count, nr);
    ino->i_blocks += MSDOS_SB(sb)->cluster_size;
    return 0;
}

buffer_head* fat_extend_dir(inode* ino)
{
    super_block* sb = ino->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    if ((ino->i_ino == MSDOS_ROOT_INO && sbi->fat_bits != 32) || !sbi->free_clusters)
        return nullptr;
    int nr = claim_cluster(sb);
    if (!nr)
        return nullptr;
    int count = link_cluster(ino, nr);
    if (count < 0)
        return nullptr;
    buffer_head* res = nullptr;
    if (sbi->cvf_format->zero_out_cluster)
        sbi->cvf_format->zero_out_cluster(ino, nr);
    else {
        u32 sector = fat_cluster_sector(sbi->data_start, sbi->cluster_size, (u32)nr);
        for (u32 i = 0; i < sbi->cluster_size; i++) {
            buffer_head* bh = fat_getblk(sb, (int)(sector + i));
            if (!bh) {
                printk("getblk failed\n");
                continue;
            }
            memset(bh->b_data, 0, SECTOR_SIZE);
            fat_set_uptodate(sb, bh, 1);
            fat_mark_buffer_dirty(sb, bh, 1);
            if (!res)
                res = bh;
            else
                fat_brelse(sb, bh);
        }
    }
    // i_blocks still has the old length here, so divided by the cluster size it must equal the
    // file cluster number of the new cluster. Adding to it earlier would break this check.
    if ((unsigned long)count == ino->i_blocks / sbi->cluster_size)
        fat_cache_add(ino, count, nr);
    else
        printk("file_cluster badly computed!!! %d <> %lu\n", count, ino->i_blocks / sbi->cluster_size);
    ino->i_blocks += sbi->cluster_size;
    if (ino->i_size & (SECTOR_SIZE - 1)) {
        fat_fs_panic(sb, "Odd directory size");
        ino->i_size = (ino->i_size + SECTOR_SIZE) & ~(loff_t)(SECTOR_SIZE - 1);
    }
    ino->i_size += (loff_t)sbi->cluster_size << SECTOR_BITS;
    MSDOS_I(ino)->mmu_private += (unsigned long)sbi->cluster_size << SECTOR_BITS;
    mark_inode_dirty(ino);
    return res;
}

// Keeps the first skip clusters and frees the rest. With the chain 5, 9, 12 and skip 2, last ends
// at 9 and nr at 12, so 9 gets the end mark and 12 is freed. A chain no longer than skip is left
// alone.
int fat_free(inode* ino, int skip)
{
    super_block* sb = ino->i_sb;
    fat_inode_info* mi = MSDOS_I(ino);
    int nr = (int)mi->i_start;
    if (!nr)
        return 0;
    if (!fat_cluster_valid(sb, (u32)nr)) {
        // a start outside the volume owns no clusters: forget it
        fat_cache_inval_inode(ino);
        if (!skip) {
            mi->i_start = mi->i_logstart = 0;
            mark_inode_dirty(ino);
        }
        return 0;
    }
    int last = 0;
    for (int i = 0; i < skip; i++) {
        last = nr;
        nr = fat_cvf_access(sb, nr, -1);
        if (nr == FAT_ENT_EOF)
            return 0;
        if (nr == 0) {
            printk("fat_free: skipped EOF\n");
            return -EIO;
        }
    }
    if (last) {
        (void)fat_cvf_access(sb, last, eof_value(sb));
        fat_cache_inval_inode(ino);
    } else {
        fat_cache_inval_inode(ino);
        mi->i_start = mi->i_logstart = 0;
        mark_inode_dirty(ino);
    }
    lock_fat(sb);
    for (u32 steps = 0; nr != FAT_ENT_EOF; steps++) {
        if (steps > fat_max_chain(sb)) {
            fat_fs_panic(sb, "fat_free: cluster chain loops");
            break;
        }
        // Clearing the entry returns the cluster after it. An old value of 0 means the entry was
        // free already, which is also what a chain that comes back to a cluster freed in this loop
        // shows.
        int next = fat_cvf_access(sb, nr, 0);
        if (!next) {
            fat_fs_panic(sb, "fat_free: deleting beyond EOF");
            break;
        }
        if (MSDOS_SB(sb)->free_clusters != -1) {
            MSDOS_SB(sb)->free_clusters++;
            if (MSDOS_SB(sb)->fat_bits == 32)
                fat_clusters_flush(sb);
        }
        if (ino->i_blocks >= MSDOS_SB(sb)->cluster_size)
            ino->i_blocks -= MSDOS_SB(sb)->cluster_size;
        nr = next;
    }
    unlock_fat(sb);
    return 0;
}

// An unknown count of -1 is stored as 0xFFFFFFFF, which FAT32 takes as unknown too, and the next
// mount reads it back as -1. The signature check keeps the count from being written into a sector
// that is not FSINFO.
void fat_clusters_flush(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = fat_bread(sb, (int)(sbi->fsinfo_offset >> SECTOR_BITS));
    if (!bh) {
        printk("FAT bread failed in fat_clusters_flush\n");
        return;
    }
    fat_fsinfo* fsinfo = reinterpret_cast<fat_fsinfo*>(bh->b_data + (sbi->fsinfo_offset & (SECTOR_SIZE - 1)));
    if (fsinfo->signature != FSINFO_MAGIC) {
        printk("fat_clusters_flush: Did not find valid FSINFO signature. Found 0x%x.  offset=0x%x\n",
               (unsigned int)fsinfo->signature, (unsigned int)sbi->fsinfo_offset);
        fat_brelse(sb, bh);
        return;
    }
    fsinfo->free_clusters = (u32)sbi->free_clusters;
    fat_mark_buffer_dirty(sb, bh, 1);
    fat_brelse(sb, bh);
}

} // extern "C"
