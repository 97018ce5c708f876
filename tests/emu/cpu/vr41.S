# What the VR4121 defines beyond the R4000 family: PRId, the Context,
# EntryHi and PageMask formats, and the missing LL/SC. The comparison
# leaves these lines out (names start with "vr41.").

#include "macros.inc"

	.text
	.globl	check_vr41
check_vr41:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"vr41"
	la	$s4, exc_rec

	mfc0	$t0, C0_PRID
	srl	$t0, 8
	andi	$t0, 0xff
	CHK	"vr41.prid_impl", $t0, 0x0c

	# A refill from the middle of the odd page: EntryHi and Context both
	# get VA[31:11] (EntryHi bits 31:11, Context bits 24:4).
	REFILL_WITH page0, E_C3|E_D|E_V|E_G, page1, E_C3|E_D|E_V|E_G
	li	$t0, 0x7e000000		# PTEBase, read back unchanged
	mtc0	$t0, C0_CONTEXT
	li	$t1, 0x01001804
	lw	$t0, 0($t1)
	CHK	"vr41.refill_value", $t0, 0xb0000201
	CHKEX	"vr41.refill_entryhi", RF_HI, 0x01001800
	CHKEX	"vr41.refill_context", RF_CTX, 0x7e000000 | ((0x01001804 >> 11) << 4)
	mtc0	$zero, C0_CONTEXT

	# PageMask keeps bits 12:11 (1 KB granularity).
	li	$t0, 0x7800
	mtc0	$t0, C0_PAGEMASK
	nop
	mfc0	$t0, C0_PAGEMASK
	CHK	"vr41.pagemask_16k", $t0, 0x7800
	li	$t0, 0x1800
	mtc0	$t0, C0_PAGEMASK
	nop
	mfc0	$t0, C0_PAGEMASK
	CHK	"vr41.pagemask_4k", $t0, 0x1800

	# LL, SC, LLD and SCD do not exist on the VR41xx.
	la	$t1, vr41_tmp
	EXPECT	1f
	.word	0xc1280000		# ll $t0, 0($t1)
	nop
1:	DISARM
	CHKC	"vr41.ll_ri", EX_CAUSE, 10 << 2
	EXPECT	1f
	.word	0xe1280000		# sc $t0, 0($t1)
	nop
1:	DISARM
	CHKC	"vr41.sc_ri", EX_CAUSE, 10 << 2
	EXPECT	1f
	.word	0xd1280000		# lld $t0, 0($t1)
	nop
1:	DISARM
	CHKC	"vr41.lld_ri", EX_CAUSE, 10 << 2
	EXPECT	1f
	.word	0xf1280000		# scd $t0, 0($t1)
	nop
1:	DISARM
	CHKC	"vr41.scd_ri", EX_CAUSE, 10 << 2
	la	$t1, vr41_tmp
	sw	$zero, 0($t1)

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16

	.data
	.balign	8
vr41_tmp:
	.word	0, 0
