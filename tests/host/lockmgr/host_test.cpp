// The lock manager's host table on a clock the test moves: one record per
// peer, protocol and version (or per export client); the expiry and
// collection intervals, at most 64 hosts and beyond; referenced and
// server-held hosts never collected; a client with tasks outliving its
// host; the binding of a host's RPC client with a reserved port, and the
// port forgotten again only every 6000 ticks.
#include "tests/host/lockmgr/host_world.h"

#include <string>
#include <vector>

namespace {

struct HostTable : ::testing::Test {
    files_struct files{};
    task_struct task{};
    void SetUp() override
    {
        seam::reset();
        hw = host_world{};
        task.files = &files;
        task.fsuid = 500;
        task.cap_effective = 0;
        seam::current_task = &task;
        // Far past any collection time an earlier test left.
        jiffies = jiffies + 1000000;
        nlm_debug = NLMDBG_HOSTCACHE;
    }
    void TearDown() override
    {
        nlm_debug = 0;
        hw.held_by_server.clear();
        nlm_shutdown_hosts();
        EXPECT_EQ(hw.live_records, 0) << "hosts left behind";
    }
    static sockaddr_in addr(u8 a, u8 b, u8 c, u8 d, u16 port = 0)
    {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = port;
        u8 bytes[4] = {a, b, c, d};
        memcpy(&s.sin_addr.s_addr, bytes, 4);
        return s;
    }
    // Collections that ran since the log was last cleared.
    static int collections()
    {
        int n = 0;
        for (size_t at = 0; (at = seam::log.find("lockd: host garbage collection\n", at)) != std::string::npos; at++)
            n++;
        return n;
    }
};

TEST_F(HostTable, OneRecordPerPeerProtocolAndVersion)
{
    sockaddr_in peer = addr(10, 0, 2, 2, 0x1234), other = addr(10, 0, 3, 2);
    nlm_host* h = nlmclnt_lookup_host(&peer, IPPROTO_UDP, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "10.0.2.2");
    EXPECT_EQ(h->addr.sin_port, 0);
    EXPECT_EQ(h->addr.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(h->auth_flavor, RPC_AUTH_UNIX);
    EXPECT_EQ(h->count, 1u);
    EXPECT_EQ(h->next_rebind, jiffies + 6000);
    EXPECT_EQ(h->expires, jiffies + 12000);

    const struct {
        sockaddr_in* sin;
        int proto, version;
        bool same;
    } cases[] = {
        {&peer, IPPROTO_UDP, 1, true},
        {&peer, IPPROTO_UDP, 3, false},
        {&peer, IPPROTO_TCP, 1, false},
        {&other, IPPROTO_UDP, 1, false}, // same last octet, same bucket
    };
    std::vector<nlm_host*> got;
    for (const auto& c : cases) {
        nlm_host* g = nlmclnt_lookup_host(c.sin, c.proto, c.version);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g == h, c.same) << c.proto << "/" << c.version;
        got.push_back(g);
    }
    EXPECT_EQ(h->count, 2u);
    for (nlm_host* g : got)
        nlm_release_host(g);
    nlm_release_host(h);
    EXPECT_EQ(h->count, 0u);
}

TEST_F(HostTable, ServerHostsAreFoundByTheirExportClient)
{
    alignas(32) static char export_client[64];
    svc_rqst rq{};
    rq.client = export_client;
    rq.addr = addr(10, 0, 2, 9);
    nlm_host* a = nlmsvc_lookup_host(&rq);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->svc_client, (svc_client*)export_client);
    rq.addr = addr(10, 0, 2, 10); // another address, the same client
    EXPECT_EQ(nlmsvc_lookup_host(&rq), a);
    EXPECT_EQ(nlm_lookup_host(nullptr, nullptr, 0, 0), nullptr);
    EXPECT_NE(seam::log.find("<5>lockd: no clnt or addr in lookup_host!\n"), std::string::npos);
    nlm_release_host(a);
    nlm_release_host(a);
}

