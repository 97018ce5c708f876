// The block-device operations every IDE major shares, the drive ioctls,
// re-reading a disk's partitions, and binding subdrivers to drives.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/fs.h>
#include <tamro/ide.h>
#include <tamro/ide_proc.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>

// Connects the block layer to the IDE drives and their subdrivers. Opens, closes and ioctls find
// the drive by device number, handle what is common and pass the rest to drive->driver.
// ide_register_subdriver fills that pointer and replaces missing operations with the defaults
// defined first, so callers need not test each one. open_count and busy guard the drive: a
// subdriver can be bound or removed only when both are zero, and ide_revalidate_disk holds busy
// while it rebuilds the partition table, which makes new opens wait.
extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);

namespace {

int default_cleanup(ide_drive* drive)
{
    return ide_unregister_subdriver(drive);
}

int default_end_request(int uptodate, ide_hwgroup* group)
{
    ide_end_request(uptodate, group);
    return 0;
}

int default_ioctl(ide_drive*, inode*, filp*, unsigned int, unsigned long)
{
    return -EIO;
}

// ide_dev_open counts the open before calling the driver and does not undo it on failure, so an
// open that refuses must lower the count itself.
int default_open(inode*, filp*, ide_drive* drive)
{
    drive->open_count--;
    return -EIO;
}

void default_release(inode*, filp*, ide_drive*) {}

int default_media_change(ide_drive*)
{
    return 1;
}

void default_pre_reset(ide_drive*) {}

// No size is known here, so the largest 31-bit sector count is reported.
unsigned long default_capacity(ide_drive*)
{
    return 0x7fffffff;
}

ide_startstop_t default_special(ide_drive* drive)
{
    drive->special = 0;
    return ide_stopped;
}

// Driver modules first get the chance to claim a drive without a subdriver. The caller then waits
// out a running revalidation, and only after that is the open counted and the driver called.
int ide_dev_open(inode* ino, filp* file)
{
    ide_drive* drive = get_info_ptr(ino->i_rdev);
    if (!drive)
        return -ENXIO;
    if (!drive->driver)
        ide_run_driver_modules(); // a subdriver may take it now
    // Tested again after each wake-up, because another task may have set busy before this one ran.
    while (drive->busy)
        sleep_on(&drive->open_wait);
    drive->open_count++;
    if (drive->driver)
        return drive->driver->open(ino, file, drive);
    printk("%s: driver not present\n", drive->name);
    drive->open_count--;
    return -ENXIO;
}

// The count drops before the driver is called, so idedisk_release sees 0 on the last close.
int ide_dev_release(inode* ino, filp* file)
{
    if (ide_drive* drive = get_info_ptr(ino->i_rdev)) {
        drive->open_count--;
        if (drive->driver)
            drive->driver->release(ino, file, drive);
    }
    return 0;
}

int ide_dev_media_change(kdev_t dev)
{
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return -ENODEV;
    return drive->driver ? drive->driver->media_change(drive) : 0;
}

} // namespace

