/* The system-call entry (exception code 8) and kernel-mode system calls.
 *
 * The fast path saves only what the calling convention obliges the kernel
 * to keep (v0, v1, a0-a3, t9, gp, ra, sp) plus EPC, Status and Cause; the
 * temporaries are the program's loss and serve as scratch from the first
 * instruction. s0-s7 and fp survive the handler by the same convention and
 * are stored in the frame only before schedule, signal delivery or tracing. */
#include <abi/errno.h>
#include <abi/syscalls.h>
#include <asm/stackframe.h>
#include <asm/ptrace.h>

#define PF_TRACED 0x10
#define PF_TRACESYS 0x20

	.set	noreorder
	.set	noat
	.text

	.align	5
	.globl	handle_sys
	.type	handle_sys, @function
handle_sys:
	mfc0	t0, CP0_STATUS
	move	t3, sp
	sll	k0, t0, 3		/* CU0 set: called from kernel code */
	bltz	k0, 1f
	 addiu	sp, sp, -TF_SIZE
	lui	sp, %hi(kernel_stack_top)
	lw	sp, %lo(kernel_stack_top)(sp)
	addiu	sp, sp, -TF_SIZE
1:	mfc0	t1, CP0_EPC
	mfc0	t2, CP0_CAUSE
	sw	t3, TF_R29(sp)
	sw	t0, TF_STATUS(sp)
	addiu	t1, t1, 4		/* resume past the syscall instruction */
	sw	t1, TF_EPC(sp)
	sw	t2, TF_CAUSE(sp)
	sw	zero, TF_R0(sp)
	sw	zero, TF_BADVADDR(sp)	/* no fault address: not a stale word */
	sw	v0, TF_R2(sp)
	sw	v1, TF_R3(sp)
	sw	a0, TF_R4(sp)
	sw	a1, TF_R5(sp)
	sw	a2, TF_R6(sp)
	sw	a3, TF_R7(sp)
	sw	t9, TF_R25(sp)
	sw	gp, TF_R28(sp)
	sw	ra, TF_R31(sp)
	SET_CURRENT
	/* Kernel mode, interrupts as the caller had them. */
	li	t3, ST0_CU0 | (ST0_LOW5 & ~ST0_IE)
	or	t0, t0, t3
	xori	t0, t0, ST0_LOW5 & ~ST0_IE
	mtc0	t0, CP0_STATUS

	sltiu	t4, v0, NR_SYSCALL_LIMIT
	sll	t1, v0, 2
	lui	t2, %hi(syscall_handlers)
	addu	t2, t2, t1
	beqz	t4, illegal_syscall
	 lw	t5, TASK_FLAGS(gp)
	lw	t2, %lo(syscall_handlers)(t2)
	lui	t3, %hi(syscall_arg_counts)
	addu	t3, t3, v0
	beqz	t2, illegal_syscall
	 lbu	t3, %lo(syscall_arg_counts)(t3)
	sltiu	t4, t3, 5
	beqz	t4, stack_args
	 andi	t5, t5, PF_TRACESYS
stack_args_done:
	bnez	t5, syscall_traced
	 sw	a3, TF_R26(sp)		/* argument 4 as received, for restarts */
	jalr	t2
	 nop

	/* -EMAXERRNO..-1 is an error: v0 = -r, a3 = 1, register 0 slot = -r. */
	li	t0, -(EMAXERRNO + 1)
	sltu	t0, t0, v0
	beqz	t0, 1f
	 sw	t0, TF_R7(sp)
	negu	v0, v0
	sw	v0, TF_R0(sp)
1:	sw	v0, TF_R2(sp)

	.globl	syscall_exit
syscall_exit:
	lui	t0, %hi(softirq_state)
	lw	t1, %lo(softirq_state)(t0)
	lw	t2, %lo(softirq_state + 4)(t0)
	and	t1, t1, t2
	bnez	t1, syscall_softirqs
	 lw	t0, TF_STATUS(sp)
syscall_check_user:
	andi	t0, t0, ST0_KSU_USER
	beqz	t0, syscall_restore
	 lw	t1, TASK_NEED_RESCHED(gp)
	bnez	t1, syscall_resched
	 lw	t2, TASK_SIGPENDING(gp)
	bnez	t2, syscall_signals
