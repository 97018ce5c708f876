// Internet checksum: known vectors, every alignment and length against a
// plain RFC 1071 sum, chaining and carry folding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "klib_names.h"
#include "tests/host/lib/plain_checksum.h"

namespace {

// Adds the high half into the low half until 16 bits remain. One pass may not be enough:
// 0xffffffff gives 0x1fffe, then 0xffff. Tests fold both sides because a 32-bit partial sum has
// several forms with the same folded value.
uint32_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

uint32_t reference(const unsigned char* p, size_t len)
{
    return plain_checksum(p, len);
}

// A buffer whose data may start at any offset from an 8-byte boundary.
struct Buffer {
    // The 64-byte alignment makes the offset alone decide how the data is aligned. The 64 spare
    // bytes leave room for the longest run, 4200 bytes, at the largest offset used with it, 39.
    alignas(64) unsigned char bytes[4200 + 64];
    unsigned char* at(size_t offset) { return bytes + offset; }
};

TEST(KlibChecksum, KnownVectors)
{
    // RFC 1071 section 3: the big-endian sum ddf2 is f2dd in this byte order.
    alignas(8) const unsigned char rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // Read as little-endian halves: 0x0100 + 0x03f2 + 0xf5f4 + 0xf7f6 = 0x1f2dc, and folding the
    // carry gives 0xf2dd.
    EXPECT_EQ(fold(csum_partial(rfc, 8, 0)), 0xf2ddu);

    Buffer b;
    const unsigned char four[] = {1, 2, 3, 4};
    std::copy(four, four + 4, b.at(0));
    EXPECT_EQ(fold(csum_partial(b.at(0), 4, 0)), 0x0604u);
    std::copy(four, four + 4, b.at(1));
    // The same bytes at an odd address must still pair as 0x0201 + 0x0403 = 0x0604; pairing by
    // address instead would swap the two halves of the sum.
    EXPECT_EQ(fold(csum_partial(b.at(1), 4, 0)), 0x0604u);

    // A real IPv4 header; its stored checksum b861 makes the whole sum ffff.
    alignas(4) unsigned char ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                     0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(fold(csum_partial(ip, 20, 0)), 0xffffu);
    // ip_fast_csum takes the header length in 32-bit words, so 5 stands for the 20 bytes given to
    // ip_compute_csum. Both return the complement, which turns the full sum ffff into 0.
    EXPECT_EQ(ip_fast_csum(ip, 5), 0);
    EXPECT_EQ(ip_compute_csum(ip, 20), 0);
    // The checksum field counts as zero while a header's checksum is being computed.
    ip[10] = ip[11] = 0;
    EXPECT_EQ(ip_fast_csum(ip, 5), 0x61b8); // stored as bytes b8 61
    EXPECT_EQ(ip_compute_csum(ip, 20), 0x61b8);
}

TEST(KlibChecksum, ZeroLengthReturnsSumUnchanged)
{
    unsigned char byte = 0x55;
    EXPECT_EQ(csum_partial(&byte, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(csum_partial(&byte, 0, 0xffffffffu), 0xffffffffu);
    // The length is signed, and a negative one must behave like zero instead of turning into a
    // huge count.
    EXPECT_EQ(csum_partial(&byte, -3, 7u), 7u);
}

TEST(KlibChecksum, EveryAlignmentAndLengthMatchesReference)
{
    // The fixed seed gives the same bytes on every run, so a failing offset and length can be
    // reproduced.
    std::mt19937 rng(1071);
    Buffer b;
    std::generate(std::begin(b.bytes), std::end(b.bytes), [&] { return (unsigned char)rng(); });
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (size_t n : {511, 512, 513, 1499, 1500, 1501, 4095, 4096, 4200})
        lengths.push_back(n);
    // Lengths up to 300 are tried without gaps, to reach each combination of head, body and tail
    // around the unrolled or word-wise steps a summing routine may have; the larger ones sit
    // around powers of two and 1500.
    for (size_t offset = 0; offset < 40; offset++)
        for (size_t n : lengths) {
            uint32_t got = csum_partial(b.at(offset), (int)n, 0);
            ASSERT_EQ(fold(got), reference(b.at(offset), n)) << "offset " << offset << " length " << n;
            ASSERT_LE(got, 0xffffu); // folded before the final add of 0
        }
}

TEST(KlibChecksum, OddStartSumsLikeEvenStart)
{
    Buffer b;
    const unsigned char nine[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    std::copy(nine, nine + 9, b.at(0));
    // Nine bytes leave a last byte without a partner, which counts as the low half of a word:
    // 0x2211 + 0x4433 + 0x6655 + 0x8877 + 0x0099 = 0x155a9, folded 0x55aa.
    uint32_t even = csum_partial(b.at(0), 9, 0);
    std::copy(nine, nine + 9, b.at(3));
    EXPECT_EQ(csum_partial(b.at(3), 9, 0), even);
    EXPECT_EQ(even, reference(nine, 9));
}

TEST(KlibChecksum, ChainingHalvesEqualsWhole)
{
    std::mt19937 rng(7);
    Buffer b;
    std::generate(std::begin(b.bytes), std::end(b.bytes), [&] { return (unsigned char)rng(); });
    for (size_t offset : {0, 1, 2, 5})
        for (size_t half : {2, 8, 30, 64, 200, 750}) {
            uint32_t first = csum_partial(b.at(offset), (int)half, 0);
            uint32_t both = csum_partial(b.at(offset + half), (int)half, first);
            EXPECT_EQ(fold(both), fold(csum_partial(b.at(offset), (int)(2 * half), 0)))
                << "offset " << offset << " half " << half;
        }
}

TEST(KlibChecksum, CarriesFoldBackIn)
{
    Buffer b;
    // Words of all ones carry at nearly each addition, yet the folded sum stays put: 0xffff +
    // 0xffff = 0x1fffe, which folds to 0xffff. A lost carry would show as a smaller value.
    std::fill(std::begin(b.bytes), std::end(b.bytes), 0xff);
    for (size_t offset : {0, 1, 2, 3})
        for (int n : {2, 8, 56, 1500, 4096})
            EXPECT_EQ(fold(csum_partial(b.at(offset), n, 0)), 0xffffu) << offset << " " << n;
    // Just below the carries: words of 0xffff0000 + 0x0000ffff patterns.
    const unsigned char one[] = {0x01, 0x00};
    EXPECT_EQ(csum_partial(one, 2, 0xffffffffu), 1u); // end-around carry of the final add
    EXPECT_EQ(csum_partial(one, 2, 0xfffffffeu), 0xffffffffu);
}

TEST(KlibChecksum, CopyVariantSumsSourceAndCopies)
{
    std::mt19937 rng(3);
    Buffer src, dst;
    std::generate(std::begin(src.bytes), std::end(src.bytes), [&] { return (unsigned char)rng(); });
    for (size_t offset : {0, 1, 3})
        for (int n : {0, 7, 100, 1500}) {
            std::fill(std::begin(dst.bytes), std::end(dst.bytes), 0);
            // Offset 2 differs from each source offset modulo 4, so source and destination are
            // never aligned alike here.
            uint32_t got = csum_partial_copy(src.at(offset), dst.at(2), n, 0x1234);
            EXPECT_EQ(got, csum_partial(src.at(offset), n, 0x1234));
            EXPECT_TRUE(std::equal(src.at(offset), src.at(offset) + n, dst.at(2)));
            // The destination was cleared first, so a nonzero byte just past the copy means it
            // wrote too far.
            EXPECT_EQ(dst.at(2)[n], 0);
        }
}

TEST(KlibChecksum, PseudoHeaderMatchesBytewiseSum)
{
    // saddr 192.168.0.1, daddr 10.0.0.2 as stored, UDP, length 0x1234.
    const unsigned char pseudo[] = {0xc0, 0xa8, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
                                    0x00, 17,   0x12, 0x34};
    // Builds the address as a little-endian load of the stored bytes would give it. The length is
    // passed as the plain number 0x1234, though the header holds it as bytes 12 34, so the
    // function has to account for the byte order.
    uint32_t saddr = pseudo[0] | pseudo[1] << 8 | pseudo[2] << 16 | (uint32_t)pseudo[3] << 24;
    uint32_t daddr = pseudo[4] | pseudo[5] << 8 | pseudo[6] << 16 | (uint32_t)pseudo[7] << 24;
    uint32_t want = reference(pseudo, sizeof pseudo);
    EXPECT_EQ(fold(csum_tcpudp_nofold(saddr, daddr, 0x1234, 17, 0)), want);
    EXPECT_EQ(csum_tcpudp_magic(saddr, daddr, 0x1234, 17, 0), (uint16_t)~want);
    EXPECT_EQ(csum_fold(0), 0xffff);
    // 0xffff + 0x0001 = 0x10000 folds once more to 0x0001, whose complement is 0xfffe; a single
    // fold would lose that last carry.
    EXPECT_EQ(csum_fold(0xffff0001u), 0xfffe);
}

} // namespace
