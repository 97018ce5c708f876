// In-kernel tests of the board's clock and button devices: the "driver/rtc"
// text and its window; the button rings fed by calling the power-switch
// handler (with a file open, so it never halts) and a GPIO button on an
// idle pin, which reads as a press that bounced back.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/chardevs.h>
#include <tamro/devices.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/vrbuttons.h>

namespace {

// The entry of a path below /proc.
proc_entry* find_proc(const char* path)
{
    proc_entry* dir;
    const char* name;
    if (xlate_proc_name(path, &dir, &name))
        return nullptr;
    for (proc_entry* e = dir->subdir; e; e = e->next)
        if (!strcmp(e->name, name))
            return e;
    return nullptr;
}

// Opens 10:minor through a device inode; the open's result. The inode
// stays referenced by the file until close_misc.
int open_misc(int minor, filp* f, dentry** d)
{
    inode* ino = get_empty_inode();
    init_special_inode(ino, S_IFCHR | 0600, MKDEV(MISC_MAJOR, minor));
    *d = d_alloc_root(ino);
    return init_private_file(f, *d, FMODE_READ);
}

void close_misc(filp* f, dentry* d)
{
    f->f_op->release(d->d_inode, f);
    dput(d);
}

ssize_t read_events(filp* f, u16* out, size_t bytes)
{
    kernel_addr_limit_scope kernel;
    return f->f_op->read(f, (char*)out, bytes, &f->f_pos);
}

} // namespace

KTEST(rtc_driver_text_and_window)
{
    proc_entry* e = find_proc("driver/rtc");
    KEXPECT_TRUE(e && e->read_proc);
    if (!e || !e->read_proc)
        return;
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int len = e->read_proc(page, &start, 0, 4000, &eof, e->data);
    page[len] = 0;
    KEXPECT_EQ(eof, 1);
    KEXPECT_TRUE(start == page);
    // Fixed labels; the times are the clock's, the alarm still at 0 (1970).
    static const char* const labels[] = {"rtc_time\t: ", "rtc_date\t: ", "rtc_epoch\t: 1970\n",
                                         "alarm time\t: 00:00:00\n", "alarm date\t: 1970-01-01\n",
                                         "DST_enable\t: no\n", "alarm_IRQ\t: no\n", "periodic_IRQ\t: no\n",
                                         "periodic_freq\t: 1024\n"};
    const char* p = page;
    for (const char* l : labels) {
        KEXPECT_EQ(strncmp(p, l, strlen(l)), 0);
        p = strchr(p, '\n');
        if (!p)
            break;
        p++;
    }
    KEXPECT_TRUE(p == page + len);
    KEXPECT_EQ(page[13], ':'); // "rtc_time\t: hh:mm:ss"
    KEXPECT_EQ(page[16], ':');

    eof = 0;
    KEXPECT_EQ(e->read_proc(page, &start, 10, 20, &eof, e->data), 20);
    KEXPECT_EQ(eof, 0);
    KEXPECT_TRUE(start == page + 10);
    KEXPECT_EQ(e->read_proc(page, &start, len - 5, 100, &eof, e->data), 5);
    KEXPECT_EQ(eof, 1);
    KEXPECT_EQ(e->read_proc(page, &start, len + 7, 100, &eof, e->data), 0);
}

KTEST(vrbuttons_power_switch_reaches_every_open_file)
{
    filp a, b;
    dentry *da, *db;
    KEXPECT_EQ(open_misc(VRBUTTONS_MINOR, &a, &da), 0);
    KEXPECT_EQ(open_misc(VRBUTTONS_MINOR, &b, &db), 0);
    a.f_flags = b.f_flags = O_NONBLOCK;
    u16 ev[20];
    KEXPECT_EQ(read_events(&a, ev, 2), -EAGAIN);
    KEXPECT_EQ(a.f_op->poll(&a, nullptr), 0u);

    vrbuttons_power_interrupt(9, nullptr, nullptr);
    KEXPECT_EQ(a.f_op->poll(&a, nullptr), (unsigned)(POLLIN | POLLRDNORM));
    KEXPECT_EQ(read_events(&a, ev, 1), -EINVAL);
    KEXPECT_EQ(read_events(&a, ev, 5), 2);
    KEXPECT_EQ(ev[0], 0x8000);
    KEXPECT_EQ(read_events(&b, ev, 2), 2);
    KEXPECT_EQ(ev[0], 0x8000);
    KEXPECT_EQ(read_events(&a, ev, 2), -EAGAIN);

    // Seventeen presses unread: the sixteen newest, the oldest marked.
    for (int i = 0; i < 17; i++)
        vrbuttons_power_interrupt(9, nullptr, nullptr);
    KEXPECT_EQ(read_events(&a, ev, 5), 4);
    KEXPECT_EQ(ev[0], 0xC000);
    KEXPECT_EQ(ev[1], 0x8000);
    KEXPECT_EQ(read_events(&a, ev, sizeof ev), 28);
    for (int i = 0; i < 14; i++)
        KEXPECT_EQ(ev[i], 0x8000);
    KEXPECT_EQ(read_events(&b, ev, sizeof ev), 32);
    KEXPECT_EQ(ev[0], 0xC000);
    KEXPECT_EQ(ev[15], 0x8000);

    KEXPECT_EQ(a.f_op->ioctl(da->d_inode, &a, 0, 0), -EINVAL);
    KEXPECT_EQ(a.f_op->llseek(&a, 0, 0), (loff_t)-ESPIPE);
    // A file keeps one record.
    KEXPECT_EQ(a.f_op->open(da->d_inode, &a), -EINVAL);

    // The last one to close still leaves the other's ring working.
    close_misc(&a, da);
    vrbuttons_power_interrupt(9, nullptr, nullptr);
    KEXPECT_EQ(read_events(&b, ev, sizeof ev), 2);
    close_misc(&b, db);
}

