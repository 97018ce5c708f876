// FAT volumes (FAT12, FAT16, FAT32) with VFAT long names: the on-disk
// records, the per-mount and per-inode records, the compressed-volume
// format table every sector access goes through, and the routines the
// FAT core, its directories and VFAT share.
//
// Sector numbers always count 512-byte units, whatever the volume's
// logical sector size or the transfer block size.
#ifndef _TAMRO_MSDOS_FS_H
#define _TAMRO_MSDOS_FS_H
#include <asm/semaphore.h>
#include <tamro/fs.h>
#include <tamro/list.h>
#include <tamro/nls.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct buffer_head;
struct statfs_record;

#define MSDOS_SUPER_MAGIC 0x4D44
#define MSDOS_ROOT_INO 1
#define SECTOR_SIZE 512
#define SECTOR_BITS 9
#define MSDOS_DPS 16 // directory entries per sector
#define MSDOS_DPS_BITS 4
#define MSDOS_DIR_BITS 5 // log2 of the entry size

// attributes
#define ATTR_NONE 0
#define ATTR_RO 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYS 0x04
#define ATTR_VOLUME 0x08
#define ATTR_DIR 0x10
#define ATTR_ARCH 0x20
#define ATTR_UNUSED (ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN)
#define ATTR_EXT (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME) // a long-name slot

#define DELETED_FLAG 0xE5 // first name byte of a deleted entry
#define IS_FREE(n) (!*(n) || *(const unsigned char*)(n) == DELETED_FLAG || *(const unsigned char*)(n) == 0xF6)

#define MSDOS_NAME 11
#define MSDOS_DOT ".          "
#define MSDOS_DOTDOT "..         "

#define FSINFO_MAGIC 0x61417272
#define EOF_FAT12 0xFF8
#define EOF_FAT16 0xFFF8
#define EOF_FAT32 0x0FFFFFF8
#define FAT_ENT_EOF (-1)

// the directory ioctls: both names, short names only
#define VFAT_IOCTL_READDIR_BOTH 0x40187201
#define VFAT_IOCTL_READDIR_SHORT 0x40187202

// Boot record (sector 0): byte offsets, read field by field (unaligned).
#define FAT_BR_SECTOR_SIZE 11
#define FAT_BR_CLUSTER_SIZE 13
#define FAT_BR_RESERVED 14
#define FAT_BR_FATS 16
#define FAT_BR_DIR_ENTRIES 17
#define FAT_BR_SECTORS 19
#define FAT_BR_MEDIA 21
#define FAT_BR_FAT_LENGTH 22
#define FAT_BR_SECS_TRACK 24
#define FAT_BR_HEADS 26
#define FAT_BR_HIDDEN 28
#define FAT_BR_TOTAL_SECT 32
#define FAT_BR_FAT32_LENGTH 36
#define FAT_BR_FAT32_ROOT_CLUSTER 44
#define FAT_BR_FAT32_INFO_SECTOR 48

struct fat_fsinfo {
    u32 reserved1;
    u32 signature;
    u32 free_clusters;
    u32 next_cluster;
    u32 reserved2[4];
};
static_assert(sizeof(fat_fsinfo) == 32, "FSINFO record");

struct fat_dir_entry {
    u8 name[8], ext[3];
    u8 attr;
    u8 lcase; // case flags
    u8 ctime_ms;
    u16 ctime;
    u16 cdate;
    u16 adate;
    u16 starthi; // FAT32
    u16 time, date, start;
    u32 size;
};
static_assert(sizeof(fat_dir_entry) == 32, "FAT directory entry");

// A long-name slot (attribute 0x0F).
struct msdos_dir_slot {
    u8 id;
    u8 name0_4[10];
    u8 attr;
    u8 reserved;
    u8 alias_checksum;
    u8 name5_10[12];
    u16 start;
    u8 name11_12[4];
};
static_assert(sizeof(msdos_dir_slot) == 32, "long-name slot");
#define MAX_LONG_SLOTS 20

struct fat_options {
    uid_t fs_uid;
    gid_t fs_gid;
    u16 fs_umask;
    u16 codepage;
    char* iocharset;
    char name_check; // r, n, s
    char conversion; // b, t, a
    unsigned quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, isvfat : 1, utf8 : 1, unicode_xlate : 1,
        posixfs : 1, numtail : 1;
};

