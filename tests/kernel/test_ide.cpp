// The IDE disk of the emulator's IDE port, through /dev/hda nodes. These
// cases need the disk the ide boot tests attach (tests/boot/ide.cmake: the
// image of tests/boot/ide_disk.sfdisk, faults on sectors of hda6, the boot
// word "ktest=ide_"); in the run of every case they find no disk and stop.
// The image is checked after the run: it must hold exactly what was
// written here.
#include <abi/errno.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_devfile.h>
#include <memdisk.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/devices.h>
#include <tamro/genhd.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);
extern "C" int idedisk_set_multcount(ide_drive* drive, int arg);
extern "C" ide_driver idedisk_driver;

namespace {

constexpr kdev_t hd(int minor)
{
    return MKDEV(3, minor);
}

// Sectors of tests/boot/ide_disk.sfdisk and the faults ide.cmake injects.
constexpr unsigned long kSectors = 16128;
constexpr unsigned long kHda5 = 4160, kHda6 = 10224;
constexpr unsigned long kUncSector = kHda6 + 100, kIdnfSector = kHda6 + 200, kBusySector = kHda6 + 300;
constexpr unsigned long kWritten = 65536; // bytes written at the start of hda5

unsigned char written(unsigned long off)
{
    return (unsigned char)(off * 7 + 3 + (off >> 9));
}

// The failing position as the error report gives it.
void position(char* out, unsigned long sector)
{
    ide_drive* drive = get_info_ptr(hd(0));
    if (drive->select & 0x40) {
        sprintf(out, "LBAsect=%lu", sector);
        return;
    }
    ide_taskfile_addr a = ide_block_address(sector, drive->select, drive->heads, drive->sectors);
    sprintf(out, "CHS=%d/%d/%d", a.hcyl * 256 + a.lcyl, a.select & 0x0F, a.sect);
}

bool have_disk()
{
    return strstr(saved_boot_line, "ktest=ide") && get_info_ptr(hd(0));
}

// Minor of hda as a private file.
struct dev_file : ktest_dev_file {
    explicit dev_file(int minor) : ktest_dev_file(hd(minor)) {}
};

bool holds_pattern(const unsigned char* p, unsigned long disk_off, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != memdisk_pattern(disk_off + i))
            return false;
    return true;
}

unsigned int disk_interrupts()
{
    return kstat.irqs[HWIF(get_info_ptr(hd(0)))->irq];
}

} // namespace

KTEST(ide_probe_and_partitions)
{
    if (!have_disk())
        return;
    ide_drive* drive = get_info_ptr(hd(0));
    bool chs_only = strstr(saved_boot_line, "ide_chs");
    KEXPECT_EQ(drive->media, ide_disk);
    KEXPECT_EQ(drive->capacity, kSectors);
    KEXPECT_EQ((drive->select & 0x40) != 0, !chs_only);
    KEXPECT_EQ(drive->heads, 16);
    KEXPECT_EQ(drive->sectors, 63);
    KEXPECT_EQ(drive->cyls, 16u);
    KEXPECT_TRUE(!get_info_ptr(hd(64)));
    KEXPECT_EQ(HWIF(drive)->irq, 54);
    hd_struct* part = HWIF(drive)->gd->part;
    KEXPECT_EQ(part[1].start_sect, 63ul);
    KEXPECT_EQ(part[1].nr_sects, 4033ul);
    KEXPECT_EQ(part[5].start_sect, kHda5);
    KEXPECT_EQ(part[6].start_sect, kHda6);
    KEXPECT_EQ(part[6].nr_sects, kSectors - kHda6);
    KEXPECT_EQ(blk_size[3][6], (int)((kSectors - kHda6) / 2));
}