KTEST(vrbuttons_gpio_press_that_bounces_back)
{
    constexpr int pin = 3; // an input no device of this board uses
    vrbuttons_keymap[pin] = 0x1e;
    filp f;
    dentry* d;
    KEXPECT_EQ(open_misc(VRBUTTONS_MINOR, &f, &d), 0);
    f.f_flags = O_NONBLOCK;
    // The pin reads low: the change reported is to high; by the debounce
    // run the level has not followed, so the change comes back.
    vrbuttons_gpio_interrupt(40 + pin, nullptr, nullptr);
    KEXPECT_EQ(vrbuttons_busy_pins(), 1u << pin);
    vrbuttons_gpio_interrupt(40 + pin, nullptr, nullptr); // ignored while busy
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(6);
    u16 ev[4];
    KEXPECT_EQ(read_events(&f, ev, sizeof ev), 4);
    KEXPECT_EQ(ev[0], 0x8000 | 0x1e);
    KEXPECT_EQ(ev[1], 0x1e);
    KEXPECT_EQ(vrbuttons_busy_pins(), 0u);
    close_misc(&f, d);
    vrbuttons_keymap[pin] = 0;
}

// Run only with the boot word "power_switch_test", by the power-switch boot
// tests, whose emulator presses the switch 7 seconds in: with a file open
// the press is read and the run goes on; with none the machine halts
// during the wait, so the case never ends.
KTEST(vrbuttons_press_read_when_open)
{
    if (!strstr(saved_boot_line, "power_switch_test=open"))
        return;
    filp f;
    dentry* d;
    KEXPECT_EQ(open_misc(VRBUTTONS_MINOR, &f, &d), 0);
    u16 ev[2] = {0, 0};
    KEXPECT_EQ(read_events(&f, ev, sizeof ev), 2);
    KEXPECT_EQ(ev[0], 0x8000);
    close_misc(&f, d);
}

KTEST(vrbuttons_press_halts_when_closed)
{
    if (!strstr(saved_boot_line, "power_switch_test=closed"))
        return;
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(10 * HZ);
    printk("vrbuttons: still running after the press\n");
    KEXPECT_TRUE(false);
}

// Run only with the boot word "button_test", by the boot test whose
// emulator presses a button on GPIO pin 3 at 2 s for 0.5 s (a clean press)
// and at 4 s for 5 ms (shorter than the debounce interval: it bounces).
KTEST(vrbuttons_scripted_gpio_button)
{
    if (!strstr(saved_boot_line, "button_test"))
        return;
    constexpr int pin = 3;
    constexpr u16 code = 0x1e;
    vrbuttons_keymap[pin] = code;
    filp f;
    dentry* d;
    KEXPECT_EQ(open_misc(VRBUTTONS_MINOR, &f, &d), 0);
    const u16 want[] = {0x8000 | code, code, 0x8000 | code, code};
    u16 got[4] = {};
    size_t n = 0;
    while (n < 4) {
        ssize_t r = read_events(&f, got + n, sizeof got - 2 * n);
        KEXPECT_TRUE(r > 0);
        if (r <= 0)
            break;
        n += (size_t)r / 2;
    }
    for (size_t i = 0; i < n; i++)
        KEXPECT_EQ(got[i], want[i]);
    // Nothing more, and the pin settled.
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(HZ / 2);
    f.f_flags = O_NONBLOCK;
    KEXPECT_EQ(read_events(&f, got, 2), -EAGAIN);
    KEXPECT_EQ(vrbuttons_busy_pins(), 0u);
    close_misc(&f, d);
    vrbuttons_keymap[pin] = 0;
}
