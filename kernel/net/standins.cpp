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

} // extern "C"

