// Raw IPv4 sockets: every sock of a protocol number gets a copy of each
// datagram of that protocol for this host, IP header included; ICMP socks
// can keep types away with a filter. Sending takes the payload, or with
// the header included the whole datagram.
#include <abi/errno.h>
#include <abi/in.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/sched.h>
#include <tamro/dst.h>
#include <tamro/icmp.h>
#include <tamro/ip_fib.h>
#include <tamro/route.h>
#include <tamro/slab.h>
#include <tamro/mm.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/raw.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/udp.h>

extern "C" {
// Implements raw sockets on a hash table of socks keyed by protocol number. On receive,
// raw_v4_input walks the matching socks, passes clones to raw_rcv for all but the last and returns
// that one for the caller to serve. On send, raw_sendmsg finds the destination, options and route,
// then ip_build_xmit fetches the bytes through one of the two raw_getfrag functions. raw_prot ties
// these functions to the socket layer.
sock* raw_hash[RAW_HTABLE_SIZE];
}

namespace {

void raw_v4_hash(sock* sk)
{
    // The slot is the low bits of the protocol number. The hash given to raw_v4_input must be
    // formed in the same way, or the sock is not found.
    inet_hash_insert(&raw_hash[sk->num & (RAW_HTABLE_SIZE - 1)], sk);
}

void raw_v4_unhash(sock* sk)
{
    inet_hash_remove(sk);
}

void raw_close(sock* sk, long)
{
    ip_ra_control(sk, 0, nullptr);
    inet_sock_release(sk);
}

int raw_init(sock* sk)
{
    // A filter of 0 keeps no type away, so a new ICMP sock receives them all.
    if (sk->num == IPPROTO_ICMP)
        sk->icmp_filter = 0;
    return 0;
}

int raw_bind(sock* sk, sockaddr* uaddr, int len)
{
    auto* addr = (sockaddr_in*)uaddr;
    if (sk->state != TCP_CLOSE || len < (int)sizeof(*addr))
        return -EINVAL;
    u32 a = addr->sin_addr.s_addr;
    int type = inet_addr_type(a);
    // Address 0 passes whatever its type, and leaves rcv_saddr 0, which raw_v4_lookup takes as a
    // match for any local address.
    if (a && type != RTN_LOCAL && type != RTN_BROADCAST && type != RTN_MULTICAST)
        return -EADDRNOTAVAIL;
    sk->rcv_saddr = sk->saddr = a;
    if (type == RTN_BROADCAST || type == RTN_MULTICAST)
        sk->saddr = 0; // the route's source is used
    // A route kept from before was chosen for the former source address, so it is dropped.
    inet_set_route(sk, nullptr);
    return 0;
}

// A longer value is cut to four bytes. A shorter one replaces just the first bytes of the filter
// and leaves the rest as they were; with a length of 0 or less nothing changes and the call still
// succeeds.
int raw_set_icmp_filter(sock* sk, char* value, int len)
{
    if (len > (int)sizeof(u32))
        len = sizeof(u32);
    if (len > 0 && copy_from_user(&sk->icmp_filter, value, (unsigned)len))
        return -EFAULT;
    return 0;
}

int raw_get_icmp_filter(sock* sk, char* value, int* ulen)
{
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    // The user's length is brought to at most four bytes and written back, so the caller learns
    // how much was copied.
    if (len < 0 || len > (int)sizeof(u32))
        len = sizeof(u32);
    if (put_user(len, ulen) || copy_to_user(value, &sk->icmp_filter, (unsigned)len))
        return -EFAULT;
    return 0;
}

int raw_setsockopt(sock* sk, int level, int name, char* value, int len)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, name, value, len);
    if (name != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_set_icmp_filter(sk, value, len);
}

int raw_getsockopt(sock* sk, int level, int name, char* value, int* ulen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, name, value, ulen);
    if (name != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_get_icmp_filter(sk, value, ulen);
}

// Reaches the getfrag functions as a plain pointer through ip_build_xmit. It lives on the stack of
// raw_sendmsg; saddr and rt serve the header-included case alone.
struct raw_send_record {
    const iovec* iov;
    u32 saddr;
    rtable* rt;
};

int raw_getfrag(const void* p, char* to, unsigned int offset, unsigned int count)
{
    auto* rec = (const raw_send_record*)p;
    return memcpy_fromiovec_at((unsigned char*)to, rec->iov, (int)offset, (int)count) ? -EFAULT : 0;
}

