// What the start-up sequence calls of the network code, which is not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <abi/errno.h>
#include <tamro/init.h>
#include <tamro/net.h>
#include <tamro/netdevice.h>
#include <tamro/sock.h>

extern "C" {

// STANDIN inet_proto_init: registers the IPv4 family and starts ARP, IPv4,
// TCP and ICMP. Now: registers nothing, so PF_INET sockets fail with
// -EINVAL like any unregistered family.
__init void inet_proto_init(net_proto*) {}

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
