// The route cache and ARP against the host's stack on a tap: run with the
// boot word "routelab" by tests/boot/check_route_lab.py, which plays the
// host's part in turns it learns from this case's lines (ready, sent,
// waiting) and ends each turn with an ARP request from a signal address.
// Elsewhere it skips.
#include <abi/errno.h>
#include <abi/if.h>
#include <abi/in.h>
#include <abi/route.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <tamro/arp.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/route.h>
#include <tamro/sched.h>
#include <tamro/sock.h>
#include <tamro/string.h>

namespace {

char proxy_name[IFNAMSIZ] = "proxy0";
net_device proxy_dev;

void nap(int ticks)
{
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(ticks);
}

void configure(const char* name, u32 addr)
{
    ktest_inet::addr_ioctl(SIOCSIFADDR, name, addr);
    ktest_inet::addr_ioctl(SIOCSIFNETMASK, name, A(255, 255, 255, 0));
    ktest_inet::addr_ioctl(SIOCSIFBRDADDR, name, addr | A(0, 0, 0, 255));
}

int default_route(unsigned cmd)
{
    rtentry r;
    memset(&r, 0, sizeof(r));
    ((sockaddr_in*)&r.rt_dst)->sin_family = AF_INET;
    ((sockaddr_in*)&r.rt_genmask)->sin_family = AF_INET;
    ((sockaddr_in*)&r.rt_gateway)->sin_family = AF_INET;
    ((sockaddr_in*)&r.rt_gateway)->sin_addr.s_addr = A(10, 99, 0, 1);
    r.rt_flags = RTF_UP | RTF_GATEWAY;
    kernel_addr_limit_scope k;
    return ip_rt_ioctl(cmd, &r);
}

u8 state_of(u32 ip, net_device* dev)
{
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return 0;
    u8 s = n->nud_state;
    neigh_put(n);
    return s;
}

// Waits (at most seconds) for the host's signal: a request from that
// address; the largest ARP table seen meanwhile.
bool host_turn_ends(net_device* dev, u32 signal, int seconds, int* most)
{
    for (int t = 0; t < seconds * 20; t++) {
        if (most && arp_tbl.entries > *most)
            *most = arp_tbl.entries;
        if (state_of(signal, dev))
            return true;
        nap(5);
    }
    return false;
}

int send_udp(socket* s, u32 to, int len)
{
    static char data[1024];
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = net_htons(9);
    sin.sin_addr.s_addr = to;
    iovec iov = {data, (size_t)len};
    msghdr m{};
    m.msg_name = &sin;
    m.msg_namelen = sizeof(sin);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    kernel_addr_limit_scope k;
    return sock_sendmsg(s, &m, len);
}

} // namespace

KTEST(routelab_host_peer)
{
    if (!strstr(saved_boot_line, "routelab")) {
        printk("routelab: no host peer: skipped\n");
        return;
    }
    net_device* eth = nullptr;
    for (int t = 0; t < 200 && !(eth = __dev_get_by_name("eth0")); t++)
        nap(5);
    KEXPECT_TRUE(eth != nullptr);
    if (!eth)
        return;
    bool lo_made = ktest_inet::lo_ready();
    configure("eth0", A(10, 99, 0, 2));
    rtnl_lock();
    dev_change_flags(eth, eth->flags | IFF_UP);
    rtnl_unlock();
    KEXPECT_EQ(default_route(SIOCADDRT), 0);
    // a network behind another device, answered for by proxy ARP
    ktest_inet::setup(proxy_dev, proxy_name);
    register_netdev(&proxy_dev);
    rtnl_lock();
    dev_change_flags(&proxy_dev, IFF_UP | IFF_BROADCAST);
    rtnl_unlock();
    configure(proxy_name, A(10, 98, 0, 1));
    in_device* in = in_dev_of(eth);
    ipv4_devconf.forwarding = in->cnf.forwarding = 1;
    in->cnf.proxy_arp = 1;
    rt_cache_flush(0);
    unsigned long free_before = nr_free_pages();
    printk("routelab: ready\n");

    // the host's turn: arping, proxy arping, bad packets, a flood
    int most = 0;
    KEXPECT_TRUE(host_turn_ends(eth, A(10, 99, 0, 250), 90, &most));
    ipv4_devconf.forwarding = in->cnf.forwarding = 0;
    in->cnf.proxy_arp = 0;
    printk("routelab: flood: most entries %d (limit %d), free pages %lu before, %lu after\n", most,
           arp_tbl.gc_thresh3, free_before, nr_free_pages());
    KEXPECT_TRUE(most <= arp_tbl.gc_thresh3 + 1);

    // ours: datagrams to the host (known STALE from its requests), to a
    // silent address, and through the gateway
    socket* s = nullptr;
    KEXPECT_EQ(sock_create(PF_INET, SOCK_DGRAM, 0, &s), 0);
    if (!s)
        return;
    KEXPECT_EQ(state_of(A(10, 99, 0, 1), eth), NUD_STALE);
    printk("routelab: sending\n");
    KEXPECT_EQ(send_udp(s, A(10, 99, 0, 1), 32), 32);
    KEXPECT_EQ(send_udp(s, A(10, 99, 0, 77), 32), 32);
    KEXPECT_EQ(send_udp(s, A(10, 50, 0, 9), 32), 32);
    KEXPECT_EQ(state_of(A(10, 99, 0, 1), eth), NUD_DELAY);
    KEXPECT_EQ(state_of(A(10, 99, 0, 77), eth), NUD_INCOMPLETE);
    // DELAY's 5 s, the probes, the silent one's three tries: until both
    // have settled, at most 8 s
    for (int t = 0; t < 80 && !(state_of(A(10, 99, 0, 1), eth) == NUD_REACHABLE &&
                                state_of(A(10, 99, 0, 77), eth) == NUD_FAILED); t++)
        nap(10);
    KEXPECT_EQ(state_of(A(10, 99, 0, 1), eth), NUD_REACHABLE);
    KEXPECT_EQ(state_of(A(10, 99, 0, 77), eth), NUD_FAILED);
    printk("routelab: sent\n");

    // the host's turn: a redirect for 10.50.0.9 (twice: the first starts
    // resolving the new gateway), then fragmentation needed
    printk("routelab: waiting for feedback\n");
    KEXPECT_TRUE(host_turn_ends(eth, A(10, 99, 0, 251), 60, nullptr));
    rtable* rt = nullptr;
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 0, 9), 0, 0, 0), 0);
    if (rt) {
        printk("routelab: route to 10.50.0.9 via %s flags %08x pmtu %u\n", in_ntoa(rt->rt_gateway), rt->rt_flags,
               rt->dst.pmtu);
        KEXPECT_EQ(rt->rt_gateway, A(10, 99, 0, 3));
        KEXPECT_TRUE(rt->rt_flags & ROUTE_REDIRECTED);
        KEXPECT_EQ(rt->dst.pmtu, 576u);
        ip_rt_put(rt);
    }
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    char* start;
    int n = arp_get_info(page, &start, 0, 3000);
    printk("%.*s", n, start);
    free_page((unsigned long)page);
    sock_release(s);
    default_route(SIOCDELRT);
    rt_cache_flush(0);
    unregister_netdev(&proxy_dev);
    ktest_inet::lo_done(lo_made);
    printk("routelab: done\n");
}
