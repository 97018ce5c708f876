// An NE2000-compatible card in PC Card slot 0, configured by its card
// driver "pcnet_cs" when kcardd binds it at boot: "eth0" opened. Then:
// frames out (padding, counters, the transmit path's cost), frames in (the
// user-mode network's ARP answers to our requests, seen by a tap; the
// interrupt handler's cost per frame), the multicast filter as the chip
// holds it, an open refused while another handler holds the interrupt, a
// flood from the host that overruns the ring, the interface going away
// with frames queued, and the card pulled out and put back.
// Without a card every case says so and passes.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/vr41xx.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <tamro/8390.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/slab.h>
#include <tamro/sched.h>
#include <tamro/sock.h>
#include <tamro/string.h>
#include <tamro/ds.h>
#include <tamro/pccard.h>

namespace {

constexpr unsigned long PCIC = 0x3E0;
constexpr unsigned long IO_BASE = 0x300;
constexpr unsigned CARD_IRQ = 59; // the first card interrupt: controller index 3

// The index and data ports as one step: the socket driver uses them too.
u8 pcic_get(u8 reg)
{
    irq_guard g;
    ei_outb(reg, PCIC);
    return ei_inb(PCIC + 1);
}

void pcic_set(u8 reg, u8 v)
{
    irq_guard g;
    ei_outb(reg, PCIC);
    ei_outb(v, PCIC + 1);
}

bool card_present()
{
    return (pcic_get(0x01) & 0x0C) == 0x0C;
}

// ---- the card's memory by remote DMA, for rewriting ring headers ----

void ne_reset(net_device* dev)
{
    ei_local(dev)->flags &= ~EI_TXING;
    u8 v = ei_inb(dev->io_base + 0x1F);
    ei_outb(v, dev->io_base + 0x1F);
    for (int i = 0; i < 100; i++) {
        if (ei_inb(dev->io_base + EN0_ISR) & 0x80)
            break;
        udelay(100);
    }
    ei_outb(0x80, dev->io_base + EN0_ISR);
}

void ne_remote(net_device* dev, unsigned addr, unsigned count, u8 cmd)
{
    unsigned long b = dev->io_base;
    ei_outb(CMD_START, b + E8390_CMD);
    ei_outb((u8)count, b + EN0_RCNTLO);
    ei_outb((u8)(count >> 8), b + EN0_RCNTHI);
    ei_outb((u8)addr, b + 0x08);
    ei_outb((u8)(addr >> 8), b + 0x09);
    ei_outb(cmd, b + E8390_CMD);
}

void ne_read(net_device* dev, unsigned addr, unsigned count, u8* out)
{
    ne_remote(dev, addr, count, 0x0A);
    volatile u16* data = (volatile u16*)(mips_io_port_base + dev->io_base + 0x10);
    for (unsigned i = 0; i + 1 < count; i += 2) {
        u16 w = *data;
        out[i] = (u8)w;
        out[i + 1] = (u8)(w >> 8);
    }
    if (count & 1)
        out[count - 1] = ei_inb(dev->io_base + 0x10);
    ei_outb(ENISR_RDC, dev->io_base + EN0_ISR);
}

void ne_get_header(net_device* dev, e8390_pkt_hdr* hdr, int ring_page)
{
    ne_read(dev, (unsigned)ring_page << 8, 4, (u8*)hdr);
}

void ne_block_output(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    unsigned n = ((unsigned)count + 1) & ~1u;
    ei_outb(ENISR_RDC, dev->io_base + EN0_ISR);
    ne_remote(dev, (unsigned)start_page << 8, n, 0x12);
    volatile u16* data = (volatile u16*)(mips_io_port_base + dev->io_base + 0x10);
    for (unsigned i = 0; i < n; i += 2)
        *data = (u16)(buf[i] | (i + 1 < (unsigned)count ? buf[i + 1] << 8 : 0));
    unsigned long start = jiffies;
    while (!(ei_inb(dev->io_base + EN0_ISR) & ENISR_RDC)) {
        if ((long)(jiffies - start) > 2) {
            printk("<5>%s: timeout waiting for Tx RDC.\n", dev->name);
            ne_reset(dev);
            ei_chip_init(dev, 1);
            break;
        }
    }
    ei_outb(ENISR_RDC, dev->io_base + EN0_ISR);
}

net_device* eth;
bool bound;

// Waits for the eth0 the card driver registers and opens it; false when
// there is no card.
bool bind_card()
{
    if (bound)
        return eth != nullptr;
    bound = true;
    if (!card_present())
        return false;
    net_device* dev = nullptr;
    for (int i = 0; i < 500 && !(dev = __dev_get_by_name("eth0")); i++)
        ktest_next_tick();
    if (!dev)
        return false;
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    if (err)
        return false;
    eth = dev;
    return true;
}

#define NEED_CARD()                                               \
    do {                                                          \
        if (!bind_card()) {                                       \
            printk("ktest: no NE2000 card in slot 0: skipped\n"); \
            return;                                               \
        }                                                         \
    } while (0)

struct Tap {
    packet_type pt;
    int frames = 0, arp_replies = 0, outgoing = 0, bad = 0, slow = 0, broadcasts = 0, flood = 0, ends = 0;
    unsigned long bytes = 0, flood_first = 0, flood_last = 0;
};

Tap tap;

int tap_rcv(sk_buff* skb, net_device*, packet_type*)
{
    tap.frames++;
    tap.bytes += skb->len;
    if (skb->pkt_class == PACKET_OUTGOING)
        tap.outgoing++;
    // ARP reply: type 0x0806, opcode 2 in the payload
    else if (skb->protocol == net_htons(ETH_P_ARP) && skb->len >= 8 && skb->data[7] == 2)
        tap.arp_replies++;
    else if (skb->protocol == net_htons(ETH_P_ARP) && skb->len >= 8 && skb->data[7] == 1 &&
             skb->pkt_class == PACKET_BROADCAST)
        tap.broadcasts++;
    // the host's last frame, after all it sends
    if (skb->pkt_class != PACKET_OUTGOING && skb->protocol == net_htons(0x88b7))
        tap.ends++;
    // flood frames carry their own length and a pattern: anything else is corrupt
    if (skb->pkt_class != PACKET_OUTGOING && skb->protocol == net_htons(0x88b5)) {
        unsigned n = skb->len;
        bool ok = n >= 4 && (unsigned)(skb->data[0] << 8 | skb->data[1]) == n;
        for (unsigned i = 4; ok && i < n; i++)
            ok = skb->data[i] == (u8)(i ^ skb->data[2]);
        if (!ok) {
            tap.bad++;
        } else if (skb->data[2] < 0x80) {
            tap.slow++;
        } else {
            if (!tap.flood++)
                tap.flood_first = jiffies;
            tap.flood_last = jiffies;
        }
    }
    kfree_skb(skb);
    return 0;
}

void tap_on()
{
    if (tap.pt.func)
        return;
    tap.pt = {net_htons(ETH_P_ALL), nullptr, tap_rcv, (void*)1, nullptr};
    tap.pt.dev = eth;
    dev_add_pack(&tap.pt);
}

// An ARP request for 10.0.2.2 (the user-mode network's gateway) from 10.0.2.15.
sk_buff* arp_request(u8 last_octet)
{
    sk_buff* skb = alloc_skb(64, ALLOC_KERNEL);
    skb_reserve(skb, 16);
    u8* p = skb_put(skb, 28);
    const u8 body[28] = {0, 1, 8, 0, 6, 4, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 2, 15, 0, 0, 0, 0, 0, 0, 10, 0, 2, last_octet};
    memcpy(p, body, 28);
    memcpy(p + 8, eth->hw_addr, 6);
    skb->network_hdr = skb->data;
    skb->dev = eth;
    skb->protocol = net_htons(ETH_P_ARP);
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    eth->build_header(skb, eth, ETH_P_ARP, bcast, nullptr, skb->len);
    return skb;
}

bool wait_for(int* counter, int want, int ticks)
{
    for (int i = 0; i < ticks && *counter < want; i++)
        ktest_next_tick();
    return *counter >= want;
}

} // namespace

