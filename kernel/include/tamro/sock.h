// Sockets: the BSD socket embedded in its socket inode, the families'
// operation tables, the protocol-side sock with its memory charges, and
// the control-message cookie of one send or receive.
#ifndef _TAMRO_SOCK_H
#define _TAMRO_SOCK_H
#include <abi/socket.h>
#include <abi/uio.h>
#include <asm/semaphore.h>
#include <tamro/fs.h>
#include <tamro/ip.h>
#include <tamro/skbuff.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

struct poll_table;
struct fasync_struct;
struct sock;
struct socket;
struct proto_ops;
struct proto;

// socket.state
#define SS_FREE 0
#define SS_UNCONNECTED 1
#define SS_CONNECTING 2
#define SS_CONNECTED 3
#define SS_DISCONNECTING 4

// socket.flags
#define SOCK_WAITDATA (1u << 17)
#define SOCK_NOSPACE (1u << 18)

// Lives inside its inode and reaches the protocol side through sk. Calls at this level go through
// ops, those on the sock through its prot table.
struct socket {
    int state;
    u32 flags;
    proto_ops* ops;
    inode* ino;
    fasync_struct* fasync_list;
    filp* file;
    sock* sk;
    wait_queue_head wait;
    u16 type;
    u8 passcred;
};

// The socket is stored in the inode's private bytes, so a field that makes it too large must stop
// the build rather than overwrite what follows.
static_assert(sizeof(socket) <= INODE_PRIVATE_BYTES);

// Only reinterprets the private bytes without checking the inode, so the caller must already know
// that it belongs to a socket.
static inline socket* socki_socket(inode* ino)
{
    return (socket*)ino->u.bytes;
}

struct scm_fp_list {
    int count;
    filp* fp[SCM_MAX_FD];
};

// The file list is reached by pointer, so a message that passes no files need not carry an array
// of SCM_MAX_FD entries.
struct scm_cookie {
    ucred creds;
    scm_fp_list* fp;
};

// The family's operations on a BSD socket. A family such as IPv4 serves these and goes on to the
// transport's struct proto, whose functions take the sock instead.
struct proto_ops {
    int family;
    int (*release)(socket* s);
    int (*bind)(socket* s, sockaddr* addr, int len);
    int (*connect)(socket* s, sockaddr* addr, int len, int flags);
    int (*socketpair)(socket* a, socket* b);
    int (*accept)(socket* s, socket* newsock, int flags);
    int (*getname)(socket* s, sockaddr* addr, int* len, int peer);
    unsigned int (*poll)(filp* file, socket* sock, poll_table* wait);
    int (*ioctl)(socket* s, unsigned int cmd, unsigned long arg);
    int (*listen)(socket* s, int backlog);
    int (*shutdown)(socket* s, int how);
    int (*setsockopt)(socket* s, int level, int name, char* value, int len);
    int (*getsockopt)(socket* s, int level, int name, char* value, int* len);
    int (*fcntl)(socket* s, unsigned int cmd, unsigned long arg);
    int (*sendmsg)(socket* s, msghdr* m, int len, scm_cookie* scm);
    int (*recvmsg)(socket* s, msghdr* m, int len, int flags, scm_cookie* scm);
    int (*mmap)(filp* file, socket* sock, vm_area_struct* area);
};

struct net_proto_family {
    int family;
    int (*create)(socket* s, int protocol);
};

// One entry of the boot protocol table.
struct net_proto {
    const char* name;
    // Receives its own table entry; unix_proto_init and inet_proto_init have this signature.
    void (*init_func)(net_proto* pro);
};

// ---- the UNIX family's part of a sock ----

struct unix_address {
    int refcnt;
    int len;
    unsigned int hash;
    sockaddr_un name[1]; // len bytes are used
};

struct unix_opt {
    unix_address* addr;
    struct dentry* dentry;
    semaphore read_sem;
    sock** list; // chain head the sock is on, or null
    sock* gc_link; // collector state: GC_UNREACHED, a stack link or GC_STACK_END
    int inflight;
    wait_queue_head peer_wait;
};

// sock.state (TCP numbering)
#define TCP_ESTABLISHED 1
#define TCP_SYN_SENT 2
#define TCP_CLOSE 7
#define TCP_LISTEN 10

// sock.shutdown
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
// Both direction bits together: 1 | 2 = 3. Test single directions with the bits above, as
// sock_wspace does for sending.
#define SHUTDOWN_MASK 3

// ---- the TCP part of a sock (tamro/tcp.h has the rest of TCP) ----

struct task_struct;
struct tcp_af_ops;
struct tcp_listen_state;
struct open_request;

