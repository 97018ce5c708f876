// The portmapper client: port lookups for clients created without a port,
// and the local registrations of the server.
#include <abi/socket.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

// Asks a host's portmapper for a port, or tells the local one about a server's port, through the
// ordinary RPC client calls and the program table below. rpc_getport puts the calling task to
// sleep behind a child task; the decoder stores the answer in clnt->port, and pmap_getport_done
// finishes the binding when the parent wakes. RPC_CLNT_PORT_LOOKUP lets one task per client do the
// lookup while others wait on bindwait. pmap_register makes a synchronous call instead.
#define pmap_dprintk(...) rpc_dprintk(RPCDBG_PMAP, __VA_ARGS__)

static int xdr_error(rpc_rqst*, u32*, void*)
{
    return -EIO;
}

int xdr_encode_mapping(rpc_rqst* req, u32* p, void* mapping)
{
    rpc_portmap* map = (rpc_portmap*)mapping;
    pmap_dprintk("RPC: xdr_encode_mapping(%d, %d, %d, %d)\n", (int)map->prog, (int)map->vers, (int)map->prot,
                 map->port);
    *p++ = rpc_htonl(map->prog);
    *p++ = rpc_htonl(map->vers);
    *p++ = rpc_htonl(map->prot);
    *p++ = rpc_htonl(map->port);
    // The length runs from the start of the first vector, so it includes what was written there
    // before p: 40 bytes of header would give 40 + 16 = 56.
    req->send_len = (u32)((char*)p - (char*)req->send_vec[0].iov_base);
    req->send_vec[0].iov_len = req->send_len;
    return 0;
}

static int xdr_decode_port(rpc_rqst* req, u32* p, void* port)
{
    if (!xdr_room(p, rpc_reply_end(req), 1))
        return -EIO;
    *(u16*)port = (u16)rpc_ntohl(*p);
    return 0;
}

static int xdr_decode_bool(rpc_rqst* req, u32* p, void* result)
{
    if (!xdr_room(p, rpc_reply_end(req), 1))
        return -EIO;
    *(int*)result = (int)rpc_ntohl(*p);
    return 0;
}

// The position is the procedure number, so the order must stay. Set and unset send the same four
// words and both get a boolean back.
static rpc_procinfo pmap_procedures[4] = {
    {"pmap_null", xdr_error, xdr_error, 0, 0},
    {"pmap_set", xdr_encode_mapping, xdr_decode_bool, 4, 0},
    {"pmap_unset", xdr_encode_mapping, xdr_decode_bool, 4, 0},
    {"pmap_get", xdr_encode_mapping, xdr_decode_port, 4, 0},
};
static rpc_version pmap_version2 = {PMAP_VERSION, 4, pmap_procedures};
static rpc_version* pmap_versions[3] = {nullptr, nullptr, &pmap_version2};
static rpc_stat pmap_stats;
static rpc_program pmap_program = {"portmap", PMAP_PROGRAM, 3, pmap_versions, &pmap_stats};

rpc_clnt* pmap_create(const char* hostname, const sockaddr_in* srvaddr, int proto)
{
    // Works on a copy, because the caller may pass the address of its own transport, whose port
    // must not become the portmapper's.
    sockaddr_in addr = *srvaddr;
    addr.sin_port = rpc_htons(PMAP_PORT);
    rpc_xprt* xprt = xprt_create_proto(proto, &addr, nullptr);
    if (!xprt)
        return nullptr;
    rpc_clnt* clnt = rpc_create_client(xprt, hostname, &pmap_program, PMAP_VERSION, RPC_AUTH_NULL);
    if (!clnt) {
        xprt_destroy(xprt);
        return nullptr;
    }
    clnt->flags |= RPC_CLNT_SOFT | RPC_CLNT_VERBOSE | RPC_CLNT_SINGLE_USE;
    return clnt;
}

static void pmap_getport_done(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    pmap_dprintk("RPC: %4d pmap_getport_done(status %d, port %d)\n", task->task_id, task->status, clnt->port);
    if (task->status < 0) {
        task->action = nullptr;
    } else if (!clnt->port) {
        // A successful reply with port 0 means that the program is not registered there.
        task->status = -EACCES;
        task->action = nullptr;
    } else {
        clnt->port = rpc_htons(clnt->port);
        clnt->xprt->addr.sin_port = clnt->port;
    }
    // Cleared before the wake-up: a waiter that calls rpc_getport again with the flag still set
    // would go back to sleep with no lookup under way.
    clnt->flags &= ~(u32)RPC_CLNT_PORT_LOOKUP;
    rpc_wake_up_queue(&clnt->bindwait);
}

void rpc_getport(rpc_task* task, rpc_clnt* clnt)
{
    pmap_dprintk("RPC: %4d rpc_getport(%s, %d, %d, %d)\n", task->task_id, clnt->server, (int)clnt->prog,
                 (int)clnt->vers, (int)clnt->prot);
    if (clnt->flags & RPC_CLNT_PORT_LOOKUP) {
        task->timeout = 0;
        rpc_sleep_on(&clnt->bindwait, task, nullptr, nullptr);
        return;
    }
    clnt->flags |= RPC_CLNT_PORT_LOOKUP;
    rpc_task* child = nullptr;
    rpc_clnt* pmap_clnt = pmap_create(clnt->server, &clnt->xprt->addr, (int)clnt->prot);
    if (pmap_clnt)
        child = rpc_new_child(pmap_clnt, task);
    // Covers both a missing client and a missing child. The tasks on bindwait must be woken here
    // too, since pmap_getport_done will not run.
    if (!child) {
        clnt->flags &= ~(u32)RPC_CLNT_PORT_LOOKUP;
        rpc_wake_up_queue(&clnt->bindwait);
        task->status = -EIO;
        task->action = nullptr;
        return;
    }
    rpc_message msg = {PMAP_PROC_GETPORT, rpc_clnt_mapping(clnt), &clnt->port, nullptr};
    rpc_call_setup(child, &msg, 0);
    rpc_run_child(task, child, pmap_getport_done);
}

int pmap_register(u32 prog, u32 vers, int prot, unsigned short port, int* okay)
{
    pmap_dprintk("RPC: registering (%d, %d, %d, %d) with portmapper.\n", (int)prog, (int)vers, prot, port);
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = rpc_htonl(INADDR_LOOPBACK);
    rpc_clnt* pmap_clnt = pmap_create("localhost", &sin, RPC_PROTO_UDP);
    if (!pmap_clnt) {
        pmap_dprintk("RPC: couldn't create pmap client\n");
        return -EACCES;
    }
    rpc_portmap map = {prog, vers, (u32)prot, port};
    // Port 0 asks for removal of the mapping, any other port for its registration.
    rpc_message msg = {port ? (u32)PMAP_PROC_SET : (u32)PMAP_PROC_UNSET, &map, okay, nullptr};
    int error = rpc_call_sync(pmap_clnt, &msg, 0);
    pmap_dprintk("RPC: registration status %d/%d\n", error, *okay);
    // Reports only whether the call itself worked; the portmapper's yes or no is in *okay.
    return error < 0 ? error : 0;
}
