// The server table the message code's version records point at, with
// handlers that only record the call, and the little the RPC helpers
// need beyond the messages.
#include "tests/host/lockmgr/xdr_fakes.h"
#include <tamro/lockd.h>
#include <tamro/sysctl.h>

// Shared by the handlers below and the tests. The list only grows in this file, so a test that
// looks at it clears it first.
fake_server fake_svc;

namespace {
// The number comes from the request and not from the table slot, so the caller must have set proc
// before the call.
u32 record(svc_rqst* rqstp, void*, void*)
{
    fake_svc.handled.push_back(rqstp->proc);
    return rpc_success;
}
} // namespace

#define A sizeof(nlm_call_args)
#define R sizeof(nlm_call_res)
#define W sizeof(u32)
#define P(dec, enc, args, res) {record, nlm_svc_dec_##dec, nlm_svc_enc_##enc, nullptr, args, res, 0}

extern "C" {
// Position is the procedure number, so a row put in or dropped shifts all that follow: the first
// shareargs is 20, notify 23, reboot 24. The void rows carry a handler too, so reaching one is
// recorded like any other call.
svc_procedure nlm_svc_procedures[NLM_SVC_NRPROCS] = {
    P(void, void, W, W),          P(testargs, testres, A, R), P(lockargs, res, A, R),
    P(cancargs, res, A, R),       P(unlockargs, res, A, R),   P(testargs, res, A, R),
    P(testargs, void, A, W),      P(lockargs, void, A, W),    P(cancargs, void, A, W),
    P(unlockargs, void, A, W),    P(testargs, void, A, W),    P(void, void, R, W),
    P(void, void, R, W),          P(void, void, R, W),        P(void, void, R, W),
    P(void, void, R, W),          P(void, void, W, W),        P(void, void, W, W),
    P(void, void, W, W),          P(void, void, W, W),        P(shareargs, shareres, A, R),
    P(shareargs, shareres, A, R), P(lockargs, res, A, R),     P(notify, void, A, W),
    P(reboot, void, sizeof(nlm_reboot), W),
};

void init_waitqueue_head(wait_queue_head* h)
{
    // An empty ring points at itself; list code follows these links without a null check.
    h->task_list.next = h->task_list.prev = &h->task_list;
    h->magic = h;
}

ctl_table_header* register_sysctl_table(ctl_table*, int)
{
    return nullptr;
}
void unregister_sysctl_table(ctl_table_header*) {}
void rpc_show_tasks(void) {}
}
