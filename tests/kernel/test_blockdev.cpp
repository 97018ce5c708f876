// Block-device files and partition tables on the memory disk: the table
// sfdisk wrote, disk names, the driver registry, tables that loop or lie,
// reads and writes at the device end and through I/O errors, and the speed
// of reading from the cache.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_devfile.h>
#include <ktest_speed.h>
#include <memdisk.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/devices.h>
#include <tamro/genhd.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

constexpr kdev_t dev_of(int minor)
{
    return MKDEV(MEMDISK_MAJOR, minor);
}

// An open device file, as a device node's open gives it.
struct dev_file : ktest_dev_file {
    explicit dev_file(int minor, unsigned int flags = O_RDWR) : ktest_dev_file(dev_of(minor), flags) {}
};

// Disk offset of a byte of partition minor of unit 0.
unsigned long disk_offset(int minor, unsigned long pos)
{
    return (memdisk_gendisk.part[minor].start_sect << 9) + pos;
}

bool holds_pattern(const unsigned char* p, unsigned long disk_off, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != memdisk_pattern(disk_off + i))
            return false;
    return true;
}

unsigned char* unit0()
{
    unsigned long sectors;
    return memdisk_unit(0, &sectors);
}

// ---- unit 1: tables written by the tests ----

struct table_entry {
    unsigned char type;
    unsigned long start, count;
};

void put32(unsigned char* p, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

// Writes a table with up to four entries into sector `sector` of unit 1.
void write_table(unsigned long sector, const table_entry (&e)[4], bool signed_table = true)
{
    unsigned long sectors;
    unsigned char* s = memdisk_unit(1, &sectors) + sector * 512;
    memset(s, 0, 512);
    for (int i = 0; i < 4; i++) {
        unsigned char* r = s + 446 + 16 * i;
        r[4] = e[i].type;
        put32(r + 8, e[i].start);
        put32(r + 12, e[i].count);
    }
    if (signed_table) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
}

// Reads unit 1's table again; the log text it printed goes to out.
void regrok_unit1(char* out, unsigned long n)
{
    for (int m = 65; m < 128; m++)
        memdisk_gendisk.part[m] = {0, 0};
    unsigned long pos = ktest_log_end();
    grok_partitions(&memdisk_gendisk, 1, 64, MEMDISK1_SECTORS);
    ktest_log_since(pos, out, n);
}

struct part_want {
    int minor;
    unsigned long start, count;
};

} // namespace

// The boot read the table sfdisk made; the lines below are what the
// partition check compares with `sfdisk --dump` of the image.
KTEST(blk_sfdisk_partitions)
{
    static const part_want want[] = {
        {0, 0, 4096}, {1, 63, 2048}, {2, 2111, 2}, {5, 2174, 600}, {6, 2837, 500}, {7, 3400, 696},
    };
    hd_struct* part = memdisk_gendisk.part;
    unsigned int w = 0;
    char name[40];
    for (int m = 0; m < 64; m++) {
        if (part[m].nr_sects && m)
            printk("memdisk: %s start %lu sectors %lu\n", disk_name(&memdisk_gendisk, m, name),
                   part[m].start_sect, part[m].nr_sects);
        if (w < sizeof want / sizeof want[0] && want[w].minor == m) {
            KEXPECT_EQ(part[m].start_sect, want[w].start);
            KEXPECT_EQ(part[m].nr_sects, want[w].count);
            w++;
        } else {
            KEXPECT_EQ(part[m].nr_sects, 0ul);
        }
        KEXPECT_EQ((unsigned long)memdisk_gendisk.sizes[m], part[m].nr_sects >> 1);
    }
    KEXPECT_TRUE(blk_size[MEMDISK_MAJOR] == memdisk_gendisk.sizes);
}

KTEST(blk_partition_list_text)
{
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    int len = get_partition_list(page);
    KEXPECT_STREQ(page, "major minor  #blocks  name\n\n"
                        "  60     0       2048 tmda\n"
                        "  60     1       1024 tmda1\n"
                        "  60     2          1 tmda2\n"
                        "  60     5        300 tmda5\n"
                        "  60     6        250 tmda6\n"
                        "  60     7        348 tmda7\n"
                        "  60    64        256 tmdb\n"
                 "  60   128       1536 tmdc\n"
                 "  60   192       1024 tmdd\n");
    KEXPECT_EQ(len, (int)strlen(page));
    free_page((unsigned long)page);
}

