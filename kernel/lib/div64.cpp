// The 64-bit arithmetic helpers that the compiler calls on a 32-bit processor
// (the cross libgcc is not linked). They are built from 32-bit operations
// only, so none of them can end up calling itself. Division by zero gives a
// quotient of all ones and the dividend as remainder instead of trapping.
#include <tamro/types.h>

namespace {

inline u32 hi32(u64 x) { return (u32)(x >> 32); }
inline u32 lo32(u64 x) { return (u32)x; }
inline u64 make64(u32 hi, u32 lo) { return (u64)hi << 32 | lo; }

int clz32(u32 x) // x != 0
{
    int n = 0;
    if (!(x & 0xffff0000u)) { n += 16; x <<= 16; }
    if (!(x & 0xff000000u)) { n += 8; x <<= 8; }
    if (!(x & 0xf0000000u)) { n += 4; x <<= 4; }
    if (!(x & 0xc0000000u)) { n += 2; x <<= 2; }
    if (!(x & 0x80000000u)) { n += 1; }
    return n;
}

int clz64(u64 x) // x != 0
{
    return hi32(x) ? clz32(hi32(x)) : 32 + clz32(lo32(x));
}

u64 shl(u64 a, unsigned b)
{
    u32 hi = hi32(a), lo = lo32(a);
    b &= 63;
    if (b >= 32)
        return make64(lo << (b - 32), 0);
    if (b == 0)
        return a;
    return make64(hi << b | lo >> (32 - b), lo << b);
}

u64 lshr(u64 a, unsigned b)
{
    u32 hi = hi32(a), lo = lo32(a);
    b &= 63;
    if (b >= 32)
        return hi >> (b - 32);
    if (b == 0)
        return a;
    return make64(hi >> b, lo >> b | hi << (32 - b));
}

u64 ashr(u64 a, unsigned b)
{
    s32 hi = (s32)hi32(a);
    u32 lo = lo32(a);
    b &= 63;
    if (b >= 32)
        return make64((u32)(hi >> 31), (u32)(hi >> (b - 32)));
    if (b == 0)
        return a;
    return make64((u32)(hi >> b), lo >> b | (u32)hi << (32 - b));
}

u64 udivmod(u64 n, u64 d, u64* rem)
{
    u32 nh = hi32(n), nl = lo32(n), dh = hi32(d), dl = lo32(d);
    u64 q, r;
    if (!dh && !dl) {
        q = ~0ull;
        r = n;
    } else if (!nh && !dh) {
        q = nl / dl;
        r = nl % dl;
    } else if (dh > nh || (dh == nh && dl > nl)) {
        q = 0;
        r = n;
    } else if (!dh && dl <= 0xffff) {
        // Long division in 16-bit digits: every partial dividend fits 32 bits.
        u32 qh = nh / dl, t = nh % dl;
        t = t << 16 | nl >> 16;
        u32 q1 = t / dl;
        t = (t % dl) << 16 | (nl & 0xffff);
        u32 q0 = t / dl;
        q = make64(qh, q1 << 16 | q0);
        r = t % dl;
    } else {
        // Shift and subtract, one quotient bit per step.
        int shift = clz64(d) - clz64(n);
        d = shl(d, shift);
        q = 0;
        for (int i = 0; i <= shift; i++) {
            q = shl(q, 1);
            if (n >= d) {
                n -= d;
                q |= 1;
            }
            d = lshr(d, 1);
        }
        r = n;
    }
    if (rem)
        *rem = r;
    return q;
}

inline u64 uabs(s64 x) { return x < 0 ? 0 - (u64)x : (u64)x; }

} // namespace

extern "C" {

u64 __udivmoddi4(u64 n, u64 d, u64* rem) { return udivmod(n, d, rem); }
u64 __udivdi3(u64 n, u64 d) { return udivmod(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d)
{
    u64 r;
    udivmod(n, d, &r);
    return r;
}

s64 __divdi3(s64 n, s64 d)
{
    u64 q = udivmod(uabs(n), uabs(d), nullptr);
    return (s64)(((n < 0) != (d < 0)) ? 0 - q : q);
}

// The remainder takes the sign of the dividend.
s64 __moddi3(s64 n, s64 d)
{
    u64 r;
    udivmod(uabs(n), uabs(d), &r);
    return (s64)(n < 0 ? 0 - r : r);
}

s64 __divmoddi4(s64 n, s64 d, s64* rem)
{
    s64 q = __divdi3(n, d);
    if (rem)
        *rem = (s64)((u64)n - (u64)q * (u64)d);
    return q;
}

s64 __ashldi3(s64 a, int b) { return (s64)shl((u64)a, b); }
s64 __ashrdi3(s64 a, int b) { return (s64)ashr((u64)a, b); }
u64 __lshrdi3(u64 a, int b) { return lshr(a, b); }

s64 __muldi3(s64 a, s64 b)
{
    u32 al = lo32(a), ah = hi32(a), bl = lo32(b), bh = hi32(b);
    u64 low = (u64)al * bl;
    return (s64)make64(hi32(low) + al * bh + ah * bl, lo32(low));
}

s64 __negdi2(s64 a) { return (s64)(0 - (u64)a); }

// 0 when a < b, 1 when equal, 2 when a > b.
int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a == b ? 1 : 2; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a == b ? 1 : 2; }

} // extern "C"
