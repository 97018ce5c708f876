// The zones and the buddy allocator on a fake RAM, set up the way the
// kernel boots (boot-time allocator, zone set-up, hand-over): zone sizes and
// watermarks, zone lists, split and merge with the pair-bit invariant,
// the watermark and reclaim rules, bad frees, "memfrac=" and the report.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "page_host.h"

namespace {

zone* dma()
{
    return &contig_page_data.zones[ZONE_DMA];
}

zone* normal()
{
    return &contig_page_data.zones[ZONE_NORMAL];
}

// Index of a page within its zone, the number that block alignment and buddies are computed from.
// With 32 MB, frame 4100 is index 4 of the Normal zone, which starts at frame 4096.
unsigned long rel(zone* z, page* p)
{
    return (unsigned long)(p - mem_map) - z->offset;
}

std::set<unsigned long> free_blocks(zone* z, unsigned long order)
{
    std::set<unsigned long> s;
    list_head* head = &z->free_area[order].free_list;
    // The list is circular and ends at its head. Each link sits inside a page record, so
    // subtracting the offset of its list field gives the page.
    for (list_head* l = head->next; l != head; l = l->next)
        s.insert(rel(z, (page*)((char*)l - offsetof(page, list))));
    return s;
}

std::array<size_t, MAX_ORDER> block_counts(zone* z)
{
    std::array<size_t, MAX_ORDER> c{};
    for (unsigned long k = 0; k < MAX_ORDER; k++)
        c[k] = free_blocks(z, k).size();
    return c;
}

// Free blocks are aligned, inside the zone, unused and not reserved; they add
// up to free_pages; below order 9 a pair bit is 1 exactly when one buddy of
// the pair is a free block, and two free buddies never stay unmerged.
void check_zone(zone* z)
{
    unsigned long sum = 0;
    for (unsigned long k = 0; k < MAX_ORDER; k++) {
        std::set<unsigned long> s = free_blocks(z, k);
        for (unsigned long i : s) {
            ASSERT_EQ(i % (1UL << k), 0u) << "order " << k;
            ASSERT_LE(i + (1UL << k), z->size) << "order " << k;
            page* p = mem_map + z->offset + i;
            ASSERT_EQ(p->count, 0);
            ASSERT_FALSE(p->flags & (1UL << PG_reserved));
            ASSERT_EQ(p->zone, z);
        }
        // A block of order k holds 2^k pages: three blocks of order 2 add 12.
        sum += s.size() << k;
        // Blocks of the highest order are not merged further, so two free neighbours are legal
        // there and the pair checks do not apply.
        if (k == MAX_ORDER - 1)
            continue;
        for (unsigned long pair = 0; pair <= (z->size >> (k + 1)); pair++) {
            // Pair 3 at order 2 starts at index 24, so its lower buddy is 24 and its upper one 28.
            bool lo = s.count(pair << (k + 1)), hi = s.count((pair << (k + 1)) + (1UL << k));
            ASSERT_FALSE(lo && hi) << "unmerged buddies, order " << k << " pair " << pair;
            // The bitmap is read as 32-bit words: pair 37 is bit 5 of word 1.
            bool bit = z->free_area[k].map[pair >> 5] & (1U << (pair & 31));
            // A 0 bit alone could mean both busy or both free; the assertion above has already
            // ruled out both free.
            ASSERT_EQ(bit, lo != hi) << "order " << k << " pair " << pair;
        }
    }
    ASSERT_EQ(sum, z->free_pages);
}

void boot(unsigned long mb)
{
    mm_host_probe(mb);
    mm_host_paging();
    // Drops the set-up messages so that a test can compare the log with its own output alone.
    seam::log.clear();
}

// Takes order-0 pages from zone z (first in the list of mask) past every
// watermark until it has n free pages left.
std::vector<page*> drain(zone* z, unsigned int mask, unsigned long n)
{
    std::vector<page*> held;
    unsigned long saved = mm_host_task.flags;
    // PF_MEMALLOC lets the allocator go below the watermarks without reclaiming or waking kswapd,
    // so draining leaves the zone's flags and the counters as they were.
    mm_host_task.flags |= PF_MEMALLOC;
    while (z->free_pages > n) {
        page* p = alloc_pages(mask, 0);
        EXPECT_EQ(p->zone, z);
        held.push_back(p);
    }
    // The old flags come back so that the test's own requests meet the watermarks again.
    mm_host_task.flags = saved;
    return held;
}

void expect_bug(const std::function<void()>& f, const char* what, const char* file = "page_alloc.cpp")
{
    try {
        f();
        ADD_FAILURE() << what << ": no BUG stop";
    } catch (const seam::bug_stop& b) {
        // The name of the stopping file is checked too, so a stop raised somewhere else does not
        // pass for the expected one.
        EXPECT_EQ(b.file, file) << what;
    }
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The allocator works on kernel addresses, so the RAM must be at that fixed place. If the
        // mapping fails, the test body does not run.
        ASSERT_TRUE(mm_host_map_ram()) << "cannot map the fake RAM at 0x80000000";
        mm_host_reset();
    }
};

