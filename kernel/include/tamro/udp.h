// UDP over IPv4: the protocol table of datagram sockets, the table of
// bound socks and the handlers the IPv4 input and ICMP call.
#ifndef _TAMRO_UDP_H
#define _TAMRO_UDP_H
#include <tamro/sock.h>

#define UDP_HTABLE_SIZE 128

struct udphdr {
    u16 source;
    u16 dest;
    u16 len;
    u16 check;
};
static_assert(sizeof(udphdr) == 8);

// sk_buff.csum_state
#define CSUM_NONE 0
#define CSUM_HW 1 // the device summed the data into csum
#define CSUM_VERIFIED 2

extern "C" {
extern proto udp_prot;
extern sock* udp_hash[UDP_HTABLE_SIZE];
extern int udp_port_rover;

int udp_rcv(sk_buff* skb, unsigned short len);
void udp_err(sk_buff* skb, unsigned char* dp, int len);
int udp_connect(sock* sk, sockaddr* uaddr, int len);
int udp_disconnect(sock* sk, int flags);
int udp_v4_get_port(sock* sk, unsigned short port);
sock* udp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
int udp_get_info(char* buffer, char** start, off_t offset, int length);
// The folded, complemented sum of the pseudo-header and a partial sum.
u16 udp_v4_check(u32 saddr, u32 daddr, unsigned short len, u32 base);
int udp_sendmsg(sock* sk, msghdr* msg, int len);
int udp_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len);
int udp_queue_rcv_skb(sock* sk, sk_buff* skb);

// The socket's cached route when still valid, with a reference; a
// refused one is dropped.
dst_entry* inet_cached_route(sock* sk);
// Replaces the cached route (taking over the caller's reference).
void inet_set_route(sock* sk, dst_entry* dst);

// The chains of UDP and raw socks: head insertion with the table's
// reference and the proto's in-use count, bottom halves held off.
void inet_hash_insert(sock** head, sock* sk);
void inet_hash_remove(sock* sk);
// One line of /proc/net/udp or raw (without its padding and newline).
void inet_format_sock(sock* sk, char* line, int slot, unsigned lport, unsigned rport);
// The 128-byte lines of a table of socks from offset on.
int inet_table_info(char* buffer, char** start, off_t offset, int length, sock** table, int slots,
                    void (*format)(sock*, char*, int));
}

static inline bool inet_multicast(u32 addr)
{
    return (addr & 0xf0) == 0xe0; // 224.0.0.0/4, first byte in memory
}

#endif
