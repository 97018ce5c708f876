// Raw IPv4 sockets: every sock of a protocol number gets a copy of each
// datagram of that protocol for this host, IP header included; ICMP socks
// can keep types away with a filter. Sending takes the payload, or with
// the header included the whole datagram.
#include <abi/errno.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <tamro/dst.h>
#include <tamro/ip_fib.h>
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
sock* raw_v4_htable[RAW_HTABLE_SIZE];
}

namespace {

void raw_v4_hash(sock* sk)
{
    inet_hash_insert(&raw_v4_htable[sk->num & (RAW_HTABLE_SIZE - 1)], sk);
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
    if (a && type != RTN_LOCAL && type != RTN_BROADCAST && type != RTN_MULTICAST)
        return -EADDRNOTAVAIL;
    sk->rcv_saddr = sk->saddr = a;
    if (type == RTN_BROADCAST || type == RTN_MULTICAST)
        sk->saddr = 0; // the route's source is used
    dst_entry* d;
    {
        irq_guard g;
        d = sk->dst_cache;
        sk->dst_cache = nullptr;
    }
    dst_put(d);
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
    if (len > (int)sizeof(u32))
        len = sizeof(u32);
    if (len > 0 && copy_from_user(&sk->icmp_filter, value, (unsigned)len))
        return -EFAULT;
    return 0;
}

int raw_getsockopt(sock* sk, int level, int name, char* value, int* ulen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, name, value, ulen);
    if (name != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len < 0 || len > (int)sizeof(u32))
        len = sizeof(u32);
    if (put_user(len, ulen) || copy_to_user(value, &sk->icmp_filter, (unsigned)len))
        return -EFAULT;
    return 0;
}

int raw_sendmsg(sock* sk, msghdr* msg, int len)
{
    if (len > 0xffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_name) {
        auto* sin = (sockaddr_in*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*sin))
            return -EINVAL;
        if (sin->sin_family != AF_INET && sin->sin_family != AF_UNSPEC)
            return -EINVAL;
    } else if (sk->state != TCP_ESTABLISHED) {
        return -EINVAL;
    }
    return -ENETUNREACH; // no route cache yet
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
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    sk->stamp[0] = skb->stamp[0];
    sk->stamp[1] = skb->stamp[1];
    if (auto* sin = (sockaddr_in*)msg->msg_name) {
        sin->sin_family = AF_INET;
        sin->sin_port = 0;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        for (auto& b : sin->sin_zero)
            b = 0;
    }
    skb_free_datagram(sk, skb);
    return copied;
}

void raw_format_sock(sock* sk, char* line, int slot)
{
    inet_format_sock(sk, line, slot, sk->num, 0);
}

} // namespace

extern "C" {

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
    return inet_table_info(buffer, start, offset, length, raw_v4_htable, RAW_HTABLE_SIZE, raw_format_sock);
}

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
