// TCP from tables of cases: received options (good, short, overlong and
// out-of-place ones), the close steps, state changes with their counters,
// and the TCP socket options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/host/seam/seam.h"
#include "host_names.h"
#include <tamro/sched.h>
#include <tamro/tcp.h>

namespace {
// Call counters raised by the stubs below. Nothing clears them between tests, so a test zeroes the
// ones it compares before it calls the TCP code.
int unhashed, timers_cleared, destroyed, sack_marks, sack_blocks_seen, woken;
// Nonzero, so the rate limiter lets messages through; ClampedShiftIsReported needs its message to
// reach the log.
int ratelimit_ok = 1;
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
// Two halves of TCP_MIB_WORDS slots each. A count may sit in either half, so a reader adds slot i
// and slot TCP_MIB_WORDS + i, as curr_estab does.
u32 tcp_statistics[2 * TCP_MIB_WORDS];
u32 net_statistics[2 * NET_MIB_WORDS];
int net_ratelimit(void)
{
    return ratelimit_ok;
}
void tcp_unhash(sock*)
{
    unhashed++;
}
void tcp_clear_xmit_timers(sock*)
{
    timers_cleared++;
}
// The count is kept from the last call only, while sack_marks adds up over calls.
void tcp_sack_mark(sock*, const u8*, int count)
{
    sack_marks++;
    sack_blocks_seen = count;
}

// What the connection calls use of the rest of the system.
volatile unsigned long jiffies;
int tcp_max_orphans = 8192, tcp_max_syn_backlog = 256;
kmem_cache* tcp_openreq_cachep;
// Kernel allocations come from the host heap. kfree and kmem_cache_free both end in std::free, so
// they may be given only malloc'ed pointers or null.
void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}
void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}
void kmem_cache_free(kmem_cache*, void* p)
{
    std::free(p);
}
void __kfree_skb(sk_buff*) {}
// Counts and releases nothing: the sock is a local of the test, which still reads its fields after
// the call.
void sk_free(sock*)
{
    destroyed++;
}
void init_waitqueue_entry(wait_queue_entry*, task_struct*) {}
void add_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void add_wait_queue_tail(wait_queue_head*, wait_queue_entry*) {}
void remove_wait_queue(wait_queue_head*, wait_queue_entry*) {}
// Returns at once with no time left, so a wait in the TCP code looks like an expired timeout and
// the test does not block.
long schedule_timeout(long)
{
    return 0;
}
unsigned tcp_current_mss(sock*)
{
    return 536;
}
void tcp_keepalive_arm(sock*, unsigned long) {}
void tcp_keepalive_stop(sock*) {}
void tcp_listen_space_callback(sock*) {}
void tcp_space_callback(sock*) {}
void tcp_push_pending(sock*, unsigned) {}
int fins_queued, rsts_sent;
void tcp_queue_fin(sock*)
{
    fins_queued++;
}
void tcp_send_rst_now(sock*, int)
{
    rsts_sent++;
}
// Goes straight to TCP_CLOSE and ignores both numbers, so no test sees a sock resting in
// TCP_TIME_WAIT through this call.
void tcp_time_wait(sock* sk, int, int)
{
    sk->state = TCP_CLOSE;
}
void tcp_v4_destroy_sock(sock*) {}
int tcp_v4_get_port(sock*, unsigned short)
{
    return 0;
}
void tcp_v4_hash(sock*) {}
}
// These two stand outside the extern "C" block, so their linkage follows whatever a header
// declared before, or is C++ if none did.
void lock_sock(sock*) {}
void release_sock(sock*) {}

