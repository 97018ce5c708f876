// TCP output: the header and options of every segment, the write queue
// and its send test (windows, congestion window, Nagle), segment splits,
// the MSS and the receive window we offer; and the control segments: SYN,
// SYN-ACK, FIN, bare and delayed ACKs, RST.
#include <abi/errno.h>
#include <asm/checksum.h>
#include <tamro/inetdevice.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/route.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/tcp.h>
#include <tamro/timer.h>

extern "C" {

// Writes byte by byte in network order, so p needs no alignment and the host's byte order does not
// matter.
static inline void put_be32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Writes the SYN options and returns their length, a multiple of 4 in each combination. The sizes
// added up in syn_header_len and tcp_build_synack must match it, because the header is pushed
// before the options are written.
int tcp_syn_build_options(u8* p, int mss, int ts, int sack, int wscale_ok, int wscale, u32 tsval, u32 tsecr)
{
    u8* start = p;
    *p++ = TCPOPT_MSS;
    *p++ = TCPOLEN_MSS;
    *p++ = (u8)(mss >> 8);
    *p++ = (u8)mss;
    // With timestamps on, SACK-permitted takes the place of the two padding bytes, so both options
    // together still need 12 bytes.
    if (ts) {
        *p++ = sack ? TCPOPT_SACK_PERM : TCPOPT_NOP;
        *p++ = sack ? TCPOLEN_SACK_PERM : TCPOPT_NOP;
        *p++ = TCPOPT_TIMESTAMP;
        *p++ = TCPOLEN_TIMESTAMP;
        put_be32(p, tsval);
        put_be32(p + 4, tsecr);
        p += 8;
    } else if (sack) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_SACK_PERM;
        *p++ = TCPOLEN_SACK_PERM;
    }
    if (wscale_ok) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_WINDOW;
        *p++ = TCPOLEN_WINDOW;
        *p++ = (u8)wscale;
    }
    return (int)(p - start);
}

int tcp_build_options(u8* p, const tcb* tp, u32 tsval)
{
    u8* start = p;
    if (tp->ts_on) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_TIMESTAMP;
        *p++ = TCPOLEN_TIMESTAMP;
        put_be32(p, tsval);
        put_be32(p + 4, tp->ts_recent);
        p += 8;
    }
    // Two NOPs align the block list: two blocks take 2 + 2 + 16 = 20 bytes. tcp_current_mss and
    // tcp_transmit_skb reserve room by the same sum.
    if (tp->sack_on && tp->sack_count) {
        int n = tp->sack_count > TCP_MAX_SACKS ? TCP_MAX_SACKS : tp->sack_count;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_SACK;
        *p++ = (u8)(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * n);
        for (int i = 0; i < n; i++) {
            put_be32(p, tp->sack_blocks[i].start);
            put_be32(p + 4, tp->sack_blocks[i].end);
            p += 8;
        }
    }
    return (int)(p - start);
}

static int syn_header_len(void)
{
    return 20 + TCPOLEN_MSS + (tcp_use_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0) + (tcp_use_window_scaling ? 4 : 0) +
           (tcp_use_sack && !tcp_use_timestamps ? 4 : 0);
}

