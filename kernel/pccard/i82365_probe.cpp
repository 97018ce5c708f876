// Boot-time start of the i82365 socket driver: finding and identifying the
// controller, its chip options, the interrupt scan that learns which
// controller interrupt indexes reach the processor (and as which system
// interrupts), the choice between a status-change interrupt and polling,
// and the registration of the sockets with Card Services.
#include <abi/errno.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/resource.h>
#include <tamro/string.h>

#include "i82365.h"

// Settings fixed when the system is built.
static const unsigned int i365_base = 0x3E0;
static const int extra_sockets = 0;
static const int ignore = -1;
static const u32 irq_mask = 0xFFFF;
// A first entry of -1 turns the list off and irq_mask applies. In a shorter list the unused
// entries are 0 and set bit 0, which the 0xDEB8 mask in pcic_add_controller clears again.
static const int irq_list[16] = {-1};
static const int cs_irq_setting = 0;
static const int do_scan = 1;
static const int poll_interval_setting = 0;
// For these settings -1 means not configured, and the chip's own value is mostly left alone. The
// exception is has_ring, where pcic_cirrus_set_opts turns -1 into 1.
static const int has_dma = -1, has_led = -1, has_ring = -1, dynamic_mode = 0, freq_bypass = -1;
static const int setup_time = -1, cmd_time = -1, recov_time = -1;
static const int async_clock = -1, cable_mode = -1, wakeup = 0;

static bool grab_irq;     // the status interrupt was taken
static u32 cs_index;      // its controller index
static u32 cs_sysirq;     // and the system interrupt it reaches
static volatile int irq_hits;
static char pcic_dev; // identifies the driver's actions to free_irq

// Handler for the trial request in pcic_add_controller, which frees the interrupt again straight
// after getting it. pcic_interrupt takes its place in init_i82365.
static void pcic_count_irq(int irq, void* dev, trap_frame* regs)
{
    (void)exca_get(0, I365_CSC);
    irq_hits = irq_hits + 1;
}

// 0 when index k raises an interrupt the processor sees.
static __init int pcic_test_irq(unsigned int sock, u32 k)
{
    (void)probe_irq_off(probe_irq_on());
    irq_hits = 0;
    unsigned long cookie = probe_irq_on();
    // The index goes in the high nibble and the enabled cause in the low one: k = 5 writes 0x58,
    // card detect on index 5.
    exca_set(sock, I365_CSCINT, (u8)(k << 4 | I365_CSC_DETECT));
    exca_bset(sock, I365_GENCTL, I365_GENCTL_SWINT);
    // Gives the interrupt a millisecond to arrive before the autoprobe is closed.
    udelay(1000);
    int n = probe_irq_off(cookie);
    int hit = 0;
    if (n > 0) {
        // Looks for the lowest index already mapped to this system interrupt. If that is another
        // index, k is refused, so two indexes do not claim one interrupt. Finding k itself is fine
        // and happens when the second pass of the scan repeats the test.
        u32 first = 16;
        for (u32 i = 0; i < 16; i++)
            if (pcic_irq_table[i] == (u32)n) {
                first = i;
                break;
            }
        if (first == 16 || first == k) {
            pcic_irq_table[k] = (u32)n;
            hit = 1;
        }
    }
    // Takes the interrupt off index k again, so that the next test sees its own index alone.
    exca_set(sock, I365_CSCINT, 0);
    return hit ? 0 : 1;
}

// Returns the subset of mask0 that works, as controller indexes and not system interrupts. An
// empty result also switches on polling, unless a status interrupt was configured or an interval
// is already set.
static __init u32 pcic_isa_scan(unsigned int sock, u32 mask0)
{
    u32 mask1 = 0;
    if (do_scan) {
        pcic_set_host_state(sock);
        exca_set(sock, I365_CSCINT, 0);
        for (u32 i = 0; i < 16; i++)
            if ((mask0 & (1u << i)) && pcic_test_irq(sock, i) == 0)
                mask1 |= 1u << i;
        // Each index that passed must pass again. An unrelated interrupt that happened to arrive
        // during the first pass is unlikely to repeat, and its index is dropped here.
        for (u32 i = 0; i < 16; i++)
            if ((mask1 & (1u << i)) && pcic_test_irq(sock, i) != 0)
                mask1 &= ~(1u << i);
    }
    printk("<6>    ISA irqs (");
    if (mask1) {
        printk("scanned");
    } else {
        printk("default");
        if (!cs_irq_setting && !pcic_poll_interval)
            pcic_poll_interval = HZ;
    }
    printk(") = ");
    bool first = true;
    // What is printed is the system interrupt learned for each index, so the numbers can differ
    // from the bits in the mask.
    for (u32 i = 0; i < 16; i++)
        if (mask1 & (1u << i)) {
            printk("%s%d", first ? "" : ",", (int)pcic_irq_table[i]);
            first = false;
        }
    if (!mask1)
        printk("none!");
    return mask1;
}

