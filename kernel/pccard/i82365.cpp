// The i82365 socket driver: the controller's per-socket registers, the
// operations Card Services drives a socket with, status changes from the
// interrupt or the poll timer, and the per-socket /proc files.
#include <abi/errno.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/proc_fs.h>
#include <tamro/string.h>

#include "i82365.h"

// Drives PC Card sockets by reading and writing indexed controller registers, translating between
// those bits and the state, window and status structures that Card Services passes in. Callers
// reach it through pcic_operations, where a socket number picks an entry in pcic_sockets; that
// entry supplies the port, the chip flags that select a power scheme, and the saved host state.
// Setters and getters are built as mirror images, so an encoding changed in one must change in the
// other. Status changes travel the other way: the interrupt or the poll timer reads each socket's
// change register and calls the handler registered for it. Register sequences run with local
// interrupts off, because one access takes two port operations.
const pcic_chip_type pcic_chip_types[PCIC_TYPE_COUNT] = {
    {"Intel i82365sl A step", 0},
    {"Intel i82365sl B step", 0},
    {"Intel i82365sl DF", IS_DF_PWR},
    {"IBM Clone", 0},
    {"Ricoh RF5C296/396", 0},
    {"VLSI 82C146", 0},
    {"Quelt QT-2", IS_QTFAMILY},
    {"Quelt QT-3", IS_QTFAMILY | IS_QT3_POWER},
    {"Cirrus PD6710", IS_CIRRUS},
    {"Cirrus PD672x", IS_CIRRUS},
    {"VIA VT83C469", IS_CIRRUS | IS_VIA},
};

// Indexed by the logical socket number used throughout; psock is a separate number, the socket's
// position behind its own I/O port.
pcic_socket pcic_sockets[PCIC_MAX_SOCKETS];
int pcic_socket_count;
// Maps a 4-bit controller interrupt index to a system irq. A zero entry means that index has no
// irq.
u32 pcic_irq_table[16];
// Counted in jiffies, since pcic_poll adds it straight to the current jiffies value.
u32 pcic_poll_interval;
kernel_timer pcic_poll_timer;

static const unsigned int pcic_cycle_time = 120; // ns per bus cycle

// Cirrus registers the chip state keeps.
#define PD67_MISC_CTL_1 0x16
#define PD67_MISC_CTL_2 0x1E
// Each timing set takes three registers, so n = 1 gives 0x3D. The six timer bytes kept in the host
// state start at 0x3A and cover sets 0 and 1.
#define PD67_TIME_SETUP(n) (0x3A + 3 * (n))
#define PD67_MC1_VCC_3V 0x02
#define PD67_MC1_SPKR_ENA 0x10
#define PD67_MC2_SUSPEND 0x04
#define QT_CTL 0x38
#define QT3_EMA 0x3C
#define QT3_VSENSE 0x1F
#define QT3_VSELECT 0x2F
// Both bits belong to the setting: they are set or cleared together, and 3.3 V is reported only
// when both read as one.
#define QT3_VCC_3V 0x03

static inline u16 reg_index(unsigned int sock, u16 reg)
{
    // Sockets behind one port each own a block of 0x40 register indexes. For psock 2, register
    // 0x1E becomes 0x9E; the index must fit in a byte, which leaves room for psock 0 to 3.
    return (u16)(pcic_sockets[sock].psock * 0x40 + reg);
}

u8 exca_get(unsigned int sock, u16 reg)
{
    unsigned int port = pcic_sockets[sock].ioaddr;
    // The index written here stays selected for the data port at port + 1. Another register access
    // between the two operations would redirect the read, which is why callers keep interrupts off
    // around their sequences.
    pcic_outb((u8)reg_index(sock, reg), port);
    return pcic_inb(port + 1);
}

void exca_set(unsigned int sock, u16 reg, u8 value)
{
    unsigned int port = pcic_sockets[sock].ioaddr;
    pcic_outb((u8)reg_index(sock, reg), port);
    pcic_outb(value, port + 1);
}

void exca_bset(unsigned int sock, u16 reg, u8 mask)
{
    // Read and write back are separate accesses, so a change made to the register in between would
    // be lost.
    exca_set(sock, reg, (u8)(exca_get(sock, reg) | mask));
}

