/* Internet checksum (RFC 1071) in little-endian byte order: the first byte of
 * a buffer is the low byte of its first 16-bit unit. Partial sums are 32-bit
 * and chain; csum_fold reduces one to the 16-bit checksum. */
#ifndef _ASM_CHECKSUM_H
#define _ASM_CHECKSUM_H
#include <tamro/types.h>

extern "C" {
/* Partial sum of len bytes at buf, added to sum with end-around carry. */
u32 csum_partial(const void* buf, int len, u32 sum);
/* csum_partial of src, then len bytes copied to dst. */
u32 csum_partial_copy(const void* src, void* dst, int len, u32 sum);
/* Copies from user space and sums what reached dst; a fault zeroes the bytes
 * not copied (they are summed as zeros) and stores -14 through err. */
u32 csum_partial_copy_from_user(const void* src, void* dst, int len, u32 sum, int* err);
}

/* 32-bit addition with the carry out added back. */
static inline u32 csum_add(u32 a, u32 b)
{
    a += b;
    return a + (a < b);
}

/* The 16-bit checksum of a partial sum: its folded complement. */
static inline u16 csum_fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

/* Header checksum of an IPv4 header of ihl 32-bit words (ihl >= 5, word
 * aligned); 0 when the stored checksum is right. */
static inline u16 ip_fast_csum(const void* iph, unsigned int ihl)
{
    typedef u32 __attribute__((may_alias)) word;
    const word* w = (const word*)iph;
    u32 sum = 0;
    for (unsigned int i = 0; i < ihl; i++)
        sum = csum_add(sum, w[i]);
    return csum_fold(sum);
}

/* Adds the TCP/UDP pseudo header to sum. Addresses are as stored in the
 * packet (network order); len and proto are host values. */
static inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, unsigned short len,
                                     unsigned short proto, u32 sum)
{
    sum = csum_add(sum, saddr);
    sum = csum_add(sum, daddr);
    /* On a little-endian machine (len + proto) << 8 sums like the
     * big-endian 16-bit fields of the header. */
    return csum_add(sum, ((u32)len + proto) << 8);
}

static inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, unsigned short len,
                                    unsigned short proto, u32 sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

/* The complete checksum of a buffer, as stored in ICMP and the like. */
static inline u16 ip_compute_csum(const void* buf, int len)
{
    return csum_fold(csum_partial(buf, len, 0));
}

#endif