// Edits only the saved copy in state.cirrus; pcic_set_bridge_opts loads it from the chip
// beforehand and writes it back afterwards. Returns the interrupt indexes that the chosen options
// leave free.
static __init u32 pcic_cirrus_set_opts(unsigned int sock, char* buf)
{
    pcic_socket* t = &pcic_sockets[sock];
    pcic_cirrus_state* p = &t->state.cirrus;
    static int ring = has_ring;
    if (ring == -1)
        ring = 1;
    if (ring >= 0)
        p->misc2 = ring ? (u8)(p->misc2 | 0x80) : (u8)(p->misc2 & ~0x80);
    p->misc2 = dynamic_mode ? (u8)(p->misc2 | 0x02) : (u8)(p->misc2 & ~0x02);
    if (p->misc2 & 0x80)
        strcat(buf, " [ring]");
    if (p->misc2 & 0x02)
        strcat(buf, " [dyn mode]");
    if (p->misc1 & 0x80)
        strcat(buf, " [inpack]");
    // Options that occupy interrupt pins cost indexes: ring takes 15, the LED 12, and DMA 9 and
    // 10. With ring and DMA both on, the result is 0x79FF.
    u32 mask = (p->misc2 & 0x80) ? 0x7FFF : 0xFFFF;
    if (has_led > 0) {
        strcat(buf, " [led]");
        mask &= ~0x1000u;
    }
    if (has_dma > 0) {
        strcat(buf, " [dma]");
        mask &= ~0x0600u;
        if (freq_bypass >= 0)
            p->misc2 = freq_bypass ? (u8)(p->misc2 | 0x01) : (u8)(p->misc2 & ~0x01);
        if (p->misc2 & 0x01)
            strcat(buf, " [freq bypass]");
    }
    // These chips stop here, so the timing values below are neither changed nor printed for them.
    if (t->flags & IS_VIA)
        return mask;
    if (setup_time >= 0)
        p->timer[0] = p->timer[3] = (u8)setup_time;
    // The second timing set is derived from the first: a cmd_time of 6 gives 6 * 2 + 4 = 16, the
    // same pair as the defaults below.
    if (cmd_time > 0) {
        p->timer[1] = (u8)cmd_time;
        p->timer[4] = (u8)(cmd_time * 2 + 4);
    }
    // A command time of zero counts as never set up. Defaults go in, and the setup time is raised
    // to 1 only if it is zero too.
    if (p->timer[1] == 0) {
        p->timer[1] = 6;
        p->timer[4] = 16;
        if (p->timer[0] == 0)
            p->timer[0] = p->timer[3] = 1;
    }
    if (recov_time >= 0)
        p->timer[2] = p->timer[5] = (u8)recov_time;
    // Moves to the end of the text so far, because sprintf would otherwise overwrite the options
    // already listed.
    buf += strlen(buf);
    sprintf(buf, " [%d/%d/%d] [%d/%d/%d]", p->timer[0], p->timer[1], p->timer[2], p->timer[3], p->timer[4],
            p->timer[5]);
    return mask;
}

// Works on the saved copy like the Cirrus variant, but reserves no interrupt index, hence the full
// mask at the end.
static __init u32 pcic_qt_set_opts(unsigned int sock, char* buf)
{
    pcic_socket* t = &pcic_sockets[sock];
    pcic_qt_state* p = &t->state.qt;
    if (async_clock >= 0)
        p->ctl = async_clock ? (u8)(p->ctl | 0x02) : (u8)(p->ctl & ~0x02);
    if (cable_mode >= 0)
        p->ema = cable_mode ? (u8)(p->ema | 0x08) : (u8)(p->ema & ~0x08);
    if (p->ctl & 0x02)
        strcat(buf, " [async]");
    if (p->ctl & 0x20)
        strcat(buf, " [inpack]");
    if (t->type == IS_QT3) {
        // This register is read straight from the chip and only reported. The buffer bit is looked
        // at only when extended mode is on.
        u8 vsel = exca_get(sock, 0x2F);
        if (vsel & 0x10) {
            strcat(buf, " [ext mode]");
            if (vsel & 0x20)
                strcat(buf, " [isa buf]");
        }
        if (p->ema & 0x08)
            strcat(buf, " [cable]");
        if (p->ema & 0x10)
            strcat(buf, " [c step]");
    }
    return 0xFFFF;
}

