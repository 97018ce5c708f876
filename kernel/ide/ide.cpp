// The IDE core: interface defaults from the board hooks, device lookup,
// data-port transfers, the request engine of each interface group with its
// interrupt handler and timer, and error recovery with the polled reset and
// the drive-command path. One drive of a group is active at a time; the
// group's busy flag is its only lock, taken with interrupts off.
#include <abi/errno.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/block_dev.h>
#include <tamro/devices.h>
#include <tamro/ide.h>
#include <tamro/ide_proc.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>

extern "C" {

// Slot n serves interface n and keeps its index for good: the request functions further down reach
// their group through a fixed slot number.
ide_hwif ide_hwifs[MAX_HWIFS];
ide_module* ide_probe;
ide_module* ide_modules;
int initializing;
int idebus_parameter;
int system_bus_speed;
void* ide_devfs_handle;
// Block major of each interface, by index. It has ten entries, so an index of 10 or more must not
// reach ide_init_hwif_defaults.
const unsigned char ide_major_table[10] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

// Puts one slot back to its defaults before probing. The memset also drops the hooks, the group
// pointer and the present and gone flags, so it must not run on an interface in use.
void ide_init_hwif_defaults(int index)
{
    ide_hwif* hwif = &ide_hwifs[index];
    memset(hwif, 0, sizeof(*hwif));
    hwif->index = (unsigned char)index;
    unsigned long base = ide_ops->default_base(index);
    ide_ops->setup_ports(&hwif->hw_desc, base, 0, &hwif->hw_desc.irq);
    // setup_ports is handed the irq field as well, so the board's default line is stored after
    // that call and is the value that stays.
    hwif->hw_desc.irq = ide_ops->default_irq(base);
    memcpy(hwif->ports, hwif->hw_desc.ports, sizeof(hwif->ports));
    hwif->irq = hwif->hw_desc.irq;
    // A zero data port means the board has no interface at this index, and the slot is marked so
    // that it isn't probed.
    hwif->noprobe = !hwif->ports[IDE_DATA_OFFSET];
    hwif->name[0] = 'i';
    hwif->name[1] = 'd';
    hwif->name[2] = 'e';
    hwif->name[3] = (char)('0' + index);
    hwif->major = ide_major_table[index];
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        drive->media = ide_disk;
        // Bit 4 picks the drive on the cable: 0xA0 for unit 0 and 0xB0 for unit 1.
        drive->select = (unsigned char)(0xA0 | (unit << 4));
        drive->interface = hwif;
        drive->control = 0x08;
        drive->ready_status = READY_STAT;
        drive->bad_write_status = BAD_W_STAT;
        drive->special = 0x03; // set geometry, recalibrate
        drive->name[0] = 'h';
        drive->name[1] = 'd';
        // Letters run on across the interfaces: with two drives each, index 1 unit 0 gives 'a' +
        // 2, so the drive is named hdc.
        drive->name[2] = (char)('a' + index * MAX_DRIVES + unit);
        init_waitqueue_head(&drive->open_wait);
    }
}

// Maps a device number to its drive, or to null when the unit is out of range, no present
// interface has that major, or the drive itself is absent. Callers must test the result.
ide_drive* get_info_ptr(kdev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev), unit = (minor >> PARTN_BITS);
    if (unit >= MAX_DRIVES)
        return nullptr;
    for (int h = 0; h < MAX_HWIFS; h++) {
        ide_hwif* hwif = &ide_hwifs[h];
        if (hwif->present && hwif->major == major) {
            ide_drive* drive = &hwif->drives[unit];
            return drive->present ? drive : nullptr;
        }
    }
    return nullptr;
}

// Picks the queue by minor alone and doesn't ask whether the drive is present. The mask folds
// higher units onto the first two drives; start_request looks at the full unit number again and
// fails those at or above MAX_DRIVES.
request_queue* ide_get_queue(kdev_t dev)
{
    ide_hwif* hwif = (ide_hwif*)blk_dev[MAJOR(dev)].data;
    return &hwif->drives[(MINOR(dev) >> PARTN_BITS) & 1].queue;
}

// A drive with no driver attached counts as size 0, so callers need not test for a driver first.
unsigned long current_capacity(ide_drive* drive)
{
    if (!drive->present || !drive->driver)
        return 0;
    return drive->driver->capacity(drive);
}

// wcount 32-bit words; two 16-bit accesses each unless 32-bit I/O is on.
void ide_input_data(ide_drive* drive, void* buffer, unsigned int wcount)
{
    unsigned long port = IDE_PORT(drive, IDE_DATA_OFFSET);
    if (drive->io_32bit) {
        unsigned long flags = 0;
        // Bit 2 asks for the sync sequence some local-bus interfaces need before 32-bit data:
        // three reads of the sector count register in a row. Interrupts stay off until the data is
        // through, so that no other access gets in between.
        if (drive->io_32bit & 2) {
            flags = local_irq_save();
            for (int i = 0; i < 3; i++)
                (void)IN_BYTE(IDE_PORT(drive, IDE_NSECTOR_OFFSET));
        }
        u32* p = (u32*)buffer;
        for (unsigned int i = 0; i < wcount; i++)
            p[i] = *(volatile u32*)(mips_io_port_base + port);
        if (drive->io_32bit & 2)
            local_irq_restore(flags);
        return;
    }
    u16* p = (u16*)buffer;
    // Each 32-bit word takes two 16-bit reads: a 512-byte sector is wcount 128, hence 256 reads.
    for (unsigned int i = 0; i < wcount * 2; i++)
        p[i] = IN_WORD(port);
}

