# Checks that run last because gxemul cannot go on after them: it stops
# on reserved instructions it does not know, keeps running from a
# misaligned PC, and gives up on 1 KB pages. The comparison script lists
# each of these names with the reason.

#include "macros.inc"

	.text
	.globl	check_tail
check_tail:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"tail"
	la	$s4, exc_rec

	# STANDBY returns once the Compare interrupt has been taken.
	lw	$s5, IN_COUNT($s4)
	mfc0	$t0, C0_COUNT
	addiu	$t0, 1000
	mtc0	$t0, C0_COMPARE
	li	$t0, ST_KERNEL | 0x8000 | 1
	mtc0	$t0, C0_STATUS
	standby
	nop
	li	$t0, ST_KERNEL
	mtc0	$t0, C0_STATUS
	lw	$t0, IN_COUNT($s4)
	subu	$t0, $s5
	CHK	"vr41.standby_wakes", $t0, 1
	mfc0	$t0, C0_COUNT
	addiu	$t0, -1
	mtc0	$t0, C0_COMPARE

	# A 1 KB page pair (PageMask 0): PFN is physical address bits 31:10.
	mtc0	$zero, C0_PAGEMASK
	li	$t0, 7
	mtc0	$t0, C0_INDEX
	li	$t0, 0x00f00000
	mtc0	$t0, C0_ENTRYHI
	la	$t0, page0 + 0x400
	sll	$t0, 3
	srl	$t0, 3
	srl	$t0, 4
	ori	$t0, E_C3|E_D|E_V|E_G
	mtc0	$t0, C0_ENTRYLO0
	la	$t0, page0 + 0xc00
	sll	$t0, 3
	srl	$t0, 3
	srl	$t0, 4
	ori	$t0, E_C3|E_D|E_V|E_G
	mtc0	$t0, C0_ENTRYLO1
	nop
	tlbwi
	nop
	nop
	mtc0	$zero, C0_ENTRYHI
	li	$t0, PM_4K
	mtc0	$t0, C0_PAGEMASK
	li	$t1, 0x00f00000
	lw	$t0, 4($t1)
	CHK	"vr41.page_1k_even", $t0, 0xa0000101
	lw	$t0, 0x404($t1)
	CHK	"vr41.page_1k_odd", $t0, 0xa0000301

	# More reserved encodings.
	EXPECT	1f
x_ri5:	.word	0x00000005		# SPECIAL function 5
	nop
1:	DISARM
	CHKC	"ri_special5", EX_CAUSE, 10 << 2
	EXPECT	1f
x_ri3b:	.word	0xec000000		# opcode 0x3b
	nop
1:	DISARM
	CHKC	"ri_op3b", EX_CAUSE, 10 << 2

	# Fetch from a misaligned address: BadVAddr = EPC = the target.
	la	$s6, 1f
	addiu	$s6, 2
	EXPECT	1f
	jr	$s6
	nop
	.balign	8
1:	DISARM
	CHKC	"fetch_misaligned_code", EX_CAUSE, 4 << 2
	la	$v1, exc_rec
	lw	$t0, EX_EPC($v1)
	CHKR	"fetch_misaligned_epc", $t0, $s6
	la	$v1, exc_rec
	lw	$t0, EX_BAD($v1)
	CHKR	"fetch_misaligned_badvaddr", $t0, $s6

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16