void exca_bclr(unsigned int sock, u16 reg, u8 mask)
{
    exca_set(sock, reg, (u8)(exca_get(sock, reg) & ~mask));
}

void exca_bflip(unsigned int sock, u16 reg, u8 mask, int on)
{
    if (on)
        exca_bset(sock, reg, mask);
    else
        exca_bclr(sock, reg, mask);
}

u16 exca_get_pair(unsigned int sock, u16 reg)
{
    // The low byte sits at reg and the high byte at reg + 1: bytes 0x34 and 0x12 read as 0x1234.
    return (u16)(exca_get(sock, reg) | exca_get(sock, (u16)(reg + 1)) << 8);
}

void exca_set_pair(unsigned int sock, u16 reg, u16 value)
{
    exca_set(sock, reg, (u8)value);
    exca_set(sock, (u16)(reg + 1), (u8)(value >> 8));
}

// Saves the chip-specific registers that pcic_set_host_state writes back. It has to run before the
// first pcic_set_socket on a socket, otherwise that call programs whatever the state structure
// happens to hold.
void pcic_get_host_state(unsigned int sock)
{
    pcic_socket* s = &pcic_sockets[sock];
    if (s->flags & IS_CIRRUS) {
        // Keeps only bits 0 and 7. The voltage select and speaker bits in this register are left
        // out because pcic_set_socket manages them for each request.
        s->state.cirrus.misc1 = exca_get(sock, PD67_MISC_CTL_1) & 0x81;
        s->state.cirrus.misc2 = exca_get(sock, PD67_MISC_CTL_2);
        for (int i = 0; i < 6; i++)
            s->state.cirrus.timer[i] = exca_get(sock, (u16)(0x3A + i));
    } else if (s->flags & IS_QTFAMILY) {
        s->state.qt.ctl = exca_get(sock, QT_CTL);
        // Tests the type rather than the family flag because QT-2 shares IS_QTFAMILY but does not
        // have this register saved.
        if (s->type == IS_QT3)
            s->state.qt.ema = exca_get(sock, QT3_EMA);
    }
}

void pcic_set_host_state(unsigned int sock)
{
    pcic_socket* s = &pcic_sockets[sock];
    if (s->flags & IS_CIRRUS) {
        // The old value is read before the write so that the code can tell whether the chip is
        // being taken out of suspend. If it was suspended, it gets 50 ms to wake before further
        // registers are touched.
        u8 old = exca_get(sock, PD67_MISC_CTL_2);
        exca_set(sock, PD67_MISC_CTL_2, s->state.cirrus.misc2);
        if (old & PD67_MC2_SUSPEND)
            mdelay(50);
        u8 misc1 = exca_get(sock, PD67_MISC_CTL_1);
        // Replaces bits 0 and 7 with the saved ones and keeps the six in between, so restoring
        // host state does not disturb the current voltage select (0x02) or speaker enable (0x10).
        exca_set(sock, PD67_MISC_CTL_1, (u8)((misc1 & 0x7E) | s->state.cirrus.misc1));
        for (int i = 0; i < 6; i++)
            exca_set(sock, (u16)(0x3A + i), s->state.cirrus.timer[i]);
    } else {
        exca_set(sock, PD67_MISC_CTL_2, 0);
        exca_set(sock, PD67_MISC_CTL_1, 0);
    }
    exca_bflip(sock, I365_INTCTL, I365_INTR_ENA, s->intr);
    if (s->flags & IS_QTFAMILY) {
        exca_set(sock, QT_CTL, s->state.qt.ctl);
        if (s->type == IS_QT3)
            exca_set(sock, QT3_EMA, s->state.qt.ema);
    }
}

// A true result means hands off: the status, socket and window operations answer -EINVAL without
// touching the registers, and pcic_proc_setup creates no entries.
static inline bool alive(unsigned int sock)
{
    return pcic_sockets[sock].flags & IS_ALIVE;
}

