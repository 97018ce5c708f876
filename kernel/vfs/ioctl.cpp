// The generic part of ioctl: the commands every file answers, those of
// regular files, and the hand-over to the file's own ioctl slot.
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/file.h>
#include <tamro/syscalls.h>

namespace {

// Routes an ioctl by command first and by inode type second. sys_ioctl holds a file reference
// throughout and handles the close-on-exec, non-blocking and async commands itself. What is left
// goes through file_ioctl for regular files, or directly to slot_ioctl for other inodes; a command
// with no ioctl slot to take it ends as -ENOTTY.
int slot_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    if (file->f_op && file->f_op->ioctl)
        return file->f_op->ioctl(ino, file, cmd, arg);
    return -ENOTTY;
}

int file_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    int* uarg = (int*)arg;
    switch (cmd) {
    case FIBMAP: {
        address_space* mapping = ino->i_mapping;
        if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap)
            return -EINVAL;
        if (!capable(CAP_SYS_RAWIO))
            return -EPERM;
        int block;
        if (get_user(block, uarg))
            return -EFAULT;
        // The same user integer carries the file block in and the mapped block out.
        return put_user(mapping->a_ops->bmap(mapping, block), uarg);
    }
    case FIGETBSZ:
        if (!ino->i_sb)
            return -EBADF;
        return put_user((int)ino->i_sb->s_blocksize, uarg);
    case FIONREAD:
        // Size 100 at position 30 gives 70; a position past the end gives a negative number.
        return put_user((int)(ino->i_size - file->f_pos), uarg);
    }
    return slot_ioctl(ino, file, cmd, arg);
}

} // namespace

extern "C" long sys_ioctl(long fd, long cmd_arg, long arg)
{
    filp* file = fget(fd);
    if (!file)
        return -EBADF;
    unsigned int cmd = cmd_arg;
    files_struct* files = current->files;
    long err = 0;
    int on;
    switch (cmd) {
    case FIOCLEX:
        // Close-on-exec belongs to the descriptor, not the open file, so it lives in the task's
        // table.
        FD_SET_IN(fd, files->close_on_exec);
        break;
    case FIONCLEX:
        FD_CLR_IN(fd, files->close_on_exec);
        break;
    case FIONBIO:
        if ((err = get_user(on, (int*)arg)))
            break;
        if (on)
            file->f_flags |= O_NONBLOCK;
        else
            file->f_flags &= ~O_NONBLOCK;
        break;
    case FIOASYNC:
        if ((err = get_user(on, (int*)arg)))
            break;
        // Compared as truth values, so any nonzero argument means on. fasync is called only on a
        // change, which requires testing the old flag before it is updated below.
        if ((on != 0) != ((file->f_flags & O_ASYNC) != 0) && file->f_op && file->f_op->fasync)
            (void)file->f_op->fasync(fd, file, on);
        if (on)
            file->f_flags |= O_ASYNC;
        else
            file->f_flags &= ~O_ASYNC;
        break;
    default: {
        inode* ino = file->f_dentry ? file->f_dentry->d_inode : nullptr;
        if (!ino)
            err = -ENOENT;
        else if (S_ISREG(ino->i_mode))
            err = file_ioctl(ino, file, cmd, arg);
        else
            err = slot_ioctl(ino, file, cmd, arg);
    }
    }
    fput(file);
    return err;
}
