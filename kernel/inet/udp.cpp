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
#include <tamro/icmp.h>
#include <tamro/route.h>
#include <tamro/slab.h>

extern "C" {
// Socks are chained by the low bits of their port in host order, so lookup, port search and
// multicast delivery each walk a single chain. udp_v4_get_port picks the number, udp_v4_hash links
// the sock, and from then on udp_rcv and udp_err can find it. The table holds a reference on each
// linked sock. Bottom halves are kept off while a chain is changed, as receipt walks it from
// there.
sock* udp_hash[UDP_HTABLE_SIZE];
// The port handed out last, where the next ephemeral search starts.
int udp_port_rover;
}

namespace {

// A sock without a local address listens on all of them, so it overlaps with every other.
bool addrs_overlap(const sock* a, const sock* b)
{
    return !a->rcv_saddr || !b->rcv_saddr || a->rcv_saddr == b->rcv_saddr;
}

// A clash needs the same port, the same device binding and overlapping addresses. reuse lifts it
// only if both socks have set it.
bool port_taken(unsigned short port, const sock* sk)
{
    for (sock* o = udp_hash[port & (UDP_HTABLE_SIZE - 1)]; o; o = o->next)
        if (o != sk && o->num == port && o->bound_dev_if == sk->bound_dev_if && addrs_overlap(o, sk) &&
            !(o->reuse && sk->reuse))
            return true;
    return false;
}

// Stricter than port_taken: a sock with this number rules it out whatever its address or device,
// so an ephemeral port is not shared when it is picked.
bool port_unused(int port)
{
    for (sock* o = udp_hash[port & (UDP_HTABLE_SIZE - 1)]; o; o = o->next)
        if (o->num == port)
            return false;
    return true;
}

// Brings a port above the range back to its low end on the same hash chain, since it takes off
// whole multiples of the table size. With 128 slots and a range of 1024 to 4999, 5000 becomes
// 1032; both are 8 modulo 128.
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
        // No sock on this chain means that no port on it is in use, so the candidate needs no
        // further test.
        if (!o)
            return fold_port(candidate, low, high);
        int size = 0;
        // Counting stops as soon as the chain is no shorter than the best so far, so long chains
        // are not walked to their end.
        for (; o && ++size < best_size; o = o->next) {
        }
        if (size < best_size) {
            best_size = size;
            best = candidate;
        }
    }
    // Steps by the table size to stay on the short chain, testing each port on it until one is
    // free.
    for (int port = fold_port(best, low, high);; port = fold_port(port + UDP_HTABLE_SIZE, low, high))
        if (port_unused(port))
            return port;
}

void udp_v4_hash(sock* sk)
{
    inet_hash_insert(&udp_hash[sk->num & (UDP_HTABLE_SIZE - 1)], sk);
}

