// The IP level of a socket: options of level SOL_IP, the control messages
// of sends and receives, the router-alert registration and the error
// queue that ICMP and local errors feed.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/dst.h>
#include <tamro/igmp.h>
#include <tamro/inetdevice.h>
#include <tamro/ip_fib.h>
#include <tamro/ip.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/route.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/string.h>
#include <tamro/tcp.h>
#include <tamro/udp.h>

namespace {

constexpr int SOCK_RAW_TYPE = SOCK_RAW;

rtable* skb_rt(const sk_buff* skb)
{
    return (rtable*)skb->dst;
}

void ip_cmsg_recv_pktinfo(msghdr* msg, sk_buff* skb)
{
    ip_pktinfo_record info{};
    rtable* rt = skb_rt(skb);
    info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
    if (rt) {
        info.ipi_ifindex = rt->rt_iif;
        info.ipi_spec_dst.s_addr = rt->rt_spec_dst;
    }
    put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void ip_cmsg_recv_ttl(msghdr* msg, sk_buff* skb)
{
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

void ip_cmsg_recv_tos(msghdr* msg, sk_buff* skb)
{
    put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
}

void ip_cmsg_recv_opts(msghdr* msg, sk_buff* skb)
{
    if (!IPCB(skb)->opt.optlen)
        return;
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, skb->network_hdr + sizeof(iphdr));
}

void ip_cmsg_recv_retopts(msghdr* msg, sk_buff* skb)
{
    if (!IPCB(skb)->opt.optlen)
        return;
    ip_options_buf opt;
    if (ip_options_reverse(&opt.opt, skb)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(&opt.opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt.opt.optlen, opt.data);
}

// Queues a report on the error queue when the socket asked for them.
void ip_queue_report(sock* sk, sk_buff* skb)
{
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ip_ra_destroy(ip_ra_chain* ra)
{
    if (ra->destructor)
        ra->destructor(ra->sk);
    sock_put(ra->sk);
    kfree(ra);
}

// A value of an integer option: 4 bytes, or one unsigned byte from a
// shorter buffer, 0 for none.
int read_int_option(const char* optval, int optlen, int* val)
{
    *val = 0;
    // The casts keep the comparison signed, so a negative optlen gives 0 and not a 4-byte read.
    // Lengths 2 and 3 use the first byte only, and a single byte 0xFF is 255, not -1: the defaults
    // chosen by -1 need a full int. Options that must tell a missing value from 0 check optlen
    // themselves.
    if (optlen >= (int)sizeof(int)) {
        if (copy_from_user(val, optval, sizeof(int)))
            return -EFAULT;
    } else if (optlen >= 1) {
        unsigned char ucval;
        if (copy_from_user(&ucval, optval, 1))
            return -EFAULT;
        *val = ucval;
    }
    return 0;
}

void sk_drop_route(sock* sk)
{
    dst_entry* dst = sk->dst_cache;
    sk->dst_cache = nullptr;
    if (dst)
        dst_put(dst);
}

// Runs under the socket lock taken by ip_setsockopt. val is already read for the integer options;
// for IP options, the multicast interface and memberships it is 0, and the user's buffer is read
// here instead. Limits are checked before a socket field changes, so a refused call leaves the
// setting as it was.
int do_ip_setsockopt(sock* sk, int optname, char* optval, int optlen, int val)
{
    switch (optname) {
    case IP_OPTIONS: {
        if (optlen > MAX_IPOPTLEN)
            return -EINVAL;
        ip_options* opt = nullptr;
        int err = ip_options_from_user(&opt, (const unsigned char*)optval, optlen, 1);
        if (err)
            return err;
        // A stream socket's segments carry the options: its MSS shrinks
        // by their length.
        if (sk->type == SOCK_STREAM) {
            tcb* tp = tcp_sk(sk);
            tp->ip_opt_len = opt ? opt->optlen : 0;
            tcp_set_mss_for_pmtu(sk, tp->pmtu_seen);
        }
        // The pointers are swapped with interrupts off, and the old options are freed only after
        // the socket has let go of them. A null opt clears the setting.
        ip_options* old;
        {
            irq_guard g;
            old = sk->ip.opt;
            sk->ip.opt = opt;
        }
        kfree(old);
        return 0;
    }
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVTOS:
    case IP_RECVOPTS:
    case IP_RETOPTS: {
        u32 bit = optname == IP_PKTINFO   ? IP_CMSG_PKTINFO
                  : optname == IP_RECVTTL ? IP_CMSG_TTL
                  : optname == IP_RECVTOS ? IP_CMSG_TOS
                  : optname == IP_RECVOPTS ? IP_CMSG_RECVOPTS
                                            : IP_CMSG_RETOPTS;
        if (val)
            sk->ip.cmsg_flags |= bit;
        else
            sk->ip.cmsg_flags &= ~bit;
        return 0;
    }
    case IP_TOS:
        if ((val & ~0xFE) || (val & 1))
            return -EINVAL;
        // The top three bits are the precedence, and from 0xA0 up it needs CAP_NET_ADMIN: 0xB8
        // gives 0xA0 and is checked, 0x88 gives 0x80 and is not.
        if ((val & 0xE0) >= 0xA0 && !capable(CAP_NET_ADMIN))
            return -EPERM;
        // The type of service is part of the route lookup in ip_queue_xmit, so a route cached
        // under the old value must go.
        if (sk->ip.tos != val) {
            sk->ip.tos = val;
            sk->priority = rt_tos2priority((u8)val);
            sk_drop_route(sk);
        }
        return 0;
    case IP_TTL:
        if (optlen < 1)
            return -EINVAL;
        if (val == -1)
            val = IPDEFTTL;
        if (val < 1 || val > 255)
            return -EINVAL;
        sk->ip.ttl = val;
        return 0;
    case IP_HDRINCL:
        if (sk->type != SOCK_RAW_TYPE)
            return -ENOPROTOOPT;
        sk->ip.hdrincl = val ? 1 : 0;
        return 0;
    case IP_MTU_DISCOVER:
        if (val < 0 || val > 2)
            return -EINVAL;
        sk->ip.pmtudisc = (u8)val;
        return 0;
    case IP_RECVERR:
        sk->ip.recverr = val ? 1 : 0;
        if (!val)
            skb_queue_purge(&sk->error_queue);
        return 0;
    case IP_MULTICAST_TTL:
        if (sk->type == SOCK_STREAM || optlen < 1)
            return -EINVAL;
        // -1 asks for the default of 1. Unlike the unicast TTL, 0 is allowed: ip_mc_output then
        // loops the datagram back and sends it no further.
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            return -EINVAL;
        sk->ip.mc_ttl = (u8)val;
        return 0;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            return -EINVAL;
        sk->ip.mc_loop = val ? 1 : 0;
        return 0;
    case IP_MULTICAST_IF: {
        if (sk->type == SOCK_STREAM)
            return -EINVAL;
        // The record is zeroed first, so a caller that gives only an address leaves the index 0
        // and the device is found by address. With both zero the setting is cleared. An index
        // alone is enough if it names an existing device.
        ip_mcast_request mreq{};
        if (optlen >= (int)sizeof(mreq)) {
            if (copy_from_user(&mreq, optval, sizeof(mreq)))
                return -EFAULT;
        } else if (optlen >= (int)sizeof(in_addr)) {
            if (copy_from_user(&mreq.imr_address, optval, sizeof(in_addr)))
                return -EFAULT;
        }
        if (!mreq.imr_ifindex) {
            if (mreq.imr_address.s_addr == INADDR_ANY) {
                sk->ip.mc_index = 0;
                sk->ip.mc_addr = 0;
                return 0;
            }
            net_device* dev = ip_dev_find(mreq.imr_address.s_addr);
            if (!dev)
                return -EADDRNOTAVAIL;
            mreq.imr_ifindex = dev->ifindex;
            netdev_release(dev);
        } else if (!__dev_get_by_index(mreq.imr_ifindex)) {
            return -EADDRNOTAVAIL;
        }
        if (sk->bound_dev_if && mreq.imr_ifindex != sk->bound_dev_if)
            return -EINVAL;
        sk->ip.mc_index = mreq.imr_ifindex;
        sk->ip.mc_addr = mreq.imr_address.s_addr;
        return 0;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (optlen < 8)
            return -EINVAL;
        ip_mreqn mreq{};
        // Two layouts are taken: 8 bytes with two addresses, or the full record with an interface
        // index, which stays 0 for the short one.
        if (copy_from_user(&mreq, optval, optlen >= (int)sizeof(mreq) ? sizeof(mreq) : 8))
            return -EFAULT;
        return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    default:
        return -ENOPROTOOPT;
    }
}

} // namespace

extern "C" {

int ip_setsockopt(sock* sk, int level, int optname, char* optval, int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int val;
    if (optname != IP_OPTIONS && optname != IP_MULTICAST_IF && optname != IP_ADD_MEMBERSHIP &&
        optname != IP_DROP_MEMBERSHIP) {
        if (int err = read_int_option(optval, optlen, &val))
            return err;
    } else {
        val = 0;
    }
    if (optname == IP_ROUTER_ALERT)
        return ip_ra_control(sk, val ? 1 : 0, nullptr);
    lock_sock(sk);
    int err = do_ip_setsockopt(sk, optname, optval, optlen, val);
    release_sock(sk);
    return err;
}

// Cases that break leave one int in val for the common copy at the end; the others write to the
// user and return themselves. optlen is a user pointer: it holds the room offered on entry and the
// length of the answer on return.
int ip_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    int len;
    if (copy_from_user(&len, optlen, sizeof(int)))
        return -EFAULT;
    int val;
    switch (optname) {
    case IP_OPTIONS: {
        ip_options_buf buf;
        // The options are copied under the lock, because ip_setsockopt frees the old ones when it
        // replaces them. After the release opt is only compared with null, not followed, and
        // ip_options_undo works on the copy.
        lock_sock(sk);
        ip_options* opt = sk->ip.opt;
        if (opt)
            memcpy(&buf, opt, sizeof(ip_options) + opt->optlen);
        release_sock(sk);
        if (!opt || !buf.opt.optlen) {
            int zero = 0;
            return copy_to_user(optlen, &zero, sizeof(int)) ? -EFAULT : 0;
        }
        ip_options_undo(&buf.opt);
        if (len < 0)
            len = 0;
        if (len > buf.opt.optlen)
            len = buf.opt.optlen;
        if (copy_to_user(optval, buf.data, (unsigned long)len) || copy_to_user(optlen, &len, sizeof(int)))
            return -EFAULT;
        return 0;
    }
    case IP_PKTOPTIONS: {
        if (sk->type != SOCK_STREAM)
            return -ENOPROTOOPT;
        msghdr msg{};
        // The control messages are written straight to optval. They are filled from the socket's
        // own settings, not from a packet: mc_index as the interface, rcv_saddr for both addresses
        // and mc_ttl as the TTL.
        msg.msg_control = optval;
        msg.msg_controllen = (unsigned)(len < 0 ? 0 : len);
        if (sk->ip.cmsg_flags & IP_CMSG_PKTINFO) {
            ip_pktinfo_record info{sk->ip.mc_index, {sk->rcv_saddr}, {sk->rcv_saddr}};
            put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
        }
        if (sk->ip.cmsg_flags & IP_CMSG_TTL) {
            int hlim = sk->ip.mc_ttl;
            put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
        }
        // put_cmsg lowers msg_controllen by what it writes, so the difference is the length used:
        // 100 offered and 72 left gives 28.
        len -= (int)msg.msg_controllen;
        return copy_to_user(optlen, &len, sizeof(int)) ? -EFAULT : 0;
    }
    case IP_MTU: {
        dst_entry* dst = sk->dst_cache;
        if (!dst)
            return -ENOTCONN;
        dst_get(dst);
        val = (int)dst->pmtu;
        dst_put(dst);
        break;
    }
    case IP_MULTICAST_IF: {
        ip_mcast_request mreq{};
        mreq.imr_address.s_addr = sk->ip.mc_addr;
        mreq.imr_ifindex = sk->ip.mc_index;
        if (len < 0)
            len = 0;
        if (len > (int)sizeof(mreq))
            len = sizeof(mreq);
        if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, &mreq, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case IP_TOS:
        val = sk->ip.tos;
        break;
    case IP_TTL:
        val = sk->ip.ttl;
        break;
    case IP_HDRINCL:
        val = sk->ip.hdrincl;
        break;
    case IP_MTU_DISCOVER:
        val = sk->ip.pmtudisc;
        break;
    case IP_RECVERR:
        val = sk->ip.recverr;
        break;
    case IP_MULTICAST_TTL:
        val = sk->ip.mc_ttl;
        break;
    case IP_MULTICAST_LOOP:
        val = sk->ip.mc_loop;
        break;
    case IP_PKTINFO:
        val = (sk->ip.cmsg_flags & IP_CMSG_PKTINFO) != 0;
        break;
    case IP_RECVTTL:
        val = (sk->ip.cmsg_flags & IP_CMSG_TTL) != 0;
        break;
    case IP_RECVTOS:
        val = (sk->ip.cmsg_flags & IP_CMSG_TOS) != 0;
        break;
    case IP_RECVOPTS:
        val = (sk->ip.cmsg_flags & IP_CMSG_RECVOPTS) != 0;
        break;
    case IP_RETOPTS:
        val = (sk->ip.cmsg_flags & IP_CMSG_RETOPTS) != 0;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A short buffer gets the value as one byte with length 1: a TTL of 64 read with len 1 gives
    // the byte 64. Values below 0 or from 255 up go on to the int copy, cut to len bytes.
    if (len > 0 && len < (int)sizeof(int) && val >= 0 && val < 255) {
        unsigned char ucval = (unsigned char)val;
        len = 1;
        if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, &ucval, 1))
            return -EFAULT;
        return 0;
    }
    if (len < 0 || len > (int)sizeof(int))
        len = sizeof(int);
    if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

// Fills ipc from the control messages of a send; what no message names keeps the value
// ip_send_setup put there. At level SOL_IP only return options and packet info are accepted, and
// another type fails the send with -EINVAL.
int ip_cmsg_send(msghdr* msg, ip_send_params* ipc)
{
    auto* base = (unsigned char*)msg->msg_control;
    unsigned total = msg->msg_controllen;
    unsigned off = 0;
    while (total - off >= sizeof(cmsghdr)) {
        cmsghdr* cmsg = (cmsghdr*)(base + off);
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off)
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_IP) {
            off += CMSG_ALIGN(cmsg->cmsg_len);
            continue;
        }
        int datalen = (int)(cmsg->cmsg_len - sizeof(cmsghdr));
        switch (cmsg->cmsg_type) {
        case IP_RETOPTS: {
            int err = ip_options_from_user(&ipc->opt, CMSG_DATA(cmsg),
                                           datalen < MAX_IPOPTLEN ? datalen : MAX_IPOPTLEN, 0);
            if (err)
                return err;
            break;
        }
        case IP_PKTINFO: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(ip_pktinfo_record)))
                return -EINVAL;
            ip_pktinfo_record info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
            ipc->oif = info.ipi_ifindex;
            ipc->addr = info.ipi_spec_dst.s_addr;
            break;
        }
        default:
            return -EINVAL;
        }
        unsigned step = CMSG_ALIGN(cmsg->cmsg_len);
        if (step > total - off)
            break;
        off += step;
    }
    return 0;
}

