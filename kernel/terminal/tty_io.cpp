// The terminal layer: driver families by device number, line records made
// on first open and freed on last close (a pseudo-terminal pair together),
// controlling terminals and hang-up, the terminal file operations and the
// flip buffer that carries driver input to the line discipline.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/capability.h>
#include <tamro/console.h>
#include <tamro/devices.h>
#include <tamro/fasync.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <abi/kd.h>
#include <tamro/keyboard.h>
#include <tamro/kiu.h>
#include <tamro/mm.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>
#include <tamro/tty.h>

// Finds or makes a line record when a terminal device is opened, and frees it when its last file
// closes; a failed driver open is undone through the same release path. Reads, writes and polls go
// through the record's line discipline, while driver input reaches the discipline through a
// two-part flip buffer. Open counts decide when a record dies, and the two records of a
// pseudo-terminal are freed together. A hang-up swaps the operations of open files instead of
// closing them, so their later release still drops the count.
#define TTY_MAJOR 5
#define TTYAUX_MAJOR 5
#define VC_MAJOR 4


// Registered drivers, newest first. Lookup takes the first one whose major and minor range match.
tty_driver* tty_drivers;

namespace {

// Held over init_dev's lookup and creation. Allocation there can sleep, and without this two first
// opens of a line could each make a record.
semaphore tty_sem = SEMAPHORE_INIT(tty_sem, 1);
// Terminal that receives writes made to the console devices, set by TIOCCONS. release_dev clears
// it when this terminal or its partner closes, so it doesn't point at a freed record.
tty_struct* redirect;

inline bool is_console_device(kdev_t d)
{
    return d == MKDEV(TTYAUX_MAJOR, 1) || d == MKDEV(VC_MAJOR, 0);
}

inline kdev_t file_device(filp* file)
{
    return file->f_dentry->d_inode->i_rdev;
}

inline bool is_pty_master(const tty_struct* tty)
{
    return tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER;
}

bool tty_suser()
{
    if (current->euid != 0)
        return false;
    // Records that privilege was used, so callers test this last, after the conditions that make
    // privilege necessary.
    current->flags |= PF_SUPERPRIV;
    return true;
}

// Compares the record's count with the files on its list and reports a difference without
// correcting it. An open pseudo-terminal master holds one extra count on its slave, put there by
// init_dev, so that one is added before comparing.
int tty_verify_count(tty_struct* tty, const char* routine)
{
    int n = 0;
    for (list_head* p = tty->tty_files.next; p != &tty->tty_files; p = p->next)
        if (list_entry(p, filp, f_list)->private_data == tty)
            n++;
    if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_SLAVE && tty->link &&
        tty->link->count)
        n++;
    if (tty->count != n) {
        printk("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", kdevname(tty->device), tty->count, n,
               routine);
    }
    return n;
}

void flip_buffer_deliver(void* data);

void tty_struct_setup(tty_struct* tty)
{
    memset(tty, 0, sizeof *tty);
    tty->magic = TTY_MAGIC;
    tty->ldisc = ldisc_table[N_TTY];
    // No foreground process group yet. The tests for a usable group ask for a value above 0.
    tty->pgrp = -1;
    // Input starts in the first half of the flip buffer, matching buf_num, which the memset left
    // at 0.
    tty->flip.char_buf_ptr = tty->flip.char_buf;
    tty->flip.flag_buf_ptr = tty->flip.flag_buf;
    tty->flip.tqueue = {nullptr, 0, flip_buffer_deliver, tty};
    sema_init(&tty->flip.pty_sem, 1);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    // Embedded in the record, so queuing a hang-up needs no allocation.
    tty->tq_hangup = {nullptr, 0, do_tty_hangup, tty};
    sema_init(&tty->atomic_read, 1);
    list_init(&tty->tty_files);
}

// The line's saved settings and lock record, made on first need.
bool settings_of(tty_driver* d, int line)
{
    // The settings belong to the driver's table, not to the open record, so they outlast a close
    // unless the driver asks for a reset. If the second allocation fails the first stays in the
    // table for the next try.
    if (!d->termios_table[line]) {
        auto* t = (termios*)kmalloc(sizeof(termios), ALLOC_KERNEL);
        if (!t)
            return false;
        *t = d->init_termios;
        d->termios_table[line] = t;
    }
    if (!d->termios_locked[line]) {
        auto* t = (termios*)kmalloc(sizeof(termios), ALLOC_KERNEL);
        if (!t)
            return false;
        // All bits clear: no setting is locked.
        memset(t, 0, sizeof *t);
        d->termios_locked[line] = t;
    }
    return true;
}

// Builds a record but doesn't enter it in the driver's table; init_dev does that once both halves
// of a pair exist. The record takes up a whole page, so tty_struct has to fit in one.
tty_struct* new_line_record(tty_driver* d, int line, kdev_t device)
{
    if (!settings_of(d, line))
        return nullptr;
    auto* tty = (tty_struct*)__get_free_page(ALLOC_KERNEL);
    if (!tty)
        return nullptr;
    tty_struct_setup(tty);
    tty->device = device;
    // The driver is copied by value, while the settings below are shared by pointer. A change to
    // the settings is therefore what the next open of this line finds.
    tty->driver = *d;
    tty->termios = d->termios_table[line];
    tty->termios_locked = d->termios_locked[line];
    return tty;
}

// Undoes one table entry and one reference of init_dev. The settings are dropped just for drivers
// that want each first open to begin with the defaults; settings_of then makes them afresh.
void free_one(tty_struct* tty, tty_driver* d, int line)
{
    d->table[line] = nullptr;
    if (d->flags & TTY_DRIVER_RESET_TERMIOS) {
        kfree(d->termios_table[line]);
        d->termios_table[line] = nullptr;
    }
    tty->magic = 0;
    (*d->refcount)--;
    free_page((unsigned long)tty);
}

// The driver records themselves, not the copies, own the tables.
tty_driver* real_driver(tty_struct* tty)
{
    // The driver can't have gone away, because tty_unregister_driver refuses while the reference
    // count isn't 0.
    return tty_find_driver(tty->device);
}

void tty_free_pair(tty_struct* tty, int line)
{
    // The partner goes first, since its driver is found through tty's own record.
    if (tty_struct* o = tty->link)
        free_one(o, tty->driver.other, line);
    free_one(tty, real_driver(tty), line);
}

