// The flavour table and the credential cache of an auth handle.
#include <asm/current.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

// Maps flavour numbers to their operations and keeps, for each auth handle, a hash of credentials
// picked by uid. rpcauth_create makes a client's handle; tasks then bind, marshal, check and
// release credentials through the handle's ops. A lookup or hold adds to a credential's count and
// a release takes one off. A shared credential at count zero stays cached until a sweep finds it
// expired, while a private one is destroyed at its last release.
static const rpc_auth_ops* auth_flavors[RPC_AUTH_MAXFLAVOR] = {&authnull_ops, &authunix_ops};

int rpcauth_register(const rpc_auth_ops* ops)
{
    if (ops->flavor >= RPC_AUTH_MAXFLAVOR)
        return -EINVAL;
    if (auth_flavors[ops->flavor])
        return -EPERM;
    auth_flavors[ops->flavor] = ops;
    return 0;
}

// Only the ops that hold the slot can clear it. Existing handles keep their own ops pointer, so
// those ops must outlive them.
int rpcauth_unregister(const rpc_auth_ops* ops)
{
    if (ops->flavor >= RPC_AUTH_MAXFLAVOR)
        return -EINVAL;
    if (auth_flavors[ops->flavor] != ops)
        return -EPERM;
    auth_flavors[ops->flavor] = nullptr;
    return 0;
}

rpc_auth* rpcauth_create(unsigned int flavor, rpc_clnt* clnt)
{
    if (flavor >= RPC_AUTH_MAXFLAVOR || !auth_flavors[flavor])
        return nullptr;
    rpc_auth* auth = auth_flavors[flavor]->create(clnt);
    clnt->auth = auth;
    return auth;
}

rpc_auth* rpcauth_new_handle(const rpc_auth_ops* ops, u32 cred_slack, u32 expire)
{
    rpc_auth* auth = (rpc_auth*)rpc_allocate(0, sizeof(rpc_auth));
    if (!auth)
        return nullptr;
    auth->cred_slack = cred_slack;
    // Two words, flavour and length, are what a verifier with an empty body takes.
    auth->verf_slack = 2;
    auth->ops = ops;
    auth->expire = expire;
    // Must follow the setting of expire, from which the first sweep time is computed.
    rpcauth_init_credcache(auth);
    return auth;
}

void rpcauth_destroy(rpc_auth* auth)
{
    auth->ops->destroy(auth);
}

void rpcauth_init_credcache(rpc_auth* auth)
{
    for (auto& h : auth->hash)
        h = nullptr;
    // The first sweep falls due after half a lifetime, 30 seconds for the UNIX flavour's 60. Later
    // ones are at least a full lifetime apart, as only a lookup starts them.
    auth->next_gc = (u32)jiffies + auth->expire / 2;
}

static void rpcauth_crdestroy(rpc_auth* auth, rpc_cred* cred)
{
    if (auth->ops->destroy_cred)
        auth->ops->destroy_cred(cred);
    else
        rpc_free(cred);
}

// Destroys cached credentials whatever their count, so tasks must have released theirs before the
// handle goes.
void rpcauth_free_credcache(rpc_auth* auth)
{
    for (auto& h : auth->hash) {
        rpc_cred* cred = h;
        h = nullptr;
        while (cred) {
            // Read before the destroy, which frees the credential.
            rpc_cred* next = cred->next;
            cred->next = nullptr;
            rpcauth_crdestroy(auth, cred);
            cred = next;
        }
    }
}

static bool before_now(u32 when)
{
    // The signed difference survives the wrap of the tick counter: with when at 0xFFFFFFF0 and
    // jiffies at 0x10 it is -32, so the time has passed. This holds while the two are less than
    // 2^31 ticks apart.
    return (s32)(when - (u32)jiffies) < 0;
}

// Frees the unused credentials whose time is up.
static void rpcauth_gc_credcache(rpc_auth* auth)
{
    rpc_cred* free = nullptr;
    rpc_dprintk(RPCDBG_AUTH, "RPC: gc'ing RPC credentials for auth %p\n", auth);
    for (auto& h : auth->hash) {
        // q points at the link that leads to the current credential, so the head of a bucket and
        // its middle are unlinked alike.
        rpc_cred** q = &h;
        while (rpc_cred* cred = *q) {
            if (!cred->count && before_now(cred->expire)) {
                *q = cred->next;
                cred->next = free;
                free = cred;
                // q stays put, since the link it points at already leads to the next credential.
                continue;
            }
            q = &cred->next;
        }
    }
    while (free) {
        rpc_cred* next = free->next;
        rpcauth_crdestroy(auth, free);
        free = next;
    }
    auth->next_gc = (u32)jiffies + auth->expire;
}

static void rpcauth_insert_credcache(rpc_auth* auth, rpc_cred* cred)
{
    unsigned nr = cred->uid % RPC_CREDCACHE_NR;
    cred->next = auth->hash[nr];
    auth->hash[nr] = cred;
    cred->count++;
    cred->expire = (u32)jiffies + auth->expire;
}

