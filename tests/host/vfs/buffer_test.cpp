// The buffer cache's list rules on the host (kernel/vfs/buffer_lists.cpp):
// the hash index and look-up, which list a buffer's state files it on, the
// order and sums of the lists, and the dirty limit of balance_dirty_state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/vfs/buffer_lists.h"
#include <tamro/buffer.h>

// The suite's fake of the page allocator's count.
static unsigned long vb_free_buffer_pages;
extern "C" unsigned long nr_free_buffer_pages(void)
{
    return vb_free_buffer_pages;
}

namespace {

struct Lists : ::testing::Test {
    buffer_head* chains[1 << 12] = {};
    buffer_head heads[16] = {};

    void SetUp() override
    {
        buffer_hash = chains;
        buffer_hash_shift = 12;
        nr_hash = 1 << 12;
        for (auto& l : lru_list)
            l = buffer_lru{};
        for (auto& f : free_list)
            f = nullptr;
    }

    buffer_head* cached(int i, kdev_t dev, unsigned long block, int size, unsigned long state = 0)
    {
        buffer_head* bh = &heads[i];
        bh->b_dev = dev;
        bh->b_blocknr = block;
        bh->b_size = (unsigned short)size;
        bh->b_state = state | (1UL << BH_Mapped);
        bh->b_list = (unsigned short)buffer_dispose(bh);
        hash_insert(bh);
        lru_insert(bh);
        return bh;
    }

    std::vector<buffer_head*> list(int n)
    {
        std::vector<buffer_head*> out;
        buffer_head* bh = lru_list[n].head;
        for (int i = 0; bh && i < lru_list[n].count; i++, bh = bh->b_next_free)
            out.push_back(bh);
        return out;
    }
};

} // namespace

TEST(BufferHash, KnownIndexes)
{
    const struct {
        kdev_t dev;
        unsigned long block;
        unsigned int shift;
        unsigned int index;
    } cases[] = {
        {0, 1, 10, 16},            // one page: four terms, b << (s - 12) left out
        {0, 1, 12, 65},            // b << 6 and b << 0
        {0, 1, 13, 130},
        {0x301, 0, 10, 530},       // the device's two terms
        {0x301, 5, 10, 578},
        {0x301, 0x12345, 14, 10557},
        {0xffff, 0xffffffffUL, 10, 1}, // all terms wrap inside 32 bits
        {0x300, 8192, 11, 1025},   // b >> 13 reaches bit 0
    };
    for (auto& c : cases)
        EXPECT_EQ(buffer_hashfn(c.dev, c.block, c.shift), c.index) << c.dev << " " << c.block << " " << c.shift;
}

TEST(BufferHash, SizeIndexes)
{
    const int sizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(buffer_size_index(sizes[i]), i);
    for (int bad : {0, 256, 513, 1000, 1536, 3000, 65536, -1024})
        EXPECT_EQ(buffer_size_index(bad), -1) << bad;
}

TEST_F(Lists, LookUpMatchesDeviceBlockAndSize)
{
    buffer_head* a = cached(0, 0x301, 7, 1024);
    buffer_head* b = cached(1, 0x301, 7, 2048); // same bytes, another size
    buffer_head* c = cached(2, 0x302, 7, 1024);
    EXPECT_EQ(find_buffer(0x301, 7, 1024), a);
    EXPECT_EQ(find_buffer(0x301, 7, 2048), b);
    EXPECT_EQ(find_buffer(0x302, 7, 1024), c);
    EXPECT_EQ(find_buffer(0x301, 7, 512), nullptr);
    EXPECT_EQ(find_buffer(0x301, 8, 1024), nullptr);
    // New buffers go to the chain head; removal relinks the chain.
    unsigned int i = buffer_hashfn(0x301, 7, 12);
    EXPECT_EQ(chains[i], b);
    EXPECT_EQ(b->b_next, a);
    EXPECT_EQ(a->b_pprev, &b->b_next);
    hash_remove(b);
    EXPECT_EQ(chains[i], a);
    EXPECT_EQ(a->b_pprev, &chains[i]);
    EXPECT_EQ(b->b_pprev, nullptr);
    hash_remove(b); // not hashed: nothing
    EXPECT_EQ(find_buffer(0x301, 7, 2048), nullptr);
    EXPECT_EQ(find_buffer(0x301, 7, 1024), a);
}

