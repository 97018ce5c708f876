// The route cache in the running kernel: output and input lookups (hits,
// misses, local, broadcast, loopback, forwarding, unreachable and refused
// cases), one entry for equal keys, /proc/net/rt_cache, flushing,
// redirects, error answers, path MTU, negative advice and IP
// identifications; their cost.
#include <abi/errno.h>
#include <abi/if.h>
#include <abi/in.h>
#include <abi/route.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <ktest_speed.h>
#include <tamro/arp.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/proc_fs.h>
#include <tamro/random.h>
#include <tamro/route.h>
#include <tamro/string.h>

namespace {

bool lo_made;

char dev_name[IFNAMSIZ] = "rttest0";
net_device tdev;

int add_gw_route(u32 dst, u32 mask, u32 gw, const char* dev)
{
    rtentry r;
    memset(&r, 0, sizeof(r));
    ((sockaddr_in*)&r.rt_dst)->sin_family = AF_INET;
    ((sockaddr_in*)&r.rt_dst)->sin_addr.s_addr = dst;
    ((sockaddr_in*)&r.rt_gateway)->sin_family = AF_INET;
    ((sockaddr_in*)&r.rt_gateway)->sin_addr.s_addr = gw;
    ((sockaddr_in*)&r.rt_genmask)->sin_family = AF_INET;
    ((sockaddr_in*)&r.rt_genmask)->sin_addr.s_addr = mask;
    r.rt_flags = RTF_UP | RTF_GATEWAY;
    r.rt_dev = (char*)dev;
    kernel_addr_limit_scope k;
    return ip_rt_ioctl(SIOCADDRT, &r);
}

// rttest0 up with 10.77.0.1/24 and a permanent ARP entry for 10.77.0.254,
// the gateway of 10.50.0.0/16.
void td_up()
{
    ktest_inet::setup(tdev, dev_name);
    register_netdev(&tdev);
    rtnl_lock();
    dev_change_flags(&tdev, IFF_UP | IFF_BROADCAST | IFF_MULTICAST);
    rtnl_unlock();
    ktest_inet::addr_ioctl(SIOCSIFADDR, dev_name, A(10, 77, 0, 1));
    ktest_inet::addr_ioctl(SIOCSIFNETMASK, dev_name, A(255, 255, 255, 0));
    lo_made = ktest_inet::lo_ready();
    add_gw_route(A(10, 50, 0, 0), A(255, 255, 0, 0), A(10, 77, 0, 254), dev_name);
}

void td_down()
{
    rt_cache_flush(0);
    unregister_netdev(&tdev);
    ktest_inet::lo_done(lo_made);
}

int cache_count()
{
    int n = 0;
    for (unsigned i = 0; i <= rt_hash_mask; i++)
        for (rtable* r = rt_hash_table[i]; r; r = (rtable*)r->dst.next)
            n++;
    return n;
}

sk_buff* input_skb(net_device* dev, u16 proto = ETH_P_IP)
{
    sk_buff* skb = alloc_skb(128, ALLOC_KERNEL);
    skb_reserve(skb, 16);
    skb->network_hdr = skb_put(skb, 20);
    memset(skb->network_hdr, 0, 20);
    skb->dev = dev;
    skb->protocol = net_htons(proto);
    return skb;
}

void set_forwarding(net_device* dev, int on)
{
    ipv4_devconf.forwarding = in_dev_of(dev)->cnf.forwarding = on;
}



} // namespace

