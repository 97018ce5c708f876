// The network lock manager (program 100021, versions 1 and 3) and its
// status-monitor client: the records the client and server share, the
// hosts they talk to, the "lockd" service, the messages, and the server's
// blocked locks, served files and share reservations.
#ifndef _TAMRO_LOCKD_H
#define _TAMRO_LOCKD_H
#include <abi/in.h>
#include <asm/semaphore.h>
#include <tamro/locks.h>
#include <tamro/nfs.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>
#include <tamro/sunrpc/xdr.h>
#include <tamro/types.h>
#include <tamro/wait.h>

#define NLM_PROGRAM 100021
#define NLM_VERSION 1
#define NLM_VERSION3 3

// Procedure numbers.
#define NLMPROC_NULL 0
#define NLMPROC_TEST 1
#define NLMPROC_LOCK 2
#define NLMPROC_CANCEL 3
#define NLMPROC_UNLOCK 4
#define NLMPROC_GRANTED 5
#define NLMPROC_TEST_MSG 6
#define NLMPROC_LOCK_MSG 7
#define NLMPROC_CANCEL_MSG 8
#define NLMPROC_UNLOCK_MSG 9
#define NLMPROC_GRANTED_MSG 10
#define NLMPROC_TEST_RES 11
#define NLMPROC_LOCK_RES 12
#define NLMPROC_CANCEL_RES 13
#define NLMPROC_UNLOCK_RES 14
#define NLMPROC_GRANTED_RES 15
#define NLMPROC_SHARE 20
#define NLMPROC_UNSHARE 21
#define NLMPROC_NM_LOCK 22
#define NLMPROC_FREE_ALL 23
#define NLMPROC_NSM_NOTIFY 24
#define NLM_CLNT_NRPROCS 24 // the client's table
#define NLM_SVC_NRPROCS 25  // the server's, with the status monitor's notification

// Protocol statuses in host order, as the client's decoders leave them.
#define NLM_LCK_GRANTED 0
#define NLM_LCK_DENIED 1
#define NLM_LCK_DENIED_NOLOCKS 2
#define NLM_LCK_BLOCKED 3
#define NLM_LCK_DENIED_GRACE_PERIOD 4

constexpr u32 nlm_wire(u32 v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}

// The same statuses in network order, as the server keeps them in its
// results (its encoders copy them unchanged).
constexpr u32 nlm_granted = nlm_wire(NLM_LCK_GRANTED);
constexpr u32 nlm_denied = nlm_wire(NLM_LCK_DENIED);
constexpr u32 nlm_denied_nolocks = nlm_wire(NLM_LCK_DENIED_NOLOCKS);
constexpr u32 nlm_blocked = nlm_wire(NLM_LCK_BLOCKED);
constexpr u32 nlm_denied_grace_period = nlm_wire(NLM_LCK_DENIED_GRACE_PERIOD);

// nlm_debug bits.
#define NLMDBG_SVC 0x0001
#define NLMDBG_CLIENT 0x0002
#define NLMDBG_SVCLOCK 0x0008
#define NLMDBG_MONITOR 0x0010
#define NLMDBG_SVCSUBS 0x0040
#define NLMDBG_HOSTCACHE 0x0080
#define nlm_dprintk(bit, ...) RPC_DEBUG(nlm_debug, bit, __VA_ARGS__)

// ---- messages ----

#define NLM_MAXCOOKIELEN 8
#define NLM_MAXSTRLEN 1024 // caller names and owner handles read at most this long
#define NLM_OWNER_LEN 75   // the owner text a call carries in its own buffer

struct nlm_cookie {
    u8 data[NLM_MAXCOOKIELEN];
    u32 len;
};

// One lock as both ends name it; fl carries owner, pid, flags, type,
// start and end.
struct nlm_lock {
    char* caller;
    nfs_fh fh;
    xdr_netobj oh;
    file_lock fl;
};

struct nlm_call_args {
    nlm_cookie cookie;
    nlm_lock lock;
    s32 block;
    s32 reclaim;
    s32 state;
    s32 monitor;
    s32 share_access;
    s32 share_mode;
};

// status: network order on the server side, host order on the client's.
// lock: the conflicting holder of a TEST reply.
struct nlm_call_res {
    nlm_cookie cookie;
    u32 status;
    nlm_lock lock;
};

struct nlm_host;

// One call in flight.
struct nlm_call {
    u32 flags; // the RPC task's: 0 or RPC_TASK_ASYNC
    nlm_host* host;
    nlm_call_args args;
    nlm_call_res res;
    char owner[NLM_OWNER_LEN];
};

