# Loads and stores of every width and alignment, including the
# partial-word and doubleword forms, and misaligned-address faults.

#include "macros.inc"

	.data
	.balign	8
mdata:	.byte	0x01, 0x82, 0x03, 0x84, 0x05, 0x86, 0x07, 0x88
	.byte	0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x90
	.balign	8
mbuf:	.space	16

# FILL: mbuf = 11 22 33 44 55 66 77 88 00 .. 00
	.macro	FILL
	la	$s0, mbuf
	li	$t9, 0x44332211
	sw	$t9, 0($s0)
	li	$t9, 0x88776655
	sw	$t9, 4($s0)
	sw	$zero, 8($s0)
	sw	$zero, 12($s0)
	.endm

# Misaligned access: the destination keeps its value, AdEL/AdES with
# BadVAddr = the address and EPC = the instruction.
	.macro	MISALIGN name, insn, off, code
	li	$t0, 0x5a5a
	CLEARX
	EXPECT	1f
7:	\insn	$t0, \off($s0)
	nop
1:	CHKC	"\name\()_code", EX_CAUSE, \code << 2
	addiu	$t7, $s0, \off
	la	$t4, exc_rec
	lw	$t4, EX_BAD($t4)
	CHKR	"\name\()_badvaddr", $t4, $t7
	la	$t7, 7b
	la	$t4, exc_rec
	lw	$t4, EX_EPC($t4)
	CHKR	"\name\()_epc", $t4, $t7
	CHK	"\name\()_dest", $t0, 0x5a5a
	.endm

	.text
	.globl	check_memory
