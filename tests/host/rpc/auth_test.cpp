// The call header with its NULL and UNIX credentials, byte for byte
// against libtirpc's encoders; the credential cache; reply verifiers.
#include <gtest/gtest.h>

#include <cstring>

#include "rpc_world.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/utsname.h>

using namespace rpcw;

namespace {
// Adds no arguments, so send_len covers just the header that was written before p. That lets the
// test compare headers alone.
int encode_nothing(rpc_rqst* req, u32* p, void*)
{
    req->send_len = (u32)((char*)p - (char*)req->send_vec[0].iov_base);
    return 0;
}
rpc_procinfo test_procs[3] = {{"null", nullptr, nullptr, 0, 0},
                              {"one", encode_nothing, nullptr, 64, 0},
                              {"two", encode_nothing, nullptr, 64, 0}};
rpc_version test_v2 = {2, 3, test_procs};
// Indexed by version number, so version 2 sits in slot 2 and the unused slots 0 and 1 are null.
rpc_version* test_versions[3] = {nullptr, nullptr, &test_v2};
rpc_stat test_stats;
rpc_program test_program = {"test", 100003, 3, test_versions, &test_stats};

rpc_clnt* make_client(int proto, int flavor)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = rpc_htonl(0x0a000001);
    sin.sin_port = rpc_htons(2049);
    rpc_xprt* xprt = xprt_create_proto(proto, &sin, nullptr);
    return rpc_create_client(xprt, "server", &test_program, 2, flavor);
}

// The header a task of clnt writes for procedure proc.
std::string header_of(rpc_clnt* clnt, u32 proc, int flags, u32* xid)
{
    // Walks the task through its first steps by hand, where normally the scheduler would. It stops
    // after encoding, with call_bind as the next action, so the header exists in the buffer but
    // nothing has been sent.
    rpc_task task;
    rpc_init_task(&task, clnt, nullptr, flags);
    rpc_message msg = {proc, nullptr, nullptr, nullptr};
    rpc_call_setup(&task, &msg, 0);
    // The task does not go through the scheduler here, so the marks of an active, running task are
    // set directly.
    task.run_state |= RPC_ACTIVE;
    task.flags |= RPC_TASK_RUNNING;
    call_reserve(&task);
    call_reserveresult(&task);
    call_allocate(&task);
    call_encode(&task);
    EXPECT_EQ(task.status, 0);
    EXPECT_EQ(task.action, call_bind);
    *xid = rpc_ntohl(task.request->xid);
    // Copied before the release below, since the buffer belongs to the task.
    std::string bytes((char*)task.buffer, task.request->send_len);
    task.action = nullptr;
    rpc_release_task(&task);
    return bytes;
}
} // namespace

TEST(RpcAuth, CallHeaderMatchesLibtirpc)
{
    // Real and file-system ids differ in some rows to show which pair is sent: the file-system ids
    // by default, the real ones with RPC_TASK_REAL_IDS, and zeros with RPC_TASK_ROOT_CRED, which
    // also drops the caller's groups.
    struct {
        const char* what;
        int flavor;
        int flags;
        const char* node;
        u32 uid, fsuid, gid, fsgid;
        int ngroups;
        const char* want; // the credential part of the reference's arguments
    } cases[] = {
        {"null flavour", RPC_AUTH_NULL, 0, "quelt", 500, 500, 100, 100, 0, "null"},
        {"no groups", RPC_AUTH_UNIX, 0, "quelt", 500, 501, 100, 101, 0, "unix STAMP quelt 501 101"},
        {"three groups", RPC_AUTH_UNIX, 0, "q", 7, 7, 8, 8, 3, "unix STAMP q 7 8 1000 1001 1002"},
        {"real ids", RPC_AUTH_UNIX, RPC_TASK_REAL_IDS, "quelt", 500, 0, 100, 0, 0, "unix STAMP quelt 500 100"},
        {"root credential", RPC_AUTH_UNIX, RPC_TASK_ROOT_CRED, "quelt", 500, 500, 100, 100, 2, "unix STAMP quelt 0 0"},
        {"twenty groups cut to sixteen", RPC_AUTH_UNIX, 0, "arvo", 1, 1, 1, 1, 20,
         "unix STAMP arvo 1 1 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011 1012 1013 1014 1015"},
        {"node name cut to 32 bytes", RPC_AUTH_UNIX, 0, "abcdefghijklmnopqrstuvwxyz0123456789", 3, 3, 4, 4, 0,
         "unix STAMP abcdefghijklmnopqrstuvwxyz012345 3 4"},
    };
    for (auto& c : cases) {
        reset();
        // Fixes the credential's time stamp: 123456 ticks at 100 a second are 1234 seconds, the
        // value put in place of STAMP below.
        jiffies = 123456;
        strcpy(system_utsname.nodename, c.node);
        task_struct& p = proc();
        p.uid = c.uid;
        p.fsuid = c.fsuid;
        p.gid = c.gid;
        p.fsgid = c.fsgid;
        p.ngroups = c.ngroups;
        // Consecutive numbers make a cut or reordered list visible: twenty groups run from 1000 to
        // 1019, and the last one sent is 1015.
        for (int i = 0; i < c.ngroups; i++)
            p.groups[i] = 1000 + i;
        rpc_clnt* clnt = make_client(RPC_PROTO_UDP, c.flavor);
        ASSERT_NE(clnt, nullptr) << c.what;
        u32 xid;
        std::string mine = header_of(clnt, 1, c.flags, &xid);
        std::string cred = c.want;
        if (size_t at = cred.find("STAMP"); at != std::string::npos)
            cred.replace(at, 5, "1234");
        char args[64];
        // The transaction id is chosen at run time, so the one just used is passed to the
        // reference encoder; otherwise the first word would differ.
        snprintf(args, sizeof(args), "call %u 100003 2 1 ", xid);
        EXPECT_EQ(hex(mine.data(), mine.size()), tirpc(args + cred)) << c.what;
        rpc_shutdown_client(clnt);
        EXPECT_EQ(allocs_live, 0) << c.what;
    }
}

