// FAT volumes of an IDE disk (tests/boot/fat.cmake: make_fat_disk.py, the
// boot word "ktest=fat_"): FAT12, FAT16 and FAT32 made by mkfs.fat and
// filled by mtools on hda1-hda3, damaged FAT12 volumes on hda5-hda9. The
// mount options, the damaged volumes, t_fat's read-back and workload on
// the three good ones and the read figure; after the power-off
// check_fat_disk.py holds fsck.fat and mtools to what t_fat left. Without
// that disk the cases find nothing to do.
#include <abi/fcntl.h>
#include <abi/stat.h>
#include <abi/statfs.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/msdos_fs.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/slab.h>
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
    return strstr(saved_boot_line, "ktest=fat_") && get_info_ptr(hd(0));
}

dentry* node(int minor)
{
    char path[32];
    snprintf(path, sizeof path, "/dev/hda%d", minor);
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)"/dev", 0755);
    dentry* n = do_mknod(path, S_IFBLK | 0600, hd(minor));
    return IS_ERR(n) ? namei(path) : n;
}

int mount_fat(int minor, const char* dir, const char* type, const char* options, int flags = 0)
{
    dentry* n = node(minor);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    char devname[32], opts[200];
    snprintf(devname, sizeof devname, "/dev/hda%d", minor);
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)dir, 0777);
    // the file system may read the string more than once; it must not change it
    char* data = nullptr;
    if (options) {
        strcpy(opts, options);
        data = opts;
    }
    int err = do_mount(n->d_inode->i_bdev, devname, dir, type, flags, data);
    dput(n);
    if (options)
        KEXPECT_STREQ(opts, options);
    return err;
}

long unmount(const char* dir)
{
    kernel_addr_limit_scope k;
    return sys_umount2((long)dir, 0);
}

stat_record stat_of(const char* path)
{
    stat_record st;
    memset(&st, 0, sizeof st);
    kernel_addr_limit_scope k;
    KEXPECT_EQ(sys_stat((long)path, (long)&st), 0L);
    return st;
}

// Reads the whole file: the byte count, or the first error.
long read_all(const char* path)
{
    kernel_addr_limit_scope k;
    filp* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    static char buf[4096];
    long total = 0, r;
    loff_t pos = 0;
    while ((r = f->f_op->read(f, buf, sizeof buf, &pos)) > 0)
        total += r;
    filp_close(f, nullptr);
    return r < 0 ? r : total;
}

// Entries readdir gives for a directory (bounded: a loop must end).
long count_entries(const char* path)
{
    kernel_addr_limit_scope k;
    long fd = sys_open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    static char dbuf[1024];
    long n = 0, r;
    for (int calls = 0; calls < 10000 && (r = sys_getdents(fd, (long)dbuf, sizeof dbuf)) > 0; calls++)
        for (long o = 0; o < r; n++)
            o += *reinterpret_cast<unsigned short*>(dbuf + o + 8);
    sys_close(fd, 0, 0);
    return n;
}

// Whether readdir gives the name in the directory.
bool listed(const char* path, const char* name)
{
    kernel_addr_limit_scope k;
    long fd = sys_open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    static char dbuf[1024];
    bool found = false;
    long r;
    while ((r = sys_getdents(fd, (long)dbuf, sizeof dbuf)) > 0)
        for (long o = 0; o < r; o += *reinterpret_cast<unsigned short*>(dbuf + o + 8))
            if (!strcmp(dbuf + o + 10, name))
                found = true;
    sys_close(fd, 0, 0);
    return found;
}

// The first n bytes of the file are those of make_fat_disk.py's file of size size.
bool holds_pattern(const char* path, long n, long size)
{
    kernel_addr_limit_scope k;
    filp* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return false;
    static unsigned char buf[4096];
    loff_t pos = 0;
    bool same = true;
    for (long done = 0; done < n && same;) {
        long r = f->f_op->read(f, (char*)buf, sizeof buf, &pos);
        if (r <= 0) {
            same = false;
            break;
        }
        for (long i = 0; i < r && done + i < n; i++)
            if (buf[i] != (unsigned char)((done + i) * 7 + size * 3 + ((done + i) >> 9)))
                same = false;
        done += r;
    }
    filp_close(f, nullptr);
    return same;
}

