// Probing: finds the drives of each interface by IDENTIFY, finds the
// interface's interrupt by autoprobing when the board gives none, claims
// the ports, groups interfaces that share an interrupt, and registers the
// major, the queues and the gendisk of every interface with drives.
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/block_dev.h>
#include <tamro/ide.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {

// Brings interfaces into service in two rounds run by ideprobe_init: the first looks for drives on
// the slots not yet present, the second gives those with drives an interrupt, a group and their
// block device tables. Detection descends from probe_hwif through probe_for_drive and
// ide_probe_drive to try_to_identify, and do_identify stores the drive's answer. The steps
// communicate by small status codes and by the present, identify, media and irq fields of the
// shared records. The second round needs the first one finished, since init_irq compares interrupt
// numbers that probing may only just have found.
void ide_fixstring(unsigned char* s, int bytecount, int byteswap)
{
    // An odd count is rounded down to whole 16-bit words: 41 handles 40 bytes and leaves the last
    // one alone.
    unsigned char *p = s, *end = &s[bytecount & ~1];
    if (byteswap) {
        for (p = end; p != s;) {
            unsigned short* pp = (unsigned short*)(p -= 2);
            *pp = (unsigned short)((*pp >> 8) | (*pp << 8));
        }
    }
    if (bytecount <= 1)
        return;
    p = s;
    while (p != end && *s == ' ')
        ++s;
    // Compacts in place; p never passes s, so no unread byte is overwritten. A space is kept only
    // when a character other than a space follows, so "AB  C " becomes "AB C".
    while (s != end && *s) {
        if (*s++ != ' ' || (s != end && *s && *s != ' '))
            *p++ = *(s - 1);
    }
    // Fills the freed tail with NULs. A text that takes up the whole field gets no terminator,
    // which is why do_identify cuts the model at byte 39 before printing it.
    while (p != end)
        *p++ = '\0';
}

// Needs the model name already put in order by ide_fixstring and the removable flag already
// decided; a drive without that flag is never taken for a card.
int drive_is_flashcard(ide_drive* drive)
{
    u16* id = drive->identify;
    if (!drive->removable || !id)
        return 0;
    if (id[0] == 0x848A)
        return 1;
    const char* model = (const char*)&id[27];
    return !strncmp(model, "KODAK ATA_FLASH", 15) || !strncmp(model, "Hitachi CV", 10) ||
           !strncmp(model, "SunDisk SDCFB", 13) || !strncmp(model, "HAGIWARA HPC", 12) ||
           !strncmp(model, "ATA_FLASH", 9);
}

} // extern "C"

