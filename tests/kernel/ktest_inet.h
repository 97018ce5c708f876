// What the IPv4 cases share: a driver-owned Ethernet test device that
// takes frames and drops them, and IPv4 addresses written as four octets.
#ifndef _KTEST_INET_H
#define _KTEST_INET_H
#include <abi/in.h>
#include <asm/uaccess.h>
#include <tamro/inetdevice.h>
#include <tamro/string.h>

namespace ktest_inet {

inline int open(net_device* d)
{
    netif_start_queue(d);
    return 0;
}
inline int stop(net_device*)
{
    return 0;
}
inline int xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return 0;
}

// A fresh Ethernet device record named by the caller's buffer.
inline void setup(net_device& dev, char* name)
{
    memset(&dev, 0, sizeof(dev));
    dev.name = name;
    ether_setup(&dev);
    dev.open = open;
    dev.stop = stop;
    dev.start_xmit = xmit;
}

// An address ioctl (SIOCSIFADDR, SIOCGIFNETMASK, ...) on a device by name.
inline int addr_ioctl(unsigned cmd, const char* name, u32 addr)
{
    if_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.ifr_name, name);
    auto* sin = (sockaddr_in*)&r.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    kernel_addr_limit_scope k;
    return devinet_ioctl(cmd, &r);
}

// "lo" with 127.0.0.1, for cases whose local routes go out through it;
// true when the caller made its IPv4 data (and gives it back with lo_done).
inline bool lo_ready()
{
    if (in_dev_of(&loopback_dev))
        return false;
    return addr_ioctl(SIOCSIFADDR, "lo", net_htonl(INADDR_LOOPBACK)) == 0;
}

inline void lo_done(bool made)
{
    if (!made || !in_dev_of(&loopback_dev))
        return;
    rtnl_lock();
    inetdev_destroy(in_dev_of(&loopback_dev));
    rtnl_unlock();
}

} // namespace ktest_inet

// a.b.c.d in network order
inline u32 A(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return net_htonl((a << 24) | (b << 16) | (c << 8) | d);
}

#endif
