// Queueing disciplines: noop, noqueue and the three-band pfifo_fast, the
// restart step that hands one frame to the driver, attachment on up and
// down, and the transmit watchdog.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/wait.h>

namespace {

// Holds outgoing frames per device and feeds them to the driver one at a time. dev_activate
// attaches a discipline, qdisc_restart moves a frame from it to the driver or puts it back, and
// dev_deactivate swaps in noop_qdisc, which frees whatever it is given. dev->qdisc is the
// discipline in use, while qdisc_idle remembers the chosen one while the device is down. A pending
// watchdog timer holds a reference on its device, which the arming, disarming and firing code must
// keep balanced.
int noop_enqueue(sk_buff* skb, qdisc*)
{
    kfree_skb(skb);
    return NET_XMIT_CN;
}

sk_buff* noop_dequeue(qdisc*)
{
    return nullptr;
}

int noop_requeue(sk_buff* skb, qdisc*)
{
    if (net_ratelimit())
        printk("<7>%s deferred output. It is buggy.\n", skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    return NET_XMIT_CN;
}

sk_buff_head* bands(qdisc* q)
{
    return (sk_buff_head*)q->data;
}

int pfifo_fast_enqueue(sk_buff* skb, qdisc* q)
{
    // The limit applies to each band by itself and is tested before adding: with tx_queue_len 100,
    // a band that holds 100 frames still accepts one more. A dropped frame is freed here, so the
    // caller must not touch it again.
    sk_buff_head* band = bands(q) + pfifo_fast_prio2band[skb->priority & 15];
    if (skb_queue_len(band) > q->dev->tx_queue_len) {
        q->stats.drops++;
        kfree_skb(skb);
        return NET_XMIT_DROP;
    }
    skb_queue_tail(band, skb);
    q->q.qlen++;
    return NET_XMIT_SUCCESS;
}

sk_buff* pfifo_fast_dequeue(qdisc* q)
{
    // Strict priority: band 1 is served only when band 0 is empty, and band 2 only when both are.
    for (int b = 0; b < 3; b++) {
        if (sk_buff* skb = skb_dequeue(bands(q) + b)) {
            q->q.qlen--;
            return skb;
        }
    }
    return nullptr;
}

int pfifo_fast_requeue(sk_buff* skb, qdisc* q)
{
    // Goes back to the head of its band, which keeps the order of sending. The length limit is not
    // applied, so a frame once accepted is not lost here.
    skb_queue_head(bands(q) + pfifo_fast_prio2band[skb->priority & 15], skb);
    q->q.qlen++;
    return NET_XMIT_SUCCESS;
}

void pfifo_fast_reset(qdisc* q)
{
    for (int b = 0; b < 3; b++)
        skb_queue_purge(bands(q) + b);
    q->q.qlen = 0;
}

int pfifo_fast_init(qdisc* q, void*)
{
    for (int b = 0; b < 3; b++)
        skb_queue_head_init(bands(q) + b);
    return 0;
}

} // namespace

extern "C" {

int qdisc_tree_lock;
// Indexed by the low four bits of the priority. Priority 6 maps to band 0, which is served first,
// 0 to band 1 and 2 to band 2.
const u8 pfifo_fast_prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

qdisc_ops noop_qdisc_ops = {"noop", 0, noop_enqueue, noop_dequeue, noop_requeue, nullptr, nullptr, nullptr, nullptr};
qdisc_ops noqueue_qdisc_ops = {"noqueue", 0, noop_enqueue, noop_dequeue, noop_requeue, nullptr, nullptr, nullptr,
                               nullptr};
qdisc_ops pfifo_fast_ops = {"pfifo_fast",        3 * (int)sizeof(sk_buff_head), pfifo_fast_enqueue,
                            pfifo_fast_dequeue, pfifo_fast_requeue,           nullptr,
                            pfifo_fast_init,    pfifo_fast_reset,             nullptr};

qdisc noop_qdisc = {noop_enqueue, noop_dequeue, QDISC_BUILTIN, &noop_qdisc_ops, 1, {}, nullptr, {0, nullptr}};
// The null enqueue is what tells dev_queue_xmit to skip queueing and call the driver directly.
qdisc noqueue_qdisc = {nullptr, noop_dequeue, QDISC_BUILTIN, &noqueue_qdisc_ops, 1, {}, nullptr, {0, nullptr}};

qdisc* qdisc_create_dflt(net_device* dev, qdisc_ops* ops)
{
    // The private area follows the structure in the same block; for pfifo_fast it holds the three
    // band heads.
    unsigned size = sizeof(qdisc) + (unsigned)ops->priv_size;
    auto* q = (qdisc*)kmalloc(size, ALLOC_KERNEL);
    if (!q)
        return nullptr;
    memset(q, 0, size);
    skb_queue_head_init(&q->q);
    q->ops = ops;
    q->enqueue = ops->enqueue;
    q->dequeue = ops->dequeue;
    q->stats.lock = &dev->queue_lock;
    q->dev = dev;
    q->refcnt = 1;
    if (ops->init && ops->init(q, nullptr)) {
        kfree(q);
        return nullptr;
    }
    return q;
}

void qdisc_reset(qdisc* q)
{
    if (q->ops->reset)
        q->ops->reset(q);
}

void qdisc_destroy(qdisc* q)
{
    {
        // Only the holder of the last reference goes on to tear the discipline down. Built-in ones
        // are static objects and are never passed to kfree.
        irq_guard g;
        if (--q->refcnt)
            return;
    }
    if (q->ops->reset)
        q->ops->reset(q);
    if (q->ops->destroy)
        q->ops->destroy(q);
    if (!(q->flags & QDISC_BUILTIN))
        kfree(q);
}

// Returns -1 when the driver took a frame, 1 when the frame was put back, and the queue length
// when nothing was dequeued. Callers loop on negative values only.
int qdisc_restart(net_device* dev)
{
    qdisc* q = dev->qdisc;
    sk_buff* skb = q->dequeue(q);
    if (!skb)
        return (int)q->q.qlen;
    // Marks the driver as busy, so that dev_queue_xmit can recognise a frame coming back to this
    // device.
    dev->xmit_owner = 0;
    if (!netif_queue_stopped(dev)) {
        if (dev_hand_to_driver(skb, dev) == 0) {
            dev->xmit_owner = -1;
            return -1;
        }
    }
    dev->xmit_owner = -1;
    // Read again, so that the frame goes to the discipline attached now, even if it was replaced
    // during the driver call.
    q = dev->qdisc;
    q->ops->requeue(skb, q);
    if (!netif_queue_stopped(dev))
        netif_schedule(dev);
    return 1;
}

void dev_init_scheduler(net_device* dev)
{
    local_bh_disable();
    dev->qdisc = &noop_qdisc;
    local_bh_enable();
    dev->qdisc_idle = &noop_qdisc;
    dev->qdisc_list = nullptr;
    init_timer(&dev->watchdog_timer);
    dev->watchdog_timer.data = (unsigned long)dev;
    dev->watchdog_timer.function = dev_watchdog;
}

void dev_activate(net_device* dev)
{
    // noop_qdisc in qdisc_idle means that none has been chosen yet. A later activation reuses the
    // earlier choice. A transmit queue length of zero selects direct sending; if creation fails,
    // noop_qdisc stays in place.
    if (dev->qdisc_idle == &noop_qdisc) {
        qdisc* q = dev->tx_queue_len ? qdisc_create_dflt(dev, &pfifo_fast_ops) : &noqueue_qdisc;
        if (!q) {
            printk("<6>%s: activation failed\n", dev->name);
            return;
        }
        dev->qdisc_idle = q;
    }
    local_bh_disable();
    dev->qdisc = dev->qdisc_idle;
    if (dev->qdisc != &noqueue_qdisc) {
        dev->tx_start_time = jiffies;
        __netdev_watchdog_up(dev);
    }
    local_bh_enable();
}

void dev_deactivate(net_device* dev)
{
    local_bh_disable();
    qdisc* q = dev->qdisc;
    // The swap comes before the reset, so that new frames meet noop_qdisc while the old queue is
    // being emptied.
    dev->qdisc = &noop_qdisc;
    qdisc_reset(q);
    local_bh_enable();
    watchdog_disarm(dev);
    // Gives up the processor until net_tx_action has cleared the bit, so this must be called where
    // sleeping is allowed.
    while (netdev_test_bit(dev, LINK_STATE_SCHED)) {
        sys_sched_yield();
        schedule();
    }
}

void dev_shutdown(net_device* dev)
{
    local_bh_disable();
    qdisc* q = dev->qdisc_idle;
    dev->qdisc = &noop_qdisc;
    dev->qdisc_idle = &noop_qdisc;
    qdisc_destroy(q);
    NET_ASSERT(dev->qdisc_list == NULL, "sch_generic", "dev_shutdown");
    NET_ASSERT(dev->watchdog_timer.slot_link == NULL, "sch_generic", "dev_shutdown");
    dev->qdisc_list = nullptr;
    local_bh_enable();
}

void __netdev_watchdog_up(net_device* dev)
{
    if (!dev->tx_timeout)
        return;
    if (dev->watchdog_ticks <= 0)
        dev->watchdog_ticks = 500;
    // Zero means that the timer was not pending, so a new reference is taken; moving a pending
    // timer keeps the one it has.
    if (!mod_timer(&dev->watchdog_timer, jiffies + (unsigned long)dev->watchdog_ticks))
        netdev_get(dev);
}

void watchdog_arm(net_device* dev)
{
    local_bh_disable();
    __netdev_watchdog_up(dev);
    local_bh_enable();
}

void watchdog_disarm(net_device* dev)
{
    local_bh_disable();
    // The reference is dropped only if a pending timer was really removed; a timer that already
    // fired drops its own in dev_watchdog.
    if (del_timer(&dev->watchdog_timer)) {
        irq_guard g;
        dev->refcount--;
    }
    local_bh_enable();
}

void dev_watchdog(unsigned long data)
{
    auto* dev = (net_device*)data;
    if (dev->qdisc != &noop_qdisc && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        // The signed difference survives a wrap of jiffies. With 500 ticks and a last start at
        // 1000, a check at 1500 does not yet count as a timeout, but one at 2000 does.
        if (netif_queue_stopped(dev) && (long)(jiffies - dev->tx_start_time) > dev->watchdog_ticks) {
            printk("<6>NETDEV WATCHDOG: %s: transmit timed out\n", dev->name);
            dev->tx_timeout(dev);
        }
        if (!mod_timer(&dev->watchdog_timer, jiffies + (unsigned long)dev->watchdog_ticks))
            netdev_get(dev);
    }
    // Gives back the reference of the timer that just fired; a rearmed timer has taken its own
    // above.
    netdev_release(dev);
}

} // extern "C"