struct tcp_sack_block {
    u32 start;
    u32 end;
};

struct tcb {
    int base_hdr_len;
    u32 fast_path_word; // network order; 0 = fast path off
    u32 rcv_nxt;
    u32 snd_nxt;
    u32 snd_una;
    u32 snd_small_end;
    u32 last_ack_time;
    u32 last_send_time;
    u8 ack_pending;
    u8 quick_acks;
    u8 interactive;
    u8 ack_blocked;
    u32 ack_timeout;
    u32 last_recv_time;
    u16 last_seg_len;
    u16 peer_mss_est;
    u32 segs_since_ack;
    sk_buff_head reader_queue;
    int reader_queue_mem;
    task_struct* reader_task;
    iovec* reader_iov;
    int reader_len;
    u32 snd_wl1;
    u32 snd_wl2;
    u32 snd_wnd;
    u32 snd_wnd_max;
    u32 pmtu_seen;
    u16 snd_mss;
    u16 mss_limit;
    u16 ip_opt_len;
    u8 dupack_count;
    u8 retransmits;
    u8 accept_defer;
    u8 backoff;
    u32 srtt;
    u32 rtt_var;
    u32 rto;
    u32 segs_out;
    u32 fack_out;
    u32 rexmit_out;
    u32 recover_seq;
    u32 snd_ssthresh;
    u32 snd_cwnd;
    u16 cwnd_ack_count;
    u16 cwnd_limit;
    u8 nagle_mode; // 0 Nagle, 1 off, 2 corked
    u8 syn_retry_limit;
    u16 user_mss_limit;
    // This timer, like dack_timer and zwp_timer below, is embedded by value. It must not be
    // pending when the sock's memory is released, or the timer code would be left with a pointer
    // into freed memory.
    kernel_timer rexmit_timer;
    kernel_timer dack_timer;
    sk_buff_head ofo_queue;
    tcp_af_ops* af_ops;
    sk_buff* first_unsent;
    sk_buff* rexmit_head;
    u32 rcv_wnd;
    u32 rcv_adv_base;
    u32 queue_end_seq;
    u32 copied_seq;
    u8 ts_on, ws_on, sack_on, saw_ts, snd_wnd_shift, rcv_wnd_shift, rexmit_done, ka_probes;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u32 ts_recent;
    int ts_recent_when;
    tcp_sack_block sack_blocks[4];
    kernel_timer zwp_timer;
    u32 rcv_wnd_limit;
    u8 probes_unanswered;
    u8 sack_count;
    u16 adv_mss;
    u32 syn_sent_time;
    u32 peer_isn;
    u32 peer_fin_end;
    u32 urg_byte_seq;
    u32 urg_state;
    int req_table_lock;
    tcp_listen_state* listen_state;
    open_request* accept_queue;
    int connect_waiters;
    u32 ka_idle;
    u32 ka_interval;
    int fin_wait2_time;
};

struct socket_lock {
    int users;
    wait_queue_head wq;
};

struct sock {
    u32 daddr;
    u32 rcv_saddr;
    u16 dport;
    u16 num;
    int bound_dev_if;
    sock* next;
    sock** pprev;
    sock* bind_next;
    sock** bind_pprev;
    u8 state;
    u8 zapped;
    u16 sport;
    u16 family;
    u8 reuse;
    u8 spare;
    // Changed by sock_hold and sock_put with interrupts off; the put that brings it to 0 calls
    // sk_free.
    int refcnt;
    socket_lock lock;
    // Limit for rmem_alloc, tested before a buffer is queued. A sum equal to the limit is already
    // refused.
    int rcvbuf;
    wait_queue_head* sleep;
    dst_entry* dst_cache;
    // Sum of the truesize of buffers charged by skb_set_owner_r. The receive queue and the error
    // queue both charge here, so they compete for the same rcvbuf.
    int rmem_alloc;
    sk_buff_head receive_queue;
    // Sum of the truesize of buffers charged by skb_set_owner_w. It may exceed sndbuf, which
    // sock_wspace reports as no room.
    int wmem_alloc;
    sk_buff_head write_queue;
    int omem_alloc;
    u32 saddr;
    u32 allocation;
    int sndbuf;
    sock* prev;
    u8 dead, done, urginline, keepopen, linger, no_check, broadcast, bsd_compat, debug;
    int owner;
    u32 lingertime;
    int hashent;
    sock* pair;
    // A plain chain through skb->next that ends in null, not an sk_buff_head ring. The skb_queue_*
    // helpers cannot be used on it, and buffers on it get no list pointer from sk_add_backlog.
    struct {
        sk_buff* head;
        sk_buff* tail;
    } backlog;
    sk_buff_head error_queue;
    proto* prot;
    u16 shutdown;
    // err holds a positive error number, or 0 for none; sock_error hands it out negated and clears
    // it. It leaves err_soft untouched.
    int err, err_soft;
    u16 ack_backlog, max_ack_backlog;
    u32 priority;
    u16 type;
    u8 localroute;
    u8 protocol;
    ucred peercred;
    int rcvlowat;
    long rcvtimeo, sndtimeo;
    // The members overlap: destruct_hook occupies the same bytes as af_unix.addr. A sock that uses
    // one must not have the other read or set, or an address record could be taken for the hook.
    union {
        unix_opt af_unix;
        void* destruct_hook; // freed by sock_def_destruct when set
    } protinfo;
    // ---- IPv4: the IP part of the sock ----
    inet_sock_opts ip;
    // ---- end of IPv4 ----
    tcb tp_pinfo; // TCP socks only
    kernel_timer timer;
    u32 stamp[2];
    socket* sock_socket;
    void* user_data;
    void (*state_change)(sock* sk);
    // The queueing helpers below call this after the buffer is on its queue, and skip it once dead
    // is set. It must be set before buffers can arrive, since they do not test it for null.
    void (*data_ready)(sock* sk, int bytes);
    void (*write_space)(sock* sk);
    void (*error_report)(sock* sk);
    int (*backlog_rcv)(sock* sk, sk_buff* skb);
    void (*destruct)(sock* sk);
    u32 icmp_filter; // raw ICMP socks: bit n keeps type n away
};

