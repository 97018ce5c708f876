// TCP timers and what they send: the retransmit timer with its back-off and
// give-up limits, the delayed-ACK and zero-window probe timers, keepalive,
// the orphan's FIN-WAIT-2 wait and the listener's SYN-ACK sweep; and the
// retransmission of queued segments (one at a time, the walk after a
// timeout, the SACK holes of fast recovery, everything after a path MTU
// drop) and the probes of a closed window.
//
// A pending timer holds one reference on its sock; the timer function drops
// it when it has run.
#include <abi/errno.h>
#include <asm/checksum.h>
#include <tamro/dst.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/tcp.h>

// Drives a sock's timers and the sends they cause. A timer function first looks at sk->lock.users;
// while a process owns the sock it only rearms itself for a little later. Otherwise the
// retransmit, probe and keepalive timers count failures in retransmits or probes_unanswered, give
// up through tcp_timeout_abort, or send and rearm. Resends go through tcp_retransmit_skb, which
// works on the part of the write queue before first_unsent and keeps segs_out and rexmit_out in
// step. In the return values of the senders, above zero leads to a quick retry without back-off,
// while zero or below counts as an attempt.
static inline u32 now_ticks(void)
{
    return (u32)jiffies;
}

// The segment after skb on the write queue, or null at its end.
static inline sk_buff* wq_next(sock* sk, sk_buff* skb)
{
    // The queue is a ring through its own head, so reaching the head again means the end.
    return skb->next == (sk_buff*)&sk->write_queue ? nullptr : skb->next;
}

// Back-off by shifting: 20 ticks with shift 3 give 160, or cap if that is less. A shift of 16 or
// more goes straight to cap, since the back-off counters run up to 255 and a u32 cannot be shifted
// that far.
static inline u32 shifted_rto(u32 rto, unsigned shift, u32 cap)
{
    return shift >= 16 || (rto << shift) > cap ? cap : rto << shift;
}

