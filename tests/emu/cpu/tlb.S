# The TLB: tlbwi/tlbwr/tlbp/tlbr, refill through the 0x80000000 vector,
# invalid and modified pages, ASID matching, and user mode running from
# a mapped page.

#include "macros.inc"

	.equ	ST_USER, 0x10000012	# CU0 | KSU user | EXL, for ERET
	.equ	UVA, 0x00010000		# where the user page is mapped

# TSET index, entryhi, lo0label, lo0flags, lo1label, lo1flags
	.macro	TSET idx, hi, l0, f0, l1, f1
	li	$a0, \idx
	li	$a1, \hi
	ELO	$a2, \l0, \f0
	ELO	$a3, \l1, \f1
	jal	tlb_set
	nop
	.endm

# UCALL label, status: run user code at label (in upage) until it
# traps; the handler brings us back to kernel label 1.
	.macro	UCALL label, status=ST_USER
	EXPECT	1f
	li	$t9, \status
	mtc0	$t9, C0_STATUS
	li	$t9, UVA + (\label - upage)
	mtc0	$t9, C0_EPC
	nop
	nop
	eret
1:	li	$t9, ST_KERNEL
	mtc0	$t9, C0_STATUS
	.endm

	# The user program, run one trap at a time; each test ends in a
	# syscall in case the instruction under test does not trap.
	.section .text.user, "ax"
	.balign	4096
upage:
u_kseg:	lw	$t0, 0($t1)
	syscall
	.set	gp=64
u_dsll:	dsll	$t0, $t0, 1
	syscall
	.set	gp=32
u_sys:	addiu	$t0, 1
	syscall
u_load:	lui	$t0, UVA >> 16
	lw	$t0, 0x1008($t0)
	syscall
u_cp0:	mfc0	$t0, C0_STATUS
	syscall
u_cache: cache	0x15, 0($zero)
	syscall
	.balign	4096

	.text
	.section .bss.pages, "aw", @nobits
	.balign	4096
	.globl	page0, page1
page0:	.space	4096
page1:	.space	4096

	.text
# tlb_set(index, entryhi, lo0, lo1); keeps the current ASID.
tlb_set:
	mfc0	$t0, C0_ENTRYHI
	mtc0	$a0, C0_INDEX
	mtc0	$a1, C0_ENTRYHI
	mtc0	$a2, C0_ENTRYLO0
	mtc0	$a3, C0_ENTRYLO1
	nop
	tlbwi
	nop
	nop
	mtc0	$t0, C0_ENTRYHI
	jr	$ra
	nop

	.globl	check_tlb
check_tlb:
	addiu	$sp, -16
	sw	$ra, 12($sp)
	SECTION	"tlb"

	# Page contents: page0 word i = 0xa0000000 + i, page1 0xb0000000 + i.
	la	$t0, page0
	li	$t1, 0xa0000000
	li	$t2, 1024
1:	sw	$t1, 0($t0)
	addiu	$t0, 4
	addiu	$t2, -1
	bnez	$t2, 1b
	addiu	$t1, 1
	la	$t0, page1
	li	$t1, 0xb0000000
	li	$t2, 1024
1:	sw	$t1, 0($t0)
	addiu	$t0, 4
	addiu	$t2, -1
	bnez	$t2, 1b
	addiu	$t1, 1

	# Every entry gets a distinct kseg0 EntryHi, which no lookup uses.
	li	$t0, PM_4K
	mtc0	$t0, C0_PAGEMASK
	mtc0	$zero, C0_ENTRYHI
	mtc0	$zero, C0_CONTEXT
	li	$s4, 0
