// Page faults that the TLB handlers' fast paths could not settle, the
// page-table pages behind every directory entry, the page-table cache and
// the memory reports.
#include <asm/arch.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/sysinfo.h>

// si_code of SIGSEGV.
#define SEGV_MAPERR 1 // nothing mapped there
#define SEGV_ACCERR 2 // mapped, but not for this access

// The stop of a kernel fault nothing can fix; the report names this place.
#define FAULT_OOPS_PLACE "fault.c:do_page_fault"
#define FAULT_OOPS_LINE 153

extern "C" {

unsigned long* pgd_cache_list;
unsigned long* pte_cache_list;
unsigned long pgt_cache_count;
int pgt_cache_marks[2] = {25, 50};

} // extern "C"

// Where a broken directory entry is pointed so that nothing walks off into
// random memory: a table whose every entry maps one zeroed page.
static unsigned long bad_page[1024] __aligned(PAGE_SIZE);
static unsigned long bad_page_table[1024] __aligned(PAGE_SIZE);

extern "C" {

unsigned long bad_page_pte(void)
{
    clear_page(bad_page);
    return mk_pte_phys(__pa(bad_page), PAGE_BAD);
}

unsigned long* get_bad_pte_table(void)
{
    unsigned long entry = bad_page_pte();
    for (int i = 0; i < PTRS_PER_PTE; i++)
        bad_page_table[i] = entry;
    return bad_page_table;
}

bool is_bad_pte_table(const unsigned long* table)
{
    return table == bad_page_table;
}

void pte_alloc_bad_pmd(unsigned long* pmd)
{
    printk("Bad pmd in pte_alloc: %08lx\n", *pmd);
    *pmd = (unsigned long)get_bad_pte_table();
}

void pte_alloc_kernel_bad_pmd(unsigned long* pmd)
{
    printk("Bad pmd in pte_alloc_kernel: %08lx\n", *pmd);
    *pmd = (unsigned long)get_bad_pte_table();
}

} // extern "C"

// The allocation may sleep, and meanwhile somebody else may hang a table in
// the same entry: theirs wins and ours goes back.
static unsigned long* hang_fresh_table(unsigned long* pmd, unsigned long index, void (*bad)(unsigned long*))
{
    unsigned long table = __get_free_page(ALLOC_KERNEL);
    if (pmd_none(*pmd)) {
        if (table) {
            clear_page((void*)table);
            *pmd = table;
            return (unsigned long*)table + index;
        }
        *pmd = (unsigned long)get_bad_pte_table();
        return nullptr;
    }
    free_page(table);
    if (pmd_bad(*pmd)) {
        bad(pmd);
        return nullptr;
    }
    return (unsigned long*)*pmd + index;
}

