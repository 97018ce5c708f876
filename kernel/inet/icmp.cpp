// ICMP: received messages checked and dispatched by type, errors handed
// to the raw socks and transport protocols of the datagram they quote,
// echo and timestamp answers, and error messages about received or local
// datagrams, rate-limited per route and never sent about an error. All
// ICMP leaves through one kernel raw socket.
#include <abi/errno.h>
#include <abi/in.h>
#include <asm/checksum.h>
#include <tamro/icmp.h>
#include <tamro/inetdevice.h>
#include <tamro/ip.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/protocol.h>
#include <tamro/raw.h>
#include <tamro/route.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>
#include <tamro/string.h>
#include <tamro/udp.h>

extern "C" {

// Handles ICMP in both directions. icmp_rcv checks a message, counts it and calls the handler that
// icmp_control_table gives for its type; handlers borrow the buffer, which icmp_rcv frees
// afterwards. Echo and timestamp handlers answer through icmp_reply, while icmp_send reports on a
// datagram for its caller. Both fill an icmp_send_record, claim the shared socket with
// icmp_xmit_lock and let ip_build_xmit fetch the message through icmp_glue_bits. icmp_init must
// have run before either sends.
const icmp_err icmp_unreach_errno[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1},
    {EMSGSIZE, 0},     {EOPNOTSUPP, 0},   {ENETUNREACH, 1}, {EHOSTDOWN, 1},
    {ENONET, 1},       {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

int icmp_ignore_echo;
int icmp_ignore_broadcast_echo;
int icmp_allow_broadcast_errors;
// The table below points at these intervals, so a change takes effect on the next message.
int icmp_unreach_interval = 100;
int icmp_time_exceeded_interval = 100;
int icmp_param_problem_interval = 100;
int icmp_echo_reply_interval;
u32 icmp_sink_counter;

} // extern "C"

namespace {

socket* icmp_control_socket;
// -1 when free, 0 while a message is being sent.
int icmp_xmit_owner = -1;

// Travels through ip_build_xmit to icmp_glue_bits. data is borrowed, from a received buffer or a
// caller's stack, and must last until ip_build_xmit returns; csum grows piece by piece.
struct icmp_send_record {
    const u8* data;
    int data_len;
    icmphdr icmph;
    u32 csum;
    ip_options_buf replyopts;
};

void icmp_discard(icmphdr*, sk_buff*, int) {}
// A mask request gets no answer.
void icmp_address(icmphdr*, sk_buff*, int) {}
void icmp_unreach(icmphdr* icmph, sk_buff* skb, int len);
void icmp_redirect(icmphdr* icmph, sk_buff* skb, int len);
void icmp_echo(icmphdr* icmph, sk_buff* skb, int len);
void icmp_timestamp(icmphdr* icmph, sk_buff* skb, int len);
void icmp_address_reply(icmphdr* icmph, sk_buff* skb, int len);

constexpr int SINK = -1;

// error marks types that must not be answered with another error. A null rate_interval means no
// limit.
struct icmp_control {
    int output; // counter of icmp_statistics, or SINK
    int input;
    void (*handler)(icmphdr* icmph, sk_buff* skb, int len);
    short error;
    int* rate_interval;
};

// The row number is the ICMP type, so rows cannot be moved. Types 1, 2, 6, 7, 9 and 10 count as
// input errors and carry the error flag, which keeps icmp_send from sending errors about them.
const icmp_control icmp_control_table[NR_ICMP_TYPES + 1] = {
    {IcmpOutEchoReps, IcmpInEchoReps, icmp_discard, 0, &icmp_echo_reply_interval},
    {SINK, IcmpInErrors, icmp_discard, 1, nullptr},
    {SINK, IcmpInErrors, icmp_discard, 1, nullptr},
    {IcmpOutDestUnreachs, IcmpInDestUnreachs, icmp_unreach, 1, &icmp_unreach_interval},
    {IcmpOutSrcQuenchs, IcmpInSrcQuenchs, icmp_unreach, 1, nullptr},
    {IcmpOutRedirects, IcmpInRedirects, icmp_redirect, 1, nullptr},
    {SINK, IcmpInErrors, icmp_discard, 1, nullptr},
    {SINK, IcmpInErrors, icmp_discard, 1, nullptr},
    {IcmpOutEchos, IcmpInEchos, icmp_echo, 0, nullptr},
    {SINK, IcmpInErrors, icmp_discard, 1, nullptr},
    {SINK, IcmpInErrors, icmp_discard, 1, nullptr},
    {IcmpOutTimeExcds, IcmpInTimeExcds, icmp_unreach, 1, &icmp_time_exceeded_interval},
    {IcmpOutParmProbs, IcmpInParmProbs, icmp_unreach, 1, &icmp_param_problem_interval},
    {IcmpOutTimestamps, IcmpInTimestamps, icmp_timestamp, 0, nullptr},
    {IcmpOutTimestampReps, IcmpInTimestampReps, icmp_discard, 0, nullptr},
    {SINK, SINK, icmp_discard, 0, nullptr},
    {SINK, SINK, icmp_discard, 0, nullptr},
    {IcmpOutAddrMasks, IcmpInAddrMasks, icmp_address, 0, nullptr},
    {IcmpOutAddrMaskReps, IcmpInAddrMaskReps, icmp_address_reply, 0, nullptr},
};

void count_in(int counter)
{
    if (counter == SINK)
        icmp_sink_counter++;
    else
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, counter);
}

void icmp_out_count(int type)
{
    if (type > NR_ICMP_TYPES)
        return;
    int counter = icmp_control_table[type].output;
    if (counter == SINK)
        icmp_sink_counter++;
    else
        MIB_INC(icmp_statistics, ICMP_MIB_WORDS, counter);
    MIB_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpOutMsgs);
}

