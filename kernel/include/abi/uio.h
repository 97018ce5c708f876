/* Scatter/gather records of readv and writev: 8 bytes each, at most
 * UIO_MAXIOV in one call. Plain C, shared by the kernel and the user library. */
#ifndef _ABI_UIO_H
#define _ABI_UIO_H

struct iovec {
    void* iov_base;
    unsigned long iov_len;
};

#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8 /* records the kernel copies onto its stack */

#endif