// Mirror of ide_input_data, with the same unit for wcount and the same sync sequence under bit 2
// of io_32bit.
void ide_output_data(ide_drive* drive, const void* buffer, unsigned int wcount)
{
    unsigned long port = IDE_PORT(drive, IDE_DATA_OFFSET);
    if (drive->io_32bit) {
        unsigned long flags = 0;
        if (drive->io_32bit & 2) {
            flags = local_irq_save();
            for (int i = 0; i < 3; i++)
                (void)IN_BYTE(IDE_PORT(drive, IDE_NSECTOR_OFFSET));
        }
        const u32* p = (const u32*)buffer;
        for (unsigned int i = 0; i < wcount; i++)
            *(volatile u32*)(mips_io_port_base + port) = p[i];
        if (drive->io_32bit & 2)
            local_irq_restore(flags);
        return;
    }
    const u16* p = (const u16*)buffer;
    for (unsigned int i = 0; i < wcount * 2; i++)
        OUT_WORD(p[i], port);
}

// Spins on jiffies, so the timer interrupt must be able to run or the loop never ends. The
// division rounds up and the extra tick covers the one already partly gone: at HZ 100 that is 5 +
// 1 = 6 ticks, at least 50 ms.
void ide_delay_50ms(void)
{
    unsigned long timeout = jiffies + (HZ + 19) / 20 + 1;
    while ((long)(timeout - jiffies) > 0)
        ;
}

// The first call settles the speed, from the idebus parameter or else 50, and prints it. Zero
// means not settled yet, so later calls just return the stored value.
int ide_bus_speed(void)
{
    if (!system_bus_speed) {
        system_bus_speed = idebus_parameter ? idebus_parameter : 50;
        printk("ide: Assuming %dMHz system bus speed for PIO modes%s\n", system_bus_speed,
               idebus_parameter ? "" : "; override with idebus=xx");
    }
    return system_bus_speed;
}

// Only disks and floppies are registered here. The size comes from the attached driver, so a drive
// that has none yet would be registered with size 0.
void ide_register_disks(ide_hwif* hwif)
{
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (drive->present && (drive->media == ide_disk || drive->media == ide_floppy))
            register_disk(hwif->gd, MKDEV(hwif->major, unit << PARTN_BITS), 1 << PARTN_BITS, &ide_fops,
                          (long)current_capacity(drive));
    }
}

static int banner_printed;

int ide_init(void)
{
    if (!banner_printed) {
        printk("<6>Uniform Multi-Platform E-IDE driver Revision: 6.30\n");
        ide_devfs_handle = nullptr;
        ide_bus_speed();
        banner_printed = 1;
    }
    ide_init_data();
    // The flag is up while probing and driver set-up run, and comes down before the disks are
    // registered. Registration comes last because it asks each drive's driver for the capacity.
    initializing = 1;
    ideprobe_init();
    proc_ide_create();
    idedisk_init();
    ide_revalidate_marked(); // drops the marks: the disks are registered below
    initializing = 0;
    for (int i = 0; i < MAX_HWIFS; i++)
        if (ide_hwifs[i].present)
            ide_register_disks(&ide_hwifs[i]);
    return 0;
}

// ---- the request engine ----

void ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned int timeout, ide_expiry_t expiry)
{
    ide_hwgroup* group = HWGROUP(drive);
    unsigned long flags = local_irq_save();
    if (group->handler)
        printk("%s: ide_set_handler: handler not null; old=%p, new=%p\n", drive->name, (void*)group->handler,
               (void*)handler);
    group->handler = handler;
    group->expiry = expiry;
    mod_timer(&group->timer, jiffies + timeout);
    local_irq_restore(flags);
}

// Puts the drive to sleep for at most WAIT_WORSTCASE ticks. choose_drive passes it over until
// then, and a sleep_until of 0 means the drive isn't sleeping.
void ide_stall_queue(ide_drive* drive, unsigned long ticks)
{
    if (ticks > WAIT_WORSTCASE)
        ticks = WAIT_WORSTCASE;
    drive->sleep_until = jiffies + ticks;
}

void ide_end_request(int uptodate, ide_hwgroup* group)
{
    unsigned long flags = local_irq_save();
    request* rq = group->rq;
    // end_that_request_first finishes one piece and returns nonzero while more remain. The request
    // then stays queued and in group->rq; only after the last piece is it unlinked and its waiters
    // told.
    if (rq && !end_that_request_first(rq, uptodate, group->drive->name)) {
        blkdev_dequeue_request(rq);
        group->rq = nullptr;
        end_that_request_last(rq);
    }
    local_irq_restore(flags);
}

// Returns 0 once the status has the good bits and none of the bad ones. On failure it returns 1,
// with *startstop filled in by ide_error; the caller must pass that value on, since a reset may
// already be under way.
int ide_wait_stat(ide_startstop_t* startstop, ide_drive* drive, unsigned char good, unsigned char bad,
                  unsigned long timeout)
{
    unsigned char stat;
    udelay(1);
    if ((stat = GET_STAT(drive)) & BUSY_STAT) {
        unsigned long flags = local_irq_save();
        // The time-out is measured in jiffies, which stand still unless the timer interrupt can
        // run. The caller's interrupt state is put back on both ways out.
        local_irq_enable();
        timeout += jiffies;
        while ((stat = GET_STAT(drive)) & BUSY_STAT) {
            if ((long)(jiffies - timeout) > 0 || HWIF(drive)->gone) {
                local_irq_restore(flags);
                *startstop = ide_error(drive, "status timeout", stat);
                return 1;
            }
        }
        local_irq_restore(flags);
    }
    // The other status bits may settle a little after busy drops, so they get up to ten looks, 1
    // microsecond apart, before it counts as an error.
    for (int i = 0; i < 10; i++) {
        udelay(1);
        if (OK_STAT(stat = GET_STAT(drive), good, bad))
            return 0;
    }
    *startstop = ide_error(drive, "status error", stat);
    return 1;
}

void ide_cmd(ide_drive* drive, unsigned char cmd, unsigned char nsect, ide_handler_t handler)
{
    // The handler goes in before the command byte is written, because the drive may interrupt
    // right after that write and ide_intr would treat the interrupt as unexpected.
    ide_set_handler(drive, handler, WAIT_CMD, nullptr);
    if (IDE_PORT(drive, IDE_CONTROL_OFFSET))
        OUT_BYTE(drive->control, IDE_PORT(drive, IDE_CONTROL_OFFSET));
    OUT_BYTE(nsect, IDE_PORT(drive, IDE_NSECTOR_OFFSET));
    OUT_BYTE(cmd, IDE_PORT(drive, IDE_STATUS_OFFSET));
}