namespace {

const char* model_of(ide_drive* drive)
{
    return (const char*)&drive->identify[27];
}

// Reads the 512-byte answer the drive holds ready and derives media, removable and present from
// it. If the buffer cannot be had, the drive record stays as it was and the answer stays unread.
void do_identify(ide_drive* drive, unsigned char cmd)
{
    unsigned long flags = local_irq_save();
    // Interrupts are off here, so the allocation must not sleep.
    u16* id = (u16*)kmalloc(512, ALLOC_ATOMIC);
    if (!id) {
        local_irq_restore(flags);
        return;
    }
    drive->identify = id;
    // The length counts 32-bit units: 128 * 4 is the whole 512-byte buffer.
    ide_input_data(drive, id, 128);
    local_irq_enable();
    if (!drive->lun_forced)
        drive->last_lun = id[125] & 7;
    unsigned char* model = (unsigned char*)&id[27];
    int bswap = 1;
    // A packet drive whose name already reads "NE", "FX" or "Pi" in memory has its bytes in
    // reading order; swapping would garble it. The same choice is applied to all three strings.
    if (cmd == WIN_PIDENTIFY && ((model[0] == 'N' && model[1] == 'E') || (model[0] == 'F' && model[1] == 'X') ||
                                 (model[0] == 'P' && model[1] == 'i')))
        bswap = 0;
    ide_fixstring(model, 40, bswap);
    ide_fixstring((unsigned char*)&id[23], 8, bswap);
    ide_fixstring((unsigned char*)&id[10], 20, bswap);
    // The nest leaves with identify set but present untouched. probe_for_drive looks for this name
    // to switch the nest over and probe the unit again.
    if (strstr((const char*)model, "E X A B Y T E N E S T")) {
        local_irq_restore(flags);
        return;
    }
    model[39] = 0;
    printk("%s: %s, ", drive->name, (const char*)model);
    drive->present = 1;
    if (cmd == WIN_PIDENTIFY) {
        // Bits 8 to 12 of word 0 carry the packet device type: 0x85C0 >> 8 is 0x85, and & 0x1F
        // leaves 5.
        unsigned char type = (unsigned char)((id[0] >> 8) & 0x1F);
        printk("ATAPI ");
        // A drive that reports the floppy type may still be a CD-ROM, so its name and any media
        // set before the probe decide. "poyp" is "oppy" with each byte pair swapped, which catches
        // a name in the other byte order.
        if (type == ide_floppy && !strstr((const char*)model, "CD-ROM")) {
            if (!strstr((const char*)model, "oppy") && !strstr((const char*)model, "poyp") &&
                !strstr((const char*)model, "ZIP"))
                printk("cdrom or floppy?, assuming ");
            if (drive->media != ide_cdrom) {
                printk("FLOPPY");
                goto done_type;
            }
            type = ide_cdrom;
        } else if (type == ide_floppy) {
            type = ide_cdrom;
        }
        switch (type) {
        case ide_cdrom:
            drive->removable = 1;
            printk("CDROM");
            break;
        case ide_tape: printk("TAPE"); break;
        case ide_optical:
            printk("OPTICAL");
            drive->removable = 1;
            break;
        default: printk("UNKNOWN (type %d)", type); break;
        }
    done_type:
        printk(" drive\n");
        drive->media = type;
    } else {
        // Must come before drive_is_flashcard, which rejects a drive not marked removable.
        if (id[0] & 0x80)
            drive->removable = 1;
        if (drive_is_flashcard(drive)) {
            // 1 ^ unit is the other drive of the interface. Unless its flash flag is set it is
            // marked absent and not to be probed, so a card found as unit 0 keeps probe_hwif from
            // probing unit 1.
            ide_drive* mate = &HWIF(drive)->drives[1 ^ DRIVE_UNIT(drive)];
            if (!mate->flash) {
                mate->present = 0;
                mate->noprobe = 1;
            }
        }
        drive->media = ide_disk;
        printk("ATA DISK drive\n");
    }
    (void)GET_STAT(drive);
    local_irq_restore(flags);
}

// 0 identified, 1 no response, 2 refused.
int try_to_identify(ide_drive* drive, unsigned char cmd)
{
    ide_hwif* hwif = HWIF(drive);
    int rc;
    unsigned long hd_status, cookie = 0;
    bool autoprobe = false;
    // Autoprobing needs the control port to let the drive's interrupt through, and runs only while
    // the interface has no number; one found with the first drive also serves the second.
    if (IDE_PORT(drive, IDE_CONTROL_OFFSET) && !hwif->irq) {
        autoprobe = true;
        (void)probe_irq_off(probe_irq_on());
        // The on/off pair above flushes interrupts left over from before. This second window stays
        // open across the command, so the interrupt it raises can be seen.
        cookie = probe_irq_on();
        OUT_BYTE(drive->control, IDE_PORT(drive, IDE_CONTROL_OFFSET));
        ide_delay_50ms();
        unsigned char a = GET_ALTSTAT(drive), s = GET_STAT(drive);
        // Polling prefers the alternate status, because reading the plain status register
        // acknowledges the interrupt the probe is waiting for. If the two differ in more than the
        // index bit, the alternate one is not usable.
        hd_status = IDE_PORT(drive, IDE_CONTROL_OFFSET);
        if ((a ^ s) & ~INDEX_STAT) {
            printk("%s: probing with STATUS(0x%02x) instead of ALTSTATUS(0x%02x)\n", drive->name, s, a);
            hd_status = IDE_PORT(drive, IDE_STATUS_OFFSET);
        }
    } else {
        ide_delay_50ms();
        hd_status = IDE_PORT(drive, IDE_STATUS_OFFSET);
    }
    OUT_BYTE(cmd, IDE_PORT(drive, IDE_STATUS_OFFSET));
    unsigned long timeout = jiffies + (cmd == WIN_IDENTIFY ? WAIT_IDENTIFY : WAIT_PIDENTIFY);
    do {
        // The signed difference stays right when jiffies wraps. An open probe has to be closed
        // before this early return.
        if ((long)(jiffies - timeout) > 0 || hwif->gone) {
            if (autoprobe)
                (void)probe_irq_off(cookie);
            return 1;
        }
        ide_delay_50ms();
    } while (IN_BYTE(hd_status) & BUSY_STAT);
    ide_delay_50ms();
    // Data request without an error bit means the answer is waiting; otherwise the drive refused,
    // and callers can go on to the packet identify.
    if (OK_STAT(IN_BYTE(hd_status), DRQ_STAT, BAD_STAT)) {
        do_identify(drive, cmd);
        rc = 0;
    } else {
        rc = 2;
    }
    if (autoprobe) {
        int irq = probe_irq_off(cookie);
        if (!irq) {
            printk("%s: IRQ probe failed (%ld)\n", drive->name, (long)irq);
            return rc;
        }
        hwif->irq = irq;
        cookie = probe_irq_on();
        // Bit 1 of the control register holds back the drive's interrupt; the status read below
        // clears one already pending.
        OUT_BYTE(drive->control | 2, IDE_PORT(drive, IDE_CONTROL_OFFSET));
        udelay(5);
        (void)probe_irq_off(cookie);
        (void)probe_irq_off(probe_irq_on());
        (void)GET_STAT(drive);
    }
    return rc;
}

// Waits in 50 ms steps while the drive is busy, at most `ticks`.
void wait_not_busy(ide_drive* drive, unsigned long ticks)
{
    unsigned long timeout = jiffies + ticks;
    while ((GET_STAT(drive) & BUSY_STAT) && (long)(jiffies - timeout) < 0 && !HWIF(drive)->gone)
        ide_delay_50ms();
}

// Selects the unit and runs one identify command. It adds two codes to those of try_to_identify: 3
// for nothing found at this unit, and 4 for a known non-disk on which a plain identify is
// pointless. Callers go on to WIN_PIDENTIFY from 2 upwards, while 1, silence, ends the attempt.
int ide_probe_drive(ide_drive* drive, unsigned char cmd)
{
    ide_hwif* hwif = HWIF(drive);
    int rc;
    if (drive->present && drive->media != ide_disk && cmd == WIN_IDENTIFY)
        return 4;
    ide_delay_50ms();
    SELECT_DRIVE(hwif, drive);
    ide_delay_50ms();
    // A unit that exists gives back the select byte just written. One marked present beforehand is
    // tried even if it does not.
    if (IN_BYTE(IDE_PORT(drive, IDE_SELECT_OFFSET)) != drive->select && !drive->present) {
        if (DRIVE_UNIT(drive)) {
            OUT_BYTE(hwif->drives[0].select, IDE_PORT(drive, IDE_SELECT_OFFSET));
            ide_delay_50ms();
        }
        return 3;
    }
    // Packet drives need not report ready before their first packet command, so WIN_PIDENTIFY is
    // sent whatever the status says.
    if (OK_STAT(GET_STAT(drive), READY_STAT, BUSY_STAT) || drive->present || cmd == WIN_PIDENTIFY) {
        // A failure earns one more try. A packet drive that then stays silent is reset and tried a
        // third time, unless autotune is 2.
        if ((rc = try_to_identify(drive, cmd)))
            rc = try_to_identify(drive, cmd);
        if (rc == 1 && cmd == WIN_PIDENTIFY && drive->autotune != 2) {
            printk("%s: no response (status = 0x%02x), resetting drive\n", drive->name, GET_STAT(drive));
            ide_delay_50ms();
            OUT_BYTE(drive->select, IDE_PORT(drive, IDE_SELECT_OFFSET));
            ide_delay_50ms();
            OUT_BYTE(WIN_SRST, IDE_PORT(drive, IDE_STATUS_OFFSET));
            wait_not_busy(drive, WAIT_WORSTCASE);
            rc = try_to_identify(drive, cmd);
        }
        if (rc == 1)
            printk("%s: no response (status = 0x%02x)\n", drive->name, GET_STAT(drive));
        (void)GET_STAT(drive);
    } else {
        rc = 3;
    }
    // Probing the second unit ends with unit 0 selected again, the state in which the interface is
    // left.
    if (DRIVE_UNIT(drive)) {
        OUT_BYTE(hwif->drives[0].select, IDE_PORT(drive, IDE_SELECT_OFFSET));
        ide_delay_50ms();
        (void)GET_STAT(drive);
    }
    return rc;
}

// Unless the nest stays busy until the timeout, the same unit is probed again, even after an error
// status. A drive that answers now replaces the nest's identify data with its own.
void enable_nest(ide_drive* drive)
{
    ide_hwif* hwif = HWIF(drive);
    printk("%s: enabling %s -- ", hwif->name, model_of(drive));
    SELECT_DRIVE(hwif, drive);
    ide_delay_50ms();
    OUT_BYTE(0xF0, IDE_PORT(drive, IDE_STATUS_OFFSET));
    unsigned long timeout = jiffies + WAIT_WORSTCASE;
    do {
        if ((long)(jiffies - timeout) > 0) {
            printk("failed (timeout)\n");
            return;
        }
        ide_delay_50ms();
    } while (GET_STAT(drive) & BUSY_STAT);
    ide_delay_50ms();
    unsigned char s = GET_STAT(drive);
    if (s & (BUSY_STAT | DRQ_STAT | ERR_STAT))
        printk("failed (status = 0x%02x)\n", s);
    else
        printk("success\n");
    if (ide_probe_drive(drive, WIN_IDENTIFY) >= 2)
        (void)ide_probe_drive(drive, WIN_PIDENTIFY);
}

void probe_for_drive(ide_drive* drive)
{
    if (drive->noprobe)
        return;
    if (ide_probe_drive(drive, WIN_IDENTIFY) >= 2)
        (void)ide_probe_drive(drive, WIN_PIDENTIFY);
    if (drive->identify && strstr(model_of(drive), "E X A B Y T E N E S T"))
        enable_nest(drive);
    if (!drive->present)
        return;
    // Present without identify data means the mark was there before the probe, as do_identify sets
    // it only after storing the data. A disk keeps its given geometry, a CD-ROM is kept too, and
    // other media are dropped.
    if (!drive->identify) {
        if (drive->media == ide_disk)
            printk("%s: non-IDE drive, CHS=%d/%d/%d\n", drive->name, drive->cyls, drive->heads, drive->sectors);
        else if (drive->media == ide_cdrom)
            printk("%s: ATAPI cdrom (?)\n", drive->name);
        else
            drive->present = 0;
    }
}

// Adds up the check_region results; probe_hwif takes 0 as all free. A control or interrupt port of
// 0 counts as not there.
int ide_check_ports(ide_hwif* hwif)
{
    int sum = 0;
    hwif->ports_as_block = 0;
    for (int i = IDE_DATA_OFFSET; i <= IDE_STATUS_OFFSET; i++)
        sum += ide_ops->check_region(hwif->ports[i], 1);
    if (hwif->ports[IDE_CONTROL_OFFSET])
        sum += ide_ops->check_region(hwif->ports[IDE_CONTROL_OFFSET], 1);
    if (hwif->ports[IDE_IRQ_OFFSET])
        sum += ide_ops->check_region(hwif->ports[IDE_IRQ_OFFSET], 1);
    return sum;
}

void ide_claim_ports(ide_hwif* hwif)
{
    // Eight ports in a row are claimed as one region: data port 0x1F0 | 7 is 0x1F7, the status
    // port. ports_as_block records which form of claim was made.
    if (hwif->ports[IDE_STATUS_OFFSET] == (hwif->ports[IDE_DATA_OFFSET] | 7)) {
        ide_ops->request_region(hwif->ports[IDE_DATA_OFFSET], 8, hwif->name);
        hwif->ports_as_block = 1;
    } else {
        for (int i = IDE_DATA_OFFSET; i <= IDE_STATUS_OFFSET; i++)
            if (hwif->ports[i])
                ide_ops->request_region(hwif->ports[i], 1, hwif->name);
    }
    if (hwif->ports[IDE_CONTROL_OFFSET])
        ide_ops->request_region(hwif->ports[IDE_CONTROL_OFFSET], 1, hwif->name);
    if (hwif->ports[IDE_IRQ_OFFSET])
        ide_ops->request_region(hwif->ports[IDE_IRQ_OFFSET], 1, hwif->name);
}

void probe_hwif(ide_hwif* hwif)
{
    if (hwif->noprobe)
        return;
    // Chipset 14, "4drives" in chipset_name, has two interfaces on the same ports. Once the mate
    // is present it holds them, so a check here would fail and a second claim is left out.
    bool four = hwif->chipset == 14 && hwif->mate && hwif->mate->present;
    if (!four && ide_check_ports(hwif)) {
        int any = 0;
        for (int unit = 0; unit < MAX_DRIVES; unit++) {
            ide_drive* drive = &hwif->drives[unit];
            if (drive->present) {
                drive->present = 0;
                printk("%s: ERROR, PORTS ALREADY IN USE\n", drive->name);
                any = 1;
            }
        }
        if (!any)
            printk("%s: ports already in use, skipping probe\n", hwif->name);
        return;
    }
    // The timeouts count jiffies and autoprobing waits for a real interrupt, so interrupts must be
    // on here whatever state the caller had.
    unsigned long flags = local_irq_save();
    local_irq_enable();
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        probe_for_drive(drive);
        // The first drive found marks the interface, so its ports are claimed once; an interface
        // without drives claims none.
        if (drive->present && !hwif->present) {
            hwif->present = 1;
            if (!four)
                ide_claim_ports(hwif);
        }
    }
    if (hwif->ports[IDE_CONTROL_OFFSET] && hwif->reset) {
        printk("%s: reset\n", hwif->name);
        // 12 contains bit 2, the soft reset, which is held for 10 microseconds; 8 has it clear and
        // lets the drives start up again.
        OUT_BYTE(12, hwif->ports[IDE_CONTROL_OFFSET]);
        udelay(10);
        OUT_BYTE(8, hwif->ports[IDE_CONTROL_OFFSET]);
        wait_not_busy(&hwif->drives[0], WAIT_WORSTCASE);
    }
    local_irq_restore(flags);
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (drive->present && drive->autotune == 1 && hwif->tune_hook)
            hwif->tune_hook(drive, 255);
    }
}

