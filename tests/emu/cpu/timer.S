# Count/Compare and interrupts. Rates differ between machines, so only
# what happens is reported, never how long it took.

#include "macros.inc"

	.equ	IM0, 0x0100
	.equ	IM7, 0x8000

# WAIT_INT limit: spin until an interrupt was counted or limit loops.
	.macro	WAIT_INT limit
	la	$t3, exc_rec
	li	$t2, \limit
1:	lw	$t0, IN_COUNT($t3)
	bne	$t0, $s5, 2f
	addiu	$t2, -1
	bnez	$t2, 1b
	nop
2:	li	$t9, ST_KERNEL
	mtc0	$t9, C0_STATUS
	.endm

	.text
	.globl	check_timer
check_timer:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"timer"
	la	$s4, exc_rec

	mfc0	$s6, C0_COUNT
	li	$t0, 2000
1:	bnez	$t0, 1b
	addiu	$t0, -1
	mfc0	$t1, C0_COUNT
	xor	$t1, $s6
	sltu	$t1, $zero, $t1
	CHK	"count_advances", $t1, 1

	# Software interrupt 0, taken as soon as it is raised.
	lw	$s5, IN_COUNT($s4)
	li	$t0, ST_KERNEL | IM0 | 1
	mtc0	$t0, C0_STATUS
	li	$t0, IM0
	mtc0	$t0, C0_CAUSE
	WAIT_INT 1000
	lw	$t0, IN_COUNT($s4)
	subu	$t0, $s5
	CHK	"swint_raised_taken", $t0, 1
	lw	$t0, IN_CAUSE($s4)
	andi	$t0, IM0 | 0x7c
	CHK	"swint_cause", $t0, IM0
	mfc0	$t0, C0_CAUSE
	andi	$t0, IM0
	CHK	"swint_cleared", $t0, 0
	# the same when it is pending before interrupts are enabled
	lw	$s5, IN_COUNT($s4)
	li	$t0, ST_KERNEL | IM0
	mtc0	$t0, C0_STATUS
	li	$t0, IM0
	mtc0	$t0, C0_CAUSE
	li	$t0, ST_KERNEL | IM0 | 1
	mtc0	$t0, C0_STATUS
	WAIT_INT 1000
	lw	$t0, IN_COUNT($s4)
	subu	$t0, $s5
	CHK	"swint_pending_taken", $t0, 1
	# masked by IE = 0 it stays pending
	li	$t0, ST_KERNEL | IM0
	mtc0	$t0, C0_STATUS
	li	$t0, IM0
	mtc0	$t0, C0_CAUSE
	lw	$s5, IN_COUNT($s4)
	nop
	nop
	nop
	lw	$t0, IN_COUNT($s4)
	subu	$t0, $s5
	CHK	"swint_masked_not_taken", $t0, 0
	mfc0	$t0, C0_CAUSE
	andi	$t0, IM0
	CHK	"swint_masked_pending", $t0, IM0
	mtc0	$zero, C0_CAUSE
	li	$t0, ST_KERNEL
	mtc0	$t0, C0_STATUS

	# Compare: a pending IP7 is visible with interrupts off and goes
	# away when Compare is written.
	mfc0	$t0, C0_COUNT
	addiu	$t0, 200
	mtc0	$t0, C0_COMPARE
	li	$t2, 1000000
1:	mfc0	$t0, C0_CAUSE
	andi	$t0, IM7
	bnez	$t0, 2f
	addiu	$t2, -1
	bnez	$t2, 1b
	nop
2:	CHK	"compare_ip7_pending", $t0, IM7
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE
	nop
	nop
	mfc0	$t0, C0_CAUSE
	andi	$t0, IM7
	CHK	"compare_write_clears_ip7", $t0, 0

	# and with IM7 and IE set it interrupts.
	lw	$s5, IN_COUNT($s4)
	mfc0	$t0, C0_COUNT
	addiu	$t0, 500
	mtc0	$t0, C0_COMPARE
	li	$t0, ST_KERNEL | IM7 | 1
	mtc0	$t0, C0_STATUS
	WAIT_INT 1000000
	lw	$t0, IN_COUNT($s4)
	subu	$t0, $s5
	CHK	"compare_irq_taken", $t0, 1
	lw	$t0, IN_CAUSE($s4)
	andi	$t0, IM7 | 0x7c
	CHK	"compare_irq_cause", $t0, IM7
	mfc0	$t0, C0_COUNT
	addiu	$t0, -1
	mtc0	$t0, C0_COMPARE

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16
