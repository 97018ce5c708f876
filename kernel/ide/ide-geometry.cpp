// Transfer-mode names and checks of SET FEATURES requests, and the
// partition reader's geometry hook: disk-manager remapping and a
// BIOS-style translated geometry.
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/genhd.h>
#include <tamro/ide.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>

extern "C" {

// The codes come in ranges, and subtracting the first code of a range gives the table index: 0x44
// becomes udma[4], "UDMA 4". The bounds match the table sizes, so a code in a gap, such as 0x0D,
// gets the error text instead of reading past a table.
const char* ide_xfer_name(unsigned char code)
{
    static const char* const pio[] = {"PIO 0", "PIO 1", "PIO 2", "PIO 3", "PIO 4"};
    static const char* const sw[] = {"SW DMA 0", "SW DMA 1", "SW DMA 2"};
    static const char* const mw[] = {"MW DMA 0", "MW DMA 1", "MW DMA 2"};
    static const char* const udma[] = {"UDMA 0", "UDMA 1", "UDMA 2", "UDMA 3",
                                       "UDMA 4", "UDMA 5", "UDMA 6", "UDMA 7"};
    if (code == 0x00)
        return "PIO SLOW";
    if (code >= 0x08 && code <= 0x0C)
        return pio[code - 0x08];
    if (code >= 0x10 && code <= 0x12)
        return sw[code - 0x10];
    if (code >= 0x20 && code <= 0x22)
        return mw[code - 0x20];
    if (code >= 0x40 && code <= 0x47)
        return udma[code - 0x40];
    return "XFER ERROR";
}

// Each name is padded to seven characters, so columns printed with it line up.
const char* ide_media_name(ide_drive* drive)
{
    switch (drive->media) {
    case ide_disk: return "disk   ";
    case ide_cdrom: return "cdrom  ";
    case ide_tape: return "tape   ";
    case ide_floppy: return "floppy ";
    case ide_optical: return "optical";
    case ide_scsi: return "scsi   ";
    default: return "???????";
    }
}

const char* ide_dma_action_name(int action)
{
    static const char* const names[] = {
        "ide_dma_read",      "ide_dma_write",    "ide_dma_begin",      "ide_dma_end:",     "ide_dma_check",
        "ide_dma_on",        "ide_dma_off",      "ide_dma_off_quietly", "ide_dma_test_irq", "ide_dma_bad_drive",
        "ide_dma_good_drive", "ide_dma_verbose", "ide_dma_retune",     "ide_dma_lostirq",  "ide_dma_timeout",
    };
    // The bound must grow with the table; numbers outside it, negative ones included, give
    // "unknown".
    return action >= 0 && action < 15 ? names[action] : "unknown";
}

// Returns 1 to refuse a request and 0 to let it pass. Only a transfer-mode change to 0x43 (UDMA 3)
// or higher is examined: both the interface flag and bit 13 of the drive's identify word 93 must
// be set. A change to 0x42 passes unexamined.
int ide_ata66_check(ide_drive* drive, unsigned char cmd, unsigned char nsect, unsigned char feature)
{
    if (cmd != WIN_SETFEATURES || nsect < 0x43 || feature != 0x03)
        return 0;
    if (!HWIF(drive)->ata66) {
        printk("%s: Speed warnings UDMA 3/4 is not functional.\n", HWIF(drive)->name);
        return 1;
    }
    if (!drive->identify || !(drive->identify[93] & 0x2000)) {
        printk("%s: Speed warnings UDMA 3/4 is not functional.\n", drive->name);
        return 1;
    }
    return 0;
}

// Tells drive_cmd_ioctl whether a command selected a DMA mode, which starts at code 0x10, on a
// drive that lists DMA modes at all. Only then are the kept identify words worth reading again.
int set_transfer(ide_drive* drive, unsigned char cmd, unsigned char nsect, unsigned char feature)
{
    u16* id = drive->identify;
    return cmd == WIN_SETFEATURES && nsect >= 0x10 && feature == 0x03 && id && (id[88] || id[62] || id[63]);
}

// Re-reads the identify block straight from the drive (it is idle: right
// after a waited drive command) and takes its DMA mode words. The drive's
// interrupt stays off (nIEN) meanwhile: the request engine expects none.
void ide_driveid_update(ide_drive* drive)
{
    ide_hwif* hwif = HWIF(drive);
    (void)probe_irq_off(probe_irq_on());
    unsigned long cookie = probe_irq_on();
    // Zero means the interface has no control port; nIEN is then left alone and the ordinary
    // status register is polled.
    u16 ctl = hwif->ports[IDE_CONTROL_OFFSET];
    if (ctl)
        OUT_BYTE(drive->control | 2, ctl);
    SELECT_DRIVE(hwif, drive);
    ide_delay_50ms();
    OUT_BYTE(WIN_IDENTIFY, IDE_PORT(drive, IDE_STATUS_OFFSET));
    unsigned long timeout = jiffies + WAIT_WORSTCASE;
    bool ready = true;
    do {
        // The signed difference keeps the comparison right when jiffies wraps around.
        if ((long)(jiffies - timeout) > 0) {
            ready = false;
            break;
        }
        ide_delay_50ms();
    } while ((ctl ? GET_ALTSTAT(drive) : GET_STAT(drive)) & BUSY_STAT);
    if (ready) {
        ide_delay_50ms();
        ready = OK_STAT(GET_STAT(drive), DRQ_STAT, BAD_R_STAT);
    }
    if (ready) {
        unsigned long flags = local_irq_save();
        // Interrupts are off, so the allocation must not sleep.
        u16* id = (u16*)kmalloc(512, ALLOC_ATOMIC);
        if (id) {
            ide_input_data(drive, id, 128);
            (void)GET_STAT(drive); // the drive's interrupt acknowledged
        }
        local_irq_restore(flags);
        // An answer with word 1 (cylinders) zero is taken as unusable and the old words stay. Only
        // the three DMA words are copied, leaving the rest of the kept block as it was.
        if (id && id[1] && drive->identify) {
            drive->identify[88] = id[88];
            drive->identify[63] = id[63];
            drive->identify[62] = id[62];
        }
        kfree(id);
    }
    if (ctl)
        OUT_BYTE(drive->control, ctl);
    (void)probe_irq_off(cookie);
}

// Sets the mode by polling, with the interface's interrupt line disabled so the completion does
// not reach a handler that expects no command. Returns 1 if the drive does not settle as ready;
// otherwise 0, with any kept identify words showing the new mode.
int ide_config_drive_speed(ide_drive* drive, unsigned char speed)
{
    ide_hwif* hwif = HWIF(drive);
    u16 ctl = hwif->ports[IDE_CONTROL_OFFSET];
    disable_irq((unsigned int)hwif->irq);
    udelay(1);
    SELECT_DRIVE(hwif, drive);
    udelay(1);
    if (ctl)
        OUT_BYTE(drive->control | 2, ctl);
    OUT_BYTE(speed, IDE_PORT(drive, IDE_NSECTOR_OFFSET));
    OUT_BYTE(0x03, IDE_PORT(drive, IDE_ERROR_OFFSET));
    OUT_BYTE(WIN_SETFEATURES, IDE_PORT(drive, IDE_STATUS_OFFSET));
    udelay(1);
    unsigned char stat = GET_STAT(drive);
    if (stat & BUSY_STAT) {
        unsigned long timeout = jiffies + WAIT_CMD;
        unsigned long flags = local_irq_save();
        // jiffies advances by the timer interrupt, so with interrupts off this wait could not time
        // out.
        local_irq_enable();
        while (((stat = GET_STAT(drive)) & BUSY_STAT) && (long)(jiffies - timeout) <= 0)
            ;
        local_irq_restore(flags);
    }
    bool ok = false;
    for (int i = 0; i < 10 && !ok; i++) {
        udelay(1);
        stat = GET_STAT(drive);
        // Ready and seek complete must be set, with busy, data request and error clear. The status
        // may need a moment to settle, hence up to ten reads.
        ok = (stat & (BUSY_STAT | READY_STAT | DRQ_STAT | SEEK_STAT | ERR_STAT)) == (READY_STAT | SEEK_STAT);
    }
    if (ctl)
        OUT_BYTE(drive->control, ctl);
    enable_irq((unsigned int)hwif->irq);
    if (!ok) {
        (void)ide_dump_status(drive, "set_drive_speed_status", stat);
        return 1;
    }
    u16* id = drive->identify;
    if (!id)
        return 0;
    // The upper bits mark the active mode. They are cleared in all three words because selecting
    // one mode ends any other.
    id[88] &= 0x00FF;
    id[63] &= 0xF0FF;
    id[62] &= 0xF0FF;
    if (hwif->dma_port) {
        unsigned long reg = hwif->dma_port + 2;
        // Bits 5 and 6 of the bus-master status register mark a drive as set up for DMA: unit 0
        // uses 0x20, unit 1 uses 0x40. PIO modes, up to 0x0C, clear the bit.
        unsigned char v = IN_BYTE(reg), bit = (unsigned char)(1 << (5 + DRIVE_UNIT(drive)));
        OUT_BYTE(speed > 0x0C ? (unsigned char)(v | bit) : (unsigned char)(v & ~bit), reg);
    }
    // The low three bits are the mode number. Speed 0x42 gives n = 2 and sets bits 2 (supported)
    // and 10 (active), which is 0x0404.
    unsigned int n = speed & 0x07;
    if (speed >= 0x10 && speed <= 0x12)
        id[62] |= (u16)(1u << n | 1u << (n + 8));
    else if (speed >= 0x20 && speed <= 0x22)
        id[63] |= (u16)(1u << n | 1u << (n + 8));
    else if (speed >= 0x40 && speed <= 0x47)
        id[88] |= (u16)(1u << n | 1u << (n + 8));
    return 0;
}

// Returns 1 if a remap was applied or the BIOS geometry recomputed, and 0 if both were left alone
// or the device has no drive. A remap value of 2 blocks the sector remapping but not the
// translation.
int ide_translate_geometry(kdev_t dev, int kind, unsigned int table_heads, const char* msg)
{
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return 0;
    int r = 0;
    const char* remark = "";
    if (drive->remap != 2) {
        if (kind == XLATE_DM6_DDO) {
            drive->sector_offset = 63;
            remark = " [remap +63]";
            r = 1;
        } else if (kind == XLATE_EZD && drive->remap == 0) {
            drive->remap = 1;
            remark = " [remap 0->1]";
            r = 1;
        }
    }
    bool translate = !drive->geometry_forced;
    unsigned int heads = 0;
    static const unsigned int table_steps[] = {32, 64, 128, 240, 255};
    // The head count from the partition table is used only if it is one of these values; 16, for
    // example, leaves heads at 0.
    for (unsigned int h : table_steps)
        if (table_heads == h)
            heads = h;
    // A plain table calls for translation only if it names a usable head count the geometry does
    // not already meet. With 255 in the table, a geometry of 255 heads and 63 sectors stays.
    if (kind == XLATE_PLAIN && (!heads || (drive->bios_head >= heads && drive->bios_sect == 63)))
        translate = false;
    // More than 16 heads shows that a translation is already in place.
    if (kind == XLATE_EZD && drive->bios_head > 16)
        translate = false;
    if (translate) {
        unsigned long total = drive->driver ? drive->driver->capacity(drive) : 0;
        ide_bios_geometry(total, heads, &drive->bios_cyl, &drive->bios_head, &drive->bios_sect);
        r = 1;
    }
    // Done after the remap, since sector_offset lowers the capacity a disk reports.
    drive->partitions[0].nr_sects = current_capacity(drive);
    if (r)
        printk("%s%s [%d/%d/%d]", msg, remark, drive->bios_cyl, drive->bios_head, drive->bios_sect);
    return r;
}

} // extern "C"
