// The RPC server: replies to calls that libtirpc wrote, from a table, over
// a UDP socket; the UNIX credential parser bounded by the words given; the
// TCP record length checked against the buffer before it is read.
#include <gtest/gtest.h>

#include <cstring>

#include "rpc_world.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/lockd.h>
#include <tamro/sunrpc/svc.h>

using namespace rpcw;

namespace {
// Adding one shows that the argument was decoded and the result encoded: 41 comes back as 42.
u32 handler_ok(svc_rqst*, void* argp, void* resp)
{
    *(u32*)resp = *(u32*)argp + 1;
    return rpc_success;
}
u32 handler_refuses(svc_rqst*, void*, void*)
{
    return rpc_system_err;
}
// argbuf.len counts the words left. Returning 0 when there are none is what leads to the
// "arguments missing" reply.
int decode_word(svc_rqst* rqstp, u32* p, void* argp)
{
    if (rqstp->argbuf.len < 1)
        return 0;
    *(u32*)argp = rpc_ntohl(*p);
    return 1;
}
int encode_word(svc_rqst* rqstp, u32* p, void* resp)
{
    *p++ = rpc_htonl(*(u32*)resp);
    // The length is in words and is measured from base, so it includes the header already written.
    // A UDP success is 7 words: xid, five header words and the result.
    rqstp->resbuf.len = (u32)(p - rqstp->resbuf.base);
    return 1;
}
// The index is the procedure number: 0 answers, 1 has no encoder, 2 fails with its own status and
// 3 is an empty slot. Number 4 is the first one past the table.
svc_procedure procs[4] = {
    {handler_ok, decode_word, encode_word, nullptr, 4, 4, 0},
    {handler_ok, decode_word, nullptr, nullptr, 4, 4, 0}, // no reply
    {handler_refuses, decode_word, encode_word, nullptr, 4, 4, 0},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};
svc_version v1 = {1, 4, procs, nullptr};
svc_version v3 = {3, 4, procs, nullptr};
// Indexed by version number. The null at 2 lies between two served versions, so a call for it is
// refused although it is inside the range 1 to 3 that the reply reports.
svc_version* versions[4] = {nullptr, &v1, nullptr, &v3};
svc_stat stats;
svc_program program = {400001, 1, 3, 4, versions, "tester", &stats};

// Both values are in network order because udp_skb() copies them into the headers as they are. On
// a little-endian host 0x5503 is stored as the bytes 03 55, which is port 853.
const u32 client_addr = 0x0200000a;
const u16 client_port = 0x5503;

// A server with one socket and one request, put together by hand so that no server thread is
// needed. Call reset() before building one, since that deletes the sockets an earlier service
// used.
struct service {
    svc_serv serv{};
    svc_rqst* rqstp;
    svc_sock* svsk;
    fake_socket* f;
    explicit service(int type, unsigned bufsize = 4096, svc_program* prog = &program)
    {
        xdr_init();
        serv.program = prog;
        // The statistics are shared through the program and restarted for each service, so a case
        // sees only its own counts.
        serv.stats = prog->stats;
        serv.nr_threads = 1;
        serv.buf_size = bufsize;
        serv.xdr_size = 64;
        serv.name = prog->name;
        *prog->stats = svc_stat{prog};
        rqstp = new svc_rqst{};
        init_waitqueue_head(&rqstp->wait);
        rqstp->argp = calloc(1, 64);
        rqstp->resp = calloc(1, 64);
        // All three pointers start at the same block; area is the one the destructor frees.
        // buf_len counts words, so 4096 bytes give 1024.
        rqstp->defbuf.area = rqstp->defbuf.base = rqstp->defbuf.buf = (u32*)calloc(1, bufsize);
        rqstp->defbuf.buf_len = bufsize / 4;
        rqstp->server = &serv;
        socket* s;
        // Type 1 is the datagram case, with protocol 17 (UDP); the stream case uses 6 (TCP).
        sock_create(2, type, type == 1 ? 17 : 6, &s);
        // sock_create() appends, so the newest socket is at the back.
        f = sockets.back();
        f->sk.state = type == 1 ? 7 : 1;
        f->sk.daddr = client_addr;
        f->sk.dport = client_port;
        int err;
        svsk = svc_setup_socket(&serv, s, &err, 0);
    }
    // Frees the request's memory only. The fake socket stays in sockets until the next reset().
    ~service()
    {
        free(rqstp->defbuf.area);
        free(rqstp->argp);
        free(rqstp->resp);
        delete rqstp;
    }
    // One call in, the reply out ("" when none went).
    std::string serve(const std::string& call)
    {
        // A reply is recognised by the growth of sent, so one left from an earlier call is not
        // mistaken for a new one.
        size_t before = f->sent.size();
        datagrams.push_back(udp_skb(client_addr, client_port, call, true));
        // The datagram must be queued before this callback announces it, as svc_recv() is called
        // straight after and has nothing to wait for.
        f->sk.data_ready(&f->sk, 0);
        int len = svc_recv(&serv, rqstp, 0);
        if (len > 0)
            svc_process(&serv, rqstp);
        return f->sent.size() > before ? f->sent.back() : std::string();
    }
};

// Gives the four big-endian bytes of an XDR word: word(41) is 00 00 00 29. The explicit length
// keeps the zero bytes in the string.
std::string word(u32 host)
{
    u32 w = rpc_htonl(host);
    return std::string((char*)&w, 4);
}
} // namespace

