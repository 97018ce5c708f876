// TCP: the segment header and options as they travel, the connection
// states, the per-segment control block, the TIME-WAIT record, the port
// buckets, the listener's open-request table, the address-family table,
// the tunables and every call of the engine and of TCP over IPv4.
// The TCP part of a sock (tcb) is in tamro/sock.h.
#ifndef _TAMRO_TCP_H
#define _TAMRO_TCP_H
#include <tamro/kernel.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>

struct dst_entry;
struct kmem_cache;
struct poll_table;

// ---- the wire header ----

struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u8 doff_res; // data offset in words, high 4 bits
    u8 flags;
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);

#define TCPH_FIN 0x01
#define TCPH_SYN 0x02
#define TCPH_RST 0x04
#define TCPH_PSH 0x08
#define TCPH_ACK 0x10
#define TCPH_URG 0x20

static inline unsigned tcp_doff(const tcphdr* th)
{
    return th->doff_res >> 4;
}

static inline unsigned tcp_hdrlen(const tcphdr* th)
{
    return tcp_doff(th) * 4;
}

// Option kinds and lengths.
#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8

#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_TSTAMP_ALIGNED 12

// ---- connection states (sock.state; tamro/sock.h has four of them) ----

#define TCP_SYN_RECV 3
#define TCP_FIN_WAIT1 4
#define TCP_FIN_WAIT2 5
#define TCP_TIME_WAIT 6
#define TCP_CLOSE_WAIT 8
#define TCP_LAST_ACK 9
#define TCP_CLOSING 11
#define TCP_MAX_STATES 12

#define TCPF_STATE(s) (1u << (s))
#define TCPF_CONNECTING (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)) // 0x0c
#define TCPF_IDLE (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))          // 0x480

// A close step: the low 4 bits are the next state, 0x80 says a FIN is owed.
#define TCP_CLOSE_FIN 0x80
#define TCP_CLOSE_STATE_MASK 0x0f

// ---- sequence arithmetic (modulo 2^32) ----

static inline bool before(u32 a, u32 b)
{
    return (int)(a - b) < 0;
}
static inline bool after(u32 a, u32 b)
{
    return (int)(b - a) < 0;
}
// a <= b <= c, modulo 2^32
static inline bool between(u32 b, u32 a, u32 c)
{
    return c - a >= b - a;
}

// ---- the per-segment control block (after IPv4's first 16 bytes) ----

#define SEG_SACKED 0x01
#define SEG_RETRANS 0x02

struct tcp_seg_cb {
    u8 ip_part[16];
    u32 seq;
    u32 end_seq;
    u32 sent_at;
    u8 flags;
    u8 sack_state;
    u16 urg_ptr;
    u32 ack_seq;
};
static_assert(sizeof(tcp_seg_cb) <= sizeof(((sk_buff*)nullptr)->cb));

static inline tcp_seg_cb* TCP_SKB_CB(sk_buff* skb)
{
    return (tcp_seg_cb*)skb->cb;
}

static inline tcb* tcp_sk(sock* sk)
{
    return &sk->tp_pinfo;
}

static inline tcphdr* tcp_hdr(sk_buff* skb)
{
    return (tcphdr*)skb->transport_hdr;
}

// urg_state
#define URG_VALID 0x100
#define URG_PENDING 0x200
#define URG_CONSUMED 0x400

// ---- TIME-WAIT records ----

// Begins with the leading fields of sock, so that the hash chains hold
// both kinds of record.
struct tcp_bind_bucket;
struct tcp_tw_bucket {
    u32 daddr;
    u32 rcv_saddr;
    u16 dport;
    u16 num;
    int bound_dev_if;
    sock* next;
    sock** pprev;
    sock* bind_next;
    sock** bind_pprev;
    u8 state; // always TCP_TIME_WAIT
    u8 tw_state; // TCP_TIME_WAIT or TCP_FIN_WAIT2
    u16 sport;
    u16 family;
    u8 reuse;
    u8 rcv_wnd_shift;
    int refcnt;
    // its own part
    int hash_slot;
    int timeout;
    u32 rcv_nxt;
    u32 snd_nxt;
    u32 rcv_wnd;
    u32 peer_isn;
    u32 ts_recent;
    int ts_recent_when;
    u32 expires;
    tcp_bind_bucket* bind_bucket;
    tcp_tw_bucket* row_next;
    tcp_tw_bucket** row_pprev; // null = not scheduled
};