// Keeps the best partner seen so far. With hwif on 14, a partner on 15 gives way to one on 14, but
// not the other way round. Partners from different groups are reported, since hwif can join only
// one.
void note_match(ide_hwif* hwif, ide_hwif* h, ide_hwif** match)
{
    ide_hwif* m = *match;
    if (m && m->hwgroup && m->hwgroup != h->hwgroup) {
        if (!h->hwgroup)
            return;
        printk("%s: potential irq problem with %s and %s\n", hwif->name, h->name, m->name);
    }
    if (!m || m->irq != hwif->irq)
        *match = h;
}

// Joins hwif to a group or makes one for it. On failure hwgroup is still null, so hwif_init can
// call again with another interrupt number.
int init_irq(ide_hwif* hwif)
{
    ide_hwif* match = nullptr;
    unsigned long flags = local_irq_save();
    hwif->hwgroup = nullptr;
    for (int i = 0; i < MAX_HWIFS; i++) {
        ide_hwif* h = &ide_hwifs[i];
        if (!h->hwgroup || h == hwif)
            continue;
        if (h->irq == hwif->irq) {
            hwif->shares_irq = h->shares_irq = 1;
            // Two interfaces of chipset 2, "pci" in chipset_name, may share an interrupt and still
            // keep separate groups; any other pair on one number must share a group.
            if (hwif->chipset != 2 || h->chipset != 2)
                note_match(hwif, h, &match);
        }
        if (hwif->serialized && hwif->mate && hwif->mate->irq == h->irq)
            note_match(hwif, h, &match);
        if (h->serialized && h->mate && h->mate->irq == hwif->irq)
            note_match(hwif, h, &match);
    }
    ide_hwgroup* group;
    bool fresh = false;
    if (match) {
        group = match->hwgroup;
    } else {
        // ALLOC_KERNEL may sleep, so the caller's interrupt state is put back around the
        // allocation.
        local_irq_restore(flags);
        group = (ide_hwgroup*)kmalloc(sizeof(ide_hwgroup), ALLOC_KERNEL);
        flags = local_irq_save();
        if (!group) {
            local_irq_restore(flags);
            return 1;
        }
        memset(group, 0, sizeof(*group));
        fresh = true;
        group->hwif = hwif->next = hwif;
        init_timer(&group->timer);
        group->timer.function = ide_timer_expiry;
        group->timer.data = (unsigned long)group;
    }
    // A partner on the same number already has the handler installed for this group. One matched
    // through serializing may have another number, and then this interface requests its own with
    // the same group.
    if (!match || match->irq != hwif->irq) {
        unsigned long sa = hwif->chipset == 2 ? 0x22000000 : 0x20000000;
        if (ide_ops->request_irq(hwif->irq, ide_intr, sa, hwif->name, group)) {
            if (fresh)
                kfree(group);
            local_irq_restore(flags);
            return 1;
        }
    }
    hwif->hwgroup = group;
    if (!fresh) {
        // Inserts after the group's entry interface: the ring A to A becomes A to B to A. The
        // drives below are linked in the same way.
        hwif->next = group->hwif->next;
        group->hwif->next = hwif;
    }
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->present)
            continue;
        if (!group->drive) {
            group->drive = drive;
            drive->next = drive;
        } else {
            drive->next = group->drive->next;
            group->drive->next = drive;
        }
    }
    if (!group->hwif)
        group->hwif = HWIF(group->drive);
    local_irq_restore(flags);
    printk("%s at 0x%03x-0x%03x,0x%03x on irq %d", hwif->name, hwif->ports[IDE_DATA_OFFSET],
           hwif->ports[IDE_DATA_OFFSET] + 7, hwif->ports[IDE_CONTROL_OFFSET], hwif->irq);
    if (match)
        printk(" (%sed with %s)", hwif->shares_irq ? "shar" : "serializ", match->name);
    printk("\n");
    return 0;
}