// The user's header is completed, not trusted: its length must lie within
// what was written, or the checksum would be summed over other bytes.
int raw_getfrag_hdrincl(const void* p, char* to, unsigned int offset, unsigned int count)
{
    auto* rec = (const raw_send_record*)p;
    if (memcpy_fromiovec_at((unsigned char*)to, rec->iov, (int)offset, (int)count))
        return -EFAULT;
    // Just the piece at offset 0 holds the IP header; later pieces are plain data.
    if (offset)
        return 0;
    auto* iph = (iphdr*)to;
    // The size is tested first, so that ihl is read only from bytes that were copied. An ihl of 15
    // means 60 bytes and is refused when count is 40.
    if (count < sizeof(iphdr) || iph->ihl < 5 || iph->ihl * 4u > count)
        return -EINVAL;
    if (!iph->saddr)
        iph->saddr = rec->saddr;
    iph->tot_len = net_htons((u16)count);
    // An identification is chosen only if the user left it 0 and the datagram may be fragmented.
    if (!iph->id && !(iph->frag_off & ip_net16(IP_DF)))
        __ip_select_ident(iph, &rec->rt->dst);
    // The checksum comes last because it covers the source, length and identification filled in
    // above.
    ip_send_check(iph);
    return 0;
}

int raw_family_warnings;

int raw_sendmsg(sock* sk, msghdr* msg, int len)
{
    // 0xffff is the largest total length an IPv4 header can express.
    if (len > 0xffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    u32 daddr;
    if (msg->msg_name) {
        auto* sin = (sockaddr_in*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*sin))
            return -EINVAL;
        if (sin->sin_family != AF_INET) {
            // AF_UNSPEC is let through after the message, while other wrong families fail. The
            // counter keeps the message from being repeated on each call.
            if (++raw_family_warnings == 1)
                printk("<6>%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
            if (sin->sin_family != AF_UNSPEC)
                return -EINVAL;
        }
        daddr = sin->sin_addr.s_addr;
    } else {
        // Without an address in the message, the sock must be connected.
        if (sk->state != TCP_ESTABLISHED)
            return -EINVAL;
        daddr = sk->daddr;
    }
    if (sk->ip.hdrincl) {
        // refused here with its own error; the copy checks again
        u8 first;
        if (len < (int)sizeof(iphdr))
            return -EINVAL;
        if (memcpy_fromiovec_at(&first, msg->msg_iov, 0, 1))
            return -EFAULT;
        // The low four bits count 32-bit words: a first byte of 0x46 means 24 bytes of header, so
        // len must be at least 24.
        if ((first & 15) < 5 || (first & 15) * 4 > len)
            return -EINVAL;
    }
    ip_send_params ipc;
    ip_options* own_opt;
    int err = ip_send_setup(sk, msg, &ipc, &own_opt);
    if (err)
        return err;
    // ip_send_setup leaves the source address in ipc.addr. It is saved here because the same field
    // carries the destination from now on.
    u32 saddr = ipc.addr;
    ipc.addr = daddr;
    rtable* rt = nullptr;
    u32 route_to = daddr;
    if (ipc.opt) {
        err = -EINVAL;
        if (sk->ip.hdrincl)
            goto out; // options and a header of the user's own do not mix
        // With a source route the datagram is routed to the first hop, faddr, while ipc.addr keeps
        // the final destination.
        if (ipc.opt->srr) {
            if (!daddr)
                goto out;
            route_to = ipc.opt->faddr;
        }
    }
    {
        u32 tos = ((u32)sk->ip.tos & IPTOS_RT_MASK) | sk->localroute;
        if (msg->msg_flags & MSG_DONTROUTE)
            tos |= RTO_ONLINK;
        // Must come before the route lookup, as it can change the source address and interface
        // that the lookup uses.
        ip_mc_send_defaults(sk, daddr, &ipc, &saddr);
        err = ip_route_output(&rt, route_to, saddr, tos, ipc.oif);
        if (err)
            goto out;
    }
    err = -EACCES;
    if ((rt->rt_flags & ROUTE_BROADCAST) && !sk->broadcast)
        goto out;
    if ((msg->msg_flags & MSG_CONFIRM) && rt->dst.neighbour)
        rt->dst.neighbour->confirmed = jiffies;
    err = 0;
    // A probe without data ends here with 0: the route has been looked up and the neighbour
    // confirmed, but nothing is sent.
    if ((msg->msg_flags & MSG_PROBE) && len == 0)
        goto out;
    {
        raw_send_record rec = {msg->msg_iov, rt->rt_src, rt};
        // Destination 0 is replaced by the address that the route lookup settled on.
        if (!ipc.addr)
            ipc.addr = rt->rt_dst;
        err = ip_build_xmit(sk, sk->ip.hdrincl ? raw_getfrag_hdrincl : raw_getfrag, &rec, (unsigned)len, &ipc, rt,
                            (int)msg->msg_flags);
    }
out:
    // rt is still null when the options were refused above, so ip_rt_put has to accept null.
    ip_rt_put(rt);
    if (own_opt)
        kfree(own_opt);
    return err < 0 ? err : len;
}

int raw_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (addr_len)
        *addr_len = sizeof(sockaddr_in);
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, len);
    int err;
    sk_buff* skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;
    int copied = (int)skb->len;
    // A datagram longer than the user's space is cut and marked with MSG_TRUNC; the return value
    // is the number of bytes copied.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    ip_recv_datagram_done(sk, msg, skb, 0);
    return copied;
}

