// ARP in the running kernel, on a test device that keeps what it sends:
// requests for our address answered and the asker learned, replies and
// probes, packets that must be ignored (bad lengths, types, operations,
// addresses), proxy answers at once and after the delay, the ioctls with
// their errors and rights, /proc/net/arp, and the cost of an answer.
#include <abi/errno.h>
#include <abi/if.h>
#include <abi/if_arp.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <ktest_speed.h>
#include <tamro/arp.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/route.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

bool lo_made;

char dev_name[IFNAMSIZ] = "arptest0";
char dev2_name[IFNAMSIZ] = "arptest1";
net_device tdev, tdev2;

constexpr int SENT_MAX = 8;
u8 sent[SENT_MAX][64];
int sent_len[SENT_MAX];
int sent_count;

int keep(sk_buff* skb, net_device*)
{
    if (sent_count < SENT_MAX) {
        int n = skb->len < 64 ? (int)skb->len : 64;
        memcpy(sent[sent_count], skb->data, (size_t)n);
        sent_len[sent_count] = n;
    }
    sent_count++;
    kfree_skb(skb);
    return 0;
}

const u8 MAC[6] = {0x02, 0, 0, 0, 0x77, 0x01};
const u8 PEER[6] = {0x02, 0, 0, 0, 0x77, 0x09};

void up(net_device& d, char* name, u32 addr, u8 last)
{
    ktest_inet::setup(d, name);
    d.start_xmit = keep;
    memcpy(d.hw_addr, MAC, 6);
    d.hw_addr[5] = last;
    register_netdev(&d);
    rtnl_lock();
    dev_change_flags(&d, IFF_UP | IFF_BROADCAST | IFF_MULTICAST);
    rtnl_unlock();
    ktest_inet::addr_ioctl(SIOCSIFADDR, name, addr);
    ktest_inet::addr_ioctl(SIOCSIFNETMASK, name, A(255, 255, 255, 0));
}

// arptest0 10.78.0.1/24; arptest1 10.79.0.1/24 behind it
void td_up()
{
    up(tdev, dev_name, A(10, 78, 0, 1), 1);
    up(tdev2, dev2_name, A(10, 79, 0, 1), 2);
    lo_made = ktest_inet::lo_ready();
    sent_count = 0;
}

void td_down()
{
    rt_cache_flush(0);
    unregister_netdev(&tdev2);
    unregister_netdev(&tdev);
    ktest_inet::lo_done(lo_made);
}

struct Arp {
    u16 hrd = 1, pro = 0x0800;
    u8 hln = 6, pln = 4;
    u16 op = ARPOP_REQUEST;
    const u8* sha = PEER;
    u32 sip, tip;
    int len = 28;           // bytes handed in
    u8 cls = PACKET_BROADCAST;
    u32 stamp = 1;          // received (a replayed one has 0)
};

sk_buff* arp_skb(net_device* dev, const Arp& a)
{
    sk_buff* skb = alloc_skb(128, ALLOC_KERNEL);
    skb_reserve(skb, 16);
    u8* p = skb_put(skb, 28);
    memset(p, 0, 28);
    u16 v = net_htons(a.hrd);
    memcpy(p, &v, 2);
    v = net_htons(a.pro);
    memcpy(p + 2, &v, 2);
    p[4] = a.hln;
    p[5] = a.pln;
    v = net_htons(a.op);
    memcpy(p + 6, &v, 2);
    memcpy(p + 8, a.sha, 6);
    memcpy(p + 14, &a.sip, 4);
    memcpy(p + 24, &a.tip, 4);
    skb_trim(skb, (unsigned)a.len);
    skb->dev = dev;
    skb->protocol = net_htons(ETH_P_ARP);
    skb->pkt_class = a.cls;
    skb->stamp[0] = a.stamp;
    return skb;
}

void feed(net_device* dev, const Arp& a)
{
    arp_rcv(arp_skb(dev, a), dev, nullptr);
}

neighbour* entry(u32 ip, net_device* dev)
{
    return neigh_lookup(&arp_tbl, &ip, dev);
}

u8 state_of(u32 ip, net_device* dev)
{
    neighbour* n = entry(ip, dev);
    if (!n)
        return 0xFF;
    u8 s = n->nud_state;
    neigh_put(n);
    return s;
}