KTEST(route_output_lookups)
{
    td_up();
    rt_cache_flush(0);
    rtable* rt = nullptr;
    // a local address: the loopback device, delivered here
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 1), 0, 0, 0), 0);
    KEXPECT_TRUE(rt->dst.dev == &loopback_dev);
    KEXPECT_TRUE(rt->rt_flags & ROUTE_LOCAL);
    KEXPECT_EQ(rt->rt_type, RTN_LOCAL);
    KEXPECT_EQ(rt->rt_src, A(10, 77, 0, 1));
    KEXPECT_TRUE(rt->dst.input == ip_local_deliver);
    rtable* again = nullptr;
    KEXPECT_EQ(ip_route_output(&again, A(10, 77, 0, 1), 0, 0, 0), 0);
    KEXPECT_TRUE(again == rt);
    KEXPECT_EQ(rt->dst.use, 1); // counted by the hit, not the making
    ip_rt_put(again);
    ip_rt_put(rt);

    // nothing at all: 127.0.0.1 over loopback
    KEXPECT_EQ(ip_route_output(&rt, 0, 0, 0, 0), 0);
    KEXPECT_EQ(rt->rt_dst, A(127, 0, 0, 1));
    KEXPECT_EQ(rt->rt_src, A(127, 0, 0, 1));
    KEXPECT_TRUE(rt->dst.dev == &loopback_dev);
    ip_rt_put(rt);

    // on the link: the destination is the gateway, the source the address
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 9), 0, 0, 0), 0);
    KEXPECT_TRUE(rt->dst.dev == &tdev);
    KEXPECT_EQ(rt->rt_gateway, A(10, 77, 0, 9));
    KEXPECT_EQ(rt->rt_src, A(10, 77, 0, 1));
    KEXPECT_EQ(rt->rt_type, RTN_UNICAST);
    KEXPECT_EQ(rt->dst.pmtu, 1500u);
    KEXPECT_EQ(rt->dst.advmss, 1460u);
    KEXPECT_TRUE(rt->dst.neighbour != nullptr);
    KEXPECT_EQ(rt->rt_iif, tdev.ifindex);
    ip_rt_put(rt);

    // through the gateway
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 3, 4), 0, 0, 0), 0);
    KEXPECT_EQ(rt->rt_gateway, A(10, 77, 0, 254));
    KEXPECT_EQ(rt->rt_dst, A(10, 50, 3, 4));
    ip_rt_put(rt);

    // the limited broadcast on a named interface
    KEXPECT_EQ(ip_route_output(&rt, 0xFFFFFFFFu, 0, 0, tdev.ifindex), 0);
    KEXPECT_EQ(rt->rt_flags & (ROUTE_BROADCAST | ROUTE_LOCAL), ROUTE_BROADCAST | ROUTE_LOCAL);
    KEXPECT_EQ(rt->rt_type, RTN_BROADCAST);
    KEXPECT_TRUE(rt->dst.output == ip_mc_output);
    ip_rt_put(rt);

    // refused: no route, bad sources, unknown interface, bad destinations
    struct {
        u32 dst, src;
        int oif;
        int err;
    } bad[] = {
        {A(10, 200, 0, 1), 0, 0, -ENETUNREACH},
        {A(10, 77, 0, 9), A(224, 0, 0, 1), 0, -EINVAL},
        {A(10, 77, 0, 9), A(240, 0, 0, 1), 0, -EINVAL},
        {A(10, 77, 0, 9), A(10, 99, 99, 99), 0, -EINVAL}, // not ours
        {A(10, 77, 0, 9), 0, 9999, -ENODEV},
        {A(10, 77, 0, 9), A(127, 0, 0, 1), tdev.ifindex, -EINVAL},
        {A(240, 1, 2, 3), 0, tdev.ifindex, -EINVAL},
    };
    for (auto& b : bad)
        KEXPECT_EQ(ip_route_output(&rt, b.dst, b.src, 0, b.oif), b.err);

    // the cost of a hit and of a miss that makes a route
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 9), 0, 0, 0), 0);
    ip_rt_put(rt);
    unsigned long hit = ktest_best_of([] {
        rtable* r;
        if (ip_route_output(&r, A(10, 77, 0, 9), 0, 0, 0) == 0)
            ip_rt_put(r);
    });
    unsigned long miss = ktest_best_of([] {
        rtable* r;
        rt_cache_flush(0);
        if (ip_route_output(&r, A(10, 77, 0, 9), 0, 0, 0) == 0)
            ip_rt_put(r);
    });
    unsigned long flush = ktest_best_of([] { rt_cache_flush(0); });
    printk("speed: route output lookup %lu instructions through the cache (hit), %lu through the tables (miss, "
           "a new entry)\n",
           hit, miss - flush);
    KEXPECT_TRUE(hit < 400);
    td_down();
}

