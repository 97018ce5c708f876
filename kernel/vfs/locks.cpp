// File locks: POSIX byte ranges and whole-file flock locks on one list per
// inode, blocked requests linked behind the lock that blocks them, and the
// deadlock search over the chain of waiting owners.
//
// Everything runs in process context on one processor without kernel
// preemption: a walk is only interrupted where it sleeps, and every such
// place restarts from the head of the inode's list.
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/mm_areas.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

extern "C" {
file_lock* file_lock_table;
}

namespace {

// ---- records ----

void locks_init_lock(file_lock* fl)
{
    memset(fl, 0, sizeof *fl);
    init_waitqueue_head(&fl->fl_wait);
}

file_lock* locks_alloc_lock()
{
    file_lock* fl = static_cast<file_lock*>(kmalloc(sizeof(file_lock), ALLOC_KERNEL));
    if (fl)
        locks_init_lock(fl);
    return fl;
}

void locks_free_lock(file_lock* fl)
{
    if (wait_queue_active(&fl->fl_wait))
        panic("Attempting to free lock with active wait queue");
    if (fl->fl_nextblock || fl->fl_prevblock)
        panic("Attempting to free lock with active block list");
    kfree(fl);
}

// A fresh copy without list links and with its own wait queue.
void locks_copy_lock(file_lock* nw, const file_lock* old)
{
    locks_init_lock(nw);
    nw->fl_owner = old->fl_owner;
    nw->fl_pid = old->fl_pid;
    nw->fl_file = old->fl_file;
    nw->fl_flags = old->fl_flags;
    nw->fl_type = old->fl_type;
    nw->fl_start = old->fl_start;
    nw->fl_end = old->fl_end;
    nw->fl_notify = old->fl_notify;
    nw->fl_lmdata = old->fl_lmdata;
}

inode* file_inode(filp* f)
{
    return f->f_dentry->d_inode;
}

// ---- conflicts ----

bool locks_overlap(const file_lock* a, const file_lock* b)
{
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool locks_conflict(const file_lock* caller, const file_lock* held)
{
    if (!locks_overlap(caller, held))
        return false;
    switch (caller->fl_type) {
    case F_RDLCK:
        return held->fl_type == F_WRLCK;
    case F_WRLCK:
        return true;
    default:
        printk("locks_conflict(): impossible lock type - %d\n", caller->fl_type);
        return false;
    }
}

bool posix_same_owner(const file_lock* a, const file_lock* b)
{
    return a->fl_owner == b->fl_owner && a->fl_pid == b->fl_pid;
}

bool posix_locks_conflict(const file_lock* caller, const file_lock* held)
{
    if (!(held->fl_flags & FL_POSIX) || posix_same_owner(caller, held))
        return false;
    return locks_conflict(caller, held);
}

bool flock_locks_conflict(const file_lock* caller, const file_lock* held)
{
    if (!(held->fl_flags & FL_FLOCK) || held->fl_file == caller->fl_file)
        return false;
    return locks_conflict(caller, held);
}

// ---- block lists ----
//
// A blocker and its waiters form one circle through fl_nextblock and
// fl_prevblock, the blocker first; a lock in no circle has null links.

bool has_waiters(const file_lock* blocker)
{
    return blocker->fl_nextblock && blocker->fl_nextblock != blocker;
}

void locks_unlink_block(file_lock* waiter)
{
    file_lock* next = waiter->fl_nextblock;
    file_lock* prev = waiter->fl_prevblock;
    if (!next)
        return;
    next->fl_prevblock = prev;
    prev->fl_nextblock = next;
    waiter->fl_nextblock = waiter->fl_prevblock = nullptr;
    // The last one left in a circle is the blocker, now without waiters.
    if (next->fl_nextblock == next)
        next->fl_nextblock = next->fl_prevblock = nullptr;
}

void locks_insert_block(file_lock* blocker, file_lock* waiter)
{
    if (waiter->fl_prevblock) {
        printk("<3>locks_insert_block: remove duplicated lock (pid=%d %ld-%ld type=%d)\n", waiter->fl_pid,
               waiter->fl_start, waiter->fl_end, waiter->fl_type);
        locks_unlink_block(waiter);
    }
    if (!blocker->fl_nextblock)
        blocker->fl_nextblock = blocker->fl_prevblock = blocker;
    file_lock* tail = blocker->fl_prevblock;
    tail->fl_nextblock = waiter;
    waiter->fl_prevblock = tail;
    waiter->fl_nextblock = blocker;
    blocker->fl_prevblock = waiter;
}

// Wakes every waiter of blocker and unlinks it. With wait set the caller
// first yields once per waiter, so that the woken task can leave (and try
// again) before the caller goes on; a waiter that cannot run then (a
// stopped task) is unlinked here rather than waited for forever.
void locks_wake_up_blocks(file_lock* blocker, bool wait)
{
    while (has_waiters(blocker)) {
        file_lock* waiter = blocker->fl_nextblock;
        if (waiter->fl_notify)
            waiter->fl_notify(waiter);
        wake_up(&waiter->fl_wait);
        if (wait) {
            current->policy |= SCHED_YIELD;
            schedule();
            if (blocker->fl_nextblock != waiter)
                continue; // it left by itself
        }
        locks_unlink_block(waiter);
    }
}

// Sleeps behind blocker until woken or signalled; the caller looks again.
void locks_wait_behind(file_lock* blocker, file_lock* waiter)
{
    locks_insert_block(blocker, waiter);
    interruptible_sleep_on(&waiter->fl_wait);
    locks_unlink_block(waiter);
}

// ---- the global list and the inode lists ----

void locks_insert_lock(file_lock** pos, file_lock* fl)
{
    fl->fl_nextlink = file_lock_table;
    fl->fl_prevlink = nullptr;
    if (file_lock_table)
        file_lock_table->fl_prevlink = fl;
    file_lock_table = fl;
    fl->fl_next = *pos;
    *pos = fl;
}

void locks_delete_lock(file_lock** pos, bool wait)
{
    file_lock* fl = *pos;
    *pos = fl->fl_next;
    fl->fl_next = nullptr;
    if (fl->fl_nextlink)
        fl->fl_nextlink->fl_prevlink = fl->fl_prevlink;
    if (fl->fl_prevlink)
        fl->fl_prevlink->fl_nextlink = fl->fl_nextlink;
    else
        file_lock_table = fl->fl_nextlink;
    fl->fl_nextlink = fl->fl_prevlink = nullptr;
    locks_wake_up_blocks(fl, wait);
    locks_free_lock(fl);
}

// ---- deadlock ----
//
// Owner B waits on a lock only through one request at a time, so "B waits
// for the owner of L" is a chain. Every blocking path runs this search
// first, so a cycle that leaves out the caller should not form; the walk is
// still bounded by the number of locks so that it ends on any graph.
bool posix_locks_deadlock(const file_lock* caller, const file_lock* blocker)
{
    files_struct* owner = blocker->fl_owner;
    int pid = blocker->fl_pid;
    if (owner == caller->fl_owner && pid == caller->fl_pid)
        return true;
    int steps = 0;
    for (const file_lock* fl = file_lock_table; fl; fl = fl->fl_nextlink)
        steps++;
next_owner:
    if (steps-- < 0)
        return false;
    for (const file_lock* fl = file_lock_table; fl; fl = fl->fl_nextlink) {
        if (!fl->fl_owner || !has_waiters(fl))
            continue;
        for (const file_lock* w = fl->fl_nextblock; w != fl; w = w->fl_nextblock) {
            if (w->fl_owner != owner || w->fl_pid != pid)
                continue;
            if (fl->fl_owner == caller->fl_owner && fl->fl_pid == caller->fl_pid)
                return true;
            owner = fl->fl_owner;
            pid = fl->fl_pid;
            goto next_owner;
        }
    }
    return false;
}

// ---- making requests ----

// The user record as a request; false when it is invalid.
bool posix_make_lock(filp* file, file_lock* fl, const user_flock* l)
{
    locks_init_lock(fl);
    fl->fl_flags = FL_POSIX;
    if (l->l_type < F_RDLCK || l->l_type > F_UNLCK)
        return false;
    fl->fl_type = static_cast<unsigned char>(l->l_type);
    unsigned long base;
    switch (l->l_whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = static_cast<unsigned long>(file->f_pos);
        break;
    case 2:
        base = static_cast<unsigned long>(file_inode(file)->i_size);
        break;
    default:
        return false;
    }
    // The sum wraps in 32 bits, so a start past the range turns negative.
    long start = static_cast<long>(base + static_cast<unsigned long>(l->l_start));
    if (start < 0 || l->l_len < 0)
        return false;
    long long end = static_cast<long long>(start) + l->l_len - 1;
    fl->fl_start = start;
    fl->fl_end = (l->l_len == 0 || end > OFFSET_MAX) ? OFFSET_MAX : static_cast<long>(end);
    fl->fl_file = file;
    fl->fl_owner = current->files;
    fl->fl_pid = current->pid;
    return true;
}

bool flock_make_lock(filp* file, file_lock* fl, unsigned int cmd)
{
    if (!file->f_dentry)
        return false;
    locks_init_lock(fl);
    switch (cmd & ~LOCK_NB) {
    case LOCK_SH:
        fl->fl_type = F_RDLCK;
        break;
    case LOCK_EX:
        fl->fl_type = F_WRLCK;
        break;
    case LOCK_UN:
        fl->fl_type = F_UNLCK;
        break;
    default:
        return false;
    }
    fl->fl_flags = FL_FLOCK;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_file = file;
    fl->fl_owner = nullptr;
    return true;
}

int flock_lock_file(filp* file, file_lock* caller, bool wait)
{
    inode* ino = file_inode(file);
    bool unlock = caller->fl_type == F_UNLCK;
    file_lock* new_fl = nullptr;
    if (!unlock) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOLCK;
        locks_copy_lock(new_fl, caller);
    }

    int error = 0;
    for (;;) {
        file_lock** before = &ino->i_flock;
        file_lock* fl;
        while ((fl = *before) && (fl->fl_flags & FL_FLOCK) && fl->fl_file != file)
            before = &fl->fl_next;
        if (!fl || !(fl->fl_flags & FL_FLOCK))
            break;
        if (fl->fl_type == caller->fl_type)
            goto out;
        // A conversion: the old lock goes (its waiters woken) first.
        locks_delete_lock(before, wait && !unlock);
        if (unlock)
            break;
    }
    if (unlock)
        goto out;

    for (;;) {
        error = -ERESTARTSYS;
        if (signal_pending(current))
            goto out;
        file_lock* fl;
        for (fl = ino->i_flock; fl && (fl->fl_flags & FL_FLOCK); fl = fl->fl_next)
            if (flock_locks_conflict(new_fl, fl))
                break;
        if (!fl || !(fl->fl_flags & FL_FLOCK)) {
            locks_insert_lock(&ino->i_flock, new_fl);
            new_fl = nullptr;
            error = 0;
            goto out;
        }
        error = -EAGAIN;
        if (!wait)
            goto out;
        locks_wait_behind(fl, new_fl);
    }
out:
    if (new_fl)
        locks_free_lock(new_fl);
    return error;
}

// A file under mandatory locking may not be locked while some process maps
// it shared.
bool mapped_shared(inode* ino)
{
    for (vm_area_struct* vma = ino->i_mapping->i_mmap; vma; vma = vma->vm_next_share)
        if (vma->vm_flags & VM_MAYSHARE)
            return true;
    return false;
}

// The descriptor's file for one call, dropped on every exit.
struct file_ref {
    filp* f;
    explicit file_ref(unsigned int fd) : f(fget(fd)) {}
    ~file_ref()
    {
        if (f)
            fput(f);
    }
    file_ref(const file_ref&) = delete;
    file_ref& operator=(const file_ref&) = delete;
};

bool has_inode(const filp* f)
{
    return f->f_dentry && f->f_dentry->d_inode;
}

// Deletes the locks of file's inode that match, waking their waiters. A
// file system with its own lock operation hears of each as an unlock, and
// since that may sleep the walk starts again from the head.
template <typename Match>
void locks_remove_matching(filp* file, Match match)
{
    if (!has_inode(file))
        return;
    inode* ino = file_inode(file);
    bool has_lock_op = file->f_op && file->f_op->lock;
    file_lock** before = &ino->i_flock;
    file_lock* fl;
    while ((fl = *before)) {
        if (!match(fl)) {
            before = &fl->fl_next;
            continue;
        }
        if (!has_lock_op) {
            locks_delete_lock(before, false);
            continue;
        }
        file_lock unlock;
        locks_copy_lock(&unlock, fl);
        unlock.fl_type = F_UNLCK;
        locks_delete_lock(before, false);
        file->f_op->lock(file, F_SETLK, &unlock);
        before = &ino->i_flock;
    }
}

} // namespace

