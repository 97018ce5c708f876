// ARP: the IPv4 neighbour table (its key, hash, constructor, solicitation
// and error report), received requests and replies, proxy answers, the ARP
// table ioctls and /proc/net/arp.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/arp.h>
#include <tamro/capability.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/proc_fs.h>
#include <tamro/route.h>
#include <tamro/string.h>

// Maps IPv4 next hops to hardware addresses by supplying the generic neighbour code with callbacks
// and by handling ARP packets. When an address must be resolved, the neighbour code calls
// arp_solicit, which sends a request through arp_send; the answer comes back through arp_rcv,
// which updates the entry. Requests for local or proxied addresses are answered on the same
// receive path, some of them after a delay in the proxy queue. The ioctls and the /proc listing
// work on the same arp_tbl, and arp_init must set that table up before packets are accepted.
extern "C" int dev_queue_xmit(sk_buff* skb);

namespace {

void arp_solicit(neighbour* n, sk_buff* skb);
void arp_error_report(neighbour* n, sk_buff* skb);
int arp_constructor(neighbour* n);
void arp_proxy_replay(sk_buff* skb);

// The entries are positional. This set serves devices that build a link header but do not cache
// it, so resolved entries can use the shorter neigh_connected_output.
neigh_ops arp_generic_ops = {2, nullptr, arp_solicit, arp_error_report, neigh_resolve_output,
                             neigh_connected_output, dev_queue_xmit, dev_queue_xmit};
// For devices with a header cache; resolved entries also go through neigh_resolve_output here.
neigh_ops arp_hh_ops = {2, nullptr, arp_solicit, arp_error_report, neigh_resolve_output,
                        neigh_resolve_output, dev_queue_xmit, dev_queue_xmit};
// For devices without link headers: there is nothing to resolve, so the solicit and error hooks
// are null and packets go straight to the device queue.
neigh_ops arp_direct_ops = {2, nullptr, nullptr, nullptr, dev_queue_xmit, dev_queue_xmit, dev_queue_xmit,
                            dev_queue_xmit};

packet_type arp_packet_type = {net_htons(ETH_P_ARP), nullptr, arp_rcv, (void*)1, nullptr};

// The key is stored as bytes, so it is copied out instead of being read through a u32 pointer,
// which would need alignment.
inline u32 key_of(const neighbour* n)
{
    u32 a;
    memcpy(&a, n->key, 4);
    return a;
}

inline bool proxy_arp_on(const in_device* d)
{
    return ipv4_devconf.proxy_arp || d->cnf.proxy_arp;
}

// Decides for a new entry whether it needs resolving at all. Multicast, loopback, broadcast and
// point-to-point entries get their hardware address here and are marked NUD_NOARP; an ordinary
// unicast entry keeps its state and is resolved later. A device without IPv4 settings is refused.
int arp_constructor(neighbour* n)
{
    u32 addr = key_of(n);
    net_device* dev = n->dev;
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    n->type = (u8)inet_addr_type(addr);
    if (in_dev->arp_parms)
        n->parms = in_dev->arp_parms;
    if (!dev->build_header) {
        n->nud_state = NUD_NOARP;
        n->ops = &arp_direct_ops;
        n->output = dev_queue_xmit;
        return 0;
    }
    if (n->type == RTN_MULTICAST) {
        n->nud_state = NUD_NOARP;
        arp_mcast_hw_addr(addr, n->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->hw_addr, dev->hw_addr_len);
    } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->broadcast, dev->hw_addr_len);
    }
    n->ops = dev->cache_header ? &arp_hh_ops : &arp_generic_ops;
    // Must come after the state has been set: entries whose address is already known start on the
    // connected path, the others on the one that resolves first.
    n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
    return 0;
}

