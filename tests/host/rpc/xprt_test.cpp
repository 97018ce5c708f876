// The transport: the back-off and the congestion window on a fake clock,
// slots and transaction ids, UDP replies matched by server and xid, and
// the TCP record reader bounded by the bytes it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "rpc_world.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/sunrpc/clnt.h>

using namespace rpcw;

// Drives the client transport by hand, with fake sockets and a clock that the tests advance.
// make_client opens a client on a fake socket, and sent_call takes one task through the call steps
// until it sleeps on pending. The tests then queue datagrams or stream chunks, run the receive
// side and look at the task's queue, status and buffer. A task must be released before
// rpc_shutdown_client, so many tests hold theirs in an optional that they can reset first. The
// counter is declared here so that a test can preset it.
extern "C" u32 xprt_xid_counter;

namespace {
int decode_nothing(rpc_rqst*, u32*, void*)
{
    return 0;
}
// The calls in these tests use index 1, echo.
rpc_procinfo procs[2] = {{"null", nullptr, nullptr, 0, 0}, {"echo", nullptr, decode_nothing, 256, 0}};
rpc_version v1 = {1, 2, procs};
rpc_version* versions[2] = {nullptr, &v1};
rpc_stat stats;
rpc_program program = {"echo", 300001, 2, versions, &stats};

const u32 server_addr = 0x0100000a; // 10.0.0.1 as stored
// Stored low byte first, the bytes are 08 01, which in network order read 0x0801 = 2049.
const u16 server_port = 0x0108;     // 2049

// The socket opened here is the last in sockets, which is how the tests find it.
rpc_clnt* make_client(int proto)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = server_addr;
    sin.sin_port = server_port;
    return rpc_create_client(xprt_create_proto(proto, &sin, nullptr), "server", &program, 1, RPC_AUTH_NULL);
}

// A task of clnt with its slot, buffer and encoded call, asleep on
// pending after its send.
struct sent_call {
    rpc_task task;
    // The active and running marks are set by hand and the steps called directly, so the test
    // knows exactly how far the call has come.
    sent_call(rpc_clnt* clnt)
    {
        rpc_init_task(&task, clnt, nullptr, RPC_TASK_ASYNC);
        rpc_message msg = {1, nullptr, nullptr, nullptr};
        rpc_call_setup(&task, &msg, 0);
        task.run_state |= RPC_ACTIVE;
        task.flags |= RPC_TASK_RUNNING;
        // The order matters: the slot comes first, then the buffer, then the call encoded into it.
        for (rpc_action a : {call_reserve, call_reserveresult, call_allocate, call_encode, call_bind})
            a(&task);
        call_transmit(&task);
    }
    // With action cleared, the release has no further step of the call to go on to.
    ~sent_call()
    {
        task.action = nullptr;
        rpc_release_task(&task);
    }
    // Needs the slot: request must not be null.
    u32 xid() const { return task.request->xid; }
};

// Turns a host value into its four network-order bytes; raw below keeps the word as stored, which
// is right for an xid taken from a request.
std::string word(u32 host)
{
    u32 w = rpc_htonl(host);
    return std::string((char*)&w, 4);
}
std::string raw(u32 w)
{
    return std::string((char*)&w, 4);
}
// An accepted, successful reply body after the xid.
std::string reply_body(const std::string& results)
{
    // Five words, 20 bytes: reply, accepted, verifier flavour and verifier length, then success.
    return word(1) + word(0) + word(0) + word(0) + word(0) + results;
}
} // namespace

