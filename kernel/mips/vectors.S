/* Exception vector templates. trap_setup copies them into kernel segment 0:
 * the refill handler of the CPU type to 0x80000000 (and a copy to
 * 0x80000100), the 64-bit refill handler to 0x80000080, a dispatcher to
 * 0x80000180. Each template fits in 128 bytes and refers to memory only by
 * absolute addresses, so it runs wherever it is copied. The refill handlers
 * use k0/k1 only and touch nothing but the directory and table entries. */
#include <asm/cacheops.h>
#include <asm/mipsregs.h>
#include <asm/regdef.h>
#include <tamro/pgtable.h>

	.set	noreorder
	.set	noat
	.text

	.macro	TEMPLATE name
	.globl	\name
	.type	\name, @object
	.align	5
\name:
	.endm

	.macro	TEMPLATE_END name
	.size	\name, . - \name
	.if	. - \name > 128
	.error	"vector template larger than 128 bytes"
	.endif
	.endm

/* k1 := the page table covering BadVAddr (directory word at current_pgd +
 * 4 * (BadVAddr >> PGDIR_SHIFT)); k0 := BadVAddr scratch. */
	.macro	PGD_LOOKUP
	mfc0	k0, CP0_BADVADDR
	lui	k1, %hi(current_pgd)
	lw	k1, %lo(current_pgd)(k1)
	srl	k0, k0, PGDIR_SHIFT
	sll	k0, k0, 2
	addu	k1, k1, k0
	.endm

/* CPU type 28 (VR41XX): its Context holds VA[31:11] in bits 24:4, so
 * (Context >> 3) & 0xff8 is the byte offset of the even/odd entry pair. */
TEMPLATE except_vec0_vr41xx
	PGD_LOOKUP
	mfc0	k0, CP0_CONTEXT
	lw	k1, 0(k1)
	srl	k0, k0, 3
	andi	k0, k0, PTE_PAIR_OFFSET_MASK
	addu	k1, k1, k0
	lw	k0, 0(k1)
	lw	k1, 4(k1)
	srl	k0, k0, PTE_HW_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, PTE_HW_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	nop
	nop
	tlbwr
	nop
	nop
	eret
TEMPLATE_END except_vec0_vr41xx

/* CPU type 16 (R4600): Context shifted right by 1, straight-line write. */
TEMPLATE except_vec0_r4600
	PGD_LOOKUP
	mfc0	k0, CP0_CONTEXT
	lw	k1, 0(k1)
	srl	k0, k0, 1
	andi	k0, k0, PTE_PAIR_OFFSET_MASK
	addu	k1, k1, k0
	lw	k0, 0(k1)
	lw	k1, 4(k1)
	srl	k0, k0, PTE_HW_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, PTE_HW_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	nop
	tlbwr
	nop
	eret
TEMPLATE_END except_vec0_r4600

/* CPU type 27 (Nevada): the directory word is loaded before Context is read. */
TEMPLATE except_vec0_nevada
	PGD_LOOKUP
	lw	k1, 0(k1)
	mfc0	k0, CP0_CONTEXT
	srl	k0, k0, 1
	andi	k0, k0, PTE_PAIR_OFFSET_MASK
	addu	k1, k1, k0
	lw	k0, 0(k1)
	lw	k1, 4(k1)
	srl	k0, k0, PTE_HW_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, PTE_HW_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	nop
	nop
	tlbwr
	nop
	eret
TEMPLATE_END except_vec0_nevada

/* CPU types 9-15, 21, 24: the random write sits in a branch delay slot. */
TEMPLATE except_vec0_r4000
	PGD_LOOKUP
	mfc0	k0, CP0_CONTEXT
	lw	k1, 0(k1)
	srl	k0, k0, 1
	andi	k0, k0, PTE_PAIR_OFFSET_MASK
	addu	k1, k1, k0
	lw	k0, 0(k1)
	lw	k1, 4(k1)
	srl	k0, k0, PTE_HW_SHIFT
	mtc0	k0, CP0_ENTRYLO0
	srl	k1, k1, PTE_HW_SHIFT
	mtc0	k1, CP0_ENTRYLO1
	b	1f
	 tlbwr
1:	nop
	eret
TEMPLATE_END except_vec0_r4000

/* 0x80000080: the same work with 64-bit operations (entries zero-extended). */
	.set	push
	.set	mips3
TEMPLATE except_vec1_generic
	dmfc0	k0, CP0_BADVADDR
	lui	k1, %hi(current_pgd)
	lw	k1, %lo(current_pgd)(k1)
	dsrl	k0, k0, PGDIR_SHIFT
	andi	k0, k0, (1 << (32 - PGDIR_SHIFT)) - 1	/* the directory index */
	dsll	k0, k0, 2
	daddu	k1, k1, k0
	dmfc0	k0, CP0_CONTEXT
	lw	k1, 0(k1)
	dsrl	k0, k0, 1
	andi	k0, k0, PTE_PAIR_OFFSET_MASK
	daddu	k1, k1, k0
	lwu	k0, 0(k1)
	lwu	k1, 4(k1)
	dsrl	k0, k0, PTE_HW_SHIFT
	dmtc0	k0, CP0_ENTRYLO0
	dsrl	k1, k1, PTE_HW_SHIFT
	dmtc0	k1, CP0_ENTRYLO1
	nop
	tlbwr
	nop
	eret
TEMPLATE_END except_vec1_generic
	.set	pop

/* 0x80000180: jump to exception_handlers[ExcCode]. */
TEMPLATE except_vec3_generic
	mfc0	k1, CP0_CAUSE
	lui	k0, %hi(exception_handlers)
	andi	k1, k1, 0x7c
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
TEMPLATE_END except_vec3_generic

/* 0x80000180 for CPU types with virtual-coherency exceptions: codes 31
 * (data) and 14 (instruction) are settled without building a frame. */
TEMPLATE except_vec3_vce
	mfc0	k1, CP0_CAUSE
	li	k0, 31 << 2
	andi	k1, k1, 0x7c
	bne	k1, k0, 1f
	 li	k0, 14 << 2
	j	handle_vced
	 nop
1:	bne	k1, k0, 2f
	 lui	k0, %hi(exception_handlers)
	j	handle_vcei
	 nop
2:	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
TEMPLATE_END except_vec3_vce

/* 0x80000200 for CPU type 27: dispatch to the interrupt handler until
 * set_trap_handler writes a direct jump over it. */
TEMPLATE except_vec4_dedicated
	lui	k0, %hi(exception_handlers)
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
TEMPLATE_END except_vec4_dedicated

/* Data virtual coherency: zero the primary tag of the line, write back and
 * invalidate the secondary line. */
	.align	5
	.globl	handle_vced
handle_vced:
	mfc0	k0, CP0_BADVADDR
	li	k1, -4
	and	k0, k0, k1
	mtc0	zero, CP0_TAGLO
	nop
	cache	Index_Store_Tag_D, 0(k0)
	cache	Hit_Writeback_Inv_SD, 0(k0)
	lui	k0, %hi(vced_count)
	lw	k1, %lo(vced_count)(k0)
	addiu	k1, k1, 1
	sw	k1, %lo(vced_count)(k0)
	eret

/* Instruction virtual coherency: write back and invalidate the secondary line. */
	.align	5
	.globl	handle_vcei
handle_vcei:
	mfc0	k0, CP0_BADVADDR
	nop
	cache	Hit_Writeback_Inv_SD, 0(k0)
	lui	k0, %hi(vcei_count)
	lw	k1, %lo(vcei_count)(k0)
	addiu	k1, k1, 1
	sw	k1, %lo(vcei_count)(k0)
	eret
