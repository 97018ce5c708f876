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

namespace {
// Until the server's procedures are built every call that needs a file
// is refused as a server without locks would refuse it.
u32 standin_void(svc_rqst*, void*, void*)
{
    return rpc_success;
}

u32 standin_nolocks(svc_rqst*, void* argp, void* resp)
{
    nlm_call_res* r = (nlm_call_res*)resp;
    r->cookie = ((nlm_call_args*)argp)->cookie;
    r->status = nlm_denied_nolocks;
    return rpc_success;
}
} // namespace

#define A sizeof(nlm_call_args)
#define R sizeof(nlm_call_res)
#define W sizeof(u32)
#define SPROC(handler, dec, enc, args, res) {handler, nlm_svc_dec_##dec, nlm_svc_enc_##enc, nullptr, args, res, 0}
extern "C" {
// STANDIN nlm_svc_procedures: the server's procedures, which answer remote lock requests, GRANTED callbacks and the status monitor's reboot notice.
svc_procedure nlm_svc_procedures[NLM_SVC_NRPROCS] = {
    SPROC(standin_void, void, void, W, W),
    SPROC(standin_nolocks, testargs, testres, A, R),
    SPROC(standin_nolocks, lockargs, res, A, R),
    SPROC(standin_nolocks, cancargs, res, A, R),
    SPROC(standin_nolocks, unlockargs, res, A, R),
    SPROC(standin_nolocks, testargs, res, A, R),
    SPROC(standin_void, testargs, void, A, W),
    SPROC(standin_void, lockargs, void, A, W),
    SPROC(standin_void, cancargs, void, A, W),
    SPROC(standin_void, unlockargs, void, A, W),
    SPROC(standin_void, testargs, void, A, W),
    SPROC(standin_void, void, void, R, W),
    SPROC(standin_void, void, void, R, W),
    SPROC(standin_void, void, void, R, W),
    SPROC(standin_void, void, void, R, W),
    SPROC(standin_void, void, void, R, W),
    SPROC(standin_void, void, void, W, W),
    SPROC(standin_void, void, void, W, W),
    SPROC(standin_void, void, void, W, W),
    SPROC(standin_void, void, void, W, W),
    SPROC(standin_nolocks, shareargs, shareres, A, R),
    SPROC(standin_nolocks, shareargs, shareres, A, R),
    SPROC(standin_nolocks, lockargs, res, A, R),
    SPROC(standin_void, notify, void, A, W),
    SPROC(standin_void, reboot, void, sizeof(nlm_reboot), W),
};
}