struct cvf_format;

struct fat_sb_info {
    u16 cluster_size; // sectors
    u16 cluster_bits; // log2 of the cluster's bytes
    u8 fats, fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 dir_start;
    u16 dir_entries;
    u32 data_start;
    u32 clusters; // valid cluster numbers: 2 .. clusters + 1
    u32 root_cluster;
    u32 fsinfo_offset;
    wait_queue_head fat_wait;
    semaphore fat_lock;
    u32 prev_free;
    int free_clusters; // -1: unknown
    fat_options options;
    nls_table* nls_disk;
    nls_table* nls_io;
    struct cvf_format* cvf_format;
    inode_operations* dir_ops;
    void* private_data;
};
static_assert(sizeof(fat_sb_info) <= SUPER_PRIVATE_BYTES, "FAT mount record");

struct fat_inode_info {
    unsigned long mmu_private; // bytes backed by allocated, initialised sectors
    u32 i_start;
    u32 i_logstart;
    u32 i_attrs;
    u32 i_ctime_ms;
    u32 i_location; // entry number: sector * 16 + index; 0 none
    inode* i_fat_inode;
    list_head i_fat_hash;
};
static_assert(sizeof(fat_inode_info) <= INODE_PRIVATE_BYTES, "FAT inode part");

static inline fat_sb_info* MSDOS_SB(super_block* sb)
{
    return reinterpret_cast<fat_sb_info*>(sb->u.bytes);
}

static inline fat_inode_info* MSDOS_I(inode* ino)
{
    return reinterpret_cast<fat_inode_info*>(ino->u.bytes);
}