// Puts the socket in the dead state and then resets both I/O windows and all five memory windows.
// The results are dropped, so a socket flagged IS_ALIVE is left as it is and the call still
// returns 0.
int pcic_init(unsigned int sock)
{
    ss_socket_state dead = dead_socket;
    (void)pcic_set_socket(sock, &dead);
    for (u8 i = 0; i < 2; i++) {
        ss_io_map io = {i, 0, 0, 0, 1};
        (void)pcic_set_io_map(sock, &io);
    }
    for (u8 i = 0; i < 5; i++) {
        ss_mem_map mem = {i, 0, 0, 0, 0x1000, 0};
        (void)pcic_set_mem_map(sock, &mem);
    }
    return 0;
}

int pcic_suspend(unsigned int sock)
{
    ss_socket_state dead = dead_socket;
    return pcic_set_socket(sock, &dead);
}

int pcic_register_callback(unsigned int sock, ss_callback_t handler, void* info)
{
    // pcic_interrupt skips a socket while handler is null, and passes info back unchanged with
    // each event.
    pcic_sockets[sock].handler = handler;
    pcic_sockets[sock].info = info;
    return 0;
}

int pcic_inquire(unsigned int sock, ss_socket_caps* cap)
{
    *cap = pcic_sockets[sock].cap;
    return 0;
}

int pcic_get_status(unsigned int sock, u32* value)
{
    if (alive(sock)) {
        *value = 0;
        return -EINVAL;
    }
    unsigned long flags = local_irq_save();
    u8 status = exca_get(sock, I365_STATUS);
    // Every detect bit must be set, so a card that is only partly seated does not count as
    // present.
    u32 v = (status & I365_CS_DETECT) == I365_CS_DETECT ? SS_DETECT : 0;
    // The same card pins mean different things by card type: a status change line on an I/O card,
    // two battery voltage lines on a memory card. All of them are active low, hence the inverted
    // tests.
    if (exca_get(sock, I365_INTCTL) & I365_PC_IOCARD) {
        if (!(status & I365_CS_STSCHG))
            v |= SS_STSCHG;
    } else {
        if (!(status & I365_CS_BVD1))
            v |= SS_BATDEAD;
        if (!(status & I365_CS_BVD2))
            v |= SS_BATWARN;
    }
    if (status & I365_CS_WRPROT)
        v |= SS_WRPROT;
    if (status & I365_CS_READY)
        v |= SS_READY;
    if (status & I365_CS_POWERON)
        v |= SS_POWERON;
    if (pcic_sockets[sock].type == IS_QT3) {
        u8 sense = exca_get(sock, QT3_VSENSE);
        // One sense register serves a pair of sockets, with bits 0 and 1 for the even one and bits
        // 2 and 3 for the odd one. A clear bit means the voltage is requested: for psock 3, a
        // value of 0x0B gives SS_3VCARD but not SS_XVCARD.
        bool odd = pcic_sockets[sock].psock & 1;
        if (!(sense & (odd ? 0x04 : 0x01)))
            v |= SS_3VCARD;
        if (!(sense & (odd ? 0x08 : 0x02)))
            v |= SS_XVCARD;
    }
    local_irq_restore(flags);
    *value = v;
    return 0;
}