// FIONREAD tells the size of the next datagram, not of all that are waiting. An empty queue and an
// empty datagram both give 0.
int udp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    int amount;
    switch (cmd) {
    case FIONREAD: {
        // Keeps the datagram from being taken off the queue and freed while its length is read.
        // The guard ends with this block, before put_user touches user memory, which may fault.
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

// What the fragment callbacks need, passed through ip_build_xmit as an opaque pointer. It lives on
// the stack of udp_sendmsg, so it is good only for the length of that call.
struct udp_send_record {
    udphdr uh;
    u32 saddr;
    u32 daddr;
    const iovec* iov;
    // The sum of the pieces copied so far. It must start at 0 and is complete only when the piece
    // at offset 0 has been added.
    u32 wcheck;
};

// Fragments are built last to first: the piece at offset 0 comes last and
// carries the header with the sum of everything.
int udp_getfrag(const void* p, char* to, unsigned int offset, unsigned int count)
{
    auto* rec = (udp_send_record*)const_cast<void*>(p);
    if (offset) {
        // Offsets count from the start of the UDP header, the iovec from the start of the data:
        // offset 1480 is byte 1472 of the user's data.
        return csum_partial_copy_fromiovec_at((unsigned char*)to, rec->iov, (int)(offset - sizeof(udphdr)),
                                              (int)count, &rec->wcheck)
                   ? -EFAULT
                   : 0;
    }
    if (csum_partial_copy_fromiovec_at((unsigned char*)to + sizeof(udphdr), rec->iov, 0,
                                       (int)(count - sizeof(udphdr)), &rec->wcheck))
        return -EFAULT;
    // The header is summed with its check field still 0, as udp_sendmsg set it; another value
    // there would spoil the result.
    rec->wcheck = csum_partial(&rec->uh, sizeof(udphdr), rec->wcheck);
    rec->uh.check = udp_v4_check(rec->saddr, rec->daddr, net_ntohs(rec->uh.len), rec->wcheck);
    // On the wire 0 means that no checksum was made. 0xffff is the same value in ones' complement,
    // so the receiver's test still holds.
    if (rec->uh.check == 0)
        rec->uh.check = 0xffff;
    memcpy(to, &rec->uh, sizeof(udphdr));
    return 0;
}

// The same copy without summing. The check field stays 0, which tells the receiver not to verify.
int udp_getfrag_nosum(const void* p, char* to, unsigned int offset, unsigned int count)
{
    auto* rec = (const udp_send_record*)p;
    if (offset)
        return memcpy_fromiovec_at((unsigned char*)to, rec->iov, (int)(offset - sizeof(udphdr)), (int)count)
                   ? -EFAULT
                   : 0;
    if (memcpy_fromiovec_at((unsigned char*)to + sizeof(udphdr), rec->iov, 0, (int)(count - sizeof(udphdr))))
        return -EFAULT;
    memcpy(to, &rec->uh, sizeof(udphdr));
    return 0;
}

// A verified sum, the device's sum checked, or the pseudo-header summed
// for the reader to finish while it copies.
int udp_checksum_init(sk_buff* skb, const udphdr* uh, unsigned short ulen, u32 saddr, u32 daddr)
{
    if (uh->check == 0) {
        skb->csum_state = CSUM_VERIFIED;
    } else if (skb->csum_state == CSUM_HW) {
        // An intact datagram, its check field included, folds to 0 together with the
        // pseudo-header.
        if (udp_v4_check(saddr, daddr, ulen, skb->csum))
            return -1;
        skb->csum_state = CSUM_VERIFIED;
    } else if (skb->csum_state != CSUM_VERIFIED) {
        // The state stays unverified on purpose: udp_recvmsg, or udp_rcv before it answers with an
        // ICMP error, must still add the datagram itself to this sum.
        skb->csum = csum_tcpudp_nofold(saddr, daddr, ulen, IPPROTO_UDP, skb->csum);
    }
    return 0;
}

// A field the sock has not set matches anything. Only the port must be equal, so several socks can
// match the same datagram.
bool mcast_match(const sock* sk, u16 num, u32 raddr, u16 rport, u32 laddr, int dif)
{
    return sk->num == num && (!sk->daddr || sk->daddr == raddr) && (!sk->dport || sk->dport == rport) &&
           (!sk->rcv_saddr || sk->rcv_saddr == laddr) && (!sk->bound_dev_if || sk->bound_dev_if == dif);
}

// The search begins with sk itself, so to go on after a match the caller passes sk->next. A null
// start gives null.
sock* mcast_next(sock* sk, u16 num, u32 raddr, u16 rport, u32 laddr, int dif)
{
    for (; sk; sk = sk->next)
        if (mcast_match(sk, num, raddr, rport, laddr, dif))
            return sk;
    return nullptr;
}

// Every matching sock gets the datagram, clones to all but the last;
// group membership is the device filter's business.
int udp_v4_mcast_deliver(sk_buff* skb, const udphdr* uh, u32 saddr, u32 daddr)
{
    u16 num = net_ntohs(uh->dest);
    int dif = skb->dev->ifindex;
    sock* sk = mcast_next(udp_hash[num & (UDP_HTABLE_SIZE - 1)], num, saddr, uh->source, daddr, dif);
    if (!sk) {
        kfree_skb(skb);
        return 0;
    }
    while (sk) {
        // The following match is looked up before this one is served, to know whether the datagram
        // itself can be given away or is needed for another clone. After the last hand-over, skb
        // belongs to the queue and must not be touched.
        sock* next = mcast_next(sk->next, num, saddr, uh->source, daddr, dif);
        if (!next) {
            udp_queue_rcv_skb(sk, skb);
            break;
        }
        // If no clone can be had, this sock misses the datagram and the others still get theirs.
        if (sk_buff* c = skb_clone(skb, ALLOC_ATOMIC))
            udp_queue_rcv_skb(sk, c);
        sk = next;
    }
    return 0;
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

// Works out the destination, finds a route, then has ip_build_xmit pull the data in through one of
// the fragment callbacks. Returns len or a negative error.
int udp_sendmsg(sock* sk, msghdr* msg, int len)
{
    if (len > 0xffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    u32 daddr;
    u16 dport;
    // True while the sock's cached route may serve this send. An explicit destination, control
    // data, a source route, on-link routing or multicast defaults each call for a lookup of their
    // own.
    bool connected = false;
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
        daddr = sin->sin_addr.s_addr;
        dport = sin->sin_port;
        if (dport == 0)
            return -EINVAL;
    } else {
        // Without an address the sock needs a peer, which udp_connect records along with this
        // state.
        if (sk->state != TCP_ESTABLISHED)
            return -ENOTCONN;
        daddr = sk->daddr;
        dport = sk->dport;
        connected = true;
    }

    ip_send_params ipc;
    // Options that were set up for this call alone; they are freed at the end, so every exit after
    // the setup goes through out.
    ip_options* own_opt;
    int err = ip_send_setup(sk, msg, &ipc, &own_opt);
    if (err)
        return err;
    if (msg->msg_controllen)
        connected = false;

    // ipc.addr brings the source address from the setup and then carries the destination to
    // ip_build_xmit, so it has to be read before it is overwritten.
    u32 saddr = ipc.addr;
    u32 route_to = daddr;
    ipc.addr = daddr;
    rtable* rt = nullptr;
    if (ipc.opt && ipc.opt->srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out;
        }
        // With a source route the packet first goes to faddr, while daddr stays the final
        // destination and is what the checksum covers.
        route_to = ipc.opt->faddr;
        connected = false;
    }
    {
        // These locals sit in a block of their own because the goto above may not jump past an
        // initialised variable in the same scope.
        u32 tos = (u32)sk->ip.tos & IPTOS_RT_MASK;
        if (sk->localroute || (msg->msg_flags & MSG_DONTROUTE) || (ipc.opt && ipc.opt->is_strictroute)) {
            tos |= RTO_ONLINK;
            connected = false;
        }
        if (ip_mc_send_defaults(sk, daddr, &ipc, &saddr))
            connected = false;
        if (connected)
            rt = (rtable*)inet_cached_route(sk);
        if (!rt) {
            err = ip_route_output(&rt, route_to, saddr, tos, ipc.oif);
            if (err)
                goto out;
            // Set in advance for the broadcast test; the code below replaces it before it is
            // returned.
            err = -EACCES;
            if ((rt->rt_flags & ROUTE_BROADCAST) && !sk->broadcast)
                goto out;
            if (connected)
                inet_set_route(sk, &rt->dst);
        }
    }
    // The sender vouches that the peer is answering, so the neighbour entry counts as freshly
    // confirmed.
    if ((msg->msg_flags & MSG_CONFIRM) && rt->dst.neighbour)
        rt->dst.neighbour->confirmed = jiffies;
    // Finds the route and confirms the neighbour if asked, but sends no datagram.
    if ((msg->msg_flags & MSG_PROBE) && len == 0) {
        err = 0;
        goto out;
    }
    {
        udp_send_record rec;
        rec.uh.source = sk->sport;
        rec.uh.dest = dport;
        rec.uh.len = net_htons((u16)(len + sizeof(udphdr)));
        rec.uh.check = 0;
        // The source comes from the route, not from saddr, which may be 0: the checksum must cover
        // the address that is really used.
        rec.saddr = rt->rt_src;
        // For destination 0 the route supplies the real one, needed both for the packet and for
        // the checksum.
        if (!ipc.addr)
            ipc.addr = daddr = rt->rt_dst;
        rec.daddr = daddr;
        rec.iov = msg->msg_iov;
        rec.wcheck = 0;
        err = ip_build_xmit(sk, sk->no_check == 1 ? udp_getfrag_nosum : udp_getfrag, &rec,
                            (unsigned)len + sizeof(udphdr), &ipc, rt, (int)msg->msg_flags);
    }
out:
    ip_rt_put(rt);
    if (own_opt)
        kfree(own_opt);
    if (err)
        return err;
    MIB_INC(udp_statistics, UDP_MIB_WORDS, UdpOutDatagrams);
    return len;
}

// Hands over one datagram a call. A datagram longer than the buffer is cut, and MSG_TRUNC tells
// the caller; the return value is the number of bytes copied.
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
        // A cut copy does not touch every byte and so cannot finish the sum. The whole datagram is
        // checked first, starting from the pseudo-header sum left in skb->csum.
        if (csum_fold(csum_partial(skb->transport_hdr, (int)skb->len, skb->csum)))
            goto csum_error;
        err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, copied);
    } else {
        // Copies and sums in one pass. -EINVAL stands for a wrong sum; other errors are returned
        // to the caller below.
        err = skb_copy_and_csum_toiovec(msg->msg_iov, skb, sizeof(udphdr));
        if (err == -EINVAL)
            goto csum_error;
    }
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    ip_recv_datagram_done(sk, msg, skb, ((udphdr*)skb->transport_hdr)->source);
    return copied;

