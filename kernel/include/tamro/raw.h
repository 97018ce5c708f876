// Raw IPv4 sockets: whole datagrams of one protocol number.
#ifndef _TAMRO_RAW_H
#define _TAMRO_RAW_H
#include <tamro/sock.h>

// Equal to MAX_INET_PROTOS, so an index made as protocol & 31 stays inside both tables.
#define RAW_HTABLE_SIZE 32

struct iphdr;

extern "C" {
extern proto raw_prot;
extern sock* raw_hash[RAW_HTABLE_SIZE];

sock* raw_v4_input(sk_buff* skb, iphdr* iph, int hash);
int raw_rcv(sock* sk, sk_buff* skb);
int raw_rcv_skb(sock* sk, sk_buff* skb);
sock* raw_v4_lookup(sock* sk, unsigned short num, u32 raddr, u32 laddr, int dif);
void raw_err(sock* sk, sk_buff* skb);
// Has the get_info_t signature of the /proc registry, under which a result below length marks the
// end.
int raw_get_info(char* buffer, char** start, off_t offset, int length);
}

#endif