KTEST(ne2000_probe_binds_eth0)
{
    NEED_CARD();
    KEXPECT_STREQ(eth->name, "eth0");
    KEXPECT_TRUE(dev_is_up(eth));
    KEXPECT_EQ(eth->type, ARPHRD_ETHER);
    KEXPECT_TRUE(eth->hw_addr[0] == 0x02);
    KEXPECT_EQ(eth->irq, CARD_IRQ);
    KEXPECT_EQ(eth->io_base, IO_BASE);
    char text[512];
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    char* start = nullptr;
    int len = dev_get_info(page, &start, 0, 4000);
    memcpy(text, start, (size_t)(len < 511 ? len : 511));
    text[len < 511 ? len : 511] = 0;
    free_page((unsigned long)page);
    KEXPECT_TRUE(strstr(text, "    lo:") != nullptr);
    KEXPECT_TRUE(strstr(text, "  eth0:") != nullptr);
}

KTEST(ne2000_transmit_pads_and_counts)
{
    NEED_CARD();
    tap_on();
    if_stats* s = eth->get_stats(eth);
    // Two large frames leave both transmit buffers full of 0xab ...
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = alloc_skb(1100, ALLOC_KERNEL);
        skb_reserve(skb, 16);
        memset(skb_put(skb, 1000), 0xab, 1000);
        skb->network_hdr = skb->data;
        skb->dev = eth;
        skb->protocol = net_htons(0x88b5);
        const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        eth->build_header(skb, eth, 0x88b5, bcast, nullptr, skb->len);
        KEXPECT_EQ(dev_queue_xmit(skb), 0);
    }
    for (int i = 0; i < 20 && (netif_queue_stopped(eth) || (ei_local(eth)->flags & EI_TXING)); i++)
        ktest_next_tick();
    unsigned long tx0 = s->tx_packets, bytes0 = s->tx_bytes;
    // ... and ARP requests are 42 bytes: each goes out as 60, padded with
    // zeros, not with the earlier frames' bytes (the dump's judge checks)
    for (u8 i = 0; i < 3; i++)
        KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
    for (int i = 0; i < 20 && s->tx_packets < tx0 + 3; i++)
        ktest_next_tick();
    KEXPECT_EQ(s->tx_packets, tx0 + 3);
    KEXPECT_EQ(s->tx_bytes, bytes0 + 3 * 60);
    // The transmit path's cost: the driver's part of one 60-byte frame.
    unsigned long best = ~0UL;
    for (int round = 0; round < 6; round++) {
        while (netif_queue_stopped(eth) || (ei_local(eth)->flags & EI_TXING))
            ktest_next_tick();
        sk_buff* skb = arp_request(2);
        unsigned long n = ktest_best_of([&] { (void)ei_start_xmit(skb, eth); }, 1);
        if (n < best)
            best = n;
    }
    printk("ne2000: transmit path %lu instructions a frame (60 bytes, remote DMA)\n", best);
}

