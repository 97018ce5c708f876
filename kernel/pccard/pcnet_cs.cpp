// "pcnet_cs": the card driver for NE2000-compatible Ethernet cards. On
// insertion it configures the card, registers the network device, finds
// the station address and hands the chip to the 8390 core with the four
// card access functions (by remote DMA through the data port, or through
// a shared-memory window when the card offers one). An interrupt wrapper
// and a watchdog keep the device going when interrupts are lost.
#include <abi/errno.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/8390.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/netdevice.h>
#include <tamro/skbuff.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/ds.h>

#include "pcnet_cs.h"

namespace {

// Drives an 8390-type Ethernet chip behind a card socket. pcnet_attach makes a pcnet_dev and links
// it into dev_list; an insertion event then runs pcnet_config, which claims ports and interrupt,
// registers the interface, finds the address and gives the 8390 core either the dma_ or the shmem_
// access functions. The dma_ functions share one channel, guarded by EI_DMAING. Giving up the card
// is put off while the interface is open: link->open and the stale bits in link->state carry that
// over to pcnet_close and the next attach.
#define DEV_STALE_CONFIG 0x04 // released later: the device is open
#define DEV_STALE_LINK 0x08   // to be freed by the next attach

#define PCNET_MISC 0x18
#define PCNET_LINK_STATUS 0x1C
#define PCNET_DATAPORT 0x10
#define PCNET_RESET 0x1F
#define PCNET_RDC_TIMEOUT 2 // ticks

constexpr int if_port_param = 1; // 10baseT
constexpr bool use_big_buf = true;
constexpr u32 mem_speed = 0;
constexpr bool delay_output = false;
constexpr int delay_time = 4; // us
const u8 hw_addr_param[6] = {0, 0, 0, 0, 0, 0};

const char* const if_names[] = {"auto", "10baseT", "10base2"};

// All records of one card in a single allocation: link->priv points back to it, dev->priv points
// to its ei, and pcnet_detach frees it as a whole.
struct pcnet_dev {
    // Has to stay the first member, since pcnet_of casts the net_device pointer straight to
    // pcnet_dev.
    net_device dev;
    card_dev_link link;
    dev_node node;
    u32 flags;
    unsigned long base; // the shared-memory window, or 0
    kernel_timer watchdog;
    // Watchdog runs since the last interrupt: ei_watchdog counts it up, ei_irq_wrapper sets it to
    // 0.
    u32 stale;
    // The link state last seen by the watchdog: 1 is lost, 0 is found.
    u32 link_status;
    // Runs left at one per tick before the watchdog goes back to once a second.
    u16 fast_poll;
    // What this system adds: the chip record, the window handles and the
    // receive area of shared memory, and whether open holds the interrupt.
    bool irq_held;
    ei_state ei;
    card_window* shmem_win;
    // Virtual addresses of the receive ring; rmem_end is the first address past it.
    unsigned long rmem_start, rmem_end;
};

pcnet_dev* pcnet_of(net_device* dev)
{
    return (pcnet_dev*)dev;
}

card_dev_link* dev_list;

// Scratch for pcnet_config, shared by all cards, so nothing in it may be relied on after a
// configuration.
u8 tuple_buf[128];
cs_cis_parse parse;

// Both bits are needed: a removal clears DEV_PRESENT at once, while DEV_CONFIG stays until the
// release.
bool link_usable(const card_dev_link* link)
{
    return (link->state & (DEV_PRESENT | DEV_CONFIG)) == (DEV_PRESENT | DEV_CONFIG);
}

void device_absent(net_device* dev)
{
    // Testing and clearing in one step means that a second call, such as a reset after a suspend,
    // does not stop the queue again.
    if (netdev_test_and_clear(dev, LINK_STATE_PRESENT) && netif_running(dev))
        netif_stop_queue(dev);
}

void device_present(net_device* dev)
{
    if (!netdev_test_and_set(dev, LINK_STATE_PRESENT) && netif_running(dev)) {
        netif_wake_queue(dev);
        __netdev_watchdog_up(dev);
    }
}

u16 data_in16(net_device* dev)
{
    // A single 16-bit access; remote_read takes the low byte as the first one in card memory.
    return *(volatile u16*)(mips_io_port_base + dev->io_base + PCNET_DATAPORT);
}

void data_out16(net_device* dev, u16 v)
{
    *(volatile u16*)(mips_io_port_base + dev->io_base + PCNET_DATAPORT) = v;
}

// ---- the chip ----

void set_misc_reg(net_device* dev)
{
    pcnet_dev* info = pcnet_of(dev);
    if (!(info->flags & PCNET_HAS_MISC_REG))
        return;
    // Bits 0 and 1 are built anew and the others kept. A read of 0x42 with if_port 2 and neither
    // the big buffer nor the IBM flag gives 0x40, then 0x41.
    u8 tmp = ei_inb(dev->io_base + PCNET_MISC) & ~3;
    if (dev->if_port == 2)
        tmp |= 1;
    if (info->flags & PCNET_USE_BIG_BUF)
        tmp |= 2;
    if (info->flags & PCNET_HAS_IBM_MISC)
        tmp |= 8;
    ei_outb(tmp, dev->io_base + PCNET_MISC);
}

// Writing back the value read from the reset port starts the reset, and bit 0x80 of EN0_ISR shows
// that it is done. The wait ends after 100 turns of 100 us, about 10 ms. Running out of time is
// logged but not returned, so callers go on either way.
void pcnet_reset_8390(net_device* dev)
{
    unsigned long base = dev->io_base;
    // A reset ends any transfer in progress, so the flags go too. Left set, EI_DMAING would make
    // dma_busy turn away the transfers that follow.
    ei_local(dev)->flags &= ~(EI_TXING | EI_DMAING);
    u8 v = ei_inb(base + PCNET_RESET);
    ei_outb(v, base + PCNET_RESET);
    int i;
    for (i = 0; i < 100; i++) {
        if (ei_inb(base + EN0_ISR) & 0x80)
            break;
        udelay(100);
    }
    ei_outb(0x80, base + EN0_ISR);
    if (i == 100)
        printk("<3>%s: pcnet_reset_8390() did not complete.\n", dev->name);
    set_misc_reg(dev);
}

// ---- remote DMA ----

bool dma_busy(net_device* dev, const char* what)
{
    ei_state* ei = ei_local(dev);
    // This only tests the flag; the caller sets it afterwards. On a conflict the caller returns
    // without moving any data.
    if (!(ei->flags & EI_DMAING))
        return false;
    printk("<5>%s: DMAing conflict in %s.[DMAstat:%1x][irqlock:%1x]\n", dev->name, what,
           (ei->flags & EI_DMAING) ? 1 : 0, (ei->flags & EI_IRQLOCK) ? 1 : 0);
    return true;
}

// The caller must hold EI_DMAING. Count and address go in before the command that starts the DMA.
// An odd count ends with a byte access: for 5, two words fill buf[0] to buf[3] and ei_inb fetches
// buf[4].
void remote_read(net_device* dev, unsigned addr, unsigned count, u8* buf)
{
    unsigned long base = dev->io_base;
    ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START, base + E8390_CMD);
    ei_outb((u8)count, base + EN0_RCNTLO);
    ei_outb((u8)(count >> 8), base + EN0_RCNTHI);
    ei_outb((u8)addr, base + 0x08);
    ei_outb((u8)(addr >> 8), base + 0x09);
    ei_outb(0x0A, base + E8390_CMD); // remote read, start
    for (unsigned i = 0; i + 1 < count; i += 2) {
        u16 w = data_in16(dev);
        buf[i] = (u8)w;
        buf[i + 1] = (u8)(w >> 8);
    }
    if (count & 1)
        buf[count - 1] = ei_inb(base + PCNET_DATAPORT);
    // Writing the bit back acknowledges the end of the DMA.
    ei_outb(ENISR_RDC, base + EN0_ISR);
}

