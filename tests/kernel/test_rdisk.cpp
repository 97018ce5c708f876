// RAM disks, loop units and the inflater on the IDE disk of the rdisk run
// (tests/boot/rdisk.cmake: tests/boot/make_rdisk_disk.py, the boot words
// "ktest=rdisk_ ramdisk_size=2048"): hda4 is an ext2 volume with fs.img,
// xor.img and big.gz. t_ramdisk and t_loop work from user mode; these
// cases add what only the kernel sees (the protected buffers) and the
// figures. In the run of every case they find no such disk and stop.
// After the power-off check_rdisk.py holds e2fsck and debugfs to the
// volumes the programs left.
#include <abi/fcntl.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/rd.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/syscalls.h>
#include <tamro/vmalloc.h>

namespace {

bool have_disk()
{
    return strstr(saved_boot_line, "ktest=rdisk") && get_info_ptr(MKDEV(3, 0));
}

unsigned long cycles_since(unsigned long c0)
{
    return (read_c0_count() - c0) * 2; // the count runs at half the cycle rate
}

void per_byte(char* out, unsigned long n, unsigned long bytes)
{
    sprintf(out, "%lu.%02lu", n / bytes, n * 100 / bytes % 100);
}

int protected_buffers()
{
    return lru_list[BUF_PROTECTED].count;
}

} // namespace

KTEST(rdisk_mount_data)
{
    if (!have_disk())
        return;
    KEXPECT_TRUE(install_programs());
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)"/dev", 0755);
    dentry* n = do_mknod("/dev/hda4", S_IFBLK | 0600, MKDEV(3, 4));
    KEXPECT_TRUE(!IS_ERR(n));
    if (IS_ERR(n))
        return;
    KEXPECT_EQ(sys_mkdir((long)"/d", 0777), 0L);
    KEXPECT_EQ(do_mount(n->d_inode->i_bdev, "/dev/hda4", "/d", "ext2", 0, nullptr), 0);
    dput(n);
}

// Everything t_ramdisk wrote to its RAM disks was protected until its
// BLKFLSBUF calls gave it back.
KTEST(rdisk_ramdisk_user)
{
    if (!have_disk())
        return;
    int before = protected_buffers();
    static const char* const args[] = {"/d", "2048", nullptr};
    KEXPECT_TRUE(ktest_run_program("t_ramdisk", args, 300 * HZ));
    KEXPECT_EQ(protected_buffers(), before);
}

