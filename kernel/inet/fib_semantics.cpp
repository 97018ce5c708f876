// Route information records: what a route says about reaching its
// destination (next hop, preferred source, priority, metrics), shared by
// every route that says the same, with the checks that turn a request into
// one and the marking of records whose next hop has died.
#include <abi/errno.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {

// Turns route requests into fib_info records and keeps the live ones on a list, so that routes
// with equal contents share one record. fib_treeref counts the routes using a record; fib_clntref
// counts lookup results, plus one reference standing for all the routes together. When the last
// route lets go, the record leaves the list and is marked dead, and the last client reference
// frees it. Dead next hops are just flagged here; the flush of the hash table removes the routes.
fib_info* fib_info_list;

// Indexed by route type. A non-zero error is what a lookup gets from a route of that type; scope
// is the lowest scope number a request for it may carry.
const fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},       // unspecified
    {0, RT_SCOPE_UNIVERSE},      // unicast
    {0, RT_SCOPE_HOST},          // local
    {0, RT_SCOPE_LINK},          // broadcast
    {0, RT_SCOPE_LINK},          // anycast
    {0, RT_SCOPE_UNIVERSE},      // multicast
    {-EINVAL, RT_SCOPE_UNIVERSE}, // blackhole
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE}, // prohibit
    {-EAGAIN, RT_SCOPE_UNIVERSE}, // throw
    {-EINVAL, RT_SCOPE_NOWHERE}, // nat
    {-EINVAL, RT_SCOPE_NOWHERE}, // external resolve
};

// Refuses a record not marked dead, which may still be on the list. The device reference taken
// when the record was built is given back here.
void free_fib_info(fib_info* fi)
{
    if (!fi->fib_dead) {
        printk("Freeing alive fib_info %p\n", (void*)fi);
        return;
    }
    if (net_device* dev = fi->fib_nh.nh_dev) {
        fi->fib_nh.nh_dev = nullptr;
        netdev_release(dev);
    }
    kfree(fi);
}

// The count changes with interrupts held off because lookups change it as well; the freeing waits
// until the guard has ended.
void fib_info_put(fib_info* fi)
{
    bool last;
    {
        irq_guard g;
        last = --fi->fib_clntref == 0;
    }
    if (last)
        free_fib_info(fi);
}

// Called once per route. A lookup result may outlive the last route, so the record is unlinked and
// just the routes' shared client reference is dropped. fib_dead must be set before the put, or
// free_fib_info would refuse the record.
void fib_release_info(fib_info* fi)
{
    if (--fi->fib_treeref)
        return;
    if (fi->fib_next)
        fi->fib_next->fib_prev = fi->fib_prev;
    if (fi->fib_prev)
        fi->fib_prev->fib_next = fi->fib_next;
    if (fi == fib_info_list)
        fib_info_list = fi->fib_next;
    fi->fib_dead = 1;
    fib_info_put(fi);
}

// The XOR leaves the bits that differ, and the dead bit is masked out since fib_sync_down sets it
// later on records already in use.
static bool same_info(const fib_info* a, const fib_info* b)
{
    const fib_nh& x = a->fib_nh;
    const fib_nh& y = b->fib_nh;
    return a->fib_nhs == b->fib_nhs && a->fib_protocol == b->fib_protocol &&
           a->fib_prefsrc == b->fib_prefsrc && a->fib_priority == b->fib_priority &&
           memcmp(a->fib_metrics, b->fib_metrics, sizeof(a->fib_metrics)) == 0 &&
           ((a->fib_flags ^ b->fib_flags) & ~RTNH_F_DEAD) == 0 && x.nh_oif == y.nh_oif && x.nh_gw == y.nh_gw &&
           x.nh_scope == y.nh_scope && ((x.nh_flags ^ y.nh_flags) & ~RTNH_F_DEAD) == 0;
}