KTEST(ne2000_receives_answers_from_the_network)
{
    NEED_CARD();
    tap_on();
    if_stats* s = eth->get_stats(eth);
    unsigned long rx0 = s->rx_packets;
    int replies0 = tap.arp_replies;
    KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
    bool answered = wait_for(&tap.arp_replies, replies0 + 1, 50);
    if (!answered) {
        printk("ktest: no network behind the card: receive not checked\n");
        return;
    }
    KEXPECT_TRUE(s->rx_packets > rx0);
    KEXPECT_EQ(tap.bad, 0);
    printk("ne2000: ARP answered by the network\n");
    // The handler's cost: an answer lands while interrupts are held off,
    // then the handler runs by hand (Count ticks are two instructions).
    unsigned long best = ~0UL, frames = 0;
    for (int round = 0; round < 5; round++) {
        while (netif_queue_stopped(eth) || (ei_local(eth)->flags & EI_TXING))
            ktest_next_tick();
        irq_guard g;
        (void)ei_start_xmit(arp_request(2), eth);
        unsigned long t0 = read_c0_count();
        while (!(ei_inb(IO_BASE + EN0_ISR) & ENISR_RX) && read_c0_count() - t0 < 36864000UL / 10)
            barrier();
        unsigned long before = s->rx_packets;
        unsigned long c0 = read_c0_count();
        net_interrupt((int)eth->irq, eth, nullptr);
        unsigned long c1 = read_c0_count();
        unsigned long got = s->rx_packets - before;
        if (got && (c1 - c0) * 2 / got < best)
            best = (c1 - c0) * 2 / got;
        frames += got;
    }
    for (int i = 0; i < 20; i++) // the answers handed up
        ktest_next_tick();
    if (frames)
        printk("ne2000: interrupt handler %lu instructions a received frame (%lu frames)\n", best, frames);
}

