// Address spaces and their mapped areas.
//
// An address space is a set of non-overlapping areas over the user range
// 0 .. TASK_SIZE, kept in a list sorted by address and, from
// AVL_MIN_MAP_COUNT areas on, also in a height-balanced tree keyed by the
// area's end. Changes to the list, the tree, the counts and the page tables
// of one space are made under its mmap_sem.
#ifndef _TAMRO_MM_AREAS_H
#define _TAMRO_MM_AREAS_H
#include <stddef.h>
#include <asm/page.h>
#include <asm/semaphore.h>

struct filp;
struct page;
struct task_struct;
struct vm_area_struct;

#define TASK_SIZE 0x80000000UL
#define MAX_MAP_COUNT 65536
#define AVL_MIN_MAP_COUNT 32 // the tree exists from this many areas on
#define TASK_UNMAPPED_BASE 0x2aaaaaaaUL // first hint of address choice, rounded up

#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

// Area flags. Bits 0-3 index protection_map.
#define VM_READ 0x1
#define VM_WRITE 0x2
#ifndef VM_EXEC
#define VM_EXEC 0x4
#endif
#define VM_SHARED 0x8
#define VM_MAYREAD 0x10
#define VM_MAYWRITE 0x20
#define VM_MAYEXEC 0x40
#define VM_MAYSHARE 0x80
#define VM_GROWSDOWN 0x100
#define VM_DENYWRITE 0x800
#define VM_EXECUTABLE 0x1000
#define VM_LOCKED 0x2000
#define VM_SEQ_READ 0x8000
#define VM_RAND_READ 0x10000

struct mm_struct {
    vm_area_struct* mmap;       // areas sorted by start
    vm_area_struct* mmap_avl;   // tree root; null below AVL_MIN_MAP_COUNT areas
    vm_area_struct* mmap_cache; // last find_vma answer
    unsigned long* pgd;
    int users; // tasks using the space
    int count; // references; all users together hold one
    int map_count;
    semaphore mmap_sem;
    unsigned long context; // ASID word, 0 until the first switch
    // The layout, copied as one block at fork.
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long rss, total_vm, locked_vm; // pages
    unsigned long def_flags;                // 0 or VM_LOCKED, or-ed into new areas
    // Page-out state.
    unsigned long swap_cnt;
    unsigned long swap_address;
};

#define MM_LAYOUT_WORDS 15 // start_code .. def_flags
static_assert(offsetof(mm_struct, def_flags) - offsetof(mm_struct, start_code) ==
              (MM_LAYOUT_WORDS - 1) * sizeof(unsigned long));

// What an area's owner does on the area's behalf; any slot may be null.
struct vm_operations {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    void (*unmap)(vm_area_struct* area, unsigned long start, unsigned long len);
    void (*protect)(vm_area_struct* area, unsigned long start, unsigned long len, unsigned int prot);
    int (*sync)(vm_area_struct* area, unsigned long start, unsigned long len, unsigned int flags);
    // A referenced page, null when there is none, NOPAGE_OOM without memory.
    page* (*nopage)(vm_area_struct* area, unsigned long address, int write_access);
    page* (*wppage)(vm_area_struct* area, unsigned long address, page* p);
    int (*swapout)(vm_area_struct* area, page* p);
};

#define NOPAGE_OOM ((page*)-1)

struct vm_area_struct {
    mm_struct* vm_mm;
    unsigned long vm_start; // inclusive, page-aligned
    unsigned long vm_end;   // exclusive, page-aligned
    vm_area_struct* vm_next;
    unsigned long vm_page_prot; // low PTE bits of new mappings
    unsigned long vm_flags;
    short vm_avl_height; // a leaf is 1
    vm_area_struct* vm_avl_left;
    vm_area_struct* vm_avl_right;
    vm_area_struct* vm_next_share; // the file mapping's list of areas
    vm_area_struct** vm_pprev_share;
    vm_operations* vm_ops;
    unsigned long vm_pgoff; // in pages
    filp* vm_file;          // one reference held by the area
    unsigned long vm_raend; // page-cache read-ahead
    void* vm_private_data;
};

extern "C" {
extern mm_struct init_mm;
extern unsigned long protection_map[16];

// Lookups. find_vma: the first area ending above addr, or null.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** prev);
vm_area_struct* find_extend_vma(task_struct* t, unsigned long addr);
unsigned long get_unmapped_area(unsigned long addr, unsigned long len);

// The current task's space, with its mmap_sem held by the caller. Results
// are addresses or negative error numbers.
[[nodiscard]] long do_mmap_pgoff(filp* file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long pgoff);
[[nodiscard]] int do_munmap(unsigned long addr, unsigned long len);
[[nodiscard]] long do_brk(unsigned long addr, unsigned long len);
[[nodiscard]] long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
               unsigned long new_addr);
[[nodiscard]] int expand_stack(vm_area_struct* area, unsigned long addr);

// List and tree upkeep.
void insert_vm_struct(mm_struct* mm, vm_area_struct* area);
void merge_segments(mm_struct* mm, unsigned long start, unsigned long end);
void build_mmap_avl(mm_struct* mm);
void exit_mmap(mm_struct* mm);
bool vm_enough_memory(long pages);
}

// The area overlapping [start, end), if any.
static inline vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end)
{
    vm_area_struct* a = find_vma(mm, start);
    if (a && end <= a->vm_start)
        a = nullptr;
    return a;
}

#endif
