// The destination cache: the protocol-independent head of a cached route,
// and the collector of entries freed while still in use.
#ifndef _TAMRO_DST_H
#define _TAMRO_DST_H
#include <tamro/neighbour.h>

struct dst_ops;

struct dst_entry {
    dst_entry* next;
    // Counts the users of the entry. Reaching zero destroys nothing by itself: only dst_retire
    // looks at it, to choose between destroying the entry now and leaving it to the collector.
    int refcnt;
    int use;
    net_device* dev;
    int obsolete;
    int flags;
    unsigned long lastuse;
    unsigned long expires;
    u32 mxlock;
    u32 pmtu;
    u32 window;
    u32 rtt;
    u32 rttvar;
    u32 ssthresh;
    u32 cwnd;
    u32 advmss;
    unsigned long rate_last;
    int rate_tokens;
    int error;
    struct neighbour* neighbour;
    header_cache* hh;
    int (*input)(sk_buff* skb);
    int (*output)(sk_buff* skb);
    dst_ops* ops;
};

struct dst_ops {
    u16 family;
    u16 protocol;
    int gc_thresh;
    int (*gc)(void);
    dst_entry* (*check)(dst_entry* dst, u32 cookie);
    void (*reroute)(dst_entry* dst, sk_buff* skb);
    void (*destroy)(dst_entry* dst);
    dst_entry* (*negative_advice)(dst_entry* dst);
    void (*link_failure)(sk_buff* skb);
    int entry_size;
    int entries;
    kmem_cache* kmem_cachep;
};

#define DST_GC_MIN 100
#define DST_GC_INC 500
#define DST_GC_MAX 12000

extern "C" {
extern dst_entry* dst_garbage_list;
extern int dst_total;
extern kernel_timer dst_collector_timer;
extern unsigned long dst_gc_interval;
extern unsigned long dst_gc_increment;

dst_entry* dst_alloc(dst_ops* ops);
void __dst_free(dst_entry* dst);
void dst_destroy(dst_entry* dst);
int dst_discard_in(sk_buff* skb);
int dst_discard_out(sk_buff* skb);
void dst_run_gc(unsigned long);
void dst_init(void);
}

// The caller must already know the entry to be alive. Interrupts are off because the increment is
// a read and a write, and a handler changing the same count in between would be lost.
static inline void dst_get(dst_entry* dst)
{
    irq_guard g;
    dst->refcnt++;
}

// Null is accepted, so a holder without a route need not test first.
static inline void dst_put(dst_entry* dst)
{
    if (dst) {
        irq_guard g;
        dst->refcnt--;
    }
}

// Unlike dst_put, it needs a real entry. A count of 0 destroys it at once; a count of 2 hands it
// to __dst_free. Either way the caller must not use it again.
static inline void dst_retire(dst_entry* dst)
{
    if (dst->refcnt == 0)
        dst_destroy(dst);
    else
        __dst_free(dst);
}

#endif
