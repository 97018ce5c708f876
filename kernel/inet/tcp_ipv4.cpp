// TCP over IPv4: the connection hash with its TIME-WAIT half, the
// listening chains and the local ports; active opens, open requests of
// listeners and their children; the receive entry, ICMP errors, resets
// and bare ACKs sent for no sock, and /proc/net/tcp.
#include <abi/errno.h>
#include <asm/checksum.h>
#include <tamro/icmp.h>
#include <tamro/init.h>
#include <tamro/inetdevice.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/random.h>
#include <tamro/route.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/tcp.h>
#include <tamro/timer.h>

extern "C" {

// One allocation holds two tables of tcp_conn_hash_size buckets. Bucket h holds live connections,
// and bucket h + tcp_conn_hash_size holds the TIME-WAIT records with the same hash, so one hash
// value serves both searches.
tcp_ehash_bucket* tcp_conn_hash;
int tcp_conn_hash_size;
tcp_bind_hashbucket* tcp_port_hash;
int tcp_port_hash_size;
sock* tcp_listen_hash[TCP_LHTABLE_SIZE];
// Count of /proc walks now on the listening chains. Writers of those chains sleep on
// tcp_listen_wait while it is nonzero. It changes with interrupts off.
int tcp_listen_readers;
wait_queue_head tcp_listen_wait = WAIT_QUEUE_HEAD_INIT(tcp_listen_wait);
kmem_cache* tcp_openreq_cachep;
kmem_cache* tcp_bucket_cachep;
kmem_cache* tcp_timewait_cachep;
socket* tcp_control_socket;

int tcp_local_port_range[2] = {1024, 4999};
// Port handed out last. tcp_v4_get_port steps before it looks, so a start of one below the range
// makes the first automatic port the low end; tcp_init sets it again once the range is settled.
int tcp_port_rover = 1024 - 1;
int tcp_max_syn_backlog = 256;
int tcp_max_orphans = 8192;
int tcp_no_syn_reserve = 1;

proto tcp_prot = {
    tcp_close,       tcp_v4_connect,  tcp_disconnect,      tcp_accept,     tcp_ioctl,      tcp_v4_init_sock,
    tcp_v4_destroy_sock, tcp_shutdown, tcp_setsockopt,     tcp_getsockopt, tcp_sendmsg,    tcp_recvmsg,
    nullptr,         tcp_v4_do_rcv,   tcp_v4_hash,         tcp_unhash,     tcp_v4_get_port, "TCP",
    0,
};

// The count of hashed socks lives in tcp_prot.inuse. The places that push a sock on a chain add
// one and tcp_unhash takes one off only when pprev shows the sock was linked, so a repeated unhash
// does not count twice.
void tcp_inuse_add(int delta)
{
    tcp_prot.inuse += delta;
}

int tcp_inuse(void)
{
    return tcp_prot.inuse;
}

// ---- hashes ----

int tcp_conn_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    u32 h = (laddr ^ lport) ^ (faddr ^ fport);
    h ^= h >> 16;
    h ^= h >> 8;
    return (int)(h & (u32)(tcp_conn_hash_size - 1));
}

int tcp_v4_request_hash(u32 raddr, u16 rport)
{
    u32 h = raddr ^ rport ^ (raddr >> 16);
    h ^= h >> 8;
    return (int)(h & (TCP_SYNQ_HSIZE - 1));
}

// Packs both ports in one word so that a match takes one compare. The local port is in host order
// and the remote one in network order, as sk->num and sk->dport are kept; mixing them up would
// make lookups miss on little-endian machines.
static inline u32 port_word(u16 lport_host, u16 rport_net)
{
    return (u32)lport_host << 16 | rport_net;
}

// sk may be a TIME-WAIT record: only the shared leading fields are read.
static inline bool conn_match(const sock* sk, u32 raddr, u32 laddr, u32 ports, int dif)
{
    return sk->daddr == raddr && sk->rcv_saddr == laddr && port_word(sk->num, sk->dport) == ports &&
           (!sk->bound_dev_if || sk->bound_dev_if == dif);
}

// Low bits of the port choose the chain, so ports can share one: with 512 heads, ports 392 and
// 5000 both map to 392. find_bucket therefore still compares the full number.
static inline tcp_bind_hashbucket* port_head(unsigned short port)
{
    return &tcp_port_hash[port & (tcp_port_hash_size - 1)];
}

static tcp_bind_bucket* find_bucket(tcp_bind_hashbucket* head, unsigned short port)
{
    for (tcp_bind_bucket* tb = head->chain; tb; tb = tb->next)
        if (tb->port == port)
            return tb;
    return nullptr;
}

// Puts an empty bucket at the front of the chain, or returns null when memory is out. pprev points
// at whatever link leads to the bucket, so it can be unlinked later without knowing its head. The
// caller must add an owner soon, since buckets are freed when their last owner leaves.
tcp_bind_bucket* tcp_port_bucket_new(tcp_bind_hashbucket* head, unsigned short snum)
{
    tcp_bind_bucket* tb = (tcp_bind_bucket*)kmem_cache_alloc(tcp_bucket_cachep, ALLOC_ATOMIC);
    if (!tb)
        return nullptr;
    tb->port = snum;
    tb->fast_reuse = 0;
    tb->owners = nullptr;
    tb->next = head->chain;
    if (head->chain)
        head->chain->pprev = &tb->next;
    head->chain = tb;
    tb->pprev = &head->chain;
    return tb;
}

void tcp_bucket_join(tcp_bind_bucket* tb, sock* owner)
{
    owner->bind_next = tb->owners;
    if (tb->owners)
        tb->owners->bind_pprev = &owner->bind_next;
    tb->owners = owner;
    owner->bind_pprev = &tb->owners;
}

// The last owner to leave takes the bucket with it, so tb must not be touched after this call. The
// owner's own link fields keep their old values.
void tcp_bucket_leave(tcp_bind_bucket* tb, sock* owner)
{
    if (owner->bind_next)
        owner->bind_next->bind_pprev = owner->bind_pprev;
    *owner->bind_pprev = owner->bind_next;
    if (!tb->owners) {
        if (tb->next)
            tb->next->pprev = tb->pprev;
        *tb->pprev = tb->next;
        kmem_cache_free(tcp_bucket_cachep, tb);
    }
}

// While a sock owns a port, sk->prev is not a chain link but the pointer to its bind bucket, hence
// the casts here and wherever the bucket is read back. Null means no port is held.
static void bind_owner_add(tcp_bind_bucket* tb, sock* sk)
{
    tcp_bucket_join(tb, sk);
    sk->prev = (sock*)tb;
}

// Gives the child a share in the parent's port without a conflict check, as the two are meant to
// share it. A parent without a bucket leaves the child without one too.
void tcp_port_inherit(sock* sk, sock* child)
{
    bh_off_guard bh;
    if (tcp_bind_bucket* tb = (tcp_bind_bucket*)sk->prev)
        bind_owner_add(tb, child);
}

static bool port_conflict(tcp_bind_bucket* tb, sock* sk)
{
    for (sock* o = tb->owners; o; o = o->bind_next) {
        if (o == sk || o->bound_dev_if != sk->bound_dev_if)
            continue;
        if (sk->reuse && o->reuse && o->state != TCP_LISTEN)
            continue;
        if (!o->rcv_saddr || !sk->rcv_saddr || o->rcv_saddr == sk->rcv_saddr)
            return true;
    }
    return false;
}

