// Descriptor tables: reserving the lowest free descriptor, closing, and
// growing the descriptor array (32 -> 256 -> 1024 -> 2048 ...) and its two
// bit sets (1024 -> 32768 -> 65536 ...) up to 1048576 descriptors.
//
// Slots and bits change with interrupts disabled. The growth functions may
// sleep in the allocator and check the size again afterwards, because a
// task sharing the table may have grown it meanwhile.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/vfs.h>
#include <tamro/vmalloc.h>

namespace {

constexpr int NR_OPEN = 1048576;

// Tables below a page come from kmalloc, exactly a page from the page
// allocator, larger ones from vmalloc.
void* alloc_table(unsigned long bytes)
{
    if (bytes < PAGE_SIZE)
        return kmalloc(bytes, ALLOC_KERNEL);
    if (bytes == PAGE_SIZE)
        return (void*)__get_free_page(ALLOC_KERNEL);
    return vmalloc(bytes);
}

// The size alone picks the allocator to return the table to, so bytes must equal the size it was
// allocated with.
void free_table(void* table, unsigned long bytes)
{
    if (bytes < PAGE_SIZE)
        kfree(table);
    else if (bytes == PAGE_SIZE)
        free_page((unsigned long)table);
    else
        vfree(table);
}

// The first clear bit at or after from, below size (size when none).
int find_next_zero_bit(const fd_set* set, int size, int from)
{
    for (int fd = from; fd < size;) {
        unsigned long word = set->fds_bits[fd / 32] >> (fd % 32);
        // Both sides shift in zeros from the top, so equality means that the remaining bits of
        // this word are all set. For a word of 0x1F searched from 3, the shifted word is 0x3, and
        // two steps reach bit 5.
        if (word != ~0UL >> (fd % 32)) {
            while (word & 1) {
                word >>= 1;
                fd++;
            }
            return fd < size ? fd : size;
        }
        // Moves to the first bit of the next word: from 5, 5 | 31 is 31, and adding 1 gives 32.
        fd = (fd | 31) + 1;
    }
    return size;
}

} // namespace

