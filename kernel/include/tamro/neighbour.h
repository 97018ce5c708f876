// Neighbour tables: protocol address -> link address on a device, with the
// reachability state machine, the packets waiting for resolution, cached
// link headers and proxy entries.
#ifndef _TAMRO_NEIGHBOUR_H
#define _TAMRO_NEIGHBOUR_H
#include <tamro/netdevice.h>

struct kmem_cache;

#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)
#define NUD_NO_RESOLUTION (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)

struct neigh_table;
struct neighbour;

struct header_cache {
    header_cache* next;
    int refcnt;
    u16 type; // network order
    int length;
    int (*output)(sk_buff* skb);
    unsigned char data[16];
};

struct neigh_ops {
    int family;
    void (*destructor)(neighbour* n);
    void (*solicit)(neighbour* n, sk_buff* skb);
    void (*error_report)(neighbour* n, sk_buff* skb);
    int (*output)(sk_buff* skb);
    int (*connected_output)(sk_buff* skb);
    int (*hh_output)(sk_buff* skb);
    int (*queue_xmit)(sk_buff* skb);
};

struct neigh_parms {
    neigh_parms* next;
    int (*neigh_init_hook)(neighbour* n);
    neigh_table* tbl;
    int base_reachable_time;
    int retrans_time;
    int stale_gc_time;
    int reachable_time;
    int delay_first_probe_time;
    int unres_qlen;
    int max_ucast_solicit;
    int max_app_solicit;
    int max_mcast_solicit;
    int anycast_delay;
    int proxy_delay;
    int proxy_qlen;
    int lock_time;
};

struct neighbour {
    neighbour* next;
    neigh_table* tbl;
    neigh_parms* parms;
    net_device* dev;
    unsigned long used;
    unsigned long confirmed;
    unsigned long updated;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;
    int probes;
    unsigned char ha[8];
    header_cache* hdr_cache;
    int refcnt;
    int (*output)(sk_buff* skb);
    sk_buff_head unres_queue;
    kernel_timer timer;
    neigh_ops* ops;
    alignas(4) u8 key[];
};

struct proxy_neigh {
    proxy_neigh* next;
    net_device* dev;
    alignas(4) u8 key[];
};

#define NEIGH_HASHMASK 0x1F
#define PNEIGH_HASHMASK 0xF

struct neigh_table {
    neigh_table* next;
    int family;
    int entry_size;
    int key_len;
    u32 (*hash)(const void* key, const net_device* dev);
    int (*constructor)(neighbour* n);
    int (*proxy_constructor)(proxy_neigh* p);
    void (*proxy_destructor)(proxy_neigh* p);
    void (*proxy_redo)(sk_buff* skb);
    const char* id;
    neigh_parms parms;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_forced_gc;
    kernel_timer gc_timer;
    kernel_timer proxy_timer;
    sk_buff_head proxy_queue;
    int entries;
    unsigned long last_reach_rand;
    kmem_cache* entry_cache;
    tasklet gc_task;
    unsigned long allocs;
    unsigned long res_failed;
    neighbour* hash_buckets[NEIGH_HASHMASK + 1];
    proxy_neigh* proxy_buckets[PNEIGH_HASHMASK + 1];
};

// The state machine of one entry, as one table. The event is what happened
// to the entry (output wanted, its timer fired, its confirmation aged); a
// guard computed from the clock and the probe count splits the timer event.
enum neigh_event : u8 {
    NEV_SEND,           // output wanted, solicitations allowed
    NEV_SEND_NOSOLICIT, // output wanted, the parameters allow no solicitation
    NEV_TIMER_FRESH,    // timer fired, confirmed within reachable_time
    NEV_TIMER,          // timer fired, not confirmed, probes remain
    NEV_TIMER_EXHAUSTED, // timer fired, not confirmed, probes used up
    NEV_AGED,           // periodic run: confirmation older than reachable_time
    NEV_COUNT
};

enum neigh_action : u8 {
    NA_NONE,       // nothing; a send may go out now
    NA_START,      // begin resolution: arm the timer, solicit, then queue the packet
    NA_QUEUE,      // hold the packet until resolution
    NA_DROP,       // fail at once and drop the packet
    NA_ARM_DELAY,  // wait delay_first_probe_time before probing; send now
    NA_SOLICIT,    // re-arm and solicit again
    NA_FIRST_PROBE, // probes restart at 0, then solicit
    NA_FAST,       // confirmed meanwhile: connected output, timer's reference dropped
    NA_FAIL,       // resolution failed: queued packets to error_report
    NA_SLOW,       // back to the resolving output
    NA_TIMER_BUG,  // a timer fired in a state that runs none
};

struct neigh_transition {
    u8 state;
    neigh_event event;
    neigh_action action;
    u8 next;
};

extern "C" {
extern const neigh_transition neigh_transitions[];
extern const unsigned neigh_transition_count;
extern neigh_table* neigh_table_list;
extern int neigh_entries_total;

// The table's row for (state, event): a row with action NA_NONE and the
// same state when no row names the pair.
neigh_transition neigh_next(u8 state, neigh_event ev);

void neigh_table_init(neigh_table* tbl);
int neigh_table_clear(neigh_table* tbl);
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev);
neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev);
void neigh_destroy(neighbour* n);
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, int override, int arp);
neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, void* saddr, net_device* dev);
int __neigh_event_send(neighbour* n, sk_buff* skb);
void neigh_timer_handler(unsigned long arg);
void neigh_periodic_timer(unsigned long arg);
int neigh_resolve_output(sk_buff* skb);
int neigh_connected_output(sk_buff* skb);
int neigh_compat_output(sk_buff* skb);
void neigh_attach_hdr_cache(neighbour* n, dst_entry* dst, u16 proto);
int neigh_blackhole(sk_buff* skb);
int neigh_ifdown(neigh_table* tbl, net_device* dev);
proxy_neigh* pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev, int creat);
int pneigh_delete(neigh_table* tbl, const void* pkey, net_device* dev);
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb);
neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
unsigned long neigh_rand_reach_time(unsigned long base);
}

static inline void neigh_get(neighbour* n)
{
    irq_guard g;
    n->refcnt++;
}

static inline void neigh_put(neighbour* n)
{
    bool last;
    {
        irq_guard g;
        last = --n->refcnt == 0;
    }
    if (last)
        neigh_destroy(n);
}

static inline int neigh_output_check(neighbour* n, sk_buff* skb)
{
    n->used = jiffies;
    if (!(n->nud_state & NUD_NO_RESOLUTION))
        return __neigh_event_send(n, skb);
    return 0;
}

#endif