// Reads come from the disk (a cold cache), writes reach it through fsync;
// the image is checked against the same pattern after power-off.
KTEST(ide_read_write_through_nodes)
{
    if (!have_disk())
        return;
    static unsigned char buf[8192];
    {
        dev_file f(1);
        KEXPECT_EQ(f.error, 0);
        KEXPECT_EQ(f.read(0, buf, sizeof buf), (ssize_t)sizeof buf);
        KEXPECT_TRUE(holds_pattern(buf, 63 * 512, sizeof buf));
        // The last bytes of the partition (whole kilobytes of it).
        KEXPECT_EQ(f.read(4032 * 512 - 100, buf, sizeof buf), 100);
        KEXPECT_TRUE(holds_pattern(buf, (63 + 4032) * 512 - 100, 100));
    }
    {
        dev_file f(5);
        KEXPECT_EQ(f.error, 0);
        for (unsigned long off = 0; off < kWritten; off += sizeof buf) {
            for (unsigned long i = 0; i < sizeof buf; i++)
                buf[i] = written(off + i);
            KEXPECT_EQ(f.write(off, buf, sizeof buf), (ssize_t)sizeof buf);
        }
        KEXPECT_EQ(block_fsync(&f.f, f.d), 0);
        __invalidate_buffers(hd(5), 0);
        KEXPECT_TRUE(!get_hash_table(hd(5), 0, 1024));
        bool same = true;
        for (unsigned long off = 0; off < kWritten; off += sizeof buf) {
            KEXPECT_EQ(f.read(off, buf, sizeof buf), (ssize_t)sizeof buf);
            for (unsigned long i = 0; i < sizeof buf; i++)
                same = same && buf[i] == written(off + i);
        }
        KEXPECT_TRUE(same);
        KEXPECT_EQ(f.read(kWritten, buf, 1024), 1024);
        KEXPECT_TRUE(holds_pattern(buf, kHda5 * 512 + kWritten, 1024));
    }
}

// Four 1 KB buffers in one request: one interrupt per sector, or one per
// block of four sectors in multiple mode.
KTEST(ide_multiple_mode_interrupts)
{
    if (!have_disk())
        return;
    ide_drive* drive = get_info_ptr(hd(0));
    struct {
        int multcount;
        unsigned long first_block;
        unsigned int interrupts;
    } cases[] = {{0, 100, 8}, {4, 200, 2}, {0, 300, 8}};
    for (auto& c : cases) {
        KEXPECT_EQ(idedisk_set_multcount(drive, c.multcount), 0);
        KEXPECT_EQ(drive->multcount, c.multcount);
        buffer_head* bhs[4];
        for (int i = 0; i < 4; i++)
            bhs[i] = getblk(hd(1), (int)(c.first_block + i), 1024);
        unsigned int before = disk_interrupts();
        ll_rw_block(READ, 4, bhs);
        for (int i = 0; i < 4; i++) {
            wait_on_buffer(bhs[i]);
            KEXPECT_TRUE(buffer_uptodate(bhs[i]));
            KEXPECT_TRUE(holds_pattern((unsigned char*)bhs[i]->b_data, (63 + (c.first_block + i) * 2) * 512, 1024));
        }
        KEXPECT_EQ(disk_interrupts() - before, c.interrupts);
        for (int i = 0; i < 4; i++)
            brelse(bhs[i]);
    }
}

// An uncorrectable sector fails at once; a missing sector ID is retried,
// with recalibrations and resets, before it fails. Either reaches the
// reader and the writer as -EIO, and the neighbouring blocks still read.
KTEST(ide_injected_errors)
{
    if (!have_disk())
        return;
    char* log = (char*)kmalloc(4096, ALLOC_KERNEL);
    static unsigned char buf[1024];
    dev_file f(6);
    KEXPECT_EQ(f.error, 0);
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(f.read((kUncSector - kHda6) * 512, buf, 1024), -EIO);
    ktest_log_since(pos, log, 4096);
    KEXPECT_TRUE(strstr(log, "hda: read_intr: status=0x51 { DriveReady SeekComplete Error }\n"));
    char want[160], at[40];
    position(at, kUncSector);
    sprintf(want, "hda: read_intr: error=0x40 { UncorrectableError }, %s, sector=%lu\n", at, kUncSector - kHda6);
    KEXPECT_TRUE(strstr(log, want));
    sprintf(want, "end_request: I/O error, dev ide0(3,6) (hda), sector %lu\n", kUncSector - kHda6);
    KEXPECT_TRUE(strstr(log, want));
    KEXPECT_TRUE(!strstr(log, "reset"));

    pos = ktest_log_end();
    KEXPECT_EQ(f.read((kIdnfSector - kHda6) * 512, buf, 1024), -EIO);
    ktest_log_since(pos, log, 4096);
    position(at, kIdnfSector);
    sprintf(want, "hda: read_intr: error=0x10 { SectorIdNotFound }, %s, sector=%lu\n", at, kIdnfSector - kHda6);
    int tries = 0, resets = 0;
    for (const char* p = log; (p = strstr(p, want)); p++)
        tries++;
    for (const char* p = log; (p = strstr(p, "ide0: reset: success\n")); p++)
        resets++;
    KEXPECT_EQ(tries, 9);
    KEXPECT_EQ(resets, 2);
    KEXPECT_EQ(f.read((kIdnfSector - kHda6 + 2) * 512, buf, 1024), 1024);
    KEXPECT_TRUE(holds_pattern(buf, (kIdnfSector + 2) * 512, 1024));

    // A write to the missing sector fails at write-back.
    memset(buf, 0xEE, sizeof buf);
    KEXPECT_EQ(f.write((kIdnfSector - kHda6) * 512, buf, 1024), 1024);
    KEXPECT_EQ(block_fsync(&f.f, f.d), -EIO);
    kfree(log);
}

