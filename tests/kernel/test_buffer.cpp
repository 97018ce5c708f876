// The buffer cache on a disk of this file's own: a memory-backed driver on
// major 251 that completes at once, from a timer (interrupt context) or not
// at all, and fails the sectors it is told to. Reads, the cache, write-back
// by sync, fsync and kupdate, I/O errors, the block-size rules, page I/O
// through buffers and the speed of a cached bread.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/fs.h>
#include <tamro/iobuf.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

constexpr unsigned int MAJ = 251;
constexpr int DISK_KB = 64;
const kdev_t DEV = MKDEV(MAJ, 0);
const kdev_t DEV_RO = MKDEV(MAJ, 1);

// ---- the test disk ----

// at_once: inside make_request; timer: one tick later, from the timer;
// plugged: when tq_disk runs; never: when the test says.
enum class mode { at_once, timer, plugged, never };

struct test_disk {
    unsigned char data[DISK_KB * 1024];
    int sizes[256];
    int blksizes[256];
    mode how = mode::at_once;
    unsigned long fail_from = ~0UL, fail_to = 0; // sectors [from, to) fail
    int reads, writes, in_irq;
    buffer_head* pending[64];
    int pending_rw[64];
    int npending;
    kernel_timer timer;
    task_queue_entry unplug;
};
test_disk disk;

void finish(buffer_head* bh, int rw)
{
    unsigned long sector = bh->b_rsector, n = bh->b_size >> 9;
    bool fail = sector < disk.fail_to && sector + n > disk.fail_from;
    if (!fail) {
        unsigned char* at = disk.data + sector * 512;
        if (rw == WRITE)
            memcpy(at, bh->b_data, bh->b_size);
        else
            memcpy(bh->b_data, at, bh->b_size);
    }
    if (in_interrupt())
        disk.in_irq++;
    bh->b_end_io(bh, !fail);
}

// The pending transfers of timer mode end one tick later, from the timer.
void disk_timer(unsigned long)
{
    while (disk.npending) {
        --disk.npending;
        finish(disk.pending[disk.npending], disk.pending_rw[disk.npending]);
    }
}

int disk_make_request(request_queue*, int rw, buffer_head* bh)
{
    if (!blk_buffer_checks(&rw, bh))
        return 0;
    rw == WRITE ? disk.writes++ : disk.reads++;
    switch (disk.how) {
    case mode::at_once:
        finish(bh, rw);
        break;
    case mode::timer:
    case mode::plugged:
    case mode::never: {
        unsigned long flags = local_irq_save();
        disk.pending_rw[disk.npending] = rw;
        disk.pending[disk.npending++] = bh;
        if (disk.how == mode::timer)
            mod_timer(&disk.timer, jiffies + 1);
        if (disk.how == mode::plugged)
            queue_task(&disk.unplug, &tq_disk);
        local_irq_restore(flags);
        break;
    }
    }
    return 0;
}

// A fresh disk: pattern bytes, no buffers of it cached, counters zero.
struct disk_scene {
    disk_scene(mode how = mode::at_once)
    {
        for (int i = 0; i < DISK_KB * 1024; i++)
            disk.data[i] = (unsigned char)(i * 7 + (i >> 10));
        for (int i = 0; i < 256; i++) {
            disk.sizes[i] = DISK_KB;
            disk.blksizes[i] = 0;
        }
        blk_size[MAJ] = disk.sizes;
        blksize_size[MAJ] = disk.blksizes;
        blk_queue_make_request(&blk_dev[MAJ].request_queue, disk_make_request);
        set_device_ro(DEV_RO, 1);
        init_timer(&disk.timer);
        disk.timer.function = disk_timer;
        disk.unplug.routine = [](void*) { disk_timer(0); };
        disk.how = how;
        disk.fail_from = ~0UL;
        disk.fail_to = 0;
        disk.reads = disk.writes = disk.in_irq = disk.npending = 0;
    }
    ~disk_scene()
    {
        disk.how = mode::at_once;
        disk_timer(0);
        del_timer(&disk.timer);
        fsync_dev(DEV);
        destroy_buffers(DEV);
        destroy_buffers(DEV_RO);
        set_device_ro(DEV_RO, 0);
        blk_queue_make_request(&blk_dev[MAJ].request_queue, nullptr);
        blk_size[MAJ] = nullptr;
        blksize_size[MAJ] = nullptr;
    }
};

bool disk_holds(int block, int size, unsigned char byte)
{
    for (int i = 0; i < size; i++)
        if (disk.data[block * size + i] != byte)
            return false;
    return true;
}

bool log_has(unsigned long since, const char* text)
{
    static char buf[2048];
    ktest_log_since(since, buf, sizeof buf);
    return strstr(buf, text) != nullptr;
}

void sleep_ticks(long n)
{
    current->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(n);
}

} // namespace

// ---- reading and the cache ----

KTEST(buffer_bread_reads_once_then_hits_the_cache)
{
    disk_scene s;
    buffer_head* bh = bread(DEV, 3, 1024);
    KEXPECT_TRUE(bh != nullptr);
    KEXPECT_EQ(disk.reads, 1);
    KEXPECT_EQ(memcmp(bh->b_data, disk.data + 3 * 1024, 1024), 0);
    KEXPECT_TRUE(buffer_uptodate(bh) && buffer_mapped(bh) && !buffer_locked(bh));
    KEXPECT_EQ(bh->b_count, 1);
    buffer_head* again = bread(DEV, 3, 1024);
    KEXPECT_TRUE(again == bh);
    KEXPECT_EQ(disk.reads, 1);
    KEXPECT_EQ(bh->b_count, 2);
    brelse(again);
    brelse(bh);
    KEXPECT_EQ(bh->b_count, 0);
    // Released, it stays cached.
    KEXPECT_TRUE(get_hash_table(DEV, 3, 1024) == bh);
    brelse(bh);
}

