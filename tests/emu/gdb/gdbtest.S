# A tiny image for the debugger session test: known register values at
# a known breakpoint, a data table to read back, then a counting loop.

	.set	noreorder
	.section .text.start, "ax"
	.globl	_start
_start:
	li	$t0, 0x11111111
	li	$t1, 0x22222222
	li	$s0, 0x12345678
	la	$sp, 0x80100000
	.globl	bp_here
bp_here:
	addiu	$t2, $t0, 1
	addu	$t3, $t1, $t2
	li	$v0, 0
	.globl	spin
spin:
	addiu	$v0, 1
	b	spin
	nop

	.data
	.balign	16
	.globl	table
table:
	.word	0xdeadbeef, 0x01234567, 0x89abcdef, 0x0badf00d
