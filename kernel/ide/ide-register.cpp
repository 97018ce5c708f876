// Interfaces registered and unregistered at run time (a card's interface
// comes and goes), and the module list that gives newly found drives their
// subdrivers.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/fs.h>
#include <tamro/ide.h>
#include <tamro/ide_proc.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/string.h>

// Brings an interface slot of ide_hwifs into use and takes it out again, while keeping the rings
// of drives and interfaces in its hwgroup consistent. ide_register fills a hardware description
// and hands it to ide_register_hw, which picks a slot, clears it through ide_unregister if it is
// occupied, stores the ports and runs the probe and then the subdriver modules. ide_unregister
// goes the other way: it lets the subdrivers go, drops cached blocks, then frees interrupt, ports,
// group and block-device tables before resetting the slot. While initializing is set, registration
// only records the ports.
extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty);

namespace {

// The interface's ports exactly as its probe claimed them.
void hwif_unregister(ide_hwif* hwif)
{
    // The release has to mirror the claim: one region of eight ports starting at the data port, or
    // single ports. In the second form a port of 0 is skipped, since ide_setup_ports stores 0 for
    // a register the interface lacks.
    if (hwif->ports_as_block) {
        ide_ops->release_region(hwif->ports[IDE_DATA_OFFSET], 8);
    } else {
        for (int i = IDE_DATA_OFFSET; i <= IDE_STATUS_OFFSET; i++)
            if (hwif->ports[i])
                ide_ops->release_region(hwif->ports[i], 1);
    }
    if (hwif->ports[IDE_CONTROL_OFFSET])
        ide_ops->release_region(hwif->ports[IDE_CONTROL_OFFSET], 1);
    if (hwif->ports[IDE_IRQ_OFFSET])
        ide_ops->release_region(hwif->ports[IDE_IRQ_OFFSET], 1);
}

// Takes the drive out of its group's circular list.
void unlink_drive(ide_hwgroup* group, ide_drive* drive)
{
    if (!group || !group->drive)
        return;
    // The list has no back links, so the predecessor is found by going once round. The drive must
    // be on a closed ring, or the walk does not end properly.
    ide_drive* prev = drive;
    while (prev->next != drive)
        prev = prev->next;
    prev->next = drive->next;
    // With A, B, C in the ring and B current, removing B makes C current. A lone drive points to
    // itself, so the group is left with no current drive.
    if (group->drive == drive)
        group->drive = drive->next == drive ? nullptr : drive->next;
    drive->next = nullptr;
}

// Takes the interface out of its group; frees the group when it was the
// last member. True when the group is gone.
bool unlink_hwif(ide_hwgroup* group, ide_hwif* hwif)
{
    if (!group)
        return false;
    // An interface that points to itself, or to nothing, is the only member. The timer lies inside
    // the group, so it is stopped before the memory is freed.
    if (hwif->next == hwif || !hwif->next) {
        del_timer(&group->timer);
        kfree(group);
        return true;
    }
    ide_hwif* prev = hwif;
    while (prev->next != hwif)
        prev = prev->next;
    prev->next = hwif->next;
    hwif->next = nullptr;
    // The group's current interface must match its current drive. With no drive left, a remaining
    // member of the ring stands in.
    group->hwif = group->drive ? HWIF(group->drive) : prev;
    return false;
}

// What an unregistered interface keeps for its next registration.
struct kept {
    // These fields are copied out before ide_init_hwif_defaults resets the record and are put back
    // afterwards.
    void (*tune_hook)(ide_drive*, unsigned char);
    void (*select_hook)(ide_drive*);
    void (*reset_hook)(ide_drive*);
    int (*dma_hook)(int, ide_drive*);
    unsigned long dma_port;
    void* proc_dir;
    int irq;
    unsigned char major;
    int chipset;
    unsigned auto_dma : 1, ata66 : 1;
    unsigned char ports_as_block;
};

void drop_gendisk(ide_hwif* hwif)
{
    gendisk** pp = &gendisk_head;
    // The walk holds the address of the link rather than the node, so the head and a middle entry
    // are unlinked by the same assignment. It also stops at the end of the chain when the gendisk
    // was not linked.
    while (*pp && *pp != hwif->gd)
        pp = &(*pp)->next;
    if (!hwif->gd || !*pp) {
        printk("gd not in disk chain!\n");
        return;
    }
    gendisk* gd = *pp;
    *pp = gd->next;
    kfree(gd->sizes);
    kfree(gd->part);
    kfree(gd);
    hwif->gd = nullptr;
}

} // namespace

