// ICMP: the receive handler, error messages about received or local
// datagrams, echo and timestamp answers, and the table that turns
// destination-unreachable codes into error numbers.
#ifndef _TAMRO_ICMP_H
#define _TAMRO_ICMP_H
#include <tamro/dst.h>

struct net_proto_family;

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;
        } frag;
        u8 pointer;
    } un;
};
static_assert(sizeof(icmphdr) == 8);

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define NR_ICMP_TYPES 18

// destination-unreachable codes
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define NR_ICMP_UNREACH 15

struct icmp_err {
    int err;
    int fatal;
};

extern "C" {
extern const icmp_err icmp_unreach_errno[NR_ICMP_UNREACH + 1];
extern int icmp_ignore_echo, icmp_ignore_broadcast_echo, icmp_allow_broadcast_errors;
extern int icmp_unreach_interval, icmp_time_exceeded_interval, icmp_param_problem_interval,
    icmp_echo_reply_interval;
extern u32 icmp_sink_counter;

int icmp_rcv(sk_buff* skb, unsigned short len);
void icmp_send(sk_buff* skb_in, int type, int code, u32 info);
void icmp_init(net_proto_family* ops);
// What a received error means for the sock that sent the quoted datagram:
// its error number, whether it is hard, and the information word (the
// next-hop MTU, the parameter pointer); false when it reports nothing.
bool icmp_error_meaning(const icmphdr* icmph, bool pmtudisc, int* err, bool* hard, u32* info);
// The token bucket of a route: 1 when a message may go now.
int icmpv4_xrlim_allow(dst_entry* dst, int timeout);
}

// The token bucket of a route, refilled by the ticks since its last use up
// to a burst of six messages: 1 when one may go now.
static inline int icmp_rate_take(dst_entry* dst, int interval, unsigned long now)
{
    long tokens = dst->rate_tokens + (long)(now - dst->rate_last);
    dst->rate_last = now;
    if (tokens > 6L * interval)
        tokens = 6L * interval;
    int ok = tokens >= interval;
    if (ok)
        tokens -= interval;
    dst->rate_tokens = (int)tokens;
    return ok;
}

#endif