// Binds sk to snum, or to a free port of the local range when snum is 0. Returns 0 on success and
// 1 when the port is taken, the range is used up or no bucket can be had. A sock that already owns
// the bucket may call again, as when its state has changed, and is then checked without being
// added twice.
int tcp_v4_get_port(sock* sk, unsigned short snum)
{
    bh_off_guard bh;
    tcp_bind_hashbucket* head;
    tcp_bind_bucket* tb = nullptr;
    if (snum == 0) {
        int low = tcp_local_port_range[0], high = tcp_local_port_range[1];
        int remaining = high - low + 1;
        int rover = tcp_port_rover;
        // At most one look at each port of the range.
        do {
            rover++;
            if (rover < low || rover > high)
                rover = low;
            head = port_head((unsigned short)rover);
            if (!find_bucket(head, (unsigned short)rover))
                break;
        } while (--remaining > 0);
        // A break out of the loop leaves remaining at 1 or more, even when the last port tried was
        // the free one; only a full fruitless round brings it to 0. Automatic ports are thus ones
        // with no bucket at all, so tb stays null and a new bucket is made below.
        tcp_port_rover = rover;
        if (remaining <= 0)
            return 1;
        snum = (unsigned short)rover;
    } else {
        head = port_head(snum);
        tb = find_bucket(head, snum);
        if (tb && tb->owners) {
            // fast_reuse of 1 says that the owners so far could all share, so another sock that
            // can share needs no walk over what may be a long owner list.
            bool fast = tb->fast_reuse == 1 && sk->reuse && sk->state != TCP_LISTEN;
            if (!fast && port_conflict(tb, sk))
                return 1;
        }
    }
    if (!tb) {
        tb = tcp_port_bucket_new(head, snum);
        if (!tb)
            return 1;
    }
    // The first owner sets fast_reuse and a later owner can only clear it. Once a sock without
    // reuse, or a listening one, has joined, later binds must go through port_conflict, even after
    // that sock has gone, until the bucket itself is freed.
    bool reusable = sk->reuse && sk->state != TCP_LISTEN;
    if (!tb->owners)
        tb->fast_reuse = reusable ? 1 : 0;
    else if (tb->fast_reuse && !reusable)
        tb->fast_reuse = 0;
    sk->num = snum;
    if (!sk->prev)
        bind_owner_add(tb, sk);
    else
        TCP_ASSERT("tcp_ipv4.c", sk->prev == (struct sock *) tb);
    return 0;
}

// Drops the port with softirqs already off. Clearing sk->prev first leaves no pointer to a bucket
// that tcp_bucket_leave may free, and makes a second call harmless.
void tcp_port_release_locked(sock* sk)
{
    tcp_bind_bucket* tb = (tcp_bind_bucket*)sk->prev;
    if (!tb)
        return;
    sk->prev = nullptr;
    tcp_bucket_leave(tb, sk);
}

void tcp_port_release(sock* sk)
{
    bh_off_guard bh;
    tcp_port_release_locked(sk);
}

