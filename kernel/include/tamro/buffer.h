// The buffer cache: disk blocks in memory, keyed by (device, block, size),
// and the block and page I/O built on it; the flush daemons and the sync
// calls that write dirty buffers back.
//
// Code lives in vfs/buffer.cpp (the cache and page I/O through buffers),
// vfs/buffer_lists.cpp (hash, LRU lists, free rings, the dirty limit) and
// vfs/bdflush.cpp (kflushd, kupdate, sync).
#ifndef _TAMRO_BUFFER_H
#define _TAMRO_BUFFER_H
#include <stddef.h>
#include <tamro/types.h>
#include <tamro/wait.h>
#include <asm/irqflags.h>

struct page;
struct kiobuf;
struct inode;
struct filp;
struct dentry;
struct address_space;

// b_state bits. Changed only with interrupts off: completions run in
// interrupt context.
#define BH_Uptodate 0
#define BH_Dirty 1
#define BH_Lock 2      // I/O in flight
#define BH_Req 3       // I/O was submitted at least once
#define BH_Mapped 4    // b_dev and b_blocknr are valid
#define BH_New 5       // just allocated by a file system's block mapper
#define BH_Protected 6 // never written back or freed by reclaim

// b_list: the LRU list that holds a cached buffer.
#define BUF_CLEAN 0
#define BUF_LOCKED 1
#define BUF_DIRTY 2
#define BUF_PROTECTED 3
#define NR_LIST 4

#define B_FREE 0xffff // b_dev of a head on a free ring
#define NR_SIZES 7    // free rings: 512 .. 32768 bytes

struct buffer_head;
typedef void (*bh_end_io_t)(buffer_head* bh, int uptodate);

struct buffer_head {
    buffer_head* b_next;      // hash chain
    unsigned long b_blocknr;  // in units of b_size
    unsigned short b_size;    // bytes
    unsigned short b_list;    // BUF_*
    kdev_t b_dev;             // B_FREE on a free ring
    int b_count;              // users; changed with interrupts off
    kdev_t b_rdev;            // set by the block layer
    unsigned long b_state;
    unsigned long b_flushtime; // jiffies when a dirty buffer is due
    buffer_head* b_next_free;  // LRU list or free ring; also the spare list
    buffer_head* b_prev_free;
    buffer_head* b_this_page; // ring of the page's buffers
    buffer_head* b_reqnext;   // block layer: buffers of one request
    buffer_head** b_pprev;    // link that points here; null: not hashed
    char* b_data;
    page* b_page;
    bh_end_io_t b_end_io;     // called exactly once per transfer
    void* b_dev_id;           // private to b_end_io
    unsigned long b_rsector;  // 512-byte sector on b_rdev
    wait_queue_head b_wait;   // waiters for BH_Lock to clear
    kiobuf* b_kiobuf;         // owner of a raw-I/O head
};

// ---- state bits ----

static inline int buffer_state(const buffer_head* bh, int bit)
{
    return (int)((bh->b_state >> bit) & 1);
}
#define buffer_uptodate(bh) buffer_state(bh, BH_Uptodate)
#define buffer_dirty(bh) buffer_state(bh, BH_Dirty)
#define buffer_locked(bh) buffer_state(bh, BH_Lock)
#define buffer_req(bh) buffer_state(bh, BH_Req)
#define buffer_mapped(bh) buffer_state(bh, BH_Mapped)
#define buffer_new(bh) buffer_state(bh, BH_New)
#define buffer_protected(bh) buffer_state(bh, BH_Protected)

// Old value of the bit; the change is atomic against completions.
static inline int test_and_set_buffer_bit(buffer_head* bh, int bit)
{
    unsigned long f = local_irq_save();
    unsigned long old = bh->b_state;
    bh->b_state = old | (1UL << bit);
    local_irq_restore(f);
    return (int)((old >> bit) & 1);
}

static inline int test_and_clear_buffer_bit(buffer_head* bh, int bit)
{
    unsigned long f = local_irq_save();
    unsigned long old = bh->b_state;
    bh->b_state = old & ~(1UL << bit);
    local_irq_restore(f);
    return (int)((old >> bit) & 1);
}

static inline void set_buffer_bit(buffer_head* bh, int bit)
{
    (void)test_and_set_buffer_bit(bh, bit);
}

static inline void clear_buffer_bit(buffer_head* bh, int bit)
{
    (void)test_and_clear_buffer_bit(bh, bit);
}

static inline void mark_buffer_uptodate(buffer_head* bh, int on)
{
    if (on)
        set_buffer_bit(bh, BH_Uptodate);
    else
        clear_buffer_bit(bh, BH_Uptodate);
}

static inline void mark_buffer_protected(buffer_head* bh)
{
    set_buffer_bit(bh, BH_Protected);
}

