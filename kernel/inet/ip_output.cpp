// IPv4 output: headers for built segments (ip_queue_xmit) and for
// datagrams copied straight from their senders (ip_build_xmit, built as
// fragments from the last one when they do not fit), the splitting of
// built datagrams, and the route outputs down to the link layer.
#include <abi/errno.h>
#include <tamro/dst.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/neighbour.h>
#include <tamro/netdevice.h>
#include <tamro/route.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>
#include <tamro/string.h>

extern "C" void icmp_send(sk_buff* skb, int type, int code, u32 info);

namespace {

constexpr u16 ETH_P_IP_NET = 0x0008; // 0x0800 in network order

rtable* skb_rt(const sk_buff* skb)
{
    return (rtable*)skb->dst;
}

// frag_off must be final before this is called, because DF decides the result. A datagram that may
// not be split needs no id to group its pieces, so it gets 0; one that may be split gets a fresh
// id, which ip_fragment copies into each piece along with the header.
void ip_select_ident(iphdr* iph, dst_entry* dst)
{
    if (iph->frag_off & ip_net16(IP_DF))
        iph->id = 0;
    else
        __ip_select_ident(iph, dst);
}

// Positive results of the link layer are congestion codes: 2 says the
// sender was told, others that the datagram went.
int xmit_result(const sock* sk, int err)
{
    if (err > 0)
        err = sk->ip.recverr ? (err == 2 ? 0 : -ENOBUFS) : 0;
    return err;
}

int ip_finish_output2(sk_buff* skb)
{
    dst_entry* dst = skb->dst;
    if (header_cache* hh = dst->hh) {
        {
            bh_off_guard g;
            // The copy writes 16 bytes below data whatever the real header length, so that much
            // headroom must exist. The header sits at the end of those 16 bytes: with a length of
            // 14, the push exposes the last 14 and leaves the first 2 as padding.
            memcpy(skb->data - 16, hh->data, 16);
        }
        skb_push(skb, (unsigned)hh->length);
        return hh->output(skb);
    }
    if (dst->neighbour)
        return dst->neighbour->output(skb);
    printk("<7>khm\n");
    kfree_skb(skb);
    return -EINVAL;
}

// The sock's cached route, dropped when obsolete and its check fails.
rtable* sk_route_check(sock* sk)
{
    // The pointer returned carries no new reference: the socket's cache still holds it. A caller
    // that stores the route in a buffer must take its own, as ip_queue_xmit does.
    dst_entry* dst = sk->dst_cache;
    if (dst && dst->obsolete && !dst->ops->check(dst, 0)) {
        sk->dst_cache = nullptr;
        dst_put(dst);
        dst = nullptr;
    }
    return (rtable*)dst;
}

// Builds the datagram piece by piece straight from getfrag, the last piece first. That order lets
// a getfrag that sums as it copies, such as ip_reply_glue, have the whole payload in its checksum
// by the time the piece with the transport header is made. Pieces already sent are not called back
// when a later one fails.
int ip_build_xmit_slow(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned int length,
                       ip_send_params* ipc, rtable* rt, int flags)
{
    ip_options* opt = ipc->opt;
    net_device* dev = rt->dst.dev;
    int hh_len = (dev->link_hdr_len + 15) & ~15;
    int mtu = (int)rt->dst.pmtu;
    u16 df = ip_dont_fragment(sk, rt) ? IP_DF : 0;
    int err = 0;
    int nfrags = 0;
    u16 mf = 0;
    u16 id = 0;

    length -= sizeof(iphdr);
    int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
    // A path too narrow for a header and 8 bytes cannot carry fragments.
    if (mtu - fragheaderlen < 8) {
        ip_report_local_error(sk, EMSGSIZE, rt->rt_dst, sk->dport, (u32)mtu);
        MIB_INC(ip_statistics, IP_MIB_WORDS, IpOutDiscards);
        return -EMSGSIZE;
    }
    // Fragment offsets are stored in units of 8 bytes, so the payload of a piece is rounded down
    // to a multiple of 8. With a path MTU of 1006 and no options, 986 becomes 984 and maxfraglen
    // is 1004.
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    if ((int)length + fragheaderlen > 0xFFFF) {
        ip_report_local_error(sk, EMSGSIZE, rt->rt_dst, sk->dport, (u32)mtu);
        return -EMSGSIZE;
    }

    // Start at the last piece. With 1480 payload bytes a piece, 3000 bytes give offset 2960 with
    // 40 bytes left, so fraglen is 60. An exact multiple such as 2960 leaves no remainder; the
    // branch below then makes the last piece a full one at offset 1480.
    int offset = (int)length - ((int)length % (maxfraglen - fragheaderlen));
    int fraglen = (int)length - offset + fragheaderlen;
    if ((int)length - offset == 0) {
        fraglen = maxfraglen;
        offset -= maxfraglen - fragheaderlen;
    }
    if (offset > 0 && sk->ip.pmtudisc == IP_PMTUDISC_DO) {
        ip_report_local_error(sk, EMSGSIZE, rt->rt_dst, sk->dport, (u32)mtu);
        return -EMSGSIZE;
    }
    if (flags & IPBX_PROBE)
        return 0;

    do {
        sk_buff* skb = sock_alloc_send_skb(sk, (unsigned long)(fraglen + hh_len + 15), 0, flags & IPBX_NOWAIT, &err);
        if (!skb)
            goto error;
        skb_reserve(skb, (unsigned)hh_len);
        skb->priority = sk->priority;
        skb->dst = &rt->dst;
        dst_get(&rt->dst);
        unsigned char* data = skb_put(skb, (unsigned)fraglen);
        skb->network_hdr = data;
        auto* iph = (iphdr*)data;
        iph->version = 4;
        iph->ihl = 5;
        if (opt) {
            iph->ihl = (u8)(iph->ihl + opt->optlen / 4);
            ip_options_write(skb, opt, ipc->addr, rt, offset);
        }
        iph->tos = (u8)sk->ip.tos;
        iph->tot_len = ip_net16((u16)(fraglen - fragheaderlen + iph->ihl * 4));
        iph->frag_off = ip_net16((u16)((offset >> 3) | mf | df));
        iph->id = id;
        // An unsplit datagram with DF set keeps id 0. Otherwise the choice made here is remembered
        // in id, and mf is set after this first pass, so the pieces that follow share the id and
        // carry MF.
        if (!mf) {
            // The last fragment is built first and chooses for all.
            if (offset || !df) {
                __ip_select_ident(iph, &rt->dst);
                id = iph->id;
            }
            mf = IP_MF;
        }
        iph->ttl = (u8)(rt->rt_type == RTN_MULTICAST ? sk->ip.mc_ttl : sk->ip.ttl);
        iph->protocol = sk->protocol;
        iph->saddr = rt->rt_src;
        iph->daddr = rt->rt_dst;
        ip_send_check(iph);
        data += iph->ihl * 4;
        if (getfrag(frag, (char*)data, (unsigned)offset, (unsigned)(fraglen - fragheaderlen))) {
            err = -EFAULT;
            kfree_skb(skb);
            goto error;
        }
        offset -= maxfraglen - fragheaderlen;
        fraglen = maxfraglen;
        nfrags++;
        err = xmit_result(sk, rt->dst.output(skb));
        if (err)
            goto error;
    } while (offset >= 0);
    if (nfrags > 1)
        ip_statistics[(local_bh_count ? 0 : IP_MIB_WORDS) + IpFragCreates] += (u32)nfrags;
    return 0;

error:
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpOutDiscards);
    if (nfrags > 1)
        ip_statistics[(local_bh_count ? 0 : IP_MIB_WORDS) + IpFragCreates] += (u32)nfrags;
    return err;
}

} // namespace

