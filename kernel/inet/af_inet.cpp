// The IPv4 socket family: socket creation by type and protocol, binding
// and automatic ports, connection waiting, accept grafting, names,
// shutdown and the family's ioctls. What differs between TCP, UDP and raw
// sockets is behind each sock's proto table.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/if_arp.h>
#include <abi/in.h>
#include <abi/route.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/dst.h>
#include <tamro/icmp.h>
#include <tamro/igmp.h>
#include <tamro/inetdevice.h>
#include <tamro/init.h>
#include <tamro/ip_fib.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/proc_fs.h>
#include <tamro/protocol.h>
#include <tamro/raw.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/tcp.h>
#include <tamro/udp.h>
#include <tamro/arp.h>
#include <tamro/route.h>

extern "C" {
// Connects the generic socket calls to the IPv4 protocols. inet_create pairs a socket with a sock,
// picks a proto and one of two operation tables, and later calls arrive through that table with
// the sock in s->sk. Most of them check or change the two states, s->state for the socket and
// sk->state for the protocol, and then hand over to sk->prot. A sock has no local port while
// sk->num is 0, so sending, receiving and connecting obtain one first. Closing clears s->sk and
// goes through prot->close, while inet_sock_release and inet_sock_destruct take the sock itself
// apart.
extern proto tcp_prot;
}