// The status monitor's notification of a rebooted peer (procedure 24):
// mon points into the request.
struct nlm_reboot {
    char* mon;
    u32 len;
    u32 state;
    u32 addr; // the peer's IPv4 address as stored (network order)
};

// The sizes the RPC server reserves for a call's argument and result
// records.
#define NLMSVC_BUFSIZE 4096
#define NLMSVC_XDRSIZE 156
static_assert(sizeof(nlm_call_args) <= NLMSVC_XDRSIZE && sizeof(nlm_call_res) <= NLMSVC_XDRSIZE &&
              sizeof(nlm_reboot) <= NLMSVC_XDRSIZE);

// ---- hosts ----

// nlm_host.flags
#define NLM_HOST_RECLAIMING 0x1 // locks are being re-sent after the peer rebooted
#define NLM_HOST_IN_USE 0x2     // marked by the server before a collection
#define NLM_HOST_MONITORED 0x4  // the local status monitor watches the peer

#define NLM_HOST_NRHASH 32
#define NLM_HOST_MAX 64
#define NLM_HOST_REBIND (60 * 100)
#define NLM_HOST_EXPIRE (120 * 100)
#define NLM_HOST_COLLECT (60 * 100)
#define NLM_HOST_EXPIRE_MANY (300 * 100)  // more than NLM_HOST_MAX hosts
#define NLM_HOST_COLLECT_MANY (120 * 100)
#define NLM_HOST_NAMELEN 20

struct svc_client; // the export client of a file service

struct nlm_host {
    nlm_host* next;
    sockaddr_in addr; // port kept 0: the client asks the portmapper
    struct svc_client* svc_client;
    rpc_clnt* rpc_client;
    char name[NLM_HOST_NAMELEN];
    u32 version;
    u16 proto;
    u16 auth_flavor;
    u32 flags;
    wait_queue_head grace_wait;
    u32 reboot_count;
    u32 nsm_state;
    u32 count;
    semaphore sema;
    unsigned long next_rebind;
    unsigned long expires;
};

// ---- the client ----

#define NLM_CLNT_COOKIE_START 0x1234
#define NLM_CLNT_BLOCK_WAIT 3000 // ticks a blocked lock waits before it is sent again
#define NLM_CLNT_GRACE_WAIT 1500

// file_lock.fl_lmdata.flags
#define NLM_LOCK_GRANTED 0x1 // the server holds this lock

// One process waiting for a blocked lock.
struct nlm_wait {
    nlm_wait* next;
    wait_queue_head wait;
    nlm_host* host;
    file_lock* lock;
    u32 status; // host order; starts at NLM_LCK_BLOCKED
};

// ---- the server ----

// The file service's hooks; null in this system (nothing installs them).
struct nlmsvc_binding {
    void (*exp_readlock)(void);
    void (*exp_unlock)(void);
    svc_client* (*exp_getclient)(const sockaddr_in* addr);
    u32 (*fopen)(svc_rqst* rqstp, nfs_fh* fh, filp* file); // an NFS status
    void (*fclose)(filp* file);
};

#define NLM_FILE_NRHASH 32
#define NLM_FL_LOCKMGR 0x10 // file_lock.fl_flags: a lock the lock manager holds

struct nlm_share_entry;
struct nlm_blocked_lock;

struct nlm_served_file {
    nlm_served_file* next;
    nfs_fh handle;
    filp file;
    nlm_share_entry* shares;
    nlm_blocked_lock* blocks;
    u32 locks; // lock-manager locks found by the last walk
    u32 count;
    semaphore sema;
    u32 hash;
};

#define NLM_NEVER 0xFFFFFFFFul // a blocked lock that is never retried

struct nlm_blocked_lock {
    nlm_blocked_lock* next;  // nlm_blocked_list
    nlm_blocked_lock* fnext; // its file's list
    nlm_call call;
    svc_serv* serv;
    nlm_host* host;
    unsigned long when; // compared unsigned; NLM_NEVER: never
    u32 id;
    u8 queued;
    u8 granted;
    u8 incall;
    u8 done;
    nlm_served_file* file;
};

// The record is followed by the owner handle's bytes.
struct nlm_share_entry {
    nlm_share_entry* next;
    nlm_host* host;
    nlm_served_file* file;
    xdr_netobj owner;
    u32 access;
    u32 mode;
};