void arp_solicit(neighbour* n, sk_buff* skb)
{
    net_device* dev = n->dev;
    u32 target = key_of(n);
    u32 saddr;
    // The request carries the source address of the waiting packet if that address is ours, so
    // that the target learns the address it is about to talk to. A forwarded packet has a foreign
    // source, and an address of the outgoing device is used instead.
    if (skb && skb->network_hdr && inet_addr_type(ip_hdr(skb)->saddr) == RTN_LOCAL)
        saddr = ip_hdr(skb)->saddr;
    else
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    // Negative while unicast probes remain. With the table's limits of 3 unicast and 0 application
    // probes, probe counts 0 to 2 give -3 to -1 and ask the known address directly; count 3 gives
    // 0 and goes out as a broadcast.
    int probes = n->probes - n->parms->max_ucast_solicit;
    u8 dst_ha[8];
    const u8* dst = nullptr;
    if (probes < 0) {
        if (!(n->nud_state & NUD_VALID))
            printk("<7>trying to ucast probe in NUD_INVALID\n");
        local_bh_disable();
        // Copied with bottom halves off because a received reply may rewrite the entry's address
        // while it is being read.
        memcpy(dst_ha, n->ha, sizeof(dst_ha));
        local_bh_enable();
        dst = dst_ha;
    } else if (probes - n->parms->max_app_solicit < 0) {
        return; // a user-space resolver's turn; none exists
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst, dev->hw_addr, nullptr);
}

// Tells the packet's route that the next hop is unreachable, if the route has a hook for that, and
// then frees the packet, which this function owns.
void arp_error_report(neighbour*, sk_buff* skb)
{
    if (skb->dst && skb->dst->ops && skb->dst->ops->link_failure)
        skb->dst->ops->link_failure(skb);
    kfree_skb(skb);
}

// Called by the neighbour table for a delayed proxy request; it sends the packet through the
// normal receive path a second time.
void arp_proxy_replay(sk_buff* skb)
{
    arp_rcv(skb, skb->dev, nullptr);
}

// Writes one request record's worth of hardware address into the text.
void hw_text(char* out, const u8* ha, int len)
{
    static const char hex[] = "0123456789ABCDEF";
    char* p = out;
    // Stops after 9 bytes. They take 9 * 2 digits, 8 colons and the terminator, 27 characters in
    // all, which fits the 28-byte buffer of arp_get_info.
    for (int i = 0; i < len && i < 9; i++) {
        if (i)
            *p++ = ':';
        *p++ = hex[ha[i] >> 4];
        *p++ = hex[ha[i] & 15];
    }
    *p = 0;
}

