// /proc/ide: the interfaces and drives as directories of small texts, the
// drive settings and interface registers as writable files, and a link
// per drive at the top.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/ctype.h>
#include <tamro/ide.h>
#include <tamro/ide_proc.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// Shows interface and drive state as generated text and takes changes back as text. Tables pair
// file names with read and write functions; ide_add_proc_entries turns a table into entries and
// stores the interface or drive pointer that the functions later get as data. Readers build their
// text in the given page and return the requested window, while writers go through write_input for
// the rights check and the copy. Directories are made from the root down and removed from the
// leaves up, and the proc_dir fields record what exists, so creation can be repeated.
constexpr mode_t READ_ALL = 0x8124;       // r--r--r--
constexpr mode_t READ_ALL_WRITE = 0x81A4; // rw-r--r--
constexpr mode_t READ_OWNER = 0x8100;     // r--------
constexpr mode_t READ_WRITE_OWNER = 0x8180;

// The whole text made in page: the window asked for.
int window(char* page, char** start, off_t off, int count, int* eof, int len)
{
    return proc_calc_metrics(page, start, off, count, eof, len);
}

// The cast is unchecked: data is the pointer given to ide_add_proc_entries, so hwif_entries must
// be added with an interface and the drive tables with a drive.
ide_hwif* hwif_of(void* data)
{
    return (ide_hwif*)data;
}

ide_drive* drive_of(void* data)
{
    return (ide_drive*)data;
}

// ---- interface files ----

const char* chipset_name(int chipset)
{
    // The position is the chipset number, so the order is fixed: 2 gives "pci" and 14 gives
    // "4drives", the numbers the probing code tests for. Numbers outside the table give
    // "(unknown)".
    static const char* const names[] = {"(none)",  "generic", "pci",     "cmd640", "dtc2278", "ali14xx",
                                        "qd6580",  "umc8672", "ht6560b", "pdc4030", "rz1000", "trm290",
                                        "cmd646",  "cy82c693", "4drives", "mac-io"};
    return chipset >= 0 && chipset < (int)ARRAY_SIZE(names) ? names[chipset] : "(unknown)";
}

int read_channel(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    // The two characters carry no NUL; the length of 2 passed on is what bounds the text.
    page[0] = hwif_of(data)->channel ? '1' : '0';
    page[1] = '\n';
    return window(page, start, off, count, eof, 2);
}

int read_config(char* page, char** start, off_t off, int count, int* eof, void*)
{
    return window(page, start, off, count, eof, sprintf(page, "(none)\n"));
}

int read_mate(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    // A mate that exists as a record but has no drives is shown as "(none)" as well.
    ide_hwif* mate = hwif_of(data)->mate;
    int len = mate && mate->present ? sprintf(page, "%s\n", mate->name) : sprintf(page, "(none)\n");
    return window(page, start, off, count, eof, len);
}

int read_hwif_model(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    return window(page, start, off, count, eof, sprintf(page, "%s\n", chipset_name(hwif_of(data)->chipset)));
}

// ---- input of the writable files ----

// The user's bytes as a NUL-terminated string in a fresh page (freed by
// the caller), or an error.
int copy_input(const char* buffer, unsigned long count, char** out)
{
    // The largest accepted count is PAGE_SIZE - 1, which leaves the last byte of the page for the
    // NUL.
    if (count >= PAGE_SIZE)
        return -EINVAL;
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    // A nonzero result is the number of bytes that could not be copied. The page is freed here
    // because the caller gets it only on success.
    if (copy_from_user(page, buffer, count)) {
        free_page((unsigned long)page);
        return -EFAULT;
    }
    page[count] = 0;
    *out = page;
    return 0;
}