// Returns the line's record with its count raised, making it on first open. For a pseudo-terminal
// either end creates both records, linked to each other.
int init_dev(kdev_t device, tty_struct** ret)
{
    tty_driver* d = tty_find_driver(device);
    if (!d)
        return -ENODEV;
    int line = (int)MINOR(device) - d->minor_start;
    down(&tty_sem);
    int err = 0;
    tty_struct* tty = d->table[line];
    if (tty) {
        // A record on its way out can't be revived, and a master takes one opener at a time.
        if (tty_flag(tty, TTY_CLOSING) || (is_pty_master(tty) && tty->count)) {
            err = -EIO;
            goto out;
        }
        // This master was made along with its slave and is now opened for the first time. Its open
        // counts on the slave too, as in the creation path below, and release_dev takes that count
        // back.
        if (tty->link && is_pty_master(tty))
            tty->link->count++;
        tty->count++;
        tty->driver = *d;
        *ret = tty;
        goto out;
    }
    {
        tty = new_line_record(d, line, device);
        if (!tty) {
            err = -ENOMEM;
            goto out;
        }
        tty_struct* o = nullptr;
        if (d->type == TTY_DRIVER_TYPE_PTY) {
            tty_driver* od = d->other;
            o = new_line_record(od, line, MKDEV(od->major, od->minor_start + line));
            if (!o) {
                // Neither record is in a table yet, so freeing the page is enough.
                free_page((unsigned long)tty);
                err = -ENOMEM;
                goto out;
            }
            od->table[line] = o;
            (*od->refcount)++;
            // The slave starts with the count its master holds on it. If the slave is the end
            // being opened, the master is made with a count of 0.
            if (d->subtype == PTY_TYPE_MASTER)
                o->count = 1;
            tty->link = o;
            o->link = tty;
        }
        d->table[line] = tty;
        (*d->refcount)++;
        tty->count++;
        // Opens the discipline on both ends. If the partner's open fails, the first end's is
        // closed again, so that both are closed when the pair is freed.
        if (tty->ldisc.open && (err = tty->ldisc.open(tty)) == 0 && o && o->ldisc.open &&
            (err = o->ldisc.open(o)) != 0 && tty->ldisc.close)
            tty->ldisc.close(tty);
        if (err) {
            printk("init_dev: ldisc open failed, clearing slot %d\n", line);
            tty_free_pair(tty, line);
            goto out;
        }
        *ret = tty;
    }
out:
    up(&tty_sem);
    return err;
}

// Every task loses tty (and its partner) as controlling terminal.
void drop_ctty_everywhere(tty_struct* tty, tty_struct* o)
{
    task_struct* p;
    for_each_task(p)
        if (p->tty && (p->tty == tty || (o && p->tty == o)))
            p->tty = nullptr;
}

// Callout lines still work; their users are told, a few times only, to
// move to the normal line.
void warn_callout_open(tty_struct* tty)
{
    static int warned;
    // The limit is shared by all lines: five warnings until the next boot.
    if (warned >= 5)
        return;
    warned++;
    char name[64];
    printk(KERN_WARNING "tty_io: process %d (%s) used obsolete /dev/%s - update software to use /dev/ttyS%d\n",
           current->pid, current->comm, tty_line_name(tty, name),
           (int)MINOR(tty->device) - tty->driver.minor_start + tty->driver.name_base);
}

// A record that does not sit where its driver's tables say is a kernel
// fault: leave it alone rather than free the wrong one.
bool release_tables_bad(tty_struct* tty, tty_struct* o, int idx)
{
    // The driver inside the record is a copy, but its table pointers still lead to the driver's
    // real tables, so these comparisons check the live entries.
    const char* name = kdevname(tty->device);
    if (idx < 0 || idx >= tty->driver.num) {
        printk("release_dev: bad idx when trying to free (%s)\n", name);
        return true;
    }
    if (tty != tty->driver.table[idx]) {
        printk("release_dev: driver.table[%d] not tty for (%s)\n", idx, name);
        return true;
    }
    if (tty->termios != tty->driver.termios_table[idx]) {
        printk("release_dev: driver.termios[%d] not termios for (%s)\n", idx, name);
        return true;
    }
    if (tty->termios_locked != tty->driver.termios_locked[idx]) {
        printk("release_dev: driver.termios_locked[%d] not termios_locked for (%s)\n", idx, name);
        return true;
    }
    if (!o)
        return false;
    if (o != o->driver.table[idx]) {
        printk("release_dev: other->table[%d] not o_tty for (%s)\n", idx, name);
        return true;
    }
    if (o->termios != o->driver.termios_table[idx]) {
        printk("release_dev: other->termios[%d] not o_termios for (%s)\n", idx, name);
        return true;
    }
    if (o->termios_locked != o->driver.termios_locked[idx]) {
        printk("release_dev: other->termios_locked[%d] not o_termios_locked for (%s)\n", idx, name);
        return true;
    }
    if (o->link != tty) {
        printk("release_dev: bad pty pointers\n");
        return true;
    }
    return false;
}