csum_error:
    MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpInErrors);
    // A peeked datagram is still queued, and unless it is removed each later read would meet it
    // again. The queue may have moved on meanwhile, so it is unlinked only if it is still first.
    // This kfree_skb drops the queue's reference; skb_free_datagram below drops the reader's.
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

// Takes over skb in either case: it is queued or, if the sock does not accept it, counted and
// freed. Callers must not free it again.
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

// Puts the sock at the head of its chain. pprev points at whatever points to the sock, either the
// table slot or the next field of its neighbour, so removal needs no search. The table's reference
// is taken here.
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
    // A null pprev marks a sock that is not linked, so removing it twice does no harm and does not
    // drop a second reference.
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

// Writes one line of the table without a newline. A sock with no socket or inode shows 0 for user
// and inode, and the time left is shown only for a pending timer.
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
    // Every record is 128 bytes, so an offset leads straight to one. Offset 300 with length 200
    // gives record 2, 44 bytes to skip and, rounded up, 2 records to write.
    int first = (int)(offset / LINE), skip = (int)(offset % LINE);
    int count = (length + skip + LINE - 1) / LINE;
    char* ptr = buffer;
    // Record 0 is the heading; the socks are numbered from 1, as index below shows.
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
            // Only IPv4 socks are counted, so with first at 2 the first of them is passed over and
            // the second is printed.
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
    // Past the end of the table nothing is written, and start may lie beyond ptr; the negative
    // length is then reported as 0.
    return len < 0 ? 0 : len;
}

