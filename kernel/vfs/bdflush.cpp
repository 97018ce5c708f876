// Writing dirty buffers back: the two daemons, kflushd (in batches, when
// too much of memory is dirty or a writer needs buffers) and kupdate
// (periodically, buffers whose flush time has passed), and the explicit
// sync, fsync and fdatasync calls.
#include "buffer_lists.h"

#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/sched.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/capability.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

task_struct* bdflush_task;
wait_queue_head bdflush_done = WAIT_QUEUE_HEAD_INIT(bdflush_done);
wait_queue_head bdflush_registered = WAIT_QUEUE_HEAD_INIT(bdflush_registered);

void write_one(buffer_head* bh)
{
    unsigned long flags = local_irq_save();
    bh->b_count++;
    local_irq_restore(flags);
    ll_rw_block(WRITE, 1, &bh);
    flags = local_irq_save();
    bh->b_count--;
    local_irq_restore(flags);
}

bool failed_write(const buffer_head* bh)
{
    return buffer_req(bh) && !buffer_dirty(bh) && !buffer_uptodate(bh);
}

void wait_held(buffer_head* bh)
{
    unsigned long flags = local_irq_save();
    bh->b_count++;
    local_irq_restore(flags);
    wait_on_buffer(bh);
    flags = local_irq_save();
    bh->b_count--;
    local_irq_restore(flags);
}

} // namespace

extern "C" {

void wakeup_bdflush(int wait)
{
    task_struct* tsk = current;
    if (!bdflush_task || tsk == bdflush_task)
        return;
    if (!wait) {
        wake_up_task(bdflush_task);
        return;
    }
    // Our state is set before kflushd runs, so its wake-up of bdflush_done
    // cannot come too early to end our sleep.
    wait_queue_entry entry = WAIT_QUEUE_ENTRY_INIT(entry, tsk);
    tsk->state = TASK_UNINTERRUPTIBLE;
    add_wait_queue(&bdflush_done, &entry);
    wake_up_task(bdflush_task);
    schedule();
    remove_wait_queue(&bdflush_done, &entry);
    tsk->state = TASK_RUNNING;
}

void balance_dirty(kdev_t dev)
{
    int state = balance_dirty_state(dev);
    if (state >= 0)
        wakeup_bdflush(state);
}

int flush_dirty_buffers(int check_flushtime)
{
    int flushed = 0;
restart:
    buffer_head* bh = lru_list[BUF_DIRTY].head;
    for (int i = lru_list[BUF_DIRTY].count; bh && i-- > 0;) {
        buffer_head* next = bh->b_next_free;
        if (!buffer_dirty(bh)) {
            refile_buffer(bh); // it leaves the dirty list
        } else if (!buffer_locked(bh) && !buffer_protected(bh)) {
            // The list is in dirtying order: the rest are younger.
            if (check_flushtime && (long)(jiffies - bh->b_flushtime) < 0)
                break;
            if (!check_flushtime && ++flushed > bdf_prm.b_un.flush_batch)
                break;
            write_one(bh);
            if (current->need_resched)
                schedule();
            goto restart;
        }
        if (!lru_list[BUF_DIRTY].head)
            break;
        bh = next;
    }
    return check_flushtime ? 0 : flushed;
}

int sync_buffers(kdev_t dev, int wait)
{
    int err = 0;
    for (int pass = 0; pass < 3; pass++) {
        bool retry = false;
    dirty_walk:
        buffer_head* bh = lru_list[BUF_DIRTY].head;
        for (int i = 2 * lru_list[BUF_DIRTY].count; bh && i-- > 0;) {
            buffer_head* next = bh->b_next_free;
            if (dev && bh->b_dev != dev) {
            } else if (buffer_protected(bh)) {
                // Kept by its driver: never written back.
            } else if (buffer_locked(bh)) {
                if (wait && pass > 0) {
                    wait_held(bh);
                    goto dirty_walk;
                }
                retry = true;
            } else if (wait && failed_write(bh)) {
                err = -EIO; // its transfer failed
            } else if (buffer_dirty(bh) && pass < 2) {
                write_one(bh);
                retry = true;
                goto dirty_walk;
            }
            if (!lru_list[BUF_DIRTY].head)
                break;
            bh = next;
        }
    locked_walk:
        bh = lru_list[BUF_LOCKED].head;
        for (int i = 2 * lru_list[BUF_LOCKED].count; bh && i-- > 0;) {
            buffer_head* next = bh->b_next_free;
            if (!dev || bh->b_dev == dev) {
                if (buffer_locked(bh)) {
                    if (wait && pass > 0) {
                        wait_held(bh);
                        goto locked_walk;
                    }
                    retry = true;
                } else if (!failed_write(bh)) {
                    refile_buffer(bh); // finished: off the list, so the next walk is short
                } else if (wait) {
                    // A write clears the dirty bit as it starts, so a failed
                    // one waits here, clean and not up to date. It is
                    // reported once, then filed as clean.
                    err = -EIO;
                    refile_buffer(bh);
                }
            }
            if (!lru_list[BUF_LOCKED].head)
                break;
            bh = next;
        }
        if (!wait || !retry)
            break;
    }
    return err;
}

void sync_dev(kdev_t dev)
{
    sync_supers(dev);
    sync_inodes(dev);
    sync_buffers(dev, 0);
}

int fsync_dev(kdev_t dev)
{
    sync_buffers(dev, 0);
    sync_supers(dev);
    sync_inodes(dev);
    return sync_buffers(dev, 1);
}

long sys_sync(void)
{
    fsync_dev(0);
    return 0;
}

int file_fsync(filp* file, dentry* d)
{
    inode* ino = d->d_inode;
    write_inode_now(ino);
    super_block* sb = ino->i_sb;
    if (sb) {
        wait_on_super(sb);
        if (sb->s_op && sb->s_op->write_super)
            sb->s_op->write_super(sb);
    }
    return sync_buffers(ino->i_dev, 1);
}

static long do_fsync(unsigned int fd)
{
    filp* file = fget(fd);
    if (!file)
        return -EBADF;
    long err = -EBADF;
    dentry* d = file->f_dentry;
    if (d && d->d_inode) {
        inode* ino = d->d_inode;
        err = -EINVAL;
        if (file->f_op && file->f_op->fsync) {
            down(&ino->i_sem);
            err = file->f_op->fsync(file, d);
            up(&ino->i_sem);
        }
    }
    fput(file);
    return err;
}

long sys_fsync(long fd)
{
    return do_fsync((unsigned int)fd);
}

} // extern "C"

