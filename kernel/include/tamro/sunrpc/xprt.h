// RPC transports: one server address over a kernel UDP or TCP socket, with
// request slots under a congestion window, transaction ids, the retransmit
// back-off, and on TCP the record marking and reconnection.
#ifndef _TAMRO_SUNRPC_XPRT_H
#define _TAMRO_SUNRPC_XPRT_H
#include <abi/in.h>
#include <abi/uio.h>
#include <tamro/list.h>
#include <tamro/sunrpc/sched.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct socket;
struct sock;
struct rpc_xprt;

#define RPC_MAXCONG 16        // requests in flight at most
#define RPC_MAXREQS (RPC_MAXCONG + 1)
#define RPC_CWNDSCALE 256
#define RPC_MAXCWND (RPC_MAXCONG * RPC_CWNDSCALE)
#define RPC_INITCWND RPC_CWNDSCALE
#define RPC_IOV_MAX 10
#define RPC_SLACK_SPACE 1024 // header room in every call buffer

#define RPC_PROTO_UDP 17
#define RPC_PROTO_TCP 6

// Ticks. curr is the next wait ("current").
struct rpc_timeout {
    u32 curr;
    u32 initial;
    u32 maximum; // 0: no limit
    u32 increment;
    u32 reserve; // how long a task may wait for a request slot
    s16 retries;
    u8 exponential;
};

struct rpc_rqst {
    rpc_xprt* xprt;
    rpc_timeout timeout;
    iovec send_vec[RPC_IOV_MAX];
    u32 send_count;
    u32 send_len;
    iovec recv_vec[RPC_IOV_MAX];
    u32 recv_count;
    u32 recv_len;
    rpc_task* task;
    u32 xid; // raw, as on the wire
    rpc_rqst* next_free;
    u8 reply_data; // reply bytes are in the buffer: a resend must encode again
    u32 bytes_sent;
    u32 reply_len; // bytes of the reply record in recv_vec[0]
};

// The end of the reply bytes the request holds: decoders read no further.
static inline u32* rpc_reply_end(const rpc_rqst* req)
{
    return (u32*)((char*)req->recv_vec[0].iov_base + (req->reply_len & ~3u));
}

// The end of the words the request's first send segment has room for:
// encoders write no further.
static inline u32* rpc_send_end(const rpc_rqst* req)
{
    return (u32*)((char*)req->send_vec[0].iov_base + (req->send_vec[0].iov_len & ~3u));
}

// The send length and the first send segment end where the encoder stopped.
static inline int rpc_end_send(rpc_rqst* req, const u32* p)
{
    u32 n = (u32)((const char*)p - (const char*)req->send_vec[0].iov_base);
    req->send_vec[0].iov_len = n;
    req->send_len = n;
    return 0;
}

// rpc_xprt.flags
#define XPRT_CONNECTED 0x01
#define XPRT_WRITE_SPACE 0x02
#define XPRT_SHUTDOWN 0x04
#define XPRT_NOCONG 0x08
#define XPRT_STREAM 0x10
#define XPRT_MORE_FRAGS 0x20
#define XPRT_CONNECTING 0x40

struct rpc_xprt {
    socket* sock;
    struct sock* sk;
    rpc_timeout timeout;
    sockaddr_in addr;
    u32 prot;
    u32 cong;
    u32 cwnd;
    u32 cong_time;
    rpc_wait_queue sending;
    rpc_wait_queue pending;
    rpc_wait_queue backlog;
    rpc_wait_queue reconn;
    rpc_rqst* free;
    rpc_rqst slots[RPC_MAXREQS];
    u32 flags;
    u32 tcp_marker;
    u32 tcp_xid;
    u32 tcp_reclen;
    u32 tcp_offset;
    u32 tcp_copied;
    list_head rx_link;
    rpc_task* snd_task;
    void (*old_data_ready)(struct sock* sk, int bytes);
    void (*old_state_change)(struct sock* sk);
    void (*old_write_space)(struct sock* sk);
    wait_queue_head cong_wait;
};

static inline bool xprt_connected(const rpc_xprt* x)
{
    return x->flags & XPRT_CONNECTED;
}
static inline bool xprt_is_stream(const rpc_xprt* x)
{
    return x->flags & XPRT_STREAM;
}

extern "C" {
rpc_xprt* xprt_create_proto(int proto, const sockaddr_in* addr, const rpc_timeout* to);
socket* xprt_create_socket(int proto);
rpc_xprt* xprt_setup(socket* sock, int proto, const sockaddr_in* addr, const rpc_timeout* to);
void xprt_default_timeout(rpc_timeout* to, int proto);
void xprt_set_timeout(rpc_timeout* to, unsigned int retries, unsigned long increment);
int xprt_bind_socket(rpc_xprt* xprt, socket* sock);
void xprt_close(rpc_xprt* xprt);
void xprt_disconnect(rpc_xprt* xprt);
void xprt_shutdown(rpc_xprt* xprt);
int xprt_destroy(rpc_xprt* xprt);

int xprt_reserve(rpc_task* task);
void xprt_release(rpc_task* task);
void xprt_transmit(rpc_task* task);
void xprt_reconnect(rpc_task* task);
// Non-zero for a minor timeout.
int xprt_adjust_timeout(rpc_timeout* to);
// A reply length, or -ETIMEDOUT; other errors change nothing.
void xprt_adjust_cwnd(rpc_xprt* xprt, int result);

// True when a datagram from (addr, port), both network order, may carry a
// reply for this transport: only its server answers.
bool xprt_reply_source_ok(const rpc_xprt* xprt, u32 addr, u16 port);

// rpciod's part of TCP input: one step of reading a transport's stream.
int tcp_input_record(rpc_xprt* xprt);
void rpciod_tcp_dispatcher(void);
bool xprt_tcp_input_pending(void);
}

#endif
