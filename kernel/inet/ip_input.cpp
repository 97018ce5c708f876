// IPv4 input: header checks, the route lookup, local delivery to raw
// sockets and the transport protocols, and the router-alert delivery.
#include <abi/errno.h>
#include <tamro/dst.h>
#include <tamro/inetdevice.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/protocol.h>
#include <tamro/raw.h>
#include <tamro/route.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>

// Takes IPv4 datagrams from the device layer, checks them, finds a route and passes them to that
// route's input function. ip_rcv is the entry point that ip_init registers. ip_local_deliver
// reassembles fragments and shares a datagram between raw sockets and the protocol records of one
// hash bucket, while ip_call_ra_chain offers it to the sockets on the router-alert list. A buffer
// must be freed or handed on exactly once, so extra receivers get clones.
extern "C" void icmp_send(sk_buff* skb, int type, int code, u32 info);

namespace {

// Hands the datagram to every record of the chain with its number: clones
// where a record asks for one or a raw socket keeps the buffer itself.
bool ip_run_protocol_chain(inet_protocol* ipprot, sk_buff* skb, u8 protocol, unsigned short len,
                           bool raw_found, sk_buff** buffer_given)
{
    bool ran = false;
    for (; ipprot; ipprot = ipprot->next) {
        if (ipprot->protocol != protocol)
            continue;
        sk_buff* skb2 = skb;
        // The first taker may keep the buffer itself, which sets buffer_given and forces clones
        // for later records. A failed clone skips that record and does not count as a run.
        if (ipprot->copy || raw_found || *buffer_given) {
            skb2 = skb_clone(skb, ALLOC_ATOMIC);
            if (!skb2)
                continue;
        } else {
            *buffer_given = skb;
        }
        ipprot->handler(skb2, len);
        ran = true;
    }
    return ran;
}

} // namespace

