/* IPv4 socket addresses and the interface-address ioctl numbers. Plain C,
 * shared by the kernel and the user library. Addresses are kept in network
 * byte order. */
#ifndef _ABI_IN_H
#define _ABI_IN_H
#include <abi/socket.h>
#include <abi/types.h>

struct in_addr {
    unsigned int s_addr;
};

struct sockaddr_in {
    unsigned short sin_family;
    unsigned short sin_port;
    struct in_addr sin_addr;
    unsigned char sin_zero[8];
};
ABI_ASSERT(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_LOOPBACK 0x7f000001u /* host order */

#define SIOCGIFADDR 0x8915
#define SIOCSIFADDR 0x8916
#define SIOCGIFDSTADDR 0x8917
#define SIOCSIFDSTADDR 0x8918
#define SIOCGIFBRDADDR 0x8919
#define SIOCSIFBRDADDR 0x891a
#define SIOCGIFNETMASK 0x891b
#define SIOCSIFNETMASK 0x891c

/* IP protocol numbers */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_RAW 255

/* Options of level SOL_IP (and control message types). */
#define SOL_IP 0
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36

#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2

/* Group membership and multicast interface requests (the 8-byte form
 * without the index is accepted too). */
struct ip_mcast_request {
    struct in_addr imr_multiaddr;
    struct in_addr imr_address;
    int imr_ifindex;
};
ABI_ASSERT(sizeof(struct ip_mcast_request) == 12, "ip_mcast_request is 12 bytes");

/* IP_PKTINFO control message data. */
struct ip_pktinfo_record {
    int ipi_ifindex;
    struct in_addr ipi_spec_dst;
    struct in_addr ipi_addr;
};
ABI_ASSERT(sizeof(struct ip_pktinfo_record) == 12, "ip_pktinfo_record is 12 bytes");

/* IP_RECVERR control message data: the error, then the sender of the ICMP
 * message (family 0 for local errors). */
struct sock_extended_err {
    unsigned int ee_errno;
    unsigned char ee_origin;
    unsigned char ee_type;
    unsigned char ee_code;
    unsigned char ee_pad;
    unsigned int ee_info;
    unsigned int ee_data;
};
ABI_ASSERT(sizeof(struct sock_extended_err) == 16, "sock_extended_err is 16 bytes");
#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2

/* Raw ICMP sockets: the types kept away from the socket (bit n = type n). */
#define SOL_RAW 255
#define ICMP_FILTER 1

/* IPv4 socket ioctls: the arrival time of the last datagram read, the
 * owner of I/O signals. */
#define SIOCGSTAMP 0x8906
#define SIOCSPGRP 0x80047308
#define SIOCGPGRP 0x40047309
#define FIOSETOWN 0x8004667C
#define FIOGETOWN 0x4004667B

#endif
