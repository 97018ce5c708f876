// The mapping calls on the host: argument checks, the default base, the
// split and merge cases of munmap, mprotect, mlock and mremap as tables,
// brk, the page-table work behind them, the area operations they call, and
// an address space's fork-time copy and release.
#include <abi/errno.h>

#include "mmap_check.h"

namespace {

// Page 0 of the tests' own address range, in which most of the mappings are placed. It lies below
// the default base 0x2aaab000, so a mapping whose address the kernel chooses does not land among
// pages placed with P().
constexpr unsigned long BASE = 0x10000000;
// Private mappings made here carry the three VM_MAY bits whatever protection was asked for, so the
// expected flags of an area are its protection bits plus MAY. mprotect tests a request for more
// rights against these bits.
constexpr unsigned long MAY = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long R = VM_READ | MAY, RW = VM_READ | VM_WRITE | MAY, RX = VM_READ | VM_EXEC | MAY;
constexpr unsigned long RWX = VM_READ | VM_WRITE | VM_EXEC | MAY;

// n may be negative and then names pages below BASE: P(-4) is 0x0fffc000. The tables use this for
// ranges that start before the first mapping.
constexpr unsigned long P(long n) { return BASE + n * KM_PAGE; }

// An area as the tables write it: pages [s, e), flags, page offset.
km_area A(long s, long e, unsigned long flags, unsigned long pgoff) { return {P(s), P(e), flags, pgoff}; }

// Gives each test a new address space in mm and tears it down after it. Mappings that a test
// leaves behind are therefore harmless, but a record lost on an error path makes that test fail.
struct KmmapCalls : ::testing::Test {
    mm_struct* mm = nullptr;
    void SetUp() override { mm = km_fresh_space(); }
    // The counts are read after the drop, because areas still mapped when a test ends hold live
    // records until the space is released. What is left then is a real leak.
    void TearDown() override
    {
        km_drop_space();
        EXPECT_EQ(km.live_records, 0) << "records leaked";
        EXPECT_EQ(km_sem_held(), 0) << "map semaphore left held";
    }
    // Pages [s, e) with protection prot, page offset = s + 100 so that the
    // offsets of split parts show.
    void map(long s, long e, unsigned long prot)
    {
        // With MAP_FIXED the pages land exactly at s, replacing what was there. An ASSERT inside a
        // helper ends the helper, not the calling test, so a failed map is reported and the test
        // runs on.
        ASSERT_EQ(do_mmap_pgoff(nullptr, P(s), (e - s) * KM_PAGE, prot, MAP_PRIVATE | MAP_FIXED, s + 100),
                  long(P(s)));
    }
    std::vector<km_area> areas() { return km_areas(mm); }
    // The entry slot of an address, with a table hung there.
    unsigned long* pte(unsigned long addr) { return pte_alloc(pgd_entry(mm->pgd, addr), addr); }
    // Reads an entry without creating a page table, unlike pte(). An address whose directory slot
    // is empty reads as 0, so a check that entries are gone does not itself hang a new table in
    // the space.
    unsigned long pte_at(unsigned long addr)
    {
        unsigned long* pmd = pgd_entry(mm->pgd, addr);
        return pmd_none(*pmd) ? 0 : *pte_offset(pmd, addr);
    }
};

// ---- mmap ----

TEST_F(KmmapCalls, MmapArgumentChecks)
{
    map(0, 4, PROT_READ); // something to collide with
    // The rows share one space and run in order, and a successful row leaves its mapping behind.
    // "No room above the hint" depends on this: the row before it has just taken 0x7ffff000, the
    // last user page. The length ~0UL would round up to 0 pages, and must give -EINVAL rather than
    // pass as the length 0 that returns the hint.
    struct {
        const char* what;
        unsigned long addr, len, prot, flags, pgoff;
        long result;
    } cases[] = {
        {"length 0 gives the hint back", 0x12345, 0, PROT_READ, MAP_PRIVATE, 0, 0x12345},
        {"length 0 even for a fixed kernel address", 0x90000000, 0, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0,
         (long)0x90000000UL},
        {"length beyond user space", 0, TASK_SIZE + 1, PROT_READ, MAP_PRIVATE, 0, -EINVAL},
        {"length that rounds past zero", 0, ~0UL, PROT_READ, MAP_PRIVATE, 0, -EINVAL},
        {"end beyond user space", 0x7ffff000, 2 * KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, -EINVAL},
        {"address beyond user space", 0x80000000, KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, -EINVAL},
        {"unaligned fixed address", P(8) + 1, KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, -EINVAL},
        {"page offset wraps", P(8), 2 * KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, ~0UL, -EINVAL},
        {"shared anonymous", P(8), KM_PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, -EINVAL},
        {"no map type", P(8), KM_PAGE, PROT_READ, MAP_FIXED, 0, -EINVAL},
        {"map type 3", P(8), KM_PAGE, PROT_READ, 3 | MAP_FIXED, 0, -EINVAL},
        {"last page of user space", 0x7ffff000, KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, 0x7ffff000},
        {"no room above the hint", 0x7ffff000, KM_PAGE, PROT_READ, MAP_PRIVATE, 0, -ENOMEM},
        {"unaligned hint is rounded up", P(20) + 1, KM_PAGE, PROT_READ, MAP_PRIVATE, 0, (long)P(21)},
        {"hint on a mapping takes the next room", P(1), KM_PAGE, PROT_READ, MAP_PRIVATE, 0, (long)P(4)},
    };
    for (auto& c : cases) {
        // Taken again for every row, since earlier successful rows have changed the space. A row
        // that fails must leave the areas exactly as they were at this point.
        auto before = areas();
        long r = do_mmap_pgoff(nullptr, c.addr, c.len, c.prot, c.flags, c.pgoff);
        EXPECT_EQ(r, c.result) << c.what;
        // A length of 0 maps nothing although it returns the hint, which can be a positive value
        // such as 0x12345, so the sign of the result alone does not pick out that case.
        if (r < 0 || !c.len)
            EXPECT_EQ(areas(), before) << c.what << ": changed the space";
        EXPECT_TRUE(km_space_ok(mm)) << c.what;
    }
    // First f_op itself is null, then it points to a table whose mmap entry is null. Both levels
    // have to be tested before the call goes through the table, and both give -ENODEV.
    filp no_ops{};
    file_operations no_mmap{};
    EXPECT_EQ(do_mmap_pgoff(&no_ops, P(40), KM_PAGE, PROT_READ, MAP_PRIVATE, 0), -ENODEV)
        << "a file without an operation table";
    no_ops.f_op = &no_mmap;
    EXPECT_EQ(do_mmap_pgoff(&no_ops, P(40), KM_PAGE, PROT_READ, MAP_PRIVATE, 0), -ENODEV)
        << "a file without an mmap operation";
}

TEST_F(KmmapCalls, MmapKeepsOnlyTheDefinedProtectionBits)
{
    // Bits 3 to 15 are set on top of PROT_READ. The area must come out as plain R: a stray
    // protection bit that got through into the area's flags would make the comparison below fail.
    ASSERT_EQ(do_mmap_pgoff(nullptr, P(0), KM_PAGE, 0xfff8 | PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), (long)P(0));
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 1, R, 0)}));
    // mprotect refuses them.
    for (long prot : {0x8L, 0x10L, long(0x80000000UL), -1L})
        EXPECT_EQ(sys_mprotect(P(0), KM_PAGE, prot), -EINVAL) << prot;
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 1, R, 0)}));
}