// What is left of the last window offered: base 1000, window 5000 and rcv_nxt 3000 leave 3000. The
// signed difference turns an overrun into 0 instead of a huge value.
u32 tcp_receive_window(const tcb* tp)
{
    s32 win = (s32)(tp->rcv_adv_base + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : (u32)win;
}

// Picks the window to offer from half the free receive buffer, capped by rcv_wnd_limit. It may
// come out below the window already offered; tcp_transmit_skb corrects that.
u32 tcp_choose_window(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    u32 limit = tp->rcv_wnd_limit;
    s32 free_space = (sk->rcvbuf - sk->rmem_alloc) / 2;
    if (free_space < 0)
        free_space = 0;
    u32 space = (u32)free_space;
    u32 mss = tp->peer_mss_est;
    if (space > limit)
        space = limit;
    if (mss > limit)
        mss = limit;
    u32 full = (u32)sk->rcvbuf / 2;
    if (full > limit)
        full = limit;
    // With less than half of the usable space free, quick ACKs stop, and below half a segment the
    // window closes rather than inviting tiny segments.
    if (space < full / 2) {
        tp->quick_acks = 0;
        if (space < mss / 2)
            return 0;
    }
    u32 window = tp->rcv_wnd;
    // Keeps the old window while it fits and lies within one segment of the space. With mss 1000
    // and space 5500, a window of 5000 stays, while 4000 is raised to 5000.
    if (window <= space && (s32)window > (s32)(space - mss))
        return window;
    return mss ? space / mss * mss : space;
}

// Sets the first window, the scale shift and the upper limit together. A *window_limit of 0 on
// entry means no limit was chosen.
void tcp_select_initial_window(u32 space, u32 mss, u32* rcv_wnd, u32* window_limit, u8* wscale, int wscale_ok)
{
    if (*window_limit == 0)
        *window_limit = TCP_MAX_WINDOW;
    if (space > *window_limit)
        space = *window_limit;
    if (mss && mss < space)
        space = space / mss * mss;
    *rcv_wnd = space < TCP_MAX_INIT_WINDOW ? space : TCP_MAX_INIT_WINDOW;
    *wscale = 0;
    if (wscale_ok) {
        // Halves the space until it fits the 16-bit header field: 200000 becomes 100000, then
        // 50000, for a shift of 2.
        while (space > TCP_MAX_WINDOW_NOSCALE && *wscale < TCP_MAX_WSCALE) {
            space >>= 1;
            (*wscale)++;
        }
    }
    // The limit must not exceed what the field can express with the chosen shift, or later windows
    // would be cut off when written to the header.
    u32 most = (u32)TCP_MAX_WINDOW_NOSCALE << *wscale;
    if (*window_limit > most)
        *window_limit = most;
}

// Derives the payload size from the path MTU and stores both. Over IPv4 with timestamps, 1500
// gives 1500 - 20 - 20 = 1460, less 12 option bytes = 1448.
int tcp_set_mss_for_pmtu(sock* sk, u32 pmtu)
{
    tcb* tp = tcp_sk(sk);
    int mss = (int)pmtu - tp->af_ops->net_header_len - 20;
    if (mss > tp->mss_limit)
        mss = tp->mss_limit;
    // The floor is applied before the TCP options are taken off, so the result can end up below
    // TCP_MIN_SNDMSS by their length.
    mss -= tp->ip_opt_len;
    if (mss < TCP_MIN_SNDMSS)
        mss = TCP_MIN_SNDMSS;
    mss -= tp->base_hdr_len - 20;
    // Keeps a segment to half the largest window the peer has offered, so that one segment cannot
    // fill it. A snd_wnd_max of 0 means none is known yet.
    if (tp->snd_wnd_max && mss > (int)(tp->snd_wnd_max / 2)) {
        mss = (int)(tp->snd_wnd_max / 2);
        if (mss < 68 - tp->base_hdr_len)
            mss = 68 - tp->base_hdr_len;
    }
    tp->pmtu_seen = pmtu;
    tp->snd_mss = (u16)mss;
    return mss;
}

// Lowers adv_mss if the route now allows less, but does not raise it again.
int tcp_syn_mss(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    dst_entry* dst = sk->dst_cache;
    if (dst && dst->advmss < tp->adv_mss)
        tp->adv_mss = (u16)dst->advmss;
    return tp->adv_mss;
}

// Refreshes the stored size when the route's MTU has changed, then takes off the room for SACK
// blocks, which varies from segment to segment and so is not stored.
unsigned tcp_current_mss(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    dst_entry* dst = sk->dst_cache;
    if (dst && dst->pmtu != tp->pmtu_seen)
        tcp_set_mss_for_pmtu(sk, dst->pmtu);
    unsigned mss = tp->snd_mss;
    if (tp->sack_on && tp->sack_count)
        mss -= TCPOLEN_SACK_BASE + 2 + TCPOLEN_SACK_PERBLOCK * tp->sack_count;
    return mss;
}

// Half of the smallest of the congestion window, the segments in flight and the full segments'
// worth of bytes in flight, but at least 2. With 10, 8 and 6 the result is 3.
u32 tcp_reduced_ssthresh(const tcb* tp)
{
    u32 in_flight = tp->segs_out - tp->fack_out + tp->rexmit_out;
    u32 least = tp->snd_cwnd < in_flight ? tp->snd_cwnd : in_flight;
    if (tp->snd_mss) {
        u32 flight = (tp->snd_nxt - tp->snd_una) / tp->snd_mss;
        if (flight < least)
            least = flight;
    }
    least /= 2;
    return least < 2 ? 2 : least;
}

// After more than one rto with nothing outstanding, the old congestion window says little about
// the path, so it is cut to a starting value. A smaller window is left as it is.
static void restart_after_idle(tcb* tp)
{
    if (tp->segs_out || (u32)jiffies - tp->last_send_time <= tp->rto)
        return;
    u32 init = 2;
    if (tp->srtt >= 1 && tp->srtt <= 16) // a round trip of at most 2 ticks
        init = tp->snd_mss < 1096 ? 4 : tp->snd_mss <= 1460 ? 3 : 2;
    if (init > tp->cwnd_limit)
        init = tp->cwnd_limit;
    if (tp->snd_cwnd > init)
        tp->snd_cwnd = init;
}

// Decides whether a segment may go out now: Nagle first, then the congestion window, the peer's
// window, and no retransmission timeout in progress. It may also shrink snd_cwnd through
// restart_after_idle.
int tcp_snd_test(sock* sk, sk_buff* skb, unsigned cur_mss, int nagle_check)
{
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    restart_after_idle(tp);
    bool fin = cb->flags & TCPH_FIN;
    if (nagle_check && skb->len < cur_mss && !(cb->flags & (TCPH_FIN | TCPH_URG))) {
        // True while the last short segment sent is unacknowledged. The second comparison discards
        // a stale snd_small_end that wrapping has left ahead of snd_nxt.
        bool small_unacked = after(tp->snd_small_end, tp->snd_una) && !after(tp->snd_small_end, tp->snd_nxt);
        bool hold = tp->nagle_mode == 2 || (tp->nagle_mode == 0 && tp->segs_out && small_unacked);
        // Holding back pays off only if more data can be added to the buffer, so a segment with
        // under 32 bytes of tail room is not held.
        if (hold && skb_tailroom(skb) >= 32)
            return 0;
    }
    // A FIN may exceed the congestion window, so that closing does not wait for it.
    if (!(tp->segs_out - tp->fack_out + tp->rexmit_out < tp->snd_cwnd || fin))
        return 0;
    if (after(cb->end_seq, tp->snd_una + tp->snd_wnd))
        return 0;
    return tp->retransmits == 0;
}

static void arm_rexmit_if_idle(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    if (!timer_pending(&tp->rexmit_timer))
        reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
}

// Puts the TCP header on skb and passes it to the IP layer. The buffer is changed, so queued
// segments come through send_clone. A null skb, as from a failed clone, returns -ENOBUFS.
int tcp_transmit_skb(sock* sk, sk_buff* skb)
{
    if (!skb)
        return -ENOBUFS;
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    bool syn = cb->flags & TCPH_SYN;
    int size = syn ? syn_header_len() : tp->base_hdr_len;
    if (!syn && tp->sack_on && tp->sack_count)
        size += TCPOLEN_SACK_BASE + 2 + TCPOLEN_SACK_PERBLOCK * tp->sack_count;
    tcphdr* th = (tcphdr*)skb_push(skb, (unsigned)size);
    skb->transport_hdr = (unsigned char*)th;
    skb_set_owner_w(skb, sk);

    th->source = sk->sport;
    th->dest = sk->dport;
    th->seq = net_htonl(cb->seq);
    th->ack_seq = net_htonl(tp->rcv_nxt);
    // The header length goes in 32-bit words in the upper four bits: 32 bytes give 8, stored as
    // 0x80.
    th->doff_res = (u8)((size / 4) << 4);
    th->flags = cb->flags;
    th->check = 0;
    th->urg_ptr = net_htons(cb->urg_ptr);
    u8* opts = (u8*)(th + 1);
    if (syn) {
        // The window in a SYN goes unscaled, as the shift is itself still being offered in the
        // options.
        th->window = net_htons((u16)tp->rcv_wnd);
        tcp_syn_build_options(opts, tcp_syn_mss(sk), tcp_use_timestamps, tcp_use_sack, tcp_use_window_scaling,
                              tp->rcv_wnd_shift, cb->sent_at, tp->ts_recent);
    } else {
        u32 win = tcp_choose_window(sk);
        u32 open = tcp_receive_window(tp);
        // An offered window must not shrink, since the peer may already have sent data to fill it.
        if (win < open)
            win = open;
        tp->rcv_wnd = win;
        // tcp_receive_window measures from here, so the base has to change together with rcv_wnd.
        tp->rcv_adv_base = tp->rcv_nxt;
        th->window = net_htons((u16)(win >> tp->rcv_wnd_shift));
        tcp_build_options(opts, tp, cb->sent_at);
    }
    tp->af_ops->send_check(sk, th, (int)skb->len, skb);

    // This segment acknowledges everything received, so pending ACK state is cleared. A
    // delayed-ACK timer still waiting held a socket reference, which is dropped with it.
    if (cb->flags & TCPH_ACK) {
        if (tp->quick_acks && --tp->quick_acks == 0)
            tp->ack_timeout = TCP_ATO_MIN;
        tp->ack_pending = 0;
        tp->segs_since_ack = 0;
        tp->ack_blocked = 0;
        if (del_timer(&tp->dack_timer))
            sock_put(sk);
    }
    // Longer than its header means the segment carries data. Sending data within ack_timeout of
    // the last receipt marks the connection as interactive.
    if (skb->len != (u32)size) {
        if ((u32)jiffies - tp->last_recv_time < tp->ack_timeout)
            tp->interactive = 1;
        tp->last_send_time = (u32)jiffies;
    }
    TCP_INC_STATS(TcpOutSegs);
    int err = tp->af_ops->queue_xmit(skb);
    // Zero and negative results go straight back. A positive one signals local congestion, so the
    // congestion window is cut as if a segment had been lost.
    if (err <= 0)
        return err;
    if (!(tp->recover_seq && !before(tp->recover_seq, tp->snd_nxt))) {
        u32 th_new = tcp_reduced_ssthresh(tp);
        if (th_new > tp->cwnd_limit)
            th_new = tp->cwnd_limit;
        tp->snd_ssthresh = th_new;
        tp->cwnd_ack_count = 0;
        tp->snd_cwnd = tp->snd_ssthresh;
        tp->recover_seq = tp->snd_nxt;
    }
    // Code 2 counts as sent, so callers move snd_nxt on; for another positive code they keep the
    // segment as unsent.
    return err == 2 ? 0 : err;
}

// Sends a clone of a queued segment; the queued one stays for retransmission.
static int send_clone(sock* sk, sk_buff* skb, int priority)
{
    // Stamped on the queued segment before cloning, so that the clone's timestamp option and the
    // queue's copy agree.
    TCP_SKB_CB(skb)->sent_at = (u32)jiffies;
    return tcp_transmit_skb(sk, skb_clone(skb, priority));
}

// Appends a segment and sends it at once if nothing older waits. first_unsent moves only when it
// was null, which keeps the queue in order: sent segments first, then unsent ones.
void tcp_queue_and_send(sock* sk, sk_buff* skb, int force_queue, unsigned cur_mss)
{
    tcb* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tp->queue_end_seq = cb->end_seq;
    skb_queue_tail(&sk->write_queue, skb);
    if (!force_queue && !tp->first_unsent && tcp_snd_test(sk, skb, cur_mss, 1)) {
        if (send_clone(sk, skb, ALLOC_KERNEL) == 0) {
            tp->snd_nxt = cb->end_seq;
            // Remembers the end of a short segment for the Nagle test in tcp_snd_test.
            if (skb->len < cur_mss)
                tp->snd_small_end = cb->end_seq;
            tp->segs_out++;
            arm_rexmit_if_idle(sk);
            return;
        }
    }
    if (!tp->first_unsent)
        tp->first_unsent = skb;
}

static sk_buff* next_in_queue(sock* sk, sk_buff* skb)
{
    return skb->next == (sk_buff*)&sk->write_queue ? nullptr : skb->next;
}

// Sends from first_unsent until a test, split or send fails. Returns nonzero when nothing was
// sent, nothing is in flight and data still waits; no ACK will then restart output, so the caller
// has to.
int tcp_xmit_queued(sock* sk)
{
    if (sk->state == TCP_CLOSE)
        return 0;
    tcb* tp = tcp_sk(sk);
    unsigned mss = tcp_current_mss(sk);
    int sent = 0;
    // Each turn sends one queued segment or stops: bounded by the queue.
    while (sk_buff* skb = tp->first_unsent) {
        // Nagle is checked for the last segment alone, since data queued behind a short one can no
        // longer be added to it.
        if (!tcp_snd_test(sk, skb, mss, next_in_queue(sk, skb) == nullptr))
            break;
        // The segment may have been built for a larger size. A failed split leaves it at
        // first_unsent for a later try.
        if (skb->len > mss && tcp_split_segment(sk, skb, mss))
            break;
        if (send_clone(sk, skb, ALLOC_ATOMIC))
            break;
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        tp->first_unsent = next_in_queue(sk, skb);
        tp->snd_nxt = cb->end_seq;
        if (skb->len < mss)
            tp->snd_small_end = cb->end_seq;
        tp->segs_out++;
        sent++;
    }
    if (sent) {
        arm_rexmit_if_idle(sk);
        return 0;
    }
    return tp->segs_out == 0 && tp->first_unsent;
}

// Cuts skb to len bytes and puts the rest in a new buffer right behind it. The caller must pass
// len below skb->len. segs_out is untouched, so splitting a segment already sent needs its own
// adjustment.
int tcp_split_segment(sock* sk, sk_buff* skb, u32 len)
{
    u32 n = skb->len - len;
    sk_buff* buff = sock_wmalloc(sk, n + TCP_CTL_ALLOC, 1, ALLOC_ATOMIC);
    if (!buff)
        return -ENOMEM;
    skb_reserve(buff, TCP_CTL_RESERVE);
    tcp_seg_cb* oc = TCP_SKB_CB(skb);
    tcp_seg_cb* nc = TCP_SKB_CB(buff);
    nc->seq = oc->seq + len;
    nc->end_seq = oc->end_seq;
    nc->flags = oc->flags;
    // FIN and PSH belong to the end of the data, so they remain on the second part alone.
    oc->flags &= (u8)~(TCPH_FIN | TCPH_PSH);
    nc->urg_ptr = 0;
    if (oc->flags & TCPH_URG) {
        // The urgent mark goes with the part it points into: pointer 700 and len 500 clear it on
        // the first part and give the second a pointer of 200.
        if (len < oc->urg_ptr) {
            oc->flags &= (u8)~TCPH_URG;
            nc->urg_ptr = (u16)(oc->urg_ptr - len);
            oc->urg_ptr = 0;
        } else {
            nc->flags &= (u8)~TCPH_URG;
        }
    } else {
        nc->flags &= (u8)~TCPH_URG;
    }
    nc->sack_state = 0;
    buff->csum = csum_partial_copy(skb->data + len, skb_put(buff, n), (int)n, 0);
    // The second part keeps the old end_seq, including the number a FIN takes up; the first ends
    // where the second begins.
    oc->end_seq = nc->seq;
    skb_trim(skb, len);
    skb->csum = csum_partial(skb->data, (int)len, 0);
    nc->sent_at = oc->sent_at;
    __skb_insert(buff, skb, skb->next, skb->list);
    return 0;
}

// ---- control segments ----

static sk_buff* ctl_alloc(sock* sk, int priority, bool charged)
{
    sk_buff* skb = charged ? sock_wmalloc(sk, TCP_CTL_ALLOC, 1, priority) : alloc_skb(TCP_CTL_ALLOC, priority);
    if (skb) {
        skb_reserve(skb, TCP_CTL_RESERVE);
        skb->csum = 0;
    }
    return skb;
}

static void set_seg(sk_buff* skb, u8 flags, u32 seq, u32 end_seq)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->flags = flags;
    cb->sack_state = 0;
    cb->urg_ptr = 0;
    cb->seq = seq;
    cb->end_seq = end_seq;
    cb->sent_at = (u32)jiffies;
}

