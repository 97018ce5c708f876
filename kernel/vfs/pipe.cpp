// Pipes and FIFOs. Every state change happens under the inode semaphore,
// which is let go only while sleeping in pipe_wait; readers, writers and
// pollers share the pipe's one wait queue.
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/devices.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/pipe.h>
#include <tamro/poll.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

inline inode* pipe_inode(filp* file)
{
    return file->f_dentry->d_inode;
}

inline unsigned int pipe_len(const inode* ino)
{
    return (unsigned int)ino->i_size;
}

inline unsigned int pipe_free(const inode* ino)
{
    return PIPE_BUF - pipe_len(ino);
}

inline size_t min3(size_t a, size_t b, size_t c)
{
    size_t m = a < b ? a : b;
    return m < c ? m : c;
}

// Sleeps until the queue is woken, with the semaphore let go meanwhile.
// The state is set before queueing, so a wake-up between the up and the
// schedule is not lost.
void pipe_wait(inode* ino)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    current->state = TASK_INTERRUPTIBLE;
    add_wait_queue(&ino->i_pipe->wait, &wait);
    up(&ino->i_sem);
    schedule();
    remove_wait_queue(&ino->i_pipe->wait, &wait);
    current->state = TASK_RUNNING;
    down(&ino->i_sem);
}

inline void pipe_wake(inode* ino)
{
    __wake_up(&ino->i_pipe->wait, WAKE_INTERRUPTIBLE_ONE);
}

// Wakes the other side but keeps the processor, so the caller can go on
// filling or draining the page before it sleeps.
inline void pipe_wake_sync(inode* ino)
{
    __wake_up_no_preempt(&ino->i_pipe->wait, WAKE_INTERRUPTIBLE_ONE);
}

// 0 once the other side's open counter moved, -ERESTARTSYS on a signal.
int wait_for_partner(inode* ino, unsigned int* counter)
{
    unsigned int seen = *counter;
    while (*counter == seen) {
        pipe_wait(ino);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    return 0;
}

void free_pipe_info(inode* ino)
{
    pipe_inode_info* info = ino->i_pipe;
    ino->i_pipe = nullptr;
    // Unread bytes go with the buffer; the size field counted them, and a
    // FIFO on a disk would keep that count as its size.
    if (ino->i_size) {
        ino->i_size = 0;
        if (ino->i_sb)
            mark_inode_dirty(ino);
    }
    free_page((unsigned long)info->base);
    kfree(info);
}

// A transfer's start: no seeking, something asked, the inode's semaphore
// held. Null with *res the result otherwise.
inode* pipe_start(filp* file, size_t count, loff_t* ppos, ssize_t* res)
{
    *res = ppos != &file->f_pos ? -ESPIPE : 0;
    if (*res || !count)
        return nullptr;
    inode* ino = pipe_inode(file);
    if (down_interruptible(&ino->i_sem)) {
        *res = -ERESTARTSYS;
        return nullptr;
    }
    return ino;
}

// Sleeps counted among one side's waiters; false when a signal came.
bool pipe_wait_counted(inode* ino, unsigned int* waiting)
{
    (*waiting)++;
    pipe_wait(ino);
    (*waiting)--;
    return !signal_pending(current);
}

ssize_t pipe_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    ssize_t res;
    inode* ino = pipe_start(file, count, ppos, &res);
    if (!ino)
        return res;
    pipe_inode_info* info = ino->i_pipe;
    bool nonblock = file->f_flags & O_NONBLOCK;
    ssize_t done = 0;
    long err = 0;
    for (;;) {
        while (!pipe_len(ino)) {
            if (!info->writers)
                goto out;
            if (nonblock) {
                err = -EAGAIN;
                goto out;
            }
            if (!pipe_wait_counted(ino, &info->waiting_readers)) {
                err = -ERESTARTSYS;
                goto out;
            }
        }
        // At most two chunks: up to the page end, then from its start.
        while (count && pipe_len(ino)) {
            size_t chunk = min3(PIPE_BUF - info->start, count, pipe_len(ino));
            if (copy_to_user(buf, info->base + info->start, chunk)) {
                err = -EFAULT;
                goto out;
            }
            info->start = (info->start + chunk) & (PIPE_BUF - 1);
            ino->i_size -= chunk;
            buf += chunk;
            count -= chunk;
            done += chunk;
        }
        if (!pipe_len(ino))
            info->start = 0;
        // Writers are waiting for room: let them refill, then read on.
        if (count && info->waiting_writers && !nonblock) {
            pipe_wake_sync(ino);
            continue;
        }
        break;
    }
out:
    if (done)
        pipe_wake(ino);
    up(&ino->i_sem);
    return done ? done : err;
}

