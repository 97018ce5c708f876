// The call state machine over a scripted UDP server: reply checking and
// its retries, soft and hard timeouts with their notices, the squashed-id
// retry, the portmapper lookup, and the steps' inconsistencies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "rpc_world.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/signal.h>
#include <tamro/sunrpc/clnt.h>

using namespace rpcw;

namespace {
int encode_word(rpc_rqst* req, u32* p, void* arg)
{
    *p++ = rpc_htonl(*(u32*)arg);
    // Measured from the start of the buffer, so the length covers the header as well as this one
    // argument.
    req->send_len = (u32)((char*)p - (char*)req->send_vec[0].iov_base);
    return 0;
}
int decode_word(rpc_rqst* req, u32* p, void* res)
{
    // The room check comes before the read, so a reply that ends after its header gives -EIO and
    // no stale bytes; the "short result" case depends on this.
    if (!xdr_room(p, rpc_reply_end(req), 1))
        return -EIO;
    *(u32*)res = rpc_ntohl(*p);
    return 0;
}
rpc_procinfo procs[2] = {{"null", nullptr, nullptr, 0, 0}, {"echo", encode_word, decode_word, 16, 0}};
rpc_version v2 = {2, 2, procs};
rpc_version* versions[3] = {nullptr, nullptr, &v2};
rpc_stat stats;
rpc_program program = {"echo", 300001, 3, versions, &stats};
// The same procedures under program number 100003, for the test of the squashed-id retry.
rpc_program nfs_like = {"nfs", 100003, 3, versions, &stats};

const u32 server_addr = 0x0100000a;

// One 32-bit value in network byte order, as a string, so replies can be put together by
// concatenation.
std::string word(u32 host)
{
    u32 w = rpc_htonl(host);
    return std::string((char*)&w, 4);
}
// What follows the xid in a successful reply: message type 1 for a reply, 0 for accepted, a
// verifier of flavour 0 and length 0, and accept status 0. The result is appended after it.
const std::string accepted = word(1) + word(0) + word(0) + word(0) + word(0);

// The port is taken in network byte order: 0x0108 is 2049 as a little-endian host stores it. Port
// 0 makes the client look its port up. The flags are added after creation, because
// rpc_create_client does not take them.
rpc_clnt* make_client(rpc_program* prog, u16 port, u32 flags, int flavor = RPC_AUTH_UNIX)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = server_addr;
    sin.sin_port = port;
    rpc_clnt* c = rpc_create_client(xprt_create_proto(RPC_PROTO_UDP, &sin, nullptr), "arvo", prog, 2, flavor);
    if (c)
        c->flags |= flags;
    return c;
}

// The scripted server: each new request gets answer(n, request bytes),
// which returns the reply after the xid, or "" for none; time runs on to
// the next timer while nothing else can happen.
struct server {
    std::function<std::string(size_t, const std::string&)> answer;
    size_t answered = 0;
    void install()
    {
        // Runs when the code under test goes to sleep, and so stands in for everything that
        // happens meanwhile. It captures this, so the server object has to outlive the hook.
        on_schedule = [this] {
            rpc_schedule(); // what rpciod would run
            for (auto* s : sockets) {
                // The seen count belongs to the socket, so a request is answered once however
                // often the hook runs, and a second client's socket is served too.
                while (s->sent.size() > s->seen) {
                    const std::string& req = s->sent[s->seen++];
                    std::string body = answer(answered++, req);
                    if (body.empty())
                        continue;
                    u16 port = s->sent_to[s->seen - 1].sin_port;
                    // The reply repeats the request's first four bytes, its xid, and comes from
                    // the port the request was sent to; that lets the transport match it to the
                    // waiting call.
                    datagrams.push_back(udp_skb(server_addr, port, req.substr(0, 4) + body, true));
                    s->sk.data_ready(&s->sk, 0);
                    // One reply per turn, so the sleeping call can act on it before time moves on.
                    return;
                }
            }
            // With nothing to deliver, the clock jumps straight to the next timer, so timeouts of
            // many seconds take no real time.
            if (unsigned long t = next_timer())
                advance(t - jiffies);
        };
    }
};
} // namespace

