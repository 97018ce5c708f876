// Transfer-mode names and checks of SET FEATURES requests, and the
// partition reader's geometry hook: disk-manager remapping and a
// BIOS-style translated geometry.
#include <tamro/genhd.h>
#include <tamro/ide.h>
#include <tamro/kernel.h>

extern "C" {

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
    return action >= 0 && action < 15 ? names[action] : "unknown";
}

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

int set_transfer(ide_drive* drive, unsigned char cmd, unsigned char nsect, unsigned char feature)
{
    u16* id = drive->identify;
    return cmd == WIN_SETFEATURES && nsect >= 0x10 && feature == 0x03 && id && (id[88] || id[62] || id[63]);
}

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
    for (unsigned int h : table_steps)
        if (table_heads == h)
            heads = h;
    if (kind == XLATE_PLAIN && (!heads || (drive->bios_head >= heads && drive->bios_sect == 63)))
        translate = false;
    if (kind == XLATE_EZD && drive->bios_head > 16)
        translate = false;
    if (translate) {
        unsigned long total = drive->driver ? drive->driver->capacity(drive) : 0;
        ide_bios_geometry(total, heads, &drive->bios_cyl, &drive->bios_head, &drive->bios_sect);
        r = 1;
    }
    drive->partitions[0].nr_sects = current_capacity(drive);
    if (r)
        printk("%s%s [%d/%d/%d]", msg, remark, drive->bios_cyl, drive->bios_head, drive->bios_sect);
    return r;
}

} // extern "C"
