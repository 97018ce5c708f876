// RPC transports over kernel UDP and TCP sockets: request slots under the
// congestion window, transaction ids, non-blocking sends under a write
// lock, reply matching in the socket callbacks, the retransmit timer, TCP
// record marking and reconnection.
#include <abi/fcntl.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/dst.h>
#include <tamro/neighbour.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/mm.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

// Carries RPC requests over one kernel socket per transport and hands the replies back to the
// waiting tasks. A task takes a slot in xprt_reserve, sends under the write lock in xprt_transmit,
// sleeps on the pending queue and gives the slot back in xprt_release. UDP replies are matched by
// transaction id inside the socket callback; the TCP callback just queues the transport, and
// rpciod_tcp_dispatcher later parses its stream. Slots, window, flags and queues are shared with
// soft interrupts, which is why rpc_bh_guard surrounds the steps that must not be split. A stream
// transport has to be connected through xprt_reconnect before it can send.
#define xprt_dprintk(...) rpc_dprintk(RPCDBG_XPRT, __VA_ARGS__)

// sk_buff.csum_state of a datagram whose sum is already verified.
#define RPC_CSUM_VERIFIED 2
#define UDP_HEADER_BYTES 8
// The top bit of a TCP record marker flags the last fragment; the other 31 bits give the fragment
// length, not counting the marker.
#define RPC_LAST_FRAG 0x80000000u
#define RPC_FRAG_MASK 0x7fffffffu

u32 xprt_xid_counter; // 0 until the first request seeds it
// Transports with unread stream data, linked through rx_link and changed under rpc_bh_guard.
static list_head xprt_tcp_list = LIST_HEAD_INIT(xprt_tcp_list);
// Scratch space for unwanted stream bytes. Its contents are never read, so all transports can
// share it.
static u8 xprt_discard[64];

static void udp_data_ready(struct sock* sk, int len);
static void udp_write_space(struct sock* sk);
static void tcp_data_ready(struct sock* sk, int len);
static void tcp_state_change(struct sock* sk);
static void tcp_write_space(struct sock* sk);
static void xprt_timer(rpc_task* task);

// ---- timeouts and the window ----

void xprt_set_timeout(rpc_timeout* to, unsigned int retries, unsigned long increment)
{
    to->curr = to->initial = to->increment = (u32)increment;
    // Five retries with an increment of 5 * HZ cap the wait at 25 * HZ.
    to->maximum = to->reserve = (u32)(retries * increment);
    to->retries = (s16)retries;
    to->exponential = 0;
}

void xprt_default_timeout(rpc_timeout* to, int proto)
{
    if (proto == RPC_PROTO_UDP)
        xprt_set_timeout(to, 5, 5 * HZ);
    else
        xprt_set_timeout(to, 5, 60 * HZ);
}

// Grows by doubling or by a fixed increment, and a zero maximum means no cap. From 500 with
// increment 500, two steps give 2000 when exponential and 1500 otherwise.
static u32 timeout_step(const rpc_timeout* to, u32 value)
{
    value = to->exponential ? value << 1 : value + to->increment;
    if (to->maximum && value > to->maximum)
        value = to->maximum;
    return value;
}

// Lengthens the next wait and tells whether a retry was still left. While retries is positive only
// curr grows; after that initial grows too and curr restarts from it. Starting with retries 1, the
// first call returns true and the second false.
int xprt_adjust_timeout(rpc_timeout* to)
{
    if (to->retries > 0) {
        to->curr = timeout_step(to, to->curr);
    } else {
        to->initial = timeout_step(to, to->initial);
        to->curr = to->initial;
    }
    // If initial and increment are both zero no step can raise the wait, so a usable value is
    // forced.
    if (!to->curr) {
        printk("<4>xprt_adjust_timeout: to_current = 0!\n");
        to->curr = 5 * HZ;
    }
    return to->retries-- > 0;
}

// The window and cong are measured in RPC_CWNDSCALE units, one unit per request. A reply may widen
// the window, a timeout halves it, and other errors leave it alone.
void xprt_adjust_cwnd(rpc_xprt* xprt, int result)
{
    if (xprt->flags & XPRT_NOCONG)
        return;
    u32 cwnd = xprt->cwnd;
    if (result >= 0) {
        // Growth requires a full window and an expired hold-off. The signed difference keeps the
        // time test right when the tick counter wraps.
        if (xprt->cong < cwnd || (s32)((u32)jiffies - xprt->cong_time) < 0)
            return;
        // The step shrinks as the window grows: at one request it adds a whole unit, at four about
        // a quarter, so it takes roughly a window of replies to gain one request.
        cwnd += (RPC_CWNDSCALE * RPC_CWNDSCALE + (cwnd >> 1)) / cwnd;
        if (cwnd > RPC_MAXCWND)
            cwnd = RPC_MAXCWND;
        // At a window of two requests the next increase is held off for 800 ticks.
        xprt->cong_time = (u32)jiffies + (cwnd * 400) / RPC_CWNDSCALE;
        xprt_dprintk("RPC:      cong %08lx, cwnd was %08lx, now %08lx, time %ld ms\n", (unsigned long)xprt->cong,
                     (unsigned long)xprt->cwnd, (unsigned long)cwnd, (long)(xprt->cong_time - jiffies) * 10);
    } else if (result == -ETIMEDOUT) {
        // The floor of one unit lets an idle transport still admit a request, and keeps the
        // division in the growth step away from zero.
        cwnd >>= 1;
        if (cwnd < RPC_CWNDSCALE)
            cwnd = RPC_CWNDSCALE;
        // The hold-off per unit is double that after growth: two requests give 1600 ticks.
        xprt->cong_time = (u32)jiffies + (cwnd * 800) / RPC_CWNDSCALE;
        xprt_dprintk("RPC:      cong %ld, cwnd was %ld, now %ld, time %ld ms\n", (long)xprt->cong, (long)xprt->cwnd,
                     (long)cwnd, (long)(xprt->cong_time - jiffies) * 10);
    } else {
        return;
    }
    xprt->cwnd = cwnd;
}

