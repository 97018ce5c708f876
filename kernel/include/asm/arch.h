/* Processor-side services of the architecture code used by the start-up
 * sequence and the idle loop. The page-table pages and their cache are in
 * kernel/mips/fault.cpp. */
#ifndef _ASM_ARCH_H
#define _ASM_ARCH_H
#include <tamro/compiler.h>

#define PTRS_PER_PGD 1024
#define USER_PTRS_PER_PGD 512

extern "C" {
/* The kernel's page directory: 1024 entries, the user half first. */
extern unsigned long swapper_pg_dir[PTRS_PER_PGD];

void mmu_routines_load(void);
void pgd_init(unsigned long page);
int trim_pgt_cache(int low, int high);

/* The page-table cache: free page directories and free page tables, each
 * linked through its word 0 (all other words as a fresh one has them), and
 * the number of pages on both lists. */
extern unsigned long* pgd_cache_list;
extern unsigned long* pte_cache_list;
extern unsigned long pgt_cache_count;

/* Hangs a fresh page table in the kernel directory entry *pmd and returns
 * a pointer to its entry index; null without memory or when *pmd is bad. */
unsigned long* pte_alloc_kernel_slow(unsigned long* pmd, unsigned long index);
/* Reports a bad kernel directory entry and makes it harmless. */
void pte_alloc_kernel_bad_pmd(unsigned long* pmd);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

#endif
