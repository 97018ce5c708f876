// ARP: IPv4 next hops to link addresses, as the IPv4 neighbour table.
#ifndef _TAMRO_ARP_H
#define _TAMRO_ARP_H
#include <abi/if_arp.h>
#include <tamro/neighbour.h>

struct dst_entry;

// The fixed part of an ARP packet; addresses follow.
struct arphdr {
    u16 ar_hrd; // big-endian, as every field
    u16 ar_pro;
    u8 ar_hln;
    u8 ar_pln;
    u16 ar_op;
};

extern "C" {
extern neigh_table arp_tbl;
extern neigh_ops arp_broken_ops;

u32 arp_key_hash(const void* key, const net_device* dev);
int arp_rcv(sk_buff* skb, net_device* dev, packet_type* pt);
void arp_send(int op, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
              const u8* src_hw, const u8* target_hw);
int arp_find(unsigned char* haddr, sk_buff* skb);
int arp_bind_neighbour(dst_entry* dst);
int arp_mcast_hw_addr(u32 addr, u8* haddr, net_device* dev, int dir);
int arp_ioctl(unsigned int cmd, void* arg);
void arp_dev_down(net_device* dev);
void arp_ifdown(net_device* dev);
int arp_get_info(char* buffer, char** start, off_t offset, int length);
void arp_init(void);
}

#endif
