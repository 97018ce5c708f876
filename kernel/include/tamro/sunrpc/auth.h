// RPC client authentication: the flavours (NULL and UNIX) that write the
// credential and verifier of each call and check each reply's verifier,
// and the per-handle cache of credentials, one per caller identity.
#ifndef _TAMRO_SUNRPC_AUTH_H
#define _TAMRO_SUNRPC_AUTH_H
#include <tamro/sunrpc/sched.h>
#include <tamro/types.h>

#define RPC_CREDCACHE_NR 8
#define RPC_UNIX_NGROUPS 16
#define RPC_UNIX_MAXNAME 32 // machine-name bytes sent
#define RPC_MAX_VERF 400    // verifier body bytes accepted

// rpc_cred.flags
#define RPCAUTH_CRED_UPTODATE 0x2
#define RPCAUTH_CRED_PRIVATE 0x4

struct rpc_cred {
    rpc_cred* next;
    u32 expire;
    u16 count;
    u16 flags;
    u32 uid;
};

struct unx_cred {
    rpc_cred base;
    u32 fsuid;
    u32 gid;
    u32 fsgid;
    u32 groups[RPC_UNIX_NGROUPS]; // (u32)-1 ends a shorter list
};

struct rpc_auth;
struct rpc_clnt;

struct rpc_auth_ops {
    u32 flavor;
    const char* name;
    rpc_auth* (*create)(rpc_clnt* clnt);
    void (*destroy)(rpc_auth* auth);
    rpc_cred* (*create_cred)(int taskflags);
    void (*destroy_cred)(rpc_cred* cred);
    int (*match)(rpc_cred* cred, int taskflags);
    u32* (*marshal)(rpc_task* task, u32* p, int real_ids);
    int (*refresh)(rpc_task* task);
    // The position after the reply verifier at p, or null to refuse it.
    u32* (*validate)(rpc_task* task, u32* p);
};

struct rpc_auth {
    rpc_cred* hash[RPC_CREDCACHE_NR];
    u32 expire;
    u32 next_gc;
    u32 cred_slack; // words of credential and verifier in a call
    u32 verf_slack; // words of a reply verifier plus 2
    const rpc_auth_ops* ops;
};

extern "C" {
extern const rpc_auth_ops authnull_ops;
extern const rpc_auth_ops authunix_ops;

int rpcauth_register(const rpc_auth_ops* ops);
int rpcauth_unregister(const rpc_auth_ops* ops);
rpc_auth* rpcauth_create(unsigned int flavor, rpc_clnt* clnt);
void rpcauth_destroy(rpc_auth* auth);
// A flavour's new handle with an empty cache.
rpc_auth* rpcauth_new_handle(const rpc_auth_ops* ops, u32 cred_slack, u32 expire);
void rpcauth_init_credcache(rpc_auth* auth);
void rpcauth_free_credcache(rpc_auth* auth);
rpc_cred* rpcauth_lookupcred(rpc_auth* auth, int taskflags);
void rpcauth_bindcred(rpc_task* task);
void rpcauth_holdcred(rpc_task* task);
int rpcauth_matchcred(rpc_auth* auth, rpc_cred* cred, int taskflags);
void rpcauth_releasecred(rpc_auth* auth, rpc_cred* cred);
void rpcauth_unbindcred(rpc_task* task);
u32* rpcauth_marshalcred(rpc_task* task, u32* p);
u32* rpcauth_checkverf(rpc_task* task, u32* p);
int rpcauth_refreshcred(rpc_task* task);
void rpcauth_invalidatecred(rpc_task* task);
int rpcauth_uptodatecred(rpc_task* task);
void authunix_fake_cred(rpc_task* task, uid_t uid, gid_t gid);
}

#endif