#define TW_SAME_AS_SOCK(f) static_assert(__builtin_offsetof(tcp_tw_bucket, f) == __builtin_offsetof(sock, f))
TW_SAME_AS_SOCK(daddr);
TW_SAME_AS_SOCK(rcv_saddr);
TW_SAME_AS_SOCK(dport);
TW_SAME_AS_SOCK(num);
TW_SAME_AS_SOCK(bound_dev_if);
TW_SAME_AS_SOCK(next);
TW_SAME_AS_SOCK(pprev);
TW_SAME_AS_SOCK(bind_next);
TW_SAME_AS_SOCK(bind_pprev);
TW_SAME_AS_SOCK(state);
TW_SAME_AS_SOCK(sport);
TW_SAME_AS_SOCK(family);
TW_SAME_AS_SOCK(reuse);
TW_SAME_AS_SOCK(refcnt);
#undef TW_SAME_AS_SOCK
static_assert(__builtin_offsetof(tcp_tw_bucket, tw_state) == __builtin_offsetof(sock, zapped));
static_assert(__builtin_offsetof(tcp_tw_bucket, rcv_wnd_shift) == __builtin_offsetof(sock, spare));

// ---- local ports ----

struct tcp_bind_bucket {
    u16 port; // host order
    s16 fast_reuse;
    tcp_bind_bucket* next;
    sock* owners;
    tcp_bind_bucket** pprev;
};

struct tcp_bind_hashbucket {
    tcp_bind_bucket* chain;
};

struct tcp_ehash_bucket {
    sock* chain;
};

// ---- listeners and open requests ----

#define TCP_SYNQ_HSIZE 64
#define TCP_LHTABLE_SIZE 32

struct open_request;

struct open_request_ops {
    int family;
    int (*send_synack)(sock* sk, open_request* req, dst_entry* dst);
    void (*send_ack)(sk_buff* skb, open_request* req);
    void (*destructor)(open_request* req);
    void (*send_reset)(sk_buff* skb);
};

struct ip_options;

struct open_request {
    open_request* next;
    u32 peer_isn;
    u32 local_isn;
    u16 peer_port; // network order
    u16 mss;
    u8 retransmits;
    u8 slot;
    u8 snd_wnd_shift : 4, rcv_wnd_shift : 4;
    u8 ts_on : 1, sack_on : 1, ws_on : 1, acked : 1;
    u32 rcv_wnd_limit;
    u32 rcv_wnd;
    u32 ts_recent;
    u32 expires;
    open_request_ops* ops;
    sock* sk;
    u32 local_addr;
    u32 peer_addr;
    ip_options* ip_opt;
};

struct tcp_listen_state {
    u8 qlen_limit_log;
    int qlen;
    int qlen_fresh;
    int sweep_slot;
    open_request* slots[TCP_SYNQ_HSIZE];
};

// ---- the address family's operations ----

struct sockaddr;

struct tcp_af_ops {
    int (*queue_xmit)(sk_buff* skb);
    void (*send_check)(sock* sk, tcphdr* th, int len, sk_buff* skb);
    int (*rebuild_header)(sock* sk);
    int (*conn_request)(sock* sk, sk_buff* skb);
    sock* (*syn_recv_sock)(sock* sk, sk_buff* skb, open_request* req, dst_entry* dst);
    int (*hash_connecting)(sock* sk);
    int (*remember_stamp)(sock* sk);
    u16 net_header_len;
    int (*setsockopt)(sock* sk, int level, int optname, char* optval, int optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char* optval, int* optlen);
    void (*addr2sockaddr)(sock* sk, sockaddr* addr);
    int sockaddr_len;
};

