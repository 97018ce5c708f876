// The IPv4 route cache: one hash table of routes keyed by what a datagram
// asks (destination, source, interfaces, TOS), filled from the forwarding
// tables on a miss; its ageing, collection and flushing; and what routes
// learn from the network (redirects, error answers, path MTU) and give
// datagrams (identifications, source addresses).
#include <abi/errno.h>
#include <tamro/arp.h>
#include <tamro/icmp.h>
#include <tamro/igmp.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/proc_fs.h>
#include <tamro/random.h>
#include <tamro/route.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

// Finds and caches the route of each datagram. ip_route_input and ip_route_output search the hash
// table first; on a miss a slow path asks the forwarding tables, builds an rtable and gives it to
// rt_intern_hash, which links it and returns it with a reference. Chains are walked and changed
// with bottom halves held off, and entries leave through rt_free. Timers, the collector, redirects
// and MTU reports all work on this one table. ip_rt_init must run before anything else here, since
// it sets up the table and its mask.
extern "C" void fib_select_default(const rt_key* key, fib_result* res);

namespace {

// Address classes, on addresses as stored (the first octet is the low byte).
inline bool multicast(u32 a) { return (a & 0xF0) == 0xE0; }
// Covers 240 to 255 in the first octet and so includes 255.255.255.255. Callers that accept
// limited broadcast have to test for it first.
inline bool badclass(u32 a) { return (a & 0xF0) == 0xF0; }
inline bool zeronet(u32 a) { return (a & 0xFF) == 0; }
inline bool loopback(u32 a) { return (a & 0xFF) == 127; }
inline bool local_mcast(u32 a) { return (a & 0xFFFFFF) == 0xE0; }
constexpr u32 LIMITED_BCAST = 0xFFFFFFFFu;

// ICMP codes used here
constexpr int NET_UNREACH = 0, HOST_UNREACH = 1, PKT_FILTERED = 13, REDIR_HOST = 1;

inline rtable* rt_next(const rtable* r)
{
    return (rtable*)r->dst.next;
}

inline bool dev_forwarding(const in_device* d) { return d->cnf.forwarding; }
// For this switch and the two below, either the global or the device's setting is enough.
inline bool shared_media(const in_device* d) { return ipv4_devconf.shared_media || d->cnf.shared_media; }
inline bool tx_redirects(const in_device* d) { return ipv4_devconf.send_redirects || d->cnf.send_redirects; }
inline bool sec_redirects(const in_device* d) { return ipv4_devconf.secure_redirects || d->cnf.secure_redirects; }
inline bool rx_redirects(const in_device* d)
{
    // A forwarding device needs both settings to accept redirects; on other devices one of them
    // will do.
    if (dev_forwarding(d))
        return ipv4_devconf.accept_redirects && d->cnf.accept_redirects;
    return ipv4_devconf.accept_redirects || d->cnf.accept_redirects;
}

kernel_timer rt_flush_timer;
kernel_timer rt_periodic_timer;
// The latest time by which a postponed flush has to run; 0 means that none is set.
unsigned long rt_flush_deadline;
// The last bucket handled by rt_check_expire. gc_rover does the same for rt_garbage_collect, so
// each sweep goes on where the former one stopped.
unsigned expire_rover;
unsigned gc_rover;
unsigned long gc_last;
// The number of entries the collector currently aims to keep.
int gc_equilibrium;
// The age an unused entry may reach before the collector takes it. It is halved while too little
// is found and grows again after success.
unsigned long gc_expire = 30000;
u32 fallback_ident;

void rt_free(rtable* rt)
{
    // An entry whose obsolete is already 2 or more is not retired a second time.
    if (rt->dst.obsolete < 2)
        dst_retire(&rt->dst);
}

// For an entry the caller holds but will not use: its reference is given back before the entry is
// retired.
void rt_drop(rtable* rt)
{
    ip_rt_put(rt);
    rt_free(rt);
}

bool keys_equal(const rt_key& a, const rt_key& b)
{
    return a.dst == b.dst && a.src == b.src && a.iif == b.iif && a.oif == b.oif && a.tos == b.tos &&
           a.scope == b.scope;
}

// Can only bring the expiry forward. At jiffies 1000 with expires at 5000, a timeout of 2000 sets
// 3000, while one of 6000 leaves 5000.
void dst_set_expires(dst_entry* dst, int timeout)
{
    unsigned long at = jiffies + (unsigned long)timeout;
    // 0 in expires means no expiry, so a sum that wraps to 0 is moved to 1.
    if (at == 0)
        at = 1;
    // The signed difference keeps the order right when jiffies wraps.
    if (!dst->expires || (long)(dst->expires - at) > 0)
        dst->expires = at;
}

// Broadcast and multicast input routes that are not last in their chain go
// first; redirected, notifying and expiring ones last.
bool fast_clean(const rtable* rt)
{
    return (rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST)) && rt->key.iif && rt->dst.next;
}

bool valuable(const rtable* rt)
{
    return (rt->rt_flags & (ROUTE_REDIRECTED | ROUTE_NOTIFY)) || rt->dst.expires;
}

// A held entry stays, and an expired one goes at once. Otherwise t1 is the age limit for plain
// entries and t2 for valuable ones. With t1 at 7500 and t2 at 30000, a plain route unused for
// 10000 ticks goes, but a redirected one stays.
bool may_expire(const rtable* rt, unsigned long t1, unsigned long t2)
{
    if (rt->dst.refcnt)
        return false;
    if (rt->dst.expires && (long)(rt->dst.expires - jiffies) <= 0)
        return true;
    unsigned long age = jiffies - rt->dst.lastuse;
    if (age <= t1 && !fast_clean(rt))
        return false;
    if (age <= t2 && valuable(rt))
        return false;
    return true;
}

// The caller must have set dst.dev, rt_dst and rt_gateway, and must still hold its reference on
// res->fi, as all of them are read here.
void rt_apply_fib_result(rtable* rt, const fib_result* res)
{
    net_device* dev = rt->dst.dev;
    u32 dev_pmtu = dev->mtu > 65520 ? 65520 : dev->mtu;
    if (fib_info* fi = res ? res->fi : nullptr) {
        // Without a gateway on the link, rt_gateway keeps the destination that the caller put
        // there.
        if (fi->fib_nh.nh_gw && fi->fib_nh.nh_scope == RT_SCOPE_LINK)
            rt->rt_gateway = fi->fib_nh.nh_gw;
        // Copies the metrics as one block over the fields from mxlock on, so those fields must
        // stay in the order of fib_metrics. Whatever they held before is lost.
        memcpy(&rt->dst.mxlock, fi->fib_metrics, sizeof(fi->fib_metrics));
        if (!fib_metric(fi, RTAX_MTU)) {
            rt->dst.pmtu = dev_pmtu;
            // A locked MTU without a value, on a route through a gateway, is held to 576.
            if ((rt->dst.mxlock & RT_MXLOCK_MTU) && rt->rt_gateway != rt->rt_dst && rt->dst.pmtu > 576)
                rt->dst.pmtu = 576;
        }
    } else {
        rt->dst.pmtu = dev_pmtu;
    }
    if (!rt->dst.advmss) {
        // The 40 bytes are an IP and a TCP header without options: an MTU of 1500 gives 1460.
        // Small MTUs get rt_min_advmss instead.
        int m = (int)dev->mtu - 40;
        rt->dst.advmss = (u32)(m > rt_min_advmss ? m : rt_min_advmss);
    }
    // 65495 is 65535 less the same 40 bytes.
    if (rt->dst.advmss > 65495)
        rt->dst.advmss = 65495;
    rt->rt_type = res ? res->type : 0;
}

