// Generic file read, write and mapping through the page cache, on testfs
// files: the read-ahead state after the reads the state machine is built
// around (with a file whose page reads complete later, from tq_disk),
// reads at and past the end, appending writes, the file-size limit, and
// shared and private mappings with msync.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_space.h>
#include <ktest_speed.h>
#include <testfs.h>
#include <tamro/block.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/generic_file.h>
#include <tamro/kernel.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/pagemap.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

constexpr unsigned long PAGE = PAGE_SIZE;
constexpr unsigned long BASE = 0x00900000;

char pattern[16 * PAGE];

// A file of pages pages, each byte its offset's low byte plus seed, with
// nothing of it left in the page cache; opened with flags.
filp* make_file(const char* path, unsigned long pages, int flags, unsigned char seed = 0)
{
    for (unsigned long i = 0; i < pages * PAGE; i++)
        pattern[i] = (char)(i + seed);
    if (testfs_write_file(path, pattern, pages * PAGE, 0644))
        return nullptr;
    filp* f = filp_open(path, flags, 0);
    if (IS_ERR(f))
        return nullptr;
    truncate_inode_pages(f->f_dentry->d_inode->i_mapping, 0);
    return f;
}

struct kernel_limit {
    unsigned long saved = get_addr_limit();
    kernel_limit() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_limit() { set_addr_limit(saved); }
};

// Only user addresses pass, as for a call from user mode.
struct user_limit {
    unsigned long saved = get_addr_limit();
    user_limit() { set_addr_limit(USER_ADDR_LIMIT); }
    ~user_limit() { set_addr_limit(saved); }
};

ssize_t kread(filp* f, void* buf, size_t n, loff_t* pos)
{
    kernel_limit k;
    return f->f_op->read(f, (char*)buf, n, pos);
}

ssize_t kwrite(filp* f, const void* buf, size_t n, loff_t* pos)
{
    kernel_limit k;
    return f->f_op->write(f, (const char*)buf, n, pos);
}

// Page reads that finish only when tq_disk runs, as a disk's would: the
// order of the requests is recorded.
struct slow_disk {
    address_space_operations ops;
    page* pending[32];
    unsigned long order[32];
    int npending, nread;
    task_queue_entry unplug;
} slow;

int slow_readpage(dentry* d, page* p)
{
    if (slow.nread < 32)
        slow.order[slow.nread++] = p->index;
    // The data is filled now; only the completion waits for the queue.
    testfs_read_store(d->d_inode, (loff_t)p->index << PAGE_SHIFT, page_address(p), PAGE);
    slow.pending[slow.npending++] = p;
    queue_task(&slow.unplug, &tq_disk);
    return 0;
}

void slow_finish(void*)
{
    for (int i = 0; i < slow.npending; i++) {
        page_set_flag(slow.pending[i], PG_uptodate);
        unlock_page(slow.pending[i]);
    }
    slow.npending = 0;
}

void use_slow_disk(filp* f)
{
    memset(&slow, 0, sizeof slow);
    slow.ops = testfs_file_aops;
    slow.ops.readpage = slow_readpage;
    slow.unplug.routine = slow_finish;
    f->f_dentry->d_inode->i_mapping->a_ops = &slow.ops;
}

void close_file(filp* f)
{
    f->f_dentry->d_inode->i_mapping->a_ops = &testfs_file_aops;
    filp_close(f, nullptr);
}

bool cached(filp* f, unsigned long index)
{
    page* p = find_get_page(f->f_dentry->d_inode->i_mapping, index);
    if (p)
        put_page(p);
    return p != nullptr;
}

} // namespace