void udp_v4_unhash(sock* sk)
{
    inet_hash_remove(sk);
}

// Returns 1 if the wanted port is taken, otherwise 0 with sk->num set. Port 0 asks for an
// ephemeral one.
int udp_v4_get_port(sock* sk, unsigned short port)
{
    bh_off_guard g;
    if (port) {
        if (port_taken(port, sk))
            return 1;
    } else {
        port = (unsigned short)ephemeral_port();
    }
    // Also follows a port the user named. If that lies outside the ephemeral range, the next
    // search resets the rover.
    udp_port_rover = port;
    sk->num = port;
    return 0;
}

// Finds the sock that fits most closely. Each of four fields that is set must match and adds a
// point, while an unset one is neutral: of two socks on a port, the one bound to the packet's
// address scores 1 and beats the wildcard with 0. No reference is taken, so the caller must take
// one before using the result.
sock* udp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    unsigned short hnum = net_ntohs(dport);
    sock* result = nullptr;
    // Below the lowest score, so that a sock with nothing set can still be found.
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
        // All four fields match and no score can be higher, so the rest of the chain need not be
        // read.
        if (score == 4)
            return sk;
        // On a tie the first sock found stays, which is the one linked last, since insertion is at
        // the head.
        if (score > best) {
            best = score;
            result = sk;
        }
    }
    return result;
}

