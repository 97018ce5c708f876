// ext2: the on-disk records (all little-endian, as this CPU), the parts of
// a mounted super block and of an in-core inode that ext2 keeps, and the
// routines its files share. Code in filesystems/ext2/.
#ifndef _TAMRO_EXT2_FS_H
#define _TAMRO_EXT2_FS_H
#include <tamro/fs.h>
#include <tamro/types.h>

struct buffer_head;

#define EXT2_SUPER_MAGIC 0xEF53
#define EXT2_ROOT_INO 2
#define EXT2_GOOD_OLD_FIRST_INO 11
#define EXT2_GOOD_OLD_INODE_SIZE 128
#define EXT2_NDIR_BLOCKS 12
#define EXT2_IND_BLOCK 12
#define EXT2_DIND_BLOCK 13
#define EXT2_TIND_BLOCK 14
#define EXT2_N_BLOCKS 15
#define EXT2_NAME_LEN 255
#define EXT2_LINK_MAX 32000
#define EXT2_MAX_GROUP_LOADED 8
#define EXT2_PREALLOCATE 8

// on-disk state
#define EXT2_VALID_FS 0x0001
#define EXT2_ERROR_FS 0x0002
// on-disk error behaviour
#define EXT2_ERRORS_CONTINUE 1
#define EXT2_ERRORS_RO 2
#define EXT2_ERRORS_PANIC 3

#define EXT2_FEATURE_COMPAT_DIR_PREALLOC 0x0001
#define EXT2_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT2_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT2_FEATURE_RO_COMPAT_SUPP 0x0007
#define EXT2_FEATURE_INCOMPAT_SUPP 0x0002

// inode flags
#define EXT2_SYNC_FL 0x0008
#define EXT2_IMMUTABLE_FL 0x0010
#define EXT2_APPEND_FL 0x0020
#define EXT2_NOATIME_FL 0x0080
#define EXT2_INDEX_FL 0x1000
#define EXT2_FL_USER_VISIBLE 0x1FFF
#define EXT2_FL_USER_MODIFIABLE 0x00FF

// mount options
#define EXT2_MOUNT_CHECK 0x0001
#define EXT2_MOUNT_GRPID 0x0004
#define EXT2_MOUNT_DEBUG 0x0008
#define EXT2_MOUNT_ERRORS_CONT 0x0010
#define EXT2_MOUNT_ERRORS_RO 0x0020
#define EXT2_MOUNT_ERRORS_PANIC 0x0040
#define EXT2_MOUNT_MINIX_DF 0x0080
#define EXT2_MOUNT_NO_UID32 0x0200

// ioctls
#define EXT2_IOC_GETFLAGS 0x40046601
#define EXT2_IOC_SETFLAGS 0x80046602
#define EXT2_IOC_GETVERSION 0x40047601
#define EXT2_IOC_SETVERSION 0x80047602

// An attribute change carrying attribute flags, and those flags.
#ifndef ATTR_ATTR_FLAG
#define ATTR_ATTR_FLAG 1024
#define ATTR_FLAG_SYNCRONOUS 1
#define ATTR_FLAG_NOATIME 2
#define ATTR_FLAG_APPEND 4
#define ATTR_FLAG_IMMUTABLE 8
#endif

// directory entry file types
#define EXT2_FT_UNKNOWN 0
#define EXT2_FT_REG_FILE 1
#define EXT2_FT_DIR 2
#define EXT2_FT_CHRDEV 3
#define EXT2_FT_BLKDEV 4
#define EXT2_FT_FIFO 5
#define EXT2_FT_SOCK 6
#define EXT2_FT_SYMLINK 7

struct ext2_super_block {
    u32 s_inodes_count;
    u32 s_blocks_count;
    u32 s_r_blocks_count;
    u32 s_free_blocks_count;
    u32 s_free_inodes_count;
    u32 s_first_data_block;
    u32 s_log_block_size;
    s32 s_log_frag_size;
    u32 s_blocks_per_group;
    u32 s_frags_per_group;
    u32 s_inodes_per_group;
    u32 s_mtime;
    u32 s_wtime;
    u16 s_mnt_count;
    s16 s_max_mnt_count;
    u16 s_magic;
    u16 s_state;
    u16 s_errors;
    u16 s_minor_rev_level;
    u32 s_lastcheck;
    u32 s_checkinterval;
    u32 s_creator_os;
    u32 s_rev_level;
    u16 s_def_resuid;
    u16 s_def_resgid;
    u32 s_first_ino;
    u16 s_inode_size;
    u16 s_block_group_nr;
    u32 s_feature_compat;
    u32 s_feature_incompat;
    u32 s_feature_ro_compat;
    u8 s_unused1[100];
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    u8 s_unused2[818];
};
static_assert(sizeof(ext2_super_block) == 1024, "ext2 super block");

