/* The system calls the generated stubs (syscalls.S, from the kernel's table)
   do not cover: __syscall(number, a1..a6), exit, which never returns, and
   pipe, which returns two descriptors. Arguments 5 and 6 travel on the
   stack at sp+16 and sp+20; the number is loaded into v0 right before
   syscall so that a restarted call re-runs that load, from s0, since the
   kernel keeps only the saved registers (the temporaries are its
   scratch). */
#include <tamro_syscalls.h>
	.set	noreorder
	.text
	.globl	__syscall
__syscall:
	addiu	$29, $29, -32
	sw	$31, 28($29)
	sw	$16, 24($29)
	move	$16, $4
	move	$4, $5
	move	$5, $6
	move	$6, $7
	lw	$7, 48($29)
	lw	$9, 52($29)
	lw	$10, 56($29)
	sw	$9, 16($29)
	sw	$10, 20($29)
	move	$2, $16
	syscall
	beqz	$7, 1f
	nop
	la	$8, errno
	sw	$2, 0($8)
	li	$2, -1
1:	lw	$16, 24($29)
	lw	$31, 28($29)
	jr	$31
	addiu	$29, $29, 32

/* Shared failure tail of every stub: errno = the positive error number,
   result -1. */
	.globl	__syscall_failed
	.type	__syscall_failed, @function
__syscall_failed:
	la	$8, errno
	sw	$2, 0($8)
	jr	$31
	li	$2, -1
	.size	__syscall_failed, . - __syscall_failed

	.globl	exit
	.type	exit, @function
exit:
1:	li	$2, SYS_exit
	syscall
	b	1b
	nop
	.size	exit, . - exit

	.globl	pipe
	.type	pipe, @function
pipe:
	li	$2, SYS_pipe
	syscall
	bnez	$7, __syscall_failed
	nop
	sw	$2, 0($4)
	sw	$3, 4($4)
	jr	$31
	move	$2, $0
	.size	pipe, . - pipe
