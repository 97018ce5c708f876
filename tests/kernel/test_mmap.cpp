// Address spaces on the running machine: a fresh space from
// mm_struct_alloc is made the running thread's, the mapping calls change
// it, and the kernel looks at the result through the user-copy routines,
// whose fix-ups turn a fault on an unmapped or forbidden page into -14.
#include <abi/errno.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_space.h>
#include <tamro/capability.h>
#include <tamro/memory.h>
#include <abi/mman.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>

namespace {

constexpr unsigned long PAGE = PAGE_SIZE;
constexpr unsigned long BASE = 0x00800000;

// A word of user memory: its value, or -14 when it cannot be read.
long peek(unsigned long addr)
{
    unsigned long v;
    if (get_user(v, (unsigned long*)addr))
        return -EFAULT;
    return (long)v;
}

int poke(unsigned long addr, unsigned long v)
{
    return put_user(v, (unsigned long*)addr);
}

// Each page gets its own number at its start, middle and last word.
constexpr unsigned long stamp_offsets[] = {0, PAGE / 2, PAGE - 4};

void stamp(unsigned long start, int pages, unsigned long tag)
{
    for (int i = 0; i < pages; i++)
        for (unsigned long off : stamp_offsets)
            poke(start + i * PAGE + off, tag + i);
}

bool stamped(unsigned long start, int pages, unsigned long tag)
{
    for (int i = 0; i < pages; i++)
        for (unsigned long off : stamp_offsets)
            if (peek(start + i * PAGE + off) != long(tag + i))
                return false;
    return true;
}

// Free pages, counting those parked in the page-table cache.
unsigned long free_memory()
{
    return nr_free_pages() + pgt_cache_count;
}

} // namespace

KTEST(mmap_anonymous_memory_at_the_default_base)
{
    TestSpace s;
    KEXPECT_TRUE(s.mm != nullptr);
    long a = s.map(0, 3 * PAGE, PROT_READ | PROT_WRITE, 0);
    KEXPECT_EQ(a, 0x2aaab000L);
    KEXPECT_EQ(peek(a + 8), 0L);
    KEXPECT_EQ(s.mm->rss, 0UL); // reads see the zero page
    stamp(a, 3, 0x100);
    KEXPECT_TRUE(stamped(a, 3, 0x100));
    KEXPECT_EQ(s.mm->rss, 3UL);
    KEXPECT_EQ(s.mm->total_vm, 3UL);
    // The next one follows and merges.
    KEXPECT_EQ(s.map(0, PAGE, PROT_READ | PROT_WRITE, 0), a + 3 * (long)PAGE);
    KEXPECT_EQ(s.areas(), 1);
    // Bad input changes nothing.
    KEXPECT_EQ(s.map(0x12345, 0, PROT_READ, 0), 0x12345L);
    KEXPECT_EQ(s.map(0, 0x80001000, PROT_READ, 0), -EINVAL);
    KEXPECT_EQ(s.map(0x7ffff000, 2 * PAGE, PROT_READ), -EINVAL);
    KEXPECT_EQ(s.map(BASE + 8, PAGE, PROT_READ), -EINVAL);
    KEXPECT_EQ(sys_mmap(0, PAGE, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0), -EINVAL);
    KEXPECT_EQ(sys_mprotect(a, PAGE, 0x8), -EINVAL);
    KEXPECT_EQ(s.areas(), 1);
}

KTEST(mmap_munmap_of_a_middle_page_leaves_a_hole)
{
    TestSpace s;
    KEXPECT_EQ(s.map(BASE, 4 * PAGE, PROT_READ | PROT_WRITE), (long)BASE);
    stamp(BASE, 4, 0x200);
    unsigned long free_before = nr_free_pages();
    KEXPECT_EQ(sys_munmap(BASE + 2 * PAGE, PAGE), 0L);
    KEXPECT_EQ(s.areas(), 2);
    KEXPECT_EQ(s.mm->mmap->vm_next->vm_pgoff, 3UL);
    KEXPECT_EQ(nr_free_pages(), free_before + 1); // the page went back
    KEXPECT_EQ(s.mm->rss, 3UL);
    KEXPECT_EQ(peek(BASE + 2 * PAGE), -EFAULT);
    KEXPECT_EQ(poke(BASE + 2 * PAGE + 8, 1), -EFAULT);
    KEXPECT_TRUE(stamped(BASE, 2, 0x200));
    KEXPECT_TRUE(stamped(BASE + 3 * PAGE, 1, 0x203));
    // Mapping the hole again gives a zero page and one area.
    KEXPECT_EQ(s.map(BASE + 2 * PAGE, PAGE, PROT_READ | PROT_WRITE), long(BASE + 2 * PAGE));
    KEXPECT_EQ(peek(BASE + 2 * PAGE), 0L);
    KEXPECT_EQ(s.areas(), 1);
}

