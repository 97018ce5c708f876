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

#endif