TEST_F(KmmapCalls, AnonymousMappingsStartAtTheDefaultBaseAndMerge)
{
    long a = sys_mmap(0, 3 * KM_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_EQ(a, 0x2aaab000);
    // The first mapping covers three pages from 0x2aaab000, so the next free address is
    // 0x2aaae000. Both were made with page offset 0, where a continuation would have 3, yet they
    // become one area: for anonymous memory the offset does not stand in the way of a merge.
    long b = sys_mmap(0, KM_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_EQ(b, 0x2aaae000);
    long c = sys_mmap2(0, KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_EQ(c, 0x2aaaf000);
    // Equal neighbours became one area; a different protection did not.
    EXPECT_EQ(areas(), (std::vector<km_area>{{0x2aaab000, 0x2aaaf000, RW, 0}, {0x2aaaf000, 0x2aab0000, R, 0}}));
    // Address choice is first fit from the base up.
    ASSERT_EQ(do_munmap(0x2aaab000, KM_PAGE), 0);
    // The page just freed at the base is found again before the room above 0x2aab0000. Being
    // read-only, the new page does not merge with the writable area that now starts at 0x2aaac000.
    EXPECT_EQ(sys_mmap(0, KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 0x2aaab000);
    EXPECT_EQ(km_sem_held(), 0);
}

// The two calls differ in the unit of their last argument: sys_mmap takes bytes, so 4097 becomes
// page offset 1, while sys_mmap2 takes pages, so 7 stays 7. With MAP_ANONYMOUS the descriptor -1
// is not looked up; without it, descriptor 3 is, and fails.
TEST_F(KmmapCalls, MmapCallDecodesDescriptorOffsetAndFlags)
{
    // No descriptor names an open file.
    EXPECT_EQ(sys_mmap(0, KM_PAGE, PROT_READ, MAP_PRIVATE, 3, 0), -EBADF);
    // Byte offsets lose their low 12 bits; deny-write and executable cannot be asked for.
    EXPECT_EQ(sys_mmap(P(0), KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_DENYWRITE |
                                                     MAP_EXECUTABLE, -1, 4097),
              (long)P(0));
    EXPECT_EQ(sys_mmap2(P(4), KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, -1, 7),
              (long)P(4));
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 1, R, 1), A(4, 5, R | VM_GROWSDOWN, 7)}));
}

TEST_F(KmmapCalls, MmapLimits)
{
    // Address-space limit: a fixed mapping still removed what was there.
    map(0, 4, PROT_READ);
    // Four pages are mapped and the limit is five. The request overlaps pages 2 and 3, which go
    // first and leave two; 2 + 4 = 6 is over the limit, so the call fails with those two pages
    // already gone.
    current->rlim[RLIMIT_AS].rlim_cur = 5 * KM_PAGE;
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(2), 4 * KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), -ENOMEM);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 2, R, 100)}));
    current->rlim[RLIMIT_AS].rlim_cur = RLIM_INFINITY;

    // Memory for private writable mappings, unless no reserve is asked for.
    km.free_pages = 3;
    // Three free pages do not satisfy a private writable request for three. The same request
    // passes with MAP_NORESERVE, and so does a read-only one of the same size, as neither is
    // measured against free memory.
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(10), 3 * KM_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0),
              -ENOMEM);
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(10), 3 * KM_PAGE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, 0),
              (long)P(10));
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(20), 3 * KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), (long)P(20));
    km.free_pages = 1000;

    // Too many areas.
    int n = mm->map_count;
    // The count is forced up instead of making that many areas. It has to be put back before the
    // space is checked or torn down, because it no longer agrees with the list of areas.
    mm->map_count = MAX_MAP_COUNT + 1;
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(30), KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), -ENOMEM);
    mm->map_count = n;

    // No record.
    km.alloc_fail_in = 0;
    // alloc_fail_in counts down the record allocations that still succeed: 0 makes the next one
    // fail, 1 lets one through and fails the second.
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(30), KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), -ENOMEM);
    EXPECT_TRUE(km_space_ok(mm));
}

// ---- munmap ----

TEST_F(KmmapCalls, MunmapSplitsAndRemoves)
{
    // Where the front of an area is cut off, its page offset must advance by the pages removed, or
    // the rest would show the wrong part of the mapped object. Removing pages 3 and 4 of the area
    // at offset 100 leaves a tail at page 5 with offset 105; cutting 8 to 14 moves the second area
    // from page 12, offset 112, to page 14, offset 114.
    struct {
        const char* what;
        long s, e; // pages unmapped
        std::vector<km_area> after;
    } cases[] = {
        {"middle: the tail's offset advances", 3, 5, {A(0, 3, RW, 100), A(5, 10, RW, 105), A(12, 16, R, 112)}},
        {"head", 0, 2, {A(2, 10, RW, 102), A(12, 16, R, 112)}},
        {"tail", 8, 10, {A(0, 8, RW, 100), A(12, 16, R, 112)}},
        {"whole", 0, 10, {A(12, 16, R, 112)}},
        {"beyond both ends", -5, 11, {A(12, 16, R, 112)}},
        {"across two areas and the gap", 8, 14, {A(0, 8, RW, 100), A(14, 16, R, 114)}},
        {"just the gap", 10, 12, {A(0, 10, RW, 100), A(12, 16, R, 112)}},
        {"below everything", -10, 0, {A(0, 10, RW, 100), A(12, 16, R, 112)}},
    };
    for (auto& c : cases) {
        // Clears pages -10 to 29, which covers what the rows map, so that each row starts from the
        // same two areas. In the first round nothing is mapped there, and unmapping nothing is a
        // success.
        ASSERT_EQ(do_munmap(P(-10), 40 * KM_PAGE), 0);
        map(0, 10, PROT_READ | PROT_WRITE);
        map(12, 16, PROT_READ);
        EXPECT_EQ(do_munmap(P(c.s), (c.e - c.s) * KM_PAGE), 0) << c.what;
        EXPECT_EQ(areas(), c.after) << c.what;
        EXPECT_TRUE(km_space_ok(mm)) << c.what;
    }
}