rtable* rt_alloc()
{
    auto* rt = (rtable*)dst_alloc(&ipv4_dst_ops);
    if (rt) {
        // This reference belongs to the caller, who passes it on through rt_intern_hash or gives
        // it back with rt_drop.
        rt->dst.refcnt = 1;
        rt->dst.flags = 1;
    }
    return rt;
}

int ip_route_input_mc(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, int our)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    if (multicast(saddr) || badclass(saddr) || loopback(saddr) || skb->protocol != net_htons(0x0800))
        return -EINVAL;
    u32 spec_dst, itag = 0;
    // A sender without an address yet may reach just the groups 224.0.0.x.
    if (zeronet(saddr)) {
        if (!local_mcast(daddr))
            return -EINVAL;
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else if (fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag) < 0) {
        return -EINVAL;
    }
    rtable* rth = rt_alloc();
    if (!rth)
        return -ENOBUFS;
    // An input route for local delivery has no way out, so sending through it ends in ip_rt_bug.
    rth->dst.output = ip_rt_bug;
    rth->key.dst = rth->rt_dst = daddr;
    rth->key.src = rth->rt_src = saddr;
    rth->key.tos = tos;
    rth->key.iif = rth->rt_iif = dev->ifindex;
    rth->dst.dev = &loopback_dev;
    // dst.dev counts as a reference of its own, even on the loopback device.
    netdev_get(&loopback_dev);
    rth->rt_gateway = daddr;
    rth->rt_spec_dst = spec_dst;
    rth->rt_type = RTN_MULTICAST;
    rth->rt_flags = ROUTE_MULTICAST;
    if (our) {
        rth->dst.input = ip_local_deliver;
        rth->rt_flags |= ROUTE_LOCAL;
    }
    // Must be formed as in ip_route_input, or the entry would never be found again.
    unsigned hash = rt_hash(daddr, saddr ^ ((u32)dev->ifindex << 5), tos);
    return rt_intern_hash(hash, rth, (rtable**)&skb->dst);
}

// Ends in one of three kinds of route: delivery to this host, including broadcast; an ip_error
// route for an unreachable destination on a forwarding device; or forwarding. A refused datagram
// gets no cache entry.
int ip_route_input_slow(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    rt_key key{};
    key.dst = daddr;
    key.src = saddr;
    key.tos = tos;
    key.iif = dev->ifindex;
    fib_result res{};
    // Tells whether res holds a reference on a fib_info, which each way out from then on has to
    // give back.
    bool have_res = false;
    u32 flags = 0, spec_dst = 0, itag = 0;
    int err;
    bool broadcast = false, local = false;

    if (multicast(saddr) || badclass(saddr) || loopback(saddr))
        return -EINVAL;
    // Limited broadcast is settled before badclass below, which would refuse it. Both addresses
    // being 0 is taken as broadcast too.
    if (daddr == LIMITED_BCAST || (saddr == 0 && daddr == 0)) {
        broadcast = true;
    } else {
        if (zeronet(saddr))
            return -EINVAL;
        if (badclass(daddr) || zeronet(daddr) || loopback(daddr))
            return -EINVAL;
        if (fib_lookup(&key, &res)) {
            // A host that does not forward drops the datagram. A forwarding one caches an error
            // route, so that the sender gets an answer.
            if (!dev_forwarding(in_dev))
                return -EINVAL;
            spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
            res.type = RTN_UNREACHABLE;
            local = true;
        } else {
            have_res = true;
            if (res.type == RTN_BROADCAST) {
                broadcast = true;
            } else if (res.type == RTN_LOCAL) {
                err = fib_validate_source(saddr, daddr, tos, loopback_dev.ifindex, dev, &spec_dst, &itag);
                // A negative result refuses the source; a positive one marks it as directly
                // reachable with ROUTE_DIRECTSRC.
                if (err < 0)
                    goto e_inval;
                if (err)
                    flags |= ROUTE_DIRECTSRC;
                spec_dst = daddr;
                local = true;
            }
        }
    }
    if (broadcast) {
        // 0x0800 is IPv4 in the Ethernet type field; broadcast routes are made for nothing else.
        if (skb->protocol != net_htons(0x0800))
            goto e_inval;
        if (zeronet(saddr)) {
            spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
        } else {
            err = fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag);
            if (err < 0)
                goto e_inval;
            if (err)
                flags |= ROUTE_DIRECTSRC;
        }
        flags |= ROUTE_BROADCAST;
        res.type = RTN_BROADCAST;
        local = true;
    }
    if (local) {
        rtable* rth = rt_alloc();
        if (!rth)
            goto e_nobufs;
        rth->dst.output = ip_rt_bug;
        rth->key = key;
        rth->rt_dst = rth->rt_gateway = daddr;
        rth->rt_src = saddr;
        rth->rt_iif = dev->ifindex;
        rth->dst.dev = &loopback_dev;
        netdev_get(&loopback_dev);
        rth->dst.input = ip_local_deliver;
        rth->rt_flags = flags | ROUTE_LOCAL;
        // Overrides the delivery set just above: ip_error turns ENETUNREACH into an ICMP answer,
        // and the route no longer counts as local.
        if (res.type == RTN_UNREACHABLE) {
            rth->dst.input = ip_error;
            rth->dst.error = ENETUNREACH;
            rth->rt_flags &= ~ROUTE_LOCAL;
        }
        rth->rt_spec_dst = spec_dst;
        rth->rt_type = res.type;
        // Nothing in the new route points into res, so its reference can go before the entry is
        // linked.
        if (have_res)
            fib_res_put(&res);
        unsigned hash = rt_hash(daddr, saddr ^ ((u32)key.iif << 5), tos);
        return rt_intern_hash(hash, rth, (rtable**)&skb->dst);
    }

    // forwarding
    {
        if (!dev_forwarding(in_dev) || res.type != RTN_UNICAST)
            goto e_inval;
        net_device* out_dev_p = res.fi->fib_nh.nh_dev;
        in_device* out_dev = out_dev_p ? in_dev_of(out_dev_p) : nullptr;
        if (!out_dev) {
            if (net_ratelimit())
                printk("<2>Bug in ip_route_input_slow(). Please, report\n");
            goto e_inval;
        }
        err = fib_validate_source(saddr, daddr, tos, res.fi->fib_nh.nh_oif, dev, &spec_dst, &itag);
        if (err < 0)
            goto e_inval;
        if (err)
            flags |= ROUTE_DIRECTSRC;
        // A redirect is due when the datagram would leave by the interface it came in on and the
        // sender could reach the next hop itself: the source is direct, and either the medium is
        // shared or source and gateway are on one network.
        if (out_dev == in_dev && err &&
            (shared_media(out_dev) || inet_addr_onlink(out_dev, saddr, res.fi->fib_nh.nh_gw)))
            flags |= ROUTE_DOREDIRECT;
        if (skb->protocol != net_htons(0x0800) && out_dev == in_dev)
            goto e_inval; // no proxy answers back onto the asking network
        rtable* rth = rt_alloc();
        if (!rth)
            goto e_nobufs;
        rth->key = key;
        rth->rt_dst = rth->rt_gateway = daddr;
        rth->rt_src = saddr;
        rth->rt_iif = dev->ifindex;
        rth->dst.dev = out_dev_p;
        netdev_get(out_dev_p);
        rth->rt_spec_dst = spec_dst;
        rth->dst.input = ip_forward;
        rth->dst.output = ip_output;
        // Needs the device and gateway set above, and has to run before fib_res_put gives up the
        // reference.
        rt_apply_fib_result(rth, &res);
        rth->rt_flags = flags;
        fib_res_put(&res);
        unsigned hash = rt_hash(daddr, saddr ^ ((u32)key.iif << 5), tos);
        return rt_intern_hash(hash, rth, (rtable**)&skb->dst);
    }