KTEST(route_input_lookups)
{
    td_up();
    rt_cache_flush(0);
    struct {
        u32 dst, src;
        u16 proto;
        bool forward;
        int err, type;
        u32 flags_set;
    } cases[] = {
        // a broadcast from nowhere: local, answered from the link's address
        {0xFFFFFFFFu, 0, ETH_P_IP, false, 0, RTN_BROADCAST, ROUTE_BROADCAST | ROUTE_LOCAL},
        {A(10, 77, 0, 1), A(10, 77, 0, 9), ETH_P_IP, false, 0, RTN_LOCAL, ROUTE_LOCAL | ROUTE_DIRECTSRC},
        {A(10, 77, 0, 255), A(10, 77, 0, 9), ETH_P_IP, false, 0, RTN_BROADCAST, ROUTE_BROADCAST | ROUTE_LOCAL},
        // martians
        {A(10, 77, 0, 1), A(127, 0, 0, 1), ETH_P_IP, false, -EINVAL, 0, 0},
        {A(10, 77, 0, 1), A(224, 1, 1, 1), ETH_P_IP, false, -EINVAL, 0, 0},
        {A(10, 77, 0, 1), A(0, 1, 2, 3), ETH_P_IP, false, -EINVAL, 0, 0},
        {A(127, 0, 0, 1), A(10, 77, 0, 9), ETH_P_IP, false, -EINVAL, 0, 0},
        {A(0, 0, 0, 7), A(10, 77, 0, 9), ETH_P_IP, false, -EINVAL, 0, 0},
        // not ours and not forwarding: refused without an answer
        {A(10, 50, 1, 1), A(10, 77, 0, 9), ETH_P_IP, false, -EINVAL, 0, 0},
        // forwarding: unreachable entry, forwarding entry back out (redirects)
        {A(10, 201, 0, 1), A(10, 77, 0, 9), ETH_P_IP, true, 0, RTN_UNREACHABLE, 0},
        {A(10, 50, 1, 1), A(10, 77, 0, 9), ETH_P_IP, true, 0, RTN_UNICAST, ROUTE_DOREDIRECT | ROUTE_DIRECTSRC},
        // ARP asks about the asking network: no proxy answer back onto it
        {A(10, 50, 1, 1), A(10, 77, 0, 9), ETH_P_ARP, true, -EINVAL, 0, 0},
        {0xFFFFFFFFu, A(10, 77, 0, 9), ETH_P_ARP, false, -EINVAL, 0, 0},
    };
    for (auto& c : cases) {
        set_forwarding(&tdev, c.forward);
        rt_cache_flush(0); // each case makes its own entry
        sk_buff* skb = input_skb(&tdev, c.proto);
        int err = ip_route_input(skb, c.dst, c.src, 0, &tdev);
        KEXPECT_EQ(err, c.err);
        if (!err) {
            auto* rt = (rtable*)skb->dst;
            KEXPECT_EQ(rt->rt_type, c.type);
            KEXPECT_EQ(rt->rt_flags & c.flags_set, c.flags_set);
            if (c.type == RTN_UNREACHABLE) {
                KEXPECT_TRUE(rt->dst.input == ip_error);
                KEXPECT_EQ(rt->dst.error, ENETUNREACH);
            }
            if (c.type == RTN_UNICAST)
                KEXPECT_TRUE(rt->dst.input == ip_forward);
            if (c.dst == 0xFFFFFFFFu)
                KEXPECT_EQ(rt->rt_spec_dst, A(10, 77, 0, 1));
        }
        kfree_skb(skb);
    }
    set_forwarding(&tdev, 0);

    // equal keys: one entry; a second insertion returns the first
    rt_cache_flush(0);
    sk_buff* a = input_skb(&tdev);
    sk_buff* b = input_skb(&tdev);
    KEXPECT_EQ(ip_route_input(a, A(10, 77, 0, 1), A(10, 77, 0, 20), 0, &tdev), 0);
    KEXPECT_EQ(ip_route_input(b, A(10, 77, 0, 1), A(10, 77, 0, 20), 0xE0, &tdev), 0);
    KEXPECT_TRUE(a->dst == b->dst); // the TOS is cut to its route bits
    KEXPECT_EQ(cache_count(), 1);
    rtable* dup = (rtable*)dst_alloc(&ipv4_dst_ops);
    memcpy((char*)dup + sizeof(dst_entry), (char*)a->dst + sizeof(dst_entry), sizeof(rtable) - sizeof(dst_entry));
    dup->dst.refcnt = 1;
    dup->rt_peer = nullptr;
    dup->dst.dev = &loopback_dev;
    netdev_get(&loopback_dev);
    rtable* got = nullptr;
    rtable* first = (rtable*)a->dst;
    unsigned h = rt_hash(first->key.dst, first->key.src ^ ((u32)first->key.iif << 5), first->key.tos);
    KEXPECT_EQ(rt_intern_hash(h, dup, &got), 0);
    KEXPECT_TRUE(got == first);
    KEXPECT_EQ(cache_count(), 1);
    ip_rt_put(got);
    // the cost of a hit on the receive side
    sk_buff* probe = input_skb(&tdev);
    unsigned long hit = ktest_best_of([probe] {
        if (ip_route_input(probe, A(10, 77, 0, 1), A(10, 77, 0, 20), 0, &tdev) == 0) {
            dst_put(probe->dst);
            probe->dst = nullptr;
        }
    });
    printk("speed: route input lookup %lu instructions through the cache (hit)\n", hit);
    kfree_skb(probe);
    kfree_skb(a);
    kfree_skb(b);
    td_down();
}