// ---- socket options (level SOL_TCP) ----

#define SOL_TCP 6
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_HOLD_PARTIAL 3
#define TCP_KEEPALIVE_IDLE 4
#define TCP_KEEPALIVE_INTERVAL 5
#define TCP_KEEPALIVE_PROBES 6
#define TCP_SYN_RETRIES 7
#define TCP_FIN_WAIT2_TIME 8
#define TCP_ACCEPT_DEFER 9
#define TCP_WINDOW_LIMIT 10

// ---- timers ----

#define TCP_TIMER_RETRANS 1
#define TCP_TIMER_DELACK 2
#define TCP_TIMER_PROBE 3

// ---- acknowledgement flags ----

#define ACKF_DATA 0x01
#define ACKF_WIN_UPDATE 0x02
#define ACKF_DATA_ACKED 0x04
#define ACKF_RETRANS_ACKED 0x08
#define ACKF_SYN_ACKED 0x10

// ---- fixed constants (ticks at 100 Hz) ----

#define TCP_TIMEOUT_INIT 300
#define TCP_RTO_MIN 20
#define TCP_RTO_MAX 12000
#define TCP_DELACK_MIN 2
#define TCP_DELACK_MAX 50
#define TCP_ATO_MIN 2
#define TCP_DELACK_RETRY 20
#define TCP_TIMEWAIT_LEN 6000
#define TCP_RESOURCE_PROBE_INTERVAL 50
#define TCP_MIN_RCVMSS 88
#define TCP_MIN_SNDMSS 48
#define TCP_DEFAULT_MSS 536
#define TCP_MAX_INIT_WINDOW 32767
#define TCP_MAX_WINDOW_NOSCALE 65535
#define TCP_MAX_WINDOW 0x3fffc000u
#define TCP_MAX_WSCALE 14
#define TCP_MAX_SACKS 4
#define TCP_MAX_SACKS_TS 3
#define TCP_PAWS_WINDOW 2073600 // 24 days in seconds
#define TCP_PAWS_MSL 60
#define TCP_CTL_RESERVE 160
#define TCP_CTL_ALLOC 175
#define TCP_SYNACK_TIMEOUT 300

// Timewait death row and calendar.
#define TCP_TWKILL_SLOTS 8
#define TCP_TWKILL_PERIOD (TCP_TIMEWAIT_LEN / TCP_TWKILL_SLOTS) // 750
#define TCP_TW_RECYCLE_SLOTS 32
#define TCP_TW_RECYCLE_TICK 4 // 16-tick units

// ---- counters of /proc/net/snmp's Tcp line and netstat's TcpExt line ----

enum {
    TcpRtoAlgorithm,
    TcpRtoMin,
    TcpRtoMax,
    TcpMaxConn,
    TcpActiveOpens,
    TcpPassiveOpens,
    TcpAttemptFails,
    TcpEstabResets,
    TcpCurrEstab,
    TcpInSegs,
    TcpOutSegs,
    TcpRetransSegs,
    TcpInErrs,
    TcpOutRsts,
};

enum {
    NetSyncookiesSent,
    NetSyncookiesRecv,
    NetSyncookiesFailed,
    NetEmbryonicRsts,
    NetPruneCalled,
    NetRcvPruned,
    NetOfoPruned,
    NetOutOfWindowIcmps,
    NetLockDroppedIcmps,
    NetTW,
    NetTWRecycled,
    NetTWKilled,
    NetPAWSPassive,
    NetPAWSActive,
    NetPAWSEstab,
    NetDelayedACKs,
    NetDelayedACKLocked,
    NetDelayedACKLost,
    NetListenOverflows,
    NetListenDrops,
    NetTCPPrequeued,
    NetTCPDirectCopyFromBacklog,
    NetTCPDirectCopyFromPrequeue,
    NetTCPPrequeueDropped,
    NetTCPHPHits,
    NetTCPHPHitsToUser,
};