// Puts FIN on the last unsent segment if there is one, otherwise queues a segment of its own. That
// second path can sleep, so it needs process context.
void tcp_queue_fin(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    unsigned mss = tcp_current_mss(sk);
    if (tp->first_unsent) {
        sk_buff* last = sk->write_queue.prev;
        tcp_seg_cb* cb = TCP_SKB_CB(last);
        cb->flags |= TCPH_FIN;
        cb->end_seq++;
        tp->queue_end_seq++;
        // If this is the one unsent segment and it fits the window, it goes out directly, past
        // Nagle and the congestion window, as no further data can follow.
        if (last == tp->first_unsent && !after(cb->end_seq, tp->snd_una + tp->snd_wnd) && !tp->retransmits) {
            if (send_clone(sk, last, ALLOC_ATOMIC) == 0) {
                tp->first_unsent = nullptr;
                tp->snd_nxt = cb->end_seq;
                tp->segs_out++;
                arm_rexmit_if_idle(sk);
            }
        }
        return;
    }
    sk_buff* skb;
    // A close cannot be dropped for lack of memory, so it yields and tries again until a buffer is
    // found.
    while (!(skb = ctl_alloc(sk, ALLOC_KERNEL, true)))
        schedule();
    set_seg(skb, TCPH_FIN | TCPH_ACK, tp->queue_end_seq, tp->queue_end_seq + 1);
    tcp_queue_and_send(sk, skb, 0, mss);
    if (tp->first_unsent && tcp_snd_test(sk, tp->first_unsent, mss, 1))
        tcp_xmit_queued(sk);
    // With nothing in flight no ACK will come to restart output, so the probe timer has to do it.
    if (tp->first_unsent && !tp->segs_out && !timer_pending(&tp->zwp_timer))
        reset_xmit_timer(sk, TCP_TIMER_PROBE, tp->rto);
}

