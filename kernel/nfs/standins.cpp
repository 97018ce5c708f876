// What the NFS client calls of the lock manager, which is not built yet;
// the tags say what the real ones do (`make standins` lists them).
#include <abi/errno.h>
#include <tamro/nfs_fs.h>

extern "C" {

// STANDIN nlmclnt_proc: asks the server's lock manager to test, take or release a POSIX lock.
int nlmclnt_proc(inode*, int, file_lock*)
{
    return -ENOLCK;
}
}