// The expected replies follow the RPC message format. After the xid comes 1 for a reply, then 0
// for accepted or 1 for denied. An accepted reply goes on with a null verifier of two words and a
// status: 0 success, 1 unknown program, 2 version mismatch with the lowest and highest version, 3
// unknown procedure, 4 undecodable arguments, 5 system error. A denied one goes on with 0 and the
// RPC version range, or 1 and an authentication status.
TEST(RpcSvc, RepliesFromTheTable)
{
    const std::string x = word(0x77);
    struct {
        const char* what;
        std::string call;
        std::string reply; // after the xid; "" for none
        // Points into the program's statistics, which each service overwrites in place, so the
        // address stays good from case to case.
        u32* counter;
        u32 count;
    } cases[] = {
        {"success", unhex(tirpc("call 0x77 400001 1 0 unix 9 quelt 5 6 7")) + word(41),
         word(1) + word(0) + word(0) + word(0) + word(0) + word(42), &stats.calls, 1},
        {"null credential", unhex(tirpc("call 0x77 400001 3 0 null")) + word(1),
         word(1) + word(0) + word(0) + word(0) + word(0) + word(2), &stats.calls, 1},
        {"version 2 of 1 and 3", unhex(tirpc("call 0x77 400001 2 0 null")),
         word(1) + word(0) + word(0) + word(0) + word(2) + word(1) + word(3), &stats.bad_format, 1},
        {"another program", unhex(tirpc("call 0x77 400002 1 0 null")),
         word(1) + word(0) + word(0) + word(0) + word(1), &stats.bad_format, 1},
        {"procedure without handler", unhex(tirpc("call 0x77 400001 1 3 null")),
         word(1) + word(0) + word(0) + word(0) + word(3), &stats.bad_format, 1},
        {"procedure past the table", unhex(tirpc("call 0x77 400001 1 4 null")),
         word(1) + word(0) + word(0) + word(0) + word(3), &stats.bad_format, 1},
        {"handler's own status", unhex(tirpc("call 0x77 400001 1 2 null")) + word(1),
         word(1) + word(0) + word(0) + word(0) + word(5), &stats.calls, 1},
        {"arguments missing", unhex(tirpc("call 0x77 400001 1 0 null")),
         word(1) + word(0) + word(0) + word(0) + word(4), &stats.bad_format, 1},
        {"no encoder, no reply", unhex(tirpc("call 0x77 400001 1 1 null")) + word(1), "", &stats.calls, 1},
        {"credential flavour 5", x + word(0) + word(2) + word(400001) + word(1) + word(0) + word(5) + word(0) +
                                     word(0) + word(0),
         word(1) + word(1) + word(1) + word(1), &stats.bad_auth, 1},
        {"rpc version 3", x + word(0) + word(3) + word(400001) + word(1) + word(0),
         word(1) + word(1) + word(0) + word(2) + word(2), &stats.bad_format, 1},
        {"direction 1", x + word(1) + word(2) + word(400001) + word(1) + word(0), "", &stats.bad_format, 1},
        {"five words", x + word(0) + word(2) + word(400001), "", &stats.calls, 0},
        {"unix credential too short", x + word(0) + word(2) + word(400001) + word(1) + word(0) + word(1) + word(0),
         word(1) + word(0) + word(0) + word(0) + word(4), &stats.bad_format, 1},
        {"null verifier not null", x + word(0) + word(2) + word(400001) + word(1) + word(0) + word(0) + word(0) +
                                       word(1) + word(0),
         word(1) + word(1) + word(1) + word(3), &stats.bad_auth, 1},
    };
    for (auto& c : cases) {
        reset();
        service svc(1);
        std::string reply = svc.serve(c.call);
        if (c.reply.empty()) {
            EXPECT_EQ(reply, "") << c.what;
        } else {
            ASSERT_GE(reply.size(), 4u) << c.what;
            // The xid is compared with the call's own first four bytes, which is why the table
            // leaves it out.
            EXPECT_EQ(reply.substr(0, 4), c.call.substr(0, 4)) << c.what;
            EXPECT_EQ(hex(reply.data() + 4, reply.size() - 4), hex(c.reply.data(), c.reply.size())) << c.what;
            // The port must come from the datagram's header, so the reply goes back to the sender.
            EXPECT_EQ(svc.f->sent_to.back().sin_port, client_port) << c.what;
        }
        EXPECT_EQ(*c.counter, c.count) << c.what;
        // Refused and dropped calls must let go of the socket too, so this is checked for each
        // case.
        EXPECT_EQ(svc.rqstp->sock, nullptr) << c.what;
        EXPECT_EQ(svc.svsk->inuse, 0) << c.what;
    }
}