// ---- request slots ----

static void xprt_clear_backlog(rpc_xprt* xprt)
{
    // Both callers hold rpc_bh_guard. One backlog task is woken per call; if it takes a slot and
    // more are free, xprt_reserve_status calls here again and passes the wake-up on.
    if (xprt->cong < xprt->cwnd) {
        rpc_wake_up_next(&xprt->backlog);
        wake_up(&xprt->cong_wait);
    }
}

static void xprt_request_init(rpc_task* task, rpc_xprt* xprt)
{
    rpc_rqst* req = task->request;
    // Each second of clock time moves the seed on by 4096 ids, which makes reuse of recent ids
    // after a restart unlikely.
    if (!xprt_xid_counter)
        xprt_xid_counter = (u32)xtime.tv_sec << 12;
    task->status = 0;
    // The request needs its own copy, because xprt_adjust_timeout modifies the structure it is
    // given.
    req->timeout = xprt->timeout;
    req->task = task;
    req->xprt = xprt;
    req->xid = xprt_xid_counter++;
    // Zero stands for an unseeded counter, so it is skipped on wrap.
    if (!xprt_xid_counter)
        xprt_xid_counter = 1;
    xprt_dprintk("RPC: %4d reserved req %p xid %08x\n", task->task_id, req, req->xid);
}

// Called directly by xprt_reserve and also as the action of a task sleeping on the backlog. The
// second case must test the window and free list again, because another task may have taken the
// slot first; it then ends with -EAGAIN.
static void xprt_reserve_status(rpc_task* task)
{
    rpc_xprt* xprt = task->client->xprt;
    if (xprt->flags & XPRT_SHUTDOWN) {
        task->status = -EIO;
        return;
    }
    // An error set while the task waited is kept, and a task that already has a slot must not take
    // a second one.
    if (task->status < 0 || task->request)
        return;
    rpc_bh_guard g;
    rpc_rqst* req = xprt->free;
    if (xprt->cong < xprt->cwnd && req) {
        xprt->free = req->next_free;
        req->next_free = nullptr;
        xprt->cong += RPC_CWNDSCALE;
        task->request = req;
        xprt_request_init(task, xprt);
        if (xprt->free)
            xprt_clear_backlog(xprt);
    } else {
        task->status = -EAGAIN;
    }
}

// Returns 0 once the task has a slot. With none available, a zero task->timeout means the task
// will not wait and gets -ENOBUFS; otherwise it is put on the backlog.
int xprt_reserve(rpc_task* task)
{
    if (task->request)
        return 0;
    rpc_xprt* xprt = task->client->xprt;
    xprt_dprintk("RPC: %4d xprt_reserve cong = %ld cwnd = %ld\n", task->task_id, (long)xprt->cong,
                 (long)xprt->cwnd);
    {
        rpc_bh_guard g;
        // The guard taken above is still held while xprt_reserve_status takes it again, so
        // rpc_bh_guard has to nest.
        if (xprt->cong < xprt->cwnd && xprt->free) {
            xprt_reserve_status(task);
            task->timeout = 0;
        } else if (task->timeout) {
            xprt_dprintk("RPC:      xprt_reserve waiting on backlog\n");
            rpc_sleep_on(&xprt->backlog, task, xprt_reserve_status, nullptr);
        } else {
            task->status = -ENOBUFS;
        }
    }
    xprt_dprintk("RPC: %4d xprt_reserve returns %d\n", task->task_id, task->status);
    return task->status;
}

// Does nothing unless task is the holder, so exit paths can call it without checking, even twice.
static void xprt_release_write(rpc_xprt* xprt, rpc_task* task)
{
    rpc_bh_guard g;
    if (xprt->snd_task == task) {
        xprt->snd_task = nullptr;
        rpc_wake_up_next(&xprt->sending);
    }
}

// The write lock is given up even if the task has no slot; a second call finds no request and
// stops there.
void xprt_release(rpc_task* task)
{
    rpc_rqst* req = task->request;
    if (task->client && task->client->xprt)
        xprt_release_write(task->client->xprt, task);
    if (!req)
        return;
    rpc_xprt* xprt = req->xprt;
    task->request = nullptr;
    // The wipe must come before next_free is set below, or it would erase the free list link.
    memset(req, 0, sizeof(*req));
    xprt_dprintk("RPC: %4d release request %p\n", task->task_id, req);
    rpc_bh_guard g;
    if (task->queue) {
        printk("RPC: task of released request still queued!\n");
        printk("RPC: (task is on %s)\n", task->queue->name ? task->queue->name : "unknown");
        rpc_remove_wait_queue(task);
    }
    req->next_free = xprt->free;
    xprt->free = req;
    // Undoes the amount added at reservation, so cong stays at RPC_CWNDSCALE times the slots in
    // use.
    xprt->cong -= RPC_CWNDSCALE;
    xprt_clear_backlog(xprt);
}

// ---- sockets ----