void ip_cmsg_recv(msghdr* msg, sk_buff* skb)
{
    u32 flags = skb->sk ? skb->sk->ip.cmsg_flags : 0;
    if (flags & IP_CMSG_PKTINFO)
        ip_cmsg_recv_pktinfo(msg, skb);
    if (flags & IP_CMSG_TTL)
        ip_cmsg_recv_ttl(msg, skb);
    if (flags & IP_CMSG_TOS)
        ip_cmsg_recv_tos(msg, skb);
    if (flags & IP_CMSG_RECVOPTS)
        ip_cmsg_recv_opts(msg, skb);
    if (flags & IP_CMSG_RETOPTS)
        ip_cmsg_recv_retopts(msg, skb);
}

int ip_ra_control(sock* sk, int on, void (*destructor)(sock*))
{
    if (sk->type != SOCK_RAW_TYPE || sk->num == IPPROTO_RAW)
        return -EINVAL;
    // Allocated before bottom halves go off, because an ALLOC_KERNEL request may sleep. A failure
    // is acted on only after the search, so a socket already on the chain still gets -EADDRINUSE.
    ip_ra_chain* new_ra = on ? (ip_ra_chain*)kmalloc(sizeof(ip_ra_chain), ALLOC_KERNEL) : nullptr;
    ip_ra_chain** rap;
    {
        bh_off_guard g;
        // rap points at the link to the current entry, so an entry can be unlinked without knowing
        // the one before it. When the loop ends without a match it points at the null link at the
        // tail, where the new entry goes.
        for (rap = &ip_router_alert_chain; *rap; rap = &(*rap)->next) {
            ip_ra_chain* ra = *rap;
            if (ra->sk != sk)
                continue;
            if (on) {
                kfree(new_ra);
                return -EADDRINUSE;
            }
            *rap = ra->next;
            ip_ra_destroy(ra);
            return 0;
        }
        if (!new_ra)
            return -ENOBUFS;
        new_ra->sk = sk;
        new_ra->destructor = destructor;
        new_ra->next = nullptr;
        sock_hold(sk);
        *rap = new_ra;
    }
    return 0;
}

