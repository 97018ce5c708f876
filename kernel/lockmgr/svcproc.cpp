// The lock manager's procedures as remote clients call them: each finds
// the caller's host and the served file, asks the lock, share or cleanup
// code, and leaves the NLM status in the result; the _MSG forms answer by
// a callback to the caller instead, and the status monitor's notification
// of a rebooted peer starts the client's reclaim.
#include <abi/in.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/string.h>

#define proc_dprintk(...) nlm_dprintk(NLMDBG_CLIENT, __VA_ARGS__)

namespace {

constexpr u32 LOOPBACK = nlm_wire(0x7f000001);

u32 status_of(u32 wire)
{
    return rpc_ntohl(wire);
}

// The grace period answers everything but reclaims.
bool in_grace(const nlm_call_args* argp, bool reclaim_passes)
{
    return nlmsvc_grace_period && !(reclaim_passes && argp->reclaim);
}

} // namespace

extern "C" {

// The common step: the caller's host and, when filep is given, the served
// file, with the lock bound to both; a non-zero NLM status otherwise.
u32 nlmsvc_retrieve_args(svc_rqst* rqstp, nlm_call_args* argp, nlm_host** hostp, nlm_served_file** filep)
{
    // Without a file service there is nothing to lock.
    if (!nlmsvc_ops)
        return nlm_denied_nolocks;
    if (!rqstp->client) {
        printk("<5>lockd: unauthenticated request from (%08x:%d)\n", rpc_ntohl(rqstp->addr.sin_addr.s_addr),
               rpc_ntohs(rqstp->addr.sin_port));
        return nlm_denied_nolocks;
    }
    nlm_host* host = nlmsvc_lookup_host(rqstp);
    if (!host)
        return nlm_denied_nolocks;
    if (argp->monitor && !(host->flags & NLM_HOST_MONITORED) && nsm_monitor(host) < 0)
        goto no_locks;
    *hostp = host;
    if (filep) {
        nlm_served_file* file;
        if (nlm_file_lookup(rqstp, &file, &argp->lock.fh))
            goto no_locks;
        *filep = file;
        argp->lock.fl.fl_file = &file->file;
        argp->lock.fl.fl_owner = reinterpret_cast<files_struct*>(host);
    }
    return 0;
no_locks:
    nlm_release_host(host);
    return nlm_denied_nolocks;
}

} // extern "C"

namespace {

using file_work = u32 (*)(svc_rqst*, nlm_call_args*, nlm_call_res*, nlm_host*, nlm_served_file*);

// What every procedure on a file does around its work: the cookie back,
// the grace test, the host and file found, and both released after.
u32 serve_file(svc_rqst* rqstp, void* a, void* r, bool reclaim_passes, const char* traced, file_work work)
{
    auto* argp = static_cast<nlm_call_args*>(a);
    auto* resp = static_cast<nlm_call_res*>(r);
    resp->cookie = argp->cookie;
    if (in_grace(argp, reclaim_passes)) {
        resp->status = nlm_denied_grace_period;
        return rpc_success;
    }
    nlm_host* host;
    nlm_served_file* file;
    if ((resp->status = nlmsvc_retrieve_args(rqstp, argp, &host, &file)))
        return rpc_success;
    resp->status = work(rqstp, argp, resp, host, file);
    proc_dprintk(traced, (int)status_of(resp->status), (int)rqstp->vers);
    nlm_release_host(host);
    nlm_release_file(file);
    return rpc_success;
}

// A _MSG call: the procedure into a result of our own, sent back as the
// matching _RES call.
u32 answer_by_callback(svc_rqst* rqstp, void* argp, svc_procfunc proc, u32 res_proc)
{
    nlm_call_res res;
    memset(&res, 0, sizeof res);
    u32 stat = proc(rqstp, argp, &res);
    return stat == rpc_success ? nlmsvc_send_res(rqstp, res_proc, &res) : stat;
}

} // namespace