// The socket is free while it is not sending; with one processor and
// bottom halves held off it is never found busy.
bool icmp_xmit_lock(void)
{
    // A plain test and set, which needs bottom halves held off. On false, both senders drop their
    // message and do not wait.
    if (icmp_xmit_owner == 0)
        return false;
    icmp_xmit_owner = 0;
    return true;
}

void icmp_xmit_unlock(void)
{
    icmp_xmit_owner = -1;
}

// The piece at offset 0 is built last and gets the header and the sum.
int icmp_glue_bits(const void* p, char* to, unsigned int offset, unsigned int count)
{
    auto* rec = (icmp_send_record*)const_cast<void*>(p);
    if (offset) {
        // offset counts from the ICMP header, while data starts after it. With the 8-byte header,
        // a piece at offset 1480 reads from data + 1472.
        rec->csum = csum_partial_copy(rec->data + offset - sizeof(icmphdr), to, (int)count, rec->csum);
        return 0;
    }
    // The first piece must be large enough for the header. Both senders have set checksum to 0 by
    // now, or the sum would come out wrong.
    rec->csum = csum_partial_copy(&rec->icmph, to, sizeof(icmphdr), rec->csum);
    rec->csum = csum_partial_copy(rec->data, to + sizeof(icmphdr), (int)(count - sizeof(icmphdr)), rec->csum);
    ((icmphdr*)to)->checksum = csum_fold(rec->csum);
    return 0;
}

// The caller fills icmph, data and data_len; options, checksum and sum are set here. If the
// options cannot be reversed, nothing is sent.
void icmp_reply(icmp_send_record* rec, sk_buff* skb)
{
    auto* rt = (rtable*)skb->dst;
    if (ip_options_reverse(&rec->replyopts.opt, skb))
        return;
    if (!icmp_xmit_lock())
        return;
    rec->icmph.checksum = 0;
    rec->csum = 0;
    icmp_out_count(rec->icmph.type);
    sock* sk = icmp_control_socket->sk;
    u8 tos = ip_hdr(skb)->tos;
    sk->ip.tos = tos;
    ip_send_params ipc = {rt->rt_src, 0, nullptr};
    u32 daddr = rt->rt_src;
    // With a source route the packet must go to faddr first, so the route is looked up towards
    // that, while ipc keeps the requester's address.
    if (rec->replyopts.opt.optlen) {
        ipc.opt = &rec->replyopts.opt;
        if (ipc.opt->srr)
            daddr = rec->replyopts.opt.faddr;
    }
    rtable* out;
    // rt_spec_dst serves as the source because the request's own destination can be a broadcast,
    // which icmp_rcv lets through for some types.
    if (ip_route_output(&out, daddr, rt->rt_spec_dst, tos & IPTOS_RT_MASK, 0) == 0) {
        ip_build_xmit(sk, icmp_glue_bits, rec, (unsigned)rec->data_len + sizeof(icmphdr), &ipc, out, MSG_DONTWAIT);
        ip_rt_put(out);
    }
    icmp_xmit_unlock();
}

void print_addr_line(const char* fmt, u32 addr)
{
    const u8* a = (const u8*)&addr;
    if (net_ratelimit())
        printk(fmt, a[0], a[1], a[2], a[3]);
}

