// The receive side shared by message-oriented sockets: take or peek the
// next buffer, sleep for one (exclusively, so one datagram wakes one
// reader), copy it out, and the generic poll answer.
#include <abi/errno.h>
#include <abi/poll.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/sock.h>

namespace {

// Reading and clearing happen with interrupts off, so an error set by an interrupt in between is
// not wiped unseen. Each error is thus reported once.
int take_sock_error(sock* sk)
{
    irq_guard g;
    int e = sk->err;
    sk->err = 0;
    return e;
}

// 0 to look again; otherwise stop with *err (0 at end of data).
int wait_for_packet(sock* sk, int* err, long* timeo)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    // Set the state and join the queue before testing the conditions: a wakeup that arrives after
    // the tests then makes the task runnable again, and schedule_timeout does not sleep through
    // it.
    current->state = TASK_INTERRUPTIBLE | TASK_EXCLUSIVE;
    add_wait_queue_tail(sk->sleep, &wait);
    int e = take_sock_error(sk);
    int ret = 1;
    if (e) {
        *err = -e;
    } else if (!skb_queue_empty(&sk->receive_queue)) {
        ret = 0;
    } else if (sk->shutdown & RCV_SHUTDOWN) {
        *err = 0;
    } else if (sock_connection_based(sk) && sk->state != TCP_ESTABLISHED && sk->state != TCP_LISTEN) {
        *err = -ENOTCONN;
    } else if (signal_pending(current)) {
        *err = -ERESTARTSYS;
    } else {
        *timeo = schedule_timeout(*timeo);
        // Also after a timeout: the caller looks at the queue once more, and only then turns a
        // remaining time of 0 into -EAGAIN.
        ret = 0;
    }
    // The branches that never slept still carry the sleeping state.
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return ret;
}

} // namespace

extern "C" {

// The caller owns one reference to the returned buffer and drops it with skb_free_datagram. On
// nullptr, *err holds the reason, 0 meaning end of data; on success it is left alone.
sk_buff* skb_recv_datagram(sock* sk, unsigned int flags, int noblock, int* err)
{
    int e = take_sock_error(sk);
    if (e) {
        *err = -e;
        return nullptr;
    }
    long timeo = noblock ? 0 : sk->rcvtimeo;
    for (;;) {
        sk_buff* skb;
        if (flags & MSG_PEEK) {
            // A peeked buffer stays queued, so its count must go up before an interrupt or another
            // reader can take and free it.
            irq_guard g;
            skb = skb_peek(&sk->receive_queue);
            if (skb)
                skb->users++;
        } else {
            skb = skb_dequeue(&sk->receive_queue);
        }
        if (skb)
            return skb;
        if (!timeo) {
            *err = -EAGAIN;
            return nullptr;
        }
        if (wait_for_packet(sk, err, &timeo))
            return nullptr;
    }
}

void skb_free_datagram(sock*, sk_buff* skb)
{
    kfree_skb(skb);
}

// The offset counts from the transport header; the caller keeps offset plus size within the
// buffer.
int skb_copy_datagram(sk_buff* skb, int offset, char* to, int size)
{
    return copy_to_user(to, skb->transport_hdr + offset, (unsigned long)size) ? -EFAULT : 0;
}

int skb_copy_datagram_iovec(sk_buff* skb, int offset, iovec* to, int size)
{
    return memcpy_toiovec(to, skb->transport_hdr + offset, size);
}

unsigned int datagram_poll(filp* file, socket* s, poll_table* wait)
{
    sock* sk = s->sk;
    // Register before reading the state, so that a change after the tests still wakes the poller.
    if (sk->sleep)
        poll_wait(file, sk->sleep, wait);
    unsigned int mask = 0;
    if (sk->err || !skb_queue_empty(&sk->error_queue))
        mask |= POLLERR;
    if (sk->shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->receive_queue) || (sk->shutdown & RCV_SHUTDOWN))
        mask |= POLLIN | POLLRDNORM;
    if (sock_connection_based(sk)) {
        if (sk->state == TCP_CLOSE)
            mask |= POLLHUP;
        // Leave before the space test, so a socket still connecting is not reported writable.
        if (sk->state == TCP_SYN_SENT)
            return mask;
    }
    // With 2048 bytes free the socket is writable; with 2047 it is not, and SOCK_NOSPACE is set
    // instead.
    if (sock_wspace(sk) >= 2048)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        s->flags |= SOCK_NOSPACE;
    return mask;
}

} // extern "C"