// Runs for each close of a file, including hung-up files and opens that failed after init_dev. It
// works out whether this is the last use, drops the counts, cuts the ties to sessions, and frees
// the record or pair when no user is left on either end.
void release_dev(filp* file)
{
    auto* tty = (tty_struct*)file->private_data;
    if (tty_check_magic(tty, file_device(file), "release_dev"))
        return;
    tty_verify_count(tty, "release_dev");
    if (tty->fasync)
        (void)fasync_helper(-1, file, 0, &tty->fasync);
    bool master = is_pty_master(tty);
    tty_struct* o = tty->link;
    if (release_tables_bad(tty, o, (int)MINOR(tty->device) - tty->driver.minor_start))
        return;
    // Called on each close, while the count still includes the file being closed.
    if (tty->driver.close)
        tty->driver.close(tty, file);

    bool closing, o_closing;
    for (;;) {
        // The counts haven't been lowered yet, so 1 or less means this is the last file.
        closing = tty->count <= 1;
        // When a master closes, its own extra count on the slave is still there, so a slave count
        // of 1 means no slave file is open. Seen from a slave, the master must be at 0.
        o_closing = o && o->count <= (master ? 1 : 0);
        bool woke = false;
        auto wake = [&](tty_struct* t) {
            if (wait_queue_active(&t->read_wait)) {
                wake_up(&t->read_wait);
                woke = true;
            }
            if (wait_queue_active(&t->write_wait)) {
                wake_up(&t->write_wait);
                woke = true;
            }
        };
        if (closing)
            wake(tty);
        if (o_closing)
            wake(o);
        // Leaves the loop once nobody sleeps on an end that is closing, as the queues lie inside
        // the record to be freed. Both verdicts are worked out again after schedule, since other
        // tasks may have opened or closed the line meanwhile.
        if (!woke)
            break;
        char name[64];
        printk("release_dev: %s: read/write wait queue active!\n", tty_line_name(tty, name));
        schedule();
    }
    // Takes back the count that the master's open put on the slave.
    if (master && --o->count < 0) {
        char name[64];
        printk("release_dev: bad pty slave count (%d) for %s\n", o->count, tty_line_name(o, name));
        o->count = 0;
    }
    if (--tty->count < 0) {
        char name[64];
        printk("release_dev: bad tty->count (%d) for %s\n", tty->count, tty_line_name(tty, name));
        tty->count = 0;
    }
    file->private_data = nullptr;
    list_del_init(&file->f_list);

    {
        unsigned long flags = local_irq_save();
        // From now on init_dev answers -EIO for this line, so a new open can't pick up the record
        // while it is taken apart.
        if (closing)
            tty->flags |= 1UL << TTY_CLOSING;
        if (o_closing)
            o->flags |= 1UL << TTY_CLOSING;
        local_irq_restore(flags);
    }
    // One closing end is enough for tasks to lose either end as controlling terminal and for
    // console redirection to stop.
    if (closing || o_closing) {
        drop_ctty_everywhere(tty, o);
        if (redirect == tty || (o && redirect == o))
            redirect = nullptr;
    }
    // The pair is freed when both ends are done. With one end still open both records stay,
    // because each points to the other.
    if (!closing || (o && !o_closing))
        return;

    if (tty->ldisc.close)
        tty->ldisc.close(tty);
    tty->ldisc = ldisc_table[N_TTY];
    // The settings may outlive the record, and the next record starts with N_TTY, so the stored
    // number has to agree.
    tty->termios->c_line = N_TTY;
    if (o) {
        if (o->ldisc.close)
            o->ldisc.close(o);
        o->ldisc = ldisc_table[N_TTY];
    }
    // No flip or hang-up task of the pair may still be queued.
    run_task_queue(&tq_timer);
    run_task_queue(&tq_scheduler);
    // Worked out before the call, which frees the record it is read from.
    int line = (int)MINOR(tty->device) - tty->driver.minor_start;
    tty_free_pair(tty, line);
}

int tty_open(inode* ino, filp* file);
int tty_file_release(inode*, filp* file);

ssize_t tty_read(filp* file, char* buf, size_t count, loff_t* pos)
{
    // A position other than the file's own comes from a positioned read, which a terminal can't
    // serve.
    if (pos != &file->f_pos)
        return -ESPIPE;
    auto* tty = (tty_struct*)file->private_data;
    if (tty_check_magic(tty, file_device(file), "tty_read") || tty_flag(tty, TTY_IO_ERROR))
        return -EIO;
    if (!tty->ldisc.read)
        return -EIO;
    ssize_t r = tty->ldisc.read(tty, file, (unsigned char*)buf, count);
    if (r > 0)
        file->f_dentry->d_inode->i_atime = xtime.tv_sec;
    return r;
}

ssize_t tty_write(filp* file, const char* buf, size_t count, loff_t* pos)
{
    if (pos != &file->f_pos)
        return -ESPIPE;
    auto* tty = (tty_struct*)file->private_data;
    // Just the target changes. The checks and the write below then act on the terminal chosen by
    // TIOCCONS, while the lock and the modification time stay with the console's inode.
    if (is_console_device(file_device(file)) && redirect)
        tty = redirect;
    if (tty_check_magic(tty, file_device(file), "tty_write") || !tty->driver.write ||
        tty_flag(tty, TTY_IO_ERROR) || !tty->ldisc.write)
        return -EIO;
    inode* ino = file->f_dentry->d_inode;
    // Keeps the pieces of one large write together: other writers to the same inode wait until it
    // is done.
    if (down_interruptible(&ino->i_sem))
        return -ERESTARTSYS;
    ssize_t total = 0, r = 0;
    const auto* p = (const unsigned char*)buf;
    if (tty_flag(tty, TTY_NO_WRITE_SPLIT)) {
        r = tty->ldisc.write(tty, file, p, count);
        if (r > 0)
            total = r;
    } else {
        for (;;) {
            // Pieces of at most 8192 bytes let signals and other tasks in between: 20000 bytes go
            // as 8192, 8192 and 3616. A discipline that takes less than offered is simply called
            // again with the rest.
            size_t n = count - (size_t)total < 8192 ? count - (size_t)total : 8192;
            r = tty->ldisc.write(tty, file, p + total, n);
            if (r <= 0)
                break;
            total += r;
            if ((size_t)total == count)
                break;
            if (signal_pending(current)) {
                r = -ERESTARTSYS;
                break;
            }
            if (current->need_resched)
                schedule();
        }
    }
    if (total)
        ino->i_mtime = xtime.tv_sec;
    up(&ino->i_sem);
    // Once some bytes were taken their number is returned, even if a signal or an error ended the
    // loop; r counts when nothing was written.
    return total ? total : r;
}

loff_t tty_seek_refused(filp*, loff_t, int)
{
    return -ESPIPE;
}

unsigned int tty_poll(filp* file, poll_table* wait)
{
    auto* tty = (tty_struct*)file->private_data;
    if (tty_check_magic(tty, file_device(file), "tty_poll"))
        return 0;
    return tty->ldisc.poll ? tty->ldisc.poll(tty, file, wait) : 0;
}

int tty_fasync(int fd, filp* file, int on)
{
    auto* tty = (tty_struct*)file->private_data;
    if (tty_check_magic(tty, file_device(file), "tty_fasync"))
        return 0;
    int r = fasync_helper(fd, file, on, &tty->fasync);
    // 0 means the list of listeners didn't change, so there is nothing to adjust; negative values
    // are errors.
    if (r <= 0)
        return r;
    if (on) {
        // A single character is now enough to notify. While a reader sleeps its own threshold
        // stays. When the last listener leaves and no reader waits, the threshold goes back to the
        // full buffer size.
        if (!wait_queue_active(&tty->read_wait))
            tty->minimum_to_wake = 1;
        if (!file->f_owner.pid) {
            file->f_owner.pid = tty->pgrp ? -tty->pgrp : current->pid;
            file->f_owner.uid = current->uid;
            file->f_owner.euid = current->euid;
        }
    } else if (!tty->fasync && !wait_queue_active(&tty->read_wait)) {
        tty->minimum_to_wake = N_TTY_BUF_SIZE;
    }
    return 0;
}

