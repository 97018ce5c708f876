/* The three records of the stat calls: the old one (oldstat, oldlstat,
 * oldfstat), the current one (stat, lstat, fstat) and the 64-bit one
 * (stat64, lstat64, fstat64). Device numbers are the 16-bit values
 * zero-extended; times are seconds; every unnamed word is 0. Shared by the
 * kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_STAT_H
#define _ABI_STAT_H
#include <abi/types.h>

struct old_stat_record {
    unsigned int st_dev;
    unsigned int st_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned int st_uid;
    unsigned int st_gid;
    unsigned int st_rdev;
    unsigned int st_size;
    unsigned int st_atime;
    unsigned int reserved0;
    unsigned int st_mtime;
    unsigned int reserved1;
    unsigned int st_ctime;
    unsigned int reserved2;
    unsigned int unused[4];
};
ABI_ASSERT(sizeof(struct old_stat_record) == 72, "old stat record");
ABI_ASSERT(__builtin_offsetof(struct old_stat_record, st_ctime) == 48, "old stat record change time");

struct stat_record {
    unsigned int st_dev;
    unsigned int reserved0[3];
    unsigned int st_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned int st_uid;
    unsigned int st_gid;
    unsigned int st_rdev;
    unsigned int reserved1[2];
    unsigned int st_size;
    unsigned int reserved2;
    unsigned int st_atime;
    unsigned int reserved3;
    unsigned int st_mtime;
    unsigned int reserved4;
    unsigned int st_ctime;
    unsigned int reserved5;
    unsigned int st_blksize;
    unsigned int st_blocks;
    unsigned int unused[14];
};
ABI_ASSERT(sizeof(struct stat_record) == 144, "stat record");
ABI_ASSERT(__builtin_offsetof(struct stat_record, st_size) == 48, "stat record size");
ABI_ASSERT(__builtin_offsetof(struct stat_record, st_blksize) == 80, "stat record block size");

struct stat64_record {
    unsigned int st_dev;
    unsigned int reserved0[2];
    unsigned int st_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned int st_uid;
    unsigned int st_gid;
    unsigned int st_rdev;
    unsigned int reserved1[3];
    long long st_size;
    unsigned int st_blksize;
    unsigned int st_blocks;
    unsigned int reserved2;
    unsigned int st_atime;
    unsigned int reserved3;
    unsigned int st_mtime;
    unsigned int reserved4;
    unsigned int st_ctime;
    unsigned int unused[4];
};
ABI_ASSERT(sizeof(struct stat64_record) == 104, "64-bit stat record");
ABI_ASSERT(__builtin_offsetof(struct stat64_record, st_size) == 48, "64-bit stat record size");
ABI_ASSERT(__builtin_offsetof(struct stat64_record, st_ctime) == 84, "64-bit stat record change time");

#endif