void dma_get_8390_hdr(net_device* dev, e8390_pkt_hdr* hdr, int ring_page)
{
    if (dma_busy(dev, "dma_block_input"))
        return;
    ei_local(dev)->flags |= EI_DMAING;
    // A page is 256 bytes, so page 0x4C starts at card address 0x4C00; the header is its first
    // four bytes.
    remote_read(dev, (unsigned)ring_page << 8, 4, (u8*)hdr);
    ei_local(dev)->flags &= ~EI_DMAING;
}

// A block that runs past the ring's end is read in two parts, the second
// from the ring's start.
void dma_block_input(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    if (dma_busy(dev, "dma_block_input"))
        return;
    ei_state* ei = ei_local(dev);
    ei->flags |= EI_DMAING;
    unsigned end = (unsigned)ei->rx_stop_page << 8;
    unsigned first = (unsigned)count;
    // With rx_stop_page 0x80, end is 0x8000, so 0x100 bytes from 0x7F80 become 0x80 up to the end
    // and 0x80 from rx_first_page. EI_DMAING is held over both reads.
    if ((unsigned)ring_offset + first > end)
        first = end - (unsigned)ring_offset;
    remote_read(dev, (unsigned)ring_offset, first, skb->data);
    if (first < (unsigned)count)
        remote_read(dev, (unsigned)ei->rx_first_page << 8, (unsigned)count - first, skb->data + first);
    ei->flags &= ~EI_DMAING;
}

void dma_block_output(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    if (dma_busy(dev, "dma_block_output"))
        return;
    ei_state* ei = ei_local(dev);
    unsigned long base = dev->io_base;
    // Data goes out in whole words. A count of 61 becomes 62, and the last word gets 0 as its high
    // byte, so buf is not read past its end.
    unsigned n = ((unsigned)count + 1) & ~1u;
    ei->flags |= EI_DMAING;
    ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START, base + E8390_CMD);
    // Clears an old completion bit, or the wait below could end on an earlier transfer.
    ei_outb(ENISR_RDC, base + EN0_ISR);
    ei_outb((u8)n, base + EN0_RCNTLO);
    ei_outb((u8)(n >> 8), base + EN0_RCNTHI);
    ei_outb(0x00, base + 0x08);
    ei_outb((u8)start_page, base + 0x09);
    ei_outb(0x12, base + E8390_CMD); // remote write, start
    for (unsigned i = 0; i < n; i += 2)
        data_out16(dev, (u16)(buf[i] | (i + 1 < (unsigned)count ? buf[i + 1] << 8 : 0)));
    unsigned long dma_start = jiffies;
    // The signed difference stays right when jiffies wraps. After more than two ticks the chip is
    // reset and set up again, so that a stuck DMA can't hold the loop.
    while (!(ei_inb(base + EN0_ISR) & ENISR_RDC)) {
        if ((long)(jiffies - dma_start) > PCNET_RDC_TIMEOUT) {
            printk("<5>%s: timeout waiting for Tx RDC.\n", dev->name);
            pcnet_reset_8390(dev);
            ei_chip_init(dev, 1);
            break;
        }
    }
    ei_outb(ENISR_RDC, base + EN0_ISR);
    if (pcnet_of(dev)->flags & PCNET_DELAY_OUTPUT)
        udelay(delay_time);
    ei->flags &= ~EI_DMAING;
}