static rpc_cred* rpcauth_lookup_credcache(rpc_auth* auth, int taskflags)
{
    // Has to agree with the uid that create_cred records, because insertion hashes that uid: 0 for
    // a root task, otherwise the caller's.
    unsigned nr = (taskflags & RPC_TASK_ROOT_CRED) ? 0 : current->uid % RPC_CREDCACHE_NR;
    if (before_now(auth->next_gc))
        rpcauth_gc_credcache(auth);

    rpc_cred* cred = nullptr;
    for (rpc_cred** q = &auth->hash[nr]; *q; q = &(*q)->next) {
        rpc_cred* c = *q;
        if (c->flags & RPCAUTH_CRED_PRIVATE)
            continue;
        if (auth->ops->match(c, taskflags)) {
            *q = c->next;
            // Taken out here and put back at the front below, so recently used credentials are
            // found first.
            cred = c;
            break;
        }
    }
    if (!cred) {
        cred = auth->ops->create_cred(taskflags);
        if (!cred)
            return nullptr;
    }
    rpcauth_insert_credcache(auth, cred);
    return cred;
}

// Takes a private credential out of its bucket.
static void rpcauth_remove_credcache(rpc_auth* auth, rpc_cred* cred)
{
    // A credential that was never cached, such as one from authunix_fake_cred, is not found and
    // nothing changes.
    for (rpc_cred** q = &auth->hash[cred->uid % RPC_CREDCACHE_NR]; *q; q = &(*q)->next) {
        if (*q == cred) {
            *q = cred->next;
            cred->next = nullptr;
            return;
        }
    }
}

rpc_cred* rpcauth_lookupcred(rpc_auth* auth, int taskflags)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC:     looking up %s cred\n", auth->ops->name);
    return rpcauth_lookup_credcache(auth, taskflags);
}

void rpcauth_bindcred(rpc_task* task)
{
    rpc_auth* auth = task->client->auth;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d looking up %s cred\n", task->task_id, auth->ops->name);
    task->msg.cred = rpcauth_lookup_credcache(auth, task->flags);
    // rpc_call_setup sees this status and leaves the task without a first step.
    if (!task->msg.cred)
        task->status = -ENOMEM;
}

void rpcauth_holdcred(rpc_task* task)
{
    rpc_cred* cred = task->msg.cred;
    if (cred) {
        // This count is the task's own, so its later release leaves the caller's reference
        // standing.
        cred->count++;
        cred->expire = (u32)jiffies + task->client->auth->expire;
    }
}

int rpcauth_matchcred(rpc_auth* auth, rpc_cred* cred, int taskflags)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC:     matching %s cred %d\n", auth->ops->name, taskflags);
    return auth->ops->match(cred, taskflags);
}

void rpcauth_releasecred(rpc_auth* auth, rpc_cred* cred)
{
    if (!cred || !cred->count)
        return;
    cred->count--;
    if (cred->flags & RPCAUTH_CRED_PRIVATE) {
        rpcauth_remove_credcache(auth, cred);
        if (!cred->count)
            rpcauth_crdestroy(auth, cred);
    }
}

void rpcauth_unbindcred(rpc_task* task)
{
    rpc_cred* cred = task->msg.cred;
    if (!cred || !task->client)
        return;
    rpc_auth* auth = task->client->auth;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d releasing %s cred %p\n", task->task_id, auth->ops->name, cred);
    rpcauth_releasecred(auth, cred);
    // Cleared so that a second unbind finds nothing to release.
    task->msg.cred = nullptr;
}

u32* rpcauth_marshalcred(rpc_task* task, u32* p)
{
    rpc_auth* auth = task->client->auth;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d marshaling %s cred %p\n", task->task_id, auth->ops->name,
                task->msg.cred);
    return auth->ops->marshal(task, p, task->flags & RPC_TASK_REAL_IDS);
}

u32* rpcauth_checkverf(rpc_task* task, u32* p)
{
    rpc_auth* auth = task->client->auth;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d validating %s cred %p\n", task->task_id, auth->ops->name,
                task->msg.cred);
    return auth->ops->validate(task, p);
}

int rpcauth_refreshcred(rpc_task* task)
{
    rpc_auth* auth = task->client->auth;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d refreshing %s cred %p\n", task->task_id, auth->ops->name,
                task->msg.cred);
    task->status = auth->ops->refresh(task);
    return task->status;
}

void rpcauth_invalidatecred(rpc_task* task)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d invalidating %s cred %p\n", task->task_id,
                task->client->auth->ops->name, task->msg.cred);
    if (task->msg.cred)
        task->msg.cred->flags &= (u16)~RPCAUTH_CRED_UPTODATE;
}

int rpcauth_uptodatecred(rpc_task* task)
{
    return !task->msg.cred || (task->msg.cred->flags & RPCAUTH_CRED_UPTODATE);
}