TEST_F(KmmapCalls, MunmapArgumentChecks)
{
    map(0, 4, PROT_READ);
    // TASK_SIZE as a length is acceptable in itself, but from P(0) it runs past the end of user
    // space. Just the last row unmaps something: one byte at P(1) is rounded up to the whole page,
    // which leaves page 0 and pages 2 and 3.
    struct {
        unsigned long addr, len;
        int result;
    } cases[] = {
        {P(0) + 1, KM_PAGE, -EINVAL}, {P(0), 0, -EINVAL},          {0x80001000, KM_PAGE, -EINVAL},
        {P(0), TASK_SIZE, -EINVAL},   {0x7ffff000, 2 * KM_PAGE, -EINVAL}, {P(1), 1, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(do_munmap(c.addr, c.len), c.result) << std::hex << c.addr << " " << c.len;
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 1, R, 100), A(2, 4, R, 102)})) << "length rounded up";
    EXPECT_EQ(sys_munmap(P(0), KM_PAGE), 0);
    EXPECT_EQ(km_sem_held(), 0);
}

TEST_F(KmmapCalls, MunmapRefusesASplitAtTheAreaLimit)
{
    map(0, 10, PROT_READ);
    int n = mm->map_count;
    // Removing page 3 from the middle of 0-10 would turn one area into two, which the limit
    // forbids. Removing page 0 merely moves the start of the area, so it still succeeds at the
    // same count.
    mm->map_count = MAX_MAP_COUNT;
    EXPECT_EQ(do_munmap(P(3), KM_PAGE), -ENOMEM);
    EXPECT_EQ(do_munmap(P(0), KM_PAGE), 0) << "cutting an end needs no new area";
    mm->map_count = n;
    km.alloc_fail_in = 0;
    // Page 9 is the end of the area, so this cut needs no second area either, yet it fails. A
    // spare record is required before any area is touched, and that way a shortage cannot leave
    // the unmapping half done.
    EXPECT_EQ(do_munmap(P(9), KM_PAGE), -ENOMEM) << "no spare record";
    EXPECT_EQ(areas(), (std::vector<km_area>{A(1, 10, R, 101)}));
}

TEST_F(KmmapCalls, MunmapEmptiesEntriesAndFreesWholeTables)
{
    // Areas at 0-1 MB and 13-14 MB, and one between them with entries.
    constexpr unsigned long MB = 0x100000;
    auto mapb = [&](unsigned long s, unsigned long e) {
        ASSERT_EQ(do_mmap_pgoff(nullptr, s, e - s, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), long(s));
    };
    mapb(0x1000, MB);
    mapb(MB, 13 * MB);
    mapb(13 * MB, 14 * MB);
    ASSERT_EQ(mm->map_count, 1) << "equal neighbours merged";
    for (unsigned long a : {MB, 5 * MB, 9 * MB, 13 * MB - KM_PAGE})
        *pte(a) = 0x12345000 << 2 | PAGE_READONLY;
    // A page table covers 4 MB, so the four entries just set lie in four different tables: 1 MB in
    // slot 0, 5 MB in slot 1, 9 MB in slot 2 and the last page below 13 MB in slot 3. The entries
    // of all four must go, but not all four tables.
    ASSERT_EQ(do_munmap(MB, 12 * MB), 0);
    for (unsigned long a : {MB, 5 * MB, 9 * MB, 13 * MB - KM_PAGE})
        EXPECT_EQ(pte_at(a), 0u) << std::hex << a;
    ASSERT_EQ(km.zapped.size(), 1u);
    EXPECT_EQ(km.zapped[0].start, MB);
    EXPECT_EQ(km.zapped[0].end, 13 * MB);
    // Slots 1 and 2 (4-12 MB) are wholly free; 0 and 3 still serve areas.
    ASSERT_EQ(km.cleared.size(), 1u);
    // The pair is the first directory slot and the number of slots. Clearing slot 0 or 3 as well
    // would take the tables from under the areas that remain below 1 MB and from 13 to 14 MB.
    EXPECT_EQ(km.cleared[0], std::make_pair(1UL, 2));
}

// ---- mprotect ----

TEST_F(KmmapCalls, MprotectSplitsAndMerges)
{
    // mprotect works upward area by area and does not roll back. In the row with the hole, pages 8
    // and 9 have already become read-only when the gap at page 10 is met, so the call returns
    // -EFAULT and the change stays. A range that starts in the gap fails before anything is
    // changed.
    struct {
        const char* what;
        long s, e;
        unsigned long prot;
        long result;
        std::vector<km_area> after;
    } cases[] = {
        {"middle", 3, 5, PROT_READ, 0, {A(0, 3, RW, 100), A(3, 5, R, 103), A(5, 10, RW, 105), A(12, 16, R, 112)}},
        {"head", 0, 2, PROT_READ, 0, {A(0, 2, R, 100), A(2, 10, RW, 102), A(12, 16, R, 112)}},
        {"tail merges with nothing across the gap", 8, 10, PROT_READ, 0,
         {A(0, 8, RW, 100), A(8, 10, R, 108), A(12, 16, R, 112)}},
        {"whole", 0, 10, PROT_EXEC, 0, {A(0, 10, VM_EXEC | MAY, 100), A(12, 16, R, 112)}},
        {"unchanged", 0, 10, PROT_READ | PROT_WRITE, 0, {A(0, 10, RW, 100), A(12, 16, R, 112)}},
        {"length rounded up", 9, 9, PROT_READ, 0, {A(0, 9, RW, 100), A(9, 10, R, 109), A(12, 16, R, 112)}},
        {"a hole: the part before it changes", 8, 14, PROT_READ, -EFAULT,
         {A(0, 8, RW, 100), A(8, 10, R, 108), A(12, 16, R, 112)}},
        {"starts in the gap", 10, 14, PROT_NONE, -EFAULT, {A(0, 10, RW, 100), A(12, 16, R, 112)}},
        {"second area", 12, 14, PROT_READ | PROT_WRITE, 0,
         {A(0, 10, RW, 100), A(12, 14, RW, 112), A(14, 16, R, 114)}},
    };
    for (auto& c : cases) {
        ASSERT_EQ(do_munmap(P(-10), 40 * KM_PAGE), 0);
        map(0, 10, PROT_READ | PROT_WRITE);
        map(12, 16, PROT_READ);
        // A row with equal start and end stands for a length of one byte, which must be rounded up
        // to a full page: the row 9, 9 changes page 9.
        unsigned long len = c.s == c.e ? 1 : (c.e - c.s) * KM_PAGE;
        EXPECT_EQ(sys_mprotect(P(c.s), len, c.prot), c.result) << c.what;
        EXPECT_EQ(areas(), c.after) << c.what;
        EXPECT_TRUE(km_space_ok(mm)) << c.what;
    }
}