extern "C" {
// ---- the cache (vfs/buffer.cpp, vfs/buffer_lists.cpp) ----

extern unsigned long buffermem_pages; // pages holding buffers
extern int nr_hash;                   // hash chains
extern buffer_head** buffer_hash;

// The LRU lists: circular, oldest at the head, new ones at the tail.
struct buffer_lru {
    buffer_head* head;
    int count;
    unsigned long bytes;
};
extern buffer_lru lru_list[NR_LIST];

void buffer_init(unsigned long pages);

// With a reference; waits for memory when short, but null when it stays
// short after several rounds of write-back and reclaim (pinned memory such
// as a full RAM disk's) or for a size a page cannot be cut into.
[[nodiscard]] buffer_head* getblk(kdev_t dev, int block, int size);
// With a reference, or null.
[[nodiscard]] buffer_head* get_hash_table(kdev_t dev, int block, int size);
// Up to date with a reference, or null (read error).
[[nodiscard]] buffer_head* bread(kdev_t dev, int block, int size);
[[nodiscard]] buffer_head* breada(kdev_t dev, int block, int size, unsigned int pos, unsigned int filesize);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
void __mark_buffer_dirty(buffer_head* bh, int super_flag);
void mark_buffer_dirty(buffer_head* bh, int super_flag);
void refile_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
void init_buffer(buffer_head* bh, bh_end_io_t handler, void* dev_id);
// 0, or -EINVAL for a size that is not a power of two in 512..4096.
[[nodiscard]] int set_blocksize(kdev_t dev, int size);
void __invalidate_buffers(kdev_t dev, int destroy_dirty);
int get_hardblocksize(kdev_t dev);
int try_to_free_buffers(page* p);
int grow_buffers(int size);
void show_buffers(void);

// Spare heads, for temporary I/O descriptors.
buffer_head* get_unused_buffer_head(int async);
void put_unused_buffer_head(buffer_head* bh);

// Completions.
void end_buffer_io_sync(buffer_head* bh, int uptodate);
void end_buffer_io_bad(buffer_head* bh, int uptodate);
void end_buffer_io_async(buffer_head* bh, int uptodate);
void end_buffer_io_kiobuf(buffer_head* bh, int uptodate);

// ---- block and page I/O through buffers (vfs/buffer.cpp) ----

// Maps file block iblock of the inode into bh (b_dev, b_blocknr, BH_Mapped;
// BH_New too when create allocated it); a hole without create stays
// unmapped. 0 or a negative error.
typedef int (*get_block_t)(inode* ino, long iblock, buffer_head* bh, int create);

void create_empty_buffers(page* p, inode* ino, unsigned long blocksize);
int block_read_full_page(page* p, get_block_t get_block);
int block_prepare_write(page* p, unsigned from, unsigned to, get_block_t get_block);
// After a failed write of [from, to): the blocks its preparation had just
// allocated there hold zeros (in the page and on disk), never what they
// held before.
void block_zero_new_buffers(page* p, unsigned from, unsigned to);
int cont_prepare_write(page* p, unsigned from, unsigned to, get_block_t get_block, unsigned long* bytes);
int generic_commit_write(filp* file, page* p, unsigned from, unsigned to);
int block_write_full_page(page* p, get_block_t get_block);
int generic_block_bmap(address_space* mapping, long block, get_block_t get_block);
int block_flushpage(page* p, unsigned long offset);
int block_symlink(inode* ino, const char* symname, int len);
int brw_page(int rw, page* p, kdev_t dev, int* blocks, int size);
int brw_kiovec(int rw, int nr, kiobuf** iovec, kdev_t dev, unsigned long* blocks, int size);

// ---- flush daemons and sync (vfs/bdflush.cpp) ----

#define N_PARAM 9
union bdflush_param {
    struct {
        int dirty_percent;   // dirty limit of balance_dirty_state
        int flush_batch;     // most buffers kflushd writes in one pass
        int spare_param_2;
        int spare_param_3;
        int update_interval; // ticks between kupdate passes; 0 stops it
        int buffer_age;      // delay before an ordinary dirty buffer is due
        int super_age;       // the same for super-block buffers
        int spare_param_7;
        int spare_param_8;
    } b_un;
    int data[N_PARAM];
};
extern bdflush_param bdf_prm;
extern const int bdflush_min[N_PARAM];
extern const int bdflush_max[N_PARAM];

// -1 under the soft limit, 0 under the hard one, 1 above.
int balance_dirty_state(kdev_t dev);
void balance_dirty(kdev_t dev);
void wakeup_bdflush(int wait);
int flush_dirty_buffers(int check_flushtime);
// 0 or -EIO (with wait: a buffer of the device failed its write).
int sync_buffers(kdev_t dev, int wait);
void sync_dev(kdev_t dev);
int fsync_dev(kdev_t dev);
int file_fsync(filp* file, dentry* d);
int bdflush_init(void);
}

static inline void wait_on_buffer(buffer_head* bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}

// The common case inline: a held buffer given back.
static inline void brelse(buffer_head* bh)
{
    if (!bh)
        return;
    unsigned long flags = local_irq_save();
    if (__builtin_expect(bh->b_count > 0, 1)) {
        bh->b_count--;
        local_irq_restore(flags);
        return;
    }
    local_irq_restore(flags);
    __brelse(bh); // complains
}

// For a reader walking the blocks of a device in order: the buffer of the
// block after prev's when it is the next buffer of prev's page, with a
// reference, as getblk would give it; else null (then getblk). A (device,
// block, size) key is in the hash at most once, so a hashed head with it
// is the cached buffer. prev must be held, which keeps its page's ring.
static inline buffer_head* getblk_next(buffer_head* prev)
{
    buffer_head* bh = prev->b_this_page;
    unsigned long flags = local_irq_save();
    if (bh && bh->b_pprev && bh->b_blocknr == prev->b_blocknr + 1 && bh->b_dev == prev->b_dev &&
        bh->b_size == prev->b_size) {
        bh->b_count++;
        local_irq_restore(flags);
        return bh;
    }
    local_irq_restore(flags);
    return nullptr;
}

static inline void bforget(buffer_head* bh)
{
    if (bh)
        __bforget(bh);
}

static inline void invalidate_buffers(kdev_t dev)
{
    __invalidate_buffers(dev, 0);
}

static inline void destroy_buffers(kdev_t dev)
{
    __invalidate_buffers(dev, 1);
}

#endif