// Neither queued nor retransmitted; if no buffer is to be had, the reset is simply not sent.
void tcp_send_rst_now(sock* sk, int priority)
{
    tcb* tp = tcp_sk(sk);
    sk_buff* skb = ctl_alloc(sk, priority, false);
    if (!skb)
        return;
    set_seg(skb, TCPH_RST | TCPH_ACK, tp->snd_nxt, tp->snd_nxt);
    tcp_transmit_skb(sk, skb);
}

// The segment takes up no sequence space and is not queued. Its buffer is not charged to the
// socket, so a full send buffer cannot hold back an ACK.
void tcp_ack_now(sock* sk)
{
    if (sk->state == TCP_CLOSE)
        return;
    tcb* tp = tcp_sk(sk);
    sk_buff* skb = ctl_alloc(sk, ALLOC_ATOMIC, false);
    // Without a buffer the ACK is handed to the delayed-ACK timer, so that it is late rather than
    // lost.
    if (!skb) {
        tp->ack_pending = 1;
        tp->ack_timeout = TCP_DELACK_MAX;
        reset_xmit_timer(sk, TCP_TIMER_DELACK, TCP_DELACK_RETRY);
        return;
    }
    set_seg(skb, TCPH_ACK, tp->snd_nxt, tp->snd_nxt);
    tcp_transmit_skb(sk, skb);
}