extern "C" {

u32 nlm_srv_null(svc_rqst*, void*, void*)
{
    proc_dprintk("lockd: NULL          called\n");
    return rpc_success;
}

u32 nlm_srv_test(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: TEST          called\n");
    return serve_file(rqstp, argp, resp, false, "lockd: TEST          status %d vers %d\n",
                      [](svc_rqst*, nlm_call_args* a, nlm_call_res* r, nlm_host*, nlm_served_file* f) {
                          return nlmsvc_testlock(f, &a->lock, &r->lock);
                      });
}

u32 nlm_srv_lock(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: LOCK          called\n");
    return serve_file(rqstp, argp, resp, true, "lockd: LOCK          status %d\n",
                      [](svc_rqst* rq, nlm_call_args* a, nlm_call_res*, nlm_host*, nlm_served_file* f) {
                          return nlmsvc_lock(rq, f, &a->lock, a->block, &a->cookie);
                      });
}

u32 nlm_srv_cancel(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: CANCEL        called\n");
    return serve_file(rqstp, argp, resp, false, "lockd: CANCEL        status %d\n",
                      [](svc_rqst*, nlm_call_args* a, nlm_call_res*, nlm_host*, nlm_served_file* f) {
                          return nlmsvc_cancel(f, &a->lock);
                      });
}

u32 nlm_srv_unlock(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: UNLOCK        called\n");
    return serve_file(rqstp, argp, resp, false, "lockd: UNLOCK        status %d\n",
                      [](svc_rqst*, nlm_call_args* a, nlm_call_res*, nlm_host*, nlm_served_file* f) {
                          return nlmsvc_unlock(f, &a->lock);
                      });
}

// A server grants a lock our own client waits for.
u32 nlm_srv_granted(svc_rqst*, void* a, void* r)
{
    auto* argp = static_cast<nlm_call_args*>(a);
    auto* resp = static_cast<nlm_call_res*>(r);
    proc_dprintk("lockd: GRANTED       called\n");
    resp->cookie = argp->cookie;
    resp->status = nlmclnt_grant(&argp->lock);
    proc_dprintk("lockd: GRANTED       status %d\n", (int)status_of(resp->status));
    return rpc_success;
}

// The _MSG forms: the same work, the answer sent back as a call of its own.
u32 nlm_srv_test_msg(svc_rqst* rqstp, void* argp, void*)
{
    proc_dprintk("lockd: TEST_MSG      called\n");
    return answer_by_callback(rqstp, argp, nlm_srv_test, NLMPROC_TEST_RES);
}

u32 nlm_srv_lock_msg(svc_rqst* rqstp, void* argp, void*)
{
    proc_dprintk("lockd: LOCK_MSG      called\n");
    return answer_by_callback(rqstp, argp, nlm_srv_lock, NLMPROC_LOCK_RES);
}

u32 nlm_srv_cancel_msg(svc_rqst* rqstp, void* argp, void*)
{
    proc_dprintk("lockd: CANCEL_MSG    called\n");
    return answer_by_callback(rqstp, argp, nlm_srv_cancel, NLMPROC_CANCEL_RES);
}

u32 nlm_srv_unlock_msg(svc_rqst* rqstp, void* argp, void*)
{
    proc_dprintk("lockd: UNLOCK_MSG    called\n");
    return answer_by_callback(rqstp, argp, nlm_srv_unlock, NLMPROC_UNLOCK_RES);
}

u32 nlm_srv_granted_msg(svc_rqst* rqstp, void* argp, void*)
{
    proc_dprintk("lockd: GRANTED_MSG   called\n");
    return answer_by_callback(rqstp, argp, nlm_srv_granted, NLMPROC_GRANTED_RES);
}

u32 nlm_srv_share(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: SHARE         called\n");
    // The decoder leaves reclaim 0: a SHARE never passes the grace period.
    return serve_file(rqstp, argp, resp, true, "lockd: SHARE         status %d\n",
                      [](svc_rqst*, nlm_call_args* a, nlm_call_res*, nlm_host* h, nlm_served_file* f) {
                          return nlmsvc_share(h, f, a);
                      });
}

u32 nlm_srv_unshare(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: UNSHARE       called\n");
    return serve_file(rqstp, argp, resp, false, "lockd: UNSHARE       status %d\n",
                      [](svc_rqst*, nlm_call_args* a, nlm_call_res*, nlm_host* h, nlm_served_file* f) {
                          return nlmsvc_unshare(h, f, a);
                      });
}

// A LOCK from a client that will not be monitored.
u32 nlm_srv_nm_lock(svc_rqst* rqstp, void* argp, void* resp)
{
    proc_dprintk("lockd: NM_LOCK       called\n");
    static_cast<nlm_call_args*>(argp)->monitor = 0;
    return nlm_srv_lock(rqstp, argp, resp);
}

// A client host rebooted and says so itself.
u32 nlm_srv_free_all(svc_rqst* rqstp, void* argp, void*)
{
    proc_dprintk("lockd: FREE_ALL      called\n");
    nlm_host* host;
    if (nlmsvc_retrieve_args(rqstp, static_cast<nlm_call_args*>(argp), &host, nullptr))
        return rpc_success;
    nlmsvc_free_host_resources(host);
    nlm_release_host(host);
    return rpc_success;
}

// The local status monitor reports a rebooted peer: our client reclaims
// what it held there, and what the peer held here goes.
u32 nlm_srv_sm_notify(svc_rqst* rqstp, void* a, void*)
{
    auto* argp = static_cast<nlm_reboot*>(a);
    proc_dprintk("lockd: SM_NOTIFY     called\n");
    if (rqstp->addr.sin_addr.s_addr != LOOPBACK || rpc_ntohs(rqstp->addr.sin_port) >= 1024) {
        printk("<4>lockd: rejected NSM callback from %08x:%d\n", rpc_ntohl(rqstp->addr.sin_addr.s_addr),
               rpc_ntohs(rqstp->addr.sin_port));
        return rpc_system_err;
    }
    sockaddr_in saddr;
    memset(&saddr, 0, sizeof saddr);
    saddr.sin_family = AF_INET;
    saddr.sin_addr.s_addr = argp->addr;
    if (nlm_host* host = nlmclnt_lookup_host(&saddr, IPPROTO_UDP, NLM_VERSION)) {
        nlmclnt_recovery(host, argp->state);
        nlm_release_host(host);
    }
    if (nlmsvc_ops) {
        svc_client* clnt = nlmsvc_ops->exp_getclient(&saddr);
        if (nlm_host* host = clnt ? nlm_lookup_host(clnt, nullptr, 0, 0) : nullptr) {
            nlmsvc_free_host_resources(host);
            nlm_release_host(host);
        }
    }
    return rpc_success;
}

// Sends a _MSG call's result back to the caller as the matching _RES call.
u32 nlmsvc_send_res(svc_rqst* rqstp, u32 proc, nlm_call_res* resp)
{
    nlm_call* call = nlmclnt_alloc_call();
    if (!call)
        return rpc_system_err;
    nlm_host* host = nlmclnt_lookup_host(&rqstp->addr, rqstp->prot, rqstp->vers);
    if (!host) {
        rpc_free(call);
        return rpc_system_err;
    }
    call->flags = RPC_TASK_ASYNC;
    call->host = host;
    // The _RES encoders read the call's arguments as a result.
    static_assert(sizeof(nlm_call_res) <= sizeof(nlm_call_args));
    memcpy(&call->args, resp, sizeof *resp);
    int started = nlmclnt_async_call(call, proc, nlmsvc_send_res_done);
    // The call holds its own reference while it runs.
    nlm_release_host(host);
    if (started < 0) {
        rpc_free(call);
        return rpc_system_err;
    }
    return rpc_success;
}

void nlmsvc_send_res_done(rpc_task* task)
{
    auto* call = static_cast<nlm_call*>(task->call_data);
    if (task->status < 0)
        proc_dprintk("lockd: %4d callback failed (errno = %d)\n", task->task_id, -task->status);
    nlm_release_host(call->host);
    rpc_release_task(task);
    rpc_free(call);
}

#define PROC(handler, dec, enc, argsize, ressize) \
    { nlm_srv_##handler, nlm_svc_dec_##dec, nlm_svc_enc_##enc, nullptr, sizeof(argsize), sizeof(ressize), 0 }

svc_procedure nlm_svc_procedures[NLM_SVC_NRPROCS] = {
    PROC(null, void, void, u32, u32),
    PROC(test, testargs, testres, nlm_call_args, nlm_call_res),
    PROC(lock, lockargs, res, nlm_call_args, nlm_call_res),
    PROC(cancel, cancargs, res, nlm_call_args, nlm_call_res),
    PROC(unlock, unlockargs, res, nlm_call_args, nlm_call_res),
    PROC(granted, testargs, res, nlm_call_args, nlm_call_res),
    PROC(test_msg, testargs, void, nlm_call_args, u32),
    PROC(lock_msg, lockargs, void, nlm_call_args, u32),
    PROC(cancel_msg, cancargs, void, nlm_call_args, u32),
    PROC(unlock_msg, unlockargs, void, nlm_call_args, u32),
    PROC(granted_msg, testargs, void, nlm_call_args, u32),
    // The _RES answers to our own _MSG calls: nothing awaits them.
    PROC(null, void, void, nlm_call_res, u32),
    PROC(null, void, void, nlm_call_res, u32),
    PROC(null, void, void, nlm_call_res, u32),
    PROC(null, void, void, nlm_call_res, u32),
    PROC(null, void, void, nlm_call_res, u32),
    PROC(null, void, void, u32, u32),
    PROC(null, void, void, u32, u32),
    PROC(null, void, void, u32, u32),
    PROC(null, void, void, u32, u32),
    PROC(share, shareargs, shareres, nlm_call_args, nlm_call_res),
    PROC(unshare, shareargs, shareres, nlm_call_args, nlm_call_res),
    PROC(nm_lock, lockargs, res, nlm_call_args, nlm_call_res),
    PROC(free_all, notify, void, nlm_call_args, u32),
    PROC(sm_notify, reboot, void, nlm_reboot, u32),
};

} // extern "C"
