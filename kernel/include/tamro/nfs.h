// NFS client services used at start-up, and the NFS part of a super block
// that the "mounts" text reads.
//
// What of this is not built yet lives in kernel/nfs/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_NFS_H
#define _TAMRO_NFS_H

// Mount option flags.
#define NFS_MOUNT_SOFT 1
#define NFS_MOUNT_INTR 2
#define NFS_MOUNT_POSIX 8
#define NFS_MOUNT_NOCTO 16
#define NFS_MOUNT_NOAC 32

// The private part of an NFS super block (its u bytes).
struct nfs_sb_info {
    int flags;
    unsigned int rsize, wsize;
    // attribute-cache times in ticks, for files and for directories
    unsigned int acregmin, acregmax, acdirmin, acdirmax;
    const char* hostname; // the server
};

extern "C" {
int nfs_init(void);
}

#endif