namespace {

struct Segment {
    std::vector<u8> bytes;
    // Points into bytes, so it holds only while the Segment lives and the vector is not resized.
    const tcphdr* th() const { return reinterpret_cast<const tcphdr*>(bytes.data()); }
};

// A header with the given flags and options (padded to whole words with
// end-of-options), and the data offset set from them unless given.
Segment make_segment(u8 flags, std::vector<u8> opts, int doff = -1)
{
    Segment s;
    s.bytes.assign(20, 0);
    // Zero is the end-of-options kind. Nine option bytes grow to twelve, which makes a header of
    // 32 bytes.
    while (opts.size() % 4)
        opts.push_back(0);
    s.bytes.insert(s.bytes.end(), opts.begin(), opts.end());
    // The data offset counts 32-bit words in the high four bits of byte 12: 4 option bytes give 24
    // / 4 = 6, stored as 0x60. The field ends at 15 words, so opts may hold at most 40 bytes. An
    // explicit doff can state less than the buffer holds.
    s.bytes[12] = (u8)((doff < 0 ? (int)s.bytes.size() / 4 : doff) << 4);
    s.bytes[13] = flags;
    return s;
}

// One row: the segment to build, then the tcb fields expected after a single parse that began from
// a zeroed tcb with mss_limit 536.
struct OptCase {
    const char* name;
    u8 flags;
    std::vector<u8> opts;
    int doff;        // -1: from the options
    // 0 means no limit: the same option gives 1460 with 0 here and 1000 with 1000.
    u16 user_mss;    // the user's MSS limit
    // expected
    u16 mss_limit;   // 536 untouched
    // shift is the value after clamping, so a received 15 is expected as 14.
    u8 ws_on, shift, sack_on, ts_on, saw_ts;
    u32 tsval, tsecr;
    int sack_calls;
};

const u8 SYN = TCPH_SYN, ACK = TCPH_ACK;

// Options are kind, length, data, and the length counts the first two bytes. 0x05, 0xb4 is an MSS
// of 1460. SACK blocks take 8 bytes each, so length 18 is (18 - 2) / 8 = 2 blocks, while 12 leaves
// 10 bytes and is refused. A wrong but walkable length skips just that option: after the MSS of
// length 5 the window scale 7 still counts. A length below 2 or past the end stops the walk, and
// what was parsed before it stands.
const OptCase opt_cases[] = {
    {"no options", SYN, {}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"mss on syn", SYN, {2, 4, 0x05, 0xb4}, -1, 0, 1460, 0, 0, 0, 0, 0, 0, 0, 0},
    {"mss lowered to the user's", SYN, {2, 4, 0x05, 0xb4}, -1, 1000, 1000, 0, 0, 0, 0, 0, 0, 0, 0},
    {"mss above the user's limit kept low", SYN, {2, 4, 0x01, 0x00}, -1, 1000, 256, 0, 0, 0, 0, 0, 0, 0, 0},
    {"mss zero ignored", SYN, {2, 4, 0, 0}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"mss not on syn ignored", ACK, {2, 4, 0x05, 0xb4}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"mss wrong length skipped", SYN, {2, 5, 0x05, 0xb4, 0, 1, 3, 3, 7}, -1, 0, 536, 1, 7, 0, 0, 0, 0, 0, 0},
    {"window scale", SYN, {1, 3, 3, 7}, -1, 0, 536, 1, 7, 0, 0, 0, 0, 0, 0},
    {"window scale 15 clamped", SYN, {1, 3, 3, 15}, -1, 0, 536, 1, 14, 0, 0, 0, 0, 0, 0},
    {"window scale not on syn", ACK, {1, 3, 3, 7}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sack permitted", SYN, {1, 1, 4, 2}, -1, 0, 536, 0, 0, 1, 0, 0, 0, 0, 0},
    {"sack permitted wrong length", SYN, {4, 3, 0, 1}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"timestamps on a plain segment",
     ACK,
     {1, 1, 8, 10, 0, 0, 0, 5, 0xff, 0, 0, 1},
     -1, 0, 536, 0, 0, 0, 1, 1, 5, 0xff000001u, 0},
    {"timestamps short length", ACK, {8, 9, 0, 0, 0, 5, 0, 0, 0}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sack two blocks", ACK, {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 1},
    {"sack length 12 ignored", ACK, {1, 1, 5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sack on syn ignored", SYN, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"the full syn of this system",
     SYN,
     {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, 2},
     -1, 0, 1460, 1, 2, 1, 1, 1, 9, 0, 0},
    {"length past the end stops", SYN, {1, 3, 3, 7, 2, 9, 0x05, 0xb4}, -1, 0, 536, 1, 7, 0, 0, 0, 0, 0, 0},
    {"length below 2 stops", SYN, {2, 1, 2, 4, 0x05, 0xb4}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"end of options stops", SYN, {0, 2, 4, 0x05, 0xb4}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"a kind on the last byte", SYN, {1, 1, 1, 3}, -1, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    // The header says 6 words, but the options would run to the next word:
    // nothing past the stated length is read.
    {"data offset bounds the walk", SYN, {1, 1, 1, 1, 2, 4, 0x05, 0xb4}, 6, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
    {"data offset 5 has no options", SYN, {2, 4, 0x05, 0xb4}, 5, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Empty, as it only carries the row type. Rows run under Table/TcpOptions, apart from the plain
// TESTs that share the suite name.
class TcpOptions : public ::testing::TestWithParam<OptCase> {};

TEST_P(TcpOptions, Parse)
{
    const OptCase& c = GetParam();
    Segment s = make_segment(c.flags, c.opts, c.doff);
    sock sk{};
    tcb tp{};
    // A nonzero start value tells an untouched limit from one that was written.
    tp.mss_limit = 536;
    tp.user_mss_limit = c.user_mss;
    tp.saw_ts = 1; // cleared by every parse
    sack_marks = 0;
    tcp_parse_options(&sk, s.th(), &tp);
    EXPECT_EQ(tp.mss_limit, c.mss_limit);
    EXPECT_EQ(tp.ws_on, c.ws_on);
    EXPECT_EQ(tp.snd_wnd_shift, c.shift);
    EXPECT_EQ(tp.sack_on, c.sack_on);
    EXPECT_EQ(tp.ts_on, c.ts_on);
    EXPECT_EQ(tp.saw_ts, c.saw_ts);
    EXPECT_EQ(tp.rcv_tsval, c.tsval);
    EXPECT_EQ(tp.rcv_tsecr, c.tsecr);
    EXPECT_EQ(sack_marks, c.sack_calls);
}

INSTANTIATE_TEST_SUITE_P(Table, TcpOptions, ::testing::ValuesIn(opt_cases),
                         [](const ::testing::TestParamInfo<OptCase>& i) {
                             // gtest accepts only letters, digits and underscores here, and names
                             // must be unique: two rows that differ only in punctuation would
                             // clash. "mss lowered to the user's" becomes
                             // mss_lowered_to_the_user_s.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

TEST(TcpOptions, ClampedShiftIsReported)
{
    seam::reset();
    Segment s = make_segment(SYN, {1, 3, 3, 200});
    tcb tp{};
    // No sock is needed to parse a window scale. The message must carry the received 200, not the
    // 14 that is stored.
    tcp_parse_options(nullptr, s.th(), &tp);
    EXPECT_EQ(tp.snd_wnd_shift, 14);
    EXPECT_NE(seam::log.find("Illegal window scaling value 200 >14 received."), std::string::npos);
}

TEST(TcpOptions, SackWithoutASockIgnored)
{
    // Length 10 is one block. The same segment is parsed first without a sock and then with one,
    // so the sock alone makes the difference.
    Segment s = make_segment(ACK, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2});
    tcb tp{};
    sack_marks = 0;
    tcp_parse_options(nullptr, s.th(), &tp);
    EXPECT_EQ(sack_marks, 0);
    sock sk{};
    tcp_parse_options(&sk, s.th(), &tp);
    EXPECT_EQ(sack_marks, 1);
    EXPECT_EQ(sack_blocks_seen, 1);
}

// Every byte pattern of a short option area: the parser never reads past
// the header it was given (the buffer ends exactly at the header's end, and
// the address sanitizer-free check is the guard byte after it).
TEST(TcpOptions, NeverReadsPastTheHeader)
{
    for (unsigned seed = 0; seed < 20000; seed++) {
        // From 4 to 40 option bytes in whole words; 40 is the most a 15-word header can hold.
        std::vector<u8> opts(4 * (1 + seed % 10));
        // The bytes follow from the seed alone, so a failing pattern comes back on the next run.
        unsigned x = seed * 2654435761u;
        for (u8& b : opts) {
            x = x * 1103515245u + 12345u;
            b = (u8)(x >> 16);
            // Folds large bytes into 0 to 11, so that known kinds and believable lengths turn up
            // often and the walk gets further than its first option.
            if (b > 40)
                b %= 12;
        }
        std::vector<u8> bytes(20 + opts.size() + 1, 0);
        memcpy(bytes.data() + 20, opts.data(), opts.size());
        bytes[12] = (u8)(((20 + opts.size()) / 4) << 4);
        // Odd seeds take the SYN path and even ones the plain path, since some options count only
        // on a SYN.
        bytes[13] = (seed & 1) ? SYN : ACK;
        bytes.back() = 0xa5; // a guard: an MSS read here would show
        tcb tp{};
        tp.mss_limit = 536;
        sock sk{};
        tcp_parse_options(&sk, reinterpret_cast<const tcphdr*>(bytes.data()), &tp);
        // Whatever the bytes say, the stored shift stays within the clamp.
        ASSERT_LE(tp.snd_wnd_shift, 14);
    }
}

struct CloseCase {
    int state, next;
    bool fin;
};

TEST(TcpCloseSteps, Table)
{
    // Rows stand in the numeric order of the states, from 0 to 11, to match the bytes array below.
    const CloseCase cases[] = {
        {0, TCP_CLOSE, false},
        {TCP_ESTABLISHED, TCP_FIN_WAIT1, true},
        {TCP_SYN_SENT, TCP_CLOSE, false},
        {TCP_SYN_RECV, TCP_FIN_WAIT1, true},
        {TCP_FIN_WAIT1, TCP_FIN_WAIT1, false},
        {TCP_FIN_WAIT2, TCP_FIN_WAIT2, false},
        {TCP_TIME_WAIT, TCP_CLOSE, false},
        {TCP_CLOSE, TCP_CLOSE, false},
        {TCP_CLOSE_WAIT, TCP_LAST_ACK, true},
        {TCP_LAST_ACK, TCP_LAST_ACK, false},
        {TCP_LISTEN, TCP_CLOSE, false},
        {TCP_CLOSING, TCP_CLOSING, false},
    };
    // The packed table, indexed by state: the low bits are the next state and the top bit says
    // that a FIN is owed. TCP_ESTABLISHED has 0x84, the FIN bit plus TCP_FIN_WAIT1 (4).
    const u8 bytes[] = {0x07, 0x84, 0x07, 0x84, 0x04, 0x05, 0x07, 0x07, 0x89, 0x09, 0x07, 0x0b};
    for (const CloseCase& c : cases) {
        EXPECT_EQ(tcp_close_steps[c.state], bytes[c.state]) << c.state;
        EXPECT_EQ(tcp_close_steps[c.state] & TCP_CLOSE_STATE_MASK, c.next) << c.state;
        EXPECT_EQ((tcp_close_steps[c.state] & TCP_CLOSE_FIN) != 0, c.fin) << c.state;
    }
}

// The sum is unsigned and wraps, so a rise in one half and a fall in the other still cancel: 1 +
// 0xffffffff is 0.
u32 curr_estab()
{
    return tcp_statistics[TcpCurrEstab] + tcp_statistics[TCP_MIB_WORDS + TcpCurrEstab];
}

TEST(TcpState, ChangesCountEstablishedAndUnhashOnClose)
{
    memset(tcp_statistics, 0, sizeof tcp_statistics);
    unhashed = 0;
    sock sk{};
    sk.state = TCP_SYN_SENT;
    tcp_change_state(&sk, TCP_ESTABLISHED);
    // Entering the state it is already in must not count the connection twice.
    tcp_change_state(&sk, TCP_ESTABLISHED);
    EXPECT_EQ(curr_estab(), 1u);
    tcp_change_state(&sk, TCP_CLOSE_WAIT);
    EXPECT_EQ(curr_estab(), 0u);
    // Leaving TCP_ESTABLISHED lowers the count, but the sock stays hashed until TCP_CLOSE.
    EXPECT_EQ(unhashed, 0);
    tcp_change_state(&sk, TCP_CLOSE);
    EXPECT_EQ(unhashed, 1);
    EXPECT_EQ(sk.state, TCP_CLOSE);
}

void note_wake(sock*)
{
    woken++;
}

// Runs the same sock through twice, first with an owner and then marked dead, so the second half
// starts from the state the first one left.
TEST(TcpState, FinishCloseWakesTheOwnerOrDestroysAnOrphan)
{
    sock sk{};
    sk.state = TCP_LAST_ACK;
    sk.state_change = note_wake;
    woken = destroyed = timers_cleared = 0;
    tcp_finish_close(&sk);
    EXPECT_EQ(sk.state, TCP_CLOSE);
    EXPECT_EQ(sk.shutdown, SHUTDOWN_MASK);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(timers_cleared, 1);
    // An orphan is destroyed: its last reference goes.
    sk.dead = 1;
    // One reference, so that dropping it reaches zero and ends in sk_free, which raises destroyed.
    sk.refcnt = 1;
    // A zeroed queue head has null links; an empty queue must point at itself before it can be
    // walked or purged.
    skb_queue_head_init(&sk.receive_queue);
    skb_queue_head_init(&sk.error_queue);
    skb_queue_head_init(&sk.write_queue);
    // Starts at 1 so that the orphan's departure brings it to 0.
    tcp_orphans = 1;
    tcp_finish_close(&sk);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(sk.zapped, 1);
    EXPECT_EQ(tcp_orphans, 0);
}

TEST(TcpSeq, ComparisonsWrap)
{
    // The order comes from the signed difference: 0x10 - 0xfffffff0 is 0x20 modulo 2^32, which is
    // positive, so 0x10 is the later one.
    EXPECT_TRUE(before(0xfffffff0u, 0x10u));
    EXPECT_TRUE(after(0x10u, 0xfffffff0u));
    EXPECT_FALSE(before(5, 5));
    // Both offsets are taken from the lower bound: 0 lies 0x10 into a window of 0x20, while 0x11
    // lies 0x21 into it and falls outside.
    EXPECT_TRUE(between(0, 0xfffffff0u, 0x10u));
    EXPECT_FALSE(between(0x11u, 0xfffffff0u, 0x10u));
}

// Static, because seam::current_task keeps pointing at it after a test returns.
task_struct task;

// The option values are read from and written to "user" memory.
void user_task()
{
    // With the kernel's limit the user copies accept the addresses of the test's own locals.
    task.thread.addr_limit = KERNEL_ADDR_LIMIT;
    seam::current_task = &task;
}

// For a refused value, stored is what the untouched option reads back, such as 7200 for the
// keepalive idle time.
struct OptSet {
    int name, value, result, stored; // stored: what getsockopt reads back
};

// Each option set on a fresh closed sock, then read back.
TEST(TcpSockOpt, SetAndGetTable)
{
    user_task();
    // An accepted value may be changed on the way in. TCP_NODELAY 5 reads back as 1, and a window
    // limit below the minimum is raised to 2048. TCP_ACCEPT_DEFER is kept as a retry count and
    // reads back as the seconds that count covers: 7 needs count 3, which gives 12.
    const OptSet cases[] = {
        {TCP_NODELAY, 5, 0, 1},
        {TCP_MAXSEG, 7, -EINVAL, 0},
        {TCP_MAXSEG, 8, 0, 8},
        {TCP_MAXSEG, 32768, -EINVAL, 0},
        {TCP_HOLD_PARTIAL, 1, 0, 1},
        {TCP_KEEPALIVE_IDLE, 0, -EINVAL, 7200},
        {TCP_KEEPALIVE_IDLE, 30, 0, 30},
        {TCP_KEEPALIVE_INTERVAL, 32768, -EINVAL, 75},
        {TCP_KEEPALIVE_PROBES, 128, -EINVAL, 9},
        {TCP_KEEPALIVE_PROBES, 127, 0, 127},
        {TCP_SYN_RETRIES, 3, 0, 3},
        {TCP_FIN_WAIT2_TIME, 120, 0, 0},
        {TCP_FIN_WAIT2_TIME, 30, 0, 30},
        {TCP_FIN_WAIT2_TIME, -5, 0, -1},
        {TCP_ACCEPT_DEFER, 5, 0, 6},
        {TCP_ACCEPT_DEFER, 1, 0, 3},
        {TCP_ACCEPT_DEFER, 7, 0, 12},
        {TCP_ACCEPT_DEFER, 0, 0, 0},
        {TCP_WINDOW_LIMIT, 10, 0, 2048},
        {TCP_WINDOW_LIMIT, -3, 0, 2048},
        {TCP_WINDOW_LIMIT, 70000, 0, 70000},
        {11, 1, -ENOPROTOOPT, 0},
    };
    for (const OptSet& c : cases) {
        // A new sock for each row, since an earlier TCP_NODELAY would make the TCP_HOLD_PARTIAL
        // row fail.
        sock sk{};
        sk.state = TCP_CLOSE;
        int v = c.value;
        EXPECT_EQ(tcp_setsockopt(&sk, SOL_TCP, c.name, (char*)&v, 4), c.result) << c.name << " " << c.value;
        if (c.name == 11)
            continue;
        // -99 is no row's stored value, so a read that wrote nothing shows up.
        int got = -99, len = 4;
        ASSERT_EQ(tcp_getsockopt(&sk, SOL_TCP, c.name, (char*)&got, &len), 0);
        EXPECT_EQ(got, c.stored) << c.name << " " << c.value;
        EXPECT_EQ(len, 4);
    }
}

TEST(TcpSockOpt, ShortLengthsAndTheLowBytes)
{
    user_task();
    sock sk{};
    int v = 5000;
    // Three bytes cannot hold an int, so the set is refused before the value counts.
    EXPECT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_WINDOW_LIMIT, (char*)&v, 3), -EINVAL);
    ASSERT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_WINDOW_LIMIT, (char*)&v, 4), 0);
    // The 0xee fill shows whether bytes past the asked length were written.
    unsigned char got[4] = {0xee, 0xee, 0xee, 0xee};
    int len = 2;
    ASSERT_EQ(tcp_getsockopt(&sk, SOL_TCP, TCP_WINDOW_LIMIT, (char*)got, &len), 0);
    EXPECT_EQ(len, 2);
    // 5000 is 0x1388, so a two-byte read on a little-endian host gives 0x88 and 0x13.
    EXPECT_EQ(got[0] | got[1] << 8, 5000);
    EXPECT_EQ(got[2], 0xee);
    // A length of -1 is taken as a full int and comes back as 4.
    len = -1;
    ASSERT_EQ(tcp_getsockopt(&sk, SOL_TCP, TCP_WINDOW_LIMIT, (char*)got, &len), 0);
    EXPECT_EQ(len, 4);
    // A zero limit only while closed.
    sk.state = TCP_ESTABLISHED;
    v = 0;
    EXPECT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_WINDOW_LIMIT, (char*)&v, 4), -EINVAL);
}

// Nagle off and corking exclude each other.
TEST(TcpSockOpt, NodelayAndHoldExclude)
{
    user_task();
    sock sk{};
    int one = 1;
    ASSERT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_HOLD_PARTIAL, (char*)&one, 4), 0);
    EXPECT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_NODELAY, (char*)&one, 4), -EINVAL);
    int zero = 0;
    ASSERT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_HOLD_PARTIAL, (char*)&zero, 4), 0);
    // Works once the hold is cleared, so the exclusion depends on the current setting. The next
    // line tries the opposite order.
    ASSERT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_NODELAY, (char*)&one, 4), 0);
    EXPECT_EQ(tcp_setsockopt(&sk, SOL_TCP, TCP_HOLD_PARTIAL, (char*)&one, 4), -EINVAL);
}

