// The NULL flavour: no credential, no verifier.
#include <asm/current.h>
#include <tamro/sched.h>
#include <tamro/sunrpc/clnt.h>

// Supplies the flavour that identifies nobody: its credential matters only to the cache and goes
// out as a bare flavour and a zero length. A handle starts in authnull_create and ends in
// authnull_destroy, which empties the cache before freeing the handle that holds it.
static rpc_auth* authnull_create(rpc_clnt* clnt)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC: creating NULL authenticator for client %p\n", clnt);
    return rpcauth_new_handle(&authnull_ops, 4, 1800 * HZ);
}

static void authnull_destroy(rpc_auth* auth)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC: destroying NULL authenticator %p\n", auth);
    rpcauth_free_credcache(auth);
    rpc_free(auth);
}

static rpc_cred* authnull_create_cred(int taskflags)
{
    rpc_cred* cred = (rpc_cred*)rpc_allocate((unsigned)taskflags, sizeof(rpc_cred));
    if (!cred)
        return nullptr;
    cred->next = nullptr;
    // Insertion into the cache adds the first count.
    cred->count = 0;
    cred->flags = RPCAUTH_CRED_UPTODATE;
    cred->uid = (taskflags & RPC_TASK_ROOT_CRED) ? 0 : current->uid;
    return cred;
}

static void authnull_destroy_cred(rpc_cred* cred)
{
    rpc_free(cred);
}

static int authnull_match(rpc_cred*, int)
{
    // What is sent is the same for every user, so the first shared credential in the bucket will
    // do.
    return 1;
}

static u32* authnull_marshal(rpc_task*, u32* p, int)
{
    *p++ = rpc_htonl(RPC_AUTH_NULL);
    *p++ = 0;
    *p++ = rpc_htonl(RPC_AUTH_NULL);
    *p++ = 0;
    return p;
}

static int authnull_refresh(rpc_task* task)
{
    // There is nothing to renew, so call_refreshresult ends the call.
    return task->status = -EACCES;
}

static u32* authnull_validate(rpc_task* task, u32* p)
{
    // When a request is at hand, the two words read below must fit in its reply.
    if (task->request && !xdr_room(p, rpc_reply_end(task->request), 2))
        return nullptr;
    u32 n = rpc_ntohl(*p++);
    if (n != RPC_AUTH_NULL) {
        printk("RPC: bad verf flavor: %ld\n", (long)n);
        return nullptr;
    }
    n = rpc_ntohl(*p++);
    if (n != 0) {
        printk("RPC: bad verf size: %ld\n", (long)n);
        return nullptr;
    }
    return p;
}

const rpc_auth_ops authnull_ops = {
    RPC_AUTH_NULL,     "NULL",          authnull_create,  authnull_destroy,  authnull_create_cred,
    authnull_destroy_cred, authnull_match, authnull_marshal, authnull_refresh, authnull_validate,
};