e_inval:
    if (have_res)
        fib_res_put(&res);
    return -EINVAL;
e_nobufs:
    if (have_res)
        fib_res_put(&res);
    return -ENOBUFS;
}

// Works on two sets of values. key is filled in step by step with the source, destination and
// interface chosen, while daddr, saddr, tos and oif stay as asked and become the key of the cache
// entry. dev_out carries a reference from the moment it is set.
int ip_route_output_slow(rtable** rp, u32 daddr, u32 saddr, u32 tos, int oif)
{
    rt_key key{};
    key.dst = daddr;
    key.src = saddr;
    key.tos = (u8)(tos & IPTOS_RT_MASK);
    key.iif = loopback_dev.ifindex;
    key.oif = oif;
    key.scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fib_result res{};
    net_device* dev_out = nullptr;
    u32 flags = 0;
    int err = -EINVAL;

    if (saddr) {
        if (multicast(saddr) || badclass(saddr) || zeronet(saddr))
            return -EINVAL;
        // A source named by the caller must be an address of this host.
        dev_out = ip_dev_find(saddr);
        if (!dev_out)
            return -EINVAL;
        // For group and broadcast destinations without an interface, the source address picks the
        // device, and its reference goes along to make_route.
        if (oif == 0 && (multicast(daddr) || daddr == LIMITED_BCAST)) {
            key.oif = dev_out->ifindex;
            goto make_route;
        }
        // Otherwise the lookup just proved that the address is local; the route decides the
        // device.
        netdev_release(dev_out);
        dev_out = nullptr;
    }
    if (oif) {
        dev_out = dev_get_by_index(oif);
        if (!dev_out)
            return -ENODEV;
        if (!in_dev_of(dev_out)) {
            netdev_release(dev_out);
            return -ENODEV;
        }
        if (local_mcast(daddr) || daddr == LIMITED_BCAST) {
            if (!key.src)
                key.src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!key.src) {
            if (multicast(daddr))
                key.src = inet_select_addr(dev_out, 0, key.scope);
            else if (!daddr)
                key.src = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!key.dst) {
        key.dst = key.src;
        if (!key.dst)
            key.dst = key.src = net_htonl(INADDR_LOOPBACK);
        if (dev_out)
            netdev_release(dev_out);
        dev_out = &loopback_dev;
        netdev_get(dev_out);
        key.oif = loopback_dev.ifindex;
        res.type = RTN_LOCAL;
        flags |= ROUTE_LOCAL;
        goto make_route;
    }
    if (fib_lookup(&key, &res)) {
        // A failed lookup leaves no reference, and a null fi keeps the code below from giving one
        // back.
        res.fi = nullptr;
        if (oif) {
            // no route, but an interface was named: the destination is on its link
            if (!key.src)
                key.src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        if (dev_out)
            netdev_release(dev_out);
        return -ENETUNREACH;
    }
    // Jumps to e_inval, where both the fib reference and dev_out are released.
    if (res.type == RTN_NAT)
        goto e_inval;
    if (res.type == RTN_LOCAL) {
        if (!key.src)
            key.src = key.dst;
        if (dev_out)
            netdev_release(dev_out);
        // Traffic to an own address runs over loopback, whatever interface was asked for or found.
        dev_out = &loopback_dev;
        netdev_get(dev_out);
        key.oif = dev_out->ifindex;
        fib_res_put(&res);
        res.fi = nullptr;
        flags |= ROUTE_LOCAL;
        goto make_route;
    }
    // Only a default route, prefix length 0, reached without a named interface leaves a choice
    // between gateways.
    if (res.prefixlen == 0 && res.type == RTN_UNICAST && key.oif == 0)
        fib_select_default(&key, &res);
    if (!key.src)
        key.src = fib_res_prefsrc(&res);
    // The device looked up for oif gives way to the one in the route, which gets a reference of
    // its own.
    if (dev_out)
        netdev_release(dev_out);
    dev_out = res.fi->fib_nh.nh_dev;
    netdev_get(dev_out);
    key.oif = dev_out->ifindex;

// All paths arrive here with dev_out referenced, key.src and key.dst settled, and res.fi either
// null or referenced.
make_route:
    // A 127.x.x.x source must not leave through a real interface.
    if (loopback(key.src) && !(dev_out->flags & IFF_LOOPBACK))
        goto e_inval;
    // Tested before badclass, which contains this address as well.
    if (key.dst == LIMITED_BCAST)
        res.type = RTN_BROADCAST;
    else if (multicast(key.dst))
        res.type = RTN_MULTICAST;
    else if (badclass(key.dst) || zeronet(key.dst))
        goto e_inval;
    if (dev_out->flags & IFF_LOOPBACK)
        flags |= ROUTE_LOCAL;
    if (res.type == RTN_BROADCAST) {
        flags |= ROUTE_BROADCAST | ROUTE_LOCAL;
        if (res.fi) {
            fib_res_put(&res);
            res.fi = nullptr;
        }
    } else if (res.type == RTN_MULTICAST) {
        flags |= ROUTE_MULTICAST | ROUTE_LOCAL;
        in_device* in_dev = in_dev_of(dev_out);
        // A group stays local only if the outgoing interface has joined it.
        if (!in_dev || !ip_check_mc(in_dev, daddr))
            flags &= ~ROUTE_LOCAL;
        // a wide route gives no gateway or metrics to a group
        if (res.fi && res.prefixlen < 4) {
            fib_res_put(&res);
            res.fi = nullptr;
        }
    }
    {
        rtable* rth = rt_alloc();
        if (!rth) {
            err = -ENOBUFS;
            goto e_out;
        }
        // The entry is filed under what the caller asked, not under what was found, so that the
        // same question hits it next time. An iif of 0 marks it as an output route.
        rth->key.dst = daddr;
        rth->key.tos = (u8)(tos & (IPTOS_RT_MASK | RTO_ONLINK));
        rth->key.src = saddr;
        rth->key.iif = 0;
        rth->key.oif = oif;
        rth->rt_dst = key.dst;
        rth->rt_src = key.src;
        rth->rt_iif = oif ? oif : dev_out->ifindex;
        rth->dst.dev = dev_out; // takes our reference
        dev_out = nullptr;
        rth->rt_gateway = key.dst;
        rth->rt_spec_dst = key.src;
        rth->dst.output = ip_output;
        if (flags & ROUTE_LOCAL) {
            rth->dst.input = ip_local_deliver;
            rth->rt_spec_dst = key.dst;
        }
        if (flags & (ROUTE_BROADCAST | ROUTE_MULTICAST)) {
            rth->rt_spec_dst = key.src;
            // Broadcasts, and groups this host belongs to, take ip_mc_output unless they already
            // run over loopback.
            if ((flags & ROUTE_LOCAL) && !(rth->dst.dev->flags & IFF_LOOPBACK))
                rth->dst.output = ip_mc_output;
        }
        rt_apply_fib_result(rth, &res);
        rth->rt_flags = flags;
        if (res.fi)
            fib_res_put(&res);
        // For a tos within these two masks this is the bucket that ip_route_output searches.
        unsigned hash = rt_hash(daddr, saddr ^ ((u32)oif << 5), (u8)(tos & (IPTOS_RT_MASK | RTO_ONLINK)));
        return rt_intern_hash(hash, rth, rp);
    }

e_inval:
    err = -EINVAL;
e_out:
    if (res.fi)
        fib_res_put(&res);
    if (dev_out)
        netdev_release(dev_out);
    return err;
}

// The first plateau below a datagram's size (68 below them all).
u16 guess_mtu(unsigned old)
{
    // The table runs downwards and the test is strict: 1500 gives 1492, 1492 gives 576, and 100
    // gives 68.
    for (u16 p : rt_pmtu_plateaus)
        if (old > p)
            return p;
    return 68;
}

// /proc/net/rt_cache: one line of an entry, 127 characters and a newline.
void rt_cache_line(char* line, const rtable* r)
{
    char text[160];
    const header_cache* hh = r->dst.hh;
    // The MTU column is advmss plus 40, so 1460 is shown as 1500. An entry without a cached
    // hardware header shows -1 and 0 in its two columns.
    snprintf(text, sizeof(text), "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
             r->dst.dev ? r->dst.dev->name : "*", (unsigned long)r->rt_dst, (unsigned long)r->rt_gateway,
             r->rt_flags, r->dst.refcnt, (unsigned)r->dst.use, 0, (unsigned long)r->rt_src,
             (int)r->dst.advmss + 40, r->dst.window, (r->dst.rtt >> 3) + r->dst.rttvar, r->key.tos,
             hh ? hh->refcnt : -1, hh ? (hh->output == dev_queue_xmit) : 0, r->rt_spec_dst);
    // Padding brings a shorter text up to the 128 bytes per line that rt_cache_get_info counts in.
    sprintf(line, "%-127s\n", text);
}

} // namespace

extern "C" {

ipv4_config_rec ipv4_config;
rtable** rt_hash_table;
// The number of buckets less one. That number is a power of two, which lets the mask replace a
// division; rt_hash_log is its exponent.
unsigned rt_hash_mask;
int rt_hash_log;
int rt_max_size;

// The delays, timeouts and intervals below are in jiffies, as they are added to or compared with
// that counter.
int rt_flush_min_delay = 200;
int rt_flush_max_delay = 1000;
int rt_gc_timeout = 30000;
int rt_gc_interval = 6000;
int rt_gc_min_interval = 500;
int rt_redirect_number = 9;
int rt_redirect_load = 2;
int rt_redirect_silence = 2048;
int rt_error_cost = 100;
int rt_error_burst = 500;
// The average chain length above which rt_garbage_collect takes the harder of its two courses.
int rt_gc_elasticity = 8;
int rt_mtu_expires = 60000;
int rt_min_pmtu = 552;
int rt_min_advmss = 536;

// Must stay in falling order, as guess_mtu returns the first value below its argument.
const u16 rt_pmtu_plateaus[10] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};
const u8 ip_tos2prio[16] = {0, 1, 0, 1, 2, 1, 2, 1, 6, 1, 6, 1, 4, 1, 4, 1};

// Filled by position, in the order of the members of dst_ops. The zero threshold and the null
// cache are set in ip_rt_init.
dst_ops ipv4_dst_ops = {
    2,      0x0008 /* 0x0800, network order */,
    0,      rt_garbage_collect,
    ipv4_dst_check, ipv4_dst_reroute,
    ipv4_dst_destroy, ipv4_negative_advice,
    ipv4_link_failure, sizeof(rtable),
    0,      nullptr,
};

unsigned rt_hash(u32 daddr, u32 word, u8 tos)
{
    u32 h = ((daddr & 0xF0F0F0F0u) >> 4) | ((daddr & 0x0F0F0F0Fu) << 4);
    h ^= word ^ tos;
    h ^= h >> 16;
    h ^= h >> 8;
    return h & rt_hash_mask;
}

// Takes over rt in every case. On success *rp holds an entry with a reference, which may be an
// older equal one instead of rt; on failure rt has been dropped and the caller must not touch it.
int rt_intern_hash(unsigned hash, rtable* rt, rtable** rp)
{
    // In an interrupt there is no second try after a failed neighbour binding.
    int attempts = in_interrupt() ? 0 : 1;
    for (;;) {
        {
            bh_off_guard bh;
            for (rtable** rthp = &rt_hash_table[hash]; rtable* rth = *rthp; rthp = (rtable**)&rth->dst.next) {
                if (!keys_equal(rth->key, rt->key))
                    continue;
                // an equal entry made meanwhile: it moves to the front and is used
                *rthp = rt_next(rth);
                // Works for the first entry too: it has just been taken off, so the head read here
                // is its successor and the entry cannot point to itself.
                rth->dst.next = &rt_hash_table[hash]->dst;
                rt_hash_table[hash] = rth;
                rth->dst.use++;
                dst_get(&rth->dst);
                rth->dst.lastuse = jiffies;
                rt_drop(rt);
                *rp = rth;
                return 0;
            }
            if (rt->rt_type != RTN_UNICAST && rt->key.iif != 0) {
                // input routes other than forwarding ones bind no neighbour
            } else if (!arp_bind_neighbour(&rt->dst)) {
                goto no_neighbour;
            }
            // A new entry goes to the front, where the next datagram of the same flow finds it
            // first.
            rt->dst.next = rt_hash_table[hash] ? &rt_hash_table[hash]->dst : nullptr;
            rt_hash_table[hash] = rt;
            *rp = rt;
            return 0;
        }
    no_neighbour:
        if (attempts-- > 0) {
            // For one run the collector is made to ignore its minimum interval and to aim at one
            // entry per bucket, since routes that go away can free neighbours. Both settings are
            // restored at once.
            int saved_elasticity = rt_gc_elasticity, saved_interval = rt_gc_min_interval;
            rt_gc_elasticity = 1;
            rt_gc_min_interval = 0;
            rt_garbage_collect();
            rt_gc_min_interval = saved_interval;
            rt_gc_elasticity = saved_elasticity;
            // Starts again with the chain search, because an equal entry may have been added while
            // bottom halves were allowed.
            continue;
        }
        if (net_ratelimit()) {
            net_device* dev = rt->dst.dev;
            if ((dev->flags & IFF_UP) && in_dev_of(dev))
                printk("Neighbour table overflow.\n");
            else
                printk("Device %s is down.\n", dev->name);
        }
        rt_drop(rt);
        return -ENOBUFS;
    }
}

int ip_route_input(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    // Done before hashing, so that datagrams differing only in other TOS bits share an entry.
    tos &= IPTOS_RT_MASK;
    int iif = dev->ifindex;
    unsigned hash = rt_hash(daddr, saddr ^ ((u32)iif << 5), tos);
    {
        bh_off_guard bh;
        for (rtable* rth = rt_hash_table[hash]; rth; rth = rt_next(rth)) {
            // Output routes have an iif of 0, so they do not match a device with a non-zero index.
            if (rth->key.dst == daddr && rth->key.src == saddr && rth->key.iif == iif && rth->key.oif == 0 &&
                rth->key.tos == tos) {
                rth->dst.lastuse = jiffies;
                // The reference belongs to skb->dst and is taken before bottom halves run again,
                // so the entry cannot vanish in between.
                dst_get(&rth->dst);
                rth->dst.use++;
                skb->dst = &rth->dst;
                return 0;
            }
        }
    }
    // Groups are settled here and do not reach the slow path; one that the interface has not
    // joined is refused.
    if (multicast(daddr)) {
        in_device* in_dev = in_dev_of(dev);
        if (in_dev) {
            int our = ip_check_mc(in_dev, daddr);
            if (our)
                return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
        }
        return -EINVAL;
    }
    return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

int ip_route_output(rtable** rp, u32 daddr, u32 saddr, u32 tos, int oif)
{
    unsigned hash = rt_hash(daddr, saddr ^ ((u32)oif << 5), (u8)tos);
    {
        bh_off_guard bh;
        for (rtable* rth = rt_hash_table[hash]; rth; rth = rt_next(rth)) {
            // The two tos values may differ in bits outside the masks and still match.
            if (rth->key.dst == daddr && rth->key.src == saddr && rth->key.iif == 0 && rth->key.oif == oif &&
                !((rth->key.tos ^ tos) & (IPTOS_RT_MASK | RTO_ONLINK))) {
                rth->dst.lastuse = jiffies;
                dst_get(&rth->dst);
                rth->dst.use++;
                *rp = rth;
                return 0;
            }
        }
    }
    return ip_route_output_slow(rp, daddr, saddr, tos, oif);
}

int ip_route_output_key(rtable** rp, const rt_key* key)
{
    u32 tos = key->tos & IPTOS_RT_MASK;
    // In the cache, link scope is expressed as the RTO_ONLINK bit of the tos.
    if (key->scope == RT_SCOPE_LINK)
        tos |= RTO_ONLINK;
    return ip_route_output(rp, key->dst, key->src, tos, key->oif);
}

// Stands as the output of input routes that deliver locally. It logs the datagram, frees it and
// reports success.
int ip_rt_bug(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    printk("<7>ip_rt_bug: %08x -> %08x, %s\n", iph->saddr, iph->daddr, skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    return 0;
}

// All positions are worked out from lines of 128 bytes. pos is the end of the current line within
// the whole text, len the bytes placed in the buffer.
int rt_cache_get_info(char* buffer, char** start, off_t offset, int length)
{
    const int L = 128;
    int len = 0;
    off_t pos = L;
    if (offset < L)
        len = sprintf(buffer, "%-127s\n",
                      "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\t"
                      "TOS\tHHRef\tHHUptod\tSpecDst");
    for (int i = (int)rt_hash_mask; i >= 0 && pos < offset + length; i--) {
        bh_off_guard bh;
        for (rtable* r = rt_hash_table[i]; r; r = rt_next(r)) {
            pos += L;
            // Lines wholly before offset are counted but not printed.
            if (pos <= offset) {
                len = 0;
                continue;
            }
            rt_cache_line(buffer + len, r);
            len += L;
            if (pos >= offset + length)
                break;
        }
    }
    *start = buffer + len - (pos - offset);
    // With offset 200 and length 100 the first two routes are printed: pos is 384, len is 256,
    // start is buffer + 72, and the 184 bytes left are cut to 100.
    int n = (int)(pos - offset);
    if (n > length)
        n = length;
    return n < 0 ? 0 : n;
}

// ---- maintenance

void rt_run_flush(unsigned long)
{
    rt_flush_deadline = 0;
    for (int i = (int)rt_hash_mask; i >= 0; i--) {
        rtable* rth;
        {
            // Bottom halves are held off just while the chain is detached. After that no lookup
            // can reach it, and it is freed with them allowed.
            bh_off_guard bh;
            rth = rt_hash_table[i];
            rt_hash_table[i] = nullptr;
        }
        while (rth) {
            // Read first, because rt_free may give up the entry.
            rtable* next = rt_next(rth);
            rt_free(rth);
            rth = next;
        }
    }
}

// A delay of 0 flushes now and a negative one stands for rt_flush_min_delay. Repeated calls move
// the pending flush back, but not past a deadline set by the first.
void rt_cache_flush(int delay)
{
    // Has to be read before the guard below holds bottom halves off, or the count would no longer
    // show how the caller got here.
    bool user_mode = local_bh_count == 0;
    unsigned long now = jiffies;
    if (delay < 0)
        delay = rt_flush_min_delay;
    {
        bh_off_guard bh;
        if (del_timer(&rt_flush_timer) && delay > 0 && rt_flush_deadline) {
            // With delays of 200 and 1000, a first call sets the deadline 1000 ticks ahead. A
            // process calling again 150 ticks later has 850 left and waits another 200; at 300
            // ticks there are 700 left, less than 800, and the flush runs at once.
            long tmo = (long)(rt_flush_deadline - now);
            // a process asking after most of the deadline has gone gets it now
            if (user_mode && tmo < rt_flush_max_delay - rt_flush_min_delay)
                tmo = 0;
            if (delay > tmo)
                delay = (int)tmo;
        }
        if (delay > 0) {
            if (!rt_flush_deadline)
                rt_flush_deadline = now + (unsigned long)rt_flush_max_delay;
            mod_timer(&rt_flush_timer, now + (unsigned long)delay);
            return;
        }
    }
    rt_run_flush(0);
}

void rt_flush_for_multicast(void)
{
    rt_cache_flush(0);
}

void rt_check_expire(unsigned long)
{
    unsigned long now = jiffies;
    unsigned i = expire_rover;
    // Handles the share of the table due in one interval. With 512 buckets, an interval of 6000
    // and a timeout of 30000, that is 103 buckets, so a full round takes about one timeout.
    for (long t = (long)rt_gc_interval << rt_hash_log; t >= 0; t -= rt_gc_timeout) {
        unsigned long tmo = (unsigned long)rt_gc_timeout;
        i = (i + 1) & rt_hash_mask;
        {
            bh_off_guard bh;
            rtable** rthp = &rt_hash_table[i];
            while (rtable* rth = *rthp) {
                // An entry with an expiry time goes once that has passed, even if it is still
                // referenced; the others are judged by may_expire.
                bool keep = rth->dst.expires ? (long)(rth->dst.expires - now) > 0
                                             : !may_expire(rth, tmo, (unsigned long)rt_gc_timeout);
                if (keep) {
                    // Each entry kept halves the age allowed to the rest of the chain, 30000,
                    // 15000, 7500, so long chains are thinned harder.
                    tmo >>= 1;
                    rthp = (rtable**)&rth->dst.next;
                    continue;
                }
                *rthp = rt_next(rth);
                rt_free(rth);
            }
        }
        // Stops once a clock tick has passed, to keep the timer short; the next run goes on from
        // expire_rover.
        if (jiffies != now)
            break;
    }
    expire_rover = i;
    mod_timer(&rt_periodic_timer, now + (unsigned long)rt_gc_interval);
}

// Uses up the caller's reference on rt, takes the entry off its chain and retires it. hash must be
// the bucket it was linked in.
void rt_remove(unsigned hash, rtable* rt)
{
    bh_off_guard bh;
    ip_rt_put(rt);
    for (rtable** rthp = &rt_hash_table[hash]; *rthp; rthp = (rtable**)&(*rthp)->dst.next) {
        if (*rthp == rt) {
            *rthp = rt_next(rt);
            break;
        }
    }
    rt_free(rt);
}

// Returns 1 only when the table is still at or above rt_max_size after the work, otherwise 0, even
// if fewer entries were freed than intended.
int rt_garbage_collect(void)
{
    unsigned long now = jiffies;
    int entries = ipv4_dst_ops.entries;
    int buckets = (int)rt_hash_mask + 1;
    // Runs closer together than the minimum interval are skipped unless the table is full.
    if ((long)(now - gc_last) < rt_gc_min_interval && entries < rt_max_size)
        return 0;
    int goal = entries - (rt_gc_elasticity << rt_hash_log);
    if (goal <= 0) {
        // In the milder case the equilibrium rises towards the present size. With 512 buckets,
        // 3000 entries and an equilibrium of 512, the excess is 2488, the equilibrium goes up by
        // 512 to 1024, and 1976 entries are to go.
        if (gc_equilibrium < ipv4_dst_ops.gc_thresh)
            gc_equilibrium = ipv4_dst_ops.gc_thresh;
        goal = entries - gc_equilibrium;
        if (goal > 0) {
            gc_equilibrium += goal / 2 < buckets ? goal / 2 : buckets;
            goal = entries - gc_equilibrium;
        }
    } else {
        // In the harder case half the excess goes, but at least one entry per bucket. With 512
        // buckets and elasticity 8, 6000 entries are 1904 over 4096, so 952 are to go and 5048
        // become the equilibrium.
        goal = goal / 2 > buckets ? goal / 2 : buckets;
        gc_equilibrium = entries - goal;
    }
    if ((long)(now - gc_last) >= rt_gc_min_interval)
        gc_last = now;
    if (goal <= 0) {
        // goal is zero or negative here, so this lowers the equilibrium to the present number of
        // entries.
        gc_equilibrium += goal;
        goto work_done;
    }
    // Each pass covers up to the whole table. If the goal is not met, the allowed age is halved
    // for another pass, but that pass is made only while the table is full, outside interrupts and
    // within the same tick.
    for (;;) {
        unsigned k = gc_rover;
        for (int i = (int)rt_hash_mask; i >= 0; i--) {
            unsigned long tmo = gc_expire;
            k = (k + 1) & rt_hash_mask;
            bh_off_guard bh;
            rtable** rthp = &rt_hash_table[k];
            while (rtable* rth = *rthp) {
                if (!may_expire(rth, tmo, gc_expire)) {
                    // As in rt_check_expire, entries deeper in a chain must be younger to stay;
                    // the limit for valuable ones remains gc_expire.
                    tmo >>= 1;
                    rthp = (rtable**)&rth->dst.next;
                    continue;
                }
                *rthp = rt_next(rth);
                rt_free(rth);
                goal--;
            }
            if (goal <= 0)
                break;
        }
        gc_rover = k;
        if (goal <= 0)
            goto work_done;
        // At 0 the age limit cannot be lowered any further.
        if (gc_expire == 0)
            break;
        gc_expire >>= 1;
        if (ipv4_dst_ops.entries < rt_max_size)
            return 0;
        if (in_interrupt() || jiffies != now)
            break;
    }
    if (ipv4_dst_ops.entries < rt_max_size)
        return 0;
    if (net_ratelimit())
        printk("dst cache overflow\n");
    return 1;

work_done:
    // The goal was met, so entries may grow older again, up to rt_gc_timeout. Below the threshold
    // the limit goes straight back to that.
    gc_expire += (unsigned long)rt_gc_min_interval;
    if (gc_expire > (unsigned long)rt_gc_timeout || ipv4_dst_ops.entries < ipv4_dst_ops.gc_thresh)
        gc_expire = (unsigned long)rt_gc_timeout;
    return 0;
}

// Gives back the reference and reports the route as unusable in every case, so the holder has to
// look it up again.
dst_entry* ipv4_dst_check(dst_entry* dst, u32)
{
    dst_put(dst);
    return nullptr;
}

void ipv4_dst_reroute(dst_entry*, sk_buff*) {}

// Returns dst with the caller's reference intact, or null after giving that reference up.
// Redirected and expiring routes are taken out of the table, so the next lookup starts fresh from
// the forwarding tables.
dst_entry* ipv4_negative_advice(dst_entry* dst)
{
    auto* rt = (rtable*)dst;
    if (!rt)
        return nullptr;
    if (dst->obsolete) {
        ip_rt_put(rt);
        return nullptr;
    }
    if ((rt->rt_flags & ROUTE_REDIRECTED) || dst->expires) {
        unsigned hash = rt_hash(rt->key.dst, rt->key.src ^ ((u32)rt->key.oif << 5), rt->key.tos);
        rt_remove(hash, rt);
        return nullptr;
    }
    return dst;
}

void ipv4_link_failure(sk_buff* skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, HOST_UNREACH, 0);
    // A timeout of 0 makes the route expire now, and the next sweep over its bucket removes it.
    if (skb->dst)
        dst_set_expires(skb->dst, 0);
}

void ipv4_dst_destroy(dst_entry* dst)
{
    auto* rt = (rtable*)dst;
    inet_peer* peer;
    {
        bh_off_guard bh;
        // Pointer and reference are taken out of the route in one step, so the peer is put only
        // once.
        peer = rt->rt_peer;
        rt->rt_peer = nullptr;
    }
    if (peer)
        inet_putpeer(peer);
}

// ---- feedback

void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, net_device* dev)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return;
    tos &= IPTOS_RT_MASK;
    // Redirects are ignored if they change nothing, if the device does not accept them, or if the
    // new gateway cannot be a host address.
    if (new_gw == old_gw || !rx_redirects(in_dev) || multicast(new_gw) || badclass(new_gw) || zeronet(new_gw))
        return;
    if (!shared_media(in_dev)) {
        // On a medium that is not shared, the new gateway must be on the same network as the old
        // one.
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            return;
        if (sec_redirects(in_dev) && ip_fib_check_default(new_gw, dev))
            return;
    } else if (inet_addr_type(new_gw) != RTN_UNICAST) {
        return;
    }
    // Routes may have been asked for with or without a source and an interface, so the same
    // redirect is tried against four keys.
    const u32 skeys[2] = {saddr, 0};
    const int ikeys[2] = {dev->ifindex, 0};
    for (int i = 0; i < 2; i++) {
        for (int k = 0; k < 2; k++) {
            unsigned hash = rt_hash(daddr, skeys[i] ^ ((u32)ikeys[k] << 5), tos);
            rtable* rth = nullptr;
            {
                bh_off_guard bh;
                for (rtable* r = rt_hash_table[hash]; r; r = rt_next(r)) {
                    if (r->key.dst != daddr || r->key.src != skeys[i] || r->key.tos != tos ||
                        r->key.oif != ikeys[k] || r->key.iif != 0)
                        continue;
                    // The redirect counts only if this route really uses old_gw on the device it
                    // came from and is not an error route.
                    if (r->rt_dst == daddr && r->rt_src == saddr && !r->dst.error && r->rt_gateway == old_gw &&
                        r->dst.dev == dev) {
                        rth = r;
                        // Keeps the entry alive after the guard ends, while its replacement is
                        // being built.
                        dst_get(&rth->dst);
                    }
                    break;
                }
            }
            if (!rth)
                continue;
            rtable* rt = rt_alloc();
            if (!rt) {
                ip_rt_put(rth);
                return;
            }
            // The copy shares pointers and counts with the old entry. The chain link, neighbour
            // and hardware header are cleared, the counts set anew, and device and peer get
            // references of their own.
            memcpy(rt, rth, sizeof(*rt));
            rt->dst.next = nullptr;
            rt->dst.use = 1;
            rt->dst.refcnt = 1;
            netdev_get(rt->dst.dev);
            rt->dst.lastuse = jiffies;
            rt->dst.neighbour = nullptr;
            rt->dst.hh = nullptr;
            rt->dst.obsolete = 0;
            rt->rt_gateway = new_gw;
            rt->rt_flags |= ROUTE_REDIRECTED;
            if (rt->rt_peer) {
                irq_guard g;
                rt->rt_peer->refcnt++;
            }
            if (rth->dst.neighbour)
                rth->dst.neighbour->confirmed = jiffies;
            // As long as the new gateway has no valid neighbour entry, the old route stays in use
            // and the copy is dropped.
            if (!arp_bind_neighbour(&rt->dst) || !(rt->dst.neighbour->nud_state & NUD_VALID)) {
                if (rt->dst.neighbour)
                    neigh_output_check(rt->dst.neighbour, nullptr);
                ip_rt_put(rth);
                rt_drop(rt);
                continue;
            }
            // The old entry must go first: it has the same key, and rt_intern_hash would return it
            // and drop the new one. This also uses up the reference taken above.
            rt_remove(hash, rth);
            // The table keeps the entry, so the reference handed back is not needed. On failure
            // rt_intern_hash has already dropped it.
            if (!rt_intern_hash(hash, rt, &rt))
                ip_rt_put(rt);
        }
    }
}