extern "C" {

file_lock* posix_test_lock(filp* file, file_lock* request)
{
    for (file_lock* fl = file_inode(file)->i_flock; fl; fl = fl->fl_next)
        if ((fl->fl_flags & FL_POSIX) && posix_locks_conflict(request, fl))
            return fl;
    return nullptr;
}

void posix_block_lock(file_lock* blocker, file_lock* waiter)
{
    locks_insert_block(blocker, waiter);
}

void posix_unblock_lock(file_lock* waiter)
{
    locks_unlink_block(waiter);
}

int posix_lock_file(filp* file, file_lock* caller, unsigned int wait)
{
    inode* ino = file_inode(file);
    file_lock* new_fl = locks_alloc_lock();
    file_lock* new_fl2 = locks_alloc_lock();
    file_lock* left = nullptr;
    file_lock* right = nullptr;
    file_lock** before;
    file_lock* fl;
    bool added = false;
    int error = -ENOLCK;
    if (!new_fl || !new_fl2)
        goto out;

    if (caller->fl_type != F_UNLCK) {
    repeat:
        for (fl = ino->i_flock; fl; fl = fl->fl_next) {
            if (!posix_locks_conflict(caller, fl))
                continue;
            error = -EAGAIN;
            if (!wait)
                goto out;
            error = -EDEADLK;
            if (posix_locks_deadlock(caller, fl))
                goto out;
            error = -ERESTARTSYS;
            if (signal_pending(current))
                goto out;
            locks_wait_behind(fl, caller);
            goto repeat;
        }
    }

    // Skip to the caller's own locks; they are sorted by start.
    before = &ino->i_flock;
    while ((fl = *before) && (!(fl->fl_flags & FL_POSIX) || !posix_same_owner(caller, fl)))
        before = &fl->fl_next;

    while ((fl = *before) && (fl->fl_flags & FL_POSIX) && posix_same_owner(caller, fl)) {
        if (caller->fl_type == fl->fl_type) {
            // Same type: overlapping or touching ranges become one.
            if (fl->fl_end < caller->fl_start - 1)
                goto next_lock;
            if (fl->fl_start - 1 > caller->fl_end)
                break;
            if (fl->fl_start > caller->fl_start)
                fl->fl_start = caller->fl_start;
            else
                caller->fl_start = fl->fl_start;
            if (fl->fl_end < caller->fl_end)
                fl->fl_end = caller->fl_end;
            else
                caller->fl_end = fl->fl_end;
            if (added) {
                locks_delete_lock(before, false);
                continue;
            }
            caller = fl;
            added = true;
        } else {
            if (fl->fl_end < caller->fl_start)
                goto next_lock;
            if (fl->fl_start > caller->fl_end)
                break;
            if (caller->fl_type == F_UNLCK)
                added = true;
            if (fl->fl_start < caller->fl_start)
                left = fl;
            if (fl->fl_end > caller->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= caller->fl_start) {
                // Inside the request: replaced by it.
                if (added) {
                    locks_delete_lock(before, false);
                    continue;
                }
                locks_wake_up_blocks(fl, false);
                fl->fl_start = caller->fl_start;
                fl->fl_end = caller->fl_end;
                fl->fl_type = caller->fl_type;
                fl->fl_lmdata = caller->fl_lmdata;
                caller = fl;
                added = true;
            }
        }
    next_lock:
        before = &fl->fl_next;
    }

    error = 0;
    if (!added) {
        if (caller->fl_type == F_UNLCK)
            goto out;
        locks_copy_lock(new_fl, caller);
        locks_insert_lock(before, new_fl);
        new_fl = nullptr;
    }
    if (right) {
        if (left == right) {
            // The request splits one lock: the spare becomes its left part.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock(before, left);
        }
        right->fl_start = caller->fl_end + 1;
        locks_wake_up_blocks(right, false);
    }
    if (left) {
        left->fl_end = caller->fl_start - 1;
        locks_wake_up_blocks(left, false);
    }
out:
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    return error;
}

int fcntl_getlk(unsigned int fd, user_flock* l)
{
    user_flock flock;
    if (copy_from_user(&flock, l, sizeof flock))
        return -EFAULT;
    if (flock.l_type != F_RDLCK && flock.l_type != F_WRLCK)
        return -EINVAL;
    file_ref f(fd);
    if (!f.f)
        return -EBADF;
    file_lock request;
    if (!has_inode(f.f) || !posix_make_lock(f.f, &request, &flock))
        return -EINVAL;

    file_lock* fl;
    if (f.f->f_op && f.f->f_op->lock) {
        int r = f.f->f_op->lock(f.f, F_GETLK, &request);
        if (r < 0)
            return r;
        if (r == 1)
            fl = posix_test_lock(f.f, &request);
        else
            fl = request.fl_type == F_UNLCK ? nullptr : &request;
    } else {
        fl = posix_test_lock(f.f, &request);
    }

    flock.l_type = F_UNLCK;
    if (fl) {
        flock.l_type = fl->fl_type;
        flock.l_whence = 0;
        flock.l_start = fl->fl_start;
        flock.l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
        flock.l_pid = fl->fl_pid;
    }
    if (copy_to_user(l, &flock, sizeof flock))
        return -EFAULT;
    return 0;
}

int fcntl_setlk(unsigned int fd, unsigned int cmd, user_flock* l)
{
    user_flock flock;
    if (copy_from_user(&flock, l, sizeof flock))
        return -EFAULT;
    file_ref f(fd);
    if (!f.f)
        return -EBADF;
    if (!has_inode(f.f))
        return -EINVAL;
    inode* ino = file_inode(f.f);
    if (mandatory_locking(ino) && mapped_shared(ino))
        return -EAGAIN;
    file_lock request;
    if (!posix_make_lock(f.f, &request, &flock))
        return -EINVAL;
    switch (flock.l_type) {
    case F_RDLCK:
        if (!(f.f->f_mode & FMODE_READ))
            return -EBADF;
        break;
    case F_WRLCK:
        if (!(f.f->f_mode & FMODE_WRITE))
            return -EBADF;
        break;
    case F_UNLCK:
        break;
    default:
        return -EINVAL;
    }
    if (f.f->f_op && f.f->f_op->lock) {
        int r = f.f->f_op->lock(f.f, cmd, &request);
        if (r < 0)
            return r;
    }
    return posix_lock_file(f.f, &request, cmd == F_SETLKW);
}

long sys_flock(long fd, long operation)
{
    file_ref f(static_cast<unsigned int>(fd));
    if (!f.f)
        return -EBADF;
    file_lock request;
    if (!has_inode(f.f) || !flock_make_lock(f.f, &request, operation))
        return -EINVAL;
    if (request.fl_type != F_UNLCK && !(f.f->f_mode & (FMODE_READ | FMODE_WRITE)))
        return -EBADF;
    return flock_lock_file(f.f, &request, !(operation & (LOCK_NB | LOCK_UN)));
}

int locks_mandatory_locked(inode* ino)
{
    files_struct* owner = current->files;
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next)
        if ((fl->fl_flags & FL_POSIX) && fl->fl_owner != owner)
            return -EAGAIN;
    return 0;
}