static int fib_check_nh(const fib_rtmsg* r, fib_nh* nh)
{
    if (nh->nh_gw) {
        if (nh->nh_flags & RTNH_F_ONLINK) {
            if (r->rtm_scope >= RT_SCOPE_LINK || inet_addr_type(nh->nh_gw) != RTN_UNICAST)
                return -EINVAL;
            net_device* dev = __dev_get_by_index(nh->nh_oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFF_UP))
                return -ENETDOWN;
            netdev_get(dev);
            nh->nh_dev = dev;
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        // The gateway must itself be reachable by a route of wider scope.
        rt_key key{};
        key.dst = nh->nh_gw;
        key.oif = nh->nh_oif;
        // For scope 0 the sum is 1, which is raised to RT_SCOPE_LINK. The cast cannot wrap, as
        // fib_create_info deals with host and nowhere scope before calling.
        u8 scope = (u8)(r->rtm_scope + 1);
        key.scope = scope < RT_SCOPE_LINK ? RT_SCOPE_LINK : scope;
        fib_result res;
        int err = fib_lookup(&key, &res);
        if (err)
            return err;
        nh->nh_scope = res.scope;
        nh->nh_oif = res.fi->fib_nh.nh_oif;
        nh->nh_dev = res.fi->fib_nh.nh_dev;
        // Taken before fib_res_put, which may free the result's record and with it that record's
        // hold on the device.
        if (nh->nh_dev)
            netdev_get(nh->nh_dev);
        fib_res_put(&res);
        return 0;
    }
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
        return -EINVAL;
    in_device* in_dev = inetdev_by_index(nh->nh_oif);
    if (!in_dev)
        return -ENODEV;
    int err = 0;
    if (!(in_dev->dev->flags & IFF_UP)) {
        err = -ENETDOWN;
    } else {
        nh->nh_dev = in_dev->dev;
        netdev_get(nh->nh_dev);
        nh->nh_scope = RT_SCOPE_HOST;
    }
    in_dev_put(in_dev);
    return err;
}

// Metric entries: {length, number, value}, each on a 4-byte boundary.
static int take_metrics(fib_info* fi, const rt_attr* block)
{
    const u8* p = (const u8*)(block + 1);
    int left = block->rta_len - (int)sizeof(rt_attr);
    while (left > 0) {
        const auto* e = (const rt_attr*)p;
        // A length of 0 would give a step of 0 and an endless loop. A bad length ends the walk
        // without an error, and entries read so far stay.
        if (e->rta_len < sizeof(rt_attr) || e->rta_len > left)
            break;
        if (e->rta_type) {
            if (e->rta_type > RTAX_MAX)
                return -EINVAL;
            if (e->rta_len >= sizeof(rt_attr) + 4)
                memcpy(&fi->fib_metrics[e->rta_type - 1], e + 1, 4);
        }
        // A length of 6 steps 8. left can drop below 0 here, which ends the loop, so it must be
        // signed.
        int step = (e->rta_len + 3) & ~3;
        p += step;
        left -= step;
    }
    return 0;
}

// Returns a record with one tree reference for the caller, or null with the error in errp, which
// stays untouched on success.
fib_info* fib_create_info(const fib_rtmsg* r, fib_rta* rta, u16, int* errp)
{
    int err = -EINVAL;
    fib_info* fi = nullptr;
    if (r->rtm_type > RTN_MAX || r->rtm_scope < fib_props[r->rtm_type].scope)
        goto failure;
    fi = (fib_info*)kmalloc(sizeof(fib_info), ALLOC_KERNEL);
    if (!fi) {
        err = -ENOBUFS;
        goto failure;
    }
    memset(fi, 0, sizeof(*fi));
    fi->fib_nhs = 1;
    fi->fib_protocol = r->rtm_protocol;
    fi->fib_flags = r->rtm_flags;
    if (rta->rta_priority)
        fi->fib_priority = *rta->rta_priority;
    if (rta->rta_metrics && (err = take_metrics(fi, rta->rta_metrics)) != 0)
        goto failure;
    err = -EINVAL;
    if (rta->rta_prefsrc)
        fi->fib_prefsrc = *rta->rta_prefsrc;
    if (rta->rta_mp)
        goto failure;
    if (rta->rta_oif)
        fi->fib_nh.nh_oif = *rta->rta_oif;
    if (rta->rta_gw)
        fi->fib_nh.nh_gw = *rta->rta_gw;
    fi->fib_nh.nh_flags = r->rtm_flags;

    if (fib_props[r->rtm_type].error) {
        if (rta->rta_gw || rta->rta_oif || rta->rta_mp)
            goto failure;
    } else {
        if (r->rtm_scope == RT_SCOPE_NOWHERE)
            goto failure;
        // A host-scope route takes no gateway. Its next hop gets scope NOWHERE, which is what
        // fib_sync_down spares when not forced.
        if (r->rtm_scope == RT_SCOPE_HOST) {
            if (fi->fib_nh.nh_gw)
                goto failure;
            fi->fib_nh.nh_scope = RT_SCOPE_NOWHERE;
            fi->fib_nh.nh_dev = dev_get_by_index(fi->fib_nh.nh_oif);
            err = -ENODEV;
            if (!fi->fib_nh.nh_dev)
                goto failure;
        } else if ((err = fib_check_nh(r, &fi->fib_nh)) != 0) {
            goto failure;
        }
        err = -EINVAL;
        // The preferred source must be a local address. A local route to that very address is let
        // through, since it is the one that makes the address local.
        if (fi->fib_prefsrc &&
            (r->rtm_type != RTN_LOCAL || !rta->rta_dst || fi->fib_prefsrc != *rta->rta_dst) &&
            inet_addr_type(fi->fib_prefsrc) != RTN_LOCAL)
            goto failure;
    }

    // An equal record wins over the new one. Its fib_clntref stays as it is, because one client
    // reference stands for all its routes. The new copy is marked dead so that free_fib_info
    // accepts it and releases its device.
    for (fib_info* ofi = fib_info_list; ofi; ofi = ofi->fib_next) {
        if (!ofi->fib_dead && same_info(fi, ofi)) {
            fi->fib_dead = 1;
            free_fib_info(fi);
            ofi->fib_treeref++;
            return ofi;
        }
    }
    fi->fib_treeref = 1;
    {
        irq_guard g;
        fi->fib_clntref = 1;
    }
    fi->fib_next = fib_info_list;
    fi->fib_prev = nullptr;
    if (fib_info_list)
        fib_info_list->fib_prev = fi;
    fib_info_list = fi;
    return fi;

failure:
    *errp = err;
    if (fi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
    }
    return nullptr;
}