// Rebuilds the state from the registers rather than from a stored copy, undoing the encoding in
// pcic_set_socket. Voltages are in tenths of a volt, so 33 is 3.3 V and 120 is 12 V.
int pcic_get_socket(unsigned int sock, ss_socket_state* state)
{
    if (alive(sock))
        return -EINVAL;
    pcic_socket* t = &pcic_sockets[sock];
    unsigned long flags = local_irq_save();
    u8 reg = exca_get(sock, I365_POWER);
    state->flags = (reg & I365_PWR_AUTO) ? SS_PWR_AUTO : 0;
    if (reg & I365_PWR_OUT)
        state->flags |= SS_OUTPUT_ENA;
    state->Vcc = state->Vpp = 0;
    if (t->flags & (IS_CIRRUS | IS_QT3_POWER)) {
        // On these chips the bit only says that Vcc is on; a second register chooses between 3.3 V
        // and 5 V. The Vpp "5V" code likewise means "same as Vcc", so with 3.3 V selected it reads
        // back as 33.
        if (reg & I365_VCC_5V) {
            bool v3 = (t->flags & IS_CIRRUS) ? (exca_get(sock, PD67_MISC_CTL_1) & PD67_MC1_VCC_3V)
                                             : ((exca_get(sock, QT3_VSELECT) & QT3_VCC_3V) == QT3_VCC_3V);
            state->Vcc = v3 ? 33 : 50;
            if ((reg & I365_VPP1_MASK) == I365_VPP1_5V)
                state->Vpp = state->Vcc;
            if ((reg & I365_VPP1_MASK) == I365_VPP1_12V)
                state->Vpp = 120;
        }
    } else if (t->flags & IS_DF_PWR) {
        if ((reg & I365_VCC_MASK) == I365_VCC_3V)
            state->Vcc = 33;
        else if ((reg & I365_VCC_MASK) == I365_VCC_5V)
            state->Vcc = 50;
        if ((reg & I365_VPP1_MASK) == I365_VPP1_5V)
            state->Vpp = 50;
        if ((reg & I365_VPP1_MASK) == I365_VPP1_12V)
            state->Vpp = 120;
    } else if (reg & I365_VCC_5V) {
        state->Vcc = 50;
        if ((reg & I365_VPP1_MASK) == I365_VPP1_5V)
            state->Vpp = 50;
        if ((reg & I365_VPP1_MASK) == I365_VPP1_12V)
            state->Vpp = 120;
    }
    reg = exca_get(sock, I365_INTCTL);
    // The register bit is active low: clear means the card is being held in reset.
    if (!(reg & I365_PC_RESET))
        state->flags |= SS_RESET;
    if (reg & I365_PC_IOCARD)
        state->flags |= SS_IOCARD;
    state->io_irq = reg & I365_IRQ_MASK;
    if ((t->flags & IS_CIRRUS) && (exca_get(sock, PD67_MISC_CTL_1) & PD67_MC1_SPKR_ENA))
        state->flags |= SS_SPKR_ENA;
    reg = exca_get(sock, I365_CSCINT);
    state->csc_mask = (reg & I365_CSC_DETECT) ? SS_DETECT : 0;
    if (state->flags & SS_IOCARD) {
        if (reg & I365_CSC_STSCHG)
            state->csc_mask |= SS_STSCHG;
    } else {
        if (reg & I365_CSC_BVD1)
            state->csc_mask |= SS_BATDEAD;
        if (reg & I365_CSC_BVD2)
            state->csc_mask |= SS_BATWARN;
        if (reg & I365_CSC_READY)
            state->csc_mask |= SS_READY;
    }
    local_irq_restore(flags);
    return 0;
}