// The permanent state is tested first so that such an entry shows both flags. An entry without a
// usable address shows 0.
int arp_flags_of(u8 state)
{
    if (state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (state & NUD_VALID)
        return ATF_COM;
    return 0;
}

u32 sin_addr(const sockaddr& sa)
{
    u32 a;
    // The address follows the 2-byte port in a sockaddr_in, hence the offset into sa_data.
    memcpy(&a, sa.sa_data + 2, 4);
    return a;
}

// Proxy ARP switched for one device, or for all without one.
int set_proxy_arp(net_device* dev, int on)
{
    if (!dev) {
        ipv4_devconf.proxy_arp = on;
        return 0;
    }
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -ENXIO;
    in_dev->cnf.proxy_arp = on;
    return 0;
}

// The device an on-link route to the address leaves by.
int device_by_route(u32 ip, net_device** dev)
{
    rtable* rt;
    int err = ip_route_output(&rt, ip, 0, RTO_ONLINK, 0);
    if (err)
        return err;
    *dev = rt->dst.dev;
    // The device pointer is read before the route is put. No reference is taken on the device; the
    // callers run under the rtnl lock held by arp_ioctl.
    ip_rt_put(rt);
    return *dev ? 0 : -EINVAL;
}

// A published entry becomes a proxy entry for one address if the mask is all ones, or switches
// proxy ARP for a device or the whole host if the mask is 0; other masks are refused. An ordinary
// entry finds its device by route if none was named, and is then looked up or created.
int arp_req_set(arpreq* r, net_device* dev)
{
    u32 ip = sin_addr(r->arp_pa);
    if (r->arp_flags & ATF_PUBL) {
        u32 mask = sin_addr(r->arp_netmask);
        if (mask && mask != 0xFFFFFFFFu)
            return -EINVAL;
        if (!dev && (r->arp_flags & ATF_COM)) {
            dev = dev_getbyhwaddr(r->arp_ha.sa_family, r->arp_ha.sa_data);
            if (!dev)
                return -ENODEV;
        }
        if (mask)
            return pneigh_lookup(&arp_tbl, &ip, dev, 1) ? 0 : -ENOBUFS;
        return set_proxy_arp(dev, 1);
    }
    // A permanent entry is of no use without an address, so the flag that marks the supplied
    // address as valid is implied.
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        int err = device_by_route(ip, &dev);
        if (err)
            return err;
    }
    if (r->arp_ha.sa_family != dev->type)
        return -EINVAL;
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        n = neigh_create(&arp_tbl, &ip, dev);
    if (!n)
        return -ENOBUFS;
    // A non-permanent entry starts out stale, so the supplied address is usable but still subject
    // to confirmation. Without ATF_COM no address is passed on.
    u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
    int err = neigh_update(n, (r->arp_flags & ATF_COM) ? (const u8*)r->arp_ha.sa_data : nullptr, state, 1, 0);
    neigh_put(n);
    return err;
}

// Needs a device, which arp_ioctl ensures by refusing SIOCGARP without a device name. Address and
// flags are copied with bottom halves off so that they belong to the same moment.
int arp_req_get(arpreq* r, net_device* dev)
{
    u32 ip = sin_addr(r->arp_pa);
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return -ENXIO;
    local_bh_disable();
    memcpy(r->arp_ha.sa_data, n->ha, dev->hw_addr_len);
    r->arp_flags = arp_flags_of(n->nud_state);
    local_bh_enable();
    neigh_put(n);
    r->arp_ha.sa_family = dev->type;
    strncpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    return 0;
}

// Mirrors arp_req_set: a full mask removes one proxy entry, mask 0 switches proxy ARP off, and
// without ATF_PUBL a normal entry is invalidated.
int arp_req_delete(arpreq* r, net_device* dev)
{
    u32 ip = sin_addr(r->arp_pa);
    if (r->arp_flags & ATF_PUBL) {
        u32 mask = sin_addr(r->arp_netmask);
        if (mask == 0xFFFFFFFFu)
            return pneigh_delete(&arp_tbl, &ip, dev);
        if (mask)
            return -EINVAL;
        return set_proxy_arp(dev, 0);
    }
    if (!dev) {
        int err = device_by_route(ip, &dev);
        if (err)
            return err;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return -ENXIO;
    int err = -ENXIO;
    // An entry whose only state is NUD_NOARP was filled in by the constructor and not by
    // resolution, so it is not deleted and the call returns -ENXIO.
    if (n->nud_state & ~NUD_NOARP)
        err = neigh_update(n, nullptr, NUD_FAILED, 1, 0);
    neigh_put(n);
    return err;
}

} // namespace