// The lock manager's table behind its own version records: every entry
// answers a word, so that only the dispatch decides what is reached.
extern "C" svc_procedure nlm_svc_procedures[NLM_SVC_NRPROCS];
svc_procedure nlm_svc_procedures[NLM_SVC_NRPROCS];

// Version 1 of the lock manager declares the whole table for procedure 24
// but lacks 16 to 23: those are answered and counted as a procedure that
// no version declares.
TEST(RpcSvc, LockManagerVersionOneLacksItsSixteenToTwentyThree)
{
    // The copy also brings along whatever call count procs[0] has by now, so each case clears the
    // counter of the entry it calls.
    for (auto& p : nlm_svc_procedures)
        p = procs[0];
    const struct {
        u32 vers, proc;
        bool reached;
    } cases[] = {{1, 16, false}, {1, 23, false}, {3, 16, true}, {3, 23, true}, {1, 15, true}};
    // 16 and 23 are the two ends of the gap in version 1 and 15 is the last entry before it.
    // Version 3 is asked for the same two ends to show that the shared table does hold them.
    for (const auto& c : cases) {
        std::string what = std::to_string(c.vers) + "/" + std::to_string(c.proc);
        reset();
        nlm_svc_procedures[c.proc].calls = 0;
        service svc(1, 4096, &nlmsvc_program);
        std::string call =
            unhex(tirpc("call 0x77 100021 " + std::to_string(c.vers) + " " + std::to_string(c.proc) + " null")) +
            word(41);
        std::string reply = svc.serve(call);
        // A reached entry answers status 0 and 41 + 1 = 42; one in the gap answers status 3 and
        // nothing more.
        std::string want = word(1) + word(0) + word(0) + word(0) + (c.reached ? word(0) + word(42) : word(3));
        ASSERT_GE(reply.size(), 4u) << what;
        EXPECT_EQ(hex(reply.data() + 4, reply.size() - 4), hex(want.data(), want.size())) << what;
        const svc_stat* st = nlmsvc_program.stats;
        EXPECT_EQ(st->calls, c.reached ? 1u : 0u) << what;
        EXPECT_EQ(st->bad_format, c.reached ? 0u : 1u) << what;
        EXPECT_EQ(nlm_svc_procedures[c.proc].calls, c.reached ? 1u : 0u) << what;
        // The whole log is compared, so a message in a case that is reached fails the test as
        // well.
        EXPECT_EQ(seam::log, c.reached ? "" : "svc: unknown procedure (" + std::to_string(c.proc) + ")\n") << what;
    }
}

