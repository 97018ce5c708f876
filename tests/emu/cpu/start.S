# Entry, exception vectors and handlers of the CPU test image.

#include "macros.inc"

	.section .text.start, "ax"
	.globl	_start
	.ent	_start
_start:
	li	$t0, ST_KERNEL
	mtc0	$t0, C0_STATUS
	mtc0	$zero, C0_CAUSE
	mfc0	$t0, C0_COUNT		# no timer interrupt for a long while
	addiu	$t0, -1
	mtc0	$t0, C0_COMPARE
	la	$sp, stack_top

	# Vectors: refill at 0x80000000 (and the 64-bit one at 0x80000080,
	# which KX/SX/UX = 0 never use), general at 0x80000180. Each is a
	# short jump to the handler in the image.
	la	$a0, 0x80000000
	la	$a1, refill_stub
	jal	install_vector
	nop
	la	$a0, 0x80000080
	la	$a1, refill_stub
	jal	install_vector
	nop
	la	$a0, 0x80000180
	la	$a1, general_stub
	jal	install_vector
	nop

	jal	run_checks
	nop
	jal	finish
	nop
halt:
	hibernate
1:	b	1b
	nop
	.end	_start

	.text
# install_vector(dst, stub): copy the 4-word stub and make it visible to
# instruction fetch.
install_vector:
	li	$t2, 4
1:	lw	$t0, 0($a1)
	sw	$t0, 0($a0)
	cache	0x15, 0($a0)		# hit writeback invalidate D
	cache	0x10, 0($a0)		# hit invalidate I
	addiu	$a1, 4
	addiu	$t2, -1
	bnez	$t2, 1b
	addiu	$a0, 4
	jr	$ra
	nop

# Wrappers around the C reporting functions: the C code is 32-bit and
# would clobber the caller-saved registers and the upper halves of the
# others.
	.set	gp=64
	.set	noat
	.macro	CWRAP name, cfunc
	.globl	\name
\name:
	addiu	$sp, -240
	.irp	r, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
	sd	$\r, (16 + 8 * \r)($sp)
	.endr
	sd	$31, 224($sp)
	mfhi	$t0
	sd	$t0, 16($sp)
	mflo	$t0
	jal	\cfunc
	sd	$t0, 232($sp)
	ld	$t0, 16($sp)
	mthi	$t0
	ld	$t0, 232($sp)
	mtlo	$t0
	.irp	r, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
	ld	$\r, (16 + 8 * \r)($sp)
	.endr
	ld	$31, 224($sp)
	jr	$ra
	addiu	$sp, 240
	.endm
	CWRAP	chk32, check
	CWRAP	chk64, check64
	CWRAP	chksection, section
	.set	gp=32

refill_stub:
	lui	$k0, %hi(refill_handler)
	addiu	$k0, %lo(refill_handler)
	jr	$k0
	nop
general_stub:
	lui	$k0, %hi(general_handler)
	addiu	$k0, %lo(general_handler)
	jr	$k0
	nop

# TLB refill: record the fault and load the pair the test left in
# RF_LO0/RF_LO1 for the faulting page, then retry.
refill_handler:
	lui	$k1, %hi(exc_rec)
	addiu	$k1, %lo(exc_rec)
	lw	$k0, RF_COUNT($k1)
	addiu	$k0, 1
	sw	$k0, RF_COUNT($k1)
	mfc0	$k0, C0_CAUSE
	sw	$k0, RF_CAUSE($k1)
	mfc0	$k0, C0_BADVADDR
	sw	$k0, RF_BAD($k1)
	mfc0	$k0, C0_ENTRYHI
	sw	$k0, RF_HI($k1)
	mfc0	$k0, C0_CONTEXT
	sw	$k0, RF_CTX($k1)
	mfc0	$k0, C0_EPC
	sw	$k0, RF_EPC($k1)
	lw	$k0, RF_LO0($k1)
	mtc0	$k0, C0_ENTRYLO0
	lw	$k0, RF_LO1($k1)
	mtc0	$k0, C0_ENTRYLO1
	nop
	tlbwr
	nop
	nop
	eret

# Everything else. An interrupt masks all lines, acknowledges the
# software and timer sources and returns; an exception resumes at the
# address the test left in EX_RESUME (back in kernel mode if that is a
# kernel address). Anything unasked for ends the run.
general_handler:
	lui	$k1, %hi(exc_rec)
	addiu	$k1, %lo(exc_rec)
	mfc0	$k0, C0_CAUSE
	andi	$k0, 0x7c
	beqz	$k0, interrupt
	nop
	lw	$k0, EX_COUNT($k1)
	addiu	$k0, 1
	sw	$k0, EX_COUNT($k1)
	mfc0	$k0, C0_CAUSE
	sw	$k0, EX_CAUSE($k1)
	mfc0	$k0, C0_EPC
	sw	$k0, EX_EPC($k1)
	mfc0	$k0, C0_BADVADDR
	sw	$k0, EX_BAD($k1)
	mfc0	$k0, C0_STATUS
	sw	$k0, EX_STATUS($k1)
	mfc0	$k0, C0_ENTRYHI
	sw	$k0, EX_HI($k1)
	mfc0	$k0, C0_CONTEXT
	sw	$k0, EX_CTX($k1)
	lw	$k0, EX_RESUME($k1)
	beqz	$k0, unexpected_exc
	sw	$zero, EX_RESUME($k1)
	mtc0	$k0, C0_EPC
	bgez	$k0, 1f
	mfc0	$k1, C0_STATUS
	ori	$k1, 0x18
	xori	$k1, 0x18
	mtc0	$k1, C0_STATUS
1:	nop
	nop
	eret

interrupt:
	lw	$k0, IN_COUNT($k1)
	addiu	$k0, 1
	sw	$k0, IN_COUNT($k1)
	mfc0	$k0, C0_CAUSE
	sw	$k0, IN_CAUSE($k1)
	mtc0	$zero, C0_CAUSE
	mfc0	$k0, C0_COMPARE
	mtc0	$k0, C0_COMPARE
	mfc0	$k0, C0_STATUS
	ori	$k0, 0xff00
	xori	$k0, 0xff00
	mtc0	$k0, C0_STATUS
	nop
	nop
	eret

unexpected_exc:
	lw	$a0, EX_CAUSE($k1)
	lw	$a1, EX_EPC($k1)
	jal	unexpected
	lw	$a2, EX_BAD($k1)
	b	halt
	nop
	.set	at

	.data
	.globl	exc_rec
	.balign	8
exc_rec:
	.space	EX_SIZE

	.bss
	.balign	16
	.space	8192
stack_top:
