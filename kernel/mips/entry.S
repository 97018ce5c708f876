/* Exception entry stubs and the common return path. Each stub saves the
 * full trap_frame, sets the handler's interrupt state and calls the handler
 * with the frame; all of them leave through trap_return. */
#include <asm/stackframe.h>

#define PF_TRACESYS 0x20

	.set	noreorder
	.text

/* trap_return: soft interrupts, then (only towards user mode) reschedule
 * or deliver signals, then the full restore. Entered with sp at the frame. */
	.align	5
	.globl	trap_return
	.type	trap_return, @function
trap_return:
	lui	t0, %hi(softirq_state)
	lw	t1, %lo(softirq_state)(t0)
	lw	t2, %lo(softirq_state + 4)(t0)
	and	t1, t1, t2
	beqz	t1, 1f
	 nop
	jal	run_softirqs
	 nop
1:	lw	t0, TF_STATUS(sp)
	andi	t0, t0, ST0_KSU_USER
	beqz	t0, restore_all
	 lw	t1, TASK_NEED_RESCHED(gp)
	beqz	t1, 2f
	 lw	t2, TASK_SIGPENDING(gp)
	jal	schedule
	 nop
	b	trap_return
	 nop
2:	beqz	t2, restore_all
	 move	a0, zero
	jal	deliver_signals
	 move	a1, sp
	.globl	restore_all
restore_all:
	RESTORE_ALL_AND_RET
	.size	trap_return, . - trap_return

/* return_through_trap_return(frame): leave a system call with the full
 * restore, for handlers that rewrote the frame's whole register set. */
	.globl	return_through_trap_return
	.type	return_through_trap_return, @function
return_through_trap_return:
	j	trap_return
	 move	sp, a0
	.size	return_through_trap_return, . - return_through_trap_return

/* Codes 1-3 (TLB modified, load, store) are in tlbex.S. */

/* Codes 4 and 5 keep the interrupt state of the interrupted code and save
 * the bad virtual address in the frame. */
	.macro	BUILD_ADE_HANDLER name
	.align	5
	.globl	\name
	.type	\name, @function
\name:
	SAVE_ALL
	mfc0	t0, CP0_BADVADDR
	nop
	sw	t0, TF_BADVADDR(sp)
	KMODE
	jal	emulate_unaligned_access
	 move	a0, sp
	j	trap_return
	 nop
	.size	\name, . - \name
	.endm

	BUILD_ADE_HANDLER handle_adel
	BUILD_ADE_HANDLER handle_ades

	BUILD_HANDLER handle_ibe, do_insn_bus_error, CLI
	BUILD_HANDLER handle_dbe, trap_data_bus_error, CLI
	BUILD_HANDLER handle_bp, trap_breakpoint, STI
	BUILD_HANDLER handle_ri, trap_reserved_instruction, STI
	BUILD_HANDLER handle_cpu, trap_coprocessor_unusable, STI
	BUILD_HANDLER handle_ov, trap_overflow, STI
	BUILD_HANDLER handle_tr, trap_trap_instruction, STI
	BUILD_HANDLER handle_watch, do_watch, STI
	BUILD_HANDLER handle_reserved, do_reserved_code, STI

/* Code 15: the floating-point unit only raises it for a task that was
 * granted the unit, so its control register is reachable here. The cause
 * bits (12-17) are cleared before interrupts come back on; the handler gets
 * the value read. */
	.align	5
	.globl	handle_fpe
	.type	handle_fpe, @function
handle_fpe:
	SAVE_ALL
	.set	push
	.set	hardfloat
	cfc1	a1, $31
	li	a2, ~(0x3f << 12)
	and	a2, a2, a1
	ctc1	a2, $31
	.set	pop
	STI
	jal	trap_fp_exception
	 move	a0, sp
	j	trap_return
	 nop
	.size	handle_fpe, . - handle_fpe