TEST_F(Pages, ZoneSizesWatermarksAndReserves)
{
    // Sizes are in pages, and the _m fields are the expected pages_min. That mark is the zone size
    // divided by 128, but at least 10: 1024 pages would give 8 and get 10, while 12288 give 96.
    // The reserve is the sum over the zones, 32 + 96 = 128 for 64 MB.
    struct Case {
        unsigned long mb, dma, normal, dma_m, normal_m, reserve;
    } cases[] = {
        {4, 1024, 0, 10, 0, 10},        {8, 2048, 0, 16, 0, 16},          {16, 4096, 0, 32, 0, 32},
        {32, 4096, 4096, 32, 32, 64}, {64, 4096, 12288, 32, 96, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mb);
        mm_host_reset();
        mm_host_probe(c.mb);
        // The number of pages the boot-time allocator handed over; the free counts below must add
        // up to exactly this.
        unsigned long given = mm_host_paging();
        std::string want = "On node 0 totalpages: " + std::to_string(c.dma + c.normal) + "\nzone(0): " +
                           std::to_string(c.dma) + " pages.\nzone(1): " + std::to_string(c.normal) +
                           " pages.\nzone(2): 0 pages.\n";
        EXPECT_EQ(seam::log, want);
        EXPECT_EQ(dma()->size, c.dma);
        EXPECT_EQ(normal()->size, c.normal);
        EXPECT_EQ(contig_page_data.zones[ZONE_HIGHMEM].size, 0u);
        EXPECT_EQ(dma()->pages_min, c.dma_m);
        EXPECT_EQ(dma()->pages_low, 2 * c.dma_m);
        EXPECT_EQ(dma()->pages_high, 3 * c.dma_m);
        // An empty Normal zone has no marks or offset worth comparing; its size of 0 was checked
        // above.
        if (c.normal) {
            EXPECT_EQ(normal()->offset, 4096u);
            EXPECT_EQ(normal()->pages_min, c.normal_m);
            EXPECT_EQ(normal()->pages_high, 3 * c.normal_m);
        }
        EXPECT_EQ(free_reserve.min, c.reserve);
        EXPECT_EQ(free_reserve.low, 2 * c.reserve);
        EXPECT_EQ(free_reserve.high, 3 * c.reserve);
        EXPECT_EQ(nr_free_pages(), given);
        EXPECT_EQ(dma()->free_pages + normal()->free_pages, given);
        EXPECT_EQ(((unsigned long)mem_map - KSEG0) % sizeof(page), 0u);
        unsigned long last = c.dma + c.normal - 1;
        EXPECT_EQ(mem_map[last].virtual_address, __va(last << PAGE_SHIFT));
        EXPECT_EQ(mem_map[last].zone, c.normal ? normal() : dma());
        // Checks the last frame of the DMA zone: 4095 when memory reaches beyond 16 MB, otherwise
        // the last frame of all, such as 1023 for 4 MB.
        EXPECT_EQ(mem_map[4095 < last ? 4095 : last].zone, dma());
        check_zone(dma());
        if (c.normal)
            check_zone(normal());
    }
}