KTEST(route_cache_text_and_flush)
{
    td_up();
    rt_cache_flush(0);
    rtable* rt;
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 9), 0, 0, 0), 0);
    ip_rt_put(rt);
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 3, 4), 0, 0, 0), 0);
    ip_rt_put(rt);
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    char* start;
    int n = rt_cache_get_info(page, &start, 0, 3000);
    KEXPECT_EQ(n, 3 * 128);
    KEXPECT_TRUE(strncmp(start, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\t"
                                "IRTT\tTOS\tHHRef\tHHUptod\tSpecDst",
                         99) == 0);
    bool every_line_ends = true;
    for (int i = 0; i < 3; i++)
        every_line_ends = every_line_ends && start[i * 128 + 127] == '\n';
    KEXPECT_TRUE(every_line_ends);
    KEXPECT_TRUE(strstr(start, "rttest0\t09004D0A\t09004D0A\t       0\t0\t0\t0\t01004D0A\t1500\t0\t0\t00\t-1\t0\t01004D0A") !=
                 nullptr);
    KEXPECT_TRUE(strstr(start, "rttest0\t0403320A\tFE004D0A") != nullptr);
    n = rt_cache_get_info(page, &start, 128, 3000); // without the header
    KEXPECT_EQ(n, 2 * 128);
    KEXPECT_TRUE(strncmp(start, "rttest0\t", 8) == 0);
    KEXPECT_EQ(rt_cache_get_info(page, &start, 3 * 128, 3000), 0);
    KEXPECT_EQ(rt_cache_get_info(page, &start, 100000, 3000), 0);
    n = rt_cache_get_info(page, &start, 200, 10); // a window inside a line
    KEXPECT_EQ(n, 10);

    // a deferred flush leaves the entries until its timer; one at once empties
    rt_cache_flush(-1);
    KEXPECT_EQ(cache_count(), 2);
    rt_cache_flush(0);
    KEXPECT_EQ(cache_count(), 0);
    free_page((unsigned long)page);
    td_down();
}