KTEST(mmap_mprotect_splits_refuses_writes_and_merges_back)
{
    TestSpace s;
    KEXPECT_EQ(s.map(BASE, 3 * PAGE, PROT_READ | PROT_WRITE), (long)BASE);
    stamp(BASE, 3, 0x300);
    KEXPECT_EQ(sys_mprotect(BASE + PAGE, PAGE, PROT_READ), 0L);
    KEXPECT_EQ(s.areas(), 3);
    KEXPECT_EQ(poke(BASE + PAGE + 16, 5), -EFAULT);
    KEXPECT_TRUE(stamped(BASE, 3, 0x300)); // still readable, unchanged
    KEXPECT_EQ(poke(BASE + 16, 6), 0);
    KEXPECT_EQ(poke(BASE + 2 * PAGE + 16, 7), 0);
    KEXPECT_EQ(sys_mprotect(BASE + PAGE, PAGE, PROT_NONE), 0L);
    KEXPECT_EQ(peek(BASE + PAGE), -EFAULT);
    KEXPECT_EQ(sys_mprotect(BASE, 3 * PAGE, PROT_READ | PROT_WRITE), 0L);
    KEXPECT_EQ(s.areas(), 1);
    KEXPECT_EQ(poke(BASE + PAGE + 16, 5), 0);
    KEXPECT_EQ(peek(BASE + PAGE + 16), 5L);
    KEXPECT_EQ(peek(BASE + PAGE), 0x301L);
    KEXPECT_EQ(sys_mprotect(BASE + 2 * PAGE, 2 * PAGE, PROT_READ), -EFAULT); // past the end
}

KTEST(mmap_mremap_grows_in_place_moves_and_shrinks)
{
    TestSpace s;
    KEXPECT_EQ(s.map(BASE, 2 * PAGE, PROT_READ | PROT_WRITE), (long)BASE);
    KEXPECT_EQ(s.map(BASE + 4 * PAGE, PAGE, PROT_READ), long(BASE + 4 * PAGE));
    stamp(BASE, 2, 0x400);
    // Room for two more pages, not three.
    KEXPECT_EQ(s.remap(BASE, 2 * PAGE, 4 * PAGE, 0), (long)BASE);
    KEXPECT_EQ(peek(BASE + 3 * PAGE), 0L);
    KEXPECT_EQ(s.remap(BASE, 4 * PAGE, 5 * PAGE, 0), -ENOMEM);
    long moved = s.remap(BASE, 4 * PAGE, 5 * PAGE, MREMAP_MAYMOVE);
    KEXPECT_EQ(moved, 0x2aaab000L);
    KEXPECT_TRUE(stamped(moved, 2, 0x400)); // the pages themselves moved
    KEXPECT_EQ(peek(moved + 4 * PAGE), 0L);
    KEXPECT_EQ(peek(BASE), -EFAULT);
    KEXPECT_EQ(s.mm->rss, 2UL);
    // Fixed, then smaller.
    KEXPECT_EQ(s.remap(moved, 5 * PAGE, 5 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, BASE), (long)BASE);
    KEXPECT_EQ(s.areas(), 1); // it replaced the read-only page
    KEXPECT_TRUE(stamped(BASE, 2, 0x400));
    KEXPECT_EQ(s.remap(BASE, 5 * PAGE, PAGE, 0), (long)BASE);
    KEXPECT_EQ(peek(BASE + PAGE), -EFAULT);
    KEXPECT_TRUE(stamped(BASE, 1, 0x400));
    KEXPECT_EQ(s.mm->total_vm, 1UL);
}

