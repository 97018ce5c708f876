// The records of the virtual file system: open files, names, directory
// entries, inodes, super blocks and file-system types, with the operation
// tables a file system fills in. The caches that own them live in vfs/.
#ifndef _TAMRO_FS_H
#define _TAMRO_FS_H
#include <abi/fcntl.h>
#include <abi/statfs.h>
#include <asm/semaphore.h>
#include <tamro/list.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct page;
struct vm_area_struct;
struct poll_table;
struct fasync_struct;
struct pipe_inode_info;
struct bdev;
struct files_struct;
struct task_struct;
struct iovec;
struct statfs_record;
struct module;
struct file_lock; // file locks: vfs/locks.cpp

struct filp;
struct dentry;
struct inode;
struct super_block;
struct iattr;

// ---- open files ----

#define FMODE_READ 1
#define FMODE_WRITE 2

// Fills one directory record; non-zero stops the reading.
typedef int (*filldir_t)(void* cookie, const char* name, int length, loff_t offset, u32 ino);

struct file_operations {
    loff_t (*llseek)(filp* file, loff_t offset, int whence);
    ssize_t (*read)(filp* file, char* buf, size_t count, loff_t* pos);
    ssize_t (*write)(filp* file, const char* buf, size_t count, loff_t* pos);
    int (*readdir)(filp* file, void* cookie, filldir_t fill);
    unsigned int (*poll)(filp* file, poll_table* wait);
    int (*ioctl)(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
    int (*mmap)(filp* file, vm_area_struct* area);
    int (*open)(inode* ino, filp* file);
    int (*flush)(filp* file);
    int (*release)(inode* ino, filp* file);
    int (*fsync)(filp* file, dentry* d);
    int (*fasync)(int fd, filp* file, int on);
    int (*lock)(filp* file, int cmd, file_lock* fl);
    ssize_t (*readv)(filp* file, const iovec* vec, unsigned long count, loff_t* pos);
    ssize_t (*writev)(filp* file, const iovec* vec, unsigned long count, loff_t* pos);
};

// Recipient of I/O signals: pid > 0 a process, < 0 a process group.
struct fown_struct {
    int pid;
    uid_t uid, euid;
    int signum; // 0: SIGIO
};

struct filp {
    list_head f_list; // anon_filps, its super block's s_files, a terminal's list or free_filps
    dentry* f_dentry; // null once released
    file_operations* f_op;
    int f_count;
    unsigned int f_flags;
    unsigned int f_mode;
    loff_t f_pos;
    unsigned int f_ra_flag, f_ra_max, f_ra_end, f_ra_len, f_ra_win;
    fown_struct f_owner;
    uid_t f_uid;
    gid_t f_gid;
    int f_error;
    unsigned long f_version;
    void* private_data;
};

// ---- names ----

// A name to look up: not NUL-terminated in general.
struct qstr {
    const unsigned char* name;
    unsigned int len;
    unsigned int hash;
};

// The default name hash: rotate left by 4, then XOR the byte.
static inline unsigned int partial_name_hash(unsigned int c, unsigned int hash)
{
    return ((hash << 4) | (hash >> 28)) ^ c;
}

static inline unsigned int full_name_hash(const unsigned char* name, unsigned int len)
{
    unsigned int hash = 0;
    while (len--)
        hash = partial_name_hash(*name++, hash);
    return hash;
}

#define LOOKUP_FOLLOW 1
#define LOOKUP_DIRECTORY 2
#define LOOKUP_SLASHOK 4
#define LOOKUP_CONTINUE 8

#define MAY_EXEC 1
#define MAY_WRITE 2
#define MAY_READ 4

// ---- directory entries ----

#define DNAME_INLINE_LEN 16

struct dentry_operations {
    int (*d_revalidate)(dentry* d, int flags); // 0: stale
    int (*d_hash)(dentry* dir, qstr* name);
    int (*d_compare)(dentry* dir, qstr* cached, qstr* name); // 0: equal
    void (*d_delete)(dentry* d);
    void (*d_release)(dentry* d);
    void (*d_iput)(dentry* d, inode* ino);
};

// Invariants: a hashed entry with d_count 0 is on dentry_unused; an
// unhashed one is freed when its count reaches 0; every entry but a root
// holds a reference on its parent, every positive one on its inode.
struct dentry {
    int d_count;
    unsigned int d_flags;
    inode* d_inode;    // null: a negative entry
    dentry* d_parent;  // a root is its own parent
    dentry* d_mounts;  // root mounted here, or itself
    dentry* d_covers;  // for a mounted root, the mount point; else itself
    list_head d_hash_link; // self-pointing: unhashed
    list_head d_lru;   // self-pointing: not on dentry_unused
    list_head d_child; // in d_parent->d_subdirs
    list_head d_subdirs;
    list_head d_alias; // in d_inode->i_dentry
    qstr d_name;       // NUL-terminated
    unsigned long d_time;
    dentry_operations* d_op;
    super_block* d_sb;
    unsigned long d_reftime; // jiffies when it last became unused
    void* d_fsdata;
    unsigned char d_iname[DNAME_INLINE_LEN];
};

static inline bool d_unhashed(const dentry* d)
{
    return d->d_hash_link.next == &d->d_hash_link;
}

static inline bool IS_ROOT(const dentry* d)
{
    return d == d->d_parent;
}

// ---- the page-cache mapping an inode embeds ----

struct address_space;

struct address_space_operations {
    int (*writepage)(dentry* d, page* p);
    int (*readpage)(dentry* d, page* p);
    int (*prepare_write)(filp* file, page* p, unsigned from, unsigned to);
    int (*commit_write)(filp* file, page* p, unsigned from, unsigned to);
    int (*bmap)(address_space* mapping, long block);
};

struct address_space {
    list_head pages; // cached pages, newest first
    unsigned long nrpages;
    address_space_operations* a_ops;
    inode* host;
    vm_area_struct* i_mmap; // first area mapping this file
};

// ---- inodes ----

// i_state
#define I_DIRTY 1
#define I_LOCK 2
#define I_FREEING 4
#define I_CLEAR 8

// Mount flags (s_flags); the inode flags (i_flags) use the same values.
#define MS_RDONLY 1
#define MS_NOSUID 2
#define MS_NODEV 4
#define MS_NOEXEC 8
#define MS_SYNCHRONOUS 16
#define MS_REMOUNT 32
#define MS_MANDLOCK 64
#define S_APPEND 0x100
#define S_IMMUTABLE 0x200
#define MS_NOATIME 1024
#define MS_NODIRATIME 2048
#define MS_RMT_MASK 0xC5F
#define MS_ODD_RENAME 0x8000 // the file system's rename moves the entries itself

#define IS_RDONLY(ino) ((ino)->i_sb && ((ino)->i_sb->s_flags & MS_RDONLY))
#define __IS_FLG(ino, flg) (((ino)->i_sb && ((ino)->i_sb->s_flags & (flg))) || ((ino)->i_flags & (flg)))
#define IS_NODEV(ino) __IS_FLG(ino, MS_NODEV)
#define IS_NOATIME(ino) __IS_FLG(ino, MS_NOATIME)
#define IS_NODIRATIME(ino) __IS_FLG(ino, MS_NODIRATIME)
#define IS_MANDLOCK(ino) __IS_FLG(ino, MS_MANDLOCK)
#define IS_APPEND(ino) ((ino)->i_flags & S_APPEND)
#define IS_IMMUTABLE(ino) ((ino)->i_flags & S_IMMUTABLE)

struct inode_operations {
    int (*create)(inode* dir, dentry* d, int mode);
    dentry* (*lookup)(inode* dir, dentry* d); // null: d is the answer
    int (*link)(dentry* old, inode* dir, dentry* d);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(inode* dir, dentry* d, const char* target);
    int (*mkdir)(inode* dir, dentry* d, int mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(inode* dir, dentry* d, int mode, int dev);
    int (*rename)(inode* old_dir, dentry* old, inode* new_dir, dentry* d);
    int (*readlink)(dentry* d, char* buf, int len); // buf: user memory
    dentry* (*follow_link)(dentry* d, dentry* base, unsigned int flags);
    void (*truncate)(inode* ino);
    int (*permission)(inode* ino, int mask);
    int (*revalidate)(dentry* d);
    int (*setattr)(dentry* d, iattr* attr);
    int (*getattr)(dentry* d, iattr* attr); // never called
};

#define INODE_PRIVATE_BYTES 120

struct inode {
    list_head i_hash; // self-pointing: unhashed
    list_head i_list; // inode_in_use, inode_unused or i_sb->s_dirty
    list_head i_dentry;
    unsigned long i_ino;
    unsigned int i_count;
    kdev_t i_dev;
    unsigned int i_mode;
    unsigned int i_nlink;
    uid_t i_uid;
    gid_t i_gid;
    kdev_t i_rdev;
    loff_t i_size;
    time_t i_atime, i_mtime, i_ctime;
    unsigned long i_blksize;
    unsigned long i_blocks;
    unsigned long i_version;
    semaphore i_sem;
    semaphore i_op_sem;
    inode_operations* i_op;
    file_operations* i_fop;
    super_block* i_sb;
    wait_queue_head i_wait; // waiters for I_LOCK to clear
    file_lock* i_flock;
    address_space* i_mapping; // normally &i_data
    address_space i_data;
    void* i_dquot[2]; // always null
    pipe_inode_info* i_pipe;
    bdev* i_bdev;
    unsigned long i_state;
    unsigned int i_flags;
    unsigned char i_sock;
    int i_writecount; // > 0 writers; < 0 mapped for execution
    unsigned int i_attr_flags;
    u32 i_generation;
    union {
        unsigned char bytes[INODE_PRIVATE_BYTES];
        void* generic_ip;
    } u;
};

// An attribute change; notify_change applies it.
struct iattr {
    unsigned int ia_valid;
    unsigned int ia_mode;
    uid_t ia_uid;
    gid_t ia_gid;
    loff_t ia_size;
    time_t ia_atime, ia_mtime, ia_ctime;
    unsigned int ia_attr_flags;
};

#define ATTR_MODE 1
#define ATTR_UID 2
#define ATTR_GID 4
#define ATTR_SIZE 8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80
#define ATTR_MTIME_SET 0x100
#define ATTR_FORCE 0x200

// ---- super blocks and file-system types ----

struct super_operations {
    void (*read_inode)(inode* ino);
    void (*write_inode)(inode* ino);
    void (*put_inode)(inode* ino);
    void (*delete_inode)(inode* ino); // must end with clear_inode
    void (*put_super)(super_block* sb);
    void (*write_super)(super_block* sb);
    int (*statfs)(super_block* sb, statfs_record* buf);
    int (*remount_fs)(super_block* sb, int* flags, char* data);
    void (*clear_inode)(inode* ino);
    void (*umount_begin)(super_block* sb);
};

#define FS_REQUIRES_DEV 1

struct file_system_type {
    const char* name;
    int fs_flags;
    super_block* (*read_super)(super_block* sb, void* data, int silent); // null: failed
    module* owner; // null when built in
    file_system_type* next;
};

#define SUPER_PRIVATE_BYTES 256

// A record is in use while s_dev is non-zero; records are reused, never freed.
struct super_block {
    list_head s_list; // super_blocks
    kdev_t s_dev;
    unsigned long s_blocksize;
    unsigned char s_blocksize_bits;
    unsigned char s_lock;
    unsigned char s_dirt;
    file_system_type* s_type;
    super_operations* s_op;
    unsigned long s_flags;
    unsigned long s_magic;
    dentry* s_root;
    wait_queue_head s_wait; // waiters for s_lock
    list_head s_dirty;      // dirty inodes, newest first
    list_head s_files;      // open files
    bdev* s_bdev;
    union {
        unsigned char bytes[SUPER_PRIVATE_BYTES];
        void* generic_sbp;
    } u;
    semaphore s_vfs_rename_sem; // directory renames across the file system
};

// One mount, on the mount list in mount order.
struct vfsmnt {
    kdev_t mnt_dev;
    char* mnt_devname;
    char* mnt_dirname;
    super_block* mnt_sb;
    vfsmnt* mnt_next;
};

// ---- the interfaces ----

extern "C" {
// seeking and directory reads (vfs/read_write.cpp)
loff_t default_llseek(filp* file, loff_t offset, int whence); // new position or -EINVAL
ssize_t generic_read_dir(filp* file, char* buf, size_t count, loff_t* ppos); // -EISDIR

// open files (vfs/file_table.cpp)
extern int nr_files, nr_free_files, max_files;
extern unsigned long event;
extern unsigned long files_lock;
filp* get_empty_filp(void);
int init_private_file(filp* file, dentry* d, int mode);
void put_filp(filp* file);
void _fput(filp* file);
void get_file(filp* file);
void file_move(filp* file, list_head* list);
void file_moveto(filp* nw, filp* old);
int fs_may_remount_ro(super_block* sb);
[[nodiscard]] int get_write_access(inode* ino);
void put_write_access(inode* ino);

// descriptors (vfs/fd.cpp)
[[nodiscard]] int get_unused_fd(void);
void put_unused_fd(unsigned int fd);
int filp_close(filp* file, files_struct* owner);
int do_close(unsigned int fd, int release);
filp** alloc_fd_array(int num);
void free_fd_array(filp** array, int num);
struct fd_set* alloc_fdset(int num);
void free_fdset(struct fd_set* set, int num);
[[nodiscard]] int expand_fd_array(files_struct* files, int nr);
[[nodiscard]] int expand_fdset(files_struct* files, int nr);
// Grows the table to hold descriptor nr: 1 when it grew (the caller may
// have slept and must look again), 0 when it was big enough, or an error.
[[nodiscard]] int expand_files(files_struct* files, int nr);
// Installs the given reference of file at the lowest free descriptor at or
// above start; the descriptor, or an error with the reference dropped.
[[nodiscard]] int dupfd(filp* file, unsigned int start);

// directory entries (vfs/dcache.cpp)
extern int nr_unused_dentries;
void dput(dentry* d);
dentry* d_alloc(dentry* parent, const qstr* name);
dentry* d_alloc_root(inode* root);
void d_instantiate(dentry* d, inode* ino);
dentry* d_lookup(dentry* parent, qstr* name);
int d_validate(dentry* d, dentry* parent, unsigned int hash, unsigned int len);
void d_rehash(dentry* d);
void d_drop(dentry* d);
void d_delete(dentry* d);
int d_invalidate(dentry* d);
void d_unhash(dentry* d);
void d_move(dentry* d, dentry* target);
// The path of d, built at the end of buf; -ENAMETOOLONG as an error
// pointer when it does not fit in len bytes (a path is never shortened).
char* d_path(dentry* d, char* buf, int len);
void prune_dcache(int count);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* parent);
int shrink_dcache_memory(int priority, unsigned int mask);
int is_root_busy(dentry* root);
int have_submounts(dentry* parent);
int is_subdir(dentry* d, dentry* ancestor);
unsigned long find_inode_number(dentry* dir, qstr* name);

// inodes (vfs/inode.cpp)
extern int nr_unused_inodes;
extern inode_operations empty_iops;
extern file_operations empty_fops;
extern address_space_operations empty_aops;
inode* get_empty_inode(void);
typedef int (*find_inode_t)(inode* ino, unsigned long number, void* opaque);
inode* iget4(super_block* sb, unsigned long number, find_inode_t find_actor, void* opaque);
inode* igrab(inode* ino);
void iput(inode* ino);
void insert_inode_hash(inode* ino);
void remove_inode_hash(inode* ino);
unsigned long iunique(super_block* sb, unsigned long max_reserved);
void __mark_inode_dirty(inode* ino);
void write_inode_now(inode* ino);
void sync_inodes(kdev_t dev);
void clear_inode(inode* ino);
int invalidate_inodes(super_block* sb);
int shrink_icache_memory(int priority, unsigned int mask);
int bmap(inode* ino, int block);
void update_atime(inode* ino);
void __wait_on_inode(inode* ino);

// super blocks and types (vfs/super.cpp)
extern list_head super_blocks;
extern int nr_super_blocks, max_super_blocks;
int register_filesystem(file_system_type* fs);
int unregister_filesystem(file_system_type* fs);
file_system_type* get_fs_type(const char* name);
void put_filesystem(file_system_type* fs);
int get_filesystem_list(char* page);
void __wait_on_super(super_block* sb);
super_block* get_super(kdev_t dev);
super_block* get_empty_super(void);
super_block* read_super(kdev_t dev, bdev* bd, file_system_type* type, int flags, void* data, int silent);
void sync_supers(kdev_t dev);
kdev_t get_unnamed_dev(void);
void put_unnamed_dev(kdev_t dev);

// what the caches need of the page cache and the block-device files
void truncate_inode_pages(address_space* mapping, loff_t start);
bdev* bdget(kdev_t dev);
void bdput(bdev* bd);

// directory reading (vfs/readdir.cpp): the readdir slot under i_sem, or
// -ENOTDIR without one
int vfs_readdir(filp* file, filldir_t fill, void* cookie);

// file locks (vfs/locks.cpp): what closing a file needs of them
void locks_remove_posix(filp* file, files_struct* owner);
void locks_remove_flock(filp* file);
}

static inline dentry* dget(dentry* d)
{
    if (d)
        d->d_count++;
    return d;
}

static inline inode* iget(super_block* sb, unsigned long number)
{
    return iget4(sb, number, nullptr, nullptr);
}

static inline void mark_inode_dirty(inode* ino)
{
    if (!(ino->i_state & I_DIRTY))
        __mark_inode_dirty(ino);
}

static inline void wait_on_inode(inode* ino)
{
    if (ino->i_state & I_LOCK)
        __wait_on_inode(ino);
}

static inline void wait_on_super(super_block* sb)
{
    if (sb->s_lock)
        __wait_on_super(sb);
}

static inline void lock_super(super_block* sb)
{
    wait_on_super(sb);
    sb->s_lock = 1;
}

void unlock_super(super_block* sb);

#endif
