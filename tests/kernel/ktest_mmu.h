// TLB and page-table helpers of the tests that map their own user pages,
// and the switch of a kernel thread onto an address space of its own.
#ifndef _KTEST_MMU_H
#define _KTEST_MMU_H
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <tamro/mm_areas.h>
#include <tamro/sched.h>

// VR41xx TLB: PageMask 0x1800 selects 4 KB pages, EntryLo's frame number
// counts 1 KB units.
constexpr unsigned long PAGEMASK_4K = 0x1800;
constexpr unsigned long ENTRYLO_G = 1, ENTRYLO_V = 2, ENTRYLO_D = 4, ENTRYLO_UNCACHED = 2 << 3;

// EntryLo of a kernel-segment page, uncached and global.
static inline unsigned long entrylo_for(const void* kaddr, bool writable)
{
    unsigned long phys = (unsigned long)kaddr - KSEG0;
    return ((phys >> 10) << 6) | ENTRYLO_UNCACHED | ENTRYLO_V | ENTRYLO_G | (writable ? ENTRYLO_D : 0);
}

// Writes one TLB pair of 4 KB pages; the caller keeps interrupts off and
// restores EntryHi.
static inline void tlb_write_indexed(unsigned long index, unsigned long hi, unsigned long lo0, unsigned long lo1)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "mtc0\t%0, $0\n\t"
                         "mtc0\t%1, $10\n\t"
                         "mtc0\t%2, $2\n\t"
                         "mtc0\t%3, $3\n\t"
                         "mtc0\t%4, $5\n\t"
                         "nop\n\tnop\n\t"
                         "tlbwi\n\t"
                         "nop\n\tnop\n\tnop\n\t"
                         ".set pop"
                         :
                         : "r"(index), "r"(hi), "r"(lo0), "r"(lo1), "r"(PAGEMASK_4K)
                         : "memory");
}

// Page-table entry of a kernel-segment page: cacheable, dirty, valid; the
// refill handler drops the low six bits into EntryLo (1 KB frame units).
static inline unsigned long pte_for(const void* kseg0)
{
    unsigned long pa = reinterpret_cast<unsigned long>(kseg0) - 0x80000000UL;
    unsigned long entrylo = ((pa >> 10) << 6) | (3 << 3) | 0x4 | 0x2;
    return entrylo << 6;
}

// Drops the TLB entry of va under the current address-space id, if any.
static inline void forget_tlb(unsigned long va)
{
    unsigned long hi = read_c0_entryhi();
    write_c0_entryhi((va & ~0x1fffUL) | (hi & 0xff));
    __asm__ __volatile__("tlbp\n\tnop\n\tnop");
    unsigned long idx = read_c0_index();
    if (!(idx & 0x80000000UL)) {
        write_c0_entryhi(0x80000000UL);
        write_c0_entrylo0(0);
        write_c0_entrylo1(0);
        __asm__ __volatile__("tlbwi\n\tnop\n\tnop");
    }
    write_c0_entryhi(hi);
}

// The current kernel thread takes mm as its own address space, giving up
// the one it borrowed.
static inline void adopt_address_space(mm_struct* mm)
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    mm_struct* borrowed = t->active_mm;
    t->mm = mm;
    t->active_mm = mm;
    switch_mm_context(mm);
    bool last = borrowed && --borrowed->count == 0;
    local_irq_restore(flags);
    if (last)
        mm_struct_free(borrowed);
}

#endif
