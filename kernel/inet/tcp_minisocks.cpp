// TIME-WAIT records: a small record takes a closed connection's place in
// the hash and its port, answers late segments, and dies on a coarse death
// row (8 slots of 750 ticks) or, for short waits, a fine calendar (32
// slots of 16 ticks).
#include <tamro/ip.h>
#include <tamro/netdevice.h>
#include <tamro/slab.h>
#include <tamro/tcp.h>
#include <tamro/timer.h>

extern "C" {

// Covers the records on tcp_timewait_row and tcp_timewait_cal together; the coarse timer runs
// while it is above zero. An armed record has two references, one for the hash and one for its
// row, so it must leave both before it can be freed.
int tcp_timewait_count;
static tcp_tw_bucket* tcp_timewait_row[TCP_TWKILL_SLOTS];
static int tcp_timewait_slot;
static kernel_timer tcp_timewait_timer = {nullptr, nullptr, 0, 0, tcp_twkill};
static tcp_tw_bucket* tcp_timewait_cal[TCP_TW_RECYCLE_SLOTS];
// Slot whose due time is tcp_timewait_cal_time. The value -1 marks an idle calendar, which the
// next short wait restarts at slot 0.
static int tcp_timewait_cal_hand = -1;
static u32 tcp_timewait_cal_time;
static kernel_timer tcp_timewait_cal_timer = {nullptr, nullptr, 0, 0, tcp_twcal_tick};

// The result is taken under irq_guard, so just the caller that brings the count to zero frees the
// record, and does so outside the guard.
void tcp_tw_put(tcp_tw_bucket* tw)
{
    bool last;
    {
        irq_guard g;
        last = --tw->refcnt == 0;
    }
    if (last)
        kmem_cache_free(tcp_timewait_cachep, tw);
}

// row_pprev points at whichever pointer leads to the record, the head or a neighbour's row_next,
// so no head is needed. Its null value afterwards is what tcp_tw_arm and tcp_tw_unschedule read as
// "on no row".
static void row_unlink(tcp_tw_bucket* tw)
{
    if (tw->row_next)
        tw->row_next->row_pprev = tw->row_pprev;
    *tw->row_pprev = tw->row_next;
    tw->row_pprev = nullptr;
}

static void row_link(tcp_tw_bucket** head, tcp_tw_bucket* tw)
{
    tw->row_next = *head;
    if (*head)
        (*head)->row_pprev = &tw->row_next;
    *head = tw;
    tw->row_pprev = head;
}

// Gives back the hash's reference even when pprev is already null, so it must run once per record.
void tcp_tw_unhash(tcp_tw_bucket* tw)
{
    if (tw->pprev)
        tcp_chain_unlink((sock*)tw);
    if (tcp_bind_bucket* tb = tw->bind_bucket) {
        tw->bind_bucket = nullptr;
        tcp_bucket_leave(tb, (sock*)tw);
    }
    tcp_tw_put(tw);
}

// Swaps the socket for its record in the hash, then joins the record to the socket's bind bucket
// so that the port stays taken after the socket is gone.
void __tcp_tw_hashdance(sock* sk, tcp_tw_bucket* tw)
{
    if (sk->pprev) {
        tcp_chain_unlink(sk);
        tcp_inuse_add(-1);
    }
    // TIME-WAIT chains fill the upper half of the table: with a size of 1024, slot 5 becomes chain
    // 1029.
    tcp_chain_push(&tcp_conn_hash[tw->hash_slot + tcp_conn_hash_size].chain, (sock*)tw);
    tw->refcnt++;

    tcp_bind_bucket* tb = (tcp_bind_bucket*)sk->prev;
    if (!tb) {
        printk("KERNEL: assertion (sk->prev!=NULL) failed at tcp_input(%d):__tcp_tw_hashdance\n", __LINE__);
        return;
    }
    tw->bind_bucket = tb;
    tcp_bucket_join(tb, (sock*)tw);
}

// Sets or replaces the record's deadline. The first arming takes a reference for the row; a later
// one keeps it and lowers the count to balance the increment at the end.
void tcp_tw_arm(tcp_tw_bucket* tw, int timeo)
{
    // Rounds up to fine slots: a timeo of 100 gives (100 + 15) >> 4 = 7, due after 112 ticks.
    int slot = (timeo + (1 << TCP_TW_RECYCLE_TICK) - 1) >> TCP_TW_RECYCLE_TICK;
    u32 now = (u32)jiffies;
    if (tw->row_pprev) {
        row_unlink(tw);
        tcp_timewait_count--;
    } else {
        irq_guard g;
        tw->refcnt++;
    }
    tcp_tw_bucket** head;
    if (slot < TCP_TW_RECYCLE_SLOTS) {
        u32 when = now + ((u32)slot << TCP_TW_RECYCLE_TICK);
        tw->expires = when;
        // Slot 0 of an idle calendar is anchored at the present time, so the slot number serves
        // directly as the index.
        if (tcp_timewait_cal_hand < 0) {
            tcp_timewait_cal_hand = 0;
            tcp_timewait_cal_time = now;
            tcp_timewait_cal_timer.expires = when;
            add_timer(&tcp_timewait_cal_timer);
            head = &tcp_timewait_cal[slot];
        } else {
            // An earlier deadline pulls the timer forward. A later one needs nothing, because
            // tcp_twcal_tick rearms itself for the next filled slot.
            if (timer_pending(&tcp_timewait_cal_timer) && after((u32)tcp_timewait_cal_timer.expires, when))
                mod_timer(&tcp_timewait_cal_timer, when);
            head = &tcp_timewait_cal[(tcp_timewait_cal_hand + slot) & (TCP_TW_RECYCLE_SLOTS - 1)];
        }
    } else {
        // Rounds up to whole periods: 1600 ticks give (1600 + 749) / 750 = 3 slots. The cap at the
        // last slot keeps a long wait from wrapping onto the slot due next.
        int n = timeo >= TCP_TIMEWAIT_LEN ? TCP_TWKILL_SLOTS - 1 : (timeo + TCP_TWKILL_PERIOD - 1) / TCP_TWKILL_PERIOD;
        if (n > TCP_TWKILL_SLOTS - 1)
            n = TCP_TWKILL_SLOTS - 1;
        tw->expires = now + (u32)timeo;
        head = &tcp_timewait_row[(tcp_timewait_slot + n) & (TCP_TWKILL_SLOTS - 1)];
    }
    row_link(head, tw);
    // Re-arming a lone record takes the count from 1 to 0 and back, so the timer may still be
    // pending here; mod_timer copes with both cases.
    if (++tcp_timewait_count == 1) {
        tcp_timewait_timer.expires = now + TCP_TWKILL_PERIOD;
        mod_timer(&tcp_timewait_timer, tcp_timewait_timer.expires);
    }
}

// Drops the row's reference, so a caller that goes on using the record needs one of its own. A
// record on no row is left alone.
void tcp_tw_unschedule(tcp_tw_bucket* tw)
{
    if (!tw->row_pprev)
        return;
    row_unlink(tw);
    tcp_tw_put(tw);
    if (--tcp_timewait_count == 0)
        del_timer(&tcp_timewait_timer);
}

// Kills every record of a chain; the chain is finite and only shrinks.
static int kill_chain(tcp_tw_bucket** head)
{
    int killed = 0;
    while (tcp_tw_bucket* tw = *head) {
        row_unlink(tw);
        // Drops the hash's reference; the put that follows drops the row's. The caller must
        // subtract the returned number from tcp_timewait_count.
        tcp_tw_unhash(tw);
        tcp_tw_put(tw);
        killed++;
    }
    return killed;
}

void tcp_twkill(unsigned long)
{
    if (tcp_timewait_count == 0)
        return;
    int killed = kill_chain(&tcp_timewait_row[tcp_timewait_slot]);
    // The emptied slot becomes the farthest one, so a record placed n slots ahead waits for n more
    // runs before its own.
    tcp_timewait_slot = (tcp_timewait_slot + 1) & (TCP_TWKILL_SLOTS - 1);
    tcp_timewait_count -= killed;
    if (tcp_timewait_count > 0) {
        tcp_timewait_timer.expires = jiffies + TCP_TWKILL_PERIOD;
        mod_timer(&tcp_timewait_timer, tcp_timewait_timer.expires);
    }
    NET_ADD_STATS_BH(NetTW, killed);
}

void tcp_twcal_tick(unsigned long)
{
    int killed = 0;
    if (tcp_timewait_cal_hand >= 0) {
        u32 now = (u32)jiffies;
        u32 j = tcp_timewait_cal_time;
        int slot = tcp_timewait_cal_hand;
        bool adv = false;
        int n;
        // Walks one lap from the hand, with j as the due time of each slot. With the hand at slot
        // 3 for time 1000 and now at 1020, slots 3 and 4 (1016) are emptied and slot 5 (1032)
        // becomes the hand.
        for (n = 0; n < TCP_TW_RECYCLE_SLOTS; n++, slot = (slot + 1) & (TCP_TW_RECYCLE_SLOTS - 1),
            j += 1 << TCP_TW_RECYCLE_TICK) {
            if (!after(j, now)) {
                killed += kill_chain(&tcp_timewait_cal[slot]);
                continue;
            }
            if (!adv) {
                adv = true;
                tcp_timewait_cal_time = j;
                tcp_timewait_cal_hand = slot;
            }
            if (tcp_timewait_cal[slot]) {
                mod_timer(&tcp_timewait_cal_timer, j);
                break;
            }
        }
        // A full lap found no record still waiting, so the calendar goes idle and the timer is not
        // rearmed.
        if (n == TCP_TW_RECYCLE_SLOTS)
            tcp_timewait_cal_hand = -1;
    }
    tcp_timewait_count -= killed;
    if (tcp_timewait_count == 0)
        del_timer(&tcp_timewait_timer);
    NET_ADD_STATS_BH(NetTWKilled, killed);
}

// Replaces a closing socket by a record, where state is TCP_FIN_WAIT2 or TCP_TIME_WAIT as
// tcp_timewait_state_process reads it. The socket is finished even when no record could be made.
void tcp_time_wait(sock* sk, int state, int timeo)
{
    tcb* tp = tcp_sk(sk);
    int recycle = 0;
    if (tcp_short_timewait && tp->ts_recent_when)
        recycle = tp->af_ops->remember_stamp(sk);
    tcp_tw_bucket* tw = nullptr;
    if (tcp_timewait_count < tcp_timewait_limit)
        tw = (tcp_tw_bucket*)kmem_cache_alloc(tcp_timewait_cachep, ALLOC_ATOMIC);
    if (tw) {
        // Three and a half times the retransmission timeout: an rto of 200 gives 800 - 100 = 700.
        // It is the least wait, and the whole wait kept in tw->timeout when recycling is allowed.
        int rto35 = (int)(tp->rto * 4 - tp->rto / 2);
        *tw = tcp_tw_bucket{};
        tw->daddr = sk->daddr;
        tw->rcv_saddr = sk->rcv_saddr;
        tw->bound_dev_if = sk->bound_dev_if;
        tw->num = sk->num;
        tw->sport = sk->sport;
        tw->dport = sk->dport;
        tw->family = sk->family;
        tw->reuse = sk->reuse;
        tw->rcv_wnd_shift = tp->rcv_wnd_shift;
        tw->state = TCP_TIME_WAIT;
        tw->tw_state = (u8)state;
        tw->hash_slot = sk->hashent;
        tw->rcv_nxt = tp->rcv_nxt;
        tw->snd_nxt = tp->snd_nxt;
        tw->rcv_wnd = tcp_receive_window(tp);
        tw->peer_isn = tp->peer_isn;
        tw->ts_recent = tp->ts_recent;
        tw->ts_recent_when = tp->ts_recent_when;
        {
            // Bottom halves stay off so that no timer or received segment on this CPU meets the
            // record between hashing and arming.
            bh_off_guard bh;
            __tcp_tw_hashdance(sk, tw);
            if (timeo < rto35)
                timeo = rto35;
            if (recycle) {
                tw->timeout = rto35;
            } else {
                tw->timeout = TCP_TIMEWAIT_LEN;
                if (state == TCP_TIME_WAIT)
                    timeo = TCP_TIMEWAIT_LEN;
            }
            tcp_tw_arm(tw, timeo);
        }
    } else if (net_ratelimit()) {
        printk("<6>TCP: time wait bucket table overflow\n");
    }
    tcp_save_route_metrics(sk);
    tcp_finish_close(sk);
}

// Accepts a segment that starts at the left edge, overlaps the window, or is empty and sits
// exactly on the right edge, which also covers a zero window.
static bool tw_in_window(const tcp_tw_bucket* tw, u32 seq, u32 end_seq)
{
    u32 l = tw->rcv_nxt, r = tw->rcv_nxt + tw->rcv_wnd;
    return seq == l || (after(end_seq, l) && before(seq, r)) || (seq == r && end_seq == r);
}

static void tw_kill_now(tcp_tw_bucket* tw)
{
    tcp_tw_unschedule(tw);
    tcp_tw_unhash(tw);
}

static int tw_done(tcp_tw_bucket* tw)
{
    tcp_tw_put(tw);
    return TCP_TW_DONE;
}

// Judges a late segment and tells the caller how to answer. TCP_TW_DONE and TCP_TW_RST have
// already dropped the caller's reference; TCP_TW_ACK and TCP_TW_SYN leave it held for the caller
// to release.
int tcp_timewait_state_process(tcp_tw_bucket* tw, sk_buff* skb, tcphdr* th, unsigned len)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    tcb scratch{};
    bool paws_reject = false;
    // A header of 6 or more words carries options. They matter here only if the peer's timestamps
    // were recorded; otherwise scratch.saw_ts stays zero.
    if (tcp_doff(th) >= 6 && tw->ts_recent_when) {
        tcp_parse_options(nullptr, th, &scratch);
        if (scratch.saw_ts) {
            scratch.ts_recent = tw->ts_recent;
            scratch.ts_recent_when = tw->ts_recent_when;
            paws_reject = tcp_paws_reject(&scratch, th->flags & TCPH_RST);
        }
    }
    u8 fl = th->flags;
    if (tw->tw_state == TCP_FIN_WAIT2) {
        if (paws_reject || !tw_in_window(tw, cb->seq, cb->end_seq))
            return TCP_TW_ACK;
        if (fl & TCPH_RST) {
            tw_kill_now(tw);
            return tw_done(tw);
        }
        if ((fl & TCPH_SYN) && cb->seq != tw->peer_isn) {
            tw_kill_now(tw);
            tcp_tw_put(tw);
            return TCP_TW_RST;
        }
        if (!after(cb->end_seq, tw->rcv_nxt) || cb->end_seq == cb->seq)
            return tw_done(tw);
        // What is left carries new sequence space. Only a bare FIN at rcv_nxt is acceptable, since
        // no socket remains to read data.
        if (!(fl & TCPH_FIN) || cb->end_seq != tw->rcv_nxt + 1) {
            tw_kill_now(tw);
            tcp_tw_put(tw);
            return TCP_TW_RST;
        }
        tw->tw_state = TCP_TIME_WAIT;
        tw->rcv_nxt = cb->end_seq;
        if (scratch.saw_ts) {
            tw->ts_recent_when = (int)xtime.tv_sec;
            tw->ts_recent = scratch.rcv_tsval;
        }
        // The short wait needs IPv4, the setting, a recorded timestamp and a successful
        // tcp_v4_tw_remember_stamp; failing any of them, the full length applies.
        if (tw->family == 2 && tcp_short_timewait && tw->ts_recent_when && tcp_v4_tw_remember_stamp(tw))
            tcp_tw_arm(tw, tw->timeout);
        else
            tcp_tw_arm(tw, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    // An empty segment exactly at rcv_nxt. A reset ends the record unless tcp_timewait_ignore_rst
    // is set; then, like a bare ACK, it restarts the full wait.
    if (!paws_reject && cb->seq == tw->rcv_nxt && cb->seq == cb->end_seq) {
        if ((fl & TCPH_RST) && !tcp_timewait_ignore_rst) {
            tw_kill_now(tw);
        } else {
            tcp_tw_arm(tw, TCP_TIMEWAIT_LEN);
            if (scratch.saw_ts) {
                tw->ts_recent = scratch.rcv_tsval;
                tw->ts_recent_when = (int)xtime.tv_sec;
            }
        }
        return tw_done(tw);
    }
    // A pure SYN may reopen the connection if its sequence number lies beyond the old stream or
    // its timestamp is newer than the last one seen.
    if ((fl & (TCPH_SYN | TCPH_RST | TCPH_ACK)) == TCPH_SYN && !paws_reject &&
        (after(cb->seq, tw->rcv_nxt) || (scratch.saw_ts && (s32)(tw->ts_recent - scratch.rcv_tsval) < 0))) {
        u32 isn = tw->snd_nxt + 2;
        cb->sent_at = isn ? isn : 1;
        return TCP_TW_SYN;
    }
    if (paws_reject)
        NET_INC_STATS_BH(NetPAWSEstab);
    if (fl & TCPH_RST)
        return tw_done(tw);
    // A SYN without ACK is answered but does not extend the wait, as it could be a new connection
    // attempt rather than an old duplicate.
    if (paws_reject || (fl & TCPH_ACK))
        tcp_tw_arm(tw, TCP_TIMEWAIT_LEN);
    (void)len;
    return TCP_TW_ACK;
}

} // extern "C"