KTEST(mmap_brk_grows_and_shrinks)
{
    TestSpace s;
    mm_struct* mm = s.mm;
    mm->start_code = BASE;
    mm->end_code = mm->start_data = BASE + 100;
    mm->start_brk = mm->brk = BASE + PAGE;
    KEXPECT_EQ(s.map(BASE + 10 * PAGE, PAGE, PROT_READ), long(BASE + 10 * PAGE));
    KEXPECT_EQ(sys_brk(0), long(BASE + PAGE));
    KEXPECT_EQ(sys_brk(BASE + 3 * PAGE + 4), long(BASE + 3 * PAGE + 4));
    KEXPECT_EQ(poke(BASE + 3 * PAGE, 9), 0);
    KEXPECT_EQ(peek(BASE + 3 * PAGE), 9L);
    KEXPECT_EQ(sys_brk(BASE + 9 * PAGE + 4), long(BASE + 3 * PAGE + 4)); // the page below the mapping
    KEXPECT_EQ(sys_brk(BASE + 2 * PAGE), long(BASE + 2 * PAGE));
    KEXPECT_EQ(peek(BASE + 2 * PAGE), -EFAULT);
    KEXPECT_EQ(poke(BASE + PAGE, 1), 0);
    KEXPECT_EQ(sys_brk(BASE), long(BASE + 2 * PAGE)); // below the code
}

KTEST(mmap_mlock_faults_the_pages_in)
{
    TestSpace s;
    KEXPECT_EQ(s.map(BASE, 8 * PAGE, PROT_READ | PROT_WRITE), (long)BASE);
    KEXPECT_EQ(sys_mlock(BASE + 2 * PAGE + 1, 3 * PAGE), 0L); // pages 2 to 5
    KEXPECT_EQ(s.mm->rss, 4UL);
    KEXPECT_EQ(s.mm->locked_vm, 4UL);
    KEXPECT_EQ(s.areas(), 3);
    KEXPECT_EQ(sys_munlock(BASE, 8 * PAGE), 0L);
    KEXPECT_EQ(s.areas(), 1);
    KEXPECT_EQ(s.mm->locked_vm, 0UL);
    KEXPECT_EQ(sys_mlockall(MCL_FUTURE), 0L);
    KEXPECT_EQ(s.map(BASE + 8 * PAGE, 2 * PAGE, PROT_READ | PROT_WRITE), long(BASE + 8 * PAGE));
    KEXPECT_EQ(s.mm->rss, 6UL);
    KEXPECT_EQ(sys_munlockall(), 0L);
    KEXPECT_EQ(s.mm->def_flags, 0UL);
    KEXPECT_EQ(s.areas(), 1);
}

// After a first round has grown the caches, a second one must give back
// every page it took: the areas' pages, their page tables, the copy's.
KTEST(mmap_an_address_space_gives_back_everything)
{
    unsigned long before = 0;
    for (int round = 0; round < 2; round++) {
        if (round == 1)
            before = free_memory();
        {
            TestSpace s;
            KEXPECT_EQ(s.map(BASE, 16 * PAGE, PROT_READ | PROT_WRITE), (long)BASE);
            KEXPECT_EQ(s.map(0x10000000, 4 * PAGE, PROT_READ | PROT_WRITE), 0x10000000L);
            stamp(BASE, 16, 0x500);
            stamp(0x10000000, 4, 0x600);
            for (int i = 0; i < 40; i++) // enough areas for the tree
                s.map(0x20000000 + 2 * i * PAGE, PAGE, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE);
            KEXPECT_TRUE(s.mm->mmap_avl != nullptr);
            KEXPECT_EQ(sys_munmap(BASE + 4 * PAGE, 4 * PAGE), 0L);

            mm_struct* child = mm_struct_alloc();
            KEXPECT_EQ(copy_address_space(child, s.mm), 0);
            KEXPECT_EQ(child->map_count, s.mm->map_count);
            KEXPECT_TRUE(child->mmap_avl != nullptr);
            // The parent's next write copies; both keep their own page.
            KEXPECT_EQ(poke(BASE, 0xabc), 0);
            KEXPECT_EQ(peek(BASE), 0xabcL);
            mm_struct_put(child);
            KEXPECT_TRUE(stamped(BASE + PAGE, 3, 0x501));
        }
    }
    KEXPECT_EQ(free_memory(), before);
}