1:	move	$a0, $s4
	sll	$a1, $s4, 13
	lui	$t0, 0x8000
	or	$a1, $t0
	li	$a2, 0
	jal	tlb_set
	li	$a3, 0
	addiu	$s4, 1
	li	$t0, 32
	bne	$s4, $t0, 1b
	nop
	li	$t0, 8
	mtc0	$t0, C0_WIRED
	nop
	nop
	mfc0	$t0, C0_RANDOM
	sltiu	$t1, $t0, 8
	sltiu	$t2, $t0, 32
	xori	$t1, 1
	and	$t0, $t1, $t2
	CHK	"random_in_wired_range", $t0, 1

	# A wired pair: even page -> page0, odd -> page1.
	TSET	2, 0x00400000, page0, E_C3|E_D|E_V|E_G, page1, E_C3|E_D|E_V|E_G
	lui	$t1, 0x0040
	lw	$t0, 8($t1)
	CHK	"tlb_load_even", $t0, 0xa0000002
	lw	$t0, 0x100c($t1)
	CHK	"tlb_load_odd", $t0, 0xb0000003
	li	$t2, 0x13572468
	lui	$t1, 0x0040
	sw	$t2, 0x10($t1)
	la	$t0, page0
	lw	$t0, 0x10($t0)
	CHK	"tlb_store_even", $t0, 0x13572468
	li	$t2, 0xa0000004
	la	$t0, page0
	sw	$t2, 0x10($t0)

	# tlbp hits the pair from either page, and misses elsewhere.
	li	$t0, 0x00401000
	mtc0	$t0, C0_ENTRYHI
	nop
	nop
	tlbp
	nop
	nop
	mfc0	$t0, C0_INDEX
	CHK	"tlbp_hit_index", $t0, 2
	li	$t0, 0x00402000
	mtc0	$t0, C0_ENTRYHI
	nop
	nop
	tlbp
	nop
	nop
	mfc0	$t0, C0_INDEX
	srl	$t0, 31
	CHK	"tlbp_miss_p", $t0, 1
	mtc0	$zero, C0_ENTRYHI

	# tlbr returns what tlbwi wrote.
	mtc0	$zero, C0_ENTRYLO0
	mtc0	$zero, C0_ENTRYLO1
	mtc0	$zero, C0_PAGEMASK
	li	$t0, 2
	mtc0	$t0, C0_INDEX
	nop
	tlbr
	nop
	nop
	mfc0	$s4, C0_ENTRYHI
	mfc0	$s5, C0_ENTRYLO0
	mfc0	$s6, C0_ENTRYLO1
	mfc0	$s7, C0_PAGEMASK
	mtc0	$zero, C0_ENTRYHI
	CHK	"tlbr_entryhi", $s4, 0x00400000
	ELO	$t0, page0, E_C3|E_D|E_V|E_G
	CHKR	"tlbr_entrylo0", $s5, $t0
	ELO	$t0, page1, E_C3|E_D|E_V|E_G
	CHKR	"tlbr_entrylo1", $s6, $t0
	CHK	"tlbr_pagemask", $s7, PM_4K
	li	$t0, PM_4K
	mtc0	$t0, C0_PAGEMASK

	# Refill on a load: the refill vector, then the retried load.
	REFILL_WITH page0, E_C3|E_D|E_V|E_G, page1, E_C3|E_D|E_V|E_G
	la	$s4, exc_rec
	lw	$s5, RF_COUNT($s4)
	lw	$s6, EX_COUNT($s4)
	lui	$t1, 0x0060
x_rf1:	lw	$s7, 8($t1)
	CHK	"refill_load_value", $s7, 0xa0000002
	lw	$t0, RF_COUNT($s4)
	subu	$t0, $s5
	CHK	"refill_load_count", $t0, 1
	lw	$t0, EX_COUNT($s4)
	subu	$t0, $s6
	CHK	"refill_not_general", $t0, 0
	CHKC	"refill_load_code", RF_CAUSE, 2 << 2
	CHKEX	"refill_load_badvaddr", RF_BAD, 0x00600008
	CHKEX	"refill_load_entryhi", RF_HI, 0x00600000
	la	$t0, x_rf1
	lw	$t1, RF_EPC($s4)
	CHKR	"refill_load_epc", $t1, $t0
	# tlbwr chose an entry above the wired ones
	li	$t0, 0x00600000
	mtc0	$t0, C0_ENTRYHI
	nop
	nop
	tlbp
	nop
	nop
	mfc0	$t0, C0_INDEX
	mtc0	$zero, C0_ENTRYHI
	sltiu	$t1, $t0, 8
	sltiu	$t2, $t0, 32
	xori	$t1, 1
	and	$t0, $t1, $t2
	CHK	"tlbwr_not_wired", $t0, 1
	# and on a store to the odd page
	lw	$s5, RF_COUNT($s4)
	li	$t2, 0x2468ace0
	li	$t1, 0x00800000
	sw	$t2, 0x1004($t1)
	la	$t0, page1
	lw	$t0, 4($t0)
	CHK	"refill_store_value", $t0, 0x2468ace0
	lw	$t0, RF_COUNT($s4)
	subu	$t0, $s5
	CHK	"refill_store_count", $t0, 1
	CHKC	"refill_store_code", RF_CAUSE, 3 << 2
	CHKEX	"refill_store_badvaddr", RF_BAD, 0x00801004
	la	$v1, exc_rec
	lw	$t0, RF_HI($v1)
	srl	$t0, 13
	sll	$t0, 13
	CHK	"refill_store_entryhi_vpn", $t0, 0x00800000
	la	$t0, page1
	li	$t2, 0xb0000001
	sw	$t2, 4($t0)

	# An invalid page is a TLBL/TLBS through the general vector.
	TSET	3, 0x00a00000, page0, E_C3|E_D|E_G, page1, E_C3|E_D|E_V|E_G
	lw	$s5, RF_COUNT($s4)
	li	$t1, 0x00a00000
	li	$t0, 0x77
	EXPECT	1f
x_inv:	lw	$t0, 0x20($t1)
	nop
1:	CHK	"invalid_dest", $t0, 0x77
	CHKC	"invalid_load_code", EX_CAUSE, 2 << 2
	CHKEX	"invalid_load_badvaddr", EX_BAD, 0x00a00020
	CHKEX	"invalid_load_entryhi", EX_HI, 0x00a00000
	la	$t0, x_inv
	lw	$t1, EX_EPC($s4)
	CHKR	"invalid_load_epc", $t1, $t0
	lw	$t0, RF_COUNT($s4)
	subu	$t0, $s5
	CHK	"invalid_no_refill", $t0, 0
	li	$t1, 0x00a00000
	EXPECT	1f
	sw	$t0, 0x24($t1)
	nop