// The only sleeping lock: writers of the listening chains wait for the
// /proc reader to finish its walk.
static void tcp_listen_lock_write(void)
{
    // Softirqs stay off when this returns, on both paths, so that receive lookups on this
    // processor cannot meet a half-changed chain. Each call must be paired with
    // tcp_listen_unlock_write.
    local_bh_disable();
    if (!tcp_listen_readers)
        return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue_tail(&tcp_listen_wait, &wait);
    for (;;) {
        // The state is set before the count is tested. If the reader finishes between the two, its
        // wake-up puts the task back to running and schedule() does not lose it. Softirqs have to
        // be on again around schedule(), since the task may be away for long.
        current->state = TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE;
        if (!tcp_listen_readers)
            break;
        local_bh_enable();
        schedule();
        local_bh_disable();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(&tcp_listen_wait, &wait);
}

static void tcp_listen_unlock_write(void)
{
    local_bh_enable();
    // Writers wait as exclusive sleepers, so a wake-up need not reach the whole queue. Waking
    // again after each write passes the turn on to the next writer.
    __wake_up(&tcp_listen_wait, 35);
}

// Files sk under its four-part address, which must be final by now: changing an address or port
// while hashed would leave the sock in a chain where lookups do not search. Softirqs must be off
// and no duplicate check is made.
static void __tcp_v4_hash(sock* sk)
{
    TCP_ASSERT("tcp_ipv4.c", sk->pprev==NULL);
    sk->hashent = tcp_conn_hashfn(sk->rcv_saddr, sk->num, sk->daddr, sk->dport);
    tcp_chain_push(&tcp_conn_hash[sk->hashent].chain, sk);
    tcp_inuse_add(1);
}

// Puts sk in the table its state calls for, and leaves a closed sock out. For a listener it can
// sleep in tcp_listen_lock_write, so that case needs process context. tcp_unhash picks its lock by
// state as well, so the state must still fit the chain when it is called.
void tcp_v4_hash(sock* sk)
{
    if (sk->state == TCP_CLOSE)
        return;
    if (sk->state == TCP_LISTEN) {
        tcp_listen_lock_write();
        TCP_ASSERT("tcp_ipv4.c", sk->pprev==NULL);
        tcp_chain_push(&tcp_listen_hash[sk->num & (TCP_LHTABLE_SIZE - 1)], sk);
        tcp_inuse_add(1);
        tcp_listen_unlock_write();
        return;
    }
    bh_off_guard bh;
    __tcp_v4_hash(sk);
}

void tcp_unhash(sock* sk)
{
    if (sk->state == TCP_LISTEN) {
        tcp_listen_lock_write();
        if (sk->pprev) {
            tcp_chain_unlink(sk);
            tcp_inuse_add(-1);
        }
        tcp_listen_unlock_write();
        return;
    }
    bh_off_guard bh;
    if (sk->pprev) {
        tcp_chain_unlink(sk);
        tcp_inuse_add(-1);
    }
}

// The hash covers the local address, so after a change of address the sock has to move chains.
// tcp_unhash works through pprev and not through the hash, which is why it still finds the old
// place.
void tcp_v4_rehash_saddr(sock* sk)
{
    tcp_unhash(sk);
    tcp_v4_hash(sk);
}

// Hashes a connecting sock if its four-part address is free, or returns -EADDRNOTAVAIL. Check and
// insertion share one softirq-off stretch, so no second sock can slip in between. A TIME-WAIT
// record with the same address blocks the connect unless tcp_short_timewait is on and the record
// carries a timestamp to go on from.
int tcp_v4_check_established(sock* sk)
{
    bh_off_guard bh;
    int h = tcp_conn_hashfn(sk->rcv_saddr, sk->num, sk->daddr, sk->dport);
    u32 ports = port_word(sk->num, sk->dport);
    int dif = sk->bound_dev_if;
    tcp_tw_bucket* tw = nullptr;
    for (sock* s = tcp_conn_hash[h + tcp_conn_hash_size].chain; s; s = s->next) {
        if (conn_match(s, sk->daddr, sk->rcv_saddr, ports, dif)) {
            tw = (tcp_tw_bucket*)s;
            break;
        }
    }
    if (tw) {
        if (tw->tw_state != TCP_TIME_WAIT || !tcp_short_timewait || !tw->ts_recent_when)
            return -EADDRNOTAVAIL;
        tcb* tp = tcp_sk(sk);
        tp->queue_end_seq = tw->snd_nxt + 2;
        // tcp_v4_connect reads zero as no starting number chosen, so a sum that wraps to zero is
        // moved to 1.
        if (!tp->queue_end_seq)
            tp->queue_end_seq = 1;
        // Going on from the old connection's timestamp lets late segments of that connection be
        // told apart by their older stamps.
        tp->ts_recent = tw->ts_recent;
        tp->ts_recent_when = tw->ts_recent_when;
        irq_guard g;
        // An extra reference keeps the record alive through the unscheduling and unhashing below;
        // tcp_tw_put at the end gives it back. The count is changed with interrupts off because it
        // is a plain increment.
        tw->refcnt++;
    } else {
        for (sock* s = tcp_conn_hash[h].chain; s; s = s->next)
            if (s != sk && conn_match(s, sk->daddr, sk->rcv_saddr, ports, dif))
                return -EADDRNOTAVAIL;
    }
    TCP_ASSERT("tcp_ipv4.c", sk->pprev==NULL);
    sk->hashent = h;
    tcp_chain_push(&tcp_conn_hash[h].chain, sk);
    tcp_inuse_add(1);
    if (tw) {
        tcp_tw_unschedule(tw);
        tcp_tw_unhash(tw);
        NET_INC_STATS_BH(NetTWRecycled);
        tcp_tw_put(tw);
    }
    return 0;
}

// When sk is the sole owner of its port, no other owner can have the same local port and so no
// duplicate address can exist, which saves the search. With further owners, or no bucket, the full
// check decides.
int tcp_v4_hash_connecting(sock* sk)
{
    tcp_bind_bucket* tb = (tcp_bind_bucket*)sk->prev;
    if (tb && tb->owners == sk && !sk->bind_next) {
        bh_off_guard bh;
        __tcp_v4_hash(sk);
        return 0;
    }
    return tcp_v4_check_established(sk);
}

// ---- lookups ----

sock* tcp_v4_listener_best(sock* sk, u32 daddr, unsigned short hnum, int dif)
{
    sock* best = nullptr;
    int hiscore = 0;
    for (; sk; sk = sk->next) {
        if (sk->num != hnum)
            continue;
        if (sk->rcv_saddr && sk->rcv_saddr != daddr)
            continue;
        if (sk->bound_dev_if && sk->bound_dev_if != dif)
            continue;
        int score = 1 + (sk->rcv_saddr ? 1 : 0) + (sk->bound_dev_if ? 1 : 0);
        if (score == 3)
            return sk;
        if (score > hiscore) {
            hiscore = score;
            best = sk;
        }
    }
    return best;
}

static sock* find_listener(u32 daddr, unsigned short hnum, int dif)
{
    sock* sk = tcp_listen_hash[hnum & (TCP_LHTABLE_SIZE - 1)];
    // Short cut for a chain with a single listener that is not tied to a device: with no rival
    // there is nothing to score. No reference is taken here, so callers take one with sock_hold
    // before keeping the result.
    if (sk && sk->num == hnum && !sk->next && (!sk->rcv_saddr || sk->rcv_saddr == daddr) && !sk->bound_dev_if)
        return sk;
    return tcp_v4_listener_best(sk, daddr, hnum, dif);
}

sock* tcp_v4_lookup_listener(u32 daddr, unsigned short hnum, int dif)
{
    bh_off_guard bh;
    sock* sk = find_listener(daddr, hnum, dif);
    if (sk)
        sock_hold(sk);
    return sk;
}

// Established chain, then TIME-WAIT chain; a reference is taken on what
// is found.
static sock* find_established(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    u32 ports = port_word(hnum, sport);
    int h = tcp_conn_hashfn(daddr, hnum, saddr, sport);
    for (sock* sk = tcp_conn_hash[h].chain; sk; sk = sk->next)
        if (conn_match(sk, saddr, daddr, ports, dif)) {
            sock_hold(sk);
            return sk;
        }
    for (sock* sk = tcp_conn_hash[h + tcp_conn_hash_size].chain; sk; sk = sk->next)
        if (conn_match(sk, saddr, daddr, ports, dif)) {
            irq_guard g;
            sk->refcnt++;
            return sk;
        }
    return nullptr;
}

// Connections come before listeners: a segment of an open connection also fits the listener on its
// port and must not be handed to it. The caller owns one reference on the result and should run
// with softirqs off.
static sock* find_sock(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    sock* sk = find_established(saddr, sport, daddr, hnum, dif);
    if (sk)
        return sk;
    sk = find_listener(daddr, hnum, dif);
    if (sk)
        sock_hold(sk);
    return sk;
}

sock* tcp_v4_find_sock(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    bh_off_guard bh;
    return find_sock(saddr, sport, daddr, net_ntohs(dport), dif);
}

// The device index comes from the input route, and is 0 without one. Since 0 equals no bound
// device, such a segment matches only socks that are not tied to a device.
static int skb_iif(const sk_buff* skb)
{
    return skb->dst ? ((const rtable*)skb->dst)->rt_iif : 0;
}

// ---- active open ----

int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    tcb* tp = tcp_sk(sk);
    sockaddr_in* usin = (sockaddr_in*)uaddr;
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    u32 nexthop = usin->sin_addr.s_addr, daddr = nexthop;
    // With a source route the packet goes to the first hop, faddr, while the sock's peer stays the
    // final address. A zero destination cannot be combined with that.
    if (sk->ip.opt && sk->ip.opt->srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = sk->ip.opt->faddr;
    }
    rtable* rt;
    u32 tos = (u32)(sk->ip.tos & 0x1e) | sk->localroute;
    int err = ip_route_output(&rt, nexthop, sk->saddr, tos, sk->bound_dev_if);
    if (err)
        return err;
    // A zero destination or source is filled from the first answer and routed again, so the route
    // kept belongs to the real address pair. The first route is released whether or not the second
    // lookup works.
    if (!nexthop || !sk->saddr) {
        rtable* first = rt;
        err = ip_route_output(&rt, first->rt_dst, first->rt_src, tos, sk->bound_dev_if);
        ip_rt_put(first);
        if (err)
            return err;
    }
    if (rt->rt_flags & (ROUTE_MULTICAST | ROUTE_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    dst_entry* old = sk->dst_cache;
    // The sock now owns the reference on the route, and the old one is released after the switch.
    // From here on an error has to leave through failure, which drops the cached route again.
    sk->dst_cache = &rt->dst;
    dst_put(old);
    if (!sk->ip.opt || !sk->ip.opt->srr)
        daddr = rt->rt_dst;

    sk_buff* buff = sock_wmalloc(sk, TCP_CTL_ALLOC, 0, ALLOC_KERNEL);
    if (!buff) {
        err = -ENOBUFS;
        goto failure;
    }
    if (!sk->saddr)
        sk->saddr = rt->rt_src;
    // Incoming segments are matched on rcv_saddr, so it must be set to the chosen source before
    // tcp_send_syn.
    sk->rcv_saddr = sk->saddr;
    // A sock can be used for a second connect. Timestamps and the starting number learned from one
    // peer mean nothing to another, so they are cleared when the destination changes.
    if (tp->ts_recent_when && sk->daddr != daddr) {
        tp->ts_recent = 0;
        tp->ts_recent_when = 0;
        tp->queue_end_seq = 0;
    }
    if (tcp_short_timewait && !tp->ts_recent_when && rt->rt_dst == daddr) {
        if (!rt->rt_peer)
            rt_bind_peer(rt, 1);
        inet_peer* peer = rt->rt_peer;
        if (peer && !before((u32)xtime.tv_sec, peer->tcp_ts_stamp + TCP_PAWS_MSL)) {
            tp->ts_recent = peer->tcp_ts;
            tp->ts_recent_when = (int)peer->tcp_ts_stamp;
        }
    }
    sk->dport = usin->sin_port;
    sk->daddr = daddr;
    if (!tp->queue_end_seq)
        tp->queue_end_seq = secure_tcp_sequence_number(sk->saddr, sk->daddr, sk->sport, usin->sin_port);
    tp->ip_opt_len = sk->ip.opt ? sk->ip.opt->optlen : 0;
    tp->mss_limit = TCP_DEFAULT_MSS;
    err = tcp_send_syn(sk, buff);
    if (err == 0)
        return 0;
failure:
    dst_put(sk->dst_cache);
    sk->dst_cache = nullptr;
    sk->dport = 0;
    return err;
}

// ---- open requests ----

void tcp_v4_request_free(open_request* req)
{
    if (req->ip_opt)
        kfree(req->ip_opt);
    req->ip_opt = nullptr;
}

static void openreq_free(open_request* req)
{
    kmem_cache_free(tcp_openreq_cachep, req);
}

// Routes the answer to a request, through the first hop if the peer's options carry a source
// route. A strict route allows no gateway on the way, so a next hop other than the destination
// counts as no route. The caller owns the reference on the result; null means failure.
dst_entry* tcp_v4_route_request(sock* sk, open_request* req)
{
    ip_options* opt = req->ip_opt;
    rtable* rt;
    u32 to = opt && opt->srr ? opt->faddr : req->peer_addr;
    if (ip_route_output(&rt, to, req->local_addr, (u32)(sk->ip.tos & 0x1e) | sk->localroute, sk->bound_dev_if)) {
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpOutNoRoutes);
        return nullptr;
    }
    if (opt && opt->is_strictroute && rt->rt_dst != rt->rt_gateway) {
        ip_rt_put(rt);
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpOutNoRoutes);
        return nullptr;
    }
    return &rt->dst;
}

// Uses up the caller's reference on dst in both outcomes, and looks up a route itself when dst is
// null. Returns 0 once the segment is built and handed to IP, whatever becomes of it there, and -1
// when there is no route or no buffer.
int tcp_v4_send_synack(sock* sk, open_request* req, dst_entry* dst)
{
    if (!dst && !(dst = tcp_v4_route_request(sk, req)))
        return -1;
    int err = -1;
    sk_buff* skb = tcp_build_synack(sk, dst, req);
    if (skb) {
        tcphdr* th = tcp_hdr(skb);
        th->check = csum_tcpudp_magic(req->local_addr, req->peer_addr, (unsigned short)skb->len, IPPROTO_TCP,
                                      csum_partial(th, (int)skb->len, skb->csum));
        ip_build_and_send(skb, sk, req->local_addr, req->peer_addr, req->ip_opt);
        err = 0;
    }
    dst_put(dst);
    return err;
}