#define TCP_INC_STATS(c) MIB_INC(tcp_statistics, TCP_MIB_WORDS, c)
#define TCP_INC_STATS_BH(c) MIB_BH_INC(tcp_statistics, TCP_MIB_WORDS, c)
#define NET_INC_STATS(c) MIB_INC(net_statistics, NET_MIB_WORDS, c)
#define NET_INC_STATS_BH(c) MIB_BH_INC(net_statistics, NET_MIB_WORDS, c)
#define NET_ADD_STATS_BH(c, n) ((net_statistics)[c] += (n))

// "KERNEL: assertion (" expr ") failed at " file "(" line "):" function,
// and go on.
#define TCP_ASSERT(file, expr)                                                                   \
    do {                                                                                         \
        if (!(expr))                                                                             \
            printk("KERNEL: assertion (" #expr ") failed at " file "(%d):%s\n", __LINE__, __func__); \
    } while (0)

extern "C" {

// ---- tunables ----
extern int tcp_use_timestamps, tcp_use_window_scaling, tcp_use_sack, tcp_short_timewait;
extern int tcp_reset_on_accept_full, tcp_timewait_limit, tcp_merge_on_rexmit;
extern int tcp_syn_retry_limit, tcp_synack_retry_limit;
extern int tcp_ka_idle, tcp_ka_probes, tcp_ka_interval;
extern int tcp_advice_retries, tcp_abort_retries, tcp_orphan_abort_retries, tcp_orphan_fin_wait;
extern int tcp_timewait_ignore_rst, tcp_urg_points_at_byte;
extern int tcp_local_port_range[2], tcp_port_rover, tcp_max_syn_backlog, tcp_max_orphans;
extern int tcp_no_syn_reserve;
extern int tcp_orphans;
extern const u8 tcp_close_steps[TCP_MAX_STATES];

// ---- the tables of TCP over IPv4 ----
extern tcp_ehash_bucket* tcp_conn_hash; // 2 x tcp_conn_hash_size: established, then TIME-WAIT
extern int tcp_conn_hash_size;
extern tcp_bind_hashbucket* tcp_port_hash;
extern int tcp_port_hash_size;
extern sock* tcp_listen_hash[TCP_LHTABLE_SIZE];
extern int tcp_listen_readers;
extern wait_queue_head tcp_listen_wait;
extern kmem_cache* tcp_openreq_cachep;
extern kmem_cache* tcp_bucket_cachep;
extern kmem_cache* tcp_timewait_cachep;
extern socket* tcp_control_socket;
extern tcp_af_ops ipv4_tcp_af_ops;
extern open_request_ops or_ipv4;
extern int tcp_timewait_count;

// ---- connection state, options (shared) ----
void tcp_parse_options(sock* sk, const tcphdr* th, tcb* tp);
void tcp_change_state(sock* sk, int state);
void tcp_finish_close(sock* sk);

// ---- receive in ESTABLISHED ----
int tcp_rcv_established(sock* sk, sk_buff* skb, tcphdr* th, unsigned len);
bool tcp_in_window(tcb* tp, u32 seq, u32 end_seq);
bool tcp_paws_reject(tcb* tp, int rst);
void tcp_rcv_data_event(tcb* tp, sk_buff* skb);
int tcp_copy_to_reader(sock* sk, sk_buff* skb, int hlen);
int tcp_csum_check_user(sock* sk, sk_buff* skb);
void tcp_push_if_room(sock* sk, sk_buff* first_unsent);

// ---- received data queueing ----
void tcp_data(sk_buff* skb, sock* sk, unsigned len);
void tcp_data_queue(sock* sk, sk_buff* skb);
void tcp_ofo_drain(sock* sk);
void tcp_fin(sk_buff* skb, sock* sk, tcphdr* th);
void tcp_urg_note(sock* sk, tcphdr* th);
int prune_queue(sock* sk);
void tcp_sack_note_ofo(sock* sk, sk_buff* skb);
void tcp_sack_merge_first(tcb* tp);
void tcp_sack_trim(tcb* tp, sk_buff* skb);
void tcp_sack_grow(tcb* tp, sk_buff* old_skb, sk_buff* new_skb);

// ---- the state machine ----
int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned len);
int tcp_rcv_synsent_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned len);
void tcp_rcv_reset(sock* sk);
sock* tcp_check_req(sock* sk, sk_buff* skb, open_request* req, open_request** prev);
sock* tcp_create_openreq_child(sock* sk, open_request* req, sk_buff* skb);
int tcp_child_process(sock* parent, sock* child, sk_buff* skb);

