// The disk subdriver: geometry and capacity from the identify block, LBA or
// CHS addressing, the task file of each request, and programmed I/O one
// sector per interrupt or, in multiple mode, several.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/ide.h>
#include <tamro/ide_proc.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

// Drives an ATA disk by programmed I/O. idedisk_init claims the drives, settles their geometry and
// capacity, and offers the entry points in idedisk_driver to the common IDE code. do_rw_disk loads
// the registers and issues a command; read_intr, write_intr or multwrite_intr then moves the data
// and re-arms itself until the request is done. Settings the drive must be told about wait as bits
// in drive->special, which idedisk_special turns into one command at a time. drive->multcount
// selects single or multiple transfers, so a wanted count is copied into it when the drive has
// accepted it.
extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);

namespace {

// wcount counts 32-bit words, so the loop covers twice as many 16-bit halves: a sector has wcount
// 128 and takes 256 swaps. A second call restores the buffer, which output_data relies on.
inline void idedisk_swap_data(void* buffer, unsigned long wcount)
{
    u16* p = (u16*)buffer;
    for (unsigned long i = 0; i < wcount * 2; i++)
        p[i] = (u16)((p[i] >> 8) | (p[i] << 8));
}

inline void input_data(ide_drive* drive, void* buffer, unsigned int wcount)
{
    ide_input_data(drive, buffer, wcount);
    if (drive->bswap)
        idedisk_swap_data(buffer, wcount);
}

inline void output_data(ide_drive* drive, void* buffer, unsigned int wcount)
{
    if (drive->bswap) {
        // The data is swapped in place, sent, and swapped back, so the caller's buffer ends up as
        // it was.
        idedisk_swap_data(buffer, wcount);
        ide_output_data(drive, buffer, wcount);
        idedisk_swap_data(buffer, wcount);
    } else {
        ide_output_data(drive, buffer, wcount);
    }
}

// Runs once per block of data the drive offers. In single mode that is one sector; in multiple
// mode it is up to multcount sectors, which may span several buffers. With multcount 8 and buffers
// of 2 sectors, one interrupt fills four buffers.
ide_startstop_t read_intr(ide_drive* drive)
{
    unsigned char stat = GET_STAT(drive);
    if (!OK_STAT(stat, DRQ_STAT, BAD_R_STAT)) {
        // With neither ERR nor DRQ set there is no reported error and nothing to transfer, so the
        // handler waits for another interrupt instead of failing the request.
        if (stat & (ERR_STAT | DRQ_STAT))
            return ide_error(drive, "read_intr", stat);
        ide_set_handler(drive, read_intr, WAIT_CMD, nullptr);
        return ide_started;
    }
    unsigned int msect = drive->multcount, nsect;
    request* rq;
    for (;;) {
        // ide_end_request may have run since the last pass, so the request is taken from the group
        // again.
        rq = HWGROUP(drive)->rq;
        if (msect) {
            nsect = (unsigned int)rq->current_nr_sectors;
            if (nsect > msect)
                nsect = msect;
            msect -= nsect;
        } else {
            nsect = 1;
        }
        input_data(drive, rq->buffer, nsect * 128);
        rq->sector += nsect;
        rq->buffer += nsect << 9;
        rq->errors = 0;
        // The remaining count is kept in a local because ide_end_request may complete the request,
        // and the test after it still needs the number.
        unsigned long left = rq->nr_sectors -= nsect;
        if ((long)(rq->current_nr_sectors -= nsect) <= 0)
            ide_end_request(1, HWGROUP(drive));
        if ((long)left <= 0)
            return ide_stopped;
        // msect is 0 in single mode and also when the current block is used up; both need a new
        // interrupt before more data can be read.
        if (!msect)
            break;
    }
    ide_set_handler(drive, read_intr, WAIT_CMD, nullptr);
    return ide_started;
}

// Runs after the drive has taken one sector. The counters still include that sector until its
// status has been checked, so an error leaves it in the request.
ide_startstop_t write_intr(ide_drive* drive)
{
    ide_hwgroup* group = HWGROUP(drive);
    request* rq = group->rq;
    unsigned char stat = GET_STAT(drive);
    if (OK_STAT(stat, DRIVE_READY, drive->bad_write_status)) {
        // Exactly one of the two may hold: with 1 sector left DRQ must be clear, with 5 left it
        // must be set. Other combinations leave the request untouched.
        if ((rq->nr_sectors == 1) ^ ((stat & DRQ_STAT) != 0)) {
            rq->sector++;
            rq->buffer += 512;
            rq->errors = 0;
            --rq->nr_sectors;
            if ((long)(--rq->current_nr_sectors) <= 0)
                ide_end_request(1, group);
            if (rq->nr_sectors) {
                output_data(drive, rq->buffer, 128);
                ide_set_handler(drive, write_intr, WAIT_CMD, nullptr);
                return ide_started;
            }
            return ide_stopped;
        }
        return ide_stopped;
    }
    printk("%s: write_intr error1: nr_sectors=%ld, stat=0x%02x\n", drive->name, (long)rq->nr_sectors, stat);
    return ide_error(drive, "write_intr", stat);
}

// Writes count sectors of the group's write copy; 1 when its buffer chain
// ran out early (the request failed).
int idedisk_multwrite(ide_drive* drive, unsigned int mcount)
{
    ide_hwgroup* group = HWGROUP(drive);
    // Progress is kept in the copy because data sent is not yet data written; multwrite_intr
    // completes the original once the drive has confirmed the whole of it.
    request* rq = &group->wrq;
    for (;;) {
        unsigned int nsect = (unsigned int)rq->current_nr_sectors;
        // One block may take several buffers, or part of one. With mcount 8, buffers of 2 sectors
        // are sent four at a time, while a 16-sector buffer is cut to 8 and continues at the next
        // interrupt.
        if (nsect > mcount)
            nsect = mcount;
        mcount -= nsect;
        output_data(drive, rq->buffer, nsect << 7);
        // The counts, buffer head and data pointer of the copy belong together, so interrupts on
        // this CPU stay off while they move.
        unsigned long flags = local_irq_save();
        if ((long)(rq->nr_sectors -= nsect) <= 0) {
            local_irq_restore(flags);
            return 0;
        }
        if ((rq->current_nr_sectors -= nsect) == 0) {
            // Sectors remain but this buffer is used up. If the chain ends here it contradicts
            // nr_sectors, and the request is failed.
            if ((rq->bh = rq->bh->b_reqnext) != nullptr) {
                rq->current_nr_sectors = rq->bh->b_size >> 9;
                rq->buffer = rq->bh->b_data;
            } else {
                local_irq_restore(flags);
                printk("%s: buffer list corrupted (%ld, %ld, %d)\n", drive->name, (long)rq->current_nr_sectors,
                       (long)rq->nr_sectors, nsect);
                ide_end_request(0, group);
                return 1;
            }
        } else {
            rq->buffer += nsect << 9;
        }
        local_irq_restore(flags);
        if (!mcount)
            return 0;
    }
}

// DRQ with sectors left in the copy asks for the next block. No DRQ with none left means the drive
// has taken everything, so the original request can be completed. Mixed answers stop without
// changing either.
ide_startstop_t multwrite_intr(ide_drive* drive)
{
    ide_hwgroup* group = HWGROUP(drive);
    request* rq = &group->wrq;
    unsigned char stat = GET_STAT(drive);
    if (OK_STAT(stat, DRIVE_READY, drive->bad_write_status)) {
        if (stat & DRQ_STAT) {
            if (rq->nr_sectors) {
                if (idedisk_multwrite(drive, drive->multcount))
                    return ide_stopped;
                ide_set_handler(drive, multwrite_intr, WAIT_CMD, nullptr);
                return ide_started;
            }
        } else if (!rq->nr_sectors) {
            rq = group->rq;
            // The total is read once, before ide_end_request starts changing the request, and each
            // buffer's size is subtracted before that buffer is ended. Eight sectors in 2-sector
            // buffers take four calls.
            for (long i = (long)rq->nr_sectors; i > 0;) {
                i -= (long)rq->current_nr_sectors;
                ide_end_request(1, group);
            }
            return ide_stopped;
        }
        return ide_stopped;
    }
    return ide_error(drive, "multwrite_intr", stat);
}

// The wanted count takes effect only if the drive accepted it. On refusal both counts become 0, so
// transfers fall back to single-sector commands, and bit 0x02 asks idedisk_special for a
// recalibrate.
ide_startstop_t set_multmode_intr(ide_drive* drive)
{
    unsigned char stat = GET_STAT(drive);
    if (OK_STAT(stat, READY_STAT, BAD_STAT)) {
        drive->multcount = drive->multcount_req;
    } else {
        drive->multcount_req = drive->multcount = 0;
        drive->special |= 0x02;
        (void)ide_dump_status(drive, "set_multmode", stat);
    }
    return ide_stopped;
}

ide_startstop_t set_geometry_intr(ide_drive* drive)
{
    unsigned char stat = GET_STAT(drive);
    if (OK_STAT(stat, READY_STAT, BAD_STAT))
        return ide_stopped;
    if (stat & (ERR_STAT | DRQ_STAT))
        return ide_error(drive, "set_geometry_intr", stat);
    ide_set_handler(drive, set_geometry_intr, WAIT_CMD, nullptr);
    return ide_started;
}

ide_startstop_t recal_intr(ide_drive* drive)
{
    unsigned char stat = GET_STAT(drive);
    if (!OK_STAT(stat, READY_STAT, BAD_STAT))
        return ide_error(drive, "recal_intr", stat);
    return ide_stopped;
}

// The registers must be complete before the command byte, because that write starts the drive. A
// read then waits for its first interrupt, while a write sends its first block from here.
ide_startstop_t do_rw_disk(ide_drive* drive, request* rq, unsigned long block)
{
    ide_hwif* hwif = HWIF(drive);
    if (IDE_PORT(drive, IDE_CONTROL_OFFSET))
        OUT_BYTE(drive->control, IDE_PORT(drive, IDE_CONTROL_OFFSET));
    // The register has eight bits, so 256 sectors are written as 0, which ATA drives take as 256.
    OUT_BYTE((unsigned char)rq->nr_sectors, IDE_PORT(drive, IDE_NSECTOR_OFFSET));
    ide_taskfile_addr a = ide_block_address(block, drive->select, drive->heads, drive->sectors);
    OUT_BYTE(a.sect, IDE_PORT(drive, IDE_SECTOR_OFFSET));
    OUT_BYTE(a.lcyl, IDE_PORT(drive, IDE_LCYL_OFFSET));
    OUT_BYTE(a.hcyl, IDE_PORT(drive, IDE_HCYL_OFFSET));
    OUT_BYTE(a.select, IDE_PORT(drive, IDE_SELECT_OFFSET));
    if (rq->cmd == READ) {
        // Armed before the command goes out, since the interrupt may follow it at once.
        ide_set_handler(drive, read_intr, WAIT_CMD, nullptr);
        OUT_BYTE(drive->multcount ? WIN_MULTREAD : WIN_READ, IDE_PORT(drive, IDE_STATUS_OFFSET));
        return ide_started;
    }
    if (rq->cmd == WRITE) {
        ide_startstop_t startstop;
        OUT_BYTE(drive->multcount ? WIN_MULTWRITE : WIN_WRITE, IDE_PORT(drive, IDE_STATUS_OFFSET));
        // The first block of a write is asked for by DRQ, so the status is polled here. On failure
        // ide_wait_stat has filled in startstop.
        if (ide_wait_stat(&startstop, drive, DRQ_STAT, drive->bad_write_status, WAIT_READY + 2)) {
            printk("<3>%s: no DRQ after issuing %s\n", drive->name, drive->multcount ? "MULTWRITE" : "WRITE");
            return startstop;
        }
        if (!drive->unmaskirq)
            local_irq_disable();
        if (drive->multcount) {
            ide_hwgroup* group = HWGROUP(drive);
            group->wrq = *rq;
            // The handler is armed before the data goes out, as the interrupt may follow the last
            // word directly. If idedisk_multwrite fails it has already ended the request, so
            // handler and timer are removed again; left in place, they would act on a finished
            // request.
            ide_set_handler(drive, multwrite_intr, WAIT_CMD, nullptr);
            if (idedisk_multwrite(drive, drive->multcount)) {
                unsigned long flags = local_irq_save();
                group->handler = nullptr;
                del_timer(&group->timer);
                local_irq_restore(flags);
                return ide_stopped;
            }
        } else {
            ide_set_handler(drive, write_intr, WAIT_CMD, nullptr);
            output_data(drive, rq->buffer, 128);
        }
        return ide_started;
    }
    printk("<3>%s: bad command: %d\n", drive->name, rq->cmd);
    ide_end_request(0, HWGROUP(drive));
    (void)hwif;
    return ide_stopped;
}

// ide_dev_open has already counted this open, so a count of 1 means the first user. A drive that
// refuses the lock command loses door_lock and is not asked again, here or on release.
int idedisk_open(inode* ino, filp* file, ide_drive* drive)
{
    if (drive->removable && drive->open_count == 1) {
        (void)check_disk_change(ino->i_rdev);
        if (drive->door_lock && ide_wait_cmd(drive, WIN_DOORLOCK, 0, 0, 0, nullptr))
            drive->door_lock = 0;
    }
    return 0;
}

// ide_dev_release has already lowered the count, so 0 means the last user is gone. Cached buffers
// are dropped before the door is unlocked and the medium can be swapped.
void idedisk_release(inode* ino, filp* file, ide_drive* drive)
{
    if (drive->removable && !drive->open_count) {
        __invalidate_buffers(ino->i_rdev, 0);
        if (drive->door_lock && ide_wait_cmd(drive, WIN_DOORUNLOCK, 0, 0, 0, nullptr))
            drive->door_lock = 0;
    }
}

int idedisk_media_change(ide_drive* drive)
{
    return drive->removable;
}

// The sectors hidden by a disk manager are not counted: with an offset of 63, a drive of 1000000
// sectors reports 999937.
unsigned long idedisk_capacity(ide_drive* drive)
{
    return drive->capacity - drive->sector_offset;
}

// Handles one bit per call, in the order geometry, recalibrate, multiple mode; the others wait for
// a later call. A bit is cleared before its command is issued, so one set by the completion
// handler is not lost.
ide_startstop_t idedisk_special(ide_drive* drive)
{
    unsigned char s = drive->special;
    if (s & 0x01) {
        drive->special &= (unsigned char)~0x01;
        OUT_BYTE(drive->sectors, IDE_PORT(drive, IDE_SECTOR_OFFSET));
        OUT_BYTE((unsigned char)drive->cyls, IDE_PORT(drive, IDE_LCYL_OFFSET));
        OUT_BYTE((unsigned char)(drive->cyls >> 8), IDE_PORT(drive, IDE_HCYL_OFFSET));
        // The drive expects the highest head number, so 16 heads are sent as 15. The mask clears
        // the LBA bit, as this command describes a CHS geometry.
        OUT_BYTE((unsigned char)(((drive->heads - 1) | drive->select) & 0xBF), IDE_PORT(drive, IDE_SELECT_OFFSET));
        ide_cmd(drive, WIN_SPECIFY, drive->sectors, set_geometry_intr);
    } else if (s & 0x02) {
        drive->special &= (unsigned char)~0x02;
        ide_cmd(drive, WIN_RESTORE, drive->sectors, recal_intr);
    } else if (s & 0x04) {
        drive->special &= (unsigned char)~0x04;
        // The low byte of identify word 47 is the drive's largest block: a wish for 32 on a drive
        // that manages 16 becomes 16.
        if (drive->identify && drive->multcount_req > (drive->identify[47] & 0xFF))
            drive->multcount_req = (unsigned char)(drive->identify[47] & 0xFF);
        ide_cmd(drive, WIN_SETMULT, drive->multcount_req, set_multmode_intr);
    } else if (s) {
        printk("<3>%s: bad special flag: 0x%02x\n", drive->name, s);
        drive->special = 0;
        return ide_stopped;
    }
    return ide_started;
}

// Asks for geometry and recalibration again after the reset and returns to single-sector
// transfers. The wanted multiple count survives only with keepsettings or DMA in use; if it is
// nonzero, bit 0x04 has it set anew.
void idedisk_pre_reset(ide_drive* drive)
{
    drive->special = 0;
    drive->multcount = 0;
    drive->special = 0x03;
    if (!drive->keepsettings && !drive->using_dma)
        drive->multcount_req = 0;
    if (drive->multcount_req != drive->multcount)
        drive->special |= 0x04;
}

// Starts from the CHS product, for example 1024 * 16 * 63 = 1032192 sectors. If the drive offers
// LBA and its count is plausible, words 60 (low) and 61 (high) replace that, bit 0x40 switches
// addressing to LBA, and cyls is recomputed to match.
void idedisk_init_capacity(ide_drive* drive)
{
    u16* id = drive->identify;
    drive->select &= (unsigned char)~0x40;
    unsigned long capacity = (unsigned long)drive->cyls * drive->heads * drive->sectors;
    if (id && (id[49] & 0x0200) && idedisk_lba_ok(id)) {
        capacity = id[60] | (unsigned long)id[61] << 16;
        drive->select |= 0x40;
        drive->cyls = (unsigned int)(capacity / (drive->heads * drive->sectors));
    }
    drive->capacity = capacity;
}

// Marks the change as pending and queues an empty drive command. Success is judged by multcount,
// which set_multmode_intr updates, and not by the command's result. A change still pending gives
// -EBUSY.
int set_multcount(ide_drive* drive, int arg)
{
    if (drive->special & 0x04)
        return -EBUSY;
    drive->multcount_req = (unsigned char)arg;
    drive->special |= 0x04;
    request rq;
    ide_init_drive_cmd(&rq);
    (void)ide_do_drive_cmd(drive, &rq, 0);
    return drive->multcount == arg ? 0 : -EIO;
}

int set_nowerr(ide_drive* drive, int arg)
{
    if (ide_spin_wait_hwgroup(drive))
        return -EBUSY;
    drive->nowerr = (unsigned char)arg;
    // write_intr and multwrite_intr test the status against this mask, so the setting takes effect
    // with the next write interrupt.
    drive->bad_write_status = arg ? BAD_R_STAT : BAD_W_STAT;
    return 0;
}

void idedisk_add_settings(ide_drive* drive)
{
    u16* id = drive->identify;
    int major = HWIF(drive)->major, first = DRIVE_UNIT(drive) << PARTN_BITS;
    ide_add_setting(drive, "bios_cyl", SETTING_RW, -1, -1, TYPE_INT, 0, 65535, 1, 1, &drive->bios_cyl, nullptr);
    ide_add_setting(drive, "bios_head", SETTING_RW, -1, -1, TYPE_BYTE, 0, 255, 1, 1, &drive->bios_head, nullptr);
    ide_add_setting(drive, "bios_sect", SETTING_RW, -1, -1, TYPE_BYTE, 0, 63, 1, 1, &drive->bios_sect, nullptr);
    ide_add_setting(drive, "bswap", SETTING_READ, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->bswap, nullptr);
    ide_add_setting(drive, "multcount", id ? SETTING_RW : SETTING_READ, 0x304, 0x321, TYPE_BYTE, 0,
                    id ? id[47] & 0xFF : 0, 1, 2, &drive->multcount, set_multcount);
    ide_add_setting(drive, "nowerr", SETTING_RW, 0x30A, 0x325, TYPE_BYTE, 0, 1, 1, 1, &drive->nowerr, set_nowerr);
    ide_add_setting(drive, "breada_readahead", SETTING_RW, 0x20001263, 0x20001262, TYPE_INT, 0, 255, 1, 2,
                    &read_ahead[major], nullptr);
    ide_add_setting(drive, "file_readahead", SETTING_RW, 0x20001265, 0x20001264, TYPE_INTA, 0, 2147483647, 1, 1024,
                    &max_readahead[major][first], nullptr);
    ide_add_setting(drive, "max_kb_per_request", SETTING_RW, 0x20001267, 0x20001266, TYPE_INTA, 1, 255, 1, 2,
                    &max_sectors[major][first], nullptr);
}

void idedisk_setup(ide_drive* drive)
{
    u16* id = drive->identify;
    idedisk_add_settings(drive);
    if (!id)
        return;
    if (drive->removable && !drive_is_flashcard(drive) && strncmp((const char*)&id[27], "WD", 2))
        drive->door_lock = 1;
    if (drive->removable && HWIF(drive)->gd)
        ; // no per-unit flags table in this gendisk
    // Geometry is settled in steps: the default words 1, 3 and 6 if nothing is known, then the
    // current translation in words 54 to 56 if it is valid, then the defaults again if more than
    // 16 heads remain, which the four head bits could not hold.
    if (!drive->cyls || !drive->heads || !drive->sectors) {
        drive->cyls = drive->bios_cyl = id[1];
        drive->heads = drive->bios_head = (unsigned char)id[3];
        drive->sectors = drive->bios_sect = (unsigned char)id[6];
    }
    if ((id[53] & 1) && id[54] && id[55] && id[55] <= 16 && id[56]) {
        drive->cyls = id[54];
        drive->heads = (unsigned char)id[55];
        drive->sectors = (unsigned char)id[56];
    }
    if (drive->heads > 16 && id[3] >= 1 && id[3] <= 16) {
        drive->cyls = id[1];
        drive->heads = (unsigned char)id[3];
        drive->sectors = (unsigned char)id[6];
    }
    idedisk_init_capacity(drive);
    unsigned long cap = idedisk_capacity(drive);
    // Heads and sectors stay and the cylinders are stretched over the disk: 16514064 sectors with
    // 255 heads and 63 sectors give 1027 cylinders. The zero tests protect the divisions.
    if (cap >= (unsigned long)drive->bios_cyl * drive->bios_head * drive->bios_sect && !drive->geometry_forced &&
        drive->bios_sect && drive->bios_head)
        drive->bios_cyl = (unsigned int)(cap / drive->bios_sect / drive->bios_head);
    printk("<6>%s: %.40s, %ldMB w/%dkB Cache, CHS=%d/%d/%d", drive->name, (const char*)&id[27], (long)(cap / 2048),
           id[21] / 2, drive->bios_cyl, drive->bios_head, drive->bios_sect);
    printk("\n");
    drive->multcount = 0;
    // The wanted count starts at 0, so a command is needed only if word 59 says multiple mode is
    // already active; it then brings the drive in line with multcount.
    if (id[47] & 0xFF) {
        drive->multcount_req = 0;
        if ((id[59] & 0x100) && (id[59] & 0xFF))
            drive->special |= 0x04;
    }
    drive->no_io_32bit = id[48] ? 1 : 0;
}

} // namespace

