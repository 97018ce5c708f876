// The status-monitor client: SM_MON and SM_UNMON arguments equal, byte
// for byte, what rpcgen's routines of sm_inter.x encode (nlm_xdr_ref);
// the replies decode; each request makes its own single-use client to
// 127.0.0.1 through the portmapper; the reply's state becomes the local
// state and the host is monitored, a refusal or a failed call says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/xdr_reference.h"
#include "tests/host/host_names.h"
#include <abi/errno.h>
#include <tamro/lockd.h>
#include <tamro/sysctl.h>
#include <tamro/utsname.h>

namespace {

using bytes = xdr_reference::bytes;

bytes ref(const std::string& name)
{
    return xdr_reference::of(NLM_XDR_REF, name);
}

// What the fakes below saw and will answer.
struct monitor_world {
    // Totals since SetUp; the cases within one test add up.
    int clients = 0, xprts = 0, xprts_destroyed = 0;
    sockaddr_in xprt_addr{};
    int xprt_proto = 0;
    u32 client_vers = 0;
    int client_flavor = -1;
    rpc_program* client_program = nullptr;
    std::string client_server;
    rpc_clnt* last_client = nullptr;
    // Makes rpc_create_client return null before it counts a client.
    bool fail_client = false;
    std::vector<bytes> sent;
    // Fills msg->result and returns the status of the call. While it is empty, rpc_call_sync
    // answers -EIO.
    std::function<int(rpc_message*, rpc_rqst*)> answer;
} mw;

// One transport and one client serve all requests. Each creation overwrites them, so last_client
// shows the state of the latest request only.
rpc_xprt the_xprt;
rpc_clnt the_client;

nlm_host host_at(u8 a, u8 b, u8 c, u8 d)
{
    nlm_host h{};
    u8 addr[4] = {a, b, c, d};
    // The four bytes are copied in the order written, which is network order on a machine of
    // either endianness.
    memcpy(&h.addr.sin_addr.s_addr, addr, 4);
    snprintf(h.name, sizeof h.name, "%d.%d.%d.%d", a, b, c, d);
    return h;
}

struct NsmClient : ::testing::Test {
    void SetUp() override
    {
        seam::reset();
        xdr_init();
        mw = monitor_world{};
        nsm_local_state = 0;
        // The name the reference program puts in as the caller, CASE_CALLER; with another one the
        // encoded bytes would differ.
        strcpy(system_utsname.nodename, "quelt");
    }
};

TEST_F(NsmClient, ArgumentsEqualTheReference)
{
    const struct {
        const char* ref;
        u32 proc;
    } cases[] = {{"sm_mon", SM_MON}, {"sm_unmon", SM_UNMON}};
    // The same peer as CASE_PEER in the reference records.
    nlm_host h = host_at(10, 0, 2, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        alignas(8) u32 buffer[512] = {};
        rpc_task task{};
        task.msg.proc = c.proc;
        rpc_rqst req{};
        req.task = &task;
        req.send_vec[0] = {buffer, sizeof buffer};
        nsm_args args = {h.addr.sin_addr.s_addr, NLM_PROGRAM, NLM_VERSION, NLMPROC_NSM_NOTIFY};
        ASSERT_EQ(xdr_encode_mon(&req, buffer, &args), 0);
        // The vector started at the full 2048 bytes, so equality shows that the encoder cut
        // iov_len down to what it wrote.
        EXPECT_EQ(req.send_len, req.send_vec[0].iov_len);
        bytes sent((unsigned char*)buffer, (unsigned char*)buffer + req.send_len);
        EXPECT_EQ(sent, ref(c.ref));
        // A buffer too small for them refuses them.
        rpc_rqst small = req;
        small.send_vec[0] = {buffer, 16};
        EXPECT_EQ(xdr_encode_mon(&small, buffer, &args), -EIO);
    }
}

TEST_F(NsmClient, RepliesDecode)
{
    alignas(8) u32 buffer[16];
    rpc_rqst req{};
    req.recv_vec[0] = {buffer, sizeof buffer};
    bytes b = ref("sm_stat_res");
    memcpy(buffer, b.data(), b.size());
    req.reply_len = (u32)b.size();
    // Starts from values that neither reply contains, so the checks below pass only if the decoder
    // wrote both fields.
    nsm_res res{9, 9};
    ASSERT_EQ(xdr_decode_stat_res(&req, buffer, &res), 0);
    EXPECT_EQ(res.status, 1u);
    EXPECT_EQ(res.state, 3u);
    // Four of the eight bytes: the status is there, the state is missing.
    req.reply_len = 4; // cut short
    EXPECT_EQ(xdr_decode_stat_res(&req, buffer, &res), -EIO);

    b = ref("sm_stat");
    memcpy(buffer, b.data(), b.size());
    req.reply_len = (u32)b.size();
    // This reply is a single word, the state, so res.status is not looked at.
    ASSERT_EQ(xdr_decode_stat(&req, buffer, &res), 0);
    EXPECT_EQ(res.state, 5u);
}

// A reply of (status, state) to an SM_MON.
std::function<int(rpc_message*, rpc_rqst*)> replies(u32 status, u32 state)
{
    // Captures by value, since the function is stored in mw.answer and runs after replies() has
    // returned.
    return [=](rpc_message* msg, rpc_rqst*) {
        auto* r = (nsm_res*)msg->result;
        r->status = status;
        r->state = state;
        return 0;
    };
}

TEST_F(NsmClient, EachRequestHasItsOwnClientOfTheLocalMonitor)
{
    nlm_host h = host_at(10, 0, 2, 2);
    mw.answer = replies(0, 7);
    ASSERT_EQ(nsm_monitor(&h), 0);
    ASSERT_EQ(nsm_monitor(&h), 0);
    // Two requests for the same host make two clients; nothing is kept from the first.
    EXPECT_EQ(mw.clients, 2);
    EXPECT_EQ(mw.xprt_proto, IPPROTO_UDP);
    EXPECT_EQ(mw.xprt_addr.sin_addr.s_addr, rpc_htonl(INADDR_LOOPBACK));
    EXPECT_EQ(mw.xprt_addr.sin_port, 0); // the portmapper's answer
    EXPECT_EQ(mw.client_program, &nsm_program);
    EXPECT_EQ(mw.client_vers, 1u);
    EXPECT_EQ(mw.client_flavor, RPC_AUTH_NULL);
    EXPECT_EQ(mw.client_server, "localhost");
    // Only these flags are required; others may be set too.
    u32 want = RPC_CLNT_SOFT | RPC_CLNT_VERBOSE | RPC_CLNT_SINGLE_USE;
    EXPECT_EQ(mw.last_client->flags & want, want);
    EXPECT_STREQ(nsm_program.name, "statd");
    EXPECT_EQ(nsm_program.number, 100024u);
}

TEST_F(NsmClient, OutcomesOfARequest)
{
    const struct {
        const char* what;
        std::function<int(rpc_message*, rpc_rqst*)> answer;
        bool no_client;
        int result;
        u32 local_state;
        bool monitored;
        const char* log;
    } cases[] = {
        {"granted", replies(0, 7), false, 0, 7, true, ""},
        {"refused", replies(1, 9), false, -EACCES, 0, false, "<5>lockd: cannot monitor 10.0.2.2\n"},
        {"no answer", [](rpc_message*, rpc_rqst*) { return -EIO; }, false, -EIO, 0, false,
         "<7>nsm_mon_unmon: rpc failed, status=-5\n"},
        {"no client", replies(0, 7), true, -EACCES, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log and the local state start empty for each case, while mw keeps counting across
        // them. A refusal has to leave the local state at 0 although its reply carries state 9.
        seam::log.clear();
        nsm_local_state = 0;
        mw.answer = c.answer;
        mw.fail_client = c.no_client;
        nlm_host h = host_at(10, 0, 2, 2);
        EXPECT_EQ(nsm_monitor(&h), c.result);
        EXPECT_EQ(nsm_local_state, c.local_state);
        EXPECT_EQ((h.flags & NLM_HOST_MONITORED) != 0, c.monitored);
        EXPECT_EQ(seam::log, c.log);
        // The count runs over all cases and still has to be 1: only this last case fails to make a
        // client and so has to destroy the transport itself.
        if (c.no_client)
            EXPECT_EQ(mw.xprts_destroyed, 1) << "the transport goes with the client that was not made";
    }
    // SM_UNMON clears the flag when its call goes through.
    mw.fail_client = false;
    mw.answer = [](rpc_message* msg, rpc_rqst*) {
        EXPECT_EQ(msg->proc, (u32)SM_UNMON);
        return 0;
    };
    nlm_host h = host_at(10, 0, 2, 2);
    h.flags = NLM_HOST_MONITORED;
    EXPECT_EQ(nsm_unmonitor(&h), 0);
    EXPECT_EQ(h.flags & NLM_HOST_MONITORED, 0u);
}

} // namespace

extern "C" {
new_utsname system_utsname;
ctl_table_header* register_sysctl_table(ctl_table*, int)
{
    return nullptr;
}
void unregister_sysctl_table(ctl_table_header*) {}
void rpc_show_tasks(void) {}

rpc_xprt* xprt_create_proto(int proto, const sockaddr_in* addr, const rpc_timeout*)
{
    mw.xprts++;
    mw.xprt_proto = proto;
    mw.xprt_addr = *addr;
    the_xprt = rpc_xprt{};
    return &the_xprt;
}
int xprt_destroy(rpc_xprt*)
{
    mw.xprts_destroyed++;
    return 0;
}
// The caller's transport is put into the client only on success. The procedure table comes from
// the version asked for, and rpc_call_sync indexes it with the message's procedure number.
rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* server, rpc_program* program, u32 vers, int flavor)
{
    if (mw.fail_client)
        return nullptr;
    mw.clients++;
    mw.client_program = program;
    mw.client_vers = vers;
    mw.client_flavor = flavor;
    mw.client_server = server;
    the_client = rpc_clnt{};
    the_client.xprt = xprt;
    the_client.procs = program->versions[vers]->procs;
    mw.last_client = &the_client;
    return &the_client;
}
// The call as the RPC layer makes it: encoded into a request, answered.
int rpc_call_sync(rpc_clnt* clnt, rpc_message* msg, int)
{
    // Static, so each call overwrites it; the bytes worth keeping are copied into mw.sent.
    alignas(8) static u32 buffer[512];
    rpc_task task{};
    task.msg = *msg;
    rpc_rqst req{};
    req.task = &task;
    req.send_vec[0] = {buffer, sizeof buffer};
    // The real encoder runs, and its error goes back before anything is recorded or answered. No
    // decoder runs here: the answer function writes the result itself.
    int err = clnt->procs[msg->proc].encode(&req, buffer, msg->args);
    if (err)
        return err;
    mw.sent.emplace_back((unsigned char*)buffer, (unsigned char*)buffer + req.send_len);
    return mw.answer ? mw.answer(msg, &req) : -EIO;
}
}