// Files a request on its listener. The first one in arms the timer that resends and expires
// requests, so whoever takes the last one out must stop it, as tcp_v4_err does. qlen_fresh counts
// requests not yet answered a second time, and is lowered only while retransmits is 0.
void tcp_v4_request_queue(sock* sk, open_request* req)
{
    tcp_listen_state* lopt = tcp_sk(sk)->listen_state;
    int h = tcp_v4_request_hash(req->peer_addr, req->peer_port);
    req->expires = (u32)jiffies + TCP_SYNACK_TIMEOUT;
    req->retransmits = 0;
    req->sk = nullptr;
    req->slot = (u8)h;
    req->next = lopt->slots[h];
    lopt->slots[h] = req;
    if (lopt->qlen++ == 0)
        tcp_keepalive_arm(sk, TCP_SYNACK_TIMEOUT);
    lopt->qlen_fresh++;
}

// Besides the request it hands back the link that points to it, so the caller can unlink it
// without a second walk. prevp is written only on a hit. All addresses and ports compared are in
// network order, just as they came in the headers.
open_request* tcp_v4_search_req(tcb* tp, const iphdr* iph, const tcphdr* th, open_request*** prevp)
{
    tcp_listen_state* lopt = tp->listen_state;
    if (!lopt)
        return nullptr;
    open_request** prev = &lopt->slots[tcp_v4_request_hash(iph->saddr, th->source)];
    for (open_request* req; (req = *prev); prev = &req->next) {
        if (req->peer_port == th->source && req->peer_addr == iph->saddr && req->local_addr == iph->daddr) {
            TCP_ASSERT("tcp_ipv4.c", req->sk == NULL);
            *prevp = prev;
            return req;
        }
    }
    return nullptr;
}

open_request_ops or_ipv4 = {
    AF_INET, tcp_v4_send_synack, tcp_v4_request_send_ack, tcp_v4_request_free, tcp_v4_send_reset,
};

// Answers a SYN to a listener and remembers it as a small open_request; a full sock comes later,
// in tcp_v4_syn_recv_sock. It returns 0 for a drop as well, so no reset follows and the peer's
// repeated SYN can try again.
int tcp_v4_conn_request(sock* sk, sk_buff* skb)
{
    tcb* tp = tcp_sk(sk);
    tcp_listen_state* lopt = tp->listen_state;
    iphdr* iph = ip_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    // tcp_v4_rcv clears sent_at before the TIME-WAIT step, so a nonzero value was set after that
    // and serves as our starting number. Such a SYN also passes the queue limit below.
    u32 isn = TCP_SKB_CB(skb)->sent_at;
    dst_entry* dst = nullptr;
    const rtable* in_rt = (const rtable*)skb->dst;
    if (in_rt && (in_rt->rt_flags & (ROUTE_MULTICAST | ROUTE_BROADCAST)))
        goto drop;
    // The shift gives nonzero once the queue is full: with qlen_limit_log of 8, requests 0 to 255
    // pass and a qlen of 256 is refused.
    if (!lopt || ((lopt->qlen >> lopt->qlen_limit_log) && !isn))
        goto drop;
    // With the accept queue over its limit, finished handshakes would have nowhere to go, so new
    // ones are refused while more than one fresh request is already waiting.
    if (sk->ack_backlog > sk->max_ack_backlog && lopt->qlen_fresh > 1)
        goto drop;
    {
        open_request* req = (open_request*)kmem_cache_alloc(tcp_openreq_cachep, ALLOC_ATOMIC);
        if (!req)
            goto drop;
        *req = open_request{};
        // The option parser writes into a tcb, so a zeroed one on the stack collects this peer's
        // options and the listener's own tcb stays untouched.
        tcb opts{};
        opts.mss_limit = TCP_DEFAULT_MSS;
        opts.user_mss_limit = tp->user_mss_limit;
        tcp_parse_options(nullptr, th, &opts);
        // A zero ts_recent stands for no timestamp, and tcp_v4_send_bare_ack leaves the option out
        // for it. A peer that sends a zero stamp is therefore treated as having sent none.
        if (opts.saw_ts && !opts.rcv_tsval) {
            opts.saw_ts = 0;
            opts.ts_on = 0;
        }
        req->rcv_wnd = 0;
        req->peer_isn = TCP_SKB_CB(skb)->seq;
        req->mss = opts.mss_limit;
        req->ts_recent = opts.saw_ts ? opts.rcv_tsval : 0;
        req->ts_on = opts.ts_on & 1;
        req->sack_on = opts.sack_on & 1;
        req->snd_wnd_shift = opts.snd_wnd_shift & 15;
        req->ws_on = opts.ws_on & 1;
        req->acked = 0;
        req->peer_port = th->source;
        req->local_addr = iph->daddr;
        req->peer_addr = iph->saddr;
        req->ops = &or_ipv4;
        ip_options* ropt = &IPCB(skb)->opt;
        if (ropt->optlen) {
            req->ip_opt = (ip_options*)kmalloc(sizeof(ip_options) + ropt->optlen, ALLOC_ATOMIC);
            // The peer's options are turned round for the way back. If memory or the reversal
            // fails, the request goes on without IP options.
            if (req->ip_opt && ip_options_reverse(req->ip_opt, skb)) {
                kfree(req->ip_opt);
                req->ip_opt = nullptr;
            }
        }
        // A peer's timestamps need not grow from one connection to the next
        // (each may start from an offset of its own), so a SYN older than
        // the peer's last timestamp is answered like any other.
        if (!isn) {
            isn = secure_tcp_sequence_number(iph->daddr, iph->saddr, th->dest, th->source);
        }
        req->local_isn = isn;
        if (tcp_v4_send_synack(sk, req, dst)) {
            dst = nullptr; // released by the send
            goto drop_req;
        }
        tcp_v4_request_queue(sk, req);
        // the listener's half of an open, as the SYN's sender counts its own
        TCP_INC_STATS_BH(TcpPassiveOpens);
        return 0;
    drop_req:
        dst_put(dst);
        tcp_v4_request_free(req);
        openreq_free(req);
    }
drop:
    TCP_INC_STATS_BH(TcpAttemptFails);
    return 0;
}

static int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Turns an acknowledged request into a child sock, hashed and sharing the listener's port. The
// reference on dst passes to the child, or is dropped on failure, when null is returned. The
// request itself is left for the caller to remove.
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, open_request* req, dst_entry* dst)
{
    if (sk->ack_backlog > sk->max_ack_backlog) {
        NET_INC_STATS_BH(NetListenOverflows);
        goto fail;
    }
    if (!dst && !(dst = tcp_v4_route_request(sk, req)))
        goto fail;
    {
        sock* child = tcp_create_openreq_child(sk, req, skb);
        if (!child)
            goto fail;
        tcb* ntp = tcp_sk(child);
        child->dst_cache = dst;
        child->daddr = req->peer_addr;
        child->saddr = child->rcv_saddr = req->local_addr;
        child->ip.opt = req->ip_opt;
        // The options now belong to the child. Clearing the request's pointer keeps
        // tcp_v4_request_free from freeing them a second time.
        req->ip_opt = nullptr;
        child->ip.mc_index = skb_iif(skb);
        child->ip.mc_ttl = ip_hdr(skb)->ttl;
        ntp->ip_opt_len = child->ip.opt ? child->ip.opt->optlen : 0;
        tcp_set_mss_for_pmtu(child, dst->pmtu);
        ntp->peer_mss_est = (u16)clamp_int((int)dst->advmss, TCP_MIN_RCVMSS, TCP_DEFAULT_MSS);
        ntp->adv_mss = (u16)dst->advmss;
        // Room for three full segments with 324 bytes of overhead each: an adv_mss of 1460 gives 3
        // * 1784 = 5352. Buffers that are already larger stay as they are, and the growth stops at
        // the system maximum.
        int want = 3 * (ntp->adv_mss + 324);
        if (child->rcvbuf < want)
            child->rcvbuf = want < sock_rmem_max ? want : sock_rmem_max;
        want = 3 * (ntp->mss_limit + 324);
        if (child->sndbuf < want)
            child->sndbuf = want < sock_wmem_max ? want : sock_wmem_max;
        __tcp_v4_hash(child);
        if (tcp_bind_bucket* tb = (tcp_bind_bucket*)sk->prev)
            bind_owner_add(tb, child);
        return child;
    }
fail:
    NET_INC_STATS_BH(NetListenDrops);
    dst_put(dst);
    return nullptr;
}

// ---- receive ----

