// Socket buffer heads, their data areas and the hot list of free heads.
#include <tamro/bug.h>
#include <tamro/dst.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/skbuff.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

namespace {

// Allocates, shares, copies and frees socket buffers. A buffer is a head plus a separate data
// area; clones have their own heads but share the area through a count reached with skb_dataref.
// Free heads go to skb_head_pool up to a limit and then to the slab cache, and alloc_skb and
// skb_clone try the pool first. The pool and the shared count are changed with interrupts off.
// skb_init must run before the first allocation.
kmem_cache* skbuff_head_cache;
sk_buff_head skb_head_pool;
int nonatomic_events;

// Serves both as the cache's constructor and as the reset in __kfree_skb, so a free head has these
// fields cleared already. alloc_skb relies on that and sets only the others.
void skb_head_init(void* p, kmem_cache*, unsigned long)
{
    auto* skb = (sk_buff*)p;
    skb->destructor = nullptr;
    skb->pkt_class = 0;
    skb->next = skb->prev = nullptr;
    skb->list = nullptr;
    skb->sk = nullptr;
    skb->stamp[0] = 0;
    skb->csum_state = 0;
    skb->dst = nullptr;
    skb->rx_dev = nullptr;
    skb->priority = 0;
    memset(skb->cb, 0, sizeof(skb->cb));
}

sk_buff* skb_head_from_pool()
{
    irq_guard g;
    return skb_dequeue(&skb_head_pool);
}

sk_buff* skb_head_get(int priority)
{
    sk_buff* skb = skb_head_from_pool();
    return skb ? skb : (sk_buff*)kmem_cache_alloc(skbuff_head_cache, priority);
}

void skb_head_put(sk_buff* skb)
{
    {
        irq_guard g;
        if (skb_head_pool.qlen < (u32)skb_hot_list_len) {
            // Goes to the front, so the head used last is the first to be handed out again.
            skb_queue_head(&skb_head_pool, skb);
            return;
        }
    }
    kmem_cache_free(skbuff_head_cache, skb);
}

void skb_free_mem(sk_buff* skb)
{
    // An area that was never cloned has one owner and needs no counting. Otherwise the last head
    // to let go frees it: one clone makes the count 2, the first release leaves 1 and the second
    // reaches 0.
    bool free_area = !skb->cloned;
    if (!free_area) {
        irq_guard g;
        free_area = --*skb_dataref(skb) == 0;
    }
    if (free_area)
        kfree(skb->head);
}

void skb_copy_header(sk_buff* n, const sk_buff* old)
{
    // Header pointers are shifted by the distance between the two data pointers, so n->data must
    // be in its final place. With old data at 0x1010 and new data at 0x2020, a header at 0x101e
    // becomes 0x202e.
    long offset = n->data - old->data;
    n->list = nullptr;
    n->sk = nullptr;
    n->dev = old->dev;
    n->rx_dev = nullptr;
    n->priority = old->priority;
    n->protocol = old->protocol;
    // The route entry is shared, so the copy takes a reference that __kfree_skb drops.
    n->dst = old->dst;
    if (n->dst)
        dst_get(n->dst);
    memcpy(n->cb, old->cb, sizeof(old->cb));
    n->used = old->used;
    n->pkt_class = old->pkt_class;
    n->stamp[0] = old->stamp[0];
    n->stamp[1] = old->stamp[1];
    n->transport_hdr = old->transport_hdr ? old->transport_hdr + offset : nullptr;
    n->network_hdr = old->network_hdr ? old->network_hdr + offset : nullptr;
    n->link_hdr = old->link_hdr ? old->link_hdr + offset : nullptr;
    n->is_clone = 0;
    n->users = 1;
    n->destructor = nullptr;
}

} // namespace

