// The boot-time allocator on a fake RAM: first fit from the goal, packing
// of small requests into the last page, the range rules of reserve and
// free, the hand-over to the page allocator and the BUG stops.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "page_host.h"

namespace {

constexpr unsigned long MAP_FRAME = 513; // the bitmap follows the image

unsigned long pa(void* p)
{
    return (unsigned long)p - KSEG0;
}

bool frame_marked(unsigned long frame)
{
    auto* words = (unsigned int*)contig_bootmem_data.bitmap;
    return words[frame / 32] & (1U << (frame % 32));
}

class Bootmem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mm_host_map_ram()) << "cannot map the fake RAM at 0x80000000";
        mm_host_reset();
    }
};

// A BUG stop from the allocator's own file, and nothing else.
void expect_bug(const std::function<void()>& f, const char* what)
{
    try {
        f();
        ADD_FAILURE() << what << ": no BUG stop";
    } catch (const seam::bug_stop& b) {
        EXPECT_EQ(b.file, "bootmem.cpp") << what;
    }
}

TEST_F(Bootmem, StartReservesEverythingAndProbeFreesAboveTheBitmap)
{
    EXPECT_EQ(mm_host_probe(16), 512u); // 4096 frames, one bit each
    EXPECT_EQ(max_low_frame, 4096u);
    EXPECT_EQ(contig_bootmem_data.end_frame, 4096u);
    EXPECT_EQ(contig_bootmem_data.bitmap, (void*)(KSEG0 + MAP_FRAME * PAGE_SIZE));
    for (unsigned long f : {0UL, 1UL, 512UL, 513UL})
        EXPECT_TRUE(frame_marked(f)) << f;
    for (unsigned long f : {514UL, 1000UL, 4095UL})
        EXPECT_FALSE(frame_marked(f)) << f;
}

TEST_F(Bootmem, BitmapSizeRoundsToWholeWords)
{
    struct Case {
        unsigned long frames, bytes, pages;
    } cases[] = {{1, 4, 1}, {32, 4, 1}, {33, 8, 1}, {2048, 256, 1}, {32768, 4096, 1}, {32769, 4100, 2}};
    for (const Case& c : cases) {
        mm_host_reset();
        EXPECT_EQ(init_bootmem(MAP_FRAME, c.frames), c.bytes) << c.frames;
        EXPECT_EQ(bootmem_bitmap_pages(c.frames), c.pages) << c.frames;
    }
}

TEST_F(Bootmem, SmallRequestsShareTheLastPage)
{
    mm_host_probe(16);
    // 16 MB: the 16 MB goal lies beyond the range, so the search starts at
    // frame 0 and finds the first frame after the bitmap.
    char* a = (char*)alloc_bootmem(268, 32, 0x1000000);
    char* b = (char*)alloc_bootmem(44, 32, 0x1000000);
    EXPECT_EQ(pa(a), 514 * PAGE_SIZE);
    EXPECT_EQ(b, a + 288);
    EXPECT_EQ(contig_bootmem_data.last_offset, 332u);
    EXPECT_TRUE(frame_marked(514));
    EXPECT_FALSE(frame_marked(515));
}

TEST_F(Bootmem, FillingTheRestTakesNoFrameAndEndsThePage)
{
    mm_host_probe(16);
    char* a = (char*)alloc_bootmem(268, 32, 0);
    char* b = (char*)alloc_bootmem(4096 - 288, 32, 0);
    EXPECT_EQ(b, a + 288);
    EXPECT_EQ(contig_bootmem_data.last_offset, 0u);
    EXPECT_FALSE(frame_marked(515));
    char* c = (char*)alloc_bootmem(8, 32, 0);
    EXPECT_EQ(pa(c), 515 * PAGE_SIZE);
}

TEST_F(Bootmem, ARequestLargerThanTheRoomSpillsIntoNewFrames)
{
    mm_host_probe(16);
    char* a = (char*)alloc_bootmem(100, 32, 0);
    char* b = (char*)alloc_bootmem(5000, 32, 0); // 3968 here, 1032 in frame 515
    EXPECT_EQ(b, a + 128);
    EXPECT_EQ(contig_bootmem_data.last_page, 515u);
    EXPECT_EQ(contig_bootmem_data.last_offset, 1032u);
    char* c = (char*)alloc_bootmem(10, 32, 0);
    EXPECT_EQ(pa(c), 515 * PAGE_SIZE + 1056);
    EXPECT_TRUE(frame_marked(515));
    EXPECT_FALSE(frame_marked(516));
}

