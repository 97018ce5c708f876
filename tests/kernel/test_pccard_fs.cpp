// File systems on an ATA card (tests/boot/pccard_fs.cmake: the disk of
// make_card_disk.py on the board's IDE port as hda and a copy on a card in
// slot 0 as hdc, the boot word "ktest=cardfs_"): the 4 MB sequential read
// of an ext2 file from each, and, with the boot word "cardfs_pull", the
// card pulled out during a write (--card-eject) and put back
// (--card-insert): the writer gets the error, the volume refuses further
// writes, an open file's reads fail, nothing hangs; unmounted, the dead
// interface goes, and the card put back mounts again; with "cardfs_bind",
// a card pulled out while it is being bound and put back is bound and
// mounts.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <pccard_test_client.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

#include <tamro/ds.h>

extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);

namespace {

bool in_run()
{
    return strstr(saved_boot_line, "ktest=cardfs") != nullptr;
}

void sleep_ticks(long n)
{
    current->state = TASK_UNINTERRUPTIBLE;
    (void)schedule_timeout(n);
}

int mount_ext2(const char* node, kdev_t dev, const char* dir, unsigned long flags)
{
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)"/dev", 0755);
    dentry* n = do_mknod(node, S_IFBLK | 0600, dev);
    if (IS_ERR(n))
        n = namei(node);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    (void)sys_mkdir((long)dir, 0777);
    int err = do_mount(n->d_inode->i_bdev, node, dir, "ext2", flags, nullptr);
    dput(n);
    return err;
}

long unmount(const char* dir)
{
    kernel_addr_limit_scope k;
    return sys_umount2((long)dir, 0);
}

// The name ide_cs gave the card's disk, or false while none is bound.
bool card_disk(char* name, u16* major)
{
    u16 minor;
    return ide_cs_disk(name, major, &minor);
}

struct read_figure {
    unsigned long cold, warm;
    unsigned irqs;
    bool pattern_ok;
};

// Reads the 4 MB file right after mounting (cold), then from the page
// cache (best of three); emulated cycles.
read_figure read_4mb(const char* path, unsigned int irq)
{
    constexpr long CHUNK = 65536, TOTAL = 4 * 1048576;
    read_figure r = {~0UL, ~0UL, 0, false};
    char* buf = (char*)kmalloc(CHUNK, ALLOC_KERNEL);
    kernel_addr_limit_scope k;
    filp* f = filp_open(path, O_RDONLY, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f) || !buf) {
        kfree(buf);
        return r;
    }
    for (int round = 0; round < 4; round++) {
        loff_t pos = 0;
        unsigned irqs = kstat.irqs[irq];
        bool ok = true;
        unsigned long c0 = read_c0_count();
        while (pos < TOTAL) {
            loff_t at = pos;
            if (f->f_op->read(f, buf, CHUNK, &pos) != CHUNK)
                break;
            if (round == 0)
                ok = ok && ((u32*)buf)[0] == (u32)(at / 4) && ((u32*)buf)[CHUNK / 4 - 1] == (u32)((at + CHUNK) / 4 - 1);
        }
        unsigned long n = (read_c0_count() - c0) * 2;
        KEXPECT_EQ(pos, (loff_t)TOTAL);
        if (round == 0) {
            r.cold = n;
            r.irqs = kstat.irqs[irq] - irqs;
            r.pattern_ok = ok;
        } else if (n < r.warm) {
            r.warm = n;
        }
    }
    filp_close(f, nullptr);
    kfree(buf);
    return r;
}

void per_byte(char* out, unsigned long n)
{
    const unsigned long bytes = 4 * 1048576;
    sprintf(out, "%lu.%02lu", n / bytes, n * 100 / bytes % 100);
}

} // namespace

KTEST(cardfs_4mb_read_card_against_board)
{
    if (!in_run() || strstr(saved_boot_line, "cardfs_bind"))
        return;
    char name[8];
    u16 major = 0;
    KEXPECT_TRUE(card_disk(name, &major));
    KEXPECT_STREQ(name, "hdc");
    KEXPECT_EQ(mount_ext2("/dev/hda1", MKDEV(3, 1), "/board", MS_RDONLY), 0);
    KEXPECT_EQ(mount_ext2("/dev/hdc1", MKDEV(22, 1), "/card", MS_RDONLY), 0);
    read_figure b = read_4mb("/board/huge", ide_hwifs[0].irq);
    read_figure c = read_4mb("/card/huge", ide_hwifs[1].irq);
    KEXPECT_TRUE(b.pattern_ok);
    KEXPECT_TRUE(c.pattern_ok);
    char bc[16], bw[16], cc[16], cw[16];
    per_byte(bc, b.cold);
    per_byte(bw, b.warm);
    per_byte(cc, c.cold);
    per_byte(cw, c.warm);
    printk("speed: 4 MB of an ext2 file (1 KB blocks) just mounted: board disk %lu cycles (%s per byte, %u "
           "interrupts), ATA card %lu (%s per byte, %u interrupts), the card %lu%% of the board's; from the page "
           "cache %s and %s per byte\n",
           b.cold, bc, b.irqs, c.cold, cc, c.irqs, c.cold * 100 / b.cold, bw, cw);
    KEXPECT_EQ(unmount("/board"), 0L);
    KEXPECT_EQ(unmount("/card"), 0L);
}

