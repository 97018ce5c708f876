// NFS client services used at start-up.
//
// What of this is not built yet lives in kernel/nfs/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_NFS_H
#define _TAMRO_NFS_H

extern "C" {
int nfs_init(void);
}

#endif
