# Integer arithmetic, logic, shifts, set-less-than, multiply and divide.

#include "macros.inc"

	.text
	.globl	check_arith
check_arith:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"arith"

	li	$t1, 1
	li	$t2, 2
	addu	$t0, $t1, $t2
	CHK	"addu", $t0, 3
	li	$t1, 0x7fffffff
	li	$t2, 1
	addu	$t0, $t1, $t2
	CHK64	"addu_wrap_sext", $t0, 0xffffffff80000000
	li	$t1, 5
	addiu	$t0, $t1, -7
	CHK64	"addiu_neg", $t0, 0xfffffffffffffffe
	li	$t1, 100
	li	$t2, -50
	add	$t0, $t1, $t2
	CHK	"add_no_ov", $t0, 50
	li	$t1, 0x80000000
	li	$t2, 1
	subu	$t0, $t1, $t2
	CHK64	"subu_wrap_sext", $t0, 0x000000007fffffff
	li	$t1, 3
	li	$t2, 10
	sub	$t0, $t1, $t2
	CHK	"sub", $t0, -7
	lui	$t0, 0x8001
	CHK64	"lui_sext", $t0, 0xffffffff80010000

	# Overflow traps leave the destination alone.
	CLEARX
	li	$t0, 0x1234
	li	$t1, 0x7fffffff
	li	$t2, 1
	EXPECT	1f
ov_add:	add	$t0, $t1, $t2
	nop
1:	CHK	"add_ov_dest", $t0, 0x1234
	CHKC	"add_ov_code", EX_CAUSE, 12 << 2
	la	$t3, ov_add
	la	$t4, exc_rec
	lw	$t4, EX_EPC($t4)
	CHKR	"add_ov_epc", $t4, $t3
	li	$t1, 0x80000000
	EXPECT	1f
	addi	$t0, $t1, -1
	nop
1:	CHKC	"addi_ov_code", EX_CAUSE, 12 << 2
	li	$t1, 0x80000000
	li	$t2, 1
	li	$t0, 0x55
	EXPECT	1f
	sub	$t0, $t1, $t2
	nop
1:	CHKC	"sub_ov_code", EX_CAUSE, 12 << 2
	CHK	"sub_ov_dest", $t0, 0x55
	la	$s4, exc_rec
	lw	$s5, EX_COUNT($s4)
	li	$t1, -0x7fffffff
	addi	$t0, $t1, -1
	CHK	"addi_edge", $t0, 0x80000000
	lw	$t6, EX_COUNT($s4)
	subu	$t6, $s5
	CHK	"addi_edge_no_trap", $t6, 0

	# Logic
	li	$t1, 0xf0f0ff00
	li	$t2, 0x0ff0f0f0
	and	$t0, $t1, $t2
	CHK	"and", $t0, 0x00f0f000
	or	$t0, $t1, $t2
	CHK	"or", $t0, 0xfff0fff0
	xor	$t0, $t1, $t2
	CHK	"xor", $t0, 0xff000ff0
	nor	$t0, $t1, $t2
	CHK64	"nor", $t0, 0x00000000000f000f
	andi	$t0, $t1, 0xffff
	CHK64	"andi_zext", $t0, 0xff00
	ori	$t0, $zero, 0x8000
	CHK64	"ori_zext", $t0, 0x8000
	xori	$t0, $t1, 0xffff
	CHK	"xori", $t0, 0xf0f000ff

	# Set less than
	li	$t1, -1
	li	$t2, 1
	slt	$t0, $t1, $t2
	CHK	"slt_signed", $t0, 1
	sltu	$t0, $t1, $t2
	CHK	"sltu_unsigned", $t0, 0
	slti	$t0, $t1, 0
	CHK	"slti", $t0, 1
	sltiu	$t0, $t2, -1
	CHK	"sltiu_sext_imm", $t0, 1
	slti	$t0, $t2, 1
	CHK	"slti_equal", $t0, 0
	sltiu	$t0, $zero, 1
	CHK	"sltiu_zero", $t0, 1

	# Shifts
	li	$t1, 0x80000001
	sll	$t0, $t1, 4
	CHK64	"sll", $t0, 0x0000000000000010
	sll	$t0, $t1, 31
	CHK64	"sll_sext", $t0, 0xffffffff80000000
	srl	$t0, $t1, 1
	CHK64	"srl", $t0, 0x0000000040000000
	srl	$t0, $t1, 0
	CHK64	"srl_0", $t0, 0xffffffff80000001
	sra	$t0, $t1, 4
	CHK64	"sra", $t0, 0xfffffffff8000000
	sra	$t0, $t1, 31
	CHK64	"sra_31", $t0, 0xffffffffffffffff
	li	$t2, 33			# only the low five bits count
	sllv	$t0, $t1, $t2
	CHK	"sllv_mod32", $t0, 0x00000002
	srlv	$t0, $t1, $t2
	CHK	"srlv_mod32", $t0, 0x40000000
	srav	$t0, $t1, $t2
	CHK	"srav_mod32", $t0, 0xc0000000
	li	$t2, 0
	srav	$t0, $t1, $t2
	CHK	"srav_0", $t0, 0x80000001

	# Multiply and divide
	li	$t1, -3
	li	$t2, 7
	mult	$t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK	"mult_lo", $t0, -21
	CHK	"mult_hi", $t3, -1
	li	$t1, 0x10000
	li	$t2, 0x8000
	mult	$t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK64	"mult_lo_sext", $t0, 0xffffffff80000000
	CHK64	"mult_hi_0", $t3, 0
	li	$t1, -1
	multu	$t1, $t1
	mflo	$t0
	mfhi	$t3
	CHK	"multu_lo", $t0, 1
	CHK64	"multu_hi_sext", $t3, 0xfffffffffffffffe
	li	$t1, -7
	li	$t2, 2
	div	$zero, $t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK	"div_quot", $t0, -3
	CHK	"div_rem", $t3, -1
	li	$t1, 7
	li	$t2, -2
	div	$zero, $t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK	"div_neg_divisor_quot", $t0, -3
	CHK	"div_neg_divisor_rem", $t3, 1
	li	$t1, -7
	li	$t2, 2
	divu	$zero, $t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK	"divu_quot", $t0, 0x7ffffffc
	CHK	"divu_rem", $t3, 1
	li	$t1, 0x12345678
	mthi	$t1
	li	$t2, 0x9abcdef0
	mtlo	$t2
	nop
	nop
	mfhi	$t0
	mflo	$t3
	CHK	"mthi", $t0, 0x12345678
	CHK	"mtlo", $t3, 0x9abcdef0

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16

