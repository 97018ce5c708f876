// The inode cache: one in-core inode per (super block, number), found
// through a hash, kept on exactly one of three lists (in use, unused, or its
// super block's dirty list), written back through the file system and torn
// down at the last reference of an unlinked inode or by reclaim.
//
// Process context only, one processor, no kernel preemption: the lists
// change atomically between sleeps. I_LOCK marks an inode that read_inode or
// write_inode is working on; whoever finds it waits on i_wait.
#include <asm/current.h>
#include <tamro/bug.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/vfs.h>

namespace {

// Hands out shared in-core inodes and decides when their memory is given back. iget4 searches the
// hash, and on a miss get_new_inode inserts a locked record and lets the file system fill it; iput
// drops the reference and either parks the inode or tears it down. __mark_inode_dirty queues an
// inode on its super block, and sync_one takes it off again and writes it. Teardown keeps one
// order: unhashed and marked I_FREEING, then clear_inode, then destroy_inode. A reference has to
// be taken before sleeping, since reclaim frees inodes that have none.
constexpr unsigned HASH_SIZE = 16384;
constexpr unsigned HASH_MASK = HASH_SIZE - 1;

list_head inode_hashtable[HASH_SIZE];
list_head anon_hash_chain = LIST_HEAD_INIT(anon_hash_chain);
list_head inode_in_use = LIST_HEAD_INIT(inode_in_use);
list_head inode_unused = LIST_HEAD_INIT(inode_unused);
unsigned long last_ino;
unsigned long iunique_counter;
kmem_cache* inode_cachep;

inode* list_inode(list_head* l)
{
    return list_entry(l, inode, i_list);
}

inode* hash_inode(list_head* l)
{
    return list_entry(l, inode, i_hash);
}

// Folds the higher bits into the 14-bit index: t = 0x4001 gives 0x4001 + 1 = 0x4002, masked to
// chain 2, while t = 1 stays on chain 1. Different pairs can share a chain, so find_inode compares
// both super block and number.
list_head* hash_chain(super_block* sb, unsigned long number)
{
    unsigned long t = number | (unsigned long)sb;
    return inode_hashtable + ((t + (t >> 14) + (t >> 28)) & HASH_MASK);
}

// "%02x:%02x" of a device number; enough until the device registry names them.
const char* devname(kdev_t dev, char* buf)
{
    sprintf(buf, "%02x:%02x", dev >> 8, dev & 0xff);
    return buf;
}

// Slab constructor: it runs when a record is first set up, not at each allocation, so allocators
// must set the per-use fields themselves. A self-linked i_hash means "not hashed", which iput and
// __mark_inode_dirty test.
void inode_init_once(void* obj, kmem_cache*, unsigned long)
{
    inode* ino = (inode*)obj;
    memset(ino, 0, sizeof(*ino));
    list_init(&ino->i_hash);
    list_init(&ino->i_list);
    list_init(&ino->i_dentry);
    list_init(&ino->i_data.pages);
    init_waitqueue_head(&ino->i_wait);
    sema_init(&ino->i_sem, 1);
    sema_init(&ino->i_op_sem, 1);
}

void clean_inode(inode* ino)
{
    memset(&ino->u, 0, sizeof(ino->u));
    ino->i_sock = 0;
    ino->i_op = &empty_iops;
    ino->i_fop = &empty_fops;
    // A link count of 1 keeps iput from treating the inode as unlinked when no read_inode sets the
    // real count.
    ino->i_nlink = 1;
    ino->i_writecount = 0;
    ino->i_size = 0;
    ino->i_blocks = 0; // a recycled record keeps its last file's count otherwise
    ino->i_generation = 0;
    ino->i_dquot[0] = ino->i_dquot[1] = nullptr;
    ino->i_pipe = nullptr;
    ino->i_bdev = nullptr;
    ino->i_rdev = 0; // a recycled device node's number would show in the next file's stat
    ino->i_flock = nullptr;
    ino->i_data.a_ops = &empty_aops;
    ino->i_data.host = ino;
    ino->i_data.i_mmap = nullptr;
    ino->i_mapping = &ino->i_data;
}

inode* alloc_inode()
{
    return (inode*)kmem_cache_alloc(inode_cachep, ALLOC_KERNEL);
}

// The record goes back to the slab as the constructor left it, apart from
// the fields every user sets again.
void destroy_inode(inode* ino)
{
    kmem_cache_free(inode_cachep, ino);
}

void __iget(inode* ino)
{
    if (ino->i_count++ == 0) {
        // A dirty inode stays on its super block's list, or its write would be forgotten. It still
        // leaves the unused count, because iput counted it there, dirty or not.
        if (!(ino->i_state & I_DIRTY))
            list_move(&ino->i_list, &inode_in_use);
        nr_unused_inodes--;
    }
}

// Takes no reference: the caller must call __iget before it can sleep. A null actor accepts the
// first match of super block and number.
inode* find_inode(super_block* sb, unsigned long number, list_head* chain, find_inode_t actor, void* opaque)
{
    for (list_head* l = chain->next; l != chain; l = l->next) {
        inode* ino = hash_inode(l);
        if (ino->i_sb == sb && ino->i_ino == number && (!actor || actor(ino, number, opaque)))
            return ino;
    }
    return nullptr;
}

inode* get_new_inode(super_block* sb, unsigned long number, list_head* chain, find_inode_t actor, void* opaque)
{
    inode* ino = alloc_inode();
    if (!ino)
        return nullptr;
    // The allocation may have slept: another task may have read it meanwhile.
    if (inode* old = find_inode(sb, number, chain, actor, opaque)) {
        __iget(old);
        destroy_inode(ino);
        wait_on_inode(old);
        return old;
    }
    list_add(&ino->i_list, &inode_in_use);
    // Hashed before it is filled, with I_LOCK set before read_inode can sleep, so a second iget4
    // for the same number finds this record and waits instead of reading a duplicate.
    list_add(&ino->i_hash, chain);
    ino->i_sb = sb;
    ino->i_dev = sb->s_dev;
    ino->i_ino = number;
    ino->i_flags = 0;
    ino->i_count = 1;
    ino->i_state = I_LOCK;
    clean_inode(ino);
    if (sb->s_op && sb->s_op->read_inode) // a file system may fill its inodes itself
        sb->s_op->read_inode(ino);
    // Only I_LOCK is cleared, so an I_DIRTY set during read_inode survives.
    ino->i_state &= ~(unsigned long)I_LOCK;
    wake_up(&ino->i_wait);
    return ino;
}

// Writes one inode; the caller's loop looks at the list again afterwards.
void sync_one(inode* ino)
{
    // Someone else is working on it. The reference keeps the inode from being freed during the
    // sleep; nothing is written in this pass.
    if (ino->i_state & I_LOCK) {
        __iget(ino);
        __wait_on_inode(ino);
        iput(ino);
        return;
    }
    // Off the dirty list and I_DIRTY cleared before the write starts: a change made while
    // write_inode sleeps then sets the bit and queues the inode again. Clearing afterwards would
    // lose that change.
    list_move(&ino->i_list, ino->i_count ? &inode_in_use : &inode_unused);
    ino->i_state = (ino->i_state | I_LOCK) & ~(unsigned long)I_DIRTY;
    if (ino->i_sb && ino->i_sb->s_op && ino->i_sb->s_op->write_inode)
        ino->i_sb->s_op->write_inode(ino);
    ino->i_state &= ~(unsigned long)I_LOCK;
    wake_up(&ino->i_wait);
}

void sync_list(list_head* head)
{
    while (!list_empty(head))
        sync_one(list_inode(head->prev));
}

super_block* sb_entry(list_head* l)
{
    return list_entry(l, super_block, s_list);
}

void sync_all_inodes()
{
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = sb_entry(l);
        if (sb->s_dev)
            sync_list(&sb->s_dirty);
    }
}

