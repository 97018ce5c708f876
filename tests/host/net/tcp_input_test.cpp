// TCP input on the host: the RTT estimator and RTO against a fake clock, the
// congestion window through slow start, avoidance, fast retransmit and
// recovery, the SACK block rules, the out-of-order queue, the checks of the
// slow path, and crafted segments that try to make a loop or a read run
// past what the segment holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/net/tcp_input_fakes.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>

using tcpfake::did;

namespace {

// Each test gets a new sock after the recorded calls, clock and counters are reset, so counter
// values can be checked as absolute numbers. A test that replaces sk must leave a live one there,
// because TearDown frees it.
struct TcpInput : ::testing::Test {
    static void SetUpTestSuite() { skb_init(); }
    void SetUp() override
    {
        tcpfake::reset();
        sk = tcpfake::new_sock();
        tp = tcp_sk(sk);
    }
    void TearDown() override { tcpfake::free_sock(sk); }
    sock* sk;
    tcb* tp;
};

// ---- the estimator and the RTO ----

TEST(TcpRto, FromTheEstimatorAndBounded)
{
    // The base is srtt / 8 + rtt_var, as srtt is kept times 8. To it are added a quarter of the
    // base and the base shifted right by cwnd - 1. For srtt 80 and var 20 the base is 30, so cwnd
    // 1 gives 30 + 7 + 30 = 67 and cwnd 2 gives 30 + 7 + 15 = 52.
    struct row {
        u32 srtt, rtt_var, cwnd, rto;
    } rows[] = {
        {80, 20, 1, 67},          // base 30: 30 + 7 + 30
        {80, 20, 2, 52},          // 30 + 7 + 15
        {80, 20, 40, 37},         // the last term shifts away
        {80, 20, 0, 67},          // no window yet counts as one
        {8, 0, 1, 20},            // below the floor
        {800000, 9000, 1, 12000}, // above the ceiling
    };
    for (const row& r : rows) {
        tcb tp{};
        tp.srtt = r.srtt;
        tp.rtt_var = r.rtt_var;
        tp.snd_cwnd = r.cwnd;
        // The sum is computed without limits first; the second call holds it between 20 and 12000.
        tcp_set_rto(&tp);
        tcp_bound_rto(&tp);
        EXPECT_EQ(tp.rto, r.rto) << "srtt " << r.srtt << " var " << r.rtt_var << " cwnd " << r.cwnd;
    }
}

TEST(TcpRto, EstimatorFollowsSamples)
{
    // srtt is kept times 8 and the deviation times 4. After the first sample, err = m - srtt / 8
    // is added to srtt, and |err| - rtt_var / 4 to the deviation.
    struct step {
        u32 m, srtt, rtt_var;
    } steps[] = {
        {10, 80, 40}, // first sample: 8 m and 4 m
        {10, 80, 30}, // no error: the deviation decays by a quarter
        {20, 90, 33}, // err 10: srtt += 10, var += 10 - 7
        {2, 79, 33},  // err -9 (90/8 = 11): srtt 81 - 2? see below
    };
    // One tcb runs through the samples, since each result depends on the one before.
    tcb tp{};
    for (size_t i = 0; i < 3; i++) {
        tcp_rtt_estimator(&tp, steps[i].m);
        EXPECT_EQ(tp.srtt, steps[i].srtt) << i;
        EXPECT_EQ(tp.rtt_var, steps[i].rtt_var) << i;
    }
    // err = 2 - 90/8 = -9: srtt 81, var 33 + 9 - 8 = 34.
    tcp_rtt_estimator(&tp, 2);
    EXPECT_EQ(tp.srtt, 81u);
    EXPECT_EQ(tp.rtt_var, 34u);
}

TEST_F(TcpInput, AckOfNewDataSamplesTheClockUnlessRetransmitted)
{
    tp->snd_una = 1000;
    tcpfake::sent_segment(sk, 1000, 100, (u32)jiffies);
    // The segment was sent 25 ticks ago, so the first sample sets srtt to 25 * 8 = 200 and rtt_var
    // to 25 * 4 = 100.
    jiffies = jiffies + 25;
    sk_buff* ack = tcpfake::segment(5000, 0, TCPH_ACK, 1100);
    // The sequence and ACK numbers go in as arguments, so one header serves for the three calls. A
    // length of 20 is the bare header: no data.
    ASSERT_EQ(tcp_process_ack(sk, tcp_hdr(ack), 5000, 1100, 20), 1);
    // Slow start first (cwnd 3), then the sample: base 25 + 100 = 125,
    // rto 125 + 31 + 125 / 4.
    EXPECT_EQ(tp->snd_cwnd, 3u);
    EXPECT_EQ(tp->srtt, 200u);
    EXPECT_EQ(tp->rtt_var, 100u);
    EXPECT_EQ(tp->rto, 187u);
    EXPECT_EQ(tp->snd_una, 1100u);
    EXPECT_EQ(tp->segs_out, 0u);

    // Karn: an acknowledged retransmission gives no sample...
    sk_buff* seg = tcpfake::sent_segment(sk, 1100, 100, (u32)jiffies);
    TCP_SKB_CB(seg)->sack_state = SEG_RETRANS;
    // Kept in step with the SEG_RETRANS mark by hand; acknowledging the segment must take it back
    // to zero.
    tp->rexmit_out = 1;
    // A sample of 400 ticks would show at once in srtt, which has to stay at 200.
    jiffies = jiffies + 400;
    ASSERT_EQ(tcp_process_ack(sk, tcp_hdr(ack), 5000, 1200, 20), 1);
    EXPECT_EQ(tp->srtt, 200u);
    EXPECT_EQ(tp->rexmit_out, 0u);

    // ...but the echoed timestamp does.
    seg = tcpfake::sent_segment(sk, 1200, 100, (u32)jiffies);
    TCP_SKB_CB(seg)->sack_state = SEG_RETRANS;
    tp->saw_ts = 1;
    // The segment was sent at the current tick, so a sample of 9 can come only from the echoed
    // stamp. srtt then moves by 9 - 200 / 8 = -16, to 184.
    tp->rcv_tsecr = (u32)jiffies - 9;
    ASSERT_EQ(tcp_process_ack(sk, tcp_hdr(ack), 5000, 1300, 20), 1);
    EXPECT_EQ(tp->srtt, 200u - 25 + 9);
    kfree_skb(ack);
}

TEST_F(TcpInput, AckOutsideTheSentRangeIsRefusedAndHalfAnAckFreesNothing)
{
    tp->snd_una = 1000;
    tcpfake::sent_segment(sk, 1000, 100, (u32)jiffies);
    sk_buff* ack = tcpfake::segment(5000, 0, TCPH_ACK, 1101);
    // Sent data covers 1000 to 1100, so 1101 is past what was sent and 999 is before snd_una; both
    // return 0. 1050 is inside and moves snd_una, but the segment ends at 1100, so it stays queued
    // and gives no sample.
    EXPECT_EQ(tcp_process_ack(sk, tcp_hdr(ack), 5000, 1101, 20), 0);
    EXPECT_EQ(tcp_process_ack(sk, tcp_hdr(ack), 5000, 999, 20), 0);
    EXPECT_EQ(tcp_process_ack(sk, tcp_hdr(ack), 5000, 1050, 20), 1);
    EXPECT_EQ(skb_queue_len(&sk->write_queue), 1u);
    EXPECT_EQ(tp->srtt, 0u);
    EXPECT_EQ(tp->snd_una, 1050u);
    kfree_skb(ack);
}

// ---- the congestion window ----

TEST(TcpCwnd, SlowStartThenOneSegmentPerWindowOfAcks)
{
    tcb tp{};
    tp.snd_cwnd = 2;
    // Growth is by one per ACK while cwnd is at most 4, hence the step from 4 to 5. After that
    // five ACKs are counted at cwnd 5 and the sixth raises it to 6; at 6 it takes seven.
    tp.snd_ssthresh = 4;
    tp.cwnd_limit = 7;
    std::vector<u32> seen;
    for (int i = 0; i < 20; i++) {
        tcp_cwnd_grow(&tp);
        seen.push_back(tp.snd_cwnd);
    }
    // 3, 4, 5 in slow start (up to and at ssthresh); then 5 + 1 ACKs per
    // step, and never past the limit.
    std::vector<u32> want = {3, 4, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7};
    EXPECT_EQ(seen, want);
}

// Ten segments of 536 bytes are in flight from 1000, so snd_nxt is 6360, and cwnd matches the ten.
struct Recovery : TcpInput {
    void SetUp() override
    {
        TcpInput::SetUp();
        tp->snd_una = 1000;
        for (u32 i = 0; i < 10; i++)
            tcpfake::sent_segment(sk, 1000 + i * 536, 536, (u32)jiffies);
        tp->snd_cwnd = 10;
        // The same as the window ack() sends by default, so a repeated ACK changes nothing and
        // counts as a duplicate instead of a window update.
        tp->snd_wnd = 60000;
        tp->snd_wl1 = 5000;
        tp->snd_wl2 = 1000;
    }
    // tcp_process_ack does not take the buffer over, so it is freed here. len is the segment
    // length including the 20-byte header: 120 stands for 100 bytes of data.
    void ack(u32 a, u16 window = 60000, u32 len = 20)
    {
        sk_buff* s = tcpfake::segment(5000, 0, TCPH_ACK, a, window);
        EXPECT_EQ(tcp_process_ack(sk, tcp_hdr(s), 5000, a, len), 1);
        kfree_skb(s);
    }
};

TEST_F(Recovery, ThirdDuplicateRetransmitsOnceThenInflatesAndDeflates)
{
    ack(1000);
    ack(1000);
    EXPECT_EQ(did.retransmits, 0);
    EXPECT_EQ(tp->dupack_count, 2);
    // The third duplicate sets ssthresh to half of the ten in flight, 5, and cwnd to 5 + 3 = 8.
    // The oldest segment is sent again, and recover_seq remembers snd_nxt as the point where
    // recovery ends.
    ack(1000);
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    EXPECT_EQ(tp->snd_cwnd, 8u);
    EXPECT_EQ(did.retransmits, 1);
    EXPECT_EQ(did.last_retransmitted, skb_peek(&sk->write_queue));
    EXPECT_EQ(tp->recover_seq, tp->snd_nxt);
    // Each further duplicate adds one to cwnd, 8 to 10, without another retransmission.
    ack(1000);
    ack(1000);
    EXPECT_EQ(tp->snd_cwnd, 10u);
    EXPECT_EQ(did.retransmits, 1);
    // An ACK reaching recover_seq ends recovery: cwnd falls back to ssthresh and both recovery
    // fields are cleared.
    ack(tp->snd_nxt);
    EXPECT_EQ(tp->snd_cwnd, 5u);
    EXPECT_EQ(tp->recover_seq, 0u);
    EXPECT_EQ(tp->dupack_count, 0);
    EXPECT_EQ(tp->segs_out, 0u);
}

TEST_F(Recovery, PartialAckRetransmitsTheNextHole)
{
    for (int i = 0; i < 3; i++)
        ack(1000);
    ASSERT_EQ(did.retransmits, 1);
    // 2072 is new but short of recover_seq at 6360, so recovery goes on and the segment now at the
    // head of the queue is sent again at once, without three more duplicates.
    ack(1000 + 2 * 536);
    EXPECT_EQ(did.retransmits, 2);
    EXPECT_EQ(TCP_SKB_CB(did.last_retransmitted)->seq, 1000u + 2 * 536);
    EXPECT_NE(tp->recover_seq, 0u);
}

TEST_F(Recovery, WindowUpdatesAndDataAreNotDuplicates)
{
    ack(1000, 60001); // a larger window
    ack(1000, 60002);
    ack(1000, 60003);
    EXPECT_EQ(tp->dupack_count, 0);
    // The window is now unchanged at 60003, so the data alone must keep these from being counted.
    ack(1000, 60003, 120); // carries data
    ack(1000, 60003, 120);
    ack(1000, 60003, 120);
    EXPECT_EQ(tp->dupack_count, 0);
    EXPECT_EQ(did.retransmits, 0);
}

// ---- SACK blocks ----

struct sack_case {
    const char* name;
    bool ts_on;
    // The ranges in the order they arrive; want is the block list after the last one, front block
    // first.
    std::vector<std::pair<u32, u32>> notes;
    std::vector<std::pair<u32, u32>> want;
};

TEST(TcpSack, BlockRules)
{
    // For the older block that grows, the list before the last note is 500, 300, 100. The grown
    // block trades places with the front one, so 300 stays in the middle and 500 goes last. The
    // limit drops the oldest block: four fit, or three when timestamps take up option space. The
    // wrapping row needs comparisons modulo 2^32, as its end, 0x10, is numerically below its
    // start.
    const sack_case cases[] = {
        {"filled hole merges", false, {{100, 200}, {300, 400}, {200, 300}}, {{100, 400}}},
        {"newest first", false, {{100, 200}, {300, 400}}, {{300, 400}, {100, 200}}},
        {"grows the front", false, {{100, 200}, {200, 250}}, {{100, 250}}},
        {"grows the front leftwards", false, {{100, 200}, {50, 100}}, {{50, 200}}},
        {"an older block grows and moves to the front",
         false,
         {{100, 200}, {300, 400}, {500, 600}, {200, 250}},
         {{100, 250}, {300, 400}, {500, 600}}},
        {"four at most", false,
         {{100, 110}, {200, 210}, {300, 310}, {400, 410}, {500, 510}},
         {{500, 510}, {400, 410}, {300, 310}, {200, 210}}},
        {"three with timestamps", true,
         {{100, 110}, {200, 210}, {300, 310}, {400, 410}},
         {{400, 410}, {300, 310}, {200, 210}}},
        {"wraps", false, {{0xfffffff0, 0xffffffff}, {0xffffffff, 0x10}}, {{0xfffffff0, 0x10}}},
    };
    for (const sack_case& c : cases) {
        tcb tp{};
        tp.ts_on = c.ts_on;
        tp.sack_on = 1;
        for (auto [s, e] : c.notes)
            tcp_sack_note_range(&tp, s, e);
        std::vector<std::pair<u32, u32>> got;
        for (unsigned i = 0; i < tp.sack_count; i++)
            got.push_back({tp.sack_blocks[i].start, tp.sack_blocks[i].end});
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(TcpSack, TrimFollowsInOrderData)
{
    tcb tp{};
    tp.sack_on = 1;
    tcp_sack_note_range(&tp, 100, 200);
    tcp_sack_note_range(&tp, 300, 400);
    // The newer range 300-400 is in front, so 100-200 is block 1. In-order data up to 150 cuts its
    // start to 150; data up to 200 covers it whole and removes it.
    tcp_sack_trim_range(&tp, 100, 150);
    ASSERT_EQ(tp.sack_count, 2);
    EXPECT_EQ(tp.sack_blocks[1].start, 150u);
    tcp_sack_trim_range(&tp, 150, 200);
    ASSERT_EQ(tp.sack_count, 1);
    EXPECT_EQ(tp.sack_blocks[0].start, 300u);
}

// ---- the out-of-order queue ----

TEST_F(TcpInput, SegmentsArrivingBackwardsEndInOrder)
{
    // The three positions start equal: nothing is waiting to be read and no gap exists yet.
    tp->rcv_nxt = tp->copied_seq = tp->rcv_adv_base = 1000;
    tp->sack_on = 1;
    // 1200 and 1100 arrive ahead of 1000 and touch each other, so they form a single SACK block.
    // The segment at 1000 fills the gap, the queue drains and rcv_nxt jumps to 1300.
    for (u32 seg : {2u, 1u, 0u}) {
        sk_buff* s = tcpfake::segment(1000 + seg * 100, 100, TCPH_ACK);
        // tcp_data takes the buffer over, so the test does not free it. It is given the length
        // with the header, 20 + 100, and strips the header itself.
        tcp_data(s, sk, 120);
        if (seg)
            EXPECT_EQ(tp->sack_count, 1) << seg;
    }
    EXPECT_EQ(tp->rcv_nxt, 1300u);
    EXPECT_TRUE(skb_queue_empty(&tp->ofo_queue));
    EXPECT_EQ(tp->sack_count, 0);
    ASSERT_EQ(skb_queue_len(&sk->receive_queue), 3u);
    u32 seq = 1000;
    // The list is a ring through the queue head, so the walk ends on reaching the head's own
    // address.
    for (sk_buff* s = skb_peek(&sk->receive_queue); s != (sk_buff*)&sk->receive_queue; s = s->next) {
        EXPECT_EQ(TCP_SKB_CB(s)->seq, seq);
        seq += 100;
    }
    // With no gap left the fast path is armed again; while out-of-order data waits the word is 0,
    // as the next test checks.
    EXPECT_NE(tp->fast_path_word, 0u);
}

TEST_F(TcpInput, SameStartKeepsTheLongerOrTheNewer)
{
    tp->rcv_nxt = tp->copied_seq = tp->rcv_adv_base = 1000;
    tcp_data(tcpfake::segment(2000, 100, TCPH_ACK), sk, 120);
    tcp_data(tcpfake::segment(2000, 50, TCPH_ACK), sk, 70); // shorter: dropped
    ASSERT_EQ(skb_queue_len(&tp->ofo_queue), 1u);
    EXPECT_EQ(skb_peek(&tp->ofo_queue)->len, 100u);
    // The pointer is kept to tell the new buffer from the equal one it replaces; it stays valid
    // because the new one is queued.
    sk_buff* same = tcpfake::segment(2000, 100, TCPH_ACK);
    tcp_data(same, sk, 120); // equal: replaces
    ASSERT_EQ(skb_queue_len(&tp->ofo_queue), 1u);
    EXPECT_EQ(skb_peek(&tp->ofo_queue), same);
    // One segment before and one after the queued one check insertion at both ends, so the queue
    // is ordered by sequence number and not by arrival.
    tcp_data(tcpfake::segment(1500, 10, TCPH_ACK), sk, 30);
    tcp_data(tcpfake::segment(3000, 10, TCPH_ACK), sk, 30);
    ASSERT_EQ(skb_queue_len(&tp->ofo_queue), 3u);
    EXPECT_EQ(TCP_SKB_CB(skb_peek(&tp->ofo_queue))->seq, 1500u);
    EXPECT_EQ(tp->fast_path_word, 0u);
}

TEST_F(TcpInput, FinDiscardsWhatLiesBeyondIt)
{
    tp->rcv_nxt = tp->copied_seq = tp->rcv_adv_base = 1000;
    tcp_data(tcpfake::segment(1200, 100, TCPH_ACK), sk, 120);
    // Ten bytes and the FIN end the peer's stream at 1011, so the segment held at 1200 can never
    // become valid data and the queue is emptied.
    tcp_data(tcpfake::segment(1000, 10, TCPH_ACK | TCPH_FIN), sk, 30);
    EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
    EXPECT_TRUE(skb_queue_empty(&tp->ofo_queue));
    EXPECT_EQ(tp->peer_fin_end, 1011u);
    EXPECT_EQ(tp->rcv_nxt, 1011u);
    EXPECT_EQ(did.acks_now, 1);
}

TEST_F(TcpInput, UrgentPointerAndItsOwner)
{
    struct row {
        int points_at_byte, owner;
        u32 want;
    } rows[] = {{0, 0, 1000}, {1, 0, 1001}, {0, 42, 1000}, {0, -7, 1000}};
    // The pointer is 1 and seq is 1000. The sysctl at 1 gives 1001, and at 0 one is subtracted. A
    // positive owner is signalled as a process, a negative one as the process group of its
    // absolute value.
    for (const row& r : rows) {
        tp->urg_state = 0;
        // Behind the urgent byte, so it counts as not yet read.
        tp->copied_seq = 900;
        tcp_urg_points_at_byte = r.points_at_byte;
        sk->owner = r.owner;
        did = {};
        sk_buff* s = tcpfake::segment(1000, 10, TCPH_ACK | TCPH_URG);
        s->transport_hdr[19] = 1;
        tcp_urg_note(sk, tcp_hdr(s));
        EXPECT_EQ(tp->urg_byte_seq, r.want);
        EXPECT_EQ(tp->urg_state, (u32)URG_PENDING);
        EXPECT_EQ(did.sigurg_proc, r.owner > 0 ? r.owner : 0);
        EXPECT_EQ(did.sigurg_pg, r.owner < 0 ? -r.owner : 0);
        kfree_skb(s);
    }
    // tcpfake::reset does not touch this sysctl, so it must be put back for the tests that follow.
    tcp_urg_points_at_byte = 0;
    sk->owner = 0;
}

// ---- the slow path's checks on crafted segments ----

struct Established : TcpInput {
    void SetUp() override
    {
        TcpInput::SetUp();
        tp->rcv_nxt = tp->copied_seq = tp->rcv_adv_base = 5000;
        tp->peer_isn = 4999;
        tp->snd_una = tp->snd_nxt = tp->snd_wl2 = 1000;
        tp->snd_wl1 = 5000;
        tp->snd_wnd = 8000;
        tp->peer_mss_est = 536;
        // Called last because the fast path word depends on the send window set above: segments
        // with window 8000 match it, others take the slow path.
        tcp_fast_path_on(tp);
    }
    // Returns what the input function returned. On 0 the buffer has been taken over; on 1 it still
    // belongs to the test, which must free it.
    int rcv(sk_buff* s)
    {
        u32 len = s->len;
        return tcp_rcv_established(sk, s, tcp_hdr(s), len);
    }
};

TEST_F(Established, FastPathTakesPlainDataAndPushButNotUrgentOrFin)
{
    EXPECT_EQ(rcv(tcpfake::segment(5000, 10, TCPH_ACK, 1000, 8000)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetTCPHPHits), 1u);
    EXPECT_EQ(rcv(tcpfake::segment(5010, 10, TCPH_ACK | TCPH_PSH, 1000, 8000)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetTCPHPHits), 2u);
    // A miss is no refusal: the slow path still queues the data and only the hit counter stays at
    // 2. The same goes for the FIN, so rcv_nxt ends at 5000 + 40 + 1 = 5041.
    EXPECT_EQ(rcv(tcpfake::segment(5020, 10, TCPH_ACK, 1000, 7999)), 0); // other window
    EXPECT_EQ(tcpfake::net_counter(NetTCPHPHits), 2u);
    EXPECT_EQ(rcv(tcpfake::segment(5030, 10, TCPH_ACK | TCPH_FIN, 1000, 8000)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetTCPHPHits), 2u);
    EXPECT_EQ(tp->rcv_nxt, 5041u);
    EXPECT_EQ(skb_queue_len(&sk->receive_queue), 4u);
}

TEST_F(Established, OutOfWindowDataGetsAnAckAndIsDropped)
{
    // The right edge is 5000 + 1000 = 6000, so data at 9000 lies outside and is answered with an
    // ACK but not queued.
    tp->rcv_wnd = 1000;
    EXPECT_EQ(rcv(tcpfake::segment(9000, 10, TCPH_ACK, 1000, 8000)), 0);
    EXPECT_EQ(did.acks_now, 1);
    EXPECT_EQ(tcpfake::net_counter(NetDelayedACKLost), 1u);
    EXPECT_TRUE(skb_queue_empty(&tp->ofo_queue));
    // Zero window: an empty segment at rcv_nxt passes, data does not (the
    // fast path leaves windows to the memory check: a new window sends the
    // segment the slow way).
    tp->rcv_wnd = 0;
    EXPECT_EQ(rcv(tcpfake::segment(5000, 10, TCPH_ACK, 1000, 7999)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetDelayedACKLost), 2u);
    // The empty segment passes the window check even with no room, so its new send window, 8001,
    // is still taken. Without that a closed receive side could not learn of the peer's window.
    EXPECT_EQ(rcv(tcpfake::segment(5000, 0, TCPH_ACK, 1000, 8001)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetDelayedACKLost), 2u);
    EXPECT_EQ(tp->snd_wnd, 8001u);
}

TEST_F(Established, ResetMustHitTheWindowAndSynInsideItResets)
{
    tp->rcv_wnd = 1000;
    // 7000 is past the right edge at 6000; the reset is dropped silently, without the ACK that
    // data there would get.
    EXPECT_EQ(rcv(tcpfake::segment(7000, 0, TCPH_RST, 0, 0)), 0);
    EXPECT_EQ(sk->state, TCP_ESTABLISHED);
    EXPECT_EQ(did.acks_now, 0);
    EXPECT_EQ(rcv(tcpfake::segment(4999, 0, TCPH_SYN | TCPH_ACK, 1000, 8000)), 0); // its own SYN again
    EXPECT_EQ(sk->state, TCP_ESTABLISHED);
    // 5100 is inside the window and is not the peer's first SYN at 4999, so the connection is
    // reset. The result 1 asks the caller to send a reset and leaves the buffer with it.
    sk_buff* syn = tcpfake::segment(5100, 0, TCPH_SYN, 0, 8000);
    EXPECT_EQ(rcv(syn), 1);
    kfree_skb(syn);
    EXPECT_EQ(sk->state, TCP_CLOSE);
    EXPECT_EQ(sk->err, ECONNRESET);
}

static sk_buff* ts_segment(u32 seq, u32 len, u8 flags, u32 tsval, u32 ack = 1000, u16 window = 8000)
{
    // Eight header words make 32 bytes: the fixed 20 and 12 for the options.
    sk_buff* s = tcpfake::segment(seq, len, flags, ack, window, 8);
    u8* o = s->transport_hdr + 20;
    // Two no-ops, then the timestamp option (kind 8, length 10) with its value in network order
    // and an echo of zero. This aligned layout matters: the fake tcp_parse_options reports no
    // timestamp, so the value is seen only where the input code reads this form itself.
    const u8 opt[] = {1, 1, 8, 10, (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval,
                      0, 0, 0, 0};
    memcpy(o, opt, sizeof(opt));
    return s;
}

TEST_F(Established, OldTimestampsFailPawsButAResetStillActs)
{
    tp->ts_on = 1;
    tp->base_hdr_len = 32;
    // The header length is now 32, so the word has to be built again after the change.
    tcp_fast_path_on(tp);
    tp->ts_recent = 100000;
    tp->ts_recent_when = (int)xtime.tv_sec;
    // 99000 is older than the 100000 on record: the data is refused, rcv_nxt stays and an ACK goes
    // out. 100001 is newer, so its data is taken and ts_recent follows.
    EXPECT_EQ(rcv(ts_segment(5000, 10, TCPH_ACK, 99000)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetPAWSEstab), 1u);
    EXPECT_EQ(did.acks_now, 1);
    EXPECT_EQ(tp->rcv_nxt, 5000u);
    EXPECT_EQ(rcv(ts_segment(5000, 10, TCPH_ACK, 100001)), 0);
    EXPECT_EQ(tp->rcv_nxt, 5010u);
    EXPECT_EQ(tp->ts_recent, 100001u);
    EXPECT_EQ(rcv(ts_segment(5010, 0, TCPH_RST, 50)), 0);
    EXPECT_EQ(sk->state, TCP_CLOSE);
}

TEST_F(Established, HeaderLongerThanTheSegmentIsDroppedUnread)
{
    // The three flag sets differ in the work they would lead to, so the length check must come
    // before the options and the urgent byte are looked at.
    for (u8 flags : {(u8)TCPH_ACK, (u8)(TCPH_ACK | TCPH_URG), (u8)TCPH_SYN}) {
        sk_buff* s = tcpfake::segment(5000, 0, flags, 1000, 8000);
        s->transport_hdr[12] = 15 << 4; // claims 60 bytes, has 20
        EXPECT_EQ(rcv(s), 0);
    }
    EXPECT_EQ(tcpfake::tcp_counter(TcpInErrs), 3u);
    EXPECT_EQ(did.option_parses, 0);
    EXPECT_EQ(sk->state, TCP_ESTABLISHED);
}

TEST_F(Established, UrgentPointerPastTheSegmentReadsNothing)
{
    sk_buff* s = tcpfake::segment(5000, 4, TCPH_ACK | TCPH_URG, 1000, 8000);
    s->transport_hdr[18] = 0xff; // 65535 bytes on
    s->transport_hdr[19] = 0xff;
    // The urgent byte is at 5000 + 65535 - 1, far past the four bytes held, so it is only noted as
    // pending and no byte is read.
    EXPECT_EQ(rcv(s), 0);
    EXPECT_EQ(tp->urg_state, (u32)URG_PENDING);
    EXPECT_EQ(tp->urg_byte_seq, 5000u + 65534);
    tp->urg_state = 0;
    tp->urg_byte_seq = 0;
    // The byte one segment later: announced by the first, read from the second.
    sk_buff* a = tcpfake::segment(5004, 4, TCPH_ACK | TCPH_URG, 1000, 8000);
    // 5004 + 6 - 1 = 5009, while this segment ends with byte 5007.
    a->transport_hdr[19] = 6;
    EXPECT_EQ(rcv(a), 0);
    EXPECT_EQ(tp->urg_state, (u32)URG_PENDING);
    EXPECT_EQ(tp->urg_byte_seq, 5009u);
    sk_buff* b = tcpfake::segment(5008, 4, TCPH_ACK | TCPH_URG, 1000, 8000);
    // 5008 + 2 - 1 = 5009, the byte already announced. It is at payload offset 1, hence index 20 +
    // 1 behind the header.
    b->transport_hdr[19] = 2;
    b->transport_hdr[20 + 1] = 'U';
    EXPECT_EQ(rcv(b), 0);
    EXPECT_EQ(tp->urg_state, (u32)(URG_VALID | 'U'));
}

TEST_F(Established, DuplicateFloodIsQuietAndBounded)
{
    // The window check answers old segments before they reach the queue;
    // the queue's own answer to them is driven here directly.
    tcpfake::ratelimit_budget = 10;
    // 4000 to 4100 lies wholly before rcv_nxt at 5000, so each segment is refused and counted by
    // the window check and uses none of the message budget.
    for (int i = 0; i < 5000; i++)
        EXPECT_EQ(rcv(tcpfake::segment(4000, 100, TCPH_ACK, 1000, 8000)), 0);
    EXPECT_EQ(tcpfake::net_counter(NetDelayedACKLost), 5000u);
    for (int i = 0; i < 5000; i++)
        tcp_data(tcpfake::segment(4000, 100, TCPH_ACK, 1000, 8000), sk, 120);
    EXPECT_GE(tp->quick_acks, 1);
    EXPECT_EQ(tp->ack_pending, 1);
    size_t lines = 0, pos = 0;
    // Moving pos one past each match keeps find from returning the same line again. The three
    // characters before the text are the message's priority.
    while ((pos = seam::log.find("retransmit in tcp_data_queue", pos)) != std::string::npos) {
        EXPECT_EQ(seam::log.compare(pos - 3, 3, "<7>"), 0);
        lines++;
        pos++;
    }
    // One line for each yes of net_ratelimit, however many duplicates arrive.
    EXPECT_EQ(lines, 10u);
    EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
    // Dropped segments leave no charge on the sock.
    EXPECT_EQ(sk->rmem_alloc, 0);
}

TEST_F(Established, OutOfOrderFloodStaysWithinTwiceTheBuffer)
{
    sk->rcvbuf = 8192;
    // The window is wide enough for the whole flood, so the buffer limit and not the window check
    // is what must hold it back.
    tp->rcv_wnd = 1 << 20;
    int most = 0;
    for (u32 i = 0; i < 4000; i++) {
        // One byte at every second sequence number, with 5000 itself missing: no two segments join
        // and none can be delivered, so each stays a separate buffer with its own overhead.
        EXPECT_EQ(rcv(tcpfake::segment(5001 + 2 * i, 1, TCPH_ACK, 1000, 8000)), 0);
        if (sk->rmem_alloc > most)
            most = sk->rmem_alloc;
    }
    EXPECT_LE(most, 2 * sk->rcvbuf);
    EXPECT_GT(tcpfake::net_counter(NetPruneCalled), 0u);
    // Counting 64 bytes for a buffer, 2 * 8192 allows at most 256 segments in the queue.
    EXPECT_LE(skb_queue_len(&tp->ofo_queue) * 64, (u32)(2 * sk->rcvbuf));
}

TEST_F(TcpInput, SackMarkReadsNoMoreThanFourBlocks)
{
    tp->snd_una = 1000;
    for (u32 i = 0; i < 6; i++)
        tcpfake::sent_segment(sk, 1000 + 100 * i, 100, (u32)jiffies);
    u8 blocks[5 * 8];
    auto put = [&](int i, u32 s, u32 e) {
        u8* b = blocks + 8 * i;
        b[0] = (u8)(s >> 24), b[1] = (u8)(s >> 16), b[2] = (u8)(s >> 8), b[3] = (u8)s;
        b[4] = (u8)(e >> 24), b[5] = (u8)(e >> 16), b[6] = (u8)(e >> 8), b[7] = (u8)e;
    };
    for (int i = 0; i < 5; i++)
        put(i, 1100 + 100 * i, 1200 + 100 * i);
    // The length given, 200, stands for 25 blocks, but the array holds five. The fifth block
    // covers the last segment, so its mark would show that a fifth had been read.
    tcp_sack_mark(sk, blocks, 200);
    int marked = 0;
    for (sk_buff* s = skb_peek(&sk->write_queue); s != (sk_buff*)&sk->write_queue; s = s->next)
        marked += TCP_SKB_CB(s)->sack_state & SEG_SACKED ? 1 : 0;
    EXPECT_EQ(marked, 4);
    // Counts up to the highest marked segment, 1400 to 1500, so the unmarked first one is
    // included: 5, against 4 marked.
    EXPECT_EQ(tp->fack_out, 5u);
    EXPECT_FALSE(TCP_SKB_CB(skb_peek(&sk->write_queue))->sack_state & SEG_SACKED);
}

// ---- the state machine: (state, segment) -> (state, answer) ----

enum answer { NONE, ACK_SENT, RESET_ASKED, SYNACK_SENT, TIME_WAIT_REC };

struct state_row {
    const char* name;
    int state;
    bool fin_sent; // our FIN is in flight (queue_end_seq one past it)
    u8 flags;
    // Signed, because a SYN sits one before rcv_nxt; the cast to u32 where they are added makes -1
    // wrap correctly.
    s32 seq_off, ack_off; // from rcv_nxt and snd_una
    u32 len;
    int next;
    answer said;
    int err;
};

TEST_F(TcpInput, StateMachineFromATable)
{
    // In the first row the SYN-ACK has sequence 6999 and acknowledges 1001, just past our SYN; in
    // the second it acknowledges 1005, which was not sent, so a reset is asked for. Rows with
    // TIME_WAIT_REC expect TCP_CLOSE because the fake tcp_time_wait leaves the sock in that state.
    const state_row rows[] = {
        {"SYN-SENT, SYN-ACK of our SYN", TCP_SYN_SENT, false, TCPH_SYN | TCPH_ACK, -1, 1, 0, TCP_ESTABLISHED, ACK_SENT, 0},
        {"SYN-SENT, SYN-ACK of something else", TCP_SYN_SENT, false, TCPH_SYN | TCPH_ACK, -1, 5, 0, TCP_SYN_SENT,
         RESET_ASKED, 0},
        {"SYN-SENT, RST with our ACK", TCP_SYN_SENT, false, TCPH_RST | TCPH_ACK, 0, 1, 0, TCP_CLOSE, NONE, ECONNREFUSED},
        {"SYN-SENT, a bare SYN: simultaneous open", TCP_SYN_SENT, false, TCPH_SYN, -1, 0, 0, TCP_SYN_RECV, SYNACK_SENT, 0},
        {"SYN-SENT, an ACK without SYN", TCP_SYN_SENT, false, TCPH_ACK, 0, 1, 0, TCP_SYN_SENT, NONE, 0},
        {"SYN-RECV, the ACK", TCP_SYN_RECV, false, TCPH_ACK, 0, 0, 0, TCP_ESTABLISHED, NONE, 0},
        {"SYN-RECV, an ACK past what we sent", TCP_SYN_RECV, false, TCPH_ACK, 0, 7, 0, TCP_SYN_RECV, RESET_ASKED, 0},
        {"SYN-RECV, a FIN", TCP_SYN_RECV, false, TCPH_ACK | TCPH_FIN, 0, 0, 0, TCP_CLOSE_WAIT, ACK_SENT, 0},
        {"ESTABLISHED, a FIN", TCP_ESTABLISHED, false, TCPH_ACK | TCPH_FIN, 0, 0, 0, TCP_CLOSE_WAIT, ACK_SENT, 0},
        {"ESTABLISHED, a RST in the window", TCP_ESTABLISHED, false, TCPH_RST, 10, 0, 0, TCP_CLOSE, NONE, ECONNRESET},
        {"ESTABLISHED, a RST outside it", TCP_ESTABLISHED, false, TCPH_RST, 900000, 0, 0, TCP_ESTABLISHED, NONE, 0},
        {"ESTABLISHED, a SYN in the window", TCP_ESTABLISHED, false, TCPH_SYN, 10, 0, 0, TCP_CLOSE, RESET_ASKED,
         ECONNRESET},
        {"ESTABLISHED, no ACK", TCP_ESTABLISHED, false, TCPH_PSH, 0, 0, 10, TCP_ESTABLISHED, NONE, 0},
        {"FIN-WAIT-1, the ACK of our FIN", TCP_FIN_WAIT1, true, TCPH_ACK, 0, 1, 0, TCP_FIN_WAIT2, NONE, 0},
        {"FIN-WAIT-1, their FIN first", TCP_FIN_WAIT1, true, TCPH_ACK | TCPH_FIN, 0, 0, 0, TCP_CLOSING, ACK_SENT, 0},
        {"FIN-WAIT-1, FIN and the ACK of ours", TCP_FIN_WAIT1, true, TCPH_ACK | TCPH_FIN, 0, 1, 0, TCP_CLOSE,
         TIME_WAIT_REC, 0},
        {"FIN-WAIT-2, their FIN", TCP_FIN_WAIT2, false, TCPH_ACK | TCPH_FIN, 0, 0, 0, TCP_CLOSE, TIME_WAIT_REC, 0},
        {"CLOSING, the ACK of our FIN", TCP_CLOSING, true, TCPH_ACK, 0, 1, 0, TCP_CLOSE, TIME_WAIT_REC, 0},
        {"LAST-ACK, the ACK of our FIN", TCP_LAST_ACK, true, TCPH_ACK, 0, 1, 0, TCP_CLOSE, NONE, 0},
        {"LAST-ACK, an ACK of less", TCP_LAST_ACK, true, TCPH_ACK, 0, 0, 0, TCP_LAST_ACK, NONE, 0},
        {"CLOSE-WAIT, a RST in the window", TCP_CLOSE_WAIT, false, TCPH_RST, 0, 0, 0, TCP_CLOSE, NONE, EPIPE},
        {"LISTEN, an ACK", TCP_LISTEN, false, TCPH_ACK, 0, 0, 0, TCP_LISTEN, RESET_ASKED, 0},
        {"LISTEN, a RST", TCP_LISTEN, false, TCPH_RST, 0, 0, 0, TCP_LISTEN, NONE, 0},
        {"CLOSE, anything", TCP_CLOSE, false, TCPH_ACK, 0, 0, 10, TCP_CLOSE, NONE, 0},
    };
    for (const state_row& r : rows) {
        // A new sock for each row, so that queues, errors and timers of one case cannot affect the
        // next.
        tcpfake::free_sock(sk);
        sk = tcpfake::new_sock();
        tp = tcp_sk(sk);
        did = {};
        sk->state = (u8)r.state;
        tp->rcv_nxt = tp->copied_seq = tp->rcv_adv_base = tp->snd_wl1 = 5000;
        tp->peer_isn = tp->peer_fin_end = 4999;
        tp->snd_una = tp->snd_nxt = tp->queue_end_seq = tp->snd_wl2 = 1000;
        tp->snd_wnd = 8000;
        tp->connect_waiters = 0;
        if (r.state == TCP_SYN_SENT) {
            // Before the peer's SYN there is no receive position, so the segment's sequence is
            // taken from 7000 below.
            tp->rcv_nxt = tp->rcv_adv_base = 0;
            sk_buff* syn = tcpfake::sent_segment(sk, 1000, 0, (u32)jiffies);
            TCP_SKB_CB(syn)->flags = TCPH_SYN;
            // sent_segment counts only data, so the number taken by the SYN is added by hand: it
            // covers 1000 to 1001. The FIN below is treated the same way.
            TCP_SKB_CB(syn)->end_seq = 1001;
            tp->snd_nxt = tp->queue_end_seq = 1001;
        }
        if (r.fin_sent) {
            sk_buff* fin = tcpfake::sent_segment(sk, 1000, 0, (u32)jiffies);
            TCP_SKB_CB(fin)->flags = TCPH_FIN | TCPH_ACK;
            TCP_SKB_CB(fin)->end_seq = 1001;
            tp->snd_nxt = tp->queue_end_seq = 1001;
        }
        u32 seq = (r.state == TCP_SYN_SENT ? 7000 : tp->rcv_nxt) + (u32)r.seq_off;
        sk_buff* s = tcpfake::segment(seq, r.len, r.flags, tp->snd_una + (u32)r.ack_off, 8000);
        int ret = tcp_rcv_state_process(sk, s, tcp_hdr(s), s->len);
        // A result other than zero leaves the buffer with the caller.
        if (ret)
            kfree_skb(s);
        // The order decides when more than one thing was recorded: a reset comes first, then
        // time-wait, so an ACK sent on the way does not hide them.
        answer said = ret == 1              ? RESET_ASKED
                      : did.time_wait_state ? TIME_WAIT_REC
                      : did.synacks         ? SYNACK_SENT
                      : did.acks_now        ? ACK_SENT
                                            : NONE;
        EXPECT_EQ(sk->state, r.next) << r.name;
        EXPECT_EQ(said, r.said) << r.name;
        EXPECT_EQ(sk->err, r.err) << r.name;
    }
}

TEST_F(TcpInput, OrphanWhoseFinIsAcknowledgedGoesToTimeWaitOrCloses)
{
    // A negative time closes the sock at once; zero means the default of 6000 ticks, spent in the
    // time-wait record as TCP_FIN_WAIT2 instead of in a full sock.
    struct row {
        int fin_wait2_time;
        int want_state, want_tw;
    } rows[] = {{-1, TCP_CLOSE, 0}, {0, TCP_CLOSE, TCP_FIN_WAIT2}};
    for (const row& r : rows) {
        tcpfake::free_sock(sk);
        sk = tcpfake::new_sock();
        tp = tcp_sk(sk);
        did = {};
        sk->state = TCP_FIN_WAIT1;
        // No process holds the sock any more, which is what makes the acknowledged FIN lead here
        // instead of to a plain TCP_FIN_WAIT2.
        sk->dead = 1;
        tp->fin_wait2_time = r.fin_wait2_time;
        tp->rcv_nxt = tp->copied_seq = tp->rcv_adv_base = tp->snd_wl1 = 5000;
        tp->snd_una = tp->snd_wl2 = 1000;
        sk_buff* fin = tcpfake::sent_segment(sk, 1000, 0, (u32)jiffies);
        TCP_SKB_CB(fin)->flags = TCPH_FIN | TCPH_ACK;
        TCP_SKB_CB(fin)->end_seq = tp->snd_nxt = tp->queue_end_seq = 1001;
        sk_buff* s = tcpfake::segment(5000, 0, TCPH_ACK, 1001, 8000);
        if (tcp_rcv_state_process(sk, s, tcp_hdr(s), s->len))
            kfree_skb(s);
        EXPECT_EQ(sk->state, r.want_state);
        EXPECT_EQ(did.time_wait_state, r.want_tw);
        if (r.want_tw)
            EXPECT_EQ(did.time_wait_timeo, 6000); // rto 300: 3.5 rto is below the default 6000
        else
            EXPECT_EQ(did.closed, 1);
    }
}

TEST(TcpWindow, AcceptabilityAndPaws)
{
    tcb tp{};
    tp.rcv_nxt = 1000;
    tp.rcv_adv_base = 900;
    tp.rcv_wnd = 200; // right edge 1100
    // One new byte, 1000, is enough; ending at 1000 brings nothing new. At the other side 1099 is
    // the last number that may start data, while an empty segment may sit on the edge itself.
    EXPECT_TRUE(tcp_in_window(&tp, 990, 1001));
    EXPECT_FALSE(tcp_in_window(&tp, 990, 1000));
    EXPECT_TRUE(tcp_in_window(&tp, 1099, 1200));
    EXPECT_FALSE(tcp_in_window(&tp, 1100, 1200));
    EXPECT_TRUE(tcp_in_window(&tp, 1100, 1100));
    tp.rcv_wnd = 0;
    tp.rcv_adv_base = 1000;
    // With no room, data at rcv_nxt is refused and only an empty segment passes.
    EXPECT_FALSE(tcp_in_window(&tp, 1000, 1010));
    EXPECT_TRUE(tcp_in_window(&tp, 1000, 1000));

    xtime.tv_sec = 5000000;
    tp.ts_recent = 500;
    // 400 is before the 500 on record; how long ago that record was made decides the cases below.
    tp.rcv_tsval = 400;
    tp.ts_recent_when = 5000000 - 10;
    EXPECT_TRUE(tcp_paws_reject(&tp, 0));
    EXPECT_TRUE(tcp_paws_reject(&tp, 1));
    tp.ts_recent_when = 5000000 - 100; // a RST passes after 60 s
    EXPECT_TRUE(tcp_paws_reject(&tp, 0));
    EXPECT_FALSE(tcp_paws_reject(&tp, 1));
    // 24 * 86400 seconds: a record this old is no longer used to judge a stamp, as the peer's
    // clock may have gone halfway round since.
    tp.ts_recent_when = 5000000 - 2073600; // 24 days old
    EXPECT_FALSE(tcp_paws_reject(&tp, 0));
    // The difference to 500 is exactly 2^31, which is negative as a signed number, so the stamp
    // counts as older although it is numerically larger.
    tp.rcv_tsval = 0x80000000u + 500; // wraps: before
    tp.ts_recent_when = 5000000 - 10;
    EXPECT_TRUE(tcp_paws_reject(&tp, 0));
}

} // namespace