// Switches the break condition on, sleeps for the given ticks and switches it off. A signal
// shortens the break, but the line is released in that case too before -EINTR is returned.
int tty_send_break(tty_struct* tty, long ticks)
{
    current->state = TASK_INTERRUPTIBLE;
    tty->driver.break_ctl(tty, -1);
    if (!signal_pending(current))
        schedule_timeout(ticks);
    current->state = TASK_RUNNING;
    tty->driver.break_ctl(tty, 0);
    return signal_pending(current) ? -EINTR : 0;
}

// Ties both sides together: the task points at the terminal, and the terminal takes the task's
// session and makes its group the foreground one.
void set_ctty(tty_struct* tty)
{
    current->tty = tty;
    current->old_tty_pgrp = 0;
    tty->session = current->session;
    tty->pgrp = current->pgrp;
}

int tty_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    auto* tty = (tty_struct*)file->private_data;
    if (tty_check_magic(tty, ino->i_rdev, "tty_ioctl"))
        return -EINVAL;
    // Job-control requests made on a master act on its slave, where the session lives. For other
    // terminals real and tty are the same.
    tty_struct* real = is_pty_master(tty) && tty->link ? tty->link : tty;
    int* p = (int*)arg;
    int v, r;

    // Without break_ctl the driver's own ioctl has to handle breaks, so these requests skip the
    // checks and the wait below. For the two TCSBRK forms a driver that doesn't know them counts
    // as success.
    if (!tty->driver.break_ctl) {
        switch (cmd) {
        case TIOCSBRK:
        case TIOCCBRK:
            return tty->driver.ioctl ? tty->driver.ioctl(tty, file, cmd, arg) : -EINVAL;
        case TCSBRK:
        case TCSBRKP:
            r = tty->driver.ioctl ? tty->driver.ioctl(tty, file, cmd, arg) : 0;
            return r == -ENOIOCTLCMD ? 0 : r;
        }
    }
    switch (cmd) {
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
    case TIOCSETD:
        // These requests change the line, so a background process may be stopped or refused here
        // first.
        if ((r = tty_check_change(tty)))
            return r;
        // Queued output goes out first, so a break or a new discipline doesn't cut into it. Ending
        // a break has no reason to wait.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI: {
        // This puts a character into the input as if it had been typed, so it is limited to the
        // caller's own controlling terminal or the superuser.
        if (current->tty != tty && !tty_suser())
            return -EPERM;
        unsigned char ch;
        if (get_user(ch, (unsigned char*)arg))
            return -EFAULT;
        if (tty->ldisc.receive_buf)
            tty->ldisc.receive_buf(tty, &ch, nullptr, 1);
        return 0;
    }
    case TIOCGWINSZ:
        return copy_to_user(p, &tty->winsize, sizeof(winsize)) ? -EFAULT : 0;
    case TIOCSWINSZ: {
        winsize w;
        if (copy_from_user(&w, p, sizeof w))
            return -EFAULT;
        // An unchanged size sends no signal. The second test keeps a group that is in the
        // foreground on both ends from being signalled twice.
        if (memcmp(&w, &tty->winsize, sizeof w)) {
            if (tty->pgrp > 0)
                kill_pg(tty->pgrp, SIGWINCH, 1);
            if (real->pgrp != tty->pgrp && real->pgrp > 0)
                kill_pg(real->pgrp, SIGWINCH, 1);
        }
        tty->winsize = w;
        real->winsize = w;
        return 0;
    }
    case TIOCCONS:
        // Redirecting the console, or taking it back, is the
        // administrator's: it captures everyone's console output.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (is_console_device(ino->i_rdev)) {
            redirect = nullptr;
            return 0;
        }
        if (redirect)
            return -EBUSY;
        // For a master this stores the slave, so console output comes out at the master, where a
        // terminal program can read it.
        redirect = real;
        return 0;
    case TIOCEXCL:
        // Looked at in tty_open: files already open keep working, while new opens without
        // superuser rights get -EBUSY.
        tty->flags |= 1UL << TTY_EXCLUSIVE;
        return 0;
    case TIOCNXCL:
        tty->flags &= ~(1UL << TTY_EXCLUSIVE);
        return 0;
    case TIOCNOTTY:
        if (current->tty != tty)
            return -ENOTTY;
        // A session leader gives up the terminal for its whole session; another process gives up
        // just its own tie.
        if (current->leader)
            tty_detach_session(0);
        current->tty = nullptr;
        return 0;
    case TIOCSCTTY:
        if (current->leader && current->session == tty->session)
            return 0;
        // A session leader without a controlling terminal may take one.
        if (!current->leader || current->tty)
            return -EPERM;
        // The terminal belongs to another session. Taking it over needs arg 1 and the superuser,
        // and its previous users lose it first.
        if (tty->session > 0) {
            if (arg == 1 && tty_suser())
                drop_ctty_everywhere(tty, nullptr);
            else
                return -EPERM;
        }
        set_ctty(tty);
        return 0;
    case TIOCGPGRP:
        // A process may ask about its own controlling terminal; through a master it may ask about
        // the slave without that tie.
        if (tty == real && current->tty != real)
            return -ENOTTY;
        return put_user(real->pgrp, p) ? -EFAULT : 0;
    case TIOCSPGRP: {
        r = tty_check_change(real);
        // Turns the background check's I/O error into the answer this request gives for a terminal
        // the caller has no claim on.
        if (r == -EIO)
            return -ENOTTY;
        if (r)
            return r;
        if (!current->tty || current->tty != real || real->session != current->session)
            return -ENOTTY;
        int pgrp;
        if (get_user(pgrp, p))
            return -EFAULT;
        if (pgrp < 0)
            return -EINVAL;
        // The new foreground group must belong to the caller's session, or terminal signals would
        // reach strangers.
        if (pgrp_session(pgrp) != current->session)
            return -EPERM;
        real->pgrp = pgrp;
        return 0;
    }
    case TIOCGSID:
        if (tty == real && current->tty != real)
            return -ENOTTY;
        if (real->session <= 0)
            return -ENOTTY;
        return put_user(real->session, p) ? -EFAULT : 0;
    case TIOCGETD:
        return put_user(tty->ldisc.num, p) ? -EFAULT : 0;
    case TIOCSETD:
        if (get_user(v, p))
            return -EFAULT;
        // The switch above has already checked for background use and waited for output.
        return tty_change_ldisc(tty, v);
    case TIOCTAMRO:
        return vc_subcommand(tty, arg);
    case TIOCTTYGSTRUCT:
        // The record holds other users' keystrokes and kernel addresses.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return copy_to_user(p, tty, sizeof *tty) ? -EFAULT : 0;
    case TIOCSBRK:
        tty->driver.break_ctl(tty, -1);
        return 0;
    case TIOCCBRK:
        tty->driver.break_ctl(tty, 0);
        return 0;
    case TCSBRK:
        // With a nonzero arg the wait for output above was the whole job, and no break is sent.
        // With 0 the break lasts a quarter of a second.
        return arg ? 0 : tty_send_break(tty, HZ / 4);
    case TCSBRKP:
        // arg counts tenths of a second: 5 gives 5 * (HZ / 10) ticks, half a second. 0 gives the
        // same quarter second as TCSBRK.
        return tty_send_break(tty, arg ? (long)arg * (HZ / 10) : HZ / 4);
    }
    // Requests not settled above go to the driver and then to the discipline. -ENOIOCTLCMD means
    // not mine and passes the request on; another result is final.
    if (tty->driver.ioctl) {
        r = tty->driver.ioctl(tty, file, cmd, arg);
        if (r != -ENOIOCTLCMD)
            return r;
    }
    if (tty->ldisc.ioctl) {
        r = tty->ldisc.ioctl(tty, file, cmd, arg);
        if (r != -ENOIOCTLCMD)
            return r;
    }
    return -EINVAL;
}

