// The page-table entry rules: how the hardware bits follow the software
// ones, the protection values of the area flags, swap entries, what a fault
// on an entry needs, the copy-on-write decision and the fork-time entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "kernel/include/tamro/pgtable.h"

namespace {

constexpr unsigned long SOFT = PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED;

// valid exactly when accessed and readable, dirty exactly when modified
// and writable.
bool hardware_bits_follow(unsigned long pte)
{
    bool valid = pte & PTE_VALID, dirty = pte & PTE_DIRTY;
    return valid == (pte_young(pte) && pte_read(pte)) && dirty == (pte_dirty(pte) && pte_write(pte));
}

TEST(PteRules, EachOperationAsDefined)
{
    const unsigned long frame = mk_pte_frame(0x123, 0);
    struct {
        const char* what;
        unsigned long (*op)(unsigned long);
        unsigned long in, out;
    } cases[] = {
        {"mkwrite, clean", pte_mkwrite, PAGE_READONLY, PAGE_READONLY | PTE_WRITE},
        {"mkwrite, modified", pte_mkwrite, PAGE_READONLY | PTE_MODIFIED,
         PAGE_READONLY | PTE_MODIFIED | PTE_WRITE | PTE_DIRTY},
        {"mkdirty, read-only", pte_mkdirty, PAGE_READONLY, PAGE_READONLY | PTE_MODIFIED},
        {"mkdirty, writable", pte_mkdirty, PAGE_SHARED, PAGE_SHARED | PTE_MODIFIED | PTE_DIRTY},
        {"mkyoung, readable", pte_mkyoung, PAGE_READONLY, PAGE_READONLY | PTE_ACCESSED | PTE_VALID},
        {"mkyoung, no access", pte_mkyoung, PAGE_NONE, PAGE_NONE | PTE_ACCESSED},
        {"wrprotect", pte_wrprotect, PAGE_SHARED | PTE_MODIFIED | PTE_DIRTY, PAGE_READONLY | PTE_MODIFIED},
        {"mkclean", pte_mkclean, PAGE_SHARED | PTE_MODIFIED | PTE_DIRTY, PAGE_SHARED},
        {"mkold", pte_mkold, PAGE_READONLY | PTE_ACCESSED | PTE_VALID, PAGE_READONLY},
        {"rdprotect", pte_rdprotect, PAGE_READONLY | PTE_ACCESSED | PTE_VALID, PAGE_NONE | PTE_ACCESSED},
        {"mkread, accessed", pte_mkread, PAGE_NONE | PTE_ACCESSED, PAGE_READONLY | PTE_ACCESSED | PTE_VALID},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.op(frame | c.in), frame | c.out) << c.what;
}

// Whatever a page goes through, starting from any protection value, the
// hardware bits stay derived and the frame and cache attribute stay put.
TEST(PteRules, HardwareBitsAlwaysFollowTheSoftwareBits)
{
    unsigned long (*const ops[])(unsigned long) = {pte_mkwrite, pte_mkdirty,   pte_mkyoung, pte_mkread,
                                                   pte_wrprotect, pte_rdprotect, pte_mkclean, pte_mkold};
    std::mt19937 rng(7);
    for (unsigned flags = 0; flags < 16; flags++) {
        const unsigned long start = mk_pte_frame(0x3ffff, protection_for_flags(flags));
        ASSERT_TRUE(hardware_bits_follow(start)) << flags;
        for (int walk = 0; walk < 200; walk++) {
            unsigned long pte = start;
            for (int step = 0; step < 12; step++) {
                pte = ops[rng() % 8](pte);
                ASSERT_TRUE(hardware_bits_follow(pte)) << std::hex << pte;
                ASSERT_EQ(pte & ~(SOFT | PTE_VALID | PTE_DIRTY), start & ~(SOFT | PTE_VALID | PTE_DIRTY));
            }
        }
    }
}

TEST(PteRules, ProtectionOfTheAreaFlags)
{
    // Index: read 1, write 2, execute 4, shared 8.
    const unsigned long expected[16] = {0x601, 0x603, 0x603, 0x603, 0x603, 0x603, 0x603, 0x603,
                                        0x601, 0x603, 0x607, 0x607, 0x603, 0x603, 0x607, 0x607};
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(protection_for_flags(i), expected[i]) << i;
    // A fresh mapping is neither valid nor dirty: its first access and its
    // first write fault.
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(protection_for_flags(i) & (PTE_VALID | PTE_DIRTY | PTE_ACCESSED | PTE_MODIFIED), 0ul) << i;
}

TEST(PteRules, NewProtectionKeepsFrameAndHistory)
{
    const unsigned long frame = mk_pte_frame(0x2a, 0);
    // A written page made read-only keeps modified but loses dirty ...
    unsigned long rw = pte_mkyoung(pte_mkdirty(frame | PAGE_SHARED));
    EXPECT_EQ(pte_modify(rw, PAGE_READONLY), frame | PAGE_READONLY | PTE_ACCESSED | PTE_VALID | PTE_MODIFIED);
    // ... gets it back when writable again, and loses valid with no access.
    EXPECT_EQ(pte_modify(pte_modify(rw, PAGE_READONLY), PAGE_SHARED), rw);
    EXPECT_EQ(pte_modify(rw, PAGE_NONE), frame | PAGE_NONE | PTE_ACCESSED | PTE_MODIFIED);
    // The cache attribute is the new one's.
    EXPECT_EQ(pte_modify(rw, PTE_PRESENT | PTE_READ | PTE_UNCACHED) & PTE_CACHE_MASK, (unsigned long)PTE_UNCACHED);
}

TEST(PteRules, FramesAndTheTlbWords)
{
    struct {
        unsigned long physical;
    } cases[] = {{0}, {0x1000}, {0x00fff000}, {0x03fff000}, {0x1ffff000}};
    for (auto& c : cases) {
        unsigned long pte = mk_pte_phys(c.physical, PAGE_SHARED | PTE_VALID | PTE_DIRTY);
        EXPECT_EQ(pte_frame(pte), c.physical >> 12);
        EXPECT_EQ(pte & 0x3000, 0ul); // physical bits 10-11 of the 1 KB EntryLo
        unsigned long lo = pte_entrylo(pte);
        EXPECT_EQ(lo >> 6, c.physical >> 10);  // EntryLo PFN, 1 KB units
        EXPECT_EQ((lo >> 3) & 7, 3ul);         // C: cacheable
        EXPECT_EQ(lo & 7, 0x6ul);              // D and V, not G
    }
    EXPECT_EQ(mk_pte_phys(0x5123, 0x603), mk_pte_frame(5, 0x603)); // offset in the page ignored
}

TEST(PteRules, SwapEntries)
{
    struct {
        unsigned long type, offset;
    } cases[] = {{0, 1}, {1, 0}, {0x3f, 0xffffff}, {7, 12345}};
    for (auto& c : cases) {
        unsigned long e = swp_entry(c.type, c.offset);
        EXPECT_EQ(swp_type(e), c.type);
        EXPECT_EQ(swp_offset(e), c.offset);
        EXPECT_FALSE(pte_present(e)); // the refill loads it invalid
        EXPECT_EQ(e & PTE_VALID, 0ul);
        EXPECT_FALSE(pte_none(e));
        EXPECT_EQ(pte_fault_kind_of(e, false), FAULT_SWAP_PAGE);
    }
}

TEST(PteRules, WhatAFaultNeeds)
{
    const unsigned long frame = mk_pte_frame(9, 0);
    struct {
        unsigned long pte;
        bool write;
        pte_fault_kind kind;
        unsigned long after; // for soft faults
    } cases[] = {
        {0, false, FAULT_NO_PAGE, 0},
        {0, true, FAULT_NO_PAGE, 0},
        {frame | PAGE_READONLY, true, FAULT_WP_PAGE, 0},
        {frame | PAGE_READONLY, false, FAULT_SOFT, frame | PAGE_READONLY | PTE_ACCESSED | PTE_VALID},
        {frame | PAGE_SHARED, true, FAULT_SOFT,
         frame | PAGE_SHARED | PTE_ACCESSED | PTE_VALID | PTE_MODIFIED | PTE_DIRTY},
        // No access: present, so no page-in; the area check refused it
        // before, and the entry stays invalid.
        {frame | PAGE_NONE, false, FAULT_SOFT, frame | PAGE_NONE | PTE_ACCESSED},
    };
    for (auto& c : cases) {
        EXPECT_EQ(pte_fault_kind_of(c.pte, c.write), c.kind) << std::hex << c.pte;
        if (c.kind == FAULT_SOFT)
            EXPECT_EQ(pte_soft_fault(c.pte, c.write), c.after) << std::hex << c.pte;
    }
}

TEST(PteRules, CopyOnWriteDecision)
{
    struct {
        int count;
        bool swap_cache, lock_taken, reserved;
        int slots;
        wp_decision d;
    } cases[] = {
        {1, false, false, false, 0, WP_REUSE},               // sole user
        {2, false, false, false, 0, WP_COPY},                // shared after fork
        {2, true, true, false, 1, WP_REUSE_FROM_SWAP_CACHE}, // only the swap cache shares it
        {2, true, false, false, 1, WP_COPY},                 // busy page: treated as shared
        {2, true, true, false, 2, WP_COPY},                  // another process holds the slot
        {2, true, true, true, 1, WP_COPY},                   // reserved
        {3, true, true, false, 1, WP_COPY},
        {0, false, false, true, 0, WP_COPY}, // the zero page
    };
    for (auto& c : cases)
        EXPECT_EQ(wp_decide(c.count, c.swap_cache, c.lock_taken, c.reserved, c.slots), c.d)
            << c.count << " " << c.swap_cache << c.lock_taken << c.reserved << " " << c.slots;
}

TEST(PteRules, ForkEntries)
{
    const unsigned long frame = mk_pte_frame(77, 0);
    // A page the parent has read and written.
    const unsigned long used_rw = pte_mkyoung(pte_mkdirty(frame | PAGE_SHARED));
    const unsigned long used_ro = pte_mkyoung(frame | PAGE_READONLY);
    const unsigned long PRIVATE_RW = 0x1 | 0x2 | 0x10 | 0x20, SHARED_RW = PRIVATE_RW | 0x8 | 0x80;
    const unsigned long PRIVATE_RO = 0x1 | 0x10;

    // Private, may be written: both sides lose write, the child also
    // valid; the frame is shared until one writes.
    fork_ptes p = fork_pte(used_rw, PRIVATE_RW);
    EXPECT_EQ(p.parent, pte_wrprotect(used_rw));
    EXPECT_FALSE(pte_write(p.parent) || (p.parent & PTE_DIRTY));
    EXPECT_EQ(p.child, pte_mkold(pte_wrprotect(used_rw)));
    EXPECT_EQ(pte_frame(p.child), 77ul);
    EXPECT_EQ(pte_fault_kind_of(p.child, true), FAULT_WP_PAGE);
    EXPECT_EQ(pte_fault_kind_of(p.parent, true), FAULT_WP_PAGE);

    // Shared: the parent keeps its entry; the child's is clean and old but
    // still writable.
    p = fork_pte(used_rw, SHARED_RW);
    EXPECT_EQ(p.parent, used_rw);
    EXPECT_EQ(p.child, frame | PAGE_SHARED);
    EXPECT_EQ(pte_fault_kind_of(p.child, true), FAULT_SOFT);

    // Never writable: nothing to protect.
    p = fork_pte(used_ro, PRIVATE_RO);
    EXPECT_EQ(p.parent, used_ro);
    EXPECT_EQ(p.child, frame | PAGE_READONLY);
    for (unsigned long flags : {PRIVATE_RW, SHARED_RW, PRIVATE_RO})
        EXPECT_TRUE(hardware_bits_follow(fork_pte(used_rw, flags).child));
}

TEST(PteRules, Indices)
{
    EXPECT_EQ(pgd_index(0x7fffffff), 511ul);
    EXPECT_EQ(pgd_index(0x80000000), 512ul);
    EXPECT_EQ(pte_index(0x00403fff), 3ul);
    EXPECT_EQ(pte_index(0x007ff000), 1023ul);
}

} // namespace