TEST_F(KmmapCalls, MprotectRestoringTheProtectionMergesBack)
{
    map(0, 10, PROT_READ | PROT_WRITE);
    ASSERT_EQ(sys_mprotect(P(4), KM_PAGE, PROT_READ), 0);
    ASSERT_EQ(mm->map_count, 3);
    ASSERT_EQ(sys_mprotect(P(4), KM_PAGE, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 10, RW, 100)}));
    // Across two areas into one new protection, then back.
    ASSERT_EQ(sys_mprotect(P(0), 5 * KM_PAGE, PROT_READ), 0);
    // Pages 3 and 4 come from the read-only area and 5 and 6 from the writable one. Both pieces
    // get the same new protection and have to end up as the one area 3-7, not as two neighbours
    // with equal flags.
    ASSERT_EQ(sys_mprotect(P(3), 4 * KM_PAGE, PROT_READ | PROT_EXEC), 0);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 3, R, 100), A(3, 7, RX, 103), A(7, 10, RW, 107)}));
    ASSERT_EQ(sys_mprotect(P(0), 10 * KM_PAGE, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 10, RW, 100)}));
}

TEST_F(KmmapCalls, MprotectArgumentChecks)
{
    map(0, 4, PROT_READ);
    // The two huge lengths wrap once rounded to pages. ~0UL - P(0) is 0xefffffff, which rounds to
    // 0xf0000000 and puts the end at 0; two bytes more round to 0xf0001000 and an end of 0x1000.
    // An end below the start is -EINVAL. The range that runs past user space gets no such error,
    // just the -EFAULT of an unmapped address.
    struct {
        unsigned long start, len, prot;
        long result;
    } cases[] = {
        {P(0) + 4, KM_PAGE, PROT_READ, -EINVAL},     {P(0), ~0UL - P(0) + 2, PROT_READ, -EINVAL},
        {P(0), ~0UL - P(0), PROT_READ, -EINVAL},     {P(0), KM_PAGE, 8, -EINVAL},
        {P(0), 0, PROT_READ | PROT_WRITE, 0},        {P(8), KM_PAGE, PROT_READ, -EFAULT},
        {0x7ffff000, 0x2000, PROT_READ, -EFAULT},
    };
    for (auto& c : cases)
        EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.result) << std::hex << c.start << " " << c.len;
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 4, R, 100)}));
}

TEST_F(KmmapCalls, MprotectNeedsTheMayFlags)
{
    // A read-only shared file mapping, as mmap makes one: may-write clear.
    auto* a = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, 0);
    std::memset(a, 0, sizeof *a);
    a->vm_mm = mm;
    a->vm_start = P(0);
    a->vm_end = P(4);
    a->vm_flags = VM_READ | VM_MAYREAD | VM_MAYSHARE;
    a->vm_page_prot = protection_map[a->vm_flags & 0xf];
    // Linking the area does not count its pages, so total_vm is raised by hand to keep the space's
    // page count in step with its areas.
    insert_vm_struct(mm, a);
    mm->total_vm += 4;
    EXPECT_EQ(sys_mprotect(P(1), KM_PAGE, PROT_READ | PROT_WRITE), -EACCES);
    EXPECT_EQ(sys_mprotect(P(1), KM_PAGE, PROT_EXEC), -EACCES);
    EXPECT_EQ(areas(), (std::vector<km_area>{{P(0), P(4), VM_READ | VM_MAYREAD | VM_MAYSHARE, 0}}));
    // PROT_NONE asks for no right, so the missing VM_MAYWRITE and VM_MAYEXEC do not matter. Page 1
    // then differs from its surroundings and the area falls into three: 0-1, 1-2 and 2-4.
    EXPECT_EQ(sys_mprotect(P(1), KM_PAGE, PROT_NONE), 0);
    EXPECT_EQ(mm->map_count, 3);
}

TEST_F(KmmapCalls, MprotectRewritesThePresentEntries)
{
    map(0, 4, PROT_READ | PROT_WRITE);
    const unsigned long frame = 0x345UL << PTE_FRAME_SHIFT;
    const unsigned long live = frame | PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED |
                               PTE_VALID | PTE_DIRTY | PTE_CACHED;
    // An entry for a swapped-out page is neither empty nor present, and its bits say where the
    // page lies in swap. Changing protection bits in it would make it name another place, so
    // mprotect must leave it as it is.
    const unsigned long swapped = swp_entry(1, 77);
    *pte(P(1)) = live;
    *pte(P(2)) = swapped;
    *pte(P(3)) = live;
    ASSERT_EQ(sys_mprotect(P(0), 3 * KM_PAGE, PROT_READ), 0);
    // Frame, cache attribute, accessed and modified stay; the rest follows
    // the new protection, so the next access faults again.
    EXPECT_EQ(pte_at(P(1)), frame | PTE_ACCESSED | PTE_MODIFIED | PAGE_READONLY);
    EXPECT_EQ(pte_at(P(2)), swapped);
    EXPECT_EQ(pte_at(P(3)), live) << "outside the range";
    // No record for a split, first or second: nothing changes.
    for (int fail : {0, 1}) {
        // Page 1 lies inside the area 0-3, so two new records are needed for the split. When the
        // second cannot be had, the first must be given back, which the leak check in TearDown
        // watches, and neither entries nor areas may have changed by then.
        km.alloc_fail_in = fail;
        EXPECT_EQ(sys_mprotect(P(1), KM_PAGE, PROT_NONE), -ENOMEM);
        EXPECT_EQ(pte_at(P(1)), frame | PTE_ACCESSED | PTE_MODIFIED | PAGE_READONLY);
        EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 3, R, 100), A(3, 4, RW, 103)}));
    }
}

// ---- mlock ----

TEST_F(KmmapCalls, MlockSplitsCountsAndFaultsIn)
{
    map(0, 10, PROT_READ | PROT_WRITE);
    // The start is rounded down to P(3) and the end, P(5) + 100, up to P(6). Two pages' worth of
    // bytes from an unaligned start therefore lock three pages.
    ASSERT_EQ(sys_mlock(P(3) + 100, 2 * KM_PAGE), 0) << "covers pages 3, 4 and 5";
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 3, RW, 100), A(3, 6, RW | VM_LOCKED, 103), A(6, 10, RW, 106)}));
    EXPECT_EQ(mm->locked_vm, 3u);
    ASSERT_EQ(km.present.size(), 1u);
    EXPECT_EQ(km.present[0].start, P(3));
    EXPECT_EQ(km.present[0].end, P(6));
    // The task is marked as having used its privilege, since mlock passed by virtue of a
    // capability.
    EXPECT_TRUE(current->flags & PF_SUPERPRIV);

    ASSERT_EQ(sys_munlock(P(3), 3 * KM_PAGE), 0);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 10, RW, 100)}));
    EXPECT_EQ(mm->locked_vm, 0u);
}