KTEST(blk_disk_names)
{
    static hd_struct none[1];
    struct {
        int major;
        const char* name;
        int shift, minor;
        const char* want;
    } cases[] = {
        {3, "ide0", 6, 1, "hda1"},    {22, "ide1", 6, 0, "hdc"},   {91, "ide9", 6, 64, "hdt"},
        {65, "sd", 4, 0, "sdq"},      {65, "sd", 4, 9 << 4, "sdz"}, {65, "sd", 4, 10 << 4, "sdaa"},
        {65, "sd", 4, (10 << 4) | 2, "sdaa2"}, {8, "sd", 4, 5, "sda5"}, {72, "ida", 4, 3, "ida/c0d0p3"},
        {49, "rd", 3, 8, "rd/c1d1"},  {60, "tmd", 6, 70, "tmdb6"},
    };
    for (auto& c : cases) {
        gendisk g = {};
        g.major = c.major;
        g.major_name = c.name;
        g.minor_shift = c.shift;
        g.part = none;
        char buf[40];
        KEXPECT_STREQ(disk_name(&g, c.minor, buf), c.want);
    }
}

KTEST(blk_driver_registry)
{
    block_device_operations ops = {}, other = {};
    int a = register_blkdev(0, "dyn-a", &ops);
    int b = register_blkdev(0, "dyn-b", &ops);
    KEXPECT_EQ(a, 254);
    KEXPECT_EQ(b, 253);
    KEXPECT_EQ(register_blkdev(255, "big", &ops), -EINVAL);
    KEXPECT_EQ(register_blkdev(254, "again", &ops), 0);
    KEXPECT_EQ(register_blkdev(254, "thief", &other), -EBUSY);
    KEXPECT_STREQ(bdevname(MKDEV(254, 1)), "again(254,1)");
    KEXPECT_EQ(unregister_blkdev(254, "dyn-a"), -EINVAL);
    KEXPECT_EQ(unregister_blkdev(254, "again"), 0);
    KEXPECT_EQ(unregister_blkdev(253, "dyn-b"), 0);
    KEXPECT_EQ(unregister_blkdev(253, "dyn-b"), -EINVAL);
    KEXPECT_STREQ(bdevname(MKDEV(200, 1)), "unknown-block(200,1)");
    KEXPECT_STREQ(bdevname(dev_of(5)), "tmd(60,5)");
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    get_device_list(page);
    KEXPECT_TRUE(strstr(page, "\nBlock devices:\n") && strstr(page, " 60 tmd\n"));
    free_page((unsigned long)page);
}

KTEST(blk_open_unregistered_major)
{
    inode* ino = get_empty_inode();
    init_special_inode(ino, S_IFBLK | 0600, MKDEV(201, 0));
    dentry* d = d_alloc_root(ino);
    filp f;
    KEXPECT_EQ(init_private_file(&f, d, FMODE_READ), -ENODEV);
    KEXPECT_TRUE(ino->i_bdev && !ino->i_bdev->bd_op && !ino->i_bdev->bd_openers);
    dput(d);
}