extern "C" {

int ip_dont_fragment(const sock* sk, const rtable* rt)
{
    return sk->ip.pmtudisc == IP_PMTUDISC_DO ||
           (sk->ip.pmtudisc == IP_PMTUDISC_WANT && !(rt->dst.mxlock & RT_MXLOCK_MTU));
}

int ip_finish_output(sk_buff* skb)
{
    skb->dev = skb->dst->dev;
    skb->protocol = ETH_P_IP_NET;
    return ip_finish_output2(skb);
}

int ip_output(sk_buff* skb)
{
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpOutRequests);
    return ip_finish_output(skb);
}

int ip_dev_loopback_xmit(sk_buff* newskb)
{
    newskb->link_hdr = newskb->data;
    skb_pull(newskb, (unsigned)(newskb->network_hdr - newskb->data));
    newskb->pkt_class = PACKET_LOOPBACK;
    newskb->csum_state = 2;
    if (!newskb->dst)
        printk("KERNEL: assertion (newskb->dst) failed at ip_output(%d):ip_dev_loopback_xmit\n", 101);
    netif_rx(newskb);
    return 0;
}

// A clone goes back into the local receive path and the original goes on to the link. A socket can
// turn the multicast copy off with mc_loop, but not the broadcast one; a multicast buffer with no
// socket is looped back. If cloning fails, only the local copy is lost.
int ip_mc_output(sk_buff* skb)
{
    sock* sk = skb->sk;
    rtable* rt = skb_rt(skb);
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpOutRequests);
    skb->dev = rt->dst.dev;
    skb->protocol = ETH_P_IP_NET;

    if ((rt->rt_flags & ROUTE_MULTICAST) && (!sk || sk->ip.mc_loop)) {
        if (sk_buff* n = skb_clone(skb, ALLOC_ATOMIC))
            ip_dev_loopback_xmit(n);
        // Looped back, a multicast with TTL 0 goes no further.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & ROUTE_BROADCAST) {
        if (sk_buff* n = skb_clone(skb, ALLOC_ATOMIC))
            ip_dev_loopback_xmit(n);
    }
    return ip_finish_output2(skb);
}

