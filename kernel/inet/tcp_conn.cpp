// TCP connection control: the tunables, the close steps, state changes,
// the option parser, and the socket calls that listen, accept, shut
// down, close (with linger and orphans), abort and set the TCP options.
#include <abi/errno.h>
#include <tamro/netdevice.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/tcp.h>
#include <tamro/timer.h>
#include <asm/uaccess.h>

extern "C" {

int tcp_use_timestamps = 1;
int tcp_use_window_scaling = 1;
int tcp_use_sack = 1;
int tcp_short_timewait = 1;
int tcp_reset_on_accept_full = 0;
int tcp_timewait_limit = 16384;
int tcp_merge_on_rexmit = 1;
int tcp_syn_retry_limit = 5;
int tcp_synack_retry_limit = 5;
int tcp_ka_idle = 720000;
int tcp_ka_probes = 9;
int tcp_ka_interval = 7500;
int tcp_advice_retries = 3;
int tcp_abort_retries = 15;
int tcp_orphan_abort_retries = 7;
int tcp_orphan_fin_wait = 6000;
int tcp_timewait_ignore_rst = 0;
int tcp_urg_points_at_byte = 0;
int tcp_orphans;

const u8 tcp_close_steps[TCP_MAX_STATES] = {
    TCP_CLOSE,                        // no state
    TCP_FIN_WAIT1 | TCP_CLOSE_FIN,    // ESTABLISHED
    TCP_CLOSE,                        // SYN_SENT
    TCP_FIN_WAIT1 | TCP_CLOSE_FIN,    // SYN_RECV
    TCP_FIN_WAIT1,                    // FIN_WAIT1
    TCP_FIN_WAIT2,                    // FIN_WAIT2
    TCP_CLOSE,                        // TIME_WAIT
    TCP_CLOSE,                        // CLOSE
    TCP_LAST_ACK | TCP_CLOSE_FIN,     // CLOSE_WAIT
    TCP_LAST_ACK,                     // LAST_ACK
    TCP_CLOSE,                        // LISTEN
    TCP_CLOSING,                      // CLOSING
};

void tcp_change_state(sock* sk, int state)
{
    int old = sk->state;
    if (state == TCP_ESTABLISHED) {
        if (old != TCP_ESTABLISHED)
            TCP_INC_STATS(TcpCurrEstab);
    } else {
        if (old == TCP_ESTABLISHED)
            tcp_statistics[(local_bh_count ? 0 : TCP_MIB_WORDS) + TcpCurrEstab]--;
        if (state == TCP_CLOSE)
            tcp_unhash(sk);
    }
    sk->state = (u8)state;
}

void tcp_finish_close(sock* sk)
{
    tcp_change_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    sk->shutdown = SHUTDOWN_MASK;
    if (sk->dead)
        tcp_destroy_sock(sk);
    else
        sk->state_change(sk);
}

static inline u32 get_be32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// Bounded by the header's own option bytes: every step consumes at least
// one byte and a length past the end stops the walk.
void tcp_parse_options(sock* sk, const tcphdr* th, tcb* tp)
{
    const u8* p = (const u8*)(th + 1);
    int left = (int)tcp_hdrlen(th) - (int)sizeof(tcphdr);
    bool syn = th->flags & TCPH_SYN;
    tp->saw_ts = 0;
    while (left > 0) {
        int kind = *p;
        if (kind == TCPOPT_EOL)
            return;
        if (kind == TCPOPT_NOP) {
            p++;
            left--;
            continue;
        }
        if (left < 2)
            return;
        int size = p[1];
        if (size < 2 || size > left)
            return;
        switch (kind) {
        case TCPOPT_MSS:
            if (size == TCPOLEN_MSS && syn) {
                u16 mss = (u16)(p[2] << 8 | p[3]);
                if (mss) {
                    if (tp->user_mss_limit && tp->user_mss_limit < mss)
                        mss = tp->user_mss_limit;
                    tp->mss_limit = mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (size == TCPOLEN_WINDOW && syn && tcp_use_window_scaling) {
                tp->ws_on = 1;
                int shift = p[2];
                if (shift > TCP_MAX_WSCALE) {
                    if (net_ratelimit())
                        printk("tcp_parse_options: Illegal window scaling value %d >14 received.", shift);
                    shift = TCP_MAX_WSCALE;
                }
                tp->snd_wnd_shift = (u8)shift;
            }
            break;
        case TCPOPT_SACK_PERM:
            if (size == TCPOLEN_SACK_PERM && syn && tcp_use_sack) {
                tp->sack_on = 1;
                tp->sack_count = 0;
            }
            break;
        case TCPOPT_SACK:
            if (size >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
                (size - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK == 0 && tcp_use_sack && sk && !syn)
                tcp_sack_mark(sk, p + 2, (size - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK);
            break;
        case TCPOPT_TIMESTAMP:
            if (size == TCPOLEN_TIMESTAMP && tcp_use_timestamps) {
                tp->ts_on = 1;
                tp->saw_ts = 1;
                tp->rcv_tsval = get_be32(p + 2);
                tp->rcv_tsecr = get_be32(p + 6);
            }
            break;
        }
        p += size;
        left -= size;
    }
}

} // extern "C"