TEST(RpcXprt, UdpBackoffTable)
{
    reset();
    rpc_timeout to;
    xprt_default_timeout(&to, RPC_PROTO_UDP);
    EXPECT_EQ(to.curr, 500u);
    EXPECT_EQ(to.maximum, 2500u);
    // Five minor timeouts growing by 500 up to the maximum, then a major one.
    u32 waits[] = {1000, 1500, 2000, 2500, 2500};
    for (u32 w : waits) {
        EXPECT_TRUE(xprt_adjust_timeout(&to));
        EXPECT_EQ(to.curr, w);
    }
    // The major timeout returns false and starts the next round at 1000, twice the 500 that this
    // one began with.
    EXPECT_FALSE(xprt_adjust_timeout(&to));
    EXPECT_EQ(to.initial, 1000u);
    EXPECT_EQ(to.curr, 1000u);
    // Exponential: doubling to the limit.
    rpc_timeout ex = {100, 100, 700, 100, 1400, 4, 1};
    // 100 doubles to 200 and 400; 800 is cut to the limit of 700 and stays there.
    u32 doubles[] = {200, 400, 700, 700};
    for (u32 w : doubles) {
        EXPECT_TRUE(xprt_adjust_timeout(&ex));
        EXPECT_EQ(ex.curr, w);
    }
    // A zero wait is repaired.
    rpc_timeout zero = {0, 0, 0, 0, 0, 1, 0};
    seam::log.clear();
    xprt_adjust_timeout(&zero);
    EXPECT_EQ(zero.curr, 500u);
    EXPECT_EQ(seam::log, "<4>xprt_adjust_timeout: to_current = 0!\n");
}

TEST(RpcXprt, CongestionWindowOnAFakeClock)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP);
    rpc_xprt* x = clnt->xprt;
    // One request counts as 256, so a new UDP transport lets one call out at a time.
    EXPECT_EQ(x->cwnd, 256u);
    // A reply with the window not full changes nothing.
    x->cong = 0;
    xprt_adjust_cwnd(x, 100);
    EXPECT_EQ(x->cwnd, 256u);
    // Full window, past cong_time: grows by (65536 + cwnd/2) / cwnd.
    struct step {
        unsigned long advance;
        int result;
        u32 cwnd;
    } steps[] = {
        {1, 100, 512},          // 256 + 256
        {1, 100, 512},          // before cong_time: no change
        {800, 100, 640},        // 512 + (65536 + 256) / 512 = 640
        {1, -ETIMEDOUT, 320},   // halved
        {1, -ETIMEDOUT, 256},   // never below one request
        {1, -ETIMEDOUT, 256},
        {1, -ECONNREFUSED, 256}, // other errors: nothing
    };
    for (auto& s : steps) {
        advance(s.advance);
        // Set again for each step, as the window may have changed and a reply makes it grow only
        // when it is full.
        x->cong = x->cwnd; // window full
        xprt_adjust_cwnd(x, s.result);
        EXPECT_EQ(x->cwnd, s.cwnd) << "after " << s.advance << " ticks, result " << s.result;
    }
    // The last timeout was one tick ago: the -ECONNREFUSED step moved the clock but left cong_time
    // alone. At a window of 256 the hold is 800 ticks.
    EXPECT_EQ(x->cong_time, (u32)jiffies - 1 + 256 * 800 / 256); // set by the last timeout
    // Growth stops at 16 requests.
    for (int i = 0; i < 200; i++) {
        advance(10000);
        x->cong = x->cwnd;
        xprt_adjust_cwnd(x, 1);
    }
    EXPECT_EQ(x->cwnd, 4096u);
    // The count was set by hand and no request stands behind it, so it is cleared before the
    // shutdown.
    x->cong = 0;
    // TCP has no congestion control.
    rpc_clnt* tcp = make_client(RPC_PROTO_TCP);
    // A full window and a timeout would halve a UDP window; here it must stay at 4096.
    tcp->xprt->cong = tcp->xprt->cwnd;
    xprt_adjust_cwnd(tcp->xprt, -ETIMEDOUT);
    EXPECT_EQ(tcp->xprt->cwnd, 4096u);
    rpc_shutdown_client(tcp);
    rpc_shutdown_client(clnt);
    EXPECT_EQ(allocs_live, 0);
}