int locks_mandatory_area(int kind, inode* ino, filp* file, loff_t offset, size_t count)
{
    file_lock tfl;
    locks_init_lock(&tfl);
    tfl.fl_owner = current->files;
    tfl.fl_pid = current->pid;
    tfl.fl_flags = FL_POSIX | FL_ACCESS;
    tfl.fl_type = kind == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
    // Offsets past the 32-bit lock range meet only locks that reach its end.
    loff_t end = offset + static_cast<loff_t>(count) - 1;
    tfl.fl_start = offset > OFFSET_MAX ? OFFSET_MAX : static_cast<long>(offset);
    tfl.fl_end = end > OFFSET_MAX ? OFFSET_MAX : static_cast<long>(end);
    if (count == 0)
        return 0;

repeat:
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (!(fl->fl_flags & FL_POSIX) || !posix_locks_conflict(&tfl, fl))
            continue;
        if (file && (file->f_flags & O_NONBLOCK))
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (posix_locks_deadlock(&tfl, fl))
            return -EDEADLK;
        locks_wait_behind(fl, &tfl);
        // The set-group-id bit may have gone while we slept.
        if (!mandatory_locking(ino))
            return 0;
        goto repeat;
    }
    return 0;
}

void locks_remove_posix(filp* file, files_struct* owner)
{
    locks_remove_matching(file, [owner](const file_lock* fl) { return (fl->fl_flags & FL_POSIX) && fl->fl_owner == owner; });
}

