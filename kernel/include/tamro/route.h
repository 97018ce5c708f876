// The IPv4 route cache: its entries, the lookups of received and sent
// datagrams, its maintenance and the feedback routes take from the network.
#ifndef _TAMRO_ROUTE_H
#define _TAMRO_ROUTE_H
#include <tamro/dst.h>
#include <tamro/ip_fib.h>

struct inet_peer;
struct iphdr;

// rt_flags
#define ROUTE_LOCAL 0x80000000u
#define ROUTE_MULTICAST 0x20000000u
#define ROUTE_BROADCAST 0x10000000u
#define ROUTE_DNAT 0x08000000u // destination NAT; nothing here makes it
#define ROUTE_DIRECTSRC 0x04000000u
#define ROUTE_DOREDIRECT 0x01000000u
#define ROUTE_REDIRECTED 0x00040000u
#define ROUTE_NOTIFY 0x00010000u

// The bits of a TOS that select a route; bit 0 of the argument asks for an
// on-link (link scope) route.
#define IPTOS_RT_MASK 0x1E
#define RTO_ONLINK 0x01

// dst.mxlock bits
#define RT_MXLOCK_MTU (1u << RTAX_MTU)

struct rtable {
    dst_entry dst; // first: the destination cache sees only this
    u32 rt_flags;
    int rt_type;
    u32 rt_dst;
    u32 rt_src;
    int rt_iif;
    u32 rt_gateway;
    rt_key key;
    u32 rt_spec_dst;
    inet_peer* rt_peer;
};

// Global settings; no_pmtu_disc non-zero switches path MTU discovery off.
struct ipv4_config_rec {
    int log_martians;
    int autoconfig;
    int no_pmtu_disc;
};

extern "C" {
extern ipv4_config_rec ipv4_config;
extern dst_ops ipv4_dst_ops;
extern rtable** rt_hash_table;
extern unsigned rt_hash_mask;
extern int rt_hash_log;
extern int rt_max_size;
extern const u8 ip_tos2prio[16];
extern const u16 rt_pmtu_plateaus[10];

// Tunables (ticks)
extern int rt_flush_min_delay, rt_flush_max_delay;
extern int rt_gc_timeout, rt_gc_interval, rt_gc_min_interval, rt_gc_elasticity;
extern int rt_redirect_number, rt_redirect_load, rt_redirect_silence;
extern int rt_error_cost, rt_error_burst;
extern int rt_mtu_expires, rt_min_pmtu, rt_min_advmss;

unsigned rt_hash(u32 daddr, u32 word, u8 tos);

// Lookups: 0 with a referenced entry, else a negative error.
[[nodiscard]] int ip_route_input(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev);
[[nodiscard]] int ip_route_output(rtable** rp, u32 daddr, u32 saddr, u32 tos, int oif);
[[nodiscard]] int ip_route_output_key(rtable** rp, const rt_key* key);
int rt_intern_hash(unsigned hash, rtable* rt, rtable** rp);
int ip_rt_bug(sk_buff* skb);
void ip_rt_init(void);
int rt_cache_get_info(char* buffer, char** start, off_t offset, int length);

// Maintenance
void rt_cache_flush(int delay);
void rt_flush_for_multicast(void); // at once, for a group change
void rt_run_flush(unsigned long);
void rt_check_expire(unsigned long);
void rt_remove(unsigned hash, rtable* rt);
int rt_garbage_collect(void);
dst_entry* ipv4_dst_check(dst_entry* dst, u32 cookie);
void ipv4_dst_reroute(dst_entry* dst, sk_buff* skb);
dst_entry* ipv4_negative_advice(dst_entry* dst);
void ipv4_link_failure(sk_buff* skb);
void ipv4_dst_destroy(dst_entry* dst);

// Feedback
void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, net_device* dev);
void ip_rt_send_redirect(sk_buff* skb);
int ip_error(sk_buff* skb);
u16 ip_rt_frag_needed(const iphdr* iph, u16 new_mtu);
void ip_rt_lower_pmtu(dst_entry* dst, u32 mtu);
void __ip_select_ident(iphdr* iph, dst_entry* dst);
void rt_bind_peer(rtable* rt, int create);
void ip_rt_source_address(u8* where, rtable* rt);
}

static inline void ip_rt_put(rtable* rt)
{
    if (rt)
        dst_put(&rt->dst);
}

static inline u8 rt_tos2priority(u8 tos)
{
    return ip_tos2prio[(tos & IPTOS_RT_MASK) >> 1];
}

#endif