KTEST(generic_read_ahead_of_a_first_page_read)
{
    filp* f = make_file("/gf-ra", 16, O_RDONLY);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    use_slow_disk(f);
    static char buf[PAGE];
    loff_t pos = 0;
    // Sequential from the start: page 0 read, 1 to 3 read ahead while page
    // 0 is still locked.
    KEXPECT_EQ(kread(f, buf, PAGE, &pos), (ssize_t)PAGE);
    KEXPECT_EQ(slow.nread, 4);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(slow.order[i], (unsigned long)i);
    KEXPECT_EQ(f->f_ra_end, 4u);
    KEXPECT_EQ(f->f_ra_len, 4u);
    KEXPECT_EQ(f->f_ra_win, 4u);
    KEXPECT_EQ(f->f_ra_max, 6u);
    KEXPECT_EQ(f->f_ra_flag, 1u);
    KEXPECT_EQ(memcmp(buf, pattern, PAGE), 0);
    KEXPECT_EQ(pos, (loff_t)PAGE);
    run_task_queue(&tq_disk);
    close_file(f);

    // 100 bytes at the start of a fresh file: page 0 only, nothing ahead.
    f = make_file("/gf-ra", 16, O_RDONLY);
    use_slow_disk(f);
    pos = 0;
    KEXPECT_EQ(kread(f, buf, 100, &pos), 100);
    KEXPECT_EQ(slow.nread, 1);
    KEXPECT_EQ(f->f_ra_max, 0u);
    KEXPECT_TRUE(cached(f, 0));
    KEXPECT_TRUE(!cached(f, 1));
    run_task_queue(&tq_disk);
    close_file(f);
    sys_unlink((long)"/gf-ra");
}

KTEST(generic_read_at_and_past_the_end)
{
    filp* f = make_file("/gf-end", 2, O_RDONLY);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    static char buf[3 * PAGE];
    loff_t pos = 2 * PAGE + 10;
    KEXPECT_EQ(kread(f, buf, 100, &pos), 0);
    KEXPECT_EQ(pos, (loff_t)(2 * PAGE + 10));
    pos = 2 * PAGE - 5;
    KEXPECT_EQ(kread(f, buf, 100, &pos), 5);
    KEXPECT_EQ(pos, (loff_t)(2 * PAGE));
    KEXPECT_EQ(memcmp(buf, pattern + 2 * PAGE - 5, 5), 0);
    pos = 0;
    KEXPECT_EQ(kread(f, buf, sizeof buf, &pos), (ssize_t)(2 * PAGE));
    KEXPECT_EQ(memcmp(buf, pattern, 2 * PAGE), 0);
    // A user buffer that is not one: nothing read.
    pos = 0;
    {
        user_limit u;
        KEXPECT_EQ(f->f_op->read(f, (char*)0x80001000, 10, &pos), -EFAULT);
    }
    close_file(f);
    sys_unlink((long)"/gf-end");
}

KTEST(generic_write_append_and_the_size_limit)
{
    filp* f = make_file("/gf-w", 1, O_WRONLY | O_APPEND);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    inode* ino = f->f_dentry->d_inode;
    loff_t pos = 7;
    KEXPECT_EQ(kwrite(f, "tail", 4, &pos), 4);
    KEXPECT_EQ(pos, (loff_t)(PAGE + 4));
    KEXPECT_EQ(ino->i_size, (loff_t)(PAGE + 4));
    pos = 0;
    KEXPECT_EQ(kwrite(f, "", 0, &pos), 0);
    KEXPECT_EQ(pos, (loff_t)(PAGE + 4));
    char got[4];
    testfs_read_store(ino, PAGE, got, 4);
    KEXPECT_EQ(memcmp(got, "tail", 4), 0);
    filp_close(f, nullptr);

    // Crossing the file-size limit: up to it, with SIGXFSZ; at it: -EFBIG.
    f = filp_open("/gf-w", O_WRONLY, 0);
    task_struct* t = current;
    unsigned long saved = t->rlim[RLIMIT_FSIZE].rlim_cur;
    t->rlim[RLIMIT_FSIZE].rlim_cur = PAGE + 10;
    pos = PAGE + 4;
    KEXPECT_EQ(kwrite(f, "0123456789", 10, &pos), 6);
    KEXPECT_TRUE(sig_is_member(&t->pending, SIGXFSZ));
    KEXPECT_EQ(kwrite(f, "x", 1, &pos), -EFBIG);
    t->rlim[RLIMIT_FSIZE].rlim_cur = saved;
    unsigned long flags = local_irq_save();
    sig_del(&t->pending, SIGXFSZ);
    recalc_sigpending(t);
    local_irq_restore(flags);
    KEXPECT_EQ(ino->i_size, (loff_t)(PAGE + 10));
    // Bad user memory: nothing written.
    pos = 0;
    {
        user_limit u;
        KEXPECT_EQ(f->f_op->write(f, (const char*)0x80001000, 10, &pos), -EFAULT);
    }
    filp_close(f, nullptr);
    sys_unlink((long)"/gf-w");
}