TEST(RpcClnt, ReserveResultWithoutASlotEndsTheTask)
{
    reset();
    rpc_clnt* clnt = make_client(&program, 0x0108, 0);
    rpc_task task;
    rpc_init_task(&task, clnt, nullptr, 0);
    // Status 0 claims that a slot was reserved, but the task has no request. The step has to
    // notice the contradiction and end the task rather than carry on without a slot.
    task.status = 0;
    task.action = call_reserveresult;
    call_reserveresult(&task);
    EXPECT_EQ(task.status, -EIO);
    EXPECT_EQ(task.action, nullptr);
    EXPECT_NE(seam::log.find("<3>call_reserveresult: status=0, request="), std::string::npos);
    rpc_release_task(&task);
    rpc_shutdown_client(clnt);
}

TEST(RpcClnt, RepliesAndTheirRetries)
{
    // sends is the total number of datagrams, retries included. Replies that make no sense are
    // asked for again until three have been sent, while a clear refusal such as a version mismatch
    // ends the call after one. The "eleven bytes" row is the 4-byte xid plus 7 bytes of body.
    struct {
        const char* what;
        std::vector<std::string> replies; // the last one repeats
        int status;
        size_t sends;
        const char* message; // somewhere in the log
    } cases[] = {
        {"success", {accepted + word(77)}, 0, 1, ""},
        {"not a reply, then success", {word(0) + word(0), accepted + word(77)}, 0, 2, "<4>RPC: garbage, retrying"},
        {"never a reply", {word(0) + word(0) + word(0)}, -EIO, 3, "<4>RPC: garbage, exit EIO\n"},
        {"eleven bytes", {std::string(7, 'x')}, -EIO, 1, "too small RPC reply size (11 bytes)"},
        {"garbage arguments", {word(1) + word(0) + word(0) + word(0) + word(4)}, -EIO, 3, "garbage, exit EIO"},
        {"program unavailable", {word(1) + word(0) + word(0) + word(0) + word(1)}, -EIO, 3,
         "<4>call_verify: server accept status: 1\n"},
        {"rpc mismatch", {word(1) + word(1) + word(0) + word(2) + word(2)}, -EACCES, 1,
         "<4>call_verify: RPC call rejected: 0\n"},
        {"bad credential", {word(1) + word(1) + word(1) + word(1)}, -EACCES, 3, ""},
        {"rejected credential", {word(1) + word(1) + word(1) + word(2)}, -EACCES, 1, ""},
        {"too weak", {word(1) + word(1) + word(1) + word(5)}, -EIO, 1,
         "<5>call_verify: server requires stronger authentication.\n"},
        {"bad verifier flavour", {word(1) + word(0) + word(3) + word(0) + word(0)}, -EIO, 3,
         "<4>call_verify: auth check failed\n"},
        {"short denied reply", {word(1) + word(1)}, -EIO, 3, "garbage"},
        {"short result", {accepted}, -EIO, 1, ""},
    };
    for (auto& c : cases) {
        reset();
        rpc_clnt* clnt = make_client(&program, 0x0108, 0);
        server srv;
        srv.answer = [&](size_t n, const std::string&) {
            return c.replies[n < c.replies.size() ? n : c.replies.size() - 1];
        };
        srv.install();
        u32 arg = 5, res = 0;
        rpc_message msg = {1, &arg, &res, nullptr};
        EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), c.status) << c.what;
        EXPECT_EQ(sockets.back()->sent.size(), c.sends) << c.what;
        // An empty message is found in every log, so rows that leave it empty do not check the
        // log.
        EXPECT_NE(seam::log.find(c.message), std::string::npos) << c.what << ": " << seam::log;
        if (c.status == 0)
            EXPECT_EQ(res, 77u);
        rpc_shutdown_client(clnt);
        // Checked after the shutdown, so a failed call that kept its buffer, slot or credential
        // shows up here.
        EXPECT_EQ(allocs_live, 0) << c.what;
    }
}