// The compressed-volume format of a mount: every sector, FAT entry, block
// mapping, file read and write goes through one of these.
struct cvf_format {
    int cvf_version;
    const char* cvf_version_text;
    unsigned long flags;
    int (*detect_cvf)(super_block* sb);
    int (*mount_cvf)(super_block* sb, char* options);
    int (*unmount_cvf)(super_block* sb);
    buffer_head* (*cvf_bread)(super_block* sb, int block);
    buffer_head* (*cvf_getblk)(super_block* sb, int block);
    void (*cvf_brelse)(super_block* sb, buffer_head* bh);
    void (*cvf_mark_buffer_dirty)(super_block* sb, buffer_head* bh, int flag);
    void (*cvf_set_uptodate)(super_block* sb, buffer_head* bh, int val);
    int (*cvf_is_uptodate)(super_block* sb, buffer_head* bh);
    void (*cvf_ll_rw_block)(super_block* sb, int rw, int nr, buffer_head* bh[]);
    int (*fat_access)(super_block* sb, int nr, int new_value);
    int (*cvf_statfs)(super_block* sb, statfs_record* buf, int bufsiz);
    int (*cvf_bmap)(inode* ino, int block);
    ssize_t (*cvf_file_read)(filp* file, char* buf, size_t count, loff_t* ppos);
    ssize_t (*cvf_file_write)(filp* file, const char* buf, size_t count, loff_t* ppos);
    int (*cvf_mmap)(filp* file, vm_area_struct* vma);
    int (*cvf_readpage)(inode* ino, page* p);
    int (*cvf_writepage)(inode* ino, page* p);
    int (*cvf_dir_ioctl)(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
    void (*zero_out_cluster)(inode* ino, int clusternr);
};

// The result of a VFAT search or insertion.
struct vfat_entry_info {
    int long_slots;
    loff_t longname_offset; // first slot, or the short entry without slots
    int ino;                // entry number of the short entry
};

// The arithmetic that needs nothing but its arguments (fat/arith.cpp).
extern "C" {
// Decoded entry n of a FAT of the given width from its bytes: for FAT12
// the two bytes holding it, else the little-endian word.
int fat_decode_entry(int fat_bits, unsigned int n, const u8* p, const u8* q);
// Stores value into entry n (FAT12: into the two bytes p and q).
void fat_encode_entry(int fat_bits, unsigned int n, int value, u8* p, u8* q);
// Byte offset of entry n in the FAT.
unsigned long fat_entry_offset(int fat_bits, unsigned int n);
int fat_date_dos2unix(unsigned short time, unsigned short date, int minutes_west);
void fat_date_unix2dos(long unix_date, unsigned short* time, unsigned short* date, int minutes_west, int dst);
unsigned char fat_checksum(const unsigned char* name);
}

extern "C" {
// cvf.cpp: the formats and the sector dispatchers
extern cvf_format default_cvf, bigblock_cvf;
int register_cvf_format(cvf_format* fmt);
int unregister_cvf_format(cvf_format* fmt);
void dec_cvf_format_use_count_by_version(int version);
int fat_detect_cvf(super_block* sb, char* force);
extern cvf_format* cvf_formats[];
extern int cvf_format_use_count[];
buffer_head* fat_bread(super_block* sb, int block);
buffer_head* fat_getblk(super_block* sb, int block);
void fat_brelse(super_block* sb, buffer_head* bh);
void fat_mark_buffer_dirty(super_block* sb, buffer_head* bh, int flag);
void fat_set_uptodate(super_block* sb, buffer_head* bh, int val);
int fat_is_uptodate(super_block* sb, buffer_head* bh);
void fat_ll_rw_block(super_block* sb, int rw, int nr, buffer_head* bh[]);
int fat_cvf_access(super_block* sb, int nr, int new_value);
int fat_bmap(inode* ino, int sector);
ssize_t fat_file_read(filp* file, char* buf, size_t count, loff_t* ppos);
ssize_t fat_file_write(filp* file, const char* buf, size_t count, loff_t* ppos);

// fatent.cpp: the table and the cluster cache
int fat_access(super_block* sb, int nr, int new_value);
void fat_cache_init(void);
void fat_cache_lookup(inode* ino, int cluster, int* f_clu, int* d_clu);
void fat_cache_add(inode* ino, int f_clu, int d_clu);
void fat_cache_inval_inode(inode* ino);
void fat_cache_inval_dev(kdev_t dev);
int fat_get_cluster(inode* ino, int cluster);
int fat_plain_bmap(inode* ino, int sector);
int fat_add_cluster(inode* ino);
buffer_head* fat_extend_dir(inode* ino);
int fat_free(inode* ino, int skip);
void fat_clusters_flush(super_block* sb);
void lock_fat(super_block* sb);
void unlock_fat(super_block* sb);
// Steps a chain walk may take before it counts as a loop.
static inline u32 fat_max_chain(super_block* sb)
{
    return MSDOS_SB(sb)->clusters + 1;
}

// dir.cpp
extern file_operations fat_dir_operations;
int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, int* ino);
int fat_search_long(inode* dir, const char* name, int name_len, int anycase, loff_t* spos, loff_t* lpos);
int fat_readdir(filp* file, void* cookie, filldir_t fill);
int fat_dir_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
int fat_add_entries(inode* dir, int slots, buffer_head** bh, fat_dir_entry** de, int* ino);
int fat_new_dir(inode* dir, inode* parent, int is_vfat);
int fat_dir_empty(inode* dir);
int fat_scan(inode* dir, const char* name, buffer_head** res_bh, fat_dir_entry** res_de, int* ino);
int fat_subdirs(inode* dir);
int fat_parent_ino(inode* dir, int locked);
void fat_lock_creation(void);
void fat_unlock_creation(void);

// inode.cpp and file.cpp
extern inode_operations fat_file_inode_operations;
extern file_operations fat_file_operations;
extern address_space_operations fat_aops;
void fat_hash_init(void);
void fat_attach(inode* ino, int ino_pos);
void fat_detach(inode* ino);
inode* fat_iget(super_block* sb, int i_pos);
inode* fat_build_inode(super_block* sb, fat_dir_entry* de, int ino, int* res);
void fat_detach_stale(super_block* sb, int i_pos);
void fat_fill_inode(inode* ino, fat_dir_entry* de);
void fat_write_inode(inode* ino);
void fat_delete_inode(inode* ino);
void fat_clear_inode(inode* ino);
void fat_put_super(super_block* sb);
int fat_statfs(super_block* sb, statfs_record* buf);
int fat_notify_change(dentry* d, iattr* attr);
void fat_truncate(inode* ino);
int fat_get_block(inode* ino, long iblock, buffer_head* bh_result, int create);
ssize_t fat_plain_file_write(filp* file, const char* buf, size_t count, loff_t* ppos);
// Copies the next comma-separated word of a mount option string into word
// (size bytes), splitting it at '=' (*value is null without one) and
// stepping *p past it; false for a word too long.
[[nodiscard]] bool fat_next_option(const char** p, char* word, unsigned long size, char** value);
int fat_parse_options(char* options, int* fat, int* blksize, int* debug, fat_options* opts, char* cvf_format,
                      char* cvf_options);
super_block* fat_read_super(super_block* sb, void* data, int silent, inode_operations* fs_dir_inode_ops);
void fat_fs_panic(super_block* sb, const char* msg);
// DOS date and time in the system's time zone
int date_dos2unix(unsigned short time, unsigned short date);
void fat_date_unix2dos_now(long unix_date, unsigned short* time, unsigned short* date);
int fat_uni_to_charset(const fat_options* opts, nls_table* nls, const wchar_t16* uni, unsigned char* out, int size);

// vfat
super_block* vfat_read_super(super_block* sb, void* data, int silent);
int init_vfat_fs(void);
int init_fat_fs(void);
}