// Serves the types that quote a datagram: unreachable, source quench, time exceeded and parameter
// problem. len counts the bytes after the ICMP header.
void icmp_unreach(icmphdr* icmph, sk_buff* skb, int len)
{
    auto* iph = (iphdr*)(icmph + 1);
    if (len < (int)sizeof(iphdr) || iph->ihl < 5) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    if (icmph->type == ICMP_DEST_UNREACH) {
        switch (icmph->code & 15) {
        case ICMP_FRAG_NEEDED:
            if (ipv4_config.no_pmtu_disc) {
                print_addr_line("<6>ICMP: %d.%d.%d.%d: fragmentation needed and DF set.\n", iph->daddr);
            } else {
                // A result of 0 ends the handling here. Any other MTU is written back into the
                // message, so the sockets and protocols below read that value and not the one
                // received.
                u16 mtu = ip_rt_frag_needed(iph, net_ntohs(icmph->un.frag.mtu));
                if (!mtu)
                    return;
                icmph->un.frag.mtu = net_htons(mtu);
            }
            break;
        case ICMP_SR_FAILED:
            print_addr_line("<6>ICMP: %d.%d.%d.%d: Source Route Failed.\n", iph->daddr);
            break;
        default:
            break;
        }
        if (icmph->code > NR_ICMP_UNREACH)
            return;
    }
    if (!icmp_allow_broadcast_errors && inet_addr_type(iph->daddr) == RTN_BROADCAST) {
        print_addr_line("<4>%d.%d.%d.%d sent an invalid ICMP error to a broadcast.\n", ip_hdr(skb)->saddr);
        return;
    }
    int hash = iph->protocol & (RAW_HTABLE_SIZE - 1);
    for (sock* sk = raw_hash[hash]; sk; sk = sk->next) {
        // The quoted datagram was sent from here, so its destination is the peer and its source
        // the local address. The search goes on from sk, and the loop step moves past each socket
        // found.
        sk = raw_v4_lookup(sk, iph->protocol, iph->daddr, iph->saddr, skb->dev->ifindex);
        if (!sk)
            break;
        raw_err(sk, skb);
    }
    for (inet_protocol* p = inet_protocol_table[iph->protocol & (MAX_INET_PROTOS - 1)]; p;) {
        // Protocols may share a slot, hence the full comparison. next is read first so the walk
        // does not rely on p after its handler has run.
        inet_protocol* next = p->next;
        if (p->protocol == iph->protocol && p->err_handler)
            p->err_handler(skb, (unsigned char*)iph, len);
        p = next;
    }
}

void icmp_redirect(icmphdr* icmph, sk_buff* skb, int len)
{
    auto* iph = (iphdr*)(icmph + 1);
    if (len < (int)sizeof(iphdr)) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    if ((icmph->code & 7) >= 4)
        return;
    ip_rt_redirect(ip_hdr(skb)->saddr, iph->daddr, icmph->un.gateway, iph->saddr, iph->tos, skb->dev);
}

void icmp_echo(icmphdr* icmph, sk_buff* skb, int len)
{
    if (icmp_ignore_echo)
        return;
    icmp_send_record rec;
    // Copying the whole header keeps the identifier and sequence number, by which the requester
    // matches replies. data points into skb, which icmp_rcv frees after the handler returns.
    rec.icmph = *icmph;
    rec.icmph.type = ICMP_ECHOREPLY;
    rec.data = (const u8*)(icmph + 1);
    rec.data_len = len;
    icmp_reply(&rec, skb);
}

void icmp_timestamp(icmphdr* icmph, sk_buff* skb, int len)
{
    if (len < 12) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    // The body is three 4-byte times: the sender's own is returned, and the receive and transmit
    // times get the same local value.
    u32 times[3];
    memcpy(&times[0], icmph + 1, 4);
    times[1] = times[2] = ip_options_time();
    icmp_send_record rec;
    rec.icmph = *icmph;
    rec.icmph.type = ICMP_TIMESTAMPREPLY;
    rec.icmph.code = 0;
    rec.data = (const u8*)times;
    rec.data_len = sizeof(times);
    icmp_reply(&rec, skb);
}