TEST(BufferRefile, ListOfEachState)
{
    const unsigned long U = 1UL << BH_Uptodate, D = 1UL << BH_Dirty, L = 1UL << BH_Lock, P = 1UL << BH_Protected,
                        R = 1UL << BH_Req;
    const struct {
        unsigned long state;
        int list;
    } cases[] = {
        {0, BUF_CLEAN},          {U | R, BUF_CLEAN},       {L, BUF_LOCKED},     {U | L | R, BUF_LOCKED},
        {D, BUF_DIRTY},          {D | L, BUF_DIRTY},       {P, BUF_PROTECTED},  {P | D, BUF_PROTECTED},
        {P | D | L, BUF_PROTECTED},
    };
    for (auto& c : cases) {
        buffer_head bh{};
        bh.b_state = c.state;
        EXPECT_EQ(buffer_dispose(&bh), c.list) << c.state;
    }
}

TEST_F(Lists, RefileMovesBetweenListsKeepingCountsAndOrder)
{
    buffer_head* a = cached(0, 1, 1, 1024);
    buffer_head* b = cached(1, 1, 2, 2048);
    buffer_head* c = cached(2, 1, 3, 1024);
    EXPECT_EQ(lru_list[BUF_CLEAN].count, 3);
    EXPECT_EQ(lru_list[BUF_CLEAN].bytes, 4096UL);
    // Dirtied in the order c, a, b: the dirty list keeps that order.
    for (buffer_head* bh : {c, a, b}) {
        bh->b_state |= 1UL << BH_Dirty;
        refile_buffer(bh);
    }
    EXPECT_EQ(list(BUF_DIRTY), (std::vector<buffer_head*>{c, a, b}));
    EXPECT_EQ(lru_list[BUF_CLEAN].count, 0);
    EXPECT_EQ(lru_list[BUF_CLEAN].head, nullptr);
    EXPECT_EQ(lru_list[BUF_DIRTY].bytes, 4096UL);
    EXPECT_EQ(a->b_list, BUF_DIRTY);
    // A write clears dirty while locked: to the locked list's tail.
    a->b_state = (a->b_state & ~(1UL << BH_Dirty)) | (1UL << BH_Lock);
    refile_buffer(a);
    EXPECT_EQ(list(BUF_DIRTY), (std::vector<buffer_head*>{c, b}));
    EXPECT_EQ(list(BUF_LOCKED), (std::vector<buffer_head*>{a}));
    EXPECT_EQ(lru_list[BUF_DIRTY].bytes, 3072UL);
    // Refiling a buffer already on the right list changes nothing.
    refile_buffer(c);
    EXPECT_EQ(list(BUF_DIRTY), (std::vector<buffer_head*>{c, b}));
    // Protected overrides everything.
    b->b_state |= 1UL << BH_Protected;
    refile_buffer(b);
    EXPECT_EQ(list(BUF_PROTECTED), (std::vector<buffer_head*>{b}));
    EXPECT_EQ(lru_list[BUF_PROTECTED].bytes, 2048UL);
    EXPECT_EQ(list(BUF_DIRTY), (std::vector<buffer_head*>{c}));
}