// Applies a complete socket state in order: host registers, interrupt and card mode, power,
// speaker, then the change mask. An unsupported voltage returns -EINVAL before the power register
// is written, but by then the host registers and I365_INTCTL already carry new values.
int pcic_set_socket(unsigned int sock, ss_socket_state* state)
{
    if (alive(sock))
        return -EINVAL;
    pcic_socket* t = &pcic_sockets[sock];
    unsigned long flags = local_irq_save();
    int result = 0;
    pcic_set_host_state(sock);

    // This write replaces the whole register, so t->intr has to be merged in again or the enable
    // bit set by pcic_set_host_state would be lost.
    u8 reg = (u8)(t->intr | (state->io_irq & I365_IRQ_MASK));
    if (!(state->flags & SS_RESET))
        reg |= I365_PC_RESET;
    if (state->flags & SS_IOCARD)
        reg |= I365_PC_IOCARD;
    exca_set(sock, I365_INTCTL, reg);

    reg = I365_PWR_NORESET;
    if (state->flags & SS_PWR_AUTO)
        reg |= I365_PWR_AUTO;
    if (state->flags & SS_OUTPUT_ENA)
        reg |= I365_PWR_OUT;
    if (t->flags & (IS_CIRRUS | IS_QT3_POWER)) {
        // Vpp can be off, 12 V or equal to Vcc here. Vcc 33 with Vpp 33 is accepted, while Vcc 33
        // with Vpp 50 is refused.
        if (state->Vpp != 0) {
            if (state->Vpp == 120)
                reg |= I365_VPP1_12V;
            else if (state->Vpp == state->Vcc)
                reg |= I365_VPP1_5V;
            else
                result = -EINVAL;
        }
        if (!result && state->Vcc != 0) {
            reg |= I365_VCC_5V;
            bool v3;
            if (state->Vcc == 33)
                v3 = true;
            else if (state->Vcc == 50)
                v3 = false;
            else
                result = -EINVAL;
            // The voltage select is changed only after both Vcc and Vpp have passed, so a refused
            // request does not switch the supply level.
            if (!result) {
                if (t->flags & IS_CIRRUS)
                    exca_bflip(sock, PD67_MISC_CTL_1, PD67_MC1_VCC_3V, v3);
                else
                    exca_bflip(sock, QT3_VSELECT, QT3_VCC_3V, v3);
            }
        }
    } else if (t->flags & IS_DF_PWR) {
        switch (state->Vcc) {
        case 0: break;
        case 33: reg |= I365_VCC_3V; break;
        case 50: reg |= I365_VCC_5V; break;
        default: result = -EINVAL;
        }
        switch (state->Vpp) {
        case 0: break;
        case 50: reg |= I365_VPP1_5V; break;
        case 120: reg |= I365_VPP1_12V; break;
        default: result = -EINVAL;
        }
    } else {
        switch (state->Vcc) {
        case 0: break;
        case 50: reg |= I365_VCC_5V; break;
        default: result = -EINVAL;
        }
        switch (state->Vpp) {
        case 0: break;
        // The plain power scheme programs both Vpp fields alike; pcic_get_socket needs to look
        // only at the first.
        case 50: reg |= I365_VPP1_5V | I365_VPP2_5V; break;
        case 120: reg |= I365_VPP1_12V | I365_VPP2_12V; break;
        default: result = -EINVAL;
        }
    }
    if (result) {
        local_irq_restore(flags);
        return result;
    }
    // Skips the write when nothing changes, so repeated calls with the same settings leave the
    // card's power register alone.
    if (reg != exca_get(sock, I365_POWER))
        exca_set(sock, I365_POWER, reg);

    if (t->flags & IS_CIRRUS)
        exca_bflip(sock, PD67_MISC_CTL_1, PD67_MC1_SPKR_ENA, state->flags & SS_SPKR_ENA);

    // The upper four bits route the status change interrupt and the lower bits choose which
    // changes raise it; a cs_index of 5 gives 0x50 before the mask bits are added.
    reg = (u8)(t->cs_index << 4);
    if (state->csc_mask & SS_DETECT)
        reg |= I365_CSC_DETECT;
    if (state->flags & SS_IOCARD) {
        if (state->csc_mask & SS_STSCHG)
            reg |= I365_CSC_STSCHG;
    } else {
        if (state->csc_mask & SS_BATDEAD)
            reg |= I365_CSC_BVD1;
        if (state->csc_mask & SS_BATWARN)
            reg |= I365_CSC_BVD2;
        if (state->csc_mask & SS_READY)
            reg |= I365_CSC_READY;
    }
    // The read that follows discards changes latched before the new mask took effect, as reading
    // I365_CSC clears its pending bits.
    exca_set(sock, I365_CSCINT, reg);
    (void)exca_get(sock, I365_CSC);
    local_irq_restore(flags);
    return 0;
}

int pcic_get_io_map(unsigned int sock, ss_io_map* io)
{
    if (alive(sock) || io->map > 1)
        return -EINVAL;
    unsigned long flags = local_irq_save();
    u8 map = io->map;
    io->start = exca_get_pair(sock, (u16)(I365_IO(map) + I365_W_START));
    io->stop = exca_get_pair(sock, (u16)(I365_IO(map) + I365_W_STOP));
    u8 ioctl = exca_get(sock, I365_IOCTL);
    u8 addr = exca_get(sock, I365_ADDRWIN);
    // Only the presence of a wait state is stored, so any nonzero speed given to pcic_set_io_map
    // reads back as 1.
    io->speed = (ioctl & I365_IOCTL_WAIT(map)) ? 1 : 0;
    io->flags = (addr & I365_ENA_IO(map)) ? MAP_ACTIVE : 0;
    if (ioctl & I365_IOCTL_0WS(map))
        io->flags |= MAP_0WS;
    if (ioctl & I365_IOCTL_16BIT(map))
        io->flags |= MAP_16BIT;
    if (ioctl & I365_IOCTL_IOCS16(map))
        io->flags |= MAP_AUTOSZ;
    local_irq_restore(flags);
    return 0;
}