// A frame lands in the ring while the processor holds interrupts off; its
// header is rewritten through remote DMA before the handler sees it.
KTEST(ne2000_bad_ring_headers_are_not_handed_up)
{
    NEED_CARD();
    tap_on();
    struct Case {
        const char* what;
        int next_shift; // added to the next page
        int count;      // 0: keep
        unsigned long if_stats::*counter;
    } cases[] = {
        {"next page off by ten: resynchronise", 10, 0, &if_stats::rx_errors},
        {"count below a minimum frame", 0, 40, &if_stats::rx_length_errors},
        {"count past a maximum frame: the next page no longer follows", 0, 1600, &if_stats::rx_errors},
    };
    ei_state* ei = ei_local(eth);
    if_stats* s = &ei->stats;
    for (const Case& c : cases) {
        unsigned long before = s->*c.counter, errors = s->rx_errors;
        int replies = tap.arp_replies;
        bool landed = false;
        {
            irq_guard g;
            (void)ei_start_xmit(arp_request(2), eth);
            unsigned long t0 = read_c0_count();
            while (!(ei_inb(IO_BASE + EN0_ISR) & ENISR_RX) && read_c0_count() - t0 < 36864000UL / 10)
                barrier();
            landed = ei_inb(IO_BASE + EN0_ISR) & ENISR_RX;
            if (landed) {
                int page = ei->rx_next_page;
                e8390_pkt_hdr hdr;
                ne_get_header(eth, &hdr, page);
                int ring = ei->rx_stop_page - ei->rx_first_page;
                if (c.next_shift)
                    hdr.next = (u8)(ei->rx_first_page + (hdr.next - ei->rx_first_page + c.next_shift) % ring);
                if (c.count)
                    hdr.count = (u16)c.count;
                ne_block_output(eth, 4, (const unsigned char*)&hdr, page);
            }
        }
        if (!landed) {
            printk("ktest: no network behind the card: ring headers not checked\n");
            return;
        }
        for (int i = 0; i < 5; i++)
            ktest_next_tick();
        KEXPECT_EQ(s->*c.counter, before + 1);
        KEXPECT_TRUE(s->rx_errors > errors);
        KEXPECT_EQ(tap.arp_replies, replies); // nothing of it handed up
        // and the ring works on
        KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
        KEXPECT_TRUE(wait_for(&tap.arp_replies, replies + 1, 50));
        KEXPECT_EQ(tap.bad, 0);
    }
}