bool logged(unsigned long from, const char* text)
{
    static char log[4096];
    ktest_log_since(from, log, sizeof log);
    return strstr(log, text) != nullptr;
}

} // namespace

// The options: owner and modes, the refused values, the character sets,
// the debug lines; each on hda2 mounted and unmounted again.
KTEST(fat_mount_options)
{
    if (!have_disk())
        return;
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "uid=1000,gid=100,umask=027"), 0);
    stat_record st = stat_of("/fo/readme.txt");
    KEXPECT_EQ(st.st_uid, 1000U);
    KEXPECT_EQ(st.st_gid, 100U);
    KEXPECT_EQ(st.st_mode, (unsigned)(S_IFREG | 0750));
    KEXPECT_EQ(stat_of("/fo/dir1").st_mode, (unsigned)(S_IFDIR | 0750));
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_chown((long)"/fo/readme.txt", 0, -1), (long)-EPERM); // only the mount's owner
    }
    KEXPECT_EQ(unmount("/fo"), 0L);

    // accepted, with what they change
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "quiet,showexec,umask=022,check,conv=t,codepage=437,iocharset=cp437"), 0);
    KEXPECT_EQ(stat_of("/fo/readme.txt").st_mode, (unsigned)(S_IFREG | 0644)); // showexec: no EXE, COM, BAT
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_chown((long)"/fo/readme.txt", 0, -1), 0L); // quiet: refused without a word
    }
    KEXPECT_EQ(stat_of("/fo/readme.txt").st_uid, 0U);
    KEXPECT_EQ(unmount("/fo"), 0L);

    unsigned long from = ktest_log_end();
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "debug,cvf_format=nothing,check=strict"), 0);
    KEXPECT_TRUE(logged(from, "CVF format nothing unknown (module not loaded?)\n"));
    KEXPECT_TRUE(logged(from, "[MS-DOS FS Rel. 12,FAT 16,check=s,conv=b,uid=0,gid=0,umask="));
    KEXPECT_TRUE(logged(from, "Transaction block size = 512\n"));
    // strict names are case-sensitive: short names show lowered
    KEXPECT_EQ(read_all("/fo/readme.txt"), 100L);
    KEXPECT_EQ(read_all("/fo/README.TXT"), (long)-ENOENT);
    KEXPECT_EQ(unmount("/fo"), 0L);

    // 1024-byte transfers (the "big_blocks" format): the FAT16 volume's
    // clusters lie on whole device blocks, the FAT12 one's do not
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "blocksize=1024"), 0);
    KEXPECT_TRUE(holds_pattern("/fo/big.bin", 262144, 262144));
    KEXPECT_TRUE(holds_pattern("/fo/dir1/sub dir/deep file with a long name.bin", 70000, 70000));
    KEXPECT_TRUE(listed("/fo/Many Files", "file number 39.dat"));
    KEXPECT_EQ(unmount("/fo"), 0L);
    KEXPECT_EQ(mount_fat(1, "/fo", "vfat", "blocksize=1024"), -EINVAL);

    // a character outside the I/O set: ":20ac" with uni_xlate, UTF-8 with
    // utf8, '?' without either
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "uni_xlate"), 0);
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/fo/euro:20ac.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
        KEXPECT_TRUE(fd >= 0);
        sys_close(fd, 0, 0);
        KEXPECT_EQ(sys_open((long)"/fo/bad:zz12", O_WRONLY | O_CREAT, 0644), (long)-EINVAL);
    }
    KEXPECT_TRUE(listed("/fo", "euro:20ac.txt"));
    KEXPECT_EQ(unmount("/fo"), 0L);
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "utf8"), 0);
    KEXPECT_TRUE(listed("/fo", "euro\xe2\x82\xac.txt"));
    KEXPECT_EQ(stat_of("/fo/EURO\xe2\x82\xac.TXT").st_size, 0U);
    KEXPECT_EQ(unmount("/fo"), 0L);
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", nullptr), 0);
    KEXPECT_TRUE(listed("/fo", "euro?.txt"));
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_unlink((long)"/fo/EURO_~1.TXT"), 0L); // by its alias: the euro is no cp437 byte
    }
    KEXPECT_TRUE(!listed("/fo", "euro?.txt"));
    KEXPECT_EQ(unmount("/fo"), 0L);

    // posix: names that differ in case are different names, each with its
    // own alias; an alias a name needs for itself cannot be shared
    KEXPECT_EQ(mount_fat(2, "/fo", "vfat", "posix"), 0);
    {
        kernel_addr_limit_scope k;
        static const struct {
            const char* name;
            long result;
        } rows[] = {{"/fo/Makefile.long", 0}, {"/fo/makefile.long", 0}, {"/fo/makefile", 0},
                    {"/fo/Makefile", -EEXIST}};
        for (const auto& r : rows) {
            long fd = sys_open((long)r.name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            KEXPECT_EQ(fd < 0 ? fd : 0L, r.result);
            if (fd >= 0)
                sys_close(fd, 0, 0);
        }
    }
    KEXPECT_TRUE(listed("/fo", "Makefile.long") && listed("/fo", "makefile.long") && listed("/fo", "makefile"));
    KEXPECT_EQ(read_all("/fo/makefi~1.lon"), 0L); // short names show lowered
    KEXPECT_EQ(read_all("/fo/makefi~2.lon"), 0L);
    KEXPECT_EQ(read_all("/fo/README.TXT"), (long)-ENOENT); // posix names are case-sensitive
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_unlink((long)"/fo/Makefile.long"), 0L);
        KEXPECT_EQ(sys_unlink((long)"/fo/makefile.long"), 0L);
        KEXPECT_EQ(sys_unlink((long)"/fo/makefile"), 0L);
    }
    KEXPECT_EQ(unmount("/fo"), 0L);

    // refused
    static const char* const bad[] = {"check=x",       "conv=z",         "codepage=850",  "iocharset=koi8-r",
                                      "blocksize=4096", "uid=12x",       "umask=",        "fat=13",
                                      "quiet=1",        "utf8=maybe",    "cvf_format",    "dotsOK=perhaps"};
    for (const char* o : bad) {
        int err = mount_fat(2, "/fo", "vfat", o);
        if (err != -EINVAL)
            printk("ktest: fat option %s gave %d\n", o, err);
        KEXPECT_EQ(err, -EINVAL);
    }
    // msdos is no type here
    unsigned long from2 = ktest_log_end();
    KEXPECT_EQ(mount_fat(2, "/fo", "msdos", nullptr), -EINVAL);
    KEXPECT_TRUE(logged(from2, "get_fs_type(msdos) failed\n"));
}