void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload)
{
    if (!sk->ip.recverr)
        return;
    // The report names the returned header's destination: it must be there.
    if (skb->transport_hdr + 8 + sizeof(iphdr) > skb->tail)
        return;
    // The report is a clone, so skb stays with the caller, and the error record goes into the
    // clone's own control block.
    sk_buff* n = skb_clone(skb, ALLOC_ATOMIC);
    if (!n)
        return;
    ip_err_cb* cb = SKB_EXT_ERR(n);
    const unsigned char* icmph = skb->transport_hdr;
    cb->ee.ee_errno = (u32)err;
    cb->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    cb->ee.ee_type = icmph[0];
    cb->ee.ee_code = icmph[1];
    cb->ee.ee_pad = 0;
    cb->ee.ee_info = info;
    cb->ee.ee_data = 0;
    // The returned header's destination, behind the ICMP header.
    cb->ee.addr_offset = (u16)((icmph + 8 + 16) - n->network_hdr);
    cb->ee.port = port;
    // The pull leaves only the returned payload as data, which ip_recv_error copies to the user.
    // network_hdr does not move, so addr_offset stays right: with a 20-byte outer header it is 20
    // + 8 + 16 = 44. A payload pointer outside the clone's data drops the report.
    if (payload >= n->data && payload <= n->tail && skb_pull(n, (unsigned)(payload - n->data))) {
        n->transport_hdr = payload;
        ip_queue_report(sk, n);
    } else {
        kfree_skb(n);
    }
}