KTEST(route_redirects_and_negative_advice)
{
    td_up();
    rt_cache_flush(0);
    // the new gateway, known on the link
    arpreq r;
    memset(&r, 0, sizeof(r));
    ((sockaddr_in*)&r.arp_pa)->sin_family = AF_INET;
    ((sockaddr_in*)&r.arp_pa)->sin_addr.s_addr = A(10, 77, 0, 253);
    r.arp_ha.sa_family = ARPHRD_ETHER;
    memcpy(r.arp_ha.sa_data, "\x02\x00\x00\x00\x00\xfd", 6);
    r.arp_flags = ATF_PERM | ATF_COM;
    strcpy(r.arp_dev, dev_name);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(arp_ioctl(SIOCSARP, &r), 0);
    }
    rtable* rt;
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 3, 4), 0, 0, 0), 0);
    KEXPECT_EQ(rt->rt_gateway, A(10, 77, 0, 254));
    ip_rt_put(rt);
    int secure = ipv4_devconf.secure_redirects, shared = ipv4_devconf.shared_media;
    in_device* in = in_dev_of(&tdev);
    ipv4_devconf.secure_redirects = in->cnf.secure_redirects = 0;
    ipv4_devconf.shared_media = in->cnf.shared_media = 0;
    // refused: off the network, same gateway, a multicast gateway
    ip_rt_redirect(A(10, 77, 0, 254), A(10, 50, 3, 4), A(10, 99, 9, 9), A(10, 77, 0, 1), 0, &tdev);
    ip_rt_redirect(A(10, 77, 0, 254), A(10, 50, 3, 4), A(10, 77, 0, 254), A(10, 77, 0, 1), 0, &tdev);
    ip_rt_redirect(A(10, 77, 0, 254), A(10, 50, 3, 4), A(224, 0, 0, 9), A(10, 77, 0, 1), 0, &tdev);
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 3, 4), 0, 0, 0), 0);
    KEXPECT_EQ(rt->rt_gateway, A(10, 77, 0, 254));
    KEXPECT_EQ(rt->rt_flags & ROUTE_REDIRECTED, 0u);
    ip_rt_put(rt);
    // accepted: the cached route now goes through the new gateway
    ip_rt_redirect(A(10, 77, 0, 254), A(10, 50, 3, 4), A(10, 77, 0, 253), A(10, 77, 0, 1), 0, &tdev);
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 3, 4), 0, 0, 0), 0);
    KEXPECT_EQ(rt->rt_gateway, A(10, 77, 0, 253));
    KEXPECT_TRUE(rt->rt_flags & ROUTE_REDIRECTED);
    KEXPECT_EQ(cache_count(), 1);
    // negative advice drops a redirected route; the next lookup is fresh
    KEXPECT_TRUE(ipv4_negative_advice(&rt->dst) == nullptr);
    KEXPECT_EQ(cache_count(), 0);
    KEXPECT_EQ(ip_route_output(&rt, A(10, 50, 3, 4), 0, 0, 0), 0);
    KEXPECT_EQ(rt->rt_gateway, A(10, 77, 0, 254));
    // a plain route survives the advice
    KEXPECT_TRUE(ipv4_negative_advice(&rt->dst) == &rt->dst);
    ip_rt_put(rt);
    ipv4_devconf.secure_redirects = in->cnf.secure_redirects = secure;
    ipv4_devconf.shared_media = in->cnf.shared_media = shared;
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(arp_ioctl(SIOCDARP, &r), 0);
    }
    td_down();
}

KTEST(route_sent_redirects_back_off)
{
    td_up();
    set_forwarding(&tdev, 1);
    sk_buff* skb = input_skb(&tdev);
    KEXPECT_EQ(ip_route_input(skb, A(10, 50, 1, 1), A(10, 77, 0, 9), 0, &tdev), 0);
    auto* rt = (rtable*)skb->dst;
    // after k redirects the next waits more than 2 << k ticks
    struct {
        int tokens;
        long ago;
        int tokens_after;
    } steps[] = {
        {0, 3, 1}, {0, 2, 0}, {3, 17, 4}, {3, 16, 3}, {8, 513, 9}, {8, 512, 8},
        {9, 1, 9},       // quiet once nine went out
        {9, 2049, 1},    // a silence restarts the count (and the first goes at once)
    };
    for (auto& s : steps) {
        rt->dst.rate_tokens = s.tokens;
        rt->dst.rate_last = jiffies - (unsigned long)s.ago;
        ip_rt_send_redirect(skb);
        KEXPECT_EQ(rt->dst.rate_tokens, s.tokens_after);
    }
    kfree_skb(skb);
    set_forwarding(&tdev, 0);
    td_down();
}

KTEST(route_error_answers_are_rate_limited)
{
    td_up();
    set_forwarding(&tdev, 1);
    sk_buff* skb = input_skb(&tdev);
    KEXPECT_EQ(ip_route_input(skb, A(10, 202, 0, 1), A(10, 77, 0, 9), 0, &tdev), 0);
    auto* rt = (rtable*)skb->dst;
    dst_get(&rt->dst);
    kfree_skb(skb);
    // a burst of five, then one a second
    int left[6];
    for (int i = 0; i < 6; i++) {
        sk_buff* s = input_skb(&tdev);
        s->dst = &rt->dst;
        dst_get(&rt->dst);
        rt->dst.rate_last = jiffies - (i == 0 ? 1000 : 0); // a long quiet, then all at once
        ip_error(s);
        left[i] = rt->dst.rate_tokens;
    }
    KEXPECT_EQ(left[0], 400);
    KEXPECT_EQ(left[4], 0);
    KEXPECT_EQ(left[5], 0);
    rt->dst.rate_last = jiffies - 100;
    sk_buff* s = input_skb(&tdev);
    s->dst = &rt->dst;
    dst_get(&rt->dst);
    ip_error(s);
    KEXPECT_EQ(rt->dst.rate_tokens, 0); // 100 ticks bought one answer
    ip_rt_put(rt);
    set_forwarding(&tdev, 0);
    td_down();
}

