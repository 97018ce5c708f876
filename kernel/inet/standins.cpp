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


// ---- TCP


// ---- end of TCP

} // extern "C"
