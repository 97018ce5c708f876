# Code in odd places: branches whose delay slot is on the next page, code
# written at run time, and a delay-slot fetch that faults on the next page.

#include "macros.inc"

	.equ	UVA2, 0x00020000	# user code page whose odd neighbour is invalid

# SYNCI addr: make freshly stored code at addr visible to fetch.
	.macro	SYNCI reg
	cache	0x15, 0(\reg)		# hit writeback invalidate D
	cache	0x10, 0(\reg)		# hit invalidate I
	.endm

	# The user page of the last test; defined before use so that its
	# offsets are known constants.
	.section .text.user2, "ax"
	.balign	4096
upage2:
	.space	4096 - 8
u2_start:
	li	$t0, 1
	b	u2_start		# slot on the next (invalid) page
	.balign	4096


	.text
	.globl	check_code
check_code:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"code"

	jal	cross_taken
	nop
	CHK	"page_cross_slot_taken", $t0, 1
	jal	cross_likely_not_taken
	nop
	CHK	"page_cross_likely_nullified", $t0, 0x10
	jal	cross_jal
	nop
	CHK	"page_cross_jal", $t0, 1
	la	$t7, cross_jal_insn + 8
	CHKR	"page_cross_jal_link", $s4, $t7

	# Code stored at run time, run, rewritten, run again.
	la	$s5, smc_buf
	li	$t0, 0x24020001		# addiu $v0, $zero, 1
	sw	$t0, 0($s5)
	li	$t0, 0x03e00008		# jr $ra
	sw	$t0, 4($s5)
	sw	$zero, 8($s5)
	SYNCI	$s5
	jalr	$s5
	nop
	CHK	"smc_first", $v0, 1
	li	$t0, 0x24020002		# addiu $v0, $zero, 2
	sw	$t0, 0($s5)
	SYNCI	$s5
	jalr	$s5
	nop
	CHK	"smc_rewritten", $v0, 2
	lui	$t0, 0x2000		# the same bytes through kseg1
	or	$t1, $s5, $t0
	jalr	$t1
	nop
	CHK	"smc_kseg1", $v0, 2
	li	$t0, 0x24020003
	sh	$t0, 0($s5)		# a halfword store into code
	SYNCI	$s5
	jalr	$s5
	nop
	CHK	"smc_halfword", $v0, 3

	# A user branch at the end of its page whose slot is on an invalid
	# page: TLBL with BD set, EPC = the branch, BadVAddr = the slot.
	li	$a0, 7
	li	$a1, UVA2
	ELO	$a2, upage2, E_C3|E_V|E_G
	ELO	$a3, upage2, E_C3|E_G
	mfc0	$t0, C0_ENTRYHI
	mtc0	$a0, C0_INDEX
	mtc0	$a1, C0_ENTRYHI
	mtc0	$a2, C0_ENTRYLO0
	mtc0	$a3, C0_ENTRYLO1
	nop
	tlbwi
	nop
	nop
	mtc0	$t0, C0_ENTRYHI
	EXPECT	1f
	li	$t9, 0x10000012		# CU0 | user | EXL
	mtc0	$t9, C0_STATUS
	li	$t9, UVA2 + (u2_start - upage2)
	mtc0	$t9, C0_EPC
	li	$t0, 0
	nop
	eret
1:	li	$t9, ST_KERNEL
	mtc0	$t9, C0_STATUS
	CHK	"slot_fetch_fault_ran", $t0, 1
	CHKC	"slot_fetch_fault_cause", EX_CAUSE, 0x80000000 | (2 << 2)
	CHKEX	"slot_fetch_fault_epc", EX_EPC, UVA2 + 0xffc
	CHKEX	"slot_fetch_fault_badvaddr", EX_BAD, UVA2 + 0x1000

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16

	# Each routine puts its last instruction pair across a page boundary.
	.section .text.cross, "ax"
	.balign	4096
	.space	4096 - 8
cross_taken:
	li	$t0, 0
	beq	$zero, $zero, 1f	# last word of the page
	addiu	$t0, 1			# first word of the next
	addiu	$t0, 0x10
1:	jr	$ra
	nop

	.balign	4096
	.space	4096 - 8
cross_likely_not_taken:
	li	$t0, 0
	bnel	$zero, $zero, 1f
	addiu	$t0, 1
	addiu	$t0, 0x10
1:	jr	$ra
	nop

	.balign	4096
	.space	4096 - 12
cross_jal:
	move	$t8, $ra
	li	$t0, 0
cross_jal_insn:
	jal	1f
	addiu	$t0, 1
	addiu	$t0, 0x10
1:	move	$s4, $ra
	jr	$t8
	nop

	.data
	.balign	16
smc_buf:
	.space	16