TEST_F(Lists, PageBuffersJoinAListOnlyWhileNotClean)
{
    buffer_head* bh = &heads[5]; // a page-cache buffer: never hashed
    bh->b_size = 1024;
    bh->b_state = 1UL << BH_Uptodate;
    refile_buffer(bh);
    EXPECT_EQ(bh->b_next_free, nullptr);
    EXPECT_EQ(lru_list[BUF_CLEAN].count, 0);
    bh->b_state |= 1UL << BH_Dirty;
    refile_buffer(bh);
    EXPECT_EQ(list(BUF_DIRTY), (std::vector<buffer_head*>{bh}));
    bh->b_state &= ~(1UL << BH_Dirty);
    refile_buffer(bh);
    EXPECT_EQ(bh->b_next_free, nullptr);
    EXPECT_EQ(lru_list[BUF_DIRTY].count, 0);
    EXPECT_EQ(lru_list[BUF_CLEAN].count, 0);
}

TEST_F(Lists, DroppedBuffersGoToTheTailOfTheirFreeRing)
{
    buffer_head* a = cached(0, 1, 1, 1024, 1UL << BH_Dirty);
    buffer_head* b = cached(1, 1, 2, 1024);
    buffer_head* c = cached(2, 1, 3, 4096);
    drop_buffer(a);
    drop_buffer(b);
    drop_buffer(c);
    EXPECT_EQ(a->b_dev, B_FREE);
    EXPECT_EQ(a->b_state, 0UL);
    EXPECT_EQ(find_buffer(1, 1, 1024), nullptr);
    EXPECT_EQ(lru_list[BUF_DIRTY].count, 0);
    EXPECT_EQ(lru_list[BUF_CLEAN].count, 0);
    EXPECT_EQ(free_list[1], a);
    EXPECT_EQ(a->b_next_free, b);
    EXPECT_EQ(b->b_next_free, a);
    EXPECT_EQ(free_list[3], c);
    free_ring_remove(a);
    EXPECT_EQ(free_list[1], b);
    EXPECT_EQ(b->b_next_free, b);
    free_ring_remove(b);
    EXPECT_EQ(free_list[1], nullptr);
}

TEST_F(Lists, BalanceDirtyStateThresholds)
{
    const struct {
        int percent;
        unsigned long free_pages;
        unsigned long dirty_bytes, protected_bytes;
        int state;
    } cases[] = {
        {40, 1000, 0, 0, -1},
        {40, 1000, 200 * 4096UL, 0, -1},          // 20 %: still under the soft limit
        {40, 1000, 201 * 4096UL, 0, 0},           // above it: kflushd is woken
        {40, 1000, 400 * 4096UL, 0, 0},           // 40 %: the hard limit
        {40, 1000, 401 * 4096UL, 0, 1},           // above: writers wait
        {40, 1000, 201 * 4096UL - 1, 0, -1},      // 200 whole pages
        {40, 1000, 101 * 4096UL, 500 * 4096UL, 0}, // protected pages are not usable
        {40, 1000, 201 * 4096UL, 500 * 4096UL, 1},
        {0, 1000, 4095, 0, -1},                   // less than a page counts as none
        {0, 1000, 4096, 0, 1},                    // percent 0: one page makes writers wait
        {100, 1000, 500 * 4096UL, 0, -1},
        {100, 1000, 501 * 4096UL, 0, 0},
        {40, 10, 1 * 4096UL, 20 * 4096UL, 1},     // more protected than free: nothing usable
    };
    int saved = bdf_prm.b_un.dirty_percent;
    for (auto& c : cases) {
        bdf_prm.b_un.dirty_percent = c.percent;
        vb_free_buffer_pages = c.free_pages;
        lru_list[BUF_DIRTY].bytes = c.dirty_bytes;
        lru_list[BUF_PROTECTED].bytes = c.protected_bytes;
        EXPECT_EQ(balance_dirty_state(0), c.state)
            << c.percent << "% of " << c.free_pages << ", dirty " << c.dirty_bytes << ", protected " << c.protected_bytes;
    }
    bdf_prm.b_un.dirty_percent = saved;
}