KTEST(generic_mappings_shared_and_private_with_msync)
{
    filp* f = make_file("/gf-map", 3, O_RDWR, 1);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    inode* ino = f->f_dentry->d_inode;
    {
        TestSpace s;
        KEXPECT_EQ(s.map(BASE, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, f, 0), (long)BASE);
        KEXPECT_EQ(s.map(BASE + 8 * PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, f, 1),
                   (long)(BASE + 8 * PAGE));
        KEXPECT_EQ(s.map(BASE + 16 * PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE, f, 1),
                   (long)(BASE + 16 * PAGE));
        unsigned long v = 0;
        KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + PAGE)), 0);
        KEXPECT_EQ(v, *(unsigned long*)(pattern + PAGE));

        // A store through one shared mapping is seen through the other at
        // once, reaches the file's blocks only with msync, and a private
        // copy keeps its own.
        KEXPECT_EQ(put_user(0xfeedf00dUL, (unsigned long*)(BASE + PAGE + 8)), 0);
        KEXPECT_EQ(put_user(0x12345678UL, (unsigned long*)(BASE + 16 * PAGE + 8)), 0);
        KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + 8 * PAGE + 8)), 0);
        KEXPECT_EQ(v, 0xfeedf00dUL);
        unsigned long stored;
        testfs_read_store(ino, PAGE + 8, &stored, 4);
        KEXPECT_EQ(stored, *(unsigned long*)(pattern + PAGE + 8));
        KEXPECT_EQ(sys_msync(BASE, 3 * PAGE, MS_SYNC), 0);
        testfs_read_store(ino, PAGE + 8, &stored, 4);
        KEXPECT_EQ(stored, 0xfeedf00dUL);
        loff_t pos = PAGE + 8;
        KEXPECT_EQ(kread(f, &v, 4, &pos), 4);
        KEXPECT_EQ(v, 0xfeedf00dUL);

        // msync's range rules: a hole gives -14 after the mapped parts.
        KEXPECT_EQ(sys_msync(BASE + 1, PAGE, MS_ASYNC), -EINVAL);
        KEXPECT_EQ(sys_msync(BASE, PAGE, 8), -EINVAL);
        KEXPECT_EQ(sys_msync(BASE, 0, MS_ASYNC), 0);
        KEXPECT_EQ(sys_msync(BASE + 2 * PAGE, 4 * PAGE, MS_SYNC), -EFAULT);

        // Past the end of the file: no page.
        KEXPECT_EQ(s.map(BASE + 24 * PAGE, 5 * PAGE, PROT_READ, MAP_FIXED | MAP_PRIVATE, f, 0),
                   (long)(BASE + 24 * PAGE));
        KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + 24 * PAGE + 2 * PAGE)), 0);
        KEXPECT_NE(get_user(v, (unsigned long*)(BASE + 24 * PAGE + 4 * PAGE)), 0);

        // Truncation takes the pages beyond the new end out of every
        // mapping of the file; those before it stay.
        KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + 2 * PAGE)), 0);
        KEXPECT_EQ(do_truncate(f->f_dentry, PAGE + 100), 0);
        KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + PAGE + 8)), 0);
        KEXPECT_EQ(v, 0xfeedf00dUL);
        KEXPECT_NE(get_user(v, (unsigned long*)(BASE + 2 * PAGE)), 0);
        unsigned long flags = local_irq_save();
        sig_del(&current->pending, SIGBUS);
        recalc_sigpending(current);
        local_irq_restore(flags);
    }
    filp_close(f, nullptr);

    // A file opened only for reading: no shared writable mapping.
    f = filp_open("/gf-map", O_RDONLY, 0);
    {
        TestSpace s;
        KEXPECT_EQ(s.map(BASE, PAGE, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, f, 0), -EACCES);
        KEXPECT_EQ(s.map(BASE, PAGE, PROT_READ, MAP_FIXED | MAP_SHARED, f, 0), (long)BASE);
        KEXPECT_TRUE(s.mm->mmap && !(s.mm->mmap->vm_flags & (VM_SHARED | VM_MAYWRITE)));
    }
    filp_close(f, nullptr);
    sys_unlink((long)"/gf-map");
}

