// IPv4 interface addresses in the running kernel: the address ioctls on a
// driver-owned Ethernet test device (values, classful defaults, masks,
// rights, bad pointers, names), the list order of primaries and secondaries
// with their announcements, the interface-list records, source address
// choice, "lo" getting 127.0.0.1/8 when it comes up, the device events, and
// the address text helpers.
#include <abi/errno.h>
#include <abi/if.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <tamro/igmp.h>
#include <tamro/inetdevice.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/snmp.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

// 15 characters: the longest name a device can have.
char dev_name[IFNAMSIZ] = "inetaddrtest015";
net_device tdev;

void td_setup()
{
    ktest_inet::setup(tdev, dev_name);
}

// ---- the address announcements ----

struct Event {
    unsigned long what;
    u32 local;
};
Event events[16];
int nevents;

int record(notifier_block*, unsigned long event, void* d)
{
    auto* ifa = (in_ifaddr*)d;
    if (nevents < 16)
        events[nevents++] = {event, ifa->ifa_local};
    return NOTIFY_DONE;
}
notifier_block recorder = {record, nullptr, 0};

// ---- ioctls through a kernel buffer ----

if_request req(const char* name)
{
    if_request r;
    memset(&r, 0, sizeof(r));
    memcpy(r.ifr_name, name, strlen(name) < IFNAMSIZ ? strlen(name) : IFNAMSIZ);
    return r;
}

int ioctl_addr(unsigned cmd, const char* name, u32 addr, unsigned short family = AF_INET)
{
    if_request r = req(name);
    auto* sin = (sockaddr_in*)&r.ifr_addr;
    sin->sin_family = family;
    sin->sin_addr.s_addr = addr;
    kernel_addr_limit_scope k;
    return devinet_ioctl(cmd, &r);
}

// The address a get returns, or the error as a negative number's bits.
u32 get_addr(unsigned cmd, const char* name)
{
    if_request r = req(name);
    r.ifr_addr.sa_family = 0x1234; // cleared by the get
    int err;
    {
        kernel_addr_limit_scope k;
        err = devinet_ioctl(cmd, &r);
    }
    if (err)
        return (u32)err;
    auto* sin = (sockaddr_in*)&r.ifr_addr;
    return sin->sin_family == AF_INET ? sin->sin_addr.s_addr : 0xdeadbeef;
}

struct NoCaps {
    u32 saved = current->cap_effective;
    NoCaps() { current->cap_effective = 0; }
    ~NoCaps() { current->cap_effective = saved; }
};

in_ifaddr* add_direct(u32 local, int prefixlen, u8 scope = 0)
{
    in_ifaddr* ifa = inet_alloc_ifa();
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = (u8)prefixlen;
    ifa->ifa_mask = inet_make_mask(prefixlen);
    ifa->ifa_scope = scope;
    strlcpy(ifa->ifa_label, dev_name, IFNAMSIZ);
    return ifa;
}

// The device's addresses in list order, "local/prefix[s]" each.
void list_text(net_device* dev, char* out)
{
    out[0] = 0;
    in_device* in_dev = in_dev_of(dev);
    for (in_ifaddr* ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next) {
        char a[16];
        sprintf(out + strlen(out), "%s%s/%d%s", out[0] ? " " : "", in_ntoa_r(ifa->ifa_local, a),
                ifa->ifa_prefixlen, inet_ifa_primary(ifa) ? "" : "s");
    }
}

} // namespace