int ide_revalidate_disk(kdev_t dev)
{
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return -ENODEV;
    // Testing and setting busy must be one step, so interrupts are off. One open is allowed
    // because the ioctl caller holds the device open itself; a second user gives -EBUSY.
    unsigned long flags = local_irq_save();
    if (drive->busy || drive->open_count > 1) {
        local_irq_restore(flags);
        return -EBUSY;
    }
    drive->busy = 1;
    local_irq_restore(flags);
    ide_hwif* hwif = HWIF(drive);
    unsigned int unit = DRIVE_UNIT(drive);
    // Counts down so that the whole-disk entry, p = 0, is handled last. For each entry in use,
    // dirty data is written out before inodes and buffers are dropped; the other order could lose
    // changes.
    for (int p = (1 << PARTN_BITS) - 1; p >= 0; p--) {
        unsigned int minor = (unit << PARTN_BITS) + p;
        kdev_t devp = MKDEV(hwif->major, minor);
        if (hwif->gd->part[minor].nr_sects > 0) {
            super_block* sb = get_super(devp);
            (void)fsync_dev(devp);
            if (sb)
                (void)invalidate_inodes(sb);
            __invalidate_buffers(devp, 0);
            (void)set_blocksize(devp, 1024);
        }
        // Cleared before the new table is read, so a partition that no longer exists does not keep
        // its old place and size.
        hwif->gd->part[minor].start_sect = 0;
        hwif->gd->part[minor].nr_sects = 0;
    }
    // Only disks and floppies are read for partitions; other media get the single whole-disk
    // entry.
    grok_partitions(hwif->gd, (int)unit,
                    (drive->media == ide_disk || drive->media == ide_floppy) ? 1 << PARTN_BITS : 1,
                    (long)current_capacity(drive));
    drive->busy = 0;
    // busy must be 0 before the wake-up, or the waiters in ide_dev_open would go back to sleep.
    wake_up(&drive->open_wait);
    return 0;
}

namespace {

// User programs depend on this layout, so its size is asserted. Cylinders have 16 bits and larger
// counts are cut: 70000 is reported as 4464.
struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};
static_assert(sizeof(hd_geometry) == 8);

// The wider cylinder field holds counts hd_geometry cannot. It starts at offset 4, after two
// padding bytes.
struct hd_big_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned int cylinders;
    unsigned long start;
};
static_assert(sizeof(hd_big_geometry) == 12 && offsetof(hd_big_geometry, cylinders) == 4);

// The drive-command ioctl: {command, sector count, feature, data sectors}
// and the data sectors after them, written back with status, error and
// sector count in the first three bytes.
int drive_cmd_ioctl(ide_drive* drive, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!arg) {
        request rq;
        ide_init_drive_cmd(&rq);
        return ide_do_drive_cmd(drive, &rq, 0);
    }
    unsigned char args[4];
    if (copy_from_user(args, (void*)arg, 4))
        return -EFAULT;
    // Without data sectors the four bytes on the stack serve as the block, so nothing is
    // allocated, and the end of the function frees only a block that is not args.
    unsigned char* block = args;
    // The sector count is one byte, which limits the block to 4 + 512 * 255 = 130564 bytes.
    size_t size = 4 + 512 * (size_t)args[3];
    if (args[3]) {
        block = (unsigned char*)kmalloc(size, ALLOC_KERNEL);
        if (!block)
            return -ENOMEM;
        memcpy(block, args, 4);
    }
    int err = 0;
    if (!ide_ata66_check(drive, args[0], args[1], args[2])) {
        // The block may be args itself: the answer overwrites the request.
        unsigned char req[4] = {args[0], args[1], args[2], args[3]};
        err = ide_wait_cmd(drive, req[0], req[1], req[2], req[3], block);
        // After a change of DMA mode the kept identify words no longer match the drive, so they
        // are read again, but only if the command succeeded.
        if (!err && set_transfer(drive, req[0], req[1], req[2]))
            ide_driveid_update(drive);
    }
    if (copy_to_user((void*)arg, block, size))
        err = -EFAULT;
    if (block != args)
        kfree(block);
    return err;
}

