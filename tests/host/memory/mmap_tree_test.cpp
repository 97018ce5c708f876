// The area list and tree: lookups, insertion, removal, the tree from the
// 32nd area on, and a long random run of mapping calls against a model of
// one flag word per page.
#include <map>
#include <random>

#include <abi/errno.h>

#include "mmap_check.h"

namespace {

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

struct KmmapSpace : ::testing::Test {
    mm_struct* mm = nullptr;
    void SetUp() override { mm = km_fresh_space(); }
    void TearDown() override
    {
        // The space has to be dropped first: its own record and those of the areas still mapped
        // count as live until then.
        km_drop_space();
        EXPECT_EQ(km.live_records, 0) << "records leaked";
    }
    // Maps pages counted from BASE and returns the address or a negative errno. MAP_FIXED replaces
    // whatever lies in the range.
    long map(unsigned long page, unsigned long pages, unsigned long prot = PROT_READ | PROT_WRITE)
    {
        return do_mmap_pgoff(nullptr, BASE + page * KM_PAGE, pages * KM_PAGE, prot, MAP_PRIVATE | MAP_FIXED, 0);
    }
};

// The answer find_vma must give, from the list alone.
vm_area_struct* list_answer(mm_struct* mm, unsigned long addr, vm_area_struct** prev)
{
    *prev = nullptr;
    // The answer is the first area ending above addr, so addr may lie in the gap before it. An
    // addr equal to vm_end belongs to the next area, because ends are exclusive.
    for (vm_area_struct* a = mm->mmap; a; *prev = a, a = a->vm_next)
        if (a->vm_end > addr)
            return a;
    return nullptr;
}

void expect_lookups_agree(mm_struct* mm, unsigned long from, unsigned long to)
{
    // Half-page steps probe each page at its start, where the boundaries are, and in its middle.
    for (unsigned long addr = from; addr < to; addr += KM_PAGE / 2) {
        vm_area_struct* want_prev;
        vm_area_struct* want = list_answer(mm, addr, &want_prev);
        ASSERT_EQ(find_vma(mm, addr), want) << std::hex << addr;
        // No area has address 1, so a call that forgets to store the predecessor fails the
        // comparison below.
        vm_area_struct* prev = (vm_area_struct*)1;
        ASSERT_EQ(find_vma_prev(mm, addr, &prev), want) << std::hex << addr;
        // The predecessor is compared only when an area was found; past the last area it is left
        // open.
        if (want)
            ASSERT_EQ(prev, want_prev) << std::hex << addr;
    }
}

TEST_F(KmmapSpace, EmptySpaceFindsNothing)
{
    vm_area_struct* prev = (vm_area_struct*)1;
    EXPECT_EQ(find_vma(mm, 0), nullptr);
    EXPECT_EQ(find_vma_prev(mm, 0x1000, &prev), nullptr);
    EXPECT_EQ(find_vma(nullptr, 0x1000), nullptr);
}

TEST_F(KmmapSpace, TreeIsBuiltByThe32ndAreaAndAnswersAsTheList)
{
    // Every other page: nothing merges.
    for (unsigned long i = 0; i < 31; i++)
        ASSERT_EQ(map(2 * i, 1), long(BASE + 2 * i * KM_PAGE));
    EXPECT_EQ(mm->map_count, 31);
    EXPECT_EQ(mm->mmap_avl, nullptr);
    // The last area ends at page 61, so the range up to page 70 also covers addresses with no area
    // above them.
    expect_lookups_agree(mm, 0, BASE + 70 * KM_PAGE);

    ASSERT_EQ(map(62, 1), long(BASE + 62 * KM_PAGE));
    EXPECT_EQ(mm->map_count, 32);
    EXPECT_NE(mm->mmap_avl, nullptr);
    EXPECT_TRUE(km_space_ok(mm));
    expect_lookups_agree(mm, 0, BASE + 70 * KM_PAGE);

    // Inserting in front, behind and between keeps both in step.
    ASSERT_EQ(map(200, 3), long(BASE + 200 * KM_PAGE));
    // This address is below BASE, so the area becomes the new head of the list, while page 200
    // went to its tail.
    ASSERT_EQ(do_mmap_pgoff(nullptr, 0x1000, KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), 0x1000);
    EXPECT_TRUE(km_space_ok(mm));
    expect_lookups_agree(mm, 0, BASE + 210 * KM_PAGE);
    EXPECT_EQ(seam::log, "");
}

TEST_F(KmmapSpace, LookupCacheNeverOutlivesAnArea)
{
    ASSERT_EQ(map(0, 4), long(BASE));
    vm_area_struct* a = find_vma(mm, BASE + KM_PAGE);
    ASSERT_NE(a, nullptr);
    // The lookup leaves its hit in mmap_cache. Unmapping frees that record, so a cache entry left
    // behind would point into freed memory.
    EXPECT_EQ(mm->mmap_cache, a);
    ASSERT_EQ(do_munmap(BASE, 4 * KM_PAGE), 0);
    EXPECT_EQ(mm->mmap_cache, nullptr);
    EXPECT_EQ(find_vma(mm, BASE), nullptr);
}

TEST_F(KmmapSpace, InconsistentTreeIsReportedAndTheTreeAnswers)
{
    // Forty separate areas are above the threshold of 32, so the tree exists and can disagree with
    // the list.
    for (unsigned long i = 0; i < 40; i++)
        ASSERT_EQ(map(2 * i, 1), long(BASE + 2 * i * KM_PAGE));
    // Unlink one area from the list behind the tree's back.
    vm_area_struct* second = mm->mmap->vm_next;
    vm_area_struct* third = second->vm_next;
    mm->mmap->vm_next = third;
    vm_area_struct* prev;
    // The tree finds the second area with the first as its predecessor, but the first one's
    // vm_next now names the third; that mismatch is what gets reported.
    EXPECT_EQ(find_vma_prev(mm, second->vm_start, &prev), second);
    EXPECT_EQ(prev, mm->mmap);
    EXPECT_EQ(seam::log, "find_vma_prev: tree inconsistent with list\n");
    mm->mmap->vm_next = second; // mend it for the release
}

// One flag word per page of a window; 0 = unmapped. Anonymous areas that
// touch and have equal flags are always merged, so the model determines
// the area list exactly: maximal runs of equal non-zero words.
struct Model {
    static constexpr unsigned long PAGES = 600;
    std::vector<unsigned long> page = std::vector<unsigned long>(PAGES, 0);