ssize_t hung_up_read(filp* file, char*, size_t, loff_t* pos)
{
    // Reads see end of file, so a program reading a lost terminal finishes normally.
    return pos != &file->f_pos ? -ESPIPE : 0;
}

ssize_t hung_up_write(filp* file, const char*, size_t, loff_t* pos)
{
    return pos != &file->f_pos ? -ESPIPE : -EIO;
}

unsigned int hung_up_poll(filp*, poll_table*)
{
    // Reports readiness for everything, so a task waiting in poll returns and meets the end of
    // file or the error in its next call.
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}

int hung_up_ioctl(inode*, filp*, unsigned int cmd, unsigned long)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

// Hands the filled half of the flip buffer to the line discipline and points the driver at the
// other half. buf_num names the half being filled: with 1 the second half is delivered and filling
// goes on in the first.
void flip_buffer_deliver(void* data)
{
    auto* tty = (tty_struct*)data;
    // The discipline can't take input now, so the delivery is queued again and the characters stay
    // where they are.
    if (tty_flag(tty, TTY_DONT_FLIP)) {
        queue_task(&tty->flip.tqueue, &tq_timer);
        return;
    }
    // The switch of halves and the reset of the count must look like one step to an interrupt
    // handler that adds characters. The discipline itself is called with interrupts back as they
    // were.
    unsigned long flags = local_irq_save();
    unsigned char* cp;
    char* fp;
    if (tty->flip.buf_num) {
        cp = tty->flip.char_buf + TTY_FLIPBUF_SIZE;
        fp = tty->flip.flag_buf + TTY_FLIPBUF_SIZE;
        tty->flip.buf_num = 0;
        tty->flip.char_buf_ptr = tty->flip.char_buf;
        tty->flip.flag_buf_ptr = tty->flip.flag_buf;
    } else {
        cp = tty->flip.char_buf;
        fp = tty->flip.flag_buf;
        tty->flip.buf_num = 1;
        tty->flip.char_buf_ptr = tty->flip.char_buf + TTY_FLIPBUF_SIZE;
        tty->flip.flag_buf_ptr = tty->flip.flag_buf + TTY_FLIPBUF_SIZE;
    }
    int count = tty->flip.count;
    tty->flip.count = 0;
    local_irq_restore(flags);
    if (tty->ldisc.receive_buf)
        tty->ldisc.receive_buf(tty, cp, fp, count);
}

// Indexed by tty_get_baud_rate: 0 to 15 are the plain speed codes, and the extended codes from 1
// follow at 16, so extended code 1 is 57600.
const int baud_table[] = {0,       50,      75,      110,     134,     150,     200,    300,
                          600,     1200,    1800,    2400,    4800,    9600,    19200,  38400,
                          57600,   115200,  230400,  460800,  500000,  576000,  921600, 1000000,
                          1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr int n_baud_table = sizeof baud_table / sizeof baud_table[0];
static_assert(n_baud_table == 31);

// These reserve names and numbers and have no line tables. tty_open translates their device
// numbers into a real line before init_dev looks for a driver.
tty_driver dev_tty_driver, dev_console_driver, dev_vc0_driver;
int dev_tty_refcount, dev_console_refcount, dev_vc0_refcount;

} // namespace

termios tty_std_termios;
// Disciplines by number, copied by value into each record. Replacing an entry doesn't change lines
// that already use it.
tty_ldisc ldisc_table[NR_LDISCS];

// Its address also serves as a mark: do_tty_hangup and do_SAK recognise a live terminal file by
// it.
file_operations tty_file_ops = {
    .llseek = tty_seek_refused,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_file_release,
    .fasync = tty_fasync,
};

// Operations of a file after a hang-up. Release is the normal one, because the file still holds a
// count on its record.
file_operations hungup_file_ops = {
    .llseek = tty_seek_refused,
    .read = hung_up_read,
    .write = hung_up_write,
    .poll = hung_up_poll,
    .ioctl = hung_up_ioctl,
    .release = tty_file_release,
};