extern "C" {

filp** alloc_fd_array(int num)
{
    return (filp**)alloc_table((unsigned long)num * sizeof(filp*));
}

void free_fd_array(filp** array, int num)
{
    if (!array) {
        printk("<3>free_fd_arrayarray = 0 (num = %d)\n", num);
        return;
    }
    if (num <= NR_OPEN_DEFAULT)
        return; // the inline array
    free_table(array, (unsigned long)num * sizeof(filp*));
}

fd_set* alloc_fdset(int num)
{
    // num counts bits, so 32768 descriptors take 4096 bytes.
    return (fd_set*)alloc_table((unsigned long)num / 8);
}

void free_fdset(fd_set* set, int num)
{
    if (!set) {
        printk("<3>free_fdsetarray = 0 (num = %d)\n", num);
        return;
    }
    if (num <= FD_SETSIZE)
        return; // the inline sets
    free_table(set, (unsigned long)num / 8);
}

int expand_fd_array(files_struct* files, int nr)
{
    if (files->max_fds >= NR_OPEN || nr >= NR_OPEN)
        return -EMFILE;
    int n = files->max_fds;
    // Steps up until slot nr fits: from 32 slots with nr 300, 256 is still too small and 1024 is
    // taken. As nr is below NR_OPEN, the capped size ends the loop at the latest.
    do {
        if (n < 256)
            n = 256;
        else if (n < 1024)
            n = 1024;
        else
            n = n * 2 > NR_OPEN ? NR_OPEN : n * 2;
    } while (n <= nr);

    filp** array = alloc_fd_array(n);
    if (!array)
        return -ENOMEM;
    if (files->max_fds >= n) {
        free_fd_array(array, n);
        return 0;
    }
    unsigned long flags = local_irq_save();
    filp** old = files->fd;
    // The size is read again with interrupts off, because the array may have grown to something
    // smaller than n during the allocation. Copying by the earlier size would lose the slots added
    // since.
    int old_n = files->max_fds;
    memcpy(array, old, old_n * sizeof(filp*));
    // The new slots must be null, since do_close takes a non-null slot for an open file.
    memset(array + old_n, 0, (n - old_n) * sizeof(filp*));
    files->fd = array;
    files->max_fds = n;
    local_irq_restore(flags);
    free_fd_array(old, old_n);
    return 0;
}

// Replaces both bit sets together, because max_fdset is the size of both. Returns 0 once the sets
// hold more than nr bits, -EMFILE at the ceiling, or -ENOMEM.
int expand_fdset(files_struct* files, int nr)
{
    if (files->max_fdset >= NR_OPEN || nr >= NR_OPEN)
        return -EMFILE;
    int n = files->max_fdset;
    do {
        if (n < 32768)
            n = 32768;
        else
            n = n * 2 > NR_OPEN ? NR_OPEN : n * 2;
    } while (n <= nr);

    fd_set* open = alloc_fdset(n);
    // exec ends up null if either allocation fails, so one test covers both cases and only open
    // can need freeing.
    fd_set* exec = open ? alloc_fdset(n) : nullptr;
    if (!exec) {
        if (open)
            free_fdset(open, n);
        return -ENOMEM;
    }
    if (files->max_fdset >= n) {
        free_fdset(open, n);
        free_fdset(exec, n);
        return 0;
    }
    unsigned long flags = local_irq_save();
    int old_n = files->max_fdset;
    fd_set* old_open = files->open_fds;
    fd_set* old_exec = files->close_on_exec;
    memcpy(open, old_open, old_n / 8);
    memcpy(exec, old_exec, old_n / 8);
    // Growing from 1024 to 32768 bits copies 128 bytes and clears the other 3968, so the added
    // descriptors start out free and without close-on-exec.
    memset((char*)open + old_n / 8, 0, (n - old_n) / 8);
    memset((char*)exec + old_n / 8, 0, (n - old_n) / 8);
    files->open_fds = open;
    files->close_on_exec = exec;
    files->max_fdset = n;
    local_irq_restore(flags);
    free_fdset(old_open, old_n);
    free_fdset(old_exec, old_n);
    return 0;
}

// Reserves a descriptor by setting its open_fds bit while the slot stays null; the caller later
// fills it with fd_install or gives it back with put_unused_fd. The search can start at next_fd
// because no descriptor below that is free.
int get_unused_fd(void)
{
    files_struct* files = current->files;
    for (;;) {
        int fd = find_next_zero_bit(files->open_fds, files->max_fdset, files->next_fd);
        // When no bit is clear, fd equals max_fdset. The limit is tested first, so the tables grow
        // only for a descriptor the task may have.
        if ((unsigned long)fd >= current->rlim[RLIMIT_NOFILE].rlim_cur)
            return -EMFILE;
        int err;
        if (fd >= files->max_fdset) {
            err = expand_fdset(files, fd);
            if (err)
                return err;
            // Growing may have slept, and another task sharing the table may have taken fd, so the
            // search starts again.
            continue;
        }
        if (fd >= files->max_fds) {
            err = expand_fd_array(files, fd);
            if (err)
                return err;
            continue;
        }
        unsigned long flags = local_irq_save();
        FD_SET_IN(fd, files->open_fds);
        FD_CLR_IN(fd, files->close_on_exec);
        // Everything below fd was found in use and fd is now taken, so the next search may begin
        // just above it.
        files->next_fd = fd + 1;
        filp* stale = files->fd[fd];
        files->fd[fd] = nullptr;
        local_irq_restore(flags);
        if (stale)
            printk("get_unused_fd: slot %d not NULL!\n", fd);
        return fd;
    }
}

// Undoes a reservation whose slot was never filled; the slot itself is not touched. next_fd is
// lowered if needed, or the freed descriptor would be passed over by later searches.
void put_unused_fd(unsigned int fd)
{
    files_struct* files = current->files;
    unsigned long flags = local_irq_save();
    FD_CLR_IN(fd, files->open_fds);
    if (fd < (unsigned int)files->next_fd)
        files->next_fd = fd;
    local_irq_restore(flags);
}

// Drops the table's reference to file. The flush hook and the removal of owner's POSIX locks
// happen at every such close, not just the last, and before fput, which may release the record.
// The result of flush is returned, but does not stop the close.
int filp_close(filp* file, files_struct* owner)
{
    if (!file->f_count) {
        printk("VFS: Close: file count is 0\n");
        return 0;
    }
    int ret = 0;
    if (file->f_op && file->f_op->flush)
        ret = file->f_op->flush(file);
    if (file->f_dentry && file->f_dentry->d_inode)
        locks_remove_posix(file, owner);
    fput(file);
    return ret;
}

// Empties the slot with interrupts off, so of two tasks closing the same descriptor only one gets
// the file. The slow part, filp_close, runs after they are restored. With release 0 the open_fds
// bit stays set and the descriptor remains reserved, as sys_dup2 needs.
int do_close(unsigned int fd, int release)
{
    files_struct* files = current->files;
    unsigned long flags = local_irq_save();
    filp* file = fd < (unsigned int)files->max_fds ? files->fd[fd] : nullptr;
    // Null covers a descriptor beyond the array, a free one, and one that is reserved but not yet
    // installed.
    if (!file) {
        local_irq_restore(flags);
        return -EBADF;
    }
    files->fd[fd] = nullptr;
    FD_CLR_IN(fd, files->close_on_exec);
    if (release) {
        FD_CLR_IN(fd, files->open_fds);
        if (fd < (unsigned int)files->next_fd)
            files->next_fd = fd;
    }
    local_irq_restore(flags);
    return filp_close(file, files);
}

long sys_close(long fd, long, long)
{
    return do_close((unsigned long)fd, 1);
}

// Makes room for nr in the bit sets and the array. Returns 0 if there was room already, 1 if a
// growth function ran and may have slept, so that earlier findings are stale, or a negative error.
int expand_files(files_struct* files, int nr)
{
    int grown = 0;
    if (nr >= files->max_fdset) {
        int err = expand_fdset(files, nr);
        if (err)
            return err;
        grown = 1;
    }
    if (nr >= files->max_fds) {
        int err = expand_fd_array(files, nr);
        if (err)
            return err;
        grown = 1;
    }
    return grown;
}

// Installs file at the lowest free descriptor not below start. It takes over the caller's
// reference: the new slot keeps it on success, and the fput at the end drops it on failure.
int dupfd(filp* file, unsigned int start)
{
    files_struct* files = current->files;
    int err;
    for (;;) {
        unsigned int from = start > (unsigned int)files->next_fd ? start : files->next_fd;
        if (from >= (unsigned int)files->max_fdset) {
            err = expand_files(files, from);
            if (err < 0)
                break;
            continue;
        }
        int fd = find_next_zero_bit(files->open_fds, files->max_fdset, from);
        err = -EMFILE;
        if ((unsigned long)fd >= current->rlim[RLIMIT_NOFILE].rlim_cur)
            break;
        // Growth may sleep: whatever it finds, look again.
        err = expand_files(files, fd);
        if (err < 0)
            break;
        if (err)
            continue;
        unsigned long flags = local_irq_save();
        // next_fd moves only if the search began there. With next_fd 4 and start 10, descriptor 4
        // may still be free, and moving past it would hide it.
        if (from == (unsigned int)files->next_fd)
            files->next_fd = fd + 1;
        FD_SET_IN(fd, files->open_fds);
        FD_CLR_IN(fd, files->close_on_exec);
        local_irq_restore(flags);
        fd_install(fd, file);
        return fd;
    }
    fput(file);
    return err;
}

long sys_dup(long fd)
{
    filp* file = fget(fd);
    return file ? dupfd(file, 0) : -EBADF;
}

// The new slot stays reserved while its old file is closed, so nobody else
// can take it in between. The open-files limit binds as for dupfd, so no
// user can make the table grow to a million slots.
long sys_dup2(long old_fd, long new_fd)
{
    unsigned int oldfd = old_fd, newfd = new_fd;
    filp* file = fcheck(oldfd);
    if (!file)
        return -EBADF;
    // Tested after the lookup, so a closed oldfd gives -EBADF even when both numbers are equal.
    if (newfd == oldfd)
        return newfd;
    if (newfd >= (unsigned int)NR_OPEN || newfd >= current->rlim[RLIMIT_NOFILE].rlim_cur)
        return -EBADF;
    // This reference belongs to the new slot. It is taken before the table grows, since that may
    // sleep and oldfd could be closed meanwhile.
    get_file(file);
    files_struct* files = current->files;
    int err = expand_files(files, newfd);
    if (err < 0) {
        fput(file);
        return err;
    }
    unsigned long flags = local_irq_save();
    FD_SET_IN(newfd, files->open_fds);
    local_irq_restore(flags);
    (void)do_close(newfd, 0); // the old file's close result is not the caller's
    flags = local_irq_save();
    FD_SET_IN(newfd, files->open_fds);
    // do_close returns early on an empty slot and leaves this bit alone, so it is cleared here for
    // both cases.
    FD_CLR_IN(newfd, files->close_on_exec);
    local_irq_restore(flags);
    fd_install(newfd, file);
    return newfd;
}

} // extern "C"
