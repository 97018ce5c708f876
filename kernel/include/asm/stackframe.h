/* Building and unwinding a trap_frame in assembly entry code. */
#ifndef _ASM_STACKFRAME_H
#define _ASM_STACKFRAME_H
#include <asm/mipsregs.h>
#include <asm/regdef.h>
#include <generated/asm-offsets.h>

/* Status bits below the interrupt mask: IE, EXL, ERL and the two mode bits. */
#define ST0_LOW5 0x1f

#ifdef __ASSEMBLY__

/* sp := the new frame, k1 := the interrupted sp, stored in the frame.
 * From kernel code (CU0 set) the frame goes below the current stack, from
 * user mode below kernel_stack_top. Touches k0, k1 and sp only. */
	.macro	GET_FRAME
	mfc0	k0, CP0_STATUS
	move	k1, sp
	sll	k0, k0, 3
	bltz	k0, 9f
	 addiu	sp, sp, -TF_SIZE
	lui	sp, %hi(kernel_stack_top)
	lw	sp, %lo(kernel_stack_top)(sp)
	addiu	sp, sp, -TF_SIZE
9:	sw	k1, TF_R29(sp)
	.endm

/* $28 := the frame rounded down to the task's 8 KB block. */
	.macro	SET_CURRENT
	ori	gp, sp, 0x1fff
	xori	gp, gp, 0x1fff
	.endm

/* s0-s7 and fp, which the system-call fast path leaves unsaved. */
	.macro	SAVE_STATIC
	sw	s0, TF_R16(sp)
	sw	s1, TF_R17(sp)
	sw	s2, TF_R18(sp)
	sw	s3, TF_R19(sp)
	sw	s4, TF_R20(sp)
	sw	s5, TF_R21(sp)
	sw	s6, TF_R22(sp)
	sw	s7, TF_R23(sp)
	sw	fp, TF_R30(sp)
	.endm

/* The full frame: every register but k0/k1, HI, LO, EPC, Status, Cause. */
	.macro	SAVE_ALL
	.set	push
	.set	noat
	.set	noreorder
	GET_FRAME
	sw	$1, TF_R1(sp)
	sw	v0, TF_R2(sp)
	sw	v1, TF_R3(sp)
	sw	a0, TF_R4(sp)
	sw	a1, TF_R5(sp)
	sw	a2, TF_R6(sp)
	sw	a3, TF_R7(sp)
	sw	t0, TF_R8(sp)
	sw	t1, TF_R9(sp)
	sw	t2, TF_R10(sp)
	sw	t3, TF_R11(sp)
	sw	t4, TF_R12(sp)
	sw	t5, TF_R13(sp)
	sw	t6, TF_R14(sp)
	sw	t7, TF_R15(sp)
	SAVE_STATIC
	sw	t8, TF_R24(sp)
	sw	t9, TF_R25(sp)
	sw	gp, TF_R28(sp)
	sw	ra, TF_R31(sp)
	mfhi	v0
	mflo	v1
	sw	v0, TF_HI(sp)
	sw	v1, TF_LO(sp)
	mfc0	v0, CP0_STATUS
	mfc0	v1, CP0_CAUSE
	sw	v0, TF_STATUS(sp)
	mfc0	v0, CP0_EPC
	sw	v1, TF_CAUSE(sp)
	sw	v0, TF_EPC(sp)
	sw	zero, TF_R0(sp)
	sw	zero, TF_BADVADDR(sp)	/* the faulting entries store theirs */
	SET_CURRENT
	.set	pop
	.endm

/* Handler modes: kernel mode, coprocessor 0 usable, exception and error
 * levels off, and interrupts off (CLI), on (STI) or as they were before the
 * exception (KMODE; EXL does not change IE). Use t0 and t1. */
	.macro	CLI
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | ST0_LOW5
	or	t0, t0, t1
	xori	t0, t0, ST0_LOW5
	mtc0	t0, CP0_STATUS
	.endm

	.macro	STI
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | ST0_LOW5
	or	t0, t0, t1
	xori	t0, t0, ST0_LOW5 & ~ST0_IE
	mtc0	t0, CP0_STATUS
	.endm

	.macro	KMODE
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | (ST0_LOW5 & ~ST0_IE)
	or	t0, t0, t1
	xori	t0, t0, ST0_LOW5 & ~ST0_IE
	mtc0	t0, CP0_STATUS
	.endm

/* Mask interrupts by raising the exception level, then load Status from
 * the frame with the live interrupt mask (bits 8-15) and the exception level
 * set, so that eret drops to the saved mode. Uses t0-t2; sp at the frame.
 * RESTORE_STATUS_T0 expects t0 = the live Status already. */
	.macro	RESTORE_STATUS_T0
	ori	t0, t0, ST0_EXL
	mtc0	t0, CP0_STATUS
	lw	t2, TF_STATUS(sp)
	xor	t1, t2, t0
	andi	t1, t1, ST0_IM
	xor	t2, t2, t1
	ori	t2, t2, ST0_EXL
	mtc0	t2, CP0_STATUS
	.endm

	.macro	RESTORE_STATUS
	mfc0	t0, CP0_STATUS
	RESTORE_STATUS_T0
	.endm

/* Restore the whole frame and return from the exception. */
	.macro	RESTORE_ALL_AND_RET
	.set	push
	.set	noat
	.set	noreorder
	RESTORE_STATUS
	lw	t0, TF_EPC(sp)
	lw	t1, TF_HI(sp)
	lw	t2, TF_LO(sp)
	mtc0	t0, CP0_EPC
	mthi	t1
	mtlo	t2
	lw	$1, TF_R1(sp)
	lw	v0, TF_R2(sp)
	lw	v1, TF_R3(sp)
	lw	a0, TF_R4(sp)
	lw	a1, TF_R5(sp)
	lw	a2, TF_R6(sp)
	lw	a3, TF_R7(sp)
	lw	t0, TF_R8(sp)
	lw	t1, TF_R9(sp)
	lw	t2, TF_R10(sp)
	lw	t3, TF_R11(sp)
	lw	t4, TF_R12(sp)
	lw	t5, TF_R13(sp)
	lw	t6, TF_R14(sp)
	lw	t7, TF_R15(sp)
	lw	s0, TF_R16(sp)
	lw	s1, TF_R17(sp)
	lw	s2, TF_R18(sp)
	lw	s3, TF_R19(sp)
	lw	s4, TF_R20(sp)
	lw	s5, TF_R21(sp)
	lw	s6, TF_R22(sp)
	lw	s7, TF_R23(sp)
	lw	t8, TF_R24(sp)
	lw	t9, TF_R25(sp)
	lw	gp, TF_R28(sp)
	lw	fp, TF_R30(sp)
	lw	ra, TF_R31(sp)
	lw	sp, TF_R29(sp)
	eret
	.set	pop
	.endm

/* An exception entry: full frame, handler mode, handler(frame), then the
 * common return path. Usable from any .S file:
 *	BUILD_HANDLER handle_foo, do_foo, STI */
	.macro	BUILD_HANDLER name, handler, mode
	.text
	.align	5
	.globl	\name
	.type	\name, @function
\name:
	SAVE_ALL
	\mode
	.set	push
	.set	noreorder
	jal	\handler
	 move	a0, sp
	j	trap_return
	 nop
	.set	pop
	.size	\name, . - \name
	.endm

#endif /* __ASSEMBLY__ */
#endif
