// The loopback interface: every frame it is given comes straight back
// through the receive path.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

// Turns each transmitted frame into a received one: the transmit method detaches it from its
// sender, fills in what a receiver expects and passes it to netif_rx. Setup allocates the zeroed
// counters kept in priv, which transmit updates and this method returns.
if_stats* loopback_get_stats(net_device* dev)
{
    return (if_stats*)dev->priv;
}

} // namespace

extern "C" {

int loopback_xmit(sk_buff* skb, net_device* dev)
{
    if (!skb || !dev) {
        printk("<7>loopback fed NULL data - splat\n");
        if (skb)
            kfree_skb(skb);
        return 0;
    }
    if (!skb_shared(skb)) {
        if (skb->destructor)
            skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    } else {
        // Another holder may still use a shared buffer, so the receive path gets a clone and this
        // reference is dropped. Without memory the frame is lost, yet 0 still tells the caller it
        // was consumed.
        sk_buff* c = skb_clone(skb, ALLOC_ATOMIC);
        kfree_skb(skb);
        if (!c)
            return 0;
        skb = c;
    }
    skb->protocol = eth_type_trans(skb, dev);
    skb->dev = dev;
    skb->csum_state = 2;
    // Read before netif_rx, which takes the buffer over.
    unsigned len = skb->len;
    netif_rx(skb);
    auto* stats = (if_stats*)dev->priv;
    stats->rx_bytes += len;
    stats->tx_bytes += len;
    stats->rx_packets++;
    stats->tx_packets++;
    return 0;
}

int loopback_init(net_device* dev)
{
    dev->mtu = 3924;
    dev->start_xmit = loopback_xmit;
    dev->build_header = eth_header;
    dev->cache_header = eth_header_cache;
    dev->update_cached_header = eth_header_cache_update;
    dev->complete_header = eth_rebuild_header;
    dev->link_hdr_len = ETH_HLEN;
    dev->hw_addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->tx_queue_len = 0;
    dev->flags = IFF_LOOPBACK;
    dev->priv = kmalloc(sizeof(if_stats), ALLOC_KERNEL);
    if (!dev->priv)
        return -ENOMEM;
    memset(dev->priv, 0, sizeof(if_stats));
    dev->get_stats = loopback_get_stats;
    return 0;
}

} // extern "C"