KTEST(inetaddr_text_conversion)
{
    static const struct {
        const char* text;
        u32 addr;
    } cases[] = {
        {"10.1.2.3", A(10, 1, 2, 3)},
        {"10.1", A(10, 1, 0, 0)},
        {"1.2.4.300", A(1, 2, 5, 44)}, // 300 spills its 0x1 into the byte above
        {"255.255.255.255", 0xffffffffu},
        {"", 0},
    };
    for (auto& c : cases)
        KEXPECT_EQ(in_aton(c.text), c.addr);
    char buf[16];
    KEXPECT_STREQ(in_ntoa(A(192, 168, 0, 1)), "192.168.0.1");
    KEXPECT_STREQ(in_ntoa_r(A(255, 255, 255, 255), buf), "255.255.255.255");
    KEXPECT_STREQ(in_ntoa_r(0, buf), "0.0.0.0");

    // the classful and mask rules
    KEXPECT_EQ(inet_abc_len(A(0, 1, 2, 3)), 0);
    KEXPECT_EQ(inet_abc_len(A(127, 0, 0, 1)), 8);
    KEXPECT_EQ(inet_abc_len(A(172, 16, 0, 1)), 16);
    KEXPECT_EQ(inet_abc_len(A(223, 1, 1, 1)), 24);
    KEXPECT_EQ(inet_abc_len(A(224, 0, 0, 1)), -1);
    for (int n = 0; n <= 32; n++) {
        KEXPECT_EQ(inet_mask_len(inet_make_mask(n)), n);
        KEXPECT_TRUE(!bad_mask(inet_make_mask(n)));
    }
    KEXPECT_EQ(inet_make_mask(24), A(255, 255, 255, 0));
    KEXPECT_TRUE(bad_mask(A(255, 0, 255, 0)));
    KEXPECT_TRUE(bad_mask(A(0, 0, 0, 255)));
}

KTEST(inetaddr_lo_gets_loopback_address)
{
    KEXPECT_TRUE(in_dev_of(&loopback_dev) == nullptr); // nothing set it up yet
    bool listening = false;
    for (notifier_block* nb = netdev_notifier_chain; nb; nb = nb->next)
        listening |= nb == &ip_netdev_notifier;
    KEXPECT_TRUE(listening);

    rtnl_lock();
    in_device* in_dev = inetdev_init(&loopback_dev);
    KEXPECT_TRUE(in_dev && in_dev_of(&loopback_dev) == in_dev);
    KEXPECT_EQ(in_dev->refcnt, 2); // its own and the all-hosts group's: "lo" is up
    KEXPECT_EQ(ip_check_mc(in_dev, A(224, 0, 0, 1)), 1);
    KEXPECT_EQ(in_dev->cnf.accept_source_route, 1);
    KEXPECT_EQ(ipv4_devconf.accept_source_route, 0);
    inetdev_event(&ip_netdev_notifier, NETDEV_UP, &loopback_dev);
    rtnl_unlock();
    in_ifaddr* ifa = in_dev->ifa_list;
    KEXPECT_TRUE(ifa && !ifa->ifa_next);
    KEXPECT_EQ(ifa->ifa_local, A(127, 0, 0, 1));
    KEXPECT_EQ(ifa->ifa_mask, A(255, 0, 0, 0));
    KEXPECT_EQ(ifa->ifa_prefixlen, 8);
    KEXPECT_EQ(ifa->ifa_scope, RT_SCOPE_HOST);
    KEXPECT_EQ(ifa->ifa_broadcast, 0u);
    KEXPECT_STREQ(ifa->ifa_label, "lo");
    KEXPECT_EQ(get_addr(SIOCGIFADDR, "lo"), A(127, 0, 0, 1));
    KEXPECT_EQ(get_addr(SIOCGIFNETMASK, "lo"), A(255, 0, 0, 0));
    // The whole loopback network is local, in the local table only.
    KEXPECT_EQ(inet_addr_type(A(127, 0, 0, 1)), RTN_LOCAL);
    KEXPECT_EQ(inet_addr_type(A(127, 9, 8, 7)), RTN_LOCAL);
    KEXPECT_EQ(inet_addr_type(A(127, 255, 255, 255)), RTN_BROADCAST);

    // The interface list carries the address as one 32-byte record.
    if_request recs[2];
    memset(recs, 0, sizeof(recs));
    if_conf ifc = {(int)sizeof(recs), (char*)recs};
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(dev_ioctl(SIOCGIFCONF, &ifc), 0);
    }
    KEXPECT_EQ(ifc.ifc_len, 32);
    KEXPECT_STREQ(recs[0].ifr_name, "lo");
    KEXPECT_EQ(((sockaddr_in*)&recs[0].ifr_addr)->sin_family, AF_INET);
    KEXPECT_EQ(((sockaddr_in*)&recs[0].ifr_addr)->sin_addr.s_addr, A(127, 0, 0, 1));

    // Outside the semaphore the routines still work, and say where.
    unsigned long pos = ktest_log_end();
    in_ifaddr** link = &in_dev->ifa_list;
    rtnl_lock();
    inet_del_ifa(in_dev, link, 1); // the last address: the record goes too
    rtnl_unlock();
    KEXPECT_TRUE(in_dev_of(&loopback_dev) == nullptr);
    rtnl_lock();
    in_dev = inetdev_init(&loopback_dev);
    rtnl_unlock();
    inetdev_destroy(in_dev);
    char log[256];
    ktest_log_since(pos, log, sizeof(log));
    KEXPECT_TRUE(strstr(log, "RTNL: assertion failed at devinet(") != nullptr);
    KEXPECT_TRUE(strstr(log, "):inetdev_destroy") != nullptr);
    KEXPECT_TRUE(in_dev_of(&loopback_dev) == nullptr);
    KEXPECT_EQ(get_addr(SIOCGIFADDR, "lo"), (u32)-EADDRNOTAVAIL);
}

