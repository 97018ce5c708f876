/* Open flags, file types, lock records and small wrappers for the file
 * calls of the test programs (MIPS values). */
#ifndef TAMRO_FCNTL_H
#define TAMRO_FCNTL_H
#include <tamro_syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_APPEND 0x8
#define O_NONBLOCK 0x80
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_EXCL 0x400
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000

#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFREG 0x8000

#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETLK 6
#define F_SETLKW 7
#define F_GETLK 14

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

/* The 36-byte record of F_GETLK, F_SETLK and F_SETLKW. */
struct flock {
    short l_type;
    short l_whence;
    long l_start;
    long l_len;
    long l_sysid;
    long l_pid;
    long pad[4];
};

static inline long close_fd(long fd) { return close(fd, 0, 0); }

static inline long lock_range(long fd, int cmd, int type, long start, long len)
{
    struct flock l = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
    return fcntl(fd, cmd, (long)&l);
}

#endif