void raw_format_sock(sock* sk, char* line, int slot)
{
    inet_format_sock(sk, line, slot, sk->num, 0);
}

} // namespace

extern "C" {

// A zero daddr, rcv_saddr or bound_dev_if matches anything. The search starts at sk itself, so a
// caller going on from a match passes sk->next.
sock* raw_v4_lookup(sock* sk, unsigned short num, u32 raddr, u32 laddr, int dif)
{
    for (; sk; sk = sk->next)
        if (sk->num == num && (!sk->daddr || sk->daddr == raddr) && (!sk->rcv_saddr || sk->rcv_saddr == laddr) &&
            (!sk->bound_dev_if || sk->bound_dev_if == dif))
            return sk;
    return nullptr;
}

// An ICMP sock's filter keeps the types whose bit is set.
static bool icmp_filtered(const sock* sk, const sk_buff* skb)
{
    if (sk->num != IPPROTO_ICMP || skb->transport_hdr >= skb->tail)
        return false;
    unsigned type = skb->transport_hdr[0];
    // A filter of 0x100 has bit 8 set and so keeps echo requests, type 8, away. Types from 32 up
    // have no bit and pass.
    return type < 32 && (sk->icmp_filter & (1u << type));
}

// Returns the last matching sock with a reference held and leaves skb itself for it. If that last
// sock filters the type, null is returned although earlier socks may have had their clones.
sock* raw_v4_input(sk_buff* skb, iphdr* iph, int hash)
{
    int dif = skb->dev->ifindex;
    sock* sk = raw_v4_lookup(raw_hash[hash], iph->protocol, iph->saddr, iph->daddr, dif);
    while (sk) {
        // Looking one match ahead shows whether sk is the last one, which saves a clone.
        sock* next = raw_v4_lookup(sk->next, iph->protocol, iph->saddr, iph->daddr, dif);
        if (!icmp_filtered(sk, skb)) {
            if (!next) {
                sock_hold(sk);
                return sk;
            }
            // When the clone fails, this sock misses the datagram and the others are still served.
            if (sk_buff* c = skb_clone(skb, ALLOC_ATOMIC))
                raw_rcv(sk, c);
        }
        sk = next;
    }
    return nullptr;
}

int raw_rcv(sock* sk, sk_buff* skb)
{
    // the data start is at the IP header: padding behind its length goes
    unsigned tot = net_ntohs(ip_hdr(skb)->tot_len);
    if (tot < skb->len)
        skb_trim(skb, tot);
    // The IP header is part of what a raw reader gets, so the transport header is set to it as
    // well.
    skb->transport_hdr = skb->network_hdr;
    raw_rcv_skb(sk, skb);
    return 0;
}

void raw_err(sock* sk, sk_buff* skb)
{
    // A sock that is neither connected nor asking for errors through recverr hears nothing.
    if (!sk->ip.recverr && sk->state != TCP_ESTABLISHED)
        return;
    auto* icmph = (icmphdr*)skb->transport_hdr;
    int err;
    bool hard;
    u32 info;
    if (!icmp_error_meaning(icmph, sk->ip.pmtudisc, &err, &hard, &info))
        return;
    ip_report_icmp_error(sk, skb, err, hard, 0, info, (u8*)(icmph + 1));
}

// Takes over skb: it is queued, or freed here and counted as a discard.
int raw_rcv_skb(sock* sk, sk_buff* skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        MIB_INC(ip_statistics, IP_MIB_WORDS, IpInDiscards);
        kfree_skb(skb);
        return -1;
    }
    MIB_INC(ip_statistics, IP_MIB_WORDS, IpInDelivers);
    return 0;
}

int raw_get_info(char* buffer, char** start, off_t offset, int length)
{
    return inet_table_info(buffer, start, offset, length, raw_hash, RAW_HTABLE_SIZE, raw_format_sock);
}

// The entries are set by position, so their order must follow the members of proto.
proto raw_prot = {
    raw_close,
    udp_connect,
    udp_disconnect,
    nullptr,
    nullptr,
    raw_init,
    nullptr,
    nullptr,
    raw_setsockopt,
    raw_getsockopt,
    raw_sendmsg,
    raw_recvmsg,
    raw_bind,
    raw_rcv_skb,
    raw_v4_hash,
    raw_v4_unhash,
    nullptr,
    "RAW",
    0,
};

} // extern "C"