KTEST(inetaddr_ioctls)
{
    td_setup();
    KEXPECT_EQ(register_netdev(&tdev), 0);
    register_inetaddr_notifier(&recorder);
    int dev_refs = tdev.refcount;
    const char* longname = "inetaddrtest015X"; // 16 bytes, no terminator: cut to 15

    KEXPECT_EQ(get_addr(SIOCGIFADDR, dev_name), (u32)-EADDRNOTAVAIL);
    KEXPECT_EQ(get_addr(SIOCGIFADDR, "nosuch0"), (u32)-ENODEV);
    // 0.0.0.0 on a device without IPv4 data adds nothing but the record.
    nevents = 0;
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, 0), 0);
    KEXPECT_TRUE(in_dev_of(&tdev) != nullptr && in_dev_of(&tdev)->ifa_list == nullptr);
    KEXPECT_EQ(nevents, 0);
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, longname, A(10, 1, 2, 3)), 0);
    KEXPECT_EQ(nevents, 1);
    KEXPECT_EQ(events[0].what, (unsigned long)NETDEV_UP);
    KEXPECT_EQ(events[0].local, A(10, 1, 2, 3));
    in_device* in_dev = in_dev_of(&tdev);
    KEXPECT_TRUE(in_dev != nullptr);
    KEXPECT_TRUE(tdev.refcount > dev_refs); // the record holds one, and so do its routes
    KEXPECT_EQ(get_addr(SIOCGIFADDR, dev_name), A(10, 1, 2, 3));
    KEXPECT_EQ(get_addr(SIOCGIFDSTADDR, dev_name), A(10, 1, 2, 3));
    KEXPECT_EQ(get_addr(SIOCGIFNETMASK, dev_name), A(255, 0, 0, 0));
    KEXPECT_EQ(get_addr(SIOCGIFBRDADDR, dev_name), A(10, 255, 255, 255));
    KEXPECT_EQ(in_dev->ifa_list->ifa_prefixlen, 8);
    KEXPECT_STREQ(in_dev->ifa_list->ifa_label, dev_name);

    // Setting any value again announces nothing.
    nevents = 0;
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, A(10, 1, 2, 3)), 0);
    KEXPECT_EQ(ioctl_addr(SIOCSIFNETMASK, dev_name, A(255, 0, 0, 0)), 0);
    KEXPECT_EQ(ioctl_addr(SIOCSIFBRDADDR, dev_name, A(10, 255, 255, 255)), 0);
    KEXPECT_EQ(ioctl_addr(SIOCSIFDSTADDR, dev_name, A(10, 1, 2, 3)), 0);
    KEXPECT_EQ(nevents, 0);

    // Masks: leading ones only; a change is the old address removed and the
    // new one added; the broadcast stays.
    KEXPECT_EQ(ioctl_addr(SIOCSIFNETMASK, dev_name, A(255, 0, 255, 0)), -EINVAL);
    KEXPECT_EQ(ioctl_addr(SIOCSIFNETMASK, dev_name, A(255, 255, 255, 0)), 0);
    KEXPECT_EQ(nevents, 2);
    KEXPECT_EQ(events[0].what, (unsigned long)NETDEV_DOWN);
    KEXPECT_EQ(events[1].what, (unsigned long)NETDEV_UP);
    KEXPECT_EQ(in_dev->ifa_list->ifa_prefixlen, 24);
    KEXPECT_EQ(get_addr(SIOCGIFBRDADDR, dev_name), A(10, 255, 255, 255));
    KEXPECT_EQ(ioctl_addr(SIOCSIFBRDADDR, dev_name, A(10, 1, 2, 255)), 0);
    KEXPECT_EQ(get_addr(SIOCGIFBRDADDR, dev_name), A(10, 1, 2, 255));

    // Bad requests change nothing.
    nevents = 0;
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, A(10, 9, 9, 9), AF_UNIX), -EINVAL);
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, A(224, 0, 0, 1)), -EINVAL);
    KEXPECT_EQ(ioctl_addr(SIOCSIFDSTADDR, dev_name, A(240, 0, 0, 1)), -EINVAL);
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, "nosuch0", A(10, 9, 9, 9)), -ENODEV);
    KEXPECT_EQ(ioctl_addr(0x8913, dev_name, 0), -EINVAL);
    KEXPECT_EQ(devinet_ioctl(SIOCGIFADDR, (void*)0x1000), -EFAULT);
    KEXPECT_EQ(devinet_ioctl(SIOCSIFADDR, (void*)0x1000), -EFAULT);
    {
        NoCaps nc;
        KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, A(10, 9, 9, 9)), -EACCES);
        KEXPECT_EQ(ioctl_addr(SIOCSIFNETMASK, dev_name, A(255, 0, 0, 0)), -EACCES);
        KEXPECT_EQ(ioctl_addr(SIOCSIFFLAGS, dev_name, 0), -EACCES);
        KEXPECT_EQ(get_addr(SIOCGIFADDR, dev_name), A(10, 1, 2, 3)); // reading needs no right
    }
    KEXPECT_EQ(nevents, 0);
    KEXPECT_EQ(get_addr(SIOCGIFNETMASK, dev_name), A(255, 255, 255, 0));

    // Flags go to the device through the same ioctl.
    {
        if_request r = req(dev_name);
        r.ifr_flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
        kernel_addr_limit_scope k;
        KEXPECT_EQ(devinet_ioctl(SIOCSIFFLAGS, &r), 0);
    }
    KEXPECT_TRUE(tdev.flags & IFF_UP);

    // A second address of the subnet is secondary, at the tail; a host
    // scope address comes first among the primaries; duplicates and a
    // scope clash in one subnet are refused.
    rtnl_lock();
    KEXPECT_EQ(inet_set_ifa(&tdev, add_direct(A(10, 1, 2, 4), 24)), 0);
    KEXPECT_EQ(inet_set_ifa(&tdev, add_direct(A(192, 168, 7, 1), 24)), 0);
    KEXPECT_EQ(inet_set_ifa(&tdev, add_direct(A(127, 5, 0, 1), 8)), 0);
    KEXPECT_EQ(inet_set_ifa(&tdev, add_direct(A(10, 1, 2, 4), 24)), -EEXIST);
    KEXPECT_EQ(inet_set_ifa(&tdev, add_direct(A(10, 1, 2, 5), 24, RT_SCOPE_LINK)), -EINVAL);
    rtnl_unlock();
    char text[160];
    list_text(&tdev, text);
    KEXPECT_STREQ(text, "127.5.0.1/8 10.1.2.3/24 192.168.7.1/24 10.1.2.4/24s");
    KEXPECT_EQ(in_dev->ifa_list->ifa_scope, RT_SCOPE_HOST);

    rtnl_lock();
    KEXPECT_TRUE(inet_ifa_byprefix(in_dev, A(192, 168, 7, 0), A(255, 255, 255, 0)) ==
                 in_dev->ifa_list->ifa_next->ifa_next);
    KEXPECT_TRUE(inet_ifa_byprefix(in_dev, A(192, 168, 7, 0), A(255, 255, 0, 0)) == nullptr);
    rtnl_unlock();
    KEXPECT_EQ(inet_addr_onlink(in_dev, A(10, 1, 2, 77), 0), 1);
    KEXPECT_EQ(inet_addr_onlink(in_dev, A(10, 1, 2, 77), A(192, 168, 7, 9)), 0);
    KEXPECT_EQ(inet_addr_onlink(in_dev, A(10, 1, 3, 1), 0), 0);

    // Source addresses: the subnet's primary, else the first fitting one;
    // a host-scope address is only for host-scope use.
    KEXPECT_EQ(inet_select_addr(&tdev, A(192, 168, 7, 20), RT_SCOPE_UNIVERSE), A(192, 168, 7, 1));
    KEXPECT_EQ(inet_select_addr(&tdev, A(8, 8, 8, 8), RT_SCOPE_UNIVERSE), A(10, 1, 2, 3));
    KEXPECT_EQ(inet_select_addr(&tdev, 0, RT_SCOPE_HOST), A(127, 5, 0, 1));
    KEXPECT_EQ(inet_select_addr(&loopback_dev, 0, RT_SCOPE_LINK), 0u); // lo has no IPv4 data

    // The interface list: 32 bytes per address; a 40-byte buffer takes one.
    KEXPECT_EQ(inet_gifconf(&tdev, nullptr, 0), 4 * 32);
    if_request recs[2];
    memset(recs, 0xee, sizeof(recs));
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(inet_gifconf(&tdev, (char*)recs, 40), 32);
        KEXPECT_EQ(inet_gifconf(&tdev, (char*)0x1000, 64), -EFAULT);
    }
    KEXPECT_STREQ(recs[0].ifr_name, dev_name);
    KEXPECT_EQ(((sockaddr_in*)&recs[0].ifr_addr)->sin_addr.s_addr, A(127, 5, 0, 1));
    KEXPECT_EQ((u8)recs[1].ifr_name[0], 0xeeu);

    // A rename relabels every address.
    rtnl_lock();
    strcpy(dev_name, "inetaddrtest016");
    inetdev_event(&ip_netdev_notifier, NETDEV_CHANGENAME, &tdev);
    strcpy(dev_name, "inetaddrtest015");
    inetdev_event(&ip_netdev_notifier, NETDEV_CHANGENAME, &tdev);
    rtnl_unlock();
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        KEXPECT_STREQ(ifa->ifa_label, dev_name);

    // Address 0 removes the labelled address, whose subnet's secondary
    // goes with it (each announced), and adds nothing.
    nevents = 0;
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, 0), 0);
    KEXPECT_EQ(nevents, 1);
    KEXPECT_EQ(events[0].local, A(127, 5, 0, 1)); // the first with the label
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, 0), 0);
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, 0), 0);
    list_text(&tdev, text);
    KEXPECT_STREQ(text, "");
    KEXPECT_EQ(nevents, 4);
    KEXPECT_EQ(events[1].what, (unsigned long)NETDEV_DOWN);
    KEXPECT_EQ(events[1].local, A(10, 1, 2, 4)); // the secondary before its primary
    KEXPECT_EQ(events[2].local, A(10, 1, 2, 3));
    KEXPECT_EQ(events[3].local, A(192, 168, 7, 1));
    KEXPECT_TRUE(in_dev_of(&tdev) == in_dev); // the empty record stays

    // A point-to-point device: prefix 32, no broadcast.
    tdev.flags |= IFF_POINTOPOINT;
    KEXPECT_EQ(ioctl_addr(SIOCSIFADDR, dev_name, A(172, 16, 0, 1)), 0);
    KEXPECT_EQ(get_addr(SIOCGIFNETMASK, dev_name), 0xffffffffu);
    KEXPECT_EQ(get_addr(SIOCGIFBRDADDR, dev_name), 0u);
    KEXPECT_EQ(ioctl_addr(SIOCSIFDSTADDR, dev_name, A(172, 16, 0, 2)), 0);
    KEXPECT_EQ(get_addr(SIOCGIFDSTADDR, dev_name), A(172, 16, 0, 2));
    KEXPECT_EQ(get_addr(SIOCGIFADDR, dev_name), A(172, 16, 0, 1));
    tdev.flags &= ~IFF_POINTOPOINT;

    // Unregistering the device takes its IPv4 data with it and gives the
    // device reference back.
    nevents = 0;
    unregister_netdev(&tdev);
    KEXPECT_EQ(nevents, 1);
    KEXPECT_EQ(events[0].what, (unsigned long)NETDEV_DOWN);
    KEXPECT_TRUE(tdev.ip_ptr == nullptr);
    KEXPECT_EQ(tdev.refcount, 0);
    KEXPECT_EQ(unregister_inetaddr_notifier(&recorder), 0);
    KEXPECT_EQ(unregister_inetaddr_notifier(&recorder), -ENOENT);
}