KTEST(buffer_getblk_maps_without_reading_and_sizes_do_not_mix)
{
    disk_scene s;
    buffer_head* bh = getblk(DEV, 7, 1024);
    KEXPECT_TRUE(buffer_mapped(bh));
    KEXPECT_TRUE(!buffer_uptodate(bh));
    KEXPECT_EQ(disk.reads, 0);
    KEXPECT_EQ(bh->b_blocknr, 7UL);
    KEXPECT_EQ(bh->b_dev, DEV);
    // The same block at another size is another buffer.
    KEXPECT_TRUE(get_hash_table(DEV, 7, 2048) == nullptr);
    buffer_head* big = getblk(DEV, 7, 2048);
    KEXPECT_TRUE(big != bh);
    KEXPECT_EQ(big->b_size, 2048);
    brelse(big);
    brelse(bh);
    // Sizes no page can be cut into give no buffer at all.
    KEXPECT_TRUE(getblk(DEV, 1, 3000) == nullptr);
    KEXPECT_TRUE(getblk(DEV, 1, 8192) == nullptr);
    KEXPECT_TRUE(bread(DEV, 1, 100) == nullptr);
}

KTEST(buffer_brelse_of_a_free_buffer_complains_once)
{
    disk_scene s;
    buffer_head* bh = getblk(DEV, 2, 1024);
    brelse(bh);
    unsigned long pos = ktest_log_end();
    brelse(bh);
    KEXPECT_EQ(bh->b_count, 0);
    KEXPECT_TRUE(log_has(pos, "VFS: brelse: Trying to free free buffer\n"));
}

