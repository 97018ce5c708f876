// The lock-manager messages against rpcgen's routines of the same protocol
// files: what the client encodes equals, byte for byte, what nlm_xdr_ref
// encodes from the same values; what nlm_xdr_ref encodes decodes on both
// sides into those values (and a decoded call encodes back to the same
// bytes); the server's replies equal the reference's; the refusals (long
// cookie, wrong handle size, cut messages); and which procedure each
// version reaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/lockmgr/nlm_xdr_cases.h"
#include "tests/host/lockmgr/xdr_fakes.h"
#include "tests/host/seam/seam.h"
#include "tests/host/xdr_reference.h"
#include "tests/host/host_names.h"
#include <abi/errno.h>
#include <tamro/lockd.h>
#include <tamro/sched.h>

namespace {

using bytes = xdr_reference::bytes;

const bytes& ref(const std::string& name)
{
    return xdr_reference::of(NLM_XDR_REF, name);
}

// Comparing hex strings instead of vectors makes a failed EXPECT_EQ print both messages in a form
// that can be read word by word. The buffer holds two digits and the terminator, so the bytes 0a
// ff give "0aff".
std::string hex(const bytes& b)
{
    std::string s;
    char t[3];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// Has to be the first local of a test and stay in scope: seam::current_task points into it, and
// the server's decoders are expected to take the lock owner from that task's files. The
// constructor also runs xdr_init before any message is encoded or decoded.
struct world {
    files_struct files{};
    task_struct task{};
    world()
    {
        seam::reset();
        xdr_init();
        task.files = &files;
        seam::current_task = &task;
    }
};

// ---- the client's side of a call ----

struct client_request {
    // One buffer serves both directions, so a request and a reply cannot be kept in the same
    // object. The tests take a new one for each message, which also guarantees zeros behind
    // whatever is written.
    alignas(8) u32 buffer[1024] = {};
    rpc_rqst req{};
    explicit client_request(unsigned size = sizeof(u32) * 1024)
    {
        // The size is the room the encoder is told it has; a value below 4096 leaves the real
        // buffer as large as ever, so an encoder that ignored the limit would still write within
        // the array. The receive side is given the whole buffer.
        req.send_vec[0] = {buffer, size};
        req.send_count = 1;
        req.recv_vec[0] = {buffer, sizeof buffer};
        req.recv_count = 1;
    }
    bytes sent() const
    {
        const unsigned char* b = (const unsigned char*)buffer;
        // The encoder has to leave the total length and the length of the only segment in
        // agreement, since the bytes are taken by the first and a transport would send by the
        // second.
        EXPECT_EQ(req.send_len, req.send_vec[0].iov_len);
        return bytes(b, b + req.send_len);
    }
    // A reply whose results are these bytes.
    u32* reply(const bytes& b)
    {
        // Overwrites what the buffer held; b must not exceed its 4096 bytes. The receive vector
        // still spans the whole buffer, so reply_len, counted in bytes, is the one place that says
        // where the reply ends.
        memcpy(buffer, b.data(), b.size());
        req.reply_len = (u32)b.size();
        return buffer;
    }
};

// Built from the same macro on both sides: it goes into the client's arguments and is what the
// server's decoder must give back.
nfs_fh case_fh()
{
    nfs_fh fh;
    for (int i = 0; i < NFS_FHSIZE; i++)
        fh.data[i] = (u8)CASE_FH(i);
    return fh;
}

// These are writable arrays with static storage because the lock structures hold plain pointers to
// them: an nlm_call_args returned or copied by value still points at valid text.
char caller[] = CASE_CALLER;
char owner[] = CASE_OWNER;
char holder_owner[] = CASE_HOLDER_OWNER;

// Whatever is not set here stays zero, block, reclaim and state among them; a test that needs them
// sets them afterwards.
nlm_call_args args_of(int type, u32 offset, u32 length)
{
    nlm_call_args a{};
    memcpy(a.cookie.data, case_cookie4, 4);
    a.cookie.len = 4;
    a.lock.caller = caller;
    a.lock.fh = case_fh();
    a.lock.oh = {(u32)strlen(owner), (u8*)owner};
    a.lock.fl.fl_type = (unsigned char)type;
    a.lock.fl.fl_pid = CASE_SVID;
    a.lock.fl.fl_start = offset;
    // fl_end is the last byte covered, not the one after it: offset 100 with length 10 gives 109.
    // Length 0 stands for "to the end of the file" and must be told apart first, or the
    // subtraction would give the byte before the offset. The sum is made in 32 bits before it is
    // widened, so offset plus length has to stay below 2^32.
    a.lock.fl.fl_end = length ? long(offset + length - 1) : OFFSET_MAX;
    return a;
}

// Names the reference message, the encoder that must reproduce it and the values to feed it. The
// last three are kept apart from args because args_of does not take them.
struct encode_case {
    const char* ref;
    kxdrproc_t encode;
    nlm_call_args args;
    s32 block, reclaim, state;
};

TEST(NlmXdr, ClientArgumentsEqualTheReference)
{
    world w;
    const encode_case cases[] = {
        {"testargs", nlm_clnt_enc_testargs, args_of(F_WRLCK, CASE_OFFSET, CASE_LENGTH), 0, 0, 0},
        {"testargs_read", nlm_clnt_enc_testargs, args_of(F_RDLCK, CASE_OFFSET, CASE_LENGTH), 0, 0, 0},
        {"lockargs", nlm_clnt_enc_lockargs, args_of(F_WRLCK, CASE_OFFSET, CASE_LENGTH), 1, 0, CASE_STATE},
        // A lock to the end of the file goes out with length 0.
        {"lockargs_len0", nlm_clnt_enc_lockargs, args_of(F_RDLCK, 0, 0), 0, 1, CASE_STATE},
        {"cancargs", nlm_clnt_enc_cancargs, args_of(F_WRLCK, CASE_OFFSET, CASE_LENGTH), 1, 0, 0},
        {"unlockargs", nlm_clnt_enc_unlockargs, args_of(F_UNLCK, CASE_OFFSET, CASE_LENGTH), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        client_request r;
        // The table is const while the encoder takes a plain pointer, so each case works on its
        // own copy, completed with the three fields args_of left at zero.
        nlm_call_args a = c.args;
        a.block = c.block, a.reclaim = c.reclaim, a.state = c.state;
        ASSERT_EQ(c.encode(&r.req, r.buffer, &a), 0);
        EXPECT_EQ(hex(r.sent()), hex(ref(c.ref)));
    }
}

TEST(NlmXdr, ClientRefusesWhatDoesNotFitItsBuffer)
{
    world w;
    nlm_call_args a = args_of(F_WRLCK, CASE_OFFSET, CASE_LENGTH);
    // Forty bytes cannot hold even the start of the message: the cookie with its length word takes
    // 8 and the file handle with its length word 36, which is 44 before the caller, owner and
    // range.
    client_request small(40);
    EXPECT_EQ(nlm_clnt_enc_lockargs(&small.req, small.buffer, &a), -EIO);
    a.cookie.len = 9;
    // A buffer of full size, so that the cookie length, one more than the 8 bytes allowed, is the
    // only reason left for the refusal.
    client_request r;
    EXPECT_EQ(nlm_clnt_enc_testargs(&r.req, r.buffer, &a), -EIO);
}

// The server's results sent as _RES messages keep their network-order
// status.
TEST(NlmXdr, ClientResultMessagesEqualTheReference)
{
    world w;
    nlm_call_res res{};
    memcpy(res.cookie.data, case_cookie4, 4);
    res.cookie.len = 4;
    res.status = nlm_denied;
    res.lock.oh = {(u32)strlen(holder_owner), (u8*)holder_owner};
    res.lock.fl.fl_type = F_WRLCK;
    res.lock.fl.fl_pid = CASE_HOLDER_SVID;
    res.lock.fl.fl_start = CASE_OFFSET;
    res.lock.fl.fl_end = OFFSET_MAX;
    client_request r;
    ASSERT_EQ(nlm_clnt_enc_testres(&r.req, r.buffer, &res), 0);
    EXPECT_EQ(hex(r.sent()), hex(ref("testres_denied")));

    // The holder set for the denied case is left in place on purpose: the granted message must
    // come out as cookie and status alone, whatever the lock fields contain.
    res.status = nlm_granted;
    client_request g;
    ASSERT_EQ(nlm_clnt_enc_testres(&g.req, g.buffer, &res), 0);
    EXPECT_EQ(hex(g.sent()), hex(ref("testres_granted")));

    res.status = nlm_blocked;
    client_request b;
    ASSERT_EQ(nlm_clnt_enc_res(&b.req, b.buffer, &res), 0);
    EXPECT_EQ(hex(b.sent()), hex(ref("res_blocked")));
}

TEST(NlmXdr, ClientDecodesReplies)
{
    world w;
    {
        client_request r;
        nlm_call_res res{};
        ASSERT_EQ(nlm_clnt_dec_testres(&r.req, r.reply(ref("testres_denied")), &res), 0);
        // Decoding turns the status into host order, hence the NLM_LCK_ constants here. The
        // encoders take nlm_denied and its like, which are already in network order; mixing the
        // two sets fails on a little-endian host.
        EXPECT_EQ(res.status, (u32)NLM_LCK_DENIED);
        EXPECT_EQ(res.cookie.len, 4u);
        EXPECT_EQ(memcmp(res.cookie.data, case_cookie4, 4), 0);
        EXPECT_EQ(res.lock.fl.fl_type, F_WRLCK);
        EXPECT_EQ(res.lock.fl.fl_flags, FL_POSIX);
        EXPECT_EQ(res.lock.fl.fl_pid, CASE_HOLDER_SVID);
        EXPECT_EQ(res.lock.fl.fl_start, (long)CASE_OFFSET);
        EXPECT_EQ(res.lock.fl.fl_end, OFFSET_MAX);
        // The owner is counted bytes and not a C string, so the comparison goes by its length.
        EXPECT_EQ(std::string((char*)res.lock.oh.data, res.lock.oh.len), CASE_HOLDER_OWNER);
    }
    {
        client_request r;
        nlm_call_res res{};
        ASSERT_EQ(nlm_clnt_dec_testres(&r.req, r.reply(ref("testres_denied_read")), &res), 0);
        EXPECT_EQ(res.lock.fl.fl_type, F_RDLCK);
        EXPECT_EQ(res.lock.fl.fl_end, long(CASE_OFFSET + CASE_LENGTH - 1));
    }
    {
        // Granted: cookie and status only; the lock is left alone.
        client_request r;
        nlm_call_res res{};
        // A marker put in beforehand: if the decoder touched the holder on a granted reply, this
        // value would be lost.
        res.lock.fl.fl_pid = 4242;
        ASSERT_EQ(nlm_clnt_dec_testres(&r.req, r.reply(ref("testres_granted")), &res), 0);
        EXPECT_EQ(res.status, (u32)NLM_LCK_GRANTED);
        EXPECT_EQ(res.lock.fl.fl_pid, 4242);
    }
    {
        client_request r;
        nlm_call_res res{};
        ASSERT_EQ(nlm_clnt_dec_res(&r.req, r.reply(ref("res_grace")), &res), 0);
        EXPECT_EQ(res.status, (u32)NLM_LCK_DENIED_GRACE_PERIOD);
    }
    // Every reply cut short of a word is refused.
    for (const char* name : {"testres_denied", "res_grace"}) {
        bytes full = ref(name);
        // Stops one word before the full length, so the whole message is not among the cuts.
        // res_grace is 12 bytes (cookie length, cookie, status) and is tried with 0, 4 and 8.
        for (size_t n = 0; n + 4 <= full.size(); n += 4) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(n));
            client_request r;
            nlm_call_res res{};
            // The rest of the fresh buffer is zero, and zeros can pass for valid words. Only a
            // check against reply_len can refuse such a reply.
            bytes cut(full.begin(), full.begin() + n);
            kxdrproc_t dec = std::string(name) == "res_grace" ? nlm_clnt_dec_res : nlm_clnt_dec_testres;
            EXPECT_EQ(dec(&r.req, r.reply(cut), &res), -EIO);
        }
    }
}

// ---- the server's side ----

struct server_request {
    // Holds both buffers and the request that points into them. A copy would still point at the
    // arrays of the original, so use the object where it was built.
    alignas(8) u32 args[2048] = {};
    alignas(8) u32 reply[1024] = {};
    svc_rqst rq{};
    server_request(const bytes& b, unsigned reply_words = 1024)
    {
        memcpy(args, b.data(), b.size());
        rq.argbuf.base = rq.argbuf.buf = args;
        // The server's buffers count 32-bit words where the client's lengths count bytes: a
        // 12-byte message has len 3. Reference messages are whole words, as XDR requires, so the
        // division loses nothing.
        rq.argbuf.len = (u32)(b.size() / 4);
        rq.resbuf.base = rq.resbuf.buf = reply;
        // Limits the reply as the encoder sees it; the array behind it keeps its 1024 words.
        rq.resbuf.buf_len = reply_words;
    }
    bytes replied() const
    {
        const unsigned char* b = (const unsigned char*)reply;
        // Valid after a successful encode, which leaves the number of words written in resbuf.len.
        return bytes(b, b + rq.resbuf.len * 4);
    }
};

// The columns from cookie_len on are what the decoder must produce, not what goes in; the input is
// the reference message alone.
struct decode_case {
    const char* ref;
    kxdrsvcproc_t decode;
    u32 cookie_len;
    const unsigned char* cookie;
    int type;
    long start, end;
    s32 block, reclaim, state, monitor;
};

const unsigned char zero4[4] = {};

TEST(NlmXdr, ServerDecodesTheReferenceCalls)
{
    world w;
    // Inclusive, as in args_of.
    const long end = CASE_OFFSET + CASE_LENGTH - 1;
    const decode_case cases[] = {
        {"testargs", nlm_svc_dec_testargs, 4, case_cookie4, F_WRLCK, CASE_OFFSET, end, 0, 0, 0, 0},
        {"testargs_read", nlm_svc_dec_testargs, 4, case_cookie4, F_RDLCK, CASE_OFFSET, end, 0, 0, 0, 0},
        // An empty cookie is answered with four zero bytes.
        {"testargs_nocookie", nlm_svc_dec_testargs, 4, zero4, F_RDLCK, CASE_OFFSET, end, 0, 0, 0, 0},
        {"lockargs", nlm_svc_dec_lockargs, 4, case_cookie4, F_WRLCK, CASE_OFFSET, end, 1, 0, CASE_STATE, 1},
        // Length 0 reaches to the end of the file.
        {"lockargs_len0", nlm_svc_dec_lockargs, 4, case_cookie4, F_RDLCK, 0, OFFSET_MAX, 0, 1, CASE_STATE, 1},
        // So does a lock whose end would pass 2^31.
        {"lockargs_big", nlm_svc_dec_lockargs, 4, case_cookie4, F_RDLCK, (long)CASE_BIG_OFFSET, OFFSET_MAX, 0, 1,
         CASE_STATE, 1},
        {"cancargs", nlm_svc_dec_cancargs, 4, case_cookie4, F_WRLCK, CASE_OFFSET, end, 1, 0, 0, 0},
        {"unlockargs", nlm_svc_dec_unlockargs, 4, case_cookie4, F_UNLCK, CASE_OFFSET, end, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        server_request r(ref(c.ref));
        nlm_call_args a{};
        // The server's routines answer the other way round from the client's: nonzero is success
        // and 0 a refusal, while the client's give 0 for success and -EIO for a refusal.
        ASSERT_NE(c.decode(&r.rq, r.args, &a), 0);
        EXPECT_EQ(a.cookie.len, c.cookie_len);
        EXPECT_EQ(memcmp(a.cookie.data, c.cookie, c.cookie_len), 0);
        EXPECT_STREQ(a.lock.caller, CASE_CALLER);
        nfs_fh fh = case_fh();
        EXPECT_EQ(memcmp(&a.lock.fh, &fh, NFS_FHSIZE), 0);
        EXPECT_EQ(std::string((char*)a.lock.oh.data, a.lock.oh.len), CASE_OWNER);
        const file_lock& fl = a.lock.fl;
        EXPECT_EQ(fl.fl_type, c.type);
        EXPECT_EQ(fl.fl_flags, FL_POSIX);
        EXPECT_EQ(fl.fl_pid, CASE_SVID);
        // The message carries no such pointer: the decoder takes it from the current task, which
        // world set up.
        EXPECT_EQ(fl.fl_owner, &w.files);
        EXPECT_EQ(fl.fl_start, c.start);
        EXPECT_EQ(fl.fl_end, c.end);
        EXPECT_EQ(a.block, c.block);
        EXPECT_EQ(a.reclaim, c.reclaim);
        EXPECT_EQ(a.state, c.state);
        EXPECT_EQ(a.monitor, c.monitor);
    }
}

// A call decoded by the server and sent again by the client is the same
// message.
TEST(NlmXdr, DecodedCallsEncodeBackToTheSameBytes)
{
    world w;
    // The messages with an empty cookie and with the big offset are left out because they do not
    // survive the trip: the first comes back with a cookie of four zero bytes, the second with its
    // end moved to OFFSET_MAX, which the client sends as length 0.
    const struct {
        const char* ref;
        kxdrsvcproc_t decode;
        kxdrproc_t encode;
    } cases[] = {
        {"testargs", nlm_svc_dec_testargs, nlm_clnt_enc_testargs},
        {"lockargs", nlm_svc_dec_lockargs, nlm_clnt_enc_lockargs},
        {"lockargs_len0", nlm_svc_dec_lockargs, nlm_clnt_enc_lockargs},
        {"cancargs", nlm_svc_dec_cancargs, nlm_clnt_enc_cancargs},
        {"unlockargs", nlm_svc_dec_unlockargs, nlm_clnt_enc_unlockargs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        server_request r(ref(c.ref));
        nlm_call_args a{};
        ASSERT_NE(c.decode(&r.rq, r.args, &a), 0);
        client_request out;
        ASSERT_EQ(c.encode(&out.req, out.buffer, &a), 0);
        EXPECT_EQ(hex(out.sent()), hex(ref(c.ref)));
    }
}

TEST(NlmXdr, ServerRefusesBadCalls)
{
    world w;
    const struct {
        const char* ref;
        const char* message;
    } cases[] = {
        {"testargs_cookie9", "<5>lockd: bad cookie size 9 (only cookies under 8 bytes are supported.)\n"},
        {"testargs_fh64", "<5>lockd: bad fhandle size 40 (should be 32)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        // The log is compared as a whole, so a line left from the case before would fail this one.
        seam::log.clear();
        server_request r(ref(c.ref));
        nlm_call_args a{};
        EXPECT_EQ(nlm_svc_dec_testargs(&r.rq, r.args, &a), 0);
        EXPECT_EQ(seam::log, c.message);
    }
    // Every call cut short of a word it reads is refused, never read past
    // (SHARE's last word, reclaim, is never read).
    const struct {
        const char* ref;
        kxdrsvcproc_t decode;
        // Bytes at the end that the decoder leaves alone. Cutting only those must not count as a
        // refusal, so the loop below stops that much earlier: for shareargs the last cut is 8
        // bytes short of the full length, for the others 4.
        size_t unread;
    } whole[] = {
        {"testargs", nlm_svc_dec_testargs, 0},   {"lockargs", nlm_svc_dec_lockargs, 0},
        {"cancargs", nlm_svc_dec_cancargs, 0},   {"unlockargs", nlm_svc_dec_unlockargs, 0},
        {"shareargs", nlm_svc_dec_shareargs, 4}, {"notify", nlm_svc_dec_notify, 0},
        {"sm_status", nlm_svc_dec_reboot, 0},
    };
    for (const auto& c : whole) {
        const bytes& full = ref(c.ref);
        for (size_t n = 0; n + 4 + c.unread <= full.size(); n += 4) {
            SCOPED_TRACE(std::string(c.ref) + " cut at " + std::to_string(n));
            server_request r(full);
            // Only the declared length shrinks; the true bytes still follow in the buffer. A
            // decoder that read past the length would find good data and succeed, and the expected
            // 0 would show it.
            r.rq.argbuf.len = (u32)(n / 4);
            nlm_call_args a{};
            nlm_reboot rb{};
            // The reboot decoder fills a different structure from the rest, and through a void
            // pointer nothing else would catch the mix-up.
            void* obj = c.decode == nlm_svc_dec_reboot ? (void*)&rb : (void*)&a;
            EXPECT_EQ(c.decode(&r.rq, r.args, obj), 0);
        }
    }
}

TEST(NlmXdr, ServerDecodesShareNotifyAndReboot)
{
    world w;
    {
        server_request r(ref("shareargs"));
        nlm_call_args a{};
        a.reclaim = 5; // cleared with the rest from the lock on
        ASSERT_NE(nlm_svc_dec_shareargs(&r.rq, r.args, &a), 0);
        EXPECT_EQ(a.cookie.len, 4u);
        EXPECT_STREQ(a.lock.caller, CASE_CALLER);
        EXPECT_EQ(std::string((char*)a.lock.oh.data, a.lock.oh.len), CASE_OWNER);
        // The structure started as zeros, so -1 has to come from the decoder.
        EXPECT_EQ(a.lock.fl.fl_pid, -1);
        EXPECT_EQ(a.share_mode, CASE_SHARE_MODE);
        EXPECT_EQ(a.share_access, CASE_SHARE_ACCESS);
        EXPECT_EQ(a.reclaim, 0);
    }
    {
        server_request r(ref("notify"));
        nlm_call_args a{};
        ASSERT_NE(nlm_svc_dec_notify(&r.rq, r.args, &a), 0);
        EXPECT_STREQ(a.lock.caller, CASE_CALLER);
        EXPECT_EQ(a.state, CASE_STATE);
    }
    {
        server_request r(ref("sm_status"));
        nlm_reboot rb{};
        ASSERT_NE(nlm_svc_dec_reboot(&r.rq, r.args, &rb), 0);
        EXPECT_EQ(std::string(rb.mon, rb.len), CASE_PEER);
        EXPECT_EQ(rb.state, (u32)CASE_PEER_STATE);
        const unsigned char peer[4] = CASE_PEER_ADDR_BYTES;
        u32 stored;
        // The address is to stay in the byte order of the message. Copying the four bytes into a
        // word gives the matching value on a host of either endianness.
        memcpy(&stored, peer, 4);
        EXPECT_EQ(rb.addr, stored);
    }
}

TEST(NlmXdr, ServerRepliesEqualTheReference)
{
    world w;
    // One result serves all the cases: the loop changes only status, type and end, so the holder's
    // owner, pid and start stay filled even where the reply must not contain them.
    nlm_call_res res{};
    memcpy(res.cookie.data, case_cookie4, 4);
    res.cookie.len = 4;
    res.lock.oh = {(u32)strlen(holder_owner), (u8*)holder_owner};
    res.lock.fl.fl_pid = CASE_HOLDER_SVID;
    res.lock.fl.fl_start = CASE_OFFSET;
    const struct {
        const char* ref;
        kxdrsvcproc_t encode;
        u32 status;
        int type;
        long end;
    } cases[] = {
        // A denied TEST carries the holder, a granted one cookie and status.
        {"testres_denied", nlm_svc_enc_testres, nlm_denied, F_WRLCK, OFFSET_MAX},
        {"testres_denied_read", nlm_svc_enc_testres, nlm_denied, F_RDLCK, CASE_OFFSET + CASE_LENGTH - 1},
        {"testres_granted", nlm_svc_enc_testres, nlm_granted, F_WRLCK, OFFSET_MAX},
        {"res_blocked", nlm_svc_enc_res, nlm_blocked, F_WRLCK, OFFSET_MAX},
        {"shareres", nlm_svc_enc_shareres, nlm_denied_nolocks, F_WRLCK, OFFSET_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        // No arguments are needed, since encoding uses only the reply side.
        server_request r(bytes{});
        res.status = c.status;
        res.lock.fl.fl_type = (unsigned char)c.type;
        res.lock.fl.fl_end = c.end;
        ASSERT_NE(c.encode(&r.rq, r.reply, &res), 0);
        EXPECT_EQ(hex(r.replied()), hex(ref(c.ref)));
    }
    // A reply that does not fit its buffer is refused.
    server_request tiny(bytes{}, 4);
    // The status decides whether four words are too few: cookie length, cookie and status take
    // three, so a granted reply would fit, while a denied one goes on with the holder and runs
    // out.
    res.status = nlm_denied;
    EXPECT_EQ(nlm_svc_enc_testres(&tiny.rq, tiny.reply, &res), 0);
}

// ---- programs ----

TEST(NlmXdr, ProgramsDeclareTheirVersions)
{
    EXPECT_STREQ(nlm_program.name, "lockd");
    EXPECT_EQ(nlm_program.number, 100021u);
    // The table is indexed by version number, so four entries cover 0 to 3, with null at 0 and 2
    // where no version exists.
    ASSERT_EQ(nlm_program.version_count, 4u);
    EXPECT_EQ(nlm_program.versions[0], nullptr);
    EXPECT_EQ(nlm_program.versions[2], nullptr);
    EXPECT_EQ(nlm_program.versions[1]->proc_count, 16u);
    EXPECT_EQ(nlm_program.versions[3]->proc_count, 24u);
    // Both versions use one table and differ in how much of it they declare: 16 reaches procedures
    // 0 to 15, 24 reaches 0 to 23.
    EXPECT_EQ(nlm_program.versions[1]->procs, nlm_program.versions[3]->procs);
    // The one-way messages await no reply.
    for (u32 p = NLMPROC_TEST_MSG; p <= NLMPROC_GRANTED_RES; p++)
        EXPECT_EQ(nlm_clnt_procedures[p].decode, nullptr) << p;
    EXPECT_STREQ(nlm_procname(NLMPROC_LOCK), "nlm_lock");
    // Two different answers: 23 is a known slot without a name of its own, 24 lies past the names.
    EXPECT_STREQ(nlm_procname(23), "nlm_undef");
    EXPECT_STREQ(nlm_procname(24), "unknown");
    EXPECT_EQ(nlmsvc_program.low_vers, 1u);
    EXPECT_EQ(nlmsvc_program.high_vers, 3u);
    EXPECT_STREQ(nlmsvc_program.name, "lockd");
}

// Whether a call reaches its handler: the RPC server's own check of the
// declared count, then the version's dispatcher if it has one.
u32 reach(u32 vers, u32 proc, const bytes& argbytes)
{
    // The index is not checked, so pass only a version the program has.
    svc_version* v = nlmsvc_program.versions[vers];
    // The count comes first so that procs is never indexed past what the version declares.
    if (proc >= v->proc_count || !v->procs[proc].handler)
        return rpc_proc_unavail;
    server_request r(argbytes);
    alignas(8) static u8 argp[NLMSVC_XDRSIZE], resp[NLMSVC_XDRSIZE];
    // The buffers are static and keep the previous call's contents; clearing them gives every call
    // the same start.
    memset(argp, 0, sizeof argp);
    memset(resp, 0, sizeof resp);
    r.rq.vers = vers, r.rq.proc = proc;
    // The dispatcher receives nothing but the request and the status, so the procedure entry and
    // both buffers must be in place before it runs.
    r.rq.procinfo = &v->procs[proc];
    r.rq.argp = argp, r.rq.resp = resp;
    u32 stat = rpc_success;
    if (v->dispatch) {
        // Its return value and the status are separate: even a refused call returns nonzero, and
        // the refusal is read from stat.
        EXPECT_NE(v->dispatch(&r.rq, &stat), 0);
        return stat;
    }
    // Without a dispatcher the same steps are done here: decode if there is a decoder, give up
    // with garbage arguments on 0, otherwise call the handler.
    svc_procedure* p = r.rq.procinfo;
    if (p->decode && !p->decode(&r.rq, r.args, argp))
        return rpc_garbage_args;
    return p->handler(&r.rq, argp, resp);
}

TEST(NlmXdr, EachVersionReachesItsProcedures)
{
    world w;
    // In a row that is not reached the argument message does not matter, because the refusal is
    // expected before the handler. Procedure 25 lies past the last slot of the server table, 24.
    const struct {
        u32 vers, proc;
        const char* args;
        bool reached;
    } cases[] = {
        {1, NLMPROC_TEST, "testargs", true},
        {1, NLMPROC_GRANTED_RES, "res_blocked", true},
        {1, NLMPROC_SHARE, "shareargs", false}, // version 1 has no shares
        {1, NLMPROC_FREE_ALL, "notify", false},
        {3, NLMPROC_SHARE, "shareargs", true},
        {3, NLMPROC_FREE_ALL, "notify", true},
        // The status monitor's notice reaches both versions.
        {1, NLMPROC_NSM_NOTIFY, "sm_status", true},
        {3, NLMPROC_NSM_NOTIFY, "sm_status", true},
        {3, 25, "notify", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vers) + "/" + std::to_string(c.proc));
        fake_svc.handled.clear();
        u32 stat = reach(c.vers, c.proc, ref(c.args));
        if (c.reached) {
            EXPECT_EQ(stat, rpc_success);
            // Exactly one entry with the right number shows that the handler ran once and for this
            // procedure, which a success status alone would not.
            ASSERT_EQ(fake_svc.handled.size(), 1u);
            EXPECT_EQ(fake_svc.handled[0], c.proc);
        } else {
            EXPECT_EQ(stat, rpc_proc_unavail);
            EXPECT_TRUE(fake_svc.handled.empty());
        }
    }
    // Arguments a dispatched call cannot decode are garbage.
    fake_svc.handled.clear();
    // The procedure exists, so this must not be reported as unavailable: the decoder refuses the
    // 9-byte cookie, and the empty list shows that the handler was not entered with half-filled
    // arguments.
    EXPECT_EQ(reach(1, NLMPROC_TEST, ref("testargs_cookie9")), rpc_garbage_args);
    EXPECT_TRUE(fake_svc.handled.empty());
}

} // namespace
