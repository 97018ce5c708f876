// What the address-space tests look at: the areas of a space as plain
// values, and the invariants every space must keep.
#ifndef KMMAP_CHECK_H
#define KMMAP_CHECK_H
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmap_host.h"

// Copies a space's area list into comparable values and checks the live list and tree against the
// space's own counters. km_areas gives a snapshot that tests can compare and print, while
// km_space_ok first gathers the list and then has km_check_subtree walk the tree, so that both
// orders can be compared pointer by pointer. Nothing here changes the space.
constexpr unsigned long KM_PAGE = PAGE_SIZE;

struct km_area {
    unsigned long start, end, flags, pgoff;
    bool operator==(const km_area& o) const
    {
        return start == o.start && end == o.end && flags == o.flags && pgoff == o.pgoff;
    }
};

inline std::ostream& operator<<(std::ostream& os, const km_area& a)
{
    // With 64-bit values the longest text is 91 characters plus the terminator, so it fits.
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%#lx-%#lx flags %#lx pgoff %lu]", a.start, a.end, a.flags, a.pgoff);
    return os << buf;
}

inline std::vector<km_area> km_areas(mm_struct* mm)
{
    // Values are copied, so a snapshot stays usable after the areas themselves are changed or
    // freed.
    std::vector<km_area> v;
    for (vm_area_struct* a = mm->mmap; a; a = a->vm_next)
        v.push_back({a->vm_start, a->vm_end, a->vm_flags, a->vm_pgoff});
    return v;
}

// Checks the tree below n against the list order; returns its height.
inline int km_check_subtree(vm_area_struct* n, std::vector<vm_area_struct*>& inorder, std::string& why)
{
    if (!n)
        return 0;
    int hl = km_check_subtree(n->vm_avl_left, inorder, why);
    inorder.push_back(n);
    int hr = km_check_subtree(n->vm_avl_right, inorder, why);
    // An empty subtree has height 0, so a leaf has 1. Faults are appended to why and the walk goes
    // on, so one run can report several.
    int h = (hl > hr ? hl : hr) + 1;
    if (n->vm_avl_height != h)
        why += "wrong height; ";
    if (hl > hr + 1 || hr > hl + 1)
        why += "unbalanced; ";
    return h;
}

// Sorted, non-overlapping, page-aligned, counted; with a tree, the tree
// holds exactly the list's areas in the same order and is balanced.
inline ::testing::AssertionResult km_space_ok(mm_struct* mm)
{
    std::vector<vm_area_struct*> list;
    unsigned long last_end = 0;
    for (vm_area_struct* a = mm->mmap; a; a = a->vm_next) {
        // Starting at or after the last end lets touching areas pass, and makes a list that loops
        // back fail instead of running forever. OR-ing both ends tests their alignment at once:
        // with 4 KiB pages, 0x1000 and 0x2800 give 0x3800, remainder 0x800.
        if (a->vm_start >= a->vm_end || (a->vm_start | a->vm_end) % KM_PAGE || a->vm_start < last_end ||
            a->vm_end > TASK_SIZE || a->vm_mm != mm)
            return ::testing::AssertionFailure() << "bad area " << km_area{a->vm_start, a->vm_end, 0, 0};
        if (a->vm_page_prot != protection_map[a->vm_flags & 0xf])
            return ::testing::AssertionFailure() << "protection does not match the flags";
        last_end = a->vm_end;
        list.push_back(a);
    }
    if ((int)list.size() != mm->map_count)
        return ::testing::AssertionFailure() << "map_count " << mm->map_count << ", list " << list.size();
    // Below the threshold a missing tree is fine, but one that exists is still checked.
    if (mm->map_count >= AVL_MIN_MAP_COUNT && !mm->mmap_avl)
        return ::testing::AssertionFailure() << "no tree with " << mm->map_count << " areas";
    if (mm->mmap_avl) {
        std::vector<vm_area_struct*> inorder;
        std::string why;
        km_check_subtree(mm->mmap_avl, inorder, why);
        if (!why.empty())
            return ::testing::AssertionFailure() << why;
        if (inorder != list)
            return ::testing::AssertionFailure() << "tree and list differ";
    }
    unsigned long pages = 0;
    for (auto* a : list)
        pages += (a->vm_end - a->vm_start) / KM_PAGE;
    if (pages != mm->total_vm)
        return ::testing::AssertionFailure() << "total_vm " << mm->total_vm << ", areas hold " << pages;
    return ::testing::AssertionSuccess();
}

#endif
