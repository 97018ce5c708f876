// The RPC server's sockets: UDP and TCP server sockets handed to idle
// service threads, receiving a call into a thread's buffer, sending its
// reply, accepting connections, and the socket callbacks that queue work.
#include <abi/fcntl.h>
#include <abi/ioctls.h>
#include <abi/socket.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>

// Moves RPC calls and replies between sockets and service threads. Socket callbacks note an event
// in data, conn or close and call svc_sock_enqueue, which hands the socket to an idle thread or
// queues it. In svc_recv a thread takes a socket, runs its recvfrom and returns with one call,
// holding the socket until svc_send or svc_drop. busy keeps a socket from being handed out again
// until its receive is over, and inuse counts its holders, so that a deleted socket is freed only
// after the last one lets go. The lists are changed with soft interrupts held off.
#define sock_dprintk(...) rpc_dprintk(RPCDBG_SVCSOCK, __VA_ARGS__)
#define RPC_LAST_FRAG 0x80000000u
#define RPC_FRAG_MASK 0x7fffffffu
#define UDP_HEADER_BYTES 8

// Circular lists of idle threads and of sockets with work, head first.
template <typename T> static void ring_append(T** head, T* item)
{
    if (!*head) {
        item->prev = item->next = item;
        *head = item;
        return;
    }
    T* first = *head;
    // The head's prev is the tail, so putting the item just before the head adds it at the end
    // without a walk.
    item->next = first;
    item->prev = first->prev;
    first->prev->next = item;
    first->prev = item;
}

template <typename T> static void ring_remove(T** head, T* item)
{
    if (item->next == item) {
        *head = nullptr;
    } else {
        item->prev->next = item->next;
        item->next->prev = item->prev;
        if (*head == item)
            *head = item->next;
    }
    // Null links mean the item is on no list; svc_recv tests rqstp->next to learn whether it still
    // has to take itself off.
    item->prev = item->next = nullptr;
}

// Soft interrupts held off by the callers.
static void svc_sock_enqueue(svc_sock* svsk)
{
    svc_serv* serv = svsk->server;
    if (serv->threads && serv->sockets)
        printk("<3>svc_sock_enqueue: threads and sockets both waiting??\n");
    // A busy socket is already queued or being received from. The event is not lost, because the
    // callbacks record it before coming here and svc_sock_received looks at the flags when the
    // receive is over.
    if (svsk->busy) {
        sock_dprintk("svc: socket %p busy, not enqueued\n", svsk->sk);
        return;
    }
    svsk->busy = 1;
    if (svc_rqst* rqstp = serv->threads) {
        sock_dprintk("svc: socket %p served by daemon %p\n", svsk->sk, rqstp);
        ring_remove(&serv->threads, rqstp);
        if (rqstp->sock)
            printk("<3>svc_sock_enqueue: server %p, rq_sock=%p!\n", rqstp, rqstp->sock);
        rqstp->sock = svsk;
        // Counted on the thread's behalf before it wakes, so that a svc_delete_socket in between
        // does not free the socket it was given.
        svsk->inuse++;
        wake_up(&rqstp->wait);
    } else {
        sock_dprintk("svc: socket %p put into queue\n", svsk->sk);
        ring_append(&serv->sockets, svsk);
        svsk->flags |= SVC_SOCK_QUEUED;
    }
}

// Called with soft interrupts held off. busy stays set, so the socket cannot be queued again while
// the caller receives from it.
static svc_sock* svc_sock_dequeue(svc_serv* serv)
{
    svc_sock* svsk = serv->sockets;
    if (!svsk)
        return nullptr;
    ring_remove(&serv->sockets, svsk);
    svsk->flags &= ~(u32)SVC_SOCK_QUEUED;
    sock_dprintk("svc: socket %p dequeued, inuse=%d\n", svsk->sk, svsk->inuse);
    return svsk;
}

