// The ext2 volumes and the swap area of an IDE disk, read and written by
// user programs. These cases need the disk the idefs boot test attaches
// (tests/boot/idefs.cmake: tests/boot/make_ide_ext2_disk.py, the boot word
// "ktest=idefs_"): hda1, hda2 and hda3 ext2 with 1, 2 and 4 KB blocks,
// hda4 a swap area; in the run of every case they find no such disk and
// stop. After the power-off check_ide_ext2.py holds e2fsck and debugfs to
// what t_ext2 left on each volume.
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
#include <tamro/kernel_stat.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/slab.h>
#include <abi/statfs.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);

namespace {

constexpr kdev_t hd(int minor)
{
    return MKDEV(3, minor);
}

bool have_disk()
{
    return strstr(saved_boot_line, "ktest=idefs") && get_info_ptr(hd(0));
}

struct volume {
    int minor;
    const char* node;
    const char* dir;
    long block_size;
};
const volume volumes[] = {
    {1, "/dev/hda1", "/d1k", 1024},
    {2, "/dev/hda2", "/d2k", 2048},
    {3, "/dev/hda3", "/d4k", 4096},
};

// The node (made when missing) of an IDE minor; the dentry or an error.
dentry* node(const char* path, int minor)
{
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)"/dev", 0755);
    dentry* n = do_mknod(path, S_IFBLK | 0600, hd(minor));
    return IS_ERR(n) ? namei(path) : n;
}

int mount_volume(const volume& v)
{
    dentry* n = node(v.node, v.minor);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)v.dir, 0777);
    int err = do_mount(n->d_inode->i_bdev, v.node, v.dir, "ext2", 0, nullptr);
    dput(n);
    return err;
}

long unmount(const char* dir)
{
    kernel_addr_limit_scope k;
    return sys_umount2((long)dir, 0);
}

unsigned long cycles_since(unsigned long c0)
{
    return (read_c0_count() - c0) * 2; // the count runs at half the cycle rate
}

void per_byte(char* out, unsigned long n, unsigned long bytes)
{
    sprintf(out, "%lu.%02lu", n / bytes, n * 100 / bytes % 100);
}

} // namespace

KTEST(idefs_mount_volumes)
{
    if (!have_disk())
        return;
    for (const volume& v : volumes) {
        KEXPECT_EQ(mount_volume(v), 0);
        kernel_addr_limit_scope k;
        statfs_record st;
        KEXPECT_EQ(sys_statfs((long)v.dir, (long)&st), 0L);
        KEXPECT_EQ(st.f_bsize, v.block_size);
    }
}

// t_ext2 on all three volumes: every range of the block maps, holes,
// truncation, names, links, directories and a file past 4 MB.
KTEST(idefs_user_workload)
{
    if (!have_disk())
        return;
    KEXPECT_TRUE(install_programs());
    static const char* const args[] = {"/d1k", "/d2k", "/d4k", nullptr};
    KEXPECT_TRUE(ktest_run_program("t_ext2", args, 300 * HZ));
}

// Creating 1000 empty files in one directory of the 1 KB volume, then
// writing them all back (the files stay for e2fsck).
KTEST(idefs_speed_creating_1000_files)
{
    if (!have_disk())
        return;
    kernel_addr_limit_scope k;
    KEXPECT_EQ(sys_mkdir((long)"/d1k/bench", 0755), 0L);
    char name[32];
    int made = 0;
    unsigned long c0 = read_c0_count();
    for (int i = 0; i < 1000; i++) {
        snprintf(name, sizeof name, "/d1k/bench/f%04d", i);
        long fd = sys_open((long)name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            break;
        sys_close(fd, 0, 0);
        made++;
    }
    unsigned long creating = cycles_since(c0);
    c0 = read_c0_count();
    (void)sys_sync();
    unsigned long syncing = cycles_since(c0);
    KEXPECT_EQ(made, 1000);
    printk("speed: creating 1000 files in one ext2 directory on the IDE disk (1 KB blocks) %lu cycles, %lu per "
           "file; the sync after them %lu\n",
           creating, creating / 1000, syncing);
}

// The 4 MB at the start of t_ext2's file past 4 MB, read in 64 KB calls
// right after a fresh mount (every block from the disk: emulated cycles,
// the disk's transfers and the idle time waiting for them included), then
// again from the page cache, against the copy routine moving as much.
KTEST(idefs_speed_4mb_read)
{
    if (!have_disk())
        return;
    constexpr long CHUNK = 65536, TOTAL = 4 * 1048576;
    char* buf = (char*)kmalloc(CHUNK, ALLOC_KERNEL);
    static char src[4096];
    unsigned long copying = ~0UL;
    for (int round = 0; round < 3; round++) {
        kernel_addr_limit_scope k;
        unsigned long c0 = read_c0_count();
        for (long done = 0; done < TOTAL; done += 4096)
            (void)copy_to_user(buf + done % CHUNK, src, 4096);
        unsigned long n = cycles_since(c0);
        if (n < copying)
            copying = n;
    }
    for (const volume& v : volumes) {
        KEXPECT_EQ(unmount(v.dir), 0L);
        __invalidate_buffers(hd(v.minor), 0);
        KEXPECT_EQ(mount_volume(v), 0);
        char path[32];
        snprintf(path, sizeof path, "%s/w/huge", v.dir);
        kernel_addr_limit_scope k;
        filp* f = filp_open(path, O_RDONLY, 0);
        KEXPECT_TRUE(!IS_ERR(f));
        if (IS_ERR(f))
            continue;
        unsigned int irq = HWIF(get_info_ptr(hd(0)))->irq, irqs = kstat.irqs[irq];
        auto read_all = [&] {
            loff_t pos = 0;
            unsigned long c0 = read_c0_count();
            while (pos < TOTAL)
                if (f->f_op->read(f, buf, CHUNK, &pos) != CHUNK)
                    break;
            KEXPECT_EQ(pos, (loff_t)TOTAL);
            return cycles_since(c0);
        };
        unsigned long cold = read_all();
        irqs = kstat.irqs[irq] - irqs;
        unsigned long warm = ~0UL;
        for (int round = 0; round < 3; round++) {
            unsigned long n = read_all();
            if (n < warm)
                warm = n;
        }
        filp_close(f, nullptr);
        char c[16], w[16], cp[16];
        per_byte(c, cold, TOTAL);
        per_byte(w, warm, TOTAL);
        per_byte(cp, copying, TOTAL);
        printk("speed: 4 MB of an ext2 file on the IDE disk (%ld-byte blocks): cold %lu cycles (%s per byte, %u "
               "interrupts), warm %lu (%s per byte); the copy alone %lu (%s per byte): warm %lu%% more\n",
               v.block_size, cold, c, irqs, warm, w, copying, cp, (warm - copying) * 100 / copying);
        KEXPECT_TRUE(warm < cold);
        KEXPECT_TRUE(warm < copying * 2);
    }
    kfree(buf);
}

// t_swap on hda4: mkswap's 1 MB area (its last page is 255: slots 1 to 254), 150 pages out and back.
KTEST(idefs_swap_partition)
{
    if (!have_disk())
        return;
    static const char* const args[] = {"772", "254", "150", nullptr}; // 3:4
    KEXPECT_TRUE(ktest_run_program("t_swap", args, 120 * HZ));
}

// Everything written back before the power-off, for e2fsck.
KTEST(idefs_unmount_volumes)
{
    if (!have_disk())
        return;
    for (const volume& v : volumes)
        KEXPECT_EQ(unmount(v.dir), 0L);
}
