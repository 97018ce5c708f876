/* The NFS mount record: the data page the mount program passes with the
 * file-system type "nfs". Words in the processor's byte order; the
 * server address's port and address in network order. Shared by the
 * kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_NFS_MOUNT_H
#define _ABI_NFS_MOUNT_H
#include <abi/types.h>

#define NFS_MOUNT_VERSION 3
#define NFS_MOUNT_FHSIZE 32
#define NFS_MOUNT_HOSTLEN 256

/* flags */
#define NFS_MOUNT_SOFT 0x1
#define NFS_MOUNT_INTR 0x2
#define NFS_MOUNT_SECURE 0x4
#define NFS_MOUNT_POSIX 0x8
#define NFS_MOUNT_NOCTO 0x10
#define NFS_MOUNT_NOAC 0x20
#define NFS_MOUNT_TCP 0x40
#define NFS_MOUNT_KERBEROS 0x100
#define NFS_MOUNT_NONLM 0x200

struct nfs_mount_data {
    int version;
    int fd; /* not used */
    unsigned char root[NFS_MOUNT_FHSIZE];
    int flags;
    int rsize, wsize;
    int timeo;   /* tenths of a second */
    int retrans; /* low 16 bits */
    int acregmin, acregmax, acdirmin, acdirmax; /* seconds */
    struct {
        unsigned short family;
        unsigned short port; /* network order */
        unsigned int addr;   /* network order */
        unsigned char zero[8];
    } addr;
    char hostname[NFS_MOUNT_HOSTLEN];
    int namlen; /* not used */
    unsigned int bsize;
};
ABI_ASSERT(sizeof(struct nfs_mount_data) == 356, "NFS mount record");

#endif
