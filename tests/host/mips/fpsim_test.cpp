// The floating-point simulator: conversions to a 32-bit integer of the
// special values, the finite values that can reach it, the operations it
// leaves alone and the ones it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "traps_host.h"

using namespace ktraps;
using insn_emul::fp_simulate_with;

namespace {

// Encodes COP1 instructions, runs them through the simulator on a plain register array, and checks
// both the return value and the registers. Conversions go through two helpers whose results are
// compared with fixed words for special values and with ref_word for finite ones. The remaining
// tests cover register pairing, formats and function codes. A true result means the instruction
// was accepted, which does not imply that a register was written.
constexpr uint32_t S = 16, D = 17, W = 20;
constexpr uint32_t CVT_W = 36;

struct fp_regs {
    uint32_t r[32];
    // The filler differs per register, so a destination that was never written, or a source read
    // from the wrong place, is recognisable.
    fp_regs()
    {
        for (int i = 0; i < 32; i++)
            r[i] = 0xc0de0000u + i;
    }
    uint32_t get_single(unsigned n) { return r[n]; }
    void set_single(unsigned n, uint32_t v) { r[n] = v; }
    // The lower word is in register n and the upper word in n + 1, so n must be at most 30.
    uint64_t get_double(unsigned n) { return (uint64_t)r[n + 1] << 32 | r[n]; }
    void put_double(unsigned n, uint64_t v)
    {
        r[n] = (uint32_t)v;
        r[n + 1] = (uint32_t)(v >> 32);
    }
};

// Copying the bytes keeps the exact pattern, including the sign of -0.0, where a numeric
// conversion would not.
uint32_t bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Converts register 4 into register 6. It uses EXPECT because ASSERT needs a function returning
// void; if the simulator wrote nothing, the filler 0xc0de0006 comes back.
uint32_t cvt_single(uint32_t v)
{
    fp_regs r;
    r.r[4] = v;
    EXPECT_TRUE(fp_simulate_with(cop1(S, 0, 4, 6, CVT_W), r));
    return r.r[6];
}

// The source is the pair 8 and 9, but the result is one word in register 2.
uint32_t cvt_double(uint64_t v)
{
    fp_regs r;
    r.put_double(8, v);
    EXPECT_TRUE(fp_simulate_with(cop1(D, 0, 8, 2, CVT_W), r));
    return r.r[2];
}

// Reference for finite values: truncation, saturating at the limits.
uint32_t ref_word(double v)
{
    // The limits are tested before the cast, since converting an out-of-range double to an integer
    // is undefined in C++. 2147483647.75 passes this test and truncates to 0x7fffffff.
    if (v >= 2147483648.0)
        return 0x7fffffffu;
    if (v <= -2147483648.0)
        return 0x80000000u;
    // Truncation goes toward zero: -2.5 becomes -2, which is 0xfffffffe.
    return (uint32_t)(int32_t)std::trunc(v);
}

TEST(KtrapsFpsim, SingleSpecialValues)
{
    EXPECT_EQ(cvt_single(0x7fc00000), 0x7fffffffu); // quiet NaN
    EXPECT_EQ(cvt_single(0x7f800001), 0x7fffffffu); // signalling NaN
    EXPECT_EQ(cvt_single(0xffc00000), 0x7fffffffu); // NaN with the sign set
    EXPECT_EQ(cvt_single(0x7f800000), 0x7fffffffu); // +inf
    EXPECT_EQ(cvt_single(0xff800000), 0x80000000u); // -inf
}

TEST(KtrapsFpsim, DoubleSpecialValues)
{
    EXPECT_EQ(cvt_double(0x7ff0000000000000ull), 0x7fffffffu); // +inf
    EXPECT_EQ(cvt_double(0xfff0000000000000ull), 0x80000000u); // -inf
    EXPECT_EQ(cvt_double(0x7ff0000000000001ull), 0x7fffffffu); // NaN from the lower word only
    EXPECT_EQ(cvt_double(0x7ff8000000000000ull), 0x7fffffffu); // quiet NaN
    EXPECT_EQ(cvt_double(0xfff0000100000000ull), 0x7fffffffu); // NaN from the upper mantissa
}

TEST(KtrapsFpsim, FiniteValuesTruncateAndSaturate)
{
    const double cases[] = {0.0, -0.0, 0.5, -0.999, 1.0, 2.5, -2.5, 12345.678, -8388607.5, 16777217.0,
                            2147483647.0, 2147483647.75, 2147483648.0, -2147483648.0, -2147483649.0,
                            3e9, -3e9, 1e300, -1e300, std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min()};
    for (double v : cases) {
        SCOPED_TRACE(v);
        EXPECT_EQ(cvt_double(bits(v)), ref_word(v));
        // Narrowing can change the value: 2147483647.0 rounds up to 2147483648.0f, so the
        // reference is computed from f and not from v. 1e300 becomes infinite and is skipped.
        const float f = (float)v;
        if (std::isfinite(f)) {
            EXPECT_EQ(cvt_single(bits(f)), ref_word(f));
        }
    }
    EXPECT_EQ(cvt_single(0x00000001), 0u); // single denormal
    EXPECT_EQ(cvt_single(0x807fffff), 0u);

    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(6);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 20000; i++) {
        // Random bit patterns, rather than random numbers, spread the inputs over all exponents
        // and both signs.
        const uint32_t sb = any(rng);
        float f;
        std::memcpy(&f, &sb, 4);
        if (std::isfinite(f)) {
            ASSERT_EQ(cvt_single(sb), ref_word(f)) << std::hex << sb;
        }
        const uint64_t db = (uint64_t)any(rng) << 32 | any(rng);
        double d;
        std::memcpy(&d, &db, 8);
        if (std::isfinite(d)) {
            ASSERT_EQ(cvt_double(db), ref_word(d)) << std::hex << db;
        }
    }
}