void ip_rt_send_redirect(sk_buff* skb)
{
    auto* rt = (rtable*)skb->dst;
    in_device* in_dev = in_dev_of(rt->dst.dev);
    if (!in_dev || !tx_redirects(in_dev))
        return;
    unsigned long now = jiffies;
    // After a long enough silence the count starts again from nothing.
    if ((long)(now - rt->dst.rate_last) > rt_redirect_silence)
        rt->dst.rate_tokens = 0;
    if (rt->dst.rate_tokens >= rt_redirect_number) {
        // quiet until a whole silence passes without a datagram asking for one
        rt->dst.rate_last = now;
        return;
    }
    // The wait doubles with each redirect sent: more than 2 ticks before the first, then 4, 8 and
    // so on up to 512 before the ninth, after which rt_redirect_number stops them.
    if ((long)(now - rt->dst.rate_last) > ((long)rt_redirect_load << rt->dst.rate_tokens)) {
        icmp_send(skb, ICMP_REDIRECT, REDIR_HOST, rt->rt_gateway);
        rt->dst.rate_last = now;
        rt->dst.rate_tokens++;
    }
}

// Answers a datagram whose route carries an error, then frees it whether or not an answer was
// sent. Errors other than the three below stay silent.
int ip_error(sk_buff* skb)
{
    auto* rt = (rtable*)skb->dst;
    int code = -1;
    switch (rt->dst.error) {
    case EHOSTUNREACH:
        code = HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = NET_UNREACH;
        break;
    case EACCES:
        code = PKT_FILTERED;
        break;
    }
    if (code >= 0) {
        unsigned long now = jiffies;
        unsigned long gained = now - rt->dst.rate_last;
        unsigned long tokens = (unsigned long)rt->dst.rate_tokens + gained;
        // One token is gained per tick, up to 500, and an answer costs 100: five may go out in a
        // burst, then one per 100 ticks. gained is also tested alone, since the sum could wrap.
        if (gained > (unsigned long)rt_error_burst || tokens > (unsigned long)rt_error_burst)
            tokens = (unsigned long)rt_error_burst;
        rt->dst.rate_tokens = (int)tokens;
        rt->dst.rate_last = now;
        if (rt->dst.rate_tokens >= rt_error_cost) {
            rt->dst.rate_tokens -= rt_error_cost;
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
        }
    }
    kfree_skb(skb);
    return 0;
}