extern "C" {

// ---- arming and stopping ----

void tcp_init_xmit_timers(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    // Pairs each timer with its function; all of them get the sock as data, which is why the
    // functions cast it back first.
    struct {
        kernel_timer* t;
        void (*fn)(unsigned long);
    } timers[] = {{&tp->rexmit_timer, tcp_retransmit_timer},
                  {&tp->dack_timer, tcp_delack_timer},
                  {&tp->zwp_timer, tcp_probe_timer},
                  {&sk->timer, tcp_keepalive_timer}};
    for (auto& e : timers) {
        init_timer(e.t);
        e.t->function = e.fn;
        e.t->data = (unsigned long)sk;
    }
}

// mod_timer tells whether the timer was already pending. Only a timer that was idle takes a new
// reference; moving a pending one keeps the reference it has. Callers keep bottom halves off, so
// the timer cannot run on this CPU between being armed and sock_hold.
static void arm(sock* sk, kernel_timer* t, unsigned long when)
{
    if (!mod_timer(t, jiffies + when))
        sock_hold(sk);
}

// The reference is dropped only if the timer was really pending. One that has already fired drops
// its own at the end of its function, and a second put here would release the sock too early.
static void stop(sock* sk, kernel_timer* t)
{
    if (del_timer(t))
        tcp_timer_put(sk);
}

void reset_xmit_timer(sock* sk, int what, unsigned long when)
{
    tcb* tp = tcp_sk(sk);
    local_bh_disable();
    switch (what) {
    case TCP_TIMER_RETRANS:
        // With a retransmission due, acknowledgements of the resent data will report the window,
        // so the probe timer is not needed beside it.
        stop(sk, &tp->zwp_timer);
        if (when > TCP_RTO_MAX) {
            printk("<7>reset_xmit_timer sk=%p when=0x%lx, caller=%p\n", sk, when,
                   __builtin_return_address(0));
            when = TCP_RTO_MAX;
        }
        arm(sk, &tp->rexmit_timer, when);
        break;
    case TCP_TIMER_DELACK:
        arm(sk, &tp->dack_timer, when);
        break;
    case TCP_TIMER_PROBE:
        arm(sk, &tp->zwp_timer, when);
        break;
    default:
        printk("<7>bug: unknown timer value\n");
        break;
    }
    local_bh_enable();
}

// Stops all four timers and gives back their references. The caller needs a reference of its own
// if it goes on using the sock.
void tcp_clear_xmit_timers(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    local_bh_disable();
    stop(sk, &tp->rexmit_timer);
    stop(sk, &tp->dack_timer);
    tp->ack_blocked = 0;
    stop(sk, &tp->zwp_timer);
    stop(sk, &sk->timer);
    local_bh_enable();
}

void tcp_keepalive_arm(sock* sk, unsigned long len)
{
    local_bh_disable();
    arm(sk, &sk->timer, len);
    local_bh_enable();
}

void tcp_keepalive_stop(sock* sk)
{
    local_bh_disable();
    stop(sk, &sk->timer);
    local_bh_enable();
}

void tcp_set_keepalive(sock* sk, int val)
{
    if ((1u << sk->state) & TCPF_IDLE)
        return;
    tcb* tp = tcp_sk(sk);
    // Compares with the old sk->keepopen, so the caller must store the new value afterwards.
    // Switching on what is already on leaves the running timer alone instead of starting the idle
    // period again.
    if (val && !sk->keepopen)
        tcp_keepalive_arm(sk, tp->ka_idle ? tp->ka_idle : (u32)tcp_ka_idle);
    else if (!val)
        tcp_keepalive_stop(sk);
}

// A soft error remembered earlier tells the user more than a bare timeout, so it wins. The error
// is set before error_report, so whoever is woken finds it there.
void tcp_timeout_abort(sock* sk)
{
    sk->err = sk->err_soft ? sk->err_soft : ETIMEDOUT;
    sk->error_report(sk);
    tcp_finish_close(sk);
}

// Lets the route's owner reconsider a path that does not seem to work. The return value replaces
// the cached route, so the old pointer must not be used after the call.
static void negative_advice(sock* sk)
{
    dst_entry* d = sk->dst_cache;
    if (d && d->ops && d->ops->negative_advice)
        sk->dst_cache = d->ops->negative_advice(d);
}

// Returns 1 after it has aborted the sock, and the caller must then send nothing more. The test
// comes before the next resend: with a limit of 5, five counted attempts go out and the following
// timeout aborts.
int tcp_retries_exceeded(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    int limit;
    if ((1u << sk->state) & TCPF_CONNECTING) {
        // A connecting sock doubts its route after the first resend; others wait for
        // tcp_advice_retries of them.
        if (tp->retransmits)
            negative_advice(sk);
        limit = tp->syn_retry_limit ? tp->syn_retry_limit : tcp_syn_retry_limit;
    } else {
        if (tp->retransmits >= tcp_advice_retries)
            negative_advice(sk);
        // A sock without an owner has its own limit, as no process is left to wait for the result.
        limit = sk->dead ? tcp_orphan_abort_retries : tcp_abort_retries;
    }
    if (tp->retransmits >= limit) {
        tcp_timeout_abort(sk);
        return 1;
    }
    return 0;
}

// ---- retransmission ----

int tcp_retransmit_skb(sock* sk, sk_buff* skb)
{
    tcb* tp = tcp_sk(sk);
    if (!skb) {
        printk("tcp_retransmit_skb: bug, skb==NULL, caller=%p\n", __builtin_return_address(0));
        return -EFAULT;
    }
    unsigned cur_mss = tcp_current_mss(sk);
    if (skb->len > cur_mss) {
        if (tcp_split_segment(sk, skb, cur_mss))
            return -ENOMEM;
        // The split made two sent segments out of one.
        tp->segs_out++;
    }
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    sk_buff* next = wq_next(sk, skb);
    // Only a segment below half the MSS tries to merge. The next one must have been sent already,
    // because the merge lowers segs_out and would otherwise count data that never went out.
    if (!(cb->flags & TCPH_SYN) && skb->len < cur_mss / 2 && next && next != tp->first_unsent &&
        tcp_merge_on_rexmit)
        tcp_rexmit_merge(sk, skb, (int)cur_mss);
    if (tp->af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;
    // All the data is acknowledged and only the FIN is left. With data from 1000 to 1099, the FIN
    // is 1100 and end_seq 1101; once snd_una is 1100, the segment shrinks to the bare FIN with seq
    // 1100.
    if (skb->len && (cb->flags & TCPH_FIN) && tp->snd_una == cb->end_seq - 1) {
        cb->seq = tp->snd_una;
        skb_trim(skb, 0);
        skb->csum = 0;
    }
    // The mark keeps tcp_fack_rexmit from choosing this segment again in the same recovery.
    cb->sack_state |= SEG_RETRANS;
    tp->rexmit_out++;
    cb->sent_at = now_ticks();
    // The queued segment stays for further resends, so something else is sent. If an earlier clone
    // still exists, its data is shared and may be in a device queue; a full copy keeps new headers
    // from being written into it.
    sk_buff* out = skb_cloned(skb) ? skb_copy(skb, ALLOC_ATOMIC) : skb_clone(skb, ALLOC_ATOMIC);
    TCP_INC_STATS(TcpRetransSegs);
    return tcp_transmit_skb(sk, out);
}

// Appends the next segment to this one and frees it, or quietly does nothing if that is not
// possible. The caller must have made sure that next has been sent.
void tcp_rexmit_merge(sock* sk, sk_buff* skb, int cur_mss)
{
    tcb* tp = tcp_sk(sk);
    sk_buff* next = wq_next(sk, skb);
    if (!next)
        return;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcp_seg_cb* ncb = TCP_SKB_CB(next);
    // Cloned data may still be read elsewhere and must not grow or move. An urgent first segment,
    // a SACKed successor, too little tailroom or a sum above the MSS also rule the merge out.
    if (skb_cloned(skb) || skb_cloned(next) || (cb->flags & TCPH_URG) || (ncb->sack_state & SEG_SACKED) ||
        skb_tailroom(skb) < (int)next->len || (int)(skb->len + next->len) > cur_mss)
        return;
    skb_unlink(next);
    u32 old_len = skb->len;
    unsigned char* to = skb_put(skb, next->len);
    __builtin_memcpy(to, next->data, next->len);
    // The checksum adds 16-bit pairs, so bytes appended at an odd offset would fall in the wrong
    // halves. The old sum is continued only from a multiple of four: after 1000 bytes it goes on,
    // after 1001 everything is summed again.
    if (old_len % 4)
        skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    else
        skb->csum = csum_partial(to, (int)next->len, skb->csum);
    cb->end_seq = ncb->end_seq;
    cb->flags |= ncb->flags;
    // The urgent pointer counts from the start of its segment. With 100 bytes in front, 5 becomes
    // 105.
    if (ncb->flags & TCPH_URG)
        cb->urg_ptr = (u16)(old_len + ncb->urg_ptr);
    // The merged segment is resent as one; the walk must not point at the gone one.
    if ((ncb->sack_state & SEG_RETRANS) && tp->rexmit_out)
        tp->rexmit_out--;
    if (tp->rexmit_head == next)
        tp->rexmit_head = skb;
    // ncb lies inside next, so it can be freed only after its flags, marks and sequence have been
    // taken over.
    kfree_skb(next);
    if (tp->segs_out)
        tp->segs_out--;
}

// Goes on with the resending that a timeout began, as far as the congestion window lets it.
// rexmit_head keeps the place between calls; null means either not started or finished, and
// rexmit_done tells the two apart.
void tcp_rexmit_walk(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    sk_buff* skb = tp->rexmit_head;
    if (!skb) {
        if (tp->rexmit_done)
            return;
        skb = skb_peek(&sk->write_queue);
    }
    if (!skb || skb == tp->first_unsent) {
        tp->rexmit_head = nullptr;
        return;
    }
    while (skb) {
        bool sent = false;
        if (!(TCP_SKB_CB(skb)->sack_state & SEG_SACKED)) {
            if (tcp_retransmit_skb(sk, skb)) {
                // The failed segment stays the head, so the next call tries it again.
                tp->rexmit_head = skb;
                return;
            }
            sent = true;
        }
        // Read only now, since the resend may have split this segment or swallowed the following
        // one.
        sk_buff* next = wq_next(sk, skb);
        if (!next || next == tp->first_unsent) {
            tp->rexmit_head = nullptr;
            tp->rexmit_done = 1;
            return;
        }
        tp->rexmit_head = next;
        // SACKed segments cost nothing, so the window is tested only after a real resend.
        if (sent && tp->rexmit_out >= tp->snd_cwnd)
            return;
        skb = next;
    }
}

// Fills the holes among the first fack_out segments. With fack_out 4 and segments 2 and 4 SACKed,
// it resends 1 and 3 and stops after the fourth. The window is tested after a send, so one hole is
// filled even when the window is full.
void tcp_fack_rexmit(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    u32 count = 0;
    for (sk_buff* skb = skb_peek(&sk->write_queue); skb && skb != tp->first_unsent; skb = wq_next(sk, skb)) {
        count++;
        if (!(TCP_SKB_CB(skb)->sack_state & (SEG_SACKED | SEG_RETRANS))) {
            if (tcp_retransmit_skb(sk, skb))
                return;
            if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
                return;
        }
        if (count >= tp->fack_out)
            return;
    }
}

void tcp_pmtu_retransmit(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    unsigned mss = tcp_current_mss(sk);
    tp->dupack_count = 0;
    tp->rexmit_head = nullptr;
    tp->recover_seq = tp->snd_nxt;
    sk_buff* expected = nullptr;
    for (sk_buff* skb = skb_peek(&sk->write_queue); skb && skb != tp->first_unsent; skb = wq_next(sk, skb)) {
        sk_buff* successor = wq_next(sk, skb);
        // Resends what is too long and the pieces that splitting leaves. A piece is known by not
        // being the successor noted before the resend: at an MSS of 1000, a segment of 2500 goes
        // out as 1000 and 1000, and the last 500 are sent because they were not expected.
        if (skb->len > mss || (expected && skb != expected)) {
            if (tcp_retransmit_skb(sk, skb))
                return;
        }
        expected = successor;
    }
}

// ---- probes ----

int tcp_write_wakeup(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    if (sk->state == TCP_CLOSE)
        return -1;
    TCP_ASSERT("tcp_output", tp->snd_una == tp->snd_nxt);
    sk_buff* skb = tp->first_unsent;
    if (tp->snd_nxt - tp->snd_una < tp->snd_wnd && skb) {
        u32 room = tp->snd_wnd - (tp->snd_nxt - tp->snd_una);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        // Cuts the segment to what the window takes: with room for 300 of 1000 bytes, the first
        // 300 go out now.
        if (cb->end_seq - cb->seq > room && tcp_split_segment(sk, skb, room))
            return -1;
        cb->sent_at = now_ticks();
        int err = tcp_transmit_skb(sk, skb_clone(skb, ALLOC_ATOMIC));
        // The queue position and snd_nxt move only after a successful send, so a failed segment
        // stays unsent and is offered again.
        if (!err) {
            tp->first_unsent = wq_next(sk, skb);
            tp->snd_nxt = cb->end_seq;
            tp->segs_out++;
            if (!timer_pending(&tp->rexmit_timer))
                reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
        }
        return err;
    }
    sk_buff* probe = alloc_skb(TCP_CTL_ALLOC, ALLOC_ATOMIC);
    if (!probe)
        return -1;
    skb_reserve(probe, TCP_CTL_RESERVE);
    tcp_seg_cb* pcb = TCP_SKB_CB(probe);
    pcb->flags = TCPH_ACK;
    pcb->sack_state = 0;
    pcb->urg_ptr = 0;
    // One below snd_una is a sequence number the peer has already acknowledged. It must answer
    // such a segment with an ACK, which carries its current window. Equal seq and end_seq use up
    // no sequence space.
    pcb->seq = pcb->end_seq = tp->snd_una - 1;
    pcb->sent_at = now_ticks();
    return tcp_transmit_skb(sk, probe);
}

void tcp_window_probe(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    int r = tcp_write_wakeup(sk);
    // Either data went out and the retransmit timer watches it, or nothing is left to send;
    // probing ends in both cases.
    if (tp->segs_out || !tp->first_unsent) {
        tp->probes_unanswered = 0;
        tp->backoff = 0;
        return;
    }
    // The segment did not get out of this host, so the peer's silence proves nothing: the wait is
    // not lengthened.
    if (r > 0) {
        if (!tp->probes_unanswered)
            tp->probes_unanswered = 1;
        reset_xmit_timer(sk, TCP_TIMER_PROBE, shifted_rto(tp->rto, tp->backoff, TCP_RESOURCE_PROBE_INTERVAL));
        return;
    }
    // Each probe doubles the wait: with an rto of 20, the timer is set to 40, then 80, up to
    // TCP_RTO_MAX.
    if (tp->backoff < 255)
        tp->backoff++;
    if (tp->probes_unanswered < 255)
        tp->probes_unanswered++;
    reset_xmit_timer(sk, TCP_TIMER_PROBE, shifted_rto(tp->rto, tp->backoff, TCP_RTO_MAX));
}

// ---- the timer functions ----

void tcp_retransmit_timer(unsigned long data)
{
    sock* sk = (sock*)data;
    tcb* tp = tcp_sk(sk);
    // A process is working on the sock. The rearm takes a new reference, as the timer is no longer
    // pending, and the put at the end drops the old one.
    if (sk->lock.users) {
        reset_xmit_timer(sk, TCP_TIMER_RETRANS, 5);
        goto out;
    }
    if (sk->state == TCP_CLOSE || !tp->segs_out)
        goto out;
    TCP_ASSERT("tcp_timer", !skb_queue_empty(&sk->write_queue));
    if (tcp_retries_exceeded(sk))
        goto out;
    if (tp->sack_on) {
        // The receiver may have dropped what it selectively acknowledged.
        for (sk_buff* skb = skb_peek(&sk->write_queue); skb && skb != tp->first_unsent;
             skb = wq_next(sk, skb))
            TCP_SKB_CB(skb)->sack_state &= (u8) ~(SEG_SACKED | SEG_RETRANS);
    }
    tp->rexmit_head = nullptr;
    tp->rexmit_done = 0;
    tp->fack_out = 0;
    tp->rexmit_out = 0;
    // Only the first timeout of a run lowers the threshold. Later ones find the window already at
    // one segment and would shrink it again for the same loss.
    if (!tp->retransmits) {
        tp->snd_ssthresh = tcp_reduced_ssthresh(tp);
        tp->cwnd_ack_count = 0;
        tp->snd_cwnd = 1;
    }
    tp->dupack_count = 0;
    tp->recover_seq = tp->snd_nxt;
    // Above zero means the segment was held up locally. retransmits becomes at least 1, so the
    // window is not cut twice, but rto is not doubled.
    if (tcp_retransmit_skb(sk, skb_peek(&sk->write_queue)) > 0) {
        if (!tp->retransmits)
            tp->retransmits = 1;
        reset_xmit_timer(sk, TCP_TIMER_RETRANS,
                         tp->rto < TCP_RESOURCE_PROBE_INTERVAL ? tp->rto : TCP_RESOURCE_PROBE_INTERVAL);
    } else {
        if (tp->backoff < 255)
            tp->backoff++;
        if (tp->retransmits < 255)
            tp->retransmits++;
        // Doubles the stored rto itself, not just this wait: 300 becomes 600, then 1200, up to
        // TCP_RTO_MAX.
        tp->rto = tp->rto * 2 < TCP_RTO_MAX ? tp->rto * 2 : TCP_RTO_MAX;
        reset_xmit_timer(sk, TCP_TIMER_RETRANS, tp->rto);
    }
out:
    sock_put(sk);
}

void tcp_delack_timer(unsigned long data)
{
    sock* sk = (sock*)data;
    tcb* tp = tcp_sk(sk);
    if (sk->lock.users) {
        tp->ack_blocked = 1;
        NET_INC_STATS_BH(NetDelayedACKLocked);
        reset_xmit_timer(sk, TCP_TIMER_DELACK, TCP_ATO_MIN);
    } else if (tp->ack_pending) {
        // The delay ran out with no data to carry the ACK. An interactive sock leaves that mode
        // and starts from the shortest delay; otherwise the delay doubles up to TCP_DELACK_MAX.
        if (tp->interactive) {
            tp->interactive = 0;
            tp->ack_timeout = TCP_ATO_MIN;
        } else {
            tp->ack_timeout = tp->ack_timeout * 2 < TCP_DELACK_MAX ? tp->ack_timeout * 2 : TCP_DELACK_MAX;
        }
        tcp_ack_now(sk);
        NET_INC_STATS_BH(NetDelayedACKs);
    }
    sock_put(sk);
}

void tcp_probe_timer(unsigned long data)
{
    sock* sk = (sock*)data;
    tcb* tp = tcp_sk(sk);
    if (sk->lock.users) {
        reset_xmit_timer(sk, TCP_TIMER_PROBE, 20);
    } else if (sk->state != TCP_CLOSE) {
        int limit = sk->dead ? tcp_orphan_abort_retries : tcp_abort_retries;
        // Data in flight or an empty send queue means there is no closed window to probe.
        // Otherwise the sock is aborted once the count passes the limit: with a limit of 5, at 6.
        if (tp->segs_out || !tp->first_unsent)
            tp->probes_unanswered = 0;
        else if (tp->probes_unanswered > limit)
            tcp_timeout_abort(sk);
        else
            tcp_window_probe(sk);
    }
    sock_put(sk);
}

// The listener's SYN-ACK resends: 8 of the 64 request slots a run.
static void tcp_synack_timer(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    tcp_listen_state* lopt = tp->listen_state;
    int max_retries = tp->syn_retry_limit ? tp->syn_retry_limit : tcp_synack_retry_limit;
    if (!lopt || !lopt->qlen)
        return;
    int thresh = max_retries;
    // Once the queue is half full, old requests get fewer tries the more they outnumber fresh
    // ones. With 5 retries, a limit log of 8, 160 queued and 30 fresh, 160 is compared with 60,
    // 120 and 240, and the threshold falls to 3.
    if (lopt->qlen >> (lopt->qlen_limit_log - 1)) {
        int young = lopt->qlen_fresh << 1;
        while (thresh > 2 && lopt->qlen >= young) {
            thresh--;
            young <<= 1;
        }
    }
    int acked_limit = tp->accept_defer ? tp->accept_defer : max_retries;
    u32 now = now_ticks();
    int i = lopt->sweep_slot & (TCP_SYNQ_HSIZE - 1);
    for (int k = 0; k < 8; k++, i = (i + 1) & (TCP_SYNQ_HSIZE - 1)) {
        open_request** link = &lopt->slots[i];
        while (open_request* req = *link) {
            if (!time_reached(now, req->expires)) {
                link = &req->next;
                continue;
            }
            bool resend = req->retransmits < thresh || (req->acked && req->retransmits < acked_limit);
            // A request whose SYN-ACK cannot be sent is dropped just like one out of retries.
            if (resend && !req->ops->send_synack(sk, req, nullptr)) {
                // A request is fresh until its first resend, so it leaves qlen_fresh here or on
                // removal, not both times.
                if (++req->retransmits == 1)
                    lopt->qlen_fresh--;
                req->expires = now + shifted_rto(TCP_SYNACK_TIMEOUT, req->retransmits, TCP_RTO_MAX);
                link = &req->next;
                continue;
            }
            *link = req->next;
            lopt->qlen--;
            if (!req->retransmits)
                lopt->qlen_fresh--;
            req->ops->destructor(req);
            kmem_cache_free(tcp_openreq_cachep, req);
        }
    }
    // The next run starts where this one stopped: eight runs, 20 ticks apart, cover the table.
    lopt->sweep_slot = i;
    if (lopt->qlen)
        tcp_keepalive_arm(sk, 20);
}

// One timer with several uses, chosen by the sock's state: SYN-ACK resends for a listener, the end
// of an orphan's FIN-WAIT-2, or keepalive. If none fits, it is not armed again.
void tcp_keepalive_timer(unsigned long data)
{
    sock* sk = (sock*)data;
    tcb* tp = tcp_sk(sk);
    if (sk->lock.users) {
        tcp_keepalive_arm(sk, 5);
    } else if (sk->state == TCP_LISTEN) {
        tcp_synack_timer(sk);
    } else if (sk->state == TCP_FIN_WAIT2 && sk->dead) {
        if (tp->fin_wait2_time >= 0) {
            int tmo = tp->fin_wait2_time ? tp->fin_wait2_time : tcp_orphan_fin_wait;
            // Three and a half times the rto, as 4 minus a half: an rto of 200 gives at least 700
            // ticks.
            int r35 = (int)(tp->rto * 4 - tp->rto / 2);
            if (tmo < r35)
                tmo = r35;
            // Only the part of the wait beyond TCP_TIMEWAIT_LEN is handed to tcp_time_wait. With
            // nothing left, the connection is reset and closed here.
            tmo -= TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_send_rst_now(sk, ALLOC_ATOMIC);
        tcp_finish_close(sk);
    } else if (sk->keepopen && sk->state != TCP_CLOSE) {
        u32 t = tp->ka_idle ? tp->ka_idle : (u32)tcp_ka_idle;
        u32 idle = now_ticks() - tp->last_ack_time;
        int limit = tp->ka_probes ? tp->ka_probes : tcp_ka_probes;
        // Data in flight or waiting already tests the connection, so keepalive just waits another
        // full period.
        if (tp->segs_out || tp->first_unsent) {
            tcp_keepalive_arm(sk, t);
        } else if (idle < t) {
            // Waits out the rest: with a period of 7200 and 5000 idle, 2200 more.
            tcp_keepalive_arm(sk, t - idle);
        } else if (tp->probes_unanswered >= limit) {
            tcp_send_rst_now(sk, ALLOC_ATOMIC);
            tcp_timeout_abort(sk);
        } else if (tcp_write_wakeup(sk) > 0) {
            tcp_keepalive_arm(sk, TCP_RESOURCE_PROBE_INTERVAL);
        } else {
            if (tp->probes_unanswered < 255)
                tp->probes_unanswered++;
            tcp_keepalive_arm(sk, tp->ka_interval ? tp->ka_interval : (u32)tcp_ka_interval);
        }
    }
out:
    sock_put(sk);
}

} // extern "C"