# 64-bit operations, legal in kernel mode with KX = 0.
	.set	gp=64
	.globl	check_arith64
check_arith64:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"arith64"

	li	$t1, 1
	dsll32	$t0, $t1, 0
	CHK64	"dsll32", $t0, 0x0000000100000000
	dsll	$t0, $t1, 31
	CHK64	"dsll_31_no_sext", $t0, 0x0000000080000000
	sll	$t2, $t0, 0
	CHK64	"sll0_sext_of_64", $t2, 0xffffffff80000000
	dli	$t1, 0x8000000000000010
	dsrl	$t0, $t1, 4
	CHK64	"dsrl", $t0, 0x0800000000000001
	dsra	$t0, $t1, 4
	CHK64	"dsra", $t0, 0xf800000000000001
	dsrl32	$t0, $t1, 0
	CHK64	"dsrl32", $t0, 0x0000000080000000
	dsra32	$t0, $t1, 4
	CHK64	"dsra32", $t0, 0xfffffffff8000000
	li	$t2, 68			# low six bits
	dsllv	$t0, $t1, $t2
	CHK64	"dsllv_mod64", $t0, 0x0000000000000100
	dsrlv	$t0, $t1, $t2
	CHK64	"dsrlv_mod64", $t0, 0x0800000000000001
	dsrav	$t0, $t1, $t2
	CHK64	"dsrav_mod64", $t0, 0xf800000000000001
	dli	$t1, 0x00000000ffffffff
	li	$t2, 1
	daddu	$t0, $t1, $t2
	CHK64	"daddu_carry", $t0, 0x0000000100000000
	daddiu	$t0, $zero, -1
	CHK64	"daddiu", $t0, 0xffffffffffffffff
	dsubu	$t0, $zero, $t1
	CHK64	"dsubu", $t0, 0xffffffff00000001
	dli	$t1, 0x7fffffffffffffff
	li	$t0, 0x77
	EXPECT	1f
	dadd	$t0, $t1, $t2
	nop
1:	CHKC	"dadd_ov_code", EX_CAUSE, 12 << 2
	CHK	"dadd_ov_dest", $t0, 0x77
	dli	$t1, 0x7fffffff
	dadd	$t0, $t1, $t2
	CHK64	"dadd_no_ov", $t0, 0x0000000080000000
	EXPECT	1f
	dli	$t3, 0x8000000000000000
	dsub	$t0, $t3, $t2
	nop
1:	CHKC	"dsub_ov_code", EX_CAUSE, 12 << 2

	dli	$t1, 0x0000000100000000
	dli	$t2, 0x0000000300000000
	dmultu	$t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK64	"dmultu_lo", $t0, 0
	CHK64	"dmultu_hi", $t3, 3
	li	$t1, -1
	li	$t2, 2
	dmultu	$t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK64	"dmultu_max_lo", $t0, 0xfffffffffffffffe
	CHK64	"dmultu_max_hi", $t3, 1
	dmult	$t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK64	"dmult_lo", $t0, 0xfffffffffffffffe
	CHK64	"dmult_hi", $t3, 0xffffffffffffffff
	dli	$t1, -7000000000
	li	$t2, 2
	ddiv	$zero, $t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK64	"ddiv_quot", $t0, 0xffffffff2f623d00
	CHK64	"ddiv_rem", $t3, 0
	li	$t1, -1
	li	$t2, 16
	ddivu	$zero, $t1, $t2
	mflo	$t0
	mfhi	$t3
	CHK64	"ddivu_quot", $t0, 0x0fffffffffffffff
	CHK64	"ddivu_rem", $t3, 15

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16
	.set	gp=32