KTEST(buffer_bforget_returns_it_to_the_free_ring)
{
    disk_scene s;
    buffer_head* bh = getblk(DEV, 4, 1024);
    memset(bh->b_data, 0x5a, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    bforget(bh);
    KEXPECT_TRUE(get_hash_table(DEV, 4, 1024) == nullptr);
    KEXPECT_EQ(sys_sync(), 0);
    KEXPECT_EQ(disk.writes, 0); // its dirty data went with it
}

KTEST(buffer_getblk_next_finds_exactly_the_cached_next_block)
{
    disk_scene s;
    buffer_head* bh[33];
    for (int i = 0; i < 33; i++)
        bh[i] = getblk(DEV, i, 1024);
    int hits = 0, siblings = 0;
    for (int i = 0; i < 32; i++) {
        bool sibling = bh[i]->b_this_page == bh[i + 1];
        siblings += sibling;
        int before = bh[i + 1]->b_count;
        buffer_head* next = getblk_next(bh[i]);
        KEXPECT_TRUE(next == (sibling ? bh[i + 1] : nullptr));
        if (next) {
            hits++;
            KEXPECT_EQ(next->b_count, before + 1);
            brelse(next);
        }
    }
    KEXPECT_EQ(hits, siblings);
    KEXPECT_TRUE(siblings > 0); // new heads are handed out in page order
    for (auto* b : bh)
        brelse(b);
}

// ---- completion from interrupt context ----

KTEST(buffer_bread_sleeps_until_the_interrupt_completes_it)
{
    disk_scene s(mode::timer);
    unsigned long before = jiffies;
    buffer_head* bh = bread(DEV, 9, 1024);
    KEXPECT_TRUE(bh != nullptr);
    KEXPECT_TRUE(jiffies != before);
    KEXPECT_EQ(disk.in_irq, 1);
    KEXPECT_EQ(memcmp(bh->b_data, disk.data + 9 * 1024, 1024), 0);
    brelse(bh);
}

// ---- I/O errors ----

KTEST(buffer_read_error_gives_null_and_leaves_it_not_up_to_date)
{
    disk_scene s(mode::timer);
    disk.fail_from = 10; // block 5 of 1024 bytes
    disk.fail_to = 12;
    KEXPECT_TRUE(bread(DEV, 5, 1024) == nullptr);
    buffer_head* bh = get_hash_table(DEV, 5, 1024);
    KEXPECT_TRUE(bh != nullptr);
    KEXPECT_TRUE(!buffer_uptodate(bh) && !buffer_locked(bh) && buffer_req(bh));
    KEXPECT_EQ(bh->b_count, 1); // ours: bread dropped its own
    brelse(bh);
    // The error is not cached: the next bread asks the disk again.
    disk.fail_to = 0;
    bh = bread(DEV, 5, 1024);
    KEXPECT_TRUE(bh != nullptr);
    KEXPECT_EQ(disk.reads, 2);
    brelse(bh);
}

KTEST(buffer_write_error_reaches_sync_and_fsync_as_eio_once)
{
    disk_scene s(mode::timer);
    disk.fail_from = 0;
    disk.fail_to = 2; // block 0
    buffer_head* bh = getblk(DEV, 0, 1024);
    memset(bh->b_data, 0x11, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    brelse(bh);
    KEXPECT_EQ(fsync_dev(DEV), -EIO);
    KEXPECT_TRUE(!buffer_uptodate(bh) && !buffer_dirty(bh));
    KEXPECT_EQ(disk.data[0], (unsigned char)0); // pattern byte 0 untouched
    KEXPECT_EQ(fsync_dev(DEV), 0); // reported once
}

// ---- the driver-side checks ----

KTEST(buffer_ll_rw_block_refuses_bad_requests)
{
    disk_scene s;
    unsigned long pos = ktest_log_end();
    // Another size than the device's.
    disk.blksizes[0] = 2048;
    KEXPECT_TRUE(bread(DEV, 1, 1024) == nullptr);
    KEXPECT_TRUE(log_has(pos, "ll_rw_block: device "));
    KEXPECT_TRUE(log_has(pos, ": only 2048-char blocks implemented (1024)\n"));
    disk.blksizes[0] = 0;
    // A write to a read-only device: not written, no longer dirty.
    buffer_head* bh = getblk(DEV_RO, 1, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    ll_rw_block(WRITE, 1, &bh);
    KEXPECT_TRUE(log_has(pos, "Can't write to read-only device "));
    KEXPECT_TRUE(!buffer_dirty(bh));
    KEXPECT_EQ(disk.writes, 0);
    brelse(bh);
    // Past the end of the device: the last block reads, the next does not.
    pos = ktest_log_end();
    bh = bread(DEV, DISK_KB - 1, 1024);
    KEXPECT_TRUE(bh != nullptr);
    brelse(bh);
    KEXPECT_TRUE(bread(DEV, DISK_KB, 1024) == nullptr);
    KEXPECT_TRUE(log_has(pos, "attempt to access beyond end of device\n"));
    KEXPECT_TRUE(log_has(pos, ": rw=0, want=65, limit=64\n"));
    // 512-byte blocks: the sector just past the end is refused too.
    disk.blksizes[0] = 512;
    bh = bread(DEV, 2 * DISK_KB - 1, 512);
    KEXPECT_TRUE(bh != nullptr);
    brelse(bh);
    KEXPECT_TRUE(bread(DEV, 2 * DISK_KB, 512) == nullptr);
    disk.blksizes[0] = 0;
    // No driver on the major.
    pos = ktest_log_end();
    KEXPECT_TRUE(bread(MKDEV(MAJ - 1, 0), 0, 1024) == nullptr);
    KEXPECT_TRUE(log_has(pos, "ll_rw_block: Trying to read nonexistent block-device "));
    destroy_buffers(MKDEV(MAJ - 1, 0));
}

// ---- block sizes ----

KTEST(buffer_set_blocksize_table)
{
    disk_scene s;
    const struct {
        int size;
        int result;
    } cases[] = {{3000, -EINVAL}, {256, -EINVAL}, {8192, -EINVAL}, {0, -EINVAL}, {-1024, -EINVAL},
                 {1536, -EINVAL}, {1024, 0},       {512, 0},        {4096, 0}, {2048, 0}};
    for (auto& c : cases) {
        int before = disk.blksizes[0];
        KEXPECT_EQ(set_blocksize(DEV, c.size), c.result);
        KEXPECT_EQ(disk.blksizes[0], c.result ? before : c.size);
    }
    // Changing the size drops the unused buffers of the old one and writes
    // dirty ones first.
    KEXPECT_EQ(set_blocksize(DEV, 1024), 0);
    buffer_head* clean = bread(DEV, 1, 1024);
    buffer_head* dirty = getblk(DEV, 2, 1024);
    memset(dirty->b_data, 0x77, 1024);
    mark_buffer_uptodate(dirty, 1);
    mark_buffer_dirty(dirty, 0);
    brelse(clean);
    brelse(dirty);
    buffer_head* held = bread(DEV, 3, 1024);
    mark_buffer_dirty(held, 0);
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(set_blocksize(DEV, 2048), 0);
    KEXPECT_TRUE(get_hash_table(DEV, 1, 1024) == nullptr);
    KEXPECT_TRUE(get_hash_table(DEV, 2, 1024) == nullptr);
    KEXPECT_TRUE(disk_holds(2, 1024, 0x77));
    // One still held loses its meaning: neither up to date nor dirty.
    KEXPECT_TRUE(!buffer_uptodate(held) && !buffer_dirty(held));
    KEXPECT_TRUE(log_has(pos, "set_blocksize: b_count 1, dev unknown-block(251,0), block 3, from "));
    brelse(held);
    // A device whose driver keeps no size table is left alone.
    KEXPECT_EQ(set_blocksize(MKDEV(MAJ - 1, 0), 2048), 0);
    KEXPECT_EQ(set_blocksize(MKDEV(MAJ - 1, 0), 1000), -EINVAL);
}

// ---- write-back ----

KTEST(buffer_sync_leaves_the_disk_holding_exactly_what_was_written)
{
    disk_scene s(mode::timer);
    static unsigned char expect[DISK_KB * 1024];
    memcpy(expect, disk.data, sizeof expect);
    const int blocks[] = {0, 1, 17, 40, 63};
    for (int b : blocks) {
        buffer_head* bh = bread(DEV, b, 1024);
        for (int i = 0; i < 1024; i++)
            bh->b_data[i] = (char)(b + i * 3);
        memcpy(expect + b * 1024, bh->b_data, 1024);
        mark_buffer_dirty(bh, 0);
        brelse(bh);
    }
    KEXPECT_TRUE(memcmp(disk.data, expect, sizeof expect) != 0);
    KEXPECT_EQ(sys_sync(), 0);
    KEXPECT_EQ(memcmp(disk.data, expect, sizeof expect), 0);
    KEXPECT_EQ(disk.writes, 5);
    for (int b : blocks) {
        buffer_head* bh = get_hash_table(DEV, b, 1024);
        KEXPECT_TRUE(!buffer_dirty(bh) && !buffer_locked(bh) && buffer_uptodate(bh));
        brelse(bh);
    }
    KEXPECT_EQ(sys_sync(), 0);
    KEXPECT_EQ(disk.writes, 5); // nothing left to write
}

KTEST(buffer_file_fsync_returns_after_the_write_is_done)
{
    disk_scene s(mode::timer);
    super_block sb{};
    init_waitqueue_head(&sb.s_wait);
    inode* ino = get_empty_inode();
    ino->i_dev = DEV;
    ino->i_sb = &sb;
    dentry d{};
    d.d_inode = ino;
    filp file{};
    file.f_dentry = &d;
    buffer_head* bh = getblk(DEV, 12, 1024);
    memset(bh->b_data, 0x3c, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    brelse(bh);
    KEXPECT_EQ(file_fsync(&file, &d), 0);
    KEXPECT_TRUE(disk_holds(12, 1024, 0x3c));
    KEXPECT_TRUE(!buffer_locked(bh) && !buffer_dirty(bh));
    KEXPECT_EQ(disk.in_irq, 1);
    ino->i_sb = nullptr;
    iput(ino);
    KEXPECT_EQ(sys_fsync(-1), -EBADF);
    KEXPECT_EQ(sys_fsync(1000), -EBADF);
}

KTEST(buffer_sync_without_wait_does_not_wait)
{
    disk_scene s(mode::never);
    buffer_head* bh = getblk(DEV, 6, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    KEXPECT_EQ(sync_buffers(DEV, 0), 0);
    KEXPECT_TRUE(buffer_locked(bh)); // submitted, not finished
    KEXPECT_EQ(disk.writes, 1);
    disk_timer(0);
    KEXPECT_TRUE(!buffer_locked(bh));
    brelse(bh);
}

namespace {

task_struct* find_task(const char* name)
{
    task_struct* t;
    for_each_task(t)
        if (!strcmp(t->comm, name))
            return t;
    return nullptr;
}

buffer_head* dirty_block(int block, unsigned char byte)
{
    buffer_head* bh = getblk(DEV, block, 1024);
    memset(bh->b_data, byte, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    return bh;
}

} // namespace

KTEST(buffer_kupdate_writes_a_dirty_buffer_after_its_age)
{
    disk_scene s(mode::timer);
    bdflush_param saved = bdf_prm;
    bdf_prm.b_un.buffer_age = 100; // the least allowed
    bdf_prm.b_un.update_interval = 10;
    // Woken early, kupdate makes a pass and then sleeps the short interval.
    wake_up_task(find_task("kupdate"));
    sleep_ticks(20);
    buffer_head* bh = getblk(DEV, 20, 1024);
    memset(bh->b_data, 0x42, 1024);
    mark_buffer_uptodate(bh, 1);
    unsigned long dirtied = jiffies;
    mark_buffer_dirty(bh, 0);
    brelse(bh);
    sleep_ticks(60);
    KEXPECT_TRUE(buffer_dirty(bh)); // not due yet
    KEXPECT_EQ(disk.writes, 0);
    while (buffer_dirty(bh) && (long)(jiffies - dirtied) < 300)
        sleep_ticks(5);
    KEXPECT_TRUE(!buffer_dirty(bh));
    long age = (long)(jiffies - dirtied);
    KEXPECT_TRUE(age >= 100 && age < 130);
    sleep_ticks(3);
    KEXPECT_TRUE(disk_holds(20, 1024, 0x42));
    bdf_prm = saved;
}

KTEST(buffer_kupdate_stops_and_continues)
{
    disk_scene s(mode::timer);
    task_struct* kupdate = find_task("kupdate");
    KEXPECT_TRUE(kupdate != nullptr);
    bdflush_param saved = bdf_prm;
    bdf_prm.b_un.buffer_age = 100;
    bdf_prm.b_un.update_interval = 10;
    wake_up_task(kupdate);
    sleep_ticks(20);
    // Stopped, it writes nothing however old the buffer grows.
    KEXPECT_EQ(send_sig(SIGSTOP, kupdate, 1), 0);
    sleep_ticks(20);
    KEXPECT_EQ(kupdate->state, (long)TASK_STOPPED);
    buffer_head* bh = dirty_block(21, 0x17);
    brelse(bh);
    sleep_ticks(150);
    KEXPECT_TRUE(buffer_dirty(bh));
    // SIGCONT: the next pass writes it.
    KEXPECT_EQ(send_sig(SIGCONT, kupdate, 1), 0);
    for (int i = 0; i < 10 && (buffer_dirty(bh) || buffer_locked(bh)); i++)
        sleep_ticks(5);
    KEXPECT_TRUE(!buffer_dirty(bh));
    KEXPECT_TRUE(disk_holds(21, 1024, 0x17));
    // An interval of 0 stops it after its sleep; SIGCONT then makes one pass.
    bdf_prm.b_un.update_interval = 0;
    sleep_ticks(20);
    KEXPECT_EQ(kupdate->state, (long)TASK_STOPPED);
    bh = dirty_block(22, 0x18);
    brelse(bh);
    sleep_ticks(110);
    KEXPECT_TRUE(buffer_dirty(bh));
    KEXPECT_EQ(send_sig(SIGCONT, kupdate, 1), 0);
    sleep_ticks(5);
    KEXPECT_TRUE(!buffer_dirty(bh));
    KEXPECT_EQ(kupdate->state, (long)TASK_STOPPED);
    bdf_prm = saved;
    KEXPECT_EQ(send_sig(SIGCONT, kupdate, 1), 0);
    sleep_ticks(2);
    KEXPECT_TRUE(kupdate->state != TASK_STOPPED);
}

KTEST(buffer_writers_past_the_dirty_limit_wait_for_kflushd)
{
    // Plugged: the writes start only when tq_disk runs, which kflushd does
    // at the end of its pass.
    disk_scene s(mode::plugged);
    bdflush_param saved = bdf_prm;
    bdf_prm.b_un.dirty_percent = 0; // a page's worth of dirty bytes is too much
    buffer_head* bh[4];
    for (int i = 0; i < 3; i++) {
        bh[i] = dirty_block(24 + i, (unsigned char)(0x30 + i));
        KEXPECT_EQ(balance_dirty_state(DEV), -1);
    }
    KEXPECT_EQ(disk.writes, 0);
    // The fourth makes a page: this writer waits for a kflushd pass, which
    // writes them all and starts the writes.
    bh[3] = dirty_block(27, 0x33);
    KEXPECT_EQ(disk.writes, 4);
    bdf_prm = saved;
    for (int i = 0; i < 4; i++) {
        KEXPECT_TRUE(!buffer_locked(bh[i])); // nobody else ran tq_disk
        KEXPECT_TRUE(!buffer_dirty(bh[i]) && buffer_uptodate(bh[i]));
        KEXPECT_TRUE(disk_holds(24 + i, 1024, (unsigned char)(0x30 + i)));
        brelse(bh[i]);
    }
}

KTEST(buffer_pages_are_freed_only_when_all_their_buffers_are_idle)
{
    disk_scene s;
    KEXPECT_EQ(set_blocksize(DEV, 4096), 0);
    buffer_head* bh = bread(DEV, 2, 4096); // a page of one buffer
    page* p = bh->b_page;
    KEXPECT_TRUE(p->buffers == bh);
    lru_del(p); // as page reclaim takes it off the LRU list
    KEXPECT_EQ(try_to_free_buffers(p), 0); // in use
    mark_buffer_dirty(bh, 0);
    brelse(bh);
    KEXPECT_EQ(try_to_free_buffers(p), 0); // dirty: kflushd is woken instead
    KEXPECT_EQ(fsync_dev(DEV), 0);
    unsigned long pages = buffermem_pages;
    KEXPECT_EQ(try_to_free_buffers(p), 1);
    buffermem_pages--; // the caller's count, as page reclaim keeps it
    KEXPECT_TRUE(get_hash_table(DEV, 2, 4096) == nullptr);
    KEXPECT_EQ(buffermem_pages, pages - 1);
    // The block reads again into a new page.
    bh = bread(DEV, 2, 4096);
    KEXPECT_TRUE(bh != nullptr);
    KEXPECT_EQ(disk.reads, 2);
    brelse(bh);
    KEXPECT_EQ(set_blocksize(DEV, 1024), 0);
}

KTEST(buffer_breada_reads_ahead_until_a_cached_block)
{
    disk_scene s;
    read_ahead[MAJ] = 8; // 8 sectors: 4 blocks
    brelse(bread(DEV, 33, 1024));
    KEXPECT_EQ(disk.reads, 1);
    buffer_head* bh = breada(DEV, 30, 1024, 0, 100 * 1024);
    KEXPECT_TRUE(bh != nullptr);
    // 30, then 31 and 32: block 33 was cached, so the read-ahead ends there.
    KEXPECT_EQ(disk.reads, 4);
    buffer_head* ahead = get_hash_table(DEV, 32, 1024);
    KEXPECT_TRUE(ahead && buffer_uptodate(ahead));
    brelse(ahead);
    KEXPECT_TRUE(get_hash_table(DEV, 34, 1024) == nullptr);
    brelse(bh);
    KEXPECT_TRUE(breada(DEV, 40, 1024, 100, 100) == nullptr); // at the file's end
    read_ahead[MAJ] = 0;
}

KTEST(buffer_bdflush_call_reads_and_sets_parameters)
{
    int value = -1;
    KEXPECT_EQ(sys_bdflush(2, (long)&value), 0); // needs no user address: kernel caller
    KEXPECT_EQ(value, 40);
    KEXPECT_EQ(sys_bdflush(3, 101), -EINVAL);
    KEXPECT_EQ(bdf_prm.b_un.dirty_percent, 40);
    KEXPECT_EQ(sys_bdflush(3, 100), 0);
    KEXPECT_EQ(bdf_prm.b_un.dirty_percent, 100);
    KEXPECT_EQ(sys_bdflush(3, 40), 0);
    KEXPECT_EQ(sys_bdflush(19, 6), -EINVAL); // parameter 8 takes 1..5
    KEXPECT_EQ(sys_bdflush(19, 2), 0);
    KEXPECT_EQ(sys_bdflush(20, 0), -EINVAL);
    KEXPECT_EQ(sys_bdflush(0, 0), 0);
    KEXPECT_EQ(sys_bdflush(-5, 0), 0);
}

// ---- page I/O through buffers ----

namespace {

// A file of 1024-byte blocks on the test disk: file block n is disk block
// 32 + n, except the holes; blocks that get allocated come from 48 on.
struct file_scene {
    super_block sb{};
    inode* ino;
    address_space mapping{};
    page* p;
    unsigned long hole_mask = 0;
    int next_free = 48;
    int allocated = 0;

    explicit file_scene(loff_t size)
    {
        sb.s_blocksize = 1024;
        sb.s_blocksize_bits = 10;
        ino = get_empty_inode();
        ino->i_dev = DEV;
        ino->i_sb = &sb;
        ino->i_size = size;
        mapping.host = ino;
        list_init(&mapping.pages);
        p = alloc_page(ALLOC_KERNEL);
        p->mapping = &mapping;
        p->index = 0;
        // As the page cache enters it: locked, neither up to date nor failed.
        page_clear_flag(p, PG_uptodate);
        page_clear_flag(p, PG_error);
        page_set_flag(p, PG_locked);
        current_file = this;
    }
    ~file_scene()
    {
        if (!page_locked(p))
            page_set_flag(p, PG_locked);
        block_flushpage(p, 0);
        page_clear_flag(p, PG_locked);
        p->mapping = nullptr;
        __free_page(p);
        ino->i_sb = nullptr;
        iput(ino);
        current_file = nullptr;
    }
    static file_scene* current_file;
};
file_scene* file_scene::current_file;

int test_get_block(inode*, long iblock, buffer_head* bh, int create)
{
    file_scene* f = file_scene::current_file;
    if (f->hole_mask & (1UL << iblock)) {
        if (!create)
            return 0;
        f->hole_mask &= ~(1UL << iblock);
        bh->b_blocknr = (unsigned long)f->next_free++;
        bh->b_state |= (1UL << BH_Mapped) | (1UL << BH_New);
        f->allocated++;
        return 0;
    }
    bh->b_dev = DEV;
    bh->b_blocknr = (unsigned long)(32 + iblock);
    bh->b_state |= 1UL << BH_Mapped;
    return 0;
}

bool all_bytes(const char* at, int n, unsigned char byte)
{
    for (int i = 0; i < n; i++)
        if ((unsigned char)at[i] != byte)
            return false;
    return true;
}

} // namespace

KTEST(buffer_read_full_page_reads_mapped_blocks_and_zeroes_holes)
{
    disk_scene s(mode::timer);
    file_scene f(4096);
    f.hole_mask = 1UL << 2;
    memset(page_address(f.p), 0xee, PAGE_SIZE);
    KEXPECT_EQ(block_read_full_page(f.p, test_get_block), 0);
    wait_on_page(f.p);
    KEXPECT_EQ(disk.reads, 3); // one read of three buffers
    KEXPECT_TRUE(page_uptodate(f.p));
    const char* kaddr = (const char*)page_address(f.p);
    KEXPECT_EQ(memcmp(kaddr, disk.data + 32 * 1024, 2048), 0);
    KEXPECT_TRUE(all_bytes(kaddr + 2048, 1024, 0));
    KEXPECT_EQ(memcmp(kaddr + 3072, disk.data + 35 * 1024, 1024), 0);
    KEXPECT_EQ(disk.in_irq, 3);
}

KTEST(buffer_read_full_page_past_the_end_needs_no_io)
{
    disk_scene s;
    file_scene f(100);
    f.p->index = 3; // wholly past the end
    memset(page_address(f.p), 0xee, PAGE_SIZE);
    KEXPECT_EQ(block_read_full_page(f.p, test_get_block), 0);
    KEXPECT_TRUE(!page_locked(f.p) && page_uptodate(f.p));
    KEXPECT_EQ(disk.reads, 0);
    KEXPECT_TRUE(all_bytes((const char*)page_address(f.p), PAGE_SIZE, 0));
}

KTEST(buffer_read_full_page_error_leaves_the_page_not_up_to_date)
{
    disk_scene s(mode::timer);
    file_scene f(4096);
    disk.fail_from = 33 * 2; // file block 1
    disk.fail_to = 34 * 2;
    KEXPECT_EQ(block_read_full_page(f.p, test_get_block), 0);
    wait_on_page(f.p);
    KEXPECT_TRUE(!page_uptodate(f.p));
    KEXPECT_TRUE(f.p->flags & (1UL << PG_error));
    // Read again once the disk is well: the old failure does not stick.
    disk.fail_to = 0;
    page_set_flag(f.p, PG_locked);
    KEXPECT_EQ(block_read_full_page(f.p, test_get_block), 0);
    wait_on_page(f.p);
    KEXPECT_TRUE(page_uptodate(f.p));
    KEXPECT_TRUE(!(f.p->flags & (1UL << PG_error)));
    KEXPECT_EQ(memcmp(page_address(f.p), disk.data + 32 * 1024, PAGE_SIZE), 0);
}

namespace {

// Every list's ring holds as many buffers as its count says, each naming
// that list.
bool lists_consistent()
{
    for (int n = 0; n < NR_LIST; n++) {
        buffer_head* bh = lru_list[n].head;
        int count = 0;
        unsigned long bytes = 0;
        if (bh) {
            do {
                if (bh->b_list != n || bh->b_next_free->b_prev_free != bh)
                    return false;
                count++;
                bytes += bh->b_size;
                bh = bh->b_next_free;
            } while (bh != lru_list[n].head && count <= lru_list[n].count);
        }
        if (count != lru_list[n].count || bytes != lru_list[n].bytes)
            return false;
    }
    return true;
}

} // namespace

KTEST(buffer_page_reread_after_a_failed_write_keeps_the_lists_whole)
{
    disk_scene s(mode::timer);
    file_scene f(4096);
    memset(page_address(f.p), 0x4d, PAGE_SIZE);
    KEXPECT_EQ(block_prepare_write(f.p, 0, PAGE_SIZE, test_get_block), 0);
    KEXPECT_EQ(generic_commit_write(nullptr, f.p, 0, PAGE_SIZE), 0);
    KEXPECT_EQ(lru_list[BUF_DIRTY].count >= 4, true);
    // Written by a daemon, not by sync: the failed buffer waits on the
    // locked list, clean and not up to date.
    disk.fail_from = 33 * 2;
    disk.fail_to = 34 * 2;
    buffer_head* second = f.p->buffers->b_this_page;
    ll_rw_block(WRITE, 1, &second);
    wait_on_buffer(second);
    KEXPECT_TRUE(!buffer_uptodate(second) && second->b_list == BUF_LOCKED);
    disk.fail_to = 0;
    // Reading the page again gives that buffer a new completion only.
    page_clear_flag(f.p, PG_uptodate);
    KEXPECT_EQ(block_read_full_page(f.p, test_get_block), 0);
    wait_on_page(f.p);
    KEXPECT_TRUE(page_uptodate(f.p));
    KEXPECT_EQ(second->b_list, BUF_LOCKED);
    KEXPECT_TRUE(lists_consistent());
    KEXPECT_TRUE(buffer_uptodate(second) && !buffer_dirty(second));
    KEXPECT_EQ(fsync_dev(DEV), 0);
    KEXPECT_TRUE(lists_consistent());
    page_set_flag(f.p, PG_locked);
}

KTEST(buffer_prepare_write_reads_a_partial_block_or_zeroes_a_new_one)
{
    disk_scene s(mode::timer);
    file_scene f(8192);
    char* kaddr = (char*)page_address(f.p);
    memset(kaddr, 0xee, PAGE_SIZE);
    // Bytes 100-200 of an existing block: the block is read first.
    KEXPECT_EQ(block_prepare_write(f.p, 100, 200, test_get_block), 0);
    KEXPECT_EQ(disk.reads, 1);
    KEXPECT_EQ(memcmp(kaddr, disk.data + 32 * 1024, 1024), 0);
    // In a new block the parts around the range are zeroed instead.
    f.hole_mask = 1UL << 1;
    KEXPECT_EQ(block_prepare_write(f.p, 1024 + 100, 1024 + 200, test_get_block), 0);
    KEXPECT_EQ(disk.reads, 1);
    KEXPECT_EQ(f.allocated, 1);
    KEXPECT_TRUE(all_bytes(kaddr + 1024, 100, 0));
    KEXPECT_TRUE(all_bytes(kaddr + 1024 + 100, 100, 0xee));
    KEXPECT_TRUE(all_bytes(kaddr + 1024 + 200, 1024 - 200, 0));
    // Committing marks the two blocks dirty and grows the file.
    memset(kaddr + 1124, 0x99, 100);
    f.ino->i_size = 1024;
    KEXPECT_EQ(generic_commit_write(nullptr, f.p, 1024 + 100, 1024 + 200), 0);
    KEXPECT_EQ(f.ino->i_size, (loff_t)1224);
    KEXPECT_TRUE(!page_uptodate(f.p)); // blocks 2 and 3 are not
    KEXPECT_EQ(fsync_dev(DEV), 0);
    KEXPECT_EQ(disk.writes, 1);
    KEXPECT_TRUE(all_bytes((const char*)disk.data + 48 * 1024 + 100, 100, 0x99));
    // A failing read fails the prepare with EIO.
    page_clear_flag(f.p, PG_uptodate);
    disk.fail_from = 34 * 2;
    disk.fail_to = 35 * 2;
    KEXPECT_EQ(block_prepare_write(f.p, 2048 + 10, 2048 + 20, test_get_block), -EIO);
}

KTEST(buffer_write_full_page_of_the_last_page_zeroes_past_the_end)
{
    disk_scene s;
    file_scene f(5000);
    f.p->index = 1; // bytes 4096..4999: file blocks 4..7, 904 bytes of data
    char* kaddr = (char*)page_address(f.p);
    memset(kaddr, 0x61, PAGE_SIZE);
    // The data block is read first: the page was never read.
    KEXPECT_EQ(block_write_full_page(f.p, test_get_block), 0);
    KEXPECT_TRUE(all_bytes(kaddr + 904, PAGE_SIZE - 904, 0));
    int dirty = 0;
    buffer_head* bh = f.p->buffers;
    do {
        dirty += buffer_dirty(bh);
        bh = bh->b_this_page;
    } while (bh != f.p->buffers);
    KEXPECT_EQ(dirty, 1);
    // A page wholly past the end.
    f.p->index = 2;
    KEXPECT_EQ(block_write_full_page(f.p, test_get_block), -EIO);
    f.p->index = 1;
}

KTEST(buffer_bmap_and_raw_vectors)
{
    disk_scene s(mode::timer);
    file_scene f(4096);
    f.hole_mask = 1UL << 1;
    KEXPECT_EQ(generic_block_bmap(&f.mapping, 0, test_get_block), 32);
    KEXPECT_EQ(generic_block_bmap(&f.mapping, 1, test_get_block), 0);

    kiobuf* v[1];
    KEXPECT_EQ(alloc_kiovec(1, v), 0);
    kiobuf* kb = v[0];
    page* pg = alloc_page(ALLOC_KERNEL);
    kb->maplist[0] = pg;
    kb->nr_pages = 1;
    kb->offset = 512;
    kb->length = 5 * 512;
    unsigned long blocks[5] = {10, 11, 12, 13, 14};
    disk.blksizes[0] = 512;
    KEXPECT_EQ(brw_kiovec(READ, 1, v, DEV, blocks, 1024), -EINVAL); // offset not a block multiple
    KEXPECT_EQ(disk.reads, 0);
    // The third of five blocks fails: the bytes of the first two count.
    disk.fail_from = 12;
    disk.fail_to = 13;
    KEXPECT_EQ(brw_kiovec(READ, 1, v, DEV, blocks, 512), 1024);
    KEXPECT_EQ(memcmp((char*)page_address(pg) + 512, disk.data + 10 * 512, 1024), 0);
    disk.fail_to = 0;
    memset(page_address(pg), 0x24, PAGE_SIZE);
    KEXPECT_EQ(brw_kiovec(WRITE, 1, v, DEV, blocks, 512), 5 * 512);
    KEXPECT_TRUE(all_bytes((const char*)disk.data + 10 * 512, 5 * 512, 0x24));
    KEXPECT_EQ(kb->io_count, 0);
    disk.blksizes[0] = 0;
    destroy_buffers(DEV);
    __free_page(pg);
    free_kiovec(1, v);
}

KTEST(buffer_brw_page_reads_and_writes_a_page_through_fresh_heads)
{
    disk_scene s(mode::timer);
    page* p = alloc_page(ALLOC_KERNEL);
    page_clear_flag(p, PG_uptodate);
    page_clear_flag(p, PG_error);
    page_set_flag(p, PG_locked);
    int blocks[4] = {50, 51, 52, 53};
    KEXPECT_EQ(brw_page(READ, p, DEV, blocks, 1024), 0);
    wait_on_page(p);
    KEXPECT_TRUE(page_uptodate(p) && p->buffers != nullptr);
    KEXPECT_EQ(memcmp(page_address(p), disk.data + 50 * 1024, PAGE_SIZE), 0);
    KEXPECT_EQ(disk.reads, 4);
    // The heads stay with the page; a write goes through them.
    memset(page_address(p), 0x6b, PAGE_SIZE);
    page_set_flag(p, PG_locked);
    KEXPECT_EQ(brw_page(WRITE, p, DEV, blocks, 1024), 0);
    wait_on_page(p);
    KEXPECT_EQ(disk.writes, 4);
    for (int b : blocks)
        KEXPECT_TRUE(disk_holds(b, 1024, 0x6b));
    KEXPECT_EQ(get_hash_table(DEV, 50, 1024), nullptr); // never hashed
    page_set_flag(p, PG_locked);
    KEXPECT_EQ(block_flushpage(p, 0), 1);
    page_clear_flag(p, PG_locked);
    KEXPECT_TRUE(p->buffers == nullptr);
    __free_page(p);
}

namespace {

// A file system without holes: blocks are allocated in order at the end,
// file block n on disk block 40 + n, and the allocated-bytes counter
// advances by a block for each.
unsigned long cont_allocated;
int cont_order[32];
int cont_nr;

int cont_get_block(inode*, long iblock, buffer_head* bh, int create)
{
    if ((unsigned long)iblock >= cont_allocated / 1024) {
        if (!create)
            return 0;
        if ((unsigned long)iblock != cont_allocated / 1024)
            return -EIO; // only at the end
        cont_allocated += 1024;
        cont_order[cont_nr++] = (int)iblock;
        bh->b_state |= 1UL << BH_New;
    }
    bh->b_dev = DEV;
    bh->b_blocknr = (unsigned long)(40 + iblock);
    bh->b_state |= 1UL << BH_Mapped;
    return 0;
}

int cont_readpage(dentry*, page* p)
{
    return block_read_full_page(p, cont_get_block);
}

int cont_prepare(filp*, page* p, unsigned from, unsigned to)
{
    return cont_prepare_write(p, from, to, cont_get_block, &cont_allocated);
}

address_space_operations cont_aops = {nullptr, cont_readpage, cont_prepare, generic_commit_write, nullptr};

} // namespace

KTEST(buffer_cont_prepare_write_fills_the_gap_in_order_and_symlinks_go_through_the_slots)
{
    disk_scene s;
    super_block sb{};
    sb.s_blocksize = 1024;
    sb.s_blocksize_bits = 10;
    inode* ino = get_empty_inode();
    ino->i_dev = DEV;
    ino->i_sb = &sb;
    ino->i_mapping->a_ops = &cont_aops;
    ino->i_size = 1000;
    cont_allocated = 1000;
    cont_nr = 0;
    memset(disk.data + 40 * 1024, 0x7e, 1024); // block 0: 1000 bytes of file, then junk
    page* p = grab_cache_page(ino->i_mapping, 3);
    KEXPECT_TRUE(p != nullptr);
    KEXPECT_EQ(cont_prepare_write(p, 100, 200, cont_get_block, &cont_allocated), 0);
    // Blocks 1..12 in order: the rest of page 0, pages 1 and 2, then the
    // target's first block.
    KEXPECT_EQ(cont_nr, 12);
    bool in_order = true;
    for (int i = 0; i < cont_nr; i++)
        in_order = in_order && cont_order[i] == i + 1;
    KEXPECT_TRUE(in_order);
    KEXPECT_EQ(cont_allocated, 13 * 1024UL);
    const char* kaddr = (const char*)page_address(p);
    KEXPECT_TRUE(all_bytes(kaddr, 100, 0));
    unlock_page(p);
    put_page(p);
    page* p0 = find_get_page(ino->i_mapping, 0);
    KEXPECT_TRUE(p0 && page_uptodate(p0));
    KEXPECT_TRUE(all_bytes((const char*)page_address(p0), 1000, 0x7e));
    KEXPECT_TRUE(all_bytes((const char*)page_address(p0) + 1000, PAGE_SIZE - 1000, 0));
    put_page(p0);
    KEXPECT_EQ(fsync_dev(DEV), 0);
    KEXPECT_TRUE(all_bytes((const char*)disk.data + 40 * 1024 + 1000, 24, 0));
    truncate_inode_pages(ino->i_mapping, 0);

    // A symbolic link's text through the same slots, in page 0.
    ino->i_size = 0;
    cont_allocated = 0;
    cont_nr = 0;
    KEXPECT_EQ(block_symlink(ino, "/some/target", 13), 0);
    KEXPECT_EQ(ino->i_size, (loff_t)12);
    KEXPECT_TRUE(ino->i_state & I_DIRTY);
    page* link = find_get_page(ino->i_mapping, 0);
    KEXPECT_TRUE(link && page_uptodate(link) && !page_locked(link));
    KEXPECT_EQ(memcmp(page_address(link), "/some/target", 12), 0);
    put_page(link);
    KEXPECT_EQ(fsync_dev(DEV), 0);
    KEXPECT_EQ(memcmp(disk.data + 40 * 1024, "/some/target", 12), 0);
    truncate_inode_pages(ino->i_mapping, 0);
    ino->i_state &= ~I_DIRTY;
    ino->i_sb = nullptr;
    iput(ino);
}

// ---- speed, in emulated instructions ----

KTEST(buffer_speed_of_a_cached_bread)
{
    disk_scene s;
    brelse(bread(DEV, 8, 1024));
    unsigned long n = ktest_best_of([] { brelse(bread(DEV, 8, 1024)); });
    printk("speed: bread+brelse of a cached block %lu instructions\n", n);
    KEXPECT_TRUE(n < 400);
}

KTEST(buffer_speed_of_a_sync)
{
    disk_scene s;
    constexpr int N = 48;
    buffer_head* bh[N];
    for (int i = 0; i < N; i++)
        bh[i] = bread(DEV, i, 1024);
    unsigned long best = ~0UL;
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < N; i++)
            __mark_buffer_dirty(bh[i], 0);
        unsigned long flags = local_irq_save();
        unsigned long c0 = read_c0_count();
        KEXPECT_EQ(sync_buffers(DEV, 1), 0);
        unsigned long n = (read_c0_count() - c0) * 2;
        local_irq_restore(flags);
        if (n < best)
            best = n;
    }
    printk("speed: sync_buffers of %d dirty 1 KB buffers %lu instructions per buffer (the disk copies at once)\n", N,
           best / N);
    for (auto* b : bh)
        brelse(b);
}
