// TCP/IP header compression for serial links: per-connection copies of
// the last headers on each side, so that a segment travels with a change
// mask and small deltas instead of its 40-byte header.
#ifndef _TAMRO_SLHC_H
#define _TAMRO_SLHC_H
#include <tamro/types.h>

// Change-mask bits of a compressed header.
#define SLHC_NEW_C 0x40
#define SLHC_NEW_I 0x20
#define SLHC_TCP_PUSH 0x10
#define SLHC_NEW_S 0x08
#define SLHC_NEW_A 0x04
#define SLHC_NEW_W 0x02
#define SLHC_NEW_U 0x01
#define SLHC_SPECIAL_I (SLHC_NEW_S | SLHC_NEW_W | SLHC_NEW_U) // echoed interactive traffic
#define SLHC_SPECIAL_D (SLHC_NEW_S | SLHC_NEW_A | SLHC_NEW_W | SLHC_NEW_U) // unidirectional data
#define SLHC_SPECIALS_MASK SLHC_SPECIAL_D

// First byte of a packet in each of the three forms.
#define SL_TYPE_IP 0x40
#define SL_TYPE_UNCOMPRESSED_TCP 0x70
#define SL_TYPE_COMPRESSED_TCP 0x80

#define SLF_TOSS 0x01

struct cstate {
    u8 cs_this;
    cstate* next;
    u8 cs_ip[20];
    u8 cs_tcp[20];
    u8 cs_ipopt[64];
    u8 cs_tcpopt[64];
    int cs_hsize; // IP and TCP headers, in 16-bit words
};

struct slcompress {
    cstate* tstate;
    cstate* rstate;
    u8 tslot_limit, rslot_limit;
    u8 xmit_oldest;
    u8 xmit_current;
    u8 recv_current;
    u8 flags;
    u32 sls_o_nontcp;
    u32 sls_o_tcp;
    u32 sls_o_uncompressed;
    u32 sls_o_compressed;
    u32 sls_o_searches;
    u32 sls_o_misses;
    u32 sls_i_uncompressed;
    u32 sls_i_compressed;
    u32 sls_i_error;
    u32 sls_i_tossed;
    u32 sls_i_runt;
    u32 sls_i_badcheck;
};

extern "C" {
[[nodiscard]] slcompress* slhc_init(int rslots, int tslots);
void slhc_free(slcompress* comp);
// *cpp is set to what is to be sent: ocp (compressed or uncompressed-TCP
// form) or icp unchanged; the result is its length.
int slhc_compress(slcompress* comp, unsigned char* icp, int isize, unsigned char* ocp, unsigned char** cpp,
                  int compress_cid);
// The buffer must have room for 120 more bytes than isize.
int slhc_uncompress(slcompress* comp, unsigned char* icp, int isize);
int slhc_remember(slcompress* comp, unsigned char* icp, int isize);
int slhc_toss(slcompress* comp);
void slhc_i_status(slcompress* comp);
void slhc_o_status(slcompress* comp);
}

#endif