TEST_F(KmmapCalls, MlockChecks)
{
    map(0, 10, PROT_READ | PROT_WRITE);
    map(12, 14, PROT_READ);
    // The order of the rows matters to the check after the loop. "A gap" locks pages 8 and 9
    // before it fails, and a later munlock over them would undo that, so "munlock of a gap" comes
    // first. The length 0xffffffff would round up to 0 and must not pass as the length 0 that
    // succeeds.
    struct {
        const char* what;
        long (*call)(long, long);
        unsigned long start, len;
        bool privileged;
        unsigned long memlock_limit;
        long result;
    } cases[] = {
        {"mlock needs the capability", sys_mlock, P(0), KM_PAGE, false, RLIM_INFINITY, -EPERM},
        {"munlock does not", sys_munlock, P(0), KM_PAGE, false, RLIM_INFINITY, 0},
        {"more than half of memory", sys_mlock, P(0), 2049 * KM_PAGE, true, RLIM_INFINITY, -ENOMEM},
        {"over the locked-memory limit", sys_mlock, P(0), 3 * KM_PAGE, true, 2 * KM_PAGE, -ENOMEM},
        {"a length that wraps", sys_mlock, P(0), 0xffffffffUL, true, RLIM_INFINITY, -ENOMEM},
        {"not mapped", sys_mlock, P(20), KM_PAGE, true, RLIM_INFINITY, -ENOMEM},
        {"munlock of a gap", sys_munlock, P(8), 6 * KM_PAGE, true, RLIM_INFINITY, -ENOMEM},
        {"a gap", sys_mlock, P(8), 6 * KM_PAGE, true, RLIM_INFINITY, -ENOMEM},
        {"length 0", sys_mlock, P(20), 0, true, RLIM_INFINITY, 0},
        {"munlock past the end", sys_munlock, 0xfffff000, 0x2000, true, RLIM_INFINITY, -EINVAL},
    };
    for (auto& c : cases) {
        km.capable = c.privileged;
        current->rlim[RLIMIT_MEMLOCK].rlim_cur = c.memlock_limit;
        EXPECT_EQ(c.call(c.start, c.len), c.result) << c.what;
        EXPECT_EQ(km_sem_held(), 0) << c.what;
        EXPECT_TRUE(km_space_ok(mm)) << c.what;
    }
    // mlock over the gap locked what came before it.
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 8, RW, 100), A(8, 10, RW | VM_LOCKED, 108), A(12, 14, R, 112)}));
    EXPECT_EQ(mm->locked_vm, 2u);
    km.capable = true;
    km.alloc_fail_in = 0;
    // Page 2 lies inside the area 0-8, so locking it needs a split. mlock reports the missing
    // record as -EAGAIN, where munmap and mprotect give -ENOMEM for the same shortage.
    EXPECT_EQ(sys_mlock(P(2), KM_PAGE), -EAGAIN) << "no record for the split";
}

TEST_F(KmmapCalls, MlockallAndMunlockall)
{
    map(0, 4, PROT_READ | PROT_WRITE);
    map(6, 8, PROT_READ);
    EXPECT_EQ(sys_mlockall(0), -EINVAL);
    EXPECT_EQ(sys_mlockall(4), -EINVAL);
    EXPECT_EQ(sys_mlockall(MCL_CURRENT | 8), -EINVAL);
    km.capable = false;
    EXPECT_EQ(sys_mlockall(MCL_CURRENT), -EPERM);
    EXPECT_EQ(sys_munlockall(), -EPERM);
    km.capable = true;

    ASSERT_EQ(sys_mlockall(MCL_CURRENT | MCL_FUTURE), 0);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 4, RW | VM_LOCKED, 100), A(6, 8, R | VM_LOCKED, 106)}));
    EXPECT_EQ(mm->locked_vm, 6u);
    // MCL_FUTURE works through def_flags, whose bits are added to the flags of areas mapped later.
    // munlockall must clear it too, or new mappings would go on being locked.
    EXPECT_EQ(mm->def_flags, (unsigned long)VM_LOCKED);
    // Future mappings are locked and faulted in; they merge with locked neighbours.
    map(4, 6, PROT_READ | PROT_WRITE);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 6, RW | VM_LOCKED, 100), A(6, 8, R | VM_LOCKED, 106)}));
    EXPECT_EQ(mm->locked_vm, 8u);
    EXPECT_EQ(km.present.back().start, P(4));
    // The locked-memory limit now covers new mappings.
    current->rlim[RLIMIT_MEMLOCK].rlim_cur = 9 * KM_PAGE;
    // Eight pages are locked already and the new mapping would add two: 10 is over the limit of 9.
    // Without the lock in def_flags this limit would not apply to a plain mmap.
    EXPECT_EQ(do_mmap_pgoff(nullptr, P(20), 2 * KM_PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), -EAGAIN);
    current->rlim[RLIMIT_MEMLOCK].rlim_cur = 2 * KM_PAGE;
    EXPECT_EQ(sys_mlockall(MCL_CURRENT), -ENOMEM) << "8 pages mapped, limit 2 pages";
    current->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;

    ASSERT_EQ(sys_munlockall(), 0);
    EXPECT_EQ(areas(), (std::vector<km_area>{A(0, 6, RW, 100), A(6, 8, R, 106)}));
    EXPECT_EQ(mm->locked_vm, 0u);
    EXPECT_EQ(mm->def_flags, 0u);
}

// ---- mremap ----

