/* Page tables of the address spaces.
 *
 * Two levels: a page directory of 1024 words (4 MB each; the user half is
 * 0..511, the kernel half a copy of the kernel directory) whose entries
 * point at page tables of 1024 page-table entries (PTEs). An absent table
 * is the shared invalid_pte_table, never a null pointer, so that the TLB
 * refill can load through any directory entry without a test.
 *
 * A PTE is the page's physical address << 2 plus low bits. The refill loads
 * EntryLo = PTE >> 6: bits 6 and up are the hardware's (global, valid,
 * dirty, cache attribute, frame), bits 0..5 are the kernel's own.
 * The hardware bits are only ever derived from the software ones:
 *   valid = accessed and readable, dirty = modified and writable,
 * so a fresh mapping faults on its first access and on its first write,
 * which is how accessed and modified state is learnt.
 *
 * The bit values are usable from assembly; the rest is C++. */
#ifndef _TAMRO_PGTABLE_H
#define _TAMRO_PGTABLE_H
#include <asm/page.h>

#define PTE_PRESENT 0x001  /* maps a page */
#define PTE_READ 0x002     /* reads permitted */
#define PTE_WRITE 0x004    /* writes permitted */
#define PTE_ACCESSED 0x008 /* referenced since last made old */
#define PTE_MODIFIED 0x010 /* written since last made clean */
#define PTE_GLOBAL 0x040   /* hardware G */
#define PTE_VALID 0x080    /* hardware V */
#define PTE_DIRTY 0x100    /* hardware D: the TLB lets writes through */
#define PTE_CACHE_MASK 0xe00
#define PTE_CACHED 0x600   /* cache attribute 3: cacheable, non-coherent */
#define PTE_UNCACHED 0x400 /* cache attribute 2 */
#define PTE_FRAME_SHIFT 14
#define PTE_HW_SHIFT 6

/* Protection values of new mappings. Private writable areas start out
 * read-only: their first write is a copy-on-write fault. */
#define PAGE_NONE (PTE_PRESENT | PTE_CACHED)
#define PAGE_READONLY (PTE_PRESENT | PTE_READ | PTE_CACHED)
#define PAGE_COPY PAGE_READONLY
#define PAGE_SHARED (PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_CACHED)

/* The bad page table's entries: the bad page, present, readable, writable,
 * modified, dirty and cached (its first access sets valid). */
#define PAGE_BAD (PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_MODIFIED | PTE_DIRTY | PTE_CACHED)

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PTRS_PER_PTE 1024
/* Byte offset of an entry in its table, (address >> 10) under this mask;
 * the pair's even entry under the second. */
#define PTE_OFFSET_SHIFT (PAGE_SHIFT - 2)
#define PTE_OFFSET_MASK ((PTRS_PER_PTE - 1) << 2)
#define PTE_PAIR_OFFSET_MASK (PTE_OFFSET_MASK & ~7)

#ifndef __ASSEMBLY__

/* ---- The entry rules: plain arithmetic, also checked on the host ---- */

static inline bool pte_none(unsigned long pte) { return pte == 0; }
static inline bool pte_present(unsigned long pte) { return (pte & PTE_PRESENT) != 0; }
static inline bool pte_read(unsigned long pte) { return (pte & PTE_READ) != 0; }
static inline bool pte_write(unsigned long pte) { return (pte & PTE_WRITE) != 0; }
static inline bool pte_young(unsigned long pte) { return (pte & PTE_ACCESSED) != 0; }
static inline bool pte_dirty(unsigned long pte) { return (pte & PTE_MODIFIED) != 0; }

static inline unsigned long pte_mkwrite(unsigned long pte)
{
    pte |= PTE_WRITE;
    return (pte & PTE_MODIFIED) ? pte | PTE_DIRTY : pte;
}
static inline unsigned long pte_mkdirty(unsigned long pte)
{
    pte |= PTE_MODIFIED;
    return (pte & PTE_WRITE) ? pte | PTE_DIRTY : pte;
}
static inline unsigned long pte_mkyoung(unsigned long pte)
{
    pte |= PTE_ACCESSED;
    return (pte & PTE_READ) ? pte | PTE_VALID : pte;
}
static inline unsigned long pte_mkread(unsigned long pte)
{
    pte |= PTE_READ;
    return (pte & PTE_ACCESSED) ? pte | PTE_VALID : pte;
}
static inline unsigned long pte_wrprotect(unsigned long pte) { return pte & ~(unsigned long)(PTE_WRITE | PTE_DIRTY); }
static inline unsigned long pte_rdprotect(unsigned long pte) { return pte & ~(unsigned long)(PTE_READ | PTE_VALID); }
static inline unsigned long pte_mkclean(unsigned long pte) { return pte & ~(unsigned long)(PTE_MODIFIED | PTE_DIRTY); }
static inline unsigned long pte_mkold(unsigned long pte) { return pte & ~(unsigned long)(PTE_ACCESSED | PTE_VALID); }