// clear_inode stops the kernel on an inode with cached pages, so they must be gone before it is
// called.
void truncate_if_cached(inode* ino)
{
    if (ino->i_data.nrpages)
        truncate_inode_pages(&ino->i_data, 0);
}

// Expects inodes already unhashed and marked I_FREEING. Teardown may sleep, which is harmless to
// the walk because the list is the caller's own.
void dispose_list(list_head* head)
{
    while (!list_empty(head)) {
        inode* ino = list_inode(head->next);
        list_del_init(&ino->i_list);
        truncate_if_cached(ino);
        clear_inode(ino);
        destroy_inode(ino);
    }
}

// Moves the unreferenced inodes of sb on one list to dispose; 1 when a
// referenced one was seen.
int invalidate_list(list_head* head, super_block* sb, list_head* dispose)
{
    int busy = 0;
    list_head* next;
    for (list_head* l = head->next; l != head; l = next) {
        // Saved first, because list_move relinks l into the dispose list.
        next = l->next;
        inode* ino = list_inode(l);
        if (ino->i_sb != sb)
            continue;
        if (ino->i_count) {
            busy = 1;
            continue;
        }
        list_del_init(&ino->i_hash);
        list_move(&ino->i_list, dispose);
        ino->i_state |= I_FREEING;
        nr_unused_inodes--;
    }
    return busy;
}