// ---- the IPv4 family's transport table (inet/af_inet.cpp) ----

// A transport protocol's operations, called by the IPv4 family with the
// sock first; a null slot is an operation the protocol lacks.
struct proto {
    void (*close)(sock* sk, long timeout);
    int (*connect)(sock* sk, sockaddr* addr, int len);
    int (*disconnect)(sock* sk, int flags);
    sock* (*accept)(sock* sk, int flags, int* err);
    int (*ioctl)(sock* sk, int cmd, unsigned long arg);
    int (*init)(sock* sk);
    void (*destroy)(sock* sk);
    void (*shutdown)(sock* sk, int how);
    int (*setsockopt)(sock* sk, int level, int name, char* value, int len);
    int (*getsockopt)(sock* sk, int level, int name, char* value, int* len);
    int (*sendmsg)(sock* sk, msghdr* m, int len);
    // Unlike proto_ops.recvmsg, this takes noblock apart from flags, so the caller has to split
    // the two before passing the call on.
    int (*recvmsg)(sock* sk, msghdr* m, int len, int noblock, int flags, int* addr_len);
    int (*bind)(sock* sk, sockaddr* addr, int len);
    int (*backlog_rcv)(sock* sk, sk_buff* skb);
    void (*hash)(sock* sk);
    void (*unhash)(sock* sk);
    int (*get_port)(sock* sk, unsigned short port);
    char name[32];
    int inuse; // hashed socks
};

extern "C" {
extern net_proto_family inet_family_ops;
extern proto_ops inet_stream_ops, inet_dgram_ops;
int inet_create(socket* s, int protocol);
void inet_sock_release(sock* sk);
void inet_sock_destruct(sock* sk);
int afinet_get_info(char* buffer, char** start, off_t offset, int length);
}

// Tunables.
extern "C" {
extern int sock_wmem_max, sock_rmem_max, sock_wmem_default, sock_rmem_default, sock_optmem_max;
extern int sockets_in_use;
}

// ---- the socket layer (net/socket.cpp) ----
extern "C" {
socket* sock_alloc(void);
void sock_release(socket* s);
int sock_create(int family, int type, int protocol, socket** res);
int sock_map_fd(socket* s);
int sock_sendmsg(socket* s, msghdr* m, int len);
int sock_recvmsg(socket* s, msghdr* m, int len, int flags);
int sock_wake_async(socket* s, int how, int band);
int sock_register(net_proto_family* ops);
int sock_unregister(int family);
int move_addr_to_kernel(void* uaddr, int len, void* kaddr);
int move_addr_to_user(void* kaddr, int klen, void* uaddr, int* ulen);
int socket_get_info(char* buffer, char** start, off_t offset, int length);
void sock_init(void);
void unix_proto_init(net_proto* pro);
void inet_proto_init(net_proto* pro);

// ---- generic sock (net/sock.cpp) ----
sock* sk_alloc(int family, int priority, int zero);
void sk_free(sock* sk);
void sk_init(void);
void sock_init_data(socket* s, sock* sk);
int sock_setsockopt(socket* s, int level, int name, char* value, int len);
int sock_getsockopt(socket* s, int level, int name, char* value, int* len);
sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, int priority);
sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, int priority);
void sock_wfree(sk_buff* skb);
void sock_rfree(sk_buff* skb);
void* sock_kmalloc(sock* sk, int size, int priority);
void sock_kfree_s(sock* sk, void* mem, int size);
int sock_rspace(sock* sk);
sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, unsigned long fallback, int noblock, int* errcode);
void __lock_sock(sock* sk);
void __release_sock(sock* sk);
void sock_def_wakeup(sock* sk);
void sock_def_readable(sock* sk, int len);
void sock_def_write_space(sock* sk);
void sock_def_error_report(sock* sk);
void sock_def_destruct(sock* sk);
void sklist_insert_socket(sock** list, sock* sk);
void sklist_remove_socket(sock** list, sock* sk);
void sklist_destroy_socket(sock** list, sock* sk);

