// The route cache and the peer records on a fake clock: the cache's hash
// from a table, the collector's threshold and hard limit, deferred and
// merged flushes from process and bottom-half context, the expiry scan;
// the peer tree's AVL balance through insert and delete sequences, shared
// records, the unused list, the pool threshold and the ages by fullness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "fake_timers.h"
#include "tests/host/seam/seam.h"
#include <tamro/inetpeer.h>
#include <tamro/mm.h>
#include <tamro/proc_fs.h>
#include <tamro/random.h>
#include <tamro/route.h>
#include <tamro/slab.h>

namespace {
std::map<kmem_cache*, unsigned long> cache_sizes;
int binds;
net_device eth;
in_device eth_in;
char eth_name[IFNAMSIZ] = "eth0";
char lo_name[IFNAMSIZ] = "lo";
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
volatile unsigned long jiffies;
unsigned long num_physpages = 4096; // 16 MB
net_device loopback_dev;
struct ipv4_devconf ipv4_devconf;

kmem_cache* kmem_cache_create(const char*, unsigned long size, unsigned long, unsigned long, kmem_ctor_t,
                              kmem_ctor_t)
{
    auto* c = reinterpret_cast<kmem_cache*>(new char[1]);
    cache_sizes[c] = size;
    return c;
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    return std::malloc(cache_sizes[c]);
}
void kmem_cache_free(kmem_cache*, void* p)
{
    std::free(p);
}
pg_data contig_page_data;
page* __alloc_pages(zonelist*, unsigned long order)
{
    page* p = new page{};
    p->virtual_address = std::calloc(1, 4096UL << order);
    return p;
}
void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}
int register_netdevice_notifier(notifier_block*)
{
    return 0;
}

void __kfree_skb(sk_buff* skb)
{
    std::free(skb);
}
void netdev_finish_unregister(net_device*) {}
void neigh_destroy(neighbour*) {}
int __neigh_event_send(neighbour*, sk_buff*)
{
    return 0;
}
int dev_queue_xmit(sk_buff*)
{
    return 0;
}
int net_ratelimit(void)
{
    return 1;
}
u32 net_random(void)
{
    return 0;
}
u32 secure_ip_ident(u32 daddr)
{
    return daddr * 2654435761u;
}
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*)
{
    return nullptr;
}
void devinet_init(void) {}
void ip_fib_init(void) {}

// The tables: every destination is on eth0's link.
int fib_lookup(const rt_key*, fib_result*)
{
    return -ENETUNREACH;
}
void fib_res_put(fib_result*) {}
u32 fib_res_prefsrc(fib_result*)
{
    return 0;
}
void fib_select_default(const rt_key*, fib_result*) {}
int inet_addr_type(u32)
{
    return RTN_UNICAST;
}
net_device* ip_dev_find(u32)
{
    return nullptr;
}
int fib_validate_source(u32, u32, u8, int, net_device*, u32*, u32*)
{
    return 0;
}
u32 inet_select_addr(const net_device*, u32, int)
{
    return 0x0100000a;
}
int inet_addr_onlink(in_device*, u32, u32)
{
    return 1;
}
int ip_fib_check_default(u32, net_device*)
{
    return 0;
}
net_device* dev_get_by_index(int ifindex)
{
    if (ifindex != eth.ifindex)
        return nullptr;
    eth.refcount++;
    return &eth;
}
int ip_check_mc(in_device*, u32)
{
    return 0;
}
void icmp_send(sk_buff*, int, int, u32) {}
int ip_local_deliver(sk_buff*)
{
    return 0;
}
int ip_forward(sk_buff*)
{
    return 0;
}
int ip_output(sk_buff*)
{
    return 0;
}
int ip_mc_output(sk_buff*)
{
    return 0;
}
int arp_bind_neighbour(dst_entry*)
{
    binds++;
    return 1;
}
}

