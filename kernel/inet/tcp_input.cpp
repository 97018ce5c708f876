// TCP input: the established fast path, the data queue with out-of-order
// segments and SACK blocks, urgent data, the connection state machine with
// the listener's side of the handshake, and acknowledgement processing with
// the RTT estimator and the congestion window.
//
// Every walk here is bounded by something this host owns: a queue it built
// (whose memory the receive buffer limits), or the fixed number of SACK
// blocks; bytes taken from a header are read only within the segment.
#include <abi/errno.h>
#include <abi/signal.h>
#include <asm/checksum.h>
#include <asm/current.h>
#include <tamro/bug.h>
#include <tamro/dst.h>
#include <tamro/inetdevice.h>
#include <tamro/kernel.h>
#include <tamro/netdevice.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/snmp.h>
#include <tamro/softirq.h>
#include <tamro/tcp.h>


// ---- the received header, read as bytes (network order) ----

static inline u32 th_be32(const tcphdr* th, int off)
{
    // The value is built byte by byte, so the offset needs no particular alignment and the result
    // is in host order. Neither this nor th_be16 checks bounds: the caller must know that the
    // header reaches past the offset.
    const u8* p = (const u8*)th + off;
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
static inline u16 th_be16(const tcphdr* th, int off)
{
    const u8* p = (const u8*)th + off;
    return (u16)(p[0] << 8 | p[1]);
}
static inline u32 th_seq(const tcphdr* th)
{
    return th_be32(th, 4);
}
// The upper nibble of byte 12 counts 32-bit words, so callers multiply by 4: a value of 8 means a
// 32-byte header. The sender controls it, which is why header_fits compares it with the segment
// before options are read.
static inline int th_doff(const tcphdr* th)
{
    return ((const u8*)th)[12] >> 4;
}
static inline u8 th_flags(const tcphdr* th)
{
    return ((const u8*)th)[13];
}
static inline u16 th_window(const tcphdr* th)
{
    return th_be16(th, 14);
}
static inline u16 th_urg_ptr(const tcphdr* th)
{
    return th_be16(th, 18);
}
// Unlike th_be32 this leaves the word in network order, so it can be masked and compared directly
// with fast_path_word, which is stored the same way.
static inline u32 th_raw_word(const tcphdr* th, int off)
{
    u32 w;
    __builtin_memcpy(&w, (const u8*)th + off, 4);
    return w;
}

static inline u32 now_ticks(void)
{
    return (u32)jiffies;
}
static inline int now_seconds(void)
{
    return (int)xtime.tv_sec;
}

// Stamps the neighbour entry as reachable just now, on the evidence of traffic from the peer. A
// null route or a route without a neighbour is a no-op.
static inline void dst_confirm(dst_entry* dst)
{
    if (dst && dst->neighbour)
        dst->neighbour->confirmed = jiffies;
}

// Opens soft interrupts around a touch of user memory, which may fault and
// sleep; receive processing holds them off everywhere else. Only a process
// that raised the count once itself (backlog, prequeue) may open it: from
// any other depth the copy would still run in interrupt context.
struct bh_open {
    bh_open()
    {
        BUG_ON(local_irq_count || local_bh_count != 1);
        local_bh_enable();
    }
    ~bh_open() { local_bh_disable(); }
};

// The 01 01 08 0a word of a timestamp-only option block.
static const u32 ts_only_word = 0x0101080a;

extern "C" {

// ---- pure pieces: windows, the estimator, the congestion window, SACK ----

void tcp_fast_path_on(tcb* tp)
{
    // Predicts header bytes 12 to 15 of the next ordinary segment: header length in words, the ACK
    // flag alone, and the unscaled window. A 20-byte header and a raw window of 0x2000 give
    // 0x50102000; a 32-byte header gives 0x80102000. It has to be rebuilt when snd_wnd or
    // base_hdr_len changes, or matching segments fall to the slow path.
    tp->fast_path_word = net_htonl((u32)(tp->base_hdr_len / 4) << 28 | 0x00100000 |
                                   ((tp->snd_wnd >> tp->snd_wnd_shift) & 0xffff));
}

// Grants a budget of immediate ACKs worth about half the receive window in segments. With a window
// of 32120 and an estimated MSS of 1460 that is 32120 / 2920 = 11; without timestamps it is cut to
// 2. An estimate of zero is replaced by 1 so the division is defined, and 127 keeps the result
// well within the u8 field.
void tcp_enter_quickack_mode(tcb* tp)
{
    u32 mss = tp->peer_mss_est ? tp->peer_mss_est : 1;
    u32 q = tcp_receive_window(tp) / (2 * mss);
    if (q < 1)
        q = 1;
    if (q > 127)
        q = 127;
    if (!tp->ts_on && q > 2)
        q = 2;
    tp->quick_acks = (u8)q;
}

// Accepts a segment that overlaps the window at all, plus an empty one sitting exactly on the
// right edge. With rcv_nxt and rcv_adv_base at 1000 and a window of 500, 900-1100 and 1500-1500
// pass while 1500-1600 fails. When the window is zero, the second test is the one that can still
// pass.
bool tcp_in_window(tcb* tp, u32 seq, u32 end_seq)
{
    u32 right = tp->rcv_adv_base + tp->rcv_wnd;
    if (tp->rcv_wnd && after(end_seq, tp->rcv_nxt) && before(seq, right))
        return true;
    return seq == right && seq == end_seq;
}

// Rejects a timestamp older than ts_recent unless ts_recent itself is stale: 2073600 seconds is 24
// days, after which the peer's clock may have wrapped. A reset is rejected only while ts_recent is
// under 60 seconds old, so an old timestamp does not block resets for long.
bool tcp_paws_reject(tcb* tp, int rst)
{
    if (!before(tp->rcv_tsval, tp->ts_recent))
        return false;
    int now = now_seconds();
    if (now - (tp->ts_recent_when + 2073600) >= 0)
        return false;
    return !rst || now - (tp->ts_recent_when + 60) < 0;
}

// base = srtt / 8 + rtt_var; rto = base + base / 4 + (base >> (cwnd - 1)).
void tcp_set_rto(tcb* tp)
{
    // srtt is stored times 8, hence the shift. With srtt 800, rtt_var 200 and a window of 2, base
    // is 300 and the result is 300 + 75 + 150 = 525 ticks. Small windows get the larger margin;
    // the guard keeps the shift count below the width of the type. The value is unbounded here, so
    // callers follow with tcp_bound_rto.
    u32 base = (tp->srtt >> 3) + tp->rtt_var;
    u32 shift = tp->snd_cwnd ? tp->snd_cwnd - 1 : 0;
    u32 rto = base + (base >> 2) + (shift < 32 ? base >> shift : 0);
    tp->rto = rto;
}

void tcp_bound_rto(tcb* tp)
{
    if (tp->rto < 20)
        tp->rto = 20;
    else if (tp->rto > 12000)
        tp->rto = 12000;
}

// srtt holds the mean times 8 and rtt_var the mean deviation times 4, so each update moves them by
// 1/8 and 1/4 of the error without division. A first sample of 10 ticks gives srtt 80 and rtt_var
// 40; a following 18 has error 8, giving srtt 88 and rtt_var 40 + 8 - 10 = 38. A zero srtt means
// no sample yet.
void tcp_rtt_estimator(tcb* tp, u32 m)
{
    if (!tp->srtt) {
        tp->srtt = m << 3;
        tp->rtt_var = m << 2;
        return;
    }
    s32 err = (s32)m - (s32)(tp->srtt >> 3);
    tp->srtt += (u32)err;
    s32 aerr = err < 0 ? -err : err;
    tp->rtt_var += (u32)(aerr - (s32)(tp->rtt_var >> 2));
}

// Segments up to the highest SACKed one are taken as having left the network, and retransmitted
// ones as having re-entered it: 10 sent, 4 covered by fack_out and 1 retransmitted leave 7.
u32 tcp_packets_in_flight(const tcb* tp)
{
    return tp->segs_out - tp->fack_out + tp->rexmit_out;
}

// Called at most once per acceptable ACK. Up to ssthresh the window grows by one each call; above
// it, calls are counted first, so a window of 4 takes four counting calls and grows on the fifth.
// cwnd_limit caps both branches.
void tcp_cwnd_grow(tcb* tp)
{
    if (tp->snd_cwnd <= tp->snd_ssthresh) {
        if (tp->snd_cwnd < tp->cwnd_limit)
            tp->snd_cwnd++;
    } else if (tp->cwnd_ack_count < tp->snd_cwnd) {
        tp->cwnd_ack_count++;
    } else {
        if (tp->snd_cwnd < tp->cwnd_limit)
            tp->snd_cwnd++;
        tp->cwnd_ack_count = 0;
    }
}

// TCP has 40 option bytes. Padded timestamps take 12 and a padded SACK option takes 4 plus 8 per
// block, so three blocks fill the 40 exactly; without timestamps four blocks use 36.
static inline unsigned sack_max(const tcb* tp)
{
    return tp->ts_on ? 3 : 4;
}

static void sack_remove(tcb* tp, unsigned i)
{
    for (unsigned j = i; j + 1 < tp->sack_count; j++)
        tp->sack_blocks[j] = tp->sack_blocks[j + 1];
    tp->sack_count--;
}

// b contains seq when seq lies in [b.start, b.end], as distances from b.start.
static inline bool sack_contains(const tcp_sack_block& b, u32 seq)
{
    // Unsigned distances keep this right across sequence wraparound. The end is included on
    // purpose, so blocks that merely touch also count as joined.
    return seq - b.start <= b.end - b.start;
}

// After block 0 has grown it may touch or overlap another block; that block is folded into it and
// removed. Blocks 100-300 and 300-500 become 100-500. It stops after one merge, because removal
// shifts the later entries down under the index.
void tcp_sack_merge_first(tcb* tp)
{
    tcp_sack_block* sp = tp->sack_blocks;
    for (unsigned i = 1; i < tp->sack_count && i < 4; i++) {
        if (sack_contains(sp[i], sp[0].start)) {
            sp[0].start = sp[i].start;
        } else if (sack_contains(sp[i], sp[0].end)) {
            sp[0].end = sp[i].end;
        } else {
            continue;
        }
        sack_remove(tp, i);
        return;
    }
}

// Records a newly arrived out-of-order range, keeping the block that contains it at index 0 so the
// most recent arrival is reported first. A range that adjoins a block extends it; otherwise it
// becomes a new block.
void tcp_sack_note_range(tcb* tp, u32 s, u32 e)
{
    tcp_sack_block* sp = tp->sack_blocks;
    if (tp->sack_count > sack_max(tp))
        tp->sack_count = (u8)sack_max(tp);
    if (!tp->sack_count) {
        sp[0] = {s, e};
        tp->sack_count = 1;
        return;
    }
    bool grown = true;
    if (sp[0].end == s) {
        sp[0].end = e;
    } else if (sp[0].start == e) {
        sp[0].start = s;
    } else {
        grown = false;
        for (unsigned i = 1; i < tp->sack_count; i++) {
            if (sp[i].end == s)
                sp[i].end = e;
            else if (sp[i].start == e)
                sp[i].start = s;
            else
                continue;
            // The extended block is swapped to the front before tcp_sack_merge_first runs, since
            // that function only merges into block 0.
            tcp_sack_block t = sp[0];
            sp[0] = sp[i];
            sp[i] = t;
            grown = true;
            break;
        }
    }
    if (grown) {
        tcp_sack_merge_first(tp);
        return;
    }
    // With the list full, the last entry is given up to make room. Dropping the count before the
    // shift keeps the loop from writing past the permitted number of blocks.
    if (tp->sack_count >= sack_max(tp))
        tp->sack_count--;
    for (unsigned j = tp->sack_count; j > 0; j--)
        sp[j] = sp[j - 1];
    sp[0] = {s, e};
    tp->sack_count++;
}

void tcp_sack_note_ofo(sock* sk, sk_buff* skb)
{
    tcp_sack_note_range(tcp_sk(sk), TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
}

// Data from s to e is now in sequence, so a block starting inside that range must stop advertising
// it. Trimming 200-300 from block 200-400 leaves 300-400; if nothing is left, the block is
// removed. At most one block is changed per call.
void tcp_sack_trim_range(tcb* tp, u32 s, u32 e)
{
    for (unsigned i = 0; i < tp->sack_count && i < 4; i++) {
        tcp_sack_block& b = tp->sack_blocks[i];
        if (!before(b.start, s) && before(b.start, e)) {
            b.start = e;
            if (!before(e, b.end))
                sack_remove(tp, i);
            return;
        }
    }
}

void tcp_sack_trim(tcb* tp, sk_buff* skb)
{
    tcp_sack_trim_range(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
}

// Used when a longer segment replaces a queued one with the same start: the block that ended with
// the old segment is stretched to the end of the new one.
void tcp_sack_grow(tcb* tp, sk_buff* old, sk_buff* n)
{
    for (unsigned i = 0; i < tp->sack_count && i < 4; i++) {
        if (tp->sack_blocks[i].end == TCP_SKB_CB(old)->end_seq) {
            tp->sack_blocks[i].end = TCP_SKB_CB(n)->end_seq;
            return;
        }
    }
}

// ---- per-segment bookkeeping of received data ----

void tcp_rcv_data_event(tcb* tp, sk_buff* skb)
{
    // Updates the peer MSS estimate and the delayed-ACK timing for one data segment. skb->len must
    // already exclude the TCP header, which is why callers pull it first.
    u32 now = now_ticks();
    u32 payload = skb->len;
    u16 last = tp->last_seg_len;
    // Clearing the remembered size on each call means that only two successive segments of the
    // same size can lower the estimate. A single short segment leaves it alone.
    tp->last_seg_len = 0;
    if (payload >= tp->peer_mss_est) {
        tp->peer_mss_est = (u16)(payload > 0xffff ? 0xffff : payload);
    } else {
        const unsigned char* th = skb->transport_hdr ? skb->transport_hdr : skb->data;
        u32 whole = (u32)(skb->tail - th);
        // The threshold includes headers: 536 bytes of payload plus a plain 20-byte TCP header.
        // With a 32-byte base header, two successive 1032-byte segments lower an estimate of 1460
        // to 1000.
        if (whole >= 556) {
            u32 est = whole - (u32)tp->base_hdr_len;
            if (est == last)
                tp->peer_mss_est = (u16)est;
            tp->last_seg_len = (u16)est;
        }
    }
    tp->ack_pending = 1;
    tp->segs_since_ack++;
    // A zero ack_timeout marks the first data of the connection, or of a child just created. It
    // starts with quick ACKs, since the sender's window is small at that point and grows on ACKs.
    if (!tp->ack_timeout) {
        tcp_enter_quickack_mode(tp);
        tp->interactive = 0;
        tp->ack_timeout = 2;
    } else {
        // The timeout follows the gap between segments: with a timeout of 20 ticks and a gap of 4
        // it becomes 20 / 2 + 4 = 14. Gaps of 26 ticks or more leave it alone, and one longer than
        // the RTO brings quick ACKs back, as after an idle period.
        u32 m = now - tp->last_recv_time;
        if (m < 26) {
            if (m < 1)
                m = 1;
            if (m <= tp->ack_timeout)
                tp->ack_timeout = tp->ack_timeout / 2 + m;
        } else if (m > tp->rto) {
            tcp_enter_quickack_mode(tp);
        }
    }
    tp->last_recv_time = now;
}

int tcp_copy_to_reader(sock* sk, sk_buff* skb, int hlen)
{
    // Copies the payload straight into the waiting reader's buffer, summing it on the way unless
    // csum_state is 2, which marks a checksum already verified. The caller must have checked that
    // the payload fits in reader_len and that the reader is the current task.
    tcb* tp = tcp_sk(sk);
    int chunk = (int)skb->len - hlen;
    int err;
    {
        bh_open open;
        if (skb->csum_state == 2)
            err = memcpy_toiovec(tp->reader_iov, skb->data + hlen, chunk);
        else
            err = skb_copy_and_csum_toiovec(tp->reader_iov, skb, hlen);
    }
    // A bad user address is the reader's error, not the segment's. It is reported on the socket
    // and the data counts as consumed, so the segment is still acknowledged. Another error, such
    // as a bad checksum, leaves the reader's counters untouched and makes the caller drop the
    // segment.
    if (err == -EFAULT) {
        sk->err = EFAULT;
        sk->error_report(sk);
        err = 0;
    }
    if (!err) {
        tp->reader_len -= chunk;
        tp->copied_seq += (u32)chunk;
    }
    return err;
}

int tcp_csum_check_user(sock* sk, sk_buff* skb)
{
    u16 r;
    // lock.users set means a process owns the socket and this runs on its behalf, so soft
    // interrupts can be let in during the long sum. Otherwise this is interrupt context, where
    // bh_open would trip its BUG_ON.
    if (sk->lock.users) {
        bh_open open;
        r = csum_fold(csum_partial(skb->data, (int)skb->len, skb->csum));
    } else {
        r = csum_fold(csum_partial(skb->data, (int)skb->len, skb->csum));
    }
    if (r)
        return 1;
    // State 2 records the verified sum, so later steps and tcp_copy_to_reader do not compute it
    // again.
    skb->csum_state = 2;
    return 0;
}

void tcp_push_if_room(sock* sk, sk_buff* first)
{
    tcb* tp = tcp_sk(sk);
    if (!first)
        return;
    // With unsent data but nothing in flight, no ACK is due that would restart output. The probe
    // timer covers that case, and it is left alone if already running so its deadline is not
    // pushed back.
    if (tcp_xmit_queued(sk) == 1 && !tp->segs_out && !timer_pending(&tp->zwp_timer))
        reset_xmit_timer(sk, TCP_TIMER_PROBE, tp->rto);
}

// Acknowledges at once when more than one estimated MSS has arrived since rcv_adv_base, when quick
// ACKs remain and the connection is not interactive, or, if the caller asks, when out-of-order
// data is waiting. Otherwise the ACK is delayed so it can ride on data or cover more segments.
static void tcp_ack_decision(sock* sk, bool force_ofo)
{
    tcb* tp = tcp_sk(sk);
    if (tp->rcv_nxt - tp->rcv_adv_base > tp->peer_mss_est || (tp->quick_acks && !tp->interactive) ||
        (force_ofo && !skb_queue_empty(&tp->ofo_queue)))
        tcp_ack_now(sk);
    else
        tcp_delay_ack(sk);
}

// ---- received data queueing ----

void tcp_fin(sk_buff* skb, sock* sk, tcphdr*)
{
    // Handles the peer's FIN once it is in sequence. end_seq counts the FIN itself, so
    // peer_fin_end lets tcp_rcv_state_process tell a retransmission from data sent after the
    // close.
    tcb* tp = tcp_sk(sk);
    tp->peer_fin_end = TCP_SKB_CB(skb)->end_seq;
    tcp_ack_now(sk);
    sk->shutdown |= RCV_SHUTDOWN;
    switch (sk->state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_change_state(sk, TCP_CLOSE_WAIT);
        break;
    // In FIN_WAIT1 our own FIN is still unacknowledged, so both sides are closing at once and the
    // connection waits in CLOSING for that ACK.
    case TCP_FIN_WAIT1:
        tcp_change_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    // These states are reached after a FIN has been received, so a repeated FIN is acknowledged
    // above but causes no transition.
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        break;
    default:
        printk("tcp_fin: Impossible, sk->state=%d\n", sk->state);
        break;
    }
    // Nothing can follow the FIN in sequence, so queued later segments are worthless, and SACK
    // blocks describing them must go with them. Emptying the queue also ends the loop in
    // tcp_ofo_drain when the FIN came from there.
    skb_queue_purge(&tp->ofo_queue);
    if (tp->sack_on)
        tp->sack_count = 0;
    if (!sk->dead) {
        sk->state_change(sk);
        // Async waiters get the hang-up code 6 when both directions are shut or the socket is
        // closed, and the plain input code 1 when only the receiving side ended.
        bool hup = sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE;
        sock_wake_async(sk->sock_socket, 1, hup ? 6 : 1);
    }
}

static inline bool seg_has_fin(sk_buff* skb)
{
    const tcphdr* th = tcp_hdr(skb);
    return th && (th_flags(th) & TCPH_FIN);
}

// Moves segments from the out-of-order queue to the receive queue until a gap appears. It relies
// on the queue being sorted by start: the first segment beyond rcv_nxt ends the walk. Segments
// wholly covered by then are freed.
void tcp_ofo_drain(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    while (sk_buff* skb = skb_peek(&tp->ofo_queue)) {
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        if (after(cb->seq, tp->rcv_nxt))
            break;
        skb_unlink(skb);
        if (!after(cb->end_seq, tp->rcv_nxt)) {
            if (sk->debug)
                printk("<7>ofo packet was already received \n");
            kfree_skb(skb);
            continue;
        }
        if (sk->debug)
            printk("<7>ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
        // The SACK block is trimmed before rcv_nxt moves over the segment, so data about to be
        // acknowledged cumulatively is no longer listed as a separate island.
        if (tp->sack_on)
            tcp_sack_trim(tp, skb);
        skb_queue_tail(&sk->receive_queue, skb);
        tp->rcv_nxt = cb->end_seq;
        if (seg_has_fin(skb))
            tcp_fin(skb, sk, tcp_hdr(skb));
    }
}

// Common end for a segment that starts at or before rcv_nxt. When eaten is set, the reader already
// has the bytes, so the buffer is not queued and is freed here instead, but only after its length,
// sequence numbers and header have been used.
static void tcp_queue_in_order(sock* sk, sk_buff* skb, bool eaten)
{
    tcb* tp = tcp_sk(sk);
    if (!eaten) {
        skb_set_owner_r(skb, sk);
        skb_queue_tail(&sk->receive_queue, skb);
    }
    dst_confirm(sk->dst_cache);
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (skb->len)
        tcp_rcv_data_event(tp, skb);
    if (seg_has_fin(skb))
        tcp_fin(skb, sk, tcp_hdr(skb));
    if (tp->sack_on && tp->sack_count)
        tcp_sack_trim(tp, skb);
    tcp_ofo_drain(sk);
    // The fast path may resume only with no gap and no urgent byte outstanding, because it looks
    // at neither. This is where it comes back after an out-of-order segment had zeroed the word.
    if (skb_queue_empty(&tp->ofo_queue) && !tp->urg_state)
        tcp_fast_path_on(tp);
    if (eaten)
        kfree_skb(skb);
    else
        sk->data_ready(sk, 0);
}

// Takes ownership of a segment whose header is already pulled, and sorts it into one of four
// cases: exactly in order, entirely old, overlapping rcv_nxt, or ahead of a gap.
void tcp_data_queue(sock* sk, sk_buff* skb)
{
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);

    if (cb->seq == tp->rcv_nxt) {
        bool eaten = false;
        // Direct copy needs the current task to be the registered reader, to have read everything
        // before this segment, and to hold the socket. It is ruled out while an urgent byte is
        // pending, since a plain copy would run across it unnoticed.
        if (tp->reader_task == current && tp->copied_seq == tp->rcv_nxt && tp->reader_len &&
            sk->lock.users && !tp->urg_state) {
            int chunk = tp->reader_len < (int)skb->len ? tp->reader_len : (int)skb->len;
            // The copy may fault and sleep, so a task that had marked itself as waiting must be
            // runnable again first.
            current->state = TASK_RUNNING;
            int fault;
            {
                bh_open open;
                fault = memcpy_toiovec(tp->reader_iov, skb->data, chunk);
            }
            if (fault) {
                sk->err = EFAULT;
                sk->error_report(sk);
            }
            // A reader wanting 100 bytes of a 300-byte segment gets 100 and copied_seq moves by
            // 100, but the segment is still queued whole. Only a segment copied in full and
            // without a FIN counts as eaten.
            tp->reader_len -= chunk;
            tp->copied_seq += (u32)chunk;
            eaten = chunk == (int)skb->len && !seg_has_fin(skb);
        }
        tcp_queue_in_order(sk, skb, eaten);
        return;
    }

    if (!after(cb->end_seq, tp->rcv_nxt)) {
        // Any peer can send these at will: quiet and rate-limited.
        if (net_ratelimit())
            printk("<7>retransmit in tcp_data_queue: seq %X\n", cb->seq);
        // The peer repeats data it believes lost, often because our ACK went missing. Quick-ACK
        // mode and ack_pending let the caller's ACK decision answer without the usual delay.
        tcp_enter_quickack_mode(tp);
        tp->ack_pending = 1;
        kfree_skb(skb);
        return;
    }

    // The segment is queued whole, old front included: with rcv_nxt at 1000, a segment 900-1200
    // moves rcv_nxt to 1200. Receive queue buffers may therefore overlap, so a reader has to go by
    // copied_seq and not by buffer boundaries.
    if (before(cb->seq, tp->rcv_nxt)) {
        if (sk->debug)
            printk("<7>partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
        tcp_queue_in_order(sk, skb, false);
        return;
    }

    // From here on the segment leaves a gap. A zero fast_path_word sends later segments through
    // the slow path until the gap is filled.
    tp->ack_pending = 1;
    tp->fast_path_word = 0;
    if (sk->debug)
        printk("<7>out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
    skb_set_owner_r(skb, sk);
    sk_buff_head* q = &tp->ofo_queue;
    if (skb_queue_empty(q)) {
        if (tp->sack_on) {
            tp->sack_count = 1;
            tp->sack_blocks[0] = {cb->seq, cb->end_seq};
        }
        skb_queue_tail(q, skb);
        return;
    }
    // Searches from the tail, where a later arrival usually belongs, for the last segment that
    // starts before this one. If there is none, p ends as the queue head itself and the insert
    // lands at the front. The guard covers the walk and the unlocked list operations alike.
    irq_guard g;
    sk_buff* p = q->prev;
    for (; p != (sk_buff*)q; p = p->prev) {
        tcp_seg_cb* pc = TCP_SKB_CB(p);
        // Of two segments with the same start the longer is kept, and on equal length the newer.
        // The replacement is linked in before the old one is unlinked, so p->next is still valid
        // for the insert.
        if (pc->seq == cb->seq) {
            if (skb->len < p->len) {
                kfree_skb(skb);
            } else {
                if (tp->sack_on)
                    tcp_sack_grow(tp, p, skb);
                __skb_insert(skb, p, p->next, q);
                __skb_unlink(p);
                kfree_skb(p);
            }
            return;
        }
        if (before(pc->seq, cb->seq))
            break;
    }
    __skb_insert(skb, p, p->next, q);
    if (tp->sack_on)
        tcp_sack_note_ofo(sk, skb);
}

// Frees memory by throwing away the whole out-of-order queue; the peer still has to send that data
// again, as it was not acknowledged cumulatively. It returns -1 if usage is still at least twice
// rcvbuf, so with a 65536-byte buffer the new segment is refused from 131072 up.
int prune_queue(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    if (sk->debug)
        printk("<7>prune_queue: c=%x\n", tp->copied_seq);
    NET_INC_STATS(NetPruneCalled);
    bool freed = false;
    for (;;) {
        sk_buff* skb;
        {
            irq_guard g;
            skb = skb_queue_empty(&tp->ofo_queue) ? nullptr : tp->ofo_queue.prev;
            if (skb)
                __skb_unlink(skb);
        }
        if (!skb)
            break;
        // The counter array has one half for softirq context and one for process context. This
        // adds bytes, not events, so the usual increment macro does not fit.
        net_statistics[(local_bh_count ? 0 : NET_MIB_WORDS) + NetOfoPruned] += skb->len;
        kfree_skb(skb);
        freed = true;
    }
    // Advertised blocks would now describe data that is no longer held.
    if (freed && tp->sack_on)
        tp->sack_count = 0;
    tp->quick_acks = 0;
    if (sk->rmem_alloc < 2 * sk->rcvbuf)
        return 0;
    NET_INC_STATS(NetRcvPruned);
    return -1;
}

// Strips the TCP header and cuts the buffer to the segment: 60 bytes with len 44 and a 20-byte
// header are pulled to 40, then trimmed to 24. The buffer must still start at the header on entry,
// and it is consumed on each path, so a caller must not use it afterwards.
void tcp_data(sk_buff* skb, sock* sk, unsigned int len)
{
    tcb* tp = tcp_sk(sk);
    const tcphdr* th = (const tcphdr*)skb->data;
    skb->transport_hdr = skb->data;
    u32 hl = (u32)th_doff(th) * 4;
    if (skb->len >= hl)
        skb_pull(skb, hl);
    if (len >= hl && len - hl < skb->len)
        skb_trim(skb, len - hl);
    // A segment with neither data nor FIN has done its work in ACK processing. A bare FIN goes on,
    // because it occupies a sequence number.
    if (!skb->len && !(th_flags(th) & TCPH_FIN)) {
        kfree_skb(skb);
        return;
    }
    if (sk->rmem_alloc > sk->rcvbuf && prune_queue(sk) < 0) {
        kfree_skb(skb);
        return;
    }
    tcp_data_queue(sk, skb);
    // Keeps the rule that a reader cannot be ahead of what was received; unsigned distances
    // between the two would otherwise turn huge.
    if (before(tp->rcv_nxt, tp->copied_seq)) {
        printk("<7>*** tcp:tcp_data bug acked < copied\n");
        tp->rcv_nxt = tp->copied_seq;
    }
}

// Turns the urgent pointer into a sequence number. Unless tcp_urg_points_at_byte is set, the
// pointer names the byte after the urgent one: with sequence 1000 and pointer 5 the urgent byte is
// 1004, with the setting on it is 1005. Bytes already read, and repeats of the current urgent
// byte, are ignored.
void tcp_urg_note(sock* sk, tcphdr* th)
{
    tcb* tp = tcp_sk(sk);
    u32 ptr = th_urg_ptr(th);
    if (ptr && !tcp_urg_points_at_byte)
        ptr--;
    ptr += th_seq(th);
    if (before(ptr, tp->copied_seq))
        return;
    if (tp->urg_state && !after(ptr, tp->urg_byte_seq))
        return;
    // A positive owner is a process to signal, a negative one a process group.
    if (sk->owner) {
        if (sk->owner > 0)
            kill_proc(sk->owner, SIGURG, 1);
        else
            kill_pg(-sk->owner, SIGURG, 1);
        sock_wake_async(sk->sock_socket, 3, 5);
    }
    if (tp->urg_byte_seq == tp->copied_seq)
        tp->copied_seq++;
    tp->urg_state = URG_PENDING;
    tp->urg_byte_seq = ptr;
    // The fast path does not look for urgent data, so it stays off while urg_state is set.
    tp->fast_path_word = 0;
}

// The urgent byte, when it is in this segment (len bytes from th).
static void tcp_urg_pick(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int len)
{
    tcb* tp = tcp_sk(sk);
    if (tp->urg_state != URG_PENDING)
        return;
    // The offset is measured from the start of the header: a byte 4 past the segment's sequence
    // number behind a 20-byte header is at 24. If it lies beyond this segment, the state stays
    // pending for a later one.
    u32 off = tp->urg_byte_seq - th_seq(th) + (u32)th_doff(th) * 4;
    if (off < len && (const unsigned char*)th + off < skb->tail) {
        // The byte is stored in urg_state beside its flag, so it remains readable after the
        // segment has been freed.
        tp->urg_state = URG_VALID | ((const u8*)th)[off];
        if (!sk->dead)
            sk->data_ready(sk, 0);
    }
}

// ---- acknowledgement processing ----

int tcp_ack_clean_queue(sock* sk, u32 ack, u32* seq_out, u32* rtt_out)
{
    // Frees sent segments that ack covers completely. One covered in part stays whole: 1000-2000
    // survives an ack of 1500. The two outputs describe the last segment freed and are not written
    // if none was, so the caller presets them.
    tcb* tp = tcp_sk(sk);
    int flags = 0;
    u32 now = now_ticks();
    // Must come before the loop, which may free this very segment and leave the pointer dangling.
    if (tp->rexmit_head && !before(ack, TCP_SKB_CB(tp->rexmit_head)->end_seq))
        tp->rexmit_head = nullptr;
    for (;;) {
        sk_buff* skb = skb_peek(&sk->write_queue);
        if (!skb || skb == tp->first_unsent)
            break;
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        if (after(cb->end_seq, ack))
            break;
        if ((cb->sack_state & SEG_RETRANS) && tp->rexmit_out)
            tp->rexmit_out--;
        // A SYN is flagged apart from data, so its acknowledgement can give an RTT sample without
        // growing the congestion window.
        if (cb->flags & TCPH_SYN) {
            flags |= ACKF_SYN_ACKED;
            tp->rexmit_head = nullptr;
        } else {
            flags |= ACKF_DATA_ACKED;
            if (cb->sack_state & SEG_RETRANS)
                flags |= ACKF_RETRANS_ACKED;
            // fack_out counts from the head of the queue, so it shrinks as head segments go.
            if (tp->fack_out)
                tp->fack_out--;
        }
        if (tp->segs_out)
            tp->segs_out--;
        *seq_out = cb->seq;
        *rtt_out = now - cb->sent_at;
        skb_unlink(skb);
        kfree_skb(skb);
    }
    return flags;
}

void tcp_ack_window_probe(sock* sk, u32 ack)
{
    tcb* tp = tcp_sk(sk);
    if (!tp->first_unsent)
        return;
    // If the next unsent segment still does not fit in the window, probing goes on with
    // exponential backoff: an RTO of 200 and backoff 3 give 1600 ticks, capped at 12000. The test
    // against 16 keeps the shift from overflowing. With segments in flight no probe is armed,
    // because their ACKs will report the window.
    if (after(TCP_SKB_CB(tp->first_unsent)->end_seq, ack + tp->snd_wnd)) {
        if (!tp->segs_out) {
            u32 when = tp->backoff < 16 ? tp->rto << tp->backoff : 12000;
            reset_xmit_timer(sk, TCP_TIMER_PROBE, when > 12000 ? 12000 : when);
        }
    } else {
        tp->backoff = 0;
        // The reference is dropped only when del_timer really removed a pending timer; otherwise
        // there is none to give back here.
        if (del_timer(&tp->zwp_timer))
            tcp_timer_put(sk);
    }
}

void tcp_rtt_from_timestamp(sock* sk, int flags)
{
    tcb* tp = tcp_sk(sk);
    if (!(flags & (ACKF_DATA_ACKED | ACKF_SYN_ACKED)))
        return;
    // The echoed timestamp names the transmission being acknowledged, so the sample is usable even
    // after a retransmission. Zero is raised to 1, since a zero srtt would read as no sample.
    u32 m = now_ticks() - tp->rcv_tsecr;
    if (!m)
        m = 1;
    tcp_rtt_estimator(tp, m);
    tcp_set_rto(tp);
    if (tp->retransmits) {
        // While older segments are still out, the backed-off timeout is kept on top of the fresh
        // estimate; once all are acknowledged, the loss state is cleared.
        if (tp->segs_out) {
            tp->rto = tp->backoff < 16 ? tp->rto << tp->backoff : 12000;
        } else {
            tp->retransmits = 0;
            tp->fack_out = 0;
            tp->rexmit_out = 0;
            tp->backoff = 0;
        }
    }
    tcp_bound_rto(tp);
}

static void tcp_enter_fast_retransmit(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    // recover_seq marks the end of what was sent before the loss, and recovery lasts until it is
    // acknowledged. The window becomes ssthresh plus 3, for the three segments whose arrival
    // caused the duplicate ACKs: ssthresh 10 gives 13. With SACK information the choice of segment
    // is left to tcp_fack_rexmit.
    u32 th = tcp_reduced_ssthresh(tp);
    tp->snd_ssthresh = th < tp->cwnd_limit ? th : tp->cwnd_limit;
    tp->recover_seq = tp->snd_nxt;
    tp->cwnd_ack_count = 0;
    tp->snd_cwnd = tp->snd_ssthresh + 3;
    if (!tp->fack_out)
        (void)tcp_retransmit_skb(sk, skb_peek(&sk->write_queue));
    else
        tcp_fack_rexmit(sk);
    reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
}

// Must run after the queue was cleaned and before snd_una moves: it compares ack with the old
// snd_una, and expects the queue head to be the first segment still missing.
void tcp_dupack_recovery(sock* sk, u32 ack, int flags)
{
    tcb* tp = tcp_sk(sk);
    if (ack == tp->snd_una && tp->segs_out && !flags) {
        // Outside recovery, the third duplicate ACK starts a fast retransmit, or earlier if SACK
        // shows more than three segments up to the highest one received.
        if (!tp->recover_seq || after(ack, tp->recover_seq)) {
            if (tp->dupack_count < 255)
                tp->dupack_count++;
            if (tp->fack_out > 3 || tp->dupack_count == 3)
                tcp_enter_fast_retransmit(sk);
        } else {
            if (tp->dupack_count < 255)
                tp->dupack_count++;
            // Each further duplicate means another segment has left the network, so without SACK
            // the window is inflated by one to let a new one out.
            if (tp->dupack_count > 3) {
                if (tp->fack_out)
                    tcp_fack_rexmit(sk);
                else
                    tp->snd_cwnd++;
            }
        }
        return;
    }
    if (!tp->recover_seq)
        return;
    // Leaving recovery, or receiving data with the ACK, takes the inflated window back to
    // ssthresh. recover_seq is cleared only when everything outstanding at the loss has been
    // acknowledged.
    if (!before(ack, tp->recover_seq) || (flags & ACKF_DATA)) {
        if (tp->dupack_count > 3)
            tp->snd_cwnd = tp->snd_ssthresh;
        tp->dupack_count = 0;
        if (!before(ack, tp->recover_seq)) {
            tp->recover_seq = 0;
            tp->fack_out = 0;
        }
    } else if (tp->dupack_count >= 3) {
        if (tp->fack_out) {
            tcp_fack_rexmit(sk);
        } else if (ack != tp->snd_una) {
            (void)tcp_retransmit_skb(sk, skb_peek(&sk->write_queue));
            reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
        }
    }
}

// Takes raw network-order pairs of start and end, 8 bytes a block, and marks each sent segment
// that lies wholly inside a block. fack_out becomes the highest marked position from the head: a
// block covering the third and fourth segments sets it to 4.
void tcp_sack_mark(sock* sk, const u8* blocks, int count)
{
    tcb* tp = tcp_sk(sk);
    // An option holds at most four blocks; a caller's count is not trusted.
    if (count > 4)
        count = 4;
    for (int i = 0; i < count; i++) {
        const u8* b = blocks + 8 * i;
        u32 start = (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
        u32 end = (u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7];
        u32 n = 0;
        for (sk_buff* skb = skb_peek(&sk->write_queue); skb && skb != tp->first_unsent;
             skb = skb->next == (sk_buff*)&sk->write_queue ? nullptr : skb->next) {
            tcp_seg_cb* cb = TCP_SKB_CB(skb);
            n++;
            // The write queue is in sequence order, so nothing further on can fall in this block.
            if (after(cb->seq, end))
                break;
            if (!before(cb->seq, start) && !after(cb->end_seq, end)) {
                if ((cb->sack_state & SEG_RETRANS) && tp->rexmit_out)
                    tp->rexmit_out--;
                cb->sack_state |= SEG_SACKED;
                if (n > tp->fack_out)
                    tp->fack_out = n;
            }
        }
    }
}

// Applies one acknowledgement in a fixed order: window, queue cleaning, probe timer, congestion
// window, RTT, retransmit timer, duplicate handling, and snd_una last. It returns 0 for an ACK
// outside snd_una to snd_nxt, which SYN_RECV uses to refuse the handshake. It does not free the
// segment.
int tcp_process_ack(sock* sk, tcphdr* th, u32 seq, u32 ack, unsigned int len)
{
    tcb* tp = tcp_sk(sk);
    if (sk->state == TCP_CLOSE)
        return 1;
    if (after(ack, tp->snd_nxt) || before(ack, tp->snd_una)) {
        if (sk->debug)
            printk("<7>Ack ignored %u %u\n", ack, tp->snd_nxt);
        return 0;
    }
    int flags = len != (unsigned)th_doff(th) * 4 ? ACKF_DATA : 0;

    // snd_wl1 and snd_wl2 hold the sequence and ack numbers of the last window update. A segment
    // older than that is not allowed to change the window, so a reordered one cannot bring back a
    // stale value.
    if (before(tp->snd_wl1, seq) || (tp->snd_wl1 == seq && !before(ack, tp->snd_wl2))) {
        u32 w = (u32)th_window(th) << tp->snd_wnd_shift;
        if (ack != tp->snd_wl2 || w > tp->snd_wnd) {
            flags |= ACKF_WIN_UPDATE;
            if (w != tp->snd_wnd) {
                // The predicted header contains the window, so a change means rebuilding it,
                // provided there is no gap and no urgent byte to keep the slow path in use.
                tp->snd_wnd = w;
                if (skb_queue_empty(&tp->ofo_queue) && !tp->urg_state)
                    tcp_fast_path_on(tp);
            }
            if (w > tp->snd_wnd_max) {
                tp->snd_wnd_max = w;
                tcp_set_mss_for_pmtu(sk, tp->pmtu_seen);
            }
            tp->snd_wl1 = seq;
            tp->snd_wl2 = ack;
        }
    }

    sk->err_soft = 0;
    tp->probes_unanswered = 0;
    tp->last_ack_time = now_ticks();

    u32 acked_seq = 0, rtt = 0;
    flags |= tcp_ack_clean_queue(sk, ack, &acked_seq, &rtt);

    if (timer_pending(&tp->zwp_timer))
        tcp_ack_window_probe(sk, ack);

    // ACKs of retransmitted data grow the window only when SACK information or a timeout recovery
    // is in progress.
    if ((flags & ACKF_DATA_ACKED) &&
        (!(flags & ACKF_RETRANS_ACKED) || tp->fack_out || tp->retransmits))
        tcp_cwnd_grow(tp);

    if (tp->saw_ts) {
        // Without timestamps, an ACK of a segment sent twice does not say which copy it answers,
        // so samples are taken only when no retransmission is involved.
        tcp_rtt_from_timestamp(sk, flags);
    } else if (tp->retransmits) {
        if (!tp->segs_out) {
            tp->retransmits = 0;
            tp->fack_out = 0;
            tp->rexmit_out = 0;
        }
    } else if ((flags & (ACKF_DATA_ACKED | ACKF_SYN_ACKED)) && !(flags & ACKF_RETRANS_ACKED)) {
        tp->backoff = 0;
        tcp_rtt_estimator(tp, rtt ? rtt : 1);
        tcp_set_rto(tp);
        tcp_bound_rto(tp);
    }

    if (!tp->segs_out) {
        if (del_timer(&tp->rexmit_timer))
            tcp_timer_put(sk);
    } else if (flags & ACKF_DATA_ACKED) {
        sk_buff* head = skb_peek(&sk->write_queue);
        if (!head) {
            printk("Sucks! packets_out=%d, sk=%p, %d\n", tp->segs_out, sk, sk->state);
        } else if (tp->retransmits) {
            tcp_rexmit_walk(sk);
            reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
        } else {
            // The timer is set for what remains of the head segment's own timeout: with an RTO of
            // 100 and the head sent 30 ticks ago, 70. An overdue one still gets 1 tick.
            s32 left = (s32)tp->rto - (s32)(now_ticks() - TCP_SKB_CB(head)->sent_at);
            reset_xmit_timer(sk, TCP_TIMER_RETRANS, left < 1 ? 1 : (u32)left);
        }
    }

    // Only data and a window change matter from here on: a segment with either is not a duplicate
    // ACK, even if it repeats the ack number.
    flags &= ACKF_DATA | ACKF_WIN_UPDATE;
    if ((ack == tp->snd_una && tp->segs_out && !flags) || tp->recover_seq)
        tcp_dupack_recovery(sk, ack, flags);
    else
        tp->dupack_count = 0;

    if (ack != tp->snd_una || (!flags && !(th_flags(th) & TCPH_FIN)))
        dst_confirm(sk->dst_cache);

    // Kept for last because the duplicate and progress tests above need the previous value.
    tp->snd_una = ack;
    return 1;
}

void tcp_load_route_metrics(sock* sk)
{
    // Seeds a new connection from what earlier ones stored on the route. mxlock bit 0x80 turns the
    // route's cwnd into a hard limit instead of a remembered value.
    tcb* tp = tcp_sk(sk);
    dst_entry* dst = sk->dst_cache;
    if (dst) {
        dst_confirm(dst);
        if (dst->mxlock & 0x80)
            tp->cwnd_limit = (u16)dst->cwnd;
        if (dst->ssthresh)
            tp->snd_ssthresh = dst->ssthresh < tp->cwnd_limit ? dst->ssthresh : tp->cwnd_limit;
        // Stored RTTs are scaled by 8, so 2400 stands for the 300-tick initial timeout. With no
        // sample of its own, the connection ignores a shorter stored RTT.
        if (dst->rtt && !(!tp->srtt && dst->rtt < 2400)) {
            if (dst->rtt > tp->srtt)
                tp->srtt = dst->rtt;
            if (dst->rttvar > tp->rtt_var)
                tp->rtt_var = dst->rttvar;
            tcp_set_rto(tp);
            tcp_bound_rto(tp);
            // Without timestamps a timeout below the initial 300 could cause needless
            // retransmissions that cannot be measured properly, so the estimator is put back to
            // its starting values.
            if (tp->rto < 300 && !tp->saw_ts)
                goto reset;
            u32 w = 2;
            // An RTT of at most 2 ticks, stored as 16, permits a larger first window: 4 segments
            // for an MSS below 1096, 3 up to 1460, otherwise 2.
            if (tp->srtt >= 1 && tp->srtt <= 16)
                w = tp->snd_mss < 1096 ? 4 : tp->snd_mss <= 1460 ? 3 : 2;
            tp->snd_cwnd = w < tp->cwnd_limit ? w : tp->cwnd_limit;
            return;
        }
    }
reset:
    if (!tp->saw_ts && tp->srtt) {
        tp->srtt = 0;
        tp->rtt_var = 300;
        tp->rto = 300;
    }
}

void tcp_save_route_metrics(sock* sk)
{
    // Stores this connection's measurements on the route for later ones. A mxlock bit protects
    // each value: 0x10 for rtt, 0x20 for rttvar, 0x40 for ssthresh and 0x80 for cwnd.
    tcb* tp = tcp_sk(sk);
    dst_entry* dst = sk->dst_cache;
    if (!dst)
        return;
    dst_confirm(dst);
    if (!(dst->flags & 1))
        return;
    // A connection ending in backoff, or without a sample, has nothing reliable to offer, so the
    // stored RTT is cleared instead.
    if (tp->backoff || !tp->srtt) {
        if (!(dst->mxlock & 0x10))
            dst->rtt = 0;
        return;
    }
    s32 m = (s32)dst->rtt - (s32)tp->srtt;
    if (!(dst->mxlock & 0x10)) {
        // A longer RTT is taken at once, a shorter one approached by an eighth: stored 160 against
        // a measured 80 becomes 150. Erring high costs delay, erring low costs needless
        // retransmissions.
        if (m <= 0)
            dst->rtt = tp->srtt;
        else
            dst->rtt -= (u32)(m >> 3);
    }
    if (!(dst->mxlock & 0x20)) {
        // The deviation is the larger of half the RTT difference and the connection's own rtt_var.
        // As above, a rise is taken whole and a fall by a quarter.
        u32 v = (u32)(m < 0 ? -m : m) / 2;
        if (v < tp->rtt_var)
            v = tp->rtt_var;
        if (v >= dst->rttvar)
            dst->rttvar = v;
        else
            dst->rttvar -= (dst->rttvar - v) / 4;
    }
    bool lock_ss = dst->mxlock & 0x40, lock_cw = dst->mxlock & 0x80;
    // An untouched ssthresh means no loss was seen, so the window reached is only a lower bound
    // and the stored values are raised, not averaged.
    if (tp->snd_ssthresh == 0x7fffffff) {
        if (dst->ssthresh && !lock_ss && dst->ssthresh < tp->snd_cwnd)
            dst->ssthresh = tp->snd_cwnd;
        if (!lock_cw && dst->cwnd < tp->snd_cwnd)
            dst->cwnd = tp->snd_cwnd;
    } else if (tp->snd_cwnd < tp->snd_ssthresh || tp->recover_seq) {
        if (!lock_cw)
            dst->cwnd = (dst->cwnd + tp->snd_ssthresh) / 2;
        if (dst->ssthresh && !lock_ss && dst->ssthresh < tp->snd_ssthresh)
            dst->ssthresh = tp->snd_ssthresh;
    } else {
        if (!lock_ss)
            dst->ssthresh = tp->snd_cwnd;
        if (!lock_cw)
            dst->cwnd = (dst->cwnd + tp->snd_cwnd) / 2;
    }
}

// ---- the checks shared by ESTABLISHED's slow path and the other states ----

enum check_result { CHECK_OK, CHECK_DROP, CHECK_RESET };

// Option parse, PAWS, acceptability, RST, ts_recent and SYN: the common
// front of the slow path. estab: count the ESTABLISHED-only counters.
static check_result tcp_slow_checks(sock* sk, sk_buff* skb, const tcphdr* th, bool estab)
{
    // On CHECK_DROP the caller must free the segment; on CHECK_RESET the connection is already
    // torn down and the caller returns 1 with the segment unfreed. The caller clears saw_ts
    // beforehand, as options are not parsed when base_hdr_len is 20.
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u8 fl = th_flags(th);
    bool looked = false;
    if (tp->base_hdr_len != 20) {
        looked = true;
        int doff = th_doff(th);
        if (doff == 5) {
            tp->saw_ts = 0;
        } else if (doff == 8 && net_ntohl(th_raw_word(th, 20)) == ts_only_word) {
            tp->saw_ts = 1;
            tp->rcv_tsval = th_be32(th, 24);
            tp->rcv_tsecr = th_be32(th, 28);
        } else {
            tcp_parse_options(sk, th, tp);
        }
    }
    // An old timestamp is forgiven on an empty ACK that repeats snd_una and is only slightly
    // behind, up to rto * 1024 / 100, or 1024 for an RTO of 100: such ACKs may simply have been
    // reordered. A reset goes on to the sequence check instead.
    if (looked && tp->saw_ts && before(tp->rcv_tsval, tp->ts_recent) &&
        now_seconds() - (tp->ts_recent_when + 2073600) < 0 &&
        !(cb->seq == cb->end_seq && cb->ack_seq == tp->snd_una && (fl & TCPH_ACK) &&
          tp->ts_recent - tp->rcv_tsval <= (tp->rto * 1024) / 100)) {
        if (!(fl & TCPH_RST)) {
            if (estab)
                NET_INC_STATS(NetPAWSEstab);
            tcp_ack_now(sk);
            return CHECK_DROP;
        }
    }
    // At rcv_nxt exactly, a zero window still lets an empty segment through, so ACKs are processed
    // while the receive buffer is full.
    bool ok = cb->seq == tp->rcv_nxt ? (tp->rcv_wnd || cb->end_seq == cb->seq)
                                     : tcp_in_window(tp, cb->seq, cb->end_seq);
    if (!ok) {
        // A reset outside the window is dropped silently. Other unacceptable segments are answered
        // with an ACK telling the peer what is expected.
        if (fl & TCPH_RST)
            return CHECK_DROP;
        if (after(cb->seq, tp->rcv_nxt) && sk->debug)
            printk("<7>seq:%d end:%d wup:%d wnd:%d\n", cb->seq, cb->end_seq, tp->rcv_adv_base,
                   tp->rcv_wnd);
        tcp_enter_quickack_mode(tp);
        tcp_ack_now(sk);
        NET_INC_STATS(NetDelayedACKLost);
        return CHECK_DROP;
    }
    if (fl & TCPH_RST) {
        tcp_rcv_reset(sk);
        return CHECK_DROP;
    }
    // ts_recent is taken only from a segment that starts at or before rcv_adv_base, so a segment
    // beyond a gap cannot raise it and make the retransmitted missing one look old.
    if (tp->saw_ts && !after(cb->seq, tp->rcv_adv_base) &&
        (!before(tp->rcv_tsval, tp->ts_recent) ||
         now_seconds() - (tp->ts_recent_when + 2073600) >= 0)) {
        tp->ts_recent = tp->rcv_tsval;
        tp->ts_recent_when = now_seconds();
    }
    if ((fl & TCPH_SYN) && cb->seq != tp->peer_isn) {
        if (estab && sk->debug)
            printk("<7>syn in established state\n");
        if (estab)
            TCP_INC_STATS(TcpInErrs);
        tcp_rcv_reset(sk);
        return CHECK_RESET;
    }
    return CHECK_OK;
}

// A header that claims more than the segment holds is thrown away before
// anything reads its options.
static inline bool header_fits(const sk_buff* skb, const tcphdr* th, unsigned int len)
{
    u32 hl = (u32)th_doff(th) * 4;
    return hl >= 20 && hl <= len && (const unsigned char*)th + len <= skb->tail;
}

// ---- ESTABLISHED ----

int tcp_rcv_established(sock* sk, sk_buff* skb, tcphdr* th, unsigned int len)
{
    // The fast path handles the expected next segment; everything else falls to the full checks.
    // At step5 and slow_path skb->data must still point at the TCP header, because tcp_data
    // removes it. A return of 1 means the segment was not freed.
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    skb->transport_hdr = (unsigned char*)th;
    tp->saw_ts = 0;

    // The mask leaves out the reserved nibble, the top two flag bits and PSH, so a pushed segment
    // still matches, while SYN, FIN, RST, URG or a changed window does not.
    if ((th_raw_word(th, 12) & net_htonl(~0x0fc80000u)) == tp->fast_path_word &&
        cb->seq == tp->rcv_nxt) {
        u32 hl = (u32)tp->base_hdr_len;
        // A fast_path_word of zero can be matched only by a header claiming zero length, which
        // header_fits turns away here.
        if (len < hl || !header_fits(skb, th, len)) {
            TCP_INC_STATS(TcpInErrs);
            goto discard;
        }
        if (hl == 32) {
            if (net_ntohl(th_raw_word(th, 20)) != ts_only_word)
                goto slow_path;
            tp->saw_ts = 1;
            tp->rcv_tsval = th_be32(th, 24);
            tp->rcv_tsecr = th_be32(th, 28);
            if (before(tp->rcv_tsval, tp->ts_recent))
                goto slow_path;
            if (tp->rcv_nxt == tp->rcv_adv_base) {
                tp->ts_recent = tp->rcv_tsval;
                tp->ts_recent_when = now_seconds();
            }
        }
        // Header only: a pure ACK for a sender of bulk data. It may have opened room, hence the
        // check on unsent data.
        if (len == hl) {
            tcp_process_ack(sk, th, cb->seq, cb->ack_seq, len);
            kfree_skb(skb);
            if (tp->first_unsent)
                tcp_push_if_room(sk, tp->first_unsent);
            return 0;
        }
        // The ack number is unchanged and the window was part of the match, so there is no ACK
        // processing to do and only the payload matters.
        if (cb->ack_seq == tp->snd_una) {
            bool copied = false;
            if (tp->reader_task == current && tp->copied_seq == tp->rcv_nxt &&
                (int)(len - hl) <= tp->reader_len && sk->lock.users) {
                NET_INC_STATS(NetTCPHPHitsToUser);
                current->state = TASK_RUNNING;
                if (tcp_copy_to_reader(sk, skb, (int)hl)) {
                    TCP_INC_STATS(TcpInErrs);
                    goto discard;
                }
                // The header is pulled after the copy, since tcp_copy_to_reader skips it by
                // offset. It must be gone before tcp_rcv_data_event, which reads skb->len as
                // payload.
                skb_pull(skb, hl);
                tp->rcv_nxt = cb->end_seq;
                copied = true;
            } else {
                if (skb->csum_state != 2 && tcp_csum_check_user(sk, skb)) {
                    TCP_INC_STATS(TcpInErrs);
                    goto discard;
                }
                // Over the buffer limit, the segment takes the long way so that tcp_data can prune
                // or refuse it.
                if (sk->rmem_alloc > sk->rcvbuf)
                    goto step5;
                NET_INC_STATS(NetTCPHPHits);
                skb_pull(skb, hl);
                skb_set_owner_r(skb, sk);
                skb_queue_tail(&sk->receive_queue, skb);
                tp->rcv_nxt = cb->end_seq;
                sk->data_ready(sk, 0);
            }
            tcp_rcv_data_event(tp, skb);
            if (copied) {
                if (tp->quick_acks && !tp->interactive)
                    tcp_ack_now(sk);
                else
                    tcp_delay_ack(sk);
                kfree_skb(skb);
            } else {
                tcp_ack_decision(sk, false);
            }
            return 0;
        }
        if (skb->csum_state != 2 && tcp_csum_check_user(sk, skb)) {
            TCP_INC_STATS(TcpInErrs);
            goto discard;
        }
        // Data with a new ack number: sequence, flags and timestamp have been checked by the
        // match, so tcp_slow_checks can be skipped.
        goto step5;
    }

slow_path:
    if (!header_fits(skb, th, len)) {
        TCP_INC_STATS(TcpInErrs);
        goto discard;
    }
    if (skb->csum_state != 2 && tcp_csum_check_user(sk, skb)) {
        TCP_INC_STATS(TcpInErrs);
        goto discard;
    }
    switch (tcp_slow_checks(sk, skb, th, true)) {
    case CHECK_DROP:
        goto discard;
    case CHECK_RESET:
        return 1;
    case CHECK_OK:
        break;
    }

step5:
    if (th_flags(th) & TCPH_ACK)
        tcp_process_ack(sk, th, cb->seq, cb->ack_seq, len);
    if (th_flags(th) & TCPH_URG) {
        tcp_urg_note(sk, th);
        tcp_urg_pick(sk, skb, th, len);
    }
    tcp_data(skb, sk, len);
    if (sk->state == TCP_CLOSE)
        return 0;
    if (tp->first_unsent)
        tcp_push_if_room(sk, tp->first_unsent);
    // Asks for an immediate ACK if a gap exists, so the peer gets the duplicate ACKs that trigger
    // its fast retransmit.
    if (tp->ack_pending)
        tcp_ack_decision(sk, true);
    return 0;

discard:
    kfree_skb(skb);
    return 0;
}

// ---- the state machine ----

void tcp_rcv_reset(sock* sk)
{
    // The error tells the user at which stage the peer gave up: refused during connect, broken
    // pipe after the peer's FIN, reset otherwise. An already closed socket is left alone, so its
    // earlier error survives.
    switch (sk->state) {
    case TCP_SYN_SENT:
        sk->err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk->err = ECONNRESET;
        break;
    }
    if (!sk->dead)
        sk->error_report(sk);
    tcp_finish_close(sk);
}

static u16 initial_peer_mss(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    // A first guess before data arrives, clamped to 88-536. It starts low because
    // tcp_rcv_data_event raises it with the first larger segment but is slow to lower it.
    u32 m = sk->dst_cache ? sk->dst_cache->advmss : tp->snd_mss;
    if (m > 536)
        m = 536;
    if (m < 88)
        m = 88;
    return (u16)m;
}

int tcp_rcv_synsent_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned int len)
{
    // Returns 1 if the segment is unacceptable and unfreed, 0 if it was consumed, and -1 if the
    // connection is established and the caller should go on with the same segment for urgent data
    // and payload.
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u8 fl = th_flags(th);
    tcp_parse_options(sk, th, tp);

    if (fl & TCPH_ACK) {
        if (cb->ack_seq != tp->snd_nxt)
            return 1;
        if (tp->saw_ts) {
            // A zero echo is treated as no usable echo: saw_ts is cleared so no RTT is taken from
            // it, but the peer's own timestamp is kept.
            if (!tp->rcv_tsecr) {
                tp->saw_ts = 0;
                if (fl & TCPH_SYN) {
                    tp->ts_recent = tp->rcv_tsval;
                    tp->ts_recent_when = now_seconds();
                }
            } else if (after(tp->rcv_tsecr, now_ticks()) || before(tp->rcv_tsecr, tp->syn_sent_time)) {
                if (net_ratelimit())
                    printk("<7>TCP: synsent reject.\n");
                NET_INC_STATS(NetPAWSActive);
                return 1;
            }
        }
        // A reset counts only after the ack number has matched, so one that does not answer our
        // SYN cannot end the attempt.
        if (fl & TCPH_RST) {
            tcp_rcv_reset(sk);
            kfree_skb(skb);
            return 0;
        }
        if (!(fl & TCPH_SYN)) {
            kfree_skb(skb);
            return 0;
        }
        tp->snd_wl1 = cb->seq;
        tcp_process_ack(sk, th, cb->seq, cb->ack_seq, len);
        // The SYN takes one sequence number. The window in a SYN segment is not scaled, so the
        // value tcp_process_ack stored is overwritten with the raw one.
        tp->rcv_nxt = tp->rcv_adv_base = cb->seq + 1;
        tp->snd_wnd = th_window(th);
        tp->snd_wl1 = cb->seq;
        tp->snd_wl2 = cb->ack_seq;
        tp->peer_fin_end = cb->seq;
        tcp_change_state(sk, TCP_ESTABLISHED);
        if (!tp->ws_on) {
            tp->snd_wnd_shift = tp->rcv_wnd_shift = 0;
            if (tp->rcv_wnd_limit > 65535)
                tp->rcv_wnd_limit = 65535;
        }
        // 20 bytes of header plus the 12-byte padded timestamp option. It must be set before
        // tcp_fast_path_on, which encodes it.
        tp->base_hdr_len = tp->ts_on ? 32 : 20;
        if (tp->saw_ts) {
            tp->ts_recent = tp->rcv_tsval;
            tp->ts_recent_when = now_seconds();
        }
        tcp_set_mss_for_pmtu(sk, tp->pmtu_seen);
        tp->peer_mss_est = initial_peer_mss(sk);
        tcp_load_route_metrics(sk);
        if (sk->keepopen)
            tcp_keepalive_arm(sk, tp->ka_idle ? tp->ka_idle : (u32)tcp_ka_idle);
        tp->copied_seq = tp->rcv_nxt;
        tcp_fast_path_on(tp);
        if (!sk->dead) {
            sk->state_change(sk);
            sock_wake_async(sk->sock_socket, 0, 2);
        }
        if (!tp->connect_waiters) {
            tcp_ack_now(sk);
            return -1;
        }
        // With connect_waiters set, the last handshake ACK is held back briefly, as the first data
        // may soon carry it.
        tp->ack_pending = 1;
        tp->last_recv_time = now_ticks();
        tcp_enter_quickack_mode(tp);
        tp->ack_timeout = 2;
        reset_xmit_timer(sk, TCP_TIMER_DELACK, 2);
        kfree_skb(skb);
        return 0;
    }

    // A SYN without an ACK means both sides opened at once. The connection moves to SYN_RECV and
    // answers with a SYN-ACK, unless an earlier stored timestamp shows the SYN to be old.
    if (!(fl & TCPH_RST) && (fl & TCPH_SYN) &&
        (!tp->ts_recent_when || !tp->saw_ts || !tcp_paws_reject(tp, 0))) {
        tcp_change_state(sk, TCP_SYN_RECV);
        if (tp->saw_ts) {
            tp->ts_recent = tp->rcv_tsval;
            tp->ts_recent_when = now_seconds();
        }
        tp->rcv_nxt = tp->rcv_adv_base = cb->seq + 1;
        tp->snd_wnd = tp->snd_wnd_max = th_window(th);
        tp->snd_wl1 = cb->seq;
        tcp_set_mss_for_pmtu(sk, tp->pmtu_seen);
        tp->peer_mss_est = initial_peer_mss(sk);
        (void)tcp_sock_send_synack(sk);
    }
    kfree_skb(skb);
    return 0;
}

static inline bool data_beyond(const tcb* tp, const tcp_seg_cb* cb, u8 fl)
{
    // True when the segment carries payload past rcv_nxt, with a FIN not counted: an empty FIN at
    // rcv_nxt gives false.
    return cb->end_seq != cb->seq && after(cb->end_seq - (fl & TCPH_FIN ? 1 : 0), tp->rcv_nxt);
}

int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned int len)
{
    // Handles the states other than ESTABLISHED. A return of 1 leaves the segment with the caller;
    // 0 means it was consumed, either by tcp_data or at discard.
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    u8 fl = th_flags(th);
    bool queued = false;
    skb->transport_hdr = (unsigned char*)th;
    tp->saw_ts = 0;

    if (sk->state != TCP_CLOSE && !header_fits(skb, th, len)) {
        TCP_INC_STATS(TcpInErrs);
        goto discard;
    }

    switch (sk->state) {
    case TCP_CLOSE:
        goto discard;
    case TCP_LISTEN:
        if (fl & TCPH_ACK)
            return 1;
        if (fl & TCPH_SYN) {
            if (tp->af_ops->conn_request(sk, skb) < 0)
                return 1;
        }
        goto discard;
    case TCP_SYN_SENT: {
        int r = tcp_rcv_synsent_state_process(sk, skb, th, len);
        if (r >= 0)
            return r;
        goto step6;
    }
    default:
        break;
    }

    switch (tcp_slow_checks(sk, skb, th, false)) {
    case CHECK_DROP:
        goto discard;
    case CHECK_RESET:
        return 1;
    case CHECK_OK:
        break;
    }
    if (!(fl & TCPH_ACK))
        goto discard;

    {
        int acceptable = tcp_process_ack(sk, th, cb->seq, cb->ack_seq, len);
        switch (sk->state) {
        case TCP_SYN_RECV:
            if (!acceptable) {
                if (sk->debug)
                    printk("<7>bad ack\n");
                return 1;
            }
            tcp_change_state(sk, TCP_ESTABLISHED);
            tp->copied_seq = tp->rcv_nxt;
            if (!sk->dead) {
                sk->state_change(sk);
                sock_wake_async(sk->sock_socket, 0, 2);
            }
            // The child starts with an empty write queue, so the handshake ACK frees nothing and
            // yields no flag. The send variables are set by hand, and the RTT of the SYN-ACK is
            // taken from the echoed timestamp.
            tp->snd_una = cb->ack_seq;
            tp->snd_wnd = (u32)th_window(th) << tp->snd_wnd_shift;
            tp->snd_wl1 = cb->seq;
            tp->snd_wl2 = cb->ack_seq;
            if (tp->saw_ts && !tp->srtt)
                tcp_rtt_from_timestamp(sk, ACKF_SYN_ACKED);
            tcp_load_route_metrics(sk);
            tcp_fast_path_on(tp);
            break;
        case TCP_FIN_WAIT1:
            // Reaching queue_end_seq means our FIN has been acknowledged as well as the data.
            if (tp->snd_una != tp->queue_end_seq)
                break;
            tcp_change_state(sk, TCP_FIN_WAIT2);
            sk->shutdown |= SEND_SHUTDOWN;
            dst_confirm(sk->dst_cache);
            if (!sk->dead) {
                sk->state_change(sk);
                break;
            }
            // No process owns the socket any more, so further data has no reader. That, or a
            // negative fin_wait2_time, closes it at once.
            if (tp->fin_wait2_time < 0 || data_beyond(tp, cb, fl)) {
                tcp_finish_close(sk);
                return 1;
            } else {
                int tmo = tp->fin_wait2_time ? tp->fin_wait2_time : tcp_orphan_fin_wait;
                // The wait is at least 3.5 RTOs, so the peer has time to retransmit its FIN: an
                // RTO of 300 gives 1200 - 150 = 1050 ticks.
                int r35 = (int)(tp->rto * 4 - tp->rto / 2);
                if (tmo < r35)
                    tmo = r35;
                if (tmo > 6000) {
                    // Up to 6000 ticks can be handed to tcp_time_wait. A longer wait keeps the
                    // full socket for the excess first: 9000 arms the timer with 3000. A FIN in
                    // this segment, or a user holding the lock, also keeps the socket, because it
                    // is still needed below.
                    tcp_keepalive_arm(sk, (u32)(tmo - 6000));
                } else if (!(fl & TCPH_FIN) && !sk->lock.users) {
                    tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                    goto discard;
                } else {
                    tcp_keepalive_arm(sk, (u32)tmo);
                }
            }
            break;
        case TCP_CLOSING:
            if (tp->snd_una == tp->queue_end_seq) {
                tcp_time_wait(sk, TCP_TIME_WAIT, 0);
                goto discard;
            }
            break;
        case TCP_LAST_ACK:
            if (tp->snd_una == tp->queue_end_seq) {
                tcp_save_route_metrics(sk);
                tcp_finish_close(sk);
                goto discard;
            }
            break;
        default:
            break;
        }
    }

step6:
    if (fl & TCPH_URG) {
        tcp_urg_note(sk, th);
        tcp_urg_pick(sk, skb, th, len);
    }
    switch (sk->state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
        // A segment at or past the peer's FIN has no place in the stream and is dropped. An
        // earlier one is a retransmission and goes on so that it is acknowledged.
        if (!before(cb->seq, tp->peer_fin_end))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // Data past what was received, after the receiving side was shut, can no longer be
        // delivered, so the connection is reset rather than the data silently lost.
        if ((sk->shutdown & RCV_SHUTDOWN) && data_beyond(tp, cb, fl)) {
            tcp_rcv_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data(skb, sk, len);
        queued = true;
        break;
    default:
        break;
    }
    if (sk->state != TCP_CLOSE) {
        if (tp->first_unsent)
            tcp_push_if_room(sk, tp->first_unsent);
        if (tp->ack_pending)
            tcp_ack_decision(sk, true);
    }
    if (queued)
        return 0;

discard:
    kfree_skb(skb);
    return 0;
}

// ---- the listener's side of the handshake ----

static void req_unlink(sock* listener, open_request* req, open_request** link)
{
    // qlen_fresh counts requests whose SYN-ACK has not been retransmitted, so a retransmitted one
    // must not be subtracted again. The listener's timer stops with the last request. The request
    // itself is not freed.
    tcp_listen_state* lopt = tcp_sk(listener)->listen_state;
    *link = req->next;
    req->next = nullptr;
    if (--lopt->qlen == 0)
        tcp_keepalive_stop(listener);
    if (!req->retransmits)
        lopt->qlen_fresh--;
}

sock* tcp_check_req(sock* sk, sk_buff* skb, open_request* req, open_request** link)
{
    // Matches a segment against a half-open request. It returns the new child, null if the segment
    // needs no more than was done here, or the listener itself if the ack number is wrong. The
    // caller still owns the segment.
    tcb* ltp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    const tcphdr* th = (const tcphdr*)skb->data;
    u8 fl = th_flags(th);
    bool paws_reject = false;
    // A scratch record: only the timestamp and option fields are used.
    static tcb scratch;

    scratch.saw_ts = 0;
    if (th_doff(th) >= 6 && header_fits(skb, th, skb->len)) {
        tcp_parse_options(nullptr, th, &scratch);
        if (scratch.saw_ts) {
            scratch.ts_recent = req->ts_recent;
            // The request does not store when ts_recent was taken, so the time is estimated from
            // the doubling retransmit interval: 2 retransmits give 3 << 2 = 12 seconds ago. The
            // cap bounds the shift.
            scratch.ts_recent_when = now_seconds() - (3 << (req->retransmits < 20 ? req->retransmits : 20));
            paws_reject = tcp_paws_reject(&scratch, fl & TCPH_RST);
        }
    }

    // The same SYN again means our SYN-ACK was probably lost, so it is resent and the request
    // stays as it is.
    if (cb->seq == req->peer_isn && (fl & (TCPH_RST | TCPH_SYN | TCPH_ACK)) == TCPH_SYN && !paws_reject) {
        (void)req->ops->send_synack(sk, req, nullptr);
        return nullptr;
    }

    u32 left = req->peer_isn + 1;
    bool ok = !paws_reject &&
              (cb->seq == left || (after(cb->end_seq, left) && before(cb->seq, left + req->rcv_wnd)) ||
               (cb->seq == cb->end_seq && cb->seq == left + req->rcv_wnd));
    if (!ok) {
        if (!(fl & TCPH_RST))
            req->ops->send_ack(skb, req);
        if (paws_reject)
            NET_INC_STATS(NetPAWSEstab);
        return nullptr;
    }
    if (scratch.saw_ts && !after(cb->seq, left))
        req->ts_recent = scratch.rcv_tsval;
    // This SYN lies just before the window and was already counted, so its flag is ignored rather
    // than taken as a new SYN that would reset the request.
    if (cb->seq == req->peer_isn)
        fl &= (u8)~TCPH_SYN;
    if (fl & (TCPH_RST | TCPH_SYN))
        goto embryonic_reset;
    if (!(fl & TCPH_ACK))
        return nullptr;
    if (cb->ack_seq != req->local_isn + 1)
        return sk;
    // With accept_defer set, a bare ACK does not create a socket yet: the request is marked and
    // waits for the first data.
    if (ltp->accept_defer && cb->end_seq == left) {
        req->acked = 1;
        return nullptr;
    }
    {
        sock* child = ltp->af_ops->syn_recv_sock(sk, skb, req, nullptr);
        if (!child) {
            // No child could be made. By default the ACK is only remembered, and a later segment
            // can try again.
            if (!tcp_reset_on_accept_full) {
                req->acked = 1;
                return nullptr;
            }
            goto embryonic_reset;
        }
        // The request leaves the half-open table before joining the accept queue, because both use
        // req->next as their link. The newest goes to the head.
        req_unlink(sk, req, link);
        req->sk = child;
        sk->ack_backlog++;
        req->next = ltp->accept_queue;
        ltp->accept_queue = req;
        return child;
    }

embryonic_reset:
    NET_INC_STATS(NetEmbryonicRsts);
    // A reset is not answered with a reset. The request was still linked, so it is taken out of
    // the table before being freed.
    if (!(fl & TCPH_RST))
        req->ops->send_reset(skb);
    req_unlink(sk, req, link);
    req->ops->destructor(req);
    kmem_cache_free(tcp_openreq_cachep, req);
    return nullptr;
}

sock* tcp_create_openreq_child(sock* sk, open_request* req, sk_buff* skb)
{
    sock* newsk = sk_alloc(PF_INET, 2, 0);
    if (!newsk)
        return nullptr;
    // The child starts as a copy of the listener and so inherits its options. Whatever belongs to
    // one connection must be set again below: copied list heads, for example, still point into the
    // listener's queues. A new per-connection field in tcb needs a line here as well.
    __builtin_memcpy((void*)newsk, (const void*)sk, sizeof(sock));
    tcb* ntp = tcp_sk(newsk);
    newsk->state = TCP_SYN_RECV;
    newsk->pprev = nullptr;
    newsk->prev = nullptr;
    newsk->dport = req->peer_port;
    newsk->lock.users = 0;
    init_waitqueue_head(&newsk->lock.wq);
    newsk->rmem_alloc = newsk->wmem_alloc = newsk->omem_alloc = 0;
    skb_queue_head_init(&newsk->receive_queue);
    skb_queue_head_init(&newsk->write_queue);
    skb_queue_head_init(&newsk->error_queue);
    newsk->done = 0;
    newsk->owner = 0;
    newsk->backlog.head = newsk->backlog.tail = nullptr;
    newsk->write_space = tcp_space_callback;

    ntp->fast_path_word = 0;
    ntp->rcv_nxt = req->peer_isn + 1;
    // The SYN-ACK used up local_isn, so sending starts one past it and nothing is counted as
    // outstanding.
    ntp->snd_nxt = ntp->snd_una = ntp->snd_small_end = req->local_isn + 1;
    ntp->ack_pending = ntp->quick_acks = ntp->interactive = ntp->ack_blocked = 0;
    ntp->ack_timeout = ntp->last_recv_time = 0;
    ntp->last_seg_len = 0;
    ntp->peer_mss_est = 0;
    ntp->segs_since_ack = 0;
    if (skb->len >= 536)
        ntp->last_seg_len = (u16)skb->len;
    skb_queue_head_init(&ntp->reader_queue);
    ntp->reader_queue_mem = 0;
    ntp->reader_task = nullptr;
    ntp->reader_iov = nullptr;
    ntp->reader_len = 0;
    // Set to the SYN's own number, so the handshake ACK, one later, passes as newer and may update
    // the window.
    ntp->snd_wl1 = req->peer_isn;
    ntp->snd_wl2 = req->local_isn;
    ntp->retransmits = ntp->backoff = 0;
    ntp->srtt = 0;
    ntp->rtt_var = ntp->rto = 300;
    ntp->segs_out = ntp->fack_out = ntp->rexmit_out = 0;
    ntp->snd_ssthresh = 0x7fffffff;
    ntp->snd_cwnd = 2;
    ntp->cwnd_ack_count = 0;
    ntp->recover_seq = 0;
    ntp->dupack_count = 0;
    // Must come before tcp_keepalive_arm below, since the copied timers are still the listener's.
    tcp_init_xmit_timers(newsk);
    skb_queue_head_init(&ntp->ofo_queue);
    ntp->first_unsent = ntp->rexmit_head = nullptr;
    ntp->rcv_adv_base = ntp->copied_seq = req->peer_isn + 1;
    ntp->queue_end_seq = req->local_isn + 1;
    ntp->saw_ts = 0;
    ntp->probes_unanswered = 0;
    ntp->sack_count = 0;
    ntp->peer_isn = ntp->peer_fin_end = req->peer_isn;
    ntp->urg_state = 0;
    ntp->listen_state = nullptr;
    ntp->accept_queue = nullptr;
    ntp->req_table_lock = 0;
    newsk->err = 0;
    newsk->priority = 0;
    newsk->refcnt = 1;
    if (newsk->keepopen)
        tcp_keepalive_arm(newsk, ntp->ka_idle ? ntp->ka_idle : (u32)tcp_ka_idle);
    newsk->sock_socket = nullptr;
    newsk->sleep = nullptr;

    ntp->ts_on = req->ts_on;
    ntp->sack_on = req->sack_on;
    if (ntp->sack_on)
        ntp->sack_count = 0;
    ntp->rcv_wnd_limit = req->rcv_wnd_limit;
    ntp->rcv_wnd = req->rcv_wnd;
    ntp->ws_on = req->ws_on;
    if (ntp->ws_on) {
        ntp->snd_wnd_shift = req->snd_wnd_shift;
        ntp->rcv_wnd_shift = req->rcv_wnd_shift;
    } else {
        ntp->snd_wnd_shift = ntp->rcv_wnd_shift = 0;
        if (ntp->rcv_wnd_limit > 65535)
            ntp->rcv_wnd_limit = 65535;
    }
    const tcphdr* th = (const tcphdr*)skb->data;
    // Unlike the window in a SYN, the one in this segment is scaled, so the shifts must be settled
    // first.
    ntp->snd_wnd = ntp->snd_wnd_max = (u32)th_window(th) << ntp->snd_wnd_shift;
    if (ntp->ts_on) {
        ntp->ts_recent = req->ts_recent;
        ntp->ts_recent_when = now_seconds();
        ntp->base_hdr_len = 32;
    } else {
        ntp->ts_recent_when = 0;
        ntp->base_hdr_len = 20;
    }
    ntp->mss_limit = req->mss;
    return newsk;
}

int tcp_child_process(sock* parent, sock* child, sk_buff* skb)
{
    // The state is saved beforehand to notice the move out of SYN_RECV, at which point the
    // listener is told that a connection can be accepted. If a user holds the child, the segment
    // waits in its backlog instead.
    int state = child->state;
    int ret = 0;
    if (!child->lock.users) {
        ret = tcp_rcv_state_process(child, skb, (tcphdr*)skb->data, skb->len);
        if (state == TCP_SYN_RECV && child->state != state)
            parent->data_ready(parent, 0);
    } else {
        sk_add_backlog(child, skb);
    }
    return ret;
}

} // extern "C"
