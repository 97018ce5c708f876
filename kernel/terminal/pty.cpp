// Pseudo-terminals: 256 master/slave pairs (majors 2 and 3) whose writes
// go straight into the other side's line discipline, in the writer's
// context. A user write is bounced through the writer's own flip area
// under its pty_sem.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/tty.h>

namespace {

// Joins two tty_structs back to back: each side reaches the other through tty->link, and a write
// on one becomes input to the other's line discipline, so the driver keeps no queue of its own.
// Flow control follows from that: a write takes no more than the peer's receive_room reports, and
// pty_unthrottle on the reading side wakes writers on its peer. Both drivers share one set of
// functions, which ask is_master where the sides differ. Open and close pass state across as
// TTY_OTHER_CLOSED bits. pty_init must run first, since pty_open indexes the tables it allocates.
constexpr int NR_PTYS = 256;
constexpr int PTY_MASTER_MAJOR = 2;
constexpr int PTY_SLAVE_MAJOR = 3;

struct pty_state {
    int magic;
    wait_queue_head open_wait;
};

// The pair states and both sides' tables, made at start-up rather than
// kept in the image.
struct pty_tables {
    // Indexed by minor, so the master and slave of one pair share an entry.
    pty_state states[NR_PTYS];
    tty_struct* table[NR_PTYS];
    tty_struct* slave_table[NR_PTYS];
    termios* termios_table[NR_PTYS];
    termios* termios_locked[NR_PTYS];
    termios* slave_termios[NR_PTYS];
    termios* slave_termios_locked[NR_PTYS];
};
pty_tables* ptys;
tty_driver pty_driver, pty_slave_driver;
int pty_refcount;

inline bool is_master(const tty_struct* tty)
{
    return tty->driver.subtype == PTY_TYPE_MASTER;
}

// Interrupts are off because flags is loaded, changed and stored back; a bit set by an interrupt
// handler in between would be lost.
void set_flag(tty_struct* tty, int bit, bool on)
{
    unsigned long flags = local_irq_save();
    if (on)
        tty->flags |= 1UL << bit;
    else
        tty->flags &= ~(1UL << bit);
    local_irq_restore(flags);
}

void pty_close(tty_struct* tty, filp*)
{
    if (!tty)
        return;
    if (is_master(tty)) {
        if (tty->count > 1)
            printk("master pty_close: count = %d!!\n", tty->count);
    } else if (tty->count > 2) {
        // With more than two users the slave stays in service, and the peer hears nothing of this
        // close.
        return;
    }
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    tty->packet = 0;
    tty_struct* o = tty->link;
    if (!o)
        return;
    o->packet = 0;
    wake_up_interruptible(&o->read_wait);
    wake_up_interruptible(&o->write_wait);
    // While a side carries this bit, pty_open on it fails with -EIO. A closing slave marks the
    // master this way, and the next successful slave open clears the mark.
    set_flag(o, TTY_OTHER_CLOSED, true);
    // Losing the master ends the session for both: each side is marked and the slave is hung up.
    if (is_master(tty)) {
        set_flag(tty, TTY_OTHER_CLOSED, true);
        tty_hangup_now(o);
    }
}

int pty_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    tty_struct* to = tty->link;
    if (!to || tty->stopped)
        return 0;
    // A kernel buffer can be handed over directly, so this path needs neither the bounce buffer
    // nor the semaphore.
    if (!from_user) {
        int n = to->ldisc.receive_room(to);
        if (n > count)
            n = count;
        to->ldisc.receive_buf(to, buf, nullptr, n);
        return n;
    }
    int done = 0;
    down(&tty->flip.pty_sem);
    while (count > 0) {
        int n = to->ldisc.receive_room(to);
        if (n > count)
            n = count;
        if (!n)
            break;
        if (n > (int)sizeof tty->flip.char_buf)
            n = sizeof tty->flip.char_buf;
        // copy_from_user returns the bytes it missed, so n becomes what arrived: 100 asked with 30
        // missed leaves 70 to deliver. -EFAULT is reported when nothing was delivered before;
        // otherwise the earlier count stands.
        n -= (int)copy_from_user(tty->flip.char_buf, buf, n);
        if (!n) {
            if (!done)
                done = -EFAULT;
            break;
        }
        // The copy may sleep on a page fault while the peer's buffer fills, so the room is asked
        // for again. Bytes that no longer fit are left out of done, and the caller can offer them
        // again.
        int room = to->ldisc.receive_room(to);
        if (n > room)
            n = room;
        if (!n)
            break;
        to->ldisc.receive_buf(to, tty->flip.char_buf, nullptr, n);
        buf += n;
        done += n;
        count -= n;
    }
    up(&tty->flip.pty_sem);
    return done;
}

int pty_write_room(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to || tty->stopped)
        return 0;
    return to->ldisc.receive_room(to);
}

int pty_chars_in_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to || !to->ldisc.chars_in_buffer)
        return 0;
    int count = to->ldisc.chars_in_buffer(to);
    if (!is_master(tty))
        return count;
    // The master sees a backlog below half the peer's buffer as 0, so a small amount of unread
    // slave input does not look like pending output.
    return count < N_TTY_BUF_SIZE / 2 ? 0 : count;
}