// A FAT32 volume whose FSINFO record has a wrong signature mounts; its free
// count is then counted from the FAT, and is what the record says.
KTEST(fat_fsinfo_signature)
{
    if (!have_disk())
        return;
    auto signature = [](u32 value) {
        KEXPECT_EQ(set_blocksize(hd(3), 512), 0);
        buffer_head* bh = bread(hd(3), 1, 512); // mkfs.fat's FSINFO sector
        KEXPECT_TRUE(bh != nullptr);
        if (!bh)
            return 0U;
        u32 old;
        memcpy(&old, bh->b_data + 0x1E4, 4);
        memcpy(bh->b_data + 0x1E4, &value, 4);
        mark_buffer_dirty(bh, 0);
        brelse(bh);
        fsync_dev(hd(3));
        return old;
    };
    auto free_clusters = [] {
        kernel_addr_limit_scope k;
        statfs_record sf;
        KEXPECT_EQ(sys_statfs((long)"/fo", (long)&sf), 0L);
        return sf.f_bfree;
    };
    KEXPECT_EQ(mount_fat(3, "/fo", "vfat", nullptr), 0);
    int recorded = free_clusters();
    KEXPECT_EQ(unmount("/fo"), 0L);
    u32 good = signature(0x12345678);
    KEXPECT_EQ(good, (u32)FSINFO_MAGIC);
    unsigned long from = ktest_log_end();
    KEXPECT_EQ(mount_fat(3, "/fo", "vfat", nullptr), 0);
    KEXPECT_TRUE(logged(from, "fat_read_super: Did not find valid FSINFO signature. Found 0x12345678\n"));
    KEXPECT_EQ(free_clusters(), recorded);
    KEXPECT_EQ(unmount("/fo"), 0L);
    KEXPECT_TRUE(
        logged(from, "fat_clusters_flush: Did not find valid FSINFO signature. Found 0x12345678.  offset=0x3e0\n"));
    (void)signature(good);
}