extern "C" {

neigh_ops arp_broken_ops = {2, nullptr, arp_solicit, arp_error_report, neigh_compat_output,
                            neigh_compat_output, dev_queue_xmit, dev_queue_xmit};

// Ties the callbacks above to the generic neighbour code. Each entry is allocated 4 bytes larger
// than the structure to make room for the IPv4 key. The parms are the defaults, which
// arp_constructor replaces with the device's own if it has any.
neigh_table arp_tbl = {
    .next = nullptr,
    .family = 2,
    .entry_size = (int)sizeof(neighbour) + 4,
    .key_len = 4,
    .hash = arp_key_hash,
    .constructor = arp_constructor,
    .proxy_constructor = nullptr,
    .proxy_destructor = nullptr,
    .proxy_redo = arp_proxy_replay,
    .id = "arp_cache",
    .parms = {.next = nullptr,
              .neigh_init_hook = nullptr,
              .tbl = &arp_tbl,
              .base_reachable_time = 3000,
              .retrans_time = 100,
              .stale_gc_time = 6000,
              .reachable_time = 0,
              .delay_first_probe_time = 500,
              .unres_qlen = 3,
              .max_ucast_solicit = 3,
              .max_app_solicit = 0,
              .max_mcast_solicit = 3,
              .anycast_delay = 100,
              .proxy_delay = 80,
              .proxy_qlen = 64,
              .lock_time = 100},
    .gc_interval = 3000,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

u32 arp_key_hash(const void* key, const net_device* dev)
{
    u32 h;
    memcpy(&h, key, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 3;
    return (h ^ (u32)dev->ifindex) & NEIGH_HASHMASK;
}

// Computes the link address for a multicast group. A device type without a rule of its own falls
// back to broadcast when dir is non-zero, and otherwise gives -EINVAL.
int arp_mcast_hw_addr(u32 addr, u8* haddr, net_device* dev, int dir)
{
    switch (dev->type) {
    case 1:
    case 6:
    case 774: {
        const u8* a = (const u8*)&addr;
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = a[1] & 0x7f;
        haddr[4] = a[2];
        haddr[5] = a[3];
        return 0;
    }
    case 800: {
        static const u8 tr[6] = {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00};
        memcpy(haddr, tr, 6);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->hw_addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

// Builds one ARP packet and queues it. A null source address means the device's own, a null
// destination means broadcast, and a null target is written as zeros, as in a request for an
// unknown address. Failures are silent; the neighbour code's repeated probes make up for a lost
// request.
void arp_send(int op, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw)
{
    if (dev->flags & IFF_NOARP)
        return;
    int hlen = dev->hw_addr_len;
    sk_buff* skb = alloc_skb((unsigned)(sizeof(arphdr) + 2 * hlen + 8 + dev->link_hdr_len + 15), ALLOC_ATOMIC);
    if (!skb)
        return;
    // Rounds the headroom up to a multiple of 16, so a 14-byte link header gets 16 bytes; the 15
    // extra bytes in the allocation cover the rounding. The ARP part behind it is 28 bytes for
    // 6-byte hardware addresses.
    skb_reserve(skb, (dev->link_hdr_len + 15u) & ~15u);
    auto* arp = (arphdr*)skb_put(skb, (unsigned)(sizeof(arphdr) + 2 * (hlen + 4)));
    skb->network_hdr = (unsigned char*)arp;
    skb->dev = dev;
    skb->protocol = net_htons(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->hw_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev->build_header && dev->build_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return;
    }
    arp->ar_hrd = net_htons(dev->type);
    arp->ar_pro = net_htons(ETH_P_IP);
    arp->ar_hln = (u8)hlen;
    arp->ar_pln = 4;
    arp->ar_op = net_htons((u16)op);
    // The variable part is written in wire order: sender hardware address, sender IP, target
    // hardware address, target IP. With 6-byte addresses they start at 0, 6, 10 and 16.
    u8* p = (u8*)(arp + 1);
    memcpy(p, src_hw, (size_t)hlen);
    p += hlen;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (target_hw)
        memcpy(p, target_hw, (size_t)hlen);
    else
        memset(p, 0, (size_t)hlen);
    p += hlen;
    memcpy(p, &dest_ip, 4);
    dev_queue_xmit(skb);
}

// Takes ownership of the packet and holds the device's IPv4 settings while working. Malformed
// packets and those meant for others are dropped; local and proxied requests are answered, and
// what remains can only refresh an entry that already exists.
int arp_rcv(sk_buff* skb, net_device* dev, packet_type*)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev) {
        kfree_skb(skb);
        return 0;
    }
    in_dev_hold(in_dev);
    int hlen = dev->hw_addr_len;
    auto* arp = (arphdr*)skb->data;
    // every field must lie within what arrived
    if (skb->len < sizeof(arphdr) + 2 * ((unsigned)hlen + 4) || arp->ar_hln != hlen || (dev->flags & IFF_NOARP) ||
        skb->pkt_class == PACKET_OTHERHOST || skb->pkt_class == PACKET_LOOPBACK || arp->ar_pln != 4)
        goto out;
    // Others may still be reading a shared buffer, and routing below attaches a route to it, so a
    // private clone is used from here on and the header pointer is taken again.
    if (skb_shared(skb)) {
        sk_buff* c = skb_clone(skb, ALLOC_ATOMIC);
        kfree_skb(skb);
        if (!c) {
            in_dev_put(in_dev);
            return 0;
        }
        skb = c;
        arp = (arphdr*)skb->data;
    }
    {
        // The block limits the scope of these locals; without it the first goto out would jump
        // past their initialisation, which C++ does not allow.
        u16 op = net_ntohs(arp->ar_op);
        if (arp->ar_pro != net_htons(ETH_P_IP) || net_ntohs(arp->ar_hrd) != dev->type ||
            (op != ARPOP_REQUEST && op != ARPOP_REPLY))
            goto out;
        u8* sha = (u8*)(arp + 1);
        u32 sip, tip;
        memcpy(&sip, sha + hlen, 4);
        memcpy(&tip, sha + 2 * hlen + 4, 4);
        // The low byte is the first octet of the address on a little-endian machine. Targets in
        // 127.x and in 224.x to 239.x are never resolved by ARP.
        const u8 t0 = (u8)tip;
        if (t0 == 127 || (t0 & 0xF0) == 0xE0)
            goto out;
        if (sip == 0) {
            // a duplicate-address probe for one of ours
            if (op == ARPOP_REQUEST && inet_addr_type(tip) == RTN_LOCAL)
                arp_send(ARPOP_REPLY, ETH_P_ARP, tip, dev, tip, sha, dev->hw_addr, dev->hw_addr);
            goto out;
        }
        // The route lookup decides whose address is asked for and leaves its result in skb->dst.
        // If it fails, the request can still refresh the sender's entry below.
        if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
            auto* rt = (rtable*)skb->dst;
            if (rt->rt_type == RTN_LOCAL) {
                // The sender's mapping is recorded before the reply, since a host that asks for us
                // will probably be talked to next. If no entry can be had, no reply is sent.
                if (neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev)) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                    neigh_put(n);
                }
                goto out;
            }
            // A proxy answer requires forwarding. The target must also be under address
            // translation, or be a unicast address reached through a different device with proxy
            // ARP on or a proxy entry present; answering for a host on the same link would compete
            // with that host.
            if (in_dev->cnf.forwarding &&
                ((rt->rt_flags & ROUTE_DNAT) ||
                 (rt->rt_type == RTN_UNICAST && rt->dst.dev != dev &&
                  (proxy_arp_on(in_dev) || pneigh_lookup(&arp_tbl, &tip, dev, 0))))) {
                if (neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev))
                    neigh_put(n);
                // Answered at once if the packet carries no time stamp, was sent to us directly,
                // or no delay is configured. Otherwise it waits in the proxy queue, which gives
                // the real owner a chance to answer first.
                if (skb->stamp[0] == 0 || skb->pkt_class == PACKET_HOST || in_dev->arp_parms->proxy_delay == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                } else {
                    // The queue now owns the packet, so this path returns without the kfree_skb at
                    // out and only releases the device settings.
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    in_dev_put(in_dev);
                    return 0;
                }
                goto out;
            }
        }
        // Looks up without creating, so a packet nobody asked for cannot add entries to the table.
        if (neighbour* n = neigh_lookup(&arp_tbl, &sip, dev)) {
            // Only a reply sent directly to this host proves that the neighbour is reachable. A
            // broadcast reply or a request merely supplies an address still to be confirmed.
            u8 state = op == ARPOP_REPLY && skb->pkt_class == PACKET_HOST ? NUD_REACHABLE : NUD_STALE;
            // A different address may replace the stored one only if the entry has been unchanged
            // for lock_time ticks, 100 by default, so when several hosts answer one request the
            // first answer stays.
            int override = (long)(jiffies - n->updated) >= n->parms->lock_time;
            neigh_update(n, sha, state, override, 1);
            neigh_put(n);
        }
    }
out:
    kfree_skb(skb);
    in_dev_put(in_dev);
    return 0;
}