TEST_F(Bootmem, AlignmentAboveAPageNeverContinuesAPage)
{
    mm_host_probe(16);
    alloc_bootmem(100, 32, 0);
    char* big = (char*)alloc_bootmem(8192, 8192, 0);
    EXPECT_EQ(pa(big), 516 * PAGE_SIZE); // 514 is taken, 515 not on the step
    EXPECT_FALSE(frame_marked(515));
    EXPECT_TRUE(frame_marked(516));
    EXPECT_TRUE(frame_marked(517));
}

TEST_F(Bootmem, TheGoalIsPreferredAndFallsBackToTheStart)
{
    mm_host_probe(32);
    char* a = (char*)alloc_bootmem(4096, 32, 0x1000000);
    EXPECT_EQ(pa(a), 0x1000000u);
    // Everything from the goal up taken: the search starts over at 0.
    reserve_bootmem(0x1000000, 0x1000000);
    seam::log.clear();
    char* b = (char*)alloc_bootmem(4096, 32, 0x1000000);
    EXPECT_EQ(pa(b), 514 * PAGE_SIZE);
}

TEST_F(Bootmem, AllocationsAreZeroed)
{
    mm_host_probe(16);
    unsigned char* p = (unsigned char*)alloc_bootmem(6000, 32, 0);
    for (int i = 0; i < 6000; i++)
        ASSERT_EQ(p[i], 0) << i;
}

TEST_F(Bootmem, ReserveTouchesWholePagesFreeOnlyWholePages)
{
    mm_host_probe(16);
    reserve_bootmem(0x300000 + 5, 1);
    EXPECT_TRUE(frame_marked(0x300));
    EXPECT_FALSE(frame_marked(0x301));
    reserve_bootmem(0x400000, 0x1001); // two frames
    EXPECT_TRUE(frame_marked(0x400));
    EXPECT_TRUE(frame_marked(0x401));

    free_bootmem(0x400001, 0x1ffe); // no whole page inside
    EXPECT_TRUE(frame_marked(0x400));
    EXPECT_TRUE(frame_marked(0x401));
    free_bootmem(0x400000 + 100, 0x2000); // only frame 0x401 lies wholly inside
    EXPECT_TRUE(frame_marked(0x400));
    EXPECT_FALSE(frame_marked(0x401));
}

TEST_F(Bootmem, ReservingTwiceWarnsAndGoesOn)
{
    mm_host_probe(16);
    reserve_bootmem(0x300000, 0x1000);
    reserve_bootmem(0x2ff000, 0x3000);
    EXPECT_EQ(seam::log, "hm, page 00300000 reserved twice.\n");
    EXPECT_TRUE(frame_marked(0x2ff));
    EXPECT_TRUE(frame_marked(0x301));
}

TEST_F(Bootmem, BugStops)
{
    struct Case {
        const char* what;
        std::function<void()> f;
    } cases[] = {
        {"alloc of 0 bytes", [] { alloc_bootmem(0, 32, 0); }},
        {"free of 0 bytes", [] { free_bootmem(0x300000, 0); }},
        {"reserve of 0 bytes", [] { reserve_bootmem(0x300000, 0); }},
        {"free beyond the end", [] { free_bootmem(0xfff000, 0x2000); }},
        {"reserve beyond the end", [] { reserve_bootmem(0xfff000, 0x1001); }},
        {"free of a free frame", [] { free_bootmem(0x300000, 0x1000); }},
        {"no room", [] { alloc_bootmem(16UL << 20, 32, 0); }},
        {"alignment not a power of two", [] { alloc_bootmem(64, 48, 0); }},
    };
    for (const Case& c : cases) {
        mm_host_reset();
        mm_host_probe(16);
        expect_bug(c.f, c.what);
    }
}

TEST_F(Bootmem, HandOverGivesFreeFramesAndTheBitmapToThePageAllocator)
{
    mm_host_probe(16);
    // The page records and the buddy bitmaps come from here too.
    unsigned long given = mm_host_paging();
    unsigned long taken = 0;
    for (unsigned long f = 0; f < 4096; f++)
        taken += mem_map[f].flags & (1UL << PG_reserved) ? 1 : 0;
    EXPECT_EQ(given + taken, 4096u);
    EXPECT_EQ(nr_free_pages(), given);
    EXPECT_EQ(contig_bootmem_data.bitmap, nullptr);
    // Image frames stay reserved; the bitmap's frame is free now.
    EXPECT_TRUE(mem_map[0].flags & (1UL << PG_reserved));
    EXPECT_TRUE(mem_map[512].flags & (1UL << PG_reserved));
    EXPECT_FALSE(mem_map[513].flags & (1UL << PG_reserved));
    EXPECT_EQ(mem_map[513].count, 0);

    expect_bug([] { free_all_bootmem(); }, "second hand-over");
}

} // namespace
