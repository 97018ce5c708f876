// IPv4 multicast group membership: each device's joined groups with its
// link-level filter, and each socket's memberships. No group-management
// messages are sent or read.
#ifndef _TAMRO_IGMP_H
#define _TAMRO_IGMP_H
#include <abi/in.h>
#include <tamro/sock.h>

struct in_device;

// The request of IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP: the group, a
// local address and an interface index (0 = chosen by address or route).
struct ip_mreqn {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

// One membership of a socket, with the request as stored after its
// interface was found.
struct ip_mc_socklist {
    ip_mc_socklist* next;
    int count;
    ip_mreqn multi;
};

// One group of a device.
struct ip_mc_list {
    in_device* interface;
    u32 multiaddr;
    ip_mc_list* next;
    int users;
    int refcnt;
    u8 loaded; // its link address is in the device's list
};

#define IGMP_ALL_HOSTS 0x010000E0u // 224.0.0.1 as it lies in memory

extern "C" {
extern int ip_mc_max_memberships;
void ip_mc_inc_group(in_device* in_dev, u32 addr);
int ip_mc_dec_group(in_device* in_dev, u32 addr);
int ip_check_mc(in_device* in_dev, u32 mc_addr);
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
}

#endif
