// The DP8390 core: chip set-up, the two transmit buffers, the receive ring
// read from the interrupt handler, overrun recovery, the counters and the
// multicast hash filter. How card memory is reached is the card driver's
// (its four functions in ei_state).
#include <abi/errno.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <tamro/8390.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

// Drives a DP8390-type chip through its port registers, with frames kept in 256-byte pages of card
// memory. A frame to send is copied into one of two buffers, at tx_first_page or six pages above,
// and started at once if the transmitter is idle; otherwise the transmit-done interrupt starts it.
// Received frames are read from a ring of pages and handed to netif_rx. tx1 and tx2 hold each
// buffer's state: 0 free, a positive length loaded and waiting, -1 being sent. Register page 0 is
// the resting selection, so code that switches to page 1 has to switch back.
unsigned long io(net_device* dev, unsigned reg)
{
    return dev->io_base + reg;
}

void ei_tx_intr(net_device* dev);
void ei_rx_overrun(net_device* dev);

// Takes at most nine frames per call, so a busy wire cannot keep the interrupt handler here. The
// boundary register trails the read position by one page; the ring is empty when the page after it
// is the chip's write page.
void ei_receive(net_device* dev)
{
    ei_state* ei = ei_local(dev);
    const int ring_pages = ei->rx_stop_page - ei->rx_first_page;
    for (int rx_pkt_count = 0; rx_pkt_count < 9; rx_pkt_count++) {
        ei_outb(CMD_PAGE1, io(dev, E8390_CMD));
        u8 curr = ei_inb(io(dev, EN1_CURPAG));
        ei_outb(CMD_PAGE0, io(dev, E8390_CMD));
        // With a ring from 0x4c up to 0x80, a boundary of 0x7f gives 0x80, which wraps to 0x4c.
        int this_frame = ei_inb(io(dev, EN0_BOUNDARY)) + 1;
        if (this_frame >= ei->rx_stop_page)
            this_frame = ei->rx_first_page;
        if (this_frame != ei->rx_next_page && !(this_frame == 0 && curr == 0xff))
            printk("<3>%s: mismatched read page pointers %2x vs %2x.\n", dev->name, this_frame,
                   ei->rx_next_page);
        if (this_frame == curr)
            break;
        e8390_pkt_hdr hdr;
        ei->read_ring_header(dev, &hdr, this_frame);
        int count = hdr.count;
        // A 300-byte frame at page 0x50 should be followed by 0x50 + 1 + 1 = 0x52; one page more
        // is accepted too. Past the end the ring size comes off: in a 0x4c to 0x80 ring, 0x7f
        // gives 0x81 - 0x34 = 0x4d.
        int next_expected = (this_frame + 1 + (count >> 8)) & 0xff;
        if (hdr.next != next_expected && hdr.next != ((next_expected + 1) & 0xff) &&
            hdr.next != ((next_expected - ring_pages) & 0xff) &&
            hdr.next != ((next_expected + 1 - ring_pages) & 0xff)) {
            // A header that does not chain where its length says: the ring
            // cannot be trusted, start again from the chip's own pointer.
            ei->stats.rx_errors++;
            // Skips everything up to the chip's write page. The next round then finds the ring
            // empty, unless a frame has arrived meanwhile.
            ei->rx_next_page = curr;
            ei_outb((u8)(curr == ei->rx_first_page ? ei->rx_stop_page - 1 : curr - 1),
                    io(dev, EN0_BOUNDARY));
            continue;
        }
        if (count < 64 || count > 1522) {
            printk("<7>%s: bogus packet size: %d, status=%#2x nxpg=%#2x.\n", dev->name, count, hdr.status,
                   hdr.next);
            ei->stats.rx_errors++;
            ei->stats.rx_length_errors++;
        } else if ((hdr.status & 0x0f) == ENRSR_RXOK) {
            // The two reserves take 18 bytes and the data count - 4, which is exactly count + 14.
            // After the 14-byte Ethernet header the payload starts at offset 32, a well-aligned
            // place for the IP header.
            sk_buff* skb = alloc_skb((unsigned)count + 14, ALLOC_ATOMIC);
            if (!skb) {
                ei->stats.rx_dropped++;
                break; // the frame stays in the ring for the next interrupt
            }
            skb_reserve(skb, 16);
            skb->dev = dev;
            skb_reserve(skb, 2);
            skb_put(skb, (unsigned)count - 4);
            // The 4 added to the page address steps over the ring header. A frame that wraps at
            // the ring's end is not split here; the card's function gets one start offset for all
            // of it.
            ei->copy_from_card(dev, count - 4, skb, this_frame * 256 + 4);
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            ei->stats.rx_packets++;
            // Taken from count, because the buffer belongs to the stack once netif_rx has it.
            ei->stats.rx_bytes += (unsigned long)count - 4;
            if (hdr.status & ENRSR_PHY)
                ei->stats.multicast++;
        } else {
            printk("<7>%s: bogus packet: status=%#2x nxpg=%#2x size=%d\n", dev->name, hdr.status, hdr.next,
                   count);
            ei->stats.rx_errors++;
            if (hdr.status & ENRSR_FO)
                ei->stats.rx_fifo_errors++;
        }
        int next = hdr.next;
        // The chain check above works modulo 256 and also lets through an unwrapped page such as
        // the stop page itself, so the range needs its own test before next is used.
        if (next >= ei->rx_stop_page || next < ei->rx_first_page) {
            printk("%s: next frame inconsistency, %#2x\n", dev->name, next);
            next = ei->rx_first_page;
        }
        ei->rx_next_page = (u8)next;
        // Moving the boundary is what gives the frame's pages back to the chip, so it comes after
        // the copy.
        ei_outb((u8)(next == ei->rx_first_page ? ei->rx_stop_page - 1 : next - 1), io(dev, EN0_BOUNDARY));
    }
    ei_outb(ENISR_RX | ENISR_RX_ERR, io(dev, EN0_ISR));
}