int ide_dev_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    if (!ino || !ino->i_rdev)
        return -EINVAL;
    kdev_t dev = ino->i_rdev;
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return -ENODEV;
    unsigned int minor = MINOR(dev);
    // Settings are looked up before the switch, so a number registered by a subdriver, such as
    // 0x304 for multcount, is answered here.
    if (ide_setting* setting = ide_setting_by_ioctl(drive, (int)cmd)) {
        if ((int)cmd == setting->read_ioctl) {
            int v = ide_setting_read(drive, setting);
            if (v < 0)
                return v;
            return put_user((long)v, (long*)arg) ? -EFAULT : 0;
        }
        // A setting belongs to the whole drive, so it can be changed only through the minor whose
        // partition bits are zero. Reading works through a partition as well.
        if (minor & ((1 << PARTN_BITS) - 1))
            return -EINVAL;
        return ide_setting_write(drive, setting, (int)arg);
    }
    switch (cmd) {
    case 0x301: { // geometry
        if (!arg || (drive->media != ide_disk && drive->media != ide_floppy))
            return -EINVAL;
        hd_geometry g = {drive->bios_head, drive->bios_sect, (unsigned short)drive->bios_cyl,
                         HWIF(drive)->gd->part[minor].start_sect};
        return copy_to_user((void*)arg, &g, sizeof g) ? -EFAULT : 0;
    }
    case 0x330:   // big geometry
    case 0x331: { // the drive's own
        if (!arg || (drive->media != ide_disk && drive->media != ide_floppy))
            return -EINVAL;
        hd_big_geometry g;
        // Clears the padding too, since the whole structure is copied to the user.
        memset(&g, 0, sizeof g);
        bool raw = cmd == 0x331;
        g.heads = raw ? drive->heads : drive->bios_head;
        g.sectors = raw ? drive->sectors : drive->bios_sect;
        g.cylinders = raw ? drive->cyls : drive->bios_cyl;
        g.start = HWIF(drive)->gd->part[minor].start_sect;
        return copy_to_user((void*)arg, &g, sizeof g) ? -EFAULT : 0;
    }
    case 0x30C: { // nice flags
        // One bit per flag: overlap and nice1 alone give 1 + 8 = 9, which are also the two bits
        // that 0x329 accepts.
        unsigned long v = drive->overlap | drive->packet_overlap << 1 | drive->nice0 << 2 | drive->nice1 << 3 |
                          drive->nice2 << 4;
        return put_user(v, (unsigned long*)arg) ? -EFAULT : 0;
    }
    case 0x329: // set nice flags
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!drive->driver || (arg & ~0x9UL))
            return -EPERM;
        drive->overlap = arg & 1;
        // The flag was set just above and is withdrawn if the subdriver cannot overlap, so a
        // refused call leaves it off whatever it was before.
        if (drive->overlap && !drive->driver->supports_dsc_overlap) {
            drive->overlap = 0;
            return -EPERM;
        }
        drive->nice1 = (arg >> 3) & 1;
        return 0;
    case 0x31F:
        return drive_cmd_ioctl(drive, arg);
    case 0x328: { // register an interface {data port, control port, irq}
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int v[3];
        if (copy_from_user(v, (void*)arg, sizeof v))
            return -EFAULT;
        return ide_register(v[0], v[1], v[2]) == -1 ? -EIO : 0;
    }
    case 0x32A: // unregister interface arg
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        ide_unregister((unsigned int)arg);
        return 0;
    case 0x307:
    case 0x30D: { // identify block
        if (minor & ((1 << PARTN_BITS) - 1))
            return -EINVAL;
        if (!drive->identify)
            return -ENOMSG;
        // The shorter form returns the first 71 words of the block, the longer one all 256.
        return copy_to_user((void*)arg, drive->identify, cmd == 0x307 ? 142 : 512) ? -EFAULT : 0;
    }
    case 0x2000125F: // re-read partitions
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        return ide_revalidate_disk(dev);
    case 0x20001260: { // size in sectors
        // The minor selects the entry, so a partition reports its own size and the whole-disk
        // minor that of the disk.
        unsigned long n = HWIF(drive)->gd->part[minor].nr_sects;
        return copy_to_user((void*)arg, &n, sizeof n) ? -EFAULT : 0;
    }
    case 0x2000125D:
    case 0x2000125E:
    case 0x20001261:
    case 0x20001262:
    case 0x20001263:
    case 0x20001268:
    case 0x20001269:
    case 0x2000126A:
    case 0x2000126B:
        return blk_ioctl(dev, cmd, arg);
    default:
        // Numbers not handled above go to the subdriver; one without its own ioctl answers -EIO
        // through default_ioctl.
        if (drive->driver)
            return drive->driver->ioctl(drive, ino, file, cmd, arg);
        return -EPERM;
    }
}

} // namespace

