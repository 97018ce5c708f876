// The i82365 socket driver's own records: the register layout of one
// socket, the chip types the probe tells apart and the per-socket record,
// shared by the register operations and the boot-time probe.
#ifndef _PCCARD_I82365_H
#define _PCCARD_I82365_H

#include <tamro/pccard.h>

// Registers, by index within a socket's 64.
#define I365_IDENT 0x00
#define I365_STATUS 0x01
#define I365_POWER 0x02
#define I365_INTCTL 0x03
#define I365_CSC 0x04
#define I365_CSCINT 0x05
#define I365_ADDRWIN 0x06
#define I365_IOCTL 0x07
#define I365_IO(map) (0x08 + ((map) << 2))
#define I365_MEM(map) (0x10 + ((map) << 3))
#define I365_W_START 0
#define I365_W_STOP 2
#define I365_W_OFF 4
#define I365_GENCTL 0x16
#define I365_GBLCTL 0x1E

// Interface status.
#define I365_CS_BVD1 0x01
#define I365_CS_STSCHG 0x01
#define I365_CS_BVD2 0x02
#define I365_CS_DETECT 0x0C
#define I365_CS_WRPROT 0x10
#define I365_CS_READY 0x20
#define I365_CS_POWERON 0x40
// Power control.
#define I365_PWR_OUT 0x80
#define I365_PWR_NORESET 0x40
#define I365_PWR_AUTO 0x20
#define I365_VCC_MASK 0x18
#define I365_VCC_5V 0x10
#define I365_VCC_3V 0x18
#define I365_VPP1_MASK 0x03
#define I365_VPP1_5V 0x01
#define I365_VPP1_12V 0x02
#define I365_VPP2_5V 0x04
#define I365_VPP2_12V 0x08
// Interrupt and general control.
#define I365_IRQ_MASK 0x0F
#define I365_INTR_ENA 0x10
#define I365_PC_IOCARD 0x20
#define I365_PC_RESET 0x40
// Status change and its interrupt configuration.
#define I365_CSC_BVD1 0x01
#define I365_CSC_STSCHG 0x01
#define I365_CSC_BVD2 0x02
#define I365_CSC_READY 0x04
#define I365_CSC_DETECT 0x08
// Window enable.
#define I365_ENA_IO(map) (0x40 << (map))
#define I365_ENA_MEM(map) (0x01 << (map))
// I/O control, per window nibble.
#define I365_IOCTL_MASK(map) (0x0F << ((map) << 2))
#define I365_IOCTL_WAIT(map) (0x08 << ((map) << 2))
#define I365_IOCTL_0WS(map) (0x04 << ((map) << 2))
#define I365_IOCTL_IOCS16(map) (0x02 << ((map) << 2))
#define I365_IOCTL_16BIT(map) (0x01 << ((map) << 2))
// Memory window pairs.
#define I365_MEM_16BIT 0x8000
#define I365_MEM_0WS 0x4000
#define I365_MEM_WS1 0x4000
#define I365_MEM_WS0 0x8000
#define I365_MEM_WRPROT 0x8000
#define I365_MEM_REG 0x4000
#define I365_GENCTL_SWINT 0x20

// Chip types and their flags.
enum pcic_type {
    IS_I82365A, IS_I82365B, IS_I82365DF, IS_IBM, IS_RF5Cx96, IS_VLSI, IS_QT2, IS_QT3, IS_PD6710, IS_PD672X,
    IS_VT83C469, PCIC_TYPE_COUNT
};
#define IS_QTFAMILY 0x0001
#define IS_CIRRUS 0x0002
#define IS_VIA 0x0010
#define IS_QT3_POWER 0x0800
#define IS_DF_PWR 0x1000
#define IS_PCI 0x2000
#define IS_ALIVE 0x8000

struct pcic_chip_type {
    const char* name;
    u16 flags;
};
extern const pcic_chip_type pcic_chip_types[PCIC_TYPE_COUNT];

struct pcic_cirrus_state {
    u8 misc1, misc2;
    u8 timer[6];
};
struct pcic_qt_state {
    u8 ctl, ema;
};

struct pcic_socket {
    u16 type;
    u16 flags;
    ss_socket_caps cap;
    u16 ioaddr;
    u16 psock;
    u8 cs_irq;   // system interrupt of the status changes, 0 when polled
    u8 cs_index; // the controller's index for it (register 0x05)
    u8 intr;
    ss_callback_t handler;
    void* info;
    proc_entry* proc;
    union {
        pcic_cirrus_state cirrus;
        pcic_qt_state qt;
    } state;
};

#define PCIC_MAX_SOCKETS 8
extern pcic_socket pcic_sockets[PCIC_MAX_SOCKETS];
extern u32 pcic_poll_interval;
extern kernel_timer pcic_poll_timer;

// Port access (i82365_io.cpp; a host test brings its own).
extern "C" {
u8 pcic_inb(unsigned int port);
void pcic_outb(u8 value, unsigned int port);
}

u8 exca_get(unsigned int sock, u16 reg);
void exca_set(unsigned int sock, u16 reg, u8 value);
void exca_bset(unsigned int sock, u16 reg, u8 mask);
void exca_bclr(unsigned int sock, u16 reg, u8 mask);
void exca_bflip(unsigned int sock, u16 reg, u8 mask, int on);
u16 exca_get_pair(unsigned int sock, u16 reg);
void exca_set_pair(unsigned int sock, u16 reg, u16 value);

void pcic_get_host_state(unsigned int sock);
void pcic_set_host_state(unsigned int sock);
void pcic_interrupt(int irq, void* dev, trap_frame* regs);
void pcic_poll(unsigned long data);
void pcic_proc_remove(unsigned int sock);

int pcic_init(unsigned int sock);
int pcic_suspend(unsigned int sock);
int pcic_register_callback(unsigned int sock, ss_callback_t handler, void* info);
int pcic_inquire(unsigned int sock, ss_socket_caps* cap);
int pcic_get_status(unsigned int sock, u32* value);
int pcic_get_socket(unsigned int sock, ss_socket_state* state);
int pcic_set_socket(unsigned int sock, ss_socket_state* state);
int pcic_get_io_map(unsigned int sock, ss_io_map* io);
int pcic_set_io_map(unsigned int sock, ss_io_map* io);
int pcic_get_mem_map(unsigned int sock, ss_mem_map* mem);
int pcic_set_mem_map(unsigned int sock, ss_mem_map* mem);
int pcic_irq_to_index(unsigned int sock, u32* value);
int pcic_index_to_irq(unsigned int sock, u32* value);
int pcic_proc_setup(unsigned int sock, proc_entry* dir);

#endif