// The vector from skip bytes on, at most len bytes, into out.
static unsigned int xprt_iov_window(iovec* out, const iovec* in, unsigned int count, u32 skip, u32 len)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < count && len; i++) {
        u32 seg = (u32)in[i].iov_len;
        // Segments of 4, 100 and 50 bytes with skip 10 and len 120 give 94 bytes from offset 6 of
        // the second, then 26 from the third.
        if (skip >= seg) {
            skip -= seg;
            continue;
        }
        u32 take = seg - skip;
        if (take > len)
            take = len;
        // The input vector is left unchanged, so a later partial transfer can cut a new window
        // from it. The output needs room for up to count entries.
        out[n].iov_base = (char*)in[i].iov_base + skip;
        out[n].iov_len = take;
        n++;
        len -= take;
        skip = 0;
    }
    return n;
}

// Sends the part of the request after bytes_sent without blocking, and reduces socket errors to
// the few that do_xprt_transmit tells apart.
static int xprt_sendmsg(rpc_xprt* xprt, rpc_rqst* req)
{
    socket* sock = xprt->sock;
    if (!sock)
        return -ENOTCONN;
    u32 slen = req->send_len - req->bytes_sent;
    iovec niv[RPC_IOV_MAX];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = niv;
    msg.msg_iovlen = xprt_iov_window(niv, req->send_vec, req->send_count, req->bytes_sent, slen);
    // The datagram socket is never connected here, so the server address goes with every send.
    if (!xprt_is_stream(xprt)) {
        msg.msg_name = &xprt->addr;
        msg.msg_namelen = sizeof(xprt->addr);
    }
    msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    int result;
    {
        // The vectors point at kernel memory, so the address limit is changed just around the
        // socket call.
        kernel_addr_limit_scope scope;
        result = sock_sendmsg(sock, &msg, (int)slen);
    }
    xprt_dprintk("RPC:      xprt_sendmsg(%d) = %d\n", (int)slen, result);
    if (result >= 0)
        return result;
    switch (result) {
    case -ENOTCONN:
    case -ECONNREFUSED:
        return result;
    case -EPIPE:
        return xprt_is_stream(xprt) ? -ENOTCONN : -EPIPE;
    case -EAGAIN:
        // SOCK_NOSPACE means the send buffer is full and the write-space callback can end the
        // wait, hence -ENOMEM. A plain -EAGAIN leads to a short timed wait instead.
        return (sock->flags & SOCK_NOSPACE) ? -ENOMEM : -EAGAIN;
    default:
        printk("<5>RPC: sendmsg returned error %d\n", -result);
        // Other errors count as zero bytes sent: a stream tries again within the caller's loop
        // limit, and a datagram ends up as -ENOMEM.
        return 0;
    }
}

// Fills iov from byte skip onwards with at most len bytes. It may return fewer, so callers keep
// their own position.
static int xprt_recvmsg(rpc_xprt* xprt, const iovec* iov, unsigned int count, u32 len, u32 skip)
{
    if (!xprt->sock)
        return -ENOTCONN;
    iovec niv[RPC_IOV_MAX];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = niv;
    msg.msg_iovlen = xprt_iov_window(niv, iov, count, skip, len);
    msg.msg_flags = MSG_DONTWAIT;
    kernel_addr_limit_scope scope;
    return sock_recvmsg(xprt->sock, &msg, (int)len, MSG_DONTWAIT);
}

// Reserved ports from 800 down for a root caller.
static int xprt_bindresvport(socket* sock)
{
    sockaddr_in myaddr;
    memset(&myaddr, 0, sizeof(myaddr));
    myaddr.sin_family = AF_INET;
    int err = -EADDRINUSE;
    // Only a port in use moves the search on; success or another error ends it. Port 0 is left out
    // because binding to it lets the kernel choose a port.
    for (int port = 800; port > 0 && err == -EADDRINUSE; port--) {
        myaddr.sin_port = rpc_htons((u16)port);
        err = sock->ops->bind(sock, (sockaddr*)&myaddr, sizeof(myaddr));
    }
    if (err < 0)
        printk("RPC: Can't bind to reserved port (%d).\n", -err);
    return err;
}