// Returns the MTU put to use, or new_mtu unchanged if no route took it. Both routes asked for with
// this source and those asked for without one are searched.
u16 ip_rt_frag_needed(const iphdr* iph, u16 new_mtu)
{
    if (ipv4_config.no_pmtu_disc)
        return 0;
    unsigned old_mtu = net_ntohs(iph->tot_len);
    unsigned hlen = (unsigned)iph->ihl << 2;
    u16 est = 0;
    const u32 skeys[2] = {iph->saddr, 0};
    u32 daddr = iph->daddr;
    u8 tos = iph->tos & IPTOS_RT_MASK;
    for (int i = 0; i < 2; i++) {
        unsigned hash = rt_hash(daddr, skeys[i], tos);
        bh_off_guard bh;
        for (rtable* r = rt_hash_table[hash]; r; r = rt_next(r)) {
            // Only output routes are wanted, and those with a locked MTU are left as they are.
            if (r->key.dst != daddr || r->key.src != skeys[i] || r->rt_dst != daddr || r->rt_src != iph->saddr ||
                r->key.tos != tos || r->key.iif != 0 || (r->dst.mxlock & RT_MXLOCK_MTU))
                continue;
            unsigned mtu = new_mtu;
            if (new_mtu < 68 || new_mtu >= old_mtu) {
                // the sender gave no usable figure: take the plateau below the datagram
                if (new_mtu == 0 && old_mtu >= r->dst.pmtu && old_mtu >= 68 + hlen)
                    old_mtu -= hlen;
                mtu = guess_mtu(old_mtu);
            }
            if (mtu <= r->dst.pmtu) {
                if (mtu < r->dst.pmtu) {
                    if (r->dst.neighbour)
                        r->dst.neighbour->confirmed = jiffies;
                    // A figure of 300 is raised to 552 and the lock is set, so later reports no
                    // longer change this route.
                    if (mtu < (unsigned)rt_min_pmtu) {
                        mtu = (unsigned)rt_min_pmtu;
                        r->dst.mxlock |= RT_MXLOCK_MTU;
                    }
                    r->dst.pmtu = mtu;
                    // The lowered value is not kept for good: the route runs out, and a new one
                    // starts again from the device or metric MTU.
                    dst_set_expires(&r->dst, rt_mtu_expires);
                }
                est = (u16)mtu;
            }
        }
    }
    return est ? est : new_mtu;
}