TEST_F(Pages, ZoneListsPutNormalBeforeDmaUnlessDmaIsDemanded)
{
    boot(32);
    // A list's index is the allocation mask it serves, so the loop value is also the mask to
    // expect.
    for (int v = 0; v < NR_ZONELISTS; v++) {
        zonelist* zl = contig_page_data.zonelists + v;
        EXPECT_EQ(zl->mask, v);
        if (v & ALLOC_DMA) {
            EXPECT_EQ(zl->zones[0], dma()) << v;
            EXPECT_EQ(zl->zones[1], nullptr) << v;
        } else {
            EXPECT_EQ(zl->zones[0], normal()) << v;
            EXPECT_EQ(zl->zones[1], dma()) << v;
            EXPECT_EQ(zl->zones[2], nullptr) << v;
        }
    }
    mm_host_reset();
    boot(16); // the empty Normal zone is never listed
    for (int v = 0; v < NR_ZONELISTS; v++) {
        EXPECT_EQ(contig_page_data.zonelists[v].zones[0], dma()) << v;
        EXPECT_EQ(contig_page_data.zonelists[v].zones[1], nullptr) << v;
    }
}

TEST_F(Pages, SplitGivesTheTopPieceAndLeavesTheLowerHalves)
{
    boot(16);
    // With the zone empty, the eight pages freed next are its only free memory, and the result of
    // the split is fully determined.
    std::vector<page*> held = drain(dma(), ALLOC_DMA, 0);
    // Index 2048 is a multiple of 8, so the eight single frees can merge into one block of order
    // 3.
    page* base = mem_map + 2048;
    for (int i = 0; i < 8; i++)
        __free_page(base + i);
    EXPECT_EQ(dma()->free_pages, 8u);
    EXPECT_EQ(free_blocks(dma(), 3), std::set<unsigned long>{2048});
    check_zone(dma());

    page* p = alloc_pages(ALLOC_ATOMIC, 0);
    // The block of 8 is halved three times and the upper half is kept each time: 2048 to 2051 stay
    // as order 2, 2052 and 2053 as order 1, 2054 as order 0, and 2055 is handed out.
    EXPECT_EQ(p, base + 7);
    EXPECT_EQ(p->count, 1);
    EXPECT_EQ(free_blocks(dma(), 2), std::set<unsigned long>{2048});
    EXPECT_EQ(free_blocks(dma(), 1), std::set<unsigned long>{2052});
    EXPECT_EQ(free_blocks(dma(), 0), std::set<unsigned long>{2054});
    EXPECT_TRUE(free_blocks(dma(), 3).empty());
    check_zone(dma());

    // Freed again, it merges all the way back.
    __free_page(p);
    EXPECT_EQ(block_counts(dma()), (std::array<size_t, MAX_ORDER>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    check_zone(dma());
}

TEST_F(Pages, MergingStopsAtOrderNine)
{
    boot(16);
    std::vector<page*> held = drain(dma(), ALLOC_DMA, 0);
    for (unsigned long i = 1024; i < 2048; i++)
        __free_page(mem_map + i);
    // The 1024 pages would fit a single block of order 10, but they stay two blocks of 512, at
    // 1024 and 1536.
    EXPECT_EQ(free_blocks(dma(), 9), (std::set<unsigned long>{1024, 1536}));
    EXPECT_EQ(dma()->free_pages, 1024u);
    check_zone(dma());
}

TEST_F(Pages, MostRecentlyFreedIsReusedFirst)
{
    boot(16);
    page* a = alloc_pages(ALLOC_KERNEL, 2);
    page* b = alloc_pages(ALLOC_KERNEL, 2);
    unsigned long before = nr_free_pages();
    __free_pages(a, 2);
    EXPECT_EQ(nr_free_pages(), before + 4);
    // The block just freed is preferred over the others that could serve the request.
    EXPECT_EQ(alloc_pages(ALLOC_KERNEL, 2), a);
    __free_pages(b, 2);
    __free_pages(a, 2);
}

TEST_F(Pages, RandomTrafficKeepsTheBitmapsAndMergesBackCompletely)
{
    boot(32);
    // Block counts per order, not only the number of free pages, are kept: at the end equal counts
    // show that nothing stayed split.
    auto dma0 = block_counts(dma()), normal0 = block_counts(normal());
    unsigned long free0 = nr_free_pages();
    std::mt19937 rng(4);
    struct Held {
        page* p;
        unsigned long order;
    };
    std::vector<Held> held;
    const unsigned int masks[] = {ALLOC_KERNEL, ALLOC_ATOMIC, ALLOC_USER, ALLOC_KERNEL | ALLOC_DMA};
    for (int step = 0; step < 20000; step++) {
        // Two draws in three allocate, so the number of held blocks grows and memory gets tight; a
        // null result is then allowed and simply not recorded.
        if (held.empty() || rng() % 3) {
            unsigned long order = rng() % 6;
            page* p = alloc_pages(masks[rng() % 4], order);
            if (p) {
                // Alignment is relative to the zone, the same index that the buddy computation
                // uses.
                ASSERT_EQ(rel(p->zone, p) % (1UL << order), 0u);
                held.push_back({p, order});
            }
        } else {
            size_t i = rng() % held.size();
            __free_pages(held[i].p, held[i].order);
            // The last entry fills the gap, so removal needs no shifting; the order of the held
            // blocks does not matter.
            held[i] = held.back();
            held.pop_back();
        }
        if (step % 2500 == 0) {
            check_zone(dma());
            check_zone(normal());
        }
    }
    // No two live blocks overlap.
    std::vector<int> owner(max_mapnr, 0);
    for (const Held& h : held)
        for (unsigned long i = 0; i < (1UL << h.order); i++)
            ASSERT_EQ(owner[(h.p - mem_map) + i]++, 0);
    for (const Held& h : held)
        __free_pages(h.p, h.order);
    EXPECT_EQ(nr_free_pages(), free0);
    EXPECT_EQ(block_counts(dma()), dma0);
    EXPECT_EQ(block_counts(normal()), normal0);
    check_zone(dma());
    check_zone(normal());
}

TEST_F(Pages, OrdersAboveTheMaximumGiveNothing)
{
    boot(16);
    // Order 9, or 512 pages, is the largest block. Anything above returns null or address 0
    // instead of stopping.
    EXPECT_EQ(alloc_pages(ALLOC_KERNEL, 10), nullptr);
    EXPECT_EQ(__get_free_pages(ALLOC_KERNEL, 31), 0u);
    unsigned long a = __get_free_pages(ALLOC_KERNEL, 9);
    EXPECT_NE(a, 0u);
    // A block is aligned to its own size, here 512 pages.
    EXPECT_EQ(a % (512 * PAGE_SIZE), 0u);
    free_pages(a, 9);
    // No zone list exists for this mask, so the request must stop before one is picked. That stop
    // is reported under the name "mm", which is why the file is given explicitly.
    expect_bug([] { alloc_pages(0x100 | ALLOC_KERNEL, 0); }, "mask beyond the lists", "mm");
}

TEST_F(Pages, FastPathSkipsAZoneAtItsLowMark)
{
    boot(32);
    // A zone must be above its low mark to serve the first pass; having exactly pages_low free is
    // not enough.
    std::vector<page*> held = drain(normal(), ALLOC_KERNEL, normal()->pages_low);
    page* p = alloc_pages(ALLOC_KERNEL, 0);
    EXPECT_EQ(p->zone, dma());
    // The DMA zone satisfied the request in the first pass, so nothing had to be woken.
    EXPECT_EQ(mm_host.kswapd_wakeups, 0);
    EXPECT_EQ(normal()->free_pages, normal()->pages_low);
}

TEST_F(Pages, DmaMasksNeverFallBackToNormal)
{
    boot(32);
    EXPECT_EQ(alloc_pages(ALLOC_KERNEL, 0)->zone, normal());
    std::vector<page*> held = drain(dma(), ALLOC_DMA, 0);
    // The Normal zone still has pages, but the list for a DMA mask does not contain it, so even an
    // atomic request fails.
    EXPECT_EQ(alloc_pages(ALLOC_KERNEL | ALLOC_DMA, 0), nullptr);
    EXPECT_EQ(alloc_pages(ALLOC_ATOMIC | ALLOC_DMA, 0), nullptr);
    EXPECT_EQ(alloc_pages(ALLOC_KERNEL, 0)->zone, normal());
}

TEST_F(Pages, AtTheLowMarkKswapdIsWokenEvenWhenTheAllocationSucceeds)
{
    boot(16);
    // With 16 MB there is one zone to try, so the first pass finds nothing. A later pass accepts a
    // zone between the minimum and the low mark, after kswapd was woken and without any reclaim.
    std::vector<page*> held = drain(dma(), ALLOC_DMA, dma()->pages_low);
    EXPECT_NE(alloc_pages(ALLOC_KERNEL, 0), nullptr);
    EXPECT_EQ(mm_host.kswapd_wakeups, 1);
    EXPECT_EQ(dma()->wake_kswapd, 1);
    EXPECT_EQ(dma()->low_on_memory, 0);
    EXPECT_EQ(mm_host.reclaims, 0);
}

TEST_F(Pages, AtTheMinimumOnlyUrgentOrSuccessfulReclaimGetsAPage)
{
    struct Case {
        unsigned int mask;
        int reclaim_result;
        bool gets;
    } cases[] = {
        {ALLOC_KERNEL, 0, true}, // may dig into the reserves
        {ALLOC_USER, 0, false},  // reclaim freed nothing
        {ALLOC_USER, 1, true},
        {ALLOC_WAIT, 0, false},
        {ALLOC_ATOMIC, 0, true}, // no reclaim without ALLOC_WAIT: "success"
        {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        mm_host_reset();
        boot(16);
        // At exactly pages_min, 32 pages here, the passes that respect the watermarks fail, and
        // the outcome depends on the mask and on the reclaim result.
        std::vector<page*> held = drain(dma(), ALLOC_DMA, dma()->pages_min);
        mm_host.reclaim_result = c.reclaim_result;
        EXPECT_EQ(alloc_pages(c.mask, 0) != nullptr, c.gets);
        // The reclaim step is entered once in each case, also for masks without ALLOC_WAIT, and it
        // marks the zone low on memory.
        EXPECT_EQ(mm_host.reclaims, 1);
        EXPECT_EQ(dma()->low_on_memory, 1);
        EXPECT_EQ(dma()->wake_kswapd, 1);
    }
}

TEST_F(Pages, LowOnMemoryLastsUntilAFreeLiftsTheZoneAboveHigh)
{
    boot(16);
    std::vector<page*> held = drain(dma(), ALLOC_DMA, dma()->pages_min);
    EXPECT_EQ(alloc_pages(ALLOC_USER, 0), nullptr);
    EXPECT_EQ(mm_host.reclaims, 1);

    // Between the minimum and the low mark: still reclaims, still fails.
    while (dma()->free_pages < dma()->pages_low - 4) {
        __free_page(held.back());
        held.pop_back();
    }
    EXPECT_EQ(dma()->low_on_memory, 1);
    EXPECT_EQ(alloc_pages(ALLOC_USER, 0), nullptr);
    EXPECT_EQ(mm_host.reclaims, 2);

    // Exactly at the high mark changes nothing; one more clears both flags.
    while (dma()->free_pages < dma()->pages_high) {
        __free_page(held.back());
        held.pop_back();
    }
    EXPECT_EQ(dma()->low_on_memory, 1);
    EXPECT_EQ(dma()->wake_kswapd, 1);
    __free_page(held.back());
    held.pop_back();
    EXPECT_EQ(dma()->low_on_memory, 0);
    EXPECT_EQ(dma()->wake_kswapd, 0);
    EXPECT_NE(alloc_pages(ALLOC_USER, 0), nullptr);
    // With the flags gone and 97 pages free, the request is served without another reclaim.
    EXPECT_EQ(mm_host.reclaims, 2);
}

TEST_F(Pages, AtomicRequestsTakeTheLastPages)
{
    boot(16);
    std::vector<page*> held = drain(dma(), ALLOC_DMA, 1);
    // An atomic request may go below the minimum, down to the very last page; after that the mask
    // no longer helps.
    EXPECT_NE(alloc_pages(ALLOC_ATOMIC, 0), nullptr);
    EXPECT_EQ(dma()->free_pages, 0u);
    EXPECT_EQ(alloc_pages(ALLOC_ATOMIC, 0), nullptr);
    EXPECT_EQ(alloc_pages(ALLOC_KERNEL, 0), nullptr);
}

TEST_F(Pages, ReclaimItselfSkipsTheWatermarks)
{
    boot(16);
    std::vector<page*> held = drain(dma(), ALLOC_DMA, 2);
    // A task that is itself reclaiming must not start another reclaim, so its request goes past
    // the marks straight to the free pages and leaves kswapd alone.
    mm_host_task.flags = PF_MEMALLOC;
    EXPECT_NE(alloc_pages(ALLOC_USER, 0), nullptr);
    EXPECT_EQ(mm_host.reclaims, 0);
    EXPECT_EQ(mm_host.kswapd_wakeups, 0);
    EXPECT_EQ(dma()->wake_kswapd, 0);
}

TEST_F(Pages, BadFreesAreBugStopsAndCorruptNothing)
{
    struct Case {
        const char* what;
        std::function<void()> f;
    } cases[] = {
        {"double free", [] {
             unsigned long a = __get_free_page(ALLOC_KERNEL);
             free_page(a);
             free_page(a);
         }},
        {"a page never handed out", [] { __free_page(mem_map + 3000); }},
        {"the tail of a block", [] { free_page(__get_free_pages(ALLOC_KERNEL, 2) + PAGE_SIZE); }},
        {"an address inside a page", [] { free_page(__get_free_page(ALLOC_KERNEL) + 8); }},
        {"a misaligned block", [] {
             page* p = alloc_pages(ALLOC_KERNEL, 0);
             // A block of order 1 must start at an even index, so the case needs a page with an
             // odd one. If the first page is even, another is taken.
             if (rel(p->zone, p) % 2 == 0)
                 p = alloc_pages(ALLOC_KERNEL, 0);
             __free_pages(p, 1);
         }},
        {"a locked page", [] {
             page* p = alloc_pages(ALLOC_KERNEL, 0);
             p->flags |= 1UL << PG_locked;
             __free_page(p);
         }},
        {"a page in the swap cache", [] {
             page* p = alloc_pages(ALLOC_KERNEL, 0);
             p->flags |= 1UL << PG_swap_cache;
             __free_page(p);
         }},
        {"a page with buffers", [] {
             page* p = alloc_pages(ALLOC_KERNEL, 0);
             p->buffers = (buffer_head*)p;
             __free_page(p);
         }},
        {"a record beyond the frames", [] { __free_pages_ok(mem_map + max_mapnr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case leaves a page in a broken state, so the next one starts from a freshly booted
        // zone.
        mm_host_reset();
        boot(16);
        expect_bug(c.f, c.what);
        // The stop must come before the free lists, the bitmaps or the page count are touched;
        // otherwise the sums or pair bits no longer match here.
        check_zone(dma());
    }
}

TEST_F(Pages, FreesThatAreIgnored)
{
    boot(16);
    unsigned long before = nr_free_pages();
    free_page(0);                          // no record
    free_page(KSEG0 + (64UL << 20));       // beyond the frames
    __free_pages_ok(mem_map + 100, 0);     // reserved: the image
    // With one reference set, the call below drops it to zero and reaches the actual free, where
    // the reserved flag makes it a no-op.
    mem_map[100].count = 1;
    __free_page(mem_map + 100);            // reserved, last reference
    // The count covers all zones, so a page given back anywhere by the four calls would show.
    EXPECT_EQ(nr_free_pages(), before);
    EXPECT_TRUE(mem_map[100].flags & (1UL << PG_reserved));
    check_zone(dma());
}

TEST_F(Pages, MemfracStoresAtMostThreeRatiosAndOnlyPrints)
{
    // Ratios not given keep their default of 128. Parsing ends at the first text that is not a
    // number, so "7,x" sets only the first one, and numbers beyond the third are dropped.
    struct Case {
        const char* text;
        std::array<int, 3> ratios;
    } cases[] = {
        {"64,32,16", {64, 32, 16}}, {"1,2,3,4,5", {1, 2, 3}}, {"50", {50, 128, 128}},
        {"7,x", {7, 128, 128}},     {"", {128, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        mm_host_reset();
        boot(16);
        char text[32];
        // The option reader gets a writable copy instead of the string literal.
        std::strcpy(text, c.text);
        EXPECT_EQ(setup_mem_frac(text), 1);
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(balance_ratio[j], c.ratios[j]);
        for (int j = 0; j < 3; j++) {
            EXPECT_EQ(balance_min[j], 10);
            EXPECT_EQ(balance_max[j], 255);
        }
        std::string want = "setup_mem_frac: ";
        for (int r : c.ratios)
            want += std::to_string(r) + "  ";
        EXPECT_EQ(seam::log, want + "\n");
        // The marks were computed during boot, before the option was read. A ratio of 64 would
        // give 4096 / 64 = 64, but the minimum remains 4096 / 128 = 32.
        EXPECT_EQ(dma()->pages_min, 32u);
        EXPECT_EQ(dma()->pages_high, 96u);
    }
}

TEST_F(Pages, FreeMemoryReport)
{
    boot(16);
    std::vector<page*> held = drain(dma(), ALLOC_DMA, 0);
    // These 521 pages merge into one block of 512 at 2048, one of 8 at 2560 and a single page at
    // 2568, which gives the 2048, 32 and 4 kB entries below, 2084 kB together.
    for (unsigned long i = 2048; i < 2048 + 512 + 8 + 1; i++)
        __free_page(mem_map + i);
    lru_pages = 5;
    show_free_areas();
    EXPECT_EQ(seam::log, "Free pages:        2084kB (     0kB HighMem)\n"
                           "( Free: 521, lru_cache: 5 (32 64 96) )\n"
                           "  DMA: 1*4kB 0*8kB 0*16kB 1*32kB 0*64kB 0*128kB 0*256kB 0*512kB 0*1024kB 1*2048kB "
                           "= 2084kB)\n"
                           "  Normal: = 0kB)\n"
                           "  HighMem: = 0kB)\n");
    // The 521 free pages plus the 5 set in lru_pages.
    EXPECT_EQ(nr_free_buffer_pages(), 526u);
}

TEST_F(Pages, KswapdStartSetsTheReadAheadOrder)
{
    struct Case {
        unsigned long pages;
        int order;
    } cases[] = {{2048, 2}, {4095, 2}, {4096, 3}, {8191, 3}, {8192, 4}, {16384, 4}};
    // The cases sit on both sides of the steps: order 2 below 4096 pages, 3 from 4096, and 4 from
    // 8192 on, where it stays.
    for (const Case& c : cases) {
        mm_host_reset();
        // The start routine needs only the number of pages, so no zones are booted. The value is
        // set after the reset so that the reset cannot overwrite it.
        num_physpages = c.pages;
        EXPECT_EQ(kswapd_init(), 0);
        EXPECT_EQ(readahead_order, c.order) << c.pages;
        EXPECT_EQ(seam::log, "Starting kswapd v1.6\n");
        EXPECT_EQ(mm_host.threads, 1);
    }
}

} // namespace