// Runs load, edit and write back for each socket in turn. The mask returned is that of the last
// socket with chip options, or 0xFFFF when none has any.
static __init u32 pcic_set_bridge_opts(unsigned int first, unsigned int ns)
{
    u32 m = 0xFFFF;
    for (unsigned int i = first; i < first + ns; i++) {
        // A socket found in use at probe time keeps its registers; loading and rewriting them here
        // could disturb the card.
        if (pcic_sockets[i].flags & IS_ALIVE) {
            printk("<6>    host opts [%d]: already alive!\n", i);
            continue;
        }
        // One static buffer serves every socket, so it is emptied each time before the option
        // functions append to it.
        static char buf[128];
        buf[0] = 0;
        pcic_get_host_state(i);
        if (pcic_sockets[i].flags & IS_CIRRUS)
            m = pcic_cirrus_set_opts(i, buf);
        else if (pcic_sockets[i].flags & IS_QTFAMILY)
            m = pcic_qt_set_opts(i, buf);
        pcic_set_host_state(i);
        printk("<6>    host opts [%d]:%s\n", i, buf[0] ? buf : " none");
    }
    return m;
}

// Expects its ns sockets to be the last ones added by pcic_add_socket. Options are applied before
// the scan, since they decide which indexes may be tested, and the scan comes before the choice
// between interrupt and polling, which needs its result.
static __init void pcic_add_controller(unsigned int ns, int type)
{
    unsigned int first = (unsigned int)pcic_socket_count - ns;
    pcic_socket* t = &pcic_sockets[first];
    (void)__request_region(&ioport_resource, t->ioaddr, 2, "i82365");
    if (first == 0)
        printk("\n");
    printk("<6>  %s", pcic_chip_types[type].name);
    printk(" ISA-to-PCMCIA at port %#x ofs 0x%02x", t->ioaddr, t->psock * 0x40);
    printk(", %d socket%s\n", ns, ns > 1 ? "s" : "");

    u32 mask;
    if (irq_list[0] == -1) {
        mask = irq_mask;
    } else {
        mask = 0;
        for (int i = 0; i < 16; i++)
            mask |= 1u << irq_list[i];
    }
    // 0xDEB8 admits indexes 3, 4, 5, 7, 9, 10, 11, 12, 14 and 15. The rest are not scanned,
    // whatever the settings say.
    mask &= 0xDEB8 & pcic_set_bridge_opts(first, ns);
    mask = pcic_isa_scan(first, mask);

    // Few interrupts among those cards want: poll the status instead.
    if (!pcic_poll_interval) {
        // Each step clears the lowest set bit, so polling is chosen when at most two of these
        // indexes work. Indexes 5 and 9 (0x0220) leave 0x0200, then 0: poll. Indexes 5, 9, 10 and
        // 11 (0x0E20) leave 0x0E00, then 0x0C00: an interrupt can be spared.
        u32 tmp = mask & 0xFF20;
        tmp &= tmp - 1;
        if ((tmp & (tmp - 1)) == 0)
            pcic_poll_interval = HZ;
    }
    // One status interrupt serves all controllers: once an earlier one has set grab_irq, later
    // ones reuse its index and system interrupt.
    if (!grab_irq && (cs_irq_setting || !pcic_poll_interval)) {
        // A configured setting is a controller index. Otherwise any working index but 12 will do,
        // tried from 15 downwards.
        u32 cand = cs_irq_setting ? (1u << cs_irq_setting) : (0xFFFFu & ~(1u << 12));
        for (u32 k = 15; k > 0; k--) {
            if (!((cand & mask) & (1u << k)))
                continue;
            // The index is the controller's; the interrupt it reaches is
            // what the scan learned for it.
            u32 irq = pcic_irq_table[k];
            // The request only tests whether the interrupt can be had. It is given back at once
            // and taken for good in init_i82365, when all sockets are known.
            if (irq && request_irq(irq, pcic_count_irq, 0, "x", &pcic_dev) == 0) {
                free_irq(irq, &pcic_dev);
                grab_irq = true;
                cs_index = k;
                cs_sysirq = irq;
                printk(" status change on irq %d\n", (int)irq);
                break;
            }
        }
    }
    if (!grab_irq) {
        if (!pcic_poll_interval)
            pcic_poll_interval = HZ;
        printk(" polling interval = %d ms\n", (int)(pcic_poll_interval * 10));
    }
    for (unsigned int i = first; i < first + ns; i++) {
        pcic_sockets[i].cap.features |= SS_CAP_PCCARD;
        pcic_sockets[i].cap.map_size = 0x1000;
        pcic_sockets[i].cap.irq_mask = mask;
        pcic_sockets[i].cs_irq = (u8)(grab_irq ? cs_sysirq : 0);
        pcic_sockets[i].cs_index = (u8)(grab_irq ? cs_index : 0);
    }
}