// Splits a built datagram into copies and hands each to output. skb is consumed on success and on
// failure. When output fails partway, the earlier pieces have already gone, and IpFragFails is
// counted once for the datagram.
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*))
{
    rtable* rt = skb_rt(skb);
    net_device* dev = rt->dst.dev;
    iphdr* iph = ip_hdr(skb);
    unsigned char* raw = skb->network_hdr;
    int hlen = iph->ihl * 4;
    int left = ip_net16(iph->tot_len) - hlen;
    unsigned char* ptr = raw + hlen;
    // left and mtu count payload only. With hlen 20, 1480 payload bytes and a path MTU of 576, mtu
    // is 556, and the pieces carry 552, 552 and 376 bytes at offsets 0, 552 and 1104, stored as 0,
    // 69 and 138.
    int mtu = (int)rt->dst.pmtu - hlen;
    u16 frag_field = ip_net16(iph->frag_off);
    int offset = (frag_field & IP_OFFSET) << 3;
    u16 not_last_frag = frag_field & IP_MF;
    int err = 0;

    // Fewer than 8 payload bytes a piece would never finish.
    if (mtu < 8) {
        err = -EMSGSIZE;
        goto fail;
    }
    while (left > 0) {
        int len = left;
        if (len > mtu)
            len = mtu;
        if (len < left)
            len &= ~7;
        sk_buff* skb2 = alloc_skb((unsigned)(len + hlen + dev->link_hdr_len + 15), ALLOC_ATOMIC);
        if (!skb2) {
            printk("<6>IP: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }
        skb2->pkt_class = skb->pkt_class;
        skb2->priority = skb->priority;
        skb_reserve(skb2, (unsigned)((dev->link_hdr_len + 15) & ~15));
        skb_put(skb2, (unsigned)(len + hlen));
        skb2->network_hdr = skb2->data;
        skb2->transport_hdr = skb2->data + hlen;
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        skb2->dst = skb->dst;
        dst_get(skb2->dst);
        skb2->dev = skb->dev;
        // The header is copied from skb afresh for each piece, so stripping the options of skb
        // after the first copy changes the later pieces only.
        memcpy(skb2->network_hdr, raw, (unsigned long)hlen);
        memcpy(skb2->transport_hdr, ptr, (unsigned long)len);
        left -= len;

        iphdr* iph2 = ip_hdr(skb2);
        u16 field = (u16)(offset >> 3);
        // The options without the copy flag go after the first piece.
        if (offset == 0)
            ip_options_fragment_strip(skb);
        // A datagram that was itself a fragment with more to follow keeps MF on its last piece
        // too, and offset started from its own position, so the receiver can join both levels of
        // splitting.
        if (left > 0 || not_last_frag)
            field |= IP_MF;
        iph2->frag_off = ip_net16(field);
        ptr += len;
        offset += len;
        MIB_INC(ip_statistics, IP_MIB_WORDS, IpFragCreates);
        iph2->tot_len = ip_net16((u16)(len + hlen));
        ip_send_check(iph2);
        err = output(skb2);
        if (err)
            goto fail;
    }
    kfree_skb(skb);
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpFragOKs);
    return 0;

fail:
    kfree_skb(skb);
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpFragFails);
    return err;
}

