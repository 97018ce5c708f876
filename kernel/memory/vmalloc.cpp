// Kernel virtual areas.
//
// Ranges of the window are handed out first fit from a sorted list, each
// followed by one unmapped guard page so that running off the end of an
// area faults instead of scribbling on the next. The pages are mapped
// through page tables hung in the kernel page directory; every address
// space carries copies of the kernel half of that directory, so a page
// table newly hung there is copied into all of them.
#include <abi/errno.h>
#include <asm/arch.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/vmalloc.h>

extern "C" {

vm_struct* vmlist;

} // extern "C"

// Every address space sees the kernel window alike: a directory entry of
// the kernel half goes into all directories that exist, in use or cached.
static void set_pgdir(unsigned long index, unsigned long entry)
{
    task_struct* t = &init_task;
    do {
        if (t->mm && t->mm->pgd)
            t->mm->pgd[index] = entry;
        // A kernel thread may still run on the space of a task that has
        // exited; that space must see the kernel window too.
        if (t->active_mm && t->active_mm != t->mm && t->active_mm->pgd)
            t->active_mm->pgd[index] = entry;
        t = t->next_task;
    } while (t != &init_task);
    for (unsigned long* dir = pgd_cache_list; dir; dir = (unsigned long*)dir[0])
        dir[index] = entry;
}

// The page-table entry of address under a kernel directory entry, hanging
// a page table there first if it has none. *fresh tells that one was hung.
static unsigned long* pte_alloc_kernel(unsigned long* pmd, unsigned long address, bool* fresh)
{
    unsigned long index = pte_index(address);
    *fresh = false;
    if (pmd_none(*pmd)) {
        unsigned long* table = get_pte_fast();
        if (!table) {
            unsigned long* pte = pte_alloc_kernel_slow(pmd, index);
            *fresh = pte != nullptr;
            return pte;
        }
        *pmd = (unsigned long)table;
        *fresh = true;
        return table + index;
    }
    if (pmd_bad(*pmd)) {
        pte_alloc_kernel_bad_pmd(pmd);
        return nullptr;
    }
    return pte_offset(pmd, address);
}

static int alloc_area_pages(unsigned long address, unsigned long size, int mask, unsigned long prot)
{
    unsigned long end = address + size;
    unsigned long* pmd = pgd_entry(swapper_pg_dir, address);
    flush_cache_all();
    while (address < end) {
        bool fresh;
        unsigned long* pte = pte_alloc_kernel(pmd, address, &fresh);
        if (!pte)
            return -ENOMEM;
        if (fresh)
            set_pgdir(pmd - swapper_pg_dir, *pmd);
        unsigned long table_end = (address + PGDIR_SIZE) & PGDIR_MASK;
        unsigned long stop = end < table_end ? end : table_end;
        for (; address < stop; address += PAGE_SIZE, pte++) {
            if (*pte) {
                printk(KERN_ERR "alloc_area_pte: page already exists\n");
                continue;
            }
            page* p = alloc_page(mask);
            if (!p)
                return -ENOMEM;
            *pte = mk_pte(p, prot);
        }
        pmd++;
    }
    flush_tlb_all();
    return 0;
}

extern "C" {

int vmalloc_area_pages(unsigned long start, unsigned long size, unsigned long prot)
{
    return alloc_area_pages(start, size, ALLOC_KERNEL, prot);
}

void vmfree_area_pages(unsigned long address, unsigned long size)
{
    unsigned long end = address + size;
    unsigned long* pmd = pgd_entry(swapper_pg_dir, address);
    flush_cache_all();
    while (address < end) {
        unsigned long table_end = (address + PGDIR_SIZE) & PGDIR_MASK;
        unsigned long stop = end < table_end ? end : table_end;
        if (pmd_bad(*pmd)) {
            printk("%s:%d: bad pmd %016lx.\n", "vmalloc", __LINE__, *pmd);
            pmd_clear(pmd);
        } else if (!pmd_none(*pmd)) {
            unsigned long* pte = pte_offset(pmd, address);
            for (unsigned long a = address; a < stop; a += PAGE_SIZE, pte++) {
                unsigned long old = *pte;
                *pte = 0;
                if (!old)
                    continue;
                if (!pte_present(old)) {
                    printk(KERN_CRIT "Whee.. Swapped out page in kernel page table\n");
                    continue;
                }
                unsigned long frame = pte_frame(old);
                if (frame < max_mapnr && !page_reserved(mem_map + frame))
                    __free_page(mem_map + frame);
            }
        }
        address = stop;
        pmd++;
    }
    flush_tlb_all();
}

vm_struct* get_vm_area(unsigned long size, unsigned long flags)
{
    vm_struct* area = (vm_struct*)kmalloc(sizeof(vm_struct), ALLOC_KERNEL);
    if (!area)
        return nullptr;
    unsigned long addr = VMALLOC_START;
    vm_struct** link = &vmlist;
    if (size > VMALLOC_END - VMALLOC_START)
        goto full;
    for (vm_struct* v; (v = *link); link = &v->next) {
        // Strictly below: the new range's guard page stays in front of v.
        if (addr + size < (unsigned long)v->addr)
            break;
        addr = (unsigned long)v->addr + v->size;
        if (addr > VMALLOC_END - size)
            goto full;
    }
    area->flags = flags;
    area->addr = (void*)addr;
    area->size = size + PAGE_SIZE;
    area->next = *link;
    *link = area;
    return area;

full:
    kfree(area);
    return nullptr;
}

void* __vmalloc(unsigned long size, int mask, unsigned long prot)
{
    size = (size + PAGE_SIZE - 1) & PAGE_MASK;
    if (!size || (size >> PAGE_SHIFT) > num_physpages)
        return nullptr;
    vm_struct* area = get_vm_area(size, VM_ALLOC);
    if (!area)
        return nullptr;
    if (alloc_area_pages((unsigned long)area->addr, size, mask, prot)) {
        vfree(area->addr);
        return nullptr;
    }
    return area->addr;
}

void* vmalloc(unsigned long size)
{
    return __vmalloc(size, ALLOC_KERNEL, VMALLOC_PROT);
}

void vfree(void* addr)
{
    if (!addr)
        return;
    if ((unsigned long)addr & (PAGE_SIZE - 1)) {
        printk(KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
        return;
    }
    for (vm_struct** link = &vmlist; *link; link = &(*link)->next) {
        vm_struct* v = *link;
        if (v->addr != addr)
            continue;
        *link = v->next;
        vmfree_area_pages((unsigned long)v->addr, v->size);
        kfree(v);
        return;
    }
    printk(KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
}

long vread(char* buf, char* addr, unsigned long count)
{
    char* start = buf;
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    for (vm_struct* v = vmlist; v && count; v = v->next) {
        char* vaddr = (char*)v->addr;
        char* vend = vaddr + v->size - PAGE_SIZE;
        if (addr >= vend)
            continue;
        // A faulting store does nothing; the byte still counts.
        for (; addr < vaddr && count; addr++, buf++, count--)
            (void)put_user('\0', buf);
        for (; addr < vend && count; addr++, buf++, count--)
            (void)put_user(*addr, buf);
    }
    return buf - start;
}

} // extern "C"
