/* TLB load, store and modified exceptions (codes 2, 3 and 1).
 *
 * Most of these only need the software bits of a page-table entry that is
 * already there: a fresh mapping is loaded invalid and clean on purpose, so
 * that its first access and its first write tell the kernel it was
 * referenced and modified. That case is settled here at exception level,
 * with k0/k1 only and no frame: set the bits, rewrite the pair's TLB entry,
 * return. Everything else builds a frame and goes to do_page_fault.
 *
 * The entry address comes from BadVAddr, not Context, so the same code
 * serves every processor type whatever its Context layout. */
#include <asm/stackframe.h>
#include <tamro/pgtable.h>

/* What each code needs of the entry, and what it then sets. */
#define LOAD_NEEDS (PTE_PRESENT|PTE_READ)
#define LOAD_SETS (PTE_ACCESSED|PTE_VALID)
#define STORE_NEEDS (PTE_PRESENT|PTE_WRITE)
#define STORE_SETS (PTE_ACCESSED|PTE_MODIFIED|PTE_VALID|PTE_DIRTY)
#define MODIFY_NEEDS PTE_WRITE

	.set	noreorder
	.set	noat
	.text

/* k1 := address of the page-table entry of BadVAddr in the running space
 * (an absent table is the shared empty one, whose entries read 0), probed
 * in the TLB under the EntryHi the exception left; k0 := that entry. */
	.macro	FIND_PTE
	mfc0	k0, CP0_BADVADDR
	lui	k1, %hi(current_pgd)
	lw	k1, %lo(current_pgd)(k1)
	srl	k0, k0, PGDIR_SHIFT
	sll	k0, k0, 2
	addu	k1, k1, k0
	mfc0	k0, CP0_BADVADDR
	lw	k1, 0(k1)
	srl	k0, k0, PTE_OFFSET_SHIFT
	andi	k0, k0, PTE_OFFSET_MASK
	addu	k1, k1, k0
	tlbp
	lw	k0, 0(k1)
	.endm

/* Taken when (entry & mask) == mask, with k0 = the entry: the bits go in,
 * the even/odd pair is reloaded into the probed TLB entry (a random one if
 * the probe missed, which only a refill taken at exception level leaves
 * behind) and the access is retried. */
	.macro	FAST_PATH mask, bits, slow
	andi	k0, k0, \mask
	xori	k0, k0, \mask
	bnez	k0, \slow
	 lw	k0, 0(k1)
	ori	k0, k0, \bits
	sw	k0, 0(k1)
	ori	k1, k1, 7
	xori	k1, k1, 7
	lw	k0, 0(k1)
	lw	k1, 4(k1)
	srl	k0, k0, PTE_HW_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, PTE_HW_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	mfc0	k0, CP0_INDEX
	nop
	bltz	k0, 1f
	 nop
	tlbwi
	nop
	nop
	eret
1:	tlbwr
	nop
	nop
	eret
	.endm

/* Full frame, interrupts on, do_page_fault(frame, write, BadVAddr). The
 * address is read before interrupts come back, while nothing can move it. */
	.macro	SLOW_PATH write
	SAVE_ALL
	mfc0	a2, CP0_BADVADDR
	nop
	sw	a2, TF_BADVADDR(sp)	/* for the signal frame and the tracer */
	STI
	li	a1, \write
	jal	do_page_fault
	 move	a0, sp
	j	trap_return
	 nop
	.endm

	.macro	TLB_HANDLER name, mask, bits, write
	.align	5
	.globl	\name
	.type	\name, @function
\name:
	FIND_PTE
	FAST_PATH \mask, \bits, 9f
9:	SLOW_PATH \write
	.size	\name, . - \name
	.endm

/* A load or fetch: the page must be present and readable; it becomes
 * accessed and valid. */
	TLB_HANDLER handle_tlbl, LOAD_NEEDS, LOAD_SETS, 0

/* A store through an invalid entry: present and writable; accessed,
 * modified, valid and dirty. */
	TLB_HANDLER handle_tlbs, STORE_NEEDS, STORE_SETS, 1

/* A store through a valid clean entry: writable is all it needs. */
	TLB_HANDLER handle_mod, MODIFY_NEEDS, STORE_SETS, 1
