/* The mapping calls' user ABI: protection, map, mlockall and mremap flags.
 * Shared by the kernel (C++, assembly) and the user library (C). */
#ifndef _ABI_MMAN_H
#define _ABI_MMAN_H

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4

#define MAP_SHARED 0x1
#define MAP_PRIVATE 0x2
#define MAP_TYPE 0xf
#define MAP_FIXED 0x10
#define MAP_NORESERVE 0x400
#define MAP_ANONYMOUS 0x800
#define MAP_GROWSDOWN 0x1000
#define MAP_DENYWRITE 0x2000
#define MAP_EXECUTABLE 0x4000

#define MCL_CURRENT 0x1
#define MCL_FUTURE 0x2

#define MREMAP_MAYMOVE 0x1
#define MREMAP_FIXED 0x2

/* msync flags. */
#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4

/* madvise advice. */
#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4

#endif
