// The DP8390 Ethernet controller core: register offsets and bits, the
// receive-ring header, and the chip record a card driver fills with its
// ring layout and card-memory access functions.
#ifndef _TAMRO_8390_H
#define _TAMRO_8390_H
#include <tamro/board.h>
#include <tamro/netdevice.h>

// Registers (offsets from the device's io_base)
#define E8390_CMD 0x00
#define EN0_STARTPG 0x01 // page 0 write
#define EN0_STOPPG 0x02
#define EN0_BOUNDARY 0x03
#define EN0_TSR 0x04   // read
#define EN0_TPSR 0x04  // write
#define EN0_TCNTLO 0x05
#define EN0_TCNTHI 0x06
#define EN0_ISR 0x07
#define EN0_RCNTLO 0x0a
#define EN0_RCNTHI 0x0b
#define EN0_RXCR 0x0c
#define EN0_TXCR 0x0d
#define EN0_COUNTER0 0x0d // read
#define EN0_DCFG 0x0e
#define EN0_COUNTER1 0x0e
#define EN0_IMR 0x0f
#define EN0_COUNTER2 0x0f
#define EN1_PHYS 0x01 // page 1: PAR0..5
#define EN1_CURPAG 0x07
#define EN1_MULT 0x08 // MAR0..7

// Command register
#define E8390_STOP 0x01
#define E8390_START 0x02
#define E8390_TRANS 0x04
#define E8390_NODMA 0x20
#define E8390_PAGE0 0x00
#define E8390_PAGE1 0x40
#define CMD_STOP 0x21
#define CMD_START 0x22
#define CMD_PAGE0 0x20
#define CMD_PAGE1 0x60
#define CMD_PAGE1_STOP 0x61
#define CMD_TRANSMIT 0x26

// Interrupt status
#define ENISR_RX 0x01
#define ENISR_TX 0x02
#define ENISR_RX_ERR 0x04
#define ENISR_TX_ERR 0x08
#define ENISR_OVER 0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC 0x40
#define ENISR_ALL 0x3f

// Transmit status
#define ENTSR_PTX 0x01
#define ENTSR_COL 0x04
#define ENTSR_ABT 0x08
#define ENTSR_CRS 0x10
#define ENTSR_FU 0x20
#define ENTSR_CDH 0x40
#define ENTSR_OWC 0x80

// Receive status
#define ENRSR_RXOK 0x01
#define ENRSR_FO 0x08
#define ENRSR_PHY 0x20

#define ENDCFG_WORD 0x49
#define ENDCFG_BYTE 0x48
#define E8390_RXCONFIG 0x04
#define E8390_RXOFF 0x20
#define E8390_TXCONFIG 0x00
#define E8390_TXOFF 0x02

#define TX_PAGES 12 // two buffers of 6 pages

struct e8390_pkt_hdr {
    u8 status;
    u8 next;
    u16 count; // little-endian, header included
};

// ei_state.flags
#define EI_WORD16 0x2
#define EI_TXING 0x4
#define EI_IRQLOCK 0x8
#define EI_DMAING 0x10 // the card driver's remote DMA is running

struct ei_state {
    const char* driver_name;
    void (*chip_reset)(net_device* dev);
    void (*read_ring_header)(net_device* dev, e8390_pkt_hdr* hdr, int ring_page);
    void (*copy_to_card)(net_device* dev, int count, const unsigned char* buf, int start_page);
    void (*copy_from_card)(net_device* dev, int count, sk_buff* skb, int ring_offset);
    u8 mc_filter[8];
    unsigned flags;
    u8 tx_first_page;
    u8 rx_first_page;
    u8 rx_stop_page;
    u8 rx_next_page;
    u8 xcvr_select;
    u8 tx_waiting;
    s16 tx1, tx2;
    s16 lasttx;
    if_stats stats;
};

static inline ei_state* ei_local(net_device* dev)
{
    return (ei_state*)dev->priv;
}

static inline u8 ei_inb(unsigned long port)
{
    return *(volatile u8*)(mips_io_port_base + port);
}

static inline void ei_outb(u8 v, unsigned long port)
{
    *(volatile u8*)(mips_io_port_base + port) = v;
}

// The multicast hash: CRC-32 (polynomial 0x04c11db7, initial all ones,
// each byte least significant bit first, no final inversion) of the
// address; its top three bits choose the filter byte, the next three the bit.
static inline u32 ei_ether_crc(const u8* addr, int len)
{
    u32 crc = 0xffffffffu;
    for (int i = 0; i < len; i++) {
        u8 b = addr[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1)
            crc = (crc << 1) ^ ((((crc >> 31) ^ b) & 1) ? 0x04c11db7u : 0);
    }
    return crc;
}

static inline void ei_hash_position(const u8* addr, int* byte, int* bit)
{
    u32 crc = ei_ether_crc(addr, 6);
    *byte = (int)(crc >> 29);
    *bit = (int)((crc >> 26) & 7);
}

extern "C" {
int ei_device_setup(net_device* dev);
int ei_open(net_device* dev);
int ei_close(net_device* dev);
void ei_chip_init(net_device* dev, int start);
void net_interrupt(int irq, void* dev_id, trap_frame* frame);
int ei_start_xmit(sk_buff* skb, net_device* dev);
void ei_tx_timeout(net_device* dev);
if_stats* ei_get_stats(net_device* dev);
void ei_set_multicast_list(net_device* dev);
void ei_load_mc_filter(net_device* dev);
void trigger_send(net_device* dev, unsigned length, int start_page);
}

#endif
