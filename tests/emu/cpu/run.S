# The order of the sections. Anything only the VR4121 defines runs last.

#include "macros.inc"

	.text
	.globl	run_checks
run_checks:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	jal	check_arith
	nop
	jal	check_arith64
	nop
	jal	check_branch
	nop
	jal	check_memory
	nop
	jal	check_exc
	nop
	jal	check_tlb
	nop
	jal	check_code
	nop
	jal	check_timer
	nop
	jal	check_vr41
	nop
	jal	check_tail
	nop
	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16
