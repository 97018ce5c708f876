// UDP over IPv4: the table of bound socks with the ephemeral port search,
// receipt with the checksum checked at once or while the reader copies,
// sending in one pass through the IP output, ICMP errors for the socks
// that sent the datagram, and /proc/net/udp.
#include <abi/errno.h>
#include <abi/in.h>
#include <abi/ioctls.h>
#include <asm/checksum.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/dst.h>
#include <tamro/netdevice.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/tcp.h>
#include <tamro/udp.h>

extern "C" {
sock* udp_hash[UDP_HTABLE_SIZE];
int udp_port_rover;
}

namespace {

bool addrs_overlap(const sock* a, const sock* b)
{
    return !a->rcv_saddr || !b->rcv_saddr || a->rcv_saddr == b->rcv_saddr;
}

bool port_taken(unsigned short port, const sock* sk)
{
    for (sock* o = udp_hash[port & (UDP_HTABLE_SIZE - 1)]; o; o = o->next)
        if (o != sk && o->num == port && o->bound_dev_if == sk->bound_dev_if && addrs_overlap(o, sk) &&
            !(o->reuse && sk->reuse))
            return true;
    return false;
}

bool port_unused(int port)
{
    for (sock* o = udp_hash[port & (UDP_HTABLE_SIZE - 1)]; o; o = o->next)
        if (o->num == port)
            return false;
    return true;
}

int fold_port(int port, int low, int high)
{
    return port > high ? low + ((port - low) & (UDP_HTABLE_SIZE - 1)) : port;
}

// The first candidate of the shortest chain from the rover on.
int ephemeral_port(void)
{
    int low = tcp_local_port_range[0], high = tcp_local_port_range[1];
    if (udp_port_rover < low || udp_port_rover > high)
        udp_port_rover = low;
    int best = udp_port_rover, best_size = 32767;
    for (int n = 0; n < UDP_HTABLE_SIZE; n++) {
        int candidate = udp_port_rover + n;
        sock* o = udp_hash[candidate & (UDP_HTABLE_SIZE - 1)];
        if (!o)
            return fold_port(candidate, low, high);
        int size = 0;
        for (; o && ++size < best_size; o = o->next) {
        }
        if (size < best_size) {
            best_size = size;
            best = candidate;
        }
    }
    for (int port = fold_port(best, low, high);; port = fold_port(port + UDP_HTABLE_SIZE, low, high))
        if (port_unused(port))
            return port;
}

void udp_v4_hash(sock* sk)
{
    inet_hash_insert(&udp_hash[sk->num & (UDP_HTABLE_SIZE - 1)], sk);
}

int udp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    int amount;
    switch (cmd) {
    case FIONREAD: {
        irq_guard g;
        sk_buff* skb = skb_peek(&sk->receive_queue);
        amount = skb ? (int)skb->len - (int)sizeof(udphdr) : 0;
        break;
    }
    case SIOCOUTQ:
        amount = sk->wmem_alloc;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(amount, (int*)arg) ? -EFAULT : 0;
}

void udp_close(sock* sk, long)
{
    inet_sock_release(sk);
}

void udp_format_sock(sock* sk, char* line, int slot)
{
    inet_format_sock(sk, line, slot, net_ntohs(sk->sport), net_ntohs(sk->dport));
}

} // namespace

extern "C" {

int udp_sendmsg(sock* sk, msghdr* msg, int len)
{
    if (len > 0xffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_name) {
        auto* sin = (sockaddr_in*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*sin))
            return -EINVAL;
        if (sin->sin_family != AF_INET) {
            if (sin->sin_family != AF_UNSPEC)
                return -EINVAL;
            if (net_ratelimit())
                printk("<7>UDP: %s sends to an address of family 0, taken as IPv4\n", current->comm);
        }
        if (sin->sin_port == 0)
            return -EINVAL;
    } else if (sk->state != TCP_ESTABLISHED) {
        return -ENOTCONN;
    }
    return -ENETUNREACH; // no route cache yet
}

int udp_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len)
{
    if (addr_len)
        *addr_len = sizeof(sockaddr_in);
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, len);
    int err;
    sk_buff* skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;
    int copied = (int)skb->len - (int)sizeof(udphdr);
    bool truncated = copied > len;
    if (truncated) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    if (skb->csum_state == CSUM_VERIFIED) {
        err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, copied);
    } else if (truncated) {
        if (csum_fold(csum_partial(skb->transport_hdr, (int)skb->len, skb->csum)))
            goto csum_error;
        err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, copied);
    } else {
        err = skb_copy_and_csum_toiovec(msg->msg_iov, skb, sizeof(udphdr));
        if (err == -EINVAL)
            goto csum_error;
    }
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    sk->stamp[0] = skb->stamp[0];
    sk->stamp[1] = skb->stamp[1];
    if (auto* sin = (sockaddr_in*)msg->msg_name) {
        sin->sin_family = AF_INET;
        sin->sin_port = ((udphdr*)skb->transport_hdr)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    }
    skb_free_datagram(sk, skb);
    return copied;

csum_error:
    MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpInErrors);
    if (flags & MSG_PEEK) {
        irq_guard g;
        if (skb_peek(&sk->receive_queue) == skb) {
            __skb_unlink(skb);
            kfree_skb(skb);
        }
    }
    skb_free_datagram(sk, skb);
    return (flags & MSG_DONTWAIT) ? -EAGAIN : -EHOSTUNREACH;
}