static inline unsigned long pte_frame(unsigned long pte) { return (pte & 0xffffffffUL) >> PTE_FRAME_SHIFT; }
static inline unsigned long mk_pte_frame(unsigned long frame, unsigned long prot)
{
    return (frame << PTE_FRAME_SHIFT) | prot;
}
/* Physical address (page-aligned) to entry. */
static inline unsigned long mk_pte_phys(unsigned long physical, unsigned long prot)
{
    return ((physical & PAGE_MASK) << (PTE_FRAME_SHIFT - PAGE_SHIFT)) | prot;
}

/* A new protection for a mapped page: frame, accessed and modified stay,
 * the rest comes from prot, and the hardware bits follow from the result. */
static inline unsigned long pte_modify(unsigned long pte, unsigned long prot)
{
    unsigned long v = (pte & ~0x3fffUL) | (pte & (PTE_ACCESSED | PTE_MODIFIED)) |
                      (prot & 0x3fffUL & ~(unsigned long)(PTE_VALID | PTE_DIRTY | PTE_ACCESSED | PTE_MODIFIED));
    if ((v & (PTE_ACCESSED | PTE_READ)) == (PTE_ACCESSED | PTE_READ))
        v |= PTE_VALID;
    if ((v & (PTE_MODIFIED | PTE_WRITE)) == (PTE_MODIFIED | PTE_WRITE))
        v |= PTE_DIRTY;
    return v;
}

/* What the TLB gets for an entry. */
static inline unsigned long pte_entrylo(unsigned long pte) { return (pte & 0xffffffffUL) >> PTE_HW_SHIFT; }

/* Swap entries: not present, not zero; area type in bits 1..6, slot
 * offset from bit 8 (bit 7, valid, stays clear). */
static inline unsigned long swp_type(unsigned long entry) { return (entry >> 1) & 0x3f; }
static inline unsigned long swp_offset(unsigned long entry) { return (entry & 0xffffffffUL) >> 8; }
static inline unsigned long swp_entry(unsigned long type, unsigned long offset)
{
    return ((type & 0x3f) << 1) | (offset << 8);
}

/* Area flags read, write, execute, shared (the low four). */
#define PROT_FLAG_READ 0x1
#define PROT_FLAG_WRITE 0x2
#define PROT_FLAG_EXEC 0x4
#define PROT_FLAG_SHARED 0x8

/* protection_map[flags & 0xf]: no access is present but unreadable (the
 * area check refuses it); private mappings are read-only until written;
 * shared writable ones are writable. */
static constexpr unsigned long protection_for_flags(unsigned long flags)
{
    if (!(flags & (PROT_FLAG_READ | PROT_FLAG_WRITE | PROT_FLAG_EXEC)))
        return PAGE_NONE;
    if ((flags & PROT_FLAG_SHARED) && (flags & PROT_FLAG_WRITE))
        return PAGE_SHARED;
    return PAGE_READONLY;
}

/* What a fault on an entry needs. */
enum pte_fault_kind {
    FAULT_NO_PAGE,   /* empty: demand page-in */
    FAULT_SWAP_PAGE, /* swapped out */
    FAULT_WP_PAGE,   /* present, write to a write-protected entry */
    FAULT_SOFT,      /* present and permitted: only accessed/modified bits */
};
static inline pte_fault_kind pte_fault_kind_of(unsigned long pte, bool write)
{
    if (!pte_present(pte))
        return pte_none(pte) ? FAULT_NO_PAGE : FAULT_SWAP_PAGE;
    if (write && !pte_write(pte))
        return FAULT_WP_PAGE;
    return FAULT_SOFT;
}