check_memory:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	sw	$s0, 8($sp)
	SECTION	"memory"
	la	$s0, mdata

	lb	$t0, 0($s0)
	CHK64	"lb_pos", $t0, 0x01
	lb	$t0, 1($s0)
	CHK64	"lb_sext", $t0, 0xffffffffffffff82
	lbu	$t0, 1($s0)
	CHK64	"lbu", $t0, 0x82
	lb	$t0, 15($s0)
	CHK	"lb_15", $t0, 0xffffff90
	lh	$t0, 0($s0)
	CHK64	"lh_sext", $t0, 0xffffffffffff8201
	lhu	$t0, 2($s0)
	CHK64	"lhu_2", $t0, 0x8403
	lh	$t0, 8($s0)
	CHK	"lh_8", $t0, 0x2a19
	lh	$t0, 14($s0)
	CHK	"lh_14", $t0, 0xffff907f
	lw	$t0, 0($s0)
	CHK64	"lw_sext", $t0, 0xffffffff84038201
	lw	$t0, 8($s0)
	CHK64	"lw_8", $t0, 0x4c3b2a19

	# Little-endian partial loads into 0xaabbccdd; only the low word is
	# defined for the partial cases.
	.irp	k, 0, 1, 2, 3
	li	$t0, 0xaabbccdd
	lwl	$t0, \k($s0)
	.if \k == 0
	CHK	"lwl_0", $t0, 0x01bbccdd
	.elseif \k == 1
	CHK	"lwl_1", $t0, 0x8201ccdd
	.elseif \k == 2
	CHK	"lwl_2", $t0, 0x038201dd
	.else
	CHK64	"lwl_3_full", $t0, 0xffffffff84038201
	.endif
	.endr
	.irp	k, 0, 1, 2, 3
	li	$t0, 0xaabbccdd
	lwr	$t0, \k($s0)
	.if \k == 0
	CHK64	"lwr_0_full", $t0, 0xffffffff84038201
	.elseif \k == 1
	CHK	"lwr_1", $t0, 0xaa840382
	.elseif \k == 2
	CHK	"lwr_2", $t0, 0xaabb8403
	.else
	CHK	"lwr_3", $t0, 0xaabbcc84
	.endif
	.endr
	lwr	$t0, 1($s0)
	lwl	$t0, 4($s0)
	CHK	"lwr_lwl_unaligned_1", $t0, 0x05840382
	lwr	$t0, 7($s0)
	lwl	$t0, 10($s0)
	CHK	"lwr_lwl_unaligned_7", $t0, 0x3b2a1988

	# Stores
	FILL
	li	$t1, 0x5a
	sb	$t1, 2($s0)
	lw	$t0, 0($s0)
	CHK	"sb_2", $t0, 0x445a2211
	li	$t1, 0xbeef
	sh	$t1, 6($s0)
	lw	$t0, 4($s0)
	CHK	"sh_6", $t0, 0xbeef6655
	li	$t1, 0x12345678
	sw	$t1, 8($s0)
	lbu	$t0, 11($s0)
	CHK	"sw_byte_order", $t0, 0x12

	.irp	k, 0, 1, 2, 3
	FILL
	li	$t1, 0xa1b2c3d4
	swl	$t1, \k($s0)
	lw	$t0, 0($s0)
	lw	$t2, 4($s0)
	.if \k == 0
	CHK	"swl_0", $t0, 0x443322a1
	.elseif \k == 1
	CHK	"swl_1", $t0, 0x4433a1b2
	.elseif \k == 2
	CHK	"swl_2", $t0, 0x44a1b2c3
	.else
	CHK	"swl_3", $t0, 0xa1b2c3d4
	.endif
	CHK	"swl_\k\()_next", $t2, 0x88776655
	.endr
	.irp	k, 0, 1, 2, 3
	FILL
	li	$t1, 0xa1b2c3d4
	swr	$t1, \k($s0)
	lw	$t0, 0($s0)
	.if \k == 0
	CHK	"swr_0", $t0, 0xa1b2c3d4
	.elseif \k == 1
	CHK	"swr_1", $t0, 0xb2c3d411
	.elseif \k == 2
	CHK	"swr_2", $t0, 0xc3d42211
	.else
	CHK	"swr_3", $t0, 0xd4332211
	.endif
	.endr
	FILL
	li	$t1, 0xa1b2c3d4
	swr	$t1, 3($s0)
	swl	$t1, 6($s0)
	lw	$t0, 0($s0)
	lw	$t2, 4($s0)
	CHK	"swr_swl_unaligned_lo", $t0, 0xd4332211
	CHK	"swr_swl_unaligned_hi", $t2, 0x88a1b2c3

	# Doublewords (kernel mode, KX = 0)
	.set	gp=64
	la	$s0, mdata
	ld	$t0, 0($s0)
	CHK64	"ld", $t0, 0x8807860584038201
	ld	$t0, 8($s0)
	CHK64	"ld_8", $t0, 0x907f6e5d4c3b2a19
	lwu	$t0, 0($s0)
	CHK64	"lwu_zext", $t0, 0x0000000084038201
	ldr	$t0, 3($s0)
	ldl	$t0, 10($s0)
	CHK64	"ldr_ldl_unaligned_3", $t0, 0x3b2a198807860584
	FILL
	dli	$t1, 0x0123456789abcdef
	sd	$t1, 8($s0)
	lw	$t0, 8($s0)
	lw	$t2, 12($s0)
	CHK	"sd_lo", $t0, 0x89abcdef
	CHK	"sd_hi", $t2, 0x01234567
	ld	$t0, 8($s0)
	xor	$t0, $t1
	CHK64	"sd_ld_roundtrip", $t0, 0
	dli	$t1, 0x1122334455667788
	sw	$zero, 8($s0)
	sw	$zero, 12($s0)
	sdr	$t1, 5($s0)
	sdl	$t1, 12($s0)
	lw	$t0, 4($s0)
	lw	$t2, 8($s0)
	lw	$t3, 12($s0)
	CHK	"sdr_sdl_w1", $t0, 0x66778855
	CHK	"sdr_sdl_w2", $t2, 0x22334455
	CHK	"sdr_sdl_w3", $t3, 0x00000011
	.set	gp=32

	la	$s0, mdata
	MISALIGN "lh_odd", lh, 1, 4
	MISALIGN "lhu_odd", lhu, 3, 4
	MISALIGN "lw_2", lw, 2, 4
	MISALIGN "lw_1", lw, 1, 4
	la	$s0, mbuf
	MISALIGN "sh_odd", sh, 1, 5
	MISALIGN "sw_2", sw, 2, 5
	.set	gp=64
	la	$s0, mdata
	MISALIGN "ld_4", ld, 4, 4
	MISALIGN "lwu_2", lwu, 2, 4
	la	$s0, mbuf
	MISALIGN "sd_4", sd, 4, 5
	.set	gp=32

	lw	$s0, 8($sp)
	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16