TEST(KtrapsFpsim, DoublePairStartsAtTheEvenRegister)
{
    fp_regs r;
    r.put_double(10, 0xfff0000000000000ull);
    // Starting the pair at 11 would take the upper word from the filler in register 12 and give
    // about -30720 instead of the saturated value.
    EXPECT_TRUE(fp_simulate_with(cop1(D, 0, 11, 3, CVT_W), r)); // fs odd: the pair at 10
    EXPECT_EQ(r.r[3], 0x80000000u);
}

TEST(KtrapsFpsim, CvtWOfAnyOtherFormatIsRefused)
{
    // The word format is refused too, although it is a valid operand format for other conversions.
    for (uint32_t fmt : {W, 21u, 22u, 23u, 18u, 19u}) {
        fp_regs r, before;
        EXPECT_FALSE(fp_simulate_with(cop1(fmt, 0, 4, 6, CVT_W), r)) << fmt;
        EXPECT_EQ(std::memcmp(r.r, before.r, sizeof r.r), 0);
    }
}

TEST(KtrapsFpsim, FunctionTableLeavesAloneOrRefuses)
{
    for (uint32_t fn = 0; fn < 64; fn++) {
        if (fn == CVT_W)
            continue;
        // Function 36 was skipped above; what remains accepted is 0 to 15, 32, 33 and 48 to 63.
        const bool unknown = (fn >= 16 && fn <= 31) || fn == 34 || fn == 35 || (fn >= 37 && fn <= 47);
        for (uint32_t fmt : {S, D}) {
            fp_regs r, before;
            r.r[4] = 0x7fc00000; // a NaN source, so a wrong conversion would show
            // The reference copy gets the same source, so the comparison sees just what the
            // simulator changed.
            before.r[4] = r.r[4];
            EXPECT_EQ(fp_simulate_with(cop1(fmt, 2, 4, 6, fn), r), !unknown) << "function " << fn;
            EXPECT_EQ(std::memcmp(r.r, before.r, sizeof r.r), 0) << "function " << fn;
        }
    }
}

TEST(KtrapsFpsim, UnimplementedAddLeavesTheDestination)
{
    fp_regs r;
    r.r[0] = 0x3f800000;
    // A signalling NaN as operand: the call is accepted, yet the destination keeps its old value.
    r.r[2] = 0x7f800001;
    r.r[4] = 0x12345678;
    EXPECT_TRUE(fp_simulate_with(cop1(S, 2, 0, 4, 0), r)); // add.s $f4, $f0, $f2
    EXPECT_EQ(r.r[4], 0x12345678u);
}

} // namespace
