// NFS client services used at start-up.
//
// STAND-IN: kernel/nfs/standins.cpp provides these until the NFS client and
// RPC arrive; they then replace that file and keep these declarations.
#ifndef _TAMRO_NFS_H
#define _TAMRO_NFS_H

extern "C" {
int nfs_init(void);
}

#endif