void init_gendisk(ide_hwif* hwif)
{
    int units;
    // units is the highest present unit plus one, not a count of drives: with only unit 1 present
    // it is 2, so that unit's partition slice still lies within the range.
    for (units = MAX_DRIVES; units > 0; --units)
        if (hwif->drives[units - 1].present)
            break;
    int minors = units * (1 << PARTN_BITS);
    gendisk* gd = (gendisk*)kmalloc(sizeof(gendisk), ALLOC_KERNEL);
    int* sizes = (int*)kmalloc(256 * sizeof(int), ALLOC_KERNEL);
    hd_struct* part = (hd_struct*)kmalloc(256 * sizeof(hd_struct), ALLOC_KERNEL);
    int* bs = (int*)kmalloc(256 * sizeof(int), ALLOC_KERNEL);
    int* ms = (int*)kmalloc(256 * sizeof(int), ALLOC_KERNEL);
    int* ra = (int*)kmalloc(256 * sizeof(int), ALLOC_KERNEL);
    if (!gd || !sizes || !part || !bs || !ms || !ra)
        panic("%s: out of memory for its disk tables", hwif->name);
    memset(gd, 0, sizeof(*gd));
    // Whole 256-entry tables: the block layer indexes them by any minor.
    memset(sizes, 0, 256 * sizeof(int));
    memset(part, 0, 256 * sizeof(hd_struct));
    for (int i = 0; i < 256; i++) {
        bs[i] = 1024;
        ms[i] = 128;
        ra[i] = 31;
    }
    blksize_size[hwif->major] = bs;
    max_sectors[hwif->major] = ms;
    max_readahead[hwif->major] = ra;
    for (int unit = 0; unit < units; unit++)
        hwif->drives[unit].partitions = &part[unit << PARTN_BITS];
    gd->major = hwif->major;
    gd->major_name = "hd";
    gd->minor_shift = PARTN_BITS;
    gd->max_p = 1 << PARTN_BITS;
    gd->part = part;
    gd->sizes = sizes;
    gd->nr_real = units;
    gd->real_devices = hwif;
    gd->next = nullptr;
    gd->fops = &ide_fops;
    (void)minors;
    // Appends at the tail, so the list keeps the order in which interfaces were set up.
    gendisk** pp = &gendisk_head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = gd;
    hwif->gd = gd;
    for (int unit = 0; unit < units; unit++)
        if (hwif->drives[unit].present)
            ide_add_generic_settings(&hwif->drives[unit]);
}