// The reply that went out: link header, then the 28-byte packet.
bool is_reply(int i, const u8* to_mac, u32 sip, u32 tip, const u8* tha, const u8* from_mac)
{
    const u8* f = sent[i];
    const u8* a = f + 14;
    return memcmp(f, to_mac, 6) == 0 && memcmp(f + 6, from_mac, 6) == 0 && f[12] == 0x08 && f[13] == 0x06 &&
           a[6] == 0 && a[7] == 2 && memcmp(a + 8, from_mac, 6) == 0 && memcmp(a + 14, &sip, 4) == 0 &&
           memcmp(a + 18, tha, 6) == 0 && memcmp(a + 24, &tip, 4) == 0;
}

int arp_call(unsigned cmd, arpreq* r)
{
    kernel_addr_limit_scope k;
    return arp_ioctl(cmd, r);
}

arpreq req(u32 ip, const char* dev, int flags, const u8* mac = nullptr)
{
    arpreq r;
    memset(&r, 0, sizeof(r));
    ((sockaddr_in*)&r.arp_pa)->sin_family = AF_INET;
    ((sockaddr_in*)&r.arp_pa)->sin_addr.s_addr = ip;
    r.arp_ha.sa_family = ARPHRD_ETHER;
    if (mac)
        memcpy(r.arp_ha.sa_data, mac, 6);
    r.arp_flags = flags;
    if (dev)
        strcpy(r.arp_dev, dev);
    return r;
}

// An empty IPv4 frame with room for its link header.
sk_buff* ip_frame()
{
    sk_buff* skb = alloc_skb(64, ALLOC_KERNEL);
    skb_reserve(skb, 16);
    skb->network_hdr = skb_put(skb, 20);
    memset(skb->network_hdr, 0, 20); // no source: the solicitation picks one
    skb->dev = &tdev;
    skb->protocol = net_htons(ETH_P_IP);
    return skb;
}

struct NoCaps {
    u32 saved = current->cap_effective;
    NoCaps() { current->cap_effective = 0; }
    ~NoCaps() { current->cap_effective = saved; }
};

char text[4096];

int arp_text(off_t offset = 0, int length = 3000)
{
    char* start;
    int n = arp_get_info(text, &start, offset, length);
    memmove(text, start, (size_t)n);
    text[n] = 0;
    return n;
}

} // namespace

