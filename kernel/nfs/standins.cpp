// What the kernel calls of the NFS client, which is not built yet; the tag
// says what the real one does (`make standins` lists it).
#include <tamro/init.h>
#include <tamro/nfs.h>

extern "C" {

// STANDIN nfs_init: creates the NFS slab caches and registers the "nfs" file-system type.
__init int nfs_init(void)
{
    return 0;
}

}
