// Network interfaces: the device record every driver fills in, its
// statistics, the link-level handler records, the per-processor receive
// state, the queueing disciplines, and the inline queue helpers drivers use.
#ifndef _TAMRO_NETDEVICE_H
#define _TAMRO_NETDEVICE_H
#include <abi/if.h>
#include <asm/irqflags.h>
#include <tamro/notifier.h>
#include <tamro/skbuff.h>
#include <tamro/softirq.h>
#include <tamro/timer.h>

// Defines the device record that drivers fill in and the network code works through, plus the
// small inline operations on its reference count and state bits. A driver supplies its operations
// as function pointers in net_device, and outgoing packets reach it through dev_hand_to_driver.
// When it cannot take more it sets the XOFF bit; waking the queue clears that bit and links the
// device into softnet.output_queue, raising the transmit softirq. The inline helpers that change
// the count, the state word or that queue do so under an irq_guard, while the tests are plain
// reads.
struct neighbour;
struct neigh_parms;
struct header_cache;
struct qdisc;
struct dev_mc_entry;

// net_device.state bits
#define LINK_STATE_XOFF 0
// These are bit positions, not masks: the helpers shift by them, so LINK_STATE_SCHED (3) stands
// for the value 8 in the state word. Passing 1 << 3 to a helper would address bit 8 instead.
#define LINK_STATE_START 1
#define LINK_STATE_PRESENT 2
#define LINK_STATE_SCHED 3
#define LINK_STATE_NOCARRIER 4

// net_device.type
#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772

// Notifier events
#define NETDEV_UP 1
// Event codes are plain numbers, not flags. NETDEV_REGISTER (5) is not NETDEV_UP combined with
// NETDEV_CHANGE (1 and 4), so a notifier has to compare for equality.
#define NETDEV_DOWN 2
#define NETDEV_CHANGE 4
#define NETDEV_REGISTER 5
#define NETDEV_UNREGISTER 6
#define NETDEV_CHANGEMTU 7
#define NETDEV_CHANGEADDR 8
#define NETDEV_GOING_DOWN 9
#define NETDEV_CHANGENAME 10

// sk_buff.pkt_class
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

// Link protocols (host order; sk_buff.protocol holds them in network order)
#define ETH_P_802_3 0x0001
// Values this small cannot clash with a real protocol number: in an Ethernet header a type field
// of 1500 or less is read as a length, whereas true types such as 0x0800 lie above that.
#define ETH_P_ALL 0x0003
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806

#define ETH_ALEN 6
#define ETH_HLEN 14
// The frame sizes count the 14-byte header but not the 4-byte checksum: 14 + 1500 gives the 1514
// below, and this minimum of 60 leaves 46 bytes for data.
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514

// Transmit results
#define NET_XMIT_SUCCESS 0
#define NET_XMIT_DROP 1
#define NET_XMIT_CN 2
#define NET_XMIT_BYPASS 4

// Swaps the two bytes unconditionally, which is right for a little-endian processor. For 0x0806
// the operands are promoted to int, giving 0x08 | 0x080600 = 0x080608, and the cast cuts that to
// 0x0608. Swapping twice restores the value, so net_ntohs can be the same function.
static inline u16 net_htons(u16 v)
{
    return (u16)((v >> 8) | (v << 8));
}
#define net_ntohs net_htons

struct dev_mc_entry {
    dev_mc_entry* next;
    u8 dmi_addr[7];
    u8 dmi_addrlen;
    int dmi_users;
    int dmi_global;
};

struct if_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
    unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
    unsigned long multicast, collisions;
    unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
    unsigned long rx_fifo_errors, rx_missed_errors;
    unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors;
    unsigned long rx_compressed, tx_compressed;
};