int pcic_set_io_map(unsigned int sock, ss_io_map* io)
{
    // The stop address is inclusive, so start equal to stop is a valid window of a single port.
    if (alive(sock) || io->map > 1 || io->stop < io->start)
        return -EINVAL;
    unsigned long flags = local_irq_save();
    u8 map = io->map;
    // The window is turned off before its addresses change. They are written a byte at a time, and
    // an active window would briefly decode a mix of old and new ranges.
    if (exca_get(sock, I365_ADDRWIN) & I365_ENA_IO(map))
        exca_bclr(sock, I365_ADDRWIN, I365_ENA_IO(map));
    exca_set_pair(sock, (u16)(I365_IO(map) + I365_W_START), io->start);
    exca_set_pair(sock, (u16)(I365_IO(map) + I365_W_STOP), io->stop);
    // Both I/O windows share this register, so only this window's bits are cleared and the other's
    // settings are carried over.
    u8 ioctl = (u8)(exca_get(sock, I365_IOCTL) & ~I365_IOCTL_MASK(map));
    if (io->speed)
        ioctl |= I365_IOCTL_WAIT(map);
    if (io->flags & MAP_0WS)
        ioctl |= I365_IOCTL_0WS(map);
    if (io->flags & MAP_16BIT)
        ioctl |= I365_IOCTL_16BIT(map);
    if (io->flags & MAP_AUTOSZ)
        ioctl |= I365_IOCTL_IOCS16(map);
    exca_set(sock, I365_IOCTL, ioctl);
    // Enabling comes last, once the range and the width and timing bits are all in place.
    if (io->flags & MAP_ACTIVE)
        exca_bset(sock, I365_ADDRWIN, I365_ENA_IO(map));
    local_irq_restore(flags);
    return 0;
}

int pcic_get_mem_map(unsigned int sock, ss_mem_map* mem)
{
    if (alive(sock) || mem->map > 4)
        return -EINVAL;
    unsigned long flags = local_irq_save();
    u8 map = mem->map;
    u16 base = I365_MEM(map);
    mem->flags = (exca_get(sock, I365_ADDRWIN) & I365_ENA_MEM(map)) ? MAP_ACTIVE : 0;
    u16 i = exca_get_pair(sock, (u16)(base + I365_W_START));
    if (i & I365_MEM_16BIT)
        mem->flags |= MAP_16BIT;
    if (i & I365_MEM_0WS)
        mem->flags |= MAP_0WS;
    // Addresses are stored as 4 KB page numbers, with flags in the upper bits of the same word.
    // Page 0x0D0 becomes 0xD0000.
    mem->sys_start = (u32)(i & 0x0FFF) << 12;
    i = exca_get_pair(sock, (u16)(base + I365_W_STOP));
    unsigned int cycles = ((i & I365_MEM_WS1) ? 1 : 0) + ((i & I365_MEM_WS0) ? 2 : 0);
    mem->speed = (u16)(cycles * pcic_cycle_time);
    // The stop page is inclusive, so its last byte is filled in: page 0x0D3 gives 0xD3FFF.
    mem->sys_stop = ((u32)(i & 0x0FFF) << 12) + 0x0FFF;
    i = exca_get_pair(sock, (u16)(base + I365_W_OFF));
    if (i & I365_MEM_WRPROT)
        mem->flags |= MAP_WRPROT;
    if (i & I365_MEM_REG)
        mem->flags |= MAP_ATTRIB;
    // The register holds card address minus system address in pages, wrapped to 26 bits. For a
    // window at 0xD0000 showing card address 0 the offset is 0x3F30; adding 0x3F30000 and 0xD0000
    // gives 0x4000000, which the mask brings back to 0.
    mem->card_start = (((u32)(i & 0x3FFF) << 12) + mem->sys_start) & 0x3FFFFFF;
    local_irq_restore(flags);
    return 0;
}