// Recovers from a full ring: stop the chip, drain the ring, then restore the transmitter and
// repeat a send that the stop cut short. The command register is read first, because the stop
// would lose the sign of a send in progress.
void ei_rx_overrun(net_device* dev)
{
    ei_state* ei = ei_local(dev);
    u8 was_txing = ei_inb(io(dev, E8390_CMD)) & E8390_TRANS;
    ei_outb(CMD_STOP, io(dev, E8390_CMD));
    ei->stats.rx_over_errors++;
    mdelay(10);
    ei_outb(0, io(dev, EN0_RCNTLO));
    ei_outb(0, io(dev, EN0_RCNTHI));
    bool must_resend = false;
    // If neither transmit bit is posted, the frame never finished and no interrupt will report it.
    // Without the resend its buffer would stay marked -1.
    if (was_txing && !(ei_inb(io(dev, EN0_ISR)) & (ENISR_TX | ENISR_TX_ERR)))
        must_resend = true;
    // The transmitter is held in its off setting while the chip runs again to empty the ring; the
    // normal setting comes back before any resend.
    ei_outb(E8390_TXOFF, io(dev, EN0_TXCR));
    ei_outb(CMD_START, io(dev, E8390_CMD));
    ei_receive(dev);
    ei_outb(ENISR_OVER, io(dev, EN0_ISR));
    ei_outb(E8390_TXCONFIG, io(dev, EN0_TXCR));
    if (must_resend)
        ei_outb(CMD_TRANSMIT, io(dev, E8390_CMD));
}

void ei_tx_intr(net_device* dev)
{
    ei_state* ei = ei_local(dev);
    // Status is read and the interrupt acknowledged before the other buffer is started, since a
    // new send replaces the status and posts a done bit of its own.
    u8 status = ei_inb(io(dev, EN0_TSR));
    ei_outb(ENISR_TX, io(dev, EN0_ISR));
    ei->tx_waiting--;
    // The buffer at -1 is the one that finished. With tx1 = -1 and tx2 = 60, tx1 becomes 0, the 60
    // bytes at the second buffer are started, and tx2 becomes -1.
    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            printk("<3>%s: bogus last_tx_buffer %d, tx1=%d.\n", ei->driver_name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            // Six pages are 1536 bytes, enough for a full 1514-byte frame in the first buffer.
            trigger_send(dev, (unsigned)ei->tx2, ei->tx_first_page + 6);
            dev->tx_start_time = jiffies;
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            // With nothing waiting the transmitter goes idle, and clearing this flag tells
            // ei_start_xmit to start the next frame itself.
            ei->flags &= ~EI_TXING;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            printk("%s: bogus last_tx_buffer %d, tx2=%d.\n", ei->driver_name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            trigger_send(dev, (unsigned)ei->tx1, ei->tx_first_page);
            dev->tx_start_time = jiffies;
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->flags &= ~EI_TXING;
        }
    }
    if (status & ENTSR_COL)
        ei->stats.collisions++;
    if (status & ENTSR_PTX) {
        ei->stats.tx_packets++;
    } else {
        ei->stats.tx_errors++;
        if (status & ENTSR_ABT) {
            ei->stats.tx_aborted_errors++;
            // Ethernet gives a frame up after 16 collisions, so an abort stands for that many.
            ei->stats.collisions += 16;
        }
        if (status & ENTSR_CRS)
            ei->stats.tx_carrier_errors++;
        if (status & ENTSR_FU)
            ei->stats.tx_fifo_errors++;
        if (status & ENTSR_CDH)
            ei->stats.tx_heartbeat_errors++;
        if (status & ENTSR_OWC)
            ei->stats.tx_window_errors++;
    }
    netif_wake_queue(dev);
}

