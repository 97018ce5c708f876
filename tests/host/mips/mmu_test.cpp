// The arithmetic of the cache and TLB code: ASID generations and their
// rollover, the range-flush pair count and the cache geometry from Config.
#include <gtest/gtest.h>

#include <cstdint>

#include "kernel/include/asm/mmu.h"

namespace {

TEST(AsidRule, StepsWithinAGeneration)
{
    bool flush = true;
    EXPECT_EQ(asid_step(0x100, &flush), 0x101u);
    EXPECT_FALSE(flush);
    EXPECT_EQ(asid_step(0x1fe, &flush), 0x1ffu);
    EXPECT_FALSE(flush);
}

TEST(AsidRule, RolloverStartsANewGenerationWithAFlush)
{
    struct {
        uint32_t counter, next;
    } cases[] = {
        {0x1ff, 0x200},       // ASID 0 of generation 2
        {0x12ff, 0x1300},
        {0xfffffeff, 0xffffff00},
        {0xffffffff, 0x100},  // a full 32-bit wrap restarts at generation 1
    };
    for (auto& c : cases) {
        bool flush = false;
        EXPECT_EQ(asid_step(c.counter, &flush), c.next) << std::hex << c.counter;
        EXPECT_TRUE(flush) << std::hex << c.counter;
    }
}

TEST(AsidRule, OnlyTheGenerationDecidesStaleness)
{
    EXPECT_FALSE(asid_is_stale(0x1ff, 0x1ff));
    EXPECT_FALSE(asid_is_stale(0x105, 0x1ff)); // same generation, other ASID
    EXPECT_TRUE(asid_is_stale(0x1ff, 0x200));  // after the rollover
    EXPECT_TRUE(asid_is_stale(0, 0x100));      // never had one
}

TEST(TlbRange, PairCount)
{
    struct {
        uint32_t start, end, pairs;
    } cases[] = {
        {0x400000, 0x408000, 4},   // 32 KB
        {0x400000, 0x422000, 17},  // 136 KB: above the probing limit
        {0x400000, 0x420000, 16},
        {0x400000, 0x400001, 1},
        {0x400000, 0x400000, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(tlb_range_pairs(c.start, c.end), c.pairs) << std::hex << c.start << "-" << c.end;
    EXPECT_GT(tlb_range_pairs(0x400000, 0x422000), (uint32_t)TLB_RANGE_MAX_PAIRS);
    EXPECT_LE(tlb_range_pairs(0x400000, 0x420000), (uint32_t)TLB_RANGE_MAX_PAIRS);
}

TEST(CacheGeometry, FromConfig)
{
    struct {
        uint32_t config;
        uint32_t isize, iline, dsize, dline;
        bool scache;
    } cases[] = {
        // The emulated VR41xx.
        {(1u << 17) | (4u << 9) | (3u << 6) | 2, 16384, 16, 8192, 16, false},
        // Sizes count from 1 KB (2^10), not 4 KB; bits 4 and 5 double the lines.
        {(1u << 17) | (0u << 9) | (7u << 6) | (1u << 5) | (1u << 4), 1024, 32, 131072, 32, false},
        {(2u << 9) | (2u << 6), 4096, 16, 4096, 16, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(config_icache_size(c.config), c.isize);
        EXPECT_EQ(config_icache_line(c.config), c.iline);
        EXPECT_EQ(config_dcache_size(c.config), c.dsize);
        EXPECT_EQ(config_dcache_line(c.config), c.dline);
        EXPECT_EQ(config_has_scache(c.config), c.scache);
    }
    for (uint32_t b = 0; b < 4; b++)
        EXPECT_EQ(config_scache_line(b << 22), 16u << b);
}

} // namespace