TEST(RpcClnt, SoftTimeoutEndsWithEIO)
{
    reset();
    rpc_clnt* clnt = make_client(&program, 0x0108, RPC_CLNT_SOFT | RPC_CLNT_VERBOSE);
    server srv;
    srv.answer = [](size_t, const std::string&) { return std::string(); };
    srv.install();
    u32 arg = 1, res;
    rpc_message msg = {1, &arg, &res, nullptr};
    unsigned long start = jiffies;
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), -EIO);
    // 500, 1000, 1500, 2000, 2500, 2500: six sends, the sixth wait major.
    EXPECT_EQ(sockets.back()->sent.size(), 6u);
    // The six waits add up: 500 + 1000 + 1500 + 2000 + 2500 + 2500 = 10000 ticks.
    EXPECT_EQ(jiffies - start, 10000u);
    EXPECT_NE(seam::log.find("<5>echo: server arvo not responding, timed out\n"), std::string::npos);
    EXPECT_EQ(clnt->xprt->cwnd, 256u);
    // Five of the six sends are repeats. The counters are shared by the tests in this file and not
    // cleared between them, hence a lower bound and not an exact number.
    EXPECT_EQ(stats.retransmits >= 5, true);
    rpc_shutdown_client(clnt);
}

TEST(RpcClnt, HardClientTellsOnceAndRecovers)
{
    reset();
    rpc_clnt* clnt = make_client(&program, 0x0108, RPC_CLNT_VERBOSE);
    server srv;
    // Nine requests go unanswered, enough to pass the major timeout at the sixth, and the tenth
    // gets its reply. A hard client keeps sending where the soft one above gave up.
    srv.answer = [](size_t n, const std::string&) { return n < 9 ? std::string() : accepted + word(3); };
    srv.install();
    u32 arg = 1, res = 0;
    rpc_message msg = {1, &arg, &res, nullptr};
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), 0);
    EXPECT_EQ(res, 3u);
    EXPECT_EQ(sockets.back()->sent.size(), 10u);
    const std::string notice = "<5>echo: server arvo not responding, still trying\n";
    size_t at = seam::log.find(notice);
    EXPECT_NE(at, std::string::npos);
    // Searching on from just after the first match shows that the notice was printed once.
    EXPECT_EQ(seam::log.find(notice, at + 1), std::string::npos);
    EXPECT_NE(seam::log.find("<5>echo: server arvo OK\n"), std::string::npos);
    rpc_shutdown_client(clnt);
}

TEST(RpcClnt, SquashedIdsRetryWithRealIds)
{
    reset();
    task_struct& p = proc();
    p.uid = 500;
    p.fsuid = 0; // acting as root for the file system
    p.gid = 100;
    p.fsgid = 0;
    rpc_clnt* clnt = make_client(&nfs_like, 0x0108, 0);
    std::vector<u32> uids;
    server srv;
    srv.answer = [&](size_t n, const std::string& req) {
        // The credential's user id: after xid..proc (24), flavour, length,
        // stamp, name length 5, the name's 8 bytes.
        u32 uid;
        // 24 bytes up to the credential, 16 for flavour, length, stamp and name length, and 8 for
        // the five-letter name padded to whole words: the user id is at offset 48.
        memcpy(&uid, req.data() + 24 + 16 + 8, 4);
        uids.push_back(rpc_ntohl(uid));
        return accepted + word(n == 0 ? 1 : 0); // NFS status 1 first
    };
    srv.install();
    u32 arg = 1, res = 9;
    rpc_message msg = {1, &arg, &res, nullptr};
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), 0);
    // The first attempt carries the file-system id 0; after the permission error the call is sent
    // again with the real id 500.
    EXPECT_EQ(uids, (std::vector<u32>{0, 500}));
    // res started at 9, so 0 shows that the second reply's status was decoded and replaced the
    // first one's 1.
    EXPECT_EQ(res, 0u);
    rpc_shutdown_client(clnt);
}