void locks_remove_flock(filp* file)
{
    locks_remove_matching(file, [file](const file_lock* fl) { return (fl->fl_flags & FL_FLOCK) && fl->fl_file == file; });
}

} // extern "C"

// ---- the /proc "locks" text ----

namespace {

struct text_window {
    char* buffer;
    off_t offset; // bytes of the text still to skip
    int length;   // room left in the buffer
    int copied;

    // Copies the part of line that falls inside the window; false when full.
    bool put(const char* line, int n)
    {
        int skip = offset < n ? static_cast<int>(offset) : n;
        offset -= skip;
        int take = n - skip;
        if (take > length)
            take = length;
        memcpy(buffer + copied, line + skip, take);
        copied += take;
        length -= take;
        return length > 0;
    }
};

int lock_get_status(char* p, const file_lock* fl, int id, const char* pfx)
{
    char* start = p;
    p += sprintf(p, "%d:%s ", id, pfx);
    inode* ino = fl->fl_file ? fl->fl_file->f_dentry->d_inode : nullptr;
    if (fl->fl_flags & FL_POSIX) {
        p += sprintf(p, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
                     ino && mandatory_locking(ino) ? "MANDATORY" : "ADVISORY ");
    } else {
        p += sprintf(p, "FLOCK  ADVISORY  ");
    }
    p += sprintf(p, "%s ", fl->fl_type == F_RDLCK ? "READ " : "WRITE");
    unsigned int dev = ino ? ino->i_dev : 0;
    p += sprintf(p, "%d %02x:%02x:%ld %ld %ld ", fl->fl_pid, (dev >> 8) & 0xff, dev & 0xff,
                 ino ? static_cast<long>(ino->i_ino) : 0L, fl->fl_start, fl->fl_end);
    p += sprintf(p, "%08lx %08lx %08lx %08lx %08lx\n", reinterpret_cast<unsigned long>(fl),
                 reinterpret_cast<unsigned long>(fl->fl_prevlink), reinterpret_cast<unsigned long>(fl->fl_nextlink),
                 reinterpret_cast<unsigned long>(fl->fl_next), reinterpret_cast<unsigned long>(fl->fl_nextblock));
    return p - start;
}

} // namespace

extern "C" int get_locks_status(char* buffer, char** start, off_t offset, int length)
{
    text_window w{buffer, offset, length, 0};
    char line[160];
    int id = 1;
    for (const file_lock* fl = file_lock_table; fl && w.length > 0; fl = fl->fl_nextlink, id++) {
        if (!w.put(line, lock_get_status(line, fl, id, "")))
            break;
        if (!has_waiters(fl))
            continue;
        bool full = false;
        for (const file_lock* b = fl->fl_nextblock; b != fl; b = b->fl_nextblock)
            if ((full = !w.put(line, lock_get_status(line, b, id, " ->"))))
                break;
        if (full)
            break;
    }
    if (w.copied)
        *start = buffer;
    return w.copied;
}