void ip_rt_lower_pmtu(dst_entry* dst, u32 mtu)
{
    // Values below 68, the smallest MTU IPv4 allows, are ignored, as are values that would not
    // lower the present one.
    if (dst->pmtu > mtu && mtu >= 68 && !(dst->mxlock & RT_MXLOCK_MTU)) {
        if (mtu < (u32)rt_min_pmtu) {
            mtu = (u32)rt_min_pmtu;
            dst->mxlock |= RT_MXLOCK_MTU;
        }
        dst->pmtu = mtu;
        dst_set_expires(dst, rt_mtu_expires);
    }
}

void rt_bind_peer(rtable* rt, int create)
{
    // The peer is looked up before bottom halves are held off. If another caller has filled
    // rt_peer by then, the reference gained here is given back.
    inet_peer* peer = inet_getpeer(rt->rt_dst, create);
    {
        bh_off_guard bh;
        if (!rt->rt_peer) {
            rt->rt_peer = peer;
            peer = nullptr;
        }
    }
    if (peer)
        inet_putpeer(peer);
}

static void ip_select_fallback_ident(iphdr* iph)
{
    bh_off_guard bh;
    // Each value feeds the next one, and the guard keeps two callers from starting at the same
    // one.
    fallback_ident = secure_ip_ident(fallback_ident ^ iph->daddr);
    iph->id = (u16)fallback_ident;
}

