/* Assembly helpers of the trap and system-call tests. */
#include <asm/stackframe.h>

	.set	noreorder

/* A test-owned entry for any exception code: full frame, then the C
 * function ktest_trap_handler(frame), then trap_return. */
	BUILD_HANDLER ktest_trap_entry, ktest_trap_handler, STI

#define PAT(n) (0xa5000000 | ((n) << 16) | (n))
#define PAT_HI 0x1234abcd
#define PAT_LO 0x5678ef01

	.text
/* unsigned long ktest_break_roundtrip(unsigned long out[34]): loads a
 * pattern into $1-$25, $30, $31, HI and LO, executes break and stores what
 * the registers hold afterwards (out[n] = $n, out[32] = HI, out[33] = LO;
 * out[28] and out[29] are $28 and sp, which the test leaves alone).
 * Returns the address of the break instruction. */
	.globl	ktest_break_roundtrip
	.type	ktest_break_roundtrip, @function
ktest_break_roundtrip:
	addiu	sp, sp, -64
	sw	ra, 60(sp)
	sw	s0, 16(sp)
	sw	s1, 20(sp)
	sw	s2, 24(sp)
	sw	s3, 28(sp)
	sw	s4, 32(sp)
	sw	s5, 36(sp)
	sw	s6, 40(sp)
	sw	s7, 44(sp)
	sw	fp, 48(sp)
	sw	a0, 52(sp)
	.set	push
	.set	noat
	li	$2, PAT_HI
	mthi	$2
	li	$2, PAT_LO
	mtlo	$2
	li	$1, PAT(1)
	li	$2, PAT(2)
	li	$3, PAT(3)
	li	$4, PAT(4)
	li	$5, PAT(5)
	li	$6, PAT(6)
	li	$7, PAT(7)
	li	$8, PAT(8)
	li	$9, PAT(9)
	li	$10, PAT(10)
	li	$11, PAT(11)
	li	$12, PAT(12)
	li	$13, PAT(13)
	li	$14, PAT(14)
	li	$15, PAT(15)
	li	$16, PAT(16)
	li	$17, PAT(17)
	li	$18, PAT(18)
	li	$19, PAT(19)
	li	$20, PAT(20)
	li	$21, PAT(21)
	li	$22, PAT(22)
	li	$23, PAT(23)
	li	$24, PAT(24)
	li	$25, PAT(25)
	li	$30, PAT(30)
	li	$31, PAT(31)
	.globl	ktest_break_insn
ktest_break_insn:
	break
	sw	$1, 56(sp)
	lw	$1, 52(sp)
	sw	$2, 8($1)
	sw	$3, 12($1)
	sw	$4, 16($1)
	sw	$5, 20($1)
	sw	$6, 24($1)
	sw	$7, 28($1)
	sw	$8, 32($1)
	sw	$9, 36($1)
	sw	$10, 40($1)
	sw	$11, 44($1)
	sw	$12, 48($1)
	sw	$13, 52($1)
	sw	$14, 56($1)
	sw	$15, 60($1)
	sw	$16, 64($1)
	sw	$17, 68($1)
	sw	$18, 72($1)
	sw	$19, 76($1)
	sw	$20, 80($1)
	sw	$21, 84($1)
	sw	$22, 88($1)
	sw	$23, 92($1)
	sw	$24, 96($1)
	sw	$25, 100($1)
	sw	$28, 112($1)
	sw	$30, 120($1)
	sw	$31, 124($1)
	sw	sp, 116($1)
	lw	$2, 56(sp)
	sw	$2, 4($1)
	mfhi	$2
	sw	$2, 128($1)
	mflo	$2
	sw	$2, 132($1)
	.set	pop
	lw	ra, 60(sp)
	lw	s0, 16(sp)
	lw	s1, 20(sp)
	lw	s2, 24(sp)
	lw	s3, 28(sp)
	lw	s4, 32(sp)
	lw	s5, 36(sp)
	lw	s6, 40(sp)
	lw	s7, 44(sp)
	lw	fp, 48(sp)
	la	v0, ktest_break_insn
	jr	ra
	 addiu	sp, sp, 64
	.size	ktest_break_roundtrip, . - ktest_break_roundtrip

/* long ktest_enter_user(trap_frame* frame): runs the frame (a user-mode
 * context) until ktest_leave_user(value) is called from an exception
 * handler, and returns that value. While away, kernel_stack_top sits just
 * below this function's frame so that user-mode entries do not overwrite
 * the caller's stack, and the task keeps that top across a switch. */
	.globl	ktest_enter_user
	.type	ktest_enter_user, @function
ktest_enter_user:
	addiu	sp, sp, -64
	sw	ra, 60(sp)
	sw	s0, 16(sp)
	sw	s1, 20(sp)
	sw	s2, 24(sp)
	sw	s3, 28(sp)
	sw	s4, 32(sp)
	sw	s5, 36(sp)
	sw	s6, 40(sp)
	sw	s7, 44(sp)
	sw	fp, 48(sp)
	sw	gp, 52(sp)
	lui	t0, %hi(kernel_stack_top)
	lw	t1, %lo(kernel_stack_top)(t0)
	sw	t1, 56(sp)
	addiu	t2, sp, -16
	sw	t2, %lo(kernel_stack_top)(t0)
	sw	t2, THREAD_OWN_STACK_TOP($28)	/* kept across a switch */
	lui	t0, %hi(ktest_user_context)
	sw	sp, %lo(ktest_user_context)(t0)
	j	restore_all
	 move	sp, a0
	.size	ktest_enter_user, . - ktest_enter_user

	.globl	ktest_leave_user
	.type	ktest_leave_user, @function
ktest_leave_user:
	lui	t0, %hi(ktest_user_context)
	lw	sp, %lo(ktest_user_context)(t0)
	lw	t1, 56(sp)
	lui	t0, %hi(kernel_stack_top)
	sw	t1, %lo(kernel_stack_top)(t0)
	lw	gp, 52(sp)
	sw	zero, THREAD_OWN_STACK_TOP(gp)
	lw	ra, 60(sp)
	lw	s0, 16(sp)
	lw	s1, 20(sp)
	lw	s2, 24(sp)
	lw	s3, 28(sp)
	lw	s4, 32(sp)
	lw	s5, 36(sp)
	lw	s6, 40(sp)
	lw	s7, 44(sp)
	lw	fp, 48(sp)
	lw	gp, 52(sp)
	move	v0, a0
	jr	ra
	 addiu	sp, sp, 64
	.size	ktest_leave_user, . - ktest_leave_user

	.data
	.align	2
ktest_user_context:
	.word	0

/* User-mode code, copied to a user page: one system call with the number
 * in t0, then break (back to the test). */
	.text
	.globl	ktest_user_call, ktest_user_call_end
ktest_user_call:
	move	v0, t0
	syscall
	break
	nop
ktest_user_call_end:

/* s0 null calls of number s1, then break. */
	.globl	ktest_user_loop, ktest_user_loop_end
ktest_user_loop:
	beqz	s0, 2f
	 nop
1:	move	v0, s1
	syscall
	addiu	s0, s0, -1
	bnez	s0, 1b
	 nop
2:	break
	nop
ktest_user_loop_end:
