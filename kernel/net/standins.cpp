// What the start-up sequence calls of the network code, which is not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <abi/errno.h>
#include <tamro/arp.h>
#include <tamro/inetdevice.h>
#include <tamro/inetpeer.h>
#include <tamro/ip_fib.h>
#include <tamro/init.h>
#include <tamro/neighbour.h>
#include <tamro/proc_fs.h>
#include <tamro/route.h>
#include <tamro/snmp.h>
#include <tamro/net.h>
#include <tamro/netdevice.h>
#include <tamro/sock.h>

extern "C" {

u32 arp_hash(const void* key, const net_device* dev);

// STANDIN arp_tbl: the ARP neighbour table with its parameters and
// constructors. Now: a table never filled, so every search finds nothing;
// its parameters (all zero) only serve as the template of each device's
// copy.
neigh_table arp_tbl;

// STANDIN arp_hash: the ARP table's hash of an address. Now: one bucket.
u32 arp_hash(const void*, const net_device*)
{
    return 0;
}

// STANDIN rt_cache_flush: empties the route cache at once or after a
// delay. Now: there is no route cache to empty.
void rt_cache_flush(int) {}

// STANDIN arp_ifdown: drops a device's ARP entries when it goes down.
// Now: the ARP table holds no entries.
void arp_ifdown(net_device*) {}

// STANDIN arp_find: resolves an IPv4 next hop's link address and fills
// the frame's destination, or queues the frame until the reply. Now: no
// ARP exists, so the frame is dropped (1).
int arp_find(unsigned char*, sk_buff* skb)
{
    kfree_skb(skb);
    return 1;
}

// STANDIN ppp_init: starts the PPP generic driver.
__init int ppp_init(void)
{
    return 0;
}

// STANDIN ppp_async_init: registers the PPP asynchronous line discipline.
__init int ppp_async_init(void)
{
    return 0;
}

} // extern "C"

__initcall(ppp_init);
__initcall(ppp_async_init);