// Uses the first free slot of pcic_sockets as scratch space: the register functions find the port
// and socket through it. Nothing is counted until pcic_add_socket, so a failed probe is simply
// overwritten by the next. Returns the chip type, or -1 for no controller or a full table. Later
// tests override earlier ones.
static __init int pcic_identify(unsigned int port, unsigned int sock)
{
    if (pcic_socket_count >= PCIC_MAX_SOCKETS)
        return -1;
    unsigned int s = (unsigned int)pcic_socket_count;
    pcic_sockets[s].ioaddr = (u16)port;
    pcic_sockets[s].psock = (u16)sock;
    if (wakeup) {
        exca_bclr(s, I365_GBLCTL, 0x04);
        mdelay(50);
    }
    u8 val = exca_get(s, I365_IDENT);
    // These bits must be clear in a real identification. A bus that reads back 0xFF fails here,
    // while 0x83 passes.
    if (val & 0x70)
        return -1;
    int type;
    switch (val) {
    case 0x82: type = IS_I82365A; break;
    case 0x83: type = IS_I82365B; break;
    case 0x84: type = IS_I82365DF; break;
    case 0x88:
    case 0x89:
    case 0x8A: type = IS_IBM; break;
    default: type = -1; break;
    }
    // The QT family answers a key sequence on the index port.
    pcic_outb(0x0E, port);
    pcic_outb(0x37, port);
    exca_bset(s, 0x3A, 0x40);
    if (exca_get(s, I365_IDENT) & 0x08) {
        exca_bclr(s, 0x3A, 0x40);
        type = (exca_get(s, I365_IDENT) & 0x04) ? IS_QT3 : IS_QT2;
    }
    val = exca_get(s, 0x3A);
    if (val == 0x32 || val == 0xB2)
        type = IS_RF5Cx96;
    // After the write, this family shows both top bits set on the first read and both clear on the
    // second. The reads must therefore stay separate and in this order.
    exca_set(s, 0x1F, 0);
    val = exca_get(s, 0x1F);
    if ((val & 0xC0) == 0xC0) {
        u8 again = exca_get(s, 0x1F);
        if (!(again & 0xC0)) {
            // The VT83C469 passes the two-read test as well, but does not hold a value written to
            // register 0x2E.
            exca_set(s, 0x2E, 0xE5);
            if (exca_get(s, 0x2E) == 0xE5)
                type = (again & 0x20) ? IS_PD672X : IS_PD6710;
            else
                type = IS_VT83C469;
        }
    }
    return type;
}

// Tells whether the socket already runs a card: present, powered, set up for I/O, with window 0
// open on ports that some driver has claimed.
static __init int pcic_is_alive(unsigned int sock)
{
    u8 stat = exca_get(sock, I365_STATUS);
    u16 start = exca_get_pair(sock, I365_IO(0) + I365_W_START);
    u16 stop = exca_get_pair(sock, I365_IO(0) + I365_W_STOP);
    // Checking stop >= start first keeps the length positive. The last mask ignores bits 4 and 8,
    // so windows starting at 0x2E8, 0x2F8, 0x3E8 or 0x3F8, the usual serial ports, do not count as
    // proof.
    return (stat & I365_CS_DETECT) && (stat & I365_CS_POWERON) &&
           (exca_get(sock, I365_INTCTL) & I365_PC_IOCARD) && (exca_get(sock, I365_ADDRWIN) & I365_ENA_IO(0)) &&
           stop >= start && __check_region(&ioport_resource, start, (unsigned long)(stop - start + 1)) != 0 &&
           (start & 0xFEEF) != 0x02E8;
}