namespace {

using fake_timers::advance;

int cache_count()
{
    int n = 0;
    for (unsigned i = 0; i <= rt_hash_mask; i++)
        for (rtable* r = rt_hash_table[i]; r; r = (rtable*)r->dst.next)
            n++;
    return n;
}

int gc_runs;
int counting_gc(void)
{
    gc_runs++;
    return rt_garbage_collect();
}

class RouteCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool booted;
        jiffies = 1000000;
        if (!booted) {
            for (int i = 0; i < NR_ZONELISTS; i++)
                contig_page_data.zonelists[i].mask = i;
            eth.name = eth_name;
            eth.ifindex = 2;
            eth.mtu = 1500;
            eth.flags = IFF_UP;
            eth.ip_ptr = &eth_in;
            eth_in.dev = &eth;
            loopback_dev.name = lo_name;
            loopback_dev.ifindex = 1;
            loopback_dev.mtu = 3924;
            ip_rt_init();
            booted = true;
        }
        rt_run_flush(0);
        ipv4_dst_ops.gc = counting_gc;
        gc_runs = 0;
        seam::log.clear();
    }
    // An output route to 10.x.y.z on eth0; referenced when held.
    static rtable* route(u32 n, bool held = false)
    {
        rtable* rt;
        u32 daddr = 0x0a | (n << 8);
        if (ip_route_output(&rt, daddr, 0, 0, eth.ifindex) != 0)
            return nullptr;
        if (!held)
            ip_rt_put(rt);
        return rt;
    }
};

TEST_F(RouteCache, BootSizesFromMemory)
{
    EXPECT_EQ(rt_hash_mask, 511u);
    EXPECT_EQ(rt_hash_log, 9);
    EXPECT_EQ(ipv4_dst_ops.gc_thresh, 512);
    EXPECT_EQ(rt_max_size, 8192);
    ASSERT_EQ(fake_timers::pending.size() >= 1, true);
}

TEST_F(RouteCache, HashFromTable)
{
    // destination nibbles swapped, XOR the word and TOS, folded by 16 and 8
    struct {
        u32 daddr, word;
        u8 tos;
        unsigned bucket;
    } rows[] = {
        {0, 0, 0, 0},
        {0x0100000a, 0, 0, 176},          // 10.0.0.1
        {0x0100000a, 2 << 5, 0, 240},     // from interface 2
        {0x0100000a, 0, 0x10, 160},       // another TOS
        {0xffffffff, 0, 0, 256},
        {0x04030201, 0x0a000000, 0x08, 66},
        {0x0a0b0c0d, 0x01020304 ^ (7 << 5), 0x18, 252},
    };
    for (auto& r : rows)
        EXPECT_EQ(rt_hash(r.daddr, r.word, r.tos), r.bucket) << std::hex << r.daddr << " " << r.word;
}

TEST_F(RouteCache, EqualLookupsShareOneEntry)
{
    rtable* a = route(1, true);
    rtable* b = route(1, true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->dst.refcnt, 2);
    EXPECT_EQ(a->dst.use, 1);
    EXPECT_EQ(cache_count(), 1);
    EXPECT_EQ(a->dst.dev, &eth);
    EXPECT_EQ(a->rt_gateway, a->rt_dst);
    ip_rt_put(a);
    ip_rt_put(b);
}

TEST_F(RouteCache, CollectorRunsPastTheThresholdAndFailsOnlyAtTheLimit)
{
    for (u32 n = 1; n <= 512; n++)
        route(n);
    EXPECT_EQ(cache_count(), 512);
    EXPECT_EQ(gc_runs, 0);
    route(513);
    route(514);
    EXPECT_GE(gc_runs, 1); // the count passed 512
    // fresh unused entries survive the adaptive expiry: nothing is lost yet
    EXPECT_EQ(cache_count(), 514);
    rt_run_flush(0);

    // every entry held: the collector can free nothing; allocation fails
    // only once the hard limit is reached
    std::vector<rtable*> held;
    for (u32 n = 1; n <= 8191; n++) {
        rtable* rt = route(n, true);
        ASSERT_TRUE(rt) << n;
        held.push_back(rt);
        if (n % 500 == 0)
            jiffies = jiffies + 600; // past the collector's pause
    }
    EXPECT_EQ(seam::log.find("dst cache overflow"), std::string::npos);
    jiffies = jiffies + 600;
    rtable* extra = route(8192, true);
    ASSERT_TRUE(extra);
    held.push_back(extra);
    jiffies = jiffies + 600;
    EXPECT_EQ(route(8193, true), nullptr);
    EXPECT_NE(seam::log.find("dst cache overflow\n"), std::string::npos);
    // released and aged, they go at the next collection
    for (rtable* rt : held)
        ip_rt_put(rt);
    jiffies = jiffies + 40000;
    ASSERT_TRUE(route(9000));
    EXPECT_LT(cache_count(), 8192);
    rt_run_flush(0);
}