// Sends nothing: it fixes the peer and keeps a route to it. After a failure the peer fields are as
// before, but the old cached route is gone.
int udp_connect(sock* sk, sockaddr* uaddr, int len)
{
    auto* sin = (sockaddr_in*)uaddr;
    if (len < (int)sizeof(*sin))
        return -EINVAL;
    if (sin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    inet_set_route(sk, nullptr);
    rtable* rt;
    u32 tos = (u32)sk->ip.tos | sk->localroute;
    int err = ip_route_output(&rt, sin->sin_addr.s_addr, sk->saddr, tos, sk->bound_dev_if);
    if (err)
        return err;
    // With either address open, the first lookup only fills them in. The second asks again with
    // both known, so the route kept is the one for the real pair.
    if (!sin->sin_addr.s_addr || !sk->saddr) {
        u32 dst = rt->rt_dst, src = rt->rt_src;
        ip_rt_put(rt);
        err = ip_route_output(&rt, dst, src, tos, sk->bound_dev_if);
        if (err)
            return err;
    }
    if ((rt->rt_flags & ROUTE_BROADCAST) && !sk->broadcast) {
        ip_rt_put(rt);
        return -EACCES;
    }
    // Only addresses still open are filled in; one chosen by bind stays.
    if (!sk->saddr)
        sk->saddr = rt->rt_src;
    if (!sk->rcv_saddr)
        sk->rcv_saddr = rt->rt_src;
    sk->daddr = rt->rt_dst;
    sk->dport = sin->sin_port;
    sk->state = TCP_ESTABLISHED;
    inet_set_route(sk, &rt->dst); // takes the lookup's reference
    return 0;
}

// Gives the value for the check field if that was summed as 0, and returns 0 for a received
// datagram whose sum is right.
u16 udp_v4_check(u32 saddr, u32 daddr, unsigned short len, u32 base)
{
    return csum_tcpudp_magic(saddr, daddr, len, IPPROTO_UDP, base);
}

// Consumes skb on every path and returns 0, whether the datagram was queued, refused or dropped.
int udp_rcv(sk_buff* skb, unsigned short len)
{
    skb_pull(skb, (unsigned)(skb->transport_hdr - skb->data));
    auto* uh = (udphdr*)skb->data;
    iphdr* iph = ip_hdr(skb);
    u32 saddr = iph->saddr, daddr = iph->daddr;
    MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpInDelivers);
    // The length field is read only if a whole header is there. Otherwise 0 falls under the
    // minimum and the test below drops the datagram.
    unsigned short ulen = skb->len >= sizeof(udphdr) ? net_ntohs(uh->len) : 0;
    if (ulen > len || ulen > skb->len || ulen < sizeof(udphdr)) {
        printk("<7>UDP: short packet: %d/%d\n", ulen, len);
        MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpInErrors);
        kfree_skb(skb);
        return 0;
    }
    // Cuts padding behind the datagram; the checksum and the size given to the reader cover ulen
    // bytes only.
    if (skb->len > ulen)
        skb_trim(skb, ulen);
    if (udp_checksum_init(skb, uh, ulen, saddr, daddr) < 0)
        goto csum_error;
    if (((rtable*)skb->dst)->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST))
        return udp_v4_mcast_deliver(skb, uh, saddr, daddr);
    if (sock* sk = udp_v4_lookup(saddr, uh->source, daddr, uh->dest, skb->dev->ifindex)) {
        // The lookup gives no reference; this one keeps the sock alive until the datagram is
        // queued.
        sock_hold(sk);
        udp_queue_rcv_skb(sk, skb);
        sock_put(sk);
        return 0;
    }
    // With no reader to finish the sum, it is done here. An ICMP error for a damaged datagram
    // could go to the wrong host or name the wrong port.
    if (skb->csum_state != CSUM_VERIFIED && csum_fold(csum_partial(uh, (int)skb->len, skb->csum)))
        goto csum_error;
    MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpNoPorts);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;