// Port and socket number must be stored before pcic_is_alive reads registers through this slot.
// The count goes up last.
static __init void pcic_add_socket(unsigned int port, unsigned int psock, int type)
{
    pcic_socket* s = &pcic_sockets[pcic_socket_count];
    s->ioaddr = (u16)port;
    s->psock = (u16)psock;
    s->type = (u16)type;
    s->flags = pcic_chip_types[type].flags;
    if (pcic_is_alive((unsigned int)pcic_socket_count))
        s->flags |= IS_ALIVE;
    pcic_socket_count++;
}

static __init void pcic_isa_probe(void)
{
    if (__check_region(&ioport_resource, i365_base, 2) != 0) {
        if (pcic_socket_count == 0)
            printk("port conflict at %#x\n", i365_base);
        return;
    }
    int id = pcic_identify(i365_base, 0);
    // Socket 0 answers as this chip but socket 1 does not: treated as up to four single-socket
    // controllers. The loop visits offsets 0, 4, 4 and 8 with sockets 0, 2, 0 and 2, and registers
    // each one found separately.
    if (id == IS_I82365DF && pcic_identify(i365_base, 1) != id) {
        for (int i = 0; i < 4; i++) {
            if (i == ignore)
                continue;
            unsigned int port = i365_base + ((i & 1) << 2) + ((i & 2) << 1);
            unsigned int sock = (i & 1) << 1;
            if (pcic_identify(port, sock) == IS_I82365DF) {
                pcic_add_socket(port, sock, IS_VLSI);
                pcic_add_controller(1, IS_VLSI);
            }
        }
        return;
    }
    // Steps through pairs of sockets: i = 2 is sockets 2 and 3 on the base port, i = 4 would be
    // sockets 0 and 1 two ports higher.
    for (int i = 0; i < (extra_sockets ? 8 : 4); i += 2) {
        unsigned int port = i365_base + 2 * (i / 4);
        unsigned int sock = i & 3;
        id = pcic_identify(port, sock);
        if (id < 0)
            continue;
        unsigned int added = 0;
        for (int j = 0; j < 2; j++) {
            if (i + j == ignore || pcic_identify(port, sock + j) < 0)
                continue;
            // Register 0x14 of each socket must hold its own value.
            int k, count = pcic_socket_count;
            // The loop includes slot count, the candidate that pcic_identify has just filled. If
            // candidate 2 is really socket 0 again, its write of 2 replaces the 0 there, and the
            // read-back at k = 0 fails.
            for (k = 0; k <= count; k++)
                exca_set((unsigned int)k, 0x14, (u8)k);
            for (k = 0; k <= count; k++)
                if (exca_get((unsigned int)k, 0x14) != k)
                    break;
            if (k <= count)
                break;
            pcic_add_socket(port, sock + j, id);
            added++;
        }
        if (added)
            pcic_add_controller(added, id);
    }
}

// Nothing is registered until the probe has found a socket. The status interrupt is requested
// after the whole table is filled, because pcic_interrupt may run from then on.
extern "C" __init int init_i82365(void)
{
    cs_servinfo serv;
    (void)pcmcia_get_card_services_info(&serv);
    if (serv.Revision != CS_RELEASE_CODE) {
        printk("<5>i82365: Card Services release does not match!\n");
        return -1;
    }
    printk("<6>Intel PCIC probe: ");
    pcic_socket_count = 0;
    pcic_poll_interval = poll_interval_setting;
    grab_irq = false;
    pcic_isa_probe();
    if (pcic_socket_count == 0) {
        printk("not found.\n");
        return -ENODEV;
    }
    // If the interrupt is refused after all, every socket is put back to polled and an interval is
    // supplied.
    if (grab_irq && request_irq(cs_sysirq, pcic_interrupt, 0, "i82365", &pcic_dev) != 0) {
        printk("<5>i82365: status change interrupt %d refused; polling\n", (int)cs_sysirq);
        grab_irq = false;
        for (int i = 0; i < pcic_socket_count; i++)
            pcic_sockets[i].cs_irq = pcic_sockets[i].cs_index = 0;
        if (!pcic_poll_interval)
            pcic_poll_interval = HZ;
    }
    if (register_ss_entry(pcic_socket_count, &pcic_operations) != 0)
        printk("<5>i82365: register_ss_entry() failed\n");
    if (pcic_poll_interval) {
        init_timer(&pcic_poll_timer);
        pcic_poll_timer.function = pcic_poll;
        pcic_poll_timer.data = 0;
        pcic_poll_timer.expires = jiffies + pcic_poll_interval;
        add_timer(&pcic_poll_timer);
    }
    return 0;
}