KTEST(ne2000_multicast_filter_in_the_chip)
{
    NEED_CARD();
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u8 group2[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
    auto mar = [](u8 out[8]) {
        irq_guard g;
        ei_outb(CMD_PAGE1, IO_BASE + E8390_CMD);
        for (unsigned i = 0; i < 8; i++)
            out[i] = ei_inb(IO_BASE + EN1_MULT + i);
        ei_outb(CMD_PAGE0, IO_BASE + E8390_CMD);
    };
    auto rcr = []() {
        irq_guard g;
        ei_outb(0x20 | 0x80, IO_BASE + E8390_CMD); // page 2 reads the configuration back
        u8 v = ei_inb(IO_BASE + EN0_RXCR);
        ei_outb(CMD_PAGE0, IO_BASE + E8390_CMD);
        return v;
    };
    u8 m[8];
    KEXPECT_EQ(dev_mc_add(eth, group, 6, 0), 0);
    KEXPECT_EQ(dev_mc_add(eth, group2, 6, 0), 0);
    mar(m);
    const u8 want[8] = {0, 0, 0, 0x80, 0, 0, 0, 0x02};
    KEXPECT_EQ(memcmp(m, want, 8), 0);
    KEXPECT_EQ(rcr(), 0x0c);
    dev_set_promiscuity(eth, 1);
    mar(m);
    KEXPECT_EQ(m[0] & m[1] & m[2] & m[3] & m[4] & m[5] & m[6] & m[7], 0xff);
    KEXPECT_EQ(rcr(), 0x1c);
    dev_set_promiscuity(eth, -1);
    dev_mc_delete(eth, group, 6, 0);
    dev_mc_delete(eth, group2, 6, 0);
    mar(m);
    const u8 none[8] = {};
    KEXPECT_EQ(memcmp(m, none, 8), 0);
    KEXPECT_EQ(rcr(), 0x04);
}

// Another handler that will not share holds the card's interrupt: open
// fails with its answer instead of running without an interrupt, and a
// close frees only the handler it holds.
int blocker_id;
void blocker(int, void*, trap_frame*) {}

KTEST(ne2000_open_refused_without_its_interrupt)
{
    NEED_CARD();
    rtnl_lock();
    KEXPECT_EQ(dev_close(eth), 0);
    rtnl_unlock();
    KEXPECT_EQ(request_irq(eth->irq, blocker, 0, "blocker", &blocker_id), 0);
    rtnl_lock();
    int err = dev_open(eth);
    rtnl_unlock();
    KEXPECT_EQ(err, -EBUSY);
    KEXPECT_TRUE(!dev_is_up(eth));
    free_irq(eth->irq, &blocker_id);
    rtnl_lock();
    KEXPECT_EQ(dev_open(eth), 0);
    KEXPECT_EQ(request_irq(eth->irq, blocker, 0, "blocker", &blocker_id), -EBUSY); // held by the card now
    KEXPECT_EQ(dev_close(eth), 0);
    rtnl_unlock();
    KEXPECT_EQ(request_irq(eth->irq, blocker, 0, "blocker", &blocker_id), 0); // and freed by its close
    free_irq(eth->irq, &blocker_id);
    rtnl_lock();
    KEXPECT_EQ(dev_open(eth), 0);
    rtnl_unlock();
}

// Interrupts lost (the controller steers them nowhere): the watchdog finds the
// chip's status set and runs the handler, the answer arrives. A card reset
// through Card Services takes the device away and brings it back
// configured and working. The card has no transceiver register to switch.
KTEST(ne2000_lost_interrupts_card_reset_and_port)
{
    NEED_CARD();
    tap_on();
    int replies = tap.arp_replies;
    KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
    if (!wait_for(&tap.arp_replies, replies + 1, 50)) {
        printk("ktest: no network behind the card: lost interrupts not checked\n");
    } else {
        // The controller steers the card's interrupt nowhere (index 0).
        replies = tap.arp_replies;
        u8 steering = pcic_get(0x03);
        pcic_set(0x03, (u8)(steering & ~0x0F));
        KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
        for (int i = 0; i < 400 && tap.arp_replies == replies; i++)
            ktest_next_tick();
        pcic_set(0x03, steering);
        KEXPECT_TRUE(tap.arp_replies > replies);
        for (int i = 0; i < 120; i++) // the watchdog's fast polls end
            ktest_next_tick();
    }

    KEXPECT_EQ(CardServices(ResetCard, ds_sockets[0].handle, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_TRUE(!netif_device_present(eth));
    for (int i = 0; i < 300 && !netif_device_present(eth); i++)
        ktest_next_tick();
    KEXPECT_TRUE(netif_device_present(eth));
    if_stats* st = eth->get_stats(eth);
    unsigned long tx = st->tx_packets;
    KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
    for (int i = 0; i < 20 && st->tx_packets == tx; i++)
        ktest_next_tick();
    KEXPECT_EQ(st->tx_packets, tx + 1);

    if_map map;
    memset(&map, 0, sizeof(map));
    map.port = 0xFF; // no change asked
    KEXPECT_EQ(eth->set_io_map(eth, &map), 0);
    map.port = 2;
    KEXPECT_EQ(eth->set_io_map(eth, &map), -EOPNOTSUPP);
}

// The host side of a network-namespace test floods the card; this case
// only reports what arrived, for the host to judge. It listens until the
// host's last frame (type 0x88b7) has come and its own five requests are
// out, at most N seconds (boot word ne2000_wait=N). The card's wire
// brings frames no faster than 10 Mbit/s, which the driver keeps up with;
// so once the flood begins the handheld turns away for 200 ms (the card's
// interrupt held off), and the ring overruns as it would on a busy machine
// (the host's flood fills the ring in well under that, however fast the
// emulated clock runs against the host's; when the host is late, it stays
// away until the card reports the overrun, 2 s at most).
KTEST(ne2000_host_traffic_report)
{
    NEED_CARD();
    tap_on();
    const char* w = strstr(saved_boot_line, "ne2000_wait=");
    if (!w)
        return;
    int secs = (int)simple_strtoul(w + 12, nullptr, 10);
    printk("ne2000: listening %d s\n", secs);
    unsigned long start = jiffies, until = start + (unsigned long)secs * HZ;
    int sent = 0;
    bool turned_away = false;
    unsigned long heard = 0;
    while ((long)(until - jiffies) > 0 && !(tap.ends && sent == 5)) {
        ktest_next_tick();
        if (tap.flood && !turned_away) {
            // 200 ms, and on until the ring has overrun (2 s at most): on
            // a loaded host the flood's frames may come later in the
            // handheld's time than its 200 ms
            turned_away = true;
            disable_irq(eth->irq);
            for (int ms = 0; ms < 2000 && (ms < 200 || !(ei_inb(IO_BASE + EN0_ISR) & ENISR_OVER)); ms += 10)
                mdelay(10);
            enable_irq(eth->irq);
        }
        // frames for the host to catch: an ARP request every half second
        // once the host's first broadcast says its capture is running
        if (!heard && tap.broadcasts)
            heard = jiffies;
        if (sent < 5 && heard && jiffies - heard >= 50UL * (unsigned long)sent) {
            dev_queue_xmit(arp_request(2));
            sent++;
        }
    }
    if_stats* s = eth->get_stats(eth);
    printk("ne2000: slow frames %d, broadcasts %d\n", tap.slow, tap.broadcasts);
    if (tap.flood > 1 && tap.flood_last != tap.flood_first)
        printk("ne2000: flood %d frames in %lu ticks: %lu frames/s\n", tap.flood, tap.flood_last - tap.flood_first,
               (unsigned long)(tap.flood - 1) * HZ / (tap.flood_last - tap.flood_first));
    printk("ne2000: received %lu frames %lu bytes, tap %d frames, corrupt %d, overruns %lu, errors %lu, "
           "length errors %lu, missed %lu\n",
           s->rx_packets, s->rx_bytes, tap.frames - tap.outgoing, tap.bad, s->rx_over_errors, s->rx_errors,
           s->rx_length_errors, s->rx_missed_errors);
}

KTEST(ne2000_interface_goes_away_with_frames_queued)
{
    NEED_CARD();
    if (tap.pt.func) {
        dev_remove_pack(&tap.pt);
        tap.pt.func = nullptr;
    }
    netif_stop_queue(eth);
    for (int i = 0; i < 3; i++)
        dev_queue_xmit(arp_request(2));
    KEXPECT_EQ(eth->qdisc->q.qlen, 3u);
    // Closed, then unbound from the socket: the card driver's release
    // unregisters the interface and frees its record.
    rtnl_lock();
    KEXPECT_EQ(dev_close(eth), 0);
    rtnl_unlock();
    ds_bind_info b;
    memset(&b, 0, sizeof(b));
    strcpy(b.dev_info, "pcnet_cs");
    KEXPECT_EQ(ds_unbind_request(0, &b), 0);
    KEXPECT_TRUE(__dev_get_by_name("eth0") == nullptr);
    eth = nullptr;
}

// Boot word ne2000_pull: the emulator pulls the card out (--card-eject)
// while a socket is bound to eth0 and frames are queued; sending on goes
// nowhere without hanging, and the interface is then removed.
KTEST(ne2000_card_pulled_out_under_traffic)
{
    if (!strstr(saved_boot_line, "ne2000_pull"))
        return;
    NEED_CARD();
    socket* so = nullptr;
    KEXPECT_EQ(sock_create(AF_UNIX, SOCK_DGRAM, 0, &so), 0);
    {
        kernel_addr_limit_scope k;
        char name[IFNAMSIZ] = "eth0";
        KEXPECT_EQ(sock_setsockopt(so, SOL_SOCKET, SO_BINDTODEVICE, name, IFNAMSIZ), 0);
    }
    KEXPECT_EQ(so->sk->bound_dev_if, eth->ifindex);
    int waited = 0;
    while (card_present() && waited++ < 2000) {
        dev_queue_xmit(arp_request(2));
        ktest_next_tick();
    }
    KEXPECT_TRUE(!card_present());
    printk("ne2000: card pulled out after %d ticks\n", waited);
    // Reads float high now: the transmit path and its time-outs must not hang.
    for (int i = 0; i < 40; i++) {
        dev_queue_xmit(arp_request(2));
        ktest_next_tick();
    }
    if_stats* s = eth->get_stats(eth);
    printk("ne2000: after the pull: %lu transmit errors\n", s->tx_errors);
    // Still open, the interface stays, marked absent; its close lets the
    // driver release the card's resources.
    KEXPECT_TRUE(!netif_device_present(eth));
    KEXPECT_TRUE(__dev_get_by_name("eth0") == eth);
    net_device* old = eth;
    rtnl_lock();
    KEXPECT_EQ(dev_close(old), 0);
    rtnl_unlock();
    sock_release(so);
    // The card put back (--card-insert): the old interface goes at the new
    // binding and the card is eth0 again.
    if (!strstr(saved_boot_line, "ne2000_back"))
        return;
    // Sleeping, for kcardd to run.
    net_device* dev = nullptr;
    for (int i = 0; i < 1500; i++) {
        dev = __dev_get_by_name("eth0");
        if (dev && netif_device_present(dev))
            break;
        dev = nullptr;
        current->state = TASK_INTERRUPTIBLE;
        (void)schedule_timeout(1);
    }
    KEXPECT_TRUE(dev != nullptr);
    if (!dev)
        return;
    printk("ne2000: card back as %s\n", dev->name);
    eth = dev;
    rtnl_lock();
    KEXPECT_EQ(dev_open(eth), 0);
    rtnl_unlock();
    unsigned long tx0 = eth->get_stats(eth)->tx_packets;
    KEXPECT_EQ(dev_queue_xmit(arp_request(2)), 0);
    for (int i = 0; i < 20 && eth->get_stats(eth)->tx_packets == tx0; i++)
        ktest_next_tick();
    KEXPECT_EQ(eth->get_stats(eth)->tx_packets, tx0 + 1);
}