extern "C" {

void ide_setup_ports(ide_hw_regs* hw, unsigned long base, const int* offsets, unsigned long ctrl,
                     unsigned long intr, int (*ack_intr)(ide_hwif*), int irq)
{
    // An offset other than -1 wins for any register; with base 0x1F0 an offset of 7 gives 0x1F7.
    // At -1 the control and interrupt ports fall back to ctrl and intr, and the others become 0,
    // meaning absent.
    for (int i = 0; i < IDE_NR_PORTS; i++) {
        if (offsets[i] != -1)
            hw->ports[i] = (u16)(base + offsets[i]);
        else if (i == IDE_CONTROL_OFFSET)
            hw->ports[i] = (u16)ctrl;
        else if (i == IDE_IRQ_OFFSET)
            hw->ports[i] = (u16)intr;
        else
            hw->ports[i] = 0;
    }
    hw->irq = irq;
    hw->dma = 255;
    hw->ack_intr = ack_intr;
}

// Does nothing while a drive of the interface is open, busy or refuses to
// let its subdriver go.
void ide_unregister(unsigned int index)
{
    if (index >= MAX_HWIFS)
        return;
    ide_hwif* hwif = &ide_hwifs[index];
    unsigned long flags = local_irq_save();
    if (!hwif->present) {
        local_irq_restore(flags);
        return;
    }
    for (ide_drive& drive : hwif->drives) {
        if (!drive.present)
            continue;
        // The tests run left to right, so cleanup is called only for a drive that is neither busy
        // nor open. A nonzero result from it means the subdriver stays.
        if (drive.busy || drive.open_count || (drive.driver && drive.driver->cleanup(&drive))) {
            local_irq_restore(flags);
            return;
        }
    }
    // From here a second call for this slot returns at the test above. Interrupts come back on for
    // the cache and proc work that follows.
    hwif->present = 0;
    local_irq_restore(flags);

    for (unsigned int unit = 0; unit < MAX_DRIVES; unit++) {
        if (!hwif->drives[unit].present || !hwif->gd)
            continue;
        // Each unit owns 1 << PARTN_BITS consecutive minors, and only those with sectors are
        // flushed. It has to happen before the gendisk, which holds the partition table read here,
        // is freed.
        for (unsigned int p = 0; p < (1u << PARTN_BITS); p++) {
            unsigned int minor = (unit << PARTN_BITS) + p;
            if (!hwif->gd->part[minor].nr_sects)
                continue;
            kdev_t dev = MKDEV(hwif->major, minor);
            if (super_block* sb = get_super(dev))
                (void)invalidate_inodes(sb);
            __invalidate_buffers(dev, 0);
        }
    }
    // The proc entries go while the drives' identify data is still allocated; it is freed further
    // down.
    destroy_proc_ide_drives(hwif);

    flags = local_irq_save();
    ide_hwgroup* group = hwif->hwgroup;
    bool irq_shared = false;
    if (group) {
        // Goes round the group's ring looking for another interface on the same interrupt line; if
        // there is one, the handler must stay installed. The count bounds the walk should the ring
        // not lead back here.
        ide_hwif* h = hwif->next;
        for (int n = 0; h && h != hwif && n < MAX_HWIFS; h = h->next, n++)
            if (h->irq == hwif->irq)
                irq_shared = true;
        // The group is the cookie that identifies the handler, so this comes before unlink_hwif
        // can free it.
        if (!irq_shared)
            free_irq(hwif->irq, group);
    }
    hwif_unregister(hwif);
    ide_drive* current_drive = group ? group->drive : nullptr;
    for (ide_drive& drive : hwif->drives) {
        drive.dir_handle = nullptr;
        if (!drive.present)
            continue;
        unlink_drive(group, &drive);
        kfree(drive.identify);
        drive.identify = nullptr;
        drive.present = 0;
    }
    // The loop has cleared present on this interface's own drives, so only a current drive
    // belonging to another member passes this test.
    if (group && current_drive && current_drive->present)
        group->drive = current_drive;
    // A freed group is not kept: a later probe of another interface on the
    // same interrupt would find it through this record.
    if (unlink_hwif(group, hwif))
        group = nullptr;

    unsigned int major = hwif->major;
    (void)unregister_blkdev(major, hwif->name);
    kfree(blksize_size[major]);
    kfree(max_sectors[major]);
    kfree(max_readahead[major]);
    blksize_size[major] = nullptr;
    max_sectors[major] = nullptr;
    max_readahead[major] = nullptr;
    for (ide_drive& drive : hwif->drives)
        blk_cleanup_queue(&drive.queue);
    blk_dev[major].data = nullptr;
    blk_dev[major].queue = nullptr;
    blk_size[major] = nullptr; // the gendisk's sizes go with it
    drop_gendisk(hwif);

    // Each call removes the head entry, since its name matches first. The list must be emptied
    // before the defaults are restored, because the settings and their names are separate
    // allocations reached only through it.
    for (ide_drive& drive : hwif->drives)
        while (drive.settings)
            ide_remove_setting(&drive, drive.settings->name);
    kept k = {hwif->tune_hook, hwif->select_hook, hwif->reset_hook, hwif->dma_hook, hwif->dma_port,
              hwif->proc_dir, hwif->irq, hwif->major, hwif->chipset, hwif->auto_dma, hwif->ata66,
              hwif->ports_as_block};
    ide_init_hwif_defaults((int)index);
    // Null when unlink_hwif freed the group, otherwise the group that the remaining interfaces
    // still use.
    hwif->hwgroup = group;
    hwif->tune_hook = k.tune_hook;
    hwif->select_hook = k.select_hook;
    hwif->reset_hook = k.reset_hook;
    hwif->dma_hook = k.dma_hook;
    hwif->dma_port = k.dma_port;
    hwif->proc_dir = k.proc_dir;
    hwif->irq = k.irq;
    hwif->major = k.major;
    hwif->chipset = k.chipset;
    hwif->auto_dma = k.auto_dma;
    hwif->ata66 = k.ata66;
    hwif->ports_as_block = k.ports_as_block;
    local_irq_restore(flags);
}

// Returns the slot index, or -1 when no slot can be had or, after boot, when the probe finds
// nothing there.
int ide_register_hw(ide_hw_regs* hw, ide_hwif** out)
{
    int index = -1;
    // Port 0 marks an interface slot without ports; probing there would
    // poke whatever sits at the bottom of the port space.
    if (!hw->ports[IDE_DATA_OFFSET])
        return -1;
    // Slots are tried in order: one that already describes the same data port, then a free one. If
    // neither exists, every interface that will let go is unregistered and the search runs once
    // more; busy ones keep their slots.
    for (int round = 0; round < 2 && index < 0; round++) {
        for (int i = 0; i < MAX_HWIFS && index < 0; i++)
            if (ide_hwifs[i].hw_desc.ports[IDE_DATA_OFFSET] == hw->ports[IDE_DATA_OFFSET])
                index = i;
        for (int i = 0; i < MAX_HWIFS && index < 0; i++) {
            ide_hwif* h = &ide_hwifs[i];
            // During boot a slot counts as taken once ports are described for it, since nothing is
            // present yet. Later it must be neither present nor tied to a mate by the serialize
            // option.
            if (initializing ? !h->hw_desc.ports[IDE_DATA_OFFSET] : (!h->present && !h->mate))
                index = i;
        }
        if (index < 0 && round == 0)
            for (unsigned int i = 0; i < MAX_HWIFS; i++)
                ide_unregister(i);
    }
    if (index < 0)
        return -1;
    ide_hwif* hwif = &ide_hwifs[index];
    if (hwif->present)
        ide_unregister((unsigned int)index);
    // ide_unregister reports no result, so present still being set is the sign that it was
    // refused.
    if (hwif->present)
        return -1;
    // Copied only now because ide_unregister resets the record. The description is taken by value,
    // so ide_register can pass one from its stack.
    hwif->hw_desc = *hw;
    memcpy(hwif->ports, hw->ports, sizeof(hwif->ports));
    hwif->irq = hw->irq;
    hwif->noprobe = 0;
    hwif->gone = 0;
    // Probing comes first, because the driver modules can only take drives that have been found.
    if (!initializing) {
        ide_run_probe_module();
        create_proc_ide_interfaces();
        // An interface registered again kept its directory, which the
        // call above passes over: its drives need theirs all the same.
        if (hwif->present && hwif->proc_dir)
            create_proc_ide_drives(hwif);
        ide_run_driver_modules();
    }
    if (out)
        *out = hwif;
    // During boot the interface is not yet probed, so the index is returned without asking whether
    // it is present.
    return initializing || hwif->present ? index : -1;
}

int ide_register(int data_port, int ctrl_port, int irq)
{
    ide_hw_regs hw;
    memset(&hw, 0, sizeof(hw));
    ide_ops->setup_ports(&hw, (unsigned long)data_port, (unsigned long)ctrl_port, nullptr);
    // Set after setup_ports so that the caller's interrupt number is the one that stands.
    hw.irq = irq;
    return ide_register_hw(&hw, nullptr);
}

void ide_revalidate_marked(void)
{
    for (ide_hwif& hwif : ide_hwifs)
        for (unsigned int unit = 0; unit < MAX_DRIVES; unit++) {
            ide_drive* drive = &hwif.drives[unit];
            if (!drive->revalidate)
                continue;
            // The mark is cleared before the call, so a nested pass does not take the same drive
            // again. During boot the mark is dropped without revalidating.
            drive->revalidate = 0;
            if (!initializing)
                (void)ide_revalidate_disk(MKDEV(hwif.major, unit << PARTN_BITS));
        }
}

void ide_run_probe_module(void)
{
    if (ide_probe && ide_probe->init)
        (void)ide_probe->init();
    ide_revalidate_marked();
}

void ide_run_driver_modules(void)
{
    bool any = false;
    for (ide_hwif& hwif : ide_hwifs)
        any |= hwif.present;
    // With no interface present there is nothing to bind, so a probe is tried first.
    if (!any)
        ide_run_probe_module();
    for (ide_module* m = ide_modules; m; m = m->next)
        if (m->init)
            (void)m->init();
    ide_revalidate_marked();
}

// Only unlinks the entry; the module's memory stays with its owner. A module not on the list is
// ignored.
void ide_unregister_module(ide_module* module)
{
    for (ide_module** p = &ide_modules; *p; p = &(*p)->next)
        if (*p == module) {
            *p = module->next;
            return;
        }
}

// Returns 0 only when the named subdriver ends up bound. The old one is already gone by the time
// the new one is tried, so on failure the drive may have none or a different one.
int ide_replace_subdriver(ide_drive* drive, const char* name)
{
    if (!drive->present || drive->busy || drive->open_count)
        return 1;
    if (drive->driver && drive->driver->cleanup(drive))
        return 1;
    // Copies at most one byte less than the field holds, and the memset fills the rest, so the
    // request always ends in a zero.
    size_t n = 0;
    for (; n < sizeof(drive->driver_request) - 1 && name[n]; n++)
        drive->driver_request[n] = name[n];
    memset(drive->driver_request + n, 0, sizeof(drive->driver_request) - n);
    // The modules run twice: first with the request stored in the drive, then with it cleared, so
    // that the second pass is not tied to that name.
    ide_run_driver_modules();
    memset(drive->driver_request, 0, sizeof(drive->driver_request));
    ide_run_driver_modules();
    return drive->driver && !strcmp(drive->driver->name, name) ? 0 : 1;
}

} // extern "C"
