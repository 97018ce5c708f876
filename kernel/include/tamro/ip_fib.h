// The IPv4 forwarding tables: route requests, route information records,
// the two tables with their methods, and the lookups built on them.
#ifndef _TAMRO_IP_FIB_H
#define _TAMRO_IP_FIB_H
#include <tamro/inetdevice.h>

// The route cache's lookup key; the tables read dst, oif and scope.
struct rt_key {
    u32 dst;
    u32 src;
    int iif;
    int oif;
    u8 tos;
    u8 scope;
};

// Route types
enum {
    RTN_UNSPEC,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
    RTN_MAX = RTN_XRESOLVE
};

#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3

// Request flags
#define NLM_F_REQUEST 0x1
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

// Next-hop flags
#define RTNH_F_DEAD 1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK 4

// Metric numbers
#define RTAX_LOCK 1
#define RTAX_MTU 2
#define RTAX_WINDOW 3
#define RTAX_RTT 4
#define RTAX_ADVMSS 8
#define RTAX_MAX 8

struct fib_rtmsg {
    u8 rtm_dst_len;
    u8 rtm_table;
    u8 rtm_protocol;
    u8 rtm_scope;
    u8 rtm_type;
    u32 rtm_flags;
};

// A metrics block: header {length, kind 8}, then entries {8, number, value}.
struct rt_attr {
    u16 rta_len;
    u16 rta_type;
};
#define RTA_METRICS 8

struct fib_rta {
    u32* rta_dst;
    int* rta_oif;
    u32* rta_gw;
    u32* rta_priority;
    u32* rta_prefsrc;
    rt_attr* rta_metrics;
    void* rta_mp;
};

struct fib_nh {
    net_device* nh_dev;
    u32 nh_flags;
    u8 nh_scope;
    int nh_oif;
    u32 nh_gw;
};

struct fib_info {
    fib_info* fib_next;
    fib_info* fib_prev;
    int fib_treeref;
    int fib_clntref;
    int fib_dead;
    u32 fib_flags;
    int fib_protocol;
    u32 fib_prefsrc;
    u32 fib_priority;
    u32 fib_metrics[RTAX_MAX];
    int fib_nhs;
    ::fib_nh fib_nh; // the one next hop
};

struct fib_result {
    u8 prefixlen;
    u8 type;
    u8 scope;
    fib_info* fi;
};

struct fn_zone;
struct fn_hash {
    fn_zone* fn_zones[33];
    fn_zone* fn_zone_list;
};

struct fib_table {
    u8 id;
    int (*lookup)(fib_table* tb, const rt_key* key, fib_result* res);
    int (*insert)(fib_table* tb, fib_rtmsg* r, fib_rta* rta, u16 flags);
    int (*del)(fib_table* tb, fib_rtmsg* r, fib_rta* rta, u16 flags);
    int (*flush)(fib_table* tb);
    int (*get_info)(fib_table* tb, char* buf, int first, int count);
    void (*select_default)(fib_table* tb, const rt_key* key, fib_result* res);
    fn_hash data;
};

#define FIB_LINE 128 // every line of /proc/net/route

struct fib_prop {
    int error;
    u8 scope;
};

static inline u32 fib_metric(const fib_info* fi, int n)
{
    return fi->fib_metrics[n - 1];
}

extern "C" {
extern fib_table* local_table;
extern fib_table* main_table;
extern fib_info* fib_info_list;
extern const fib_prop fib_props[RTN_MAX + 1];
extern int fib_hash_zombies;
extern notifier_block fib_inetaddr_notifier, fib_netdev_notifier;

// The front end
int fib_lookup(const rt_key* key, fib_result* res);
void fib_res_put(fib_result* res);
u32 fib_res_prefsrc(fib_result* res);
int inet_addr_type(u32 addr);
net_device* ip_dev_find(u32 addr);
int fib_validate_source(u32 src, u32 dst, u8 tos, int iif, net_device* dev, u32* spec_dst, u32* itag);
void fib_flush(void);
int ip_rt_ioctl(unsigned int cmd, void* arg);
int fib_get_procinfo(char* buffer, char** start, off_t offset, int length);
void fib_node_get_info(char* line, int type, int dead, fib_info* fi, u32 prefix, u32 mask);
void ip_fib_init(void);

// Route information records
fib_info* fib_create_info(const fib_rtmsg* r, fib_rta* rta, u16 flags, int* err);
void fib_release_info(fib_info* fi);
void free_fib_info(fib_info* fi);
int fib_semantic_match(int type, fib_info* fi, const rt_key* key, fib_result* res);
int fib_nh_match(const fib_rtmsg* r, u16 flags, const fib_rta* rta, const fib_info* fi);
int fib_sync_down(u32 local, net_device* dev, int force);
int ip_fib_check_default(u32 gw, net_device* dev);
void fib_info_put(fib_info* fi);

// The hash table
fib_table* fib_hash_init(int id);

// What table changes ask of the route cache and ARP.
void rt_cache_flush(int delay);
void arp_ifdown(net_device* dev);
}

#endif
