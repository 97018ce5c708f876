// /proc/tty: the tables of terminal drivers and line disciplines, and one
// file per terminal driver that has a /proc text of its own.
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/proc_fs.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include "proc_internal.h"

namespace {

// Builds /proc/tty, where two listings walk the tty_drivers chain and the ldisc_table, and drivers
// with a /proc text of their own get a file under tty/driver. Both listings write lines through a
// text_window, which keeps just the part of the text that the read asked for. proc_tty_init has to
// run before drivers register: until then proc_tty_driver is null, and a null parent stands for
// the /proc root.
proc_entry* proc_tty_ldisc;
proc_entry* proc_tty_driver;

// The result is either a constant string or buf, which is written for unlisted types alone, so buf
// must live as long as the result is used.
const char* driver_type_text(const tty_driver* d, char* buf)
{
    switch (d->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        return d->subtype == 1 ? "system:/dev/tty" : d->subtype == 3 ? "system:console"
               : d->subtype == 2 ? "system:vtmaster"
                                 : "system";
    case TTY_DRIVER_TYPE_CONSOLE:
        return "console";
    case TTY_DRIVER_TYPE_SERIAL:
        return d->subtype == 2 ? "serial:callout" : "serial";
    case TTY_DRIVER_TYPE_PTY:
        return d->subtype == 1 ? "pty:master" : d->subtype == 2 ? "pty:slave" : "pty";
    default:
        sprintf(buf, "type:%d.%d", d->type, d->subtype);
        return buf;
    }
}

int driver_line(char* buf, const tty_driver* d)
{
    char range[24], type[24];
    // The range is inclusive: 64 minors from 64 on print as 64-127, a single one as just its
    // number.
    if (d->num < 2)
        sprintf(range, "%d", d->minor_start);
    else
        sprintf(range, "%d-%d", d->minor_start, d->minor_start + d->num - 1);
    return sprintf(buf, "%-20s /dev/%-8s %3d %7s %s\n", d->driver_name ? d->driver_name : "unknown", d->name,
                   d->major, range, driver_type_text(d, type));
}

// Lines are made only as far as the window asks; those wholly before it
// are dropped as they come.
struct text_window {
    // The page holds len bytes, the first of which is byte begin of the whole text. With off 100,
    // count 50 and 40-byte lines, two lines are dropped (begin 80), the next two are kept, and the
    // fourth, ending at 160, stops the walk; result then returns 50 bytes from page + 20.
    char* page;
    off_t off;
    int count;
    int len = 0;
    off_t begin = 0;

    // Adds the line just written at page + len; false once past the window.
    bool add(int n)
    {
        len += n;
        if (len + begin > off + count)
            return false;
        if (len + begin < off) {
            begin += len;
            len = 0;
        }
        return true;
    }

    int result(char** start) const
    {
        if (off >= len + begin)
            return 0;
        *start = page + (off - begin);
        return count < begin + len - off ? count : (int)(begin + len - off);
    }
};

int tty_drivers_read_proc(char* page, char** start, off_t off, int count, int* eof, void*)
{
    text_window w{page, off, count};
    tty_driver* d;
    for (d = tty_drivers; d; d = d->next)
        if (!w.add(driver_line(page + w.len, d)))
            break;
    // A line that overruns the window leaves d set even if it is the last driver, so eof waits for
    // a later read.
    if (!d)
        *eof = 1;
    return w.result(start);
}

int tty_ldiscs_read_proc(char* page, char** start, off_t off, int count, int* eof, void*)
{
    text_window w{page, off, count};
    int i;
    for (i = 0; i < NR_LDISCS; i++) {
        const tty_ldisc& l = ldisc_table[i];
        if (!(l.flags & LDISC_FLAG_DEFINED))
            continue;
        // The number shown is the table slot, so skipped slots leave gaps in the numbering.
        if (!w.add(sprintf(page + w.len, "%-10s %2d\n", l.name ? l.name : "???", i)))
            break;
    }
    if (i >= NR_LDISCS)
        *eof = 1;
    return w.result(start);
}

} // namespace

extern "C" {

void proc_tty_register_driver(tty_driver* driver)
{
    // A driver that already has its entry is left alone, so registering twice makes no second
    // file.
    if ((!driver->read_proc && !driver->write_proc) || !driver->driver_name || driver->proc_entry)
        return;
    proc_entry* e = create_proc_entry(driver->driver_name, S_IFREG | 0444, proc_tty_driver);
    if (!e)
        return;
    e->read_proc = driver->read_proc;
    e->write_proc = driver->write_proc;
    e->data = driver;
    driver->proc_entry = e;
}

void proc_tty_unregister_driver(tty_driver* driver)
{
    if (!driver->proc_entry)
        return;
    // The file is found by name, so driver_name must be unchanged since registration. Clearing the
    // pointer afterwards lets the driver register again.
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

} // extern "C"

__init void proc_tty_init(void)
{
    // The other paths lie below this directory, so it comes first and nothing more is made without
    // it.
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
    proc_tty_driver = proc_mkdir("tty/driver", nullptr);
    (void)create_proc_read_entry("tty/ldiscs", 0, nullptr, tty_ldiscs_read_proc, nullptr);
    (void)create_proc_read_entry("tty/drivers", 0, nullptr, tty_drivers_read_proc, nullptr);
}