TEST(RpcSvc, UnixCredentialCountsEveryWord)
{
    // The credential's body: stamp, name "ab", uid, gid, group count 2,
    // groups; then the verifier. Each cut of the call must be refused
    // without reading past it.
    std::string body = word(9) + word(2) + std::string("ab\0\0", 4) + word(5) + word(6) + word(2) + word(10) + word(11);
    // The header is 6 words. Flavour and length add 2, the body 8, the verifier 2 and the argument
    // 1, which makes 19 words or 76 bytes. The loop therefore cuts the call at each length from 6
    // words to 19.
    std::string head = word(0x77) + word(0) + word(2) + word(400001) + word(1) + word(0);
    std::string full = head + word(1) + word((u32)body.size()) + body + word(0) + word(0) + word(41);
    for (size_t words = 6; words * 4 <= full.size(); words++) {
        reset();
        service svc(1);
        // Poison the buffer past the call, so a read beyond it would show.
        memset(svc.rqstp->defbuf.base, 0xff, 4096);
        std::string reply = svc.serve(full.substr(0, words * 4));
        bool whole = words * 4 == full.size();
        if (words * 4 < 24) {
            EXPECT_EQ(reply, "") << words;
            continue;
        }
        // Twelve bytes cover the xid, the reply marker and the accepted or denied word that is
        // read from offset 8.
        ASSERT_GE(reply.size(), 12u) << words;
        u32 accepted;
        memcpy(&accepted, reply.data() + 8, 4);
        if (whole) {
            EXPECT_EQ(rpc_ntohl(accepted), 0u);
            EXPECT_EQ(svc.rqstp->cred.uid, 5u);
            EXPECT_EQ(svc.rqstp->cred.groups[1], 11u);
            // Two groups were sent, so the end mark of -1 belongs at index 2.
            EXPECT_EQ(svc.rqstp->cred.groups[2], (u32)-1);
        } else if (words * 4 >= full.size() - 4) {
            // This is the cut at 18 words: credential and verifier are complete, so the call is
            // accepted and the fault lies in its arguments.
            EXPECT_EQ(rpc_ntohl(accepted), 0u) << words; // only the argument is missing
        } else {
            // Refused as a bad credential or as undecodable.
            u32 w3;
            memcpy(&w3, reply.data() + 12, 4);
            EXPECT_TRUE(rpc_ntohl(accepted) == 1 || rpc_ntohl(w3) == 0) << words;
            // A cut inside the credential or verifier must not be counted as a call.
            EXPECT_EQ(stats.calls, 0u) << words;
        }
    }
}