// ---- transmission ----
int tcp_transmit_skb(sock* sk, sk_buff* skb);
void tcp_queue_and_send(sock* sk, sk_buff* skb, int force_queue, unsigned cur_mss);
int tcp_xmit_queued(sock* sk);
[[nodiscard]] int tcp_split_segment(sock* sk, sk_buff* skb, u32 len);
int tcp_set_mss_for_pmtu(sock* sk, u32 pmtu);
int tcp_syn_mss(sock* sk);
u32 tcp_choose_window(sock* sk);
// The current MSS: snd_mss after a path MTU change, less SACK option room.
unsigned tcp_current_mss(sock* sk);
// The send test of one segment; nagle_check asks for the Nagle part.
int tcp_snd_test(sock* sk, sk_buff* skb, unsigned cur_mss, int nagle_check);
// Initial receive window selection (space, mss, scaling allowed).
void tcp_select_initial_window(u32 space, u32 mss, u32* rcv_wnd, u32* window_limit, u8* wscale, int wscale_ok);
// The window still open to the peer.
u32 tcp_receive_window(const tcb* tp);
// Writes the SYN option blocks at p; returns their length.
int tcp_syn_build_options(u8* p, int mss, int ts, int sack, int wscale_ok, int wscale, u32 tsval, u32 tsecr);
// Writes the options of a non-SYN segment; returns their length.
int tcp_build_options(u8* p, const tcb* tp, u32 tsval);

// ---- retransmission and probes ----
int tcp_retransmit_skb(sock* sk, sk_buff* skb);
void tcp_rexmit_merge(sock* sk, sk_buff* skb, int cur_mss);
void tcp_rexmit_walk(sock* sk);
void tcp_fack_rexmit(sock* sk);
void tcp_pmtu_retransmit(sock* sk);
int tcp_write_wakeup(sock* sk);
void tcp_window_probe(sock* sk);

// ---- timers ----
void tcp_init_xmit_timers(sock* sk);
void reset_xmit_timer(sock* sk, int what, unsigned long when);
void tcp_clear_xmit_timers(sock* sk);
void tcp_keepalive_arm(sock* sk, unsigned long len);
void tcp_keepalive_stop(sock* sk);
void tcp_set_keepalive(sock* sk, int val);
void tcp_timeout_abort(sock* sk);
int tcp_retries_exceeded(sock* sk);
void tcp_retransmit_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_probe_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);

// ---- acknowledgements and congestion control ----
int tcp_process_ack(sock* sk, tcphdr* th, u32 seq, u32 ack, unsigned len);
int tcp_ack_clean_queue(sock* sk, u32 ack, u32* seq, u32* rtt);
void tcp_ack_window_probe(sock* sk, u32 ack);
void tcp_rtt_from_timestamp(sock* sk, int flags);
void tcp_dupack_recovery(sock* sk, u32 ack, int flags);
// blocks: the option's blocks in network order, count of them.
void tcp_sack_mark(sock* sk, const u8* blocks, int count);
void tcp_load_route_metrics(sock* sk);
void tcp_save_route_metrics(sock* sk);
// Half of the least of snd_cwnd, packets in flight and the flight in MSS, at least 2.
u32 tcp_reduced_ssthresh(const tcb* tp);