// Tables that loop, lie about the disk or overlap end in bounded, clear
// results.
KTEST(blk_bad_partition_tables)
{
    char log[512];
    hd_struct* part = memdisk_gendisk.part;

    // A link table that links to itself without a data partition.
    write_table(0, {{0x83, 10, 100}, {0x05, 200, 300}, {}, {}});
    write_table(200, {{}, {0x05, 0, 50}, {}, {}});
    regrok_unit1(log, sizeof log);
    KEXPECT_STREQ(log, "<6> tmdb: tmdb1 tmdb2 < >\n");
    KEXPECT_EQ(part[65].nr_sects, 100ul);
    KEXPECT_EQ(part[66].nr_sects, 2ul);
    KEXPECT_EQ(part[69].nr_sects, 0ul); // the link is not a partition

    // A loop through a table that holds a data partition: one logical
    // partition per round until the unit's minors are used up.
    write_table(200, {{0x83, 20, 10}, {0x05, 0, 50}, {}, {}});
    regrok_unit1(log, sizeof log);
    for (int m = 69; m < 128; m++)
        KEXPECT_TRUE(part[m].start_sect == 220 && part[m].nr_sects == 10);
    KEXPECT_TRUE(strstr(log, " tmdb63 >\n") != nullptr);

    // Entries past the end of the disk are cut to it; a zero-sized one is
    // empty; overlapping ones stay as the table gives them.
    write_table(0, {{0x83, 400, 500}, {0x83, 600, 10}, {0x83, 0, 0}, {0x83, 420, 40}});
    regrok_unit1(log, sizeof log);
    KEXPECT_TRUE(!strncmp(log, "<6> tmdb: tmdb1 tmdb2 tmdb4\n", 28));
    KEXPECT_TRUE(strstr(log, "tmdb1: partition past the end of the disk, cut to 112 sectors\n") != nullptr);
    KEXPECT_TRUE(strstr(log, "tmdb2: partition past the end of the disk, cut to 0 sectors\n") != nullptr);
    KEXPECT_TRUE(part[65].start_sect == 400 && part[65].nr_sects == 112);
    KEXPECT_TRUE(part[66].nr_sects == 0 && part[67].nr_sects == 0);
    KEXPECT_TRUE(part[68].start_sect == 420 && part[68].nr_sects == 40);
    KEXPECT_EQ(memdisk_gendisk.sizes[65], 56);

    // Garbage in the last entries of a link table that lies outside the
    // extended partition and past its own link is ignored.
    write_table(0, {{0x05, 100, 200}, {}, {}, {}});
    write_table(100, {{0x83, 10, 20}, {}, {0x83, 300, 50}, {}});
    regrok_unit1(log, sizeof log);
    KEXPECT_STREQ(log, "<6> tmdb: tmdb1 < tmdb5 >\n");
    KEXPECT_TRUE(part[69].start_sect == 110 && part[69].nr_sects == 20 && part[70].nr_sects == 0);

    // No signature; an unreadable first block.
    write_table(0, {{0x83, 10, 20}, {}, {}, {}}, false);
    regrok_unit1(log, sizeof log);
    KEXPECT_STREQ(log, "<6> tmdb: unknown partition table\n");
    memdisk_fail_next = 1;
    regrok_unit1(log, sizeof log);
    memdisk_fail_next = 0;
    KEXPECT_STREQ(log, "<6> tmdb: unable to read partition table\n");
    KEXPECT_EQ(part[65].nr_sects, 0ul);

    // Leave unit 1 without partitions.
    unsigned long sectors;
    memset(memdisk_unit(1, &sectors), 0, 512);
    regrok_unit1(log, sizeof log);
}