KTEST(generic_file_speed)
{
    filp* f = make_file("/gf-speed", 16, O_RDWR);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    static char buf[16 * PAGE];
    loff_t pos = 0;
    KEXPECT_EQ(kread(f, buf, sizeof buf, &pos), (ssize_t)sizeof buf); // now cached
    unsigned long read_cost = ktest_best_of([&] {
        loff_t p = 0;
        kread(f, buf, sizeof buf, &p);
    });
    unsigned long copy_cost = ktest_best_of([&] {
        kernel_limit k;
        (void)copy_to_user(buf, pattern, sizeof buf);
    });
    pos = f->f_dentry->d_inode->i_size;
    unsigned long extend_cost = ktest_best_of([&] { kwrite(f, pattern, PAGE, &pos); });
    printk("speed: cached 64 KB read() %lu instructions, the copy alone %lu (%lu%% more); a write extending the "
           "file by 4 KB %lu\n",
           read_cost, copy_cost, copy_cost ? (read_cost - copy_cost) * 100 / copy_cost : 0, extend_cost);
    KEXPECT_TRUE(read_cost > copy_cost);
    filp_close(f, nullptr);
    sys_unlink((long)"/gf-speed");
}

KTEST(generic_madvise_and_mincore)
{
    filp* f = make_file("/gf-adv", 8, O_RDONLY);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    TestSpace s;
    KEXPECT_EQ(s.map(BASE, 8 * PAGE, PROT_READ, MAP_FIXED | MAP_PRIVATE, f, 0), (long)BASE);
    KEXPECT_EQ(s.map(BASE + 16 * PAGE, PAGE, PROT_READ | PROT_WRITE), (long)(BASE + 16 * PAGE));
    unsigned char vec[8];
    {
        kernel_limit k;
        memset(vec, 7, sizeof vec);
        KEXPECT_EQ(sys_mincore(BASE, 8 * PAGE, (long)vec), 0);
        for (unsigned char v : vec)
            KEXPECT_EQ(v, 0);
        // Will-need reads the pages in; mincore then sees every one.
        KEXPECT_EQ(sys_madvise(BASE, 8 * PAGE, MADV_WILLNEED), 0);
        KEXPECT_EQ(sys_mincore(BASE, 8 * PAGE, (long)vec), 0);
        for (unsigned char v : vec)
            KEXPECT_EQ(v, 1);
        KEXPECT_EQ(sys_mincore(BASE + 16 * PAGE, PAGE, (long)vec), -ENOMEM);
        KEXPECT_EQ(sys_mincore(BASE + 6 * PAGE, 4 * PAGE, (long)vec), -ENOMEM); // runs into a hole
        KEXPECT_EQ(sys_mincore(BASE + 1, PAGE, (long)vec), -EINVAL);
    }
    // Sequential over the middle: three areas, the middle one with the hint.
    int before = s.areas();
    KEXPECT_EQ(sys_madvise(BASE + 2 * PAGE, 3 * PAGE, MADV_SEQUENTIAL), 0);
    KEXPECT_EQ(s.areas(), before + 2);
    vm_area_struct* mid = find_vma(s.mm, BASE + 2 * PAGE);
    KEXPECT_TRUE(mid && mid->vm_start == BASE + 2 * PAGE && mid->vm_end == BASE + 5 * PAGE);
    KEXPECT_TRUE(mid && (mid->vm_flags & VM_SEQ_READ) && mid->vm_pgoff == 2);
    vm_area_struct* right = find_vma(s.mm, BASE + 5 * PAGE);
    KEXPECT_TRUE(right && right->vm_pgoff == 5 && !(right->vm_flags & VM_SEQ_READ));
    unsigned long v;
    KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + 6 * PAGE)), 0);
    KEXPECT_EQ(v, *(unsigned long*)(pattern + 6 * PAGE));
    KEXPECT_EQ(sys_madvise(BASE, PAGE, 5), -EINVAL);
    KEXPECT_EQ(sys_madvise(BASE + 16 * PAGE, PAGE, MADV_WILLNEED), -EBADF);
    KEXPECT_EQ(sys_madvise(BASE + 6 * PAGE, 4 * PAGE, MADV_NORMAL), -ENOMEM);
    // Don't-need drops the private copy: the file's data is back.
    KEXPECT_EQ(put_user(0xabcdUL, (unsigned long*)(BASE + 16 * PAGE)), 0);
    KEXPECT_EQ(sys_madvise(BASE + 16 * PAGE, PAGE, MADV_DONTNEED), 0);
    KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + 16 * PAGE)), 0);
    KEXPECT_EQ(v, 0u);
    filp_close(f, nullptr);
    sys_unlink((long)"/gf-adv");
}