TEST_F(HostTable, UnusedHostsAreCollectedAfterTheirExpiry)
{
    sockaddr_in peer = addr(10, 0, 2, 2);
    nlm_host* h = nlmclnt_lookup_host(&peer, IPPROTO_UDP, 1); // collects: the first lookup
    nlm_release_host(h);
    seam::log.clear();
    const unsigned long start = jiffies;
    const struct {
        unsigned long at;
        int collections;
        bool present;
    } steps[] = {
        {5999, 0, true},  // no collection before 6000 ticks
        {6000, 1, true},  // one, but the host has 6000 ticks to go
        {12000, 1, false}, // expired at the next collection
    };
    // The lookup of another peer runs the collection; whether the first
    // peer survived shows in the count of records.
    sockaddr_in probe = addr(10, 0, 9, 9);
    for (const auto& s : steps) {
        jiffies = start + s.at;
        seam::log.clear();
        nlm_host* p = nlmclnt_lookup_host(&probe, IPPROTO_UDP, 1);
        nlm_release_host(p);
        EXPECT_EQ(collections(), s.collections) << s.at;
        EXPECT_EQ(seam::log.find("lockd: delete host 10.0.2.2\n") == std::string::npos, s.present) << s.at;
    }
}

TEST_F(HostTable, ReferencedAndServerHeldHostsStay)
{
    sockaddr_in a = addr(10, 0, 2, 2), b = addr(10, 0, 2, 3), c = addr(10, 0, 2, 4);
    nlm_host* ref = nlmclnt_lookup_host(&a, IPPROTO_UDP, 1);
    nlm_host* held = nlmclnt_lookup_host(&b, IPPROTO_UDP, 1);
    nlm_host* free_ = nlmclnt_lookup_host(&c, IPPROTO_UDP, 1);
    nlm_release_host(held);
    nlm_release_host(free_);
    hw.held_by_server.insert(held);
    jiffies = jiffies + 100000; // every expiry and collection time long past
    seam::log.clear();
    sockaddr_in probe = addr(10, 0, 9, 9);
    nlm_release_host(nlmclnt_lookup_host(&probe, IPPROTO_UDP, 1));
    EXPECT_EQ(collections(), 1);
    EXPECT_EQ(seam::log.find("delete host 10.0.2.2\n"), std::string::npos);
    EXPECT_EQ(seam::log.find("delete host 10.0.2.3\n"), std::string::npos);
    EXPECT_NE(seam::log.find("delete host 10.0.2.4\n"), std::string::npos);

    // A shutdown leaves what is still referenced, and says so.
    hw.held_by_server.clear();
    seam::log.clear();
    nlm_shutdown_hosts();
    EXPECT_NE(seam::log.find("<4>lockd: couldn't shutdown host module!\n"), std::string::npos);
    EXPECT_NE(seam::log.find("lockd: 1 hosts left:\n"), std::string::npos);
    EXPECT_NE(seam::log.find("       10.0.2.2 (cnt 1 use 0 exp "), std::string::npos);
    nlm_release_host(ref);
}

TEST_F(HostTable, Beyond64HostsExpiryAndCollectionSlowDown)
{
    std::vector<nlm_host*> hosts;
    for (int i = 0; i < 64; i++) {
        sockaddr_in s = addr(10, 1, (u8)(i / 32), (u8)i);
        hosts.push_back(nlmclnt_lookup_host(&s, IPPROTO_UDP, 1));
    }
    EXPECT_EQ(hosts.back()->expires, jiffies + 12000);
    seam::log.clear();
    // The 65th host makes the next lookup collect at once.
    sockaddr_in s65 = addr(10, 2, 0, 65);
    hosts.push_back(nlmclnt_lookup_host(&s65, IPPROTO_UDP, 1));
    EXPECT_EQ(collections(), 0);
    EXPECT_EQ(hosts.back()->expires, jiffies + 12000); // counted before it was added
    nlm_host* again = nlmclnt_lookup_host(&s65, IPPROTO_UDP, 1);
    EXPECT_EQ(collections(), 1);
    EXPECT_EQ(again->expires, jiffies + 30000);
    nlm_release_host(again);

    // More than 64 remain: the next collection comes after 12000 ticks.
    const unsigned long start = jiffies;
    const struct {
        unsigned long at;
        int collections;
    } steps[] = {{6000, 0}, {11999, 0}, {12000, 1}};
    for (const auto& st : steps) {
        jiffies = start + st.at;
        seam::log.clear();
        nlm_release_host(nlmclnt_lookup_host(&s65, IPPROTO_UDP, 1));
        EXPECT_EQ(collections(), st.collections) << st.at;
    }
    for (nlm_host* h : hosts)
        nlm_release_host(h);
}