// Reads and writes of a partition through its device file: partial
// blocks are read first, whole ones are not; the end of the device gives a
// short count, then 0 (read) or -ENOSPC (write).
KTEST(blk_read_write_through_node)
{
    dev_file f(7);
    KEXPECT_EQ(f.error, 0);
    const loff_t size = 696 * 512;
    unsigned char buf[1100];

    KEXPECT_EQ(f.read(10, buf, 100), 100);
    KEXPECT_TRUE(holds_pattern(buf, disk_offset(7, 10), 100));

    // 100 bytes at offset 10 of block 10, which is not cached: read first.
    KEXPECT_TRUE(!get_hash_table(dev_of(7), 10, 1024));
    unsigned long before = memdisk_requests;
    memset(buf, 0xc3, 100);
    KEXPECT_EQ(f.write(10 * 1024 + 10, buf, 100), 100);
    KEXPECT_TRUE(memdisk_requests > before);
    buffer_head* bh = get_hash_table(dev_of(7), 10, 1024);
    KEXPECT_TRUE(bh && buffer_uptodate(bh) && buffer_dirty(bh));
    if (bh) {
        const unsigned char* data = (const unsigned char*)bh->b_data;
        KEXPECT_TRUE(holds_pattern(data, disk_offset(7, 10 * 1024), 10));
        KEXPECT_TRUE(data[10] == 0xc3 && data[109] == 0xc3);
        KEXPECT_TRUE(holds_pattern(data + 110, disk_offset(7, 10 * 1024 + 110), 1024 - 110));
        brelse(bh);
    }

    // A whole aligned block is not read.
    before = memdisk_requests;
    memset(buf, 0x3c, 1024);
    KEXPECT_EQ(f.write(20 * 1024, buf, 1024), 1024);
    KEXPECT_EQ(memdisk_requests, before);

    // The end of the device.
    KEXPECT_EQ(f.write(size - 10, buf, 100), 10);
    KEXPECT_EQ(f.write(size, buf, 100), -ENOSPC);
    KEXPECT_EQ(f.read(size, buf, 100), 0);
    KEXPECT_EQ(f.read(size + 5000, buf, 100), 0);
    KEXPECT_EQ(f.read(size - 50, buf, 100), 50);

    // Written back by fsync, the disk holds exactly what was written.
    KEXPECT_EQ(block_fsync(&f.f, f.d), 0);
    const unsigned char* disk = unit0() + disk_offset(7, 0);
    KEXPECT_TRUE(disk[10 * 1024 + 10] == 0xc3 && disk[10 * 1024 + 109] == 0xc3);
    KEXPECT_TRUE(holds_pattern(disk + 10 * 1024 + 110, disk_offset(7, 10 * 1024 + 110), 100));
    KEXPECT_TRUE(disk[20 * 1024] == 0x3c && disk[21 * 1024 - 1] == 0x3c);
    KEXPECT_TRUE(holds_pattern(disk + 21 * 1024, disk_offset(7, 21 * 1024), 16));
    KEXPECT_TRUE(disk[size - 10] == 0x3c && disk[size - 1] == 0x3c);
}

// A driver's I/O error reaches the reader and writer as -EIO and leaves
// the buffer not up to date.
KTEST(blk_io_error)
{
    dev_file f(5);
    unsigned char buf[64];
    KEXPECT_TRUE(!get_hash_table(dev_of(5), 30, 1024));
    memdisk_fail_next = 1;
    KEXPECT_EQ(f.read(30 * 1024, buf, 10), -EIO);
    buffer_head* bh = get_hash_table(dev_of(5), 30, 1024);
    KEXPECT_TRUE(bh && !buffer_uptodate(bh));
    brelse(bh);
    memdisk_fail_next = 1;
    KEXPECT_EQ(f.write(31 * 1024 + 1, buf, 10), -EIO);
    bh = get_hash_table(dev_of(5), 31, 1024);
    KEXPECT_TRUE(bh && !buffer_uptodate(bh) && !buffer_dirty(bh));
    brelse(bh);
    memdisk_fail_next = 0;
    KEXPECT_EQ(f.read(30 * 1024, buf, 10), 10);
    KEXPECT_TRUE(holds_pattern(buf, disk_offset(5, 30 * 1024), 10));
}

// Closing the last opener drops the device's clean unused buffers, so the
// next open reads the medium again.
KTEST(blk_last_close_drops_buffers)
{
    unsigned char buf[16];
    {
        dev_file f(5);
        KEXPECT_EQ(f.read(3 * 1024, buf, 16), 16);
        buffer_head* bh = get_hash_table(dev_of(5), 3, 1024);
        KEXPECT_TRUE(bh != nullptr);
        brelse(bh);
    }
    KEXPECT_TRUE(!get_hash_table(dev_of(5), 3, 1024));
    unsigned long before = memdisk_requests;
    dev_file again(5);
    KEXPECT_EQ(again.read(3 * 1024, buf, 16), 16);
    KEXPECT_TRUE(memdisk_requests > before);
}