KTEST(fat_mount_volumes)
{
    if (!have_disk())
        return;
    KEXPECT_EQ(mount_fat(1, "/f12", "vfat", "umask=022"), 0);
    KEXPECT_EQ(mount_fat(2, "/f16", "vfat", "umask=022"), 0);
    KEXPECT_EQ(mount_fat(3, "/f32", "vfat", "umask=022"), 0);
    static const struct {
        const char* dir;
        int cluster;
    } v[] = {{"/f12", 512}, {"/f16", 2048}, {"/f32", 512}};
    for (const auto& c : v) {
        kernel_addr_limit_scope k;
        statfs_record sf;
        KEXPECT_EQ(sys_statfs((long)c.dir, (long)&sf), 0L);
        KEXPECT_EQ(sf.f_type, 0x4D44);
        KEXPECT_EQ(sf.f_bsize, c.cluster);
        KEXPECT_EQ(sf.f_namelen, 260);
        KEXPECT_TRUE(sf.f_bfree > 0 && sf.f_bfree < sf.f_blocks);
    }
}

// Damaged volumes are refused, or read with errors where their chains
// break, without a hang.
KTEST(fat_bad_volumes)
{
    if (!have_disk())
        return;
    unsigned long from = ktest_log_end();
    KEXPECT_EQ(mount_fat(5, "/fb", "vfat", nullptr), -EINVAL); // 300-byte sectors
    KEXPECT_TRUE(logged(from, "VFS: Can't find a valid MSDOS filesystem on dev 03:05.\n"));
    from = ktest_log_end();
    KEXPECT_EQ(mount_fat(6, "/fb", "vfat", nullptr), -EINVAL);
    KEXPECT_TRUE(logged(from, "fatfs: bogus cluster size\n"));

    // hda7: big.bin's second cluster leads back to its first, dir1's
    // first to itself
    KEXPECT_EQ(mount_fat(7, "/fb", "vfat", nullptr), 0);
    KEXPECT_EQ(read_all("/fb/readme.txt"), 100L);
    KEXPECT_EQ(read_all("/fb/big.bin"), 262144L); // the loop repeats its two clusters, and ends
    from = ktest_log_end();
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/fb/big.bin", O_WRONLY | O_APPEND, 0);
        KEXPECT_TRUE(fd >= 0);
        static char more[600];
        KEXPECT_EQ(sys_write((unsigned)fd, (long)more, sizeof more), (long)-EIO); // no end to append at
        sys_close(fd, 0, 0);
    }
    KEXPECT_TRUE(logged(from, "Filesystem panic (dev 03:07).\n"));
    KEXPECT_TRUE(logged(from, "  Cluster chain loops\n"));
    KEXPECT_TRUE(logged(from, "  File system has been set read-only\n"));
    from = ktest_log_end();
    KEXPECT_EQ(count_entries("/fb/dir1"), 4L); // ., .., sub dir, empty: once each
    KEXPECT_TRUE(logged(from, "Directory cluster chain loops\n"));
    KEXPECT_EQ(unmount("/fb"), 0L);

    // hda8: big.bin's third cluster leads past the volume's end
    KEXPECT_EQ(mount_fat(8, "/fb", "vfat", nullptr), 0);
    KEXPECT_EQ(read_all("/fb/big.bin"), (long)-EIO);
    KEXPECT_EQ(read_all("/fb/readme.txt"), 100L);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_unlink((long)"/fb/big.bin"), 0L); // frees up to the break
    }
    KEXPECT_EQ(unmount("/fb"), 0L);
    KEXPECT_EQ(mount_fat(8, "/fb", "vfat", nullptr), 0);
    // (mounted again: the panic left it read-only) MixedCase.Txt's chain
    // runs into a free cluster: a third cluster has no end to hang from
    from = ktest_log_end();
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/fb/MixedCase.Txt", O_WRONLY | O_APPEND, 0);
        KEXPECT_TRUE(fd >= 0);
        static char more[600];
        KEXPECT_EQ(sys_write((unsigned)fd, (long)more, sizeof more), (long)-ENOSPC);
        sys_close(fd, 0, 0);
    }
    KEXPECT_TRUE(logged(from, "  File without EOF\n"));
    KEXPECT_EQ(unmount("/fb"), 0L);

    // hda9: readme.txt starts at cluster 4000 (past the end), dir1 at 1
    KEXPECT_EQ(mount_fat(9, "/fb", "vfat", nullptr), 0);
    KEXPECT_EQ(stat_of("/fb/readme.txt").st_size, 100U);
    KEXPECT_EQ(read_all("/fb/readme.txt"), (long)-EIO);
    KEXPECT_EQ(count_entries("/fb/dir1"), 0L);
    KEXPECT_EQ(read_all("/fb/big.bin"), 262144L);
    KEXPECT_EQ(unmount("/fb"), 0L);
}

