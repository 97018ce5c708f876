// The forwarding hash table from tables of cases: a route of every prefix
// length 0..32 to one address found longest first and exposed in turn as
// the longer ones go, zombies left by deletes and reused by adds, bucket
// order by priority, and the requests a table refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/ip_fib.h>
#include <tamro/neighbour.h>
#include <tamro/proc_fs.h>
#include <tamro/slab.h>

namespace {
std::map<kmem_cache*, unsigned long> cache_sizes;
int allocs_live;
net_device fake_dev;
char fake_name[IFNAMSIZ] = "eth0";
int flushes;
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
net_device* dev_base;
net_device loopback_dev;
neigh_table arp_tbl;

void* kmalloc(unsigned long size, int)
{
    allocs_live++;
    return std::malloc(size);
}
void kfree(const void* p)
{
    if (p)
        allocs_live--;
    std::free(const_cast<void*>(p));
}
kmem_cache* kmem_cache_create(const char*, unsigned long size, unsigned long, unsigned long, kmem_ctor_t,
                              kmem_ctor_t)
{
    auto* c = reinterpret_cast<kmem_cache*>(new char[1]);
    cache_sizes[c] = size;
    return c;
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    allocs_live++;
    return std::malloc(cache_sizes[c]);
}
void kmem_cache_free(kmem_cache*, void* p)
{
    allocs_live--;
    std::free(p);
}

// One device, index 2.
net_device* __dev_get_by_index(int ifindex)
{
    return ifindex == fake_dev.ifindex ? &fake_dev : nullptr;
}
net_device* dev_get_by_index(int ifindex)
{
    net_device* d = __dev_get_by_index(ifindex);
    if (d)
        d->refcount++;
    return d;
}
net_device* __dev_get_by_name(const char* name)
{
    return std::strcmp(name, fake_name) == 0 ? &fake_dev : nullptr;
}
void netdev_finish_unregister(net_device*) {}
u32 inet_select_addr(const net_device*, u32, int)
{
    return 0;
}
in_device* inetdev_by_index(int)
{
    return nullptr;
}
void in_dev_put(in_device*) {}
in_ifaddr* inet_ifa_byprefix(in_device*, u32, u32)
{
    return nullptr;
}
neighbour* neigh_lookup(neigh_table*, const void*, net_device*)
{
    return nullptr;
}
void neigh_destroy(neighbour*) {}
void rt_cache_flush(int)
{
    flushes++;
}
void arp_ifdown(net_device*) {}
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*)
{
    return nullptr;
}
int register_netdevice_notifier(notifier_block*)
{
    return 0;
}
int register_inetaddr_notifier(notifier_block*)
{
    return 0;
}
bool capable(int)
{
    return true;
}
void rtnl_lock(void) {}
void rtnl_unlock(void) {}
struct ipv4_devconf ipv4_devconf;
}

namespace {

u32 A(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return net_htonl((a << 24) | (b << 16) | (c << 8) | d);
}

class FibHash : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&fake_dev, 0, sizeof(fake_dev));
        fake_dev.name = fake_name;
        fake_dev.ifindex = 2;
        fake_dev.flags = IFF_UP;
        fake_dev.refcount = 1;
        local_table = fib_hash_init(RT_TABLE_LOCAL);
        main_table = fib_hash_init(RT_TABLE_MAIN);
    }
    void TearDown() override
    {
        for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next)
            fi->fib_flags |= RTNH_F_DEAD;
        main_table->flush(main_table);
        local_table->flush(local_table);
        EXPECT_EQ(fib_info_list, nullptr);
        EXPECT_EQ(fake_dev.refcount, 1); // every record let the device go
    }

    // A host-scope unicast route through the device.
    int add(u32 dst, int len, u32 prio = 0, u16 flags = NLM_F_REQUEST | NLM_F_CREATE)
    {
        fib_rtmsg r{};
        fib_rta rta{};
        int oif = 2;
        r.rtm_dst_len = (u8)len;
        r.rtm_scope = RT_SCOPE_HOST;
        r.rtm_type = RTN_UNICAST;
        rta.rta_dst = &dst;
        rta.rta_oif = &oif;
        if (prio)
            rta.rta_priority = &prio;
        return main_table->insert(main_table, &r, &rta, flags);
    }
    int del(u32 dst, int len)
    {
        fib_rtmsg r{};
        fib_rta rta{};
        r.rtm_dst_len = (u8)len;
        r.rtm_scope = RT_SCOPE_NOWHERE;
        rta.rta_dst = &dst;
        return main_table->del(main_table, &r, &rta, NLM_F_REQUEST);
    }
    // The matching prefix length, or the error.
    int find(u32 dst, u32* prio = nullptr)
    {
        rt_key key{};
        key.dst = dst;
        fib_result res;
        int err = fib_lookup(&key, &res);
        if (err)
            return err;
        if (prio)
            *prio = res.fi->fib_priority;
        fib_res_put(&res);
        return res.prefixlen;
    }
};

