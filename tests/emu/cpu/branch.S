# Branches, jumps and their delay slots.

#include "macros.inc"

# t0 counts 1 for the delay slot and 0x10 for the fall-through path:
# taken = 1, not taken = 0x11, likely not taken (slot nullified) = 0x10.
	.macro	BRT name, insn, want
	li	$t0, 0
	\insn
	addiu	$t0, 1
	addiu	$t0, 0x10
1:	CHK	"\name", $t0, \want
	.endm

# The same for the linking branches; ra must be the branch address + 8
# whether or not the branch is taken.
	.macro	BRL name, insn, want
	li	$t0, 0
	la	$s4, 7f
	li	$ra, 0
7:	\insn
	addiu	$t0, 1
	addiu	$t0, 0x10
1:	move	$s3, $ra
	CHK	"\name", $t0, \want
	addiu	$s4, 8
	CHKR	"\name\()_link", $s3, $s4
	.endm

	.text
	.globl	check_branch
check_branch:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"branch"
	li	$s1, 5
	li	$s2, -3

	BRT	"beq_t", "beq $s1, $s1, 1f", 1
	BRT	"beq_n", "beq $s1, $s2, 1f", 0x11
	BRT	"bne_t", "bne $s1, $s2, 1f", 1
	BRT	"bne_n", "bne $s1, $s1, 1f", 0x11
	BRT	"blez_t0", "blez $zero, 1f", 1
	BRT	"blez_tneg", "blez $s2, 1f", 1
	BRT	"blez_n", "blez $s1, 1f", 0x11
	BRT	"bgtz_t", "bgtz $s1, 1f", 1
	BRT	"bgtz_n", "bgtz $zero, 1f", 0x11
	BRT	"bltz_t", "bltz $s2, 1f", 1
	BRT	"bltz_n", "bltz $zero, 1f", 0x11
	BRT	"bgez_t", "bgez $zero, 1f", 1
	BRT	"bgez_n", "bgez $s2, 1f", 0x11
	BRT	"beql_t", "beql $s1, $s1, 1f", 1
	BRT	"beql_n", "beql $s1, $s2, 1f", 0x10
	BRT	"bnel_t", "bnel $s1, $s2, 1f", 1
	BRT	"bnel_n", "bnel $s1, $s1, 1f", 0x10
	BRT	"blezl_t", "blezl $s2, 1f", 1
	BRT	"blezl_n", "blezl $s1, 1f", 0x10
	BRT	"bgtzl_t", "bgtzl $s1, 1f", 1
	BRT	"bgtzl_n", "bgtzl $s2, 1f", 0x10
	BRT	"bltzl_t", "bltzl $s2, 1f", 1
	BRT	"bltzl_n", "bltzl $s1, 1f", 0x10
	BRT	"bgezl_t", "bgezl $s1, 1f", 1
	BRT	"bgezl_n", "bgezl $s2, 1f", 0x10
	BRT	"j", "j 1f", 1
	BRL	"bltzal_t", "bltzal $s2, 1f", 1
	BRL	"bltzal_n", "bltzal $s1, 1f", 0x11
	BRL	"bgezal_t", "bgezal $s1, 1f", 1
	BRL	"bgezal_n", "bgezal $s2, 1f", 0x11
	BRL	"bltzall_t", "bltzall $s2, 1f", 1
	BRL	"bltzall_n", "bltzall $s1, 1f", 0x10
	BRL	"bgezall_t", "bgezall $zero, 1f", 1
	BRL	"bgezall_n", "bgezall $s2, 1f", 0x10
	BRL	"jal", "jal 1f", 1

	# jr / jalr through registers
	la	$t1, 1f
	BRT	"jr", "jr $t1", 1
	la	$t1, 1f
	la	$s4, 7f
	li	$t0, 0
7:	jalr	$s5, $t1
	addiu	$t0, 1
	addiu	$t0, 0x10
1:	CHK	"jalr_rd", $t0, 1
	addiu	$s4, 8
	CHKR	"jalr_rd_link", $s5, $s4

	# The branch decides on the registers as they were before its slot.
	li	$s4, 0
	li	$t0, 0
	beq	$s4, $zero, 1f
	li	$s4, 5
	li	$t0, 0x10
1:	CHK	"slot_writes_branch_src", $t0, 0
	CHK	"slot_write_done", $s4, 5
	la	$t1, 1f
	li	$t0, 0
	jr	$t1
	move	$t1, $zero
	li	$t0, 0x10
1:	CHK	"slot_writes_jr_src", $t0, 0
	# The slot sees the link the jump wrote.
	la	$t1, 1f
	la	$t7, 7f
7:	jalr	$t1
	move	$t6, $ra
1:	addiu	$t7, 8
	CHKR	"jalr_link_in_slot", $t6, $t7

	# A counted backward loop.
	li	$t1, 10
	li	$t0, 0
2:	addiu	$t1, -1
	bnez	$t1, 2b
	addiu	$t0, 3
	CHK	"loop_back", $t0, 30

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16