/* Entry after a soft fault: modified on a write, accessed either way. */
static inline unsigned long pte_soft_fault(unsigned long pte, bool write)
{
    if (write)
        pte = pte_mkdirty(pte);
    return pte_mkyoung(pte);
}

/* Copy-on-write: reuse the page in place, or copy it. A page shared with
 * nobody but the swap cache (count 2, sole slot user) is taken out of the
 * cache and reused; a busy (locked) page counts as shared. */
enum wp_decision { WP_REUSE, WP_REUSE_FROM_SWAP_CACHE, WP_COPY };
/* count: page use count; in_swap_cache: the page is in the swap cache;
 * lock_taken: its lock could be taken without sleeping; reserved; slots:
 * its swap slot's reference count. */
static inline wp_decision wp_decide(int count, bool in_swap_cache, bool lock_taken, bool reserved, int slots)
{
    if (count == 1)
        return WP_REUSE;
    if (count == 2 && in_swap_cache && lock_taken && !reserved && count + slots - 2 < 2)
        return WP_REUSE_FROM_SWAP_CACHE;
    return WP_COPY;
}

/* Fork: the entry a present, counted page gets in parent and child. A
 * private area that may be written goes copy-on-write in both; a shared
 * one keeps writes but the child starts clean; the child's is always old. */
#define AREA_SHARED 0x08
#define AREA_MAYWRITE 0x20
struct fork_ptes {
    unsigned long parent, child;
};
static inline fork_ptes fork_pte(unsigned long pte, unsigned long area_flags)
{
    if ((area_flags & (AREA_SHARED | AREA_MAYWRITE)) == AREA_MAYWRITE)
        pte = pte_wrprotect(pte);
    unsigned long child = pte;
    if (area_flags & AREA_SHARED)
        child = pte_mkclean(child);
    return {pte, pte_mkold(child)};
}

static inline unsigned long pgd_index(unsigned long address) { return address >> PGDIR_SHIFT; }
static inline unsigned long pte_index(unsigned long address) { return (address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

/* ---- Kernel side ---- */
#include <asm/arch.h>
#include <asm/mmu.h>
#include <tamro/init.h>
#include <tamro/mm.h>

struct mm_struct;
struct vm_area_struct;
struct task_struct;

/* Directory entries. */
static inline bool pmd_none(unsigned long entry) { return entry == (unsigned long)invalid_pte_table; }
/* Neither the empty table nor a direct-mapped page below the end of RAM. */
static inline bool pmd_bad(unsigned long entry)
{
    return !pmd_none(entry) && (entry < KSEG0 || entry >= (unsigned long)high_memory);
}
static inline void pmd_clear(unsigned long* pmd) { *pmd = (unsigned long)invalid_pte_table; }
static inline unsigned long* pte_offset(unsigned long* pmd, unsigned long address)
{
    return (unsigned long*)*pmd + pte_index(address);
}

/* Entries of page records. */
static inline unsigned long mk_pte(page* p, unsigned long prot)
{
    return mk_pte_frame((unsigned long)(p - mem_map), prot);
}
static inline page* pte_page(unsigned long pte) { return mem_map + pte_frame(pte); }
static inline bool page_reserved(const page* p) { return (p->flags & (1UL << PG_reserved)) != 0; }
/* A frame the kernel counts references and resident pages for: RAM with
 * a record, not reserved (device memory and the zero page are not). */
static inline bool frame_is_counted(unsigned long frame)
{
    return frame < max_mapnr && !page_reserved(mem_map + frame);
}

/* The zero page of an address: one per cache colour. */
static inline unsigned long zero_page_address(unsigned long address)
{
    return zero_page_base + (address & zero_page_mask);
}
static inline page* zero_page_of(unsigned long address) { return virt_to_page(zero_page_address(address)); }

/* ---- The page-table cache ----
 * Freed page tables (all zero but the link in word 0) and freed page
 * directories (as fresh ones are but the link in word 0) wait on two lists
 * instead of going back to the allocator; pgt_cache_count counts both.
 * Popping restores word 0 from word 1, which a fresh page has equal. */
static inline unsigned long* get_pte_fast(void)
{
    unsigned long* table = pte_cache_list;
    if (table) {
        pte_cache_list = (unsigned long*)table[0];
        table[0] = table[1];
        pgt_cache_count--;
    }
    return table;
}
static inline void free_pte_fast(unsigned long* table)
{
    table[0] = (unsigned long)pte_cache_list;
    pte_cache_list = table;
    pgt_cache_count++;
}
static inline unsigned long* get_pgd_fast(void)
{
    unsigned long* dir = pgd_cache_list;
    if (dir) {
        pgd_cache_list = (unsigned long*)dir[0];
        dir[0] = dir[1];
        pgt_cache_count--;
    }
    return dir;
}
static inline void free_pgd_fast(unsigned long* dir)
{
    dir[0] = (unsigned long)pgd_cache_list;
    pgd_cache_list = dir;
    pgt_cache_count++;
}

extern "C" {
/* The cache's low and high marks: above the high one it is trimmed to the
 * low one. */
extern int pgt_cache_marks[2];

/* A fresh page directory: user half empty, kernel half of the kernel's
 * directory. Null without memory. */
unsigned long* get_pgd_slow(void);
/* From the cache, else fresh; and back to the cache. */
unsigned long* pgd_alloc(void);
void pgd_free(unsigned long* dir);

/* Hang a fresh cleared page table in user directory entry *pmd; return
 * its entry `index`, or null (no memory, or a bad entry). */
unsigned long* pte_alloc_slow(unsigned long* pmd, unsigned long index);
void pte_alloc_bad_pmd(unsigned long* pmd);
unsigned long* get_bad_pte_table(void);
bool is_bad_pte_table(const unsigned long* table);
unsigned long bad_page_pte(void);
void check_pgt_cache(void);

/* ---- The fault core and the range operations ---- */
extern unsigned long protection_map[16];

/* 1 handled; 0 the area's nopage gave no page (bus error); -1 no memory. */
int handle_mm_fault(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write);
int do_wp_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, unsigned long* page_table,
               unsigned long pte);
int do_swap_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, unsigned long* page_table,
                 unsigned long entry, int write);
int do_no_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write, unsigned long* page_table);
int do_anonymous_page(task_struct* tsk, vm_area_struct* vma, unsigned long* page_table, int write,
                      unsigned long address);