KTEST(route_path_mtu_from_fragmentation_needed)
{
    td_up();
    rt_cache_flush(0);
    rtable* rt;
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 9), 0, 0, 0), 0);
    iphdr h{};
    h.ihl = 5;
    h.version = 4;
    h.tot_len = net_htons(1500);
    h.saddr = A(10, 77, 0, 1);
    h.daddr = A(10, 77, 0, 9);
    // no figure for a 1500-byte datagram: the plateau below 1480
    KEXPECT_EQ(ip_rt_frag_needed(&h, 0), 576);
    KEXPECT_EQ(rt->dst.pmtu, 576u);
    KEXPECT_TRUE(rt->dst.expires != 0);
    KEXPECT_TRUE((long)(rt->dst.expires - jiffies - 60000) <= 0);
    KEXPECT_EQ(rt->dst.mxlock & RT_MXLOCK_MTU, 0u);
    // below the smallest accepted: 552, locked; a locked one stays
    h.tot_len = net_htons(576);
    KEXPECT_EQ(ip_rt_frag_needed(&h, 300), 552);
    KEXPECT_EQ(rt->dst.pmtu, 552u);
    KEXPECT_TRUE(rt->dst.mxlock & RT_MXLOCK_MTU);
    KEXPECT_EQ(ip_rt_frag_needed(&h, 400), 400); // nothing changed: the figure given
    KEXPECT_EQ(rt->dst.pmtu, 552u);
    ip_rt_lower_pmtu(&rt->dst, 500);
    KEXPECT_EQ(rt->dst.pmtu, 552u);
    ip_rt_put(rt);
    // expired: the scan removes it, and a fresh lookup has the device's MTU
    rt->dst.expires = jiffies - 1;
    rt_check_expire(0);
    for (int i = 0; i < 40 && cache_count(); i++)
        rt_check_expire(0);
    KEXPECT_EQ(cache_count(), 0);
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 9), 0, 0, 0), 0);
    KEXPECT_EQ(rt->dst.pmtu, 1500u);
    // with discovery off nothing is learned
    ipv4_config.no_pmtu_disc = 1;
    h.tot_len = net_htons(1500);
    KEXPECT_EQ(ip_rt_frag_needed(&h, 1000), 0);
    KEXPECT_EQ(rt->dst.pmtu, 1500u);
    ipv4_config.no_pmtu_disc = 0;
    // a socket's own lowering
    ip_rt_lower_pmtu(&rt->dst, 1400);
    KEXPECT_EQ(rt->dst.pmtu, 1400u);
    ip_rt_lower_pmtu(&rt->dst, 60); // below 68: refused
    KEXPECT_EQ(rt->dst.pmtu, 1400u);
    ip_rt_put(rt);
    td_down();
}

KTEST(route_ip_identifiers_from_peers)
{
    td_up();
    rt_cache_flush(0);
    rtable* rt;
    KEXPECT_EQ(ip_route_output(&rt, A(10, 77, 0, 33), 0, 0, 0), 0);
    iphdr h{};
    h.daddr = A(10, 77, 0, 33);
    __ip_select_ident(&h, &rt->dst);
    KEXPECT_TRUE(rt->rt_peer != nullptr);
    KEXPECT_EQ(h.id, (u16)secure_ip_ident(A(10, 77, 0, 33)));
    u16 first = h.id;
    for (int i = 1; i <= 3; i++) {
        __ip_select_ident(&h, &rt->dst);
        KEXPECT_EQ(h.id, (u16)(first + i));
    }
    // another route to the same host shares the counter
    rtable* other;
    KEXPECT_EQ(ip_route_output(&other, A(10, 77, 0, 33), 0, 0x10, 0), 0);
    KEXPECT_TRUE(other != rt);
    __ip_select_ident(&h, &other->dst);
    KEXPECT_EQ(h.id, (u16)(first + 4));
    KEXPECT_TRUE(other->rt_peer == rt->rt_peer);
    u8 where[5];
    ip_rt_source_address(where + 1, rt);
    u32 src;
    memcpy(&src, where + 1, 4);
    KEXPECT_EQ(src, A(10, 77, 0, 1));
    ip_rt_put(other);
    ip_rt_put(rt);
    td_down();
}