// Does pending set-up work ahead of the request. When it returns ide_stopped the request is still
// queued, so ide_do_request comes round again and starts it once no special bits are left.
ide_startstop_t ide_do_special(ide_drive* drive)
{
    if (drive->special & 0x08) {
        // The bit is cleared before the hook runs, and even when there is no hook; left set, it
        // would bring the engine back here on every pass.
        drive->special &= (unsigned char)~0x08;
        if (HWIF(drive)->tune_hook)
            HWIF(drive)->tune_hook(drive, drive->pio_req);
    } else if (drive->driver) {
        return drive->driver->special(drive);
    } else if (drive->special) {
        printk("%s: bad special flag: 0x%02x\n", drive->name, drive->special);
        drive->special = 0;
    }
    return ide_stopped;
}

// Ends the request in hand as failed, through the driver if one is attached so that it can do its
// own bookkeeping.
static ide_startstop_t fail_request(ide_drive* drive)
{
    if (drive->driver)
        drive->driver->end_request(0, HWGROUP(drive));
    else
        ide_end_request(0, HWGROUP(drive));
    return ide_stopped;
}

// Takes the first request of the drive's queue, which must not be empty; choose_drive sees to
// that. Returns ide_started when an interrupt or the timer will carry on, and ide_stopped when the
// engine may choose again.
ide_startstop_t start_request(ide_drive* drive)
{
    ide_startstop_t startstop;
    request* rq = ide_first_request(drive);
    unsigned int minor = MINOR(rq->rq_dev), unit = minor >> PARTN_BITS;
    ide_hwif* hwif = HWIF(drive);
    // Tested before any register is touched: with the hardware gone, waiting for ready would only
    // run into its time-out.
    if (hwif->gone)
        return fail_request(drive);
    if (unit >= MAX_DRIVES) {
        printk("%s: bad device number: %s\n", hwif->name, kdevname(rq->rq_dev));
        return fail_request(drive);
    }
    unsigned long block = rq->sector, blockend = block + rq->nr_sectors;
    unsigned int p = minor & ((1 << PARTN_BITS) - 1);
    if (rq->cmd == READ || rq->cmd == WRITE) {
        // The first test catches a sum that wraps: with 32-bit longs, block 0xFFFFFFFF plus 2
        // sectors gives 1, which would pass the size test alone.
        if (blockend < block || blockend > drive->partitions[p].nr_sects) {
            printk("%s%c: bad access: block=%ld, count=%ld\n", drive->name, p ? '0' + p : ' ', (long)block,
                   (long)rq->nr_sectors);
            return fail_request(drive);
        }
        // Request sectors count from the start of the partition, and the drive wants them from its
        // own start. rq->sector itself stays as it was, so a retry doesn't add the offset twice.
        block += drive->partitions[p].start_sect + drive->sector_offset;
        // With remap 1, sector 0 of the drive is redirected to sector 1; other sectors are left as
        // they are.
        if (block == 0 && drive->remap == 1)
            block = 1;
    }
    // The status register answers for the selected drive, so selecting has to come before the
    // wait.
    SELECT_DRIVE(hwif, drive);
    if (ide_wait_stat(&startstop, drive, drive->ready_status, BUSY_STAT | DRQ_STAT, WAIT_READY)) {
        printk("%s: drive not ready for command\n", drive->name);
        return startstop;
    }
    if (drive->special)
        return ide_do_special(drive);
    if (rq->cmd == IDE_DRIVE_CMD)
        return ide_issue_drive_cmd(drive, rq);
    if (drive->driver)
        return drive->driver->do_request(drive, rq, block);
    printk("%s: media type %d not supported\n", drive->name, drive->media);
    return fail_request(drive);
}

// The time at which a drive has rested as long as it was last served. One started at tick 1000 and
// served for 30 is due at 1060.
static inline unsigned long wakeup_time(const ide_drive* d)
{
    return d->start_time + 2 * d->last_service;
}

// Compares by signed difference, so the order holds when jiffies wraps, as long as the two times
// are less than half the range apart.
static inline bool later(unsigned long a, unsigned long b) // a after b
{
    return (long)(a - b) > 0;
}

// Picks the next drive from the ring, or null when none can run. Candidates have a queued request,
// aren't asleep and aren't plugged. A drive whose sleep has ended goes first, the earliest one
// leading; among the rest the earliest wakeup_time wins. Call it with interrupts off.
static ide_drive* choose_drive(ide_hwgroup* group)
{
    ide_drive* best;
repeat:
    best = nullptr;
    ide_drive* drive = group->drive;
    do {
        if (!list_empty(&drive->queue.queue_head) && (!drive->sleep_until || !later(drive->sleep_until, jiffies))) {
            if (!best || (drive->sleep_until && (!best->sleep_until || later(best->sleep_until, drive->sleep_until))) ||
                (!best->sleep_until && later(wakeup_time(best), wakeup_time(drive)))) {
                if (!drive->queue.plugged)
                    best = drive;
            }
        }
    } while ((drive = drive->next) != group->drive);
    // A nice1 drive that isn't due yet may give way to another whose turn falls near. At jiffies
    // 1000, a best drive started at 960 and served for 40 is due at 1040, so t is 40; another due
    // at 1010 lies between 960 and 1040, and best is stalled for 20 ticks (given a WAIT_MIN_SLEEP
    // below 40). Each repeat takes one more drive out, so the search ends.
    if (best && best->nice1 && !best->sleep_until && best != group->drive && best->last_service > WAIT_MIN_SLEEP) {
        long t = (long)(wakeup_time(best) - jiffies);
        if (t >= WAIT_MIN_SLEEP) {
            ide_drive* d = best->next;
            do {
                if (!d->sleep_until && later(wakeup_time(d), jiffies - best->last_service) &&
                    later(jiffies + t, wakeup_time(d))) {
                    ide_stall_queue(best, t < 20 ? t : 20);
                    goto repeat;
                }
            } while ((d = d->next) != best);
        }
    }
    return best;
}

