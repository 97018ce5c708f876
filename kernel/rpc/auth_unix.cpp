// The UNIX flavour: the caller's user and group ids with its machine name.
#include <asm/current.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

// Sends the caller's user id, group id, further groups and node name with each call.
// authunix_create_cred copies the ids from current, authunix_match decides whether a cached copy
// still fits the caller, and authunix_marshal writes the copy out in network order. These share
// one rule for the group list: it ends at the first (u32)-1 or, when full, after RPC_UNIX_NGROUPS
// entries. authunix_validate steps over the server's verifier and records its size in the handle.
#define UNX_WRITESLACK (21 + XDR_QUADLEN(RPC_UNIX_MAXNAME))

static rpc_auth* authunix_create(rpc_clnt* clnt)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC: creating UNIX authenticator for client %p\n", clnt);
    return rpcauth_new_handle(&authunix_ops, UNX_WRITESLACK, 60 * HZ);
}

static void authunix_destroy(rpc_auth* auth)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC: destroying UNIX authenticator %p\n", auth);
    rpcauth_free_credcache(auth);
    rpc_free(auth);
}

static int unix_group_count(void)
{
    int n = current->ngroups;
    // Both the copy and the comparison use this cap, so a user in more groups than fit still
    // matches the cached credential.
    return n < RPC_UNIX_NGROUPS ? n : RPC_UNIX_NGROUPS;
}

static rpc_cred* authunix_create_cred(int taskflags)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC:      allocating UNIX cred for uid %d gid %d\n", (int)current->uid,
                (int)current->gid);
    unx_cred* cred = (unx_cred*)rpc_allocate((unsigned)taskflags, sizeof(unx_cred));
    if (!cred)
        return nullptr;
    cred->base.next = nullptr;
    cred->base.count = 0;
    cred->base.flags = RPCAUTH_CRED_UPTODATE;
    if (taskflags & RPC_TASK_ROOT_CRED) {
        cred->base.uid = cred->fsuid = 0;
        cred->gid = cred->fsgid = 0;
        cred->groups[0] = (u32)-1;
    } else {
        cred->base.uid = current->uid;
        cred->fsuid = current->fsuid;
        cred->gid = current->gid;
        cred->fsgid = current->fsgid;
        int n = unix_group_count();
        for (int i = 0; i < n; i++)
            cred->groups[i] = current->groups[i];
        // With three groups, entries 0 to 2 are filled and entry 3 gets the end mark. A full list
        // has no room for one, and readers stop at the limit.
        if (n < RPC_UNIX_NGROUPS)
            cred->groups[n] = (u32)-1;
    }
    return &cred->base;
}

static void authunix_destroy_cred(rpc_cred* cred)
{
    rpc_free(cred);
}

static int authunix_match(rpc_cred* rcred, int taskflags)
{
    // Valid only while base is the first member of unx_cred; authunix_destroy_cred relies on the
    // shared address too.
    unx_cred* cred = (unx_cred*)rcred;
    if (taskflags & RPC_TASK_ROOT_CRED)
        return !cred->base.uid && !cred->fsuid && !cred->gid && !cred->fsgid && cred->groups[0] == (u32)-1;
    if (cred->base.uid != current->uid || cred->fsuid != current->fsuid || cred->gid != current->gid ||
        cred->fsgid != current->fsgid)
        return 0;
    int n = unix_group_count();
    for (int i = 0; i < n; i++)
        if (cred->groups[i] != (u32)current->groups[i])
            return 0;
    // A list that got shorter must not match a longer cached one.
    if (n < RPC_UNIX_NGROUPS && cred->groups[n] != (u32)-1)
        return 0;
    return 1;
}

static u32* authunix_marshal(rpc_task* task, u32* p, int real_ids)
{
    rpc_clnt* clnt = task->client;
    unx_cred* cred = (unx_cred*)task->msg.cred;

    *p++ = rpc_htonl(RPC_AUTH_UNIX);
    // Holds the credential's length, known only once the groups are written. A five-byte name and
    // two groups give stamp 1, name length 1, name 2, ids 2, group count 1 and groups 2, so 9
    // words or 36 bytes.
    u32* base = p++;
    *p++ = rpc_htonl((u32)(jiffies / HZ));
    // The buffer was zeroed, so the name's padding is already there.
    u32 n = clnt->node_len;
    *p++ = rpc_htonl(n);
    memcpy(p, clnt->node_name, n);
    p += XDR_QUADLEN(n);
    // call_decode flips this choice when an NFS server refuses one pair of ids; the groups stay
    // the same.
    if (real_ids) {
        *p++ = rpc_htonl(cred->base.uid);
        *p++ = rpc_htonl(cred->gid);
    } else {
        *p++ = rpc_htonl(cred->fsuid);
        *p++ = rpc_htonl(cred->fsgid);
    }
    u32* hold = p++;
    int i = 0;
    for (; i < RPC_UNIX_NGROUPS && cred->groups[i] != (u32)-1; i++)
        *p++ = rpc_htonl(cred->groups[i]);
    *hold = rpc_htonl((u32)i);
    *base = rpc_htonl((u32)((p - (base + 1)) * 4));
    *p++ = rpc_htonl(RPC_AUTH_NULL);
    *p++ = 0;
    return p;
}

static int authunix_refresh(rpc_task* task)
{
    // A UNIX credential cannot be renewed: this call fails, later ones use it.
    task->msg.cred->flags |= RPCAUTH_CRED_UPTODATE;
    return task->status = -EACCES;
}

static u32* authunix_validate(rpc_task* task, u32* p)
{
    const u32* end = task->request ? rpc_reply_end(task->request) : nullptr;
    if (end && !xdr_room(p, end, 2))
        return nullptr;
    u32 n = rpc_ntohl(*p++);
    if (n > 2) {
        printk("RPC: bad verf flavor: %ld\n", (long)n);
        return nullptr;
    }
    u32 size = rpc_ntohl(*p++);
    // Tested before the rounding to words, where a huge size could wrap round to a small one.
    if (size > RPC_MAX_VERF) {
        printk("RPC: giant verf size: %ld\n", (long)size);
        return nullptr;
    }
    if (end && !xdr_room(p, end, XDR_QUADLEN(size)))
        return nullptr;
    // Flavour and length words plus the padded body: 8 bytes of body give 2 + 2 = 4 words.
    task->client->auth->verf_slack = XDR_QUADLEN(size) + 2;
    return p + XDR_QUADLEN(size);
}

const rpc_auth_ops authunix_ops = {
    RPC_AUTH_UNIX,         "UNIX",         authunix_create,  authunix_destroy,  authunix_create_cred,
    authunix_destroy_cred, authunix_match, authunix_marshal, authunix_refresh, authunix_validate,
};

void authunix_fake_cred(rpc_task* task, uid_t uid, gid_t gid)
{
    rpc_dprintk(RPCDBG_AUTH, "RPC:      allocating fake UNIX cred for uid %d gid %d\n", (int)uid, (int)gid);
    unx_cred* cred = (unx_cred*)rpc_allocate(task->flags, sizeof(unx_cred));
    if (!cred) {
        task->status = -ENOMEM;
        return;
    }
    cred->base.next = nullptr;
    // This count is the task's own. The credential never enters the cache, and the private flag
    // makes the release that brings it to zero destroy it at once.
    cred->base.count = 1;
    cred->base.flags = RPCAUTH_CRED_PRIVATE | RPCAUTH_CRED_UPTODATE;
    cred->base.uid = cred->fsuid = uid;
    cred->gid = cred->fsgid = gid;
    cred->groups[0] = (u32)-1;
    task->msg.cred = &cred->base;
}