TEST(RpcClnt, DeadClientsRefuseCalls)
{
    reset();
    rpc_clnt* clnt = make_client(&program, 0x0108, RPC_CLNT_DEAD);
    long live = allocs_live;
    u32 arg = 1, res;
    rpc_message msg = {1, &arg, &res, nullptr};
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), -EIO);
    EXPECT_EQ(rpc_call_async(clnt, &msg, 0, nullptr, nullptr), -EIO);
    // A refused call must leave nothing behind, whether it was synchronous or asynchronous.
    EXPECT_EQ(allocs_live, live);
    // A procedure number past the table.
    clnt->flags &= ~(u32)RPC_CLNT_DEAD;
    // The version has two procedures, 0 and 1, so 2 is the first number past the table.
    msg.proc = 2;
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), -EIO);
    EXPECT_NE(seam::log.find("<4>echo (vers 2): bad procedure number 2\n"), std::string::npos);
    rpc_shutdown_client(clnt);
    EXPECT_EQ(allocs_live, 0);
}

// A task that ends inside rpc_call_async has been handed to its exit
// callback, which owns it and the call data: the caller must hear
// "started", or it frees what the callback already freed.
namespace {
// Fails while the arguments are encoded, before anything is sent, so the task can end without
// waiting for a server.
int encode_fails(rpc_rqst*, u32*, void*)
{
    return -EIO;
}
rpc_procinfo failing_procs[2] = {{"null", nullptr, nullptr, 0, 0}, {"broken", encode_fails, decode_word, 16, 0}};
rpc_version failing_v2 = {2, 2, failing_procs};
rpc_version* failing_versions[3] = {nullptr, nullptr, &failing_v2};
rpc_program failing = {"broken", 300002, 3, failing_versions, &stats};

struct exits {
    int calls = 0;
    int status = 0;
};

// The exit callback owns the task and releases it itself, so status has to be read before that.
void count_exit(rpc_task* task)
{
    auto* e = static_cast<exits*>(task->call_data);
    e->calls++;
    e->status = task->status;
    rpc_release_task(task);
}
} // namespace

TEST(RpcClnt, AsyncCallEndedAtOnceIsStartedForItsCaller)
{
    reset();
    rpc_clnt* clnt = make_client(&failing, 2049, 0);
    u32 arg = 1, res = 0;
    rpc_message msg = {1, &arg, &res, nullptr};
    exits e;
    // The call returns 0 although it has already failed; the failure reaches the caller once,
    // through the callback's status.
    EXPECT_EQ(rpc_call_async(clnt, &msg, 0, count_exit, &e), 0);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.status, -EIO);
    EXPECT_NE(seam::log.find("<4>broken: can't encode arguments: 5\n"), std::string::npos);
    rpc_shutdown_client(clnt);
    EXPECT_EQ(allocs_live, 0);
}

TEST(RpcClnt, PortLookupThroughThePortmapper)
{
    // Port 2049 is a successful lookup; port 0 is the portmapper's answer for a program that is
    // not registered, and it ends the call with -EACCES.
    for (u32 port : {2049u, 0u}) {
        reset();
        rpc_clnt* clnt = make_client(&program, 0, 0);
        ASSERT_TRUE(clnt->flags & RPC_CLNT_AUTO_PORT);
        std::vector<std::string> asked;
        server srv;
        srv.answer = [&](size_t, const std::string& req) {
            // Requests are kept in order of arrival, so asked[0] is the lookup. Its arguments
            // start at byte 40, after the ten header words of a call with null credentials, and
            // are four words long.
            asked.push_back(req);
            if (asked.size() == 1) // the lookup, then the call itself
                return accepted + word(port);
            return accepted + word(11);
        };
        srv.install();
        u32 arg = 1, res = 0;
        rpc_message msg = {1, &arg, &res, nullptr};
        int status = rpc_call_sync(clnt, &msg, 0);
        ASSERT_GE(asked.size(), 1u);
        // GETPORT of (300001, 2, udp, 0) to port 111, the mapping as libtirpc writes it.
        EXPECT_EQ(hex(asked[0].data() + 40, 16), tirpc("pmap 300001 2 17 0"));
        // sockets[0] belongs to the client under test; sockets[1] was opened for the lookup during
        // the call.
        EXPECT_EQ(sockets[1]->sent_to[0].sin_port, rpc_htons(111));
        if (port) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(res, 11u);
            EXPECT_EQ(clnt->port, rpc_htons(2049));
            EXPECT_EQ(sockets[0]->sent_to.back().sin_port, rpc_htons(2049));
            EXPECT_TRUE(sockets[1]->released); // the single-use portmapper client went
        } else {
            EXPECT_EQ(status, -EACCES);
        }
        // The mark of a lookup in progress has to be cleared on failure as well as on success.
        EXPECT_FALSE(clnt->flags & RPC_CLNT_PORT_LOOKUP);
        rpc_shutdown_client(clnt);
        EXPECT_EQ(allocs_live, 0) << port;
    }
}

