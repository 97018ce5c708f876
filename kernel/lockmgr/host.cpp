// Lock-manager hosts: one record per peer, shared by the client and the
// server halves, reference counted, with the RPC client that calls the
// peer's lock manager; unused records are collected now and then from
// inside lookups.
#include <abi/capability.h>
#include <asm/current.h>
#include <tamro/kernel.h>
#include <tamro/lockd.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

// Hands out host records from hashed, singly linked chains, each lookup raising the record's count
// and nlm_release_host lowering it. A record whose count has dropped to zero stays cached for
// later lookups until a sweep finds it expired and unmarked, and frees it along with its RPC
// client if that is idle. Lookups and sweeps change the chains under nlm_host_sema, while a
// record's own semaphore covers making its RPC client, which happens on the first bind.
#define host_dprintk(...) nlm_dprintk(NLMDBG_HOSTCACHE, __VA_ARGS__)

namespace {

nlm_host* nlm_hosts[NLM_HOST_NRHASH];
int nrhosts;
unsigned long next_gc;
semaphore nlm_host_sema = SEMAPHORE_INIT(nlm_host_sema, 1);

// Times compare by their signed difference.
inline bool reached(unsigned long when)
{
    // The signed result survives a wrap of the counter: with jiffies ten ticks short of a wrapped
    // deadline the difference is -10, so the deadline is still ahead.
    return (long)(jiffies - when) >= 0;
}

unsigned long expire_interval()
{
    return nrhosts > NLM_HOST_MAX ? NLM_HOST_EXPIRE_MANY : NLM_HOST_EXPIRE;
}

unsigned int bucket_of(svc_client* clnt, const sockaddr_in* sin)
{
    // A client pointer, when given, decides the chain instead of the address, so a later lookup
    // must use the same kind of key to search the same chain.
    if (clnt)
        return (unsigned int)(((unsigned long)clnt >> 5) % NLM_HOST_NRHASH);
    // The last octet of a.b.c.d, whatever the byte order of the word.
    const u8* a = (const u8*)&sin->sin_addr.s_addr;
    return a[3] % NLM_HOST_NRHASH;
}

void format_addr(char* buf, u32 addr)
{
    const u8* a = (const u8*)&addr;
    sprintf(buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

} // namespace

extern "C" {

nlm_host* nlm_lookup_host(svc_client* clnt, const sockaddr_in* sin, int proto, int version)
{
    host_dprintk("lockd: nlm_lookup_host(%08x, p=%d, v=%d)\n", sin ? rpc_ntohl(sin->sin_addr.s_addr) : 0u, proto,
                 version);
    if (!clnt && !sin) {
        printk("<5>lockd: no clnt or addr in lookup_host!\n");
        return nullptr;
    }
    unsigned int hash = bucket_of(clnt, sin);
    down(&nlm_host_sema);
    // The sweep comes before the search, so an idle record that has expired may be freed here even
    // if this lookup wants it, and is then made afresh.
    if (reached(next_gc))
        nlm_gc_hosts();

    nlm_host* host;
    // hp addresses the link that leads to host, which lets the code below unlink a record without
    // tracking its predecessor.
    for (nlm_host** hp = &nlm_hosts[hash]; (host = *hp); hp = &host->next) {
        if (host->version != (u32)version || host->proto != proto)
            continue;
        bool same = clnt ? host->svc_client == clnt : host->addr.sin_addr.s_addr == sin->sin_addr.s_addr;
        if (!same)
            continue;
        // A hit moves to the front to shorten later searches: a chain A, B, C with a hit on C
        // becomes C, A, B.
        if (hp != &nlm_hosts[hash]) {
            *hp = host->next;
            host->next = nlm_hosts[hash];
            nlm_hosts[hash] = host;
        }
        // The lifetime runs from the last lookup, not from the release, so a record held for long
        // can be collectable as soon as its count reaches zero.
        host->expires = jiffies + expire_interval();
        host->count++;
        up(&nlm_host_sema);
        return host;
    }

    host = nullptr;
    // Without an address no record can be built, so a miss by client pointer alone returns null,
    // as does a failed allocation.
    if (sin) {
        host_dprintk("lockd: creating host entry\n");
        host = (nlm_host*)kmalloc(sizeof(nlm_host), ALLOC_KERNEL);
        if (host) {
            memset(host, 0, sizeof(*host));
            format_addr(host->name, sin->sin_addr.s_addr);
            host->addr = *sin;
            host->addr.sin_port = 0; // the client asks the portmapper
            host->auth_flavor = RPC_AUTH_UNIX;
            host->version = (u32)version;
            host->proto = (u16)proto;
            sema_init(&host->sema, 1);
            init_waitqueue_head(&host->grace_wait);
            host->next_rebind = jiffies + NLM_HOST_REBIND;
            host->expires = jiffies + expire_interval();
            host->count = 1;
            host->svc_client = clnt;
            host->next = nlm_hosts[hash];
            nlm_hosts[hash] = host;
            if (++nrhosts > NLM_HOST_MAX)
                next_gc = jiffies; // collect at the next lookup
        }
    }
    up(&nlm_host_sema);
    return host;
}

nlm_host* nlmclnt_lookup_host(const sockaddr_in* sin, int proto, int version)
{
    return nlm_lookup_host(nullptr, sin, proto, version);
}

nlm_host* nlmsvc_lookup_host(svc_rqst* rqstp)
{
    // Zero protocol and version let one client's requests share a record whatever transport they
    // came by. With a null client the address becomes the key.
    return nlm_lookup_host((svc_client*)rqstp->client, &rqstp->addr, 0, 0);
}

rpc_clnt* nlm_bind_host(nlm_host* host)
{
    host_dprintk("lockd: nlm_bind_host(%08x)\n", rpc_ntohl(host->addr.sin_addr.s_addr));
    // Held until the client is stored, so two callers binding the same host cannot each create
    // one.
    down(&host->sema);
    rpc_clnt* clnt = host->rpc_client;
    if (clnt) {
        // Clearing the port makes the cached client look it up again, in case the peer's lock
        // manager has moved; next_rebind limits how often.
        if (reached(host->next_rebind)) {
            clnt->port = 0;
            host->next_rebind = jiffies + NLM_HOST_REBIND;
            host_dprintk("lockd: next rebind in %ld jiffies\n", (long)(host->next_rebind - jiffies));
        }
        up(&host->sema);
        return clnt;
    }

    // A reserved source port: the peer's lock manager trusts only those.
    uid_t fsuid = current->fsuid;
    u32 caps = current->cap_effective;
    current->fsuid = 0;
    current->cap_effective |= 1u << CAP_NET_BIND_SERVICE;
    rpc_xprt* xprt = xprt_create_proto(host->proto, &host->addr, nullptr);
    // Restored before the result is looked at, so the raised identity ends here on failure too.
    current->fsuid = fsuid;
    current->cap_effective = caps;

    if (xprt) {
        xprt_set_timeout(&xprt->timeout, 5, nlmsvc_timeout);
        clnt = rpc_create_client(xprt, host->name, &nlm_program, host->version, host->auth_flavor);
        if (clnt) {
            clnt->flags |= RPC_CLNT_AUTO_PORT;
            xprt->flags |= XPRT_NOCONG;
            host->rpc_client = clnt;
        } else {
            // No client took over the transport, so it must be destroyed here; rpc_client stays
            // null and the next bind tries again.
            xprt_destroy(xprt);
        }
    }
    if (!clnt)
        printk("lockd: couldn't create RPC handle for %s\n", host->name);
    up(&host->sema);
    return clnt;
}

void nlm_rebind_host(nlm_host* host)
{
    host_dprintk("lockd: rebind host %s\n", host->name);
    if (host->rpc_client && reached(host->next_rebind)) {
        host->rpc_client->port = 0;
        host->next_rebind = jiffies + NLM_HOST_REBIND;
    }
}

void nlm_release_host(nlm_host* host)
{
    if (!host)
        return;
    host_dprintk("lockd: release host %s\n", host->name);
    // Reaching zero frees nothing; the record stays on its chain until a sweep.
    if (host->count)
        host->count--;
}

// Called with nlm_host_sema held.
void nlm_gc_hosts(void)
{
    host_dprintk("lockd: host garbage collection\n");
    // Old marks are cleared first, so the test below sees only those set by nlmsvc_mark_resources
    // in this sweep.
    for (nlm_host* bucket : nlm_hosts)
        for (nlm_host* host = bucket; host; host = host->next)
            host->flags &= ~NLM_HOST_IN_USE;
    nlmsvc_mark_resources();

    for (nlm_host*& bucket : nlm_hosts) {
        nlm_host** q = &bucket;
        nlm_host* host;
        while ((host = *q)) {
            if (host->count || (host->flags & NLM_HOST_IN_USE) || !reached(host->expires)) {
                // q advances only past a record that stays; after a removal it already leads to
                // the successor.
                q = &host->next;
                continue;
            }
            host_dprintk("lockd: delete host %s\n", host->name);
            *q = host->next;
            if (rpc_clnt* clnt = host->rpc_client) {
                if (clnt->users) {
                    // Its last task destroys it.
                    printk("<4>lockd: active RPC handle\n");
                    clnt->flags |= RPC_CLNT_DEAD;
                } else {
                    rpc_destroy_client(clnt);
                }
            }
            kfree(host);
            nrhosts--;
        }
    }
    next_gc = jiffies + (nrhosts > NLM_HOST_MAX ? NLM_HOST_COLLECT_MANY : NLM_HOST_COLLECT);
}

void nlm_shutdown_hosts(void)
{
    host_dprintk("lockd: shutting down host module\n");
    down(&nlm_host_sema);
    host_dprintk("lockd: nuking all hosts...\n");
    // One tick in the past satisfies reached(), but records still counted or marked survive the
    // sweep and are listed below.
    for (nlm_host* bucket : nlm_hosts)
        for (nlm_host* host = bucket; host; host = host->next)
            host->expires = jiffies - 1; // long gone
    nlm_gc_hosts();
    up(&nlm_host_sema);

    if (nrhosts) {
        printk("<4>lockd: couldn't shutdown host module!\n");
        host_dprintk("lockd: %d hosts left:\n", nrhosts);
        for (nlm_host* bucket : nlm_hosts)
            for (nlm_host* host = bucket; host; host = host->next)
                host_dprintk("       %s (cnt %d use %d exp %ld)\n", host->name, (int)host->count,
                             (host->flags & NLM_HOST_IN_USE) ? 1 : 0, (long)host->expires);
    }
}
}