// The top bit of the marker says that this is the last fragment and the other 31 bits give its
// length. One word of the 512-byte buffer is kept back, so 508 bytes fit and 509 do not.
TEST(RpcSvc, TcpRecordMustFitTheBuffer)
{
    struct {
        const char* what;
        u32 marker;
        int result;
        bool read_in;
        bool closing;
    } cases[] = {
        {"fits exactly", 0x80000000u | (512 - 4), 512 - 4, true, false},
        {"one byte too many", 0x80000000u | (512 - 3), -EAGAIN, false, true},
        {"two gigabytes", 0xffffffffu, -EAGAIN, false, true},
        {"not the last fragment", 100, -EIO, false, true},
    };
    for (auto& c : cases) {
        reset();
        service svc(2, 512);
        u32 len = c.marker & 0x7fffffffu;
        // At most 600 bytes are really queued, which spares the two-gigabyte case its memory yet
        // is still more than the buffer holds. The 4 taken off are the xid's, and the shortest
        // length here is 100, so this cannot wrap.
        std::string record = word(0x77) + std::string(std::min<u32>(len, 600) - 4, 'r');
        // Marker and record are separate chunks, so a refused record stays behind in the stream,
        // where the check for an empty stream finds it.
        svc.f->stream.push_back(word(c.marker));
        svc.f->stream.push_back(record);
        // recvfrom is called directly here, not through svc_recv(), so the buffers, the socket,
        // its use count and its data flag are set by hand.
        svc.rqstp->argbuf = svc.rqstp->defbuf;
        svc.rqstp->resbuf = svc.rqstp->defbuf;
        svc.rqstp->sock = svc.svsk;
        svc.svsk->inuse++;
        svc.svsk->data = 1;
        int r = svc.svsk->recvfrom(svc.rqstp);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(svc.f->stream.empty(), c.read_in) << c.what;
        EXPECT_EQ(svc.svsk->close != 0, c.closing) << c.what;
        if (c.read_in) {
            // The record starts one word into the buffer, and its 508 bytes count as 127 words.
            EXPECT_EQ(svc.rqstp->argbuf.buf, svc.rqstp->defbuf.base + 1);
            EXPECT_EQ(svc.rqstp->argbuf.len, (512u - 4) / 4);
        }
        // Gives back the reference taken by hand above.
        svc.rqstp->sock = nullptr;
        svc.svsk->inuse--;
    }
}

TEST(RpcSvc, TcpRecordWaitsForAllItsBytes)
{
    reset();
    service svc(2, 4096);
    std::string call = unhex(tirpc("call 0x99 400001 1 0 null")) + word(6);
    // The first chunk holds the marker and only 10 bytes of the record, so the length is known
    // before the data is complete.
    svc.f->stream.push_back(word(0x80000000u | (u32)call.size()) + call.substr(0, 10));
    svc.rqstp->argbuf = svc.rqstp->resbuf = svc.rqstp->defbuf;
    svc.rqstp->sock = svc.svsk;
    svc.svsk->inuse++;
    EXPECT_EQ(svc.svsk->recvfrom(svc.rqstp), -EAGAIN);
    // The length has to survive the failed attempt, because the marker is already read and will
    // not come again.
    EXPECT_EQ(svc.svsk->reclen, (u32)call.size());
    svc.f->stream.push_back(call.substr(10));
    // The second attempt must return the whole record, joined from both chunks, and not just the
    // bytes that came last.
    EXPECT_EQ(svc.svsk->recvfrom(svc.rqstp), (int)call.size());
    // Moves the xid from call to reply before svc_process() runs. Each buffer's pointer and word
    // count must change together: one word fewer to decode, one more already written.
    svc.rqstp->xid = *svc.rqstp->argbuf.buf++;
    svc.rqstp->argbuf.len--;
    *svc.rqstp->resbuf.buf++ = svc.rqstp->xid;
    svc.rqstp->resbuf.len++;
    svc_process(&svc.serv, svc.rqstp);
    ASSERT_EQ(svc.f->sent.size(), 1u);
    std::string reply = svc.f->sent[0];
    // The marker's length leaves out the marker itself: 7 words are 28 bytes, and with the marker
    // 32 go out in a single send. The result is 6 + 1 = 7.
    EXPECT_EQ(hex(reply.data(), reply.size()),
              hex((word(0x80000000u | 28) + word(0x99) + word(1) + word(0) + word(0) + word(0) + word(0) + word(7))
                      .data(),
                  32));
}