KTEST(cardfs_card_pulled_during_a_write)
{
    if (!in_run() || !strstr(saved_boot_line, "cardfs_pull"))
        return;
    KEXPECT_EQ(mount_ext2("/dev/hdc1", MKDEV(22, 1), "/card", 0), 0);
    kernel_addr_limit_scope k;
    long keep = sys_open((long)"/card/hello.txt", O_RDONLY, 0);
    KEXPECT_TRUE(keep >= 0);
    long fd = sys_open((long)"/card/new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KEXPECT_TRUE(fd >= 0);
    static char block[4096];
    memset(block, 0x5A, sizeof(block));
    // Write and sync until the card goes (--card-eject), at most 60 s.
    long err = 0, written = 0;
    unsigned long start = jiffies;
    while (!err && jiffies - start < 60 * HZ) {
        long n = sys_write(fd, (long)block, sizeof(block));
        if (n < 0) {
            err = n;
            break;
        }
        written += n;
        if (written % (16 * 4096) == 0)
            err = sys_fsync(fd);
        if (written > 8 * 1048576) // the volume's free space: start again
            (void)sys_ftruncate(fd, 0), written = 0;
    }
    printk("cardfs: the writer got %ld after %lu ticks\n", err, jiffies - start);
    KEXPECT_EQ(err, (long)-EIO);
    // Further writes are refused; so is reading the file kept open.
    long again = sys_write(fd, (long)block, sizeof(block));
    if (again >= 0)
        again = sys_fsync(fd);
    KEXPECT_TRUE(again < 0);
    char text[32];
    KEXPECT_TRUE(sys_read(keep, (long)text, sizeof(text)) < 0);
    long fd2 = sys_open((long)"/card/other", O_WRONLY | O_CREAT, 0644);
    if (fd2 >= 0) {
        long w = sys_write(fd2, (long)block, sizeof(block));
        long s = sys_fsync(fd2);
        KEXPECT_TRUE(w < 0 || s < 0);
        (void)sys_close(fd2, 0, 0);
    }
    printk("cardfs: after the pull: a write %ld, a read of the open file refused, a new file %s\n", again,
           fd2 >= 0 ? "opened" : "refused");
    (void)sys_close(fd, 0, 0);
    (void)sys_close(keep, 0, 0);
    KEXPECT_EQ(unmount("/card"), 0L);
    // Unmounted, the dead interface goes.
    for (int i = 0; i < 300 && ide_hwifs[1].present; i++)
        sleep_ticks(1);
    KEXPECT_TRUE(!ide_hwifs[1].present);
    // The card put back (--card-insert) is bound again and mounts.
    char name[8];
    u16 major = 0;
    bool back = false;
    for (int i = 0; i < 1500 && !(back = card_disk(name, &major)); i++)
        sleep_ticks(1);
    KEXPECT_TRUE(back);
    if (!back)
        return;
    printk("cardfs: the card is back as %s\n", name);
    char node[16];
    snprintf(node, sizeof(node), "/dev/%s1", name);
    KEXPECT_EQ(mount_ext2(node, MKDEV(major, 1), "/card", MS_RDONLY), 0);
    long h = sys_open((long)"/card/hello.txt", O_RDONLY, 0);
    KEXPECT_TRUE(h >= 0);
    memset(text, 0, sizeof(text));
    KEXPECT_EQ(sys_read(h, (long)text, sizeof(text)), 20L);
    KEXPECT_STREQ(text, "written by the host\n");
    (void)sys_close(h, 0, 0);
    KEXPECT_EQ(unmount("/card"), 0L);
}

KTEST(cardfs_card_pulled_during_its_binding)
{
    if (!in_run() || !strstr(saved_boot_line, "cardfs_bind"))
        return;
    // The card arrives at 10 s, goes during its binding and is back at
    // 13 s (--card-insert, --card-eject): bound within 10 s of that.
    char name[8];
    u16 major = 0;
    while (jiffies < 13 * HZ)
        sleep_ticks(10);
    bool back = false;
    for (int i = 0; i < 1000 && !(back = card_disk(name, &major)); i++)
        sleep_ticks(1);
    KEXPECT_TRUE(back);
    if (!back)
        return;
    printk("cardfs: bound as %s after the pull during its binding\n", name);
    char node[16];
    snprintf(node, sizeof(node), "/dev/%s1", name);
    KEXPECT_EQ(mount_ext2(node, MKDEV(major, 1), "/card", MS_RDONLY), 0);
    kernel_addr_limit_scope k;
    long h = sys_open((long)"/card/hello.txt", O_RDONLY, 0);
    KEXPECT_TRUE(h >= 0);
    char text[32] = {};
    KEXPECT_EQ(sys_read(h, (long)text, sizeof(text)), 20L);
    KEXPECT_STREQ(text, "written by the host\n");
    (void)sys_close(h, 0, 0);
    KEXPECT_EQ(unmount("/card"), 0L);
}