void pty_unthrottle(tty_struct* tty)
{
    tty_struct* o = tty->link;
    if (!o)
        return;
    // The writers waiting for room are on the peer, because its pty_write fills this side's line
    // discipline.
    if (tty_flag(o, TTY_DO_WRITE_WAKEUP) && o->ldisc.write_wakeup)
        o->ldisc.write_wakeup(o);
    wake_up_interruptible(&o->write_wait);
    set_flag(tty, TTY_THROTTLED, true);
}

void pty_flush_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to)
        return;
    // Bytes written here already sit in the peer's line discipline, so dropping pending output
    // means emptying the peer's input.
    if (to->ldisc.flush_buffer)
        to->ldisc.flush_buffer(to);
    if (to->packet) {
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        wake_up_interruptible(&to->read_wait);
    }
}

int pty_open(tty_struct* tty, filp*)
{
    if (!tty || !tty->link)
        return -ENODEV;
    int line = (int)MINOR(tty->device) - tty->driver.minor_start;
    if (line < 0 || line >= NR_PTYS)
        return -ENODEV;
    tty->driver_data = &ptys->states[line];
    // A slave opens only while its master is held exactly once, has not closed and has not set the
    // lock through pty_ioctl.
    if (tty_flag(tty, TTY_OTHER_CLOSED) || tty_flag(tty->link, TTY_PTY_LOCK) || tty->link->count != 1)
        return -EIO;
    set_flag(tty->link, TTY_OTHER_CLOSED, false);
    wake_up_interruptible(&ptys->states[line].open_wait);
    set_flag(tty, TTY_THROTTLED, true);
    return 0;
}

void pty_set_termios(tty_struct* tty, termios*)
{
    // There is no wire, so size and parity requests are overridden: 8 bits, no parity, receiver
    // on.
    tty->termios->c_cflag = (tty->termios->c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD;
}

int pty_ioctl(tty_struct* tty, filp*, unsigned int cmd, unsigned long arg)
{
    if (!tty) {
        printk("pty_ioctl called with NULL tty!\n");
        return -EIO;
    }
    if (cmd != TIOCSPTLCK)
        return -ENOIOCTLCMD;
    int v;
    if (get_user(v, (int*)arg))
        return -EFAULT;
    // The bit is kept on the side that made the call and tested by pty_open on the other; nonzero
    // locks, 0 unlocks.
    set_flag(tty, TTY_PTY_LOCK, v != 0);
    return 0;
}

} // namespace

extern "C" __init int pty_init(void)
{
    ptys = (pty_tables*)kmalloc(sizeof(pty_tables), ALLOC_KERNEL);
    if (!ptys)
        panic("Couldn't register pty driver");
    memset(ptys, 0, sizeof *ptys);
    for (pty_state& st : ptys->states)
        init_waitqueue_head(&st.open_wait);
    tty_driver& m = pty_driver;
    memset(&m, 0, sizeof m);
    m.magic = TTY_DRIVER_MAGIC;
    m.driver_name = "pty_master";
    m.name = "pty/m%d";
    m.major = PTY_MASTER_MAJOR;
    m.minor_start = 0;
    m.num = NR_PTYS;
    m.type = TTY_DRIVER_TYPE_PTY;
    m.subtype = PTY_TYPE_MASTER;
    m.init_termios = tty_std_termios;
    // The master side starts raw, with no input, output or local processing; the slave gets the
    // standard settings back below.
    m.init_termios.c_iflag = 0;
    m.init_termios.c_oflag = 0;
    m.init_termios.c_cflag = B38400 | CS8 | CREAD;
    m.init_termios.c_lflag = 0;
    m.flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW;
    m.refcount = &pty_refcount;
    m.table = ptys->table;
    m.termios_table = ptys->termios_table;
    m.termios_locked = ptys->termios_locked;
    m.driver_state = ptys->states;
    m.other = &pty_slave_driver;
    m.open = pty_open;
    m.close = pty_close;
    m.write = pty_write;
    m.write_room = pty_write_room;
    m.chars_in_buffer = pty_chars_in_buffer;
    m.set_termios = pty_set_termios;
    m.unthrottle = pty_unthrottle;
    m.flush_buffer = pty_flush_buffer;

    tty_driver& s = pty_slave_driver;
    // Copies the shared functions, flags and reference counter; what differs per side, above all
    // the tables, must then be replaced, or both drivers would use the same slots.
    s = m;
    s.driver_name = "pty_slave";
    s.proc_entry = nullptr;
    s.name = "pty/s%d";
    s.subtype = PTY_TYPE_SLAVE;
    s.major = PTY_SLAVE_MAJOR;
    s.init_termios = tty_std_termios;
    s.init_termios.c_cflag = B38400 | CS8 | CREAD;
    s.table = ptys->slave_table;
    s.termios_table = ptys->slave_termios;
    s.termios_locked = ptys->slave_termios_locked;
    s.other = &pty_driver;
    s.flags |= TTY_DRIVER_NO_DEVFS;

    if (tty_register_driver(&m))
        panic("Couldn't register pty driver");
    if (tty_register_driver(&s))
        panic("Couldn't register pty slave driver");
    // Set after the copy, so the slave's ioctl stays null and a slave cannot lift the lock through
    // this driver.
    m.ioctl = pty_ioctl;
    return 0;
}