// ---- shared memory: 16-bit accesses ----

void copyin(u8* dest, unsigned long src, unsigned c)
{
    volatile u16* s = (volatile u16*)src;
    unsigned i = 0;
    for (; i + 1 < c; i += 2) {
        u16 w = *s++;
        dest[i] = (u8)w;
        dest[i + 1] = (u8)(w >> 8);
    }
    // An odd last byte is fetched by a byte access, so nothing past src + c is read.
    if (c & 1)
        dest[c - 1] = *(volatile u8*)s;
}

void copyout(unsigned long dest, const u8* src, unsigned c)
{
    volatile u16* d = (volatile u16*)dest;
    unsigned i = 0;
    for (; i + 1 < c; i += 2)
        *d++ = (u16)(src[i] | src[i + 1] << 8);
    // The last write is a full word too, so an odd byte is merged into what is there: 0xAB12 with
    // the byte 0x34 becomes 0xAB34.
    if (c & 1)
        *d = (u16)((*d & 0xFF00) | src[c - 1]);
}

void shmem_get_8390_hdr(net_device* dev, e8390_pkt_hdr* hdr, int ring_page)
{
    pcnet_dev* info = pcnet_of(dev);
    // rmem_start corresponds to rx_first_page: with a first page of 0x4C, page 0x4E lies 0x200
    // bytes in.
    unsigned long from = info->rmem_start + ((unsigned long)(ring_page - ei_local(dev)->rx_first_page) << 8);
    copyin((u8*)hdr, from, 4);
}

void shmem_block_input(net_device* dev, int count, sk_buff* skb, int ring_offset)
{
    pcnet_dev* info = pcnet_of(dev);
    unsigned long xfer = info->rmem_start + (unsigned long)ring_offset - ((unsigned long)ei_local(dev)->rx_first_page << 8);
    u8* buf = skb->data;
    unsigned c = (unsigned)count;
    // A packet that reaches past rmem_end goes on at rmem_start. With 0x40 bytes left before the
    // end, 0x100 bytes are copied as 0x40 and then 0xC0.
    if (xfer + c > info->rmem_end) {
        unsigned semi = (unsigned)(info->rmem_end - xfer);
        copyin(buf, xfer, semi);
        buf += semi;
        c -= semi;
        xfer = info->rmem_start;
    }
    copyin(buf, xfer, c);
}

void shmem_block_output(net_device* dev, int count, const unsigned char* buf, int start_page)
{
    // mem_start corresponds to tx_first_page. EI_DMAING is not involved, since the copy does not
    // use the chip's remote DMA.
    unsigned long to = dev->mem_start + ((unsigned long)(start_page - ei_local(dev)->tx_first_page) << 8);
    copyout(to, buf, (unsigned)count);
}

