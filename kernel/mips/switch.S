/* The task switch, the first steps of a new task and kernel threads. */
#include <asm/stackframe.h>
#include <asm/page.h>

#define CLONE_VM 0x100
#define NR_EXIT 4001
#define NR_CLONE 4120

	.set	noreorder
	.text

/* task_struct *switch_task_context(prev, next): called by schedule with
 * interrupts off. Saves prev's callee-saved registers and Status, makes
 * next current and resumes it where it last switched away (or at
 * fork_return_path). The interrupt mask stays as it is now: a task resumes
 * with the lines masked or unmasked as they are, not as they were. */
	.align	5
	.globl	switch_task_context
	.type	switch_task_context, @function
switch_task_context:
	mfc0	t1, CP0_STATUS
	sw	s0, THREAD_REG16(a0)
	sw	s1, THREAD_REG17(a0)
	sw	s2, THREAD_REG18(a0)
	sw	s3, THREAD_REG19(a0)
	sw	s4, THREAD_REG20(a0)
	sw	s5, THREAD_REG21(a0)
	sw	s6, THREAD_REG22(a0)
	sw	s7, THREAD_REG23(a0)
	sw	sp, THREAD_REG29(a0)
	sw	fp, THREAD_REG30(a0)
	sw	ra, THREAD_REG31(a0)
	sw	t1, THREAD_STATUS(a0)

	move	gp, a1
	lw	s0, THREAD_REG16(a1)
	lw	s1, THREAD_REG17(a1)
	lw	s2, THREAD_REG18(a1)
	lw	s3, THREAD_REG19(a1)
	lw	s4, THREAD_REG20(a1)
	lw	s5, THREAD_REG21(a1)
	lw	s6, THREAD_REG22(a1)
	lw	s7, THREAD_REG23(a1)
	lw	sp, THREAD_REG29(a1)
	lw	fp, THREAD_REG30(a1)
	lw	ra, THREAD_REG31(a1)

	lw	t0, THREAD_OWN_STACK_TOP(a1)
	bnez	t0, 1f
	 nop
	addiu	t0, a1, KERNEL_STACK_TOP_OFFSET
1:	lui	t2, %hi(kernel_stack_top)
	sw	t0, %lo(kernel_stack_top)(t2)

	/* Status: next's own bits, the live interrupt mask. */
	lw	t2, THREAD_STATUS(a1)
	li	t3, ST0_IM
	and	t1, t1, t3
	nor	t3, zero, t3
	and	t2, t2, t3
	or	t2, t2, t1
	mtc0	t2, CP0_STATUS
	nop
	nop
	jr	ra
	 move	v0, a0
	.size	switch_task_context, . - switch_task_context

/* A new task arrives here from its first switch, with the stack at the
 * trap frame fork copied for it and v0 = the task switched away from. */
	.align	5
	.globl	fork_return_path
	.type	fork_return_path, @function
fork_return_path:
	jal	fork_switch_tail
	 move	a0, v0
	j	trap_return
	 nop
	.size	fork_return_path, . - fork_return_path

/* int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags):
 * clone from kernel mode sharing the address space. The child comes back
 * from the call on its own stack, so a stack pointer that no longer equals
 * the one remembered in a2 tells it apart; it runs fn(arg) and exits with
 * the result. fn and arg reach it in s0 and s1, which the clone entry
 * stores in the frame the child starts from. */
	.align	5
	.globl	kernel_thread
	.type	kernel_thread, @function
kernel_thread:
	addiu	sp, sp, -32
	sw	ra, 28(sp)
	sw	s1, 24(sp)
	sw	s0, 20(sp)
	move	s0, a0
	move	s1, a1
	ori	a0, a2, CLONE_VM
	move	a2, sp
	li	v0, NR_CLONE
	syscall
	beq	a2, sp, 1f
	 nop

	/* The child. */
	addiu	sp, sp, -32
	jalr	s0
	 move	a0, s1
	move	a0, v0
	li	v0, NR_EXIT
	syscall
2:	b	2b
	 nop

	/* The parent: the pid, or the negated error number. */
1:	beqz	a3, 3f
	 lw	ra, 28(sp)
	negu	v0, v0
3:	lw	s1, 24(sp)
	lw	s0, 20(sp)
	jr	ra
	 addiu	sp, sp, 32
	.size	kernel_thread, . - kernel_thread