syscall_restore:
	 mfc0	t0, CP0_STATUS
	RESTORE_STATUS_T0
	lw	t0, TF_EPC(sp)
	lw	v0, TF_R2(sp)
	lw	v1, TF_R3(sp)
	mtc0	t0, CP0_EPC
	lw	a0, TF_R4(sp)
	lw	a1, TF_R5(sp)
	lw	a2, TF_R6(sp)
	lw	a3, TF_R7(sp)
	lw	t9, TF_R25(sp)
	lw	gp, TF_R28(sp)
	lw	ra, TF_R31(sp)
	lw	sp, TF_R29(sp)
	eret

syscall_softirqs:
	jal	run_softirqs
	 nop
	b	syscall_check_user
	 lw	t0, TF_STATUS(sp)

syscall_resched:
	SAVE_STATIC
	jal	schedule
	 nop
	b	syscall_exit
	 nop

/* A traced task may have stopped in the delivery and had any register
 * rewritten by its tracer: it leaves through the full restore. */
syscall_signals:
	SAVE_STATIC
	move	a0, zero
	jal	deliver_signals
	 move	a1, sp
	lw	t0, TASK_FLAGS(gp)
	andi	t0, t0, PF_TRACED
	bnez	t0, restore_all
	 nop
	b	syscall_restore
	 nop

illegal_syscall:
	li	t0, ENOSYS
	li	t1, 1
	sw	t0, TF_R2(sp)
	b	syscall_exit
	 sw	t1, TF_R7(sp)

/* Arguments 5 and 6 live at user sp + 16 and + 20. The stack pointer and
 * the last word read must both lie below 0x80000000; a fault on either load
 * resumes at bad_stack through the exception table. */
stack_args:
	lw	t6, TF_R29(sp)
	addiu	t4, t3, -5		/* 0: five arguments, 1: six */
	sll	t7, t4, 2
	addu	t7, t7, t6
	addiu	t7, t7, 16
	or	t8, t6, t7
	bltz	t8, bad_stack
	 nop
1:	lw	t8, 16(t6)
	beqz	t4, stack_args_done
	 sw	t8, TF_ARG5(sp)
2:	lw	t8, 20(t6)
	b	stack_args_done
	 sw	t8, TF_ARG6(sp)

	.section __ex_table, "a"
	.word	1b, bad_stack
	.word	2b, bad_stack
	.previous

bad_stack:
	li	t0, EFAULT
	li	t1, 1
	sw	t0, TF_R2(sp)
	b	syscall_exit
	 sw	t1, TF_R7(sp)

/* Traced task: the tracer sees the call before and after, may change its
 * arguments, and the full register set is restored on the way out. s0 is
 * free as scratch once the statics are in the frame. */
syscall_traced:
	SAVE_STATIC
	jal	syscall_trace_hook
	 move	s0, t2
	lw	a0, TF_R4(sp)
	lw	a1, TF_R5(sp)
	lw	a2, TF_R6(sp)
	jalr	s0
	 lw	a3, TF_R7(sp)
	li	t0, -(EMAXERRNO + 1)
	sltu	t0, t0, v0
	beqz	t0, 1f
	 sw	t0, TF_R7(sp)
	negu	v0, v0
	sw	v0, TF_R0(sp)
1:	sw	v0, TF_R2(sp)
	jal	syscall_trace_hook
	 nop
	j	trap_return
	 nop
	.size	handle_sys, . - handle_sys

/* long kernel_syscall(number, a1, a2, a3, a4, a5, a6): the same call a
 * program makes, issued from kernel mode. A failure stores the positive
 * error number in kernel_call_error and returns -1. */
	.align	5
	.globl	kernel_syscall
	.type	kernel_syscall, @function
kernel_syscall:
	addiu	sp, sp, -32
	sw	ra, 28(sp)
	move	t0, a0
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, 48(sp)
	lw	t1, 52(sp)
	lw	t2, 56(sp)
	sw	t1, 16(sp)
	sw	t2, 20(sp)
	move	v0, t0			/* the number right before the trap */
	syscall
	beqz	a3, 1f
	 lw	ra, 28(sp)
	lui	t0, %hi(kernel_call_error)
	sw	v0, %lo(kernel_call_error)(t0)
	li	v0, -1
1:	jr	ra
	 addiu	sp, sp, 32
	.size	kernel_syscall, . - kernel_syscall