TEST_F(RouteCache, FlushesAreDeferredAndMerged)
{
    route(1);
    unsigned long t0 = jiffies;
    // two default requests a second apart: one flush, 3 s after the first
    rt_cache_flush(-1);
    advance(100);
    rt_cache_flush(-1);
    advance(199);
    EXPECT_EQ(cache_count(), 1);
    advance(1);
    EXPECT_EQ(cache_count(), 0);
    EXPECT_EQ(jiffies - t0, 300u);

    // from bottom halves, a request every second: flushed 10 s after the first
    route(2);
    t0 = jiffies;
    local_bh_count = 1;
    unsigned long flushed = 0;
    for (int i = 0; i < 15 && !flushed; i++) {
        rt_cache_flush(-1);
        for (int k = 0; k < 100 && !flushed; k++) {
            advance(1);
            if (!cache_count())
                flushed = jiffies - t0;
        }
    }
    local_bh_count = 0;
    EXPECT_EQ(flushed, 1000u);

    // from a process, a request more than 2 s after the first pending one: at once
    route(3);
    rt_cache_flush(-1);
    advance(150);
    rt_cache_flush(-1); // 1.5 s: deferred again
    EXPECT_EQ(cache_count(), 1);
    advance(50);
    rt_cache_flush(-1); // 2 s: the deadline still 8 s away
    EXPECT_EQ(cache_count(), 1);
    advance(1);
    rt_cache_flush(-1); // 2.01 s after the first
    EXPECT_EQ(cache_count(), 0);
    rt_cache_flush(0);
}

TEST_F(RouteCache, ExpiryScanRemovesIdleRoutesWithinACycle)
{
    rtable* idle = route(7);
    rtable* held = route(8, true);
    rtable* expiring = route(9, true);
    ASSERT_TRUE(idle && held && expiring);
    expiring->dst.expires = jiffies + 100;
    // a scan visits a fifth of the table and one bucket more
    advance(30001);
    int runs = 0;
    while (cache_count() > 1 && runs < 10) {
        rt_check_expire(0);
        runs++;
    }
    EXPECT_EQ(cache_count(), 1); // the held one only: the expired one went despite its reference
    EXPECT_LE(runs, 5);
    EXPECT_EQ(rt_hash_table[rt_hash(held->key.dst, held->key.src ^ (2 << 5), 0)], held);
    ip_rt_put(held);
    ip_rt_put(expiring);
}

// ---- peers

struct TreeCheck {
    int count = 0;
    bool ok = true;
    int walk(const inet_peer* p, u32 lo, u32 hi)
    {
        if (p == &peer_null_node)
            return 0;
        count++;
        if (p->peer_daddr < lo || p->peer_daddr > hi)
            ok = false;
        int l = p->peer_left == &peer_null_node ? 0 : walk(p->peer_left, lo, p->peer_daddr - 1);
        int r = p->peer_right == &peer_null_node ? 0 : walk(p->peer_right, p->peer_daddr + 1, hi);
        int h = (l > r ? l : r) + 1;
        if (p->peer_height != h || l - r > 1 || r - l > 1)
            ok = false;
        return h;
    }
};

int tree_height(bool* balanced, int* count)
{
    TreeCheck c;
    int h = c.walk(peer_root, 0, 0xffffffffu);
    *balanced = c.ok && peer_null_node.peer_height == 0;
    *count = c.count;
    return h;
}

class Peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool booted;
        jiffies = 5000000;
        if (!booted) {
            inet_initpeers();
            booted = true;
        }
        drain();
    }
    void TearDown() override { drain(); }
    // every record unused and cleaned away
    static void drain()
    {
        while (peer_cleanup_once(0) == 0)
            ;
    }
};

TEST_F(Peers, ThresholdFromMemory)
{
    EXPECT_EQ(peer_threshold, 4104);
}

TEST_F(Peers, AscendingInsertsStayWithinTheAvlBound)
{
    std::vector<inet_peer*> got;
    for (u32 i = 1; i <= 1000; i++)
        got.push_back(inet_getpeer(i, 1));
    bool balanced;
    int count;
    int h = tree_height(&balanced, &count);
    EXPECT_TRUE(balanced);
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(peer_total, 1000);
    EXPECT_LE(h, 14);
    for (inet_peer* p : got)
        inet_putpeer(p);
}