void prune_icache(int goal)
{
    // Writing first lets unreferenced dirty inodes become clean and land on inode_unused, where
    // the scan below can take them. It may sleep, so it has to precede the scan.
    sync_all_inodes();
    list_head freeable = LIST_HEAD_INIT(freeable);
    int count = 0;
    list_head* prev;
    for (list_head* l = inode_unused.prev; l != &inode_unused; l = prev) {
        prev = l->prev;
        inode* ino = list_inode(l);
        BUG_ON(ino->i_state & (I_FREEING | I_CLEAR));
        // Skips inodes that are locked or dirty again, and those whose pages are still cached.
        if (ino->i_state || ino->i_data.nrpages)
            continue;
        BUG_ON(ino->i_count);
        list_del_init(&ino->i_hash);
        list_move(&ino->i_list, &freeable);
        ino->i_state |= I_FREEING;
        count++;
        // A goal of 0 sets no limit.
        if (goal && count >= goal)
            break;
    }
    nr_unused_inodes -= count;
    dispose_list(&freeable);
}

} // namespace

extern "C" {

// Hashed inodes whose count fell to zero, including those waiting on a dirty list.
int nr_unused_inodes;
inode_operations empty_iops;
file_operations empty_fops;
address_space_operations empty_aops;

__init void inode_init(void)
{
    // An empty chain is a head pointing to itself; find_inode's loop relies on that to end.
    for (auto& chain : inode_hashtable)
        list_init(&chain);
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, CACHE_HWALIGN, inode_init_once, nullptr);
    if (!inode_cachep)
        panic("cannot create inode slab cache");
}

// The inode has no super block and is not hashed, so lookups miss it, __mark_inode_dirty ignores
// it, and the last iput destroys it unless the caller changes that.
inode* get_empty_inode(void)
{
    inode* ino = alloc_inode();
    if (!ino)
        return nullptr;
    list_add(&ino->i_list, &inode_in_use);
    ino->i_sb = nullptr;
    ino->i_dev = 0;
    ino->i_ino = ++last_ino;
    ino->i_flags = 0;
    ino->i_count = 1;
    ino->i_state = 0;
    clean_inode(ino);
    return ino;
}