KTEST(arp_answers_and_learns)
{
    td_up();
    // a request for our address from a new host: answered, the host listed STALE
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 78, 0, 1)});
    KEXPECT_EQ(sent_count, 1);
    KEXPECT_TRUE(is_reply(0, PEER, A(10, 78, 0, 1), A(10, 78, 0, 9), PEER, tdev.hw_addr));
    KEXPECT_EQ(state_of(A(10, 78, 0, 9), &tdev), NUD_STALE);
    // its reply to us makes it REACHABLE
    feed(&tdev, {.op = ARPOP_REPLY, .sip = A(10, 78, 0, 9), .tip = A(10, 78, 0, 1), .cls = PACKET_HOST});
    KEXPECT_EQ(state_of(A(10, 78, 0, 9), &tdev), NUD_REACHABLE);
    KEXPECT_EQ(sent_count, 1);
    // a reply nobody asked for creates nothing
    feed(&tdev, {.op = ARPOP_REPLY, .sip = A(10, 78, 0, 10), .tip = A(10, 78, 0, 1), .cls = PACKET_HOST});
    KEXPECT_EQ(state_of(A(10, 78, 0, 10), &tdev), 0xFF);
    // a duplicate-address probe for our address: answered with our own as target
    feed(&tdev, {.sip = 0, .tip = A(10, 78, 0, 1)});
    KEXPECT_EQ(sent_count, 2);
    KEXPECT_TRUE(is_reply(1, PEER, A(10, 78, 0, 1), A(10, 78, 0, 1), tdev.hw_addr, tdev.hw_addr));
    KEXPECT_EQ(state_of(0, &tdev), 0xFF);

    // ignored: each leaves no answer and no entry
    const u8 other[6] = {0x02, 0, 0, 0, 0x77, 0x55};
    Arp bad[] = {
        {.sip = A(10, 78, 0, 20), .tip = A(127, 0, 0, 1)},
        {.sip = A(10, 78, 0, 21), .tip = A(224, 0, 0, 1)},
        {.sip = A(10, 78, 0, 22), .tip = A(10, 78, 0, 1), .len = 27},      // cut short
        {.sip = A(10, 78, 0, 23), .tip = A(10, 78, 0, 1), .len = 8},
        {.hln = 5, .sip = A(10, 78, 0, 24), .tip = A(10, 78, 0, 1)},
        {.pln = 6, .sip = A(10, 78, 0, 25), .tip = A(10, 78, 0, 1)},
        {.hrd = 6, .sip = A(10, 78, 0, 26), .tip = A(10, 78, 0, 1)},
        {.pro = 0x86dd, .sip = A(10, 78, 0, 27), .tip = A(10, 78, 0, 1)},
        {.op = 3, .sip = A(10, 78, 0, 28), .tip = A(10, 78, 0, 1)},
        {.op = 0, .sip = A(10, 78, 0, 29), .tip = A(10, 78, 0, 1)},
        {.sip = A(10, 78, 0, 30), .tip = A(10, 78, 0, 1), .cls = PACKET_OTHERHOST},
        {.sip = A(10, 78, 0, 31), .tip = A(10, 78, 0, 1), .cls = PACKET_LOOPBACK},
        {.sha = other, .sip = A(127, 0, 0, 1), .tip = A(10, 78, 0, 1)},     // martian sender
        {.sip = A(10, 78, 0, 32), .tip = A(10, 78, 0, 77)},                 // not for us
    };
    for (auto& b : bad) {
        feed(&tdev, b);
        KEXPECT_EQ(sent_count, 2);
        KEXPECT_EQ(state_of(b.sip, &tdev), 0xFF);
    }
    // an entry confirmed within a second keeps its address against another
    feed(&tdev, {.op = ARPOP_REPLY, .sha = other, .sip = A(10, 78, 0, 9), .tip = A(10, 78, 0, 1), .cls = PACKET_HOST});
    neighbour* n = entry(A(10, 78, 0, 9), &tdev);
    KEXPECT_TRUE(n && memcmp(n->ha, PEER, 6) == 0);
    if (n)
        neigh_put(n);

    // /proc/net/arp: header, the learned host
    arp_text();
    KEXPECT_TRUE(strncmp(text, "IP address       HW type     Flags       HW address            Mask     Device\n", 79) ==
                 0);
    KEXPECT_TRUE(strstr(text, "10.78.0.9        0x1         0x2         02:00:00:00:77:09     *                 arptest0\n") !=
                 nullptr);
    int whole = arp_text();
    KEXPECT_EQ(arp_text(79, 3000), whole - 79);
    KEXPECT_EQ(arp_text((off_t)whole, 3000), 0);

    // the cost of answering a request
    unsigned long cost = ktest_best_of([] { feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 78, 0, 1)}); });
    unsigned long build = ktest_best_of([] { kfree_skb(arp_skb(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 78, 0, 1)})); });
    printk("speed: ARP request answered in %lu instructions (reply built and handed to the device)\n", cost - build);
    td_down();
}

KTEST(arp_proxy_answers)
{
    td_up();
    in_device* in = in_dev_of(&tdev);
    // without forwarding no proxy answer, even with proxy ARP on
    in->cnf.proxy_arp = 1;
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 79, 0, 5), .cls = PACKET_HOST});
    KEXPECT_EQ(sent_count, 0);
    ipv4_devconf.forwarding = in->cnf.forwarding = 1;
    rt_cache_flush(0);
    // unicast: at once, with our address for theirs
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 79, 0, 5), .cls = PACKET_HOST});
    KEXPECT_EQ(sent_count, 1);
    KEXPECT_TRUE(is_reply(0, PEER, A(10, 79, 0, 5), A(10, 78, 0, 9), PEER, tdev.hw_addr));
    // broadcast: after the proxy delay (0..79 ticks)
    unsigned long t0 = jiffies;
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 79, 0, 6)});
    while (sent_count < 2 && (long)(jiffies - t0) < 200)
    {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(1);
    }
    KEXPECT_EQ(sent_count, 2);
    KEXPECT_TRUE((long)(jiffies - t0) <= 81);
    KEXPECT_TRUE(is_reply(1, PEER, A(10, 79, 0, 6), A(10, 78, 0, 9), PEER, tdev.hw_addr));
    // a target on the asking network itself is not proxied
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 78, 0, 66), .cls = PACKET_HOST});
    KEXPECT_EQ(sent_count, 2);
    in->cnf.proxy_arp = 0;
    ipv4_devconf.proxy_arp = 0;
    // a published address instead of the whole device
    rt_cache_flush(0);
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 79, 0, 7), .cls = PACKET_HOST});
    KEXPECT_EQ(sent_count, 2);
    arpreq r = req(A(10, 79, 0, 7), dev_name, ATF_PUBL);
    KEXPECT_EQ(arp_call(SIOCSARP, &r), 0);
    feed(&tdev, {.sip = A(10, 78, 0, 9), .tip = A(10, 79, 0, 7), .cls = PACKET_HOST});
    KEXPECT_EQ(sent_count, 3);
    arp_text();
    KEXPECT_TRUE(strstr(text, "10.79.0.7        0x1         0xc         00:00:00:00:00:00     *                 arptest0\n") !=
                 nullptr);
    KEXPECT_EQ(arp_call(SIOCDARP, &r), 0);
    KEXPECT_EQ(arp_call(SIOCDARP, &r), -ENOENT);
    ipv4_devconf.forwarding = in->cnf.forwarding = 0;
    td_down();
}