// Actions of the server's walks.
#define NLM_ACT_CHECK 0
#define NLM_ACT_MARK 1
#define NLM_ACT_UNLOCK 2

// ---- the status monitor client ----

#define SM_PROGRAM 100024
#define SM_VERSION 1
#define SM_NULL 0
#define SM_STAT 1
#define SM_MON 2
#define SM_UNMON 3
#define SM_UNMON_ALL 4
#define SM_SIMU_CRASH 5
#define SM_NOTIFY 6
#define SM_NRPROCS 7
#define SM_PRIV_SIZE 16

struct nsm_args {
    u32 addr; // network order
    u32 prog;
    u32 vers;
    u32 proc;
};

struct nsm_res {
    u32 status;
    u32 state;
};

extern "C" {

// Messages.
extern rpc_program nlm_program;
extern rpc_stat nlm_stats;
extern rpc_procinfo nlm_clnt_procedures[NLM_CLNT_NRPROCS];
extern svc_program nlmsvc_program;
extern svc_stat nlmsvc_stats;
extern svc_procedure nlm_svc_procedures[NLM_SVC_NRPROCS];
const char* nlm_procname(u32 proc);

// Client encoders (args: nlm_call_args, res for the _RES messages:
// nlm_call_res): 0 or -EIO. Client decoders (nlm_call_res): 0 or -EIO.
int nlm_clnt_enc_void(rpc_rqst* req, u32* p, void* obj);
int nlm_clnt_dec_void(rpc_rqst* req, u32* p, void* obj);
int nlm_clnt_enc_testargs(rpc_rqst* req, u32* p, void* args);
int nlm_clnt_enc_lockargs(rpc_rqst* req, u32* p, void* args);
int nlm_clnt_enc_cancargs(rpc_rqst* req, u32* p, void* args);
int nlm_clnt_enc_unlockargs(rpc_rqst* req, u32* p, void* args);
int nlm_clnt_enc_testres(rpc_rqst* req, u32* p, void* res);
int nlm_clnt_enc_res(rpc_rqst* req, u32* p, void* res);
int nlm_clnt_dec_testres(rpc_rqst* req, u32* p, void* res);
int nlm_clnt_dec_res(rpc_rqst* req, u32* p, void* res);

// Server decoders (nlm_call_args; nlm_reboot for the notification):
// non-zero when the arguments were read within what was received.
// Server encoders (nlm_call_res): non-zero when the reply fits.
int nlm_svc_dec_void(svc_rqst* rqstp, u32* p, void* obj);
int nlm_svc_enc_void(svc_rqst* rqstp, u32* p, void* obj);
int nlm_svc_dec_testargs(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_dec_lockargs(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_dec_cancargs(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_dec_unlockargs(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_dec_shareargs(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_dec_notify(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_dec_reboot(svc_rqst* rqstp, u32* p, void* args);
int nlm_svc_enc_testres(svc_rqst* rqstp, u32* p, void* res);
int nlm_svc_enc_res(svc_rqst* rqstp, u32* p, void* res);
int nlm_svc_enc_shareres(svc_rqst* rqstp, u32* p, void* res);
u32* nlm_enc_lock(u32* p, const nlm_lock* lock);
u32* nlm_enc_testres_body(u32* p, const nlm_call_res* res);

// Hosts.
nlm_host* nlm_lookup_host(svc_client* clnt, const sockaddr_in* sin, int proto, int version);
nlm_host* nlmclnt_lookup_host(const sockaddr_in* sin, int proto, int version);
nlm_host* nlmsvc_lookup_host(svc_rqst* rqstp);
rpc_clnt* nlm_bind_host(nlm_host* host);
void nlm_rebind_host(nlm_host* host);
void nlm_release_host(nlm_host* host);
void nlm_shutdown_hosts(void);
void nlm_gc_hosts(void);

// The service.
extern unsigned long nlmsvc_grace_period; // its end while it runs, else 0
extern unsigned long nlm_timeout;         // seconds; 0 means 10
extern unsigned long nlmsvc_timeout;      // ticks
extern nlmsvc_binding* nlmsvc_ops;
extern int nlmsvc_pid;
extern int nlmsvc_users;
int lockd_up(void);
void lockd_down(void);
void lockd_thread(svc_rqst* rqstp);

// The client.
extern nlm_wait* nlmclnt_blocked;
int nlmclnt_proc(inode* ino, int cmd, file_lock* fl);
u32 nlmclnt_grant(nlm_lock* lock); // network order
void nlmclnt_recovery(nlm_host* host, u32 newstate);
int nlmclnt_setgrantargs(nlm_call* call, nlm_lock* lock);
void nlmclnt_freegrantargs(nlm_call* call);
nlm_call* nlmclnt_alloc_call(void);
int nlmclnt_call(nlm_call* call, u32 proc);
int nlmclnt_async_call(nlm_call* call, u32 proc, rpc_action callback);
int nlmclnt_test(nlm_call* call, file_lock* fl);
int nlmclnt_lock(nlm_call* call, file_lock* fl);
int nlmclnt_block(nlm_host* host, file_lock* fl, u32* statp);
int nlmclnt_unlock(nlm_call* call, file_lock* fl);
void nlmclnt_unlock_callback(rpc_task* task);
int nlmclnt_cancel(nlm_host* host, file_lock* fl);
void nlmclnt_cancel_callback(rpc_task* task);
int nlmclnt_reclaimer(void* host);
int nlmclnt_reclaim(nlm_host* host, file_lock* fl);
int nlm_stat_to_errno(u32 status);

// The server's procedures: the accept status (network order); the NLM
// status goes into the result.
u32 nlm_srv_null(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_test(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_lock(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_cancel(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_unlock(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_granted(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_test_msg(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_lock_msg(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_cancel_msg(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_unlock_msg(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_granted_msg(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_share(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_unshare(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_nm_lock(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_free_all(svc_rqst* rqstp, void* argp, void* resp);
u32 nlm_srv_sm_notify(svc_rqst* rqstp, void* argp, void* resp);

// The server.
extern nlm_blocked_lock* nlm_blocked_list;
extern semaphore nlm_file_sema;
u32 nlmsvc_retrieve_args(svc_rqst* rqstp, nlm_call_args* argp, nlm_host** hostp, nlm_served_file** filep);
u32 nlmsvc_send_res(svc_rqst* rqstp, u32 proc, nlm_call_res* resp);
void nlmsvc_send_res_done(rpc_task* task);
u32 nlmsvc_testlock(nlm_served_file* file, nlm_lock* lock, nlm_lock* conflock);
u32 nlmsvc_lock(svc_rqst* rqstp, nlm_served_file* file, nlm_lock* lock, int wait, nlm_cookie* cookie);
u32 nlmsvc_unlock(nlm_served_file* file, nlm_lock* lock);
u32 nlmsvc_cancel(nlm_served_file* file, nlm_lock* lock);
nlm_blocked_lock* nlmsvc_lookup_block(nlm_served_file* file, nlm_lock* lock, int remove);
void nlmsvc_insert_block(nlm_blocked_lock* block, unsigned long when);
int nlmsvc_free_block(nlm_blocked_lock* block, int unlock);
void nlmsvc_unblock_notify(file_lock* fl);
void nlmsvc_grant_blocked(nlm_blocked_lock* block);
void nlmsvc_grant_done(rpc_task* task);
unsigned long nlmsvc_retry_blocked(void); // ticks to the next retry, 0x7FFFFFFF: none
void nlmsvc_grant_answer(nlm_cookie* cookie, u32 status);
u32 nlmsvc_share(nlm_host* host, nlm_served_file* file, nlm_call_args* argp);
u32 nlmsvc_unshare(nlm_host* host, nlm_served_file* file, nlm_call_args* argp);
u32 nlm_file_lookup(svc_rqst* rqstp, nlm_served_file** result, nfs_fh* fh);
void nlm_release_file(nlm_served_file* file);
int nlm_walk_locks(nlm_host* host, nlm_served_file* file, int action);
int nlm_walk_files(nlm_host* host, int action);
int nlmsvc_walk_blocks(nlm_host* host, nlm_served_file* file, int action);
int nlmsvc_walk_shares(nlm_host* host, nlm_served_file* file, int action);
void nlmsvc_mark_resources(void);
void nlmsvc_free_host_resources(nlm_host* host);
void nlmsvc_invalidate_client(svc_client* clnt);

// The status monitor client.
extern rpc_program nsm_program;
extern u32 nsm_local_state;
int nsm_monitor(nlm_host* host);
int nsm_unmonitor(nlm_host* host);
int nsm_mon_unmon(nlm_host* host, const char* what, u32 proc);
rpc_clnt* nsm_create(void);
int xdr_encode_mon(rpc_rqst* req, u32* p, void* args);
int xdr_decode_stat_res(rpc_rqst* req, u32* p, void* res);
int xdr_decode_stat(rpc_rqst* req, u32* p, void* res);
}

#endif
