/* Small wrappers for the file calls of the test programs; the flags and
 * records are the kernel's (abi/fcntl.h). */
#ifndef TAMRO_FCNTL_H
#define TAMRO_FCNTL_H
#include <abi/fcntl.h>
#include <tamro_syscalls.h>

static inline long close_fd(long fd) { return close(fd, 0, 0); }

static inline long lock_range(long fd, int cmd, int type, long start, long len)
{
    struct user_flock l = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
    return fcntl(fd, cmd, (long)&l);
}

#endif