// Sets the parameters of one send: the socket's address and device first, then what the control
// messages override, then the socket's own options if the messages brought none. own_opt is set
// only to options made for this send, so the caller can tell them from the socket's, which must
// outlive the send.
int ip_send_setup(sock* sk, msghdr* msg, ip_send_params* ipc, ip_options** own_opt)
{
    *ipc = {sk->saddr, sk->bound_dev_if, nullptr};
    *own_opt = nullptr;
    if (msg->msg_controllen) {
        int err = ip_cmsg_send(msg, ipc);
        if (err)
            return err;
        *own_opt = ipc->opt;
    }
    if (!ipc->opt)
        ipc->opt = sk->ip.opt;
    return 0;
}

// Fills only what is still zero, so a device or address already given wins over the one set by
// IP_MULTICAST_IF. Returns whether daddr is multicast; when it is not, nothing is changed.
bool ip_mc_send_defaults(sock* sk, u32 daddr, ip_send_params* ipc, u32* saddr)
{
    if (!inet_multicast(daddr))
        return false;
    if (!ipc->oif)
        ipc->oif = sk->ip.mc_index;
    if (!*saddr)
        *saddr = sk->ip.mc_addr;
    return true;
}

void ip_recv_datagram_done(sock* sk, msghdr* msg, sk_buff* skb, u16 port)
{
    sk->stamp[0] = skb->stamp[0];
    sk->stamp[1] = skb->stamp[1];
    if (auto* sin = (sockaddr_in*)msg->msg_name) {
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    }
    if (sk->ip.cmsg_flags)
        ip_cmsg_recv(msg, skb);
    skb_free_datagram(sk, skb);
}