// The administrator's input, leading white space skipped: the result a
// successful write gives back (the count less that space), or an error.
struct write_input {
    // Owned by this object and freed in the destructor, so each return of a writer releases it. An
    // object must not be copied, or the page would be freed twice.
    char* page = nullptr;
    const char* text = nullptr;
    int result;
    write_input(const char* buffer, unsigned long count)
    {
        // The right is checked before anything is allocated or copied. On an error text stays
        // null, so callers must look at result first.
        result = capable(CAP_SYS_ADMIN) ? copy_input(buffer, count, &page) : -EACCES;
        if (result)
            return;
        text = page;
        while (*text && isspace(*text))
            text++;
        // With 7 bytes of which 2 are leading spaces the result is 5. Input of white space only
        // gives 0, which is no error: the item loops of the writers then do nothing.
        result = (int)(count - (text - page));
    }
    ~write_input()
    {
        if (page)
            free_page((unsigned long)page);
    }
};

// Up to 15 characters of the input from p, control characters as '?'.
void print_failing_input(const char* msg, const char* p)
{
    char shown[16];
    int n = 0;
    // Stops at 15 characters so that the NUL fits in the 16 bytes. The unsigned comparison leaves
    // bytes from 0x80 upwards as they are instead of treating them as control characters.
    for (; n < 15 && p[n] && p[n] != '\n'; n++)
        shown[n] = (unsigned char)p[n] < ' ' ? '?' : p[n];
    shown[n] = 0;
    printk("parse error\n");
    printk("proc_ide: error: %s: '%s'\n", msg, shown);
}

// The mate's group counts as well, as the two may be in different groups. An interface without a
// group counts as idle.
bool group_busy(ide_hwif* hwif)
{
    return (hwif->hwgroup && hwif->hwgroup->busy) ||
           (hwif->mate && hwif->mate->hwgroup && hwif->mate->hwgroup->busy);
}

// One 32-bit store straight into the port window, with no byte swapping here. The port must be a
// multiple of 4, which write_config checks beforehand.
void out_long(unsigned int v, unsigned long port)
{
    *(volatile unsigned int*)(mips_io_port_base + port) = v;
}

// "Rport:value" items: each checked first, then all written with
// interrupts off, as a byte, halfword or word by the value's digit count.
int write_config(filp*, const char* buffer, unsigned long count, void* data)
{
    ide_hwif* hwif = hwif_of(data);
    write_input in(buffer, count);
    if (in.result < 0)
        return in.result;
    bool irqs_off = false;
    unsigned long flags = 0;
    // Pass 0 only parses, so a mistake in the last item stops the first one from being written.
    // Pass 1 parses the same text again and writes.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            unsigned long timeout = jiffies + 3 * HZ;
            // Waits up to 3 seconds for both channels to become idle, giving up the processor
            // between looks. Nothing sleeps between the last look and turning interrupts off, so
            // on this processor no request can start in between.
            while (group_busy(hwif)) {
                if ((long)(jiffies - timeout) > 0) {
                    printk("/proc/ide/%s/config: channel(s) busy, cannot write\n", hwif->name);
                    return -EBUSY;
                }
                schedule();
            }
            flags = local_irq_save();
            irqs_off = true;
        }
        const char* p = in.text;
        while (*p) {
            const char* item = p;
            const char* msg = nullptr;
            unsigned long reg = 0, val = 0;
            int digits = 0;
            // msg stays null while the item is good. Each later stage runs only in that case, so
            // the first mistake is the one reported, with the text from the start of its item.
            if (*p == 'P' || *p == 'p')
                msg = "not a PCI device";
            else if (*p != 'R' && *p != 'r')
                msg = "expected 'R' or 'P'";
            if (!msg) {
                p++;
                // For "R1f6:a0" this loop gives reg 0x1F6 from 3 digits, and the next one val 0xA0
                // from 2 digits, so one byte goes to port 0x1F6. At most 4 digits keep the
                // register within 0xFFFF.
                for (int h; (h = hex_digit_value(*p)) >= 0; p++, digits++)
                    reg = (reg << 4) | h;
                if (digits == 0 || digits > 4)
                    msg = "bad/missing register number";
                else if (*p++ != ':')
                    msg = "missing ':'";
            }
            if (!msg) {
                digits = 0;
                for (int h; (h = hex_digit_value(*p)) >= 0; p++, digits++)
                    val = (val << 4) | (unsigned)h;
                // The digit count, not the value, sets the width: "0012" is a halfword although it
                // would fit in a byte. digits / 2 is the size in bytes, and one less is the
                // alignment mask, so "R1f2:12345678" fails because 0x1F2 & 3 is 2.
                if (digits != 2 && digits != 4 && digits != 8)
                    msg = "bad data, 2/4/8 digits required";
                else if (*p && !isspace(*p))
                    msg = "expected whitespace after data";
                else if (reg & (digits / 2 - 1))
                    msg = "register not aligned for the data"; // no device answers a split access

            }
            if (msg) {
                // Only pass 1 has interrupts off; in pass 0 flags holds no saved state to restore.
                if (irqs_off)
                    local_irq_restore(flags);
                print_failing_input(msg, item);
                return -EINVAL;
            }
            while (*p && isspace(*p))
                p++;
            if (pass == 1) {
                if (digits == 2)
                    OUT_BYTE((unsigned char)val, reg);
                else if (digits == 4)
                    OUT_WORD((unsigned short)val, reg);
                else
                    out_long((unsigned int)val, reg);
            }
        }
    }
    // Reached only after pass 1, so flags holds the state saved there.
    local_irq_restore(flags);
    return in.result;
}