namespace {

// Translates the special device numbers into a real line, gets its record and calls the driver.
// The loop starts over when the driver asks for a restart, translating again because the
// foreground console or the caller's terminal may have changed.
int tty_open(inode* ino, filp* file)
{
    for (;;) {
        // O_NONBLOCK is forced for some devices below, so the driver's open doesn't wait for the
        // line. The caller's own flags come back after that call.
        unsigned int saved_flags = file->f_flags;
        bool noctty = file->f_flags & O_NOCTTY;
        kdev_t device = ino->i_rdev;
        if (device == MKDEV(TTYAUX_MAJOR, 0)) {
            if (!current->tty)
                return -ENXIO;
            device = current->tty->device;
            file->f_flags |= O_NONBLOCK;
        } else if (device == MKDEV(VC_MAJOR, 0)) {
            // Minors of the virtual consoles start at 1, so console 0 in the foreground opens as
            // minor 1.
            device = MKDEV(VC_MAJOR, fg_console + 1);
            noctty = true;
        } else if (device == MKDEV(TTYAUX_MAJOR, 1)) {
            console* c = console_list;
            // Takes the first registered console that can name a terminal device.
            while (c && !c->device)
                c = c->next;
            if (!c)
                return -ENODEV;
            device = c->device(c);
            file->f_flags |= O_NONBLOCK;
            noctty = true;
        } else if (device == MKDEV(TTYAUX_MAJOR, 2)) {
            return -ENODEV; // no multiplexed master
        }
        tty_struct* tty = nullptr;
        int err = init_dev(device, &tty);
        if (err)
            return err;
        file->private_data = tty;
        // The file joins the record's list before anything can fail, since release_dev finds the
        // record through the file and checks the list against the count.
        file_move(file, &tty->tty_files);
        tty_verify_count(tty, "tty_open");
        if (is_pty_master(tty))
            noctty = true;
        err = tty->driver.open ? tty->driver.open(tty, file) : -ENODEV;
        file->f_flags = saved_flags;
        // Checked after the driver's open, so a refusal has to be undone in full, which the
        // release below does.
        if (!err && tty_flag(tty, TTY_EXCLUSIVE) && !tty_suser())
            err = -EBUSY;
        if (err) {
            release_dev(file);
            if (err != -ERESTARTSYS)
                return err;
            if (signal_pending(current))
                return -ERESTARTSYS;
            schedule();
            // A hang-up during the driver's open may have switched this file to the hung-up
            // operations.
            file->f_op = &tty_file_ops;
            continue;
        }
        // A session leader without a terminal gets this one, provided no session owns it and
        // O_NOCTTY or the kind of device doesn't forbid it.
        if (!noctty && current->leader && !current->tty && tty->session == 0)
            set_ctty(tty);
        if (tty->driver.type == TTY_DRIVER_TYPE_SERIAL && tty->driver.subtype == SERIAL_TYPE_CALLOUT &&
            tty->count == 1)
            warn_callout_open(tty);
        return 0;
    }
}

int tty_file_release(inode*, filp* file)
{
    release_dev(file);
    return 0;
}

} // namespace

extern "C" {

// Returns 1, after a warning, for a null pointer or a record without the magic number, and 0 for a
// good one. Callers turn the 1 into their own error.
int tty_check_magic(tty_struct* tty, kdev_t device, const char* routine)
{
    if (!tty) {
        printk("Warning: null TTY for (%s) in %s\n", kdevname(device), routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        printk("Warning: bad magic number for tty struct (%s) in %s\n", kdevname(device), routine);
        return 1;
    }
    return 0;
}

char* tty_line_name(tty_struct* tty, char* buf)
{
    if (!tty)
        strcpy(buf, "NULL tty");
    else
        sprintf(buf, tty->driver.name, (int)MINOR(tty->device) - tty->driver.minor_start + tty->driver.name_base);
    return buf;
}

void tty_put_char_via_write(tty_struct* tty, unsigned char ch)
{
    tty->driver.write(tty, 0, &ch, 1);
}

tty_driver* tty_find_driver(kdev_t device)
{
    unsigned int major = MAJOR(device), minor = MINOR(device);
    for (tty_driver* d = tty_drivers; d; d = d->next)
        if (d->major == major && minor >= (unsigned)d->minor_start && minor < (unsigned)(d->minor_start + d->num))
            return d;
    return nullptr;
}

int tty_register_driver(tty_driver* d)
{
    if (d->flags & TTY_DRIVER_INSTALLED)
        return 0;
    int r = register_chrdev(d->major, d->name, &tty_file_ops);
    if (r < 0)
        return r;
    // A driver with major 0 asks for a free one, and the number found is the return value.
    if (!d->major)
        d->major = (u16)r;
    // Filled in before a line can be opened, because each record copies the driver.
    if (!d->put_char)
        d->put_char = tty_put_char_via_write;
    d->prev = nullptr;
    d->next = tty_drivers;
    if (tty_drivers)
        tty_drivers->prev = d;
    tty_drivers = d;
    proc_tty_register_driver(d);
    return r;
}

int tty_unregister_driver(tty_driver* d)
{
    if (*d->refcount)
        return -EBUSY;
    tty_driver* p = tty_drivers;
    while (p && p != d)
        p = p->next;
    if (!p)
        return -ENOENT;
    // Drivers can share a major, which is registered under one name. If another driver still needs
    // it, the major is registered again under that driver's name.
    tty_driver* same = nullptr;
    for (p = tty_drivers; p; p = p->next)
        if (p != d && p->major == d->major)
            same = p;
    if (same) {
        (void)unregister_chrdev(d->major, d->name);
        (void)register_chrdev(d->major, same->name, &tty_file_ops);
    } else {
        int r = unregister_chrdev(d->major, d->name);
        if (r)
            return r;
    }
    if (d->prev)
        d->prev->next = d->next;
    else
        tty_drivers = d->next;
    if (d->next)
        d->next->prev = d->prev;
    // Line settings outlive closed records, so they are freed here along with the driver.
    for (int i = 0; i < d->num; i++) {
        kfree(d->termios_table[i]);
        kfree(d->termios_locked[i]);
        d->termios_table[i] = d->termios_locked[i] = nullptr;
        d->table[i] = nullptr;
    }
    proc_tty_unregister_driver(d);
    return 0;
}

int tty_register_ldisc(int disc, tty_ldisc* ld)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    if (ld) {
        // The table keeps its own copy with number and flag filled in. A null ld wipes the entry,
        // and the missing flag makes tty_change_ldisc refuse it.
        ldisc_table[disc] = *ld;
        ldisc_table[disc].num = disc;
        ldisc_table[disc].flags |= LDISC_FLAG_DEFINED;
    } else {
        memset(&ldisc_table[disc], 0, sizeof(tty_ldisc));
    }
    return 0;
}

int tty_change_ldisc(tty_struct* tty, int disc)
{
    // The cast turns negative numbers into huge ones, so one comparison covers both ends of the
    // range.
    if ((unsigned)disc >= NR_LDISCS)
        return -EINVAL;
    if (!(ldisc_table[disc].flags & LDISC_FLAG_DEFINED)) {
        char module[24];
        sprintf(module, "tty-ldisc-%d", disc); // demand loading would supply it
        if (!(ldisc_table[disc].flags & LDISC_FLAG_DEFINED))
            return -EINVAL;
    }
    if (tty->ldisc.num == disc)
        return 0;
    // The old discipline is kept in case the new one fails to open. The way back is the old
    // discipline, then N_TTY, and a panic if even that fails, since a line can't go without one.
    // The caller still gets the first error.
    tty_ldisc old = tty->ldisc;
    tty_wait_until_sent(tty, 0);
    if (tty->ldisc.close)
        tty->ldisc.close(tty);
    tty->ldisc = ldisc_table[disc];
    tty->termios->c_line = (unsigned char)disc;
    int r = tty->ldisc.open ? tty->ldisc.open(tty) : 0;
    if (r < 0) {
        tty->ldisc = old;
        tty->termios->c_line = (unsigned char)old.num;
        if (tty->ldisc.open && tty->ldisc.open(tty) < 0) {
            tty->ldisc = ldisc_table[N_TTY];
            tty->termios->c_line = N_TTY;
            int e = tty->ldisc.open ? tty->ldisc.open(tty) : 0;
            if (e < 0) {
                char name[64];
                panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_line_name(tty, name), e);
            }
        }
    }
    // Skipped when the fallback ended with the old discipline again.
    if (tty->ldisc.num != old.num && tty->driver.set_ldisc)
        tty->driver.set_ldisc(tty);
    return r;
}

