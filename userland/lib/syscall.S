/* __syscall(number, a1..a6): arguments 5 and 6 travel on the stack at
   sp+16 and sp+20; the number is loaded into v0 right before syscall so
   that a restarted call re-runs that load. */
	.set	noreorder
	.text
	.globl	__syscall
__syscall:
	addiu	$29, $29, -32
	sw	$31, 28($29)
	move	$8, $4
	move	$4, $5
	move	$5, $6
	move	$6, $7
	lw	$7, 48($29)
	lw	$9, 52($29)
	lw	$10, 56($29)
	sw	$9, 16($29)
	sw	$10, 20($29)
	move	$2, $8
	syscall
	beqz	$7, 1f
	nop
	la	$8, errno
	sw	$2, 0($8)
	li	$2, -1
1:	lw	$31, 28($29)
	jr	$31
	addiu	$29, $29, 32
