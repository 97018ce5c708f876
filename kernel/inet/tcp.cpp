// The TCP socket calls that move data: poll, the ioctls, sendmsg (user data
// cut into segments on the write queue) and recvmsg (the receive queue,
// urgent data, the engine copying straight into a waiting reader, and when
// reading owes the peer an ACK), and the write-space callback.
//
// Every call works under the sock's user lock; each wait releases it, so
// that segments that came meanwhile run from the backlog.
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <abi/termios.h>
#include <asm/checksum.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/tcp.h>
#include <tamro/wait.h>

// Data leaves through tcp_sendmsg, which numbers bytes from queue_end_seq, fills or queues
// segments, and lets tcp_push_pending transmit or arm a probe timer. Data arrives through
// tcp_recvmsg, where copied_seq trails rcv_nxt and the gap between them is what is still unread. A
// reader that runs out of data registers itself in the tcb, so segments can be copied into its
// buffer by the receive handler, and the byte counts are settled afterwards from reader_len. Each
// wait drops the sock lock, so state, errors and MSS must be looked at again after it.
#define TCPF_ESTAB_OR_CLOSE_WAIT (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT))

// Clamped at zero: with sndbuf 16384 and wmem_alloc 17000 the result is 0, not -616.
static inline int free_send_space(const sock* sk)
{
    int free = sk->sndbuf - sk->wmem_alloc;
    return free < 0 ? 0 : free;
}

// Does nothing when the sock has no socket attached, so callers need not check.
static inline void socket_flag(sock* sk, u32 flag, bool on)
{
    if (!sk->sock_socket)
        return;
    if (on)
        sk->sock_socket->flags |= flag;
    else
        sk->sock_socket->flags &= ~flag;
}

static inline u8 seg_flags(sk_buff* skb)
{
    const tcphdr* th = tcp_hdr(skb);
    return th ? th->flags : 0;
}