// A mask reply is only checked against the device's own, and only by a
// router that logs martians.
void icmp_address_reply(icmphdr* icmph, sk_buff* skb, int len)
{
    auto* rt = (rtable*)skb->dst;
    if (len < 4 || !(rt->rt_flags & ROUTE_DIRECTSRC))
        return;
    in_device* in_dev = in_dev_of(skb->dev);
    if (!in_dev)
        return;
    in_dev_hold(in_dev);
    u32 mask;
    memcpy(&mask, icmph + 1, 4);
    if (in_dev->ifa_list && (ipv4_devconf.log_martians || in_dev->cnf.log_martians) && in_dev->cnf.forwarding) {
        in_ifaddr* ifa = in_dev->ifa_list;
        // ifa ends up null when no address of the device has both this mask and the sender's
        // network. A mismatch is logged and changes nothing.
        for (; ifa; ifa = ifa->ifa_next)
            if (mask == ifa->ifa_mask && inet_ifa_match(rt->rt_src, ifa))
                break;
        if (!ifa && net_ratelimit()) {
            char a[16], b[16];
            printk("<6>Wrong address mask %s from %s/%s\n", in_ntoa_r(mask, a), in_ntoa_r(rt->rt_src, b),
                   skb->dev->name);
        }
    }
    in_dev_put(in_dev);
}

// Per type: refused when the route's bucket is empty, except for the
// types the table leaves unlimited, fragmentation needed, redirects and
// the loopback device.
bool rate_allows(rtable* rt, int type, int code)
{
    // The type is tested first because it guards the table index.
    if (type > NR_ICMP_TYPES || !icmp_control_table[type].rate_interval)
        return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (type == ICMP_REDIRECT)
        return true;
    if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
        return true;
    return icmpv4_xrlim_allow(&rt->dst, *icmp_control_table[type].rate_interval);
}

} // namespace

extern "C" {

// Sets the outputs in all cases and returns false just for source quench. Unreachable code 3 gives
// ECONNREFUSED and hard; a code above 15 keeps EHOSTUNREACH and soft. Errors are positive numbers.
bool icmp_error_meaning(const icmphdr* icmph, bool pmtudisc, int* err, bool* hard, u32* info)
{
    *err = EHOSTUNREACH;
    *hard = false;
    *info = 0;
    switch (icmph->type) {
    case ICMP_SOURCE_QUENCH:
        return false;
    case ICMP_DEST_UNREACH:
        if (icmph->code == ICMP_FRAG_NEEDED) {
            *err = EMSGSIZE;
            *hard = pmtudisc;
            *info = net_ntohs(icmph->un.frag.mtu);
        } else if (icmph->code <= NR_ICMP_UNREACH) {
            *err = icmp_unreach_errno[icmph->code].err;
            *hard = icmp_unreach_errno[icmph->code].fatal & 1;
        }
        return true;
    case ICMP_PARAMETERPROB:
        *err = EPROTO;
        *hard = true;
        *info = icmph->un.pointer;
        return true;
    default:
        return true;
    }
}

int icmpv4_xrlim_allow(dst_entry* dst, int timeout)
{
    return icmp_rate_take(dst, timeout, jiffies);
}

// Takes over skb and frees it on both paths; the result is 0 even for a bad message.
int icmp_rcv(sk_buff* skb, unsigned short len)
{
    auto* icmph = (icmphdr*)skb->transport_hdr;
    MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInMsgs);
    // The order matters: the length tests keep the sum within the received bytes, and the type
    // test guards the table index below. A sum over the whole message, checksum included, folds to
    // 0 when it is intact.
    if (len < sizeof(icmphdr) || skb->transport_hdr + len > skb->tail ||
        csum_fold(csum_partial(icmph, len, 0)) || icmph->type > NR_ICMP_TYPES)
        goto error;
    if (((rtable*)skb->dst)->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST)) {
        // To a broadcast or multicast address, echo depends on the switch, timestamp and mask
        // messages pass, and the rest, errors included, are counted as bad.
        int t = icmph->type;
        if (t == ICMP_ECHO ? icmp_ignore_broadcast_echo
                           : t != ICMP_TIMESTAMP && t != ICMP_ADDRESS && t != ICMP_ADDRESSREPLY)
            goto error;
    }
    count_in(icmp_control_table[icmph->type].input);
    icmp_control_table[icmph->type].handler(icmph, skb, len - (int)sizeof(icmphdr));
    kfree_skb(skb);
    return 0;
error:
    MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
    kfree_skb(skb);
    return 0;
}

