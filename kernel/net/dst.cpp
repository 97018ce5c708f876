// The destination cache's allocation and release, the collector of entries
// freed while still referenced, and the notifier that keeps parked entries
// from holding a vanishing device.
#include <tamro/dst.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {

// Allocates destination cache entries and disposes of those freed while still referenced.
// __dst_free parks an entry on dst_garbage_list and sees that a timer is set; dst_run_gc destroys
// parked entries whose refcnt is zero and re-arms itself while some remain. dst_dev_event makes
// parked entries let go of a device that is going away, which unregister_netdevice may be waiting
// for. List changes outside the timer handler disable bottom halves.
dst_entry* dst_garbage_list;
int dst_total;
kernel_timer dst_collector_timer = {nullptr, nullptr, 0, 0, dst_run_gc};
unsigned long dst_gc_interval;
// Starting at the maximum means "no collection pending", so the first __dst_free arms the timer.
unsigned long dst_gc_increment = DST_GC_MAX;

int dst_discard_in(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_discard_out(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

dst_entry* dst_alloc(dst_ops* ops)
{
    // Past the threshold the protocol's collector gets a chance to make room; a nonzero result
    // from it refuses the allocation.
    if (ops->gc && ops->entries > ops->gc_thresh && ops->gc())
        return nullptr;
    auto* dst = (dst_entry*)kmem_cache_alloc(ops->kmem_cachep, ALLOC_ATOMIC);
    if (!dst)
        return nullptr;
    // Clears entry_size bytes, the protocol's whole entry, of which dst_entry is only the start.
    // Until the caller sets its own handlers, packets are dropped.
    memset(dst, 0, (size_t)ops->entry_size);
    dst->ops = ops;
    dst->lastuse = jiffies;
    dst->input = dst_discard_in;
    dst->output = dst_discard_out;
    dst_total++;
    ops->entries++;
    return dst;
}

void __dst_free(dst_entry* dst)
{
    local_bh_disable();
    if (!dst->dev || !dev_is_up(dst->dev)) {
        dst->input = dst_discard_in;
        dst->output = dst_discard_out;
    }
    dst->obsolete = 2;
    dst->next = dst_garbage_list;
    dst_garbage_list = dst;
    // Brings a backed-off timer forward to DST_GC_MIN. Further frees before the next run find the
    // increment at DST_GC_INC and leave the timer alone, so a stream of frees cannot keep
    // postponing it.
    if (dst_gc_increment > DST_GC_INC) {
        del_timer(&dst_collector_timer);
        dst_gc_increment = DST_GC_INC;
        dst_gc_interval = DST_GC_MIN;
        dst_collector_timer.expires = jiffies + dst_gc_interval;
        add_timer(&dst_collector_timer);
    }
    local_bh_enable();
}

void dst_destroy(dst_entry* dst)
{
    if (header_cache* hh = dst->hh) {
        dst->hh = nullptr;
        bool last;
        {
            irq_guard g;
            last = --hh->refcnt == 0;
        }
        if (last)
            kfree(hh);
    }
    if (neighbour* n = dst->neighbour) {
        dst->neighbour = nullptr;
        neigh_put(n);
    }
    {
        irq_guard g;
        dst->ops->entries--;
    }
    // The protocol's hook runs while dst->dev is still referenced; dst itself goes last because
    // its ops names the cache it returns to.
    if (dst->ops->destroy)
        dst->ops->destroy(dst);
    if (dst->dev)
        netdev_release(dst->dev);
    dst_total--;
    kmem_cache_free(dst->ops->kmem_cachep, dst);
}

void dst_run_gc(unsigned long)
{
    del_timer(&dst_collector_timer);
    for (dst_entry** dp = &dst_garbage_list; *dp;) {
        dst_entry* d = *dp;
        if (d->refcnt == 0) {
            *dp = d->next;
            dst_destroy(d);
            continue;
        }
        dp = &d->next;
    }
    if (!dst_garbage_list) {
        dst_gc_increment = DST_GC_MAX;
        return;
    }
    // The delay grows faster each time: from DST_GC_MIN it becomes MIN + INC, then MIN + 3 INC, up
    // to DST_GC_MAX.
    dst_gc_interval += dst_gc_increment;
    if (dst_gc_interval > DST_GC_MAX)
        dst_gc_interval = DST_GC_MAX;
    dst_gc_increment += DST_GC_INC;
    dst_collector_timer.expires = jiffies + dst_gc_interval;
    add_timer(&dst_collector_timer);
}

} // extern "C"

namespace {

void move_to_loopback(net_device** devp)
{
    netdev_release(*devp);
    *devp = &loopback_dev;
    netdev_get(&loopback_dev);
}

int dst_dev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = (net_device*)ptr;
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
        return NOTIFY_DONE;
    // Keeps the timer handler from unlinking and freeing entries during the walk.
    local_bh_disable();
    for (dst_entry* d = dst_garbage_list; d; d = d->next) {
        if (d->dev != dev)
            continue;
        // An entry still able to send is first only silenced. A later UNREGISTER finds
        // dst_discard_out in place and moves the entry to loopback, releasing the device. Entries
        // on a freed_by_core device keep their reference, since unregistering does not wait for
        // it.
        if (event == NETDEV_DOWN || dev->freed_by_core || d->output != dst_discard_out) {
            d->input = dst_discard_in;
            d->output = dst_discard_out;
        } else {
            move_to_loopback(&d->dev);
            d->output = dst_discard_in;
            if (d->neighbour && d->neighbour->dev == dev)
                move_to_loopback(&d->neighbour->dev);
        }
    }
    local_bh_enable();
    return NOTIFY_DONE;
}

notifier_block dst_dev_notifier = {dst_dev_event, nullptr, 0};

} // namespace

extern "C" __init void dst_init(void)
{
    register_netdevice_notifier(&dst_dev_notifier);
}