// Returns 0 once the shmem_ functions are in place. On -1 no window is held, and the page limits
// and access functions are still unset, so pcnet_config can fall back to DMA.
int setup_shmem_window(card_dev_link* link, int start_pg, int stop_pg, u32 cm_offset)
{
    pcnet_dev* info = (pcnet_dev*)link->priv;
    net_device* dev = &info->dev;
    u32 window_size = (u32)(stop_pg - start_pg) << 8;
    if (window_size > 32 * 1024)
        window_size = 32 * 1024;
    // The size has to be a power of two, since it serves as a mask below. Pages 0x01 to 0xFF would
    // take 0xFE00 bytes and are cut to 0x8000; pages 0x40 to 0x80 take 0x4000, which stays.
    u32 size = 1;
    while (size < window_size)
        size <<= 1;
    window_size = size;

    cs_win_req req;
    req.Attributes = WIN_DATA_WIDTH_16 | WIN_ENABLE | WIN_USE_WAIT;
    req.Base = 0;
    req.Size = window_size;
    req.AccessSpeed = mem_speed;
    // The entry hands the window back in place of the client handle.
    void* h = link->handle;
    int ret = CardServices(RequestWindow, &h, &req, nullptr);
    info->shmem_win = (card_window*)h;
    if (ret != CS_SUCCESS) {
        ds_report_error(link->handle, RequestWindow, ret);
        return -1;
    }
    unsigned long virt = mips_iomem_base + (req.Base & 0x3FFFFFF);
    // The mapped card offset is a multiple of the window size, and offset keeps the rest. Start
    // page 0x01 with cm_offset 0x10000 gives 0x10100: with a 0x8000 window that is mapped at
    // 0x10000, with 0x100 left over.
    u32 offset = ((u32)start_pg << 8) + cm_offset;
    cs_memreq mem;
    mem.CardOffset = offset & ~(window_size - 1);
    mem.Page = 0;
    offset -= mem.CardOffset;
    ret = CardServices(MapMemPage, info->shmem_win, &mem, nullptr);
    if (ret != CS_SUCCESS) {
        ds_report_error(link->handle, MapMemPage, ret);
        (void)CardServices(ReleaseWindow, info->shmem_win, nullptr, nullptr);
        return -1;
    }
    // Does the window reach the card's buffer? A pattern over the transmit area.
    volatile u16* p = (volatile u16*)(virt + offset);
    for (unsigned i = 0; i < (TX_PAGES << 8) / 2; i++)
        p[i] = (u16)i;
    udelay(100);
    bool ok = true;
    for (unsigned i = 0; i < (TX_PAGES << 8) / 2 && ok; i++)
        ok = p[i] == (u16)i;
    // Done whether or not the pattern came back, so that shared memory and DMA both start from a
    // reset chip.
    pcnet_reset_8390(dev);
    if (!ok) {
        (void)CardServices(ReleaseWindow, info->shmem_win, nullptr, nullptr);
        return -1;
    }
    ei_state* ei = ei_local(dev);
    dev->mem_start = virt + offset;
    info->rmem_start = dev->mem_start + (TX_PAGES << 8);
    dev->mem_end = info->rmem_end = virt + req.Size;
    ei->tx_first_page = (u8)start_pg;
    ei->rx_first_page = (u8)(start_pg + TX_PAGES);
    // The ring ends with the window, not at stop_pg. A 0x8000 window less a rest of 0x100 holds
    // 0x7F pages, so from page 0x01 the ring stops at 0x80.
    ei->rx_stop_page = (u8)(start_pg + (req.Size - offset) / 256);
    ei->read_ring_header = shmem_get_8390_hdr;
    ei->copy_from_card = shmem_block_input;
    ei->copy_to_card = shmem_block_output;
    info->base = virt;
    // Tells pcnet_release that there is a window to give back, so it is set only on success.
    info->flags |= PCNET_USE_SHMEM;
    return 0;
}

// ---- the station address ----

struct attr_window {
    // pcnet_config fills in just this field; attr_open sets the others.
    card_dev_link* link;
    card_window* win;
    unsigned long virt;
    u32 size;
    // The card offset now mapped, which saves attr_byte a MapMemPage call for bytes in the same
    // window.
    u32 page;
};

bool attr_open(void* ctx)
{
    attr_window* a = (attr_window*)ctx;
    cs_win_req req;
    req.Attributes = WIN_MEMORY_TYPE_AM | WIN_ENABLE; // 8-bit
    req.Base = 0;
    // No size is asked for; the one granted is read back from the request below.
    req.Size = 0;
    req.AccessSpeed = 0;
    void* h = a->link->handle;
    int ret = CardServices(RequestWindow, &h, &req, nullptr);
    a->win = (card_window*)h;
    if (ret != CS_SUCCESS) {
        ds_report_error(a->link->handle, RequestWindow, ret);
        return false;
    }
    a->virt = mips_iomem_base + (req.Base & 0x3FFFFFF);
    a->size = req.Size;
    // Matches no window-aligned offset, so the first attr_byte maps its page.
    a->page = ~0u;
    return true;
}

// With a 0x1000-byte window, offset 0x1FF0 maps 0x1000 and reads at 0xFF0. If the mapping fails
// the result is 0xFF and a->page stays as it was, so a later call for that page tries again.
u8 attr_byte(void* ctx, u32 offset)
{
    attr_window* a = (attr_window*)ctx;
    u32 page = offset & ~(a->size - 1);
    if (page != a->page) {
        cs_memreq mem = {page, 0};
        if (CardServices(MapMemPage, a->win, &mem, nullptr) != CS_SUCCESS)
            return 0xFF;
        a->page = page;
    }
    return *(volatile u8*)(a->virt + (offset & (a->size - 1)));
}

void attr_close(void* ctx)
{
    attr_window* a = (attr_window*)ctx;
    int ret = CardServices(ReleaseWindow, a->win, nullptr, nullptr);
    if (ret != CS_SUCCESS)
        ds_report_error(a->link->handle, ReleaseWindow, ret);
}

// Reads 32 bytes from card address 0 by remote DMA, a byte at a time. It relies on dev->io_base,
// which pcnet_config sets before the address search.
void read_prom(void* ctx, u8 out[32])
{
    net_device* dev = &((pcnet_dev*)((attr_window*)ctx)->link->priv)->dev;
    unsigned long base = dev->io_base;
    pcnet_reset_8390(dev);
    mdelay(10);
    // The order matters: the chip is stopped and its interrupts are masked before the count of 32
    // and address 0 go in, and the command that starts the read comes last.
    const u8 setup[][2] = {{E8390_CMD, 0x21}, {EN0_DCFG, 0x48}, {EN0_RCNTLO, 0}, {EN0_RCNTHI, 0},
                           {EN0_IMR, 0},      {EN0_ISR, 0xFF},  {EN0_RXCR, 0x20}, {EN0_TXCR, 0x02},
                           {EN0_RCNTLO, 32},  {EN0_RCNTHI, 0},  {0x08, 0},        {0x09, 0},
                           {E8390_CMD, 0x0A}};
    for (const auto& s : setup)
        ei_outb(s[1], base + s[0]);
    for (int i = 0; i < 32; i++)
        out[i] = ei_inb(base + PCNET_DATAPORT);
}