1:	CHKC	"invalid_store_code", EX_CAUSE, 3 << 2
	li	$t1, 0x00a01000
	lw	$t0, 0x20($t1)
	CHK	"invalid_pair_other_valid", $t0, 0xb0000008

	# A clean page (D = 0) is readable; a store raises Mod.
	TSET	4, 0x00c00000, page0, E_C3|E_V|E_G, page1, E_C3|E_V|E_G
	li	$t1, 0x00c00000
	lw	$t0, 0x30($t1)
	CHK	"clean_load", $t0, 0xa000000c
	li	$t2, 0x1111
	EXPECT	1f
x_mod:	sw	$t2, 0x30($t1)
	nop
1:	CHKC	"mod_code", EX_CAUSE, 1 << 2
	CHKEX	"mod_badvaddr", EX_BAD, 0x00c00030
	CHKEX	"mod_entryhi", EX_HI, 0x00c00000
	la	$t0, page0
	lw	$t0, 0x30($t0)
	CHK	"mod_no_write", $t0, 0xa000000c

	# Non-global entries match only their ASID; a miss keeps the ASID.
	TSET	5, 0x00e00021, page0, E_C3|E_D|E_V, page1, E_C3|E_D|E_V
	li	$t0, 0x21
	mtc0	$t0, C0_ENTRYHI
	nop
	nop
	li	$t1, 0x00e00000
	lw	$t0, 4($t1)
	CHK	"asid_match", $t0, 0xa0000001
	REFILL_WITH page1, E_C3|E_D|E_V, page1, E_C3|E_D|E_V
	lw	$s5, RF_COUNT($s4)
	li	$t0, 0x22
	mtc0	$t0, C0_ENTRYHI
	nop
	nop
	li	$t1, 0x00e00000
	lw	$s6, 4($t1)
	mtc0	$zero, C0_ENTRYHI
	CHK	"asid_other_value", $s6, 0xb0000001
	lw	$t0, RF_COUNT($s4)
	subu	$t0, $s5
	CHK	"asid_other_refill", $t0, 1
	CHKEX	"asid_refill_entryhi", RF_HI, 0x00e00022

	# A TLB miss with EXL already set goes to the general vector and
	# leaves EPC alone.
	lw	$s5, RF_COUNT($s4)
	la	$t0, 0x80001234
	mtc0	$t0, C0_EPC
	EXPECT	1f
	li	$t0, ST_KERNEL | 2
	mtc0	$t0, C0_STATUS
	nop
	nop
	li	$t1, 0x01400000
	lw	$t0, 0($t1)
	nop
1:	li	$t0, ST_KERNEL
	mtc0	$t0, C0_STATUS
	CHKC	"exl_miss_code", EX_CAUSE, 2 << 2
	CHKEX	"exl_miss_epc_kept", EX_EPC, 0x80001234
	CHKEX	"exl_miss_badvaddr", EX_BAD, 0x01400000
	lw	$t0, RF_COUNT($s4)
	subu	$t0, $s5
	CHK	"exl_miss_not_refill", $t0, 0

	# User mode from a mapped page.
	TSET	6, UVA, upage, E_C3|E_D|E_V|E_G, page1, E_C3|E_D|E_V|E_G
	la	$t1, page0		# a kseg0 address
	UCALL	u_kseg
	CHKC	"user_kseg_code", EX_CAUSE, 4 << 2
	la	$t7, page0
	la	$v1, exc_rec
	lw	$t4, EX_BAD($v1)
	CHKR	"user_kseg_badvaddr", $t4, $t7
	CHKEX	"user_kseg_epc", EX_EPC, UVA + (u_kseg - upage)
	la	$v1, exc_rec
	lw	$t0, EX_STATUS($v1)
	andi	$t0, 0x1f
	CHK	"user_status_in_handler", $t0, 0x12
	UCALL	u_dsll
	CHKC	"user_64bit_ri", EX_CAUSE, 10 << 2
	CHKEX	"user_64bit_epc", EX_EPC, UVA + (u_dsll - upage)
	li	$t0, 5
	UCALL	u_sys
	CHK	"user_ran", $t0, 6
	CHKC	"user_syscall_code", EX_CAUSE, 8 << 2
	CHKEX	"user_syscall_epc", EX_EPC, UVA + (u_sys - upage) + 4
	UCALL	u_load
	CHK	"user_mapped_load", $t0, 0xb0000002
	UCALL	u_cp0, 0x00000012	# CU0 clear
	CHKC	"user_cp0_unusable", EX_CAUSE, 11 << 2
	UCALL	u_cache, 0x00000012
	CHKC	"user_cache_unusable", EX_CAUSE, 11 << 2
	mfc0	$t0, C0_STATUS
	andi	$t0, 0x1f
	CHK	"back_in_kernel", $t0, 0

	lw	$ra, 12($sp)
	jr	$ra
	addiu	$sp, 16

