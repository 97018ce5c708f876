// STAND-IN for the NFS client of later work.
#include <tamro/init.h>
#include <tamro/nfs.h>

extern "C" {

// Real: creates the NFS slab caches and registers the "nfs" file-system type.
__init int nfs_init(void)
{
    return 0;
}

}
