// DOS-style share reservations on served files: an owner asks for access
// bits and denies mode bits to everyone else.
#include <tamro/lockd.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

bool same_owner(const xdr_netobj* a, const xdr_netobj* b)
{
    return a->len == b->len && !memcmp(a->data, b->data, a->len);
}

} // namespace

extern "C" {

u32 nlmsvc_share(nlm_host* host, nlm_served_file* file, nlm_call_args* argp)
{
    xdr_netobj* oh = &argp->lock.oh;
    for (nlm_share_entry* share = file->shares; share; share = share->next) {
        if (share->host == host && same_owner(&share->owner, oh)) {
            share->access = argp->share_access;
            share->mode = argp->share_mode;
            return nlm_granted;
        }
        if ((argp->share_access & share->mode) || (argp->share_mode & share->access))
            return nlm_denied;
    }
    auto* share = static_cast<nlm_share_entry*>(kmalloc(sizeof(nlm_share_entry) + oh->len, ALLOC_KERNEL));
    if (!share)
        return nlm_denied_nolocks;
    // The owner's bytes follow the record.
    u8* ohdata = reinterpret_cast<u8*>(share + 1);
    memcpy(ohdata, oh->data, oh->len);
    share->file = file;
    share->host = host;
    share->owner.data = ohdata;
    share->owner.len = oh->len;
    share->next = file->shares;
    file->shares = share;
    // Raised once and never lowered: the file stays open for the share's
    // sake until its host goes.
    file->count++;
    share->access = argp->share_access;
    share->mode = argp->share_mode;
    return nlm_granted;
}

u32 nlmsvc_unshare(nlm_host* host, nlm_served_file* file, nlm_call_args* argp)
{
    xdr_netobj* oh = &argp->lock.oh;
    for (nlm_share_entry** shpp = &file->shares; nlm_share_entry* share = *shpp; shpp = &share->next) {
        if (share->host == host && same_owner(&share->owner, oh)) {
            *shpp = share->next;
            kfree(share);
            return nlm_granted;
        }
    }
    // Unsharing what was never shared is no error.
    return nlm_granted;
}

int nlmsvc_walk_shares(nlm_host* host, nlm_served_file* file, int action)
{
    for (nlm_share_entry** shpp = &file->shares; nlm_share_entry* share = *shpp;) {
        if (action == NLM_ACT_MARK) {
            share->host->flags |= NLM_HOST_IN_USE;
        } else if (action == NLM_ACT_UNLOCK) {
            if (!host || host == share->host) {
                *shpp = share->next;
                kfree(share);
                continue;
            }
        }
        shpp = &share->next;
    }
    return 0;
}

} // extern "C"
