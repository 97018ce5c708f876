// In-kernel tests of the terminal layer around a fake driver: the driver
// registry and line names, line records made and freed by open and
// release, the flip buffer with delivery postponed, the bit-rate table,
// and line-discipline switching.
#include <abi/errno.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/tty.h>

namespace {

constexpr int FAKE_MAJOR = 240;
int fake_opens, fake_closes, fake_written;

int fake_open(tty_struct*, filp*)
{
    fake_opens++;
    return 0;
}
void fake_close(tty_struct*, filp*)
{
    fake_closes++;
}
// Accepts whatever it is given and returns n, so a caller never has to retry after a short write.
int fake_write(tty_struct*, int, const unsigned char*, int n)
{
    fake_written += n;
    return n;
}
int fake_room(tty_struct*)
{
    return 4096;
}

// One slot per line. Minor 2 with minor_start 0 lands in slot 2, which the test reads directly to
// see when a line's record and termios appear and go away.
tty_struct* fake_table[4];
termios* fake_termios[4];
termios* fake_locked[4];
int fake_refcount;

// The record starts zeroed, so hooks not set here stay null; put_char is one of them, and
// registration is expected to fill it with tty_put_char_via_write. Records made here all point at
// the same tables and reference count.
tty_driver make_driver()
{
    tty_driver d = {};
    d.magic = TTY_DRIVER_MAGIC;
    d.driver_name = "fake";
    d.name = "tst%d";
    // The printed number is name_base plus the line's index: minor 2 gives 5 + 2, so "tst7".
    d.name_base = 5;
    d.major = FAKE_MAJOR;
    d.minor_start = 0;
    // Covers minors 0 to 3, so a lookup of minor 3 finds the driver and minor 4 finds none.
    d.num = 4;
    d.type = TTY_DRIVER_TYPE_SERIAL;
    d.subtype = 1;
    d.init_termios = tty_std_termios;
    d.flags = TTY_DRIVER_RESET_TERMIOS;
    d.refcount = &fake_refcount;
    d.table = fake_table;
    d.termios_table = fake_termios;
    d.termios_locked = fake_locked;
    d.open = fake_open;
    d.close = fake_close;
    d.write = fake_write;
    d.write_room = fake_room;
    return d;
}

tty_driver fake_driver;

// Makes a root dentry over a character-device inode, so a line can be opened without a path in any
// file system. The caller owns the reference and gives it back with dput.
dentry* line_node(int minor)
{
    inode* ino = get_empty_inode();
    init_special_inode(ino, S_IFCHR | 0600, MKDEV(FAKE_MAJOR, minor));
    return d_alloc_root(ino);
}

int failing_open(tty_struct*)
{
    return -ENOMEM;
}
int other_opens;
int counting_open(tty_struct*)
{
    other_opens++;
    return 0;
}

int write_calls[8], n_write_calls;
// Claims the whole chunk as written so that the caller goes on to the next one. Sizes past the
// eighth call are dropped, and n_write_calls then stays at 8.
ssize_t recording_write(tty_struct*, filp*, const unsigned char*, size_t nr)
{
    if (n_write_calls < 8)
        write_calls[n_write_calls++] = (int)nr;
    return (ssize_t)nr;
}

} // namespace

