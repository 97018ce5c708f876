// Frames between drivers and protocols: the handler registries and taps,
// the receive backlog with its soft interrupt, the transmit entry and the
// transmit soft interrupt.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/slab.h>
#include <tamro/timex.h>

extern "C" {

// Passes frames up from drivers to protocol handlers and down from protocols to drivers. netif_rx
// only queues a frame on softnet.backlog and marks the receive soft interrupt; net_rx_action later
// takes it off and offers it first to tap_list, then to its ptype_hash bucket. On the way down,
// dev_queue_xmit goes through the device's queueing discipline or straight to the driver. Changes
// to the backlog are made with interrupts off, and the handler lists change with bottom halves
// disabled.
packet_type* tap_list;
int tap_count;
packet_type* ptype_hash[16];
softnet_data softnet;
int rx_backlog_limit = 300;

void dev_add_pack(packet_type* pt)
{
    local_bh_disable();
    if (pt->type == net_htons(ETH_P_ALL)) {
        tap_count++;
        pt->next = tap_list;
        tap_list = pt;
    } else {
        // The low four bits of the host-order type pick the bucket: 0x0806 goes to bucket 6.
        // Different types can share a bucket, so net_rx_action compares the full type again.
        unsigned hash = net_ntohs(pt->type) & 15;
        pt->next = ptype_hash[hash];
        ptype_hash[hash] = pt;
    }
    local_bh_enable();
}

void dev_remove_pack(packet_type* pt)
{
    local_bh_disable();
    bool tap = pt->type == net_htons(ETH_P_ALL);
    packet_type** pp = tap ? &tap_list : &ptype_hash[net_ntohs(pt->type) & 15];
    for (; *pp; pp = &(*pp)->next) {
        if (*pp == pt) {
            *pp = pt->next;
            // counted only when found: a stray removal must not hide the
            // outgoing frames from the taps that remain
            if (tap)
                tap_count--;
            local_bh_enable();
            return;
        }
    }
    local_bh_enable();
    printk("<4>dev_remove_pack: %p not found.\n", (void*)pt);
}

static void stamp_now(sk_buff* skb)
{
    time_val tv;
    get_fast_time(&tv);
    skb->stamp[0] = (u32)tv.tv_sec;
    skb->stamp[1] = (u32)tv.tv_usec;
}

void netif_rx(sk_buff* skb)
{
    if (skb->stamp[0] == 0)
        stamp_now(skb);
    unsigned long flags = local_irq_save();
    rx_stats.total++;
    u32 queued = skb_queue_len(&softnet.backlog);
    // The length is tested before queueing, so with a limit of 300 the backlog can reach 301
    // frames. The next arrival sets the throttle, and frames are then dropped until the queue is
    // empty, not just below the limit.
    if (queued > (u32)rx_backlog_limit) {
        if (!softnet.throttle) {
            softnet.throttle = 1;
            rx_stats.throttled++;
        }
    } else if (queued != 0 && softnet.throttle) {
        // still throttled: drop until the backlog has drained
    } else {
        softnet.throttle = 0;
        // The queued frame holds a reference on its receiving device; an older rx_dev gives its
        // own back first. __kfree_skb drops the reference at the end.
        if (skb->rx_dev)
            netdev_release(skb->rx_dev);
        skb->rx_dev = skb->dev;
        netdev_get(skb->dev);
        __skb_insert(skb, softnet.backlog.prev, (sk_buff*)&softnet.backlog, &softnet.backlog);
        softirq_state.active |= 1UL << NET_RX_SOFTIRQ;
        local_irq_restore(flags);
        return;
    }
    rx_stats.dropped++;
    local_irq_restore(flags);
    kfree_skb(skb);
}

} // extern "C"

namespace {

void deliver(sk_buff* skb, packet_type* pt, bool last)
{
    // Every handler but the last needs a reference of its own. One with data set shares the buffer
    // through an extra user count, others get a clone. The last one consumes the caller's
    // reference. If the clone fails, only this handler misses the frame.
    if (!last) {
        if (pt->data) {
            skb_get(skb);
        } else {
            skb = skb_clone(skb, ALLOC_ATOMIC);
            if (!skb)
                return;
        }
    }
    if (!pt->data) {
        // Handlers without data run with the timer bottom half's tasklet disabled, so the two do
        // not overlap.
        tasklet_disable(&bh_task_vec[TIMER_BH]);
        pt->func(skb, skb->dev, pt);
        tasklet_enable(&bh_task_vec[TIMER_BH]);
    } else {
        pt->func(skb, skb->dev, pt);
    }
}

} // namespace