// The deferral count search ends for every value, the largest included.
TEST(TcpSockOpt, AcceptDeferCountIsCapped)
{
    // Count n covers 3 << (n - 1) seconds, and the result is the smallest n that covers the value:
    // 4 needs 2, which covers 6. 3 << 29 still fits an int and gives 30. One second more would
    // need 3 << 30, which does not fit, so the search has to end at 31 by its cap.
    EXPECT_EQ(tcp_accept_defer_count(0), 0);
    EXPECT_EQ(tcp_accept_defer_count(-7), 0);
    EXPECT_EQ(tcp_accept_defer_count(3), 1);
    EXPECT_EQ(tcp_accept_defer_count(4), 2);
    EXPECT_EQ(tcp_accept_defer_count(6), 2);
    EXPECT_EQ(tcp_accept_defer_count(12), 3);
    EXPECT_EQ(tcp_accept_defer_count(3 << 29), 30);
    EXPECT_EQ(tcp_accept_defer_count((3 << 29) + 1), 31);
    EXPECT_EQ(tcp_accept_defer_count(0x7fffffff), 31);
}

// A callback for socks whose error_report would otherwise be a null pointer.
void fake_report(sock*) {}

TEST(TcpClose, ShutdownSendsAFinOnlyWhereOwed)
{
    const struct {
        int state, how, next, fins;
    } cases[] = {
        {TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1, 1},
        {TCP_CLOSE_WAIT, SEND_SHUTDOWN, TCP_LAST_ACK, 1},
        {TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED, 0},
        {TCP_SYN_SENT, SHUTDOWN_MASK, TCP_CLOSE, 0},
        {TCP_FIN_WAIT2, SEND_SHUTDOWN, TCP_FIN_WAIT2, 0},
    };
    for (auto& c : cases) {
        sock sk{};
        sk.state = (u8)c.state;
        fins_queued = 0;
        tcp_shutdown(&sk, c.how);
        EXPECT_EQ(sk.state, c.next) << c.state;
        EXPECT_EQ(fins_queued, c.fins) << c.state;
    }
}