TEST(RpcClnt, BusySocketSendsAgainAfterItsDelay)
{
    reset();
    rpc_clnt* clnt = make_client(&program, 0x0108, 0);
    int busy = 2;
    // Two sends are refused as busy. From the third on the hook returns -1000, which the test
    // relies on to let the fake socket send normally.
    on_send = [&](fake_socket&, const std::string&) { return busy-- > 0 ? -EAGAIN : -1000; };
    server srv;
    srv.answer = [](size_t, const std::string&) { return accepted + word(5); };
    srv.install();
    u32 arg = 1, res = 0;
    rpc_message msg = {1, &arg, &res, nullptr};
    unsigned long start = jiffies;
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), 0);
    EXPECT_EQ(res, 5u);
    EXPECT_EQ(sockets.back()->sent.size(), 1u); // the two refused sends, then this one
    EXPECT_EQ(jiffies - start, 12u);            // two delays of 6 ticks
    // The refused send's negative status must not be taken for the length of a reply, which would
    // log this message.
    EXPECT_EQ(seam::log.find("too small"), std::string::npos);
    rpc_shutdown_client(clnt);
}

TEST(RpcClnt, SignalsEndOnlyAnInterruptibleWait)
{
    // An intr client: a signal that arrives while the call waits ends it
    // with -ERESTARTSYS, and SIGINT with its default action stays open.
    reset();
    rpc_clnt* clnt = make_client(&program, 0x0108, RPC_CLNT_INTR);
    server srv;
    srv.answer = [](size_t, const std::string&) {
        // Set while the request is being served, so the signal arrives after the send, when the
        // call is already waiting.
        proc().sigpending = 1;
        return std::string();
    };
    srv.install();
    u32 arg = 1, res = 0;
    rpc_message msg = {1, &arg, &res, nullptr};
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), -ERESTARTSYS);
    EXPECT_EQ(sockets.back()->sent.size(), 1u);
    signal_set saved;
    // For an interruptible client the mask leaves SIGINT and SIGKILL open and blocks SIGTERM; the
    // old mask is kept in saved for rpc_clnt_sigunmask to put back.
    rpc_clnt_sigmask(clnt, &saved);
    EXPECT_FALSE(sig_is_member(&proc().blocked, SIGINT));
    EXPECT_FALSE(sig_is_member(&proc().blocked, SIGKILL));
    EXPECT_TRUE(sig_is_member(&proc().blocked, SIGTERM));
    rpc_clnt_sigunmask(clnt, &saved);
    rpc_shutdown_client(clnt);

    // A hard client with a signal pending all along: the wait goes on,
    // asleep (not spinning), until the reply after two timeouts.
    reset();
    clnt = make_client(&program, 0x0108, 0);
    proc().sigpending = 1;
    srv.answer = [](size_t n, const std::string&) { return n < 2 ? std::string() : accepted + word(8); };
    // The first half already used number 0. Without this reset the numbering would go on from 1,
    // and the reply would come after one timeout, not two.
    srv.answered = 0;
    srv.install();
    EXPECT_EQ(rpc_call_sync(clnt, &msg, 0), 0);
    EXPECT_EQ(res, 8u);
    // A pending signal can make a sleep return at once. A wait that merely looped would go through
    // the scheduler far more often than two timeouts need.
    EXPECT_LT(schedules, 20);
    proc().sigpending = 0;
    rpc_shutdown_client(clnt);
}
