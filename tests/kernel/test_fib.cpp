// The forwarding tables in the running kernel: the routes an address
// brings (local, network, broadcast) and takes away, /proc/net/route line
// by line, the route ioctls with gateways, metrics, reject routes, zombies
// and every bad request, and a route of every prefix length 0..32 found
// longest first.
#include <abi/errno.h>
#include <abi/if.h>
#include <abi/in.h>
#include <abi/route.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <ktest_speed.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

char dev_name[IFNAMSIZ] = "fibtest0";
net_device tdev;

void td_register()
{
    ktest_inet::setup(tdev, dev_name);
    register_netdev(&tdev);
    rtnl_lock();
    dev_change_flags(&tdev, IFF_UP | IFF_BROADCAST | IFF_MULTICAST);
    rtnl_unlock();
}

int set_addr(u32 addr)
{
    if_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.ifr_name, dev_name);
    auto* sin = (sockaddr_in*)&r.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    kernel_addr_limit_scope k;
    return devinet_ioctl(SIOCSIFADDR, &r);
}

struct Route {
    u32 dst, mask, gw;
    unsigned short flags;
    short metric = 0;
    const char* dev = nullptr;
    unsigned long mtu = 0;
    unsigned short mask_family = AF_INET;
    unsigned short dst_family = AF_INET;
};

int route(unsigned cmd, const Route& rt)
{
    rtentry r;
    memset(&r, 0, sizeof(r));
    auto* dst = (sockaddr_in*)&r.rt_dst;
    auto* gw = (sockaddr_in*)&r.rt_gateway;
    auto* mask = (sockaddr_in*)&r.rt_genmask;
    dst->sin_family = rt.dst_family;
    dst->sin_addr.s_addr = rt.dst;
    gw->sin_family = AF_INET;
    gw->sin_addr.s_addr = rt.gw;
    mask->sin_family = rt.mask_family;
    mask->sin_addr.s_addr = rt.mask;
    r.rt_flags = rt.flags;
    r.rt_metric = rt.metric;
    r.rt_dev = (char*)rt.dev;
    r.rt_mtu = rt.mtu;
    kernel_addr_limit_scope k;
    return ip_rt_ioctl(cmd, &r);
}

// The lookup's prefix length, or the error.
int lookup(u32 dst, fib_result* out = nullptr)
{
    rt_key key{};
    key.dst = dst;
    fib_result res;
    int err = fib_lookup(&key, &res);
    if (err)
        return err;
    int len = res.prefixlen;
    if (out)
        *out = res;
    else
        fib_res_put(&res);
    return len;
}

// /proc/net/route from offset, as /proc reads it.
char proc_text[4096 + 1];
int read_route(off_t offset, int length)
{
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    char* start = nullptr;
    int n = fib_get_procinfo(page, &start, offset, length);
    memcpy(proc_text, start, (size_t)n);
    proc_text[n] = 0;
    free_page((unsigned long)page);
    return n;
}

// One route line without its blank padding.
const char* line(int i)
{
    static char out[FIB_LINE];
    const char* l = proc_text + i * FIB_LINE;
    int n = FIB_LINE - 1;
    while (n > 0 && l[n - 1] == ' ')
        n--;
    memcpy(out, l, (size_t)n);
    out[n] = 0;
    return out;
}

bool has_line(int lines, const char* want)
{
    for (int i = 1; i < lines; i++)
        if (strcmp(line(i), want) == 0)
            return true;
    return false;
}

struct NoCaps {
    u32 saved = current->cap_effective;
    NoCaps() { current->cap_effective = 0; }
    ~NoCaps() { current->cap_effective = saved; }
};

} // namespace

