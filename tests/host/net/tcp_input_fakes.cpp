// What inet/tcp_input.cpp needs around it on the host: the socket core,
// the timers and the sending half of TCP, each recording what it was asked.
#include <cstdlib>
#include <cstring>

#include "tests/host/net/tcp_input_fakes.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/sched.h>
#include <tamro/slab.h>

namespace tcpfake {
calls did;
// Falls by one with each yes; a test sets it low to check that messages are limited.
int ratelimit_budget = 1000000;
}

using tcpfake::did;

namespace {
task_struct task;
}

extern "C" {
unsigned int local_irq_count, local_bh_count;
volatile unsigned long jiffies;
time_val xtime;
// Each table has two halves of equal size, and a counter's value is the sum of its words in both;
// see net_counter and tcp_counter.
u32 net_statistics[2 * NET_MIB_WORDS];
u32 tcp_statistics[2 * TCP_MIB_WORDS];
int tcp_ka_idle = 720000, tcp_orphan_fin_wait = 6000, tcp_reset_on_accept_full = 0,
    tcp_urg_points_at_byte = 0;
kmem_cache* tcp_openreq_cachep;


int net_ratelimit(void)
{
    did.ratelimit_asks++;
    if (tcpfake::ratelimit_budget <= 0)
        return 0;
    tcpfake::ratelimit_budget--;
    return 1;
}

// Weak, so a program that links a real definition uses that one. A timer counts as pending while
// slot_link is not null, which is how reset_xmit_timer below marks it.
__attribute__((weak)) int del_timer(kernel_timer* t)
{
    bool was = t->slot_link != nullptr;
    t->slot_link = nullptr;
    return was;
}
void init_waitqueue_head(wait_queue_head*) {}
int kill_proc(pid_t pid, int sig, int)
{
    did.sigurg_proc = pid;
    did.last_signal = sig;
    return 0;
}
int kill_pg(pid_t pg, int sig, int)
{
    did.sigurg_pg = pg;
    did.last_signal = sig;
    return 0;
}
int memcpy_toiovec(iovec*, const unsigned char*, int)
{
    return 0;
}
int skb_copy_and_csum_toiovec(iovec*, sk_buff*, int)
{
    return 0;
}
sock* sk_alloc(int, int, int)
{
    return nullptr;
}
void sk_free(sock*) {}
// Takes back the buffer's charge, so that a test can check that rmem_alloc returns to zero.
void sock_rfree(sk_buff* skb)
{
    skb->sk->rmem_alloc -= (int)skb->truesize;
}
int sock_wake_async(socket*, int, int)
{
    return 0;
}

__attribute__((weak)) void reset_xmit_timer(sock* sk, int what, unsigned long when)
{
    did.timer_kind = what;
    did.timer_ticks = when;
    tcb* tp = tcp_sk(sk);
    // A kind that is neither retransmit nor delayed ACK lands on zwp_timer.
    kernel_timer* t = what == TCP_TIMER_RETRANS ? &tp->rexmit_timer
                      : what == TCP_TIMER_DELACK ? &tp->dack_timer
                                                 : &tp->zwp_timer;
    // Only the address is used: it makes slot_link non-null, so del_timer reports the timer as
    // pending without a real timer list.
    static kernel_timer* pending_mark;
    t->slot_link = &pending_mark;
    t->expires = jiffies + when;
}
void tcp_ack_now(sock*)
{
    did.acks_now++;
}
void tcp_delay_ack(sock*)
{
    did.acks_delayed++;
}
void tcp_change_state(sock* sk, int state)
{
    sk->state = (u8)state;
}
void tcp_finish_close(sock* sk)
{
    sk->state = TCP_CLOSE;
    did.closed++;
}
// The sock ends in TCP_CLOSE as after tcp_finish_close, but did.closed stays untouched, so tests
// tell the two endings apart by the recorded state.
void tcp_time_wait(sock* sk, int state, int timeo)
{
    did.time_wait_state = state;
    did.time_wait_timeo = timeo;
    sk->state = TCP_CLOSE;
}
__attribute__((weak)) int tcp_retransmit_skb(sock*, sk_buff* skb)
{
    // Nothing is sent and neither the segment's marks nor rexmit_out change; a test that needs
    // them set does so itself.
    did.retransmits++;
    did.last_retransmitted = skb;
    return 0;
}
__attribute__((weak)) void tcp_fack_rexmit(sock*)
{
    did.fack_rexmits++;
}
__attribute__((weak)) void tcp_rexmit_walk(sock*)
{
    did.rexmit_walks++;
}
__attribute__((weak)) void tcp_init_xmit_timers(sock*) {}
__attribute__((weak)) void tcp_keepalive_arm(sock*, unsigned long) {}
__attribute__((weak)) void tcp_keepalive_stop(sock*) {}
void tcp_parse_options(sock*, const tcphdr*, tcb* tp)
{
    did.option_parses++;
    // Whatever options the segment holds, the answer is that no timestamp was seen.
    tp->saw_ts = 0;
}
u32 tcp_receive_window(const tcb* tp)
{
    // The right edge less what has arrived, taken as signed: with base 900, window 200 and rcv_nxt
    // 1000 it is 100; with rcv_nxt 1150 it is -50 and the answer is 0.
    int w = (int)(tp->rcv_adv_base + tp->rcv_wnd - tp->rcv_nxt);
    return w < 0 ? 0 : (u32)w;
}
int tcp_set_mss_for_pmtu(sock* sk, u32)
{
    return tcp_sk(sk)->snd_mss;
}
int tcp_sock_send_synack(sock*)
{
    did.synacks++;
    return 0;
}
void tcp_space_callback(sock*) {}
// The sending half's rule, as it has it: half the least of the window, the
// flight and the flight in segments, at least 2.
u32 tcp_reduced_ssthresh(const tcb* tp)
{
    u32 m = tp->snd_cwnd;
    // For ten segments of 536 bytes in flight and cwnd 10, all three limits are 10 and the result
    // is 5. The check of snd_mss keeps a zero from being divided by.
    u32 inflight = tp->segs_out - tp->fack_out + tp->rexmit_out;
    if (inflight < m)
        m = inflight;
    if (tp->snd_mss && (tp->snd_nxt - tp->snd_una) / tp->snd_mss < m)
        m = (tp->snd_nxt - tp->snd_una) / tp->snd_mss;
    return m / 2 < 2 ? 2 : m / 2;
}
int tcp_xmit_queued(sock*)
{
    did.pushes++;
    return 0;
}
}