// After every receive attempt: free for the next one, queued again when
// work remains.
static void svc_sock_received(svc_sock* svsk)
{
    rpc_bh_guard g;
    if (svsk->data < 0) {
        printk("<5>svc: sk_data negative!\n");
        svsk->data = 0;
    }
    // busy has to be cleared before the enqueue, which would otherwise turn the socket away. From
    // here another thread may receive the next call while this one is still working on its own.
    svsk->busy = 0;
    if (svsk->conn || svsk->data || svsk->close) {
        sock_dprintk("svc: socket %p re-enqueued after receive\n", svsk->sk);
        svc_sock_enqueue(svsk);
    }
}

static void svc_sock_release(svc_rqst* rqstp)
{
    svc_sock* svsk = rqstp->sock;
    if (rqstp->skb) {
        sock_dprintk("svc: service %p, releasing skb %p\n", rqstp, rqstp->skb);
        skb_free_datagram(svsk->sk, rqstp->skb);
        rqstp->skb = nullptr;
    }
    rqstp->sock = nullptr;
    if (!svsk)
        return;
    // Completes a delayed svc_delete_socket: the last holder of a dead socket releases it. svsk
    // must not be used after this.
    if (--svsk->inuse == 0 && (svsk->flags & SVC_SOCK_DEAD)) {
        sock_dprintk("svc: releasing dead socket\n");
        sock_release(svsk->sock);
        kfree(svsk);
    }
}

// Wakes the longest waiting idle thread without giving it a socket, which makes its svc_recv
// return -EINTR or -EAGAIN. With no thread idle, nothing happens and nothing is remembered.
void svc_wake_up(svc_serv* serv)
{
    rpc_bh_guard g;
    if (svc_rqst* rqstp = serv->threads) {
        sock_dprintk("svc: daemon %p woken up.\n", rqstp);
        ring_remove(&serv->threads, rqstp);
        rqstp->sock = nullptr;
        wake_up(&rqstp->wait);
    }
}

