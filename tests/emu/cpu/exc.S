# Exceptions: system call, breakpoint, reserved instruction, coprocessor
# unusable, traps, exceptions in branch delay slots, and the state ERET
# leaves.

#include "macros.inc"

# EXCHK name, cause, label: the recorded BD/CE/ExcCode and EPC = label.
	.macro	EXCHK name, code, epc_label
	CHKC	"\name\()_code", EX_CAUSE, \code
	la	$t7, \epc_label
	la	$t4, exc_rec
	lw	$t4, EX_EPC($t4)
	CHKR	"\name\()_epc", $t4, $t7
	.endm

# NOTRAP name, insn: the instruction raises nothing (and if it does,
# the run goes on and the count shows it).
	.macro	NOTRAP name, insn
	la	$v1, exc_rec
	lw	$s5, EX_COUNT($v1)
	EXPECT	1f
	\insn
	nop
1:	la	$v1, exc_rec
	sw	$zero, EX_RESUME($v1)
	lw	$t6, EX_COUNT($v1)
	subu	$t6, $s5
	CHK	"\name", $t6, 0
	.endm

	.equ	CAUSE_BD, 0x80000000
	.equ	CAUSE_CE, 0x30000000

	.text
	.globl	check_exc
check_exc:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"exceptions"

	CLEARX
	EXPECT	1f
x_sys:	syscall
	nop
1:	EXCHK	"syscall", 8 << 2, x_sys
	la	$v1, exc_rec
	lw	$t0, EX_STATUS($v1)
	andi	$t0, 0x1f
	CHK	"exc_sets_exl", $t0, 0x02
	mfc0	$t0, C0_STATUS
	andi	$t0, 0x1f
	CHK	"eret_clears_exl", $t0, 0

	EXPECT	1f
x_brk:	break	7
	nop
1:	EXCHK	"break", 9 << 2, x_brk

	EXPECT	1f
x_ri:	.word	0x7c000000		# opcode 0x1f: reserved
	nop
1:	EXCHK	"ri_op1f", 10 << 2, x_ri
	EXPECT	1f
x_ri2:	.word	0x70000000		# opcode 0x1c: reserved
	nop
1:	EXCHK	"ri_op1c", 10 << 2, x_ri2
	# Coprocessors 2 and 3 do not exist either: CpU with CE = 2 / 3.
	EXPECT	1f
x_cp2:	.word	0x48000000		# cop2 mfc2 $0, $0
	nop
1:	EXCHK	"cpu_cop2", 0x20000000 | (11 << 2), x_cp2
	EXPECT	1f
x_cp3:	.word	0x4c000000		# cop3
	nop
1:	EXCHK	"cpu_cop3", 0x30000000 | (11 << 2), x_cp3

	# No FPU: CU1 is clear, so every COP1 opcode is Coprocessor Unusable
	# with CE = 1.
	EXPECT	1f
x_cp1:	.word	0x44080000		# mfc1 $t0, $f0
	nop
1:	EXCHK	"cpu_mfc1", 0x10000000 | (11 << 2), x_cp1
	la	$t1, mtmp
	EXPECT	1f
x_lwc1:	.word	0xc5220000		# lwc1 $f2, 0($t1)
	nop
1:	EXCHK	"cpu_lwc1", 0x10000000 | (11 << 2), x_lwc1

	# Conditional traps
	li	$s1, 5
	li	$s2, -3
	EXPECT	1f
x_teq:	teq	$s1, $s1
	nop
1:	EXCHK	"teq", 13 << 2, x_teq
	EXPECT	1f
x_tlt:	tlt	$s2, $s1
	nop
1:	EXCHK	"tlt", 13 << 2, x_tlt
	EXPECT	1f
x_tgeiu: tgeiu	$s2, 1			# 0xff..fd >= 1 unsigned
	nop
1:	EXCHK	"tgeiu", 13 << 2, x_tgeiu
	NOTRAP	"tne_not_taken", "tne $s1, $s1"
	NOTRAP	"tge_not_taken", "tge $s2, $s1"
	NOTRAP	"tltu_not_taken", "tltu $s2, $s1"
	NOTRAP	"teqi_not_taken", "teqi $s1, 4"
	NOTRAP	"tnei_not_taken", "tnei $s2, -3"
	EXPECT	1f
x_tlti:	tlti	$s2, -2
	nop
1:	EXCHK	"tlti", 13 << 2, x_tlti

	# Exceptions in delay slots: BD set, EPC = the branch.
	la	$s4, mtmp
	EXPECT	1f
x_ds1:	beq	$zero, $zero, 2f
	lw	$t0, 1($s4)
2:	nop
1:	EXCHK	"ds_taken", CAUSE_BD | (4 << 2), x_ds1
	la	$v1, exc_rec
	lw	$t0, EX_BAD($v1)
	addiu	$s4, 1
	CHKR	"ds_taken_badvaddr", $t0, $s4
	EXPECT	1f
x_ds2:	bne	$zero, $zero, 2f
	syscall
2:	nop
1:	EXCHK	"ds_not_taken", CAUSE_BD | (8 << 2), x_ds2
	la	$t1, 2f
	EXPECT	1f
x_ds3:	jr	$t1
	break	3
2:	nop
1:	EXCHK	"ds_jr", CAUSE_BD | (9 << 2), x_ds3
	EXPECT	1f
x_ds4:	jal	2f
	.word	0x7c000000
2:	nop
1:	move	$s4, $ra
	EXCHK	"ds_jal", CAUSE_BD | (10 << 2), x_ds4
	# The link of a jump whose slot faulted is already written.
	la	$t7, x_ds4 + 8
	CHKR	"ds_jal_link", $s4, $t7
	li	$t1, 0x7fffffff
	li	$t2, 1
	EXPECT	1f
x_ds5:	beql	$zero, $zero, 2f
	add	$t0, $t1, $t2
2:	nop
1:	EXCHK	"ds_beql_ov", CAUSE_BD | (12 << 2), x_ds5
	# An exception right after a branch sequence has BD clear again.
	EXPECT	1f
x_nobd:	syscall
	nop
1:	EXCHK	"bd_cleared", 8 << 2, x_nobd

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16

	.data
	.balign	8
mtmp:	.word	0, 0