extern "C" {

unsigned long* pte_alloc_slow(unsigned long* pmd, unsigned long index)
{
    return hang_fresh_table(pmd, index, pte_alloc_bad_pmd);
}

unsigned long* pte_alloc_kernel_slow(unsigned long* pmd, unsigned long index)
{
    return hang_fresh_table(pmd, index, pte_alloc_kernel_bad_pmd);
}

unsigned long* get_pgd_slow(void)
{
    unsigned long* dir = (unsigned long*)__get_free_page(ALLOC_KERNEL);
    if (!dir)
        return nullptr;
    pgd_init((unsigned long)dir);
    memcpy(dir + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
           (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(unsigned long));
    return dir;
}

unsigned long* pgd_alloc(void)
{
    unsigned long* dir = get_pgd_fast();
    return dir ? dir : get_pgd_slow();
}

void pgd_free(unsigned long* dir)
{
    free_pgd_fast(dir);
}

int trim_pgt_cache(int low, int high)
{
    int freed = 0;
    if (pgt_cache_count <= (unsigned long)high)
        return 0;
    while (pgt_cache_count > (unsigned long)low && (pgd_cache_list || pte_cache_list)) {
        unsigned long* pages[2] = {get_pgd_fast(), get_pte_fast()};
        for (unsigned long* p : pages) {
            if (!p)
                continue;
            if (__pa(p) >> PAGE_SHIFT < max_mapnr) {
                free_page((unsigned long)p);
                freed++;
            }
        }
    }
    return freed;
}

void check_pgt_cache(void)
{
    trim_pgt_cache(pgt_cache_marks[0], pgt_cache_marks[1]);
}

// No mapping can be had: resume at the copy routine's fix-up, or stop.
[[noreturn]] static void kernel_paging_request(trap_frame* frame, unsigned long address)
{
    printk(KERN_ALERT "Unable to handle kernel paging request at virtual address %08lx, epc == %08lx, "
                      "ra == %08lx\n",
           address, frame->epc, frame->regs[31]);
    print_oops("Oops", frame, FAULT_OOPS_PLACE, FAULT_OOPS_LINE);
}

void do_page_fault(trap_frame* frame, unsigned long write, unsigned long address)
{
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;
    int code = SEGV_MAPERR;
    vm_area_struct* vma;

    // Interrupt handlers and bottom halves must not sleep on the semaphore;
    // kernel threads have no user space to fault in; and no area lies above
    // the user range, so a kernel address (only the kernel itself can fault
    // on one) needs no semaphore either, which it may already hold.
    if (in_interrupt() || !mm || address >= TASK_SIZE)
        goto no_context;

    down(&mm->mmap_sem);
    vma = find_vma(mm, address);
    if (!vma)
        goto bad_area;
    if (vma->vm_start > address) {
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto bad_area;
        // Down to the fault's page, within the stack and space limits.
        if (expand_stack(vma, address))
            goto bad_area;
    }

    code = SEGV_ACCERR;
    if (write) {
        if (!(vma->vm_flags & VM_WRITE))
            goto bad_area;
    } else if (!(vma->vm_flags & (VM_READ | VM_EXEC))) {
        goto bad_area;
    }

    {
        int r = handle_mm_fault(tsk, vma, address, write);
        if (r > 0) {
            up(&mm->mmap_sem);
            return;
        }
        if (r == 0)
            goto do_sigbus;
    }
    up(&mm->mmap_sem);
    printk("VM: killing process %s\n", tsk->comm);
    if (user_mode(frame))
        task_exit(SIGKILL);
    goto no_context;

bad_area:
    up(&mm->mmap_sem);
    if (user_mode(frame)) {
        tsk->thread.cp0_badvaddr = address;
        tsk->thread.error_code = write;
        siginfo info = {};
        info.si_signo = SIGSEGV;
        info.si_errno = 0;
        info.si_code = code;
        info.si_addr = (int)address;
        force_sig_info(SIGSEGV, &info, tsk);
        return;
    }
    goto no_context;

do_sigbus:
    up(&mm->mmap_sem);
    tsk->thread.cp0_badvaddr = address;
    force_sig(SIGBUS, tsk);
    if (user_mode(frame))
        return;

no_context:
    if (fixup_exception_at(frame, address))
        return;
    kernel_paging_request(frame, address);
}

void show_mem(void)
{
    printk("Mem-info:\n");
    show_free_areas();
    printk("Free swap:       %6dkB\n", (int)(free_swap_pages << (PAGE_SHIFT - 10)));
    int total = 0, reserved = 0, shared = 0, cached = 0, free = 0;
    for (unsigned long i = max_mapnr; i-- > 0;) {
        page* p = mem_map + i;
        total++;
        if (page_reserved(p))
            reserved++;
        else if (p->flags & (1UL << PG_swap_cache))
            cached++;
        else if (!p->count)
            free++;
        else
            shared += p->count - 1;
    }
    printk("%d pages of RAM\n", total);
    printk("%d reserved pages\n", reserved);
    printk("%d pages shared\n", shared);
    printk("%d pages swap cached\n", cached);
    printk("%ld pages in page table cache\n", (long)pgt_cache_count);
    printk("%d free pages\n", free);
    // The buffer cache's report follows once there is a buffer cache.
}

void si_meminfo(sysinfo* info)
{
    info->totalram = managed_pages;
    info->freeram = nr_free_pages();
    info->sharedram = 0;
    info->bufferram = 0; // no buffer cache yet
    info->totalhigh = 0;
    info->freehigh = 0;
    info->mem_unit = PAGE_SIZE;
}

} // extern "C"