extern "C" {

void net_rx_action(softirq_action*)
{
    unsigned long start = jiffies;
    int budget = rx_backlog_limit;
    for (;;) {
        sk_buff* skb;
        {
            // Interrupts stay off across the peek and the unlink, because netif_rx may add to the
            // same queue from an interrupt. Finding it empty also lifts the throttle.
            irq_guard g;
            skb = skb_peek(&softnet.backlog);
            if (skb)
                __skb_unlink(skb);
            else
                softnet.throttle = 0;
        }
        if (!skb)
            return;
        net_device* rx = skb->rx_dev;
        // A frame from a device with a master is shown to the handlers as the master's own. The
        // reference moves along with rx_dev, taken on the master before the old device is
        // released.
        if (rx && rx->master) {
            net_device* m = rx->master;
            netdev_get(m);
            skb->dev = m;
            skb->rx_dev = m;
            netdev_release(rx);
        }
        skb->network_hdr = skb->transport_hdr = skb->data;
        u16 type = skb->protocol;
        // Delivery runs one match behind, so that the final match can be given the frame itself.
        // With two matches the first gets a clone or an extra reference and the second the
        // original; with none the frame is freed.
        packet_type* prev = nullptr;
        for (packet_type* pt = tap_list; pt; pt = pt->next) {
            if (pt->dev && pt->dev != skb->dev)
                continue;
            if (prev)
                deliver(skb, prev, false);
            prev = pt;
        }
        for (packet_type* pt = ptype_hash[net_ntohs(type) & 15]; pt; pt = pt->next) {
            if (pt->type != type || (pt->dev && pt->dev != skb->dev))
                continue;
            if (prev)
                deliver(skb, prev, false);
            prev = pt;
        }
        if (prev)
            deliver(skb, prev, true);
        else
            kfree_skb(skb);
        // Ends the run after two jiffies or when the budget is below zero; starting from 300 that
        // is after the 302nd frame. The soft interrupt is marked again so that the remaining
        // frames are picked up later.
        if (budget < 0 || (long)(jiffies - start) >= 2) {
            irq_guard g;
            rx_stats.squeezed++;
            softirq_state.active |= 1UL << NET_RX_SOFTIRQ;
            return;
        }
        budget--;
    }
}

void net_tx_action(softirq_action*)
{
    if (softnet.completion_queue) {
        sk_buff* list;
        {
            // The whole list is detached with interrupts off and then worked through with them on,
            // so new entries go to a fresh list.
            irq_guard g;
            list = softnet.completion_queue;
            softnet.completion_queue = nullptr;
        }
        while (list) {
            sk_buff* skb = list;
            list = list->next;
            NET_ASSERT(skb->users == 0, "dev", "net_tx_action");
            skb->next = nullptr;
            __kfree_skb(skb);
        }
    }
    if (softnet.output_queue) {
        net_device* head;
        {
            irq_guard g;
            head = softnet.output_queue;
            softnet.output_queue = nullptr;
        }
        while (head) {
            net_device* dev = head;
            // The link is read before the scheduled bit is cleared; dev_deactivate waits for that
            // bit.
            head = head->sched_next;
            netdev_test_and_clear(dev, LINK_STATE_SCHED);
            while (!netif_queue_stopped(dev) && qdisc_restart(dev) < 0) {
            }
        }
    }
}

void dev_queue_xmit_nit(sk_buff* skb, net_device* dev)
{
    stamp_now(skb);
    for (packet_type* pt = tap_list; pt; pt = pt->next) {
        // A tap bound to another device is passed over, and so is the socket that sent the frame,
        // which would otherwise see its own output.
        if ((pt->dev && pt->dev != dev) || (sock*)pt->data == skb->sk)
            continue;
        sk_buff* c = skb_clone(skb, ALLOC_ATOMIC);
        if (!c)
            break;
        c->link_hdr = c->data;
        // A network header outside the frame's data is replaced by a computed one: just past the
        // link header if the device builds one, else at the start of the data.
        if (c->network_hdr < c->data || c->network_hdr >= c->tail) {
            if (net_ratelimit())
                printk("<7>protocol %04x is buggy, dev %s\n", net_ntohs(skb->protocol), dev->name);
            c->network_hdr = c->data + (dev->build_header ? dev->link_hdr_len : 0);
        }
        c->transport_hdr = c->network_hdr;
        c->pkt_class = PACKET_OUTGOING;
        c->rx_dev = skb->dev;
        netdev_get(skb->dev);
        pt->func(c, skb->dev, pt);
    }
}

int dev_queue_xmit(sk_buff* skb)
{
    net_device* dev = skb->dev;
    local_bh_disable();
    qdisc* q = dev->qdisc;
    if (q->enqueue) {
        int ret = q->enqueue(skb, q);
        // qdisc_restart is negative only after the driver took a frame, so this sends until the
        // queue is empty, the device stops or a frame is put back.
        while (!netif_queue_stopped(dev) && qdisc_restart(dev) < 0) {
        }
        local_bh_enable();
        return ret == NET_XMIT_BYPASS ? NET_XMIT_SUCCESS : ret;
    }
    if (dev_is_up(dev)) {
        // xmit_owner is 0 while a frame is being handed to the driver and -1 otherwise. Finding 0
        // here means that the driver's transmit path has led back to the same device, and the
        // frame is dropped to break the recursion.
        if (dev->xmit_owner == 0) {
            if (net_ratelimit())
                printk("<7>Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        } else {
            dev->xmit_owner = 0;
            if (!netif_queue_stopped(dev)) {
                if (dev_hand_to_driver(skb, dev) == 0) {
                    dev->xmit_owner = -1;
                    local_bh_enable();
                    return 0;
                }
            }
            dev->xmit_owner = -1;
            if (net_ratelimit())
                printk("<7>Virtual device %s asks to queue packet!\n", dev->name);
        }
    }
    local_bh_enable();
    kfree_skb(skb);
    return -ENETDOWN;
}

void loopback_copy_rx(sk_buff* skb)
{
    sk_buff* c = skb_clone(skb, ALLOC_ATOMIC);
    if (!c)
        return;
    c->link_hdr = c->data;
    // Strips the link header, as net_rx_action takes the start of the data for the network header.
    skb_pull(c, (unsigned)(c->network_hdr - c->data));
    c->pkt_class = PACKET_LOOPBACK;
    c->csum_state = 2;
    if (!c->dst)
        printk("<7>BUG: packet without dst looped back 1\n");
    netif_rx(c);
}

} // extern "C"
