// The descriptor-control call: duplication, close-on-exec, the open-file
// flags, the I/O-signal owner and the POSIX lock commands.
#include <asm/current.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/locks.h>
#include <tamro/net.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>

namespace {

// The bits F_SETFL may change. setfl keeps the other bits of f_flags, such as the access mode,
// whatever the caller passes.
constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_ASYNC;
constexpr unsigned long MAX_DESCRIPTORS = 1048576; // no table grows past this

long setfl(unsigned int fd, filp* f, unsigned long arg)
{
    inode* ino = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    // A file on an append-only inode must keep O_APPEND, or later writes could land on existing
    // data.
    if (ino && IS_APPEND(ino) && !(arg & O_APPEND))
        return -EPERM;
    // The fasync hook runs only when O_ASYNC flips. The XOR needs the old f_flags, so this step
    // has to come before the store below.
    if (((arg ^ f->f_flags) & O_ASYNC) && f->f_op && f->f_op->fasync)
        (void)f->f_op->fasync(fd, f, (arg & O_ASYNC) != 0);
    f->f_flags = (f->f_flags & ~SETFL_MASK) | (arg & SETFL_MASK);
    return 0;
}

bool is_socket(const filp* f)
{
    return f->f_dentry && f->f_dentry->d_inode && f->f_dentry->d_inode->i_sock;
}

} // namespace

extern "C" long sys_fcntl(long fd_arg, long cmd, long arg)
{
    unsigned int fd = static_cast<unsigned int>(fd_arg);
    filp* f = fget(fd);
    if (!f)
        return -EBADF;
    files_struct* files = current->files;
    task_struct* t = current;
    long err = 0;
    switch (cmd) {
    case F_GETFD:
        err = FD_ISSET_IN(fd, files->close_on_exec);
        break;
    case F_SETFD:
        if (arg & 1)
            FD_SET_IN(fd, files->close_on_exec);
        else
            FD_CLR_IN(fd, files->close_on_exec);
        break;
    case F_GETFL:
        err = f->f_flags;
        break;
    case F_SETFL:
        err = setfl(fd, f, arg);
        break;
    case F_GETLK:
        err = fcntl_getlk(fd, reinterpret_cast<user_flock*>(arg));
        break;
    case F_SETLK:
    case F_SETLKW:
        err = fcntl_setlk(fd, cmd, reinterpret_cast<user_flock*>(arg));
        break;
    case F_GETOWN:
        err = f->f_owner.pid;
        break;
    case F_SETOWN:
        f->f_owner.pid = arg;
        // The caller's ids are stored beside the owner because signals are sent later, when
        // another task may be running; may_signal then tests these saved ids.
        f->f_owner.uid = t->uid;
        f->f_owner.euid = t->euid;
        if (is_socket(f))
            err = sock_fcntl(f, cmd, arg);
        break;
    case F_SETSIG:
        // The unsigned cast rejects negative numbers too, as they become very large. 0 is accepted
        // and selects plain SIGIO.
        if (static_cast<unsigned long>(arg) > 128)
            err = -EINVAL;
        else
            f->f_owner.signum = arg;
        break;
    case F_GETSIG:
        err = f->f_owner.signum;
        break;
    case F_DUPFD:
        if ((unsigned long)arg >= MAX_DESCRIPTORS) {
            err = -EINVAL;
            break;
        }
        // dupfd uses up one reference, either keeping it in the new slot or dropping it on
        // failure. This extra one is for dupfd; the fput at the end drops the one taken by fget.
        get_file(f);
        err = dupfd(f, arg);
        break;
    default:
        err = is_socket(f) ? sock_fcntl(f, cmd, arg) : -EINVAL;
    }
    fput(f);
    return err;
}