TEST(RpcAuth, StreamHeaderLeavesTheMarkerWord)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_TCP, RPC_AUTH_NULL);
    ASSERT_NE(clnt, nullptr);
    u32 xid;
    std::string mine = header_of(clnt, 2, 0, &xid);
    char args[64];
    snprintf(args, sizeof(args), "call %u 100003 2 2 null", xid);
    // Four bytes for the stream's record marker, then ten words: xid, direction, RPC version,
    // program, version, procedure, and a flavour and a zero length for both credential and
    // verifier.
    ASSERT_EQ(mine.size(), 4 + 40u);
    // The reference encodes the message alone, so the comparison starts after the marker.
    EXPECT_EQ(hex(mine.data() + 4, mine.size() - 4), tirpc(args));
    rpc_shutdown_client(clnt);
}

TEST(RpcAuth, RootTransportsBindBelow800)
{
    reset();
    proc().fsuid = 0;
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP, RPC_AUTH_NULL);
    ASSERT_NE(clnt, nullptr);
    // Root gets a reserved port, searched for downward from 800, so 798 is the first free one. For
    // the ordinary user below the port stays 0, meaning that no bind was made.
    EXPECT_EQ(sockets.back()->bound_port, 798); // 800 and 799 are in use
    rpc_shutdown_client(clnt);
    EXPECT_TRUE(sockets.back()->released);
    proc().fsuid = 500;
    clnt = make_client(RPC_PROTO_UDP, RPC_AUTH_NULL);
    EXPECT_EQ(sockets.back()->bound_port, 0);
    rpc_shutdown_client(clnt);
}

TEST(RpcAuth, CredentialCacheSharesAndExpires)
{
    reset();
    task_struct& p = proc();
    p.uid = p.fsuid = 500;
    p.gid = p.fsgid = 100;
    p.ngroups = 2;
    p.groups[0] = 10;
    p.groups[1] = 20;
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP, RPC_AUTH_UNIX);
    rpc_auth* auth = clnt->auth;
    rpc_cred* a = rpcauth_lookupcred(auth, 0);
    rpc_cred* b = rpcauth_lookupcred(auth, 0);
    EXPECT_EQ(a, b);
    // Both lookups return the same object and each takes a reference, so each has to be released.
    EXPECT_EQ(a->count, 2);
    // Other groups: another credential.
    p.ngroups = 1;
    rpc_cred* c = rpcauth_lookupcred(auth, 0);
    EXPECT_NE(c, a);
    // A root credential whatever the ids.
    rpc_cred* r = rpcauth_lookupcred(auth, RPC_TASK_ROOT_CRED);
    EXPECT_EQ(r->uid, 0u);
    // A first group of -1 marks an empty list: the caller's two groups are not carried into the
    // root credential.
    EXPECT_EQ(((unx_cred*)r)->groups[0], (u32)-1);
    // Four releases for three objects, as a and b are the same one. At a count of 0 the
    // credentials stay in the cache, which is why live is read only afterwards.
    for (rpc_cred* x : {a, b, c, r})
        rpcauth_releasecred(auth, x);
    EXPECT_EQ(a->count, 0);
    long live = allocs_live;
    // Unused past the handle's minute: collected at the first lookup after
    // the next collection time.
    jiffies = jiffies + 2 * 60 * HZ;
    rpc_cred* d = rpcauth_lookupcred(auth, 0);
    EXPECT_EQ(allocs_live, live - 3 + 1); // three freed, d made anew
    rpcauth_releasecred(auth, d);
    rpc_shutdown_client(clnt);
    EXPECT_EQ(allocs_live, 0);
}

TEST(RpcAuth, ReplyVerifiers)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP, RPC_AUTH_UNIX);
    rpc_task task;
    rpc_init_task(&task, clnt, nullptr, 0);
    // skip_words is where the reply continues: two words for flavour and length, plus the body
    // rounded up to whole words. A body of 5 bytes takes 2 words and gives 4; one of 400 bytes
    // takes 100 and gives 102. At 401 the length limit is exceeded.
    struct {
        u32 flavor, len;
        int skip_words; // -1: refused
        const char* message;
    } cases[] = {
        {0, 0, 2, nullptr}, {1, 5, 4, nullptr},           {2, 400, 102, nullptr},
        {3, 0, -1, "RPC: bad verf flavor: 3\n"},          {0, 401, -1, "RPC: giant verf size: 401\n"},
    };
    for (auto& c : cases) {
        seam::log.clear();
        u32 buf[128] = {rpc_htonl(c.flavor), rpc_htonl(c.len)};
        u32* p = authunix_ops.validate(&task, buf);
        if (c.skip_words < 0) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(seam::log, c.message);
        } else {
            EXPECT_EQ(p, buf + c.skip_words);
        }
    }
    // The null flavour allows no body, so even a length of 4 is refused here, though the UNIX
    // validator accepts bodies under flavour 0.
    u32 nullverf[2] = {rpc_htonl(0), rpc_htonl(4)};
    EXPECT_EQ(authnull_ops.validate(&task, nullverf), nullptr);
    rpc_release_task(&task);
    rpc_shutdown_client(clnt);
}
