// What the lock manager's own parts call of the status-monitor client,
// which is not built yet; the tags say what the real ones do (`make
// standins` lists them).
#include <abi/errno.h>
#include <tamro/lockd.h>

extern "C" {

// STANDIN nsm_local_state: the local status monitor's state number from its last SM_MON reply.
u32 nsm_local_state;

// STANDIN nsm_monitor: asks the local status monitor to watch a host.
int nsm_monitor(nlm_host*)
{
    return -EACCES;
}
}