socket* xprt_create_socket(int proto)
{
    int type = proto == RPC_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    socket* sock;
    int err = sock_create(PF_INET, type, proto, &sock);
    if (err < 0) {
        printk("RPC: can't create socket (%d).\n", -err);
        return nullptr;
    }
    // For a caller with filesystem uid 0 the reserved port is mandatory, so a failed bind also
    // discards the socket.
    if (!current->fsuid && xprt_bindresvport(sock) < 0) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

// Saves the socket's callbacks for xprt_close to restore and installs the transport's own. The
// guard keeps a soft interrupt from running a callback before the transport is fully linked.
int xprt_bind_socket(rpc_xprt* xprt, socket* sock)
{
    if (xprt->sock)
        return -EBUSY;
    struct sock* sk = sock->sk;
    {
        rpc_bh_guard g;
        sk->user_data = xprt;
        xprt->old_data_ready = sk->data_ready;
        xprt->old_state_change = sk->state_change;
        xprt->old_write_space = sk->write_space;
        if (!xprt_is_stream(xprt)) {
            sk->data_ready = udp_data_ready;
            sk->write_space = udp_write_space;
            sk->no_check = 2;
            // A datagram socket has no handshake and counts as connected at once, whereas a stream
            // must wait for tcp_state_change.
            xprt->flags |= XPRT_CONNECTED;
        } else {
            sk->data_ready = tcp_data_ready;
            sk->state_change = tcp_state_change;
            sk->write_space = tcp_write_space;
            xprt->flags &= ~(u32)XPRT_CONNECTED;
        }
        xprt->sock = sock;
        xprt->sk = sk;
    }
    // Stream input is parsed outside the callback, so the daemon is held up while the socket is
    // bound; xprt_close makes the matching rpciod_down call.
    if (xprt_is_stream(xprt))
        rpciod_up();
    return 0;
}

// sock may be null, in which case a stream gets its socket in xprt_reconnect. A null to selects
// the protocol's default timeouts.
rpc_xprt* xprt_setup(socket* sock, int proto, const sockaddr_in* ap, const rpc_timeout* to)
{
    xprt_dprintk("RPC:      setting up %s transport...\n", proto == RPC_PROTO_UDP ? "UDP" : "TCP");
    rpc_xprt* xprt = (rpc_xprt*)kmalloc(sizeof(rpc_xprt), ALLOC_KERNEL);
    if (!xprt)
        return nullptr;
    memset(xprt, 0, sizeof(*xprt));
    xprt->addr = *ap;
    xprt->prot = (u32)proto;
    if (proto == RPC_PROTO_TCP) {
        // With XPRT_NOCONG set, xprt_adjust_cwnd returns at once and the window stays at its
        // maximum.
        xprt->flags |= XPRT_STREAM | XPRT_NOCONG;
        xprt->cwnd = RPC_MAXCWND;
    } else {
        xprt->cwnd = RPC_INITCWND;
    }
    xprt->cong_time = (u32)jiffies;
    init_waitqueue_head(&xprt->cong_wait);
    if (to) {
        xprt->timeout = *to;
        xprt->timeout.curr = to->initial;
        xprt->timeout.reserve = 2 * to->maximum;
    } else {
        xprt_default_timeout(&xprt->timeout, proto);
    }
    rpc_init_waitqueue(&xprt->sending, "xprt_sending");
    rpc_init_waitqueue(&xprt->pending, "xprt_pending");
    rpc_init_waitqueue(&xprt->backlog, "xprt_backlog");
    rpc_init_waitqueue(&xprt->reconn, "xprt_reconn");
    // The last slot's next_free stays null from the memset and ends the free list.
    for (int i = 0; i < RPC_MAXREQS - 1; i++)
        xprt->slots[i].next_free = &xprt->slots[i + 1];
    xprt->free = &xprt->slots[0];
    list_init(&xprt->rx_link);
    if (sock)
        xprt_bind_socket(xprt, sock);
    xprt_dprintk("RPC:      created transport %p\n", xprt);
    return xprt;
}

rpc_xprt* xprt_create_proto(int proto, const sockaddr_in* sap, const rpc_timeout* to)
{
    xprt_dprintk("RPC:      xprt_create_proto called\n");
    socket* sock = xprt_create_socket(proto);
    if (!sock)
        return nullptr;
    rpc_xprt* xprt = xprt_setup(sock, proto, sap, to);
    // After a successful setup the transport owns the socket and xprt_close releases it; here it
    // still has to be released by hand.
    if (!xprt)
        sock_release(sock);
    return xprt;
}

// Ends the connection's state but keeps the socket, so xprt_reconnect can use it again. Tasks
// awaiting replies are woken with -ENOTCONN.
void xprt_disconnect(rpc_xprt* xprt)
{
    xprt_dprintk("RPC:      disconnected transport %p\n", xprt);
    rpc_bh_guard g;
    // A new connection begins at a record marker, so the position within the old stream must be
    // forgotten.
    xprt->tcp_offset = 0;
    xprt->tcp_copied = 0;
    xprt->flags &= ~(u32)(XPRT_CONNECTED | XPRT_MORE_FRAGS);
    // The link lies inside the transport, so it has to leave the dispatcher's list before
    // xprt_destroy frees the memory.
    if (!list_empty(&xprt->rx_link))
        list_del_init(&xprt->rx_link);
    rpc_wake_up_status(&xprt->pending, -ENOTCONN);
}

void xprt_close(rpc_xprt* xprt)
{
    socket* sock = xprt->sock;
    struct sock* sk = xprt->sk;
    if (!sk)
        return;
    {
        // The old callbacks go back before the release, so events caused by closing reach the
        // socket's own handlers and not this transport.
        rpc_bh_guard g;
        sk->user_data = nullptr;
        sk->data_ready = xprt->old_data_ready;
        sk->state_change = xprt->old_state_change;
        sk->write_space = xprt->old_write_space;
    }
    xprt_disconnect(xprt);
    sk->no_check = 0;
    xprt->sock = nullptr;
    xprt->sk = nullptr;
    sock_release(sock);
    if (xprt_is_stream(xprt))
        rpciod_down();
}

// The flag is set before the wake-ups, so a woken backlog task sees it and fails with -EIO instead
// of waiting again.
void xprt_shutdown(rpc_xprt* xprt)
{
    xprt->flags |= XPRT_SHUTDOWN;
    rpc_wake_up_queue(&xprt->sending);
    rpc_wake_up_queue(&xprt->pending);
    rpc_wake_up_queue(&xprt->backlog);
    rpc_wake_up_queue(&xprt->reconn);
    wake_up(&xprt->cong_wait);
}

// The order matters: tasks are woken and the socket detached while the queues, which are part of
// the transport, still exist.
int xprt_destroy(rpc_xprt* xprt)
{
    xprt_dprintk("RPC:      destroying transport %p\n", xprt);
    xprt_shutdown(xprt);
    xprt_close(xprt);
    kfree(xprt);
    return 0;
}

// ---- transmission ----

// The write lock: false when another task holds it (this one then waits).
static bool xprt_lock_write(rpc_xprt* xprt, rpc_task* task)
{
    rpc_bh_guard g;
    if (!xprt->snd_task) {
        xprt->snd_task = task;
        // Sending restarts from byte 0 only when the lock is newly taken. A holder returning after
        // a partial send keeps bytes_sent and continues in the middle of its record.
        task->request->bytes_sent = 0;
        return true;
    }
    if (xprt->snd_task == task)
        return true;
    xprt_dprintk("RPC: %4d TCP write queue full (task %d)\n", task->task_id, xprt->snd_task->task_id);
    task->timeout = 0;
    task->status = -EAGAIN;
    // The lock is not handed over on release, so a woken task has to go through xprt_transmit
    // again.
    rpc_sleep_on(&xprt->sending, task, nullptr, nullptr);
    return false;
}

// The busy-socket wait: unlike rpc_delay it leaves the status, so the call
// goes back to sending instead of taking "nothing" as its reply.
static void xprt_busy_timer(rpc_task* task)
{
    task->timeout = 0;
    rpc_wake_up_task(task);
}

// On success the task stays on pending with its timer armed and the lock is released. When the
// socket is full or busy the lock is kept during the wait, because another request's bytes must
// not land inside a half-sent stream record.
static void do_xprt_transmit(rpc_task* task)
{
    rpc_rqst* req = task->request;
    rpc_xprt* xprt = req->xprt;

    // A reply that overtakes the send finds the task asleep on pending
    // and locked, so its wake-up waits until the timer is armed.
    task->timeout = 0;
    rpc_sleep_locked(&xprt->pending, task);

    int status = -EAGAIN;
    // The limit keeps a socket that accepts little or nothing at a time from holding the task in
    // this loop.
    for (int retry = 52; retry; retry--) {
        {
            rpc_bh_guard g;
            // Cleared before each attempt, so finding it set afterwards means that space appeared
            // since.
            xprt->flags &= ~(u32)XPRT_WRITE_SPACE;
        }
        status = xprt_sendmsg(xprt, req);
        if (status < 0)
            break;
        if (xprt_is_stream(xprt)) {
            req->bytes_sent += (u32)status;
            if (req->bytes_sent >= req->send_len)
                goto complete;
            xprt_dprintk("RPC: %4d xmit incomplete (%d left of %d)\n", task->task_id,
                         (int)(req->send_len - req->bytes_sent), (int)req->send_len);
            status = -EAGAIN;
            continue;
        }
        if ((u32)status >= req->send_len)
            goto complete;
        // A datagram cannot be continued from the middle; bytes_sent stays unchanged and the next
        // attempt sends it whole.
        status = -ENOMEM;
        break;
    }

    rpc_unlock_task(task);
    task->status = status;
    // This takes the task off pending, so that the cases below can put it on another queue.
    rpc_wake_up_task(task);
    if (!rpc_is_running(task)) {
        xprt_release_write(xprt, task);
        return;
    }
    switch (status) {
    case -ENOTCONN:
    case -ECONNREFUSED:
        if (!xprt_is_stream(xprt))
            return; // the lock goes with the slot
        xprt_release_write(xprt, task);
        return;
    case -ENOMEM: {
        task->timeout = req->timeout.curr;
        rpc_bh_guard g;
        // If space came after the failed send, its wake-up has already passed and sleeping would
        // miss it. The guard keeps the callback out between this test and the sleep.
        if (!(xprt->flags & XPRT_WRITE_SPACE))
            rpc_sleep_on(&xprt->sending, task, nullptr, nullptr);
        return;
    }
    case -EAGAIN:
        // After six ticks xprt_busy_timer wakes the task, which still holds the lock and resumes
        // its send.
        task->timeout = 6;
        rpc_sleep_on(&xprt->sending, task, nullptr, xprt_busy_timer);
        return;
    default:
        xprt_release_write(xprt, task);
        return;
    }

complete:
    xprt_dprintk("RPC: %4d xmit complete\n", task->task_id);
    task->timeout = req->timeout.curr;
    rpc_add_timer(task, xprt_timer);
    rpc_unlock_task(task);
    // Only sending is serialized: other tasks may transmit while this one waits for its reply.
    xprt_release_write(xprt, task);
}

void xprt_transmit(rpc_task* task)
{
    rpc_rqst* req = task->request;
    rpc_xprt* xprt = req->xprt;
    xprt_dprintk("RPC: %4d xprt_transmit(%x)\n", task->task_id, *(u32*)req->send_vec[0].iov_base);
    if (xprt->flags & XPRT_SHUTDOWN)
        task->status = -EIO;
    else if (!xprt_connected(xprt))
        task->status = -ENOTCONN;
    // An error that was already in the status also prevents the send.
    if (task->status < 0)
        return;
    if (task->queue)
        rpc_remove_wait_queue(task);
    // The whole request goes out as a single last fragment. The first four buffer bytes are
    // reserved for the marker and not counted: a send_len of 104 gives 0x80000064 before the byte
    // swap.
    if (xprt_is_stream(xprt))
        *(u32*)req->send_vec[0].iov_base = rpc_htonl(RPC_LAST_FRAG | (req->send_len - 4));
    if (!xprt_lock_write(xprt, task))
        return;
    do_xprt_transmit(task);
}

// The slot and its transaction id survive the timeout, so after a resend a late reply to the first
// attempt still matches.
static void xprt_timer(rpc_task* task)
{
    rpc_rqst* req = task->request;
    if (req)
        xprt_adjust_cwnd(req->xprt, -ETIMEDOUT);
    xprt_dprintk("RPC: %4d xprt_timer (%s request)\n", task->task_id, req ? "pending" : "backlogged");
    task->status = -ETIMEDOUT;
    task->timeout = 0;
    rpc_wake_up_task(task);
}

// ---- replies ----

// The waiting request of transaction xid, its task locked; soft
// interrupts held off by the caller.
static rpc_rqst* xprt_lookup_rqst(rpc_xprt* xprt, u32 xid)
{
    // The queue is a ring, so the walk ends on returning to its head. A caller that gets a request
    // must unlock its task when done.
    rpc_task* head = xprt->pending.first;
    rpc_task* task = head;
    int safe = 0;
    if (task) {
        do {
            if (task->request && task->request->xid == xid) {
                if (!rpc_lock_task(task))
                    return nullptr;
                return task->request;
            }
            // Gives up after 101 mismatches, so a broken ring cannot trap the loop.
            if (++safe > 100) {
                printk("xprt_lookup_rqst: loop in Q!\n");
                return nullptr;
            }
            task = task->next;
        } while (task && task != head);
    }
    xprt_dprintk("RPC:      unknown XID %08x in reply.\n", xid);
    return nullptr;
}

bool xprt_reply_source_ok(const rpc_xprt* xprt, u32 addr, u16 port)
{
    return addr == xprt->addr.sin_addr.s_addr && port == xprt->addr.sin_port;
}

// Copies copied bytes of the payload into the receive vector, segment by
// segment (a reply's data goes straight to where its caller wants it,
// never past the request buffer), once the UDP checksum over the whole
// datagram holds, unless it was verified already.
static int udp_copy_reply(rpc_rqst* req, sk_buff* skb, u32 repsize, u32 copied)
{
    const u8* uh = skb->transport_hdr;
    // Header and payload are summed on top of skb->csum, and an intact datagram folds to zero.
    // Checking before the copy leaves the receive buffer untouched by a damaged one.
    if (skb->csum_state != RPC_CSUM_VERIFIED &&
        csum_fold(csum_partial(uh, (int)(UDP_HEADER_BYTES + repsize), skb->csum)))
        return -EINVAL;
    const u8* src = uh + UDP_HEADER_BYTES;
    for (u32 k = 0; k < req->recv_count && copied; k++) {
        u32 n = copied < req->recv_vec[k].iov_len ? copied : (u32)req->recv_vec[k].iov_len;
        memcpy(req->recv_vec[k].iov_base, src, n);
        src += n;
        copied -= n;
    }
    return 0;
}

// Takes one datagram per call. Once received, it is freed at dropit on every path, delivered or
// not.
static void udp_data_ready(struct sock* sk, int)
{
    rpc_xprt* xprt = (rpc_xprt*)sk->user_data;
    xprt_dprintk("RPC:      udp_data_ready...\n");
    if (!xprt) {
        printk("RPC:      udp_data_ready request not found!\n");
        return;
    }
    int err;
    sk_buff* skb = skb_recv_datagram(sk, 0, 1, &err);
    if (!skb)
        return;
    if (xprt->flags & XPRT_SHUTDOWN)
        goto dropit;
    {
        // A reply opens with its four-byte transaction id, so a shorter payload cannot be matched.
        int repsize = (int)skb->len - UDP_HEADER_BYTES;
        if (repsize < 4) {
            printk("RPC: impossible RPC reply size %d!\n", repsize);
            goto dropit;
        }
        // Only the server answers: a reply from anywhere else is dropped,
        // whatever transaction id it names.
        u32 saddr;
        u16 sport;
        // The source address is at offset 12 of the IPv4 header and the source port is the first
        // UDP field; both stay in network order for the comparison.
        memcpy(&saddr, skb->network_hdr + 12, 4);
        memcpy(&sport, skb->transport_hdr, 2);
        if (!xprt_reply_source_ok(xprt, saddr, sport)) {
            xprt_dprintk("RPC:      reply from %08x:%d is not from the server\n", rpc_ntohl(saddr),
                         rpc_ntohs(sport));
            goto dropit;
        }
        u32 xid;
        memcpy(&xid, skb->transport_hdr + UDP_HEADER_BYTES, 4);
        rpc_bh_guard g;
        rpc_rqst* rovr = xprt_lookup_rqst(xprt, xid);
        if (!rovr)
            goto dropit;
        rpc_task* task = rovr->task;
        xprt_dprintk("RPC: %4d received reply\n", task->task_id);
        // A reply longer than the receive buffer is cut, and the cut length is what the task sees
        // in its status.
        u32 copied = (u32)repsize < rovr->recv_len ? (u32)repsize : rovr->recv_len;
        rovr->reply_data = 1;
        // If the checksum fails the task is not woken; it stays on pending until another reply or
        // its timer.
        if (udp_copy_reply(rovr, skb, (u32)repsize, copied) == 0) {
            // A valid reply shows that the next hop is reachable, so its neighbour entry is marked
            // as confirmed.
            if (skb->dst && skb->dst->neighbour)
                skb->dst->neighbour->confirmed = jiffies;
            xprt_adjust_cwnd(xprt, (int)copied);
            rovr->reply_len = copied;
            task->status = (int)copied;
            rpc_wake_up_task(task);
        }
        rpc_unlock_task(task);
    }
dropit:
    skb_free_datagram(sk, skb);
}

static void udp_write_space(struct sock* sk)
{
    rpc_xprt* xprt = (rpc_xprt*)sk->user_data;
    if (!xprt || (xprt->flags & XPRT_SHUTDOWN))
        return;
    int space = (sk->shutdown & SEND_SHUTDOWN) ? 0 : sk->sndbuf - sk->wmem_alloc;
    if (space < 0)
        space = 0;
    // The sender is not woken for small gains: 35000 bytes must be free, or the entire buffer if
    // it is smaller than that.
    int want = sk->sndbuf < 35000 ? sk->sndbuf : 35000;
    if (space < want)
        return;
    rpc_bh_guard g;
    // The flag limits this to one wake-up per send attempt. Only the lock holder is woken, as
    // other tasks on the queue wait for the lock and not for space.
    if (!(xprt->flags & XPRT_WRITE_SPACE)) {
        xprt->flags |= XPRT_WRITE_SPACE;
        if (xprt->snd_task && xprt->snd_task->queue == &xprt->sending)
            rpc_wake_up_task(xprt->snd_task);
    }
}

static void tcp_write_space(struct sock* sk)
{
    udp_write_space(sk);
}

static void tcp_data_ready(struct sock* sk, int)
{
    rpc_xprt* xprt = (rpc_xprt*)sk->user_data;
    if (!xprt) {
        printk("Not a socket with xprt %p\n", sk);
        return;
    }
    if (xprt->flags & XPRT_SHUTDOWN)
        return;
    {
        rpc_bh_guard g;
        // A transport already on the list is not added twice; one visit by the dispatcher reads
        // all that has arrived.
        if (list_empty(&xprt->rx_link)) {
            list_add_tail(&xprt->rx_link, &xprt_tcp_list);
            xprt_dprintk("RPC:     xprt queue %p\n", xprt);
        }
    }
    if (!rpciod_pid)
        printk("<3>rpciod: wot no daemon?\n");
    rpciod_wake_up();
}

static void tcp_state_change(struct sock* sk)
{
    rpc_xprt* xprt = (rpc_xprt*)sk->user_data;
    if (!xprt)
        return;
    rpc_bh_guard g;
    // Any state other than established, including those passed through while connecting, counts as
    // disconnected and fails the tasks awaiting replies.
    if (sk->state == TCP_ESTABLISHED) {
        xprt->flags |= XPRT_CONNECTED;
        if (xprt->snd_task && xprt->snd_task->queue == &xprt->sending)
            rpc_wake_up_task(xprt->snd_task);
        rpc_wake_up_queue(&xprt->reconn);
    } else {
        xprt->flags &= ~(u32)XPRT_CONNECTED;
        rpc_wake_up_status(&xprt->pending, -ENOTCONN);
    }
}

// Reads at most len more bytes into base; 0 bytes (nothing queued, or the
// end of the stream) comes back as -EAGAIN.
static int tcp_read_into(rpc_xprt* xprt, void* base, u32 len)
{
    iovec iov = {base, len};
    int r = xprt_recvmsg(xprt, &iov, 1, len, 0);
    return r == 0 ? -EAGAIN : r;
}

// One step of reading the stream: the record marker, the transaction id,
// the reply into the waiting request's buffer (never more than it holds),
// and the rest of the fragment discarded. Returns the fragment length, 0
// or a negative error (-EAGAIN: nothing more to read now).
int tcp_input_record(rpc_xprt* xprt)
{
    // Progress is kept in the transport, so a step stopped by -EAGAIN resumes at the same byte.
    // tcp_offset counts bytes of the current fragment including its marker, while tcp_copied
    // counts bytes of the record across fragments.
    if (xprt->flags & XPRT_SHUTDOWN)
        return -EIO;
    if (!xprt_connected(xprt))
        return -ENOTCONN;

    // A fragment of 100 bytes is finished at offset 104, and the next read then starts with a
    // marker.
    if (xprt->tcp_offset >= xprt->tcp_reclen + 4) {
        xprt->tcp_offset = 0;
        xprt->tcp_reclen = 0;
    }
    if (xprt->tcp_offset < 4) {
        while (xprt->tcp_offset < 4) {
            int r = tcp_read_into(xprt, (u8*)&xprt->tcp_marker + xprt->tcp_offset, 4 - xprt->tcp_offset);
            if (r < 0)
                return r;
            xprt->tcp_offset += (u32)r;
        }
        u32 marker = rpc_ntohl(xprt->tcp_marker);
        // The flag still reflects the previous marker here: if set, this fragment continues the
        // same record and tcp_copied must carry on.
        if (!(xprt->flags & XPRT_MORE_FRAGS))
            xprt->tcp_copied = 0; // a new record
        xprt->tcp_reclen = marker & RPC_FRAG_MASK;
        if (marker & RPC_LAST_FRAG)
            xprt->flags &= ~(u32)XPRT_MORE_FRAGS;
        else
            xprt->flags |= XPRT_MORE_FRAGS;
        xprt_dprintk("RPC:      New record reclen %d morefrags %d\n", (int)xprt->tcp_reclen,
                     (xprt->flags & XPRT_MORE_FRAGS) ? 1 : 0);
    }
    // With reclen 100 and offset 54, 50 payload bytes have been read and 50 are left.
    u32 left = xprt->tcp_reclen - (xprt->tcp_offset - 4);
    if (!left)
        return 0;

    // The id may arrive split over several reads or fragments, so it is gathered in tcp_xid. It
    // counts towards tcp_copied, so filling the receive vector starts at byte 4.
    while (xprt->tcp_copied < 4) {
        u32 want = 4 - xprt->tcp_copied;
        if (want > left)
            want = left;
        int r = tcp_read_into(xprt, (u8*)&xprt->tcp_xid + xprt->tcp_copied, want);
        if (r < 0)
            return r;
        xprt->tcp_copied += (u32)r;
        xprt->tcp_offset += (u32)r;
        left -= (u32)r;
        if (!left)
            return 0;
    }

    {
        rpc_bh_guard g;
        rpc_rqst* req = xprt_lookup_rqst(xprt, xprt->tcp_xid);
        if (req) {
            rpc_task* task = req->task;
            // Beyond the first four bytes the record goes only to a request marked by reply_data
            // as already receiving.
            if (xprt->tcp_copied == 4 || req->reply_data) {
                req->reply_data = 1;
                while (left && xprt->tcp_copied < req->recv_len) {
                    u32 want = req->recv_len - xprt->tcp_copied;
                    if (want > left)
                        want = left;
                    int r = xprt_recvmsg(xprt, req->recv_vec, req->recv_count, want, xprt->tcp_copied);
                    if (r <= 0) {
                        // The lookup locked the task, and the next call looks it up and locks it
                        // again, so this exit has to unlock it too.
                        rpc_unlock_task(task);
                        return r ? r : -EAGAIN;
                    }
                    xprt->tcp_copied += (u32)r;
                    xprt->tcp_offset += (u32)r;
                    left -= (u32)r;
                }
                // The reply is done when the record's last fragment is in or the buffer is full;
                // what exceeds the buffer is discarded below.
                if (!(xprt->flags & XPRT_MORE_FRAGS) || xprt->tcp_copied >= req->recv_len) {
                    xprt_dprintk("RPC: %4d received reply complete\n", task->task_id);
                    xprt_adjust_cwnd(xprt, (int)xprt->tcp_copied);
                    req->reply_len = xprt->tcp_copied;
                    task->status = (int)xprt->tcp_copied;
                    rpc_wake_up_task(task);
                }
            }
            rpc_unlock_task(task);
        }
    }

    // Bytes without a taker must still be read, or the next marker would be looked for in the
    // middle of this fragment.
    while (left) {
        u32 want = left < sizeof(xprt_discard) ? left : sizeof(xprt_discard);
        int r = tcp_read_into(xprt, xprt_discard, want);
        if (r < 0)
            return r;
        xprt_dprintk("RPC:      TCP skipping %d bytes\n", r);
        xprt->tcp_offset += (u32)r;
        left -= (u32)r;
    }
    return (int)xprt->tcp_reclen;
}

bool xprt_tcp_input_pending(void)
{
    return !list_empty(&xprt_tcp_list);
}

void rpciod_tcp_dispatcher(void)
{
    int count = 0;
    for (;;) {
        rpc_xprt* xprt;
        {
            rpc_bh_guard g;
            if (list_empty(&xprt_tcp_list))
                return;
            xprt = (rpc_xprt*)((char*)xprt_tcp_list.next - offsetof(rpc_xprt, rx_link));
            // Unlinking before reading lets data that arrives meanwhile queue the transport again
            // instead of going unnoticed.
            list_del_init(&xprt->rx_link);
        }
        // Runs until a negative result, which includes -EAGAIN for a drained socket; a zero from
        // an empty fragment does not stop it.
        while (tcp_input_record(xprt) >= 0)
            ;
        // Gives up the processor after every 202 transports, so steady input cannot monopolize it.
        if (++count >= 202) {
            count = 0;
            schedule();
        }
    }
}

// ---- reconnection ----

static void xprt_reconn_timeout(rpc_task* task)
{
    // Passed as the action of the task that started the connect. Clearing the flag before waking
    // the others lets one of them begin a new attempt if needed.
    rpc_xprt* xprt = task->client->xprt;
    xprt_dprintk("RPC: %4d xprt_reconn_timeout %d\n", task->task_id, task->status);
    xprt->flags &= ~(u32)XPRT_CONNECTING;
    rpc_wake_up_queue(&xprt->reconn);
}

// Only one task connects at a time; others sleep on reconn until that attempt ends. Datagram
// transports and those shutting down return at once.
void xprt_reconnect(rpc_task* task)
{
    rpc_xprt* xprt = task->client->xprt;
    if (!xprt_is_stream(xprt) || (xprt->flags & XPRT_SHUTDOWN))
        return;
    if (!xprt->addr.sin_port) {
        task->status = -EIO;
        return;
    }
    {
        rpc_bh_guard g;
        // Test and set happen under one guard, so two tasks cannot both start connecting.
        if (xprt->flags & XPRT_CONNECTING) {
            task->timeout = 0;
            rpc_sleep_on(&xprt->reconn, task, nullptr, nullptr);
            return;
        }
        xprt->flags |= XPRT_CONNECTING;
    }
    int status = -ENOTCONN;
    if (!xprt->sock) {
        socket* sock = xprt_create_socket((int)xprt->prot);
        if (!sock)
            goto defer;
        xprt_bind_socket(xprt, sock);
    }
    // Requests sent on the previous connection get no reply on a new one, so their tasks are woken
    // before connecting.
    xprt_disconnect(xprt);
    xprt_dprintk("RPC: %4d connecting new socket\n", task->task_id);
    status = xprt->sock->ops->connect(xprt->sock, (sockaddr*)&xprt->addr, sizeof(xprt->addr), O_NONBLOCK);
    if (status >= 0 || status == -EISCONN) {
        status = 0;
    } else if (status == -EINPROGRESS || status == -EALREADY) {
        status = 0;
        rpc_bh_guard g;
        // The handshake may finish before the guard is taken, and sleeping then would miss the
        // wake-up from tcp_state_change. During the sleep XPRT_CONNECTING stays set.
        if (!xprt_connected(xprt)) {
            task->timeout = xprt->timeout.maximum;
            rpc_sleep_on(&xprt->reconn, task, xprt_reconn_timeout, nullptr);
            return;
        }
    } else if (status == -EPIPE) {
        // The socket is dropped without reporting an error or delaying, so the next attempt
        // creates a new one immediately.
        xprt_close(xprt);
        status = 0;
    } else {
        printk("RPC: TCP connect error %d!\n", -status);
        xprt_close(xprt);
    }
defer:
    xprt->flags &= ~(u32)XPRT_CONNECTING;
    if (status < 0) {
        // The five-second delay keeps a refusing server from being tried in a tight loop.
        rpc_delay(task, 5 * HZ);
        task->status = -ENOTCONN;
    }
    rpc_wake_up_queue(&xprt->reconn);
}