// Starts requests until one is in progress or none can run. It returns at once if the group is
// busy. It leaves interrupts off, so callers save and restore the state around it. masked_irq is
// the line the caller is already serving, or 0.
void ide_do_request(ide_hwgroup* group, int masked_irq)
{
    local_irq_disable();
    while (!group->busy) {
        group->busy = 1;
        ide_drive* drive = choose_drive(group);
        if (!drive) {
            unsigned long sleep = 0;
            group->rq = nullptr;
            ide_drive* d = group->drive;
            do {
                // Finds the earliest wake-up among the sleeping drives; a zero sleep_until is
                // skipped, as it means awake.
                if (d->sleep_until && (!sleep || later(sleep, d->sleep_until)))
                    sleep = d->sleep_until;
            } while ((d = d->next) != group->drive);
            if (sleep) {
                // The timer is set no nearer than WAIT_MIN_SLEEP from now, even if a drive is due
                // sooner.
                if (later(jiffies + WAIT_MIN_SLEEP, sleep))
                    sleep = jiffies + WAIT_MIN_SLEEP;
                if (timer_pending(&group->timer))
                    printk("ide_set_handler: timer already active\n");
                // busy stays set during the sleep, so new requests only queue up. The sleeping
                // flag tells ide_timer_expiry that it may release the group, since no handler is
                // armed.
                group->sleeping = 1;
                mod_timer(&group->timer, sleep);
            } else {
                group->busy = 0;
            }
            return;
        }
        ide_hwif* hwif = HWIF(drive);
        // Before leaving an interface that shares its line, bit 2 of its control register stops
        // the old drive from raising interrupts. This needs the old group->hwif and group->drive,
        // so it comes before they are replaced.
        if (group->hwif->shares_irq && group->hwif != hwif && hwif->ports[IDE_CONTROL_OFFSET] &&
            group->hwif->ports[IDE_CONTROL_OFFSET])
            OUT_BYTE(group->drive->control | 2, group->hwif->ports[IDE_CONTROL_OFFSET]);
        group->hwif = hwif;
        group->drive = drive;
        drive->sleep_until = 0;
        drive->start_time = jiffies;
        if (drive->queue.plugged)
            printk("%s: Huh? nuking plugged queue\n", drive->name);
        group->rq = ide_first_request(drive);
        // start_request runs with interrupts on, so this interface's own line is held off until it
        // returns; otherwise ide_intr could run in the middle of the start. A line the caller
        // already serves is left alone.
        if (hwif->irq != masked_irq)
            disable_irq(hwif->irq);
        local_irq_enable();
        ide_startstop_t startstop = start_request(drive);
        local_irq_disable();
        if (hwif->irq != masked_irq)
            enable_irq(hwif->irq);
        // After ide_started the group stays busy and the loop ends; ide_intr or the timer releases
        // it later. After ide_stopped the loop chooses again.
        if (startstop == ide_stopped)
            group->busy = 0;
    }
}

static void do_hwgroup_request(int index)
{
    ide_hwgroup* group = ide_hwifs[index].hwgroup;
    // An interface without a group yet is skipped. Calls from here hold no interrupt line, hence
    // the 0.
    if (group)
        ide_do_request(group, 0);
}

// One function per interface, since the group is found by a fixed index and not from the queue
// argument.
void do_ide0_request(request_queue*) { do_hwgroup_request(0); }
void do_ide1_request(request_queue*) { do_hwgroup_request(1); }
void do_ide2_request(request_queue*) { do_hwgroup_request(2); }
void do_ide3_request(request_queue*) { do_hwgroup_request(3); }
void do_ide4_request(request_queue*) { do_hwgroup_request(4); }
void do_ide5_request(request_queue*) { do_hwgroup_request(5); }

static unsigned long unexpected_count, unexpected_last;

// Handles an interrupt nobody armed a handler for. Reading the status register also makes the
// drive drop its request, so this is done for each interface of the group on that line. A healthy
// status is passed over in silence.
static void ide_unexpected_intr(int irq, ide_hwgroup* group)
{
    ide_hwif* hwif = group->hwif;
    do {
        if (hwif->irq == irq) {
            unsigned char stat = IN_BYTE(hwif->ports[IDE_STATUS_OFFSET]);
            if (!OK_STAT(stat, READY_STAT, BAD_STAT)) {
                ++unexpected_count;
                // At most one message per second is printed, the first without delay; the count
                // goes on rising in between.
                if ((long)(jiffies - (unexpected_last + HZ)) >= 0 || !unexpected_last) {
                    unexpected_last = jiffies;
                    printk("%s%s: unexpected interrupt, status=0x%02x, count=%ld\n", hwif->name,
                           (hwif->next == group->hwif) ? "" : "(?)", stat, (long)unexpected_count);
                }
            }
        }
    } while ((hwif = hwif->next) != group->hwif);
}

// Tells whether the interrupt can be ours. With DMA active the hook decides, and without a hook
// the answer is no. Otherwise busy must be clear; this status read also acknowledges the
// interrupt.
static inline bool drive_is_ready(ide_drive* drive)
{
    if (drive->dma_active)
        return HWIF(drive)->dma_hook && HWIF(drive)->dma_hook(8, drive);
    return !(GET_STAT(drive) & BUSY_STAT);
}