TEST_F(Peers, RandomInsertsAndDeletesKeepTheTreeBalanced)
{
    std::mt19937 rng(28);
    std::map<u32, inet_peer*> live;
    for (int step = 0; step < 4000; step++) {
        u32 key = rng() % 600 * 0x01010101u;
        auto it = live.find(key);
        if (it == live.end()) {
            inet_peer* p = inet_getpeer(key, 1);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->peer_daddr, key);
            live[key] = p;
        } else {
            // the only unused record: cleanup takes exactly it
            inet_putpeer(it->second);
            ASSERT_EQ(peer_cleanup_once(0), 0);
            live.erase(it);
            EXPECT_EQ(inet_getpeer(key, 0), nullptr);
        }
        bool balanced;
        int count;
        tree_height(&balanced, &count);
        ASSERT_TRUE(balanced) << "step " << step;
        ASSERT_EQ(count, (int)live.size());
        ASSERT_EQ(peer_total, (int)live.size());
    }
    for (auto& [k, p] : live)
        inet_putpeer(p);
}

TEST_F(Peers, SharedRecordAndTheUnusedList)
{
    inet_peer* a = inet_getpeer(0x0100000a, 1);
    inet_peer* b = inet_getpeer(0x0100000a, 1);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->refcnt, 2);
    EXPECT_EQ(a->next_ident, (u16)secure_ip_ident(0x0100000a));
    EXPECT_EQ(inet_getpeer(0x0200000a, 0), nullptr);
    inet_putpeer(a);
    EXPECT_EQ(a->unused_pprev, nullptr);
    inet_putpeer(b);
    EXPECT_NE(a->unused_pprev, nullptr); // listed once, at its last reference
    // taken again: off the list; cleanup finds nothing to free
    inet_peer* c = inet_getpeer(0x0100000a, 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(a->unused_pprev, nullptr);
    EXPECT_EQ(peer_cleanup_once(0), -1);
    inet_putpeer(c);
    EXPECT_EQ(peer_cleanup_once(0), 0);
    EXPECT_EQ(peer_total, 0);
}

TEST_F(Peers, FullPoolFreesTheOldestUnusedAtOnce)
{
    int saved = peer_threshold;
    peer_threshold = 50;
    for (u32 i = 1; i <= 49; i++) {
        inet_putpeer(inet_getpeer(i, 1));
        jiffies = jiffies + 1;
    }
    EXPECT_EQ(peer_total, 49);
    inet_peer* p = inet_getpeer(1000, 1); // the fiftieth: the oldest goes
    EXPECT_EQ(peer_total, 49);
    EXPECT_EQ(inet_getpeer(1, 0), nullptr);
    inet_peer* two = inet_getpeer(2, 0);
    EXPECT_NE(two, nullptr);
    inet_putpeer(two);
    inet_putpeer(p);
    peer_threshold = saved;
}

TEST_F(Peers, AgesShortenAsThePoolFills)
{
    struct {
        int total;
        unsigned long ttl;
        unsigned long rearm;
    } rows[] = {
        {1, 60000, 12000},    // almost empty: 600 s, the timer 120 s later
        {2052, 36000, 6600},  // half full: 360 s (the timer reckons without the one that went)
        {4103, 12100, 1100},  // nearly full: 121 s, every 11 s
    };
    for (auto& r : rows) {
        // r.total records, the first unused for exactly ttl - 1 ticks, then ttl
        std::vector<inet_peer*> held;
        inet_peer* old = inet_getpeer(0xfffffff0u, 1);
        inet_putpeer(old);
        unsigned long since = jiffies;
        for (int i = 1; i < r.total; i++)
            held.push_back(inet_getpeer((u32)i, 1));
        ASSERT_EQ(peer_total, r.total);
        jiffies = since + r.ttl - 1;
        peer_check_expire(0);
        EXPECT_NE(inet_getpeer(0xfffffff0u, 0), nullptr) << r.total;
        inet_peer* again = inet_getpeer(0xfffffff0u, 0);
        inet_putpeer(again); // listed anew: unused since now
        inet_putpeer(again);
        since = jiffies;
        jiffies = since + r.ttl;
        kernel_timer* t = nullptr;
        peer_check_expire(0);
        for (kernel_timer* k : fake_timers::pending)
            if (k->function == peer_check_expire)
                t = k;
        EXPECT_EQ(inet_getpeer(0xfffffff0u, 0), nullptr) << r.total;
        ASSERT_TRUE(t);
        EXPECT_EQ(t->expires - jiffies, r.rearm) << r.total;
        for (inet_peer* p : held)
            inet_putpeer(p);
        drain();
    }
}

} // namespace
