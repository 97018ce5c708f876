/* Calls made with another stack pointer, for the tests of frames that
   cannot be placed: each saves sp, switches to new_sp, does its work and
   comes back on the old sp (if it survives). See tamro_test.h. */
#include <tamro_syscalls.h>
	.set	noreorder
	.text

	.macro	SWITCH_TO_NEW_SP
	lui	$8, %hi(saved_sp)
	sw	$29, %lo(saved_sp)($8)
	move	$29, $4
	.endm

	.macro	RETURN_ON_OLD_SP
	lui	$8, %hi(saved_sp)
	lw	$29, %lo(saved_sp)($8)
	nop
	jr	$31
	nop
	.endm

/* kill_on_stack(new_sp, pid, sig): kill(pid, sig), then two getpid calls. */
	.globl	kill_on_stack
	.type	kill_on_stack, @function
kill_on_stack:
	SWITCH_TO_NEW_SP
	move	$4, $5
	move	$5, $6
	li	$2, SYS_kill
	syscall
	li	$2, SYS_getpid
	syscall
	li	$2, SYS_getpid
	syscall
	RETURN_ON_OLD_SP
	.size	kill_on_stack, . - kill_on_stack

/* fault_on_stack(new_sp): a load from address 0, then a getpid call. */
	.globl	fault_on_stack
	.type	fault_on_stack, @function
fault_on_stack:
	SWITCH_TO_NEW_SP
	lw	$9, 0($0)
	nop
	li	$2, SYS_getpid
	syscall
	RETURN_ON_OLD_SP
	.size	fault_on_stack, . - fault_on_stack

	.bss
	.align	2
saved_sp:
	.space	4
