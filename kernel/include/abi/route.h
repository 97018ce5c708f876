/* The route entry of the route ioctls and its flags. Plain C, shared by
 * the kernel and the user library. */
#ifndef _ABI_ROUTE_H
#define _ABI_ROUTE_H
#include <abi/socket.h>
#include <abi/types.h>

struct rtentry {
    unsigned long rt_pad1;
    struct sockaddr rt_dst;
    struct sockaddr rt_gateway;
    struct sockaddr rt_genmask;
    unsigned short rt_flags;
    short rt_pad2;
    unsigned long rt_pad3; /* the kernel keeps the priority here */
    void* rt_pad4;
    short rt_metric;
    char* rt_dev;
    unsigned long rt_mtu;
    unsigned long rt_window;
    unsigned short rt_irtt;
};
ABI_ASSERT_ILP32(sizeof(struct rtentry) == 84, "rtentry is 84 bytes");

#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_MTU 0x0040
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200

#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C

#endif