void ei_tx_err(net_device* dev)
{
    ei_state* ei = ei_local(dev);
    u8 txsr = ei_inb(io(dev, EN0_TSR));
    ei_outb(ENISR_TX_ERR, io(dev, EN0_ISR));
    // An abort or underrun ends the frame, so it needs the same buffer hand-over as a normal
    // completion. ei_tx_intr also counts the errors, hence the return before the counters below.
    if (txsr & (ENTSR_ABT | ENTSR_FU)) {
        ei_tx_intr(dev);
        return;
    }
    ei->stats.tx_errors++;
    if (txsr & ENTSR_CRS)
        ei->stats.tx_carrier_errors++;
    if (txsr & ENTSR_CDH)
        ei->stats.tx_heartbeat_errors++;
    if (txsr & ENTSR_OWC)
        ei->stats.tx_window_errors++;
}

// Resets and re-initialises a chip whose transmit got stuck. True means both buffers are free
// again and the queue is running; frames already loaded on the card are lost. False means the
// device is not running and was left alone.
bool ei_tx_recover(net_device* dev, long t, u8 txsr)
{
    ei_state* ei = ei_local(dev);
    ei->stats.tx_errors++;
    if (!netif_running(dev)) {
        printk("<4>%s: xmit on stopped card\n", dev->name);
        return false;
    }
    u8 isr = ei_inb(io(dev, EN0_ISR));
    printk("<7>%s: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d.\n", dev->name,
           (txsr & ENTSR_ABT) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?", txsr, isr,
           (int)t);
    // No pending interrupt and not one frame sent so far suggests the wrong transceiver. The
    // choice is flipped before chip_reset, so that the reset can act on it.
    if (!isr && !ei->stats.tx_packets)
        ei->xcvr_select = !ei->xcvr_select;
    disable_irq(dev->irq);
    ei->chip_reset(dev);
    ei_chip_init(dev, 1);
    enable_irq(dev->irq);
    // Restarts the clock that both timeout checks measure from; an old value would make the next
    // check fire at once.
    dev->tx_start_time = jiffies;
    return true;
}

} // namespace