struct ext2_group_desc {
    u32 bg_block_bitmap;
    u32 bg_inode_bitmap;
    u32 bg_inode_table;
    u16 bg_free_blocks_count;
    u16 bg_free_inodes_count;
    u16 bg_used_dirs_count;
    u16 bg_pad;
    u32 bg_reserved[3];
};
static_assert(sizeof(ext2_group_desc) == 32, "ext2 group descriptor");

struct ext2_inode {
    u16 i_mode;
    u16 i_uid;
    u32 i_size;
    u32 i_atime;
    u32 i_ctime;
    u32 i_mtime;
    u32 i_dtime;
    u16 i_gid;
    u16 i_links_count;
    u32 i_blocks;
    u32 i_flags;
    u32 i_reserved1;
    u32 i_block[EXT2_N_BLOCKS];
    u32 i_generation;
    u32 i_file_acl;
    u32 i_dir_acl; // regular files: the high half of the size
    u32 i_faddr;
    u8 i_frag;
    u8 i_fsize;
    u16 i_pad1;
    u16 i_uid_high;
    u16 i_gid_high;
    u32 i_reserved2;
};
static_assert(sizeof(ext2_inode) == 128, "ext2 inode");

struct ext2_dir_entry {
    u32 inode;
    u16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT2_NAME_LEN];
};

// The shortest record of a name of n bytes.
#define EXT2_DIR_REC_LEN(n) (((n) + 11) & ~3)

struct ext2_sb_info {
    unsigned long s_frag_size;
    unsigned long s_frags_per_block;
    unsigned long s_inodes_per_block;
    unsigned long s_frags_per_group;
    unsigned long s_blocks_per_group;
    unsigned long s_inodes_per_group;
    unsigned long s_itb_per_group;
    unsigned long s_gdb_count;
    unsigned long s_desc_per_block;
    unsigned long s_groups_count;
    buffer_head* s_sbh;
    ext2_super_block* s_es;
    buffer_head** s_group_desc;
    unsigned short s_loaded_inode_bitmaps;
    unsigned short s_loaded_block_bitmaps;
    unsigned long s_inode_bitmap_number[EXT2_MAX_GROUP_LOADED];
    buffer_head* s_inode_bitmap[EXT2_MAX_GROUP_LOADED];
    unsigned long s_block_bitmap_number[EXT2_MAX_GROUP_LOADED];
    buffer_head* s_block_bitmap[EXT2_MAX_GROUP_LOADED];
    unsigned long s_mount_opt;
    unsigned short s_resuid;
    unsigned short s_resgid;
    unsigned short s_mount_state;
    unsigned short s_addr_per_block_bits;
    unsigned short s_desc_per_block_bits;
    int s_inode_size;
    int s_first_ino;
    u32 s_feature_compat;
    u32 s_feature_incompat;
    u32 s_feature_ro_compat;
};
static_assert(sizeof(ext2_sb_info) <= SUPER_PRIVATE_BYTES, "ext2_sb_info in super_block");

struct ext2_inode_info {
    u32 i_data[EXT2_N_BLOCKS];
    u32 i_flags;
    u32 i_faddr;
    u8 i_frag_no;
    u8 i_frag_size;
    u32 i_file_acl;
    u32 i_dir_acl;
    u32 i_dtime;
    u32 i_block_group;
    u32 i_next_alloc_block;
    u32 i_next_alloc_goal;
    u32 i_prealloc_block;
    u32 i_prealloc_count;
    u32 i_high_size;
};
static_assert(sizeof(ext2_inode_info) <= INODE_PRIVATE_BYTES, "ext2_inode_info in inode");

static inline ext2_sb_info* EXT2_SB(super_block* sb)
{
    return reinterpret_cast<ext2_sb_info*>(sb->u.bytes);
}

static inline ext2_inode_info* EXT2_I(inode* ino)
{
    return reinterpret_cast<ext2_inode_info*>(ino->u.bytes);
}