csum_error: {
    const u8* s = (const u8*)&saddr;
    const u8* d = (const u8*)&daddr;
    printk("<7>UDP: bad checksum. From %d.%d.%d.%d:%d to %d.%d.%d.%d:%d ulen %d\n", s[0], s[1], s[2], s[3],
           net_ntohs(uh->source), d[0], d[1], d[2], d[3], net_ntohs(uh->dest), ulen);
}
    MIB_BH_INC(udp_statistics, UDP_MIB_WORDS, UdpInErrors);
    kfree_skb(skb);
    return 0;
}

// dp points to the IP header quoted in the ICMP message, that of a datagram sent from here, so
// source and destination are swapped for the lookup.
void udp_err(sk_buff* skb, unsigned char* dp, int len)
{
    auto* iph = (iphdr*)dp;
    auto* icmph = (icmphdr*)skb->transport_hdr;
    int hlen = iph->ihl * 4;
    // The quote must reach through the UDP header, as both ports are read from it: with a plain
    // 20-byte IP header, at least 28 bytes.
    if (iph->ihl < 5 || len < hlen + (int)sizeof(udphdr)) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    auto* uh = (udphdr*)(dp + hlen);
    // the datagram was ours: its destination is the remote end
    sock* sk = udp_v4_lookup(iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex);
    if (!sk) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    sock_hold(sk);
    int err;
    bool hard;
    u32 info;
    // without path-MTU discovery a fragmentation-needed error says nothing
    if (!icmp_error_meaning(icmph, sk->ip.pmtudisc, &err, &hard, &info) || (err == EMSGSIZE && !sk->ip.pmtudisc))
        goto out;
    // without IP_RECVERR only a connected socket hears of a hard error
    ip_report_icmp_error(sk, skb, err, hard && sk->state == TCP_ESTABLISHED, uh->dest, info, (u8*)(uh + 1));
out:
    sock_put(sk);
}

// The sock keeps its port and its place in the table. With addresses, peer port and device
// cleared, it matches any datagram to that port, and sending without an address gives -ENOTCONN
// again.
int udp_disconnect(sock* sk, int)
{
    sk->state = TCP_CLOSE;
    sk->rcv_saddr = 0;
    sk->daddr = 0;
    sk->dport = 0;
    sk->bound_dev_if = 0;
    inet_set_route(sk, nullptr);
    return 0;
}

int udp_get_info(char* buffer, char** start, off_t offset, int length)
{
    return inet_table_info(buffer, start, offset, length, udp_hash, UDP_HTABLE_SIZE, udp_format_sock);
}

// The entries are matched by position, so their order must follow the fields of proto. A null
// marks an operation that UDP does not supply.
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