struct net_device {
    char* name;
    unsigned long mem_end, mem_start;
    unsigned long io_base;
    unsigned int irq;
    u8 if_port;
    u8 dma;
    unsigned long state;
    net_device* next;
    int (*init)(net_device* dev);
    // The single link for softnet.output_queue, so a device can be on that queue only once. It is
    // written by netif_schedule, and the SCHED bit guards it against being overwritten while in
    // use.
    net_device* sched_next;
    int ifindex;
    int link_index;
    if_stats* (*get_stats)(net_device* dev);
    unsigned long tx_start_time;
    u16 flags;
    u16 user_flags;
    unsigned int mtu;
    u16 type;
    u16 link_hdr_len;
    void* priv;
    net_device* master;
    u8 broadcast[7];
    u8 hw_addr[7];
    u8 hw_addr_len;
    dev_mc_entry* mc_list;
    int mc_count;
    int promiscuity;
    int allmulti;
    int watchdog_ticks;
    kernel_timer watchdog_timer;
    void* ip_ptr;
    void* dn_ptr;
    void* ip6_ptr;
    // The word struct is required here and on the next two lines: the member named qdisc hides the
    // type of the same name inside this record.
    struct qdisc* qdisc;
    struct qdisc* qdisc_idle;
    struct qdisc* qdisc_list;
    unsigned long tx_queue_len;
    int queue_lock;
    int xmit_owner;
    // Changed through netdev_get and netdev_release; the release that brings it to 0 calls
    // netdev_finish_unregister.
    int refcount;
    int deadbeaf;
    int freed_by_core;
    void (*uninit)(net_device* dev);
    void (*destructor)(net_device* dev);
    int (*open)(net_device* dev);
    int (*stop)(net_device* dev);
    int (*start_xmit)(sk_buff* skb, net_device* dev);
    int (*build_header)(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr,
                        const void* saddr, unsigned len);
    int (*complete_header)(sk_buff* skb);
    void (*load_mc_filter)(net_device* dev);
    int (*set_hw_addr)(net_device* dev, void* addr);
    int (*private_ioctl)(net_device* dev, if_request* ifr, int cmd);
    int (*set_io_map)(net_device* dev, if_map* map);
    int (*cache_header)(neighbour* n, header_cache* hh);
    void (*update_cached_header)(header_cache* hh, net_device* dev, const unsigned char* addr);
    int (*change_mtu)(net_device* dev, int new_mtu);
    void (*tx_timeout)(net_device* dev);
    int (*parse_header)(sk_buff* skb, unsigned char* haddr);
    int (*neigh_hook)(net_device* dev, neigh_parms* p);
};

struct packet_type {
    // Because this is kept in network order it can be compared directly with sk_buff.protocol. An
    // IP handler stores net_htons(ETH_P_IP), which is 0x0008, not 0x0800.
    u16 type; // network order; ETH_P_ALL (in network order) for a tap
    net_device* dev;
    int (*func)(sk_buff* skb, net_device* dev, packet_type* pt);
    void* data;
    // The link is part of the record itself, so one packet_type can be on only one list at a time
    // and must outlive its time there.
    packet_type* next;
};

struct softnet_data {
    int throttle;
    sk_buff_head backlog;
    // Head of a chain running through net_device.sched_next; netif_schedule adds at this end.
    net_device* output_queue;
    sk_buff* completion_queue;
};

struct netif_rx_stats {
    unsigned total, dropped, squeezed, throttled;
    unsigned unused[6];
};

// ---- queueing disciplines ----

struct qdisc_ops {
    char id[16];
    int priv_size;
    int (*enqueue)(sk_buff* skb, qdisc* q);
    sk_buff* (*dequeue)(qdisc* q);
    int (*requeue)(sk_buff* skb, qdisc* q);
    unsigned (*drop)(qdisc* q);
    int (*init)(qdisc* q, void* opt);
    void (*reset)(qdisc* q);
    void (*destroy)(qdisc* q);
};

#define QDISC_BUILTIN 1

struct qdisc {
    int (*enqueue)(sk_buff* skb, qdisc* q);
    sk_buff* (*dequeue)(qdisc* q);
    unsigned flags;
    qdisc_ops* ops;
    int refcnt;
    sk_buff_head q;
    net_device* dev;
    struct {
        u32 drops;
        int* lock;
    } stats;
    // A flexible array adds no room for its contents to sizeof(qdisc), so whoever needs private
    // data must allocate the extra bytes behind the record. The alignment lets that data begin
    // with 8-byte fields.
    alignas(8) char data[];
};

#define IFCONF_REPORTERS 32
typedef int (*gifconf_func_t)(net_device* dev, char* buf, int len);

extern "C" {
extern net_device* dev_base;
extern int dev_base_lock;
extern notifier_block* netdev_notifier_chain;
extern int boot_phase;
extern gifconf_func_t ifconf_reporters[IFCONF_REPORTERS];
extern const char* const if_port_text[7];
extern netif_rx_stats rx_stats;
extern softnet_data softnet;
extern int rx_backlog_limit;
extern packet_type* tap_list;
extern int tap_count;
extern packet_type* ptype_hash[16];
extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
extern qdisc_ops noop_qdisc_ops, noqueue_qdisc_ops, pfifo_fast_ops;
extern int qdisc_tree_lock;
extern net_device loopback_dev;
extern const u8 pfifo_fast_prio2band[16];

// Lookup
net_device* __dev_get_by_name(const char* name);
net_device* dev_get_by_name(const char* name);
int dev_get(const char* name);
net_device* __dev_get_by_index(int ifindex);
net_device* dev_get_by_index(int ifindex);
net_device* dev_getbyhwaddr(unsigned short type, const char* ha);
void netdev_finish_unregister(net_device* dev);

// Naming and registration
int dev_alloc_name(net_device* dev, const char* pattern);
net_device* dev_alloc(const char* pattern, int* err);
int dev_new_index(void);
int register_netdevice(net_device* dev);
int unregister_netdevice(net_device* dev);
int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);
int notifier_call_chain(notifier_block** list, unsigned long event, void* v);