u8 io_byte(void* ctx, u32 reg)
{
    net_device* dev = &((pcnet_dev*)((attr_window*)ctx)->link->priv)->dev;
    // This reads an I/O port directly, not through the attribute window; ctx just leads to the
    // device.
    return ei_inb(dev->io_base + reg);
}

// ---- open, stop, the watchdog ----

void ei_irq_wrapper(int irq, void* dev_id, trap_frame* frame)
{
    // An interrupt that gets through shows that the line works, so the watchdog's count starts
    // again.
    pcnet_of((net_device*)dev_id)->stale = 0;
    net_interrupt(irq, dev_id, frame);
}

// Every path sets the timer again, so it runs until del_timer. While the device is marked absent,
// no chip register is touched.
void ei_watchdog(unsigned long arg)
{
    net_device* dev = (net_device*)arg;
    pcnet_dev* info = pcnet_of(dev);
    unsigned long base = dev->io_base;
    if (!netif_device_present(dev))
        goto reschedule;
    // Selects register page 0, where EN0_ISR is read below.
    ei_outb(E8390_NODMA + E8390_PAGE0, base + E8390_CMD);
    // The old value of stale is tested, so the first run after an interrupt just moves it from 0
    // to 1. On the next, with no interrupt in between, a set bit in EN0_ISR means that one was
    // lost.
    if (info->stale++ && ei_inb(base + EN0_ISR)) {
        if (!info->fast_poll)
            printk("<6>%s: interrupt(s) dropped!\n", dev->name);
        irq_guard off;
        // The handler is run by hand with interrupts off and without a trap frame. HZ runs at one
        // per tick follow, during which the message is not repeated and the link check is left
        // out.
        ei_irq_wrapper((int)dev->irq, dev, nullptr);
        info->fast_poll = HZ;
    }
    if (info->fast_poll) {
        info->fast_poll--;
        mod_timer(&info->watchdog, jiffies + 1);
        return;
    }
    if (info->flags & PCNET_IS_DL10019) {
        u32 link = ei_inb(base + PCNET_LINK_STATUS) & 1;
        if (link != info->link_status) {
            printk("<6>%s: %s link beat\n", dev->name, link ? "lost" : "found");
            // The chip is set up again when the link comes back, not when it goes.
            if (!link) {
                ei_chip_init(dev, 1);
                info->link_status = 0;
            } else {
                info->link_status = link;
            }
        }
    }
reschedule:
    mod_timer(&info->watchdog, jiffies + HZ);
}

// Counting in link->open comes first, as it keeps pcnet_release from giving up the card. Each
// failure undoes the steps before it, so a failed open leaves no count, timer or interrupt behind.
int pcnet_open(net_device* dev)
{
    pcnet_dev* info = pcnet_of(dev);
    card_dev_link* link = &info->link;
    if (!link_usable(link))
        return -ENODEV;
    link->open++;
    set_misc_reg(dev);
    // Without its interrupt the device would only run on the watchdog's
    // polls: the failure goes to the caller.
    int ret = request_irq(dev->irq, ei_irq_wrapper, IRQ_ACTION_SHARED, "pcnet_cs", dev);
    if (ret) {
        link->open--;
        return ret;
    }
    info->irq_held = true;
    // Starts as lost, so that the first check reports a link that is already there.
    info->link_status = 1;
    mod_timer(&info->watchdog, jiffies + HZ);
    ret = ei_open(dev);
    if (ret) {
        del_timer(&info->watchdog);
        free_irq(dev->irq, dev);
        info->irq_held = false;
        link->open--;
    }
    return ret;
}

void pcnet_release(unsigned long arg);

int pcnet_close(net_device* dev)
{
    pcnet_dev* info = pcnet_of(dev);
    card_dev_link* link = &info->link;
    // irq_held makes sure that an interrupt is freed just once for each successful request.
    if (info->irq_held) {
        free_irq(dev->irq, dev);
        info->irq_held = false;
    }
    link->open--;
    del_timer(&info->watchdog);
    // pcnet_release was called while the device was open and put itself off. It is run again
    // through the link's timer, now that the count has dropped.
    if (link->state & DEV_STALE_CONFIG) {
        link->state |= DEV_RELEASE_PENDING;
        mod_timer(&link->release, jiffies + 5);
    }
    return 0;
}

int pcnet_init(net_device*)
{
    // Nothing is left to probe, since pcnet_config claims ports and interrupt before it registers
    // the device.
    return 0;
}

int set_config(net_device* dev, if_map* map)
{
    pcnet_dev* info = pcnet_of(dev);
    // Port 0xFF and the port already in use count as success, even on cards without the misc
    // register.
    if (map->port == 0xFF || map->port == dev->if_port)
        return 0;
    if (!(info->flags & PCNET_HAS_MISC_REG))
        return -EOPNOTSUPP;
    // This check also keeps the index into if_names within the table.
    if (map->port != 1 && map->port != 2)
        return -EINVAL;
    dev->if_port = map->port;
    printk("<6>%s: switched to %s port\n", dev->name, if_names[dev->if_port]);
    ei_chip_init(dev, 1);
    return 0;
}