static int svc_sendto(svc_rqst* rqstp, iovec* iov, int nr)
{
    svc_sock* svsk = rqstp->sock;
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    // A datagram needs the caller's address, kept in rqstp->addr since the receive; a stream
    // already has its peer.
    if (svsk->sock->type == SOCK_DGRAM) {
        msg.msg_name = &rqstp->addr;
        msg.msg_namelen = sizeof(rqstp->addr);
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = (unsigned)nr;
    msg.msg_flags = MSG_DONTWAIT;
    int total = 0;
    for (int i = 0; i < nr; i++)
        total += (int)iov[i].iov_len;
    int len;
    {
        // The iovec points to kernel memory, hence the address limit scope around the socket call;
        // it ends with the block.
        kernel_addr_limit_scope scope;
        len = sock_sendmsg(svsk->sock, &msg, total);
    }
    sock_dprintk("svc: socket %p sendto([%p %u... ], %d, %d) = %d\n", rqstp->sock, iov[0].iov_base,
                 (unsigned)iov[0].iov_len, nr, total, len);
    return len;
}

// Used for streams. Takes what is there without sleeping, so it may return fewer bytes than buflen
// and the callers have to keep their own count.
static int svc_recvfrom(svc_rqst* rqstp, iovec* iov, int nr, int buflen)
{
    svc_sock* svsk = rqstp->sock;
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = (unsigned)nr;
    msg.msg_flags = MSG_DONTWAIT;
    int len;
    {
        kernel_addr_limit_scope scope;
        len = sock_recvmsg(svsk->sock, &msg, buflen, MSG_DONTWAIT);
    }
    // A stream's caller is its peer.
    rqstp->addr.sin_family = AF_INET;
    rqstp->addr.sin_addr.s_addr = svsk->sk->daddr;
    rqstp->addr.sin_port = svsk->sk->dport;
    rqstp->addr_len = sizeof(rqstp->addr);
    return len;
}

// ---- UDP ----

static void svc_udp_data_ready(struct sock* sk, int count)
{
    svc_sock* svsk = (svc_sock*)sk->user_data;
    if (!svsk)
        return;
    sock_dprintk("svc: socket %p(inet %p), count=%d, busy=%d\n", svsk, sk, count, svsk->busy);
    rpc_bh_guard g;
    // A flag here, not a count as on TCP. It is set before the enqueue so that a thread busy with
    // this socket sees it in svc_sock_received.
    svsk->data = 1;
    svc_sock_enqueue(svsk);
}

static int svc_udp_recvfrom(svc_rqst* rqstp)
{
    svc_sock* svsk = rqstp->sock;
    svc_serv* serv = svsk->server;
    // Cleared before looking at the queue: a datagram that arrives after the look sets it again
    // and gets the socket requeued.
    svsk->data = 0;
    sk_buff* skb;
    int err;
    for (int tries = 0; !(skb = skb_recv_datagram(svsk->sk, 0, 1, &err)); tries++) {
        svc_sock_received(svsk);
        if (err == -EAGAIN || tries >= 8)
            return -EAGAIN;
        sock_dprintk("svc: recvfrom returned error %d\n", -err);
    }
    // One wakeup may stand for several datagrams, so the socket is offered again after each one
    // taken. The attempt that finds the queue empty leaves the flag at 0.
    svsk->data = 1; // more may follow
    rqstp->prot = RPC_PROTO_UDP;
    u32 len = skb->len - UDP_HEADER_BYTES;
    rqstp->addr.sin_family = AF_INET;
    // The source address sits 12 bytes into the IP header and the source port opens the UDP
    // header. Both are copied raw, as they are in network order already.
    memcpy(&rqstp->addr.sin_addr.s_addr, skb->network_hdr + 12, 4);
    memcpy(&rqstp->addr.sin_port, skb->transport_hdr, 2);
    rqstp->addr_len = sizeof(rqstp->addr);
    // The call goes into the thread's buffer after the word kept free, as
    // on TCP: aligned words, and never more than the buffer holds.
    svc_buf* argp = &rqstp->argbuf;
    // One word less than the buffer: with a buf_len of 1024 a call may have 4092 bytes.
    u32 room = (argp->buf_len - 1) * 4;
    if (len > room) {
        sock_dprintk("svc: %u byte call does not fit, dropped\n", len);
        skb_free_datagram(svsk->sk, skb);
        svc_sock_received(svsk);
        // svc_recv takes -EAGAIN as no call and goes on waiting, so the sender gets no reply to an
        // oversized call.
        return -EAGAIN;
    }
    memcpy(argp->base + 1, skb->transport_hdr + UDP_HEADER_BYTES, len);
    argp->buf = argp->base + 1;
    // Counts whole words only: 42 bytes give 10, and the last two bytes are left out.
    argp->len = len >> 2;
    svsk->sk->stamp[0] = skb->stamp[0];
    svsk->sk->stamp[1] = skb->stamp[1];
    skb_free_datagram(svsk->sk, skb);
    serv->stats->net_udp_calls++;
    svc_sock_received(svsk);
    return (int)len;
}

static int svc_udp_sendto(svc_rqst* rqstp)
{
    iovec iov = {rqstp->resbuf.base, rqstp->resbuf.len << 2};
    int error = svc_sendto(rqstp, &iov, 1);
    // On a datagram socket this error can stem from an earlier packet to some other client, so the
    // reply gets a second try.
    if (error == -ECONNREFUSED)
        error = svc_sendto(rqstp, &iov, 1);
    // A reply that cannot be sent without waiting is given up and not reported as a failure.
    if (error == -EAGAIN)
        error = 0;
    return error;
}

// ---- TCP ----

static void svc_tcp_listen_state_change(struct sock* sk)
{
    svc_sock* svsk = (svc_sock*)sk->user_data;
    sock_dprintk("svc: socket %p TCP (listen) state change %d\n", sk, sk->state);
    if (!svsk) {
        printk("svc: socket %p: no user data\n", sk);
        return;
    }
    if (sk->state == TCP_ESTABLISHED) {
        rpc_bh_guard g;
        // A count, as several connections may complete before a thread gets to the listener;
        // svc_tcp_recvfrom accepts one for each.
        svsk->conn++;
        svc_sock_enqueue(svsk);
    }
}

// This system's TCP tells a listener of a completed connection through its
// data-ready callback: counted as the state change would count it.
static void svc_tcp_listen_data_ready(struct sock* sk, int)
{
    svc_sock* svsk = (svc_sock*)sk->user_data;
    sock_dprintk("svc: socket %p TCP (listen) connection ready\n", sk);
    if (!svsk)
        return;
    rpc_bh_guard g;
    svsk->conn++;
    svc_sock_enqueue(svsk);
}

static void svc_tcp_state_change(struct sock* sk)
{
    svc_sock* svsk = (svc_sock*)sk->user_data;
    sock_dprintk("svc: socket %p TCP (connected) state change %d (svsk %p)\n", sk, sk->state, svsk);
    if (!svsk) {
        printk("svc: socket %p: no user data\n", sk);
        return;
    }
    rpc_bh_guard g;
    // Once a connected socket has these callbacks, any change of state marks it for closing. The
    // thread that receives from it next deletes it.
    svsk->close = 1;
    svc_sock_enqueue(svsk);
}

static void svc_tcp_data_ready(struct sock* sk, int)
{
    svc_sock* svsk = (svc_sock*)sk->user_data;
    if (!svsk)
        return;
    // Data reported outside the established state is handled as a change of state, so the socket
    // is closed and not read.
    if (sk->state != TCP_ESTABLISHED) {
        svc_tcp_state_change(sk);
        return;
    }
    sock_dprintk("svc: socket %p TCP data ready (svsk %p)\n", sk, svsk);
    rpc_bh_guard g;
    // Counts notifications, not bytes or records. svc_tcp_recvfrom takes back only what it has
    // dealt with.
    svsk->data++;
    svc_sock_enqueue(svsk);
}

int svc_tcp_record_length(u32 marker_raw, u32 bufbytes)
{
    u32 marker = rpc_ntohl(marker_raw);
    // The top bit marks the last fragment. A record has to come as a single one, so a marker
    // without the bit is refused with -EIO.
    if (!(marker & RPC_LAST_FRAG))
        return -EIO;
    u32 reclen = marker & RPC_FRAG_MASK;
    // Four bytes are kept for the marker word. In a 4096 byte buffer, marker 0x80000064 gives 100,
    // while a length of 4093 gives -EMSGSIZE. Testing bufbytes first keeps the subtraction from
    // wrapping.
    if (bufbytes < 4 || reclen > bufbytes - 4)
        return -EMSGSIZE;
    return (int)reclen;
}

static void svc_tcp_accept(svc_sock* svsk)
{
    socket* sock = svsk->sock;
    svc_serv* serv = svsk->server;
    sock_dprintk("svc: tcp_accept %p sock %p\n", svsk, sock);
    socket* newsock = sock_alloc();
    if (!newsock) {
        printk("<4>%s: no more sockets!\n", serv->name);
        return;
    }
    sock_dprintk("svc: tcp_accept %p allocated\n", newsock);
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    sockaddr_in sin;
    int slen = sizeof(sin);
    int err = sock->ops->accept(sock, newsock, O_NONBLOCK);
    if (err < 0) {
        if (net_ratelimit())
            printk("<4>%s: accept failed (err %d)!\n", serv->name, -err);
        goto failed;
    }
    err = newsock->ops->getname(newsock, (sockaddr*)&sin, &slen, 1);
    if (err < 0) {
        if (net_ratelimit())
            printk("<4>%s: peername failed (err %d)!\n", serv->name, -err);
        goto failed;
    }
    {
        u32 a = rpc_ntohl(sin.sin_addr.s_addr);
        unsigned port = rpc_ntohs(sin.sin_port);
        // Only peers on ports below 1024 are served; others are cut off right after the accept.
        if (port >= 1024) {
            if (net_ratelimit())
                printk("<4>%s: connect from unprivileged port: %u.%u.%u.%u:%d", serv->name, a >> 24,
                       (a >> 16) & 255, (a >> 8) & 255, a & 255, port);
            goto failed;
        }
        sock_dprintk("%s: connect from %u.%u.%u.%u:%04x\n", serv->name, a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                     a & 255, port);
    }
    {
        // No portmapper registration, as the listener's port is the one announced. On failure the
        // new socket still belongs to this function, which releases it below.
        svc_sock* newsvsk = svc_setup_socket(serv, newsock, &err, 0);
        if (!newsvsk)
            goto failed;
        newsvsk->flags |= SVC_SOCK_TEMPORARY;
        rpc_bh_guard g;
        // Bytes may have arrived before the callbacks were in place, with nobody told. Claiming
        // data makes a thread look once anyway.
        newsvsk->data = 1;
        svc_sock_enqueue(newsvsk);
    }
    serv->stats->net_tcp_connects++;
    return;
failed:
    sock_release(newsock);
}

static int svc_tcp_recvfrom(svc_rqst* rqstp)
{
    svc_sock* svsk = rqstp->sock;
    svc_serv* serv = svsk->server;
    sock_dprintk("svc: tcp_recv %p data %d conn %d close %d\n", svsk, svsk->data, svsk->conn, svsk->close);

    // Closing comes first, so nothing more is read from a stream that is finished or out of step.
    // The thread still holds the socket, so it is freed later, in svc_sock_release. busy stays
    // set, which keeps it from being queued again.
    if (svsk->close) {
        svc_delete_socket(svsk);
        return 0;
    }
    if (svsk->conn) {
        svc_tcp_accept(svsk);
        rpc_bh_guard g;
        // The count must drop before the test, or the connection just accepted would queue the
        // listener once more. A return of 0 tells svc_recv that there is no call to process.
        svsk->busy = 0;
        svsk->conn--;
        if (svsk->conn || svsk->data || svsk->close) {
            sock_dprintk("svc: socket %p re-enqueued after accept\n", svsk->sk);
            svc_sock_enqueue(svsk);
        }
        return 0;
    }

    // A snapshot, so that giving up subtracts only the notifications seen so far. If 2 were seen
    // and a third comes in meanwhile, 3 - 2 leaves 1 and the socket is queued again.
    int ready = svsk->data;
    int len;
    if (svsk->tcplen < 4) {
        // The marker may come in pieces, and tcplen keeps the progress between calls: with 2 bytes
        // in, the next read asks for 2 more at offset 2.
        iovec iov = {(char*)&svsk->marker + svsk->tcplen, 4 - svsk->tcplen};
        len = svc_recvfrom(rqstp, &iov, 1, (int)(4 - svsk->tcplen));
        if (len < 0)
            goto error;
        svsk->tcplen += (u32)len;
        if (svsk->tcplen < 4) {
            svsk->data -= ready;
            svc_sock_received(svsk);
            return -EAGAIN;
        }
        // The record must fit the buffer after the word kept for the
        // reply's marker: a longer one is never read in.
        int reclen = svc_tcp_record_length(svsk->marker, rqstp->argbuf.buf_len * 4);
        if (reclen == -EIO) {
            printk("<5>RPC: bad TCP reclen %08lx", (unsigned long)rpc_ntohl(svsk->marker));
            // With close set, svc_sock_received queues the socket at once, and the next thread to
            // take it deletes it.
            svsk->close = 1;
            svc_sock_received(svsk);
            return -EIO;
        }
        if (reclen < 0) {
            printk("<5>RPC: TCP record of %lu bytes too large for the buffer\n",
                   (unsigned long)(rpc_ntohl(svsk->marker) & RPC_FRAG_MASK));
            svsk->close = 1;
            svc_sock_received(svsk);
            return -EAGAIN;
        }
        svsk->reclen = (u32)reclen;
        sock_dprintk("svc: TCP record, %d bytes\n", reclen);
    }

    {
        int avail = 0;
        {
            kernel_addr_limit_scope scope;
            if (svsk->sock->ops->ioctl(svsk->sock, FIONREAD, (unsigned long)&avail) < 0)
                avail = 0;
        }
        // The record stays in the socket until all of it is there, so no thread is tied up by a
        // slow sender. tcplen remains 4, and the next attempt skips the marker and comes straight
        // here.
        if ((u32)avail < svsk->reclen) {
            sock_dprintk("svc: incomplete TCP record (%d of %d)\n", avail, (int)svsk->reclen);
            svsk->data -= ready;
            svc_sock_received(svsk);
            return -EAGAIN;
        }
    }

    {
        svc_buf* argp = &rqstp->argbuf;
        // The bytes are queued: read until the whole record is in.
        u32 got = 0;
        while (got < svsk->reclen) {
            iovec iov = {(char*)(argp->base + 1) + got, svsk->reclen - got};
            len = svc_recvfrom(rqstp, &iov, 1, (int)(svsk->reclen - got));
            if (len <= 0) {
                // Half a record read: the stream is out of step.
                svsk->close = 1;
                if (!len)
                    len = -EAGAIN;
                goto error;
            }
            got += (u32)len;
        }
        len = (int)got;
        sock_dprintk("svc: TCP complete record (%d bytes)\n", len);
        // The call starts after the first word of the buffer. The reply skips the same word, which
        // svc_tcp_sendto fills in, and counts it in its length from the start.
        argp->buf = argp->base + 1;
        argp->len = (u32)len >> 2;
        rqstp->resbuf.buf = rqstp->resbuf.base + 1;
        rqstp->resbuf.len = 1;
        rqstp->prot = RPC_PROTO_TCP;
        rqstp->skb = nullptr;
        // Reset for the next record before svc_sock_received, since after that another thread may
        // be reading from this socket.
        svsk->reclen = 0;
        svsk->tcplen = 0;
        // Only one notification is used up, because further records may be queued behind this one.
        // What is left brings the socket back, and an attempt that finds nothing subtracts the
        // rest.
        svsk->data--;
        svc_sock_received(svsk);
        serv->stats->net_tcp_calls++;
        return len;
    }

error:
    if (len == -EAGAIN) {
        sock_dprintk("RPC: TCP recvfrom got EAGAIN\n");
        svsk->data -= ready;
    } else {
        printk("<5>%s: recvfrom returned errno %d\n", serv->name, -len);
    }
    svc_sock_received(svsk);
    return len;
}

static int svc_tcp_sendto(svc_rqst* rqstp)
{
    svc_buf* bufp = &rqstp->resbuf;
    u32 bytes = bufp->len << 2;
    // The length in the marker leaves out the marker itself. A reply of 7 words is 28 bytes, so
    // the marker is 0x80000018, for 24.
    bufp->base[0] = rpc_htonl(RPC_LAST_FRAG | (bytes - 4));
    iovec iov = {bufp->base, bytes};
    int sent = svc_sendto(rqstp, &iov, 1);
    if (sent >= 0 && (u32)sent != bytes) {
        // Part of a record would leave the stream out of step: close it.
        printk("<5>%s: short TCP reply (%d of %u bytes), closing\n", rqstp->server->name, sent, bytes);
        rqstp->sock->close = 1;
    }
    return sent;
}

// ---- socket records ----

svc_sock* svc_setup_socket(svc_serv* serv, socket* sock, int* errp, int pmap_reg)
{
    sock_dprintk("svc: svc_setup_socket %p\n", sock);
    svc_sock* svsk = (svc_sock*)kmalloc(sizeof(svc_sock), ALLOC_KERNEL);
    if (!svsk) {
        *errp = -ENOMEM;
        return nullptr;
    }
    memset(svsk, 0, sizeof(*svsk));
    struct sock* inet = sock->sk;
    svsk->sock = sock;
    svsk->sk = inet;
    svsk->server = serv;
    {
        // Soft interrupts are held off so that no callback runs between the change of user_data
        // and that of the handlers. The old ones are kept for svc_delete_socket to put back.
        rpc_bh_guard g;
        inet->user_data = svsk;
        svsk->old_state_change = inet->state_change;
        svsk->old_data_ready = inet->data_ready;
        if (sock->type == SOCK_DGRAM) {
            inet->data_ready = svc_udp_data_ready;
            svsk->recvfrom = svc_udp_recvfrom;
            svsk->sendto = svc_udp_sendto;
        } else {
            svsk->recvfrom = svc_tcp_recvfrom;
            svsk->sendto = svc_tcp_sendto;
            if (inet->state == TCP_LISTEN) {
                sock_dprintk("setting up TCP socket for listening\n");
                inet->state_change = svc_tcp_listen_state_change;
                inet->data_ready = svc_tcp_listen_data_ready;
            } else {
                sock_dprintk("setting up TCP socket for reading\n");
                inet->state_change = svc_tcp_state_change;
                inet->data_ready = svc_tcp_data_ready;
                svsk->reclen = 0;
                svsk->tcplen = 0;
            }
        }
    }
    if (pmap_reg) {
        int proto = sock->type == SOCK_DGRAM ? RPC_PROTO_UDP : RPC_PROTO_TCP;
        *errp = svc_register(serv, proto, rpc_ntohs(inet->sport));
        if (*errp < 0) {
            rpc_bh_guard g;
            // The callbacks are put back before svsk is freed, as they would otherwise reach it
            // through user_data.
            inet->user_data = nullptr;
            inet->state_change = svsk->old_state_change;
            inet->data_ready = svsk->old_data_ready;
            kfree(svsk);
            return nullptr;
        }
    }
    {
        rpc_bh_guard g;
        svsk->all_next = serv->all_socks;
        serv->all_socks = svsk;
    }
    sock_dprintk("svc: svc_setup_socket created %p (inet %p)\n", svsk, inet);
    return svsk;
}

int svc_create_socket(svc_serv* serv, int protocol, const sockaddr_in* sin)
{
    sock_dprintk("svc: svc_create_socket(%s, %d, %08x:%d)\n", serv->program->name, protocol,
                 sin ? rpc_ntohl(sin->sin_addr.s_addr) : 0, sin ? rpc_ntohs(sin->sin_port) : 0);
    if (protocol != RPC_PROTO_UDP && protocol != RPC_PROTO_TCP) {
        printk("<4>svc: only UDP and TCP sockets supported\n");
        return -EINVAL;
    }
    int type = protocol == RPC_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    socket* sock;
    int error = sock_create(PF_INET, type, protocol, &sock);
    if (error < 0)
        return error;
    if (sin) {
        error = sock->ops->bind(sock, (sockaddr*)sin, sizeof(*sin));
        if (error < 0)
            goto bummer;
    }
    if (protocol == RPC_PROTO_TCP) {
        error = sock->ops->listen(sock, 5);
        if (error < 0)
            goto bummer;
    }
    // On success the service owns the socket; on failure error has been filled in and the socket
    // is released below.
    if (svc_setup_socket(serv, sock, &error, 1))
        return 0;
bummer:
    sock_dprintk("svc: svc_create_socket error = %d\n", -error);
    sock_release(sock);
    return error;
}

int svc_makesock(svc_serv* serv, int protocol, unsigned short port)
{
    sock_dprintk("svc: creating socket proto = %d\n", protocol);
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = INADDR_ANY;
    sin.sin_port = rpc_htons(port);
    return svc_create_socket(serv, protocol, &sin);
}

void svc_delete_socket(svc_sock* svsk)
{
    sock_dprintk("svc: svc_delete_socket(%p)\n", svsk);
    svc_serv* serv = svsk->server;
    struct sock* sk = svsk->sk;
    bool free_now;
    {
        rpc_bh_guard g;
        // With the old callbacks back and user_data null, no new event can reach svsk, and it can
        // then be taken off both lists.
        sk->state_change = svsk->old_state_change;
        sk->data_ready = svsk->old_data_ready;
        sk->user_data = nullptr;
        for (svc_sock** p = &serv->all_socks; *p; p = &(*p)->all_next) {
            if (*p == svsk) {
                *p = svsk->all_next;
                break;
            }
        }
        if (svsk->flags & SVC_SOCK_QUEUED)
            ring_remove(&serv->sockets, svsk);
        svsk->flags |= SVC_SOCK_DEAD;
        // Decided under the guard, after the dead mark is set. If a thread still holds the socket,
        // freeing is left to its svc_sock_release.
        free_now = !svsk->inuse;
    }
    if (free_now) {
        sock_release(svsk->sock);
        kfree(svsk);
    } else {
        printk("<5>svc: server socket destroy delayed\n");
    }
}

// ---- the thread's side ----

int svc_recv(svc_serv* serv, svc_rqst* rqstp, long timeout)
{
    sock_dprintk("svc: server %p waiting for data (to = %ld)\n", rqstp, timeout);
    if (rqstp->sock)
        printk("<3>svc_recv: service %p, socket not NULL!\n", rqstp);
    if (wait_queue_active(&rqstp->wait))
        printk("<3>svc_recv: service %p, wait queue active!\n", rqstp);

    for (;;) {
        // Both descriptors are reset to the start of one shared buffer. The reply is therefore
        // built over the call, which works only as long as words are read before they are
        // overwritten.
        rqstp->argbuf = rqstp->defbuf;
        rqstp->resbuf = rqstp->defbuf;
        if (signal_pending(current))
            return -EINTR;

        svc_sock* svsk;
        {
            local_bh_disable();
            svsk = svc_sock_dequeue(serv);
            if (svsk) {
                rqstp->sock = svsk;
                svsk->inuse++;
                local_bh_enable();
            } else {
                wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
                // The state is set and the thread listed before soft interrupts are let in again.
                // A wakeup that comes before schedule_timeout makes the thread runnable, so it is
                // not slept through.
                current->state = TASK_INTERRUPTIBLE;
                add_wait_queue(&rqstp->wait, &wait);
                ring_append(&serv->threads, rqstp);
                local_bh_enable();
                schedule_timeout(timeout);
                current->state = TASK_RUNNING;
                remove_wait_queue(&rqstp->wait, &wait);
                local_bh_disable();
                // svc_sock_enqueue has filled this in and already counted the use, so inuse is not
                // raised here.
                svsk = rqstp->sock;
                if (!svsk) {
                    // Still linked means that a timeout or a signal ended the wait. Left on the
                    // list, the thread could be handed a socket after it had gone; svc_wake_up has
                    // already unlinked the one it wakes.
                    if (rqstp->next)
                        ring_remove(&serv->threads, rqstp);
                    local_bh_enable();
                    sock_dprintk("svc: server %p, no data yet\n", rqstp);
                    return signal_pending(current) ? -EINTR : -EAGAIN;
                }
                local_bh_enable();
            }
        }
        sock_dprintk("svc: server %p, socket %p, inuse=%d\n", rqstp, svsk, svsk->inuse);
        int len = svsk->recvfrom(rqstp);
        sock_dprintk("svc: got len=%d\n", len);
        // Covers a connection accepted or closed, an incomplete record, and a message too short to
        // hold an xid. None reaches the caller.
        if (len == 0 || len == -EAGAIN || (len > 0 && rqstp->argbuf.len < 1)) {
            svc_sock_release(rqstp);
            continue;
        }
        if (len < 0) {
            svc_sock_release(rqstp);
            return len;
        }
        // The xid goes back exactly as it came, with no byte swap. On TCP it lands on the word it
        // was read from, on UDP one word earlier.
        rqstp->xid = *rqstp->argbuf.buf++;
        rqstp->argbuf.len--;
        *rqstp->resbuf.buf++ = rqstp->xid;
        rqstp->resbuf.len++;
        serv->stats->net_calls++;
        return len;
    }
}

int svc_send(svc_rqst* rqstp)
{
    svc_sock* svsk = rqstp->sock;
    if (!svsk) {
        printk("<4>NULL socket pointer in %s:%d\n", __FILE__, __LINE__);
        return -EFAULT;
    }
    if (rqstp->skb) {
        skb_free_datagram(svsk->sk, rqstp->skb);
        rqstp->skb = nullptr;
    }
    int len = svsk->sendto(rqstp);
    svc_sock_release(rqstp);
    // The client has gone or the reply could not be sent at once. That is no failure of the
    // service, so its thread sees 0.
    if (len == -ECONNREFUSED || len == -ENOTCONN || len == -EAGAIN)
        return 0;
    return len;
}

// Ends a call without an answer; the socket has to be given back all the same, or its inuse count
// would never reach zero.
void svc_drop(svc_rqst* rqstp)
{
    sock_dprintk("svc: socket %p dropped request\n", rqstp->sock);
    svc_sock_release(rqstp);
}