void ide_intr(int irq, void* dev_id, trap_frame*)
{
    ide_hwgroup* group = (ide_hwgroup*)dev_id;
    unsigned long flags = local_irq_save();
    ide_hwif* hwif = group->hwif;
    ide_handler_t handler = group->handler;
    // During a polled reset the armed handler belongs to the timer, so an interrupt must not run
    // it.
    if (!handler || group->poll_timeout) {
        ide_unexpected_intr(irq, group);
        local_irq_restore(flags);
        return;
    }
    ide_drive* drive = group->drive;
    // The interrupt came from another device on the line, or too early. Handler and timer stay
    // armed, so the real one is still caught.
    if (!drive || !drive_is_ready(drive)) {
        local_irq_restore(flags);
        return;
    }
    if (!group->busy) {
        group->busy = 1;
        printk("%s: ide_intr: hwgroup->busy was 0 ??\n", drive->name);
    }
    // Cleared first so that the handler can arm the next step through ide_set_handler without
    // being reported as a clash. The timer goes too, or it could fire on a step that is already
    // done.
    group->handler = nullptr;
    del_timer(&group->timer);
    if (drive->unmaskirq)
        local_irq_enable();
    ide_startstop_t startstop = handler(drive);
    local_irq_disable();
    // The service time feeds wakeup_time, by which choose_drive shares the group between its
    // drives.
    drive->last_service = jiffies - drive->start_time;
    if (startstop == ide_stopped) {
        if (!group->handler) {
            group->busy = 0;
            // The line is passed as masked because it is being served right now; ide_do_request
            // must not disable and enable it again.
            ide_do_request(group, hwif->irq);
        } else {
            printk("%s: ide_intr: huh? expected NULL handler on exit\n", drive->name);
        }
    }
    local_irq_restore(flags);
}

// The interface's hardware has gone: the request in hand fails at the
// next tick instead of at its time-out, and later ones at once.
void ide_hwif_gone(ide_hwif* hwif)
{
    irq_guard off;
    hwif->gone = 1;
    ide_hwgroup* group = hwif->hwgroup;
    // Only a waiting command of this interface is hurried; the group's active drive may sit on
    // another one. With no handler armed there is nothing to cut short, and start_request and
    // ide_wait_stat look at gone themselves.
    if (group && group->handler && group->drive && HWIF(group->drive) == hwif)
        mod_timer(&group->timer, jiffies + 1);
}

// One timer serves three purposes: the end of a sleep, the next step of a polled reset, and the
// time-out of a command. The handler, sleeping and poll_timeout fields tell them apart.
void ide_timer_expiry(unsigned long data)
{
    ide_hwgroup* group = (ide_hwgroup*)data;
    unsigned long flags = local_irq_save();
    del_timer(&group->timer);
    ide_handler_t handler = group->handler;
    if (!handler) {
        if (group->sleeping) {
            group->sleeping = 0;
            group->busy = 0;
        }
    } else if (!group->drive) {
        printk("ide_timer_expiry: hwgroup->drive was NULL\n");
        group->handler = nullptr;
    } else {
        ide_drive* drive = group->drive;
        if (!group->busy) {
            group->busy = 1;
            printk("%s: ide_timer_expiry: hwgroup->busy was 0 ??\n", drive->name);
        }
        // A command may ask for more time: a positive answer is the number of ticks to go on
        // waiting, with the handler left armed.
        if (ide_expiry_t expiry = group->expiry) {
            int wait = expiry(drive);
            if (wait > 0) {
                mod_timer(&group->timer, jiffies + wait);
                local_irq_restore(flags);
                return;
            }
        }
        group->handler = nullptr;
        ide_hwif* hwif = HWIF(drive);
        // The line is held off so that a late interrupt can't run ide_intr while the timer
        // finishes the same command.
        disable_irq(hwif->irq);
        ide_startstop_t startstop;
        if (hwif->gone) {
            startstop = fail_request(drive);
        } else if (group->poll_timeout) {
            startstop = handler(drive);
        } else if (drive_is_ready(drive)) {
            // The drive has finished but its interrupt never came, so the handler is run from here
            // as if it had.
            if (drive->dma_active && hwif->dma_hook)
                hwif->dma_hook(13, drive);
            printk("%s: lost interrupt\n", drive->name);
            startstop = handler(drive);
        } else {
            if (drive->dma_active && hwif->dma_hook) {
                hwif->dma_hook(3, drive);
                printk("%s: timeout waiting for DMA\n", drive->name);
                hwif->dma_hook(14, drive);
            }
            startstop = ide_error(drive, "irq timeout", GET_STAT(drive));
        }
        drive->last_service = jiffies - drive->start_time;
        enable_irq(hwif->irq);
        if (startstop == ide_stopped)
            group->busy = 0;
    }
    // Does nothing if the group is still busy, so it is right for each outcome above, a command
    // that has gone on to its next step included.
    ide_do_request(group, 0);
    local_irq_restore(flags);
}

// ---- errors, resets, drive commands ----