// ---- configuration ----

int try_io_port(card_dev_link* link)
{
    if (link->io.NumPorts1 == 32) {
        link->io.Attributes1 = IO_DATA_PATH_WIDTH_AUTO;
        if (link->io.NumPorts2 > 0) {
            link->io.Attributes2 = 0; // 8-bit
            link->irq.Attributes = IRQ_TYPE_DYNAMIC_SHARING | IRQ_FIRST_SHARED;
        }
    } else {
        link->io.Attributes1 = 0;
        link->io.Attributes2 = IO_DATA_PATH_WIDTH_16;
    }
    // A base named by the card's table entry is requested as it stands, with no search.
    if (link->io.BasePort1 != 0)
        return CardServices(RequestIO, link->handle, &link->io, nullptr);
    // The card decodes all 16 lines: try the usual places first.
    link->io.IOAddrLines = 16;
    int ret = CS_SUCCESS;
    // The exclusive or changes the order of the search: j of 0, 0x20 and 0x100 tries 0x300, 0x320
    // and 0x200. There are 32 tries, and if none succeeds the last answer is returned.
    for (u32 j = 0; j < 0x400; j += 0x20) {
        link->io.BasePort1 = (u16)(j ^ 0x300);
        link->io.BasePort2 = (u16)((j ^ 0x300) + 0x10);
        ret = CardServices(RequestIO, link->handle, &link->io, nullptr);
        if (ret == CS_SUCCESS)
            return ret;
    }
    return ret;
}

