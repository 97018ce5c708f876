// TCP timers on the host, on a fake timer wheel and clock: the SYN retry
// schedule, the retransmission back-off and give-up, the zero-window probe
// back-off, keepalive, the delayed ACK of an owned sock, the references the
// timers hold, and what a retransmission resends (merged neighbours, a bare
// FIN, the probe below the window).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/host/net/tcp_input_fakes.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>

using tcpfake::did;

namespace {

// Armed timers in no particular order; run_until finds the earliest by scanning. A timer's
// slot_link is non-null while it is in here, and mod_timer, del_timer and run_until change the two
// together.
std::vector<kernel_timer*> wheel;
// Just its address is used: a slot_link pointing here marks a timer as pending, and nothing here
// reads the mark itself.
kernel_timer* pending_mark;

// What is kept of a segment given to tcp_transmit_skb. The values are copied out because the
// buffer is freed straight afterwards.
struct sent_rec {
    unsigned long when;
    u32 seq, end_seq, len;
    u8 flags;
};
std::vector<sent_rec> sent;
int transmit_result;
int resets_sent;

int rebuild_ok(sock*)
{
    return 0;
}
tcp_af_ops test_af_ops = {};

// Runs every timer that expires up to `until`, in time order.
void run_until(unsigned long until)
{
    // The bound ends the loop when a handler keeps re-arming its timer without time moving on; the
    // test then fails on its counts instead of hanging.
    for (int guard = 0; guard < 100000; guard++) {
        auto it = std::min_element(wheel.begin(), wheel.end(), [](kernel_timer* a, kernel_timer* b) {
            // Comparing by signed difference keeps the order right when jiffies wraps: an expiry
            // shortly before the wrap minus one shortly after it is negative, so it still counts
            // as earlier.
            return (long)(a->expires - b->expires) < 0;
        });
        if (it == wheel.end() || (long)((*it)->expires - until) > 0)
            break;
        kernel_timer* t = *it;
        // The timer leaves the wheel and loses its mark before its handler runs. A handler that
        // re-arms it would otherwise find slot_link set, and mod_timer would change the expiry
        // without putting the timer back.
        wheel.erase(it);
        t->slot_link = nullptr;
        // The clock moves forward only: a timer whose expiry has already passed runs at the
        // present time.
        if ((long)(t->expires - jiffies) > 0)
            jiffies = t->expires;
        t->function(t->data);
    }
    // The clock ends at `until` even if the last timer ran earlier, so tests can work out the next
    // expiry from a known time.
    jiffies = until;
}

} // namespace

extern "C" {
// Returns 1 if the timer was already armed and 0 if it was not. Either way the expiry is the new
// one, but an armed timer is not pushed again, or it would stand in the wheel twice and fire
// twice.
int mod_timer(kernel_timer* t, unsigned long expires)
{
    t->expires = expires;
    if (t->slot_link)
        return 1;
    t->slot_link = &pending_mark;
    wheel.push_back(t);
    return 0;
}
// Returns 1 if the timer was in the wheel, else 0. Deleting a timer that was never armed or has
// already fired just clears its mark.
int del_timer(kernel_timer* t)
{
    auto it = std::find(wheel.begin(), wheel.end(), t);
    t->slot_link = nullptr;
    if (it == wheel.end())
        return 0;
    wheel.erase(it);
    return 1;
}
int tcp_use_sack = 1, tcp_merge_on_rexmit = 1, tcp_syn_retry_limit = 5, tcp_synack_retry_limit = 5,
    tcp_ka_probes = 9, tcp_ka_interval = 7500, tcp_advice_retries = 3, tcp_abort_retries = 15,
    tcp_orphan_abort_retries = 7;
unsigned tcp_current_mss(sock* sk)
{
    return tcp_sk(sk)->snd_mss;
}
// Splitting fails every time, so a test here cannot depend on a segment being cut in two.
int tcp_split_segment(sock*, sk_buff*, u32)
{
    return -ENOMEM;
}
int tcp_transmit_skb(sock*, sk_buff* skb)
{
    if (!skb)
        return -ENOBUFS;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    // Recorded whatever transmit_result says, so attempts refused by local congestion are counted
    // too.
    sent.push_back({jiffies, cb->seq, cb->end_seq, skb->len, cb->flags});
    // The buffer is consumed on success and on failure alike, so a caller has to pass a copy of a
    // segment it wants to keep on the write queue.
    kfree_skb(skb);
    return transmit_result;
}
void tcp_send_rst_now(sock*, int)
{
    resets_sent++;
}
}

