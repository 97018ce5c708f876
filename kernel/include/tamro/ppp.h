// PPP: the generic layer joining channels (serial lines running a PPP
// framing) to units (the "ppp%d" interfaces), its daemon interface on
// /dev/ppp, and the asynchronous line discipline.
#ifndef _TAMRO_PPP_H
#define _TAMRO_PPP_H
#include <tamro/netdevice.h>
#include <tamro/skbuff.h>
#include <tamro/types.h>
#include <tamro/wait.h>

#define PPP_MAJOR 108
#define N_PPP 3
#define PPP_MRU 1500
#define PPP_VERSION "2.4.1"

// PPP protocol numbers
#define PPP_IP 0x21
// The low byte of each protocol number here is odd and the high byte of a two-byte one even, so a
// receiver can tell a number compressed to one byte (0x21) from a full one (0x80 0xFD) by its
// first byte.
#define PPP_AT 0x29
#define PPP_IPX 0x2B
#define PPP_VJC_COMP 0x2D
#define PPP_VJC_UNCOMP 0x2F
#define PPP_IPV6 0x57
#define PPP_COMP 0xFD
#define PPP_CCPFRAG 0xFB
#define PPP_CCP 0x80FD
#define PPP_CCPFRAG_CTL 0x80FB
#define PPP_LCP 0xC021

#define PPP_ALLSTATIONS 0xFF
#define PPP_UI 0x03
#define PPP_FLAG 0x7E
#define PPP_ESCAPE 0x7D
// XORed into a byte sent after PPP_ESCAPE, so a 0x7E in the data travels as 0x7D 0x5E and is never
// taken for a frame's end.
#define PPP_TRANS 0x20
#define PPP_INITFCS 0xFFFF
// What the running checksum comes to when it starts at PPP_INITFCS and covers an intact frame
// including its two complemented checksum bytes.
#define PPP_GOODFCS 0xF0B8

// Unit flags
#define SC_COMP_PROT 0x00000001
#define SC_COMP_AC 0x00000002
#define SC_COMP_TCP 0x00000004
#define SC_NO_TCP_CCID 0x00000008
#define SC_REJ_COMP_TCP 0x00000020
#define SC_CCP_OPEN 0x00000040
#define SC_CCP_UP 0x00000080
#define SC_LOOP_TRAFFIC 0x00000200
#define SC_MULTILINK 0x00000400
// Covers SC_COMP_TCP to SC_MULTILINK but not SC_COMP_PROT, SC_COMP_AC or the run, error and
// receive bits above.
#define SC_MASK 0x00004EEC
#define SC_COMP_RUN 0x00001000
#define SC_DECOMP_RUN 0x00002000
#define SC_DC_ERROR 0x00400000
#define SC_DC_FERROR 0x00800000
#define SC_RCV_BITS 0x0F000000

// Ioctls of /dev/ppp and of a PPP terminal
#define PPPIOCGFLAGS 0x4004745A
#define PPPIOCSFLAGS 0x80047459
#define PPPIOCGASYNCMAP 0x40047458
#define PPPIOCSASYNCMAP 0x80047457
#define PPPIOCGUNIT 0x40047456
#define PPPIOCGRASYNCMAP 0x40047455
#define PPPIOCSRASYNCMAP 0x80047454
#define PPPIOCGMRU 0x40047453
#define PPPIOCSMRU 0x80047452
#define PPPIOCSMAXCID 0x80047451
// The argument's size is part of the command number: 0x20 here is 32 bytes, the eight words of
// xaccm. Changing an argument's size changes the command.
#define PPPIOCGXASYNCMAP 0x40207450
#define PPPIOCSXASYNCMAP 0x8020744F
#define PPPIOCXFERUNIT 0x2000744E
#define PPPIOCSCOMPRESS 0x800C744D
#define PPPIOCGNPMODE 0xC008744C
#define PPPIOCSNPMODE 0x8008744B
#define PPPIOCGDEBUG 0x40047441
#define PPPIOCSDEBUG 0x80047440
#define PPPIOCGIDLE 0x4008743F
#define PPPIOCNEWUNIT 0xC004743E
#define PPPIOCATTACH 0x8004743D
#define PPPIOCDETACH 0x8004743C
#define PPPIOCCONNECT 0x8004743A
#define PPPIOCDISCONN 0x20007439
#define PPPIOCATTCHAN 0x80047438
#define SIOCGPPPSTATS 0x89F0
#define SIOCGPPPVER 0x89F1
#define SIOCGPPPCSTATS 0x89F2

// Network-protocol modes
#define NPMODE_PASS 0
#define NPMODE_DROP 1
#define NPMODE_ERROR 2
#define NPMODE_QUEUE 3
#define NUM_NP 4

struct ppp_channel;
struct ppp_channel_ops {
    // 1 when the frame was taken, 0 when the channel is busy.
    int (*start_xmit)(ppp_channel* chan, sk_buff* skb);
    int (*ioctl)(ppp_channel* chan, unsigned int cmd, unsigned long arg);
};