int tcp_v4_csum_init(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    if (skb->csum_state == 1) {
        if (csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_TCP, skb->csum)) {
            printk("<7>hw tcp v4 csum failed\n");
            return -1;
        }
        skb->csum_state = 2;
    } else if (skb->csum_state != 2) {
        if (skb->len <= 68) {
            if (csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_TCP,
                                  csum_partial(skb->data, (int)skb->len, 0)))
                return -1;
            skb->csum_state = 2;
        } else {
            // csum_tcpudp_magic returns the complement of the sum; inverting it gives back the
            // plain 16-bit sum that a later csum_partial can add to.
            skb->csum = ~csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_TCP, 0) & 0xffff;
        }
    }
    return 0;
}

// The full sum of a segment whose check was put off.
static bool csum_bad(sk_buff* skb)
{
    if (skb->csum_state == 2)
        return false;
    if (csum_fold(csum_partial(skb->data, (int)skb->len, skb->csum)))
        return true;
    skb->csum_state = 2;
    return false;
}

// Decides who handles a segment that reached a listener. A matching request goes to tcp_check_req;
// otherwise a connection set up since the first lookup is returned; otherwise the listener itself,
// for a new SYN. Null tells the caller to drop the segment.
sock* tcp_v4_listener_demux(sock* sk, sk_buff* skb)
{
    tcb* tp = tcp_sk(sk);
    tcphdr* th = tcp_hdr(skb);
    iphdr* iph = ip_hdr(skb);
    open_request** prev;
    if (open_request* req = tcp_v4_search_req(tp, iph, th, &prev))
        return tcp_check_req(sk, skb, req, prev);
    if (tp->accept_queue) {
        sock* nsk = find_established(iph->saddr, th->source, iph->daddr, net_ntohs(th->dest), skb_iif(skb));
        if (nsk) {
            if (nsk->state != TCP_TIME_WAIT)
                return nsk;
            tcp_tw_put((tcp_tw_bucket*)nsk);
            return nullptr;
        }
    }
    return sk;
}

// Runs one segment through the state machine, either straight from tcp_v4_rcv or later as the
// sock's registered receive handler. A nonzero result from the inner calls asks for a reset, and
// then the segment is still ours to free. It returns 0 in each case, so the caller has nothing
// left to release.
int tcp_v4_do_rcv(sock* sk, sk_buff* skb)
{
    MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpInDelivers);
    if (sk->state == TCP_ESTABLISHED) {
        if (tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len))
            goto reset;
        return 0;
    }
    if (csum_bad(skb)) {
        TCP_INC_STATS_BH(TcpInErrs);
        kfree_skb(skb);
        return 0;
    }
    if (sk->state == TCP_LISTEN) {
        sock* nsk = tcp_v4_listener_demux(sk, skb);
        if (!nsk) {
            kfree_skb(skb);
            return 0;
        }
        // A different sock means a child took over, and the segment goes to it. The listener is
        // passed along as its parent.
        if (nsk != sk) {
            if (tcp_child_process(sk, nsk, skb))
                goto reset;
            return 0;
        }
    }
    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len))
        goto reset;
    return 0;
reset:
    tcp_v4_send_reset(skb);
    kfree_skb(skb);
    return 0;
}

int tcp_v4_rcv(sk_buff* skb, unsigned short len)
{
    if (skb->pkt_class != PACKET_HOST) {
        kfree_skb(skb);
        return 0;
    }
    // Data must start at the TCP header from here on, since the checksum, the length tests and the
    // later payload arithmetic count from skb->data.
    skb_pull(skb, (unsigned)(skb->transport_hdr - skb->data));
    TCP_INC_STATS_BH(TcpInSegs);
    if (len < sizeof(tcphdr) || skb->len < sizeof(tcphdr) || tcp_v4_csum_init(skb)) {
        TCP_INC_STATS_BH(TcpInErrs);
        kfree_skb(skb);
        return 0;
    }
    tcphdr* th = tcp_hdr(skb);
    iphdr* iph = ip_hdr(skb);
    unsigned hl = tcp_hdrlen(th);
    if (hl < sizeof(tcphdr) || hl > len) {
        TCP_INC_STATS_BH(TcpInErrs);
        kfree_skb(skb);
        return 0;
    }
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq = net_ntohl(th->seq);
    // SYN and FIN each take one sequence number. A bare SYN with seq 1000, len 40 and a 40-byte
    // header ends at 1001; 1480 bytes with a 32-byte header and no flags end 1448 past their
    // start.
    cb->end_seq = cb->seq + ((th->flags & TCPH_SYN) ? 1 : 0) + ((th->flags & TCPH_FIN) ? 1 : 0) + len - hl;
    cb->ack_seq = net_ntohl(th->ack_seq);
    cb->sent_at = 0;
    skb->used = 0;
    int dif = skb_iif(skb);
    u16 hnum = net_ntohs(th->dest);
    sock* sk;
    {
        bh_off_guard bh;
        sk = find_sock(iph->saddr, th->source, iph->daddr, hnum, dif);
    }
    if (!sk)
        goto no_tcp_socket;
    // For a TIME-WAIT record the cast comes before any use as a sock, because it has no tcb behind
    // it. The sum is finished first, so that a damaged segment cannot move the record's state.
    if (sk->state == TCP_TIME_WAIT) {
        tcp_tw_bucket* tw = (tcp_tw_bucket*)sk;
        if (csum_bad(skb)) {
            TCP_INC_STATS_BH(TcpInErrs);
            tcp_tw_put(tw);
            goto discard;
        }
        switch (tcp_timewait_state_process(tw, skb, th, len)) {
        // A new SYN may reopen the same address pair. If someone is listening, the record is taken
        // off its timer and chain and the segment goes on as if it had hit the listener, whose
        // reference replaces the record's. With no listener it is merely acknowledged, and
        // tcp_v4_tw_send_ack drops the reference.
        case TCP_TW_SYN: {
            sock* sk2 = find_listener(iph->daddr, hnum, dif);
            if (!sk2) {
                tcp_v4_tw_send_ack(tw, skb);
                goto discard;
            }
            sock_hold(sk2);
            tcp_tw_unschedule(tw);
            tcp_tw_unhash(tw);
            tcp_tw_put(tw);
            sk = sk2;
            break;
        }
        case TCP_TW_ACK:
            tcp_v4_tw_send_ack(tw, skb);
            goto discard;
        case TCP_TW_RST:
            goto no_tcp_socket;
        default:
            goto discard;
        }
    }
    {
        tcb* tp = tcp_sk(sk);
        // A sock held by process context must not be changed under its holder, so the segment goes
        // on the backlog. When the sock is free and a reader waits, the reader's queue takes the
        // segment; otherwise it is processed right here.
        if (!sk->lock.users) {
            if (tp->reader_task) {
                tp->reader_queue_mem += (int)skb->truesize;
                if (tp->reader_queue_mem > 2 * sk->rcvbuf) {
                    NET_INC_STATS_BH(NetTCPPrequeueDropped);
                    tp->reader_queue_mem -= (int)skb->truesize;
                    kfree_skb(skb);
                } else {
                    skb_queue_tail(&tp->reader_queue, skb);
                    // Only the segment that makes the queue non-empty wakes the reader. Those that
                    // follow find it woken already.
                    if (skb_queue_len(&tp->reader_queue) == 1)
                        __wake_up(sk->sleep, 33);
                }
            } else {
                tcp_v4_do_rcv(sk, skb);
            }
        } else {
            sk_add_backlog(sk, skb);
        }
        sock_put(sk);
        return 0;
    }
no_tcp_socket:
    // A reset is sent only for a segment with a good sum: in a damaged one the ports or addresses
    // themselves may be wrong.
    if (csum_bad(skb))
        TCP_INC_STATS_BH(TcpInErrs);
    else
        tcp_v4_send_reset(skb);
discard:
    kfree_skb(skb);
    return 0;
}

// ---- ICMP errors ----