unsigned char ide_dump_status(ide_drive* drive, const char* msg, unsigned char stat)
{
    unsigned long flags = local_irq_save();
    local_irq_enable();
    unsigned char err = 0;
    printk("%s: %s: status=0x%02x", drive->name, msg, stat);
    printk(" { ");
    if (stat & BUSY_STAT) {
        printk("Busy ");
    } else {
        if (stat & READY_STAT) printk("DriveReady ");
        if (stat & WRERR_STAT) printk("DeviceFault ");
        if (stat & SEEK_STAT) printk("SeekComplete ");
        if (stat & DRQ_STAT) printk("DataRequest ");
        if (stat & ECC_STAT) printk("CorrectedError ");
        if (stat & INDEX_STAT) printk("Index ");
        if (stat & ERR_STAT) printk("Error ");
    }
    printk("}");
    printk("\n");
    // The error register only means something when the error bit is set and busy is clear;
    // otherwise it isn't read.
    if ((stat & (BUSY_STAT | ERR_STAT)) == ERR_STAT) {
        err = GET_ERR(drive);
        printk("%s: %s: error=0x%02x", drive->name, msg, err);
        if (drive->media == ide_disk) {
            printk(" { ");
            if (err & ABRT_ERR) printk("DriveStatusError ");
            if (err & BBD_ERR) printk("%s", (err & ICRC_ERR) ? "BadCRC " : "BadSector ");
            if (err & ECC_ERR) printk("UncorrectableError ");
            if (err & ID_ERR) printk("SectorIdNotFound ");
            if (err & TRK0_ERR) printk("TrackZeroNotFound ");
            if (err & MARK_ERR) printk("AddrMarkNotFound ");
            printk("}");
            // Only these errors concern a particular sector, so only then is the address read back
            // from the drive.
            if ((err & (BBD_ERR | ABRT_ERR)) == BBD_ERR || (err & (ECC_ERR | ID_ERR | MARK_ERR))) {
                unsigned char cur = IN_BYTE(IDE_PORT(drive, IDE_SELECT_OFFSET));
                if (cur & 0x40) {
                    // In LBA mode the address has 28 bits: select 0xE1 with 0x02, 0x03 and 0x04 in
                    // the high, low and sector registers gives 0x01020304, printed as 16909060.
                    unsigned long sect = (unsigned long)(cur & 0x0F) << 24 |
                                         (unsigned long)IN_BYTE(IDE_PORT(drive, IDE_HCYL_OFFSET)) << 16 |
                                         (unsigned long)IN_BYTE(IDE_PORT(drive, IDE_LCYL_OFFSET)) << 8 |
                                         IN_BYTE(IDE_PORT(drive, IDE_SECTOR_OFFSET));
                    printk(", LBAsect=%ld", (long)sect);
                } else {
                    printk(", CHS=%d/%d/%d",
                           IN_BYTE(IDE_PORT(drive, IDE_HCYL_OFFSET)) * 256 + IN_BYTE(IDE_PORT(drive, IDE_LCYL_OFFSET)),
                           cur & 0x0F, IN_BYTE(IDE_PORT(drive, IDE_SECTOR_OFFSET)));
                }
                // This is the request's own sector, counted from its partition, so it can differ
                // from the LBA printed before it.
                if (HWGROUP(drive) && HWGROUP(drive)->rq)
                    printk(", sector=%ld", (long)HWGROUP(drive)->rq->sector);
            }
        }
        printk("\n");
    }
    local_irq_restore(flags);
    return err;
}

static void ide_drain_data(ide_drive* drive)
{
    if (drive->media != ide_disk)
        return;
    // A failed read may leave a whole block in the drive: multcount sectors, or one when that is
    // 0. With multcount 16 it is 2048 words, read in 128 rounds of 16 into a scratch buffer.
    unsigned int words = (drive->multcount ? drive->multcount : 1) * 128;
    u32 buffer[16];
    while (words > 0) {
        unsigned int n = words < 16 ? words : 16;
        ide_input_data(drive, buffer, n);
        words -= n;
    }
}

// Decides what becomes of the request after an error. ide_stopped with the request still queued
// means it will be tried again; ide_started means that a reset is running and the timer carries
// on.
ide_startstop_t ide_error(ide_drive* drive, const char* msg, unsigned char stat)
{
    unsigned char err = ide_dump_status(drive, msg, stat);
    request* rq;
    if (!drive || !HWGROUP(drive) || !(rq = HWGROUP(drive)->rq))
        return ide_stopped;
    // Drive commands are not retried; whoever issued them gets the status and error back.
    if (rq->cmd == IDE_DRIVE_CMD) {
        rq->errors = 1;
        ide_end_drive_cmd(drive, stat, err);
        return ide_stopped;
    }
    if (!(stat & BUSY_STAT) && !((stat & WRERR_STAT) && !drive->nowerr) && drive->media == ide_disk &&
        (stat & ERR_STAT)) {
        // An aborted command on an LBA drive that now reads 0x91 is left
        // alone: the drive refused something it does not do.
        if (err == ABRT_ERR && (drive->select & 0x40) && GET_STAT(drive) == 0x91)
            return ide_stopped;
        // The drive goes on asking for its data to be fetched, and would not pass the ready test
        // of the next command until it has been.
        if ((stat & DRQ_STAT) && rq->cmd != WRITE)
            ide_drain_data(drive);
    }
    int errors = rq->errors;
    ide_recovery what = ide_error_decision(&errors, stat, err, drive->nowerr);
    if (GET_STAT(drive) & (BUSY_STAT | DRQ_STAT))
        OUT_BYTE(WIN_IDLEIMMEDIATE, IDE_PORT(drive, IDE_STATUS_OFFSET));
    // Stored before the switch, so the count survives a reset and the next error on this request
    // goes on from it.
    rq->errors = errors;
    switch (what) {
    case IDE_FAIL:
        fail_request(drive);
        break;
    case IDE_RESET:
        return ide_do_reset(drive);
    case IDE_RECALIBRATE:
        // The request stays queued; start_request sees the bit and lets ide_do_special deal with
        // it before the retry.
        drive->special |= 0x02;
        break;
    default:
        break;
    }
    return ide_stopped;
}

// Runs before the reset while the driver's state is intact. Unless settings are to be kept, a
// drive without DMA falls back to 16-bit transfers with interrupts masked.
static void ide_prepare_reset(ide_drive* drive)
{
    if (drive->driver && drive->driver->pre_reset)
        drive->driver->pre_reset(drive);
    if (!drive->keepsettings) {
        if (drive->using_dma) {
            if (HWIF(drive)->dma_hook)
                HWIF(drive)->dma_hook(6, drive);
        } else {
            drive->unmaskirq = 0;
            drive->io_32bit = 0;
        }
    }
}

// Declared ahead because the ATAPI poll falls back on it, while it arms that same poll itself.
static ide_startstop_t ide_start_reset(ide_drive* drive, int ata_only);