TEST(RpcXprt, TransactionIdsSeedAndWrap)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP);
    xprt_xid_counter = 0;
    xtime.tv_sec = 0x10;
    {
        sent_call a(clnt);
        // A counter of 0 is seeded from the clock: 0x10 seconds shifted by 12 is 0x10000.
        EXPECT_EQ(a.xid(), 0x10u << 12);
    }
    xprt_xid_counter = 0xffffffff;
    {
        sent_call a(clnt);
        EXPECT_EQ(a.xid(), 0xffffffffu);
    }
    {
        sent_call b(clnt);
        // After 0xffffffff the counter skips 0, which would mean unseeded, and goes on at 1. A new
        // seed would have given 0x10000 again.
        EXPECT_EQ(b.xid(), 1u);
    }
    rpc_shutdown_client(clnt);
}

TEST(RpcXprt, SecondUdpCallWaitsForTheSlotWindow)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP);
    rpc_xprt* x = clnt->xprt;
    std::optional<sent_call> holder(std::in_place, clnt);
    sent_call& first = *holder;
    ASSERT_NE(first.task.request, nullptr);
    // The first call fills the window of 256, so the next has to wait although it is a different
    // task.
    EXPECT_EQ(x->cong, 256u);
    rpc_task second;
    rpc_init_task(&second, clnt, nullptr, RPC_TASK_ASYNC);
    rpc_message msg = {1, nullptr, nullptr, nullptr};
    rpc_call_setup(&second, &msg, 0);
    second.run_state |= RPC_ACTIVE;
    second.flags |= RPC_TASK_RUNNING;
    call_reserve(&second);
    EXPECT_EQ(second.request, nullptr);
    EXPECT_EQ(second.queue, &x->backlog);
    // The first one's slot comes back: the second takes it when woken.
    first.task.action = nullptr;
    // Gives back just the slot; the task itself is released later by holder.reset().
    xprt_release(&first.task);
    EXPECT_EQ(second.queue, nullptr);
    EXPECT_TRUE(second.flags & RPC_TASK_RUNNING);
    // Waking only made the task runnable. The action that takes the slot is run here by hand.
    second.wakeup_action(&second);
    EXPECT_NE(second.request, nullptr);
    EXPECT_EQ(second.status, 0);
    second.action = nullptr;
    rpc_release_task(&second);
    holder.reset();
    rpc_shutdown_client(clnt);
}

TEST(RpcXprt, UdpReplyOnlyFromTheServer)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP);
    fake_socket& s = *sockets.back();
    std::optional<sent_call> holder(std::in_place, clnt);
    sent_call& call = *holder;
    ASSERT_EQ(call.task.queue, &clnt->xprt->pending);
    ASSERT_EQ(s.sent.size(), 1u);
    std::string reply = raw(call.xid()) + reply_body(word(7));
    // The accepted case must come last: it takes the task off pending, and the refusals before it
    // need the task still waiting there.
    struct {
        const char* what;
        u32 addr;
        u16 port;
        std::string payload;
        bool verified, bad_sum;
        bool accepted;
    } cases[] = {
        {"another host", 0x0200000a, server_port, reply, true, false, false},
        {"another port", server_addr, 0x0208, reply, true, false, false},
        {"another xid", server_addr, server_port, raw(call.xid() + 1) + reply_body(""), true, false, false},
        {"three bytes", server_addr, server_port, "abc", true, false, false},
        {"a bad checksum", server_addr, server_port, reply, false, true, false},
        {"the server, summed here", server_addr, server_port, reply, false, false, true},
    };
    for (auto& c : cases) {
        call.task.status = 0;
        datagrams.push_back(udp_skb(c.addr, c.port, c.payload, c.verified, c.bad_sum));
        // Stands for the network's notice that a datagram is queued.
        s.sk.data_ready(&s.sk, 0);
        EXPECT_EQ(call.task.queue == nullptr, c.accepted) << c.what;
        // On success the status is the reply's length, here 4 + 20 + 4 = 28 bytes with the xid.
        EXPECT_EQ(call.task.status, c.accepted ? (int)reply.size() : 0) << c.what;
    }
    EXPECT_EQ(memcmp(call.task.buffer, reply.data(), reply.size()), 0);
    holder.reset();
    rpc_shutdown_client(clnt);
}

