// The running task's descriptors: look-up, install and release of open
// files. Every change of a count or a slot is made with interrupts off, the
// only lock of the file table.
#ifndef _TAMRO_FILE_H
#define _TAMRO_FILE_H
#include <asm/current.h>
#include <asm/irqflags.h>
#include <tamro/fs.h>
#include <tamro/sched.h>

static inline void fput(filp* file)
{
    unsigned long flags = local_irq_save();
    bool last = --file->f_count == 0;
    local_irq_restore(flags);
    if (last)
        _fput(file);
}

// A new reference to the file in slot fd, or null.
[[nodiscard]] static inline filp* fget(unsigned int fd)
{
    files_struct* files = current->files;
    filp* file = nullptr;
    unsigned long flags = local_irq_save();
    if (fd < (unsigned int)files->max_fds) {
        file = files->fd[fd];
        if (file)
            file->f_count++;
    }
    local_irq_restore(flags);
    return file;
}

// The slot's file without a new reference (the descriptor holds one).
static inline filp* fcheck(unsigned int fd)
{
    files_struct* files = current->files;
    return fd < (unsigned int)files->max_fds ? files->fd[fd] : nullptr;
}

// Stores file in the reserved slot fd; a file already there is released.
static inline void fd_install(unsigned int fd, filp* file)
{
    files_struct* files = current->files;
    unsigned long flags = local_irq_save();
    filp* old = files->fd[fd];
    files->fd[fd] = file;
    local_irq_restore(flags);
    if (old)
        fput(old);
}

static inline bool FD_ISSET_IN(unsigned int fd, const fd_set* set)
{
    return (set->fds_bits[fd / 32] >> (fd % 32)) & 1;
}

static inline void FD_SET_IN(unsigned int fd, fd_set* set)
{
    set->fds_bits[fd / 32] |= 1UL << (fd % 32);
}

static inline void FD_CLR_IN(unsigned int fd, fd_set* set)
{
    set->fds_bits[fd / 32] &= ~(1UL << (fd % 32));
}

#endif