extern "C" {

// Keeps a priv the card driver has already set, otherwise allocates a zeroed one. The ring pages
// and the four card functions must be filled in before the device is opened, since they are used
// without a check.
int ei_device_setup(net_device* dev)
{
    if (!dev->priv) {
        dev->priv = kmalloc(sizeof(ei_state), ALLOC_KERNEL);
        if (!dev->priv)
            return -ENOMEM;
        memset(dev->priv, 0, sizeof(ei_state));
    }
    dev->start_xmit = ei_start_xmit;
    dev->get_stats = ei_get_stats;
    dev->load_mc_filter = ei_set_multicast_list;
    // The stopped-queue check in ei_start_xmit never runs once the queue
    // stays stopped (nothing calls the driver then), so a lost transmit-done
    // interrupt would end sending for good; the watchdog recovers instead,
    // past the longest wait that check allows.
    dev->tx_timeout = ei_tx_timeout;
    dev->watchdog_ticks = 24;
    ether_setup(dev);
    return 0;
}

int ei_open(net_device* dev)
{
    if (!dev->priv) {
        printk("<0>%s: ei_open passed a non-existent device!\n", dev->name);
        return -ENXIO;
    }
    ei_chip_init(dev, 1);
    netif_start_queue(dev);
    // A lock flag left set would make net_interrupt return without serving anything.
    ei_local(dev)->flags &= ~EI_IRQLOCK;
    return 0;
}

int ei_close(net_device* dev)
{
    ei_chip_init(dev, 0);
    // ei_chip_init starts the queue even when it leaves the chip stopped, so the stop has to come
    // after it.
    netif_stop_queue(dev);
    return 0;
}

// Programs the chip from a stopped state and forgets any loaded frames. With start 0 it ends
// there, stopped and with interrupts masked; otherwise it clears old status, unmasks, starts the
// chip and loads the receive filter.
void ei_chip_init(net_device* dev, int start)
{
    ei_state* ei = ei_local(dev);
    ei_outb(CMD_STOP, io(dev, E8390_CMD));
    ei_outb((ei->flags & EI_WORD16) ? ENDCFG_WORD : ENDCFG_BYTE, io(dev, EN0_DCFG));
    ei_outb(0, io(dev, EN0_RCNTLO));
    ei_outb(0, io(dev, EN0_RCNTHI));
    ei_outb(E8390_RXOFF, io(dev, EN0_RXCR));
    ei_outb(E8390_TXOFF, io(dev, EN0_TXCR));
    ei_outb(ei->tx_first_page, io(dev, EN0_TPSR));
    ei->tx1 = ei->tx2 = 0;
    ei_outb(ei->rx_first_page, io(dev, EN0_STARTPG));
    // Boundary on the last page and write page on the first is the empty ring: ei_receive steps
    // past the last page, wraps to the first and finds it equal to the write page.
    ei_outb((u8)(ei->rx_stop_page - 1), io(dev, EN0_BOUNDARY));
    ei->rx_next_page = ei->rx_first_page;
    ei_outb(ei->rx_stop_page, io(dev, EN0_STOPPG));
    ei_outb(0xff, io(dev, EN0_ISR));
    ei_outb(0, io(dev, EN0_IMR));
    {
        // While page 1 is selected the same offsets reach other registers, so an interrupt handler
        // running here would read and write the wrong ones.
        irq_guard g;
        ei_outb(CMD_PAGE1_STOP, io(dev, E8390_CMD));
        for (int i = 0; i < 6; i++) {
            ei_outb(dev->hw_addr[i], io(dev, EN1_PHYS + (unsigned)i));
            if (ei_inb(io(dev, EN1_PHYS + (unsigned)i)) != dev->hw_addr[i])
                printk("<3>Hw. address read/write mismap %d\n", i);
        }
        ei_outb(ei->rx_first_page, io(dev, EN1_CURPAG));
        ei_outb(CMD_STOP, io(dev, E8390_CMD));
    }
    netif_start_queue(dev);
    ei->tx1 = ei->tx2 = 0;
    ei->flags &= ~EI_TXING;
    if (start) {
        ei_outb(0xff, io(dev, EN0_ISR));
        ei_outb(ENISR_ALL, io(dev, EN0_IMR));
        ei_outb(CMD_START, io(dev, E8390_CMD));
        ei_outb(E8390_TXCONFIG, io(dev, EN0_TXCR));
        ei_outb(E8390_RXCONFIG, io(dev, EN0_RXCR));
        ei_load_mc_filter(dev);
    }
}

// The frame must already be in card memory at start_page, and the transmitter must be idle.
void trigger_send(net_device* dev, unsigned length, int start_page)
{
    ei_outb(CMD_PAGE0, io(dev, E8390_CMD));
    if (ei_inb(io(dev, E8390_CMD)) & E8390_TRANS) {
        printk("<4>%s: trigger_send() called with the transmitter busy.\n", dev->name);
        return;
    }
    // The length goes out in two bytes: 1514 is 0x05ea, so 0xea and then 0x05.
    ei_outb((u8)length, io(dev, EN0_TCNTLO));
    ei_outb((u8)(length >> 8), io(dev, EN0_TCNTHI));
    ei_outb((u8)start_page, io(dev, EN0_TPSR));
    ei_outb(CMD_TRANSMIT, io(dev, E8390_CMD));
}

void ei_tx_timeout(net_device* dev)
{
    // Re-init has already restarted the queue; the frames the discipline
    // held back still need the transmit soft interrupt.
    if (ei_tx_recover(dev, (long)(jiffies - dev->tx_start_time), ei_inb(io(dev, EN0_TSR))))
        netif_schedule(dev);
}

// Returns 0 when the frame was taken and skb freed, 1 when the caller still owns skb and has to
// offer it again.
int ei_start_xmit(sk_buff* skb, net_device* dev)
{
    ei_state* ei = ei_local(dev);
    if (netif_queue_stopped(dev)) {
        long t = (long)(jiffies - dev->tx_start_time);
        u8 txsr = ei_inb(io(dev, EN0_TSR));
        // Under 20 ticks it waits. From 20 to 24 it waits unless the status already shows a good
        // send, which means the interrupt was lost. From 25 on it recovers, then goes on to send
        // this frame.
        if (t < 20 || (t < 25 && !(txsr & ENTSR_PTX)))
            return 1;
        if (!ei_tx_recover(dev, t, txsr))
            return 1;
    }
    // The interrupt handler changes tx1, tx2 and the flags too. Only this device is masked during
    // the slow copy, and the lock flag makes the handler back out if it runs anyway.
    ei_outb(0, io(dev, EN0_IMR));
    disable_irq(dev->irq);
    ei->flags |= EI_IRQLOCK;
    unsigned send_length = skb->len < ETH_ZLEN ? ETH_ZLEN : skb->len;
    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_first_page;
        ei->tx1 = (s16)send_length;
        if (ei->tx2 > 0)
            printk("<7>%s: idle transmitter tx2=%d, lasttx=%d, txing=%d.\n", dev->name, ei->tx2, ei->lasttx,
                   (ei->flags & EI_TXING) ? 1 : 0);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_first_page + 6;
        ei->tx2 = (s16)send_length;
        if (ei->tx1 > 0)
            printk("<7>%s: idle transmitter, tx1=%d, lasttx=%d, txing=%d.\n", dev->name, ei->tx1, ei->lasttx,
                   (ei->flags & EI_TXING) ? 1 : 0);
    } else {
        printk("<7>%s: No Tx buffers free! tx1=%d tx2=%d last=%d\n", dev->name, ei->tx1, ei->tx2, ei->lasttx);
        ei->flags &= ~EI_IRQLOCK;
        netif_stop_queue(dev);
        ei_outb(ENISR_ALL, io(dev, EN0_IMR));
        enable_irq(dev->irq);
        ei->stats.tx_errors++;
        return 1;
    }
    if (skb->len < ETH_ZLEN) {
        // The pad goes out as zeros: card memory past a short frame still
        // holds an earlier frame's bytes.
        unsigned char padded[ETH_ZLEN];
        memset(padded, 0, sizeof(padded));
        memcpy(padded, skb->data, skb->len);
        ei->copy_to_card(dev, ETH_ZLEN, padded, output_page);
    } else {
        ei->copy_to_card(dev, (int)skb->len, skb->data, output_page);
    }
    // If a send is under way the buffer just keeps its positive length, and ei_tx_intr starts it
    // when the other one is done.
    if (!(ei->flags & EI_TXING)) {
        ei->flags |= EI_TXING;
        trigger_send(dev, send_length, output_page);
        dev->tx_start_time = jiffies;
        if (output_page == ei->tx_first_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->tx_waiting++;
    }
    // Two non-zero values mean no room for a third frame. ei_tx_intr wakes the queue when a buffer
    // comes free.
    if (ei->tx1 && ei->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);
    ei->flags &= ~EI_IRQLOCK;
    ei_outb(ENISR_ALL, io(dev, EN0_IMR));
    enable_irq(dev->irq);
    // The card holds its own copy by now. The byte count includes padding: a 42-byte frame adds
    // 60.
    kfree_skb(skb);
    ei->stats.tx_bytes += send_length;
    return 0;
}

void net_interrupt(int irq, void* dev_id, trap_frame*)
{
    auto* dev = (net_device*)dev_id;
    if (!dev) {
        printk("net_interrupt(): irq %d for unknown device.\n", irq);
        return;
    }
    ei_state* ei = ei_local(dev);
    if (ei->flags & EI_IRQLOCK) {
        printk("%s: Interrupted while interrupts are masked! isr=%#2x imr=%#2x.\n", dev->name,
               ei_inb(io(dev, EN0_ISR)), ei_inb(io(dev, EN0_IMR)));
        return;
    }
    ei_outb(CMD_PAGE0, io(dev, E8390_CMD));
    int interrupts;
    int nr_serviced = 0;
    // Runs at most eleven rounds. Stopping at that limit leaves the last status in interrupts,
    // which the check after the loop relies on; a quiet chip or a stopped card leaves 0.
    while ((interrupts = ei_inb(io(dev, EN0_ISR))) != 0 && ++nr_serviced < 12) {
        if (!netif_running(dev)) {
            printk("<4>%s: interrupt from stopped card\n", dev->name);
            interrupts = 0;
            break;
        }
        // Overrun recovery drains the ring itself, so a receive bit in the same status needs no
        // second pass.
        if (interrupts & ENISR_OVER)
            ei_rx_overrun(dev);
        else if (interrupts & (ENISR_RX | ENISR_RX_ERR))
            ei_receive(dev);
        if (interrupts & ENISR_TX)
            ei_tx_intr(dev);
        else if (interrupts & ENISR_TX_ERR)
            ei_tx_err(dev);
        if (interrupts & ENISR_COUNTERS) {
            // The chip clears these counters as they are read, so each value is an amount to add,
            // here and in ei_get_stats.
            ei->stats.rx_frame_errors += ei_inb(io(dev, EN0_COUNTER0));
            ei->stats.rx_crc_errors += ei_inb(io(dev, EN0_COUNTER1));
            ei->stats.rx_missed_errors += ei_inb(io(dev, EN0_COUNTER2));
            ei_outb(ENISR_COUNTERS, io(dev, EN0_ISR));
        }
        if (interrupts & ENISR_RDC)
            ei_outb(ENISR_RDC, io(dev, EN0_ISR));
        ei_outb(CMD_START, io(dev, E8390_CMD));
    }
    if (interrupts) {
        ei_outb(CMD_START, io(dev, E8390_CMD));
        if (interrupts != 0xff)
            printk("<4>%s: Too much work at interrupt, status %#2.2x\n", dev->name, interrupts);
        // Acknowledges whatever is still pending, so the handler is not entered again at once for
        // the same status.
        ei_outb(ENISR_ALL, io(dev, EN0_ISR));
    }
}

if_stats* ei_get_stats(net_device* dev)
{
    ei_state* ei = ei_local(dev);
    if (netif_running(dev)) {
        // Keeps the handler from changing the same totals between the read and the add. The caller
        // gets a pointer to the live structure, not a snapshot.
        irq_guard g;
        ei->stats.rx_frame_errors += ei_inb(io(dev, EN0_COUNTER0));
        ei->stats.rx_crc_errors += ei_inb(io(dev, EN0_COUNTER1));
        ei->stats.rx_missed_errors += ei_inb(io(dev, EN0_COUNTER2));
    }
    return &ei->stats;
}

void ei_load_mc_filter(net_device* dev)
{
    ei_state* ei = ei_local(dev);
    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        memset(ei->mc_filter, 0xff, 8);
    } else {
        // Rebuilt from zero on every call, because several addresses can share a hash bit and a
        // single one cannot be taken out.
        memset(ei->mc_filter, 0, 8);
        for (dev_mc_entry* e = dev->mc_list; e; e = e->next) {
            if (e->dmi_addrlen != ETH_ALEN) {
                printk("<6>%s: invalid multicast address length given.\n", dev->name);
                continue;
            }
            int byte, bit;
            ei_hash_position(e->dmi_addr, &byte, &bit);
            ei->mc_filter[byte] |= (u8)(1 << bit);
        }
    }
    // Goes back to the basic receive setting while the filter bytes change; the final mode is
    // written after the last of them.
    if (netif_running(dev))
        ei_outb(E8390_RXCONFIG, io(dev, EN0_RXCR));
    {
        // The interrupt handler (and any timer on the way out of it) leaves
        // page 0 selected: the rest of the filter would land in page-0
        // registers, IMR among them.
        irq_guard g;
        ei_outb(CMD_PAGE1, io(dev, E8390_CMD));
        for (int i = 0; i < 8; i++)
            ei_outb(ei->mc_filter[i], io(dev, EN1_MULT + (unsigned)i));
        ei_outb(CMD_PAGE0, io(dev, E8390_CMD));
    }
    if (dev->flags & IFF_PROMISC)
        ei_outb(0x1c, io(dev, EN0_RXCR));
    else if ((dev->flags & IFF_ALLMULTI) || dev->mc_list)
        ei_outb(0x0c, io(dev, EN0_RXCR));
    else
        ei_outb(E8390_RXCONFIG, io(dev, EN0_RXCR));
}

void ei_set_multicast_list(net_device* dev)
{
    ei_load_mc_filter(dev);
}

} // extern "C"