TEST_F(FibHash, EveryPrefixLengthLongestFirst)
{
    const u32 p = A(172, 20, 85, 170);
    for (int len = 0; len <= 32; len++)
        ASSERT_EQ(add(p & inet_make_mask(len), len), 0) << len;
    EXPECT_EQ(find(p), 32);
    // An address first differing from p at bit k matches prefixes 0..k.
    for (int k = 0; k < 32; k++)
        EXPECT_EQ(find(p ^ net_htonl(1u << (31 - k))), k) << k;
    int zombies = fib_hash_zombies;
    for (int len = 32; len >= 0; len--) {
        EXPECT_EQ(find(p), len);
        EXPECT_EQ(del(p & inet_make_mask(len), len), 0);
        EXPECT_EQ(del(p & inet_make_mask(len), len), -ESRCH); // a zombie is not deleted twice
    }
    EXPECT_EQ(find(p), -ENETUNREACH);
    EXPECT_EQ(fib_hash_zombies, zombies + 33);
    // Adding a prefix again reuses its zombie's place.
    EXPECT_EQ(add(p & inet_make_mask(16), 16), 0);
    EXPECT_EQ(find(p), 16);
    EXPECT_EQ(main_table->flush(main_table), 32); // the other zombies
    EXPECT_EQ(fib_hash_zombies, 0);
    EXPECT_EQ(find(p), 16);
}

TEST_F(FibHash, RequestsRefused)
{
    struct Case {
        u32 dst;
        int len;
        u16 flags;
        int want;
    } cases[] = {
        {A(10, 1, 0, 0), 8, NLM_F_REQUEST | NLM_F_CREATE, -EINVAL}, // bits past the mask
        {A(10, 0, 0, 0), 33, NLM_F_REQUEST | NLM_F_CREATE, -EINVAL},
        {A(10, 0, 0, 0), 8, NLM_F_REQUEST, -ENOENT}, // a new key without create
        {A(10, 0, 0, 0), 8, NLM_F_REQUEST | NLM_F_CREATE, 0},
        {A(10, 0, 0, 0), 8, NLM_F_REQUEST | NLM_F_CREATE, -EEXIST},
        {A(10, 0, 0, 0), 8, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, -EEXIST},
        {A(10, 0, 0, 0), 8, NLM_F_REQUEST | NLM_F_REPLACE, 0}, // replacing needs no create
    };
    for (const Case& c : cases)
        EXPECT_EQ(add(c.dst, c.len, 0, c.flags), c.want) << std::hex << c.dst << " /" << std::dec << c.len;
    EXPECT_EQ(del(A(10, 0, 0, 0), 7), -ESRCH); // no zone
    EXPECT_EQ(del(A(11, 0, 0, 0), 8), -ESRCH);
    EXPECT_EQ(del(A(10, 1, 0, 0), 8), -EINVAL);
}