TEST(TcpClose, DisconnectResetsWhereAConnectionWas)
{
    // TCP_LAST_ACK appears twice because the answer there depends on unsent data. TCP_SYN_SENT
    // reports ECONNRESET to the user but sends no reset, as no connection stood yet.
    const struct {
        int state;
        bool unsent, rst;
        int err;
    } cases[] = {
        {TCP_ESTABLISHED, false, true, ECONNRESET}, {TCP_CLOSE_WAIT, false, true, ECONNRESET},
        {TCP_LAST_ACK, false, false, 0},            {TCP_LAST_ACK, true, true, ECONNRESET},
        {TCP_SYN_SENT, false, false, ECONNRESET},   {TCP_CLOSE, false, false, 0},
    };
    for (auto& c : cases) {
        sock sk{};
        sk.state = (u8)c.state;
        sk.error_report = fake_report;
        sk.num = 0;
        // A nonzero port, so that the check for 0 after the disconnect means something.
        sk.dport = 80;
        tcb* tp = tcp_sk(&sk);
        tp->snd_nxt = 100;
        // Queued data ends at 200 while 100 is next to send, which leaves 100 sequence numbers
        // unsent; equal values mean all of it has gone out.
        tp->queue_end_seq = c.unsent ? 200 : 100;
        skb_queue_head_init(&sk.receive_queue);
        skb_queue_head_init(&sk.write_queue);
        skb_queue_head_init(&tp->ofo_queue);
        rsts_sent = 0;
        EXPECT_EQ(tcp_disconnect(&sk, 0), 0);
        EXPECT_EQ(sk.state, TCP_CLOSE);
        EXPECT_EQ(rsts_sent, c.rst ? 1 : 0) << c.state;
        EXPECT_EQ(sk.err, c.err) << c.state;
        EXPECT_EQ(sk.dport, 0);
        // The congestion window goes back to its starting value of 2, ready for a new connection
        // on the same sock.
        EXPECT_EQ(tp->snd_cwnd, 2u);
    }
}

} // namespace