KTEST(fat_user_workload)
{
    if (!have_disk())
        return;
    KEXPECT_TRUE(install_programs());
    static const char* const args[] = {"/f12", "/f16", "/f32", nullptr};
    KEXPECT_TRUE(ktest_run_program("t_fat", args, 300 * HZ));
}

// The 256 KB file of the FAT16 volume read in 4 KB calls from the page
// cache, against the copy routine moving as much.
KTEST(fat_speed_256k_read)
{
    if (!have_disk())
        return;
    constexpr long TOTAL = 262144, CHUNK = 4096;
    static char src[CHUNK], dst[CHUNK];
    unsigned long copying = ~0UL, warm = ~0UL;
    for (int round = 0; round < 3; round++) {
        kernel_addr_limit_scope k;
        unsigned long c0 = read_c0_count();
        for (long done = 0; done < TOTAL; done += CHUNK)
            (void)copy_to_user(dst, src, CHUNK);
        unsigned long n = (read_c0_count() - c0) * 2;
        if (n < copying)
            copying = n;
    }
    kernel_addr_limit_scope k;
    filp* f = filp_open("/f16/big.bin", O_RDONLY, 0);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    for (int round = 0; round < 4; round++) {
        loff_t pos = 0;
        unsigned long c0 = read_c0_count();
        while (pos < TOTAL)
            if (f->f_op->read(f, dst, CHUNK, &pos) != CHUNK)
                break;
        unsigned long n = (read_c0_count() - c0) * 2;
        KEXPECT_EQ(pos, (loff_t)TOTAL);
        if (round && n < warm) // the first round fills the cache
            warm = n;
    }
    filp_close(f, nullptr);
    printk("speed: 256 KB of a FAT16 file from the page cache %lu cycles (%lu.%02lu per byte); the copy alone %lu "
           "(%lu.%02lu per byte): %lu%% more\n",
           warm, warm / TOTAL, warm * 100 / TOTAL % 100, copying, copying / TOTAL, copying * 100 / TOTAL % 100,
           (warm - copying) * 100 / copying);
    KEXPECT_TRUE(warm < copying * 2);
}

// Everything written back before the power-off, for fsck.fat.
KTEST(fat_unmount_volumes)
{
    if (!have_disk())
        return;
    static const char* const dirs[] = {"/f12", "/f16", "/f32"};
    for (const char* d : dirs)
        KEXPECT_EQ(unmount(d), 0L);
}