// Sends a segment of a connected socket: finds the route, writes the header in front, makes room
// for the link header, and splits or refuses what exceeds the path MTU. skb->sk must be set, and
// skb is used up on success and on failure.
int ip_queue_xmit(sk_buff* skb)
{
    sock* sk = skb->sk;
    ip_options* opt = sk->ip.opt;
    rtable* rt = sk_route_check(sk);
    if (!rt) {
        u32 daddr = sk->daddr;
        if (opt && opt->srr)
            daddr = opt->faddr;
        if (ip_route_output(&rt, daddr, sk->saddr, ((u32)sk->ip.tos & IPTOS_RT_MASK) | sk->localroute,
                            sk->bound_dev_if))
            goto no_route;
        dst_entry* old = sk->dst_cache;
        // The cache takes over the reference that came with the new route; the buffer takes one of
        // its own below, so the two can be released apart.
        sk->dst_cache = &rt->dst;
        if (old)
            dst_put(old);
    }
    skb->dst = &rt->dst;
    dst_get(&rt->dst);

    if (opt && opt->is_strictroute && rt->rt_dst != rt->rt_gateway)
        goto no_route;

    {
        unsigned optlen = opt ? opt->optlen : 0;
        auto* iph = (iphdr*)skb_push(skb, sizeof(iphdr) + optlen);
        skb->network_hdr = (unsigned char*)iph;
        *((u16*)iph) = 0;
        iph->version = 4;
        iph->ihl = 5;
        iph->tos = (u8)sk->ip.tos;
        iph->frag_off = 0;
        iph->ttl = (u8)sk->ip.ttl;
        iph->daddr = rt->rt_dst;
        iph->saddr = rt->rt_src;
        iph->protocol = sk->protocol;
        // ihl counts 4-byte words: 12 bytes of options turn 5 into 8, a 32-byte header. optlen
        // must therefore be a multiple of 4.
        if (opt && opt->optlen) {
            iph->ihl = (u8)(iph->ihl + opt->optlen / 4);
            ip_options_write(skb, opt, sk->daddr, rt, 0);
        }
        iph->tot_len = ip_net16((u16)skb->len);
    }

    {
        net_device* dev = rt->dst.dev;
        if (skb_headroom(skb) < (int)dev->link_hdr_len && dev->build_header) {
            int headroom = (dev->link_hdr_len + 15) & ~15;
            sk_buff* n = skb_copy_expand(skb, headroom, 0, ALLOC_ATOMIC);
            kfree_skb(skb);
            if (!n)
                return -ENOMEM;
            skb = n;
            skb_set_owner_w(skb, sk);
        }
    }

    {
        iphdr* iph = ip_hdr(skb);
        if (skb->len > rt->dst.pmtu) {
            if (ip_dont_fragment(sk, rt)) {
                iph->frag_off |= ip_net16(IP_DF);
                printk("<7>sending pkt_too_big to self\n");
                icmp_send(skb, 3, 4, net_htonl(rt->dst.pmtu));
                kfree_skb(skb);
                return -EMSGSIZE;
            }
            ip_select_ident(iph, &rt->dst);
            return ip_fragment(skb, skb->dst->output);
        }
        if (ip_dont_fragment(sk, rt))
            iph->frag_off |= ip_net16(IP_DF);
        ip_select_ident(iph, &rt->dst);
        ip_send_check(iph);
        skb->priority = sk->priority;
        return skb->dst->output(skb);
    }

no_route:
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpOutNoRoutes);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