// Returns a referenced inode that is no longer locked, or null when allocation fails. The actor
// tells apart inodes that share a number.
inode* iget4(super_block* sb, unsigned long number, find_inode_t actor, void* opaque)
{
    list_head* chain = hash_chain(sb, number);
    if (inode* ino = find_inode(sb, number, chain, actor, opaque)) {
        __iget(ino);
        wait_on_inode(ino);
        return ino;
    }
    return get_new_inode(sb, number, chain, actor, opaque);
}

void __wait_on_inode(inode* ino)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(&ino->i_wait, &wait);
    for (;;) {
        // Set before the test: a wake_up between test and schedule then makes the task runnable
        // again instead of being missed.
        current->state = TASK_UNINTERRUPTIBLE;
        if (!(ino->i_state & I_LOCK))
            break;
        schedule();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(&ino->i_wait, &wait);
}

inode* igrab(inode* ino)
{
    // Teardown has begun and cannot be undone, so no new reference is given.
    if (ino->i_state & I_FREEING)
        return nullptr;
    __iget(ino);
    wait_on_inode(ino);
    return ino;
}

unsigned long iunique(super_block* sb, unsigned long max_reserved)
{
    for (;;) {
        // With max_reserved 10 and the counter at 0, the candidate is 11 and the counter moves to
        // 12. Only in-core inodes are checked, and the number is not reserved for the caller.
        if (iunique_counter <= max_reserved)
            iunique_counter = max_reserved + 1;
        unsigned long candidate = iunique_counter++;
        if (!find_inode(sb, candidate, hash_chain(sb, candidate), nullptr, nullptr))
            return candidate;
    }
}

void insert_inode_hash(inode* ino)
{
    // No lookup searches the anonymous chain; being on it only makes the inode count as hashed.
    list_head* chain = ino->i_sb ? hash_chain(ino->i_sb, ino->i_ino) : &anon_hash_chain;
    list_add(&ino->i_hash, chain);
}

void remove_inode_hash(inode* ino)
{
    // Once unhashed, the inode is destroyed at its last iput rather than parked as unused.
    list_del_init(&ino->i_hash);
}

void __mark_inode_dirty(inode* ino)
{
    super_block* sb = ino->i_sb;
    if (!sb || (ino->i_state & I_DIRTY))
        return;
    ino->i_state |= I_DIRTY;
    // An unhashed inode gets the bit but not the list, so sync_list does not reach it;
    // write_inode_now still does.
    if (ino->i_hash.next != &ino->i_hash)
        list_move(&ino->i_list, &sb->s_dirty);
}

void write_inode_now(inode* ino)
{
    if (!ino->i_sb) {
        printk("write_inode_now: no super block\n");
        return;
    }
    // One pass may only have waited for another writer, or the inode may have been dirtied again
    // meanwhile.
    while (ino->i_state & I_DIRTY)
        sync_one(ino);
}

// Device 0 means every super block that has a device; otherwise the walk ends at the first match.
void sync_inodes(kdev_t dev)
{
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = sb_entry(l);
        if (!sb->s_dev || (dev && sb->s_dev != dev))
            continue;
        sync_list(&sb->s_dirty);
        if (dev)
            break;
    }
}

void clear_inode(inode* ino)
{
    BUG_ON(ino->i_data.nrpages);
    BUG_ON(!(ino->i_state & I_FREEING));
    BUG_ON(ino->i_state & I_CLEAR);
    // A write_inode still in progress must finish before the file system's private part goes.
    wait_on_inode(ino);
    if (ino->i_sb && ino->i_sb->s_op && ino->i_sb->s_op->clear_inode)
        ino->i_sb->s_op->clear_inode(ino);
    if (ino->i_bdev) {
        bdput(ino->i_bdev);
        ino->i_bdev = nullptr;
    }
    // Replaces the whole state, dropping I_DIRTY and I_FREEING; iput checks for exactly this
    // value.
    ino->i_state = I_CLEAR;
}