// A drive that stays busy: each try times out after the command time-out,
// is reset, and the request fails after the last one.
KTEST(ide_busy_drive_times_out)
{
    if (!have_disk())
        return;
    char* log = (char*)kmalloc(4096, ALLOC_KERNEL);
    static unsigned char buf[1024];
    dev_file f(6);
    unsigned long pos = ktest_log_end(), start = jiffies;
    KEXPECT_EQ(f.read((kBusySector - kHda6) * 512, buf, 1024), -EIO);
    unsigned long took = jiffies - start;
    ktest_log_since(pos, log, 4096);
    int timeouts = 0;
    for (const char* p = log; (p = strstr(p, "hda: irq timeout: status=0x80 { Busy }\n")); p++)
        timeouts++;
    KEXPECT_EQ(timeouts, 3);
    KEXPECT_TRUE(took >= 3 * WAIT_CMD && took < 4 * WAIT_CMD + 2 * WAIT_WORSTCASE);
    KEXPECT_TRUE(strstr(log, "end_request: I/O error, dev ide0(3,6) (hda)"));
    // The drive works again after its reset.
    KEXPECT_EQ(f.read((kBusySector - kHda6 + 2) * 512, buf, 1024), 1024);
    KEXPECT_TRUE(holds_pattern(buf, (kBusySector + 2) * 512, 1024));
    kfree(log);
}

// Reading 1 MB of hda1 through its node, from a cold cache (the emulated
// transfer included: emulated cycles, idle ones too) and again from the
// cache.
KTEST(ide_speed_sequential_read)
{
    if (!have_disk())
        return;
    constexpr size_t CHUNK = 65536;
    char* buf = (char*)kmalloc(CHUNK, ALLOC_KERNEL);
    dev_file f(1);
    __invalidate_buffers(hd(1), 0);
    auto read_all = [&] {
        unsigned long c0 = read_c0_count();
        for (loff_t pos = 0; pos < 1024 * 1024; pos += CHUNK)
            KEXPECT_EQ(f.read(pos, buf, CHUNK), (ssize_t)CHUNK);
        return (read_c0_count() - c0) * 2;
    };
    unsigned int irqs = disk_interrupts();
    unsigned long cold = read_all();
    irqs = disk_interrupts() - irqs;
    unsigned long warm = read_all();
    printk("speed: 1 MB from the IDE disk through /dev/hda1: cold %lu cycles (%lu.%02lu per byte, %u interrupts), "
           "warm %lu (%lu.%02lu per byte)\n",
           cold, cold >> 20, ((cold * 100) >> 20) % 100, irqs, warm, warm >> 20, ((warm * 100) >> 20) % 100);
    KEXPECT_TRUE(warm < cold);
    kfree(buf);
}

