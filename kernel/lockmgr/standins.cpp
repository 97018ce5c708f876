// What the lock manager's own parts call of its client and server halves
// that are not built yet; the tags say what the real ones do (`make
// standins` lists them).
#include <tamro/lockd.h>

extern "C" {

// STANDIN nlmsvc_retry_blocked: grants the server's blocked locks whose retry time has come and returns the ticks to the next one.
unsigned long nlmsvc_retry_blocked(void)
{
    return 0x7FFFFFFF;
}

// STANDIN nlmsvc_mark_resources: marks every host that holds a server lock, block or share as in use before a host collection.
void nlmsvc_mark_resources(void) {}

// STANDIN nlmclnt_grant: wakes the process waiting for a blocked lock that the server's GRANTED callback names.
u32 nlmclnt_grant(nlm_lock*)
{
    return nlm_denied;
}

// STANDIN nlmclnt_recovery: starts re-sending the locks held on a host whose status monitor reports a reboot.
void nlmclnt_recovery(nlm_host*, u32) {}
}