// Takes one line, minor 2, from first open to last release. The steps build on each other: each
// section leaves the speed, flags and discipline as the next one needs them.
KTEST(tty_registry_lines_and_flip_buffer)
{
    tty_driver installed = make_driver();
    // With this flag set, registration reports success without linking the record. The lookup
    // therefore finds nothing, unregistering gives -ENOENT, and the local record may go out of
    // scope.
    installed.flags |= TTY_DRIVER_INSTALLED;
    KEXPECT_EQ(tty_register_driver(&installed), 0);
    KEXPECT_TRUE(tty_find_driver(MKDEV(FAKE_MAJOR, 0)) == nullptr);
    KEXPECT_EQ(tty_unregister_driver(&installed), -ENOENT);

    fake_driver = make_driver();
    KEXPECT_EQ(tty_register_driver(&fake_driver), 0);
    KEXPECT_TRUE(fake_driver.put_char == tty_put_char_via_write);
    KEXPECT_TRUE(tty_find_driver(MKDEV(FAKE_MAJOR, 3)) == &fake_driver);
    KEXPECT_TRUE(tty_find_driver(MKDEV(FAKE_MAJOR, 4)) == nullptr);

    dentry* d = line_node(2);
    filp f;
    fake_opens = fake_closes = 0;
    KEXPECT_EQ(init_private_file(&f, d, FMODE_READ | FMODE_WRITE), 0);
    auto* tty = (tty_struct*)f.private_data;
    KEXPECT_TRUE(tty && tty->magic == TTY_MAGIC && fake_table[2] == tty);
    KEXPECT_EQ(fake_opens, 1);
    KEXPECT_EQ(tty->count, 1);
    KEXPECT_EQ(fake_refcount, 1);
    char name[32];
    KEXPECT_STREQ(tty_line_name(tty, name), "tst7");
    KEXPECT_STREQ(tty_line_name(nullptr, name), "NULL tty");
    KEXPECT_EQ(tty_unregister_driver(&fake_driver), -EBUSY);

    // A push waits while delivery is held off, then arrives in order.
    memcpy(tty->flip.char_buf_ptr, "flip", 4);
    memset(tty->flip.flag_buf_ptr, TTY_NORMAL, 4);
    // Both pointers and the count must advance together by the bytes stored, here 4, since the
    // flag at each position belongs to the character at the same position.
    tty->flip.char_buf_ptr += 4;
    tty->flip.flag_buf_ptr += 4;
    tty->flip.count = 4;
    tty->flags |= 1UL << TTY_DONT_FLIP;
    tty_flip_buffer_push(tty);
    // Delivery runs from this queue. The first run meets TTY_DONT_FLIP and must leave read_cnt at
    // 0; the second, with the bit cleared, hands over the four characters.
    run_task_queue(&tq_timer);
    KEXPECT_EQ(tty->read_cnt, 0);
    KEXPECT_TRUE(tty->flip.tqueue.sync & TQ_QUEUED); // queued again
    tty->flags &= ~(1UL << TTY_DONT_FLIP);
    run_task_queue(&tq_timer);
    KEXPECT_EQ(tty->read_cnt, 4);
    KEXPECT_EQ(memcmp(tty->read_buf, "flip", 4), 0);
    // Delivery has switched the driver's side to the other half of the flip buffer.
    KEXPECT_EQ(tty->flip.buf_num, 1);

    // Bit rates by speed code.
    static const struct {
        unsigned int code;
        int rate;
        // What the CBAUD bits must hold after the call. The code 0x1000 has no rate: it yields 0
        // and is cleared from the termios, while the others stay.
        unsigned int left;
    } speeds[] = {{0xF, 38400, 0xF}, {0x1001, 57600, 0x1001}, {0x1002, 115200, 0x1002},
                  {0x1000, 0, 0},    {0xD, 9600, 0xD},        {0x100F, 4000000, 0x100F}};
    for (auto s : speeds) {
        tty->termios->c_cflag = (tty->termios->c_cflag & ~CBAUD) | s.code;
        KEXPECT_EQ(tty_get_baud_rate(tty), s.rate);
        KEXPECT_EQ(tty->termios->c_cflag & CBAUD, s.left);
    }
    tty->termios->c_cflag = (tty->termios->c_cflag & ~CBAUD) | B38400;
    // At B38400 a nonzero alt_speed replaces the table's rate. Two calls both return 1234, but the
    // log since pos must hold the warning just once.
    tty->alt_speed = 1234;
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(tty_get_baud_rate(tty), 1234);
    KEXPECT_EQ(tty_get_baud_rate(tty), 1234);
    char log[200];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<4>Use of setserial/setrocket to set SPD_* flags is deprecated\n");
    tty->alt_speed = 0;

    // Disciplines: a failing open leaves the line on N_TTY.
    KEXPECT_EQ(tty_register_ldisc(16, &tty_ldisc_N_TTY), -EINVAL);
    tty_ldisc bad = {}, good = {};
    bad.magic = good.magic = TTY_LDISC_MAGIC;
    bad.open = failing_open;
    good.open = counting_open;
    KEXPECT_EQ(tty_register_ldisc(5, &bad), 0);
    // The failed open's error comes back to the caller, and both the line's discipline number and
    // c_line must read 0 again.
    KEXPECT_EQ(tty_change_ldisc(tty, 5), -ENOMEM);
    KEXPECT_EQ(tty->ldisc.num, 0);
    KEXPECT_EQ(tty->termios->c_line, 0);
    KEXPECT_EQ(tty_register_ldisc(5, &good), 0);
    other_opens = 0;
    KEXPECT_EQ(tty_change_ldisc(tty, 5), 0);
    KEXPECT_EQ(tty_change_ldisc(tty, 5), 0); // already: no second open
    KEXPECT_EQ(other_opens, 1);
    KEXPECT_EQ(tty->termios->c_line, 5);
    KEXPECT_EQ(tty_change_ldisc(tty, 0), 0);
    KEXPECT_TRUE(tty->read_buf != nullptr); // N_TTY opened again
    // Writes reach the discipline 8192 bytes at a time, or whole when the
    // line asks for no splitting.
    good.write = recording_write;
    // The line is on discipline 0 here, so the later change to 5 is a real switch rather than the
    // shortcut for an unchanged number.
    KEXPECT_EQ(tty_register_ldisc(5, &good), 0);
    KEXPECT_EQ(tty_change_ldisc(tty, 0), 0);
    KEXPECT_EQ(tty_change_ldisc(tty, 5), 0);
    // Static storage keeps the 20000 bytes off the kernel stack.
    static char big[20000];
    n_write_calls = 0;
    KEXPECT_EQ(f.f_op->write(&f, big, sizeof big, &f.f_pos), 20000);
    KEXPECT_EQ(n_write_calls, 3);
    // 20000 = 8192 + 8192 + 3616.
    KEXPECT_TRUE(write_calls[0] == 8192 && write_calls[1] == 8192 && write_calls[2] == 3616);
    tty->flags |= 1UL << TTY_NO_WRITE_SPLIT;
    n_write_calls = 0;
    KEXPECT_EQ(f.f_op->write(&f, big, sizeof big, &f.f_pos), 20000);
    KEXPECT_EQ(n_write_calls, 1);
    tty->flags &= ~(1UL << TTY_NO_WRITE_SPLIT);
    // Writes are accepted only with the file's own f_pos; a pointer to another offset is refused
    // with -ESPIPE, even though its value is 0.
    loff_t elsewhere = 0;
    KEXPECT_EQ(f.f_op->write(&f, big, 10, &elsewhere), -ESPIPE);
    // The line leaves discipline 5 before a null registration removes it. After that, 5 is refused
    // just like 9, which was never registered.
    KEXPECT_EQ(tty_change_ldisc(tty, 0), 0);
    KEXPECT_EQ(tty_register_ldisc(5, nullptr), 0);
    KEXPECT_EQ(tty_change_ldisc(tty, 5), -EINVAL);
    KEXPECT_EQ(tty_change_ldisc(tty, 9), -EINVAL);

    // A second open shares the record; the last release frees it.
    filp g;
    KEXPECT_EQ(init_private_file(&g, d, FMODE_READ), 0);
    KEXPECT_TRUE(g.private_data == tty);
    KEXPECT_EQ(tty->count, 2);
    KEXPECT_EQ(g.f_op->release(d->d_inode, &g), 0);
    KEXPECT_EQ(tty->count, 1);
    KEXPECT_EQ(f.f_op->release(d->d_inode, &f), 0);
    // The driver's close runs on every release, not just the last, so two releases count two.
    KEXPECT_EQ(fake_closes, 2);
    KEXPECT_TRUE(fake_table[2] == nullptr);
    KEXPECT_TRUE(fake_termios[2] == nullptr); // reset on last close
    KEXPECT_EQ(fake_refcount, 0);
    dput(d);
    KEXPECT_EQ(tty_unregister_driver(&fake_driver), 0);
    KEXPECT_EQ(tty_unregister_driver(&fake_driver), -ENOENT);
    KEXPECT_TRUE(tty_find_driver(MKDEV(FAKE_MAJOR, 0)) == nullptr);
    KEXPECT_TRUE(get_chrfops(FAKE_MAJOR) == nullptr);
}

// Start-up registers the system lines behind the serial driver, which
// registers later from its initcall, and in front of the consoles' own
// driver from the early step: the newest driver is first.
KTEST(tty_boot_driver_order)
{
    static const char* const expected[] = {"serial", "serial", "pty_slave", "pty_master",
                                           "/dev/vc/0", "/dev/console", "/dev/tty", "vc"};
    tty_driver* d = tty_drivers;
    // The newest driver is at the head, so a fake driver still registered would come first;
    // skipping it keeps the comparison to the system's own drivers.
    while (d && d->major == FAKE_MAJOR)
        d = d->next;
    for (const char* name : expected) {
        KEXPECT_TRUE(d != nullptr);
        // A failed expectation does not end the test, so a list that is too short must return here
        // before d is dereferenced.
        if (!d)
            return;
        KEXPECT_STREQ(d->driver_name, name);
        d = d->next;
    }
    // Nothing may follow "vc", the oldest entry.
    KEXPECT_TRUE(d == nullptr);
    KEXPECT_TRUE(tty_find_driver(MKDEV(4, 0)) != nullptr);
}