// Starts or shortens the delayed-ACK timer. A pending timer holds one socket reference: it is
// taken when none was pending, passed on when the timer is set again, and dropped when the ACK
// goes out at once.
void tcp_delay_ack(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    unsigned long timeout = jiffies + tp->ack_timeout;
    local_bh_disable();
    if (del_timer(&tp->dack_timer)) {
        // An ACK due within a quarter of ack_timeout is sent now. With 40 ticks at time 1000, a
        // timer due at 1008 sends at once; one due at 1030 stays at 1030 instead of moving to
        // 1040.
        if (tp->ack_blocked || !before((u32)(jiffies + tp->ack_timeout / 4), (u32)tp->dack_timer.expires)) {
            local_bh_enable();
            tcp_ack_now(sk);
            sock_put(sk);
            return;
        }
        if (before((u32)tp->dack_timer.expires, (u32)timeout))
            timeout = tp->dack_timer.expires;
    } else {
        sock_hold(sk);
    }
    tp->dack_timer.expires = timeout;
    add_timer(&tp->dack_timer);
    local_bh_enable();
}

static u16 clamp_peer_mss(u32 v)
{
    if (v > TCP_DEFAULT_MSS)
        v = TCP_DEFAULT_MSS;
    if (v < TCP_MIN_RCVMSS)
        v = TCP_MIN_RCVMSS;
    return (u16)v;
}

