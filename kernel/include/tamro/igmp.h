// IPv4 multicast group membership: each device's joined groups with its
// link-level filter, and each socket's memberships. No group-management
// messages are sent or read.
#ifndef _TAMRO_IGMP_H
#define _TAMRO_IGMP_H
#include <tamro/sock.h>

struct in_device;

// The user's request of IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP.
struct ip_mreqn {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

struct ip_mc_socklist {
    ip_mc_socklist* next;
    int count;
    ip_mreqn multi;
};

struct ip_mc_list {
    in_device* interface;
    u32 multiaddr;
    ip_mc_list* next;
    int users;
    int refcnt;
    u8 loaded;
};

#define IP_MAX_MEMBERSHIPS 20
#define IGMP_ALL_HOSTS 0x010000E0u // 224.0.0.1 as it lies in memory

extern "C" {
extern int ip_mc_max_memberships;
void ip_mc_inc_group(in_device* in_dev, u32 addr);
int ip_mc_dec_group(in_device* in_dev, u32 addr);
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);
int ip_check_mc(in_device* in_dev, u32 mc_addr);
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
int ip_mc_procinfo(char* buffer, char** start, off_t offset, int length);
}

#endif