extern "C" {

unsigned int tcp_poll(filp* file, socket* s, poll_table* wait)
{
    sock* sk = s->sk;
    tcb* tp = tcp_sk(sk);
    // Joins the wait queue before looking at any state, so a change that comes after the checks
    // still wakes the poller.
    if (file && wait && sk->sleep)
        poll_wait(file, sk->sleep, wait);
    if (sk->state == TCP_LISTEN)
        return tp->accept_queue ? POLLIN | POLLRDNORM : 0;

    unsigned int mask = 0;
    if (sk->err)
        mask |= POLLERR;
    if (sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE)
        mask |= POLLHUP;
    // End of stream counts as readable, because a read then returns at once instead of blocking.
    if (sk->shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM;
    if (!((1u << sk->state) & TCPF_CONNECTING)) {
        // True when the one unread byte is the urgent byte, which a plain read skips. For example,
        // copied_seq 100, urgent byte at 100 and rcv_nxt 101 leave nothing for a normal read, so
        // POLLIN would mislead.
        bool only_oob = tp->urg_byte_seq == tp->copied_seq && tp->rcv_nxt == tp->urg_byte_seq + 1 &&
                        !sk->urginline && tp->urg_state;
        if (tp->copied_seq != tp->rcv_nxt && !only_oob)
            mask |= POLLIN | POLLRDNORM;
        if (!(sk->shutdown & SEND_SHUTDOWN)) {
            // Writable while free space is at least half of what is in use, that is, up to about
            // two thirds full. With sndbuf 60000, 40000 in use leaves 20000 free against a needed
            // 20000, so it passes; 42000 leaves 18000 against 21000 and fails.
            if (free_send_space(sk) >= sk->wmem_alloc / 2)
                mask |= POLLOUT;
            else
                socket_flag(sk, SOCK_NOSPACE, true);
        }
        if (tp->urg_state & URG_VALID)
            mask |= POLLPRI;
    }
    return mask;
}

int tcp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    tcb* tp = tcp_sk(sk);
    int answ;
    switch ((unsigned)cmd) {
    case TIOCOUTQ:
        if (sk->state == TCP_LISTEN)
            return -EINVAL;
        // Counts bytes queued but not yet acknowledged, whether sent or not; unsigned subtraction
        // keeps this right when sequence numbers wrap.
        answ = (1u << sk->state) & TCPF_CONNECTING ? 0 : (int)(tp->queue_end_seq - tp->snd_una);
        break;
    case SIOCATMARK:
        answ = tp->urg_state && tp->urg_byte_seq == tp->copied_seq;
        break;
    case FIONREAD:
        if (sk->state == TCP_LISTEN)
            return -EINVAL;
        lock_sock(sk);
        // With out-of-line urgent data pending, only the bytes before the mark count, since a read
        // stops there. With copied_seq 100, mark 120 and rcv_nxt 150 the answer is 20; with no
        // urgent data it is 50. The lock keeps the sequence numbers consistent with each other.
        if ((1u << sk->state) & TCPF_CONNECTING)
            answ = 0;
        else if (!sk->urginline && tp->urg_state && !before(tp->urg_byte_seq, tp->copied_seq) &&
                 before(tp->urg_byte_seq, tp->rcv_nxt))
            answ = (int)(tp->urg_byte_seq - tp->copied_seq);
        else
            answ = (int)(tp->rcv_nxt - tp->copied_seq);
        release_sock(sk);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, (int*)arg);
}

// Sleepers are woken whatever amount of space is free, as they check their own condition again;
// the asynchronous notice waits for the same threshold that tcp_poll uses.
void tcp_space_callback(sock* sk)
{
    if (sk->dead)
        return;
    if (sk->sleep)
        __wake_up(sk->sleep, WAKE_INTERRUPTIBLE_ONE);
    if (free_send_space(sk) >= sk->wmem_alloc / 2 && sk->sock_socket)
        sock_wake_async(sk->sock_socket, 2, 2);
}

// Does nothing, so a sock that uses this callback wakes no writers.
void tcp_listen_space_callback(sock*) {}

// ---- sending ----

int tcp_wait_established(sock* sk, int flags, long* timeo)
{
    // Loops until the state allows sending, and gives up on a sock error, a state that is no
    // longer connecting, an expired timeout or a signal. The time left is written back through
    // timeo, so a later wait for send space in the same call uses only the remainder.
    tcb* tp = tcp_sk(sk);
    while (!((1u << sk->state) & TCPF_ESTAB_OR_CLOSE_WAIT)) {
        if (sk->err)
            return sock_error(sk);
        if (!((1u << sk->state) & TCPF_CONNECTING)) {
            if (sk->keepopen && !(flags & MSG_NOSIGNAL))
                send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (!*timeo)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
        add_wait_queue(sk->sleep, &wait);
        // Set before the lock is released, so a wakeup between the state check and
        // schedule_timeout makes the task runnable again rather than being lost.
        current->state = TASK_INTERRUPTIBLE;
        tp->connect_waiters++;
        release_sock(sk);
        // Releasing the lock may have run the backlog and finished the handshake, in which case
        // sleeping would be pointless.
        if ((1u << sk->state) & TCPF_CONNECTING)
            *timeo = schedule_timeout(*timeo);
        current->state = TASK_RUNNING;
        remove_wait_queue(sk->sleep, &wait);
        lock_sock(sk);
        tp->connect_waiters--;
    }
    return 0;
}

// Returns the time left, not the reason for stopping. The caller has to retry its allocation and
// check errors, shutdown and signals itself.
long tcp_wait_send_space(sock* sk, long timeo)
{
    if (sk->wmem_alloc < sk->sndbuf)
        return timeo;
    socket_flag(sk, SOCK_NOSPACE, false);
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(sk->sleep, &wait);
    for (;;) {
        // Marked as sleeping before the conditions are tested; in the other order, space freed in
        // between could wake a task that then goes to sleep anyway.
        current->state = TASK_INTERRUPTIBLE;
        if (signal_pending(current) || sk->wmem_alloc < sk->sndbuf || (sk->shutdown & SEND_SHUTDOWN) ||
            sk->err || !timeo)
            break;
        release_sock(sk);
        // Checked again because ACKs handled from the backlog during release_sock may already have
        // freed space.
        if (sk->wmem_alloc >= sk->sndbuf)
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return timeo;
}

// Tries to send what is queued, starting at first_unsent. If nothing went out and no segments are
// outstanding, no ACK is due that could restart sending, so the probe timer is armed unless it is
// already running.
void tcp_push_pending(sock* sk, unsigned cur_mss)
{
    tcb* tp = tcp_sk(sk);
    sk_buff* skb = tp->first_unsent;
    if (!skb)
        return;
    // The queue is circular and its head is linked like a buffer, so a next pointer equal to the
    // head marks the last segment.
    bool last = skb->next == (sk_buff*)&sk->write_queue;
    int nothing_out = 1;
    if (tcp_snd_test(sk, skb, cur_mss, last))
        nothing_out = tcp_xmit_queued(sk);
    if (nothing_out && !tp->segs_out && !timer_pending(&tp->zwp_timer))
        reset_xmit_timer(sk, TCP_TIMER_PROBE, tp->rto);
}

// Returns the number of bytes queued, which may be short of size, or a negative error. Data is
// first appended to an unsent tail segment, then put into new segments of at most one MSS. An
// error or shutdown met after some bytes were queued yields the partial count.
int tcp_sendmsg(sock* sk, msghdr* msg, int size)
{
    tcb* tp = tcp_sk(sk);
    int flags = (int)msg->msg_flags;
    int copied = 0;
    int err;
    // Stays 0 until the connection is usable, which tells the exit path whether there is anything
    // to push.
    unsigned mss = 0;

    lock_sock(sk);
    long timeo = flags & MSG_DONTWAIT ? 0 : sk->sndtimeo;
    if (!((1u << sk->state) & TCPF_ESTAB_OR_CLOSE_WAIT)) {
        err = tcp_wait_established(sk, flags, &timeo);
        if (err)
            goto out;
    }
    socket_flag(sk, SOCK_NOSPACE, false);
    mss = tcp_current_mss(sk);

    for (unsigned i = 0; i < msg->msg_iovlen; i++) {
        const unsigned char* from = (const unsigned char*)msg->msg_iov[i].iov_base;
        int left = (int)msg->msg_iov[i].iov_len;
        bool last_elem = i + 1 == msg->msg_iovlen;
        while (left > 0) {
            if (sk->err) {
                // The partial count wins, and sk->err is left in place for the next call to
                // report.
                err = copied ? copied : sock_error(sk);
                goto out;
            }
            if (sk->shutdown & SEND_SHUTDOWN) {
                if (copied) {
                    err = copied;
                } else {
                    if (!(flags & MSG_NOSIGNAL))
                        send_sig(SIGPIPE, current, 0);
                    err = -EPIPE;
                }
                goto out;
            }

            // Unsent data waits: the last segment may still grow to an MSS.
            if (tp->first_unsent && !(flags & MSG_OOB)) {
                // Since first_unsent is set, the tail of the queue is unsent too and can still be
                // changed.
                sk_buff* tail = sk->write_queue.prev;
                int room = skb_tailroom(tail);
                // Room is the smallest of the tailroom, the space up to one MSS and the bytes
                // left. With mss 1460, a tail of 1000 bytes, ample tailroom and 2000 left, 460
                // bytes go here and 1540 into new segments. The signed casts matter: if the MSS
                // has shrunk below the tail's length, room goes negative and the append is
                // skipped.
                if ((int)mss - (int)tail->len < room)
                    room = (int)mss - (int)tail->len;
                if (left < room)
                    room = left;
                if (room > 0) {
                    u32 old_len = tail->len;
                    u32 old_csum = tail->csum;
                    int ferr = 0;
                    unsigned char* to = skb_put(tail, (unsigned)room);
                    // The running checksum is continued only from a 4-byte boundary. The sum is
                    // built from 16-bit words, so bytes added after an odd length would land in
                    // the wrong half; in the other cases the bytes are copied first and the whole
                    // segment is summed afresh.
                    if (old_len % 4 == 0) {
                        tail->csum = csum_partial_copy_from_user(from, to, room, tail->csum, &ferr);
                    } else {
                        csum_partial_copy_from_user(from, to, room, 0, &ferr);
                        tail->csum = csum_partial(tail->data, (int)tail->len, 0);
                    }
                    // Undoes the growth and restores the old sum, so the segment queued earlier
                    // stays valid. Sequence numbers have not moved yet.
                    if (ferr) {
                        skb_trim(tail, old_len);
                        tail->csum = old_csum;
                        err = -EFAULT;
                        goto out;
                    }
                    tcp_seg_cb* cb = TCP_SKB_CB(tail);
                    cb->end_seq += (u32)room;
                    tp->queue_end_seq += (u32)room;
                    from += room;
                    left -= room;
                    copied += room;
                    if (!left && last_elem)
                        cb->flags |= TCPH_PSH;
                    continue;
                }
            }

            // With mss 1460, 3000 bytes become segments of 1460, 1460 and 80. The short one is
            // still allocated with room for a full MSS, so later writes can be appended to it;
            // urgent segments get only the size they need.
            int take = left < (int)mss ? left : (int)mss;
            bool may_grow = take < (int)mss && !(flags & MSG_OOB);
            int room = may_grow ? (int)mss : take;
            sk_buff* skb = sock_wmalloc(sk, (unsigned long)(room + TCP_CTL_ALLOC), 0, ALLOC_KERNEL);
            if (!skb) {
                socket_flag(sk, SOCK_NOSPACE, true);
                if (!timeo) {
                    err = copied ? copied : -EAGAIN;
                    goto out;
                }
                if (signal_pending(current)) {
                    err = copied ? copied : -ERESTARTSYS;
                    goto out;
                }
                // Pushes before sleeping: send memory is freed as data is acknowledged, so waiting
                // on unsent segments could stall.
                tcp_push_pending(sk, mss);
                timeo = tcp_wait_send_space(sk, timeo);
                // The lock was dropped during the wait, so the MSS may have changed.
                mss = tcp_current_mss(sk);
                continue;
            }
            skb_reserve(skb, TCP_CTL_RESERVE);
            tcp_seg_cb* cb = TCP_SKB_CB(skb);
            cb->flags = TCPH_ACK | (take == left && last_elem ? TCPH_PSH : 0);
            cb->sack_state = 0;
            cb->urg_ptr = 0;
            if (flags & MSG_OOB) {
                cb->flags |= TCPH_URG;
                // Points just past the segment's last byte: 5 bytes of urgent data give 5.
                cb->urg_ptr = (u16)take;
            }
            int ferr = 0;
            skb->csum = csum_partial_copy_from_user(from, skb_put(skb, (unsigned)take), take, 0, &ferr);
            if (ferr) {
                kfree_skb(skb);
                err = -EFAULT;
                goto out;
            }
            // Numbered only after the copy succeeded, so a fault leaves no gap in the sequence
            // space. With queue_end_seq 5000 and take 1460, the segment covers 5000 to 6459 and
            // end_seq is 6460.
            cb->seq = tp->queue_end_seq;
            cb->end_seq = cb->seq + (u32)take;
            tcp_queue_and_send(sk, skb, may_grow, mss);
            from += take;
            left -= take;
            copied += take;
        }
    }
    sk->err = 0;
    err = copied;

out:
    // Runs on errors too, so that segments queued before the failure still get sent.
    if (mss)
        tcp_push_pending(sk, mss);
    release_sock(sk);
    return err;
}

// ---- receiving ----

void tcp_eat_skb(sock* sk, sk_buff* skb)
{
    skb_unlink(skb);
    // Another holder of the buffer is only reported; this reference is dropped either way.
    if (skb->users != 1)
        printk("KERNEL: assertion (atomic_read(&skb->users) == 1) failed at tcp(%d):tcp_eat_skb\n", __LINE__);
    kfree_skb(skb);
}

// Frees the fully read segments at the head of the receive queue, stopping at the first one not
// marked used, then decides whether reading has made an ACK due.
void tcp_rbuf_cleanup(sock* sk, int copied)
{
    tcb* tp = tcp_sk(sk);
    for (sk_buff* skb; (skb = skb_peek(&sk->receive_queue)) && skb->used;)
        tcp_eat_skb(sk, skb);
    bool due = false;
    if (tp->ack_pending) {
        // A pending ACK goes out now if it was blocked earlier, if more than one estimated MSS has
        // arrived since rcv_adv_base, or if this read emptied the receive buffer on a
        // non-interactive connection with a long ACK timeout or more than 7 segments since the
        // last ACK.
        due = tp->ack_blocked || tp->rcv_nxt - tp->rcv_adv_base > tp->peer_mss_est ||
              (copied > 0 && (tp->ack_timeout >= 20 || tp->segs_since_ack > 7) && !tp->interactive &&
               !sk->rmem_alloc);
    }
    if (copied > 0 && !due && !(sk->shutdown & RCV_SHUTDOWN)) {
        u32 seen = tcp_receive_window(tp);
        u32 offer = tcp_choose_window(sk);
        // Announces a window that has at least doubled: 4000 seen and 8000 on offer sends an ACK,
        // 7000 does not. The test for a nonzero offer stops 0 against 0 from counting as doubled.
        if (offer && offer >= 2 * seen)
            due = true;
    }
    if (due)
        tcp_ack_now(sk);
}

// Sleeps at most once and returns the time left, so callers loop and look again. The task is
// queued and marked as sleeping before the lock is released, so data arriving in that gap still
// wakes it.
long tcp_wait_data(sock* sk, long timeo)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(sk->sleep, &wait);
    current->state = TASK_INTERRUPTIBLE;
    socket_flag(sk, SOCK_WAITDATA, true);
    release_sock(sk);
    if (skb_queue_empty(&sk->receive_queue))
        timeo = schedule_timeout(timeo);
    lock_sock(sk);
    socket_flag(sk, SOCK_WAITDATA, false);
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return timeo;
}

// Feeds the segments parked for the reader through the sock's receive handler, in order and with
// bottom halves off. The handler may copy into the registered reader's buffer and lower
// reader_len, so the caller must settle its counts afterwards.
void tcp_run_prequeue(sock* sk)
{
    tcb* tp = tcp_sk(sk);
    net_statistics[(local_bh_count ? 0 : NET_MIB_WORDS) + NetTCPPrequeued] += skb_queue_len(&tp->reader_queue);
    local_bh_disable();
    while (sk_buff* skb = skb_dequeue(&tp->reader_queue))
        sk->backlog_rcv(sk, skb);
    local_bh_enable();
    tp->reader_queue_mem = 0;
}

// Returns 1 with the urgent byte, 0 at end of stream, -EAGAIN while the byte is announced but not
// yet here, and -EINVAL when it is inline, absent or already taken.
int tcp_read_urgent(sock* sk, msghdr* msg, int len, int flags)
{
    tcb* tp = tcp_sk(sk);
    if (sk->urginline || !tp->urg_state || tp->urg_state == URG_CONSUMED)
        return -EINVAL;
    if (sk->done)
        return -ENOTCONN;
    if (tp->urg_state & URG_VALID) {
        // The byte itself sits in the low 8 bits of urg_state, so the cast strips the flags.
        unsigned char c = (unsigned char)tp->urg_state;
        if (!(flags & MSG_PEEK))
            tp->urg_state = URG_CONSUMED;
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (memcpy_toiovec(msg->msg_iov, &c, 1))
                return -EFAULT;
            return 1;
        }
        msg->msg_flags |= MSG_TRUNC;
        return len;
    }
    if (sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// Settles bytes copied behind the read loop's back. If len was 1000 and reader_len has dropped to
// 600, chunk is 400: len becomes 600 and copied grows by 400.
static inline void add_direct(int* len, int* copied, int chunk, int counter)
{
    if (!chunk)
        return;
    net_statistics[(local_bh_count ? 0 : NET_MIB_WORDS) + counter] += (u32)chunk;
    *len -= chunk;
    *copied += chunk;
}

int tcp_recvmsg(sock* sk, msghdr* msg, int len, int nonblock, int flags, int*)
{
    tcb* tp = tcp_sk(sk);
    int copied = 0;
    int err = 0;
    bool reader = false;

    lock_sock(sk);
    if (sk->err) {
        err = sock_error(sk);
        goto out;
    }
    if (sk->state == TCP_LISTEN) {
        err = -ENOTCONN;
        goto out;
    }
    {
        long timeo = nonblock ? 0 : sk->rcvtimeo;
        if (flags & MSG_OOB) {
            err = tcp_read_urgent(sk, msg, len, flags);
            goto out;
        }
        u32 peek_seq = tp->copied_seq;
        // A peek advances a private position, so copied_seq stays put and the same data can be
        // read again.
        u32* seq = flags & MSG_PEEK ? &peek_seq : &tp->copied_seq;
        int lowat = sk->rcvlowat > 0 ? sk->rcvlowat : 1;
        // The least to gather before returning without a wait. For len 500 and a low-water mark of
        // 1 it is 1, for a mark of 600 it is capped at 500, and MSG_WAITALL makes it 500.
        int target = flags & MSG_WAITALL ? len : (len < lowat ? len : lowat);

        while (len > 0) {
            // Stops at the urgent mark once something was copied, so the caller can detect the
            // mark; a read that starts at the mark goes on past it.
            if (copied > 0 && tp->urg_state && tp->urg_byte_seq == *seq)
                break;
            if (signal_pending(current)) {
                if (!copied)
                    err = timeo ? -ERESTARTSYS : -EAGAIN;
                break;
            }

            sk_buff* skb = skb_peek(&sk->receive_queue);
            bool fin = false;
            u32 offset = 0;
            for (; skb; skb = skb->next == (sk_buff*)&sk->receive_queue ? nullptr : skb->next) {
                tcp_seg_cb* cb = TCP_SKB_CB(skb);
                // The queue is in sequence order, so a first unread segment beyond *seq means a
                // gap; it is logged and treated as no data.
                if (before(*seq, cb->seq)) {
                    printk("<6>recvmsg bug: copied %X seq %X\n", *seq, cb->seq);
                    skb = nullptr;
                    break;
                }
                u8 fl = seg_flags(skb);
                offset = *seq - cb->seq;
                // A SYN takes one sequence number but no data byte: with cb->seq 1000 and *seq
                // 1001, the data offset is 0.
                if (fl & TCPH_SYN)
                    offset--;
                if (offset < skb->len)
                    break;
                if (fl & TCPH_FIN) {
                    fin = true;
                    break;
                }
                // Only marked here, as unlinking would break the walk; tcp_rbuf_cleanup frees it
                // later.
                if (!(flags & MSG_PEEK))
                    skb->used = 1;
            }

            if (skb && fin) {
                // The FIN takes a sequence number of its own, so it is stepped over to bring the
                // position level with rcv_nxt.
                ++*seq;
                if (!(flags & MSG_PEEK))
                    skb->used = 1;
                break;
            }

            if (skb) {
                u32 n = skb->len - offset;
                if ((u32)len < n)
                    n = (u32)len;
                if (tp->urg_state) {
                    // With *seq 100, n 50 and the mark at 120, u is 20 and the copy stops short of
                    // the mark. With the mark at 100, the urgent byte is skipped and 49 bytes are
                    // read from 101. A mark already passed makes u wrap to a huge value, so it has
                    // no effect.
                    u32 u = tp->urg_byte_seq - *seq;
                    if (u < n) {
                        if (u) {
                            n = u;
                        } else if (!sk->urginline) {
                            ++*seq;
                            offset++;
                            n--;
                        }
                    }
                }
                if (n && memcpy_toiovec(msg->msg_iov, skb->data + offset, (int)n)) {
                    if (!copied)
                        err = -EFAULT;
                    break;
                }
                *seq += n;
                copied += (int)n;
                len -= (int)n;
                // Tests copied_seq rather than *seq, so a peek past the mark does not discard the
                // urgent state. The fast path returns only if no out-of-order segments are held.
                if (tp->urg_state && after(tp->copied_seq, tp->urg_byte_seq)) {
                    tp->urg_state = 0;
                    if (skb_queue_empty(&tp->ofo_queue))
                        tcp_fast_path_on(tp);
                }
                if (offset + n < skb->len)
                    continue;
                if (seg_flags(skb) & TCPH_FIN) {
                    ++*seq;
                    if (!(flags & MSG_PEEK))
                        skb->used = 1;
                    break;
                }
                if (!(flags & MSG_PEEK)) {
                    skb->used = 1;
                    tcp_eat_skb(sk, skb);
                }
                continue;
            }

            // Nothing to copy.
            if (copied >= target && !sk->backlog.tail)
                break;
            // With data in hand, an error or end of stream just ends the loop; the count is
            // returned and the condition is left for the next call.
            if (copied) {
                if (sk->err || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || !timeo)
                    break;
            } else {
                if (sk->err) {
                    err = sock_error(sk);
                    break;
                }
                if (sk->shutdown & RCV_SHUTDOWN) {
                    if (!(flags & MSG_PEEK))
                        sk->done = 1;
                    break;
                }
                if (sk->state == TCP_CLOSE) {
                    // The first read after close returns 0 and sets done; a further one gets
                    // -ENOTCONN.
                    if (sk->done) {
                        err = -ENOTCONN;
                        break;
                    }
                    if (!(flags & MSG_PEEK))
                        sk->done = 1;
                    break;
                }
                if (!timeo) {
                    err = -EAGAIN;
                    break;
                }
            }

            // Any ACK or window update owed goes out before sleeping, since the peer may be
            // waiting for it.
            tcp_rbuf_cleanup(sk, copied);

            // True if the reader slot is free or already held by this task. Waits drop the lock,
            // so another task may have taken it. Peeks never claim it, because direct copying
            // consumes data.
            if (tp->reader_task == (reader ? current : nullptr)) {
                if (!reader && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                    reader = true;
                    tp->reader_task = current;
                    tp->reader_iov = msg->msg_iov;
                }
                tp->reader_len = len;
                if (tp->copied_seq != tp->rcv_nxt && !(flags & MSG_PEEK))
                    printk("KERNEL: assertion (tp->copied_seq == tp->rcv_nxt || (flags&MSG_PEEK)) failed at "
                           "tcp(%d):tcp_recvmsg\n",
                           __LINE__);
                // Parked segments are handled before any sleep, and the loop then restarts because
                // some may have landed on the receive queue.
                if (reader && !skb_queue_empty(&tp->reader_queue)) {
                    tcp_run_prequeue(sk);
                    add_direct(&len, &copied, len - tp->reader_len, NetTCPDirectCopyFromPrequeue);
                    continue;
                }
            }

            if (copied >= target) {
                // Getting here with the target met means the backlog is not empty; releasing the
                // lock processes it without sleeping.
                release_sock(sk);
                lock_sock(sk);
            } else {
                timeo = tcp_wait_data(sk, timeo);
            }

            if (reader) {
                add_direct(&len, &copied, len - tp->reader_len, NetTCPDirectCopyFromBacklog);
                if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->reader_queue)) {
                    tcp_run_prequeue(sk);
                    add_direct(&len, &copied, len - tp->reader_len, NetTCPDirectCopyFromPrequeue);
                }
            }
        }

        if (reader) {
            if (!skb_queue_empty(&tp->reader_queue)) {
                int before_len = len;
                // Parked segments must be processed before the reader is unregistered. If nothing
                // was copied, the length is set to 0 so that no bytes go into a buffer whose call
                // is about to report an error or end of stream.
                tp->reader_len = copied > 0 ? len : 0;
                tcp_run_prequeue(sk);
                if (copied > 0)
                    add_direct(&len, &copied, before_len - tp->reader_len, NetTCPDirectCopyFromPrequeue);
            }
            // The iovec belongs to this call, so the registration must not outlive it.
            tp->reader_task = nullptr;
            tp->reader_len = 0;
        }
        tcp_rbuf_cleanup(sk, copied);
    }

out:
    release_sock(sk);
    return copied ? copied : err;
}

} // extern "C"