void swapin_readahead(unsigned long entry);

/* Fork: the child's tables for one of the parent's areas; 0 or -12. The
 * parent's write-protected entries are left in its TLB: flush it after. */
[[nodiscard]] int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma);
/* Empties the range's entries and releases their pages and slots; no
 * cache or TLB flush (callers flush around it). */
void zap_page_range(mm_struct* mm, unsigned long start, unsigned long size);
/* Unlinks `count` page tables from directory index `first` into the
 * page-table cache (their entries must be zapped already). */
void clear_page_tables(mm_struct* mm, unsigned long first, int count);
/* Current address space: map the zero page, or device frames. 0 or -12. */
[[nodiscard]] int zeromap_page_range(unsigned long address, unsigned long size, unsigned long prot);
[[nodiscard]] int remap_page_range(unsigned long from, unsigned long physical, unsigned long size, unsigned long prot);
/* Faults in every page of [start, end) of the current space; 0 or -1. */
int make_pages_present(unsigned long start, unsigned long end);
/* The page record mapped at a user address of the current space, or null. */
page* lookup_user_page(unsigned long address);
/* A file shrinks to size: its mappings lose the pages beyond. */
struct inode;
void vmtruncate(inode* inode, long long size);
}

/* The directory entry of an address in a page directory. */
static inline unsigned long* pgd_entry(unsigned long* pgd, unsigned long address)
{
    return pgd + pgd_index(address);
}

/* The entry of address under directory entry *pmd, hanging a page table
 * there first (from the cache, else fresh) when it has none. Null without
 * memory or when the directory entry is bad (it is then repaired). */
static inline unsigned long* pte_alloc(unsigned long* pmd, unsigned long address)
{
    unsigned long index = pte_index(address);
    if (pmd_none(*pmd)) {
        unsigned long* table = get_pte_fast();
        if (!table)
            return pte_alloc_slow(pmd, index);
        *pmd = (unsigned long)table;
        return table + index;
    }
    if (pmd_bad(*pmd)) {
        pte_alloc_bad_pmd(pmd);
        return nullptr;
    }
    return (unsigned long*)*pmd + index;
}

#endif /* !__ASSEMBLY__ */
#endif