// Takes the next number of the counter kept for the destination, shared by the routes bound to
// that peer. Without a route, or when no peer could be had, the fallback is used.
void __ip_select_ident(iphdr* iph, dst_entry* dst)
{
    auto* rt = (rtable*)dst;
    if (rt) {
        if (!rt->rt_peer)
            rt_bind_peer(rt, 1);
        if (rt->rt_peer) {
            bh_off_guard bh;
            iph->id = rt->rt_peer->next_ident++;
            return;
        }
    } else {
        printk("<7>rt_bind_peer(0) @%p\n", __builtin_return_address(0));
    }
    ip_select_fallback_ident(iph);
}

void ip_rt_source_address(u8* where, rtable* rt)
{
    u32 src;
    // An output route already holds the address chosen for it. On an input route rt_src is the
    // sender's, so an address of this host is looked up instead.
    if (rt->key.iif == 0) {
        src = rt->rt_src;
    } else {
        fib_result res;
        if (fib_lookup(&rt->key, &res) == 0) {
            src = fib_res_prefsrc(&res);
            fib_res_put(&res);
        } else {
            src = inet_select_addr(rt->dst.dev, rt->rt_gateway, RT_SCOPE_UNIVERSE);
        }
    }
    // Copied as bytes, as the place in an option may not be aligned for a u32.
    memcpy(where, &src, 4);
}