KTEST(fib_address_routes_and_route_ioctls)
{
    td_register();
    KEXPECT_EQ(set_addr(A(10, 0, 0, 5)), 0);

    // The address brings its local, network and broadcast routes.
    KEXPECT_EQ(inet_addr_type(A(10, 0, 0, 5)), RTN_LOCAL);
    KEXPECT_EQ(inet_addr_type(A(10, 255, 255, 255)), RTN_BROADCAST);
    KEXPECT_EQ(inet_addr_type(A(10, 0, 0, 0)), RTN_BROADCAST);
    KEXPECT_EQ(inet_addr_type(A(10, 0, 0, 6)), RTN_UNICAST);
    KEXPECT_EQ(inet_addr_type(A(0, 0, 0, 0)), RTN_BROADCAST);
    KEXPECT_EQ(inet_addr_type(A(255, 255, 255, 255)), RTN_BROADCAST);
    KEXPECT_EQ(inet_addr_type(A(224, 0, 0, 1)), RTN_MULTICAST);
    net_device* found = ip_dev_find(A(10, 0, 0, 5));
    KEXPECT_TRUE(found == &tdev);
    if (found)
        netdev_release(found);
    KEXPECT_TRUE(ip_dev_find(A(10, 0, 0, 6)) == nullptr);
    fib_result res;
    KEXPECT_EQ(lookup(A(10, 1, 1, 1), &res), 8);
    KEXPECT_EQ(res.type, RTN_UNICAST);
    KEXPECT_EQ(res.scope, RT_SCOPE_LINK);
    KEXPECT_TRUE(res.fi->fib_nh.nh_dev == &tdev);
    KEXPECT_EQ(fib_res_prefsrc(&res), A(10, 0, 0, 5));
    fib_res_put(&res);
    KEXPECT_EQ(lookup(A(10, 0, 0, 5), &res), 32);
    KEXPECT_EQ(res.type, RTN_LOCAL);
    KEXPECT_EQ(res.scope, RT_SCOPE_HOST);
    fib_res_put(&res);
    KEXPECT_EQ(lookup(A(8, 8, 8, 8)), -ENETUNREACH);

    // Source validation: a source on the device's own link is reached
    // through a next hop of host scope (1); the source's route elsewhere,
    // or none, is acceptable (0); a local or broadcast source is refused.
    u32 pref_src = 0, itag = 7;
    KEXPECT_EQ(fib_validate_source(A(10, 7, 7, 7), A(10, 0, 0, 5), 0, tdev.ifindex, &tdev, &pref_src, &itag), 1);
    KEXPECT_EQ(pref_src, A(10, 0, 0, 5));
    KEXPECT_EQ(itag, 7u);
    KEXPECT_EQ(fib_validate_source(A(8, 8, 8, 8), A(10, 0, 0, 5), 0, tdev.ifindex, &tdev, &pref_src, &itag), 0);
    KEXPECT_EQ(itag, 0u); // the last resort
    KEXPECT_EQ(fib_validate_source(A(10, 255, 255, 255), A(10, 0, 0, 5), 0, tdev.ifindex, &tdev, &pref_src, &itag),
               -EINVAL);
    KEXPECT_EQ(fib_validate_source(A(10, 0, 0, 5), A(10, 0, 0, 5), 0, tdev.ifindex, &tdev, &pref_src, &itag),
               -EINVAL); // our own address as a source

    // Only the main table is listed: the network route.
    int n = read_route(0, 4000);
    KEXPECT_EQ(n, 2 * FIB_LINE);
    KEXPECT_STREQ(line(0), "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    KEXPECT_STREQ(line(1), "fibtest0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t40\t0\t0");
    KEXPECT_EQ(proc_text[FIB_LINE - 1], '\n');

    // Routes through a gateway, to a host, with a metric and an MTU.
    KEXPECT_EQ(route(SIOCADDRT, {0, 0, A(10, 0, 0, 1), RTF_GATEWAY, 0, nullptr, 0, 0}), 0);
    KEXPECT_EQ(route(SIOCADDRT, {A(192, 168, 5, 5), 0, 0, RTF_HOST, 0, dev_name}), 0);
    KEXPECT_EQ(route(SIOCADDRT, {A(172, 16, 0, 0), A(255, 240, 0, 0), A(10, 0, 0, 9), RTF_GATEWAY | RTF_MTU, 5,
                                 nullptr, 1500}),
               0);
    KEXPECT_EQ(route(SIOCADDRT, {A(10, 9, 9, 9), 0, 0, RTF_HOST | RTF_REJECT}), 0);
    KEXPECT_EQ(route(SIOCADDRT, {A(192, 168, 5, 5), 0, 0, RTF_HOST, 0, dev_name}), -EEXIST);
    KEXPECT_EQ(route(SIOCADDRT, {A(192, 168, 5, 5), 0, 0, RTF_HOST, 1, dev_name}), -EEXIST); // metric 1: priority 0 too
    n = read_route(0, 4000) / FIB_LINE;
    KEXPECT_EQ(n, 6);
    KEXPECT_TRUE(has_line(n, "fibtest0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t40\t0\t0"));
    KEXPECT_TRUE(has_line(n, "fibtest0\t0505A8C0\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t40\t0\t0"));
    KEXPECT_TRUE(has_line(n, "fibtest0\t000010AC\t0900000A\t0003\t0\t0\t4\t0000F0FF\t1500\t0\t0"));
    KEXPECT_TRUE(has_line(n, "*\t0909090A\t00000000\t0205\t0\t0\t0\tFFFFFFFF\t40\t0\t0"));
    KEXPECT_EQ(lookup(A(8, 8, 8, 8), &res), 0);
    KEXPECT_EQ(res.fi->fib_nh.nh_gw, A(10, 0, 0, 1));
    KEXPECT_EQ(res.fi->fib_nh.nh_scope, RT_SCOPE_LINK);
    fib_res_put(&res);
    KEXPECT_EQ(lookup(A(172, 31, 1, 1)), 12);
    KEXPECT_EQ(lookup(A(10, 9, 9, 9)), -ENETUNREACH); // the reject route, folded
    KEXPECT_EQ(ip_fib_check_default(A(10, 0, 0, 1), &tdev), 0);
    KEXPECT_EQ(ip_fib_check_default(A(10, 0, 0, 2), &tdev), -1);

    // From offset 128 the first route line comes without the header.
    KEXPECT_EQ(read_route(FIB_LINE, 4000), 5 * FIB_LINE);
    KEXPECT_TRUE(strncmp(proc_text, "fibtest0\t", 9) == 0 || strncmp(proc_text, "*\t", 2) == 0);
    KEXPECT_EQ(read_route(6 * FIB_LINE, 4000), 0);

    // Bad requests.
    KEXPECT_EQ(route(SIOCADDRT, {A(10, 1, 0, 0), A(255, 0, 0, 0), 0, 0, 0, dev_name}), -EINVAL); // bits past
    KEXPECT_EQ(route(SIOCADDRT, {A(10, 0, 0, 0), A(255, 0, 255, 0), 0, 0, 0, dev_name}), -EINVAL);
    KEXPECT_EQ(route(SIOCADDRT, {A(10, 0, 0, 0), A(255, 0, 0, 0), 0, 0, 0, "nosuch0"}), -ENODEV);
    KEXPECT_EQ(route(SIOCADDRT, {A(10, 0, 0, 0), A(255, 0, 0, 0), 0, 0, 0, (const char*)0x1000}), -EFAULT);
    KEXPECT_EQ(route(SIOCADDRT, {A(11, 0, 0, 0), A(255, 0, 0, 0), 0, RTF_GATEWAY}), -EINVAL); // no gateway
    KEXPECT_EQ(route(SIOCADDRT, {A(11, 0, 0, 0), A(255, 0, 0, 0), A(172, 99, 0, 1), RTF_GATEWAY}),
               -ENETUNREACH); // a gateway no route of link scope reaches
    Route fam = {A(11, 0, 0, 0), A(255, 0, 0, 0), 0, 0, 0, dev_name};
    fam.dst_family = AF_UNIX;
    KEXPECT_EQ(route(SIOCADDRT, fam), -EAFNOSUPPORT);
    fam.dst_family = AF_INET;
    fam.mask_family = AF_UNIX;
    KEXPECT_EQ(route(SIOCADDRT, fam), -EAFNOSUPPORT);
    KEXPECT_EQ(route(SIOCDELRT, {A(11, 0, 0, 0), A(255, 0, 0, 0), 0, 0}), -ESRCH);
    KEXPECT_EQ(route(0x890d, fam), -EINVAL);
    KEXPECT_EQ(ip_rt_ioctl(SIOCADDRT, (void*)0x1000), -EFAULT);
    {
        NoCaps nc;
        KEXPECT_EQ(route(SIOCADDRT, {A(11, 0, 0, 0), A(255, 0, 0, 0), 0, 0, 0, dev_name}), -EPERM);
    }

    // Deleting the only default leaves a zombie: listed without the up
    // flag, skipped by lookups, gone on a second delete, replaced by an add.
    KEXPECT_EQ(route(SIOCDELRT, {0, 0, 0, 0, 0, nullptr, 0, 0}), 0);
    n = read_route(0, 4000) / FIB_LINE;
    KEXPECT_EQ(n, 6);
    KEXPECT_TRUE(has_line(n, "fibtest0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t40\t0\t0"));
    KEXPECT_EQ(lookup(A(8, 8, 8, 8)), -ENETUNREACH);
    KEXPECT_EQ(route(SIOCDELRT, {0, 0, 0, 0, 0, nullptr, 0, 0}), -ESRCH);
    KEXPECT_EQ(route(SIOCADDRT, {0, 0, A(10, 0, 0, 2), RTF_GATEWAY, 0, nullptr, 0, 0}), 0);
    n = read_route(0, 4000) / FIB_LINE;
    KEXPECT_EQ(n, 6);
    KEXPECT_TRUE(has_line(n, "fibtest0\t00000000\t0200000A\t0003\t0\t0\t0\t00000000\t40\t0\t0"));
    KEXPECT_EQ(route(SIOCDELRT, {A(192, 168, 5, 5), 0, 0, RTF_HOST}), 0);

    // The address goes: its routes and those through it go with it.
    KEXPECT_EQ(set_addr(0), 0);
    KEXPECT_EQ(inet_addr_type(A(10, 0, 0, 5)), RTN_UNICAST);
    KEXPECT_EQ(inet_addr_type(A(10, 255, 255, 255)), RTN_UNICAST);
    KEXPECT_EQ(lookup(A(10, 1, 1, 1)), -ENETUNREACH);
    KEXPECT_EQ(lookup(A(8, 8, 8, 8)), -ENETUNREACH);
    n = read_route(0, 4000) / FIB_LINE;
    KEXPECT_EQ(n, 2); // the reject route has no device and stays
    KEXPECT_EQ(route(SIOCDELRT, {A(10, 9, 9, 9), 0, 0, RTF_HOST | RTF_REJECT}), 0);
    fib_flush();
    KEXPECT_EQ(read_route(0, 4000), FIB_LINE);

    unregister_netdev(&tdev);
    KEXPECT_EQ(tdev.refcount, 0); // every record let its device go
}

KTEST(fib_every_prefix_length)
{
    fib_flush();
    td_register();
    KEXPECT_EQ(set_addr(A(10, 0, 0, 5)), 0);
    const u32 p = A(172, 20, 85, 170);
    for (int len = 0; len <= 32; len++)
        KEXPECT_EQ(route(SIOCADDRT, {p & inet_make_mask(len), inet_make_mask(len), 0, 0, 0, dev_name}), 0);
    // An address that first differs from p at bit k matches prefixes 0..k.
    KEXPECT_EQ(lookup(p), 32);
    for (int k = 0; k < 32; k++)
        KEXPECT_EQ(lookup(p ^ net_htonl(1u << (31 - k))), k);
    // Speed: a /32 hit is the main table's first zone (after the local
    // table's zones); a /0 hit tries all 33 zones of the main table.
    auto timed = [](u32 dst) {
        return ktest_best_of([dst] {
            rt_key key{};
            key.dst = dst;
            fib_result res;
            if (fib_lookup(&key, &res) == 0)
                fib_res_put(&res);
        });
    };
    unsigned long hit32 = timed(p), hit0 = timed(p ^ net_htonl(1u << 31));
    printk("speed: fib_lookup through the tables (the route cache's miss): %lu instructions for a /32 route, "
           "%lu for the /0 route past 33 zones\n",
           hit32, hit0);
    KEXPECT_TRUE(hit32 < hit0);
    KEXPECT_TRUE(hit0 < 20000);

    // Taking the longest away each time exposes the next shorter one.
    for (int len = 32; len >= 0; len--) {
        KEXPECT_EQ(lookup(p), len);
        KEXPECT_EQ(route(SIOCDELRT, {p & inet_make_mask(len), inet_make_mask(len), 0, 0}), 0);
    }
    KEXPECT_EQ(lookup(p), -ENETUNREACH);
    KEXPECT_EQ(fib_hash_zombies, 33);

    // A table request without create for a new key is refused; a second
    // priority of one key is a second node, found in priority order.
    fib_rtmsg rtm{};
    fib_rta rta{};
    u32 dst = A(172, 21, 0, 0);
    int oif = tdev.ifindex;
    u32 prio = 3;
    rtm.rtm_dst_len = 16;
    rtm.rtm_scope = RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
    rta.rta_dst = &dst;
    rta.rta_oif = &oif;
    rtnl_lock();
    KEXPECT_EQ(main_table->insert(main_table, &rtm, &rta, NLM_F_REQUEST), -ENOENT);
    KEXPECT_EQ(main_table->insert(main_table, &rtm, &rta, NLM_F_REQUEST | NLM_F_CREATE), 0);
    rta.rta_priority = &prio;
    KEXPECT_EQ(main_table->insert(main_table, &rtm, &rta, NLM_F_REQUEST | NLM_F_CREATE), 0);
    KEXPECT_EQ(main_table->insert(main_table, &rtm, &rta, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    rtm.rtm_dst_len = 33;
    KEXPECT_EQ(main_table->insert(main_table, &rtm, &rta, NLM_F_REQUEST | NLM_F_CREATE), -EINVAL);
    rtnl_unlock();
    fib_result res;
    KEXPECT_EQ(lookup(A(172, 21, 9, 9), &res), 16);
    KEXPECT_EQ(res.fi->fib_priority, 0u);
    fib_res_put(&res);

    fib_flush();
    KEXPECT_EQ(fib_hash_zombies, 0);
    unregister_netdev(&tdev);
    KEXPECT_EQ(lookup(A(172, 21, 9, 9)), -ENETUNREACH);
    KEXPECT_EQ(read_route(0, 4000), FIB_LINE);
    KEXPECT_EQ(tdev.refcount, 0);
}