void tcp_v4_err(sk_buff* skb, unsigned char* dp, int len)
{
    iphdr* iph = (iphdr*)dp;
    int ihl = iph->ihl * 4;
    // The quoted header's own length is the peer's word: below 20 bytes
    // its addresses would lie past what was quoted.
    if (ihl < (int)sizeof(iphdr) || len < ihl + 8) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    tcphdr* th = (tcphdr*)(dp + ihl);
    // Eight quoted TCP bytes are assured, enough for the ports and the sequence number. The flags
    // sit in byte 13, so at least 14 are needed; with fewer, the flag tests below are passed over.
    bool flags_readable = len >= ihl + 14;
    int type = skb->transport_hdr[0], code = skb->transport_hdr[1];
    // The quoted packet was outgoing, so its destination is the peer and its source is ours, and
    // the arguments are swapped compared with tcp_v4_rcv.
    sock* sk = find_sock(iph->daddr, th->dest, iph->saddr, net_ntohs(th->source), skb_iif(skb));
    if (!sk) {
        MIB_BH_INC(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
        return;
    }
    if (sk->state == TCP_TIME_WAIT) {
        tcp_tw_put((tcp_tw_bucket*)sk);
        return;
    }
    tcb* tp = tcp_sk(sk);
    u32 seq = net_ntohl(th->seq);
    int err = 0;
    if (sk->lock.users)
        NET_INC_STATS_BH(NetLockDroppedIcmps);
    if (sk->state == TCP_CLOSE)
        goto out;
    // A genuine error quotes data that is still unacknowledged, so a sequence number outside
    // snd_una to snd_nxt is counted and ignored.
    if (sk->state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt)) {
        NET_INC_STATS_BH(NetOutOfWindowIcmps);
        goto out;
    }
    switch (type) {
    case ICMP_SOURCE_QUENCH: {
        // One reduction per window: recover_seq marks snd_nxt at the last cut. After a cut at
        // 5000, further quenches are ignored until snd_nxt has moved beyond 5000.
        if (sk->lock.users || (tp->recover_seq && !before(tp->recover_seq, tp->snd_nxt)))
            goto out;
        u32 ssth = tcp_reduced_ssthresh(tp);
        if (ssth > tp->cwnd_limit)
            ssth = tp->cwnd_limit;
        tp->snd_ssthresh = ssth;
        tp->snd_cwnd = ssth;
        tp->cwnd_ack_count = 0;
        tp->recover_seq = tp->snd_nxt;
        goto out;
    }
    case ICMP_DEST_UNREACH:
        if (code > NR_ICMP_UNREACH)
            goto out;
        if (code == ICMP_FRAG_NEEDED) {
            if (sk->lock.users || sk->state == TCP_LISTEN)
                goto out;
            dst_entry* dst = sk->dst_cache;
            // A cached route that has gone stale is dropped before its size is touched; the next
            // send looks up a new one through tcp_v4_rebuild_header.
            if (dst && dst->obsolete && !dst->ops->check(dst, 0)) {
                sk->dst_cache = nullptr;
                dst_put(dst);
                dst = nullptr;
            }
            if (dst) {
                // Bytes 6 and 7 of the ICMP header carry the next hop's MTU, which is 16-bit word
                // 3.
                u32 mtu = net_ntohs(((u16*)skb->transport_hdr)[3]);
                ip_rt_lower_pmtu(dst, mtu);
                // If the route's value is still above the reported MTU after lowering, the route
                // did not go down that far. Packets that may not be fragmented cannot pass then,
                // which is noted as a soft error.
                if (mtu < dst->pmtu && ip_dont_fragment(sk, (rtable*)dst))
                    sk->err_soft = EMSGSIZE;
                // Only a real decrease below the size in use leads to smaller segments and a
                // resend; a repeated report changes nothing.
                if (sk->ip.pmtudisc && dst->pmtu < tp->pmtu_seen) {
                    tcp_set_mss_for_pmtu(sk, dst->pmtu);
                    tcp_pmtu_retransmit(sk);
                }
            }
            goto out;
        }
        err = icmp_unreach_errno[code].err;
        break;
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
    default:
        goto out;
    }
    switch (sk->state) {
    case TCP_LISTEN: {
        if (sk->lock.users || (flags_readable && !(th->flags & (TCPH_SYN | TCPH_ACK))))
            goto out;
        open_request** prev;
        open_request* req = tcp_v4_search_req(tp, iph, th, &prev);
        if (!req)
            goto out;
        TCP_ASSERT("tcp_ipv4.c", req->sk == NULL);
        if (seq != req->local_isn) {
            NET_INC_STATS_BH(NetOutOfWindowIcmps);
            goto out;
        }
        *prev = req->next;
        tcp_listen_state* lopt = tp->listen_state;
        // Taking a request out undoes tcp_v4_request_queue: the timer stops with the last one, and
        // qlen_fresh falls only if the request was not yet sent again.
        if (--lopt->qlen == 0)
            tcp_keepalive_stop(sk);
        if (!req->retransmits)
            lopt->qlen_fresh--;
        req->ops->destructor(req);
        openreq_free(req);
        goto out;
    }
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        if (flags_readable && !(th->flags & TCPH_SYN))
            goto out;
        // During the handshake an error ends the attempt at once. If process context holds the
        // sock, it cannot be closed here and the error is only noted in err_soft.
        if (sk->lock.users) {
            sk->err_soft = err;
        } else {
            TCP_INC_STATS_BH(TcpAttemptFails);
            sk->err = err;
            sk->error_report(sk);
            tcp_finish_close(sk);
        }
        goto out;
    default:
        // On a set-up connection such errors are often passing, so they are kept as soft errors
        // unless the application asked for them through recverr.
        if (!sk->lock.users && sk->ip.recverr) {
            sk->err = err;
            sk->error_report(sk);
        } else {
            sk->err_soft = err;
        }
    }
out:
    sock_put(sk);
}

// ---- segments for no sock ----

void tcp_v4_send_check(sock* sk, tcphdr* th, int len, sk_buff* skb)
{
    th->check = 0;
    th->check = csum_tcpudp_magic(sk->saddr, sk->daddr, (unsigned short)len, IPPROTO_TCP,
                                  csum_partial(th, (int)tcp_hdrlen(th), skb->csum));
}

// Sends a ready TCP header back to the segment's sender through the control socket, since no sock
// of the connection can do it. Addresses are swapped for the pseudo-header sum. csumoffset counts
// 16-bit words: the check field is at byte 16, so 8.
static void reply_from_control(sk_buff* skb, void* hdr, int len)
{
    iphdr* iph = ip_hdr(skb);
    ip_reply_parts arg{};
    arg.iov[0].data = hdr;
    arg.iov[0].len = len;
    arg.n_iov = 1;
    arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, (unsigned short)len, IPPROTO_TCP, 0);
    arg.csumoffset = 8;
    ip_send_reply(tcp_control_socket->sk, skb, &arg, (unsigned)len);
    TCP_INC_STATS_BH(TcpOutSegs);
}

// Resets are not answered with resets, which would otherwise bounce back and forth, and only
// segments for a local address get one. The segment stays with the caller to free.
void tcp_v4_send_reset(sk_buff* skb)
{
    tcphdr* th = tcp_hdr(skb);
    if (th->flags & TCPH_RST)
        return;
    if (!skb->dst || ((rtable*)skb->dst)->rt_type != RTN_LOCAL)
        return;
    if (!tcp_control_socket)
        return;
    tcphdr rth{};
    rth.dest = th->source;
    rth.source = th->dest;
    rth.doff_res = 5 << 4;
    rth.flags = TCPH_RST;
    // A reset has to look valid to the peer. If its segment had an ACK, that number becomes our
    // sequence number, with no byte swap as both are in network order. Otherwise we acknowledge
    // all it sent: a bare SYN with seq 100 gets 101.
    if (th->flags & TCPH_ACK) {
        rth.seq = th->ack_seq;
    } else {
        rth.flags |= TCPH_ACK;
        u32 seglen = skb->len - tcp_hdrlen(th);
        rth.ack_seq = net_htonl(net_ntohl(th->seq) + ((th->flags & TCPH_SYN) ? 1 : 0) +
                                ((th->flags & TCPH_FIN) ? 1 : 0) + seglen);
    }
    reply_from_control(skb, &rth, sizeof rth);
    TCP_INC_STATS_BH(TcpOutRsts);
}

// Builds an ACK from plain numbers, for cases where only a record or a request is at hand.
// Arguments are in host order, and win must already be scaled. A zero ts leaves the timestamp
// option out.
void tcp_v4_send_bare_ack(sk_buff* skb, u32 seq, u32 ack, u32 win, u32 ts)
{
    if (!tcp_control_socket)
        return;
    tcphdr* th = tcp_hdr(skb);
    struct {
        tcphdr th;
        u8 opts[TCPOLEN_TSTAMP_ALIGNED];
    } rep{};
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.seq = net_htonl(seq);
    rep.th.ack_seq = net_htonl(ack);
    rep.th.flags = TCPH_ACK;
    rep.th.window = net_htons((u16)win);
    int len = sizeof(tcphdr);
    if (ts) {
        // The option writer expects a tcb, so a mostly empty one is filled with just the timestamp
        // fields. With the usual 12 bytes of options len becomes 32, eight words, and doff_res
        // 0x80.
        tcb fake{};
        fake.ts_on = 1;
        fake.ts_recent = ts;
        len += tcp_build_options(rep.opts, &fake, (u32)jiffies);
    }
    rep.th.doff_res = (u8)((len / 4) << 4);
    reply_from_control(skb, &rep, len);
}