    std::vector<km_area> areas() const
    {
        std::vector<km_area> v;
        for (unsigned long i = 0; i < PAGES;) {
            if (!page[i]) {
                i++;
                continue;
            }
            unsigned long j = i;
            // Extends the run while the words are equal: words a, a, 0, b give one area for pages
            // 0 to 1 and another for page 3.
            while (j < PAGES && page[j] == page[i])
                j++;
            v.push_back({BASE + i * KM_PAGE, BASE + j * KM_PAGE, page[i], 0});
            i = j;
        }
        return v;
    }
};

// The model keeps no file offsets and writes 0, so the offsets of the real areas are cleared
// before the comparison.
std::vector<km_area> without_offsets(std::vector<km_area> v)
{
    for (auto& a : v)
        a.pgoff = 0;
    return v;
}

void random_run(mm_struct* mm, unsigned seed, int steps)
{
    std::mt19937 rng(seed);
    Model m;
    auto pick = [&](unsigned long n) { return (unsigned long)(rng() % n); };
    const unsigned long prots[] = {PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC, PROT_NONE};
    bool saw_tree = false;
    for (int step = 0; step < steps; step++) {
        unsigned long first = pick(Model::PAGES - 1);
        // About three draws in four give 1 to 6 pages and the rest 1 to 60, so small splits mix
        // with calls that swallow many areas.
        unsigned long n = 1 + pick(rng() % 4 ? 6 : 60);
        // Cuts the range at the window's end: first 598 with n 6 becomes 2 pages.
        if (first + n > Model::PAGES)
            n = Model::PAGES - first;
        unsigned long addr = BASE + first * KM_PAGE, len = n * KM_PAGE;
        unsigned long prot = prots[pick(4)];
        switch (pick(4)) {
        case 0:
        case 1: {
            long r = do_mmap_pgoff(nullptr, addr, len, prot, MAP_PRIVATE | MAP_FIXED, 0);
            ASSERT_EQ(r, long(addr)) << "step " << step;
            // The new mapping replaces the old words outright. The PROT bits have the same values
            // as the low VM bits, and the MAY bits keep a PROT_NONE page non-zero, so it still
            // counts as mapped.
            for (unsigned long i = first; i < first + n; i++)
                m.page[i] = prot | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
            break;
        }
        case 2:
            ASSERT_EQ(do_munmap(addr, len), 0) << "step " << step;
            for (unsigned long i = first; i < first + n; i++)
                m.page[i] = 0;
            break;
        case 3: {
            long r = sys_mprotect(addr, len, prot);
            // Any unmapped page in the range makes the call fail, even if pages before it were
            // changed.
            bool whole = true;
            for (unsigned long i = first; i < first + n; i++)
                whole = whole && m.page[i];
            unsigned long i = first;
            if (m.page[first]) {
                // Only the three access bits change; the MAY bits stay. For pages 3 to 6 with page
                // 5 unmapped, 3 and 4 change, 6 keeps its word and the call returns -EFAULT.
                for (; i < first + n && m.page[i]; i++)
                    m.page[i] = (m.page[i] & ~7UL) | prot;
            }
            // A hole: the areas before it changed, then -EFAULT.
            ASSERT_EQ(r, whole ? 0 : -EFAULT) << "step " << step;
            break;
        }
        }
        ASSERT_TRUE(km_space_ok(mm)) << "step " << step;
        ASSERT_EQ(without_offsets(km_areas(mm)), m.areas()) << "step " << step;
        saw_tree = saw_tree || mm->mmap_avl;
        // A full lookup sweep, one page beyond the window on both sides, is long, so it runs on
        // every 50th step only.
        if (step % 50 == 0)
            expect_lookups_agree(mm, BASE - KM_PAGE, BASE + (Model::PAGES + 1) * KM_PAGE);
    }
    // Without this check a run that stayed below the threshold would pass without ever testing the
    // tree.
    EXPECT_TRUE(saw_tree) << "the run never had 32 areas";
    EXPECT_EQ(seam::log, "");
}

TEST_F(KmmapSpace, RandomCallsKeepListTreeAndModelInStep)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        random_run(mm, seed, 1500);
        // Each run starts from an empty model, so the window has to be emptied before the next
        // seed uses the same space.
        ASSERT_EQ(do_munmap(BASE, Model::PAGES * KM_PAGE), 0);
        EXPECT_EQ(mm->mmap, nullptr);
        EXPECT_EQ(mm->total_vm, 0u);
    }
}

} // namespace
