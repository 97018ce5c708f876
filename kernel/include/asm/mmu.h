/* Caches and TLB: the geometry found at boot, the hook table every cache
 * operation goes through, the TLB operations and the ASID rule.
 *
 * The processor's TLB maps even/odd pairs of 4 KB pages under an 8-bit
 * address-space identifier (ASID). An address space's context word is 0
 * until it first gets an ASID, then the value of asid_counter at that time:
 * low 8 bits the ASID, the bits above its generation. A context whose
 * generation is not the counter's is stale and needs a fresh ASID. */
#ifndef _ASM_MMU_H
#define _ASM_MMU_H
#include <asm/arch.h>
#include <stdint.h>
#include <tamro/compiler.h>

struct mm_struct;
struct vm_area_struct;
struct page;

/* VR41xx: 4 KB pages. */
#define PM_4K 0x1800
/* An entry that no lookup can match: an unmapped kernel segment address. */
#define TLB_INVALID_HI 0x80000000UL
#define TLB_ENTRIES 32
#define ASID_MASK 0xffUL
#define ASID_FIRST 0x100UL

/* Area flag: executable. */
#define VM_EXEC 0x4

/* One routine per cache operation, chosen by the cache probe. */
struct cache_hook_table {
    void (*_flush_cache_all)(void);
    void (*_flush_cache_mm)(mm_struct* mm);
    void (*_flush_cache_range)(mm_struct* mm, unsigned long start, unsigned long end);
    void (*_flush_cache_page)(vm_area_struct* vma, unsigned long address);
    void (*_flush_page_to_ram)(page* p);
    void (*_flush_cache_sigtramp)(unsigned long address);
    void (*_clear_page)(void* page);
    void (*_copy_page)(void* to, void* from);
    void (*_dma_cache_wback_inv)(unsigned long address, unsigned long size);
    void (*_dma_cache_inv)(unsigned long address, unsigned long size);
    void (*_dma_cache_wback)(unsigned long address, unsigned long size);
};

/* External (board) cache, after the processor's own caches. */
struct board_cache_table {
    void (*enable)(void);
    void (*disable)(void);
    void (*wback_inv_range)(unsigned long address, unsigned long size);
    void (*inv_range)(unsigned long address, unsigned long size);
};

extern "C" {
extern unsigned long icache_size, dcache_size, ic_lsize, dc_lsize, scache_size, sc_lsize;
extern cache_hook_table cpu_cache_hooks;
extern board_cache_table* board_cache_ops;

/* The shared empty page table every absent directory entry points at. */
extern unsigned long invalid_pte_table[1024];
extern unsigned long asid_counter;

void cpu_cache_setup(void);
void probe_icache(unsigned long config);
void probe_dcache(unsigned long config);
int probe_scache(unsigned long config);
void setup_noscache_funcs(void);
void setup_scache_funcs(void);
// The name of the first hook of t that set-up left empty, or null.
const char* cache_hooks_missing(const cache_hook_table* t);
// Stops with a message naming the hook and the line sizes when one is empty.
void check_cache_hooks(void);

void flush_tlb_all(void);
void flush_tlb_mm(mm_struct* mm);
void flush_tlb_range(mm_struct* mm, unsigned long start, unsigned long end);
void flush_tlb_page(vm_area_struct* vma, unsigned long address);
void get_new_asid(mm_struct* mm);
/* Address-space switch: a fresh ASID when the context is stale, then the
 * ASID into EntryHi and the directory into current_pgd. */
void switch_mm_context(mm_struct* mm);
/* A task switched back in that runs user-mode code of its own through
 * pgd (thread own_pgd): that directory, and no TLB entry of the address
 * space loaded meanwhile. */
void use_own_pgd(unsigned long* pgd);
void tlb_update_after_fault(vm_area_struct* vma, unsigned long address, unsigned long pte);
void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask);
}

static inline void flush_cache_all(void) { cpu_cache_hooks._flush_cache_all(); }
static inline void flush_cache_mm(mm_struct* mm) { cpu_cache_hooks._flush_cache_mm(mm); }
static inline void flush_cache_range(mm_struct* mm, unsigned long start, unsigned long end)
{
    cpu_cache_hooks._flush_cache_range(mm, start, end);
}
static inline void flush_cache_page(vm_area_struct* vma, unsigned long address)
{
    cpu_cache_hooks._flush_cache_page(vma, address);
}
static inline void flush_page_to_ram(page* p) { cpu_cache_hooks._flush_page_to_ram(p); }
static inline void flush_cache_sigtramp(unsigned long address) { cpu_cache_hooks._flush_cache_sigtramp(address); }
static inline void clear_page(void* page) { cpu_cache_hooks._clear_page(page); }
static inline void copy_page(void* to, void* from) { cpu_cache_hooks._copy_page(to, from); }
static inline void dma_cache_wback_inv(unsigned long address, unsigned long size)
{
    cpu_cache_hooks._dma_cache_wback_inv(address, size);
}
static inline void dma_cache_inv(unsigned long address, unsigned long size)
{
    cpu_cache_hooks._dma_cache_inv(address, size);
}
static inline void dma_cache_wback(unsigned long address, unsigned long size)
{
    cpu_cache_hooks._dma_cache_wback(address, size);
}

/* The arithmetic of the rules above, kept apart so that it can be checked
 * on its own. Counters are 32-bit on the machine, whatever the host. */

/* The counter value after handing out one more ASID; *new_generation says
 * that the low byte wrapped, so every TLB entry of the old generation must
 * go. A full 32-bit wrap restarts at generation 1. */
static inline uint32_t asid_step(uint32_t counter, bool* new_generation)
{
    uint32_t a = counter + 1;
    *new_generation = (a & ASID_MASK) == 0;
    if (a == 0)
        a = ASID_FIRST;
    return a;
}

static inline bool asid_is_stale(uint32_t context, uint32_t counter)
{
    return ((context ^ counter) & ~(uint32_t)ASID_MASK) != 0;
}

/* Page pairs a range flush looks at; above TLB_RANGE_MAX_PAIRS retiring
 * the ASID is cheaper than probing. */
#define TLB_RANGE_MAX_PAIRS 16
static inline uint32_t tlb_range_pairs(uint32_t start, uint32_t end)
{
    return (((end - start + 0xfff) >> 12) + 1) >> 1;
}

/* Primary caches from Config: size 2^(10 + field) bytes, line 16 << bit. */
static inline uint32_t config_icache_size(uint32_t config) { return 1u << (10 + ((config >> 9) & 7)); }
static inline uint32_t config_icache_line(uint32_t config) { return 16u << ((config >> 5) & 1); }
static inline uint32_t config_dcache_size(uint32_t config) { return 1u << (10 + ((config >> 6) & 7)); }
static inline uint32_t config_dcache_line(uint32_t config) { return 16u << ((config >> 4) & 1); }
/* Secondary cache: bit 17 set means none; line 16 << bits 22-23. */
static inline bool config_has_scache(uint32_t config) { return !(config & (1u << 17)); }
static inline uint32_t config_scache_line(uint32_t config) { return 16u << ((config >> 22) & 3); }

#endif