namespace {

struct TcpTimer : ::testing::Test {
    static void SetUpTestSuite() { skb_init(); }
    void SetUp() override
    {
        tcpfake::reset();
        wheel.clear();
        sent.clear();
        transmit_result = 0;
        resets_sent = 0;
        sk = tcpfake::new_sock();
        tp = tcp_sk(sk);
        // One reference belongs to the fixture. TearDown expects exactly this one back after the
        // timers are cleared.
        sk->refcnt = 1;
        test_af_ops.rebuild_header = rebuild_ok;
        tp->af_ops = &test_af_ops;
        tcp_init_xmit_timers(sk);
        start = jiffies;
    }
    void TearDown() override
    {
        // Clearing comes first: timers still armed at the end of a test give back their
        // references, and none is left pointing at the freed sock.
        tcp_clear_xmit_timers(sk);
        EXPECT_EQ(sk->refcnt, 1) << "a timer kept or lost a reference";
        tcpfake::free_sock(sk);
    }
    std::vector<unsigned long> sent_times()
    {
        std::vector<unsigned long> v;
        for (const sent_rec& r : sent)
            v.push_back(r.when - start);
        return v;
    }
    // Puts a segment on the write queue as if it had been sent already: it counts in segs_out, and
    // snd_nxt moves to its end. The payload bytes are left as they are, since the tests look at
    // lengths and sequence numbers.
    sk_buff* queued(u32 seq, u32 len, u8 flags = TCPH_ACK, int tailroom = 0)
    {
        // With the default tailroom there are 16 spare bytes, too few to take in a 100-byte
        // neighbour.
        sk_buff* skb = alloc_skb(len + (unsigned)tailroom + 16, 0);
        skb_put(skb, len);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        cb->seq = seq;
        // A SYN or a FIN takes up one sequence number beyond the data: sequence 1000 with 100
        // bytes and a FIN ends at 1101.
        cb->end_seq = seq + len + (flags & (TCPH_SYN | TCPH_FIN) ? 1 : 0);
        cb->flags = flags;
        cb->sack_state = 0;
        cb->urg_ptr = 0;
        skb_queue_tail(&sk->write_queue, skb);
        tp->segs_out++;
        tp->snd_nxt = tp->queue_end_seq = cb->end_seq;
        return skb;
    }
    sock* sk;
    tcb* tp;
    unsigned long start;
};

// The first wait is 300 ticks and each later one doubles: 300, then 600 more is 900, then 2100,
// 4500 and 9300. After another 9600, at 18900, the five retries are used up and the sock is closed
// with ETIMEDOUT, inside the 20000 ticks that are run.
TEST_F(TcpTimer, SynIsRepeatedAt3_9_21_45_93sAndGivenUpAt189s)
{
    sk->state = TCP_SYN_SENT;
    tp->snd_una = 1000;
    queued(1000, 0, TCPH_SYN);
    reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
    run_until(start + 200 * HZ);
    std::vector<unsigned long> want = {300, 900, 2100, 4500, 9300};
    EXPECT_EQ(sent_times(), want);
    EXPECT_EQ(did.closed, 1);
    EXPECT_EQ(sk->err, ETIMEDOUT);
    EXPECT_TRUE(wheel.empty());
    skb_queue_purge(&sk->write_queue);
}

// The waits double from 300 to 9600 and are then held at 12000, so the sixth resend comes at 18900
// and the fifteenth at 126900. The sixteenth expiry, at 138900, aborts. The congestion window
// starts at 10 so that its fall to 1 can be seen.
TEST_F(TcpTimer, DataTimeoutsDoubleTheRtoUpToItsBoundThenAbortAfterFifteen)
{
    tp->snd_una = 1000;
    queued(1000, 100);
    tp->snd_cwnd = 10;
    reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
    run_until(start + 3000 * HZ);
    ASSERT_EQ(sent.size(), 15u);
    unsigned long gap = 300, at = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        at += gap;
        EXPECT_EQ(sent[i].when - start, at) << "retransmission " << i + 1;
        gap = std::min(gap * 2, 12000ul);
    }
    EXPECT_EQ(tp->rto, 12000u);
    EXPECT_EQ(tp->snd_cwnd, 1u);
    EXPECT_EQ(tp->snd_ssthresh, 2u);
    EXPECT_EQ(did.closed, 1);
    EXPECT_EQ(sk->err, ETIMEDOUT);
    skb_queue_purge(&sk->write_queue);
}

