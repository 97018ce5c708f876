/* Files as the file calls see them: open flags, file types and mode bits,
 * the fcntl commands, lock types and flock operations, and the lock record.
 * Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_FCNTL_H
#define _ABI_FCNTL_H
#include <abi/types.h>

/* Open flags; the access mode is the low two bits. */
#define O_ACCMODE 3
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_APPEND 0x8
#define O_SYNC 0x10
#define O_NONBLOCK 0x80
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_EXCL 0x400
#define O_NOCTTY 0x800
#define O_ASYNC 0x1000
#define O_LARGEFILE 0x2000 /* sizes past 4 GB */
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000

/* File types and mode bits. */
#define S_IFMT 0xF000
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFBLK 0x6000
#define S_IFREG 0x8000
#define S_IFLNK 0xA000
#define S_IFSOCK 0xC000
#define S_ISUID 0x800
#define S_ISGID 0x400
#define S_ISVTX 0x200
#define S_IRWXUGO 0777
#define S_IXGRP 0010

#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

/* fcntl commands. */
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK 14
#define F_GETOWN 23
#define F_SETOWN 24

/* Lock types. */
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

/* flock operations. */
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

/* The 36-byte record of F_GETLK, F_SETLK and F_SETLKW. */
struct user_flock {
    short l_type;
    short l_whence;
    long l_start;
    long l_len;
    long l_sysid;
    long l_pid;
    long pad[4];
};
ABI_ASSERT_ILP32(sizeof(struct user_flock) == 36, "lock record");

#endif
