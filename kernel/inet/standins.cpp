// What the IPv4 code calls that is not built yet. Each stand-in keeps its
// final name and signature; its tag says what the real one does (`make
// standins` lists them).
#include <abi/errno.h>
#include <tamro/arp.h>
#include <tamro/igmp.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/netdevice.h>
#include <tamro/protocol.h>
#include <tamro/raw.h>
#include <tamro/route.h>
#include <tamro/sock.h>
#include <tamro/tcp.h>
#include <tamro/timer.h>

extern "C" {

u32 arp_hash(const void* key, const net_device* dev);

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

// STANDIN arp_mcast_hw_addr: the link-level address of a multicast group
// on a device. Now: only Ethernet's 01:00:5e with the group's low 23 bits.
int arp_mcast_hw_addr(u32 addr, u8* haddr, net_device* dev, int)
{
    if (dev->type != ARPHRD_ETHER)
        return -EINVAL;
    const u8* a = (const u8*)&addr;
    haddr[0] = 0x01;
    haddr[1] = 0x00;
    haddr[2] = 0x5e;
    haddr[3] = a[1] & 0x7f;
    haddr[4] = a[2];
    haddr[5] = a[3];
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


// ---- end of TCP

} // extern "C"