KTEST(inetaddr_snmp_and_netstat_texts)
{
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    char* start = nullptr;
    int len = snmp_get_info(page, &start, 0, 4000);
    KEXPECT_TRUE(start == page);
    page[len] = 0;
    const char* second = strchr(page, '\n');
    KEXPECT_TRUE(second && strncmp(second + 1, "Ip: 2 64 0 0 ", 13) == 0);
    KEXPECT_TRUE(strncmp(page, "Ip: Forwarding DefaultTTL InReceives ", 37) == 0);
    KEXPECT_TRUE(strstr(page, "\nUdp: InDatagrams NoPorts InErrors OutDatagrams\nUdp: 0 0 0 0\n") != nullptr);
    KEXPECT_EQ(page[len - 1], '\n');
    // Both copies of a counter add up; the lines count every counter.
    ip_statistics[IpInReceives] += 2;
    ip_statistics[IP_MIB_WORDS + IpInReceives] += 3;
    int len2 = snmp_get_info(page, &start, 0, 4000);
    page[len2] = 0;
    second = strchr(page, '\n');
    KEXPECT_TRUE(second && strncmp(second + 1, "Ip: 2 64 5 0 ", 13) == 0);
    ip_statistics[IpInReceives] -= 2;
    ip_statistics[IP_MIB_WORDS + IpInReceives] -= 3;
    int fields = 0;
    for (const char* p = second + 1; *p && *p != '\n'; p++)
        fields += *p == ' ';
    KEXPECT_EQ(fields, 2 + IP_MIB_COUNTERS);

    // A window into the text: from an offset, at most length, nothing past it.
    KEXPECT_EQ(snmp_get_info(page, &start, 10, 5), 5);
    KEXPECT_TRUE(start == page + 10);
    KEXPECT_EQ(snmp_get_info(page, &start, len - 3, 100), 3);
    KEXPECT_EQ(snmp_get_info(page, &start, len, 100), 0);
    KEXPECT_EQ(snmp_get_info(page, &start, len + 500, 100), 0);

    len = netstat_get_info(page, &start, 0, 4000);
    page[len] = 0;
    KEXPECT_TRUE(strncmp(page, "TcpExt: SyncookiesSent ", 23) == 0);
    second = strchr(page, '\n');
    fields = 0;
    for (const char* p = second + 1; *p && *p != '\n'; p++)
        fields += *p == ' ';
    KEXPECT_EQ(fields, NET_MIB_COUNTERS);
    free_page((unsigned long)page);
}