extern "C" {

int skb_hot_list_len = SKB_HOT_LIST_LEN;

u32 skb_pool_len(void)
{
    return skb_head_pool.qlen;
}

sk_buff* alloc_skb(unsigned int size, int priority)
{
    if (in_interrupt() && (priority & ALLOC_WAIT)) {
        // The first four such calls are reported through BUG(); later ones just lose the wait
        // flag, since an interrupt handler must not sleep.
        if (++nonatomic_events < 5) {
            printk("<3>alloc_skb called nonatomically from interrupt %p\n", __builtin_return_address(0));
            BUG();
        }
        priority &= ~ALLOC_WAIT;
    }
    sk_buff* skb = skb_head_get(priority);
    if (!skb)
        return nullptr;
    // Rounded up to a multiple of 16, with an extra int for the shared count: a size of 100 gives
    // 112 usable bytes and a request for 116.
    unsigned int r = (size + 15) & ~15u;
    auto* data = (unsigned char*)kmalloc(r + sizeof(int), priority);
    if (!data) {
        skb_head_put(skb);
        return nullptr;
    }
    skb->head = skb->data = skb->tail = data;
    skb->end = data + r;
    skb->truesize = r + sizeof(sk_buff);
    skb->len = 0;
    skb->is_clone = 0;
    skb->cloned = 0;
    skb->users = 1;
    skb->transport_hdr = skb->network_hdr = skb->link_hdr = nullptr;
    skb->dev = nullptr;
    skb->csum = 0;
    skb->used = 0;
    skb->protocol = 0;
    *skb_dataref(skb) = 1;
    return skb;
}

void __kfree_skb(sk_buff* skb)
{
    if (skb->list) {
        printk("<4>Warning: kfree_skb passed an skb still on a list (from %p).\n", __builtin_return_address(0));
        BUG();
    }
    if (skb->dst)
        dst_put(skb->dst);
    if (skb->destructor) {
        if (local_irq_count)
            printk("<4>Warning: kfree_skb on hard IRQ %p\n", __builtin_return_address(0));
        // Runs before the reset below, while the destructor can still see the owner and the other
        // fields.
        skb->destructor(skb);
    }
    if (skb->rx_dev)
        netdev_release(skb->rx_dev);
    // The reset leaves head and cloned alone, because skb_free_mem still needs them. The head
    // itself goes back last, as it may be reused at once.
    skb_head_init(skb, skbuff_head_cache, 0);
    skb_free_mem(skb);
    skb_head_put(skb);
}

sk_buff* skb_clone(sk_buff* skb, int priority)
{
    sk_buff* n = skb_head_get(priority);
    if (!n)
        return nullptr;
    memcpy(n, skb, sizeof(*n));
    {
        irq_guard g;
        ++*skb_dataref(skb);
    }
    // The original is marked too, so that whichever of the two is freed first consults the count
    // instead of freeing the area.
    skb->cloned = 1;
    if (n->dst)
        dst_get(n->dst);
    n->rx_dev = nullptr;
    n->next = n->prev = nullptr;
    n->list = nullptr;
    // Socket, destructor and receiving device stay with the original; a copied destructor would
    // run twice.
    n->sk = nullptr;
    n->destructor = nullptr;
    n->cloned = 1;
    n->is_clone = 1;
    n->users = 1;
    return n;
}

sk_buff* skb_copy(const sk_buff* skb, int priority)
{
    sk_buff* n = alloc_skb((unsigned int)(skb->end - skb->head), priority);
    if (!n)
        return nullptr;
    // Gives the copy the same headroom and length, so the whole area can be copied from head to
    // end with every offset unchanged.
    skb_reserve(n, (unsigned int)skb_headroom(skb));
    skb_put(n, skb->len);
    memcpy(n->head, skb->head, skb->end - skb->head);
    n->csum = skb->csum;
    skb_copy_header(n, skb);
    return n;
}

sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, int priority)
{
    // Only the used bytes count, not the old spare room: 32 bytes of headroom, 60 of data and no
    // tailroom ask for 92, which alloc_skb rounds to 96.
    sk_buff* n = alloc_skb((unsigned int)(newheadroom + (skb->tail - skb->data) + newtailroom), priority);
    if (!n)
        return nullptr;
    skb_reserve(n, (unsigned int)newheadroom);
    skb_put(n, skb->len);
    memcpy(n->data, skb->data, skb->len);
    skb_copy_header(n, skb);
    return n;
}

void skb_over_panic(sk_buff* skb, int n, void* here)
{
    printk("skput:over: %p:%d put:%d dev:%s", here, (int)skb->len, n, "<NULL>");
    BUG();
}

void skb_under_panic(sk_buff* skb, int n, void* here)
{
    printk("skput:under: %p:%d put:%d dev:%s", here, (int)skb->len, n, "<NULL>");
    BUG();
}

void skb_init(void)
{
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(sk_buff), 0, CACHE_HWALIGN,
                                          skb_head_init, nullptr);
    if (!skbuff_head_cache)
        panic("cannot create skbuff cache");
    skb_queue_head_init(&skb_head_pool);
}

} // extern "C"