namespace {

// TCP states the family's calls look at.
constexpr int SYN_RECV = 3;
constexpr int CLOSE_WAIT = 8;

// Only logs a failed condition and returns, so code after an INET_ASSERT runs even when the
// condition was false.
void inet_assert(bool ok, const char* expr, int line, const char* fn)
{
    if (!ok)
        printk("KERNEL: assertion (%s) failed at af_inet(%d):%s\n", expr, line, fn);
}
#define INET_ASSERT(e) inet_assert((e), #e, __LINE__, __func__)

// The guard of a sock's user lock: state changes run with it held.
struct sock_lock_guard {
    // Copying is deleted because a second guard for the same sock would release the lock twice.
    // Early returns rely on the destructor, so no path below needs its own release.
    sock* sk;
    explicit sock_lock_guard(sock* s) : sk(s) { lock_sock(sk); }
    ~sock_lock_guard() { release_sock(sk); }
    sock_lock_guard(const sock_lock_guard&) = delete;
    sock_lock_guard& operator=(const sock_lock_guard&) = delete;
};

// Swaps in an empty route through inet_set_route, which also drops the reference the sock held on
// the old one.
void release_route(sock* sk)
{
    inet_set_route(sk, nullptr);
}

// Gives an unbound sock a port chosen by the protocol, since port 0 asks get_port to pick. On
// success sk->num holds the port in host order, sport gets the network-order copy, and the sock is
// hashed so lookups can find it.
int inet_autobind(sock* sk)
{
    sock_lock_guard lock(sk);
    // Callers test num without the lock, so it is tested again here; another thread may have bound
    // the sock in between, and then there is nothing left to do.
    if (sk->num == 0) {
        if (sk->prot->get_port(sk, 0) != 0)
            return -EAGAIN;
        sk->sport = net_htons(sk->num);
        sk->prot->hash(sk);
    }
    return 0;
}

// Sleeps while the connection is being made; the time left.
long inet_wait_for_connect(sock* sk, long timeo)
{
    // Entered and left with the sock lock held. The entry is queued and the task marked
    // interruptible before the state is tested, so a wakeup arriving between the test and
    // schedule_timeout makes the task runnable again and is not lost.
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(sk->sleep, &wait);
    current->state = TASK_INTERRUPTIBLE;
    while (sk->state == TCP_SYN_SENT || sk->state == SYN_RECV) {
        // The lock must be dropped for the sleep, otherwise the connection could not advance while
        // this task holds it. It is retaken before sk->state is read again.
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        // A signal or an expired timeout ends the wait even though the handshake is unfinished, so
        // the caller has to look at sk->state again to learn why it returned.
        if (signal_pending(current) || !timeo)
            break;
        current->state = TASK_INTERRUPTIBLE;
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return timeo;
}

// Close waits only if lingering was requested, and then for lingertime; an exiting process gets a
// timeout of 0 so that it is not held up. s->sk is cleared before close runs, and a second release
// finds it null and returns 0.
int inet_release(socket* s)
{
    sock* sk = s->sk;
    if (!sk)
        return 0;
    ip_mc_drop_socket(sk);
    long timeout = 0;
    if (sk->linger && !(current->flags & PF_EXITING))
        timeout = (long)sk->lingertime;
    s->sk = nullptr;
    sk->prot->close(sk, timeout);
    return 0;
}

// A protocol with its own bind handles the whole call. Otherwise the address is classified first,
// ports 1 to 1023 require CAP_NET_BIND_SERVICE, and the sock must be closed and still without a
// port, so binding twice gives -EINVAL.
int inet_bind(socket* s, sockaddr* uaddr, int len)
{
    sock* sk = s->sk;
    if (sk->prot->bind)
        return sk->prot->bind(sk, uaddr, len);
    if (len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    auto* addr = (sockaddr_in*)uaddr;
    int type = inet_addr_type(addr->sin_addr.s_addr);
    unsigned short port = net_ntohs(addr->sin_port);
    if (port && port < 1024 && !capable(CAP_NET_BIND_SERVICE))
        return -EACCES;
    sock_lock_guard lock(sk);
    if (sk->state != TCP_CLOSE || sk->num != 0)
        return -EINVAL;
    // Both addresses are in place before get_port is asked and are cleared again if it refuses, so
    // a failed bind leaves the sock unbound and the call can be repeated with another port.
    sk->rcv_saddr = sk->saddr = addr->sin_addr.s_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        sk->saddr = 0; // chosen per packet
    if (sk->prot->get_port(sk, port) != 0) {
        sk->rcv_saddr = sk->saddr = 0;
        return -EADDRINUSE;
    }
    sk->sport = net_htons(sk->num);
    sk->daddr = 0;
    sk->dport = 0;
    sk->prot->hash(sk);
    // A route cached earlier may have been chosen for a different source address, so it is dropped
    // once the binding has changed.
    release_route(sk);
    return 0;
}

// AF_UNSPEC dissolves an existing association instead of making one. For other families the sock
// needs a local port before the protocol records the peer.
int inet_dgram_connect(socket* s, sockaddr* uaddr, int len, int flags)
{
    sock* sk = s->sk;
    if (len >= 2 && uaddr->sa_family == AF_UNSPEC)
        return sk->prot->disconnect(sk, flags);
    if (sk->num == 0 && inet_autobind(sk) != 0)
        return -EAGAIN;
    return sk->prot->connect(sk, uaddr, len);
}

// Runs under the sock lock and moves s->state from unconnected through connecting to connected. A
// first non-blocking call returns -EINPROGRESS, a repeated one during the handshake -EALREADY, and
// a call after the handshake has finished falls through to the end and returns 0.
int inet_stream_connect(socket* s, sockaddr* uaddr, int len, int flags)
{
    sock* sk = s->sk;
    sock_lock_guard lock(sk);
    if (len >= 2 && uaddr->sa_family == AF_UNSPEC) {
        int err = sk->prot->disconnect(sk, flags);
        s->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        return err;
    }
    int err;
    switch (s->state) {
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        if (sk->state != TCP_CLOSE)
            return -EISCONN;
        // The lock is already held here, so the port is taken directly instead of through
        // inet_autobind, which would lock the sock again.
        if (sk->num == 0) {
            if (sk->prot->get_port(sk, 0) != 0)
                return -EAGAIN;
            sk->sport = net_htons(sk->num);
        }
        err = sk->prot->connect(sk, uaddr, len);
        if (err < 0)
            return err;
        s->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    default:
        return -EINVAL;
    }
    long timeo = (flags & O_NONBLOCK) ? 0 : sk->sndtimeo;
    // With a zero timeout the call returns at once with the code chosen above. A blocking call
    // sleeps and tests again: still in the handshake means a signal, which gives -ERESTARTSYS, or
    // a timeout, which gives that same code and leaves the attempt running.
    if (sk->state == TCP_SYN_SENT || sk->state == SYN_RECV) {
        if (!timeo)
            return err;
        timeo = inet_wait_for_connect(sk, timeo);
        if (sk->state == TCP_SYN_SENT || sk->state == SYN_RECV) {
            if (signal_pending(current))
                return -ERESTARTSYS;
            return err;
        }
        if (signal_pending(current) && sk->state != TCP_CLOSE && sk->state != TCP_ESTABLISHED)
            return -ERESTARTSYS;
    }
    // The attempt ended in failure. The pending socket error is reported, or -ECONNABORTED if
    // there is none, and disconnect resets the sock so that the socket can be used for another
    // connect.
    if (sk->state == TCP_CLOSE) {
        err = sock_error(sk);
        if (!err)
            err = -ECONNABORTED;
        s->state = SS_UNCONNECTED;
        if (sk->prot->disconnect(sk, O_NONBLOCK))
            s->state = SS_DISCONNECTING;
        return err;
    }
    s->state = SS_CONNECTED;
    return 0;
}

// The protocol supplies a finished child sock or sets err. The child is then tied to newsock under
// its own lock.
int inet_accept(socket* s, socket* newsock, int flags)
{
    sock* sk = s->sk;
    int err = -EINVAL;
    sock* child = sk->prot->accept(sk, flags, &err);
    if (!child)
        return err;
    sock_lock_guard lock(child);
    INET_ASSERT(child->state == TCP_ESTABLISHED || child->state == CLOSE_WAIT || child->state == TCP_CLOSE);
    {
        // Bottom halves are off so that receive processing never sees the wait queue, the sock and
        // the back pointer only partly linked.
        bh_off_guard g;
        child->sleep = &newsock->wait;
        newsock->sk = child;
        child->sock_socket = newsock;
    }
    newsock->state = SS_CONNECTED;
    return 0;
}

// With peer 0 the local name is returned, otherwise the remote one. A remote port of 0 means there
// is no peer; peer value 1 also requires a connection beyond SYN_SENT, while other non-zero values
// skip that test.
int inet_getname(socket* s, sockaddr* uaddr, int* len, int peer)
{
    sock* sk = s->sk;
    auto* sin = (sockaddr_in*)uaddr;
    sin->sin_family = AF_INET;
    if (peer) {
        if (!sk->dport)
            return -ENOTCONN;
        if (peer == 1 && (sk->state == TCP_SYN_SENT || sk->state == TCP_CLOSE))
            return -ENOTCONN;
        sin->sin_port = sk->dport;
        sin->sin_addr.s_addr = sk->daddr;
    } else {
        sin->sin_port = sk->sport;
        // rcv_saddr comes first because inet_bind clears saddr for multicast and broadcast
        // addresses; the bound address survives only in rcv_saddr.
        sin->sin_addr.s_addr = sk->rcv_saddr ? sk->rcv_saddr : sk->saddr;
    }
    for (auto& b : sin->sin_zero)
        b = 0;
    *len = sizeof(*sin);
    return 0;
}

// Calling listen on a sock that already listens skips the start and only changes the backlog
// limit.
int inet_listen(socket* s, int backlog)
{
    sock* sk = s->sk;
    sock_lock_guard lock(sk);
    if (s->state != SS_UNCONNECTED || s->type != SOCK_STREAM)
        return -EINVAL;
    if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
        return -EINVAL;
    if (sk->state != TCP_LISTEN) {
        int err = tcp_listen_start(sk);
        if (err)
            return err;
    }
    sk->max_ack_backlog = (u16)backlog;
    return 0;
}

int inet_shutdown(socket* s, int how)
{
    sock* sk = s->sk;
    // The argument 0, 1 or 2 becomes 1, 2 or 3, which works as a bit mask: one bit for receiving,
    // one for sending, and both together. An argument of -1 becomes 0 and is rejected.
    how++;
    if ((how & ~SHUTDOWN_MASK) || how == 0)
        return -EINVAL;
    sock_lock_guard lock(sk);
    int err = 0;
    // No connect call may have run since the handshake ended, so s->state is first brought in line
    // with what the protocol state says.
    if (s->state == SS_CONNECTING) {
        if (sk->state == TCP_SYN_SENT || sk->state == SYN_RECV || sk->state == TCP_CLOSE)
            s->state = SS_DISCONNECTING;
        else
            s->state = SS_CONNECTED;
    }
    switch (sk->state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        break;
    case TCP_LISTEN:
        // Shutting down only the sending side of a listener changes nothing and returns 0.
        // Including the receiving side ends the listening through the same disconnect as an
        // unfinished connect.
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->prot->disconnect(sk, O_NONBLOCK);
        s->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    default:
        sk->shutdown |= (u16)how;
        if (sk->prot->shutdown)
            sk->prot->shutdown(sk, how);
        break;
    }
    // Called for each valid request, also when the result is -ENOTCONN, so that tasks waiting on
    // the socket look at its state again.
    sk->state_change(sk);
    return err;
}

int inet_setsockopt(socket* s, int level, int name, char* value, int len)
{
    sock* sk = s->sk;
    return sk->prot->setsockopt(sk, level, name, value, len);
}

int inet_getsockopt(socket* s, int level, int name, char* value, int* len)
{
    sock* sk = s->sk;
    return sk->prot->getsockopt(sk, level, name, value, len);
}

int inet_sendmsg(socket* s, msghdr* m, int len, scm_cookie*)
{
    sock* sk = s->sk;
    if (sk->num == 0 && inet_autobind(sk) != 0)
        return -EAGAIN;
    return sk->prot->sendmsg(sk, m, len);
}

int inet_recvmsg(socket* s, msghdr* m, int len, int flags, scm_cookie*)
{
    sock* sk = s->sk;
    if (sk->num == 0 && inet_autobind(sk) != 0)
        return -EAGAIN;
    // Stays 0 if the protocol reports no sender address, so msg_namelen then says there is none.
    // The non-blocking flag is split off because recvmsg takes it as an argument of its own.
    int addr_len = 0;
    int err = sk->prot->recvmsg(sk, m, len, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        m->msg_namelen = addr_len;
    return err;
}

// The owner of I/O signals: the caller itself, its process group, or
// anyone with the right.
int set_owner(sock* sk, unsigned long arg)
{
    int pid;
    if (get_user(pid, (int*)arg))
        return -EFAULT;
    // A positive number names a process and a negative one a process group: a caller in group 40
    // may pass -40 without the capability.
    if (current->pid != pid && current->pgrp != -pid && !capable(CAP_NET_ADMIN))
        return -EPERM;
    sk->owner = pid;
    return 0;
}

// Requests are tried from specific to general: those answered here, then IPv4 interface addresses
// and flags, then the private device range of 16 codes, then the protocol. What the protocol
// declines with -ENOIOCTLCMD goes to the device layer.
int inet_ioctl(socket* s, unsigned int cmd, unsigned long arg)
{
    sock* sk = s->sk;
    switch (cmd) {
    case SIOCGSTAMP:
        if (sk->stamp[0] == 0)
            return -ENOENT;
        return copy_to_user((void*)arg, sk->stamp, 8) ? -EFAULT : 0;
    case SIOCADDRT:
    case SIOCDELRT:
    case 0x890D: // route message
        return ip_rt_ioctl(cmd, (void*)arg);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(cmd, (void*)arg);
    case 0x8940: // bridge and frame-relay requests: not part of this system
    case 0x8941:
    case 0x8980:
    case 0x8981:
        return -ENOPKG;
    case FIOGETOWN:
    case SIOCGPGRP:
        return put_user(sk->owner, (int*)arg) ? -EFAULT : 0;
    case FIOSETOWN:
    case SIOCSPGRP:
        return set_owner(sk, arg);
    default:
        break;
    }
    if ((cmd >= SIOCGIFADDR && cmd <= SIOCSIFNETMASK) || cmd == SIOCSIFFLAGS || cmd == 0x8934 ||
        cmd == 0x8935) // interface flags of the IPv4 family
        return devinet_ioctl(cmd, (void*)arg);
    if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
        return dev_ioctl(cmd, (void*)arg);
    if (sk->prot->ioctl) {
        int err = sk->prot->ioctl(sk, (int)cmd, arg);
        if (err != -ENOIOCTLCMD)
            return err;
    }
    return dev_ioctl(cmd, (void*)arg);
}

unsigned int inet_stream_poll(filp* file, socket* s, poll_table* wait)
{
    return tcp_poll(file, s, wait);
}

} // namespace

extern "C" {

// The entries are positional, so their order must follow the members of proto_ops.
proto_ops inet_stream_ops = {
    AF_INET,
    inet_release,
    inet_bind,
    inet_stream_connect,
    sock_no_socketpair,
    inet_accept,
    inet_getname,
    inet_stream_poll,
    inet_ioctl,
    inet_listen,
    inet_shutdown,
    inet_setsockopt,
    inet_getsockopt,
    sock_no_fcntl,
    inet_sendmsg,
    inet_recvmsg,
    sock_no_mmap,
};

// Serves both datagram and raw sockets. It differs from the stream table in connect and poll, and
// in refusing accept and listen.
proto_ops inet_dgram_ops = {
    AF_INET,
    inet_release,
    inet_bind,
    inet_dgram_connect,
    sock_no_socketpair,
    sock_no_accept,
    inet_getname,
    datagram_poll,
    inet_ioctl,
    sock_no_listen,
    inet_shutdown,
    inet_setsockopt,
    inet_getsockopt,
    sock_no_fcntl,
    inet_sendmsg,
    inet_recvmsg,
    sock_no_mmap,
};

net_proto_family inet_family_ops = {AF_INET, inet_create};

// The sock takes over the caller's reference on dst. The pointer is exchanged with interrupts off,
// and the old route is put only after the sock no longer points to it.
void inet_set_route(sock* sk, dst_entry* dst)
{
    dst_entry* old;
    {
        irq_guard g;
        old = sk->dst_cache;
        sk->dst_cache = dst;
    }
    dst_put(old);
}

// Returns the route with an extra reference that the caller must put, or null. An obsolete route
// survives only if its check hook still accepts it; without such a hook it is dropped from the
// sock.
dst_entry* inet_cached_route(sock* sk)
{
    dst_entry* d = sk->dst_cache;
    if (d && d->obsolete && (!d->ops->check || !d->ops->check(d, 0))) {
        inet_set_route(sk, nullptr);
        return nullptr;
    }
    if (d)
        dst_get(d);
    return d;
}

// Installed by inet_create as the sock's destruct hook. A stream sock not yet closed, or a sock
// not marked dead, is reported and left with its options and route; only the queues have been
// emptied by then.
void inet_sock_destruct(sock* sk)
{
    skb_queue_purge(&sk->receive_queue);
    skb_queue_purge(&sk->error_queue);
    if (sk->type == SOCK_STREAM && sk->state != TCP_CLOSE) {
        printk("Attempt to release TCP socket in state %d %p\n", sk->state, (void*)sk);
        return;
    }
    if (!sk->dead) {
        printk("Attempt to release alive inet socket %p\n", (void*)sk);
        return;
    }
    INET_ASSERT(sk->rmem_alloc == 0);
    INET_ASSERT(sk->wmem_alloc == 0);
    if (sk->ip.opt) {
        kfree(sk->ip.opt);
        sk->ip.opt = nullptr;
    }
    release_route(sk);
}

// The protocol cleans up and unhashes the sock while it is still whole. Then it is marked dead,
// which inet_sock_destruct requires, and cut off from the socket before the reference is dropped.
void inet_sock_release(sock* sk)
{
    if (sk->prot->destroy)
        sk->prot->destroy(sk);
    sk->prot->unhash(sk);
    {
        bh_off_guard g;
        sk->dead = 1;
        sk->sock_socket = nullptr;
        sk->sleep = nullptr;
    }
    sock_put(sk);
}

// Protocol 0 selects TCP or UDP for the stream and datagram types, while a raw socket must name
// one. Failures before sock_init_data free the bare sock with sk_free; later ones need
// inet_sock_release because the sock may already be hashed.
int inet_create(socket* s, int protocol)
{
    s->state = SS_UNCONNECTED;
    sock* sk = sk_alloc(PF_INET, ALLOC_KERNEL, 1);
    if (!sk)
        return -ENOBUFS;
    proto* prot;
    switch (s->type) {
    case SOCK_STREAM:
        if (protocol && protocol != IPPROTO_TCP)
            goto no_protocol;
        protocol = IPPROTO_TCP;
        prot = &tcp_prot;
        s->ops = &inet_stream_ops;
        break;
    case SOCK_DGRAM:
        if (protocol && protocol != IPPROTO_UDP)
            goto no_protocol;
        protocol = IPPROTO_UDP;
        sk->no_check = 0;
        prot = &udp_prot;
        s->ops = &inet_dgram_ops;
        break;
    case SOCK_RAW:
        if (!capable(CAP_NET_RAW)) {
            sk_free(sk);
            return -EPERM;
        }
        if (!protocol)
            goto no_protocol;
        prot = &raw_prot;
        sk->reuse = 1;
        // A raw sock uses its protocol number as its port: one opened for protocol 1 has num 1. It
        // is therefore hashed further down, and inet_autobind never picks a port for it.
        sk->num = (u16)protocol;
        s->ops = &inet_dgram_ops;
        break;
    default:
        sk_free(sk);
        return -ESOCKTNOSUPPORT;
    }
    sock_init_data(s, sk);
    sk->destruct = inet_sock_destruct;
    sk->zapped = 0;
    sk->family = PF_INET;
    sk->protocol = (u8)protocol;
    sk->prot = prot;
    sk->backlog_rcv = prot->backlog_rcv;
    sk->ip.ttl = IPDEFTTL;
    sk->ip.mc_loop = 1;
    sk->ip.mc_ttl = 1;
    sk->ip.mc_index = 0;
    sk->ip.mc_list = nullptr;
    sk->ip.pmtudisc = ipv4_config.no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    sk->ip.hdrincl = protocol == IPPROTO_RAW;
    if (sk->num) {
        sk->sport = net_htons(sk->num);
        prot->hash(sk);
    }
    if (prot->init) {
        int err = prot->init(sk);
        if (err) {
            // Marked dead first so that the destructor accepts the sock. Clearing s->sk afterwards
            // turns a later inet_release into a no-op instead of a second close.
            sk->dead = 1;
            inet_sock_release(sk);
            s->sk = nullptr;
            return err;
        }
    }
    return 0;

no_protocol:
    sk_free(sk);
    return -EPROTONOSUPPORT;
}

// The in-use count of a proto (one processor: a single counter).
static int proto_inuse_sum(const proto* prot)
{
    return prot->inuse;
}

// Builds the whole text on each read and then cuts out the requested window. With 150 characters
// and offset 100, start points at character 100 and at most 50 are returned; an offset at or past
// the end returns 0.
int afinet_get_info(char* buffer, char** start, off_t offset, int length)
{
    int len = socket_get_info(buffer, start, 0, 64);
    len += sprintf(buffer + len, "TCP: inuse %d orphan %d tw %d\n", proto_inuse_sum(&tcp_prot), tcp_orphans, tcp_timewait_count);
    len += sprintf(buffer + len, "UDP: inuse %d\n", proto_inuse_sum(&udp_prot));
    len += sprintf(buffer + len, "RAW: inuse %d\n", proto_inuse_sum(&raw_prot));
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= (int)offset;
    return len > length ? length : len;
}

// Boot-time setup: the family is registered and the protocols are added before ARP, IP, TCP and
// ICMP are initialised, the last two receiving the family's operations. The /proc files come last,
// and one that cannot be created is skipped.
__init void inet_proto_init(net_proto*)
{
    printk("<6>Kavel: Tamro TCP/IP 1.0 for Kavel.0\n");
    sock_register(&inet_family_ops);
    printk("<6>IP Protocols: ");
    for (inet_protocol* p = inet_protocol_list; p;) {
        inet_protocol* next = p->next; // adding relinks p
        inet_add_protocol(p);
        printk("%s%s", p->name, next ? ", " : "\n");
        p = next;
    }
    arp_init();
    ip_init();
    tcp_v4_init(&inet_family_ops);
    tcp_init();
    icmp_init(&inet_family_ops);
    static const struct {
        const char* name;
        int (*get_info)(char*, char**, off_t, int);
    } files[] = {
        {"net/raw", raw_get_info},       {"net/netstat", netstat_get_info}, {"net/snmp", snmp_get_info},
        {"net/sockstat", afinet_get_info}, {"net/tcp", tcp_get_info},       {"net/udp", udp_get_info},
    };
    for (const auto& f : files)
        if (proc_entry* e = create_proc_entry(f.name, 0, nullptr))
            e->get_info = f.get_info;
}

} // extern "C"