// Fills in the destination hardware address for a packet and returns 0, or returns 1 if it is not
// known yet. After a 1 the caller must leave the packet alone, because some of those paths have
// already freed it.
int arp_find(unsigned char* haddr, sk_buff* skb)
{
    net_device* dev = skb->dev;
    if (!skb->dst) {
        printk("<7>arp_find is called with dst==NULL\n");
        kfree_skb(skb);
        return 1;
    }
    u32 paddr = ((rtable*)skb->dst)->rt_gateway;
    switch (inet_addr_type(paddr)) {
    case RTN_LOCAL:
        printk("<7>ARP: arp called for own IP address\n");
        memcpy(haddr, dev->hw_addr, dev->hw_addr_len);
        return 0;
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->hw_addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_mcast_hw_addr(paddr, haddr, dev, 1);
        return 0;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &paddr, dev);
    if (!n)
        n = neigh_create(&arp_tbl, &paddr, dev);
    if (!n) {
        kfree_skb(skb);
        return 1;
    }
    n->used = jiffies;
    // An entry that is not valid gets a second chance: neigh_output_check may start resolution,
    // and a result of 0 means the address can be used now.
    if ((n->nud_state & NUD_VALID) || neigh_output_check(n, skb) == 0) {
        local_bh_disable();
        memcpy(haddr, n->ha, dev->hw_addr_len);
        local_bh_enable();
        neigh_put(n);
        return 0;
    }
    neigh_put(n);
    return 1;
}