// Up, down and flags
int dev_open(net_device* dev);
int dev_close(net_device* dev);
int dev_change_flags(net_device* dev, unsigned flags);
void dev_set_promiscuity(net_device* dev, int inc);
void dev_set_allmulti(net_device* dev, int inc);
void netdev_state_change(net_device* dev);
int netdev_set_master(net_device* slave, net_device* master);
int dev_ioctl(unsigned int cmd, void* arg);
int register_gifconf(unsigned int family, gifconf_func_t gifconf);
void net_call_rx_atomic(void (*fn)(void));
int default_rebuild_header(sk_buff* skb);
void net_dev_init(void);
int dev_get_info(char* buffer, char** start, off_t offset, int length);

// Receive and transmit
void dev_add_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);
void netif_rx(sk_buff* skb);
int dev_queue_xmit(sk_buff* skb);
void dev_queue_xmit_nit(sk_buff* skb, net_device* dev);
void loopback_copy_rx(sk_buff* skb);
void net_tx_action(softirq_action* h);
void net_rx_action(softirq_action* h);

// Queueing disciplines
qdisc* qdisc_create_dflt(net_device* dev, qdisc_ops* ops);
void qdisc_reset(qdisc* q);
void qdisc_destroy(qdisc* q);
int qdisc_restart(net_device* dev);
void dev_init_scheduler(net_device* dev);
void dev_activate(net_device* dev);
void dev_deactivate(net_device* dev);
void dev_shutdown(net_device* dev);
void __netdev_watchdog_up(net_device* dev);
void watchdog_arm(net_device* dev);
void watchdog_disarm(net_device* dev);
void dev_watchdog(unsigned long data);

// Multicast lists
int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl);
int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl);
void dev_mc_upload(net_device* dev);
void dev_mc_discard(net_device* dev);
void dev_mcast_init(void);

// Ethernet, set-up helpers, utilities
int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned len);
int eth_rebuild_header(sk_buff* skb);
u16 eth_type_trans(sk_buff* skb, net_device* dev);
int eth_header_parse(sk_buff* skb, unsigned char* haddr);
int eth_header_cache(neighbour* n, header_cache* hh);
void eth_header_cache_update(header_cache* hh, net_device* dev, const unsigned char* haddr);
int ether_change_mtu(net_device* dev, int new_mtu);
int ether_set_hw_addr(net_device* dev, void* addr);
void ether_setup(net_device* dev);
net_device* alloc_dev(int sizeof_priv);
net_device* init_etherdev(net_device* dev, int sizeof_priv);
net_device* init_alloc_netdev(net_device* dev, int sizeof_priv, const char* mask,
                              void (*setup)(net_device*));
int register_netdev(net_device* dev);
void unregister_netdev(net_device* dev);
unsigned long autoirq_setup(int waittime);
int autoirq_report(int waittime);
int dev_apply_io_map(net_device* dev, if_map* map);
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_is_free(void);
u32 net_random(void);
void net_srandom(u32 entropy);
int net_ratelimit(void);
int arp_find(unsigned char* haddr, sk_buff* skb);

// Loopback and boot probing
int loopback_init(net_device* dev);
int eth_slot_probe(net_device* dev);
void net_device_probe(void);
int ether_setup_option(char* rest);
}

// The RTNL check: a caller that should hold rtnl_sem but does not gets a
// message naming the place; the work goes on.
#define ASSERT_RTNL(file, fn)                                                                \
    do {                                                                                     \
        if (rtnl_is_free())                                                                  \
            printk("RTNL: assertion failed at " file "(%d):" fn "\n", __LINE__);            \
    } while (0)