// Opens a connection: sizes and window first, then the hash, then the sequence state and the SYN
// itself. It takes over buff, which is queued on success and freed on failure.
int tcp_send_syn(sock* sk, sk_buff* buff)
{
    tcb* tp = tcp_sk(sk);
    dst_entry* dst = sk->dst_cache;
    skb_reserve(buff, TCP_CTL_RESERVE);
    buff->csum = 0;
    tp->base_hdr_len = tcp_use_timestamps ? 32 : 20;
    if (tp->user_mss_limit)
        tp->mss_limit = tp->user_mss_limit;
    tp->snd_wnd_max = 0;
    tcp_set_mss_for_pmtu(sk, dst ? dst->pmtu : 576);
    tp->peer_mss_est = clamp_peer_mss(dst ? dst->advmss : tp->snd_mss);
    if (!tp->rcv_wnd_limit && dst)
        tp->rcv_wnd_limit = dst->window;
    tp->adv_mss = (u16)(dst ? dst->advmss : tp->snd_mss);
    tcp_select_initial_window((u32)sk->rcvbuf / 2, tp->adv_mss - (tp->base_hdr_len - 20), &tp->rcv_wnd,
                              &tp->rcv_wnd_limit, &tp->rcv_wnd_shift, tcp_use_window_scaling);

    // The state changes before hash_connecting runs and goes back to TCP_CLOSE if that fails,
    // before any sequence state is reset.
    tcp_change_state(sk, TCP_SYN_SENT);
    if (tp->af_ops->hash_connecting(sk)) {
        tcp_change_state(sk, TCP_CLOSE);
        kfree_skb(buff);
        return -EADDRNOTAVAIL;
    }
    sk->err = 0;
    sk->done = 0;
    tp->snd_wnd = tp->snd_wl1 = tp->rcv_nxt = tp->rcv_adv_base = tp->copied_seq = 0;
    tp->rto = TCP_TIMEOUT_INIT;
    tp->snd_wl2 = tp->snd_una = tp->snd_small_end = tp->queue_end_seq;
    tcp_init_xmit_timers(sk);
    tp->retransmits = 0;
    tp->fack_out = tp->rexmit_out = 0;

    // The SYN uses up one sequence number: with queue_end_seq at 1000 it covers 1000 to 1001, so
    // snd_una stays 1000 and snd_nxt becomes 1001.
    u32 seq = tp->queue_end_seq++;
    set_seg(buff, TCPH_SYN, seq, tp->queue_end_seq);
    tp->snd_nxt = tp->queue_end_seq;
    tp->syn_sent_time = TCP_SKB_CB(buff)->sent_at;
    skb_queue_tail(&sk->write_queue, buff);
    tp->segs_out++;
    // The result can be ignored, because the SYN remains on the write queue and the retransmit
    // timer set below sends it again.
    tcp_transmit_skb(sk, skb_clone(buff, ALLOC_KERNEL));
    TCP_INC_STATS(TcpActiveOpens);
    reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
    return 0;
}