// With recverr an error is both offered to the error queue and set in sk->err. Without it a soft
// error is ignored and only a hard one reaches the socket.
void ip_report_icmp_error(sock* sk, sk_buff* skb, int err, bool hard, u16 port, u32 info, u8* payload)
{
    if (sk->ip.recverr)
        ip_icmp_error(sk, skb, err, port, info, payload);
    else if (!hard)
        return;
    sk->err = err;
    sk->error_report(sk);
}

// Makes a report like that of an ICMP error for a failure found on this host; the senders in
// ip_output.cpp pass the MTU as info. It does nothing without recverr or memory, so those callers
// return the error code as well.
void ip_report_local_error(sock* sk, int err, u32 daddr, u16 port, u32 info)
{
    if (!sk->ip.recverr)
        return;
    sk_buff* skb = alloc_skb(sizeof(iphdr), ALLOC_ATOMIC);
    if (!skb)
        return;
    auto* iph = (iphdr*)skb_put(skb, sizeof(iphdr));
    memset(iph, 0, sizeof(*iph));
    skb->network_hdr = (unsigned char*)iph;
    iph->daddr = daddr;
    ip_err_cb* cb = SKB_EXT_ERR(skb);
    memset(cb, 0, sizeof(*cb));
    cb->ee.ee_errno = (u32)err;
    cb->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    cb->ee.ee_info = info;
    // daddr sits at byte 16 of the IP header. It is the one field set in this made-up header, and
    // ip_recv_error reads the address from there.
    cb->ee.addr_offset = 16;
    cb->ee.port = port;
    // The header is pulled out of the data, so the report has length 0 and the reader gets an
    // address but no payload; the bytes stay reachable through network_hdr.
    skb_pull(skb, skb->len);
    skb->transport_hdr = skb->tail;
    ip_queue_report(sk, skb);
}