TEST_F(KmmapCalls, MremapShrinksGrowsAndMoves)
{
    // Pages 4 and 5 are free between the two areas, so growth to six pages stays in place and
    // growth to seven has to move or fail. A moved area keeps its page offset of 100. A fixed
    // target may touch the old range but not overlap it: four pages at P(-4) end exactly at P(0),
    // while five would cover page 0.
    struct {
        const char* what;
        long old_pages, new_pages;
        unsigned long flags, new_addr;
        long result;
        std::vector<km_area> after;
    } cases[] = {
        {"shrink unmaps the tail", 4, 2, 0, 0, (long)P(0), {A(0, 2, RW, 100), A(6, 8, R, 106)}},
        {"same size", 4, 4, 0, 0, (long)P(0), {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"grow in place up to the next area", 4, 6, 0, 0, (long)P(0), {A(0, 6, RW, 100), A(6, 8, R, 106)}},
        {"grow into the next area without may-move", 4, 7, 0, 0, -ENOMEM, {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"grow by moving to the default base", 4, 7, MREMAP_MAYMOVE, 0, 0x2aaab000,
         {A(6, 8, R, 106), {0x2aaab000, 0x2aaab000 + 7 * KM_PAGE, RW, 100}}},
        {"move to a fixed place", 4, 5, MREMAP_MAYMOVE | MREMAP_FIXED, P(20), (long)P(20),
         {A(6, 8, R, 106), A(20, 25, RW, 100)}},
        {"fixed move replaces what is there", 4, 4, MREMAP_MAYMOVE | MREMAP_FIXED, P(5), (long)P(5),
         {A(5, 9, RW, 100)}},
        {"fixed shrinking move", 4, 2, MREMAP_MAYMOVE | MREMAP_FIXED, P(20), (long)P(20),
         {A(6, 8, R, 106), A(20, 22, RW, 100)}},
        {"fixed onto itself", 4, 4, MREMAP_MAYMOVE | MREMAP_FIXED, P(2), -EINVAL,
         {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"fixed just below", 4, 4, MREMAP_MAYMOVE | MREMAP_FIXED, P(-4), (long)P(-4),
         {A(-4, 0, RW, 100), A(6, 8, R, 106)}},
        {"fixed overlapping from below", 4, 5, MREMAP_MAYMOVE | MREMAP_FIXED, P(-4), -EINVAL,
         {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"fixed without may-move", 4, 4, MREMAP_FIXED, P(20), -EINVAL, {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"fixed to an unaligned place", 4, 4, MREMAP_MAYMOVE | MREMAP_FIXED, P(20) + 8, -EINVAL,
         {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"fixed beyond user space", 4, 4, MREMAP_MAYMOVE | MREMAP_FIXED, 0x7fffe000, -EINVAL,
         {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"unknown flags", 4, 4, 4, 0, -EINVAL, {A(0, 4, RW, 100), A(6, 8, R, 106)}},
        {"more than the area holds", 5, 6, MREMAP_MAYMOVE, 0, -EFAULT, {A(0, 4, RW, 100), A(6, 8, R, 106)}},
    };
    for (auto& c : cases) {
        ASSERT_EQ(do_munmap(P(-10), 40 * KM_PAGE), 0);
        // Rows that move without a fixed address land at the default base, outside the pages
        // cleared above. If such an area stayed, the next move would be placed above it and its
        // expected address would be wrong.
        ASSERT_EQ(do_munmap(0x2aaab000, 0x10000), 0);
        map(0, 4, PROT_READ | PROT_WRITE);
        map(6, 8, PROT_READ);
        EXPECT_EQ(do_mremap(P(0), c.old_pages * KM_PAGE, c.new_pages * KM_PAGE, c.flags, c.new_addr), c.result)
            << c.what;
        EXPECT_EQ(areas(), c.after) << c.what;
        EXPECT_TRUE(km_space_ok(mm)) << c.what;
    }
    EXPECT_EQ(do_mremap(P(0) + 4, KM_PAGE, KM_PAGE, 0, 0), -EINVAL) << "unaligned address";
    EXPECT_EQ(do_mremap(P(30), KM_PAGE, 2 * KM_PAGE, 0, 0), -EFAULT) << "nothing mapped";
    // Page 6 is the first of the two pages of its area, so growth in place would run into page 7
    // of the same area. It has to move even though there is free room behind the area.
    EXPECT_EQ(do_mremap(P(6), KM_PAGE, 3 * KM_PAGE, MREMAP_MAYMOVE, 0), 0x2aaab000)
        << "a part that does not end its area moves";
}

TEST_F(KmmapCalls, MremapMovesTheEntries)
{
    map(0, 4, PROT_READ | PROT_WRITE);
    // This area directly behind the first one blocks growth in place and so forces the move that
    // the test is about.
    map(4, 5, PROT_READ);
    const unsigned long a = (0x111UL << PTE_FRAME_SHIFT) | PAGE_COPY, b = swp_entry(2, 9);
    *pte(P(0)) = a;
    *pte(P(3)) = b;
    ASSERT_EQ(do_mremap(P(0), 4 * KM_PAGE, 6 * KM_PAGE, MREMAP_MAYMOVE, 0), 0x2aaab000);
    EXPECT_EQ(pte_at(0x2aaab000), a);
    EXPECT_EQ(pte_at(0x2aaab000 + 3 * KM_PAGE), b);
    EXPECT_EQ(pte_at(0x2aaab000 + 4 * KM_PAGE), 0u);
    EXPECT_EQ(pte_at(P(0)), 0u);
    EXPECT_EQ(pte_at(P(3)), 0u);
    // The moved area counts with its new six pages and the blocking one with its one; the four old
    // pages must have been taken off again.
    EXPECT_EQ(mm->total_vm, 7u);

    // The new place straddles two page tables; the second one cannot be
    // had: what moved goes back and nothing else changes.
    const unsigned long to = 0x40400000 - 2 * KM_PAGE;
    // The target starts two pages below a 4 MB boundary, so its first two pages use one table and
    // the rest the next. The value 1 grants the first table and refuses the second: entry a, page
    // 0, has been moved by then and must return, while b, page 3, has no table to go to.
    km.pte_alloc_fail_in = 1;
    auto before = areas();
    EXPECT_EQ(do_mremap(0x2aaab000, 6 * KM_PAGE, 8 * KM_PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, to), -ENOMEM);
    EXPECT_EQ(areas(), before);
    EXPECT_EQ(pte_at(0x2aaab000), a);
    EXPECT_EQ(pte_at(0x2aaab000 + 3 * KM_PAGE), b);
    EXPECT_EQ(pte_at(to + 3 * KM_PAGE), 0u);
}

TEST_F(KmmapCalls, MremapOfALockedArea)
{
    map(0, 2, PROT_READ | PROT_WRITE);
    ASSERT_EQ(sys_mlock(P(0), 2 * KM_PAGE), 0);
    current->rlim[RLIMIT_MEMLOCK].rlim_cur = 3 * KM_PAGE;
    EXPECT_EQ(do_mremap(P(0), 2 * KM_PAGE, 4 * KM_PAGE, 0, 0), -EAGAIN);
    current->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    // The mlock above has already recorded a fault-in of its own, which would otherwise be counted
    // with the one from mremap.
    km.present.clear();
    EXPECT_EQ(do_mremap(P(0), 2 * KM_PAGE, 4 * KM_PAGE, 0, 0), (long)P(0));
    EXPECT_EQ(mm->locked_vm, 4u);
    ASSERT_EQ(km.present.size(), 1u);
    EXPECT_EQ(km.present[0].start, P(2)) << "only the new pages are faulted in";
    EXPECT_EQ(km.present[0].end, P(4));
}

// The MIPS o32 convention passes the first four arguments in registers 4 to 7 and the fifth on the
// stack, above 16 bytes kept free for those four. Register 29 is the stack pointer. The handler
// therefore gets the whole trap frame and has to fetch the new address from user memory itself.
TEST_F(KmmapCalls, MremapCallTakesTheNewAddressFromTheUserStack)
{
    map(0, 2, PROT_READ | PROT_WRITE);
    unsigned long stack[8] = {};
    trap_frame f = {};
    f.regs[4] = P(0);
    f.regs[5] = 2 * KM_PAGE;
    f.regs[6] = 2 * KM_PAGE;
    f.regs[7] = MREMAP_MAYMOVE | MREMAP_FIXED;
    f.regs[29] = (unsigned long)stack;
    // The fifth argument sits at sp + 16: slot 4 of 4-byte words.
    stack[4] = P(40);
    EXPECT_EQ(sys_mremap_frame(&f), (long)P(40));
    // User reads from this address upward now fail. The call with MREMAP_FIXED must report that,
    // and the one without it succeeds under the same setting, which shows that it did not try to
    // read the fifth argument.
    seam::user.fault_from = (unsigned long)stack;
    f.regs[4] = P(40);
    EXPECT_EQ(sys_mremap_frame(&f), -EFAULT) << "unreadable user stack";
    f.regs[7] = MREMAP_MAYMOVE;
    f.regs[6] = 3 * KM_PAGE;
    EXPECT_EQ(sys_mremap_frame(&f), (long)P(40)) << "without fixed the stack is not read";
    seam::user.fault_from = ~0UL;
    EXPECT_EQ(areas(), (std::vector<km_area>{A(40, 43, RW, 100)}));
}

// ---- brk ----

TEST_F(KmmapCalls, BrkGrowsShrinksAndKeepsClearOfMappings)
{
    // The code ends 100 bytes into page 0 and the heap starts at the next page. end_code is the
    // lowest break accepted, while the data limit further down is measured from start_data.
    mm->end_code = P(0) + 100;
    mm->start_data = P(0) + 100;
    mm->start_brk = mm->brk = P(1);
    map(0, 1, PROT_READ | PROT_WRITE | PROT_EXEC); // the program's image
    map(10, 11, PROT_READ);
    // The steps build on one another. A refused request returns the old break, not an error code,
    // so the result shows whether it took effect. The break is exact to the byte but pages are
    // mapped whole: P(3) + 5 maps up to P(4). P(9) + 1 would need page 9, which must stay free
    // below the mapping at page 10.
    struct {
        const char* what;
        unsigned long brk, result;
        std::vector<km_area> after;
    } steps[] = {
        {"asking", 0, P(1), {A(0, 1, RWX, 100), A(10, 11, R, 110)}},
        {"grows and merges with the image", P(3) + 5, P(3) + 5, {{P(0), P(4), RWX, 100}, A(10, 11, R, 110)}},
        {"within its page", P(3) + 900, P(3) + 900, {{P(0), P(4), RWX, 100}, A(10, 11, R, 110)}},
        {"shrinks", P(2), P(2), {{P(0), P(2), RWX, 100}, A(10, 11, R, 110)}},
        {"up to one page below a mapping", P(9), P(9), {{P(0), P(9), RWX, 100}, A(10, 11, R, 110)}},
        {"not into that page", P(9) + 1, P(9), {{P(0), P(9), RWX, 100}, A(10, 11, R, 110)}},
        {"not below the code", P(0), P(9), {{P(0), P(9), RWX, 100}, A(10, 11, R, 110)}},
        {"not beyond user space", 0xfffff000, P(9), {{P(0), P(9), RWX, 100}, A(10, 11, R, 110)}},
        {"down to the end of the code", P(0) + 100, P(0) + 100, {{P(0), P(1), RWX, 100}, A(10, 11, R, 110)}},
    };
    for (auto& s : steps) {
        EXPECT_EQ((unsigned long)sys_brk(s.brk), s.result) << s.what;
        EXPECT_EQ(areas(), s.after) << s.what;
        EXPECT_TRUE(km_space_ok(mm)) << s.what;
    }
    // The data limit counts from the start of the data.
    current->rlim[RLIMIT_DATA].rlim_cur = 2 * KM_PAGE;
    // Measured from P(0) + 100, a break at P(3) makes 3 * 4096 - 100 = 12188 bytes of data, over
    // the limit of 8192. A break at P(2) makes 8092 and is accepted.
    EXPECT_EQ((unsigned long)sys_brk(P(3)), P(0) + 100);
    EXPECT_EQ((unsigned long)sys_brk(P(2)), P(2));
    km.free_pages = 0;
    current->rlim[RLIMIT_DATA].rlim_cur = RLIM_INFINITY;
    EXPECT_EQ((unsigned long)sys_brk(P(5)), P(2)) << "no memory";
    EXPECT_EQ(km_sem_held(), 0);
}

// ---- the area operations ----

struct OpsLog {
    std::vector<std::string> calls;
};
// The operations below capture nothing and receive just the area and a range, so the log they
// write to has to be global. It outlives a test, which must therefore clear it before use.
OpsLog ops_log;

// Writes the bounds the area has at the moment of the call, relative to BASE and in hex, so page 2
// reads 2000. The log thus shows whether an operation ran before or after the bounds were changed.
// A nonzero l adds the affected range as start+length.
void note(const char* what, vm_area_struct* a, unsigned long s = 0, unsigned long l = 0)
{
    char buf[96];
    if (l)
        std::snprintf(buf, sizeof buf, "%s %lx-%lx %lx+%lx", what, a->vm_start - BASE, a->vm_end - BASE, s - BASE, l);
    else
        std::snprintf(buf, sizeof buf, "%s %lx-%lx", what, a->vm_start - BASE, a->vm_end - BASE);
    ops_log.calls.push_back(buf);
}

vm_operations logged_ops = {
    [](vm_area_struct* a) { note("open", a); },
    [](vm_area_struct* a) { note("close", a); },
    [](vm_area_struct* a, unsigned long s, unsigned long l) { note("unmap", a, s, l); },
};

TEST_F(KmmapCalls, AreaOperationsSeeSplitsMergesAndRemoval)
{
    ops_log.calls.clear();
    auto add = [&](long s, long e) {
        auto* a = (vm_area_struct*)kmem_cache_alloc(vm_area_cachep, 0);
        std::memset(a, 0, sizeof *a);
        a->vm_mm = mm;
        a->vm_start = P(s);
        a->vm_end = P(e);
        a->vm_flags = RW;
        a->vm_page_prot = protection_map[RW & 0xf];
        a->vm_ops = &logged_ops;
        insert_vm_struct(mm, a);
        mm->total_vm += e - s;
    };
    add(0, 8);
    ASSERT_EQ(do_munmap(P(2), 2 * KM_PAGE), 0);
    ASSERT_EQ(sys_mprotect(P(6), KM_PAGE, PROT_READ), 0);
    add(8, 10);
    // insert_vm_struct links the new area 8-10 beside 7-8 without joining them; the merge is asked
    // for here. The area that is swallowed gets its start moved up to its end before close is
    // called, hence the empty range a000-a000 in the log.
    merge_segments(mm, P(7), P(10));
    ASSERT_EQ(do_munmap(P(0), 2 * KM_PAGE), 0);
    exit_mmap(mm);
    // unmap runs while the area still has its old bounds, 0-8000 for the first hole, and before
    // close when an area goes away altogether. exit_mmap does the same for the remaining areas in
    // address order. An open without its close, or a close too many, would upset a driver that
    // counts its users.
    EXPECT_EQ(ops_log.calls, (std::vector<std::string>{
                                 "unmap 0-8000 2000+2000", "open 4000-8000", // the tail of the hole
                                 "open 4000-6000", "open 7000-8000",         // mprotect's two outer parts
                                 "close a000-a000",                          // merged into 7000-a000
                                 "unmap 0-2000 0+2000", "close 0-2000",
                                 "unmap 4000-6000 4000+2000", "close 4000-6000",
                                 "unmap 6000-7000 6000+1000", "close 6000-7000",
                                 "unmap 7000-a000 7000+3000", "close 7000-a000",
                             }));
    EXPECT_EQ(mm->map_count, 0);
    EXPECT_EQ(seam::log, "");
}

// ---- an address space's life ----

TEST_F(KmmapCalls, ForkCopiesAreasUnlockedAndBuildsTheTree)
{
    // The free page between neighbours keeps the forty areas from merging, and their number is
    // large enough that the child must come out with a tree as well as a list.
    for (long i = 0; i < 40; i++)
        map(2 * i, 2 * i + 1, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE);
    ASSERT_EQ(sys_mlock(P(0), KM_PAGE), 0);
    mm->start_code = 0x400000;
    mm->brk = 0x500000;
    mm->def_flags = VM_LOCKED;

    mm_struct* child = mm_struct_alloc();
    ASSERT_EQ(copy_address_space(child, mm), 0);
    EXPECT_EQ(km.copies, 40);
    EXPECT_EQ(child->start_code, 0x400000u);
    EXPECT_EQ(child->brk, 0x500000u);
    EXPECT_EQ(child->def_flags, (unsigned long)VM_LOCKED);
    EXPECT_EQ(child->total_vm, mm->total_vm);
    auto want = areas();
    // Locks on existing areas do not pass to the child, so page 0 is expected without VM_LOCKED.
    // The default for future mappings, def_flags, is copied unchanged.
    want[0].flags &= ~(unsigned long)VM_LOCKED;
    EXPECT_EQ(km_areas(child), want);
    EXPECT_TRUE(km_space_ok(child));
    EXPECT_NE(child->mmap_avl, nullptr);
    EXPECT_EQ(km_sem_held(), 0);
    mm_struct_put(child);
}

TEST_F(KmmapCalls, ForkFailureLeavesTheCopiedAreasForRelease)
{
    map(0, 1, PROT_READ);
    map(2, 3, PROT_READ);
    map(4, 5, PROT_READ);
    int live = km.live_records;
    mm_struct* child = mm_struct_alloc();
    km.copy_fail_at = 1;
    EXPECT_EQ(copy_address_space(child, mm), -ENOMEM);
    // copy_fail_at counts from 0, so the second area's page copy fails. That area has been linked
    // into the child before its pages are copied, so the release of the child finds it and frees
    // its record along with the first.
    EXPECT_EQ(child->map_count, 2) << "the failed copy is linked too";
    EXPECT_EQ(km_sem_held(), 0);
    mm_struct_put(child);
    EXPECT_EQ(km.live_records, live);

    child = mm_struct_alloc();
    km.alloc_fail_in = 1;
    EXPECT_EQ(copy_address_space(child, mm), -ENOMEM);
    // Here the second record itself cannot be had, so there is nothing to link and the child holds
    // just the first area. In both cases the caller must release the half-built child.
    EXPECT_EQ(child->map_count, 1);
    mm_struct_put(child);
    EXPECT_EQ(km.live_records, live);
}

TEST_F(KmmapCalls, ReleaseWaitsForTheLastUserAndTheLastReference)
{
    map(0, 3, PROT_READ);
    // users counts the tasks running in the space and count the references to the record, where
    // the users together hold one. The first put lowers users to 1 and releases nothing. The
    // second ends the areas and page tables and drops the users' reference, taking count from 2 to
    // 1, so mm may still be read.
    mm->users = 2;
    mm->count = 2; // a borrower holds one
    mm_struct_put(mm);
    EXPECT_EQ(mm->map_count, 1) << "another user still runs in it";
    mm_struct_put(mm);
    EXPECT_EQ(mm->mmap, nullptr);
    EXPECT_EQ(mm->map_count, 0);
    EXPECT_EQ(mm->count, 1) << "the borrower's reference keeps the record";
    ASSERT_EQ(km.cleared.size(), 1u);
    EXPECT_EQ(km.cleared[0], std::make_pair(0UL, USER_PTRS_PER_PGD));
    mm_struct_free(mm);
    // The record is gone after the free, so the current task must not keep pointing at it when
    // TearDown drops the space.
    current->mm = current->active_mm = nullptr;
    try {
        mm_struct_free(&init_mm);
        ADD_FAILURE() << "freeing the kernel's space";
    } catch (const seam::bug_stop& b) {
        EXPECT_EQ(b.file, "fork");
    }
}

TEST_F(KmmapCalls, StacksGrowWithinTheirLimits)
{
    ASSERT_EQ(do_mmap_pgoff(nullptr, P(100), KM_PAGE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN, 1000),
              (long)P(100));
    current->rlim[RLIMIT_STACK].rlim_cur = 4 * KM_PAGE;
    // The address is rounded down to P(97), which adds three pages below page 100. The stack is
    // then four pages, exactly the limit, and its offset falls from 1000 to 997 so that the old
    // page keeps its own. Page 96 would make five.
    vm_area_struct* stack = find_extend_vma(current, P(97) + 8);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->vm_start, P(97));
    EXPECT_EQ(stack->vm_pgoff, 997u);
    EXPECT_EQ(mm->total_vm, 4u);
    EXPECT_EQ(find_extend_vma(current, P(96)), nullptr) << "one page beyond the stack limit";
    current->rlim[RLIMIT_STACK].rlim_cur = RLIM_INFINITY;
    // Four pages are mapped in total. Growing down to page 95 would make six, over the limit of
    // five, and growing to page 96 makes exactly five and is allowed.
    current->rlim[RLIMIT_AS].rlim_cur = 5 * KM_PAGE;
    EXPECT_EQ(expand_stack(stack, P(95)), -ENOMEM) << "beyond the address-space limit";
    EXPECT_EQ(expand_stack(stack, P(96)), 0);
    current->rlim[RLIMIT_AS].rlim_cur = RLIM_INFINITY;
    map(50, 51, PROT_READ);
    // The area at page 50 was mapped without MAP_GROWSDOWN, so an address just below it is an
    // error, not a request to extend it.
    EXPECT_EQ(find_extend_vma(current, P(49)), nullptr) << "not a stack";
    EXPECT_TRUE(km_space_ok(mm));
}

} // namespace
