// The 64-bit arithmetic helpers against the host's own 64-bit arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "klib_names.h"

namespace {

// Runs each helper and the host's native operator on the same operands and requires equal results.
// One list feeds nearly all the checks: 20 fixed values, most of them at the 16-, 32- and 64-bit
// edges, plus 400 random ones from a fixed seed, so each run sees the same 420. The pairwise tests
// cross the list with itself. Pairs for which the host's own division is undefined are skipped
// there and get literal expected answers in a separate test.
std::vector<uint64_t> operands()
{
    std::vector<uint64_t> v = {0,           1,           2,          3,          7,          10,
                               0xffff,      0x10000,     0x10001,    0xfffffffe, 0xffffffff, 0x100000000,
                               0x100000001, 0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff,
                               0xfffffffffffffffe, 0x123456789abcdef0, 1000000000, 0xffff0000ffff};
    std::mt19937_64 rng(64);
    for (int i = 0; i < 400; i++) {
        int bits = 1 + (int)(rng() % 64); // spread over every magnitude
        // With bits at 3 the mask is (1 << 3) - 1 = 7. Shifting a 64-bit value by 64 is undefined,
        // so the full-width case takes the raw random number instead.
        v.push_back(bits == 64 ? rng() : rng() & ((1ull << bits) - 1));
    }
    return v;
}

TEST(KlibDiv64, UnsignedDivisionAndRemainder)
{
    auto v = operands();
    for (uint64_t n : v)
        for (uint64_t d : v) {
            if (!d)
                continue;
            ASSERT_EQ(__udivdi3(n, d), n / d) << n << " / " << d;
            ASSERT_EQ(__umoddi3(n, d), n % d) << n << " % " << d;
            uint64_t r = 0;
            ASSERT_EQ(__udivmoddi4(n, d, &r), n / d);
            ASSERT_EQ(r, n % d);
        }
}

TEST(KlibDiv64, SignedDivisionTruncatesTowardZero)
{
    auto v = operands();
    for (uint64_t un : v)
        for (uint64_t ud : v) {
            int64_t n = (int64_t)un, d = (int64_t)ud;
            // INT64_MIN / -1 would be 2^63, which int64_t cannot hold, so the host's own division
            // may trap on it just as it may on zero.
            if (!d || (n == INT64_MIN && d == -1))
                continue;
            ASSERT_EQ(__divdi3(n, d), n / d) << n << " / " << d;
            ASSERT_EQ(__moddi3(n, d), n % d) << n << " % " << d;
            int64_t r = 0;
            ASSERT_EQ(__divmoddi4(n, d, &r), n / d);
            ASSERT_EQ(r, n % d);
        }
    EXPECT_EQ(__divdi3(-7, 2), -3);
    EXPECT_EQ(__moddi3(-7, 2), -1);
    EXPECT_EQ(__moddi3(7, -2), 1);
}

TEST(KlibDiv64, DivisionByZeroAndOverflowDoNotTrap)
{
    EXPECT_EQ(__udivdi3(12345, 0), UINT64_MAX);
    EXPECT_EQ(__umoddi3(12345, 0), 12345u);
    EXPECT_EQ(__divdi3(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(__moddi3(INT64_MIN, -1), 0);
}

TEST(KlibDiv64, ShiftsMultiplyAndCompare)
{
    auto v = operands();
    for (uint64_t a : v) {
        for (int b = 0; b < 64; b++) {
            ASSERT_EQ((uint64_t)__ashldi3((int64_t)a, b), a << b) << a << " << " << b;
            ASSERT_EQ(__lshrdi3(a, b), a >> b) << a << " >> " << b;
            ASSERT_EQ(__ashrdi3((int64_t)a, b), (int64_t)a >> b) << a << " >>s " << b;
        }
        // Unsigned subtraction wraps, so the expected value is defined even for
        // 0x8000000000000000, which is its own negation.
        ASSERT_EQ((uint64_t)__negdi2((int64_t)a), 0 - a);
    }
    for (uint64_t a : v)
        for (uint64_t b : v) {
            ASSERT_EQ((uint64_t)__muldi3((int64_t)a, (int64_t)b), a * b) << a << " * " << b;
            // The compare helpers answer 0, 1 or 2 for less, equal and greater, not a negative,
            // zero or positive number.
            ASSERT_EQ(__ucmpdi2(a, b), a < b ? 0 : a == b ? 1 : 2);
            int64_t sa = (int64_t)a, sb = (int64_t)b;
            ASSERT_EQ(__cmpdi2(sa, sb), sa < sb ? 0 : sa == sb ? 1 : 2);
        }
}

} // namespace