// Builds a SYN-ACK from the request alone, as no connected socket exists yet. It comes back
// unqueued with th->check still zero, so the caller must fill in the checksum and send it.
sk_buff* tcp_build_synack(sock* sk, dst_entry* dst, open_request* req)
{
    sk_buff* skb = sock_wmalloc(sk, TCP_CTL_ALLOC, 1, ALLOC_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, TCP_CTL_RESERVE);
    // The buffer gets a route reference of its own, apart from the caller's.
    dst_get(dst);
    skb->dst = dst;
    int size = 20 + TCPOLEN_MSS + (req->ts_on ? TCPOLEN_TSTAMP_ALIGNED : 0) + (req->ws_on ? 4 : 0) +
               (req->sack_on && !req->ts_on ? 4 : 0);
    tcphdr* th = (tcphdr*)skb_push(skb, (unsigned)size);
    skb->transport_hdr = (unsigned char*)th;
    memset(th, 0, sizeof *th);
    th->flags = TCPH_SYN | TCPH_ACK;
    th->doff_res = (u8)((size / 4) << 4);
    th->source = sk->sport;
    th->dest = req->peer_port;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq = req->local_isn;
    cb->end_seq = req->local_isn + 1;
    th->seq = net_htonl(cb->seq);
    th->ack_seq = net_htonl(req->peer_isn + 1);
    // Zero means the window has not been chosen yet. A repeated SYN-ACK finds it set and so offers
    // the same window and shift as the first.
    if (req->rcv_wnd == 0) {
        tcb* tp = tcp_sk(sk);
        req->rcv_wnd_limit = tp->rcv_wnd_limit ? tp->rcv_wnd_limit : dst->window;
        u32 wnd = 0, limit = req->rcv_wnd_limit;
        u8 shift = 0;
        tcp_select_initial_window((u32)sk->rcvbuf / 2, dst->advmss - (req->ts_on ? TCPOLEN_TSTAMP_ALIGNED : 0), &wnd,
                                  &limit, &shift, req->ws_on);
        req->rcv_wnd = wnd;
        req->rcv_wnd_limit = limit;
        req->rcv_wnd_shift = shift & 15;
    }
    th->window = net_htons((u16)(req->rcv_wnd < TCP_MAX_INIT_WINDOW ? req->rcv_wnd : TCP_MAX_INIT_WINDOW));
    cb->sent_at = (u32)jiffies;
    tcp_syn_build_options((u8*)(th + 1), (int)dst->advmss, req->ts_on, req->sack_on, req->ws_on, req->rcv_wnd_shift,
                          cb->sent_at, req->ts_recent);
    skb->csum = 0;
    th->check = 0;
    TCP_INC_STATS(TcpOutSegs);
    return skb;
}

// Answers with a SYN-ACK from the connecting socket itself. It starts at snd_una, the number the
// unacknowledged SYN holds, so snd_nxt does not move. No timer is armed here.
int tcp_sock_send_synack(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    sk_buff* skb = ctl_alloc(sk, ALLOC_ATOMIC, true);
    if (!skb)
        return -ENOMEM;
    set_seg(skb, TCPH_SYN | TCPH_ACK, tp->snd_una, tp->snd_una + 1);
    skb_queue_tail(&sk->write_queue, skb);
    tp->segs_out++;
    return tcp_transmit_skb(sk, skb_clone(skb, ALLOC_ATOMIC));
}

} // extern "C"
