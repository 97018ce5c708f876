/* The directory records of readdir (one per call) and getdents (packed).
 * Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_DIRENT_H
#define _ABI_DIRENT_H
#include <abi/types.h>

/* readdir: the name is d_namlen bytes and a NUL. */
struct old_dirent {
    unsigned int d_ino;
    unsigned int d_offset;
    unsigned short d_namlen;
    char d_name[1];
};

/* getdents: d_off is where the next record's entry starts in the
 * directory; d_reclen = 10 + name + NUL, rounded up to 4. */
struct dirent {
    unsigned int d_ino;
    unsigned int d_off;
    unsigned short d_reclen;
    char d_name[1];
};

#define DIRENT_NAME_OFFSET 10
#define DIRENT_RECLEN(namelen) (((namelen) + 14) & ~3)

ABI_ASSERT(__builtin_offsetof(struct dirent, d_name) == DIRENT_NAME_OFFSET &&
               __builtin_offsetof(struct old_dirent, d_name) == DIRENT_NAME_OFFSET,
           "directory records");

#endif
