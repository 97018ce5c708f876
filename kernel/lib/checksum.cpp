// Internet checksum over byte buffers. The sum is kept in 32 bits with
// end-around carry and folded to 16 bits only once at the end. Buffers of 56
// bytes and more are summed in aligned words, 128 bytes per loop pass.
#include <asm/checksum.h>
#include <tamro/string.h>

namespace {

// Word loads are volatile only to keep them in program order: left free, the
// compiler hoists all 32 loads of a 128-byte block ahead of their sums, runs
// out of registers and spills inside the loop.
typedef volatile u32 __attribute__((may_alias)) word;
typedef u16 __attribute__((may_alias)) half;
struct __attribute__((packed, may_alias)) unaligned_word {
    u32 v;
};

inline u32 addc(u32 acc, u32 v)
{
    acc += v;
    return acc + (acc < v);
}

#define SUM4(w, i)                      \
    do {                                \
        acc = addc(acc, (w)[(i) + 0]);  \
        acc = addc(acc, (w)[(i) + 1]);  \
        acc = addc(acc, (w)[(i) + 2]);  \
        acc = addc(acc, (w)[(i) + 3]);  \
    } while (0)
#define SUM32BYTES(w) \
    do {              \
        SUM4(w, 0);   \
        SUM4(w, 4);   \
        (w) += 8;     \
    } while (0)

} // namespace

extern "C" u32 csum_partial(const void* buf, int len, u32 sum)
{
    const unsigned char* p = (const unsigned char*)buf;
    u32 acc = 0;
    bool odd = false;

    if (len <= 0)
        return sum;
    if (len >= 8) {
        // An odd start sums memory-aligned units, which swaps the bytes of
        // every unit; the folded result is swapped back below.
        if ((uintptr_t)p & 1) {
            acc = (u32)*p++ << 8;
            len--;
            odd = true;
        }
        if ((uintptr_t)p & 2) {
            acc = addc(acc, *(const half*)p);
            p += 2;
            len -= 2;
        }
        const word* w = (const word*)p;
        unsigned words;
        if (len < 56) {
            words = (unsigned)len >> 2;
        } else {
            if ((uintptr_t)w & 4) {
                acc = addc(acc, w[0]);
                w += 1;
                len -= 4;
            }
            if ((uintptr_t)w & 8) {
                acc = addc(acc, w[0]);
                acc = addc(acc, w[1]);
                w += 2;
                len -= 8;
            }
            if ((uintptr_t)w & 16) {
                SUM4(w, 0);
                w += 4;
                len -= 16;
            }
            for (unsigned n = (unsigned)len >> 7; n; n--) {
                SUM32BYTES(w);
                SUM32BYTES(w);
                SUM32BYTES(w);
                SUM32BYTES(w);
            }
            if (len & 64) {
                SUM32BYTES(w);
                SUM32BYTES(w);
            }
            if (len & 32) {
                SUM32BYTES(w);
            }
            words = (len & 0x1c) >> 2;
        }
        for (; words; words--)
            acc = addc(acc, *w++);
        p = (const unsigned char*)w;
        len &= 3;
    }

    if (len & 4) {
        acc = addc(acc, ((const unaligned_word*)p)->v);
        p += 4;
    }
    u32 t = 0;
    if (len & 2) {
        t = p[0] | (u32)p[1] << 8;
        p += 2;
    }
    t <<= 16;
    if (len & 1)
        t |= *p;
    acc = addc(acc, t);

    // 16-bit ones'-complement sum of the two halves.
    u32 high = acc << 16;
    acc += high;
    acc = (acc >> 16) + (acc < high);
    if (odd)
        acc = ((acc & 0xff) << 8) | (acc >> 8);
    return addc(acc, sum);
}

extern "C" u32 csum_partial_copy(const void* src, void* dst, int len, u32 sum)
{
    sum = csum_partial(src, len, sum);
    memcpy(dst, src, len);
    return sum;
}
