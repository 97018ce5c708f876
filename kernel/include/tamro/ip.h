// IPv4 datagrams: the header, parsed options, the IP part of a sock, the
// IP control block of a buffer, and the input, output, reassembly, option,
// forwarding and socket-option calls. Addresses are network order.
#ifndef _TAMRO_IP_H
#define _TAMRO_IP_H
#include <abi/in.h>
#include <asm/checksum.h>
#include <tamro/skbuff.h>
#include <tamro/softirq.h>
#include <tamro/types.h>

struct sock;
struct rtable;
struct net_device;
struct packet_type;
struct msghdr;

// Bottom halves held off for a scope.
struct bh_off_guard {
    bh_off_guard() { local_bh_disable(); }
    ~bh_off_guard() { local_bh_enable(); }
    bh_off_guard(const bh_off_guard&) = delete;
    bh_off_guard& operator=(const bh_off_guard&) = delete;
};

// ---- the header ----

struct iphdr {
    u8 ihl : 4, version : 4; // low nibble first: version is the high one
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
    // options follow
};
static_assert(sizeof(iphdr) == 20);

// frag_off, host view of the field
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

#define IPVERSION 4
#define MAXTTL 255
#define IPDEFTTL 64
#define IP_MAX_DATAGRAM 65535

// The 16-bit field as the wire holds it.
static inline u16 ip_net16(u16 v)
{
    return (u16)((v >> 8) | (v << 8));
}

static inline iphdr* ip_hdr(const sk_buff* skb)
{
    return (iphdr*)skb->network_hdr;
}

// MF set or a non-zero offset.
static inline bool ip_is_fragment(const iphdr* iph)
{
    return (iph->frag_off & ip_net16(IP_MF | IP_OFFSET)) != 0;
}

static inline void ip_send_check(iphdr* iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

// Option types (byte 0 of an option).
#define IPOPT_COPY 0x80
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_RR 7
#define IPOPT_TIMESTAMP 68
#define IPOPT_SEC 130
#define IPOPT_LSRR 131
#define IPOPT_SID 136
#define IPOPT_SSRR 137
#define IPOPT_RA 148
#define IPOPT_OPTVAL 0
#define IPOPT_OLEN 1
#define IPOPT_OFFSET 2
#define IPOPT_MINOFF 4
#define MAX_IPOPTLEN 40
// timestamp flags (low nibble of byte 3)
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

// ---- parsed options ----

struct ip_options {
    u32 faddr; // first hop of a socket's source route
    u8 optlen;
    u8 srr; // offsets from the start of the IP header; 0 = absent
    u8 rr;
    u8 ts;
    u8 is_setbyuser : 1, is_data : 1, is_strictroute : 1, srr_is_hit : 1, is_changed : 1,
        rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
    u8 router_alert;
    u8 __pad[2];
    // optlen bytes follow the record when is_data
};
static_assert(sizeof(ip_options) == 12);

static inline unsigned char* ip_options_data(ip_options* opt)
{
    return (unsigned char*)(opt + 1);
}

// A record with room for the longest option bytes.
struct ip_options_buf {
    ip_options opt;
    unsigned char data[MAX_IPOPTLEN];
};

#define IPOPT_SETBYUSER 0x01
#define IPOPT_ISDATA 0x02

// The IP control block of a received buffer (16 bytes): its parsed
// options and a flag byte.
struct inet_skb_parm {
    ip_options opt;
    u8 flags;
};
static_assert(sizeof(inet_skb_parm) <= 16);
#define IPSKB_FORWARDED 1

static inline inet_skb_parm* IPCB(sk_buff* skb)
{
    return (inet_skb_parm*)skb->cb;
}

// ---- the IP part of a sock ----

struct ip_mc_socklist;

struct inet_sock_opts {
    int ttl;
    int tos;
    u32 cmsg_flags;
    ip_options* opt;
    u8 hdrincl;
    u8 mc_ttl;
    u8 mc_loop;
    u8 recverr;
    u8 pmtudisc;
    int mc_index;
    u32 mc_addr;
    ip_mc_socklist* mc_list;
};

// cmsg_flags
#define IP_CMSG_PKTINFO 1
#define IP_CMSG_TTL 2
#define IP_CMSG_TOS 4
#define IP_CMSG_RECVOPTS 8
#define IP_CMSG_RETOPTS 16



// ---- sending ----

// Per-send parameters of the datagram protocols.
struct ip_send_params {
    u32 addr; // where a source route starts
    int oif;
    ip_options* opt;
};

// Two parts of a stateless reply with a running checksum.
struct ip_reply_parts {
    struct {
        void* data;
        int len;
    } iov[2];
    int n_iov;
    u32 csum;
    int csumoffset; // in 16-bit words from the transport header; 0 = none
};

typedef int (*ip_getfrag_t)(const void* frag, char* to, unsigned int offset, unsigned int count);

// ip_build_xmit flags
#define IPBX_NOWAIT 0x40
#define IPBX_PROBE 0x10

// ---- the error queue ----


struct ip_error_report {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
    u16 addr_offset; // of the offending address from the network header
    u16 port;        // network order
};

struct ip_err_cb {
    inet_skb_parm h;
    ip_error_report ee;
};
static_assert(sizeof(ip_err_cb) <= sizeof(((sk_buff*)nullptr)->cb));

static inline ip_err_cb* SKB_EXT_ERR(sk_buff* skb)
{
    return (ip_err_cb*)skb->cb;
}

// ---- the router-alert chain ----

struct ip_ra_chain {
    ip_ra_chain* next;
    sock* sk;
    void (*destructor)(sock* sk);
};

extern "C" {
// input (ip_input.cpp)
extern packet_type ip_packet_type;
extern ip_ra_chain* ip_router_alert_chain;
int ip_rcv(sk_buff* skb, net_device* dev, packet_type* pt);
int ip_local_deliver(sk_buff* skb);
int ip_call_ra_chain(sk_buff* skb);
void ip_init(void);

// output (ip_output.cpp)
int ip_queue_xmit(sk_buff* skb);
int ip_build_xmit(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned int length,
                  ip_send_params* ipc, rtable* rt, int flags);
void ip_build_and_send(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, ip_options* opt);
void ip_send_reply(sock* sk, sk_buff* skb, ip_reply_parts* arg, unsigned int len);
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*));
int ip_output(sk_buff* skb);
int ip_mc_output(sk_buff* skb);
int ip_finish_output(sk_buff* skb);
int ip_dev_loopback_xmit(sk_buff* skb);
int ip_dont_fragment(const sock* sk, const rtable* rt);