int pcic_set_mem_map(unsigned int sock, ss_mem_map* mem)
{
    pcic_socket* t = &pcic_sockets[sock];
    // Card addresses are limited to 26 bits, or 64 MB, matching the 14-bit page offset.
    if (alive(sock) || mem->map > 4 || mem->card_start > 0x3FFFFFF || mem->sys_start > mem->sys_stop ||
        mem->speed > 1000)
        return -EINVAL;
    // Sockets not flagged IS_PCI can only be mapped below 16 MB, the reach of a 24-bit bus
    // address.
    if (!(t->flags & IS_PCI) && (mem->sys_start > 0xFFFFFF || mem->sys_stop > 0xFFFFFF))
        return -EINVAL;
    unsigned long flags = local_irq_save();
    u8 map = mem->map;
    if (exca_get(sock, I365_ADDRWIN) & I365_ENA_MEM(map))
        exca_bclr(sock, I365_ADDRWIN, I365_ENA_MEM(map));
    u16 base = I365_MEM(map);
    u16 i = (u16)((mem->sys_start >> 12) & 0x0FFF);
    if (mem->flags & MAP_16BIT)
        i |= I365_MEM_16BIT;
    if (mem->flags & MAP_0WS)
        i |= I365_MEM_0WS;
    exca_set_pair(sock, (u16)(base + I365_W_START), i);
    i = (u16)((mem->sys_stop >> 12) & 0x0FFF);
    // Division rounds down and the field tops out at three cycles. A speed of 250 ns becomes two
    // cycles and reads back as 240; 360 ns and above read back as 360.
    switch (mem->speed / pcic_cycle_time) {
    case 0: break;
    case 1: i |= I365_MEM_WS1; break;
    case 2: i |= I365_MEM_WS0; break;
    default: i |= I365_MEM_WS1 | I365_MEM_WS0; break;
    }
    exca_set_pair(sock, (u16)(base + I365_W_STOP), i);
    // The subtraction may go below zero when the card address is lower than the system address;
    // masking to 14 bits keeps the wrapped offset that pcic_get_mem_map undoes.
    i = (u16)(((mem->card_start - mem->sys_start) >> 12) & 0x3FFF);
    if (mem->flags & MAP_WRPROT)
        i |= I365_MEM_WRPROT;
    if (mem->flags & MAP_ATTRIB)
        i |= I365_MEM_REG;
    exca_set_pair(sock, (u16)(base + I365_W_OFF), i);
    if (mem->flags & MAP_ACTIVE)
        exca_bset(sock, I365_ADDRWIN, I365_ENA_MEM(map));
    local_irq_restore(flags);
    return 0;
}

// Replaces an irq with the first index that maps to it. An irq with no entry yields index 0 and
// still returns 0, so callers must read 0 as "none".
int pcic_irq_to_index(unsigned int sock, u32* value)
{
    u32 irq = *value;
    *value = 0;
    for (u32 i = 0; i < 16; i++)
        if (pcic_irq_table[i] && pcic_irq_table[i] == irq) {
            *value = i;
            break;
        }
    return 0;
}

int pcic_index_to_irq(unsigned int sock, u32* value)
{
    if (*value > 15)
        return -EINVAL;
    *value = pcic_irq_table[*value];
    return 0;
}

