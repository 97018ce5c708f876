// NFS client services used at start-up, and the NFS part of a super block
// that the "mounts" text reads.
//
// What of this is not built yet lives in kernel/nfs/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_NFS_H
#define _TAMRO_NFS_H

#include <abi/nfs_mount.h>

struct rpc_clnt;
struct nfs_reqlist;

// The file handle of NFS version 2: 32 opaque bytes.
#define NFS_FHSIZE 32
struct nfs_fh {
    unsigned char data[NFS_FHSIZE];
};

// The NFS part of a super block (its u bytes): one mount of one server.
struct nfs_server {
    rpc_clnt* client;
    int flags; // the mount record's flags, unchanged
    unsigned int rsize, wsize;
    // attribute-cache times in ticks, for files and for directories
    unsigned int acregmin, acregmax, acdirmin, acdirmax;
    char* hostname; // the server
    nfs_reqlist* reqlist;
    nfs_fh root;
};

extern "C" {
int nfs_init(void);
}

#endif