// Only reports: execution continues after a failed condition, so code that follows cannot rely on
// it having held. The arguments file and fn are joined to the format at compile time and must be
// string literals.
#define NET_ASSERT(x, file, fn)                                                             \
    do {                                                                                    \
        if (!(x))                                                                           \
            printk("KERNEL: assertion (" #x ") failed at " file "(%d):" fn "\n", __LINE__); \
    } while (0)

// ---- references and state bits, with interrupts held off ----

static inline void netdev_get(net_device* dev)
{
    irq_guard g;
    dev->refcount++;
}

// The caller gives up its reference and must not touch dev afterwards unless it holds another one.
static inline void netdev_release(net_device* dev)
{
    bool last;
    {
        irq_guard g;
        // The decrement and the comparison share one guarded section. Otherwise an interrupt
        // dropping its own reference between them could make two callers both see 0, or change the
        // count that the test reads.
        last = --dev->refcount == 0;
    }
    // The final step runs after the guard's scope has ended, so the possibly long unregister work
    // is not done under this guard.
    if (last)
        netdev_finish_unregister(dev);
}

static inline bool netdev_test_bit(const net_device* dev, int bit)
{
    // Read without a guard, so an interrupt may change the bit right after the test. Code that
    // must act on the old value and change it in one step needs netdev_test_and_set or
    // netdev_test_and_clear.
    return (dev->state >> bit) & 1;
}

// Returns the bit's value from before the call, so only the caller that gets false has made the
// change. With state 0b0010 and bit 3, the first call returns false and leaves 0b1010; a second
// returns true and changes nothing.
static inline bool netdev_test_and_set(net_device* dev, int bit)
{
    irq_guard g;
    bool was = (dev->state >> bit) & 1;
    dev->state |= 1UL << bit;
    return was;
}

static inline bool netdev_test_and_clear(net_device* dev, int bit)
{
    // The guard covers both the read and the write back of the whole state word. Without it, an
    // interrupt setting another bit in between would have its change overwritten.
    irq_guard g;
    bool was = (dev->state >> bit) & 1;
    dev->state &= ~(1UL << bit);
    return was;
}

static inline bool netif_queue_stopped(const net_device* dev)
{
    return netdev_test_bit(dev, LINK_STATE_XOFF);
}

static inline bool netif_running(const net_device* dev)
{
    return netdev_test_bit(dev, LINK_STATE_START);
}

static inline bool netif_device_present(const net_device* dev)
{
    return netdev_test_bit(dev, LINK_STATE_PRESENT);
}

static inline bool netif_carrier_ok(const net_device* dev)
{
    // The stored bit has the opposite sense, so a device whose state was zeroed and never touched
    // counts as having a carrier.
    return !netdev_test_bit(dev, LINK_STATE_NOCARRIER);
}

static inline void netif_schedule(net_device* dev)
{
    // A set bit means the device is already queued or about to be. Linking it twice would
    // overwrite sched_next and could make the chain point back at itself. An interrupt arriving
    // between this test and the guard below returns here, and the interrupted call still does the
    // linking. The bit has to be cleared before the device can be queued again.
    if (netdev_test_and_set(dev, LINK_STATE_SCHED))
        return;
    irq_guard g;
    // Inserts at the head: scheduling A and then B leaves the chain as B, A.
    dev->sched_next = softnet.output_queue;
    softnet.output_queue = dev;
    // Marked in the same guarded section as the list change, so the queue and its pending softirq
    // are never seen out of step by an interrupt.
    softirq_state.active |= 1UL << NET_TX_SOFTIRQ;
}

// Clears XOFF without scheduling the device, so it does not by itself get waiting packets moving;
// netif_wake_queue does that.
static inline void netif_start_queue(net_device* dev)
{
    netdev_test_and_clear(dev, LINK_STATE_XOFF);
}

static inline void netif_stop_queue(net_device* dev)
{
    netdev_test_and_set(dev, LINK_STATE_XOFF);
}

static inline void netif_wake_queue(net_device* dev)
{
    // Only a real change from stopped to running schedules the device, so a driver may call this
    // after every completed transmission without queueing work each time.
    if (netdev_test_and_clear(dev, LINK_STATE_XOFF))
        netif_schedule(dev);
}

// The driver's turn: copies to the taps, then its transmit method (0 taken).
static inline int dev_hand_to_driver(sk_buff* skb, net_device* dev)
{
    // The taps come first because start_xmit may take over the buffer, and even free it, before
    // returning. The copy is made on each call, so a packet offered to the driver twice reaches
    // the taps twice.
    if (tap_count)
        dev_queue_xmit_nit(skb, dev);
    return dev->start_xmit(skb, dev);
}

static inline bool dev_is_up(const net_device* dev)
{
    // Tests the interface flag in flags, a different field from the START bit in state that
    // netif_running reads.
    return dev->flags & IFF_UP;
}

#endif