TEST_F(FibHash, PrioritiesInOrderAndSharedRecords)
{
    // Added out of order, found lowest first; a second node's delete unlinks
    // it at once, the last one of its key stays as a zombie.
    for (u32 prio : {5u, 1u, 3u})
        ASSERT_EQ(add(A(192, 168, 0, 0), 16, prio), 0);
    u32 prio = 0;
    EXPECT_EQ(find(A(192, 168, 9, 9), &prio), 16);
    EXPECT_EQ(prio, 1u);
    // Another key with the same next hop and priority shares the record.
    ASSERT_EQ(add(A(192, 169, 0, 0), 16, 1), 0);
    int records = 0;
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next)
        records++;
    EXPECT_EQ(records, 3);
    fib_rtmsg r{};
    fib_rta rta{};
    u32 dst = A(192, 168, 0, 0);
    u32 one = 1;
    r.rtm_dst_len = 16;
    r.rtm_scope = RT_SCOPE_NOWHERE;
    rta.rta_dst = &dst;
    rta.rta_priority = &one;
    EXPECT_EQ(main_table->del(main_table, &r, &rta, NLM_F_REQUEST), 0);
    EXPECT_EQ(find(A(192, 168, 9, 9), &prio), 16);
    EXPECT_EQ(prio, 3u);
    EXPECT_EQ(find(A(192, 169, 9, 9), &prio), 16); // its shared record lives on
    EXPECT_EQ(prio, 1u);
}

TEST_F(FibHash, MetricsBlocksAndRouteTypes)
{
    struct Entry {
        u16 len, number;
        u32 value;
    };
    struct Case {
        Entry entries[2];
        int want;
        u32 mtu; // metric 2 as kept
    } cases[] = {
        {{{8, RTAX_MTU, 1400}, {8, 0, 5}}, 0, 1400}, // number 0 is skipped
        {{{8, 9, 1}, {8, RTAX_MTU, 1400}}, -EINVAL, 0},
        {{{6, RTAX_MTU, 1400}, {8, RTAX_WINDOW, 7}}, 0, 0}, // too short for a value: not read
        {{{3, RTAX_MTU, 1400}, {8, RTAX_MTU, 9}}, 0, 0},     // a broken entry ends the walk
    };
    u32 dst = A(10, 0, 0, 0);
    for (const Case& c : cases) {
        alignas(4) unsigned char block[4 + 2 * 8] = {};
        auto* hdr = reinterpret_cast<rt_attr*>(block);
        hdr->rta_len = sizeof(block);
        hdr->rta_type = RTA_METRICS;
        std::memcpy(block + 4, &c.entries[0], 8);
        std::memcpy(block + 12, &c.entries[1], 8);
        fib_rtmsg r{};
        fib_rta rta{};
        int oif = 2;
        r.rtm_dst_len = 8;
        r.rtm_scope = RT_SCOPE_HOST;
        r.rtm_type = RTN_UNICAST;
        rta.rta_dst = &dst;
        rta.rta_oif = &oif;
        rta.rta_metrics = hdr;
        ASSERT_EQ(main_table->insert(main_table, &r, &rta, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE), c.want);
        if (c.want == 0) {
            rt_key key{};
            key.dst = dst;
            fib_result res;
            ASSERT_EQ(fib_lookup(&key, &res), 0);
            EXPECT_EQ(fib_metric(res.fi, RTAX_MTU), c.mtu);
            fib_res_put(&res);
        }
    }
    // A type past the last one is refused; reject types answer with their errors.
    fib_rtmsg r{};
    fib_rta rta{};
    u32 host = A(10, 9, 9, 9);
    r.rtm_dst_len = 32;
    r.rtm_type = RTN_MAX + 1;
    rta.rta_dst = &host;
    EXPECT_EQ(main_table->insert(main_table, &r, &rta, NLM_F_REQUEST | NLM_F_CREATE), -EINVAL);
    struct {
        u8 type;
        int error;
    } rejects[] = {{RTN_BLACKHOLE, -EINVAL}, {RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES}};
    for (auto& j : rejects) {
        r.rtm_type = j.type;
        ASSERT_EQ(main_table->insert(main_table, &r, &rta, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE), 0);
        rt_key key{};
        key.dst = host;
        fib_result res;
        EXPECT_EQ(main_table->lookup(main_table, &key, &res), j.error);
        EXPECT_EQ(fib_lookup(&key, &res), -ENETUNREACH); // folded by the front end
    }
}

} // namespace