// Uses up the caller's reference on tw, so the record must not be touched afterwards.
void tcp_v4_tw_send_ack(tcp_tw_bucket* tw, sk_buff* skb)
{
    tcp_v4_send_bare_ack(skb, tw->snd_nxt, tw->rcv_nxt, tw->rcv_wnd >> tw->rcv_wnd_shift, tw->ts_recent);
    tcp_tw_put(tw);
}

void tcp_v4_request_send_ack(sk_buff* skb, open_request* req)
{
    // Our SYN and the peer's each took one sequence number, hence the plus one on both sides.
    tcp_v4_send_bare_ack(skb, req->local_isn + 1, req->peer_isn + 1, req->rcv_wnd, req->ts_recent);
}

// ---- routes and peers ----

int tcp_v4_rebuild_header(sock* sk)
{
    dst_entry* dst = sk->dst_cache;
    if (dst && dst->obsolete && !dst->ops->check(dst, 0)) {
        sk->dst_cache = nullptr;
        dst_put(dst);
        dst = nullptr;
    }
    if (dst)
        return 0;
    u32 daddr = sk->daddr;
    if (sk->ip.opt && sk->ip.opt->srr)
        daddr = sk->ip.opt->faddr;
    rtable* rt;
    int err = ip_route_output(&rt, daddr, sk->saddr, (u32)(sk->ip.tos & 0x1e) | sk->localroute, sk->bound_dev_if);
    if (err) {
        sk->err_soft = -err;
        sk->error_report(sk);
        return -1;
    }
    sk->dst_cache = &rt->dst;
    return 0;
}

// Stores a peer's last timestamp in its long-lived record.
static int remember_in_peer(inet_peer* peer, u32 ts_recent, int ts_recent_when)
{
    // The newer stamp wins, compared as a signed difference so that it survives wraparound:
    // 0xfffffff0 stored against a new 16 gives -32 and is replaced. A smaller stamp is taken only
    // if the stored one has outlived TCP_PAWS_MSL and was not recorded later, as after a peer's
    // restart.
    if ((s32)(peer->tcp_ts - ts_recent) <= 0 ||
        (before(peer->tcp_ts_stamp + TCP_PAWS_MSL, (u32)xtime.tv_sec) && !after(peer->tcp_ts_stamp, (u32)ts_recent_when))) {
        peer->tcp_ts = ts_recent;
        peer->tcp_ts_stamp = (u32)ts_recent_when;
    }
    return 1;
}

int tcp_v4_remember_stamp(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    rtable* rt = (rtable*)sk->dst_cache;
    inet_peer* peer = nullptr;
    bool release = false;
    // The route's peer record fits only if the route leads to the peer itself, which a source
    // route need not do. In the other case the record is looked up directly and its reference has
    // to be given back; the route's own reference is left alone.
    if (rt && rt->rt_dst == sk->daddr) {
        if (!rt->rt_peer)
            rt_bind_peer(rt, 1);
        peer = rt->rt_peer;
    } else {
        peer = inet_getpeer(sk->daddr, 1);
        release = true;
    }
    if (!peer)
        return 0;
    remember_in_peer(peer, tp->ts_recent, tp->ts_recent_when);
    if (release)
        inet_putpeer(peer);
    return 1;
}

int tcp_v4_tw_remember_stamp(tcp_tw_bucket* tw)
{
    inet_peer* peer = inet_getpeer(tw->daddr, 1);
    if (!peer)
        return 0;
    remember_in_peer(peer, tw->ts_recent, tw->ts_recent_when);
    inet_putpeer(peer);
    return 1;
}

void tcp_v4_addr2sockaddr(sock* sk, sockaddr* uaddr)
{
    sockaddr_in* sin = (sockaddr_in*)uaddr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = sk->daddr;
    sin->sin_port = sk->dport;
}

// The entries are positional, so their order has to follow the declaration of tcp_af_ops.
// tcp_v4_init_sock hangs this table on each new sock, and the code above IP calls through it.
tcp_af_ops ipv4_tcp_af_ops = {
    ip_queue_xmit,
    tcp_v4_send_check,
    tcp_v4_rebuild_header,
    tcp_v4_conn_request,
    tcp_v4_syn_recv_sock,
    tcp_v4_hash_connecting,
    tcp_v4_remember_stamp,
    sizeof(iphdr),
    ip_setsockopt,
    ip_getsockopt,
    tcp_v4_addr2sockaddr,
    sizeof(sockaddr_in),
};

// ---- life of a sock ----

int tcp_v4_init_sock(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    skb_queue_head_init(&tp->ofo_queue);
    skb_queue_head_init(&tp->reader_queue);
    tcp_init_xmit_timers(sk);
    tp->reader_task = nullptr;
    tp->reader_len = 0;
    tp->reader_queue_mem = 0;
    tp->rto = TCP_TIMEOUT_INIT;
    tp->rtt_var = TCP_TIMEOUT_INIT;
    tp->snd_cwnd = 2;
    tp->cwnd_limit = 0xffff;
    tp->snd_mss = TCP_DEFAULT_MSS;
    tp->snd_ssthresh = 0x7fffffff;
    sk->state = TCP_CLOSE;
    sk->write_space = tcp_space_callback;
    tp->af_ops = &ipv4_tcp_af_ops;
    return 0;
}

void tcp_v4_destroy_sock(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    // Timers go first, so none can fire on queues that are being emptied. The port is given up
    // last, and only if one is still held.
    tcp_clear_xmit_timers(sk);
    skb_queue_purge(&sk->write_queue);
    skb_queue_purge(&tp->ofo_queue);
    skb_queue_purge(&tp->reader_queue);
    tp->reader_queue_mem = 0;
    if (sk->prev)
        tcp_port_release(sk);
}

// ---- /proc/net/tcp ----

#define TCP_INFO_LINE 128

// Picks the pending timer that expires first and returns its kind: 1 for rexmit_timer, 4 for
// zwp_timer, 2 for sk->timer, 0 for none. An overdue timer gives a negative time. On a tie the
// earlier one in the list stays.
static int sock_timer_kind(sock* sk, long* when)
{
    tcb* tp = tcp_sk(sk);
    const kernel_timer* timers[3] = {&tp->rexmit_timer, &tp->zwp_timer, &sk->timer};
    const int kinds[3] = {1, 4, 2};
    int kind = 0;
    *when = 0;
    for (int i = 0; i < 3; i++) {
        if (!timer_pending(timers[i]))
            continue;
        long left = (long)(timers[i]->expires - jiffies);
        if (!kind || left < *when) {
            kind = kinds[i];
            *when = left;
        }
    }
    return kind;
}

static int format_sock(char* p, sock* sk, int sl)
{
    tcb* tp = tcp_sk(sk);
    long when;
    int kind = sock_timer_kind(sk, &when);
    socket* so = sk->sock_socket;
    inode* ino = so ? so->ino : nullptr;
    return sprintf(p, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %u %u %u %u", sl,
                   sk->rcv_saddr, sk->num, sk->daddr, net_ntohs(sk->dport), sk->state, tp->queue_end_seq - tp->snd_una,
                   tp->rcv_nxt - tp->copied_seq, kind, (unsigned long)when, tp->retransmits, ino ? (int)ino->i_uid : 0,
                   tp->probes_unanswered, ino ? ino->i_ino : 0UL, sk->refcnt, (void*)sk, tp->rto, tp->ack_timeout,
                   tp->quick_acks, tp->interactive);
}

static int format_req(char* p, sock* sk, open_request* req, int sl)
{
    socket* so = sk->sock_socket;
    inode* ino = so ? so->ino : nullptr;
    return sprintf(p, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %u %d %p", sl, req->local_addr,
                   sk->num, req->peer_addr, net_ntohs(req->peer_port), TCP_SYN_RECV, 0, 0, 1,
                   (unsigned)(req->expires - (u32)jiffies), req->retransmits, ino ? (int)ino->i_uid : 0, 0, 0U,
                   sk->refcnt, (void*)req);
}