extern "C" {

block_device_operations ide_fops = {
    ide_dev_open, ide_dev_release, ide_dev_ioctl, ide_dev_media_change, ide_revalidate_disk,
};

// The n-th present drive of that media without a subdriver whose request
// names this subdriver or nothing.
ide_drive* ide_scan_devices(unsigned char media, const char* name, ide_driver* driver, int n)
{
    for (int h = 0; h < MAX_HWIFS; h++) {
        ide_hwif* hwif = &ide_hwifs[h];
        for (int unit = 0; unit < MAX_DRIVES; unit++) {
            ide_drive* drive = &hwif->drives[unit];
            // The ten bytes of driver_request are copied so that a terminator can follow them even
            // when all are used. An empty request accepts any subdriver name.
            char req[11];
            memcpy(req, drive->driver_request, 10);
            req[10] = 0;
            // The driver argument is compared as given, so null finds unclaimed drives. n is
            // tested last and therefore counts down only on full matches: n = 1 skips the first
            // match and returns the second.
            if (drive->present && drive->media == media && drive->driver == driver &&
                (!req[0] || strstr(name, req)) && !n--)
                return drive;
        }
    }
    return nullptr;
}

// Returns 1 and changes nothing if the version is not 1 or the drive is absent, already claimed,
// busy or open. Interrupts stay off from these tests until the driver is in place, so the state
// cannot change on this CPU in between.
int ide_register_subdriver(ide_drive* drive, ide_driver* driver, int version)
{
    unsigned long flags = local_irq_save();
    if (version != 1 || !drive->present || drive->driver || drive->busy || drive->open_count) {
        local_irq_restore(flags);
        return 1;
    }
    drive->driver = driver;
    // The defaults are written into the driver's own table, which its drives share, so later
    // registrations find the entries already filled.
    if (!driver->cleanup) driver->cleanup = default_cleanup;
    if (!driver->end_request) driver->end_request = default_end_request;
    if (!driver->ioctl) driver->ioctl = default_ioctl;
    if (!driver->open) driver->open = default_open;
    if (!driver->release) driver->release = default_release;
    if (!driver->media_change) driver->media_change = default_media_change;
    if (!driver->pre_reset) driver->pre_reset = default_pre_reset;
    if (!driver->capacity) driver->capacity = default_capacity;
    if (!driver->special) driver->special = default_special;
    local_irq_restore(flags);
    ide_add_subdriver_proc_entries(drive);
    if (drive->autotune != 2) {
        // No interface here has a DMA hook; the drive is alone in its group.
        drive->overlap = 0;
        drive->nice1 = 1;
    }
    drive->revalidate = 1;
    return 0;
}

// Returns 1 without changes while the drive or its driver is in use. The /proc entries are removed
// while drive->driver is still set, and only then is the pointer cleared, which makes the drive
// available to ide_scan_devices again.
int ide_unregister_subdriver(ide_drive* drive)
{
    unsigned long flags = local_irq_save();
    if (drive->busy || drive->open_count || (drive->driver && drive->driver->busy)) {
        local_irq_restore(flags);
        return 1;
    }
    if (drive->driver)
        ide_remove_subdriver_proc_entries(drive);
    ide_remove_auto_settings(drive);
    drive->driver = nullptr;
    local_irq_restore(flags);
    return 0;
}

// A module already on the list is refused with 1, because linking it a second time would turn the
// list into a ring and this search would not end.
int ide_register_module(ide_module* module)
{
    for (ide_module* m = ide_modules; m; m = m->next)
        if (m == module)
            return 1;
    module->next = ide_modules;
    ide_modules = module;
    ide_revalidate_marked();
    return 0;
}

} // extern "C"