TEST_F(HostTable, AClientWithTasksOutlivesItsHost)
{
    sockaddr_in a = addr(10, 0, 2, 2), b = addr(10, 0, 2, 3);
    nlm_host* busy = nlmclnt_lookup_host(&a, IPPROTO_UDP, 1);
    nlm_host* idle = nlmclnt_lookup_host(&b, IPPROTO_UDP, 1);
    rpc_clnt* busy_clnt = nlm_bind_host(busy);
    ASSERT_NE(busy_clnt, nullptr);
    ASSERT_NE(nlm_bind_host(idle), nullptr);
    busy_clnt->users = 1;
    nlm_release_host(busy);
    nlm_release_host(idle);
    seam::log.clear();
    nlm_shutdown_hosts();
    EXPECT_NE(seam::log.find("<4>lockd: active RPC handle\n"), std::string::npos);
    EXPECT_TRUE(busy_clnt->flags & RPC_CLNT_DEAD);
    EXPECT_EQ(hw.clients_destroyed, 1);
    rpc_destroy_client(busy_clnt); // its last task would
}

TEST_F(HostTable, BindingUsesAReservedPortAndRebindsEvery6000Ticks)
{
    sockaddr_in a = addr(10, 0, 2, 2);
    nlm_host* h = nlmclnt_lookup_host(&a, IPPROTO_TCP, 3);
    const unsigned long made = jiffies;
    rpc_clnt* c = nlm_bind_host(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(hw.xprt_fsuid, 0u);
    EXPECT_TRUE(hw.xprt_caps & (1u << CAP_NET_BIND_SERVICE));
    EXPECT_EQ(task.fsuid, 500u); // given back
    EXPECT_EQ(task.cap_effective, 0u);
    EXPECT_EQ(c->xprt->prot, (u32)IPPROTO_TCP);
    EXPECT_EQ(c->xprt->timeout.retries, 5);
    EXPECT_EQ(c->xprt->timeout.increment, (u32)nlmsvc_timeout);
    EXPECT_TRUE(c->xprt->flags & XPRT_NOCONG);
    EXPECT_TRUE(c->flags & RPC_CLNT_AUTO_PORT);
    EXPECT_EQ(hw.client_program, &nlm_program);
    EXPECT_EQ(hw.client_flavor, RPC_AUTH_UNIX);
    EXPECT_EQ(c->vers, 3u);
    EXPECT_STREQ(c->server, "10.0.2.2");

    const struct {
        unsigned long at;
        void (*how)(nlm_host*);
        bool forgotten;
    } steps[] = {
        {100, [](nlm_host* x) { nlm_bind_host(x); }, false},
        {5999, [](nlm_host* x) { nlm_rebind_host(x); }, false},
        {6000, [](nlm_host* x) { nlm_bind_host(x); }, true},
        {6001, [](nlm_host* x) { nlm_rebind_host(x); }, false}, // the next is at 12000
        {12000, [](nlm_host* x) { nlm_rebind_host(x); }, true},
    };
    for (const auto& s : steps) {
        jiffies = made + s.at;
        c->port = 0x6f00;
        s.how(h);
        EXPECT_EQ(c->port == 0, s.forgotten) << s.at;
        EXPECT_EQ(hw.xprts_made, 1) << "bound once";
    }
    nlm_release_host(h);
}

TEST_F(HostTable, FailuresLeaveNothingBehind)
{
    sockaddr_in a = addr(10, 0, 2, 2);
    hw.fail_alloc = true;
    EXPECT_EQ(nlmclnt_lookup_host(&a, IPPROTO_UDP, 1), nullptr);
    hw.fail_alloc = false;
    EXPECT_EQ(hw.live_records, 0);
}

} // namespace
