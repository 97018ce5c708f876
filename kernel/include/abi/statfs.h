/* The records of statfs, fstatfs and ustat. Shared by the kernel (C++)
 * and the user library (C); plain C. */
#ifndef _ABI_STATFS_H
#define _ABI_STATFS_H
#include <abi/types.h>

/* 68 bytes: statfs and fstatfs (also filled for ustat). */
struct statfs_record {
    int f_type;
    int f_bsize;
    int f_frsize;
    int f_blocks;
    int f_bfree;
    int f_files;
    int f_ffree;
    int f_bavail;
    int f_fsid[2];
    int f_namelen;
    int f_spare[6];
};
ABI_ASSERT(sizeof(struct statfs_record) == 68, "statfs record");

/* 20 bytes: ustat. */
struct ustat_record {
    int f_tfree;
    unsigned int f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
ABI_ASSERT(sizeof(struct ustat_record) == 20, "ustat record");

#endif