// Unreferenced dirty inodes are discarded without being written, so a caller who needs them on
// disk must sync first. Returns 1 if a referenced inode remains.
int invalidate_inodes(super_block* sb)
{
    list_head dispose = LIST_HEAD_INIT(dispose);
    int busy = invalidate_list(&inode_in_use, sb, &dispose);
    busy |= invalidate_list(&inode_unused, sb, &dispose);
    busy |= invalidate_list(&sb->s_dirty, sb, &dispose);
    dispose_list(&dispose);
    return busy;
}

int shrink_icache_memory(int priority, unsigned int mask)
{
    // 600 unused inodes at priority 6 give a goal of 100; priority 0 asks for all that can be
    // freed.
    prune_icache(priority ? nr_unused_inodes / priority : 0);
    kmem_cache_shrink(inode_cachep);
    return 0;
}

void iput(inode* ino)
{
    if (!ino)
        return;
    super_block* sb = ino->i_sb;
    super_operations* op = sb ? sb->s_op : nullptr;
    if (op && op->put_inode)
        op->put_inode(ino);

    bool destroy = false;
    if (--ino->i_count == 0) {
        if (!ino->i_nlink) {
            // Unhashed and marked before anything below can sleep, so neither find_inode nor igrab
            // can hand it out again.
            list_del_init(&ino->i_hash);
            list_del_init(&ino->i_list);
            ino->i_state |= I_FREEING;
            // Cached pages go first, whoever tears the inode down.
            truncate_if_cached(ino);
            // A file system's delete_inode takes over the teardown and must itself call
            // clear_inode, as the check below demands.
            if (op && op->delete_inode)
                op->delete_inode(ino);
            else
                clear_inode(ino);
            BUG_ON(ino->i_state != I_CLEAR);
            destroy = true;
        } else if (ino->i_hash.next != &ino->i_hash) {
            // A dirty inode waits on its super block's list; sync_one moves it to inode_unused
            // once written.
            if (!(ino->i_state & I_DIRTY))
                list_move(&ino->i_list, &inode_unused);
            nr_unused_inodes++;
        } else {
            list_del_init(&ino->i_list);
            ino->i_state |= I_FREEING;
            clear_inode(ino);
            destroy = true;
        }
        char name[8];
        if (ino->i_flock)
            printk("<3>iput: inode %s/%ld still has locks!\n", devname(ino->i_dev, name), (long)ino->i_ino);
        if (!list_empty(&ino->i_dentry))
            printk("<3>iput: device %s inode %ld still has aliases!\n", devname(ino->i_dev, name),
                   (long)ino->i_ino);
        if (ino->i_count)
            printk("<3>iput: device %s inode %ld count changed, count=%d\n", devname(ino->i_dev, name),
                   (long)ino->i_ino, (int)ino->i_count);
        if (ino->i_sem.count != 1)
            printk("<3>iput: Aieee, semaphore in use inode %s/%ld, count=%d\n", devname(ino->i_dev, name),
                   (long)ino->i_ino, ino->i_sem.count);
    }
    // An iput too many takes the count from 0 to 0xffffffff, which is reported here and frees
    // nothing.
    if (ino->i_count > 0x80000000U) {
        char name[8];
        printk("<3>iput: inode %s/%ld count wrapped\n", devname(ino->i_dev, name), (long)ino->i_ino);
    }
    // Freed last, because the checks above still read the record.
    if (destroy)
        destroy_inode(ino);
}

void update_atime(inode* ino)
{
    if (IS_NOATIME(ino) || IS_RDONLY(ino))
        return;
    if (S_ISDIR(ino->i_mode) && IS_NODIRATIME(ino))
        return;
    ino->i_atime = xtime.tv_sec;
    mark_inode_dirty(ino);
}

int bmap(inode* ino, int block)
{
    address_space_operations* ops = ino->i_mapping->a_ops;
    // 0 also stands for "no bmap slot".
    return ops && ops->bmap ? ops->bmap(ino->i_mapping, block) : 0;
}

} // extern "C"
