// TCP connection control: the tunables, the close steps, state changes,
// the option parser, and the socket calls that listen, accept, shut
// down, close (with linger and orphans), abort and set the TCP options.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <tamro/dst.h>
#include <tamro/inetdevice.h>
#include <tamro/ip.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/string.h>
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
// Kept in ticks, as the option code divides by 100 to report seconds: 720000 reads back as 7200
// seconds. It applies while a socket's own ka_idle is zero, and tcp_ka_interval and tcp_ka_probes
// stand in for their per-socket fields in the same way.
int tcp_ka_idle = 720000;
int tcp_ka_probes = 9;
int tcp_ka_interval = 7500;
int tcp_advice_retries = 3;
int tcp_abort_retries = 15;
int tcp_orphan_abort_retries = 7;
int tcp_orphan_fin_wait = 6000;
int tcp_timewait_ignore_rst = 0;
int tcp_urg_points_at_byte = 0;
// Sockets that no process owns any more. tcp_close and tcp_listen_stop raise the count and
// tcp_destroy_sock lowers it, so a path that destroys a socket must have counted it first. Updates
// run under irq_guard because the change is a read followed by a write.
int tcp_orphans;

// Indexed by the current state, so the row order must match the numeric values of the states. The
// low part of an entry is the next state, and TCP_CLOSE_FIN is added where the local side still
// owes the peer a FIN. States that have already sent one, such as FIN_WAIT1, map without the flag,
// so closing twice queues no second FIN.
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

// Keeps the count of established connections in step with the state: it moves only on a real entry
// to or exit from ESTABLISHED, so setting the same state again changes nothing.
void tcp_change_state(sock* sk, int state)
{
    int old = sk->state;
    if (state == TCP_ESTABLISHED) {
        if (old != TCP_ESTABLISHED)
            TCP_INC_STATS(TcpCurrEstab);
    } else {
        // The statistics array has two halves, one for bottom-half context and one for process
        // context. The decrement picks its half by the context it runs in, so one half alone may
        // not show the true count; only the sum of both does.
        if (old == TCP_ESTABLISHED)
            tcp_statistics[(local_bh_count ? 0 : TCP_MIB_WORDS) + TcpCurrEstab]--;
        // Unhashing comes before the state is written, so a lookup cannot find a socket in the
        // hash that already reads CLOSE.
        if (state == TCP_CLOSE)
            tcp_unhash(sk);
    }
    sk->state = (u8)state;
}

// Ends a connection without sending anything. A socket still owned by a process is only told
// through state_change and stays allocated until tcp_close; a dead one has nobody left to close
// it, so it is destroyed here and may be gone when the call returns.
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