// Status changes of every socket this interrupt serves (0: every socket,
// the poll timer's call).
void pcic_interrupt(int irq, void* dev, trap_frame* regs)
{
    int j;
    // Passes repeat until one finds no events, to pick up changes that arrive while handlers run.
    // The limit of 20 keeps a socket that reports changes endlessly from holding the processor
    // here.
    for (j = 0; j < 20; j++) {
        u32 active = 0;
        for (int i = 0; i < pcic_socket_count; i++) {
            pcic_socket* s = &pcic_sockets[i];
            if (irq != 0 && s->cs_irq != irq)
                continue;
            unsigned long flags = local_irq_save();
            // Reading the register also clears it, so the changes must be turned into events from
            // this one value.
            u8 csc = exca_get((unsigned int)i, I365_CSC);
            if (!csc || !s->handler || (exca_get((unsigned int)i, I365_IDENT) & 0x70)) {
                local_irq_restore(flags);
                continue;
            }
            u32 events = (csc & I365_CSC_DETECT) ? SS_DETECT : 0;
            // Change bits are interpreted by the card mode currently set, with the same split
            // between I/O and memory cards as in pcic_get_status.
            if (exca_get((unsigned int)i, I365_INTCTL) & I365_PC_IOCARD) {
                if (csc & I365_CSC_STSCHG)
                    events |= SS_STSCHG;
            } else {
                if (csc & I365_CSC_BVD1)
                    events |= SS_BATDEAD;
                if (csc & I365_CSC_BVD2)
                    events |= SS_BATWARN;
                if (csc & I365_CSC_READY)
                    events |= SS_READY;
            }
            // Interrupt state is restored before the handler is called, so the handler does not
            // run inside this register sequence and may call the socket operations itself.
            local_irq_restore(flags);
            if (events)
                s->handler(s->info, events);
            active |= events;
        }
        if (!active)
            break;
    }
    // The counter reaches 20 only if every pass found events; a quiet pass breaks out earlier.
    if (j == 20)
        printk("<5>i82365: infinite loop in interrupt handler\n");
}

void pcic_poll(unsigned long data)
{
    pcic_interrupt(0, nullptr, nullptr);
    // The timer is rearmed after the scan, so the interval runs from the end of one poll and polls
    // cannot overlap by way of this timer.
    pcic_poll_timer.expires = jiffies + pcic_poll_interval;
    add_timer(&pcic_poll_timer);
}

static int pcic_proc_read_info(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    pcic_socket* s = (pcic_socket*)data;
    // The type number indexes pcic_chip_types directly, so the rows of that table must stay in the
    // order of the type values.
    int n = sprintf(page, "type:     %s\npsock:    %d\n", pcic_chip_types[s->type].name, s->psock);
    *eof = 1;
    return n;
}

static int pcic_proc_read_exca(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    // Recovers the socket number by pointer subtraction, so data must point to an element of
    // pcic_sockets, as pcic_proc_setup arranges.
    unsigned int sock = (unsigned int)((pcic_socket*)data - pcic_sockets);
    char* p = page;
    unsigned long flags = local_irq_save();
    // Prints 64 registers as four lines of sixteen. The newline follows the group starting at
    // offset 12 of each row, and the whole dump is 192 characters, well within one page.
    for (u16 i = 0; i < 0x40; i += 4)
        p += sprintf(p, "%02x %02x %02x %02x%s", exca_get(sock, i), exca_get(sock, (u16)(i + 1)),
                     exca_get(sock, (u16)(i + 2)), exca_get(sock, (u16)(i + 3)), ((i % 16) == 12) ? "\n" : " ");
    local_irq_restore(flags);
    *eof = 1;
    return (int)(p - page);
}

int pcic_proc_setup(unsigned int sock, proc_entry* dir)
{
    pcic_socket* s = &pcic_sockets[sock];
    if (s->flags & IS_ALIVE)
        return 0;
    (void)create_proc_read_entry("info", 0, dir, pcic_proc_read_info, s);
    (void)create_proc_read_entry("exca", 0, dir, pcic_proc_read_exca, s);
    // Remembering the directory is what lets pcic_proc_remove find the entries; a null value there
    // means none were set up.
    s->proc = dir;
    return 0;
}

void pcic_proc_remove(unsigned int sock)
{
    proc_entry* dir = pcic_sockets[sock].proc;
    if (!dir)
        return;
    remove_proc_entry("info", dir);
    remove_proc_entry("exca", dir);
}

// The initialisers are positional, so their order must match the member order of
// pccard_socket_ops.
pccard_socket_ops pcic_operations = {
    pcic_init,        pcic_suspend,       pcic_register_callback, pcic_inquire,       pcic_get_status,
    pcic_get_socket,  pcic_set_socket,    pcic_get_io_map,        pcic_set_io_map,    pcic_get_mem_map,
    pcic_set_mem_map, pcic_irq_to_index,  pcic_index_to_irq,      pcic_proc_setup,
};