// Takes an inserted card to a working interface. Each step needs the one before: the table entry
// gives ports and interrupt, the address search reads the chip through io_base, and the record it
// finds brings the flags that choose page range and access functions. The failure paths end in
// pcnet_release.
void pcnet_config(card_dev_link* link)
{
    card_client* handle = link->handle;
    pcnet_dev* info = (pcnet_dev*)link->priv;
    net_device* dev = &info->dev;
    ei_state* ei = ei_local(dev);
    cs_tuple tuple;
    ds_init_tuple(&tuple, tuple_buf, sizeof(tuple_buf));
    int last_fn = 0, last_ret = 0;
    u16 manfid = 0, prodid = 0;
    bool has_shmem = false;
    int start_pg, stop_pg;
    u32 cm_offset;
    const pcnet_hw_info* hw;
    int method = 0;

    if ((last_ret = ds_read_card_config(link, &tuple, &parse, &last_fn)) != CS_SUCCESS)
        goto cs_failed;

    tuple.DesiredTuple = CISTPL_MANFID;
    tuple.Attributes = TUPLE_RETURN_COMMON;
    // The tuple is optional, and both ids stay 0 without it. The bytes A4 00 2E 00 give 0x00A4 and
    // 0x002E, the pair that changes ConfigIndex below.
    if (CardServices(GetFirstTuple, handle, &tuple, nullptr) == CS_SUCCESS &&
        CardServices(GetTupleData, handle, &tuple, nullptr) == CS_SUCCESS && tuple.TupleDataLen >= 4) {
        manfid = (u16)(tuple_buf[0] | tuple_buf[1] << 8);
        prodid = (u16)(tuple_buf[2] | tuple_buf[3] << 8);
    }

    tuple.DesiredTuple = CISTPL_CFTABLE_ENTRY;
    tuple.Attributes = 0;
    DS_CHECK(GetFirstTuple, (GetFirstTuple, handle, &tuple, nullptr));
    // The answer to report if no entry gets as far as a port claim.
    last_ret = CS_NO_MORE_ITEMS;
    for (;;) {
        cistpl_cftable_entry* cfg = &parse.cftable_entry;
        if (CardServices(GetTupleData, handle, &tuple, nullptr) == CS_SUCCESS &&
            CardServices(ParseTuple, handle, &tuple, &parse) == CS_SUCCESS && cfg->index != 0 &&
            cfg->io.nwin > 0) {
            link->conf.ConfigIndex = cfg->index;
            // The longer window goes first: with lengths 16 and 32, i is 1, so NumPorts1 becomes
            // 32 and NumPorts2 16.
            int i = (cfg->io.nwin > 1 && cfg->io.win[1].len > cfg->io.win[0].len) ? 1 : 0;
            if (cfg->io.nwin > 1) {
                link->io.BasePort2 = (u16)cfg->io.win[1 - i].base;
                link->io.NumPorts2 = (u16)cfg->io.win[1 - i].len;
            } else {
                link->io.BasePort2 = 0;
                link->io.NumPorts2 = 0;
            }
            link->io.BasePort1 = (u16)cfg->io.win[i].base;
            link->io.NumPorts1 = (u16)cfg->io.win[i].len;
            link->io.IOAddrLines = cfg->io.flags & 0x1F;
            // Set again for each entry tried, so after the break it belongs to the entry whose
            // ports were claimed.
            has_shmem = cfg->mem.nwin == 1 && cfg->mem.win[0].len >= 0x4000;
            if (link->io.NumPorts1 + link->io.NumPorts2 >= 32) {
                last_ret = try_io_port(link);
                if (last_ret == CS_SUCCESS)
                    break;
            }
        }
        // The walk's end reports the last claim's answer.
        if (CardServices(GetNextTuple, handle, &tuple, nullptr) != CS_SUCCESS) {
            ds_report_error(handle, RequestIO, last_ret);
            goto failed;
        }
    }

    DS_CHECK(RequestIRQ, (RequestIRQ, handle, &link->irq, nullptr));
    if (link->io.NumPorts2 == 8) {
        link->conf.Attributes |= CONF_ENABLE_SPKR;
        link->conf.Status = 0x08; // audio
    }
    if (manfid == 0x00A4 && prodid == 0x002E)
        link->conf.ConfigIndex |= 0x10;
    DS_CHECK(RequestConfiguration, (RequestConfiguration, handle, &link->conf, nullptr));

    dev->irq = link->irq.AssignedIRQ;
    dev->io_base = link->io.BasePort1;
    dev->if_port = (u8)if_port_param;
    {
        irq_guard off;
        netif_start_queue(dev);
    }
    if (register_netdev(dev) != 0) {
        printk("<5>pcnet_cs: register_netdev() failed\n");
        goto failed;
    }

    {
        attr_window a = {link, nullptr, 0, 0, 0};
        // This record and a live on the stack, so the callbacks may be used only during the call
        // below.
        const pcnet_card_access access = {attr_open, attr_byte, attr_close, read_prom, io_byte, &a};
        hw = pcnet_find_hw_addr(&access, hw_addr_param, dev->hw_addr, &method);
    }
    if (!hw) {
        printk("<5>pcnet_cs: unable to read hardware net address\n");
        unregister_netdev(dev);
        goto failed;
    }
    // From here on pcnet_detach unregisters the device, as it goes by link->dev. The failure paths
    // above have to do so themselves once registration has succeeded.
    link->dev = &info->node;

    // Replaces the flags of an earlier configuration; the cases below adjust the new ones.
    info->flags = hw->flags;
    if (delay_output)
        info->flags |= PCNET_DELAY_OUTPUT;
    if (manfid == 0x0104 && prodid == 0x000D)
        info->flags &= ~PCNET_USE_BIG_BUF;
    if (!use_big_buf)
        info->flags &= ~PCNET_USE_BIG_BUF;
    // With 256 bytes to a page, the big range is 0xFE pages or 65024 bytes, and the small one 0x40
    // pages or 16 KB.
    if (info->flags & PCNET_USE_BIG_BUF) {
        start_pg = 0x01;
        stop_pg = 0xFF;
        cm_offset = 0x10000;
    } else {
        start_pg = 0x40;
        stop_pg = 0x80;
        cm_offset = 0;
    }

    // Without a window that passes its test, remote DMA is used, and the ring then runs up to
    // stop_pg.
    if (!has_shmem || setup_shmem_window(link, start_pg, stop_pg, cm_offset) != 0) {
        ei->tx_first_page = (u8)start_pg;
        ei->rx_first_page = (u8)(start_pg + TX_PAGES);
        ei->rx_stop_page = (u8)stop_pg;
        ei->read_ring_header = dma_get_8390_hdr;
        ei->copy_from_card = dma_block_input;
        ei->copy_to_card = dma_block_output;
    }

    ei->driver_name = "NE2000";
    ei->flags |= EI_WORD16;
    ei->chip_reset = pcnet_reset_8390;
    link->state &= ~DEV_CONFIG_PENDING;
    {
        char line[160];
        int n = snprintf(line, sizeof(line), "%s: NE2000 Compatible: io %#3lx, irq %d,", dev->name, dev->io_base,
                         (int)dev->irq);
        if (info->flags & PCNET_USE_SHMEM)
            n += snprintf(line + n, sizeof(line) - (size_t)n, " mem %#5lx,", dev->mem_start);
        if (info->flags & PCNET_HAS_MISC_REG)
            n += snprintf(line + n, sizeof(line) - (size_t)n, " %s xcvr,", if_names[dev->if_port]);
        n += snprintf(line + n, sizeof(line) - (size_t)n, " hw_addr ");
        for (int i = 0; i < 6; i++)
            n += snprintf(line + n, sizeof(line) - (size_t)n, "%02X%s", dev->hw_addr[i], i < 5 ? ":" : "");
        printk("<6>%s\n", line);
    }
    return;
cs_failed:
    // Control goes on into the common failure path, where pcnet_release gives the card up.
    ds_report_error(link->handle, (u32)last_fn, last_ret);
failed:
    pcnet_release((unsigned long)link);
    link->state &= ~DEV_CONFIG_PENDING;
}

// Called directly and through the link's timer. While the device is open it just leaves
// DEV_STALE_CONFIG for pcnet_close to find. PCNET_USE_SHMEM is cleared with the window, so a
// second call does not release it again.
void pcnet_release(unsigned long arg)
{
    card_dev_link* link = (card_dev_link*)arg;
    pcnet_dev* info = (pcnet_dev*)link->priv;
    if (link->open) {
        link->state |= DEV_STALE_CONFIG;
        return;
    }
    if (info->flags & PCNET_USE_SHMEM) {
        (void)CardServices(ReleaseWindow, info->shmem_win, nullptr, nullptr);
        info->flags &= ~PCNET_USE_SHMEM;
    }
    ds_release_card(link);
    link->state &= ~(DEV_CONFIG | DEV_RELEASE_PENDING | DEV_STALE_CONFIG);
}

