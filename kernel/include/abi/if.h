/* Network interface requests of the socket ioctls: the 32-byte request
 * record, the interface list record, the interface flags and the command
 * numbers. Plain C, shared by the kernel and the user library. */
#ifndef _ABI_IF_H
#define _ABI_IF_H
#include <abi/socket.h>
#include <abi/types.h>

#define IFNAMSIZ 16

#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
/* What SIOCSIFFLAGS may change directly; the rest keep their value. */
#define IFF_USER_SETTABLE 0xf0a4
#define IFF_KEPT 0x0f5b

struct if_map {
    unsigned int mem_start;
    unsigned int mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
};

struct if_request {
    char ifr_name[IFNAMSIZ];
    union {
        struct sockaddr ifr_addr;
        short ifr_flags;
        int ifr_ivalue;
        struct if_map ifr_map;
        char ifr_newname[IFNAMSIZ];
        void* ifr_data;
    };
};
ABI_ASSERT(sizeof(struct if_request) == 32, "if_request is 32 bytes");

struct if_conf {
    int ifc_len;
    char* ifc_buf;
};
ABI_ASSERT_ILP32(sizeof(struct if_conf) == 8, "if_conf is 8 bytes");

#define SIOCGIFNAME 0x8910
#define SIOCSIFLINK 0x8911
#define SIOCGIFCONF 0x8912
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFMETRIC 0x891d
#define SIOCSIFMETRIC 0x891e
#define SIOCGIFMEM 0x891f
#define SIOCSIFMEM 0x8920
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCSIFNAME 0x8923
#define SIOCSIFHWADDR 0x8924
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFSLAVE 0x8929
#define SIOCSIFSLAVE 0x8930
#define SIOCADDMULTI 0x8931
#define SIOCDELMULTI 0x8932
#define SIOCGIFINDEX 0x8933
#define SIOCSIFHWBROADCAST 0x8937
#define SIOCGIFTXQLEN 0x8942
#define SIOCSIFTXQLEN 0x8943
#define SIOCGIFMAP 0x8970
#define SIOCSIFMAP 0x8971
#define SIOCDEVPRIVATE 0x89f0
#define SIOCDEVPRIVATE_LAST 0x89ff

#endif