extern "C" {

packet_type ip_packet_type = {0x0008 /* 0x0800 in network order */, nullptr, ip_rcv, (void*)1, nullptr};
ip_ra_chain* ip_router_alert_chain;

int ip_local_deliver(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    if (ip_is_fragment(iph)) {
        // Null means there is nothing to deliver now and the buffer is no longer ours. Otherwise
        // the header is read again, as the returned buffer may be a different one.
        skb = ip_defrag(skb);
        if (!skb)
            return 0;
        iph = ip_hdr(skb);
    }
    if (skb->rx_dev) {
        netdev_release(skb->rx_dev);
        skb->rx_dev = nullptr;
    }
    int ihl = iph->ihl * 4;
    skb->transport_hdr = skb->network_hdr + ihl;
    // Payload length without the header: tot_len 84 and ihl 5 give 84 - 20 = 64.
    unsigned short len = (unsigned short)(ip_net16(iph->tot_len) - ihl);
    u8 protocol = iph->protocol;
    // Protocols can share a bucket after masking, so the full number is still compared below.
    int hash = protocol & (MAX_INET_PROTOS - 1);

    sock* raw_sk = nullptr;
    if (raw_hash[hash])
        raw_sk = raw_v4_input(skb, iph, hash);

    inet_protocol* ipprot = inet_protocol_table[hash];
    // With a single matching record and no raw socket, the handler gets the buffer without a
    // clone, whatever its copy mark says.
    if (!raw_sk && ipprot && !ipprot->next && ipprot->protocol == protocol)
        return ipprot->handler(skb, len);

    // The buffer goes to the raw socket, else to the one record whose copy
    // mark is clear; every other handler gets a clone.
    sk_buff* given = nullptr;
    bool ran = ipprot && ip_run_protocol_chain(ipprot, skb, protocol, len, raw_sk != nullptr, &given);
    if (raw_sk) {
        // A found raw socket made the chain use clones only, so the original is still ours to give
        // away.
        raw_rcv(raw_sk, skb);
        sock_put(raw_sk);
    } else if (!ran) {
        // Type 3 code 2 is protocol unreachable. It must go out before the free because it is
        // built from this buffer.
        icmp_send(skb, 3, 2, 0);
        kfree_skb(skb);
    } else if (!given) {
        kfree_skb(skb); // every handler took a clone
    }
    return 0;
}

// Returns 1 when the buffer was consumed, including by reassembly, and 0 when the caller still
// owns it. Delivery runs one socket behind the walk, so earlier matches get clones and the last
// gets the original.
int ip_call_ra_chain(sk_buff* skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    sock* last = nullptr;
    for (ip_ra_chain* ra = ip_router_alert_chain; ra; ra = ra->next) {
        sock* sk = ra->sk;
        if (!sk || sk->num != protocol)
            continue;
        if (ip_is_fragment(ip_hdr(skb))) {
            skb = ip_defrag(skb);
            if (!skb)
                return 1;
        }
        if (last) {
            if (sk_buff* skb2 = skb_clone(skb, ALLOC_ATOMIC))
                raw_rcv(last, skb2);
        }
        last = sk;
    }
    if (last) {
        raw_rcv(last, skb);
        return 1;
    }
    return 0;
}

int ip_rcv(sk_buff* skb, net_device* dev, packet_type*)
{
    if (skb->pkt_class == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return 0;
    }
    MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpInReceives);

    if (skb_shared(skb)) {
        sk_buff* n = skb_clone(skb, ALLOC_ATOMIC);
        kfree_skb(skb);
        if (!n)
            return 0;
        skb = n;
    }

    skb->network_hdr = skb->data;
    iphdr* iph = ip_hdr(skb);
    // The order matters: ihl is read only once 20 bytes are known to be there, and the checksum
    // runs only after ihl is known to be in range.
    if (skb->len < sizeof(iphdr) || skb->len < (u32)iph->ihl * 4u)
        goto inhdr_error;
    if (iph->ihl < 5 || iph->version != 4 || ip_fast_csum(iph, iph->ihl) != 0)
        goto inhdr_error;
    {
        u32 len = ip_net16(iph->tot_len);
        if (skb->len < len || len < (u32)iph->ihl * 4u)
            goto inhdr_error;
        // Link padding is cut off: a 28-byte datagram in a 46-byte frame payload loses 18 bytes.
        skb_trim(skb, len);
    }

    if (!skb->dst) {
        if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, dev))
            goto drop;
    }

    if (iph->ihl > 5) {
        // Option parsing writes into the header, so a cloned buffer is copied first. The copy also
        // rounds the headroom up to a multiple of 16, for example 14 to 16.
        if (skb_headroom(skb) & 15 || skb_cloned(skb)) {
            int headroom = (skb_headroom(skb) + 15) & ~15;
            sk_buff* n = skb_copy_expand(skb, headroom, skb_tailroom(skb), ALLOC_ATOMIC);
            kfree_skb(skb);
            if (!n)
                return 0;
            skb = n;
            iph = ip_hdr(skb);
        }
        skb->csum_state = 0;
        if (ip_options_compile(nullptr, skb))
            goto inhdr_error;
        ip_options* opt = &IPCB(skb)->opt;
        if (opt->srr) {
            in_device* in_dev = in_dev_of(dev);
            if (in_dev) {
                in_dev_hold(in_dev);
                // Both the global and the device setting must allow source routing; either one
                // alone can refuse it.
                bool refused = !ipv4_devconf.accept_source_route || !in_dev->cnf.accept_source_route;
                if (refused) {
                    if ((ipv4_devconf.log_martians || in_dev->cnf.log_martians) && net_ratelimit()) {
                        const u8* s = (const u8*)&iph->saddr;
                        const u8* d = (const u8*)&iph->daddr;
                        printk("<6>source route option %d.%d.%d.%d -> %d.%d.%d.%d\n", s[0], s[1], s[2], s[3], d[0],
                               d[1], d[2], d[3]);
                    }
                    in_dev_put(in_dev);
                    goto drop;
                }
                in_dev_put(in_dev);
            }
            if (ip_options_input_srr(skb))
                goto drop;
        }
    }
    return skb->dst->input(skb);

inhdr_error:
    // Malformed headers are counted and then fall through to the free. Route and policy refusals
    // jump to drop and skip this counter.
    MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpInHdrErrors);
drop:
    kfree_skb(skb);
    return 0;
}

void ip_init(void)
{
    dev_add_pack(&ip_packet_type);
    ip_rt_init();
    inet_initpeers();
    ipfrag_init();
}

} // extern "C"
