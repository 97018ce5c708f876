// Ethernet framing: building, completing, parsing and caching the 14-byte
// header and classifying received frames; the Ethernet set-up defaults.
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/neighbour.h>
#include <tamro/string.h>

namespace {

// Builds, completes, parses and caches Ethernet headers and classifies received frames by
// destination and protocol. ether_setup installs these routines as a device's hooks, so the rest
// of the stack reaches them through the net_device. eth_header writes what is known, and
// eth_rebuild_header fills in a destination that was missing at that time. A cached header can be
// reused until eth_header_cache_update changes its destination.
struct eth_hdr {
    u8 dest[ETH_ALEN];
    u8 source[ETH_ALEN];
    u16 proto; // network order
};
// The struct is laid directly over packet bytes, so any padding would misplace the fields.
static_assert(sizeof(eth_hdr) == ETH_HLEN);

bool is_loopback_like(const net_device* dev)
{
    return dev->flags & (IFF_LOOPBACK | IFF_NOARP);
}

} // namespace

extern "C" {

int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned len)
{
    auto* eth = (eth_hdr*)skb_push(skb, ETH_HLEN);
    // For ETH_P_802_3 the field holds the payload length, so 100 bytes store 0x0064; otherwise it
    // holds the type.
    eth->proto = net_htons(type == ETH_P_802_3 ? (u16)len : type);
    memcpy(eth->source, saddr ? saddr : dev->hw_addr, dev->hw_addr_len);
    if (is_loopback_like(dev)) {
        memset(eth->dest, 0, dev->hw_addr_len);
        return dev->link_hdr_len;
    }
    if (daddr) {
        memcpy(eth->dest, daddr, dev->hw_addr_len);
        return dev->link_hdr_len;
    }
    // The negative length tells the caller that the header has its space but no destination yet.
    return -dev->link_hdr_len;
}

int eth_rebuild_header(sk_buff* skb)
{
    auto* eth = (eth_hdr*)skb->data;
    net_device* dev = skb->dev;
    // Only IP has its destination resolved, through ARP; for other types just the source address
    // is refreshed.
    if (eth->proto == net_htons(ETH_P_IP))
        return arp_find(eth->dest, skb);
    printk("<7>%s: unable to resolve type %X addresses.\n", dev->name, (unsigned)eth->proto);
    memcpy(eth->source, dev->hw_addr, dev->hw_addr_len);
    return 0;
}

u16 eth_type_trans(sk_buff* skb, net_device* dev)
{
    // Recorded before the pull, which moves data past the header; eth_header_parse reads the
    // source from here.
    skb->link_hdr = skb->data;
    auto* eth = (eth_hdr*)skb->data;
    if (skb->len >= dev->link_hdr_len)
        skb_pull(skb, dev->link_hdr_len);
    else
        return 0; // nothing that could be a header: no handler matches
    // The lowest bit of the first byte marks a group address: ff:ff:ff:ff:ff:ff is broadcast,
    // 01:00:5e:00:00:01 multicast. A frame for this device leaves pkt_class untouched.
    if (eth->dest[0] & 1) {
        skb->pkt_class = memcmp(eth->dest, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if (memcmp(eth->dest, dev->hw_addr, ETH_ALEN) != 0) {
        skb->pkt_class = PACKET_OTHERHOST;
    }
    // Values from 1536 up are types, so 0x0800 (2048) is returned as stored, in network order;
    // smaller ones are 802.3 lengths.
    if (net_ntohs(eth->proto) >= 1536)
        return eth->proto;
    // An 802.3 length field: a raw frame starts its payload with ff ff.
    if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
        return net_htons(ETH_P_802_3);
    return net_htons(ETH_P_802_2);
}

int eth_header_parse(sk_buff* skb, unsigned char* haddr)
{
    memcpy(haddr, ((eth_hdr*)skb->link_hdr)->source, ETH_ALEN);
    return ETH_ALEN;
}

int eth_header_cache(neighbour* n, header_cache* hh)
{
    // The length field differs from packet to packet, so such a header cannot be cached.
    if (hh->type == net_htons(ETH_P_802_3))
        return -1;
    net_device* dev = n->dev;
    // The 14 bytes start at offset 2 and end at 16. eth_header_cache_update relies on the same
    // offset, with the destination first.
    auto* eth = (eth_hdr*)(hh->data + 2);
    eth->proto = hh->type;
    memcpy(eth->source, dev->hw_addr, dev->hw_addr_len);
    memcpy(eth->dest, n->ha, dev->hw_addr_len);
    hh->length = ETH_HLEN;
    return 0;
}

void eth_header_cache_update(header_cache* hh, net_device* dev, const unsigned char* haddr)
{
    memcpy(hh->data + 2, haddr, dev->hw_addr_len);
}

int ether_change_mtu(net_device* dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = (unsigned)new_mtu;
    return 0;
}

int ether_set_hw_addr(net_device* dev, void* addr)
{
    // The address may change only while the device is stopped.
    if (netif_running(dev))
        return -EBUSY;
    memcpy(dev->hw_addr, ((sockaddr*)addr)->sa_data, dev->hw_addr_len);
    return 0;
}

void ether_setup(net_device* dev)
{
    dev->change_mtu = ether_change_mtu;
    dev->build_header = eth_header;
    dev->complete_header = eth_rebuild_header;
    dev->set_hw_addr = ether_set_hw_addr;
    dev->cache_header = eth_header_cache;
    dev->update_cached_header = eth_header_cache_update;
    dev->parse_header = eth_header_parse;
    dev->type = ARPHRD_ETHER;
    dev->link_hdr_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->hw_addr_len = ETH_ALEN;
    dev->tx_queue_len = 100;
    memset(dev->broadcast, 0xff, ETH_ALEN);
    // Overwrites all flags, so a driver wanting others must set them after this call.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

} // extern "C"