KTEST(arp_ioctls)
{
    td_up();
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    arpreq r = req(A(10, 78, 0, 40), dev_name, ATF_PERM | ATF_COM, mac);
    KEXPECT_EQ(arp_call(SIOCSARP, &r), 0);
    arpreq g = req(A(10, 78, 0, 40), dev_name, 0);
    KEXPECT_EQ(arp_call(SIOCGARP, &g), 0);
    KEXPECT_EQ(g.arp_flags, ATF_PERM | ATF_COM);
    KEXPECT_TRUE(memcmp(g.arp_ha.sa_data, mac, 6) == 0);
    KEXPECT_EQ(g.arp_ha.sa_family, ARPHRD_ETHER);
    KEXPECT_STREQ(g.arp_dev, dev_name);
    // a permanent entry is not changed by what arrives
    feed(&tdev, {.op = ARPOP_REPLY, .sip = A(10, 78, 0, 40), .tip = A(10, 78, 0, 1), .cls = PACKET_HOST});
    KEXPECT_EQ(arp_call(SIOCGARP, &g), 0);
    KEXPECT_TRUE(memcmp(g.arp_ha.sa_data, mac, 6) == 0);
    arp_text();
    KEXPECT_TRUE(strstr(text, "10.78.0.40       0x1         0x6         02:11:22:33:44:55     *                 arptest0\n") !=
                 nullptr);
    // without a device: the route's device; deleting sets it FAILED
    arpreq s = req(A(10, 78, 0, 41), nullptr, ATF_COM, mac);
    KEXPECT_EQ(arp_call(SIOCSARP, &s), 0);
    KEXPECT_EQ(state_of(A(10, 78, 0, 41), &tdev), NUD_STALE);
    KEXPECT_EQ(arp_call(SIOCDARP, &s), 0);
    KEXPECT_EQ(state_of(A(10, 78, 0, 41), &tdev), NUD_FAILED);
    KEXPECT_EQ(arp_call(SIOCDARP, &r), 0);

    struct {
        unsigned cmd;
        arpreq r;
        int err;
    } bad[] = {
        {SIOCGARP, req(A(10, 78, 0, 40), nullptr, 0), -ENODEV},
        {SIOCGARP, req(A(10, 78, 0, 99), dev_name, 0), -ENXIO},
        {SIOCSARP, req(A(10, 78, 0, 42), "nosuch0", ATF_COM, mac), -ENODEV},
        {SIOCSARP, req(A(10, 78, 0, 42), dev_name, ATF_NETMASK), -EINVAL},
        {SIOCSARP, req(A(10, 78, 0, 42), dev_name, ATF_DONTPUB), -EINVAL},
        {SIOCSARP, req(A(10, 200, 0, 42), nullptr, ATF_COM, mac), -ENETUNREACH},
        {SIOCDARP, req(A(10, 78, 0, 98), dev_name, 0), -ENXIO},
        {0x8956, req(A(10, 78, 0, 42), dev_name, 0), -EINVAL},
    };
    bad[3].r.arp_flags = ATF_PUBL | ATF_NETMASK;
    ((sockaddr_in*)&bad[3].r.arp_netmask)->sin_addr.s_addr = A(255, 255, 255, 0);
    for (auto& b : bad)
        KEXPECT_EQ(arp_call(b.cmd, &b.r), b.err);
    arpreq fam = req(A(10, 78, 0, 42), dev_name, 0);
    fam.arp_pa.sa_family = 1;
    KEXPECT_EQ(arp_call(SIOCSARP, &fam), -EPFNOSUPPORT);
    arpreq hw = req(A(10, 78, 0, 42), dev_name, ATF_COM, mac);
    hw.arp_ha.sa_family = 6;
    KEXPECT_EQ(arp_call(SIOCSARP, &hw), -EINVAL);
    KEXPECT_EQ(arp_ioctl(SIOCGARP, (void*)0x1000), -EFAULT);
    {
        NoCaps nc;
        KEXPECT_EQ(arp_call(SIOCSARP, &r), -EPERM);
        KEXPECT_EQ(arp_call(SIOCDARP, &r), -EPERM);
        g = req(A(10, 78, 0, 41), dev_name, 0);
        KEXPECT_EQ(arp_call(SIOCGARP, &g), 0); // reading needs no right
    }
    td_down();
}

