// The exception table: where a fault on a user address inside the kernel
// resumes. Entries come from the assembly copy routines and from every
// inline user access; the linker gathers them between __start___ex_table
// and __stop___ex_table in object order, which is not address order (.fixup
// and .text.init code lie elsewhere), so the table is sorted once before
// the first search.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tamro/kernel.h>
#include <tamro/module.h>
#include <tamro/sched.h>

extern "C" {
extern ex_table_entry __start___ex_table[];
extern ex_table_entry __stop___ex_table[];
}

static bool kernel_table_sorted;

// Insertion sort: each object's entries already ascend, and nothing here
// may allocate.
void sort_exception_table(void)
{
    ex_table_entry* first = __start___ex_table;
    ex_table_entry* last = __stop___ex_table;
    for (ex_table_entry* p = first + 1; p < last; p++) {
        ex_table_entry e = *p;
        ex_table_entry* q = p;
        while (q > first && q[-1].insn > e.insn) {
            *q = q[-1];
            q--;
        }
        *q = e;
    }
    kernel_table_sorted = true;
}

// Binary search of one sorted table, first..last inclusive.
static unsigned long search_one_table(const ex_table_entry* first, const ex_table_entry* last,
                                      unsigned long addr)
{
    while (first <= last) {
        const ex_table_entry* mid = first + (last - first) / 2;
        if (mid->insn == addr)
            return mid->fixup;
        if (mid->insn < addr)
            first = mid + 1;
        else
            last = mid - 1;
    }
    return 0;
}

unsigned long ex_table_search(unsigned long addr)
{
    if (!kernel_table_sorted) {
        // A fault from an interrupt handler must not see a half-sorted table.
        unsigned long flags = local_irq_save();
        if (!kernel_table_sorted)
            sort_exception_table();
        local_irq_restore(flags);
    }
    // The kernel's record ends the module list; a module's table is in its
    // own compiler's order, so it is searched entry by entry.
    for (const module* m = module_list; m; m = m->next) {
        const ex_table_entry* first = m->ex_table_start;
        const ex_table_entry* end = m->ex_table_end;
        if (!first || first == end)
            continue;
        if (m == &kernel_module) {
            if (unsigned long fixup = search_one_table(first, end - 1, addr))
                return fixup;
            continue;
        }
        for (const ex_table_entry* e = first; e < end; e++)
            if (e->insn == addr)
                return e->fixup;
    }
    return 0;
}

int fixup_exception_at(trap_frame* frame, unsigned long fault_address)
{
    unsigned long fixup = ex_table_search(frame->epc);
    if (!fixup)
        return 0;
    // The fix-ups compute their remaining counts from this field alone.
    current->thread.cp0_baduaddr = fault_address;
    printk(KERN_DEBUG "%s: Exception at [<%lx>] (%lx)\n", current->comm, frame->epc, fixup);
    frame->epc = fixup;
    return 1;
}

int fixup_exception(trap_frame* frame)
{
    return fixup_exception_at(frame, read_c0_badvaddr());
}