// The table passes fdatasync no argument count; its descriptor is in a0.
SYSCALL_FRAME_HANDLER(sys_fdatasync);
long sys_fdatasync_frame(trap_frame* frame)
{
    return do_fsync((unsigned int)frame->regs[4]);
}

extern "C" long sys_bdflush(long func, long data)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (func == 1)
        task_exit(0);
    if (func <= 0)
        return 0;
    int i = (int)((func - 2) >> 1);
    if (i >= N_PARAM)
        return -EINVAL;
    if ((func & 1) == 0)
        return put_user(bdf_prm.data[i], (int*)data) ? -EFAULT : 0;
    if ((int)data < bdflush_min[i] || (int)data > bdflush_max[i])
        return -EINVAL;
    bdf_prm.data[i] = (int)data;
    return 0;
}

namespace {

void block_all_signals(task_struct* tsk, bool but_stop_cont)
{
    unsigned long flags = local_irq_save();
    for (int i = 0; i < (int)(sizeof tsk->blocked.sig / sizeof tsk->blocked.sig[0]); i++)
        tsk->blocked.sig[i] = ~0U;
    if (but_stop_cont) {
        sig_del(&tsk->blocked, SIGSTOP);
        sig_del(&tsk->blocked, SIGCONT);
    }
    recalc_sigpending(tsk);
    local_irq_restore(flags);
}

int kflushd(void*)
{
    task_struct* tsk = current;
    tsk->session = 1;
    tsk->pgrp = 1;
    strcpy(tsk->comm, "kflushd");
    bdflush_task = tsk;
    wake_up(&bdflush_registered);
    {
        unsigned long flags = local_irq_save();
        flush_signals(tsk);
        local_irq_restore(flags);
    }
    block_all_signals(tsk, false);
    for (;;) {
        int flushed = flush_dirty_buffers(0);
        // Start what the pass queued: a plugged queue would otherwise hold
        // the writes until some task happened to sleep on a buffer.
        run_task_queue(&tq_disk);
        // Interruptible before the wake-up: a writer that wakes us from
        // here on makes us run one more pass.
        tsk->state = TASK_INTERRUPTIBLE;
        wake_up(&bdflush_done);
        if (!flushed || balance_dirty_state(0) < 0)
            schedule();
        tsk->state = TASK_RUNNING;
    }
}

void sync_old_buffers()
{
    sync_supers(0);
    sync_inodes(0);
    flush_dirty_buffers(1);
    run_task_queue(&tq_disk);
}

void stop_self(task_struct* tsk)
{
    tsk->state = TASK_STOPPED;
    schedule();
}

int kupdate(void*)
{
    task_struct* tsk = current;
    tsk->session = 1;
    tsk->pgrp = 1;
    strcpy(tsk->comm, "kupdate");
    block_all_signals(tsk, true);
    for (;;) {
        if (bdf_prm.b_un.update_interval) {
            tsk->state = TASK_INTERRUPTIBLE;
            schedule_timeout(bdf_prm.b_un.update_interval);
        } else {
            stop_self(tsk);
        }
        while (signal_pending(tsk)) {
            unsigned long flags = local_irq_save();
            bool stop = sig_is_member(&tsk->pending, SIGSTOP);
            if (stop) {
                sig_del(&tsk->pending, SIGSTOP);
                rm_sig_from_queue(SIGSTOP, tsk);
            } else {
                // SIGCONT has done its work by waking us.
                sig_del(&tsk->pending, SIGCONT);
                rm_sig_from_queue(SIGCONT, tsk);
            }
            recalc_sigpending(tsk);
            local_irq_restore(flags);
            if (!stop)
                break;
            stop_self(tsk);
        }
        sync_old_buffers();
    }
}

} // namespace

extern "C" int bdflush_init(void)
{
    task_struct* tsk = current;
    wait_queue_entry entry = WAIT_QUEUE_ENTRY_INIT(entry, tsk);
    tsk->state = TASK_UNINTERRUPTIBLE;
    add_wait_queue(&bdflush_registered, &entry);
    kernel_thread(kflushd, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
    // Uninterruptible: only kflushd's wake-up of the queue ends this.
    schedule();
    remove_wait_queue(&bdflush_registered, &entry);
    tsk->state = TASK_RUNNING;
    kernel_thread(kupdate, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
    return 0;
}

__initcall(bdflush_init);
