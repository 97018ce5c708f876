// What the IPv4 code calls that is not built yet. Each stand-in keeps its
// final name and signature; its tag says what the real one does (`make
// standins` lists them).
#include <abi/errno.h>
#include <tamro/arp.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/netdevice.h>
#include <tamro/protocol.h>
#include <tamro/route.h>
#include <tamro/sock.h>
#include <tamro/tcp.h>

extern "C" {

u32 arp_hash(const void* key, const net_device* dev);

// STANDIN icmp_rcv: checks and dispatches a received ICMP message. Now: the
// message is dropped.
int icmp_rcv(sk_buff* skb, unsigned short)
{
    kfree_skb(skb);
    return 0;
}

// STANDIN icmp_send: sends an ICMP error about a received or locally
// built datagram. Now: nothing is sent.
void icmp_send(sk_buff*, int, int, u32) {}

// STANDIN udp_rcv: checks a received UDP datagram and queues it on the
// bound socket. Now: the datagram is dropped.
int udp_rcv(sk_buff* skb, unsigned short)
{
    kfree_skb(skb);
    return 0;
}

// STANDIN udp_err: hands an ICMP error to the UDP socket it concerns. Now:
// no UDP sockets exist.
void udp_err(sk_buff*, unsigned char*, int) {}

// STANDIN tcp_v4_rcv: finds the TCP sock of a received segment and
// processes it. Now: the segment is dropped.
int tcp_v4_rcv(sk_buff* skb, unsigned short)
{
    kfree_skb(skb);
    return 0;
}

// STANDIN tcp_v4_err: hands an ICMP error to the TCP sock it concerns. Now:
// no TCP socks exist.
void tcp_v4_err(sk_buff*, unsigned char*, int) {}

// STANDIN ip_rcv: checks a received IPv4 header, routes the datagram and
// runs the route's input. Now: the datagram is dropped.
int ip_rcv(sk_buff* skb, net_device*, packet_type*)
{
    kfree_skb(skb);
    return 0;
}

// STANDIN ip_local_deliver: reassembles and hands a local datagram to raw
// sockets and its transport protocol. Now: the datagram is dropped.
int ip_local_deliver(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

// STANDIN ip_init: registers the IPv4 packet type and sets up the route
// cache and peers. Now: no packet type, only the route cache's set-up.
void ip_init(void)
{
    ip_rt_init();
    inet_initpeers();
}

// STANDIN ip_queue_xmit: routes, heads and sends a built TCP segment. Now:
// there is no route: -EHOSTUNREACH.
int ip_queue_xmit(sk_buff* skb)
{
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

// STANDIN ip_build_xmit: builds a datagram (or its fragments) around the
// data of getfrag and sends it. Now: -ENETUNREACH.
int ip_build_xmit(sock*, ip_getfrag_t, const void*, unsigned int, ip_send_params*, rtable*, int)
{
    return -ENETUNREACH;
}

// STANDIN ip_build_and_send: heads and sends a SYN-ACK on its route. Now:
// the segment is dropped.
void ip_build_and_send(sk_buff* skb, sock*, u32, u32, ip_options*)
{
    kfree_skb(skb);
}

// STANDIN ip_send_reply: answers a received datagram from a control sock.
// Now: nothing is sent.
void ip_send_reply(sock*, sk_buff*, ip_reply_parts*, unsigned int) {}

// STANDIN ip_output: the output of unicast routes. Now: dropped, -EINVAL.
int ip_output(sk_buff* skb)
{
    kfree_skb(skb);
    return -EINVAL;
}

// STANDIN ip_mc_output: the output of multicast and broadcast routes,
// looping copies back. Now: dropped, -EINVAL.
int ip_mc_output(sk_buff* skb)
{
    kfree_skb(skb);
    return -EINVAL;
}

// STANDIN ip_forward: the input of forwarding routes. Now: dropped, -1.
int ip_forward(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

// STANDIN ip_setsockopt: the options of level SOL_IP. Now: -ENOPROTOOPT.
int ip_setsockopt(sock*, int, int, char*, int)
{
    return -ENOPROTOOPT;
}

// STANDIN ip_getsockopt: reads the options of level SOL_IP. Now:
// -ENOPROTOOPT.
int ip_getsockopt(sock*, int, int, char*, int*)
{
    return -ENOPROTOOPT;
}

// STANDIN ip_cmsg_send: takes the IP control messages of a send. Now: none
// accepted, -EINVAL.
int ip_cmsg_send(msghdr*, ip_send_params*)
{
    return -EINVAL;
}

// STANDIN ip_cmsg_recv: adds the wanted IP control messages to a receive.
// Now: none.
void ip_cmsg_recv(msghdr*, sk_buff*) {}

// STANDIN ip_icmp_error: queues an ICMP error report on a socket. Now:
// nothing is queued.
void ip_icmp_error(sock*, sk_buff*, int, u16, u32, u8*) {}

// STANDIN ip_report_local_error: queues a local error report. Now: nothing
// is queued.
void ip_report_local_error(sock*, int, u32, u16, u32) {}

// STANDIN ip_recv_error: reads the error queue. Now: empty, -EAGAIN.
int ip_recv_error(sock*, msghdr*, int)
{
    return -EAGAIN;
}

// STANDIN ip_ra_control: joins or leaves the router-alert chain. Now:
// -ENOBUFS.
int ip_ra_control(sock*, int, void (*)(sock*))
{
    return -ENOBUFS;
}

// ---- route cache, peers, ARP

// STANDIN ip_route_input: binds a received datagram to a cached or new input
// route. Now: no route cache, every datagram is refused.
int ip_route_input(sk_buff*, u32, u32, u8, net_device*)
{
    return -EINVAL;
}

// STANDIN ip_route_output_key: finds or makes the output route of a key.
// Now: no route cache, nothing is reachable.
int ip_route_output_key(rtable**, const rt_key*)
{
    return -ENETUNREACH;
}

// STANDIN ip_route_output: finds or makes the output route of a datagram
// this host sends. Now: no route cache, nothing is reachable.
int ip_route_output(rtable**, u32, u32, u32, int)
{
    return -ENETUNREACH;
}

// STANDIN ip_rt_init: makes the route cache, then the interface addresses
// and forwarding tables. Now: only the latter two.
void ip_rt_init(void)
{
    devinet_init();
    ip_fib_init();
}

// STANDIN ip_error: answers a datagram of an error route with ICMP. Now:
// drops it.
int ip_error(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

// STANDIN ip_rt_redirect: applies a received redirect to cached routes.
// Now: no cached routes.
void ip_rt_redirect(u32, u32, u32, u32, u8, net_device*) {}

// STANDIN ip_rt_send_redirect: sends a rate-limited redirect for a
// forwarded datagram. Now: sends none.
void ip_rt_send_redirect(sk_buff*) {}

// STANDIN ip_rt_frag_needed: lowers cached path MTUs from a fragmentation
// needed message and returns the estimate. Now: the MTU given.
u16 ip_rt_frag_needed(const iphdr*, u16 new_mtu)
{
    return new_mtu;
}

// STANDIN ip_rt_lower_pmtu: lowers one route's path MTU. Now: nothing.
void ip_rt_lower_pmtu(dst_entry*, u32) {}

// STANDIN __ip_select_ident: fills an outgoing header's identification
// from the destination's peer counter. Now: leaves it.
void __ip_select_ident(iphdr*, dst_entry*) {}

// STANDIN rt_bind_peer: attaches the destination's peer record. Now: none.
void rt_bind_peer(rtable*, int) {}

// STANDIN ip_rt_source_address: the source address of a route, for
// options. Now: the route's source.
void ip_rt_source_address(u8* where, rtable* rt)
{
    __builtin_memcpy(where, &rt->rt_src, 4);
}

// STANDIN inet_getpeer: the long-lived record of a remote address. Now:
// none is kept.
inet_peer* inet_getpeer(u32, int)
{
    return nullptr;
}

// STANDIN inet_putpeer: drops a reference to a peer record. Now: nothing.
void inet_putpeer(inet_peer*) {}

// STANDIN inet_initpeers: sets the peer pool up. Now: nothing.
void inet_initpeers(void) {}

// STANDIN arp_init: registers ARP's table, packet type and /proc/net/arp.
// Now: only the table's key length, so device parameters can be made.
void arp_init(void)
{
    arp_tbl.key_len = 4;
    arp_tbl.hash = arp_hash;
}

// STANDIN arp_bind_neighbour: gives a route its next hop's ARP entry. Now:
// none.
int arp_bind_neighbour(dst_entry*)
{
    return 0;
}

// STANDIN arp_ioctl: the ARP table ioctls. Now: no ARP table.
int arp_ioctl(unsigned int, void*)
{
    return -EINVAL;
}

// STANDIN ip_tos2prio: the queueing priority of each TOS value.
const u8 ip_tos2prio[16] = {0, 1, 0, 1, 2, 1, 2, 1, 6, 1, 6, 1, 4, 1, 4, 1};

// STANDIN ipv4_config: the global IPv4 settings (all off).
ipv4_config_rec ipv4_config;

// ---- end of route cache, peers, ARP

// ---- TCP

// STANDIN tcp_clear_xmit_timers: stops the retransmit, delayed-ACK, probe
// and keepalive timers of a sock, dropping their references. Now: no TCP
// timer is ever armed, so there is nothing to stop.
void tcp_clear_xmit_timers(sock* sk)
{
    sk->tp_pinfo.ack_blocked = 0;
}

// STANDIN tcp_sack_mark: marks the write queue's segments that the peer's
// SACK blocks cover. Now: nothing is ever in flight to mark.
void tcp_sack_mark(sock*, const u8*, int) {}

// STANDIN tcp_unhash: takes a sock out of the connection or listening
// hash. Now: no sock is ever hashed.
void tcp_unhash(sock*) {}

// STANDIN tcp_destroy_sock: final destruction of a dead closed TCP sock.
// Now: no TCP sock exists to destroy.
void tcp_destroy_sock(sock*) {}

// STANDIN tcp_v4_init_sock: sets up a new TCP sock. Now: there is no TCP,
// so a stream socket cannot be made.
int tcp_v4_init_sock(sock*)
{
    return -EPROTONOSUPPORT;
}

// STANDIN tcp_prot: TCP's protocol table. Now: only its init and unhash
// slots, so stream sockets are refused at creation.
proto tcp_prot = {
    nullptr, nullptr, nullptr, nullptr, nullptr, tcp_v4_init_sock, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, tcp_unhash, nullptr, "TCP", 0,
};

// STANDIN tcp_local_port_range: the ephemeral ports of TCP and UDP. Now:
// the built-in range.
int tcp_local_port_range[2] = {1024, 4999};

// STANDIN tcp_timewait_count: the TIME-WAIT records. Now: none.
int tcp_timewait_count;

// STANDIN tcp_poll: the poll of an IPv4 stream socket. Now: no stream
// socket exists to poll.
unsigned int tcp_poll(filp*, socket*, poll_table*)
{
    return 0;
}

// STANDIN tcp_listen_start: moves a closed TCP sock to LISTEN. Now: no
// stream socket exists to listen.
int tcp_listen_start(sock*)
{
    return -EOPNOTSUPP;
}

// STANDIN tcp_get_info: /proc/net/tcp. Now: no TCP socks, no text.
int tcp_get_info(char* buffer, char** start, off_t, int)
{
    *start = buffer;
    return 0;
}

// STANDIN tcp_v4_init: makes the TCP control socket. Now: no TCP.
void tcp_v4_init(net_proto_family*) {}

// STANDIN tcp_init: TCP's tables, caches and limits. Now: no TCP.
void tcp_init(void) {}

// ---- end of TCP

} // extern "C"
