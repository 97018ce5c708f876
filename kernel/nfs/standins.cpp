// What the NFS client calls of the lock manager, which is not built yet;
// the tags say what the real ones do (`make standins` lists them).
#include <abi/errno.h>
#include <tamro/nfs_fs.h>

extern "C" {

// STANDIN lockd_up: starts the lock manager's service thread for a mount (first user) and counts one user.
int lockd_up(void)
{
    return 0;
}

// STANDIN lockd_down: drops a user of the lock manager and stops its thread with the last.
void lockd_down(void) {}

// STANDIN nlmclnt_proc: asks the server's lock manager to test, take or release a POSIX lock.
int nlmclnt_proc(inode*, int, file_lock*)
{
    return -ENOLCK;
}
}