int ip_build_xmit(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned int length, ip_send_params* ipc,
                  rtable* rt, int flags)
{
    int err;
    // With hdrincl the data brings its own IP header and length already counts it; such a datagram
    // is not split here, so it must fit the device MTU. Otherwise the header is added to length,
    // and a datagram with options or too long for the path goes to the slow path.
    if (!sk->ip.hdrincl) {
        length += sizeof(iphdr);
        if (length > rt->dst.pmtu || ipc->opt)
            return ip_build_xmit_slow(sk, getfrag, frag, length, ipc, rt, flags);
    } else if (length > rt->dst.dev->mtu) {
        ip_report_local_error(sk, EMSGSIZE, rt->rt_dst, sk->dport, rt->dst.dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & IPBX_PROBE)
        return 0;

    {
        u16 df = ip_dont_fragment(sk, rt) ? IP_DF : 0;
        int hh_len = (rt->dst.dev->link_hdr_len + 15) & ~15;
        sk_buff* skb = sock_alloc_send_skb(sk, length + (unsigned)hh_len + 15, 0, flags & IPBX_NOWAIT, &err);
        if (!skb)
            goto error;
        skb_reserve(skb, (unsigned)hh_len);
        skb->priority = sk->priority;
        skb->dst = &rt->dst;
        dst_get(&rt->dst);
        auto* iph = (iphdr*)skb_put(skb, length);
        skb->network_hdr = (unsigned char*)iph;
        if (!sk->ip.hdrincl) {
            iph->version = 4;
            iph->ihl = 5;
            iph->tos = (u8)sk->ip.tos;
            iph->tot_len = ip_net16((u16)length);
            iph->frag_off = ip_net16(df);
            iph->ttl = sk->ip.mc_ttl;
            ip_select_ident(iph, &rt->dst);
            if (rt->rt_type != RTN_MULTICAST)
                iph->ttl = (u8)sk->ip.ttl;
            iph->protocol = sk->protocol;
            iph->saddr = rt->rt_src;
            iph->daddr = rt->rt_dst;
            ip_send_check(iph);
            // The header checksum covers the IP header alone, so the payload can be copied after
            // it is set.
            err = getfrag(frag, (char*)iph + sizeof(iphdr), 0, length - sizeof(iphdr));
        } else {
            err = getfrag(frag, (char*)iph, 0, length);
        }
        if (err) {
            err = -EFAULT;
            kfree_skb(skb);
            goto error;
        }
        err = xmit_result(sk, rt->dst.output(skb));
        if (err)
            goto error;
        return 0;
    }

error:
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpOutDiscards);
    return err;
}