// The stubs from here to sock_no_mmap have the signatures of the proto_ops slots of the same
// names, so a family can put them straight into its table for operations it does not offer.
int sock_no_release(socket*);
int sock_no_bind(socket*, sockaddr*, int);
int sock_no_connect(socket*, sockaddr*, int, int);
int sock_no_socketpair(socket*, socket*);
int sock_no_accept(socket*, socket*, int);
int sock_no_getname(socket*, sockaddr*, int*, int);
unsigned int sock_no_poll(filp*, socket*, poll_table*);
int sock_no_ioctl(socket*, unsigned int, unsigned long);
int sock_no_listen(socket*, int);
int sock_no_shutdown(socket*, int);
int sock_no_setsockopt(socket*, int, int, char*, int);
int sock_no_getsockopt(socket*, int, int, char*, int*);
int sock_no_fcntl(socket*, unsigned int, unsigned long);
int sock_no_sendmsg(socket*, msghdr*, int, scm_cookie*);
int sock_no_recvmsg(socket*, msghdr*, int, int, scm_cookie*);
int sock_no_mmap(filp*, socket*, vm_area_struct*);

// ---- message vectors and datagrams (net/iovec.cpp, net/datagram.cpp) ----
int verify_iovec(msghdr* m, iovec* iov, char* address, int mode);
int memcpy_toiovec(iovec* iov, const unsigned char* kdata, int len);
void memcpy_tokerneliovec(iovec* iov, const unsigned char* kdata, int len);
int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len);
int memcpy_fromiovec_at(unsigned char* kdata, const iovec* iov, int offset, int len);
// memcpy_fromiovec_at, adding the bytes into the checksum *csump.
int csum_partial_copy_fromiovec_at(unsigned char* kdata, const iovec* iov, int offset, int len, u32* csump);
// Copies the buffer's data after hlen bytes of header into the vector if
// its checksum is right: 0, -EINVAL (a bad sum) or -EFAULT.
int skb_copy_and_csum_toiovec(iovec* iov, sk_buff* skb, int hlen);
sk_buff* skb_recv_datagram(sock* sk, unsigned int flags, int noblock, int* err);
void skb_free_datagram(sock* sk, sk_buff* skb);
int skb_copy_datagram(sk_buff* from, int offset, char* to, int size);
int skb_copy_datagram_iovec(sk_buff* from, int offset, iovec* to, int size);
unsigned int datagram_poll(filp* file, socket* sock, poll_table* wait);

// ---- control messages (net/scm.cpp) ----
int __scm_send(socket* s, msghdr* m, scm_cookie* scm);
void __scm_destroy(scm_cookie* scm);
int put_cmsg(msghdr* m, int level, int type, int len, const void* data);
void scm_detach_fds(msghdr* m, scm_cookie* scm);
scm_fp_list* scm_fp_dup(scm_fp_list* fpl);

// ---- the UNIX family's collector (net/local/garbage.cpp) ----
extern int unix_tot_inflight;
sock* unix_get_socket(filp* file);
void unix_inflight(filp* file);
void unix_notinflight(filp* file);
void unix_gc(void);
}

// The increment is a read and a write, so interrupts are held off to keep a handler's change from
// being lost. The caller must already be sure that the sock is alive.
static inline void sock_hold(sock* sk)
{
    irq_guard g;
    sk->refcnt++;
}

