// A drive's named settings: a list sorted by name, each bound to a
// variable or a setter and to its read and write ioctls. Values are stored
// only while the drive's group is idle, with interrupts off.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <tamro/capability.h>
#include <tamro/ide.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

// Keeps a drive's settings in a list sorted by name and moves values between callers and the
// variables the entries point to. ide_add_setting builds an entry; a caller finds it again by
// ioctl number or name and passes it to ide_setting_read or ide_setting_write. A write is checked
// for privilege, direction and range, then goes either to the entry's setter or straight into its
// variable. The setters here store a byte, queue a PIO mode change, or switch DMA through the
// interface's hook.
int set_io_32bit(ide_drive* drive, int value)
{
    drive->io_32bit = (unsigned char)value;
    return 0;
}

int set_pio_mode(ide_drive* drive, int value)
{
    if (!HWIF(drive)->tune_hook)
        return -ENOSYS;
    // Bit 0x08 marks a mode change still pending; a second one is refused so that it cannot
    // overwrite pio_req.
    if (drive->special & 0x08)
        return -EBUSY;
    drive->pio_req = (unsigned char)value;
    drive->special |= 0x08;
    // The request lives on the stack, so the command must be finished with it on return. Its
    // result is dropped: 0 means the change was issued, not that it worked.
    request rq;
    ide_init_drive_cmd(&rq);
    (void)ide_do_drive_cmd(drive, &rq, 0);
    return 0;
}

int set_using_dma(ide_drive* drive, int value)
{
    // The order matters: driver and identify are tested for null before they are read. Bit 0x100
    // of identify word 49 is the drive's own statement that it supports DMA.
    if (!drive->driver || !drive->driver->supports_dma || !drive->identify || !(drive->identify[49] & 0x100) ||
        !HWIF(drive)->dma_hook)
        return -EPERM;
    return HWIF(drive)->dma_hook(value ? 5 : 6, drive) ? -EIO : 0;
}

} // namespace