static ide_startstop_t ide_ata_reset_poll(ide_drive* drive)
{
    ide_hwgroup* group = HWGROUP(drive);
    ide_hwif* hwif = HWIF(drive);
    unsigned char stat = GET_STAT(drive);
    if (stat & BUSY_STAT) {
        // Still busy: the poll arms itself again, and the timer calls it back after a twentieth of
        // a second until poll_timeout has passed.
        if ((long)(jiffies - group->poll_timeout) < 0) {
            ide_set_handler(drive, ide_ata_reset_poll, HZ / 20, nullptr);
            return ide_started;
        }
        printk("%s: reset timed-out, status=0x%02x\n", hwif->name, stat);
    } else {
        printk("%s: reset: ", hwif->name);
        unsigned char e = GET_ERR(drive);
        if (e == 1) {
            printk("success\n");
        } else {
            printk("master: ");
            // The low seven bits are the first drive's result and bit 7 reports the second: 0x81
            // prints "master: passed; slave: failed".
            switch (e & 0x7F) {
            case 1: printk("passed"); break;
            case 2: printk("formatter device error"); break;
            case 3: printk("sector buffer error"); break;
            case 4: printk("ECC circuitry error"); break;
            case 5: printk("controlling MPU error"); break;
            default: printk("error (0x%02x?)", e); break;
            }
            if (e & 0x80)
                printk("; slave: failed");
            printk("\n");
        }
    }
    // Zero ends polled mode; while it is nonzero ide_intr refuses to run any handler of this
    // group.
    group->poll_timeout = 0;
    return ide_stopped;
}

static ide_startstop_t ide_atapi_reset_poll(ide_drive* drive)
{
    ide_hwgroup* group = HWGROUP(drive);
    SELECT_DRIVE(HWIF(drive), drive);
    udelay(10);
    unsigned char stat = GET_STAT(drive);
    if (!(stat & BUSY_STAT)) {
        printk("%s: ATAPI reset complete\n", drive->name);
        group->poll_timeout = 0;
        return ide_stopped;
    }
    if ((long)(jiffies - group->poll_timeout) < 0) {
        ide_set_handler(drive, ide_atapi_reset_poll, HZ / 20, nullptr);
        return ide_started;
    }
    group->poll_timeout = 0;
    printk("%s: ATAPI reset timed-out, status=0x%02x\n", drive->name, stat);
    // A drive that doesn't answer its own reset gets the whole channel reset; the 1 keeps this
    // from starting the ATAPI reset again.
    return ide_start_reset(drive, 1);
}

static ide_startstop_t ide_start_reset(ide_drive* drive, int ata_only)
{
    ide_hwif* hwif = HWIF(drive);
    ide_hwgroup* group = HWGROUP(drive);
    unsigned long flags = local_irq_save();
    // A non-disk is first reset alone with a command, which leaves the other drive on the cable
    // undisturbed.
    if (drive->media != ide_disk && !ata_only) {
        ide_prepare_reset(drive);
        SELECT_DRIVE(hwif, drive);
        udelay(20);
        OUT_BYTE(WIN_SRST, IDE_PORT(drive, IDE_STATUS_OFFSET));
        // Setting this is what makes ide_intr leave the handler to the timer, so it comes before
        // the handler is armed.
        group->poll_timeout = jiffies + WAIT_WORSTCASE;
        ide_set_handler(drive, ide_atapi_reset_poll, HZ / 20, nullptr);
        local_irq_restore(flags);
        return ide_started;
    }
    // The control-register reset hits both drives on the cable, so every drive is prepared and not
    // just the failing one.
    for (int unit = 0; unit < MAX_DRIVES; unit++)
        ide_prepare_reset(&hwif->drives[unit]);
    // Without a control register there is no way to reset the channel; the request is simply tried
    // again.
    if (!IDE_PORT(drive, IDE_CONTROL_OFFSET)) {
        local_irq_restore(flags);
        return ide_stopped;
    }
    // Bit 4 holds the drives in reset and bit 2 keeps their interrupt off. With control 0x08 the
    // writes are 0x0E and then 0x0A, which lets go of the reset but not of the interrupt bit.
    OUT_BYTE(drive->control | 6, IDE_PORT(drive, IDE_CONTROL_OFFSET));
    udelay(10);
    OUT_BYTE(drive->control | 2, IDE_PORT(drive, IDE_CONTROL_OFFSET));
    udelay(10);
    group->poll_timeout = jiffies + WAIT_WORSTCASE;
    ide_set_handler(drive, ide_ata_reset_poll, HZ / 20, nullptr);
    if (hwif->reset_hook)
        hwif->reset_hook(drive);
    local_irq_restore(flags);
    return ide_started;
}

ide_startstop_t ide_do_reset(ide_drive* drive)
{
    return ide_start_reset(drive, 0);
}

// Must be called before buffer or sem are filled in, since it clears the whole request. The list
// links point at the request itself, an empty list.
void ide_init_drive_cmd(request* rq)
{
    memset(rq, 0, sizeof(*rq));
    rq->queue.next = rq->queue.prev = &rq->queue;
    rq->cmd = IDE_DRIVE_CMD;
}

void ide_end_drive_cmd(ide_drive* drive, unsigned char stat, unsigned char err)
{
    ide_hwgroup* group = HWGROUP(drive);
    request* rq = group->rq;
    if (rq && rq->cmd == IDE_DRIVE_CMD) {
        unsigned char* args = (unsigned char*)rq->buffer;
        rq->errors = !OK_STAT(stat, READY_STAT, BAD_STAT);
        if (args) {
            // The result goes back in the block that carried the command, over its first three
            // bytes, so a caller who needs them again must keep a copy.
            args[0] = stat;
            args[1] = err;
            args[2] = IN_BYTE(IDE_PORT(drive, IDE_NSECTOR_OFFSET));
        }
    }
    unsigned long flags = local_irq_save();
    if (rq) {
        blkdev_dequeue_request(rq);
        group->rq = nullptr;
        rq->rq_status = RQ_INACTIVE;
    }
    local_irq_restore(flags);
    // Comes last: the waiter's request and semaphore can live on its stack and be gone as soon as
    // it wakes, so nothing may touch rq after this.
    if (rq && rq->sem)
        up(rq->sem);
}