static inline unsigned long EXT2_ADDR_PER_BLOCK(super_block* sb)
{
    return sb->s_blocksize / 4;
}

extern "C" {
// The ids stored for ids that do not fit 16 bits.
extern int fs_overflowuid, fs_overflowgid;

// super.cpp
extern const long long ext2_max_sizes[14];
void ext2_error(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void ext2_panic(super_block* sb, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ext2_warning(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
super_block* ext2_read_super(super_block* sb, void* data, int silent);
int ext2_parse_options(char* options, unsigned long* sb_block, unsigned short* resuid, unsigned short* resgid,
                       unsigned long* mount_options);
int ext2_check_descriptors(super_block* sb);
void ext2_put_super(super_block* sb);
void ext2_write_super(super_block* sb);
int ext2_statfs(super_block* sb, statfs_record* buf);
int ext2_remount(super_block* sb, int* flags, char* data);
unsigned long ext2_count_free_blocks(super_block* sb);
unsigned long ext2_count_free_inodes(super_block* sb);

// alloc.cpp
// The block may belong to a file: inside the volume and outside the super
// block, the descriptors, the bitmaps and the inode tables.
int ext2_data_block_valid(super_block* sb, u32 block);
// Whether group g holds a copy of the super block and descriptors.
int ext2_group_has_super(super_block* sb, unsigned long g);
ext2_group_desc* ext2_get_group_desc(super_block* sb, unsigned int group, buffer_head** bh);
int load_block_bitmap(super_block* sb, unsigned int group);
int load_inode_bitmap(super_block* sb, unsigned int group);
int ext2_new_block(inode* ino, unsigned long goal, u32* prealloc_count, u32* prealloc_block, int* err);
void ext2_free_blocks(inode* ino, unsigned long block, unsigned long count);
inode* ext2_new_inode(inode* dir, int mode, int* err);
void ext2_free_inode(inode* ino);
int ext2_alloc_block(inode* ino, unsigned long goal, int* err);
void ext2_discard_prealloc(inode* ino);
void ext2_put_inode(inode* ino);

// block_path.cpp: the slots leading to file block n with block numbers of
// 1 << addr_bits per block: offsets[0] in the inode's array, then one entry
// per indirect level; the path's length (1 direct .. 4 triple indirect), or
// 0 for a negative block or one past the triple indirect range.
int ext2_block_to_path(long n, unsigned int addr_bits, unsigned long offsets[4]);

// inode.cpp
extern address_space_operations ext2_aops;
void ext2_read_inode(inode* ino);
int ext2_update_inode(inode* ino, int do_sync);
void ext2_write_inode(inode* ino);
int ext2_sync_inode(inode* ino);
void ext2_delete_inode(inode* ino);
int ext2_get_block(inode* ino, long iblock, buffer_head* bh_result, int create);
buffer_head* ext2_getblk(inode* ino, long block, int create, int* err);
buffer_head* ext2_bread(inode* ino, int block, int create, int* err);
int ext2_notify_change(dentry* d, iattr* attr);

// dir.cpp
extern inode_operations ext2_dir_inode_operations;
int ext2_check_dir_entry(const char* function, inode* dir, ext2_dir_entry* de, buffer_head* bh,
                         unsigned long offset);
int ext2_readdir(filp* file, void* dirent, filldir_t filldir);
int empty_dir(inode* ino);

// file.cpp
extern file_operations ext2_file_operations;
extern file_operations ext2_dir_operations;
extern inode_operations ext2_file_inode_operations;
extern inode_operations ext2_fast_symlink_inode_operations;
int ext2_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
int ext2_sync_file(filp* file, dentry* d);
void ext2_truncate(inode* ino);
// 0 when a regular file may reach size bytes (the volume then says it holds
// large files), or -EFBIG.
int ext2_size_allowed(inode* ino, loff_t size);
}

// Bit helpers over a bitmap block; the change is made with interrupts off.
int ext2_set_bit(int nr, void* addr);
int ext2_clear_bit(int nr, void* addr);
int ext2_test_bit(int nr, const void* addr);
int ext2_find_next_zero_bit(const void* addr, int size, int offset);

// The device block is inside the volume's data area.
static inline bool ext2_block_valid(super_block* sb, u32 block)
{
    ext2_super_block* es = EXT2_SB(sb)->s_es;
    return block >= es->s_first_data_block && block < es->s_blocks_count;
}

#endif