extern "C" {

void ide_add_setting(ide_drive* drive, const char* name, int rw, int read_ioctl, int write_ioctl, int data_type,
                     int min, int max, int mul_factor, int div_factor, void* data,
                     int (*set)(ide_drive* drive, int value))
{
    ide_setting** p = &drive->settings;
    // Stops at the first name that is not smaller, so a duplicate goes in front of the older entry
    // and is the one the lookups find.
    while (*p && strcmp((*p)->name, name) < 0)
        p = &(*p)->next;
    ide_setting* s = (ide_setting*)kmalloc(sizeof(ide_setting), ALLOC_KERNEL);
    char* copy = (char*)kmalloc(strlen(name) + 1, ALLOC_KERNEL);
    // Either allocation may have failed, so both are released. The caller is not told; the setting
    // is simply missing.
    if (!s || !copy) {
        kfree(s);
        kfree(copy);
        return;
    }
    // The name is copied, but data is kept as a pointer and must outlive the entry. An entry added
    // while a subdriver is bound is marked for ide_remove_auto_settings.
    strcpy(copy, name);
    *s = ide_setting{copy, rw, read_ioctl, write_ioctl, data_type, min, max, mul_factor, div_factor, data, set,
                     drive->driver != nullptr, *p};
    *p = s;
}

void ide_remove_setting(ide_drive* drive, const char* name)
{
    for (ide_setting** p = &drive->settings; *p; p = &(*p)->next) {
        if (!strcmp((*p)->name, name)) {
            ide_setting* s = *p;
            *p = s->next;
            kfree(s->name);
            kfree(s);
            // Must return here: p now leads past the freed entry, and only the first match is to
            // go.
            return;
        }
    }
}

// The settings a subdriver added go with it, so that binding it again
// does not list them twice.
void ide_remove_auto_settings(ide_drive* drive)
{
    ide_setting** p = &drive->settings;
    while (*p) {
        ide_setting* s = *p;
        // p advances only over entries that stay. After a removal *p already holds the next entry.
        if (!s->auto_remove) {
            p = &s->next;
            continue;
        }
        *p = s->next;
        kfree(s->name);
        kfree(s);
    }
}

// Matches the read or the write number, so the caller must compare again to learn the direction.
// Entries without an ioctl carry -1, which is therefore no usable cmd.
ide_setting* ide_setting_by_ioctl(ide_drive* drive, int cmd)
{
    for (ide_setting* s = drive->settings; s; s = s->next)
        if (s->read_ioctl == cmd || s->write_ioctl == cmd)
            return s;
    return nullptr;
}

ide_setting* ide_setting_by_name(ide_drive* drive, const char* name)
{
    for (ide_setting* s = drive->settings; s; s = s->next)
        if (!strcmp(s->name, name))
            return s;
    return nullptr;
}

int ide_setting_read(ide_drive* drive, ide_setting* s)
{
    // Also keeps a write-only entry such as pio_mode, whose data is null, from being dereferenced.
    // Errors share the return value with the setting itself.
    if (!(s->rw & SETTING_READ))
        return -EINVAL;
    irq_guard off;
    switch (s->data_type) {
    case TYPE_BYTE: return *(unsigned char*)s->data;
    case TYPE_SHORT: return *(unsigned short*)s->data;
    case TYPE_INT:
    case TYPE_INTA: return *(int*)s->data;
    default: return -EINVAL;
    }
}

int ide_setting_write(ide_drive* drive, ide_setting* s, int value)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!(s->rw & SETTING_WRITE))
        return -EPERM;
    // Both limits are inclusive: io_32bit takes 0 to 3, and 4 gives -EINVAL.
    if (value < s->min || value > s->max)
        return -EINVAL;
    // A setter takes over the whole store, so the idle wait and the interrupt guard below apply
    // only to plain variables.
    if (s->set)
        return s->set(drive, value);
    if (ide_spin_wait_hwgroup(drive))
        return -EBUSY;
    irq_guard off;
    switch (s->data_type) {
    case TYPE_BYTE: *(unsigned char*)s->data = (unsigned char)value; break;
    case TYPE_SHORT: *(unsigned short*)s->data = (unsigned short)value; break;
    case TYPE_INT: *(int*)s->data = value; break;
    case TYPE_INTA:
        // One int for each minor of the drive, all given the same value, which is why a read can
        // return just the first. data must point to 1 << PARTN_BITS ints.
        for (int i = 0; i < (1 << PARTN_BITS); i++)
            ((int*)s->data)[i] = value;
        break;
    }
    return 0;
}

// Call before a subdriver is bound, or these entries are marked for automatic removal too. Call
// order does not set list order: ide_scsi is added last but sorts ahead of io_32bit.
void ide_add_generic_settings(ide_drive* drive)
{
    // The no_ flag is looked at only now; changing it later does not alter the entry's access.
    ide_add_setting(drive, "io_32bit", drive->no_io_32bit ? SETTING_READ : SETTING_RW, 0x309, 0x324, TYPE_BYTE, 0, 3,
                    1, 1, &drive->io_32bit, set_io_32bit);
    ide_add_setting(drive, "keepsettings", SETTING_RW, 0x308, 0x323, TYPE_BYTE, 0, 1, 1, 1, &drive->keepsettings,
                    nullptr);
    ide_add_setting(drive, "nice1", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->nice1, nullptr);
    ide_add_setting(drive, "pio_mode", SETTING_WRITE, -1, 0x327, TYPE_BYTE, 0, 255, 1, 1, nullptr, set_pio_mode);
    ide_add_setting(drive, "slow", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->slow, nullptr);
    ide_add_setting(drive, "unmaskirq", drive->no_unmaskirq ? SETTING_READ : SETTING_RW, 0x302, 0x322, TYPE_BYTE, 0,
                    1, 1, 1, &drive->unmaskirq, nullptr);
    ide_add_setting(drive, "using_dma", SETTING_RW, 0x30B, 0x326, TYPE_BYTE, 0, 1, 1, 1, &drive->using_dma,
                    set_using_dma);
    ide_add_setting(drive, "ide_scsi", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->scsi, nullptr);
}

} // extern "C"