// The drive and block ioctls through the node: sizes, geometry, read-ahead
// bounds, adding and deleting a partition, the elevator's parameters.
KTEST(ide_block_ioctls)
{
    if (!have_disk())
        return;
    kernel_addr_limit_scope kernel_memory;
    dev_file whole(0), five(5);
    auto ioctl = [](dev_file& f, unsigned int cmd, unsigned long arg) {
        return blkdev_ioctl(f.d->d_inode, &f.f, cmd, arg);
    };
    unsigned long size = 0;
    KEXPECT_EQ(ioctl(five, 0x20001260, (unsigned long)&size), 0);
    KEXPECT_EQ(size, 6000ul);
    struct {
        unsigned char heads, sectors;
        unsigned short cylinders;
        unsigned long start;
    } geo = {};
    KEXPECT_EQ(ioctl(five, 0x301, (unsigned long)&geo), 0);
    KEXPECT_EQ(geo.heads, 16);
    KEXPECT_EQ(geo.sectors, 63);
    KEXPECT_EQ(geo.cylinders, 16);
    KEXPECT_EQ(geo.start, kHda5);
    KEXPECT_EQ(ioctl(whole, 0x20001262, 256), -EINVAL);
    KEXPECT_EQ(ioctl(whole, 0x20001262, 255), 0);
    long ra = 0;
    KEXPECT_EQ(ioctl(whole, 0x20001263, (unsigned long)&ra), 0);
    KEXPECT_EQ(ra, 255);
    KEXPECT_EQ(ioctl(whole, 0x20001262, 8), 0);
    int sect = 0;
    KEXPECT_EQ(ioctl(whole, 0x20001268, (unsigned long)&sect), 0);
    KEXPECT_EQ(sect, 512);

    struct {
        long long start, length;
        int pno;
        char devname[64], volname[64];
    } part = {};
    struct {
        int op, flags, datalen;
        void* data;
    } pg = {1, 0, (int)sizeof part, &part};
    hd_struct* table = HWIF(get_info_ptr(hd(0)))->gd->part;
    part.pno = 8;
    part.start = 1 * 512;
    part.length = 62 * 512; // sectors 1..62, up to hda1
    KEXPECT_EQ(ioctl(five, 0x20001269, (unsigned long)&pg), -EINVAL);
    part.length = 63 * 512; // one sector into hda1
    KEXPECT_EQ(ioctl(whole, 0x20001269, (unsigned long)&pg), -EBUSY);
    part.length = 62 * 512;
    KEXPECT_EQ(ioctl(whole, 0x20001269, (unsigned long)&pg), 0);
    KEXPECT_EQ(table[8].start_sect, 1ul);
    KEXPECT_EQ(table[8].nr_sects, 62ul);
    KEXPECT_EQ(blk_size[3][8], 31);
    KEXPECT_EQ(ioctl(whole, 0x20001269, (unsigned long)&pg), -EBUSY);
    pg.op = 2;
    KEXPECT_EQ(ioctl(whole, 0x20001269, (unsigned long)&pg), 0);
    KEXPECT_EQ(table[8].nr_sects, 0ul);
    KEXPECT_EQ(ioctl(whole, 0x20001269, (unsigned long)&pg), -ENXIO);
    pg.datalen = 151;
    KEXPECT_EQ(ioctl(whole, 0x20001269, (unsigned long)&pg), -EINVAL);

    // Settings by their ioctls: multiple count up to the drive's 16, nowerr,
    // io_32bit's bounds; writes only on the whole disk.
    ide_drive* drive = get_info_ptr(hd(0));
    long v = -1;
    KEXPECT_EQ(ioctl(whole, 0x321, 8), 0);
    KEXPECT_EQ(drive->multcount, 8);
    KEXPECT_EQ(ioctl(five, 0x304, (unsigned long)&v), 0);
    KEXPECT_EQ(v, 8);
    KEXPECT_EQ(ioctl(whole, 0x321, 32), -EINVAL);
    KEXPECT_EQ(ioctl(five, 0x321, 0), -EINVAL);
    KEXPECT_EQ(ioctl(whole, 0x321, 0), 0);
    KEXPECT_EQ(drive->multcount, 0);
    KEXPECT_EQ(ioctl(whole, 0x325, 1), 0);
    KEXPECT_EQ(drive->bad_write_status, 0x81);
    KEXPECT_EQ(ioctl(whole, 0x325, 0), 0);
    KEXPECT_EQ(drive->bad_write_status, 0xA1);
    KEXPECT_EQ(ioctl(whole, 0x324, 4), -EINVAL);
    KEXPECT_TRUE(ide_setting_by_name(drive, "max_kb_per_request") && ide_setting_by_name(drive, "io_32bit"));
    KEXPECT_STREQ(drive->settings->name, "bios_cyl"); // sorted by name

    int elv[4] = {};
    KEXPECT_EQ(ioctl(five, 0x2000126A, (unsigned long)elv), 0);
    KEXPECT_EQ(elv[1], 128);
    KEXPECT_EQ(elv[2], 8192);
    KEXPECT_EQ(ioctl(five, 0x12345678, 0), -EIO); // the disk subdriver has none of its own
}

// The drive ioctls from a user program through /dev/hda nodes
// (userland/tests/ide_drive_ioctls.c).
KTEST(ide_drive_ioctls_from_user)
{
    if (!have_disk())
        return;
    unsigned long pos = ktest_log_end();
    KEXPECT_TRUE(install_programs());
    KEXPECT_TRUE(ktest_run_program("ide_drive_ioctls", nullptr, 60 * HZ));
    char* log = (char*)kmalloc(4096, ALLOC_KERNEL);
    ktest_log_since(pos, log, 4096);
    KEXPECT_TRUE(strstr(log, "ide0: Speed warnings UDMA 3/4 is not functional.\n"));
    KEXPECT_TRUE(strstr(log, "hda: drive_cmd: status=0x51 { DriveReady SeekComplete Error }\n"));
    kfree(log);
}

