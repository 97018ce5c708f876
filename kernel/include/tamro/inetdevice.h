// Per-device IPv4 data: the device's settings, its addresses, the address
// notifier chain, and the address text helpers. Addresses are network order.
#ifndef _TAMRO_INETDEVICE_H
#define _TAMRO_INETDEVICE_H
#include <abi/in.h>
#include <tamro/netdevice.h>

struct neigh_parms;
struct neigh_table;
struct ip_mc_list;

struct ipv4_devconf {
    int accept_redirects;
    int send_redirects;
    int secure_redirects;
    int shared_media;
    int accept_source_route;
    int rp_filter;
    int proxy_arp;
    int bootp_relay;
    int log_martians;
    int forwarding;
    int mc_forwarding;
};

struct in_ifaddr;

struct in_device {
    net_device* dev;
    int refcnt;
    int dead;
    in_ifaddr* ifa_list;
    ip_mc_list* mc_list;
    neigh_parms* arp_parms;
    ipv4_devconf cnf;
};

#define IFA_F_SECONDARY 0x01

// Route scopes
#define RT_SCOPE_UNIVERSE 0
// Scopes narrow as the numbers grow, from anywhere (0) to nowhere (255), so they can be compared
// as plain integers.
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

struct in_ifaddr {
    in_ifaddr* ifa_next;
    in_device* ifa_dev;
    u32 ifa_local;
    // inet_ifa_match tests against this address, not ifa_local, so where the two differ this one
    // decides the subnet.
    u32 ifa_address;
    u32 ifa_mask;
    u32 ifa_broadcast;
    u8 ifa_scope;
    u8 ifa_flags;
    u8 ifa_prefixlen;
    char ifa_label[IFNAMSIZ];
};

// inetaddr_chain events
#define NETDEV_ADDR_UP NETDEV_UP
#define NETDEV_ADDR_DOWN NETDEV_DOWN

// Reverses the four bytes: 0xC0A80001 becomes 0x0100A8C0. A second pass restores the value, which
// is why net_ntohl can be the same function.
static inline u32 net_htonl(u32 v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
#define net_ntohl net_htonl

static inline bool inet_ifa_match(u32 addr, const in_ifaddr* ifa)
{
    // XOR leaves the differing bits and the mask drops those of the host part. A zero mask
    // therefore matches every address.
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}

static inline bool inet_ifa_primary(const in_ifaddr* ifa)
{
    return !(ifa->ifa_flags & IFA_F_SECONDARY);
}

// Two addresses in one subnet of mask m.
static inline bool inet_same_prefix(u32 a, u32 b, u32 m)
{
    return !((a ^ b) & m);
}

// Takes no reference; a caller that keeps the pointer needs in_dev_hold.
static inline in_device* in_dev_of(const net_device* dev)
{
    return (in_device*)dev->ip_ptr;
}

static inline void in_dev_hold(in_device* in_dev)
{
    // The increment is a plain read-modify-write, so the guard has to cover it.
    irq_guard g;
    in_dev->refcnt++;
}

// The mask's ones lead and are unbroken (0 and all-ones count).
static inline bool bad_mask(u32 mask)
{
    u32 x = ~net_ntohl(mask);
    return (x & (x + 1)) != 0;
}

static inline u32 inet_make_mask(int n)
{
    // n must lie in 0 to 32. Zero is split off because a shift by 32 is undefined; 24 gives
    // 0xFFFFFF00 before the swap.
    return n ? net_htonl(~((1u << (32 - n)) - 1)) : 0;
}

static inline int inet_mask_len(u32 mask)
{
    u32 h = net_ntohl(mask);
    // Only the lowest set bit counts, so the mask must be unbroken: 0xFFFFF000 has 12 trailing
    // zeros, giving 20. __builtin_ctz is undefined for 0.
    return h ? 32 - __builtin_ctz(h) : 0;
}

extern "C" {
extern struct ipv4_devconf ipv4_devconf_default;
// From here the variable hides the type of the same name, so naming the type needs the struct
// keyword.
extern struct ipv4_devconf ipv4_devconf; // the all-devices settings
extern notifier_block* inetaddr_chain;
extern notifier_block ip_netdev_notifier;
extern neigh_table arp_tbl;

in_device* inetdev_init(net_device* dev);
void inetdev_destroy(in_device* in_dev);
void in_dev_put(in_device* in_dev);
void in_dev_finish_destroy(in_device* in_dev);
in_device* inetdev_by_index(int ifindex);
in_ifaddr* inet_alloc_ifa(void);
void inet_free_ifa(in_ifaddr* ifa);
int inet_insert_ifa(in_ifaddr* ifa);
void inet_del_ifa(in_device* in_dev, in_ifaddr** link, int destroy);
int inet_set_ifa(net_device* dev, in_ifaddr* ifa);
in_ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask);
int inet_addr_onlink(in_device* in_dev, u32 a, u32 b);
u32 inet_select_addr(const net_device* dev, u32 dst, int scope);
int devinet_ioctl(unsigned int cmd, void* arg);
int inet_gifconf(net_device* dev, char* buf, int len);
int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
int inetdev_event(notifier_block* nb, unsigned long event, void* data);
void devinet_init(void);
int inet_abc_len(u32 addr);

// Multicast group bookkeeping of a device.
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);

// Address text
char* in_ntoa(u32 addr);
char* in_ntoa_r(u32 addr, char* buf);
u32 in_aton(const char* str);
}

#endif
