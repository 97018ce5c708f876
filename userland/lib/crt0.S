/* Program entry: the stack holds argc, argv[], envp[]. */
	.set	noreorder
	.section .text.start, "ax"
	.globl	_start
_start:
	lw	$4, 0($29)
	addiu	$5, $29, 4
	sll	$6, $4, 2
	addu	$6, $6, $5
	addiu	$6, $6, 4
	addiu	$29, $29, -24
	jal	main
	nop
	move	$4, $2
	jal	_exit
	nop
1:	b	1b
	nop
