// Forwarding: datagrams that pass through this host on a forwarding route.
#include <tamro/dst.h>
#include <tamro/ip.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/route.h>
#include <tamro/snmp.h>

extern "C" void icmp_send(sk_buff* skb, int type, int code, u32 info);

namespace {

// TTL - 1 with the checksum adjusted in place: +0x0100 in network order.
void ip_decrease_ttl(iphdr* iph)
{
    u32 check = iph->check;
    check += 0x0001; // the wire's high byte first: 0x0100 read as little-endian
    // The carry out of 16 bits is added back in, as one's complement sums need: 0xFFFF becomes
    // 0x10000 and then 0x0001.
    iph->check = (u16)(check + (check >= 0xFFFF));
    iph->ttl--;
}

} // namespace

extern "C" {

int ip_forward(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;
    // A nonzero result means the datagram was taken over there, so it must not be touched or freed
    // here.
    if (opt->router_alert && ip_call_ra_chain(skb))
        return 0;
    if (skb->pkt_class != PACKET_HOST)
        goto drop;

    {
        iphdr* iph = ip_hdr(skb);
        auto* rt = (rtable*)skb->dst;
        // Tested before the decrement, since a TTL of 1 would leave here as 0. The sender is told
        // that the time was exceeded.
        if (iph->ttl <= 1) {
            icmp_send(skb, 11, 0, 0);
            goto drop;
        }
        // A strict source route demands that the next hop be the destination itself, so a route
        // through a gateway fails it.
        if (opt->is_strictroute && rt->rt_dst != rt->rt_gateway) {
            icmp_send(skb, 3, 5, 0);
            goto drop;
        }
        skb->priority = rt_tos2priority(iph->tos);
        u32 mtu = rt->dst.pmtu & 0xFFFF;
        if ((rt->rt_flags & ROUTE_DOREDIRECT) && !opt->srr)
            ip_rt_send_redirect(skb);

        net_device* dev2 = rt->dst.dev;
        // Rounds up to a multiple of 16: a 14-byte link header reserves 16.
        int hh = (dev2->link_hdr_len + 15) & ~15;
        if (skb_headroom(skb) < hh || skb_cloned(skb)) {
            sk_buff* n = skb_copy_expand(skb, hh, skb_tailroom(skb), ALLOC_ATOMIC);
            kfree_skb(skb);
            // The old buffer is already freed, so this returns directly instead of going through
            // drop.
            if (!n)
                return -1;
            skb = n;
            // Both pointers led into the freed buffer and must be taken again from the copy.
            iph = ip_hdr(skb);
            opt = &IPCB(skb)->opt;
        }
        // Done only after the copy above, so that a clone sharing the data doesn't see the header
        // change.
        ip_decrease_ttl(iph);

        if (skb->len > mtu && (iph->frag_off & ip_net16(IP_DF))) {
            MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpFragFails);
            icmp_send(skb, 3, 4, net_htonl(mtu));
            goto drop;
        }
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpForwDatagrams);
        if (opt->optlen)
            ip_options_forward(skb);
        if (skb->len > rt->dst.pmtu)
            return ip_fragment(skb, ip_finish_output);
        return ip_finish_output(skb);
    }

drop:
    kfree_skb(skb);
    return -1;
}

} // extern "C"