int tty_hung_up_p(filp* file)
{
    return file->f_op == &hungup_file_ops;
}

// Cuts off the users of a line without closing their files: files change operations, sleepers
// wake, the discipline returns to N_TTY and the session loses its terminal. The record stays until
// the files are released.
void do_tty_hangup(void* data)
{
    auto* tty = (tty_struct*)data;
    if (!tty)
        return;
    tty_verify_count(tty, "do_tty_hangup");
    filp* cons = nullptr;
    int closecount = 0;
    for (list_head* p = tty->tty_files.next; p != &tty->tty_files; p = p->next) {
        filp* f = list_entry(p, filp, f_list);
        if (!f->f_dentry)
            continue;
        // Files opened through a console device stay usable after a hang-up. One of them is
        // remembered for the driver calls at the end.
        if (is_console_device(file_device(f))) {
            cons = f;
            continue;
        }
        if (f->f_op != &tty_file_ops)
            continue;
        // Counts the files switched over now; files hung up earlier were skipped.
        closecount++;
        if (tty->fasync)
            (void)fasync_helper(-1, f, 0, &tty->fasync);
        f->f_op = &hungup_file_ops;
    }
    {
        unsigned long flags = local_irq_save();
        if (tty->ldisc.flush_buffer)
            tty->ldisc.flush_buffer(tty);
        if (tty->driver.flush_buffer)
            tty->driver.flush_buffer(tty);
        if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
            tty->ldisc.write_wakeup(tty);
        local_irq_restore(flags);
    }
    // The operations were switched first, so woken readers and writers can tell through
    // tty_hung_up_p that the line is gone.
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
    if (tty->driver.flags & TTY_DRIVER_RESET_TERMIOS)
        *tty->termios = tty->driver.init_termios;
    if (tty->ldisc.num != N_TTY) {
        if (tty->ldisc.close)
            tty->ldisc.close(tty);
        tty->ldisc = ldisc_table[N_TTY];
        tty->termios->c_line = N_TTY;
        if (tty->ldisc.open) {
            int e = tty->ldisc.open(tty);
            if (e < 0)
                printk("do_tty_hangup: N_TTY open: error %d\n", -e);
        }
    }
    task_struct* p;
    for_each_task(p) {
        // Has to run before session and pgrp are reset below. SIGCONT follows SIGHUP so that a
        // stopped leader runs and handles it. The remembered group lets tty_detach_session signal
        // it later, when the terminal is no longer there to ask.
        if (tty->session > 0 && p->session == tty->session && p->leader) {
            send_sig(SIGHUP, p, 1);
            send_sig(SIGCONT, p, 1);
            if (tty->pgrp > 0)
                p->old_tty_pgrp = tty->pgrp;
        }
        if (p->tty == tty)
            p->tty = nullptr;
    }
    tty->flags = 0;
    tty->session = 0;
    tty->pgrp = -1;
    tty->ctrl_status = 0;
    // A console file keeps the line in use, so the driver sees one close for each file cut off
    // instead of a full hang-up.
    if (cons) {
        if (tty->driver.close)
            for (int i = 0; i < closecount; i++)
                tty->driver.close(tty, cons);
    } else if (tty->driver.hangup) {
        tty->driver.hangup(tty);
    }
}

void tty_hangup(tty_struct* tty)
{
    // Queued because the work can sleep, which a driver's interrupt handler must not do.
    // tty_hangup_now does it at once for callers that may sleep.
    queue_task(&tty->tq_hangup, &tq_scheduler);
}

void tty_hangup_now(tty_struct* tty)
{
    do_tty_hangup(tty);
}

// Takes the terminal away from the caller's whole session. If an earlier hang-up already took it,
// the foreground group remembered then gets the signals instead.
void tty_detach_session(int on_exit)
{
    tty_struct* tty = current->tty;
    if (tty) {
        // Read first, since the hang-up below resets the terminal's group to -1.
        int pgrp = tty->pgrp;
        if (on_exit && tty->driver.type != TTY_DRIVER_TYPE_PTY)
            tty_hangup_now(tty);
        if (pgrp > 0) {
            kill_pg(pgrp, SIGHUP, on_exit);
            if (!on_exit)
                kill_pg(pgrp, SIGCONT, on_exit);
        }
        // The hang-up may just have stored the group here; clearing it keeps the group from being
        // signalled again later.
        current->old_tty_pgrp = 0;
        tty->session = 0;
        tty->pgrp = -1;
        task_struct* p;
        for_each_task(p)
            if (p->session == current->session)
                p->tty = nullptr;
    } else if (current->old_tty_pgrp) {
        kill_pg(current->old_tty_pgrp, SIGHUP, on_exit);
        kill_pg(current->old_tty_pgrp, SIGCONT, on_exit);
    }
}

void disassociate_ctty(int on_exit)
{
    tty_detach_session(on_exit);
}