// Finishes a drive command: fetches data if the caller asked for some, then passes on the result.
// The caller's block holds four bytes of parameters followed by the data, args[3] sectors long.
static ide_startstop_t drive_cmd_intr(ide_drive* drive)
{
    request* rq = HWGROUP(drive)->rq;
    unsigned char* args = (unsigned char*)rq->buffer;
    unsigned char stat = GET_STAT(drive);
    local_irq_enable();
    if ((stat & DRQ_STAT) && args && args[3]) {
        unsigned char io_32bit = drive->io_32bit;
        // The data is read 16 bits at a time whatever the drive's setting, which is put back right
        // after.
        drive->io_32bit = 0;
        ide_input_data(drive, &args[4], args[3] * 128u);
        drive->io_32bit = io_32bit;
        // The drive may be busy for a moment after the last word; it gets up to 10 waits of 100
        // microseconds, 1 ms in all.
        for (int retries = 10; retries > 0 && ((stat = GET_STAT(drive)) & BUSY_STAT); retries--)
            udelay(100);
    }
    if (!OK_STAT(stat, READY_STAT, BAD_STAT)) {
        // Data the caller gave no room for is read and dropped (at most a
        // full 256-sector transfer): a drive left asking for it would
        // refuse every later command as not ready.
        for (unsigned int words = 0; (GET_STAT(drive) & (BUSY_STAT | DRQ_STAT)) == DRQ_STAT && words < 256 * 256;
             words++)
            (void)IN_WORD(IDE_PORT(drive, IDE_DATA_OFFSET));
        return ide_error(drive, "drive_cmd", stat);
    }
    ide_end_drive_cmd(drive, stat, GET_ERR(drive));
    return ide_stopped;
}

ide_startstop_t ide_issue_drive_cmd(ide_drive* drive, request* rq)
{
    unsigned char* args = (unsigned char*)rq->buffer;
    // A request without a block issues nothing; it completes once its turn comes and so serves to
    // wait for the queue ahead of it.
    if (!args) {
        ide_end_drive_cmd(drive, GET_STAT(drive), GET_ERR(drive));
        return ide_stopped;
    }
    // SMART commands need the fixed key 0x4F and 0xC2 in the cylinder registers. Here args[1] is
    // the sector number and args[3] the count; for other commands args[1] is the count.
    if (args[0] == WIN_SMART) {
        OUT_BYTE(0x4F, IDE_PORT(drive, IDE_LCYL_OFFSET));
        OUT_BYTE(0xC2, IDE_PORT(drive, IDE_HCYL_OFFSET));
        OUT_BYTE(args[2], IDE_PORT(drive, IDE_ERROR_OFFSET));
        OUT_BYTE(args[1], IDE_PORT(drive, IDE_SECTOR_OFFSET));
        ide_cmd(drive, args[0], args[3], drive_cmd_intr);
        return ide_started;
    }
    OUT_BYTE(args[2], IDE_PORT(drive, IDE_ERROR_OFFSET));
    ide_cmd(drive, args[0], args[1], drive_cmd_intr);
    return ide_started;
}

// Queues a drive command. Action 0 appends it and sleeps until it is done, 1 puts it second, 2
// puts it first, and other values append without waiting. When it doesn't wait, rq must stay valid
// until the command has completed.
int ide_do_drive_cmd(ide_drive* drive, request* rq, int action)
{
    ide_hwgroup* group = HWGROUP(drive);
    semaphore sem;
    sema_init(&sem, 0);
    rq->errors = 0;
    rq->rq_status = RQ_ACTIVE;
    rq->rq_dev = MKDEV(HWIF(drive)->major, DRIVE_UNIT(drive) << PARTN_BITS);
    if (action == 0)
        rq->sem = &sem;
    unsigned long flags = local_irq_save();
    list_head* head = &drive->queue.queue_head;
    list_head* after;
    if (list_empty(head) || action == 2) {
        after = head;
        if (action == 2)
            group->rq = nullptr;
    } else if (action == 1) {
        // Behind the first entry, because that one may already be in progress.
        after = head->next;
    } else {
        after = head->prev;
    }
    rq->queue.next = after->next;
    rq->queue.prev = after;
    after->next->prev = &rq->queue;
    after->next = &rq->queue;
    // If the group is busy this returns at once, and the command starts when its turn comes.
    // Interrupts are still off, so the request can't be missed between linking and this call.
    ide_do_request(group, 0);
    local_irq_restore(flags);
    if (action == 0) {
        down(&sem);
        return rq->errors ? -EIO : 0;
    }
    return 0;
}

// Issues one command and sleeps until it ends, so it can't be called from an interrupt. A caller's
// buf must hold 4 + 512 * sectors bytes, 516 for one sector, and comes back with status, error and
// sector count in front of the data.
int ide_wait_cmd(ide_drive* drive, int cmd, int nsect, int feature, int sectors, unsigned char* buf)
{
    unsigned char local[4];
    if (!buf && sectors)
        return -EINVAL; // the 4-byte block has no room for data
    if (!buf)
        buf = local;
    memset(buf, 0, 4 + 512 * (unsigned)sectors);
    buf[0] = (unsigned char)cmd;
    buf[1] = (unsigned char)nsect;
    buf[2] = (unsigned char)feature;
    buf[3] = (unsigned char)sectors;
    request rq;
    ide_init_drive_cmd(&rq);
    rq.buffer = (char*)buf;
    return ide_do_drive_cmd(drive, &rq, 0);
}

// Waits up to 3 seconds for the group to fall idle; returns 0, or -EBUSY if it doesn't. Interrupts
// are restored on each round, as it is the interrupt handler and the timer that clear busy. The
// caller must have them on.
int ide_spin_wait_hwgroup(ide_drive* drive)
{
    ide_hwgroup* group = HWGROUP(drive);
    unsigned long timeout = jiffies + 3 * HZ;
    unsigned long flags = local_irq_save();
    while (group->busy) {
        local_irq_restore(flags);
        if ((long)(jiffies - timeout) > 0) {
            printk("%s: channel busy\n", drive->name);
            return -EBUSY;
        }
        flags = local_irq_save();
    }
    local_irq_restore(flags);
    return 0;
}

} // extern "C"
