// The RPC client: programs, versions and procedures, the client record of
// one server and program version, the call entry points, the statistics
// record and the portmapper client.
#ifndef _TAMRO_SUNRPC_CLNT_H
#define _TAMRO_SUNRPC_CLNT_H
#include <abi/in.h>
#include <abi/signal.h>
#include <tamro/sunrpc/auth.h>
#include <tamro/sunrpc/sched.h>
#include <tamro/sunrpc/xdr.h>
#include <tamro/sunrpc/xprt.h>
#include <tamro/types.h>

struct rpc_program;
struct proc_entry;

// encode writes the arguments at p and sets the request's send_len to the
// end of what it wrote; decode reads the results at p and its result
// becomes the task's status.
typedef int (*kxdrproc_t)(rpc_rqst* req, u32* p, void* obj);

struct rpc_procinfo {
    const char* name;
    kxdrproc_t encode;
    kxdrproc_t decode; // null: no reply expected
    u32 buffer_size;   // bytes beyond the header slack
    u32 calls;
};

struct rpc_version {
    u32 number;
    u32 proc_count;
    rpc_procinfo* procs;
};

struct rpc_stat {
    rpc_program* program;
    u32 net_calls;
    u32 net_udp_calls;
    u32 net_tcp_calls;
    u32 net_tcp_connects;
    u32 reconnects;
    u32 calls;
    u32 retransmits;
    u32 cred_refreshes;
    u32 garbage_replies;
};

struct rpc_program {
    const char* name;
    u32 number;
    u32 version_count;
    rpc_version** versions;
    rpc_stat* stats;
};

// rpc_clnt.flags
#define RPC_CLNT_SOFT 0x01
#define RPC_CLNT_INTR 0x02
#define RPC_CLNT_VERBOSE 0x04
#define RPC_CLNT_AUTO_PORT 0x08
#define RPC_CLNT_PORT_LOOKUP 0x10
#define RPC_CLNT_SINGLE_USE 0x20
#define RPC_CLNT_DEAD 0x40

#define RPC_NODE_MAX 32

// The portmapper's mapping record as the client's prog..port fields lay it
// out; port in network order once a lookup has stored it.
struct rpc_portmap {
    u32 prog;
    u32 vers;
    u32 prot;
    u16 port;
};

struct rpc_clnt {
    s32 users;
    rpc_xprt* xprt;
    rpc_procinfo* procs;
    u32 proc_count;
    const char* server;
    const char* program_name;
    rpc_auth* auth;
    rpc_stat* stats;
    u32 flags;
    u32 options;
    u32 prog;
    u32 vers;
    u32 prot;
    u16 port;
    rpc_wait_queue bindwait;
    u32 node_len;
    char node_name[RPC_NODE_MAX];
};

static inline rpc_portmap* rpc_clnt_mapping(rpc_clnt* clnt)
{
    return reinterpret_cast<rpc_portmap*>(&clnt->prog);
}

#define PMAP_PROGRAM 100000
#define PMAP_VERSION 2
#define PMAP_PORT 111
#define PMAP_PROC_NULL 0
#define PMAP_PROC_SET 1
#define PMAP_PROC_UNSET 2
#define PMAP_PROC_GETPORT 3

extern "C" {
rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* server, rpc_program* program, u32 vers,
                            int flavor);
int rpc_shutdown_client(rpc_clnt* clnt);
int rpc_destroy_client(rpc_clnt* clnt);
void rpc_release_client(rpc_clnt* clnt);
void rpc_clnt_sigmask(rpc_clnt* clnt, signal_set* oldset);
void rpc_clnt_sigunmask(rpc_clnt* clnt, signal_set* oldset);
int rpc_call_sync(rpc_clnt* clnt, rpc_message* msg, int flags);
int rpc_call_async(rpc_clnt* clnt, rpc_message* msg, int flags, rpc_action callback,
                   void* call_data);
void rpc_call_setup(rpc_task* task, rpc_message* msg, int flags);
void rpc_restart_call(rpc_task* task);
void rpc_default_exit(rpc_task* task);

// The steps, in the order a call runs them.
void call_reserve(rpc_task* task);
void call_reserveresult(rpc_task* task);
void call_allocate(rpc_task* task);
void call_encode(rpc_task* task);
void call_bind(rpc_task* task);
void call_reconnect(rpc_task* task);
void call_transmit(rpc_task* task);
void call_status(rpc_task* task);
void call_timeout(rpc_task* task);
void call_decode(rpc_task* task);
void call_refresh(rpc_task* task);
void call_refreshresult(rpc_task* task);
// The header at the start of the task's buffer; the position after the
// verifier, or null.
u32* call_header(rpc_task* task);
// The results' position in the reply, or null (next step set or ended).
u32* call_verify(rpc_task* task);

// Portmapper client.
rpc_clnt* pmap_create(const char* hostname, const sockaddr_in* srvaddr, int proto);
void rpc_getport(rpc_task* task, rpc_clnt* clnt);
int pmap_register(u32 prog, u32 vers, int prot, unsigned short port, int* okay);
int xdr_encode_mapping(rpc_rqst* req, u32* p, void* mapping);

// /proc/net/rpc.
extern proc_entry* proc_net_rpc;
void rpc_proc_init(void);
void rpc_proc_exit(void);
proc_entry* rpc_proc_register(rpc_stat* stats);
void rpc_proc_unregister(const char* name);
int rpc_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data);
}

#endif