// reassembly (ip_fragment.cpp)
extern int frag_high_thresh;
extern int frag_low_thresh;
extern int frag_time;
extern int frag_mem;
sk_buff* ip_defrag(sk_buff* skb);
void ip_evictor(void);
void ipfrag_init(void);

// options (ip_options.cpp)
int ip_options_compile(ip_options* opt, sk_buff* skb);
int ip_options_from_user(ip_options** optp, const unsigned char* data, int optlen, int user);
void ip_options_write(sk_buff* skb, const ip_options* opt, u32 daddr, rtable* rt, int is_frag);
void ip_options_fragment_strip(sk_buff* skb);
int ip_options_reverse(ip_options* dopt, sk_buff* skb);
void ip_options_undo(ip_options* opt);
void ip_options_forward(sk_buff* skb);
int ip_options_input_srr(sk_buff* skb);
// The time stored in timestamp options: milliseconds since midnight UTC,
// network order.
u32 ip_options_time(void);

// forwarding (ip_forward.cpp)
int ip_forward(sk_buff* skb);

// socket options, control messages, the error queue (ip_sockglue.cpp)
int ip_setsockopt(sock* sk, int level, int optname, char* optval, int optlen);
int ip_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
int ip_cmsg_send(msghdr* msg, ip_send_params* ipc);
void ip_cmsg_recv(msghdr* msg, sk_buff* skb);
int ip_ra_control(sock* sk, int on, void (*destructor)(sock*));
void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload);
// A datagram sock's ICMP error: with IP_RECVERR set it is queued and
// reported; otherwise only a hard error on a connected sock is reported.
void ip_report_icmp_error(sock* sk, sk_buff* skb, int err, bool hard, u16 port, u32 info, u8* payload);
void ip_report_local_error(sock* sk, int err, u32 daddr, u16 dport, u32 info);
int ip_recv_error(sock* sk, msghdr* msg, int len);
// A datagram send's parameters: the sock's source and device, then the
// control messages' (options of their own in *own_opt, which the caller
// frees), the sock's options where they gave none. 0 or their error.
int ip_send_setup(sock* sk, msghdr* msg, ip_send_params* ipc, ip_options** own_opt);
// To a group: the sock's multicast device and source where none was
// chosen; false for any other destination.
bool ip_mc_send_defaults(sock* sk, u32 daddr, ip_send_params* ipc, u32* saddr);
// The end of a datagram read: the stamp, the sender's address (with port)
// and the control messages go to the reader, and the buffer goes.
void ip_recv_datagram_done(sock* sk, msghdr* msg, sk_buff* skb, u16 port);
}

#endif