// With nothing open the interface goes and comes back: its drive, major,
// disk tables and partitions, and the data through the node again; while
// the disk is open neither removal nor a new registration of its port
// does anything. A subdriver is replaced by its exact name only.
KTEST(ide_interface_registration)
{
    if (!have_disk())
        return;
    ide_drive* drive = get_info_ptr(hd(0));
    {
        dev_file open_disk(0);
        ide_unregister(0);
        KEXPECT_TRUE(get_info_ptr(hd(0)) == drive && ide_hwifs[0].present);
        ide_hw_regs hw;
        memset(&hw, 0, sizeof hw);
        hw.ports[IDE_DATA_OFFSET] = 0x1F0;
        KEXPECT_EQ(ide_register_hw(&hw, nullptr), -1);
        KEXPECT_EQ(ide_replace_subdriver(drive, "ide-disk"), 1);
    }
    KEXPECT_EQ(ide_replace_subdriver(drive, "ide-disk"), 0);
    KEXPECT_TRUE(drive->driver && !strcmp(drive->driver->name, "ide-disk"));
    KEXPECT_EQ(ide_replace_subdriver(drive, "ide-disk\n"), 1);
    KEXPECT_TRUE(drive->driver && !strcmp(drive->driver->name, "ide-disk"));

    unsigned long pos = ktest_log_end();
    ide_unregister(0);
    KEXPECT_TRUE(!ide_hwifs[0].present && !get_info_ptr(hd(0)));
    KEXPECT_TRUE(!blk_size[3] && !blksize_size[3] && !ide_hwifs[0].gd);
    for (gendisk* g = gendisk_head; g; g = g->next)
        KEXPECT_TRUE(g->major != 3);
    {
        dev_file gone(1);
        KEXPECT_TRUE(gone.error != 0);
    }
    KEXPECT_EQ(ide_register(0x1F0, 0x3F6, 54), 0);
    char* log = (char*)kmalloc(4096, ALLOC_KERNEL);
    ktest_log_since(pos, log, 4096);
    KEXPECT_TRUE(strstr(log, "hda: TAMRO EMULATED DISK, ATA DISK drive\n"));
    KEXPECT_TRUE(strstr(log, "ide0 at 0x1f0-0x1f7,0x3f6 on irq 54\n"));
    KEXPECT_TRUE(strstr(log, " hda: hda1 hda2 < hda5 hda6 >\n"));
    kfree(log);
    drive = get_info_ptr(hd(0));
    KEXPECT_TRUE(drive && drive->driver && ide_hwifs[0].present);
    if (!drive)
        return;
    KEXPECT_EQ(HWIF(drive)->gd->part[5].start_sect, kHda5);
    static unsigned char buf[4096];
    {
        dev_file five(5);
        KEXPECT_EQ(five.error, 0);
        __invalidate_buffers(hd(5), 0);
        KEXPECT_EQ(five.read(kWritten, buf, sizeof buf), (ssize_t)sizeof buf);
        KEXPECT_TRUE(holds_pattern(buf, kHda5 * 512 + kWritten, sizeof buf));
        KEXPECT_EQ(blk_size[3][6], (int)((kSectors - kHda6) / 2));
        KEXPECT_EQ(ide_unregister_subdriver(drive), 1); // hda5 is open
    }
    // A drive left without its subdriver gets one again at its next open.
    KEXPECT_EQ(ide_unregister_subdriver(drive), 0);
    KEXPECT_TRUE(!drive->driver);
    {
        dev_file again(5);
        KEXPECT_EQ(again.error, 0);
        KEXPECT_TRUE(drive->driver == &idedisk_driver);
        KEXPECT_EQ(again.read(kWritten, buf, 512), 512);
    }

    // A transfer speed set straight on the idle drive, and what it says.
    KEXPECT_EQ(ide_config_drive_speed(drive, 0x21), 0); // MW DMA 1
    KEXPECT_EQ(drive->identify[63], 0x0207);
    static unsigned char args[4 + 512];
    KEXPECT_EQ(ide_wait_cmd(drive, WIN_IDENTIFY, 0, 0, 1, args), 0);
    KEXPECT_EQ(args[4 + 2 * 63] | args[5 + 2 * 63] << 8, 0x0207);
    KEXPECT_EQ(ide_config_drive_speed(drive, 0x45), 1); // no UDMA: refused and reported
    KEXPECT_EQ(drive->identify[63], 0x0207);
    KEXPECT_EQ(ide_config_drive_speed(drive, 0x01), 0);
    KEXPECT_EQ(ide_wait_cmd(drive, WIN_IDENTIFY, 0, 0, 1, nullptr), -EINVAL); // no room for the data
}