namespace tcpfake {

void reset()
{
    seam::reset();
    std::memset(&task, 0, sizeof(task));
    seam::current_task = &task;
    did = calls{};
    ratelimit_budget = 1000000;
    // The clock starts well above zero, so tests can subtract small ages from it without wrapping.
    // It moves only when a test moves it.
    jiffies = 100000;
    xtime.tv_sec = 1000000;
    std::memset(net_statistics, 0, sizeof(net_statistics));
    std::memset(tcp_statistics, 0, sizeof(tcp_statistics));
}

u32 net_counter(int c)
{
    return net_statistics[c] + net_statistics[NET_MIB_WORDS + c];
}
u32 tcp_counter(int c)
{
    return tcp_statistics[c] + tcp_statistics[TCP_MIB_WORDS + c];
}

static void noop_state_change(sock*) {}
static void count_data_ready(sock*, int)
{
    did.data_ready++;
}
static void noop_error_report(sock*) {}

sock* new_sock()
{
    // calloc leaves the callbacks null and the queue heads unlinked, so both must be filled in
    // before input code runs on the sock.
    sock* sk = static_cast<sock*>(std::calloc(1, sizeof(sock)));
    skb_queue_head_init(&sk->receive_queue);
    skb_queue_head_init(&sk->write_queue);
    skb_queue_head_init(&sk->error_queue);
    sk->state_change = noop_state_change;
    sk->data_ready = count_data_ready;
    sk->error_report = noop_error_report;
    sk->rcvbuf = 65536;
    sk->state = TCP_ESTABLISHED;
    tcb* tp = tcp_sk(sk);
    skb_queue_head_init(&tp->ofo_queue);
    skb_queue_head_init(&tp->reader_queue);
    tp->rto = tp->rtt_var = 300;
    tp->snd_cwnd = 2;
    tp->cwnd_limit = 0xffff;
    tp->snd_mss = 536;
    tp->peer_mss_est = 536;
    // Practically no threshold, so the window is in slow start until a loss or a test lowers it.
    tp->snd_ssthresh = 0x7fffffff;
    tp->base_hdr_len = 20;
    tp->rcv_wnd = 32768;
    return sk;
}

void free_sock(sock* sk)
{
    // The queues go first because their heads lie inside the sock's own memory.
    skb_queue_purge(&sk->receive_queue);
    skb_queue_purge(&sk->write_queue);
    skb_queue_purge(&tcp_sk(sk)->ofo_queue);
    std::free(sk);
}

sk_buff* segment(u32 seq, u32 len, u8 flags, u32 ack, u16 window, int doff)
{
    // The 64 spare bytes are split by the reserve below: 32 in front of the header and at least 32
    // behind the payload.
    sk_buff* skb = alloc_skb(64 + (unsigned)doff * 4 + len, 0);
    skb_reserve(skb, 32);
    u8* h = skb_put(skb, (unsigned)doff * 4 + len);
    std::memset(h, 0, (size_t)doff * 4 + len);
    auto be32 = [](u8* p, u32 v) {
        p[0] = (u8)(v >> 24);
        p[1] = (u8)(v >> 16);
        p[2] = (u8)(v >> 8);
        p[3] = (u8)v;
    };
    be32(h + 4, seq);
    be32(h + 8, ack);
    h[12] = (u8)(doff << 4);
    h[13] = flags;
    h[14] = (u8)(window >> 8);
    h[15] = (u8)window;
    skb->transport_hdr = h;
    skb->csum_state = 2;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq = seq;
    // SYN and FIN each take one sequence number: seq 1000 with 10 bytes and a FIN ends at 1011.
    cb->end_seq = seq + len + (flags & TCPH_SYN ? 1 : 0) + (flags & TCPH_FIN ? 1 : 0);
    cb->ack_seq = ack;
    return skb;
}

sk_buff* sent_segment(sock* sk, u32 seq, u32 len, u32 sent_at)
{
    // The buffer holds no payload; the control block alone describes the range. snd_nxt moves to
    // the end of this segment, so calls must come in sequence order. For a SYN or FIN the caller
    // corrects end_seq and snd_nxt itself, since only len is counted here.
    sk_buff* skb = alloc_skb(16, 0);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    cb->seq = seq;
    cb->end_seq = seq + len;
    cb->sent_at = sent_at;
    cb->flags = TCPH_ACK;
    cb->sack_state = 0;
    skb_queue_tail(&sk->write_queue, skb);
    tcb* tp = tcp_sk(sk);
    tp->segs_out++;
    tp->snd_nxt = seq + len;
    tp->queue_end_seq = seq + len;
    return skb;
}

} // namespace tcpfake
