/* The request record of the ARP table ioctls and its flags. Plain C, shared
 * by the kernel and the user library. */
#ifndef _ABI_IF_ARP_H
#define _ABI_IF_ARP_H
#include <abi/socket.h>
#include <abi/types.h>

struct arpreq {
    struct sockaddr arp_pa;      /* protocol address */
    struct sockaddr arp_ha;      /* hardware address: family = hardware type */
    int arp_flags;
    struct sockaddr arp_netmask; /* of a published (proxy) entry */
    char arp_dev[16];
};
ABI_ASSERT_ILP32(sizeof(struct arpreq) == 68, "arpreq is 68 bytes");

#define ATF_COM 0x02         /* hardware address given / known */
#define ATF_PERM 0x04        /* permanent */
#define ATF_PUBL 0x08        /* published: answered for others */
#define ATF_NETMASK 0x20     /* netmask given */
#define ATF_DONTPUB 0x40     /* do not publish */

#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955

#define ARPHRD_ETHER 1
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

#endif
