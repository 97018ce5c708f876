// Socket buffers: a head with the packet's bookkeeping and a separately
// allocated data area. Invariants: head <= data <= tail <= end and
// len == tail - data; the data area's reference count (dataref) is the word
// right behind end.
#ifndef _TAMRO_SKBUFF_H
#define _TAMRO_SKBUFF_H
#include <asm/irqflags.h>
#include <tamro/types.h>

struct sock;
struct net_device;
struct dst_entry;
struct sk_buff;

// next and prev come first, in the same order as in sk_buff, so a queue head can be cast to
// sk_buff* and act as the sentinel of its own ring. Moving them would break each queue helper
// below.
struct sk_buff_head {
    sk_buff* next;
    sk_buff* prev;
    u32 qlen;
};

struct sk_buff {
    sk_buff* next;
    sk_buff* prev;
    sk_buff_head* list; // the queue holding it, or null
    sock* sk;
    u32 stamp[2];
    net_device* dev;
    net_device* rx_dev;
    unsigned char* transport_hdr;
    unsigned char* network_hdr;
    unsigned char* link_hdr;
    dst_entry* dst;
    alignas(8) unsigned char cb[48];
    u32 len;
    u32 csum;
    u8 used;
    u8 is_clone;
    u8 cloned;
    u8 pkt_class;
    u8 csum_state;
    u32 priority;
    int users;
    u16 protocol;
    u32 truesize;
    unsigned char* head;
    unsigned char* data;
    unsigned char* tail;
    unsigned char* end;
    void (*destructor)(sk_buff* skb);
};

#define SKB_HOT_LIST_LEN 128

extern "C" {
extern int skb_hot_list_len;
[[nodiscard]] sk_buff* alloc_skb(unsigned int size, int priority);
void __kfree_skb(sk_buff* skb);
[[nodiscard]] sk_buff* skb_clone(sk_buff* skb, int priority);
[[nodiscard]] sk_buff* skb_copy(const sk_buff* skb, int priority);
[[nodiscard]] sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, int priority);
__attribute__((noreturn)) void skb_over_panic(sk_buff* skb, int n, void* here);
__attribute__((noreturn)) void skb_under_panic(sk_buff* skb, int n, void* here);
void skb_init(void);
// Heads in the free pool, for tests and statistics.
u32 skb_pool_len(void);
}

static inline int* skb_dataref(const sk_buff* skb)
{
    return (int*)skb->end;
}

// Drops one reference. With users at 2 the count falls to 1 and nothing is freed; with users at 1
// the first test succeeds and the field stays 1. __kfree_skb runs after the interrupt state is
// restored.
static inline void kfree_skb(sk_buff* skb)
{
    unsigned long flags = local_irq_save();
    bool last = skb->users == 1 || --skb->users == 0;
    local_irq_restore(flags);
    if (last)
        __kfree_skb(skb);
}

// The new holder shares the head itself, so a change one holder makes to data, tail or len shows
// for the other.
static inline sk_buff* skb_get(sk_buff* skb)
{
    unsigned long flags = local_irq_save();
    skb->users++;
    local_irq_restore(flags);
    return skb;
}

// The flag alone does not decide: once the data area's count is back to 1, a head still marked
// cloned has the bytes to itself.
static inline bool skb_cloned(const sk_buff* skb)
{
    return skb->cloned && *skb_dataref(skb) != 1;
}

static inline bool skb_shared(const sk_buff* skb)
{
    return skb->users != 1;
}

// Returns the old tail, where the caller writes the n new bytes. With len 20, a put of 8 returns
// data + 20 and leaves len 28.
static inline unsigned char* skb_put(sk_buff* skb, unsigned int n)
{
    unsigned char* old = skb->tail;
    skb->tail += n;
    skb->len += n;
    if (skb->tail > skb->end)
        skb_over_panic(skb, (int)n, __builtin_return_address(0));
    return old;
}

static inline unsigned char* skb_push(sk_buff* skb, unsigned int n)
{
    skb->data -= n;
    skb->len += n;
    if (skb->data < skb->head)
        skb_under_panic(skb, (int)n, __builtin_return_address(0));
    return skb->data;
}

// Taking more than len returns null and changes nothing; taking exactly len leaves an empty buffer
// with data == tail.
static inline unsigned char* skb_pull(sk_buff* skb, unsigned int n)
{
    if (n > skb->len)
        return nullptr;
    skb->len -= n;
    return skb->data += n;
}

// Moves data and tail together and leaves len alone, so use it on an empty buffer before filling
// it; n must fit in the tailroom.
static inline void skb_reserve(sk_buff* skb, unsigned int n)
{
    skb->data += n;
    skb->tail += n;
}

static inline void skb_trim(sk_buff* skb, unsigned int n)
{
    if (skb->len > n) {
        skb->len = n;
        skb->tail = skb->data + n;
    }
}

static inline int skb_headroom(const sk_buff* skb)
{
    return (int)(skb->data - skb->head);
}

static inline int skb_tailroom(const sk_buff* skb)
{
    return (int)(skb->end - skb->tail);
}

// ---- queues: every change with interrupts held off ----

static inline void skb_queue_head_init(sk_buff_head* q)
{
    q->next = q->prev = (sk_buff*)q;
    q->qlen = 0;
}

static inline bool skb_queue_empty(const sk_buff_head* q)
{
    return q->next == (const sk_buff*)q;
}

static inline u32 skb_queue_len(const sk_buff_head* q)
{
    return q->qlen;
}

static inline sk_buff* skb_peek(sk_buff_head* q)
{
    sk_buff* s = q->next;
    return s == (sk_buff*)q ? nullptr : s;
}

// prev and next must be neighbours in q, and either may be q itself, cast. The caller holds
// interrupts off.
static inline void __skb_insert(sk_buff* n, sk_buff* prev, sk_buff* next, sk_buff_head* q)
{
    n->next = next;
    n->prev = prev;
    next->prev = n;
    prev->next = n;
    n->list = q;
    q->qlen++;
}

static inline void skb_queue_head(sk_buff_head* q, sk_buff* skb)
{
    irq_guard g;
    __skb_insert(skb, (sk_buff*)q, q->next, q);
}

static inline void skb_queue_tail(sk_buff_head* q, sk_buff* skb)
{
    irq_guard g;
    __skb_insert(skb, q->prev, (sk_buff*)q, q);
}

// Needs a non-null list. Clearing it is what lets skb_unlink do nothing for a buffer already
// removed.
static inline void __skb_unlink(sk_buff* skb)
{
    sk_buff_head* q = skb->list;
    q->qlen--;
    skb->next->prev = skb->prev;
    skb->prev->next = skb->next;
    skb->next = skb->prev = nullptr;
    skb->list = nullptr;
}

// Peek and unlink share one guard, so an interrupt cannot take the same buffer in between.
static inline sk_buff* skb_dequeue(sk_buff_head* q)
{
    irq_guard g;
    sk_buff* s = skb_peek(q);
    if (s)
        __skb_unlink(s);
    return s;
}

static inline void skb_unlink(sk_buff* skb)
{
    irq_guard g;
    if (skb->list)
        __skb_unlink(skb);
}

static inline void skb_queue_purge(sk_buff_head* q)
{
    while (sk_buff* s = skb_dequeue(q))
        kfree_skb(s);
}

#endif