// A RAM disk's written block stays protected (reclaim never frees it)
// while nobody has the disk open; the flush ends it.
KTEST(rdisk_blocks_stay_protected_until_the_flush)
{
    if (!have_disk())
        return;
    kdev_t dev = MKDEV(RAMDISK_MAJOR, 6);
    int before = protected_buffers();
    kernel_addr_limit_scope k;
    dentry* n = do_mknod("/dev/ram6", S_IFBLK | 0600, dev);
    KEXPECT_TRUE(!IS_ERR(n));
    if (IS_ERR(n))
        return;
    dput(n);
    filp* f = filp_open("/dev/ram6", O_RDWR, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    static char block[1024];
    memset(block, 0x3c, sizeof block);
    loff_t pos = 5 * 1024;
    KEXPECT_EQ(f->f_op->write(f, block, sizeof block, &pos), (ssize_t)sizeof block);
    filp_close(f, nullptr); // the close writes it to the disk
    buffer_head* bh = get_hash_table(dev, 5, 1024);
    KEXPECT_TRUE(bh != nullptr);
    if (bh) {
        KEXPECT_TRUE(buffer_protected(bh));
        KEXPECT_EQ((int)bh->b_list, BUF_PROTECTED);
        KEXPECT_EQ(bh->b_data[100], (char)0x3c);
        brelse(bh);
    }
    KEXPECT_EQ(protected_buffers(), before + 1);
    // Reclaim finds its page busy, even with no user of the buffer.
    bh = get_hash_table(dev, 5, 1024);
    KEXPECT_TRUE(bh != nullptr);
    if (bh) {
        page* p = bh->b_page;
        brelse(bh);
        KEXPECT_EQ(try_to_free_buffers(p), 0);
        bh = get_hash_table(dev, 5, 1024);
        KEXPECT_TRUE(bh != nullptr);
        brelse(bh);
    }
    f = filp_open("/dev/ram6", O_RDONLY, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    KEXPECT_EQ(f->f_op->ioctl(f->f_dentry->d_inode, f, 0x20001261, 0), 0); // BLKFLSBUF
    KEXPECT_EQ(protected_buffers(), before);
    KEXPECT_TRUE(get_hash_table(dev, 5, 1024) == nullptr);
    filp_close(f, nullptr);
}

KTEST(rdisk_loop_user)
{
    if (!have_disk())
        return;
    static const char* const args[] = {"/d", nullptr};
    KEXPECT_TRUE(ktest_run_program("t_loop", args, 300 * HZ));
}

namespace {

struct memory_source {
    const unsigned char* data;
    long size, pos;
    unsigned long out;
};

int from_memory(void* ctx, unsigned char* buf, int count)
{
    memory_source* m = (memory_source*)ctx;
    long n = m->size - m->pos < count ? m->size - m->pos : count;
    memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return (int)n;
}

int to_nowhere(void* ctx, const unsigned char*, int count)
{
    ((memory_source*)ctx)->out += count;
    return count;
}

} // namespace

// Inflating the 1 MB ext2 volume of big.gz from memory to nowhere: the
// inflater alone, per output byte.
KTEST(rdisk_speed_inflate)
{
    if (!have_disk())
        return;
    kernel_addr_limit_scope k;
    filp* f = filp_open("/d/big.gz", O_RDONLY, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    long size = (long)f->f_dentry->d_inode->i_size;
    unsigned char* gz = (unsigned char*)vmalloc(size);
    KEXPECT_TRUE(gz != nullptr);
    loff_t pos = 0;
    KEXPECT_EQ(f->f_op->read(f, (char*)gz, size, &pos), (ssize_t)size);
    filp_close(f, nullptr);
    memory_source m = {gz, size, 0, 0};
    unsigned long c0 = read_c0_count();
    int r = gunzip_stream(from_memory, to_nowhere, &m);
    unsigned long n = cycles_since(c0);
    vfree(gz);
    KEXPECT_EQ(r, 0);
    KEXPECT_EQ(m.out, 1048576UL);
    char b[16];
    per_byte(b, n, m.out);
    printk("speed: inflating a 1 MB ext2 image (%ld bytes of gzip -9) %lu cycles, %s per output byte\n", size, n, b);
}

// A 64 KB read from /dev/ram0 (every block in the cache: the disk is
// there) against the copy routine alone.
KTEST(rdisk_speed_ram_read)
{
    if (!have_disk())
        return;
    constexpr long CHUNK = 65536;
    kernel_addr_limit_scope k;
    dentry* n = do_mknod("/dev/ram0", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, 0));
    if (!IS_ERR(n))
        dput(n);
    filp* f = filp_open("/dev/ram0", O_RDWR, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    char* buf = (char*)kmalloc(CHUNK, ALLOC_KERNEL);
    char* src = (char*)kmalloc(CHUNK, ALLOC_KERNEL);
    memset(buf, 0x77, CHUNK);
    loff_t pos = 0;
    KEXPECT_EQ(f->f_op->write(f, buf, CHUNK, &pos), (ssize_t)CHUNK);
    KEXPECT_EQ(f->f_op->fsync(f, f->f_dentry), 0);
    unsigned long reading = ~0UL, copying = ~0UL;
    for (int round = 0; round < 4; round++) {
        pos = 0;
        unsigned long c0 = read_c0_count();
        ssize_t got = f->f_op->read(f, buf, CHUNK, &pos);
        unsigned long r = cycles_since(c0);
        KEXPECT_EQ(got, (ssize_t)CHUNK);
        KEXPECT_EQ(buf[CHUNK - 1], (char)0x77);
        if (r < reading)
            reading = r;
        c0 = read_c0_count();
        (void)copy_to_user(buf, src, CHUNK);
        r = cycles_since(c0);
        if (r < copying)
            copying = r;
    }
    KEXPECT_EQ(f->f_op->ioctl(f->f_dentry->d_inode, f, 0x20001261, 0), 0);
    filp_close(f, nullptr);
    kfree(buf);
    kfree(src);
    char rb[16], cb[16];
    per_byte(rb, reading, CHUNK);
    per_byte(cb, copying, CHUNK);
    printk("speed: 64 KB read from /dev/ram0 %lu cycles (%s per byte), the copy routine alone %lu (%s per byte)\n",
           reading, rb, copying, cb);
}

// Fills RAM disks from FIRST on until memory runs out; the last minor
// written, or -1 when they all fit.
static int fill_ram_disks(int first, int last_minor, ssize_t* last)
{
    static char chunk[4096];
    memset(chunk, 0x5a, sizeof chunk);
    for (int minor = first; minor <= last_minor; minor++) {
        char name[16];
        sprintf(name, "/dev/ram%d", minor);
        dentry* n = do_mknod(name, S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, minor));
        if (!IS_ERR(n))
            dput(n);
        filp* f = filp_open(name, O_RDWR, 0);
        if (IS_ERR(f))
            return minor - 1;
        loff_t pos = 0;
        do // a short write ends at the page that could not be had
            *last = f->f_op->write(f, chunk, sizeof chunk, &pos);
        while (*last > 0);
        filp_close(f, nullptr);
        if (*last != -ENOSPC) // not the disk's end: memory ran out
            return minor;
    }
    return -1;
}

static void flush_ram_disk(int minor)
{
    char name[16];
    sprintf(name, "/dev/ram%d", minor);
    filp* f = filp_open(name, O_RDONLY, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    KEXPECT_EQ(f->f_op->ioctl(f->f_dentry->d_inode, f, 0x20001261, 0), 0); // BLKFLSBUF
    filp_close(f, nullptr);
}

// An ext2 volume on a RAM disk while pinned RAM disks fill memory: a file
// written there ends with an error once no buffer can be had for its
// blocks (it used to wait in reclaim for ever), sync returns, and all of
// it is given back afterwards.
KTEST(rdisk_file_system_past_memory_ends_with_an_error)
{
    if (!have_disk())
        return;
    kernel_addr_limit_scope k;
    int protected_before = protected_buffers();
    dentry* n = do_mknod("/dev/ram6", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, 6));
    if (!IS_ERR(n))
        dput(n);
    filp* img = filp_open("/d/fs.img", O_RDONLY, 0);
    filp* disk = filp_open("/dev/ram6", O_RDWR, 0);
    KEXPECT_TRUE(!IS_ERR(img) && !IS_ERR(disk));
    if (IS_ERR(img) || IS_ERR(disk))
        return;
    static char chunk[4096];
    loff_t from = 0, to = 0;
    ssize_t got;
    while ((got = img->f_op->read(img, chunk, sizeof chunk, &from)) > 0)
        KEXPECT_EQ(disk->f_op->write(disk, chunk, (size_t)got, &to), got);
    filp_close(img, nullptr);
    filp_close(disk, nullptr);
    (void)sys_mkdir((long)"/rfs", 0777);
    n = do_mknod("/dev/ram6", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, 6));
    dentry* node = IS_ERR(n) ? nullptr : n;
    filp* nf = filp_open("/dev/ram6", O_RDONLY, 0);
    KEXPECT_TRUE(!IS_ERR(nf));
    if (IS_ERR(nf))
        return;
    KEXPECT_EQ(do_mount(nf->f_dentry->d_inode->i_bdev, "/dev/ram6", "/rfs", "ext2", 0, nullptr), 0);
    filp_close(nf, nullptr);
    if (node)
        dput(node);

    ssize_t last = 0;
    int full = fill_ram_disks(7, 15, &last);
    KEXPECT_EQ(last, (ssize_t)-ENOMEM);
    // With nothing to free, kswapd sleeps between looks instead of
    // scanning for as long as the processor is its.
    task_struct* ks = nullptr;
    task_struct* t;
    for_each_task(t) if (!strcmp(t->comm, "kswapd")) ks = t;
    KEXPECT_TRUE(ks != nullptr);
    if (ks) {
        // Twenty allocations a tick apart, each waking kswapd.
        long before = ks->system_ticks + ks->user_ticks;
        unsigned long passes = kswapd_idle_passes, start = jiffies;
        long got = 0;
        for (int i = 0; i < 20; i++) {
            unsigned long pg = __get_free_page(ALLOC_USER);
            if (pg) {
                got++;
                free_page(pg);
            }
            current->state = TASK_INTERRUPTIBLE;
            schedule_timeout(1);
        }
        long spent = ks->system_ticks + ks->user_ticks - before;
        printk("rdisk: kswapd with nothing to free: %ld of %lu ticks over 20 allocations (%ld had), %lu empty "
               "passes\n",
               spent, jiffies - start, got, kswapd_idle_passes - passes);
        KEXPECT_TRUE(spent <= 8);
    }
    // Room for a little more: the last disk given back, then pinned again
    // until only about 256 KB are free.
    if (full >= 7) {
        flush_ram_disk(full);
        char fname[16];
        sprintf(fname, "/dev/ram%d", full);
        filp* filler = filp_open(fname, O_RDWR, 0);
        if (!IS_ERR(filler)) {
            memset(chunk, 0x5a, sizeof chunk);
            loff_t pos = 0;
            while (nr_free_pages() > 180 && filler->f_op->write(filler, chunk, sizeof chunk, &pos) > 0)
                ;
            filp_close(filler, nullptr);
        }
    }
    // The file's blocks, written back, become the RAM disk's pinned
    // buffers until none can be had.
    filp* f = filp_open("/rfs/big", O_RDWR | O_CREAT, 0644);
    KEXPECT_TRUE(!IS_ERR(f));
    ssize_t r = 0;
    long written = 0;
    if (!IS_ERR(f)) {
        memset(chunk, 0xa5, sizeof chunk);
        loff_t pos = 0;
        for (;;) {
            r = f->f_op->write(f, chunk, sizeof chunk, &pos);
            if (r <= 0)
                break;
            written += r;
            if (written % (16 * 1024) == 0 && (r = f->f_op->fsync(f, f->f_dentry)) != 0)
                break;
        }
        filp_close(f, nullptr);
    }
    printk("rdisk: ext2 on a RAM disk with memory full: %ld bytes written, then %ld\n", written, (long)r);
    KEXPECT_TRUE(r == -ENOMEM || r == -ENOSPC || r == -EIO);
    (void)sys_sync();
    for (int minor = 7; minor <= (full < 0 ? 15 : full); minor++)
        flush_ram_disk(minor);
    KEXPECT_EQ(sys_unlink((long)"/rfs/big"), 0L);
    KEXPECT_EQ(sys_umount2((long)"/rfs", 0), 0L);
    flush_ram_disk(6);
    KEXPECT_EQ(protected_buffers(), protected_before);
}

// Everything written back before the power-off, for e2fsck.
KTEST(rdisk_unmount_data)
{
    if (!have_disk())
        return;
    kernel_addr_limit_scope k;
    KEXPECT_EQ(sys_umount2((long)"/d", 0), 0L);
}

// Writing RAM disks past the machine's memory: their blocks are pinned, so
// reclaim can never give pages back. The write that finds none is refused
// with ENOMEM (it used to spin in reclaim for ever); the flushes give all
// of it back. Nine disks of 2 MB hold more than the run's 20 MB leave free.
KTEST(rdisk_writing_past_memory_fails_with_enomem)
{
    if (!have_disk())
        return;
    constexpr int FIRST = 7, LAST = 15;
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)"/dev", 0755);
    int protected_before = protected_buffers();
    static char chunk[4096];
    memset(chunk, 0x5a, sizeof chunk);
    ssize_t last = 0;
    int full = fill_ram_disks(FIRST, LAST, &last);
    KEXPECT_EQ(last, (ssize_t)-ENOMEM);
    KEXPECT_TRUE(full >= FIRST);
    for (int minor = FIRST; minor <= (full < 0 ? LAST : full); minor++)
        flush_ram_disk(minor);
    // The pinned blocks are given back and their memory serves again.
    KEXPECT_EQ(protected_buffers(), protected_before);
    filp* f = filp_open("/dev/ram7", O_RDWR, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    loff_t pos = 0;
    for (int i = 0; i < 64; i++)
        KEXPECT_EQ(f->f_op->write(f, chunk, sizeof chunk, &pos), (ssize_t)sizeof chunk);
    KEXPECT_EQ(f->f_op->ioctl(f->f_dentry->d_inode, f, 0x20001261, 0), 0);
    filp_close(f, nullptr);
    KEXPECT_EQ(protected_buffers(), protected_before);
}