ssize_t pipe_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    ssize_t res;
    inode* ino = pipe_start(file, count, ppos, &res);
    if (!ino)
        return res;
    pipe_inode_info* info = ino->i_pipe;
    bool nonblock = file->f_flags & O_NONBLOCK;
    ssize_t done = 0;
    long err = 0;
    if (!info->readers)
        goto broken;
    {
        // A write that fits the page goes in whole or not at all.
        size_t needed = count <= PIPE_BUF ? count : 1;
        if (nonblock) {
            if (pipe_free(ino) < needed) {
                err = -EAGAIN;
                goto out;
            }
        } else {
            while (pipe_free(ino) < needed) {
                if (!pipe_wait_counted(ino, &info->waiting_writers)) {
                    err = -ERESTARTSYS;
                    goto out;
                }
                if (!info->readers)
                    goto broken;
            }
        }
    }
    while (count) {
        size_t space = pipe_free(ino);
        if (!space) {
            if (nonblock)
                break;
            pipe_wake_sync(ino);
            do {
                if (!pipe_wait_counted(ino, &info->waiting_writers)) {
                    err = -ERESTARTSYS;
                    goto out;
                }
                if (!info->readers) {
                    if (!done)
                        goto broken;
                    goto out;
                }
            } while (!pipe_free(ino));
            continue;
        }
        unsigned int at = (info->start + pipe_len(ino)) & (PIPE_BUF - 1);
        size_t chunk = min3(PIPE_BUF - at, count, space);
        if (copy_from_user(info->base + at, buf, chunk)) {
            err = -EFAULT;
            goto out;
        }
        ino->i_size += chunk;
        buf += chunk;
        count -= chunk;
        done += chunk;
    }
out:
    if (done) {
        pipe_wake(ino);
        ino->i_mtime = ino->i_ctime = xtime.tv_sec;
        mark_inode_dirty(ino);
    }
    up(&ino->i_sem);
    return done ? done : err;
broken:
    up(&ino->i_sem);
    send_sig(SIGPIPE, current, 0);
    return -EPIPE;
}

ssize_t bad_pipe_r(filp*, char*, size_t, loff_t*)
{
    return -EBADF;
}

ssize_t bad_pipe_w(filp*, const char*, size_t, loff_t*)
{
    return -EBADF;
}

loff_t pipe_lseek(filp*, loff_t, int)
{
    return -ESPIPE;
}

// A partly filled pipe is readable only; POLLHUP waits for a writer that
// came and went since this file was opened.
unsigned int pipe_poll(filp* file, poll_table* table)
{
    inode* ino = pipe_inode(file);
    pipe_inode_info* info = ino->i_pipe;
    poll_wait(file, &info->wait, table);
    unsigned int mask = pipe_len(ino) ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
    if (!info->writers && file->f_version != info->w_counter)
        mask |= POLLHUP;
    if (!info->readers)
        mask |= POLLERR;
    return mask;
}

int pipe_ioctl(inode* ino, filp*, unsigned int cmd, unsigned long arg)
{
    if (cmd != FIONREAD)
        return -EINVAL;
    return put_user((int)pipe_len(ino), (int*)arg);
}