// A positive transmit result stands for congestion on this host. The first try at 300 is repeated
// at 350, 400 and 450 with the timeout left at 300, and the four attempts count as one
// retransmission.
TEST_F(TcpTimer, LocalCongestionRetriesSoonWithoutBackoff)
{
    tp->snd_una = 1000;
    queued(1000, 100);
    transmit_result = 1;
    reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
    run_until(start + 300 + 50 * 3);
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(tp->backoff, 0);
    EXPECT_EQ(tp->retransmits, 1);
    EXPECT_EQ(tp->rto, 300u);
    skb_queue_purge(&sk->write_queue);
}

// Probes leave at 300, 900 and 2100, and the wait grows until it is held at 12000. The segment is
// built by hand and not with queued(), because it is still unsent and must not count in segs_out
// or snd_nxt.
TEST_F(TcpTimer, ZeroWindowProbesBackOffToTheBoundAndGiveUp)
{
    tp->snd_una = tp->snd_nxt = 5000;
    tp->snd_wnd = 0;
    sk_buff* waiting = alloc_skb(64, 0);
    TCP_SKB_CB(waiting)->seq = 5000;
    TCP_SKB_CB(waiting)->end_seq = 5010;
    skb_queue_tail(&sk->write_queue, waiting);
    tp->first_unsent = waiting;
    reset_xmit_timer(sk, TCP_TIMER_PROBE, tp->rto);
    // The run stops one tick after the third probe, which is why the check of the next expiry
    // below adds 1.
    run_until(start + 300 + 600 + 1200 + 1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(tp->probes_unanswered, 3);
    EXPECT_EQ(tp->zwp_timer.expires - jiffies + 1, 2400u); // armed at the third probe
    for (const sent_rec& r : sent) {
        // A probe is empty and sits one below the window, at snd_una - 1: the peer has already
        // seen that number and answers with an acknowledgement.
        EXPECT_EQ(r.seq, 4999u);
        EXPECT_EQ(r.end_seq, 4999u);
        EXPECT_EQ(r.len, 0u);
    }
    run_until(start + 400000);
    // 16 probes go unanswered; the next expiry gives up.
    EXPECT_EQ(sent.size(), 16u);
    for (size_t i = 1; i < sent.size(); i++)
        EXPECT_LE(sent[i].when - sent[i - 1].when, 12000u);
    EXPECT_EQ(sent.back().when - sent[sent.size() - 2].when, 12000u);
    EXPECT_EQ(did.closed, 1);
    // Cleared before the purge frees the buffer it points to.
    tp->first_unsent = nullptr;
    skb_queue_purge(&sk->write_queue);
}

// The first probe goes out after 720000 idle ticks and the ninth 60000 later. One more interval
// without an answer, at 787500, brings the reset and the close.
TEST_F(TcpTimer, KeepaliveProbesAfterTheIdleTimeThenEveryIntervalThenResets)
{
    sk->keepopen = 1;
    tp->snd_una = tp->snd_nxt = 5000;
    tp->last_ack_time = (u32)jiffies;
    tcp_keepalive_arm(sk, (unsigned long)tcp_ka_idle);
    run_until(start + 720000 + 9 * 7500 + 1);
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0].when - start, 720000u);
    for (size_t i = 1; i < sent.size(); i++)
        EXPECT_EQ(sent[i].when - sent[i - 1].when, 7500u);
    EXPECT_EQ(resets_sent, 1);
    EXPECT_EQ(did.closed, 1);
    EXPECT_EQ(sk->err, ETIMEDOUT);
}

// The timer is armed far too early on purpose. Its expiry at 1000 must send nothing and re-arm for
// the remaining 719000 ticks.
TEST_F(TcpTimer, KeepaliveWaitsOutTheRestOfTheIdleTime)
{
    sk->keepopen = 1;
    tp->snd_una = tp->snd_nxt = 5000;
    tp->last_ack_time = (u32)jiffies;
    tcp_keepalive_arm(sk, 1000);
    run_until(start + 1000);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(sk->timer.expires - start, 720000u);
}