TEST(RpcXprt, ReplyDuringTheSendWaitsForTheTimer)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_UDP);
    fake_socket& s = *sockets.back();
    // The server answers before sendmsg returns.
    on_send = [&](fake_socket& f, const std::string& bytes) {
        // The xid is the first word of a UDP call, so the reply can be made from the bytes just
        // sent.
        u32 xid;
        memcpy(&xid, bytes.data(), 4);
        datagrams.push_back(udp_skb(server_addr, server_port, raw(xid) + reply_body(""), true));
        f.sk.data_ready(&f.sk, 0);
        return -1000;
    };
    std::optional<sent_call> holder(std::in_place, clnt);
    sent_call& call = *holder;
    // The reply came before the task could go to sleep, so it must still be running, with no lock
    // held and no timer left to fire.
    EXPECT_TRUE(call.task.flags & RPC_TASK_RUNNING);
    EXPECT_EQ(call.task.lock_count, 0);
    EXPECT_FALSE(timer_pending(&call.task.timer));
    // Four bytes of xid and the 20 of an empty reply body.
    EXPECT_EQ(call.task.status, 24);
    (void)s;
    holder.reset();
    rpc_shutdown_client(clnt);
}

namespace {
// Feeds the stream in chunks and runs the reader until it has nothing.
void feed(fake_socket& s, rpc_xprt* x, std::initializer_list<std::string> chunks)
{
    for (auto& c : chunks)
        s.stream.push_back(c);
    // The guard makes a reader that never runs dry fail the test instead of hanging it.
    int guard = 0;
    while (tcp_input_record(x) >= 0 && ++guard < 1000)
        ;
    EXPECT_LT(guard, 1000);
}
} // namespace