// ---- TIME-WAIT records ----
void tcp_time_wait(sock* sk, int state, int timeo);
void __tcp_tw_hashdance(sock* sk, tcp_tw_bucket* tw);
int tcp_timewait_state_process(tcp_tw_bucket* tw, sk_buff* skb, tcphdr* th, unsigned len);
void tcp_tw_unhash(tcp_tw_bucket* tw);
void tcp_tw_arm(tcp_tw_bucket* tw, int timeo);
void tcp_tw_unschedule(tcp_tw_bucket* tw);
void tcp_twkill(unsigned long data);
void tcp_twcal_tick(unsigned long data);
// Drops one reference; the last returns the record to its slab.
void tcp_tw_put(tcp_tw_bucket* tw);
#define TCP_TW_DONE 0
#define TCP_TW_RST 1
#define TCP_TW_ACK 2
#define TCP_TW_SYN 3

// ---- control segments and delayed ACKs ----
void tcp_queue_fin(sock* sk);
void tcp_send_rst_now(sock* sk, int priority);
void tcp_ack_now(sock* sk);
void tcp_delay_ack(sock* sk);
int tcp_send_syn(sock* sk, sk_buff* buff);
sk_buff* tcp_build_synack(sock* sk, dst_entry* dst, open_request* req);
int tcp_sock_send_synack(sock* sk);

// ---- socket calls for data transfer ----
unsigned int tcp_poll(filp* file, socket* sock, poll_table* wait);
int tcp_ioctl(sock* sk, int cmd, unsigned long arg);
int tcp_sendmsg(sock* sk, msghdr* msg, int size);
int tcp_recvmsg(sock* sk, msghdr* msg, int len, int nonblock, int flags, int* addr_len);
void tcp_space_callback(sock* sk);
void tcp_listen_space_callback(sock* sk);
int tcp_wait_established(sock* sk, int flags, long* timeo);
long tcp_wait_send_space(sock* sk, long timeo);
void tcp_push_pending(sock* sk, unsigned cur_mss);
int tcp_read_urgent(sock* sk, msghdr* msg, int len, int flags);
void tcp_rbuf_cleanup(sock* sk, int copied);
void tcp_eat_skb(sock* sk, sk_buff* skb);
long tcp_wait_data(sock* sk, long timeo);
void tcp_run_prequeue(sock* sk);

// ---- TCP over IPv4 ----
int tcp_v4_get_port(sock* sk, unsigned short snum);
void tcp_v4_hash(sock* sk);
void tcp_unhash(sock* sk);
void tcp_port_release(sock* sk);
void tcp_port_release_locked(sock* sk);
tcp_bind_bucket* tcp_port_bucket_new(tcp_bind_hashbucket* head, unsigned short snum);
void tcp_port_inherit(sock* sk, sock* child);
int tcp_v4_hash_connecting(sock* sk);
int tcp_v4_check_established(sock* sk);
sock* tcp_v4_find_sock(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
sock* tcp_v4_lookup_listener(u32 daddr, unsigned short hnum, int dif);
int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v4_conn_request(sock* sk, sk_buff* skb);
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, open_request* req, dst_entry* dst);
struct iphdr;
open_request* tcp_v4_search_req(tcb* tp, const iphdr* iph, const tcphdr* th, open_request*** prevp);
void tcp_v4_request_queue(sock* sk, open_request* req);
dst_entry* tcp_v4_route_request(sock* sk, open_request* req);
int tcp_v4_send_synack(sock* sk, open_request* req, dst_entry* dst);
void tcp_v4_request_free(open_request* req);
int tcp_v4_rcv(sk_buff* skb, unsigned short len);
int tcp_v4_do_rcv(sock* sk, sk_buff* skb);
void tcp_v4_err(sk_buff* skb, unsigned char* dp, int len);
int tcp_v4_csum_init(sk_buff* skb);
void tcp_v4_send_check(sock* sk, tcphdr* th, int len, sk_buff* skb);
void tcp_v4_send_reset(sk_buff* skb);
void tcp_v4_send_bare_ack(sk_buff* skb, u32 seq, u32 ack, u32 win, u32 ts);
void tcp_v4_tw_send_ack(tcp_tw_bucket* tw, sk_buff* skb);
void tcp_v4_request_send_ack(sk_buff* skb, open_request* req);
int tcp_v4_rebuild_header(sock* sk);
void tcp_v4_rehash_saddr(sock* sk);
int tcp_v4_remember_stamp(sock* sk);
int tcp_v4_tw_remember_stamp(tcp_tw_bucket* tw);
void tcp_v4_addr2sockaddr(sock* sk, sockaddr* uaddr);
int tcp_v4_init_sock(sock* sk);
void tcp_v4_destroy_sock(sock* sk);
int tcp_get_info(char* buffer, char** start, off_t offset, int length);
void tcp_init(void);
struct net_proto_family;
void tcp_v4_init(net_proto_family* ops);
// The hash of a connection's four-tuple (addresses and remote port as stored,
// local port in host order).
int tcp_conn_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);
int tcp_v4_request_hash(u32 raddr, u16 rport);
sock* tcp_v4_listener_best(sock* sk, u32 daddr, unsigned short hnum, int dif);
sock* tcp_v4_listener_demux(sock* sk, sk_buff* skb);
// Port bucket owners, socks or TIME-WAIT records alike (the same leading
// fields): join at the head; leave, the bucket going with its last owner.
void tcp_bucket_join(tcp_bind_bucket* tb, sock* owner);
void tcp_bucket_leave(tcp_bind_bucket* tb, sock* owner);
// The count of hashed TCP socks (the protocol's in-use count).
void tcp_inuse_add(int delta);
int tcp_inuse(void);

