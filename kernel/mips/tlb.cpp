// TLB maintenance and ASIDs. Every multi-step sequence on the TLB registers
// runs with interrupts off and puts the running ASID back into EntryHi
// before they come on again: a refill or an interrupt in between would
// otherwise clobber EntryHi, Index or EntryLo.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>

namespace {

inline void tlb_probe(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\ttlbp\n\tnop\n\tnop\n\t.set pop" ::: "memory");
}

inline void tlb_write_indexed(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\ttlbwi\n\tnop\n\tnop\n\t.set pop" ::: "memory");
}

inline void tlb_write_random(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\ttlbwr\n\tnop\n\tnop\n\t.set pop" ::: "memory");
}

inline bool probe_found(unsigned long index) { return !(index & INDEX_P); }

// Entry `index` becomes one that no lookup can match.
inline void invalidate_entry(unsigned long index)
{
    write_c0_entryhi(TLB_INVALID_HI);
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    write_c0_index(index);
    tlb_write_indexed();
}

// Probes for the pair holding hi (VPN2 | ASID) and drops it if present.
inline void invalidate_pair(unsigned long hi)
{
    write_c0_entryhi(hi);
    tlb_probe();
    unsigned long index = read_c0_index();
    if (probe_found(index))
        invalidate_entry(index);
}

inline unsigned long* pair_ptes(mm_struct* mm, unsigned long address)
{
    // The even entry of the pair.
    return pte_offset(pgd_entry(mm->pgd, address), address & ~PAGE_SIZE);
}

} // namespace

extern "C" {

unsigned long invalid_pte_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);
unsigned long asid_counter = ASID_FIRST;

void flush_tlb_all(void)
{
    unsigned long flags = local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    for (unsigned long i = read_c0_wired(); i < TLB_ENTRIES; i++)
        invalidate_entry(i);
    write_c0_entryhi(old_hi);
    local_irq_restore(flags);
}

void get_new_asid(mm_struct* mm)
{
    unsigned long flags = local_irq_save();
    bool new_generation;
    unsigned long a = asid_step(asid_counter, &new_generation);
    // All of the old generation's entries go at once, and with them the
    // stale contexts that still carry those ASIDs.
    if (new_generation)
        flush_tlb_all();
    mm->context = a;
    asid_counter = a;
    if (mm == current->active_mm)
        write_c0_entryhi(a & ASID_MASK);
    local_irq_restore(flags);
}

void switch_mm_context(mm_struct* mm)
{
    unsigned long flags = local_irq_save();
    if (asid_is_stale(mm->context, asid_counter))
        get_new_asid(mm);
    write_c0_entryhi(mm->context & ASID_MASK);
    current_pgd = mm->pgd;
    local_irq_restore(flags);
}

void use_own_pgd(unsigned long* pgd)
{
    current_pgd = pgd;
    flush_tlb_all();
}

// A fresh ASID orphans every entry of the space at once.
void flush_tlb_mm(mm_struct* mm)
{
    if (mm->context)
        get_new_asid(mm);
}

void flush_tlb_range(mm_struct* mm, unsigned long start, unsigned long end)
{
    if (!mm->context)
        return;
    if (tlb_range_pairs(start, end) > TLB_RANGE_MAX_PAIRS) {
        get_new_asid(mm);
        return;
    }
    unsigned long flags = local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    const unsigned long asid = mm->context & ASID_MASK;
    const unsigned long last = (end + 0x1fff) & ~0x1fffUL;
    for (unsigned long pair = start & ~0x1fffUL; pair < last; pair += 0x2000)
        invalidate_pair(pair | asid);
    write_c0_entryhi(old_hi);
    local_irq_restore(flags);
}

void flush_tlb_page(vm_area_struct* vma, unsigned long address)
{
    mm_struct* mm = vma->vm_mm;
    if (!mm->context)
        return;
    unsigned long flags = local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    invalidate_pair((address & ~0x1fffUL) | (mm->context & ASID_MASK));
    write_c0_entryhi(old_hi);
    local_irq_restore(flags);
}

// The handled fault left the pair's entries in the page table; load them
// now rather than taking a refill on the retry. Another space's entries
// would carry the wrong ASID: its refill loads them when it runs.
void tlb_update_after_fault(vm_area_struct* vma, unsigned long address, unsigned long pte)
{
    mm_struct* mm = vma->vm_mm;
    if (mm != current->active_mm || !mm->pgd)
        return;
    unsigned long flags = local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    write_c0_entryhi((address & ~0x1fffUL) | (old_hi & ASID_MASK));
    tlb_probe();
    unsigned long index = read_c0_index();
    const unsigned long* ptes = pair_ptes(mm, address);
    write_c0_entrylo0(ptes[0] >> 6);
    write_c0_entrylo1(ptes[1] >> 6);
    if (probe_found(index))
        tlb_write_indexed();
    else
        tlb_write_random();
    write_c0_entryhi(old_hi);
    local_irq_restore(flags);
}

void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask)
{
    unsigned long flags = local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    unsigned long old_mask = read_c0_pagemask();
    unsigned long wired = read_c0_wired();
    write_c0_index(wired);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(entryhi);
    write_c0_entrylo0(entrylo0);
    write_c0_entrylo1(entrylo1);
    tlb_write_indexed();
    write_c0_wired(wired + 1);
    write_c0_entryhi(old_hi);
    write_c0_pagemask(old_mask);
    local_irq_restore(flags);
    flush_tlb_all();
}

void pgd_init(unsigned long page)
{
    unsigned long* entry = (unsigned long*)page;
    for (int i = 0; i < USER_PTRS_PER_PGD; i++)
        entry[i] = (unsigned long)invalid_pte_table;
}

// Registers 26 and 27 (k0/k1) are the entry code's scratch: not shown.
void dump_registers(trap_frame* f)
{
    printk("$0 : %08lx %08lx %08lx %08lx\n", 0UL, f->regs[1], f->regs[2], f->regs[3]);
    static const char* const rows[] = {"$4 : ", "$8 : ", "$12: ", "$16: ", "$20: "};
    for (int r = 0; r < 5; r++) {
        const unsigned long* v = &f->regs[4 + 4 * r];
        printk("%s%08lx %08lx %08lx %08lx\n", rows[r], v[0], v[1], v[2], v[3]);
    }
    printk("$24: %08lx %08lx\n", f->regs[24], f->regs[25]);
    printk("$28: %08lx %08lx %08lx %08lx\n", f->regs[28], f->regs[29], f->regs[30], f->regs[31]);
    printk("epc   : %08lx\nStatus: %08lx\nCause : %08lx\n", f->epc, f->status, f->cause);
}

} // extern "C"