// Drops one reference and frees the sock with the last. With refcnt 2 it falls to 1 and the sock
// stays; the next put reaches 0 and calls sk_free. The caller must not touch the sock afterwards
// unless it holds another reference.
static inline void sock_put(sock* sk)
{
    // The outcome is kept in a local because, once the guard ends, another holder may free the
    // sock and refcnt can no longer be read.
    bool last;
    {
        // The inner block ends the guard before sk_free, so the freeing work does not run with
        // interrupts held off by this function.
        irq_guard g;
        last = --sk->refcnt == 0;
    }
    if (last)
        sk_free(sk);
}

// Reads and clears the pending error under one guard, so each is reported once and one set by an
// interrupt is not wiped unseen. An err of 11 gives -11, and a second call gives 0.
static inline int sock_error(sock* sk)
{
    irq_guard g;
    int e = sk->err;
    sk->err = 0;
    return -e;
}

// Bytes that may still be charged for sending, never negative. With sndbuf 4096 and wmem_alloc
// 5000 the difference is -904 and the result 0. No guard is taken, so the value is a snapshot that
// may be out of date at once.
static inline int sock_wspace(const sock* sk)
{
    if (sk->shutdown & SEND_SHUTDOWN)
        return 0;
    int amt = sk->sndbuf - sk->wmem_alloc;
    return amt < 0 ? 0 : amt;
}

// Charges a buffer to the sock's send side. The reference taken first keeps the sock alive while
// the buffer points to it. An earlier sk and destructor are overwritten without being run, so the
// buffer must not have an owner yet.
static inline void skb_set_owner_w(sk_buff* skb, sock* sk)
{
    sock_hold(sk);
    skb->sk = sk;
    skb->destructor = sock_wfree;
    irq_guard g;
    // The charge is truesize, not len, so pulling or trimming the packet does not alter what it
    // was charged.
    sk->wmem_alloc += (int)skb->truesize;
}

// Charges a buffer to the receive side. Unlike skb_set_owner_w it takes no reference, so the
// buffer's sk pointer does not keep the sock alive; buffers charged this way must be gone before
// the sock is.
static inline void skb_set_owner_r(sk_buff* skb, sock* sk)
{
    skb->sk = sk;
    skb->destructor = sock_rfree;
    irq_guard g;
    sk->rmem_alloc += (int)skb->truesize;
}

// An empty queue takes one buffer of any size: else a datagram larger
// than the receive buffer (65507 bytes against the default) could never
// be read at all.
static inline int sock_queue_rcv_skb(sock* sk, sk_buff* skb)
{
    // With rcvbuf 65535, 60000 bytes charged and a truesize of 6000, the sum 66000 is refused. The
    // unsigned compare also refuses a sum that has gone negative. On refusal the buffer is neither
    // charged nor queued and still belongs to the caller.
    if (skb_queue_len(&sk->receive_queue) &&
        (unsigned)(sk->rmem_alloc + (int)skb->truesize) >= (unsigned)sk->rcvbuf)
        return -12;
    // The charge and destructor must be in place before queueing, because a reader may take the
    // buffer as soon as it is on the queue.
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->receive_queue, skb);
    // A dead sock still keeps the buffer on its queue; only the notification is left out.
    if (!sk->dead)
        sk->data_ready(sk, (int)skb->len);
    return 0;
}

// Has no exception for an empty queue, unlike sock_queue_rcv_skb: one buffer whose truesize
// reaches rcvbuf is refused. Because rmem_alloc is shared, a full receive queue also keeps errors
// out. On -12 the caller still owns the buffer.
static inline int sock_queue_err_skb(sock* sk, sk_buff* skb)
{
    if ((unsigned)(sk->rmem_alloc + (int)skb->truesize) >= (unsigned)sk->rcvbuf)
        return -12;
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->error_queue, skb);
    if (!sk->dead)
        sk->data_ready(sk, (int)skb->len);
    return 0;
}

// The user lock: process context owns the sock; soft interrupts that find
// it owned queue to the backlog instead.
void lock_sock(sock* sk);
void release_sock(sock* sk);

// Appends in arrival order. The buffer must not be on an sk_buff_head queue, since its next link
// is reused here. No guard is taken, so the caller must keep others from changing the chain
// meanwhile.
static inline void sk_add_backlog(sock* sk, sk_buff* skb)
{
    skb->next = nullptr;
    // The tail alone tells whether the chain is empty. Code that takes the chain away must
    // therefore clear tail as well as head, or the next buffer would be linked behind one already
    // gone.
    if (sk->backlog.tail)
        sk->backlog.tail->next = skb;
    else
        sk->backlog.head = skb;
    sk->backlog.tail = skb;
}

// True for stream and seqpacket socks; other types, datagram and raw among them, give false.
static inline bool sock_connection_based(const sock* sk)
{
    return sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET;
}

#endif
