// The path through an ext2 block map (kernel/filesystems/ext2/block_path.cpp)
// on both sides of every boundary: the last direct block, the single,
// double and triple indirect ranges, and past their end, for 1, 2 and 4 KB
// blocks.
#include <gtest/gtest.h>

#include <vector>

#include "tests/host/host_names.h"
#include <tamro/ext2_fs.h>

namespace {

struct row {
    unsigned int bits; // log2 of the block numbers per block
    long block;
    std::vector<unsigned long> path; // empty: refused
};

class Ext2Map : public testing::TestWithParam<row> {};

TEST_P(Ext2Map, PathOfBlock)
{
    const row& r = GetParam();
    unsigned long offsets[4] = {99, 99, 99, 99};
    int depth = ext2_block_to_path(r.block, r.bits, offsets);
    ASSERT_EQ(depth, (int)r.path.size());
    for (int k = 0; k < depth; k++)
        EXPECT_EQ(offsets[k], r.path[k]) << "level " << k;
}

constexpr long P1 = 256, P2 = 512, P4 = 1024;

INSTANTIATE_TEST_SUITE_P(
    Boundaries, Ext2Map,
    testing::Values(
        // 1 KB blocks: 256 numbers per block
        row{8, -1, {}}, row{8, 0, {0}}, row{8, 11, {11}}, row{8, 12, {12, 0}}, row{8, 12 + P1 - 1, {12, 255}},
        row{8, 12 + P1, {13, 0, 0}}, row{8, 12 + P1 + 255, {13, 0, 255}}, row{8, 12 + P1 + 256, {13, 1, 0}},
        row{8, 12 + P1 + P1 * P1 - 1, {13, 255, 255}}, row{8, 12 + P1 + P1 * P1, {14, 0, 0, 0}},
        row{8, 12 + P1 + P1 * P1 + P1 * P1 + 1, {14, 1, 0, 1}},
        row{8, 12 + P1 + P1 * P1 + P1 * P1 * P1 - 1, {14, 255, 255, 255}},
        row{8, 12 + P1 + P1 * P1 + P1 * P1 * P1, {}},
        // 2 KB blocks
        row{9, 12 + P2 - 1, {12, 511}}, row{9, 12 + P2, {13, 0, 0}}, row{9, 12 + P2 + P2 * P2, {14, 0, 0, 0}},
        // 4 KB blocks: the triple range ends below 2^31 blocks
        row{10, 11, {11}}, row{10, 12 + P4 - 1, {12, 1023}}, row{10, 12 + P4, {13, 0, 0}},
        row{10, 12 + P4 + P4 * P4 - 1, {13, 1023, 1023}}, row{10, 12 + P4 + P4 * P4, {14, 0, 0, 0}},
        row{10, 12 + P4 + P4 * P4 + P4 * P4 * P4 - 1, {14, 1023, 1023, 1023}},
        row{10, 12 + P4 + P4 * P4 + P4 * P4 * P4, {}}, row{10, 0x7fffffffL, {}}));

} // namespace