// skb_in stays with the caller. info is copied into the header as it is, so it must already be in
// network order.
void icmp_send(sk_buff* skb_in, int type, int code, u32 info)
{
    auto* iph = ip_hdr(skb_in);
    auto* rt = (rtable*)skb_in->dst;
    if (!rt || skb_in->pkt_class != PACKET_HOST || (rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST)))
        return;
    // Later fragments do not carry the transport header, so just the first is reported on.
    if (iph->frag_off & ip_net16(IP_OFFSET))
        return;
    bool error = type <= NR_ICMP_TYPES && icmp_control_table[type].error;
    if (error && iph->protocol == IPPROTO_ICMP) {
        // no errors about errors; a quoted type that is not there is one
        const u8* inner = (const u8*)iph + iph->ihl * 4;
        // A quoted echo request (type 8) may be reported on, an unreachable message (type 3) may
        // not. An ihl of 5 puts the type byte 20 bytes in.
        if (inner >= skb_in->tail || *inner > NR_ICMP_TYPES || icmp_control_table[*inner].error)
            return;
    }
    // Declared before the socket is claimed and in force until after its release, so a reply sent
    // from a bottom half cannot cut in between.
    bh_off_guard bh;
    if (!icmp_xmit_lock())
        return;
    // A datagram for this host is answered from the address it was sent to; otherwise 0 leaves the
    // choice of source to routing.
    u32 saddr = (rt->rt_flags & ROUTE_LOCAL) ? iph->daddr : 0;
    u8 tos = error ? (u8)((iph->tos & IPTOS_RT_MASK) | 0xC0) : iph->tos;
    rtable* out;
    if (ip_route_output(&out, iph->saddr, saddr, tos & IPTOS_RT_MASK, 0) == 0) {
        icmp_send_record rec;
        if (ip_options_reverse(&rec.replyopts.opt, skb_in) == 0) {
            rec.icmph.type = (u8)type;
            rec.icmph.code = (u8)code;
            rec.icmph.checksum = 0;
            rec.icmph.un.gateway = info;
            rec.csum = 0;
            rec.data = (const u8*)iph;
            icmp_out_count(type);
            sock* sk = icmp_control_socket->sk;
            sk->ip.tos = tos;
            ip_send_params ipc = {iph->saddr, 0, &rec.replyopts.opt};
            bool routed = true;
            if (rec.replyopts.opt.srr) {
                ip_rt_put(out);
                routed = ip_route_output(&out, rec.replyopts.opt.faddr, saddr, tos & IPTOS_RT_MASK, 0) == 0;
                // The first route was already put; clearing out keeps the final ip_rt_put from
                // dropping it twice.
                if (!routed)
                    out = nullptr;
            }
            if (routed && rate_allows(out, type, code)) {
                // At most 576 bytes leave, headers included: without options, 576 - 20 - 8 lets
                // 548 bytes be quoted, even from a 1500-byte datagram. A small path MTU can make
                // room negative, hence the floor at 0 below.
                int room = (int)out->dst.pmtu;
                if (room > 576)
                    room = 576;
                room -= (int)sizeof(iphdr) + rec.replyopts.opt.optlen + (int)sizeof(icmphdr);
                int present = (int)(skb_in->tail - (unsigned char*)iph);
                rec.data_len = present < room ? present : room;
                if (rec.data_len < 0)
                    rec.data_len = 0;
                ip_build_xmit(sk, icmp_glue_bits, &rec, (unsigned)rec.data_len + sizeof(icmphdr), &ipc, out,
                              MSG_DONTWAIT);
            }
        }
        ip_rt_put(out);
    }
    icmp_xmit_unlock();
}

__init void icmp_init(net_proto_family* ops)
{
    // Static because the control socket lives in this inode and stays in use after icmp_init
    // returns.
    static inode icmp_inode;
    icmp_inode.i_mode = 0xC000;
    icmp_inode.i_uid = 0;
    icmp_inode.i_gid = 0;
    socket* s = socki_socket(&icmp_inode);
    *s = socket{};
    init_waitqueue_head(&s->wait);
    s->ino = &icmp_inode;
    s->state = SS_UNCONNECTED;
    s->type = SOCK_RAW;
    icmp_control_socket = s;
    if (ops->create(s, IPPROTO_ICMP) < 0)
        panic("Failed to create the ICMP control socket.\n");
    // Messages are also sent from bottom halves, where an allocation must not sleep.
    s->sk->allocation = ALLOC_ATOMIC;
    s->sk->ip.ttl = MAXTTL;
    // Taken out of the raw hash so that the walk in icmp_unreach does not find it.
    s->sk->prot->unhash(s->sk);
}

} // extern "C"