KTEST(arp_resolution_and_binding)
{
    td_up();
    // a route binds its next hop's entry; the first solicitation is a broadcast
    rtable* rt;
    KEXPECT_EQ(ip_route_output(&rt, A(10, 78, 0, 50), 0, 0, 0), 0);
    neighbour* n = rt->dst.neighbour;
    KEXPECT_TRUE(n != nullptr);
    u32 key;
    memcpy(&key, n->key, 4);
    KEXPECT_EQ(key, A(10, 78, 0, 50));
    unsigned char ha[8];
    sk_buff* skb = ip_frame();
    skb->dst = &rt->dst;
    dst_get(&rt->dst);
    KEXPECT_EQ(arp_find(ha, skb), 1); // queued until the reply
    KEXPECT_EQ(sent_count, 1);
    const u8* f = sent[0];
    KEXPECT_TRUE(memcmp(f, "\xff\xff\xff\xff\xff\xff", 6) == 0);
    u32 want = A(10, 78, 0, 50), from = A(10, 78, 0, 1);
    KEXPECT_TRUE(f[14 + 7] == 1 && memcmp(f + 14 + 24, &want, 4) == 0 && memcmp(f + 14 + 14, &from, 4) == 0);
    // the answer completes the entry; the next find fills the address at once
    feed(&tdev, {.op = ARPOP_REPLY, .sip = A(10, 78, 0, 50), .tip = A(10, 78, 0, 1), .cls = PACKET_HOST});
    KEXPECT_EQ(n->nud_state, NUD_REACHABLE);
    skb = ip_frame();
    skb->dst = &rt->dst;
    dst_get(&rt->dst);
    KEXPECT_EQ(arp_find(ha, skb), 0);
    KEXPECT_TRUE(memcmp(ha, PEER, 6) == 0);
    kfree_skb(skb);
    // predefined: the broadcast address, without asking
    rtable* b;
    KEXPECT_EQ(ip_route_output(&b, A(10, 78, 0, 255), 0, 0, 0), 0);
    skb = ip_frame();
    skb->dst = &b->dst;
    KEXPECT_EQ(arp_find(ha, skb), 0);
    KEXPECT_TRUE(memcmp(ha, "\xff\xff\xff\xff\xff\xff", 6) == 0);
    kfree_skb(skb);
    // multicast addresses map onto 01:00:5e
    KEXPECT_EQ(arp_mcast_hw_addr(A(224, 129, 2, 3), ha, &tdev, 0), 0);
    KEXPECT_TRUE(memcmp(ha, "\x01\x00\x5e\x01\x02\x03", 6) == 0);
    // without a route
    skb = ip_frame();
    KEXPECT_EQ(arp_find(ha, skb), 1);
    ip_rt_put(rt);
    td_down();
}

KTEST(arp_flood_stays_within_the_table)
{
    td_up();
    // requests from 2000 addresses, each answered and its sender learned
    int most = 0;
    unsigned long free_before = nr_free_pages();
    for (unsigned i = 0; i < 2000; i++) {
        feed(&tdev, {.sip = A(10, 78, 4 + i / 250, 1 + i % 250), .tip = A(10, 78, 0, 1)});
        if (arp_tbl.entries > most)
            most = arp_tbl.entries;
    }
    KEXPECT_EQ(sent_count, 2000);
    KEXPECT_TRUE(most <= arp_tbl.gc_thresh3 + 1);
    KEXPECT_TRUE(arp_tbl.entries <= arp_tbl.gc_thresh3 + 1);
    unsigned long used = free_before - nr_free_pages();
    printk("arp: a flood from 2000 addresses: at most %d entries, %lu pages more in use\n", most, used);
    KEXPECT_TRUE(used < 256);
    td_down();
}