// ---- socket calls for connection control ----
void tcp_close(sock* sk, long timeout);
int tcp_disconnect(sock* sk, int flags);
sock* tcp_accept(sock* sk, int flags, int* err);
void tcp_shutdown(sock* sk, int how);
int tcp_setsockopt(sock* sk, int level, int optname, char* optval, int optlen);
int tcp_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
int tcp_listen_start(sock* sk);
void tcp_listen_stop(sock* sk);
int tcp_close_state(sock* sk);
void tcp_destroy_sock(sock* sk);
int tcp_wait_accept(sock* sk, long timeo);
void tcp_kill_sk_queues(sock* sk);
// TCP_ACCEPT_DEFER: seconds to the stored SYN-ACK count, and back.
u8 tcp_accept_defer_count(int seconds);

} // extern "C"

// Hash chain links, shared by socks and TIME-WAIT records.
static inline void tcp_chain_push(sock** head, sock* sk)
{
    sk->next = *head;
    if (*head)
        (*head)->pprev = &sk->next;
    *head = sk;
    sk->pprev = head;
}

static inline void tcp_chain_unlink(sock* sk)
{
    if (sk->next)
        sk->next->pprev = sk->pprev;
    *sk->pprev = sk->next;
    sk->pprev = nullptr;
}

// The block shared by both halves ends here; each half adds below in its own block.

// ---- input, timers and the data-transfer calls: their own helpers ----
extern "C" {
// fast_path_word for the current header length and send window.
void tcp_fast_path_on(tcb* tp);
// quick_acks from the window still open to the peer (1..127, 2 without timestamps).
void tcp_enter_quickack_mode(tcb* tp);
// The Jacobson estimator with one sample m (ticks), and the RTO it gives.
void tcp_rtt_estimator(tcb* tp, u32 m);
void tcp_set_rto(tcb* tp);
void tcp_bound_rto(tcb* tp);
u32 tcp_packets_in_flight(const tcb* tp);
// One ACK of new data: slow start or linear increase.
void tcp_cwnd_grow(tcb* tp);
// The SACK block upkeep for a range [s, e).
void tcp_sack_note_range(tcb* tp, u32 s, u32 e);
void tcp_sack_trim_range(tcb* tp, u32 s, u32 e);
}

// Drops the reference of a timer just stopped. Whoever stops it holds a
// reference of its own, so the sock never goes here.
static inline void tcp_timer_put(sock* sk)
{
    irq_guard g;
    sk->refcnt--;
}

#endif