// The entry with the null name ends the table; adding and removing both run until they meet it.
const ide_proc_entry hwif_entries[] = {
    {"channel", READ_ALL, read_channel, nullptr},
    {"config", READ_ALL_WRITE, read_config, write_config},
    {"mate", READ_ALL, read_mate, nullptr},
    {"model", READ_ALL, read_hwif_model, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// ---- drive files ----

// The 256 words of a data block as text after it in the page (it fills
// 4 + 512 bytes), eight to a line.
int words_text(char* page, int len_before, const u16* words)
{
    // The text begins at byte 516, just behind the words being read, so writing it cannot
    // overwrite them. Each word takes 5 characters, so 256 of them add 1280 bytes.
    char* out = page + len_before;
    for (int i = 0; i < 256; i++)
        out += sprintf(out, "%04x%c", words[i], (i & 7) == 7 ? '\n' : ' ');
    return (int)(out - page - len_before);
}

// A drive command whose one sector of answer is shown as words; an
// empty text (or failure_text) when the drive refuses it.
int command_text(char* page, char** start, off_t off, int count, int* eof, ide_drive* drive, int cmd, int feature,
                 const char* failure_text, bool enable_smart)
{
    // The command buffer begins with 4 bytes of its own, followed by the 512-byte sector; the
    // answer is therefore read from page + 4.
    constexpr int block = 4 + 512;
    int len = 0;
    // When SMART has to be enabled first and the drive refuses that, the read is not sent and
    // failure_text is shown. Each call of the file's read function sends the commands anew.
    bool ok = !enable_smart || !ide_wait_cmd(drive, WIN_SMART, 0, 0xD8, 0, nullptr);
    if (ok && !ide_wait_cmd(drive, cmd, 0, feature, 1, (unsigned char*)page))
        len = words_text(page, block, (const u16*)(page + 4));
    else
        len = sprintf(page + block, "%s", failure_text);
    // The text lies behind the command block.
    int n = proc_calc_metrics(page + block, start, off, count, eof, len);
    return n;
}

int read_identify(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    // Packet devices refuse the plain identify, so media selects the command.
    int cmd = drive->media == ide_disk ? WIN_IDENTIFY : WIN_PIDENTIFY;
    return command_text(page, start, off, count, eof, drive, cmd, 0, "\n", false);
}

int read_media(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    const char* media;
    // ide_optical has no case of its own and is shown as UNKNOWN.
    switch (drive_of(data)->media) {
    case ide_disk: media = "disk\n"; break;
    case ide_cdrom: media = "cdrom\n"; break;
    case ide_tape: media = "tape\n"; break;
    case ide_floppy: media = "floppy\n"; break;
    default: media = "UNKNOWN\n"; break;
    }
    return window(page, start, off, count, eof, sprintf(page, "%s", media));
}

int read_drive_model(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    // The name field is 40 bytes long, and %.40s stops there even if no NUL follows. A drive
    // without identify data, or with an empty name, shows "(none)".
    const char* model = drive->identify ? (const char*)&drive->identify[27] : "";
    return window(page, start, off, count, eof, sprintf(page, "%.40s\n", *model ? model : "(none)"));
}

int read_driver(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_driver* driver = drive_of(data)->driver;
    int len = driver ? sprintf(page, "%s version %s\n", driver->name, driver->version) : sprintf(page, "(none)\n");
    return window(page, start, off, count, eof, len);
}

int write_driver(filp*, const char* buffer, unsigned long count, void* data)
{
    write_input in(buffer, count);
    if (in.result < 0)
        return in.result;
    // The name as it stands: a trailing newline makes it another name.
    if (ide_replace_subdriver(drive_of(data), in.text))
        return -EINVAL;
    return in.result;
}

int read_settings(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    char* out = page;
    out += sprintf(out, "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n");
    out += sprintf(out, "----\t\t\t-----\t\t---\t\t---\t\t----\n");
    // Stops 100 bytes before the end of the page. A line whose texts fit their columns needs 24 +
    // 3 * 16 + 3 = 75 bytes, so the last one started still fits.
    for (ide_setting* s = drive->settings; s && out < page + PAGE_SIZE - 100; s = s->next) {
        out += sprintf(out, "%-24s", s->name);
        int mul = s->mul_factor, div = s->div_factor ? s->div_factor : 1;
        if (s->rw & SETTING_READ)
            out += sprintf(out, "%-16d", ide_setting_read(drive, s) * mul / div);
        else
            out += sprintf(out, "%-16s", "write-only");
        // The minimum is rounded up and the maximum down, so the limits shown stay inside the raw
        // range when converted back. With factors 1 and 2 a raw range of 3 to 7 is shown as 2 to
        // 3, which means 4 to 6.
        out += sprintf(out, "%-16d%-16d", (s->min * mul + div - 1) / div, s->max * mul / div);
        if (s->rw & SETTING_READ)
            *out++ = 'r';
        if (s->rw & SETTING_WRITE)
            *out++ = 'w';
        *out++ = '\n';
    }
    return window(page, start, off, count, eof, (int)(out - page));
}

struct setting_item {
    ide_setting* setting;
    int value;
};

// "name:value" items; all are checked before any is applied.
int write_settings(filp*, const char* buffer, unsigned long count, void* data)
{
    ide_drive* drive = drive_of(data);
    write_input in(buffer, count);
    if (in.result < 0)
        return in.result;
    // As in write_config, the first pass only checks and the second applies, so an unknown name
    // late in the text leaves the earlier settings unchanged.
    for (int pass = 0; pass < 2; pass++) {
        const char* p = in.text;
        while (*p) {
            const char* colon = strchr(p, ':');
            ide_setting* s = nullptr;
            bool bad = !colon;
            int value = 0;
            if (!bad) {
                char name[32];
                // At most 30 characters of the name are kept, which leaves room for the NUL in the
                // 32-byte buffer.
                int n = (int)(colon - p) < 30 ? (int)(colon - p) : 30;
                memcpy(name, p, n);
                name[n] = 0;
                p = colon + 1;
                // Takes decimal digits only: a minus sign is a parse error, while "name:" with
                // nothing after the colon gives 0.
                while (isdigit(*p))
                    value = value * 10 + (*p++ - '0');
                bad = *p && !isspace(*p);
                while (*p && isspace(*p))
                    p++;
                s = bad ? nullptr : ide_setting_by_name(drive, name);
                bad = bad || !s;
            }
            if (bad) {
                printk("proc_ide_write_settings(): parse error\n");
                return -EINVAL;
            }
            if (pass == 1) {
                // Turns the shown unit back into the raw one, the reverse of read_settings: with
                // factors 1 and 2 an input of 3 becomes 3 * 2 / 1 = 6.
                int mul = s->mul_factor ? s->mul_factor : 1;
                (void)ide_setting_write(drive, s, value * s->div_factor / mul);
            }
        }
    }
    return in.result;
}

const ide_proc_entry generic_drive_entries[] = {
    {"driver", READ_ALL, read_driver, write_driver},
    {"identify", READ_OWNER, read_identify, nullptr},
    {"media", READ_ALL, read_media, nullptr},
    {"model", READ_ALL, read_drive_model, nullptr},
    {"settings", READ_WRITE_OWNER, read_settings, write_settings},
    {nullptr, 0, nullptr, nullptr},
};

int read_capacity(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    // Only an attached driver can tell the capacity, so a drive without one shows "(none)".
    int len = drive->driver ? sprintf(page, "%li\n", (long)drive->driver->capacity(drive)) : sprintf(page, "(none)\n");
    return window(page, start, off, count, eof, len);
}

const ide_proc_entry generic_subdriver_entries[] = {
    {"capacity", READ_ALL, read_capacity, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// ---- the disk's own files ----

int read_disk_cache(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    // Word 21 counts the buffer in 512-byte sectors; halving it gives kilobytes, so 1024 is shown
    // as 512.
    int len = drive->identify ? sprintf(page, "%i\n", drive->identify[21] / 2) : sprintf(page, "(none)\n");
    return window(page, start, off, count, eof, len);
}

int read_disk_geometry(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    int len = sprintf(page, "physical     %d/%d/%d\n", drive->cyls, drive->heads, drive->sectors);
    len += sprintf(page + len, "logical      %d/%d/%d\n", drive->bios_cyl, drive->bios_head, drive->bios_sect);
    return window(page, start, off, count, eof, len);
}

int read_smart_values(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    return command_text(page, start, off, count, eof, drive_of(data), WIN_SMART, 0xD0, "", true);
}

int read_smart_thresholds(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    return command_text(page, start, off, count, eof, drive_of(data), WIN_SMART, 0xD1, "", true);
}

// ---- the top ----

int read_drivers(char* page, char** start, off_t off, int count, int* eof, void*)
{
    int len = 0;
    // The list is cut off 100 bytes before the end of the page. Modules without a driver are
    // passed over.
    for (ide_module* m = ide_modules; m && len < (int)PAGE_SIZE - 100; m = m->next)
        if (m->driver)
            len += sprintf(page + len, "%s version %s\n", m->driver->name, m->driver->version);
    return window(page, start, off, count, eof, len);
}

// The table belongs to the driver now attached, so the driver's files have to be removed while it
// is still attached; afterwards the null result makes removal do nothing for them.
const ide_proc_entry* subdriver_table(ide_drive* drive)
{
    return drive->driver ? (const ide_proc_entry*)drive->driver->proc : nullptr;
}

} // namespace

extern "C" {

proc_entry* proc_ide_root;

ide_proc_entry idedisk_proc[] = {
    {"cache", READ_ALL, read_disk_cache, nullptr},
    {"geometry", READ_ALL, read_disk_geometry, nullptr},
    {"smart_values", READ_OWNER, read_smart_values, nullptr},
    {"smart_thresholds", READ_OWNER, read_smart_thresholds, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// A null directory or table is accepted and does nothing, so callers need not check for a drive
// without a driver. The first entry that cannot be made ends the work, and those made before it
// stay. data is kept by pointer and must outlive the entries.
void ide_add_proc_entries(proc_entry* dir, const ide_proc_entry* table, void* data)
{
    if (!dir || !table)
        return;
    for (; table->name; table++) {
        proc_entry* e = create_proc_entry(table->name, table->mode, dir);
        if (!e)
            return;
        e->nlink = 1;
        e->data = data;
        e->read_proc = table->read_proc;
        e->write_proc = table->write_proc;
    }
}

void ide_remove_proc_entries(proc_entry* dir, const ide_proc_entry* table)
{
    if (!dir || !table)
        return;
    for (; table->name; table++)
        remove_proc_entry(table->name, dir);
}

void ide_add_subdriver_proc_entries(ide_drive* drive)
{
    ide_add_proc_entries((proc_entry*)drive->proc_dir, generic_subdriver_entries, drive);
    ide_add_proc_entries((proc_entry*)drive->proc_dir, subdriver_table(drive), drive);
}

void ide_remove_subdriver_proc_entries(ide_drive* drive)
{
    ide_remove_proc_entries((proc_entry*)drive->proc_dir, subdriver_table(drive));
    ide_remove_proc_entries((proc_entry*)drive->proc_dir, generic_subdriver_entries);
}

void create_proc_ide_drives(ide_hwif* hwif)
{
    for (ide_drive& drive : hwif->drives) {
        // Drives that already have a directory are passed over, so a repeated call adds only new
        // ones.
        if (!drive.present || drive.proc_dir)
            continue;
        proc_entry* dir = proc_mkdir(drive.name, (proc_entry*)hwif->proc_dir);
        drive.proc_dir = dir;
        if (dir) {
            ide_add_proc_entries(dir, generic_drive_entries, &drive);
            if (drive.driver)
                ide_add_subdriver_proc_entries(&drive);
        }
        char target[16];
        // Two drive letters belong to each interface: for "hdc", ('c' - 'a') / 2 is 1 and the link
        // leads to "ide1/hdc".
        snprintf(target, sizeof target, "ide%d/%s", (drive.name[2] - 'a') / 2, drive.name);
        if (!proc_symlink(drive.name, proc_ide_root, target))
            return;
    }
}

void destroy_proc_ide_drives(ide_hwif* hwif)
{
    // Goes by proc_dir rather than present, so a drive no longer marked present still loses its
    // files. The contents go before the directory, and clearing proc_dir lets it be created again.
    for (ide_drive& drive : hwif->drives) {
        proc_entry* dir = (proc_entry*)drive.proc_dir;
        if (!dir)
            continue;
        if (drive.driver)
            ide_remove_subdriver_proc_entries(&drive);
        ide_remove_proc_entries(dir, generic_drive_entries);
        remove_proc_entry(drive.name, proc_ide_root);
        remove_proc_entry(drive.name, (proc_entry*)hwif->proc_dir);
        drive.proc_dir = nullptr;
    }
}

void create_proc_ide_interfaces(void)
{
    for (ide_hwif& hwif : ide_hwifs) {
        if (!hwif.present || hwif.proc_dir)
            continue;
        proc_entry* dir = proc_mkdir(hwif.name, proc_ide_root);
        if (!dir)
            return;
        // Must be set before the drives are handled, since create_proc_ide_drives uses it as the
        // parent of their directories.
        hwif.proc_dir = dir;
        ide_add_proc_entries(dir, hwif_entries, &hwif);
        create_proc_ide_drives(&hwif);
    }
}

void destroy_proc_ide_interfaces(void)
{
    for (ide_hwif& hwif : ide_hwifs) {
        proc_entry* dir = (proc_entry*)hwif.proc_dir;
        if (!dir)
            continue;
        // Comes first because removing the drive directories still needs hwif.proc_dir.
        destroy_proc_ide_drives(&hwif);
        ide_remove_proc_entries(dir, hwif_entries);
        remove_proc_entry(hwif.name, proc_ide_root);
        hwif.proc_dir = nullptr;
    }
}

void proc_ide_create(void)
{
    // Set before the interfaces are handled, as both their directories and the drive links are
    // placed under it. Without a root nothing else is created.
    proc_ide_root = proc_mkdir("ide", nullptr);
    if (!proc_ide_root)
        return;
    create_proc_ide_interfaces();
    create_proc_read_entry("drivers", 0, proc_ide_root, read_drivers, nullptr);
}

void proc_ide_destroy(void)
{
    // Named by its path from the top, so no parent entry is passed. The root goes last, once the
    // interface directories below it are gone.
    remove_proc_entry("ide/drivers", nullptr);
    destroy_proc_ide_interfaces();
    remove_proc_entry("ide", nullptr);
    proc_ide_root = nullptr;
}

} // extern "C"