int pipe_release(inode* ino, unsigned int readers, unsigned int writers)
{
    down(&ino->i_sem);
    pipe_inode_info* info = ino->i_pipe;
    info->readers -= readers;
    info->writers -= writers;
    if (!info->readers && !info->writers)
        free_pipe_info(ino);
    else
        __wake_up(&info->wait, WAKE_INTERRUPTIBLE_ONE);
    up(&ino->i_sem);
    return 0;
}

// Opening a pipe inode again by path (a descriptor link) adds an end.
int pipe_open_ends(inode* ino, unsigned int readers, unsigned int writers)
{
    down(&ino->i_sem);
    ino->i_pipe->readers += readers;
    ino->i_pipe->writers += writers;
    up(&ino->i_sem);
    return 0;
}

// The open and release slots of each kind of end: a read end counts one
// reader, a write end one writer, a read-write file one for each of its
// mode bits (mode 0 here).
template <int (*change)(inode*, unsigned int, unsigned int), unsigned int mode>
int pipe_end_slot(inode* ino, filp* file)
{
    unsigned int m = mode ? mode : file->f_mode;
    return change(ino, (m & FMODE_READ) != 0, (m & FMODE_WRITE) != 0);
}

constexpr auto pipe_read_open = pipe_end_slot<pipe_open_ends, FMODE_READ>;
constexpr auto pipe_write_open = pipe_end_slot<pipe_open_ends, FMODE_WRITE>;
constexpr auto pipe_rdwr_open = pipe_end_slot<pipe_open_ends, 0>;
constexpr auto pipe_read_release = pipe_end_slot<pipe_release, FMODE_READ>;
constexpr auto pipe_write_release = pipe_end_slot<pipe_release, FMODE_WRITE>;
constexpr auto pipe_rdwr_release = pipe_end_slot<pipe_release, 0>;

// A FIFO's first open attaches the ring; readers and writers wait for
// each other unless non-blocking or read-write.
int fifo_open(inode* ino, filp* file)
{
    if (down_interruptible(&ino->i_sem))
        return -ERESTARTSYS;
    int ret = 0;
    if (!ino->i_pipe && !pipe_new(ino)) {
        up(&ino->i_sem);
        return -ENOMEM;
    }
    pipe_inode_info* info = ino->i_pipe;
    file->f_version = 0;
    switch (file->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
        file->f_op = &read_fifo_fops;
        info->r_counter++;
        if (info->readers++ == 0)
            pipe_wake(ino);
        if (info->writers)
            break;
        if (file->f_flags & O_NONBLOCK) {
            // No POLLHUP for this reader until a writer has come and gone.
            file->f_version = info->w_counter;
            break;
        }
        ret = wait_for_partner(ino, &info->w_counter);
        if (ret && --info->readers == 0)
            pipe_wake(ino);
        break;
    case FMODE_WRITE:
        if ((file->f_flags & O_NONBLOCK) && !info->readers) {
            ret = -ENXIO;
            break;
        }
        file->f_op = &write_fifo_fops;
        info->w_counter++;
        if (info->writers++ == 0)
            pipe_wake(ino);
        if (!info->readers) {
            ret = wait_for_partner(ino, &info->r_counter);
            if (ret && --info->writers == 0)
                pipe_wake(ino);
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        file->f_op = &rdwr_fifo_fops;
        info->readers++;
        info->writers++;
        info->r_counter++;
        info->w_counter++;
        if (info->readers == 1 || info->writers == 1)
            pipe_wake(ino);
        break;
    default:
        ret = -EINVAL;
    }
    if (ret && !info->readers && !info->writers)
        free_pipe_info(ino);
    up(&ino->i_sem);
    return ret;
}

} // namespace