int ip_recv_error(sock* sk, msghdr* msg, int len)
{
    sk_buff* skb = skb_dequeue(&sk->error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    ip_err_cb* cb = SKB_EXT_ERR(skb);
    if (msg->msg_name) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr.s_addr, skb->network_hdr + cb->ee.addr_offset, 4);
        sin.sin_port = cb->ee.port;
        // the socket layer's own buffer: it copies the name out itself
        memcpy(msg->msg_name, &sin, sizeof(sin));
        msg->msg_namelen = sizeof(sin);
    }
    // Starts zeroed and is filled field by field: ee_pad and, for a local error, the offender go
    // out as zeros, while the kernel's own addr_offset and port stay behind.
    struct {
        sock_extended_err ee;
        sockaddr_in offender;
    } errhdr{};
    errhdr.ee.ee_errno = cb->ee.ee_errno;
    errhdr.ee.ee_origin = cb->ee.ee_origin;
    errhdr.ee.ee_type = cb->ee.ee_type;
    errhdr.ee.ee_code = cb->ee.ee_code;
    errhdr.ee.ee_info = cb->ee.ee_info;
    errhdr.ee.ee_data = cb->ee.ee_data;
    // A local report has no real packet behind it: its header holds nothing but daddr, so there is
    // no offender to name and no control data to pass on.
    if (cb->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (sk->ip.cmsg_flags)
            ip_cmsg_recv(msg, skb);
    }
    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;

    sk_buff* next = skb_peek(&sk->error_queue);
    sk->err = next ? (int)SKB_EXT_ERR(next)->ee.ee_errno : 0;
    if (next)
        sk->error_report(sk);
    kfree_skb(skb);
    return copied;
}

} // extern "C"