// Reading 1 MB from the cache through the device file, against the copy
// routine's own cost for the same bytes in the same pieces.
KTEST(blk_speed_cached_read)
{
    constexpr size_t CHUNK = 65536;
    char* buf = (char*)kmalloc(CHUNK, ALLOC_KERNEL);
    static const int block_sizes[] = {1024, 4096};
    for (int size : block_sizes) {
        KEXPECT_EQ(set_blocksize(dev_of(1), size), 0);
        dev_file f(1);
        auto read_all = [&] {
            for (loff_t pos = 0; pos < 1024 * 1024; pos += CHUNK)
                f.read(pos, buf, CHUNK);
        };
        read_all(); // into the cache
        unsigned long reading = ktest_best_of(read_all, 3);
        buffer_head* bh = getblk(dev_of(1), 0, size);
        unsigned long copying = ktest_best_of(
            [&] {
                for (int i = 0; i < 1024 * 1024 / size; i++)
                    (void)copy_to_user(buf + (i * size) % CHUNK, bh->b_data, size);
            },
            3);
        unsigned long lookups = ktest_best_of(
            [&] {
                for (int i = 0; i < 1024 * 1024 / size; i++)
                    brelse(getblk(dev_of(1), i, size));
            },
            3);
        brelse(bh);
        printk("speed: 1 MB through the block device from cache (%d-byte blocks) %lu instructions, %lu.%02lu per "
               "byte; the copy alone %lu (%lu.%02lu per byte): %lu%% more; getblk+brelse of every block alone %lu\n",
               size, reading, reading >> 20, ((reading * 100) >> 20) % 100, copying, copying >> 20,
               ((copying * 100) >> 20) % 100, (reading - copying) * 100 / copying, lookups);
        KEXPECT_TRUE(reading * 2 < copying * 3);
    }
    KEXPECT_EQ(set_blocksize(dev_of(1), 1024), 0);
    kfree(buf);
}

// A write through a file opened with O_SYNC is on the disk when the call
// returns.
KTEST(blk_synchronous_write)
{
    dev_file f(5, O_RDWR | O_SYNC);
    unsigned char buf[3000];
    memset(buf, 0x6b, sizeof buf);
    KEXPECT_EQ(f.write(40 * 1024 + 100, buf, sizeof buf), (ssize_t)sizeof buf);
    const unsigned char* disk = unit0() + disk_offset(5, 40 * 1024);
    KEXPECT_TRUE(holds_pattern(disk, disk_offset(5, 40 * 1024), 100));
    KEXPECT_TRUE(disk[100] == 0x6b && disk[100 + sizeof buf - 1] == 0x6b);
    KEXPECT_TRUE(holds_pattern(disk + 100 + sizeof buf, disk_offset(5, 40 * 1024 + 100 + sizeof buf), 50));
    buffer_head* bh = get_hash_table(dev_of(5), 41, 1024);
    KEXPECT_TRUE(bh && !buffer_dirty(bh));
    brelse(bh);
}

namespace {

int media_changed, revalidated;
int fake_check_media(kdev_t)
{
    return media_changed;
}
int fake_revalidate(kdev_t)
{
    revalidated++;
    return 0;
}
// Stores the device's minor through a user pointer, as a driver's ioctl
// answers a caller.
int fake_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    int minor = MINOR(ino->i_rdev);
    return copy_to_user((void*)arg, &minor, sizeof minor) ? -EFAULT : (int)cmd;
}
block_device_operations fake_ops = {
    .ioctl = fake_ioctl,
    .check_media_change = fake_check_media,
    .revalidate = fake_revalidate,
};

} // namespace

KTEST(blk_disk_change_and_kernel_ioctl)
{
    constexpr int MAJ = 199;
    KEXPECT_EQ(register_blkdev(MAJ, "fakedisk", &fake_ops), 0);
    media_changed = 0;
    KEXPECT_EQ(check_disk_change(MKDEV(MAJ, 3)), 0);
    media_changed = 1;
    char log[200];
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(check_disk_change(MKDEV(MAJ, 3)), 1);
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<7>VFS: Disk change detected on device fakedisk(199,3)\n");
    KEXPECT_EQ(revalidated, 1);
    KEXPECT_EQ(check_disk_change(MKDEV(MEMDISK_MAJOR, 1)), 0); // no check slot

    // The driver's user copies accept a kernel pointer for the length of
    // the call only.
    bdev* bd = bdget(MKDEV(MAJ, 7));
    KEXPECT_EQ(blkdev_get(bd, FMODE_READ, 0, BDEV_RAW), 0);
    KEXPECT_EQ(bd->bd_openers, 1);
    int minor = -1;
    unsigned long limit = get_addr_limit();
    set_addr_limit(USER_ADDR_LIMIT);
    KEXPECT_EQ(ioctl_by_bdev(bd, 0x1234, (unsigned long)&minor), 0x1234);
    KEXPECT_EQ(get_addr_limit(), USER_ADDR_LIMIT);
    set_addr_limit(limit);
    KEXPECT_EQ(minor, 7);
    KEXPECT_EQ(blkdev_put(bd, BDEV_RAW), 0);
    KEXPECT_TRUE(bd->bd_openers == 0 && !bd->bd_op);
    bdput(bd);
    KEXPECT_EQ(unregister_blkdev(MAJ, "fakedisk"), 0);
    bd = bdget(MKDEV(MAJ, 7));
    KEXPECT_EQ(blkdev_get(bd, FMODE_READ, 0, BDEV_RAW), -ENODEV);
    bdput(bd);
}