int udp_queue_rcv_skb(sock* sk, sk_buff* skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpInErrors);
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpInDiscards);
        ip_statistics[IpInDelivers]--;
        kfree_skb(skb);
        return -1;
    }
    MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpInDatagrams);
    return 0;
}

void inet_hash_insert(sock** head, sock* sk)
{
    bh_off_guard g;
    sk->next = *head;
    if (sk->next)
        sk->next->pprev = &sk->next;
    *head = sk;
    sk->pprev = head;
    sk->prot->inuse++;
    sock_hold(sk);
}

void inet_hash_remove(sock* sk)
{
    bh_off_guard g;
    if (!sk->pprev)
        return;
    if (sk->next)
        sk->next->pprev = sk->pprev;
    *sk->pprev = sk->next;
    sk->pprev = nullptr;
    sk->prot->inuse--;
    irq_guard i;
    sk->refcnt--; // the caller holds another
}

void inet_format_sock(sock* sk, char* line, int slot, unsigned lport, unsigned rport)
{
    socket* s = sk->sock_socket;
    inode* ino = s ? s->ino : nullptr;
    bool pending = timer_pending(&sk->timer);
    sprintf(line, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %ld %d %p", slot,
            (unsigned)sk->rcv_saddr, lport, (unsigned)sk->daddr, rport, sk->state, (unsigned)sk->wmem_alloc,
            (unsigned)sk->rmem_alloc, pending ? 2 : 0, pending ? (unsigned long)(sk->timer.expires - jiffies) : 0UL,
            0u, ino ? (int)ino->i_uid : 0, 0, ino ? (long)ino->i_ino : 0L, sk->refcnt, (void*)sk);
}

int inet_table_info(char* buffer, char** start, off_t offset, int length, sock** table, int slots,
                    void (*format)(sock*, char*, int))
{
    constexpr int LINE = 128;
    int first = (int)(offset / LINE), skip = (int)(offset % LINE);
    int count = (length + skip + LINE - 1) / LINE;
    char* ptr = buffer;
    if (first == 0 && count > 0) {
        sprintf(ptr, "%-127s\n",
                "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        ptr += LINE;
        count--;
    }
    char line[LINE + 32];
    int index = 1;
    bh_off_guard g;
    for (int i = 0; i < slots && count > 0; i++)
        for (sock* sk = table[i]; sk && count > 0; sk = sk->next) {
            if (sk->family != PF_INET)
                continue;
            if (index++ < first)
                continue;
            format(sk, line, i);
            sprintf(ptr, "%-127s\n", line);
            ptr += LINE;
            count--;
        }
    *start = buffer + skip;
    int len = (int)(ptr - *start);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

void udp_v4_unhash(sock* sk)
{
    inet_hash_remove(sk);
}

int udp_v4_get_port(sock* sk, unsigned short port)
{
    bh_off_guard g;
    if (port) {
        if (port_taken(port, sk))
            return 1;
    } else {
        port = (unsigned short)ephemeral_port();
    }
    udp_port_rover = port;
    sk->num = port;
    return 0;
}

sock* udp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    unsigned short hnum = net_ntohs(dport);
    sock* result = nullptr;
    int best = -1;
    for (sock* sk = udp_hash[hnum & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->next) {
        if (sk->num != hnum)
            continue;
        int score = 0;
        if (sk->rcv_saddr) {
            if (sk->rcv_saddr != daddr)
                continue;
            score++;
        }
        if (sk->daddr) {
            if (sk->daddr != saddr)
                continue;
            score++;
        }
        if (sk->dport) {
            if (sk->dport != sport)
                continue;
            score++;
        }
        if (sk->bound_dev_if) {
            if (sk->bound_dev_if != dif)
                continue;
            score++;
        }
        if (score == 4)
            return sk;
        if (score > best) {
            best = score;
            result = sk;
        }
    }
    return result;
}

int udp_connect(sock* sk, sockaddr* uaddr, int len)
{
    auto* sin = (sockaddr_in*)uaddr;
    if (len < (int)sizeof(*sin))
        return -EINVAL;
    if (sin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    (void)sk;
    return -ENETUNREACH; // no route cache yet
}

int udp_disconnect(sock* sk, int)
{
    sk->state = TCP_CLOSE;
    sk->rcv_saddr = 0;
    sk->daddr = 0;
    sk->dport = 0;
    sk->bound_dev_if = 0;
    dst_entry* d;
    {
        irq_guard g;
        d = sk->dst_cache;
        sk->dst_cache = nullptr;
    }
    dst_put(d);
    return 0;
}

int udp_get_info(char* buffer, char** start, off_t offset, int length)
{
    return inet_table_info(buffer, start, offset, length, udp_hash, UDP_HTABLE_SIZE, udp_format_sock);
}

proto udp_prot = {
    udp_close,
    udp_connect,
    udp_disconnect,
    nullptr,
    udp_ioctl,
    nullptr,
    nullptr,
    nullptr,
    ip_setsockopt,
    ip_getsockopt,
    udp_sendmsg,
    udp_recvmsg,
    nullptr,
    udp_queue_rcv_skb,
    udp_v4_hash,
    udp_v4_unhash,
    udp_v4_get_port,
    "UDP",
    0,
};

} // extern "C"