struct ppp_channel {
    void* priv;
    ppp_channel_ops* ops;
    int mtu;
    int hdrlen;
    void* ppp; // the generic layer's record
};

struct compstat {
    u32 unc_bytes, unc_packets, comp_bytes, comp_packets, inc_bytes, inc_packets, in_count, bytes_out;
    u32 ratio;
    u32 pad;
};
static_assert(sizeof(compstat) == 40, "one direction of the compressor statistics");

// Each direction has its own state: what an alloc returns is the state passed to that direction's
// other calls, with init before any data and free last.
struct compressor {
    int compress_proto;
    void* (*comp_alloc)(unsigned char* options, int opt_len);
    void (*comp_free)(void* state);
    int (*comp_init)(void* state, unsigned char* options, int opt_len, int unit, int opthdr, int debug);
    void (*comp_reset)(void* state);
    int (*compress)(void* state, unsigned char* rptr, unsigned char* obuf, int isize, int osize);
    void (*comp_stat)(void* state, compstat* stats);
    void* (*decomp_alloc)(unsigned char* options, int opt_len);
    void (*decomp_free)(void* state);
    int (*decomp_init)(void* state, unsigned char* options, int opt_len, int unit, int opthdr, int mru,
                       int debug);
    void (*decomp_reset)(void* state);
    int (*decompress)(void* state, unsigned char* ibuf, int isize, unsigned char* obuf, int osize);
    void (*incomp)(void* state, unsigned char* ibuf, int icnt);
    void (*decomp_stat)(void* state, compstat* stats);
};
// Both errors are negative, so they can't be mistaken for a decompressed length.
#define DECOMP_ERROR (-1)
#define DECOMP_FATALERROR (-2)

struct filp;
struct poll_table;

extern "C" {
[[nodiscard]] int ppp_register_channel(ppp_channel* chan);
void ppp_unregister_channel(ppp_channel* chan);
int ppp_unit_number(ppp_channel* chan);
void ppp_input(ppp_channel* chan, sk_buff* skb);
void ppp_input_error(ppp_channel* chan, int code);
void ppp_output_wakeup(ppp_channel* chan);
ssize_t ppp_channel_read(ppp_channel* chan, filp* file, unsigned char* buf, size_t count);
ssize_t ppp_channel_write(ppp_channel* chan, const unsigned char* buf, size_t count);
unsigned int ppp_channel_poll(ppp_channel* chan, filp* file, poll_table* wait);
int ppp_channel_ioctl(ppp_channel* chan, unsigned int cmd, unsigned long arg);
[[nodiscard]] int ppp_register_compressor(compressor* cp);
void ppp_unregister_compressor(compressor* cp);

// The asynchronous framing's pure pieces.
extern const u16 ppp_crc16_table[256];
// Takes and returns the running value, so a frame can be summed in pieces by passing each result
// into the next call.
u16 ppp_fcs16(u16 fcs, const unsigned char* p, int len);
}

// The asynchronous discipline's record, one per terminal using it.
struct tty_struct;
struct ppp_async {
    tty_struct* tty;
    u32 flags;
    u32 state;
    u32 rbits;
    int mru;
    unsigned long xmit_flags;
    // One bit for each of the 256 byte values, set when the byte must be escaped: 0x7D is word 3
    // (0x7D >> 5), bit 29 (0x7D & 31).
    u32 xaccm[8];
    u32 raccm;
    // A full frame doesn't fit in obuf, so the frame, its position and its checksum so far are
    // kept here for encoding to resume.
    sk_buff* tpkt;
    int tpkt_pos;
    u16 tfcs;
    unsigned char* optr;
    unsigned char* olim;
    unsigned long last_xmit;
    sk_buff* rpkt;
    int lcp_fcs;
    // Embedded, so the channel must be unregistered before this record is freed.
    ppp_channel chan;
    unsigned char obuf[256];
    // Counters of what the receiver dropped, by cause.
    u32 rx_bad_fcs, rx_runts, rx_too_long, rx_aborted;
};

// Receive state bits of ppp_async
#define SC_TOSS 0x20000000
// Has to outlast a call, as an escape byte may end one buffer and the byte it applies to begin the
// next. Like SC_TOSS it lies clear of the unit flags and SC_RCV_BITS.
#define SC_ESCAPE 0x40000000
// Bit numbers, not masks like the two above: as a mask, 0 would test nothing.
#define XMIT_WAKEUP 0
#define XMIT_FULL 1

extern "C" {
void async_lcp_peek(ppp_async* ap, const unsigned char* data, int len, int inbound);
int ppp_async_encode(ppp_async* ap);
// A buffer from the terminal needn't line up with frames: one may hold several or only part of
// one, so the unfinished frame waits in the record between calls.
void ppp_async_input(ppp_async* ap, const unsigned char* buf, const char* flags, int count);
}

#endif