namespace {
int chr_opens;
int chr_open(inode*, filp*)
{
    chr_opens++;
    return 0;
}
file_operations chr_fops = {.open = chr_open};
file_operations other_fops = {};
} // namespace

// Character drivers by major, the default table of device nodes and the
// device-number texts.
KTEST(chr_registry_and_special_inodes)
{
    int a = register_chrdev(0, "dyn-a", &chr_fops);
    int b = register_chrdev(0, "dyn-b", &chr_fops);
    // Dynamic majors come from the top down; 254 is driver services'
    // "pcmcia".
    KEXPECT_TRUE(a == 253 && b == 252);
    KEXPECT_EQ(register_chrdev(255, "big", &chr_fops), -EINVAL);
    KEXPECT_EQ(register_chrdev(253, "thief", &other_fops), -EBUSY);
    KEXPECT_EQ(register_chrdev(253, "again", &chr_fops), 0);
    KEXPECT_STREQ(cdevname(MKDEV(253, 2)), "again(253,2)");
    KEXPECT_STREQ(cdevname(MKDEV(200, 1)), "unknown-char(200,1)");
    KEXPECT_STREQ(kdevname(0x0301), "03:01");

    inode* ino = get_empty_inode();
    init_special_inode(ino, S_IFCHR | 0600, MKDEV(253, 2));
    KEXPECT_TRUE(ino->i_fop == &def_chr_fops && ino->i_rdev == MKDEV(253, 2));
    filp f;
    dentry* d = d_alloc_root(ino);
    chr_opens = 0;
    KEXPECT_EQ(init_private_file(&f, d, FMODE_READ), 0);
    KEXPECT_TRUE(f.f_op == &chr_fops && chr_opens == 1);
    KEXPECT_EQ(unregister_chrdev(253, "dyn-a"), -EINVAL);
    KEXPECT_EQ(unregister_chrdev(253, "again"), 0);
    KEXPECT_EQ(unregister_chrdev(252, "dyn-b"), 0);
    filp g;
    KEXPECT_EQ(init_private_file(&g, d, FMODE_READ), -ENODEV);
    dput(d);

    inode* odd = get_empty_inode();
    char log[100];
    unsigned long pos = ktest_log_end();
    init_special_inode(odd, S_IFREG | 0644, 0);
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<7>init_special_inode: bogus imode (100644)\n");
    init_special_inode(odd, S_IFIFO | 0644, 0);
    KEXPECT_TRUE(odd->i_fop == &def_fifo_fops);
    iput(odd);
}

// A seek that moves the position gives the file a new version; one to where
// it already is keeps it.
KTEST(blk_seek_versions)
{
    dev_file f(5);
    f.f.f_pos = 100;
    unsigned long v = f.f.f_version;
    KEXPECT_EQ(default_llseek(&f.f, 100, 0), 100);
    KEXPECT_EQ(f.f.f_version, v);
    KEXPECT_EQ(default_llseek(&f.f, 5, 1), 105);
    KEXPECT_TRUE(f.f.f_version != v && f.f.f_version == event);
    KEXPECT_EQ(default_llseek(&f.f, -200, 1), -EINVAL);
    KEXPECT_EQ(f.f.f_pos, 105);
}