// A non-zero users count means that a process owns the sock, so the handler at tick 10 may not
// send. It marks the ACK as blocked and tries again shortly, and the ACK goes out by tick 12 once
// the owner is gone.
TEST_F(TcpTimer, DelayedAckOfAnOwnedSockWaitsAndMarksItBlocked)
{
    tp->ack_pending = 1;
    tp->ack_timeout = 10;
    sk->lock.users = 1;
    reset_xmit_timer(sk, TCP_TIMER_DELACK, 10);
    run_until(start + 10);
    EXPECT_EQ(tp->ack_blocked, 1);
    EXPECT_EQ(tcpfake::net_counter(NetDelayedACKLocked), 1u);
    EXPECT_EQ(did.acks_now, 0);
    sk->lock.users = 0;
    run_until(start + 12);
    EXPECT_EQ(did.acks_now, 1);
    EXPECT_EQ(tp->ack_timeout, 20u); // not interactive: doubled
    EXPECT_EQ(tcpfake::net_counter(NetDelayedACKs), 1u);
}

// The first segment has room for its 100-byte neighbour and goes out as 1000 to 1200. The merge
// takes one neighbour per call, so the queue shrinks from four segments to three and segs_out goes
// down with it.
TEST_F(TcpTimer, RetransmissionMergesSmallNeighboursButNotSackedOnes)
{
    tp->snd_una = 1000;
    tp->snd_mss = 536;
    sk_buff* a = queued(1000, 100, TCPH_ACK, 400);
    queued(1100, 100);
    sk_buff* c = queued(1200, 100);
    sk_buff* d = queued(1300, 100);
    TCP_SKB_CB(d)->sack_state = SEG_SACKED;
    ASSERT_EQ(tcp_retransmit_skb(sk, a), 0);
    EXPECT_EQ(skb_queue_len(&sk->write_queue), 3u);
    EXPECT_EQ(sent.back().len, 200u);
    EXPECT_EQ(sent.back().end_seq, 1200u);
    EXPECT_EQ(tp->segs_out, 3u);
    // c cannot take d: d is SACKed (and c has no room anyway).
    ASSERT_EQ(tcp_retransmit_skb(sk, c), 0);
    EXPECT_EQ(sent.back().len, 100u);
    EXPECT_EQ(skb_queue_len(&sk->write_queue), 3u);
    EXPECT_TRUE(TCP_SKB_CB(c)->sack_state & SEG_RETRANS);
    EXPECT_EQ(tp->rexmit_out, 2u);
    skb_queue_purge(&sk->write_queue);
}

// The data, 1000 to 1099, is acknowledged and the FIN holds number 1100. The resend is trimmed to
// start at snd_una, which leaves no bytes and just the FIN.
TEST_F(TcpTimer, OnlyTheFinIsResentOnceItsDataIsAcknowledged)
{
    tp->snd_una = 1100;
    sk_buff* s = queued(1000, 100, TCPH_ACK | TCPH_FIN);
    ASSERT_EQ(TCP_SKB_CB(s)->end_seq, 1101u);
    ASSERT_EQ(tcp_retransmit_skb(sk, s), 0);
    EXPECT_EQ(sent.back().seq, 1100u);
    EXPECT_EQ(sent.back().len, 0u);
    EXPECT_EQ(tcp_retransmit_skb(sk, nullptr), -EFAULT);
    skb_queue_purge(&sk->write_queue);
}

// Six segments are queued, the second SACKed, and the window lets two out at a time. The walks
// send segments 1 and 3, then 4 and 5, then 6; the last one finds the end of the queue, so a
// further walk sends nothing.
TEST_F(TcpTimer, WalkStopsWhenTheWindowIsFullAndResumes)
{
    tp->snd_una = 1000;
    for (u32 i = 0; i < 6; i++)
        queued(1000 + 536 * i, 536);
    TCP_SKB_CB(skb_peek(&sk->write_queue)->next)->sack_state = SEG_SACKED;
    tp->snd_cwnd = 2;
    tcp_rexmit_walk(sk);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].seq, 1000u);
    EXPECT_EQ(sent[1].seq, 1000u + 2 * 536); // the SACKed one is skipped
    // Setting the count to zero plays the part of acknowledgements that make room in the window
    // again.
    tp->rexmit_out = 0;
    tcp_rexmit_walk(sk);
    EXPECT_EQ(sent.size(), 4u);
    tp->rexmit_out = 0;
    tcp_rexmit_walk(sk);
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_EQ(tp->rexmit_done, 1);
    EXPECT_EQ(tp->rexmit_head, nullptr);
    tcp_rexmit_walk(sk);
    EXPECT_EQ(sent.size(), 5u);
    skb_queue_purge(&sk->write_queue);
}

} // namespace
