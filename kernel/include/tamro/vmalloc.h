// Kernel virtual areas: virtually contiguous memory from single pages,
// mapped through the kernel page directory in the window 0xc0000000 to
// 0xe0000000 (directory entries 768 to 895).
#ifndef _TAMRO_VMALLOC_H
#define _TAMRO_VMALLOC_H

#define VMALLOC_START 0xc0000000UL
#define VMALLOC_END 0xe0000000UL

// Reserving callers' flags.
#define VM_IOREMAP 1UL
#define VM_ALLOC 2UL

// Present, read, write, accessed, modified, valid, dirty, cached; not
// global, so the entries live under the address space's identifier.
#define VMALLOC_PROT 0x79fUL

// One reserved range; the list is sorted by address. size includes the
// unmapped guard page at the end.
struct vm_struct {
    unsigned long flags;
    void* addr;
    unsigned long size;
    vm_struct* next;
};

extern "C" {
extern vm_struct* vmlist;

void* vmalloc(unsigned long size);
void* __vmalloc(unsigned long size, int mask, unsigned long prot);
void vfree(void* addr);
vm_struct* get_vm_area(unsigned long size, unsigned long flags);
// 0, or -12 when a page table or a page could not be had.
[[nodiscard]] int vmalloc_area_pages(unsigned long start, unsigned long size, unsigned long prot);
void vmfree_area_pages(unsigned long start, unsigned long size);
// Copies count bytes of the window from addr to the user buffer, zeros
// for what no area maps; returns how far the buffer pointer advanced.
long vread(char* buf, char* addr, unsigned long count);
}

#endif