// The start cluster an entry names (the high half only on FAT32).
static inline u32 fat_entry_start(super_block* sb, const fat_dir_entry* de)
{
    u32 start = de->start;
    if (MSDOS_SB(sb)->fat_bits == 32)
        start |= (u32)de->starthi << 16;
    return start;
}

static inline bool fat_cluster_valid(super_block* sb, u32 cluster)
{
    return cluster - 2 < MSDOS_SB(sb)->clusters;
}

#endif

// A boot record decoded into the mount's geometry (fat/arith.cpp).
struct fat_geometry {
    u16 sector_size; // logical, bytes
    u16 mult;        // 512-byte sectors per logical sector
    u16 cluster_size;
    u16 cluster_bits;
    u8 fats, fat_bits, media;
    bool fat32;
    u16 fat_start;
    u32 fat_length;
    u32 dir_start;
    u16 dir_entries;
    u32 data_start;
    u32 clusters;
    u32 root_cluster;
    u32 fsinfo_offset;
    u32 fat_capacity; // entries the FAT can hold
    u16 sectors16;
    u32 total_sect;
};
#define FAT_GEOM_OK 0
#define FAT_GEOM_BOGUS_CLUSTER 1 // "fatfs: bogus cluster size"
#define FAT_GEOM_BAD_FSINFO 2    // the FSINFO record lies outside the block read
#define FAT_GEOM_INVALID 3

extern "C" {
// Decodes the boot record b (block_bytes of it were read); forced_fat is
// the "fat" option (0 none), ignored for FAT32.
int fat_decode_boot(const u8* b, unsigned long block_bytes, int forced_fat, fat_geometry* g);
}

// The first 512-byte sector of a data cluster.
static inline u32 fat_cluster_sector(u32 data_start, u32 cluster_size, u32 cluster)
{
    return (cluster - 2) * cluster_size + data_start;
}

// VFAT name rules that need nothing but the tables (vfat/names.cpp).
extern "C" {
int vfat_valid_longname(const char* name, int len, int xlate);
// UTF-16 form of a user's name into uni (at least 261 + 13 characters);
// *outlen the characters, *longlen padded to whole slots.
int vfat_name_to_unicode(const char* name, int len, wchar_t16* uni, int* outlen, int* longlen, int uni_xlate,
                         int utf8, nls_table* nls);
int vfat_valid_shortname(nls_table* nls, const wchar_t16* name, int len);
int vfat_format_shortname(nls_table* nls, const wchar_t16* name, int len, char* res);
// The 8.3 alias of a long name; in_use(cookie, alias) is 0 when an entry
// already has that alias. tick seeds the hexadecimal tails.
typedef int (*vfat_alias_in_use_t)(void* cookie, const char* alias);
int vfat_create_shortname(nls_table* nls, const wchar_t16* name, int len, char* name_res, int numtail,
                          unsigned long tick, vfat_alias_in_use_t in_use, void* cookie);
unsigned int vfat_strip_len(const unsigned char* name, unsigned int len);
}