// Suspend falls through to the handling of a physical reset, and resume to that of its end; they
// differ just in DEV_SUSPEND. link->conf is kept in between, so that the same configuration can be
// requested again.
int pcnet_event(u32 event, int, cs_event_args* args)
{
    card_dev_link* link = (card_dev_link*)args->client_data;
    pcnet_dev* info = (pcnet_dev*)link->priv;
    net_device* dev = &info->dev;
    switch (event) {
    case CS_EVENT_CARD_REMOVAL:
        // Presence goes at once, so link_usable refuses further opens, while the release follows
        // five ticks later from the timer.
        link->state &= ~DEV_PRESENT;
        if (link->state & DEV_CONFIG) {
            device_absent(dev);
            link->state |= DEV_RELEASE_PENDING;
            mod_timer(&link->release, jiffies + 5);
        }
        break;
    case CS_EVENT_CARD_INSERTION:
        // A link left for the next attach to free takes no new card: its
        // interface is still registered.
        if (link->state & DEV_STALE_LINK)
            break;
        link->state |= DEV_PRESENT | DEV_CONFIG_PENDING;
        pcnet_config(link);
        break;
    case CS_EVENT_PM_SUSPEND:
        link->state |= DEV_SUSPEND;
        [[fallthrough]];
    case CS_EVENT_RESET_PHYSICAL:
        if (link->state & DEV_CONFIG) {
            if (link->open)
                device_absent(dev);
            (void)CardServices(ReleaseConfiguration, link->handle, nullptr, nullptr);
        }
        break;
    case CS_EVENT_PM_RESUME:
        link->state &= ~DEV_SUSPEND;
        [[fallthrough]];
    case CS_EVENT_CARD_RESET:
        if (link->state & DEV_CONFIG) {
            (void)CardServices(RequestConfiguration, link->handle, &link->conf, nullptr);
            if (link->open) {
                // The chip is reset and set up before device_present wakes the queue, or packets
                // could be sent to a chip that is not ready.
                pcnet_reset_8390(dev);
                ei_chip_init(dev, 1);
                device_present(dev);
            }
        }
        break;
    default:
        break;
    }
    return 0;
}

// A link that is not in dev_list is ignored. If the device is still open, the link stays in the
// list, marked DEV_STALE_LINK, and a later pcnet_attach tries again.
void pcnet_detach(card_dev_link* link)
{
    card_dev_link** p = ds_link_place(&dev_list, link);
    if (!p)
        return;
    pcnet_dev* info = (pcnet_dev*)link->priv;
    // The release is called directly below, so the timer must not fire afterwards on a freed link.
    ds_cancel_release(link);
    if (link->state & DEV_CONFIG) {
        pcnet_release((unsigned long)link);
        if (link->state & DEV_STALE_CONFIG) {
            link->state |= DEV_STALE_LINK;
            return;
        }
    }
    ds_deregister_card_client(link);
    *p = link->next;
    if (link->dev)
        unregister_netdev(&info->dev);
    del_timer(&info->watchdog);
    // link, dev and the watchdog lie inside info, so the list entry, the registration and the
    // timer all have to be gone by now.
    kfree(info);
}

// Stale links are tried first, as their device may have been closed since. The new record starts
// zeroed and with its queue stopped, which pcnet_config later starts. The result is null when
// memory runs out.
card_dev_link* pcnet_attach(void)
{
    for (card_dev_link *l = dev_list, *next; l; l = next) {
        // Read before pcnet_detach, which may free l.
        next = l->next;
        if (l->state & DEV_STALE_LINK)
            pcnet_detach(l);
    }
    pcnet_dev* info = (pcnet_dev*)kmalloc(sizeof(pcnet_dev), ALLOC_KERNEL);
    if (!info)
        return nullptr;
    memset(info, 0, sizeof(*info));
    card_dev_link* link = &info->link;
    net_device* dev = &info->dev;
    ds_init_link(link, info, pcnet_release);
    init_timer(&info->watchdog);
    info->watchdog.function = ei_watchdog;
    info->watchdog.data = (unsigned long)dev;

    dev->priv = &info->ei;
    (void)ei_device_setup(dev);
    // The name is stored in node, to which link->dev points later, so interface and node share one
    // name.
    dev->name = info->node.dev_name;
    dev->init = pcnet_init;
    dev->open = pcnet_open;
    dev->stop = pcnet_close;
    dev->set_io_map = set_config;
    {
        irq_guard off;
        netif_stop_queue(dev);
    }

    return ds_add_link(&dev_list, link, "pcnet_cs", pcnet_event, pcnet_detach);
}

} // namespace

// Registers attach and detach under the same name that pcnet_attach passes to ds_add_link.
extern "C" __init int init_pcnet_cs(void)
{
    return ds_start_card_driver("pcnet_cs", pcnet_attach, pcnet_detach);
}
