// The status-monitor client: before the lock manager relies on a peer it
// asks the local status monitor (program 100024 on this host) to watch
// it, so that a reboot of the peer comes back as a notification to the
// lock manager's procedure 24. The reply's state number goes into every
// lock call.
#include <abi/errno.h>
#include <abi/in.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/string.h>
#include <tamro/utsname.h>

#define mon_dprintk(...) nlm_dprintk(NLMDBG_MONITOR, __VA_ARGS__)

u32 nsm_local_state;

namespace {

int xdr_error(rpc_rqst*, u32*, void*)
{
    return -EACCES;
}

} // namespace

extern "C" {

int xdr_encode_mon(rpc_rqst* req, u32* p, void* obj)
{
    const nsm_args* a = (const nsm_args*)obj;
    mon_dprintk("nsm: xdr_encode_mon(%08x, %d, %d, %d)\n", rpc_ntohl(a->addr), (int)a->prog, (int)a->vers,
                (int)a->proc);
    char name[20];
    const u8* b = (const u8*)&a->addr;
    sprintf(name, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    const char* me = system_utsname.nodename;
    bool with_priv = req->task && req->task->msg.proc == SM_MON;
    u32 words = xdr_obj_words(strlen(name)) + xdr_obj_words(strlen(me)) + 3 + (with_priv ? SM_PRIV_SIZE / 4 : 0);
    if (!xdr_room(p, rpc_send_end(req), words))
        return -EIO;
    p = xdr_encode_string(p, name);
    p = xdr_encode_string(p, me);
    p = xdr_put_word(p, a->prog);
    p = xdr_put_word(p, a->vers);
    p = xdr_put_word(p, a->proc);
    if (with_priv) {
        // What the monitor hands back with a notification: the peer.
        *p++ = a->addr;
        *p++ = 0;
        *p++ = 0;
        *p++ = 0;
    }
    return rpc_end_send(req, p);
}

int xdr_decode_stat_res(rpc_rqst* req, u32* p, void* obj)
{
    nsm_res* r = (nsm_res*)obj;
    if (!xdr_room(p, rpc_reply_end(req), 2))
        return -EIO;
    r->status = rpc_ntohl(*p++);
    r->state = rpc_ntohl(*p++);
    mon_dprintk("nsm: xdr_decode_stat_res status %d state %d\n", (int)r->status, (int)r->state);
    return 0;
}

int xdr_decode_stat(rpc_rqst* req, u32* p, void* obj)
{
    nsm_res* r = (nsm_res*)obj;
    if (!xdr_room(p, rpc_reply_end(req), 1))
        return -EIO;
    r->state = rpc_ntohl(*p++);
    return 0;
}

static rpc_procinfo nsm_procedures[SM_NRPROCS] = {
    {"sm_null", xdr_error, xdr_error, 0, 0},
    {"sm_stat", xdr_error, xdr_error, 0, 0},
    {"sm_mon", xdr_encode_mon, xdr_decode_stat_res, 1084, 0},
    {"sm_unmon", xdr_encode_mon, xdr_decode_stat, 1068, 0},
    {"sm_unmon_all", xdr_error, xdr_error, 0, 0},
    {"sm_simu_crash", xdr_error, xdr_error, 0, 0},
    {"sm_notify", xdr_error, xdr_error, 0, 0},
};
static rpc_version nsm_version1 = {SM_VERSION, SM_NRPROCS, nsm_procedures};
static rpc_version* nsm_versions[] = {nullptr, &nsm_version1};
static rpc_stat nsm_stats;
rpc_program nsm_program = {"statd", SM_PROGRAM, 2, nsm_versions, &nsm_stats};

rpc_clnt* nsm_create(void)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = rpc_htonl(INADDR_LOOPBACK);
    sin.sin_port = 0; // the portmapper knows the monitor's
    rpc_xprt* xprt = xprt_create_proto(IPPROTO_UDP, &sin, nullptr);
    if (!xprt)
        return nullptr;
    rpc_clnt* clnt = rpc_create_client(xprt, "localhost", &nsm_program, SM_VERSION, RPC_AUTH_NULL);
    if (!clnt) {
        xprt_destroy(xprt);
        return nullptr;
    }
    clnt->flags |= RPC_CLNT_SOFT | RPC_CLNT_VERBOSE | RPC_CLNT_SINGLE_USE;
    return clnt;
}

int nsm_mon_unmon(nlm_host* host, const char* what, u32 proc)
{
    mon_dprintk("lockd: nsm_%s(%s)\n", what, host->name);
    rpc_clnt* clnt = nsm_create();
    if (!clnt)
        return -EACCES;
    nsm_args args = {host->addr.sin_addr.s_addr, NLM_PROGRAM, NLM_VERSION, NLMPROC_NSM_NOTIFY};
    nsm_res res = {};
    rpc_message msg = {proc, &args, &res, nullptr};
    int status = rpc_call_sync(clnt, &msg, 0);
    if (status < 0) {
        printk("<7>nsm_mon_unmon: rpc failed, status=%d\n", status);
        return status;
    }
    // An SM_UNMON reply is only the monitor's state number: its call
    // going through is all there is to judge.
    if (proc == SM_UNMON)
        return 0;
    if (res.status == 0) {
        nsm_local_state = res.state;
        return 0;
    }
    printk("<5>lockd: cannot %s %s\n", what, host->name);
    return -EACCES;
}

int nsm_monitor(nlm_host* host)
{
    int status = nsm_mon_unmon(host, "monitor", SM_MON);
    if (status == 0)
        host->flags |= NLM_HOST_MONITORED;
    return status;
}

int nsm_unmonitor(nlm_host* host)
{
    int status = nsm_mon_unmon(host, "unmonitor", SM_UNMON);
    if (status == 0)
        host->flags &= ~NLM_HOST_MONITORED;
    return status;
}
}