// Builds the value byte by byte because option fields may sit at any alignment in the header.
static inline u32 get_be32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// Bounded by the header's own option bytes: every step consumes at least
// one byte and a length past the end stops the walk.
void tcp_parse_options(sock* sk, const tcphdr* th, tcb* tp)
{
    const u8* p = (const u8*)(th + 1);
    // A header with no options gives 0 and the loop is skipped. The count is signed, so a header
    // length below the minimum gives a negative number and also ends at once.
    int left = (int)tcp_hdrlen(th) - (int)sizeof(tcphdr);
    bool syn = th->flags & TCPH_SYN;
    // Cleared for each segment, whereas ts_on is left alone, so saw_ts tells whether this very
    // segment carried a timestamp.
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
        // Every kind other than EOL and NOP has a length byte, so two bytes must remain before
        // p[1] may be read.
        if (left < 2)
            return;
        int size = p[1];
        // The length includes the kind and length bytes themselves, so anything below 2 is
        // malformed; a length of 0 would also keep the walk from moving on.
        if (size < 2 || size > left)
            return;
        switch (kind) {
        case TCPOPT_MSS:
            if (size == TCPOLEN_MSS && syn) {
                u16 mss = (u16)(p[2] << 8 | p[3]);
                // A zero MSS is ignored and the earlier limit stays. Otherwise the smaller of the
                // peer's value and the user's limit wins: a peer's 1460 with a user limit of 1000
                // stores 1000, and a user limit of 0 means none was set.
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
                    // The option is still accepted with the shift lowered to the maximum, so
                    // scaling stays on for the connection.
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
            // Blocks are taken only when the length holds a whole number of them, at least one.
            // With a two-byte header and eight-byte blocks, a size of 18 passes two blocks. A null
            // sk means there is no send queue to mark, so the option is skipped.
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

// ---- listening and accepting ----

#define SOCK_LISTENING (1u << 16)

// Returns the base-2 logarithm of the backlog limit rounded up to a power of two, and at least 6.
// A backlog of 100 gives 7, since 64 is too small and 128 suffices; a backlog of 64 or less gives
// 6.
static u8 qlen_limit_log(void)
{
    u8 lg = 6;
    if (tcp_max_syn_backlog > 64)
        while ((1 << lg) < tcp_max_syn_backlog)
            lg++;
    return lg;
}

// Turns a bound or unbound socket into a listener. The request table is allocated and attached
// before the state becomes LISTEN, and the socket is hashed only after its port is granted, so a
// segment cannot reach a listener that lacks its table.
int tcp_listen_start(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    sk->max_ack_backlog = 0;
    sk->ack_backlog = 0;
    tp->accept_queue = nullptr;
    tp->req_table_lock = 0;
    tcp_listen_state* lopt = (tcp_listen_state*)kmalloc(sizeof(tcp_listen_state), ALLOC_KERNEL);
    if (!lopt)
        return -ENOMEM;
    memset(lopt, 0, sizeof *lopt);
    lopt->qlen_limit_log = qlen_limit_log();
    {
        bh_off_guard bh;
        tp->listen_state = lopt;
    }
    sk->state = TCP_LISTEN;
    // The port check runs with the state already at LISTEN. If it refuses, the state goes back and
    // the table is detached with bottom halves off before it is freed, so no softirq can hold a
    // pointer to freed memory.
    if (tcp_v4_get_port(sk, sk->num)) {
        sk->state = TCP_CLOSE;
        {
            bh_off_guard bh;
            tp->listen_state = nullptr;
        }
        kfree(lopt);
        return -EADDRINUSE;
    }
    sk->sport = net_htons(sk->num);
    sk->write_space = tcp_listen_space_callback;
    dst_put(sk->dst_cache);
    sk->dst_cache = nullptr;
    tcp_v4_hash(sk);
    if (sk->sock_socket)
        sk->sock_socket->flags |= SOCK_LISTENING;
    return 0;
}

static void openreq_free(open_request* req)
{
    kmem_cache_free(tcp_openreq_cachep, req);
}

// Callers move the socket to CLOSE first, which unhashes it, so no new requests arrive during the
// teardown. Half-open requests are freed from the table, and finished connections that were never
// accepted are aborted.
void tcp_listen_stop(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    tcp_keepalive_stop(sk);
    tcp_listen_state* lopt;
    open_request* acc;
    {
        // Both lists are detached in one step with bottom halves off; the rest of the function
        // then works on private pointers and can walk them at leisure.
        bh_off_guard bh;
        lopt = tp->listen_state;
        tp->listen_state = nullptr;
        acc = tp->accept_queue;
        tp->accept_queue = nullptr;
    }
    if (lopt) {
        if (lopt->qlen) {
            for (int i = 0; i < TCP_SYNQ_HSIZE; i++) {
                while (open_request* req = lopt->slots[i]) {
                    lopt->slots[i] = req->next;
                    req->ops->destructor(req);
                    openreq_free(req);
                    lopt->qlen--;
                }
            }
        }
        TCP_ASSERT("tcp", lopt->qlen == 0);
        kfree(lopt);
    }
    while (open_request* req = acc) {
        acc = req->next;
        sock* child = req->sk;
        {
            bh_off_guard bh;
            TCP_ASSERT("tcp", child->lock.users==0);
            // tcp_destroy_sock drops a reference, so an extra one keeps the child valid until the
            // sock_put after the block.
            sock_hold(child);
            tcp_disconnect(child, O_NONBLOCK);
            // The child never had an owner, so it is made an orphan by hand here. It must be
            // marked dead and counted before tcp_destroy_sock, which asserts the first and takes
            // the second back.
            child->dead = 1;
            child->sock_socket = nullptr;
            child->sleep = nullptr;
            {
                irq_guard g;
                tcp_orphans++;
            }
            tcp_destroy_sock(child);
        }
        sock_put(child);
        sk->ack_backlog--;
        openreq_free(req);
    }
    TCP_ASSERT("tcp", sk->ack_backlog == 0);
}

// Sleeps until a connection is queued, and must be entered with the socket locked; it returns with
// the lock held again. Returns 0 only when the accept queue is not empty.
int tcp_wait_accept(sock* sk, long timeo)
{
    tcb* tp = tcp_sk(sk);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue_tail(sk->sleep, &wait);
    int err;
    for (;;) {
        // The task state is set before the queue is tested. A wakeup that comes between the test
        // and the sleep then makes the task runnable again, so schedule_timeout does not sleep
        // through it.
        current->state = TASK_INTERRUPTIBLE | TASK_EXCLUSIVE;
        release_sock(sk);
        if (!tp->accept_queue)
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        // A queued connection is checked first, so it is handed over even if a signal is pending
        // or the time has just run out.
        if (tp->accept_queue)
            break;
        err = -EINVAL;
        if (sk->state != TCP_LISTEN)
            break;
        err = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return err;
}

// Takes the oldest entry at the head of the queue, frees its request and returns the child socket.
// On failure it returns null and fills in err; on success err is left untouched.
sock* tcp_accept(sock* sk, int flags, int* err)
{
    tcb* tp = tcp_sk(sk);
    sock* newsk = nullptr;
    int error;
    lock_sock(sk);
    error = -EINVAL;
    if (sk->state != TCP_LISTEN)
        goto out;
    if (!tp->accept_queue) {
        long timeo = (flags & O_NONBLOCK) ? 0 : sk->rcvtimeo;
        error = -EAGAIN;
        if (!timeo)
            goto out;
        error = tcp_wait_accept(sk, timeo);
        if (error)
            goto out;
    }
    {
        open_request* req = tp->accept_queue;
        tp->accept_queue = req->next;
        newsk = req->sk;
        sk->ack_backlog--;
        openreq_free(req);
        TCP_ASSERT("tcp", newsk->state != TCP_SYN_RECV);
    }
    release_sock(sk);
    return newsk;
out:
    release_sock(sk);
    *err = error;
    return nullptr;
}

// ---- closing ----

int tcp_close_state(sock* sk)
{
    int b = tcp_close_steps[sk->state];
    tcp_change_state(sk, b & TCP_CLOSE_STATE_MASK);
    return b & TCP_CLOSE_FIN;
}

// Only the sending side needs work on the wire. The states listed are those that have not yet sent
// a FIN, so a repeated shutdown does nothing.
void tcp_shutdown(sock* sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    if ((1u << sk->state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV) |
                             TCPF_STATE(TCP_CLOSE_WAIT))) {
        if (tcp_close_state(sk))
            tcp_queue_fin(sk);
    }
}

void tcp_kill_sk_queues(sock* sk)
{
    skb_queue_purge(&sk->receive_queue);
    skb_queue_purge(&sk->error_queue);
    TCP_ASSERT("tcp", skb_queue_empty(&sk->write_queue));
}

void tcp_destroy_sock(sock* sk)
{
    TCP_ASSERT("tcp", sk->state==TCP_CLOSE);
    TCP_ASSERT("tcp", sk->dead);
    TCP_ASSERT("tcp", sk->pprev==NULL);
    TCP_ASSERT("tcp", !sk->num || sk->prev!=NULL);
    // The extra hold balances the sock_put at the end, so a second destroy does not take away a
    // reference that belongs to someone else.
    if (sk->zapped) {
        printk("TCP: double destroy sk=%p\n", (void*)sk);
        sock_hold(sk);
    }
    sk->zapped = 1;
    tcp_v4_destroy_sock(sk);
    tcp_kill_sk_queues(sk);
    {
        irq_guard g;
        tcp_orphans--;
    }
    sock_put(sk);
}

static bool closing_wait_state(const sock* sk)
{
    return (1u << sk->state) & (TCPF_STATE(TCP_FIN_WAIT1) | TCPF_STATE(TCP_CLOSING) | TCPF_STATE(TCP_LAST_ACK));
}

// Works in two phases. Under the socket lock it picks how to end the connection and may linger for
// up to timeout ticks; then, with bottom halves off, it cuts the socket from its process and
// decides who will finish it: this call, a timer or the time-wait code.
void tcp_close(sock* sk, long timeout)
{
    lock_sock(sk);
    sk->shutdown = SHUTDOWN_MASK;
    if (sk->state == TCP_LISTEN) {
        tcp_change_state(sk, TCP_CLOSE);
        tcp_listen_stop(sk);
    } else {
        u32 unread = 0;
        while (sk_buff* skb = skb_dequeue(&sk->receive_queue)) {
            tcp_seg_cb* cb = TCP_SKB_CB(skb);
            // A FIN takes up one sequence number but carries no data. A segment from 1000 to 1101
            // with FIN counts as 100 unread bytes, and a bare FIN counts as none.
            unread += cb->end_seq - cb->seq - ((tcp_hdr(skb)->flags & TCPH_FIN) ? 1 : 0);
            kfree_skb(skb);
        }
        // Data the application never read is lost, so the peer gets a reset instead of a normal
        // FIN that would suggest it was all received. Linger with zero time also aborts, through
        // tcp_disconnect.
        if (unread) {
            tcp_change_state(sk, TCP_CLOSE);
            tcp_send_rst_now(sk, ALLOC_KERNEL);
        } else if (sk->linger && !sk->lingertime) {
            tcp_disconnect(sk, 0);
        } else if (tcp_close_state(sk)) {
            tcp_queue_fin(sk);
        }
        if (timeout) {
            wait_queue_entry wait;
            init_waitqueue_entry(&wait, current);
            add_wait_queue(sk->sleep, &wait);
            // Ends with the state, a signal or the time: each turn sleeps.
            for (;;) {
                current->state = TASK_INTERRUPTIBLE;
                if (!closing_wait_state(sk))
                    break;
                release_sock(sk);
                timeout = schedule_timeout(timeout);
                lock_sock(sk);
                if (signal_pending(current) || !timeout)
                    break;
            }
            current->state = TASK_RUNNING;
            remove_wait_queue(sk->sleep, &wait);
        }
    }
    release_sock(sk);
    TCP_ASSERT("tcp", sk->lock.users==0);
    // Once dead is set, other paths may destroy the socket and drop the owner's reference. This
    // hold keeps it valid for the checks below, and each way out gives it back.
    sock_hold(sk);
    bh_off_guard bh;
    sk->dead = 1;
    sk->sock_socket = nullptr;
    sk->sleep = nullptr;
    tcb* tp = tcp_sk(sk);
    // The state is read afresh because it may have moved on while the process lingered or when the
    // lock was released.
    if (sk->state == TCP_FIN_WAIT2) {
        int t = tp->fin_wait2_time;
        if (t < 0) {
            tcp_change_state(sk, TCP_CLOSE);
            tcp_send_rst_now(sk, ALLOC_ATOMIC);
        } else {
            if (!t)
                t = tcp_orphan_fin_wait;
            // The wait is at least 3.5 retransmission timeouts. With rto at 300 the floor is 1200
            // - 150 = 1050 ticks, so a requested 500 becomes 1050.
            int rto35 = (int)(tp->rto * 4 - tp->rto / 2);
            if (t < rto35)
                t = rto35;
            // A short wait is handed to the time-wait code, and this function must return without
            // touching the state again. A longer one keeps the full socket and leaves the end to
            // the keepalive timer.
            if (t <= TCP_TIMEWAIT_LEN) {
                {
                    irq_guard g;
                    tcp_orphans++;
                }
                tcp_time_wait(sk, TCP_FIN_WAIT2, t);
                sock_put(sk);
                return;
            }
            tcp_keepalive_arm(sk, (unsigned long)t);
        }
    }
    // The socket itself is not yet in the count at this point. Over the limit, it is reset at once
    // rather than left to close slowly, and then falls into the destroy below.
    if (sk->state != TCP_CLOSE && tcp_orphans > tcp_max_orphans) {
        if (net_ratelimit())
            printk("<6>TCP: too many of orphaned sockets\n");
        tcp_change_state(sk, TCP_CLOSE);
        tcp_send_rst_now(sk, ALLOC_ATOMIC);
    }
    {
        irq_guard g;
        tcp_orphans++;
    }
    if (sk->state == TCP_CLOSE)
        tcp_destroy_sock(sk);
    sock_put(sk);
}

// Aborts whatever the socket was doing and clears the connection fields so that it can be used
// again. The old state is saved first, because the choice of reset, listener teardown or error
// depends on it after the state has become CLOSE.
int tcp_disconnect(sock* sk, int flags)
{
    tcb* tp = tcp_sk(sk);
    int old = sk->state;
    if (old != TCP_CLOSE)
        tcp_change_state(sk, TCP_CLOSE);
    if (old == TCP_LISTEN) {
        tcp_listen_stop(sk);
    } else if (((1u << old) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_RECV) | TCPF_STATE(TCP_FIN_WAIT1) |
                               TCPF_STATE(TCP_FIN_WAIT2) | TCPF_STATE(TCP_CLOSE_WAIT))) ||
               (((1u << old) & (TCPF_STATE(TCP_LAST_ACK) | TCPF_STATE(TCP_CLOSING))) &&
                tp->snd_nxt != tp->queue_end_seq)) {
        tcp_send_rst_now(sk, local_bh_count ? ALLOC_ATOMIC : ALLOC_KERNEL);
        sk->err = ECONNRESET;
    } else if (old == TCP_SYN_SENT) {
        sk->err = ECONNRESET;
    }
    // Timers stop before the queues are purged, so that none fires for buffers that are already
    // freed.
    tcp_clear_xmit_timers(sk);
    skb_queue_purge(&sk->receive_queue);
    skb_queue_purge(&sk->write_queue);
    skb_queue_purge(&tp->ofo_queue);
    sk->done = 0;
    sk->dport = 0;
    sk->rcv_saddr = sk->saddr = 0;
    sk->shutdown = 0;
    sk->write_space = tcp_space_callback;
    tp->srtt = 0;
    if (tcp_short_timewait) {
        // The next connection starts from a sequence number beyond the old one, and zero is
        // skipped: 0xfffffffe plus 2 wraps to 0 and becomes 1.
        tp->queue_end_seq += 2;
        if (!tp->queue_end_seq)
            tp->queue_end_seq = 1;
    } else {
        tp->queue_end_seq = 0;
    }
    tp->backoff = 0;
    tp->snd_cwnd = 2;
    tp->probes_unanswered = 0;
    tp->segs_out = 0;
    tp->recover_seq = 0;
    tp->snd_ssthresh = 0x7fffffff;
    tp->cwnd_ack_count = 0;
    tp->dupack_count = 0;
    tp->ack_pending = tp->quick_acks = tp->interactive = tp->ack_blocked = 0;
    tp->ack_timeout = 0;
    // These pointers may refer to buffers in the write queue purged above, so they must not
    // survive it.
    tp->rexmit_head = tp->first_unsent = nullptr;
    tp->saw_ts = 0;
    dst_put(sk->dst_cache);
    sk->dst_cache = nullptr;
    TCP_ASSERT("tcp", !sk->num || sk->prev);
    sk->error_report(sk);
    return 0;
}

// ---- options ----

u8 tcp_accept_defer_count(int seconds)
{
    if (seconds <= 0)
        return 0;
    // 3 << n reaches any int before n passes 30; the 8-bit count is capped
    // there so that no value can run the search further.
    u8 n = 0;
    // Finds the first doubling of 3 seconds that covers the request. For 10 seconds, 3 and 6 are
    // too short and 12 is enough, so n stops at 2 and the result is 3; get_option turns that back
    // into 3 << 2 = 12. The 64-bit constant keeps the shift from overflowing.
    while (n < 30 && (3LL << n) < seconds)
        n++;
    return (u8)(n + 1);
}

// Runs with the socket locked by tcp_setsockopt. Times arrive in seconds and are stored in ticks,
// 100 to the second.
static int set_option(sock* sk, int optname, int val)
{
    tcb* tp = tcp_sk(sk);
    switch (optname) {
    case TCP_NODELAY:
        // nagle_mode holds one of three values: 0 is the default, 1 is no delay and 2 holds
        // partial segments. Modes 1 and 2 exclude each other, so one must be switched off before
        // the other is accepted.
        if (tp->nagle_mode == 2)
            return -EINVAL;
        tp->nagle_mode = val ? 1 : 0;
        return 0;
    case TCP_MAXSEG:
        if (val < 8 || val > 32767)
            return -EINVAL;
        tp->user_mss_limit = (u16)val;
        return 0;
    case TCP_HOLD_PARTIAL:
        if (tp->nagle_mode == 1)
            return -EINVAL;
        if (val) {
            tp->nagle_mode = 2;
        } else {
            tp->nagle_mode = 0;
            // Segments held back so far are pushed now, since nothing else in this call would
            // release them.
            tcp_push_pending(sk, tcp_current_mss(sk));
        }
        return 0;
    case TCP_KEEPALIVE_IDLE:
        if (val < 1 || val > 32767)
            return -EINVAL;
        tp->ka_idle = (u32)val * 100;
        if (sk->keepopen) {
            // Unsigned subtraction stays right when jiffies wraps. With ka_idle at 6000 and 4000
            // ticks since the last ACK, the timer gets 2000; if the idle time has already passed,
            // it gets 0.
            u32 since = (u32)jiffies - tp->last_ack_time;
            tcp_keepalive_arm(sk, tp->ka_idle > since ? tp->ka_idle - since : 0);
        }
        return 0;
    case TCP_KEEPALIVE_INTERVAL:
        if (val < 1 || val > 32767)
            return -EINVAL;
        tp->ka_interval = (u32)val * 100;
        return 0;
    case TCP_KEEPALIVE_PROBES:
        if (val < 1 || val > 127)
            return -EINVAL;
        tp->ka_probes = (u8)val;
        return 0;
    case TCP_SYN_RETRIES:
        if (val < 1 || val > 127)
            return -EINVAL;
        tp->syn_retry_limit = (u8)val;
        return 0;
    // Three cases share the field: -1 makes tcp_close reset at once in FIN_WAIT2, 0 makes it use
    // tcp_orphan_fin_wait, and a positive value is a time in ticks. With the default of 6000, a
    // request for 61 seconds is stored as 0 and one for 30 as 3000.
    case TCP_FIN_WAIT2_TIME:
        if (val < 0)
            tp->fin_wait2_time = -1;
        else if (val > tcp_orphan_fin_wait / 100)
            tp->fin_wait2_time = 0;
        else
            tp->fin_wait2_time = val * 100;
        return 0;
    case TCP_ACCEPT_DEFER:
        tp->accept_defer = tcp_accept_defer_count(val);
        return 0;
    case TCP_WINDOW_LIMIT:
        if (val) {
            tp->rcv_wnd_limit = val < 64 ? 2048 : (u32)val;
            return 0;
        }
        // The limit can be removed only while the socket is closed.
        if (sk->state != TCP_CLOSE)
            return -EINVAL;
        tp->rcv_wnd_limit = 0;
        return 0;
    }
    return -ENOPROTOOPT;
}

int tcp_setsockopt(sock* sk, int level, int optname, char* optval, int optlen)
{
    if (level != SOL_TCP)
        return tcp_sk(sk)->af_ops->setsockopt(sk, level, optname, optval, optlen);
    if (optlen < (int)sizeof(int))
        return -EINVAL;
    int val;
    // The value is copied before the lock is taken, because a user copy can fault and sleep.
    if (copy_from_user(&val, optval, sizeof val))
        return -EFAULT;
    lock_sock(sk);
    int err = set_option(sk, optname, val);
    release_sock(sk);
    return err;
}

static int get_option(sock* sk, int optname, int* val)
{
    tcb* tp = tcp_sk(sk);
    switch (optname) {
    case TCP_NODELAY:
        *val = tp->nagle_mode == 1;
        return 0;
    case TCP_MAXSEG:
        *val = tp->snd_mss;
        // Before a connection exists there may be no sending MSS, so an idle socket reports the
        // limit the user asked for.
        if (!*val && ((1u << sk->state) & TCPF_IDLE))
            *val = tp->user_mss_limit;
        return 0;
    case TCP_HOLD_PARTIAL:
        *val = tp->nagle_mode == 2;
        return 0;
    case TCP_KEEPALIVE_IDLE:
        *val = (int)((tp->ka_idle ? tp->ka_idle : (u32)tcp_ka_idle) / 100);
        return 0;
    case TCP_KEEPALIVE_INTERVAL:
        *val = (int)((tp->ka_interval ? tp->ka_interval : (u32)tcp_ka_interval) / 100);
        return 0;
    case TCP_KEEPALIVE_PROBES:
        *val = tp->ka_probes ? tp->ka_probes : tcp_ka_probes;
        return 0;
    case TCP_SYN_RETRIES:
        *val = tp->syn_retry_limit ? tp->syn_retry_limit : tcp_syn_retry_limit;
        return 0;
    case TCP_FIN_WAIT2_TIME:
        *val = tp->fin_wait2_time > 0 ? tp->fin_wait2_time / 100 : tp->fin_wait2_time;
        return 0;
    case TCP_ACCEPT_DEFER:
        *val = tp->accept_defer ? 3 << (tp->accept_defer - 1) : 0;
        return 0;
    case TCP_WINDOW_LIMIT:
        *val = (int)tp->rcv_wnd_limit;
        return 0;
    }
    return -ENOPROTOOPT;
}

int tcp_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_TCP)
        return tcp_sk(sk)->af_ops->getsockopt(sk, level, optname, optval, optlen);
    int len;
    if (copy_from_user(&len, optlen, sizeof len))
        return -EFAULT;
    // At most one int is returned. A shorter buffer receives only the first len bytes of the
    // value, and the length actually used is written back to the caller.
    if (len < 0 || len > (int)sizeof(int))
        len = sizeof(int);
    int val;
    if (get_option(sk, optname, &val))
        return -ENOPROTOOPT;
    if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

} // extern "C"