// 0 is a match and leaves a client reference in res->fi that the caller must put; 1 means try
// another route; a negative value ends the lookup.
int fib_semantic_match(int type, fib_info* fi, const rt_key* key, fib_result* res)
{
    if (int err = fib_props[type].error)
        return err;
    if (fi->fib_flags & RTNH_F_DEAD)
        return 1;
    res->fi = fi;
    if (type >= RTN_UNICAST && type <= RTN_MULTICAST) {
        const fib_nh& nh = fi->fib_nh;
        if (!(nh.nh_flags & RTNH_F_DEAD) && (!key->oif || key->oif == nh.nh_oif)) {
            irq_guard g;
            fi->fib_clntref++;
            return 0;
        }
        res->fi = nullptr;
        return 1;
    }
    res->fi = nullptr;
    printk("<7>impossible 102\n");
    return -EINVAL;
}

// Returns 0 for a match, like a comparison; an attribute missing from the request matches
// anything.
int fib_nh_match(const fib_rtmsg*, u16, const fib_rta* rta, const fib_info* fi)
{
    if (rta->rta_priority && *rta->rta_priority != fi->fib_priority)
        return 1;
    if (rta->rta_oif && *rta->rta_oif != fi->fib_nh.nh_oif)
        return 1;
    if (rta->rta_gw && *rta->rta_gw != fi->fib_nh.nh_gw)
        return 1;
    return 0;
}

int fib_sync_down(u32 local, net_device* dev, int force)
{
    int marked = 0;
    // No scope equals -1, so force takes down the next hops of host-scope routes too; otherwise
    // those are spared.
    int scope_limit = force ? -1 : RT_SCOPE_NOWHERE;
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next) {
        if (local && fi->fib_prefsrc == local) {
            fi->fib_flags |= RTNH_F_DEAD;
            marked++;
        } else if (dev) {
            int dead = 0;
            fib_nh& nh = fi->fib_nh;
            if (nh.nh_flags & RTNH_F_DEAD) {
                dead++;
            } else if (nh.nh_dev == dev && nh.nh_scope != scope_limit) {
                nh.nh_flags |= RTNH_F_DEAD;
                dead++;
            }
            if (dead == fi->fib_nhs) {
                fi->fib_flags |= RTNH_F_DEAD;
                marked++;
            }
        }
    }
    return marked;
}

// Returns 0 if a live record has gw on dev, else -1. It looks at records, not routes, so the
// prefix length plays no part.
int ip_fib_check_default(u32 gw, net_device* dev)
{
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next) {
        if (fi->fib_flags & RTNH_F_DEAD)
            continue;
        const fib_nh& nh = fi->fib_nh;
        if (nh.nh_dev == dev && nh.nh_gw == gw && !(nh.nh_flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}

} // extern "C"
