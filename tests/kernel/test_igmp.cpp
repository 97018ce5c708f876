// Multicast group membership in the running kernel, on a test Ethernet
// device: joins by index and by local address (the device reference the
// address lookup takes is given back), repeat joins, the membership limit,
// two sockets sharing a group's filter entry, and a device going down and
// up with its groups kept.
#include <abi/errno.h>
#include <abi/if.h>
#include <abi/in.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <tamro/igmp.h>
#include <tamro/route.h>
#include <tamro/string.h>

namespace {

char dev_name[IFNAMSIZ] = "mctest0";
net_device tdev;

void td_up()
{
    ktest_inet::setup(tdev, dev_name);
    tdev.hw_addr[0] = 0x02;
    tdev.hw_addr[5] = 0x66;
    register_netdev(&tdev);
    rtnl_lock();
    dev_change_flags(&tdev, IFF_UP | IFF_BROADCAST | IFF_MULTICAST);
    rtnl_unlock();
    ktest_inet::addr_ioctl(SIOCSIFADDR, dev_name, A(10, 81, 0, 1));
}

void set_up(bool up)
{
    rtnl_lock();
    dev_change_flags(&tdev, up ? IFF_UP | IFF_BROADCAST | IFF_MULTICAST : IFF_BROADCAST | IFF_MULTICAST);
    rtnl_unlock();
}

sock* udp_sock(socket** s)
{
    *s = nullptr;
    if (sock_create(PF_INET, SOCK_DGRAM, 0, s) < 0)
        return nullptr;
    return (*s)->sk;
}

ip_mreqn req(u32 group, u32 local, int index)
{
    ip_mreqn r;
    r.imr_multiaddr = group;
    r.imr_address = local;
    r.imr_ifindex = index;
    return r;
}

int join(sock* sk, ip_mreqn r)
{
    return ip_mc_join_group(sk, &r);
}

int leave(sock* sk, ip_mreqn r)
{
    return ip_mc_leave_group(sk, &r);
}

// Whether the device's filter holds the link address of group 239.1.x.y.
bool filtered(u8 x, u8 y)
{
    const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, x, y};
    for (dev_mc_entry* m = tdev.mc_list; m; m = m->next)
        if (m->dmi_addrlen == 6 && memcmp(m->dmi_addr, want, 6) == 0)
            return true;
    return false;
}

int joined(u32 group)
{
    return ip_check_mc(in_dev_of(&tdev), group);
}

} // namespace

KTEST(igmp_memberships)
{
    td_up();
    socket *s1, *s2;
    sock* a = udp_sock(&s1);
    sock* b = udp_sock(&s2);
    KEXPECT_TRUE(a && b);
    if (!a || !b)
        return;
    const u32 G = A(239, 1, 0, 7);
    const int idx = tdev.ifindex;

    // By local address: the device is found through its address and its
    // reference is not kept; a second identical join is refused.
    int refs = tdev.refcount;
    KEXPECT_EQ(join(a, req(G, A(10, 81, 0, 1), 0)), 0);
    KEXPECT_EQ(tdev.refcount, refs);
    KEXPECT_EQ(join(a, req(G, A(10, 81, 0, 1), 0)), -EADDRINUSE);
    KEXPECT_EQ(tdev.refcount, refs);
    KEXPECT_EQ(joined(G), 1);
    KEXPECT_TRUE(filtered(0, 7));
    KEXPECT_EQ(leave(a, req(G, A(10, 81, 0, 1), 0)), 0);
    KEXPECT_EQ(joined(G), 0);
    KEXPECT_TRUE(!filtered(0, 7));
    KEXPECT_EQ(leave(a, req(G, A(10, 81, 0, 1), 0)), -EADDRNOTAVAIL);
    KEXPECT_EQ(join(a, req(A(10, 1, 2, 3), 0, idx)), -EINVAL);
    KEXPECT_EQ(join(a, req(G, A(10, 82, 0, 1), 0)), -ENODEV);

    // By index without a local address: a repeat join counts and needs two leaves.
    KEXPECT_EQ(join(a, req(G, 0, idx)), 0);
    KEXPECT_EQ(join(a, req(G, 0, idx)), 0);
    KEXPECT_EQ(leave(a, req(G, 0, idx)), 0);
    KEXPECT_EQ(joined(G), 1);
    KEXPECT_EQ(leave(a, req(G, 0, 0)), 0); // index 0 matches any
    KEXPECT_EQ(joined(G), 0);

    // Two sockets share one filter entry until both have left.
    int entries = tdev.mc_count;
    KEXPECT_EQ(join(a, req(G, 0, idx)), 0);
    KEXPECT_EQ(join(b, req(G, 0, idx)), 0);
    KEXPECT_EQ(tdev.mc_count, entries + 1);
    KEXPECT_EQ(leave(a, req(G, 0, idx)), 0);
    KEXPECT_TRUE(filtered(0, 7));
    KEXPECT_EQ(leave(b, req(G, 0, idx)), 0);
    KEXPECT_TRUE(!filtered(0, 7));
    KEXPECT_EQ(tdev.mc_count, entries);

    // Twenty memberships a socket; the 21st is refused.
    for (int i = 0; i < 20; i++)
        KEXPECT_EQ(join(a, req(A(239, 1, 1, (unsigned)i), 0, idx)), 0);
    KEXPECT_EQ(join(a, req(A(239, 1, 1, 20), 0, idx)), -ENOBUFS);

    // Down unloads the filter and keeps the groups; up loads them again.
    set_up(false);
    KEXPECT_EQ(joined(A(239, 1, 1, 3)), 1);
    KEXPECT_TRUE(!filtered(1, 3));
    set_up(true);
    KEXPECT_TRUE(filtered(1, 3));

    // Closing the socket drops all its memberships.
    sock_release(s1);
    KEXPECT_EQ(joined(A(239, 1, 1, 3)), 0);
    KEXPECT_TRUE(!filtered(1, 3));
    sock_release(s2);
    rt_cache_flush(0);
    unregister_netdev(&tdev);
}
