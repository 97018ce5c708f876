// The checksumming copies between message vectors and socket buffers: the
// gathering copy over every way of cutting a message into elements
// against one plain sum of the whole, and the checked copy-out of a
// datagram with a right and a wrong checksum, with and without room in
// its first element, and with faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/host/lib/plain_checksum.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <abi/uio.h>
#include <asm/checksum.h>
#include <tamro/skbuff.h>

extern "C" {
int csum_partial_copy_fromiovec_at(unsigned char* kdata, const iovec* iov, int offset, int len, u32* csump);
int skb_copy_and_csum_toiovec(iovec* iov, sk_buff* skb, int hlen);
}
// Reset of the seam, with a running task whose limit lets host addresses
// pass, so that only the seam's unmapped low pages fault (iovec_fakes.cpp).
void iovec_test_start();

namespace {

void start()
{
    iovec_test_start();
}

uint16_t plain_sum(const unsigned char* p, size_t n)
{
    return (uint16_t)plain_checksum(p, n);
}

uint16_t folded(uint32_t s)
{
    return (uint16_t)~csum_fold(s);
}

// The elements of the given sizes over one buffer, in order.
std::vector<iovec> cut(unsigned char* data, const std::vector<int>& sizes)
{
    std::vector<iovec> v;
    for (int n : sizes) {
        v.push_back({data, (size_t)n});
        data += n;
    }
    return v;
}

class FromIovecAt : public ::testing::Test {
protected:
    void SetUp() override { start(); }
};

TEST_F(FromIovecAt, EveryCutSumsAsOneElement)
{
    struct row {
        std::vector<int> sizes;
        int offset, len;
    };
    std::vector<row> rows = {
        {{3, 1, 4}, 0, 8}, {{8}, 0, 8},          {{1, 1, 1, 1, 1, 1, 1, 1}, 0, 8}, {{0, 5, 0, 3}, 0, 8},
        {{2, 7, 5}, 0, 14}, {{2, 7, 5}, 2, 12},  {{2, 7, 5}, 3, 9},                {{6, 6, 6}, 1, 16},
        {{1, 2, 3, 4, 5}, 0, 15}, {{5, 5}, 5, 5}, {{4, 4}, 0, 7},                   {{13, 0, 0, 9}, 4, 17},
    };
    std::mt19937 rng(21);
    for (int r = 0; r < 300; r++) {
        std::vector<int> sizes;
        int total = 0;
        for (int k = 1 + (int)(rng() % 7); k > 0; k--) {
            sizes.push_back((int)(rng() % 12));
            total += sizes.back();
        }
        if (!total)
            continue;
        int off = (int)(rng() % total);
        rows.push_back({sizes, off, 1 + (int)(rng() % (total - off))});
    }
    for (const row& c : rows) {
        std::vector<unsigned char> src(256), dst(256, 0xee);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (unsigned char)(i * 37 + 11);
        std::vector<iovec> v = cut(src.data(), c.sizes);
        std::vector<iovec> before = v;
        u32 csum = 0x1234;
        ASSERT_EQ(csum_partial_copy_fromiovec_at(dst.data(), v.data(), c.offset, c.len, &csum), 0);
        EXPECT_EQ(std::memcmp(dst.data(), src.data() + c.offset, c.len), 0);
        EXPECT_EQ(dst[c.len], 0xee) << "nothing past the length";
        EXPECT_EQ(folded(csum), folded(csum_add(0x1234, plain_sum(src.data() + c.offset, c.len))))
            << "elements " << c.sizes.size() << " offset " << c.offset << " length " << c.len;
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_TRUE(v[i].iov_base == before[i].iov_base && v[i].iov_len == before[i].iov_len);
    }
}

TEST_F(FromIovecAt, AFaultingElementFails)
{
    unsigned char dst[16];
    static unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    iovec v[] = {{data, 3}, {(void*)0x100, 5}};
    u32 csum = 7;
    EXPECT_EQ(csum_partial_copy_fromiovec_at(dst, v, 0, 8, &csum), -EFAULT);
    EXPECT_EQ(csum, 7u);
    EXPECT_EQ(csum_partial_copy_fromiovec_at(dst, v, 1, 2, &csum), 0); // never reaches it
}

class CopyAndCsum : public ::testing::Test {
protected:
    void SetUp() override
    {
        start();
        for (size_t i = 0; i < sizeof packet; i++)
            packet[i] = (unsigned char)(i * 13 + 5);
        packet[6] = packet[7] = 0;
        uint16_t s = (uint16_t)~plain_sum(packet, sizeof packet); // makes the whole sum 0xffff
        packet[6] = (unsigned char)s;
        packet[7] = (unsigned char)(s >> 8);
        std::memset(&skb, 0, sizeof skb);
        skb.transport_hdr = packet;
        skb.len = sizeof packet;
    }
    unsigned char packet[8 + 41];
    sk_buff skb;
};

TEST_F(CopyAndCsum, RightSumIsCopiedBadSumRefused)
{
    // sizes of the elements; the first non-empty one holds all 41 bytes or not
    const std::vector<std::vector<int>> cuts = {{41}, {64}, {0, 0, 50}, {20, 21}, {0, 1, 40}, {40, 10}};
    for (bool damage : {false, true}) {
        for (const auto& sizes : cuts) {
            SetUp();
            if (damage)
                packet[30] ^= 0x40;
            unsigned char out[128];
            std::memset(out, 0, sizeof out);
            std::vector<iovec> v = cut(out, sizes);
            std::vector<iovec> before = v;
            int r = skb_copy_and_csum_toiovec(v.data(), &skb, 8);
            if (damage) {
                EXPECT_EQ(r, -EINVAL);
                size_t first = 0;
                while (!sizes[first])
                    first++;
                EXPECT_EQ(v[first].iov_base, before[first].iov_base) << "not advanced";
                continue;
            }
            ASSERT_EQ(r, 0);
            EXPECT_EQ(std::memcmp(out, packet + 8, 41), 0);
            int consumed = 0;
            for (size_t i = 0; i < v.size(); i++)
                consumed += (int)(before[i].iov_len - v[i].iov_len);
            EXPECT_EQ(consumed, 41);
        }
    }
}

TEST_F(CopyAndCsum, StartsFromTheBuffersSumAndFaults)
{
    unsigned char out[64];
    iovec v = {out, sizeof out};
    skb.csum = 1; // a sum carried from below that the data does not match
    EXPECT_EQ(skb_copy_and_csum_toiovec(&v, &skb, 8), -EINVAL);
    skb.csum = 0;
    iovec bad = {(void*)0x100, 64};
    EXPECT_EQ(skb_copy_and_csum_toiovec(&bad, &skb, 8), -EFAULT);
    iovec split[] = {{out, 10}, {(void*)0x100, 64}};
    EXPECT_EQ(skb_copy_and_csum_toiovec(split, &skb, 8), -EFAULT);
}

} // namespace