// Entry i serves the major in ide_major_table[i], so the two tables must keep the same order.
request_fn_proc const request_fns[MAX_HWIFS] = {do_ide0_request, do_ide1_request, do_ide2_request,
                                                do_ide3_request, do_ide4_request, do_ide5_request};

// The steps that can be refused come first; the gendisk and queues are set up only once the major
// and the interrupt are held. Each refusal clears present and returns 0.
int hwif_init(ide_hwif* hwif)
{
    if (!hwif->present)
        return 0;
    if (!hwif->irq) {
        if (!(hwif->irq = ide_ops->default_irq(hwif->ports[IDE_DATA_OFFSET]))) {
            printk("%s: DISABLED, NO IRQ\n", hwif->name);
            return (hwif->present = 0);
        }
    }
    request_fn_proc rfn = nullptr;
    for (int i = 0; i < MAX_HWIFS; i++)
        if (ide_major_table[i] == hwif->major)
            rfn = request_fns[i];
    if (!rfn) {
        printk("%s: request_fn NOT DEFINED\n", hwif->name);
        return (hwif->present = 0);
    }
    if (register_blkdev(hwif->major, hwif->name, &ide_fops)) {
        printk("%s: UNABLE TO GET MAJOR NUMBER %d\n", hwif->name, hwif->major);
        return (hwif->present = 0);
    }
    // A probed number that cannot be had is not final: the default for the data port gets one try.
    // Giving up must also release the major registered above.
    if (init_irq(hwif)) {
        int probed = hwif->irq;
        hwif->irq = ide_ops->default_irq(hwif->ports[IDE_DATA_OFFSET]);
        if (!hwif->irq) {
            printk("%s: Disabled unable to get IRQ %d.\n", hwif->name, probed);
            (void)unregister_blkdev(hwif->major, hwif->name);
            return (hwif->present = 0);
        }
        if (init_irq(hwif)) {
            printk("%s: probed IRQ %d and default IRQ %d failed.\n", hwif->name, probed, hwif->irq);
            (void)unregister_blkdev(hwif->major, hwif->name);
            return (hwif->present = 0);
        }
        printk("%s: probed IRQ %d failed, using default.\n", hwif->name, hwif->irq);
    }
    init_gendisk(hwif);
    blk_dev[hwif->major].data = hwif;
    blk_dev[hwif->major].queue = ide_get_queue;
    read_ahead[hwif->major] = 8;
    hwif->present = 1;
    // Absent units get a queue too. queuedata leads from a queue back to its drive.
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        blk_init_queue(&drive->queue, rfn);
        drive->queue.queuedata = drive;
    }
    return hwif->present;
}

ide_module ideprobe_module = {1, ideprobe_init, nullptr, nullptr};

} // namespace

extern "C" int ideprobe_init(void)
{
    bool probe[MAX_HWIFS];
    // Recorded before probing, because probe_hwif sets present. Without it the second loop could
    // not tell new interfaces from those already in service and would set the latter up again.
    for (int i = 0; i < MAX_HWIFS; i++)
        probe[i] = !ide_hwifs[i].present;
    for (int i = 0; i < MAX_HWIFS; i++)
        if (probe[i])
            probe_hwif(&ide_hwifs[i]);
    for (int i = 0; i < MAX_HWIFS; i++)
        if (probe[i])
            hwif_init(&ide_hwifs[i]);
    if (!ide_probe)
        ide_probe = &ideprobe_module;
    return 0;
}
