// What the lock manager's own parts call of its client and server halves
// that are not built yet; the tags say what the real ones do (`make
// standins` lists them).
#include <abi/errno.h>
#include <tamro/lockd.h>

extern "C" {

// STANDIN nlmclnt_grant: wakes the process waiting for a blocked lock that the server's GRANTED callback names.
u32 nlmclnt_grant(nlm_lock*)
{
    return nlm_denied;
}

// STANDIN nlmclnt_recovery: starts re-sending the locks held on a host whose status monitor reports a reboot.
void nlmclnt_recovery(nlm_host*, u32) {}
}

// What the server's procedures call of the status monitor and the
// client half.
extern "C" {

// STANDIN nsm_monitor: asks the local status monitor to watch a host.
int nsm_monitor(nlm_host*)
{
    return -EACCES;
}

// STANDIN nlmclnt_setgrantargs: fills a call's arguments for a GRANTED callback of a lock.
int nlmclnt_setgrantargs(nlm_call*, nlm_lock*)
{
    return 0;
}

// STANDIN nlmclnt_freegrantargs: frees the owner handle a GRANTED call's arguments copied.
void nlmclnt_freegrantargs(nlm_call*) {}

// STANDIN nlmclnt_alloc_call: a heap call record for an asynchronous call.
nlm_call* nlmclnt_alloc_call(void)
{
    return nullptr;
}

// STANDIN nlmclnt_async_call: starts an NLM call that completes in rpciod.
int nlmclnt_async_call(nlm_call*, u32, rpc_action)
{
    return -ENOLCK;
}
}