void ip_build_and_send(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, ip_options* opt)
{
    rtable* rt = skb_rt(skb);
    unsigned optlen = opt ? opt->optlen : 0;
    auto* iph = (iphdr*)skb_push(skb, sizeof(iphdr) + optlen);
    skb->network_hdr = (unsigned char*)iph;
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = (u8)sk->ip.tos;
    iph->frag_off = ip_dont_fragment(sk, rt) ? ip_net16(IP_DF) : 0;
    iph->ttl = (u8)sk->ip.ttl;
    iph->daddr = rt->rt_dst;
    iph->saddr = rt->rt_src;
    iph->protocol = sk->protocol;
    iph->tot_len = ip_net16((u16)skb->len);
    ip_select_ident(iph, &rt->dst);
    if (opt && opt->optlen) {
        iph->ihl = (u8)(iph->ihl + opt->optlen / 4);
        ip_options_write(skb, opt, daddr, rt, 0);
    }
    ip_send_check(iph);
    rt->dst.output(skb);
}

} // extern "C"

namespace {

// Copies fraglen bytes of the reply parts from offset, folding them into
// the running checksum; a copy starting in the transport header stores
// the folded sum there.
int ip_reply_glue(const void* dptr, char* to, unsigned int offset, unsigned int fraglen)
{
    auto* dp = (ip_reply_parts*)const_cast<void*>(dptr);
    char* start = to;
    int idx = 0;
    bool hdrflag = true;
    // iov[0] holds the transport header. An offset within it keeps hdrflag set; past it, offset is
    // made relative to iov[1]. With an iov[0] of 20 bytes, offset 1480 becomes 1460 in the second
    // part.
    if ((int)offset >= dp->iov[0].len) {
        offset -= (unsigned)dp->iov[0].len;
        idx = 1;
        hdrflag = false;
    }
    for (; fraglen && idx < dp->n_iov && idx < 2; idx++, offset = 0) {
        int len = dp->iov[idx].len - (int)offset;
        if (len <= 0)
            continue;
        if (len > (int)fraglen)
            len = (int)fraglen;
        dp->csum = csum_partial_copy((unsigned char*)dp->iov[idx].data + offset, to, len, dp->csum);
        to += len;
        fraglen -= (unsigned)len;
    }
    // csumoffset counts 2-byte words: 8 puts the sum at byte 16, where TCP has its checksum. It is
    // stored last because dp->csum must first take in these bytes, on top of those of pieces built
    // earlier.
    if (hdrflag && dp->csumoffset) {
        u16 sum = csum_fold(dp->csum);
        memcpy(start + 2 * dp->csumoffset, &sum, 2);
    }
    return 0;
}

} // namespace

extern "C" {

// Answers the packet in skb: reverses its options, routes back to its source from the address in
// rt_spec_dst, and builds the reply with IPBX_NOWAIT so that the allocation does not wait. Nothing
// is returned on failure: the reply is simply not sent.
void ip_send_reply(sock* sk, sk_buff* skb, ip_reply_parts* arg, unsigned int len)
{
    ip_options_buf replyopts;
    if (ip_options_reverse(&replyopts.opt, skb))
        return;
    rtable* in = skb_rt(skb);
    u32 daddr = in->rt_src;
    ip_send_params ipc{};
    ipc.addr = daddr;
    if (replyopts.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (ipc.opt->srr)
            daddr = replyopts.opt.faddr;
    }
    iphdr* iph = ip_hdr(skb);
    rtable* rt;
    if (ip_route_output(&rt, daddr, in->rt_spec_dst, iph->tos & IPTOS_RT_MASK, 0))
        return;
    // ip_build_xmit reads tos, priority and protocol from the socket, so the values of the packet
    // being answered are put there first, and they stay after the call.
    sk->ip.tos = iph->tos;
    sk->priority = skb->priority;
    sk->protocol = iph->protocol;
    ip_build_xmit(sk, ip_reply_glue, arg, len, &ipc, rt, IPBX_NOWAIT);
    ip_rt_put(rt);
}

} // extern "C"