static int format_tw(char* p, tcp_tw_bucket* tw, int sl)
{
    // The signed difference copes with a jiffies wrap, and a record whose time has passed but
    // which is not yet reaped shows 0.
    s32 left = (s32)(tw->expires - (u32)jiffies);
    return sprintf(p, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %d %d %p", sl, tw->rcv_saddr,
                   tw->num, tw->daddr, net_ntohs(tw->dport), tw->tw_state, 0, 0, 3, left > 0 ? left : 0, 0, 0, 0, 0,
                   tw->refcnt, (void*)tw);
}

// pos counts the bytes of the whole listing so far, including lines skipped before offset, while
// len counts those put in the buffer. Both grow by whole lines of 128 bytes.
struct info_walk {
    char* buffer;
    off_t offset;
    int length;
    off_t pos;
    int len;
    bool full() const { return len >= length; }
};

} // extern "C"

// Pads a formatted record to one 128-byte line when it lies past offset.
template <typename F> static void info_line(info_walk& w, F fmt)
{
    // Because lines have a fixed size, a line that ends at or before offset is passed over without
    // formatting it. Overlong text is cut to 127 bytes, so the newline keeps its place and later
    // offsets stay right.
    w.pos += TCP_INFO_LINE;
    if (w.pos <= w.offset || w.full())
        return;
    char tmp[TCP_INFO_LINE + 64];
    int n = fmt(tmp);
    if (n > TCP_INFO_LINE - 1)
        n = TCP_INFO_LINE - 1;
    memcpy(w.buffer + w.len, tmp, (unsigned)n);
    memset(w.buffer + w.len + n, ' ', (unsigned)(TCP_INFO_LINE - 1 - n));
    w.buffer[w.len + TCP_INFO_LINE - 1] = '\n';
    w.len += TCP_INFO_LINE;
}

// Each read walks the tables from the beginning and keeps only what lies past offset. Between two
// reads socks may come and go, so a line can be missed or shown twice.
extern "C" int tcp_get_info(char* buffer, char** start, off_t offset, int length)
{
    info_walk w{buffer, offset, length, 0, 0};
    info_line(w, [](char* p) {
        return sprintf(p, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                          "inode");
    });
    int sl = 0;
    {
        irq_guard g;
        // Raising the count holds off writers of the listening chains without turning softirqs off
        // for the whole walk. Open requests are changed by incoming segments, so softirqs are off
        // while a listener's requests are listed.
        tcp_listen_readers++;
    }
    for (int i = 0; i < TCP_LHTABLE_SIZE && !w.full(); i++) {
        for (sock* sk = tcp_listen_hash[i]; sk && !w.full(); sk = sk->next, sl++) {
            info_line(w, [&](char* p) { return format_sock(p, sk, sl); });
            bh_off_guard bh;
            tcp_listen_state* lopt = tcp_sk(sk)->listen_state;
            if (!lopt || !lopt->qlen)
                continue;
            for (int s = 0; s < TCP_SYNQ_HSIZE && !w.full(); s++)
                for (open_request* req = lopt->slots[s]; req && !w.full(); req = req->next, sl++)
                    info_line(w, [&](char* p) { return format_req(p, sk, req, sl); });
        }
    }
    {
        irq_guard g;
        if (--tcp_listen_readers == 0)
            __wake_up(&tcp_listen_wait, 35);
    }
    {
        bh_off_guard bh;
        for (int i = 0; i < tcp_conn_hash_size && !w.full(); i++) {
            for (sock* sk = tcp_conn_hash[i].chain; sk && !w.full(); sk = sk->next, sl++)
                info_line(w, [&](char* p) { return format_sock(p, sk, sl); });
            for (sock* s = tcp_conn_hash[i + tcp_conn_hash_size].chain; s && !w.full(); s = s->next, sl++)
                info_line(w, [&](char* p) { return format_tw(p, (tcp_tw_bucket*)s, sl); });
        }
    }
    *start = buffer + w.len - (w.pos - offset);
    int n = (int)(w.pos - offset);
    if (n > length)
        n = length;
    return n < 0 ? 0 : n;
}

extern "C" {

// ---- boot ----

__init void tcp_init(void)
{
    tcp_openreq_cachep = kmem_cache_create("tcp_open_request", sizeof(open_request), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!tcp_openreq_cachep)
        panic("tcp_init: Cannot alloc open_request cache.");
    tcp_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!tcp_bucket_cachep)
        panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
    tcp_timewait_cachep = kmem_cache_create("tcp_tw_bucket", sizeof(tcp_tw_bucket), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!tcp_timewait_cachep)
        panic("tcp_init: Cannot alloc tcp_tw_bucket cache.");

    // One order step up for each doubling of memory, starting from one table page per 2048 pages.
    // The loop below steps down again when no block that large can be had.
    unsigned long goal = num_physpages >> 11;
    int order = 0;
    while ((1UL << order) < goal)
        order++;
    do {
        tcp_conn_hash_size = (int)((PAGE_SIZE << order) / 16);
        // Clears the lowest set bit until a single one is left, which rounds down to a power of
        // two for the mask in tcp_conn_hashfn.
        while (tcp_conn_hash_size & (tcp_conn_hash_size - 1))
            tcp_conn_hash_size &= tcp_conn_hash_size - 1;
        tcp_conn_hash = order < MAX_ORDER ? (tcp_ehash_bucket*)__get_free_pages(ALLOC_ATOMIC, (unsigned long)order) : nullptr;
    } while (!tcp_conn_hash && --order > 0);
    if (!tcp_conn_hash)
        panic("Failed to allocate TCP established hash table\n");
    memset(tcp_conn_hash, 0, 2 * tcp_conn_hash_size * sizeof(tcp_ehash_bucket));

    do {
        tcp_port_hash_size = (int)((PAGE_SIZE << order) / 8);
        if (tcp_port_hash_size > 65536 && order > 0)
            continue;
        tcp_port_hash = (tcp_bind_hashbucket*)__get_free_pages(ALLOC_ATOMIC, (unsigned long)order);
    } while (!tcp_port_hash && --order >= 0);
    if (!tcp_port_hash)
        panic("Failed to allocate TCP bind hash table\n");
    memset(tcp_port_hash, 0, tcp_port_hash_size * sizeof(tcp_bind_hashbucket));

    // order now tells the size of the port table and serves as a measure of the machine's memory.
    // Order 5 gives 4096 << 1 = 8192 orphans; order 1 gives a range from 2048, and 8192 >> 2 =
    // 2048 orphans.
    if (order >= 5) {
        tcp_local_port_range[0] = 32768;
        tcp_local_port_range[1] = 61000;
        tcp_max_orphans = 4096 << (order - 4);
        tcp_timewait_limit = 180000;
        tcp_max_syn_backlog = 1024;
    } else if (order < 3) {
        tcp_local_port_range[0] = (3 - order) * 1024;
        tcp_max_syn_backlog = 128;
        tcp_max_orphans >>= 3 - order;
        tcp_timewait_limit >>= 3 - order;
    }
    tcp_port_rover = tcp_local_port_range[0] - 1;
    printk("TCP: Hash tables configured (established %d bind %d)\n", 2 * tcp_conn_hash_size, tcp_port_hash_size);
}

static inode tcp_inode;

// Builds the control socket by hand around a static inode, since replies for segments without a
// sock need a sock to send through. tcp_v4_send_reset and tcp_v4_send_bare_ack test the pointer
// for null, as it is unset before this runs.
__init void tcp_v4_init(net_proto_family* ops)
{
    tcp_inode.i_mode = 0xC000;
    tcp_inode.i_uid = 0;
    tcp_inode.i_gid = 0;
    socket* s = socki_socket(&tcp_inode);
    *s = socket{};
    init_waitqueue_head(&s->wait);
    s->ino = &tcp_inode;
    s->state = SS_UNCONNECTED;
    s->type = SOCK_RAW;
    tcp_control_socket = s;
    if (ops->create(s, IPPROTO_TCP) < 0)
        panic("Failed to create the TCP control socket.\n");
    // Replies go out from the receive path, where sleeping for memory is not possible.
    s->sk->allocation = ALLOC_ATOMIC;
    s->sk->ip.ttl = 255;
    // A raw sock of the family: out of the raw chains, it receives nothing.
    s->sk->prot->unhash(s->sk);
}

} // extern "C"