// Attaches a neighbour entry to a route once and keeps the reference in dst->neighbour. Returns 1
// if the route has one afterwards, and 0 if it has no device or no entry could be made.
int arp_bind_neighbour(dst_entry* dst)
{
    net_device* dev = dst->dev;
    if (!dev)
        return 0;
    if (!dst->neighbour) {
        u32 nexthop = ((rtable*)dst)->rt_gateway;
        // Such links have a single possible receiver, so their routes share one entry per device
        // under key 0 instead of creating one per destination.
        if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
            nexthop = 0;
        neighbour* n = neigh_lookup(&arp_tbl, &nexthop, dev);
        if (!n)
            n = neigh_create(&arp_tbl, &nexthop, dev);
        dst->neighbour = n;
    }
    return dst->neighbour != nullptr;
}

// Changing the table needs CAP_NET_ADMIN, reading does not. The record is checked and completed
// first, and the handlers then run under the rtnl lock, so the device found by name stays
// registered meanwhile.
int arp_ioctl(unsigned int cmd, void* arg)
{
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCGARP:
        break;
    default:
        return -EINVAL;
    }
    arpreq r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    // Without an explicit netmask the mask becomes all ones, so publishing an address concerns
    // that one host and not a whole device.
    if (!(r.arp_flags & ATF_NETMASK)) {
        u32 all = 0xFFFFFFFFu;
        memcpy(r.arp_netmask.sa_data + 2, &all, 4);
    }
    // The name comes from user space and may lack a terminator, so one is forced before it is used
    // as a string.
    r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
    rtnl_lock();
    int err = 0;
    net_device* dev = nullptr;
    if (r.arp_dev[0]) {
        dev = __dev_get_by_name(r.arp_dev);
        if (!dev)
            err = -ENODEV;
        else if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        else if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            err = -EINVAL;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
    }
    if (!err) {
        switch (cmd) {
        case SIOCDARP:
            err = arp_req_delete(&r, dev);
            break;
        case SIOCSARP:
            err = arp_req_set(&r, dev);
            break;
        case SIOCGARP:
            err = arp_req_get(&r, dev);
            if (!err && copy_to_user(arg, &r, sizeof(r)))
                err = -EFAULT;
            break;
        }
    }
    rtnl_unlock();
    return err;
}