// The read-only table reads and maps a page-cache file and offers no other
// operation.
KTEST(generic_ro_fops_reads_and_maps_only)
{
    filp* f = make_file("/gf-ro", 2, O_RDONLY, 5);
    KEXPECT_TRUE(f != nullptr);
    if (!f)
        return;
    file_operations* own = f->f_op;
    f->f_op = &generic_ro_fops;
    unsigned long v = 0;
    loff_t pos = PAGE + 4;
    KEXPECT_EQ(kread(f, &v, 4, &pos), 4);
    KEXPECT_EQ(v, *(unsigned long*)(pattern + PAGE + 4));
    {
        TestSpace s;
        KEXPECT_EQ(s.map(BASE, 2 * PAGE, PROT_READ, MAP_FIXED | MAP_PRIVATE, f, 0), (long)BASE);
        KEXPECT_EQ(get_user(v, (unsigned long*)(BASE + PAGE + 8)), 0);
        KEXPECT_EQ(v, *(unsigned long*)(pattern + PAGE + 8));
    }
    file_operations bare = generic_ro_fops;
    bare.read = nullptr;
    bare.mmap = nullptr;
    KEXPECT_EQ(memcmp(&bare, &empty_fops, sizeof bare), 0);
    f->f_op = own;
    filp_close(f, nullptr);
    sys_unlink((long)"/gf-ro");
}

// A device node may carry a size (a volume written elsewhere): read-ahead
// advice on a private mapping of the zero device finds no page reading to
// call and refuses, where it used to call the missing readpage; the
// generic read and write refuse such a file too.
KTEST(generic_page_cache_calls_on_a_sized_device_are_refused)
{
    dentry* d;
    {
        kernel_limit k;
        d = do_mknod("/gf-zero", S_IFCHR | 0666, (1 << 8) | 5);
    }
    KEXPECT_TRUE(!IS_ERR(d));
    if (IS_ERR(d))
        return;
    dput(d);
    filp* f;
    {
        kernel_limit k;
        f = filp_open("/gf-zero", O_RDONLY, 0);
    }
    KEXPECT_TRUE(!IS_ERR(f));
    if (!IS_ERR(f)) {
        inode* ino = f->f_dentry->d_inode;
        ino->i_size = 8 * PAGE;
        {
            TestSpace s;
            KEXPECT_EQ(s.map(BASE, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE, f, 0), (long)BASE);
            KEXPECT_EQ(sys_madvise(BASE, 2 * PAGE, MADV_WILLNEED), -EBADF);
            KEXPECT_EQ(sys_madvise(BASE, 2 * PAGE, MADV_RANDOM), 0L);
            KEXPECT_EQ(sys_madvise(BASE, 2 * PAGE, MADV_WILLNEED), -EBADF);
        }
        {
            kernel_limit k;
            loff_t pos = 0;
            KEXPECT_EQ(generic_file_read(f, pattern, PAGE, &pos), -EINVAL);
            KEXPECT_EQ(generic_file_write(f, pattern, PAGE, &pos), -EINVAL);
            KEXPECT_EQ(pos, 0);
        }
        ino->i_size = 0;
        filp_close(f, nullptr);
    }
    kernel_limit k;
    KEXPECT_EQ(sys_unlink((long)"/gf-zero"), 0L);
}