void do_SAK(tty_struct* tty)
{
    if (!tty)
        return;
    // Kills each task that has the terminal as controlling terminal, belongs to its session or
    // holds an open file on it. Hung-up files don't count, as their operations differ.
    int session = tty->session;
    if (tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    if (tty->driver.flush_buffer)
        tty->driver.flush_buffer(tty);
    task_struct* p;
    for_each_task(p) {
        bool kill = p->tty == tty || (session > 0 && p->session == session);
        if (!kill && p->files) {
            for (int i = 0; i < p->files->max_fds && !kill; i++) {
                filp* f = p->files->fd[i];
                kill = f && f->f_op == &tty_file_ops && f->private_data == tty;
            }
        }
        if (kill)
            send_sig(SIGKILL, p, 1);
    }
}

// Decides whether the caller may change the terminal. 0 means go ahead, which includes callers for
// whom this isn't the controlling terminal, the foreground group, and those ignoring SIGTTOU.
int tty_check_change(tty_struct* tty)
{
    if (current->tty != tty)
        return 0;
    if (tty->pgrp <= 0) {
        printk("tty_check_change: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->pgrp == tty->pgrp)
        return 0;
    if (n_tty_signal_ignored(SIGTTOU))
        return 0;
    // An orphaned group has no parent in the session to continue it, so it gets an error instead
    // of being stopped.
    if (pgrp_is_orphaned(current->pgrp))
        return -EIO;
    kill_pg(current->pgrp, SIGTTOU, 1);
    // The request is started again once the stopped group is continued.
    return -ERESTARTSYS;
}

void tty_flip_buffer_push(tty_struct* tty)
{
    // A low-latency line delivers at once in the caller's context; others wait for the timer
    // queue, which gathers more characters per delivery.
    if (tty->low_latency)
        flip_buffer_deliver(tty);
    else
        queue_task(&tty->flip.tqueue, &tq_timer);
}

void tty_stop_output(tty_struct* tty)
{
    if (tty->stopped)
        return;
    tty->stopped = 1;
    // In packet mode the reader at the other end is told of the stop. The stop and start bits
    // exclude each other, so it sees the latest state.
    if (tty->link && tty->link->packet) {
        tty->ctrl_status &= ~TIOCPKT_START;
        tty->ctrl_status |= TIOCPKT_STOP;
        wake_up_interruptible(&tty->link->read_wait);
    }
    if (tty->driver.stop)
        tty->driver.stop(tty);
}

void tty_start_output(tty_struct* tty)
{
    // flow_stopped is a separate hold on the output, and while it is set the line stays stopped.
    if (!tty->stopped || tty->flow_stopped)
        return;
    tty->stopped = 0;
    if (tty->link && tty->link->packet) {
        tty->ctrl_status &= ~TIOCPKT_STOP;
        tty->ctrl_status |= TIOCPKT_START;
        wake_up_interruptible(&tty->link->read_wait);
    }
    if (tty->driver.start)
        tty->driver.start(tty);
    if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
        tty->ldisc.write_wakeup(tty);
    // Writers may have gone to sleep while the output stood still.
    wake_up_interruptible(&tty->write_wait);
}

int tty_get_baud_rate(tty_struct* tty)
{
    unsigned int code = tty->termios->c_cflag & CBAUD;
    int i = (int)(code & 0xF);
    // The extended flag shifts the index by 15: code 1 becomes 16, or 57600, and code 15 becomes
    // 30, the last entry. Code 0 with the flag is no speed, so the flag is removed from the
    // settings and index 0 remains.
    if (code & CBAUDEX) {
        if ((code & 0xF) == 0 || (int)(code & 0xF) + 15 >= n_baud_table)
            tty->termios->c_cflag &= ~CBAUDEX;
        else
            i = (int)(code & 0xF) + 15;
    }
    // Index 15 is 38400, which an alternative speed set for the line replaces.
    if (i == 15 && tty->alt_speed) {
        if (!tty->warned) {
            tty->warned = 1;
            printk("Use of setserial/setrocket to set SPD_* flags is deprecated\n");
        }
        return tty->alt_speed;
    }
    return baud_table[i];
}

// Device nodes are made by hand on this system.
void tty_register_devfs(tty_driver*, unsigned int, unsigned int) {}
void tty_unregister_devfs(tty_driver*, unsigned int) {}

void tty_init(void)
{
    tty_driver& t = dev_tty_driver;
    memset(&t, 0, sizeof t);
    t.magic = TTY_DRIVER_MAGIC;
    t.driver_name = "/dev/tty";
    t.name = "tty";
    t.major = TTYAUX_MAJOR;
    t.minor_start = 0;
    t.num = 1;
    t.type = TTY_DRIVER_TYPE_SYSTEM;
    t.subtype = SYSTEM_TYPE_TTY;
    // Copied here, so tty_early_init must have filled in the defaults before.
    t.init_termios = tty_std_termios;
    t.refcount = &dev_tty_refcount;
    if (tty_register_driver(&t))
        panic("Couldn't register /dev/tty driver\n");
    // The copy brings along the list links of the first driver; tty_register_driver sets them
    // anew.
    dev_console_driver = t;
    tty_driver& c = dev_console_driver;
    c.driver_name = "/dev/console";
    c.name = "console";
    c.minor_start = 1;
    c.subtype = SYSTEM_TYPE_SYSCONS;
    c.refcount = &dev_console_refcount;
    if (tty_register_driver(&c))
        panic("Couldn't register /dev/console driver\n");
    vc_register_device_names();
    dev_vc0_driver = t;
    tty_driver& v = dev_vc0_driver;
    v.driver_name = "/dev/vc/0";
    v.name = "vc/0";
    v.major = VC_MAJOR;
    v.minor_start = 0;
    v.subtype = SYSTEM_TYPE_CONSOLE;
    v.refcount = &dev_vc0_refcount;
    if (tty_register_driver(&v))
        panic("Couldn't register /dev/tty0 driver\n");
    kbd_start();
    pty_init();
    (void)screen_dev_init();
}

// Line disciplines and the default settings; runs before any allocator.
__init void tty_early_init(void)
{
    // A zeroed entry lacks the defined flag, so tty_change_ldisc refuses it until it is
    // registered.
    memset(ldisc_table, 0, sizeof ldisc_table);
    (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
    memset(&tty_std_termios, 0, sizeof tty_std_termios);
    // Enter arrives as a carriage return and is read as a newline; on output a newline is sent as
    // carriage return and newline.
    tty_std_termios.c_iflag = ICRNL | IXON;
    tty_std_termios.c_oflag = OPOST | ONLCR;
    tty_std_termios.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    tty_std_termios.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    static const unsigned char cc[18] = {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0};
    memcpy(tty_std_termios.c_cc, cc, sizeof cc);
    vc_boot_init();
}

void console_wait_key(void)
{
    // Returns at once if the first console in the list has no way to wait for a key.
    if (console_list && console_list->wait_key)
        (void)console_list->wait_key(console_list);
}

} // extern "C"