void arp_dev_down(net_device* dev)
{
    neigh_ifdown(&arp_tbl, dev);
}

void arp_ifdown(net_device* dev)
{
    arp_dev_down(dev);
}

// Writes the listing record by record but keeps only what the reader's window needs: text up to
// the offset is overwritten, and output stops once the requested length is covered. The result is
// then trimmed to that length.
int arp_get_info(char* buffer, char** start, off_t offset, int length)
{
    int len = sprintf(buffer, "IP address       HW type     Flags       HW address            Mask     Device\n");
    off_t pos = len, begin = 0;
    char hbuf[3 * 9 + 1], ip[16];
    auto window = [&](void) {
        // keeps only what lies past the offset; true once the length is covered
        if (pos <= offset) {
            // Everything so far lies before the window, so the buffer is reused from its start and
            // begin remembers the position it stands for. With offset 100 and text ending at 79,
            // begin becomes 79 and the reader's data starts 21 characters into the buffer.
            len = 0;
            begin = pos;
        }
        return pos >= offset + length;
    };
    bool full = window();
    for (int i = 0; i <= NEIGH_HASHMASK && !full; i++) {
        local_bh_disable();
        for (neighbour* n = arp_tbl.hash_buckets[i]; n && !full; n = n->next) {
            // Entries without any state, or with nothing but NUD_NOARP, are not listed.
            if (!(n->nud_state & ~NUD_NOARP))
                continue;
            net_device* dev = n->dev;
            hw_text(hbuf, n->ha, dev->hw_addr_len);
            in_ntoa_r(key_of(n), ip);
            int l = sprintf(buffer + len, "%-17s0x%-10x0x%-10x%s", ip, dev->type, arp_flags_of(n->nud_state), hbuf);
            l += sprintf(buffer + len + l, "     %-17s %s\n", "*", dev->name);
            len += l;
            pos += l;
            full = window();
        }
        local_bh_enable();
    }
    // Proxy entries follow with a zero hardware address. An entry without a device applies to all
    // of them and shows type 0 and a star as its name.
    for (int i = 0; i <= PNEIGH_HASHMASK && !full; i++) {
        for (proxy_neigh* p = arp_tbl.proxy_buckets[i]; p && !full; p = p->next) {
            u32 a;
            memcpy(&a, p->key, 4);
            in_ntoa_r(a, ip);
            int l = sprintf(buffer + len, "%-17s0x%-10x0x%-10x%s", ip, p->dev ? p->dev->type : 0, ATF_PERM | ATF_PUBL,
                            "00:00:00:00:00:00");
            l += sprintf(buffer + len + l, "     %-17s %s\n", "*", p->dev ? p->dev->name : "*");
            len += l;
            pos += l;
            full = window();
        }
    }
    *start = buffer + (offset - begin);
    len -= (int)(offset - begin);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

// The table is initialised before the packet handler is registered, because arp_rcv may use the
// table as soon as the first packet arrives.
void arp_init(void)
{
    neigh_table_init(&arp_tbl);
    dev_add_pack(&arp_packet_type);
    if (proc_entry* e = create_proc_entry("net/arp", 0, nullptr))
        e->get_info = arp_get_info;
}

} // extern "C"