extern "C" {

int idedisk_set_multcount(ide_drive* drive, int arg)
{
    return set_multcount(drive, arg);
}

// ide_register_subdriver replaces the null cleanup, end_request and ioctl entries with defaults.
ide_driver idedisk_driver = {
    "ide-disk", "1.09", ide_disk, 0, 1, 0,
    nullptr,        do_rw_disk,          nullptr,          nullptr,           idedisk_open,
    idedisk_release, idedisk_media_change, idedisk_pre_reset, idedisk_capacity, idedisk_special,
    idedisk_proc,
};

static ide_module idedisk_module = {2, idedisk_init, &idedisk_driver, nullptr};

int idedisk_init(void)
{
    int failed = 0;
    // failed is the number of matches to skip. A registered drive has a subdriver and drops out of
    // the scan by itself; a rejected one still matches and must be stepped over, or the loop would
    // never end.
    while (ide_drive* drive = ide_scan_devices(ide_disk, idedisk_driver.name, nullptr, failed)) {
        if (ide_register_subdriver(drive, &idedisk_driver, 1)) {
            printk("<3>ide-disk: %s: Failed to register the driver with ide.c\n", drive->name);
            failed++;
            continue;
        }
        idedisk_setup(drive);
        // CHS addressing has room for 16 heads, so other values are rejected unless the drive uses
        // LBA.
        if ((!drive->heads || drive->heads > 16) && !(drive->select & 0x40)) {
            printk("<3>%s: INVALID GEOMETRY: %d PHYSICAL HEADS?\n", drive->name, drive->heads);
            (void)ide_unregister_subdriver(drive);
            failed++;
        }
    }
    ide_register_module(&idedisk_module);
    return 0;
}

} // extern "C"