// ---- boot

void ip_rt_init(void)
{
    ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(rtable), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!ipv4_dst_ops.kmem_cachep)
        panic("IP: failed to allocate ip_dst_cache\n");
    // 131072 pages of memory give a goal of 8, so order 3 and 4096 buckets.
    unsigned long goal = num_physpages >> 14;
    unsigned long order = 0;
    while ((1UL << order) < goal)
        order++;
    unsigned buckets;
    // Smaller tables are tried when memory is short: from order 3 the sizes 3, 2 and 1 are asked
    // for before the panic below.
    do {
        buckets = 512u << order;
        rt_hash_table = (rtable**)__get_free_pages(ALLOC_ATOMIC, order);
    } while (!rt_hash_table && order-- > 1);
    if (!rt_hash_table)
        panic("Failed to allocate IP route cache hash table\n");
    printk("IP: routing cache hash table of %u buckets, %ldKbytes\n", buckets, (long)(buckets / 128));
    // Exact because buckets is 512 shifted left and so a power of two.
    rt_hash_log = __builtin_ctz(buckets);
    rt_hash_mask = buckets - 1;
    memset(rt_hash_table, 0, buckets * sizeof(rtable*));
    // Collection aims at one entry per bucket at rest, and 16 per bucket count as full.
    ipv4_dst_ops.gc_thresh = (int)buckets;
    rt_max_size = (int)buckets * 16;
    devinet_init();
    ip_fib_init();
    init_timer(&rt_flush_timer);
    rt_flush_timer.function = rt_run_flush;
    init_timer(&rt_periodic_timer);
    rt_periodic_timer.function = rt_check_expire;
    // The first run comes between one and two intervals from now, at a random point.
    rt_periodic_timer.expires =
        jiffies + net_random() % (unsigned long)rt_gc_interval + (unsigned long)rt_gc_interval;
    add_timer(&rt_periodic_timer);
    if (proc_entry* e = create_proc_entry("net/rt_cache", 0, nullptr))
        e->get_info = rt_cache_get_info;
}

} // extern "C"