extern "C" {

// Unnamed pipes and FIFOs move data alike; only the open differs.
#define PIPE_FOPS(rd, wr, op, rel)                                                              \
    {                                                                                           \
        .llseek = pipe_lseek, .read = rd, .write = wr, .poll = pipe_poll, .ioctl = pipe_ioctl, \
        .open = op, .release = rel,                                                             \
    }
file_operations read_pipe_fops = PIPE_FOPS(pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release);
file_operations write_pipe_fops = PIPE_FOPS(bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release);
file_operations rdwr_pipe_fops = PIPE_FOPS(pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release);
file_operations read_fifo_fops = PIPE_FOPS(pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release);
file_operations write_fifo_fops = PIPE_FOPS(bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release);
file_operations rdwr_fifo_fops = PIPE_FOPS(pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release);
file_operations def_fifo_fops = {.open = fifo_open};

inode* pipe_new(inode* ino)
{
    unsigned long page = __get_free_page(ALLOC_USER);
    if (!page)
        return nullptr;
    auto* info = (pipe_inode_info*)kmalloc(sizeof(pipe_inode_info), ALLOC_KERNEL);
    if (!info) {
        free_page(page);
        return nullptr;
    }
    init_waitqueue_head(&info->wait);
    info->base = (char*)page;
    info->start = 0;
    info->readers = info->writers = 0;
    info->waiting_readers = info->waiting_writers = 0;
    info->r_counter = info->w_counter = 1;
    ino->i_pipe = info;
    ino->i_size = 0;
    return ino;
}

inode* get_pipe_inode(void)
{
    inode* ino = get_empty_inode();
    if (!ino)
        return nullptr;
    if (!pipe_new(ino)) {
        iput(ino);
        return nullptr;
    }
    ino->i_pipe->readers = ino->i_pipe->writers = 1;
    ino->i_fop = &rdwr_pipe_fops;
    // Dirty from the start, so it is never queued for writing.
    ino->i_state = I_DIRTY;
    ino->i_mode = S_IFIFO | 0600; // owner read and write
    ino->i_uid = current->fsuid;
    ino->i_gid = current->fsgid;
    ino->i_atime = ino->i_mtime = ino->i_ctime = xtime.tv_sec;
    ino->i_blksize = PAGE_SIZE;
    return ino;
}

// What was obtained is given back in reverse order on failure.
int do_pipe(int* fd)
{
    filp* f1 = get_empty_filp();
    if (!f1)
        return -ENFILE;
    filp* f2 = get_empty_filp();
    inode* ino = f2 ? get_pipe_inode() : nullptr;
    if (!ino) {
        if (f2)
            put_filp(f2);
        put_filp(f1);
        return -ENFILE;
    }
    int error;
    int i = get_unused_fd();
    int j = i < 0 ? i : get_unused_fd();
    dentry* d = j < 0 ? nullptr : d_alloc_root(ino);
    if (!d) {
        error = i < 0 ? i : j < 0 ? j : -ENOMEM;
        if (j >= 0)
            put_unused_fd(j);
        if (i >= 0)
            put_unused_fd(i);
        free_pipe_info(ino);
        iput(ino);
        put_filp(f2);
        put_filp(f1);
        return error;
    }
    f1->f_dentry = f2->f_dentry = dget(d);
    f1->f_pos = f2->f_pos = 0;
    f1->f_op = &read_pipe_fops;
    f1->f_flags = O_RDONLY;
    f1->f_mode = FMODE_READ;
    f1->f_version = 0;
    f2->f_op = &write_pipe_fops;
    f2->f_flags = O_WRONLY;
    f2->f_mode = FMODE_WRITE;
    f2->f_version = 0;
    fd_install(i, f1);
    fd_install(j, f2);
    fd[0] = i;
    fd[1] = j;
    return 0;
}

} // extern "C"

// The read end in v0, the write end in v1.
SYSCALL_FRAME_HANDLER(sys_pipe);
extern "C" long sys_pipe_frame(trap_frame* frame)
{
    int fd[2];
    int err = do_pipe(fd);
    if (err)
        return err;
    frame->regs[3] = fd[1];
    return fd[0];
}