TEST(RpcXprt, TcpRecordReaderTable)
{
    // The bytes of each case are built below, once the call has its xid. The status is the
    // record's length, cut to the room: 4 + 3 + 5 = 12 for one fragment, 4 + 2 + 10 = 16 for two.
    struct {
        const char* what;
        int recv_len;             // room of the request
        std::vector<std::string> chunks;
        int status;               // of the task afterwards (0: still waiting)
        std::string copied;       // the buffer from byte 4 on
    } cases[] = {
        {"one fragment", 64, {"M", "body"}, 12, "rpl"},
        {"split over two fragments", 64, {"F1", "F2"}, 16, "ab"},
        {"longer than the room", 12, {"L"}, 12, "abcdefgh"},
        {"unknown xid skipped", 64, {"U"}, 0, ""},
        {"byte at a time", 64, {"B"}, 12, "xyz"},
    };
    for (auto& c : cases) {
        reset();
        rpc_clnt* clnt = make_client(RPC_PROTO_TCP);
        rpc_xprt* x = clnt->xprt;
        fake_socket& s = *sockets.back();
        // Set before the call is sent, as no real connection is made here.
        x->flags |= XPRT_CONNECTED;
        std::optional<sent_call> holder(std::in_place, clnt);
    sent_call& call = *holder;
        ASSERT_EQ(call.task.queue, &x->pending) << c.what;
        call.task.request->recv_len = (u32)c.recv_len;
        // The fill after the xid shows which bytes the reader wrote and where it stopped.
        memset((char*)call.task.buffer + 4, 0xee, 60);
        std::string xid = raw(call.xid());
        std::string what = c.what;
        std::vector<std::string> chunks;
        if (what == "one fragment") {
            std::string body = xid + "rpl" + std::string(5, '\0');
            // The marker's top bit says last fragment and the other 31 give its length. The first
            // chunk ends two bytes into the xid, so the reader must resume in the middle of it.
            chunks = {word(0x80000000u | (u32)body.size()) + body.substr(0, 2), body.substr(2)};
        } else if (what == "split over two fragments") {
            std::string a = xid + "ab", b = std::string(10, 'c');
            // Without the top bit in the first marker, the second fragment continues the same
            // record and carries no xid of its own.
            chunks = {word((u32)a.size()) + a, word(0x80000000u | (u32)b.size()) + b};
        } else if (what == "longer than the room") {
            std::string body = xid + "abcdefgh" + std::string(300, 'z');
            // 312 bytes for a room of 12: the other 300 have to be read off the stream and
            // dropped, or they would be taken for the next marker.
            chunks = {word(0x80000000u | (u32)body.size()) + body};
        } else if (what == "unknown xid skipped") {
            std::string body = raw(call.xid() + 9) + std::string(100, 'q');
            chunks = {word(0x80000000u | (u32)body.size()) + body};
        } else {
            std::string body = xid + "xyz" + std::string(5, '\0');
            std::string all = word(0x80000000u | (u32)body.size()) + body;
            // Even the marker arrives in four pieces.
            for (char ch : all)
                chunks.push_back(std::string(1, ch));
        }
        for (auto& ch : chunks) {
            s.stream.push_back(ch);
            int guard = 0;
            // A negative result ends the turn when the stream runs dry; the next chunk goes on
            // from the state kept in the transport.
            while (tcp_input_record(x) >= 0 && ++guard < 100)
                ;
        }
        EXPECT_TRUE(s.stream.empty()) << c.what;
        EXPECT_EQ(call.task.status, c.status) << c.what;
        EXPECT_EQ(std::string((char*)call.task.buffer + 4, c.copied.size()), c.copied) << c.what;
        // Never a byte past the room.
        if (c.recv_len < 64)
            EXPECT_EQ(((unsigned char*)call.task.buffer)[c.recv_len], 0xee) << c.what;
        // The next record starts cleanly: an unknown one is skipped whole.
        std::string next = raw(call.xid() + 77) + "zz";
        feed(s, x, {word(0x80000000u | (u32)next.size()) + next});
        EXPECT_TRUE(s.stream.empty()) << c.what;
        EXPECT_EQ(x->tcp_offset, 0u) << c.what; // waiting for a marker
        holder.reset();
    rpc_shutdown_client(clnt);
    }
}

TEST(RpcXprt, TcpHugeMarkerIsReadOnlyAsFarAsGiven)
{
    reset();
    rpc_clnt* clnt = make_client(RPC_PROTO_TCP);
    rpc_xprt* x = clnt->xprt;
    fake_socket& s = *sockets.back();
    x->flags |= XPRT_CONNECTED;
    std::optional<sent_call> holder(std::in_place, clnt);
    sent_call& call = *holder;
    std::string body = raw(call.xid()) + std::string(200, 'h');
    // All bits set means a last fragment of 0x7fffffff bytes, of which only 204 are given.
    s.stream.push_back(word(0xffffffffu) + body);
    int r, guard = 0;
    while ((r = tcp_input_record(x)) >= 0 && ++guard < 100)
        ;
    EXPECT_EQ(r, -EAGAIN);
    EXPECT_EQ(x->tcp_reclen, 0x7fffffffu);
    // The offset counts the marker's four bytes as well, so it is 208 here, while tcp_copied below
    // counts 204.
    EXPECT_EQ(x->tcp_offset, 4u + body.size());
    // The reply is cut at the room and not complete: the task waits.
    EXPECT_EQ(call.task.status, 0);
    EXPECT_EQ(x->tcp_copied, 4u + 200);
    holder.reset();
    rpc_shutdown_client(clnt);
}
