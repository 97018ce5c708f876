/*
 * Block copy: __copy_user and memcpy are one routine, memmove sits beside it.
 *
 * In:  a0 destination, a1 source, a2 count; for copies from user space a3
 *      holds source + count (the load-fault path needs the source end).
 * Out: v0 the destination (memcpy), a2 the bytes not copied (__copy_user).
 * Uses only at, v0, a0-a3, t0-t9 and ra; $28 stays the current task.
 *
 * Destination and source always advance together, and a2 holds what was
 * left when the current step began, so a faulting store needs no work at
 * all. Every user access has an exception-table entry; the copy loops spend
 * no instruction on fault detection. No user access sits in a branch delay
 * slot: the fault's EPC would name the branch.
 */
#include <asm/regdef.h>
#include <asm/uaccess.h>
#include <generated/asm-offsets.h>

/* Loads of the source, stores to the destination, loads of the misaligned head. */
#define LD(insn, reg, addr) EX insn, reg, addr, .Lcu_load
#define ST(insn, reg, addr) EX insn, reg, addr, .Lcu_store
#define LDH(insn, reg, addr) EX insn, reg, addr, .Lcu_head_load

	/* Four words at \off, all loaded before any is stored. */
	.macro	COPY16 off, r0, r1, r2, r3
	LD(lw, \r0, (\off+0)(a1))
	LD(lw, \r1, (\off+4)(a1))
	LD(lw, \r2, (\off+8)(a1))
	LD(lw, \r3, (\off+12)(a1))
	ST(sw, \r0, (\off+0)(a0))
	ST(sw, \r1, (\off+4)(a0))
	ST(sw, \r2, (\off+8)(a0))
	ST(sw, \r3, (\off+12)(a0))
	.endm

	/* The same into a destination of any alignment: partial-word pairs. */
	.macro	UCOPY16 off, r0, r1, r2, r3
	LD(lw, \r0, (\off+0)(a1))
	LD(lw, \r1, (\off+4)(a1))
	LD(lw, \r2, (\off+8)(a1))
	LD(lw, \r3, (\off+12)(a1))
	ST(swr, \r0, (\off+0)(a0))
	ST(swl, \r0, (\off+3)(a0))
	ST(swr, \r1, (\off+4)(a0))
	ST(swl, \r1, (\off+7)(a0))
	ST(swr, \r2, (\off+8)(a0))
	ST(swl, \r2, (\off+11)(a0))
	ST(swr, \r3, (\off+12)(a0))
	ST(swl, \r3, (\off+15)(a0))
	.endm

	.macro	COPY32 off, mac
	\mac	\off, t0, t1, t2, t3
	\mac	(\off+16), t4, t5, t6, t7
	.endm

	.text
	.set	noreorder
	.align	2
	.globl	memcpy
	.globl	__copy_user
	.ent	memcpy
memcpy:
__copy_user:
	move	v0, a0
	sltiu	t0, a2, 8
	bnez	t0, .Lcu_bytes
	xor	t1, a0, a1
	andi	t1, t1, 3
	bnez	t1, .Lcu_misaligned
	andi	t0, a1, 1

	/* Same alignment: a byte and a halfword bring both to a word boundary. */
	beqz	t0, 1f
	nop
	LD(lbu, t2, 0(a1))
	ST(sb, t2, 0(a0))
	addiu	a2, a2, -1
	addiu	a1, a1, 1
	addiu	a0, a0, 1
1:	andi	t0, a1, 2
	beqz	t0, 2f
	nop
	LD(lhu, t2, 0(a1))
	ST(sh, t2, 0(a0))
	addiu	a2, a2, -2
	addiu	a1, a1, 2
	addiu	a0, a0, 2
2:	sltiu	t0, a2, 56
	bnez	t0, .Lcu_words
	andi	t0, a1, 4

	/* Source to a 32-byte boundary: one, two, then four words. */
	beqz	t0, 3f
	nop
	LD(lw, t0, 0(a1))
	ST(sw, t0, 0(a0))
	addiu	a2, a2, -4
	addiu	a1, a1, 4
	addiu	a0, a0, 4
3:	andi	t0, a1, 8
	beqz	t0, 4f
	nop
	LD(lw, t0, 0(a1))
	LD(lw, t1, 4(a1))
	ST(sw, t0, 0(a0))
	ST(sw, t1, 4(a0))
	addiu	a2, a2, -8
	addiu	a1, a1, 8
	addiu	a0, a0, 8
4:	andi	t0, a1, 16
	beqz	t0, 5f
	nop
	COPY16	0, t0, t1, t2, t3
	addiu	a2, a2, -16
	addiu	a1, a1, 16
	addiu	a0, a0, 16

	/* One step from here to the byte tail: a2 stays put until it ends. */
5:	srl	t8, a2, 7
	beqz	t8, 6f
	sll	t8, t8, 7
	addu	t9, a1, t8
	addiu	t9, t9, -128		/* source of the last block */
.Lcu_loop128:
	COPY32	0, COPY16
	COPY32	32, COPY16
	COPY32	64, COPY16
	COPY32	96, COPY16
	addiu	a0, a0, 128
	bne	a1, t9, .Lcu_loop128
	addiu	a1, a1, 128
6:	andi	t0, a2, 64
	beqz	t0, 7f
	nop
	COPY32	0, COPY16
	COPY32	32, COPY16
	addiu	a1, a1, 64
	addiu	a0, a0, 64
7:	andi	t0, a2, 32
	beqz	t0, 8f
	andi	t0, a2, 0x1c
	COPY32	0, COPY16
	addiu	a1, a1, 32
	addiu	a0, a0, 32
	b	8f
	andi	t0, a2, 0x1c

	/* Whole words, then the last 0-3 bytes: fewer than 56 bytes were left
	 * (t0 = a2 & 0x3c), or the blocks are done (t0 = a2 & 0x1c). */
.Lcu_words:
	andi	t0, a2, 0x3c
8:	beqz	t0, .Lcu_tail
	addu	t9, a1, t0
1:	LD(lw, t1, 0(a1))
	ST(sw, t1, 0(a0))
	addiu	a1, a1, 4
	bne	a1, t9, 1b
	addiu	a0, a0, 4
.Lcu_tail:
	andi	a2, a2, 3
.Lcu_bytes:
	beqz	a2, .Lcu_done
	nop
1:	LD(lbu, t0, 0(a1))
	ST(sb, t0, 0(a0))
	addiu	a2, a2, -1
	addiu	a1, a1, 1
	bnez	a2, 1b
	addiu	a0, a0, 1
.Lcu_done:
	jr	ra
	nop

	/*
	 * Mutually misaligned, at least 8 bytes: copy 8 bytes with partial
	 * words, then advance only to the source's next 8-byte boundary (the
	 * bytes past it are copied again). From there the source is loaded
	 * with whole words and every store is a partial-word pair.
	 */
.Lcu_misaligned:
	LDH(lwr, t0, 0(a1))
	LDH(lwl, t0, 3(a1))
	LDH(lwr, t1, 4(a1))
	LDH(lwl, t1, 7(a1))
	ST(swr, t0, 0(a0))
	ST(swl, t0, 3(a0))
	ST(swr, t1, 4(a0))
	ST(swl, t1, 7(a0))
	subu	t2, zero, a1
	andi	t2, t2, 7
	addu	a1, a1, t2
	addu	a0, a0, t2
	subu	a2, a2, t2
	sltiu	t0, a2, 56
	beqz	t0, .Lcu_mbig
	andi	t0, a2, 0x3c
	beqz	t0, .Lcu_tail
	addu	t9, a1, t0
1:	LD(lw, t1, 0(a1))
	ST(swr, t1, 0(a0))
	ST(swl, t1, 3(a0))
	addiu	a1, a1, 4
	bne	a1, t9, 1b
	addiu	a0, a0, 4
	b	.Lcu_tail
	nop

.Lcu_mbig:
	andi	t0, a1, 8
	beqz	t0, 1f
	nop
	LD(lw, t0, 0(a1))
	LD(lw, t1, 4(a1))
	ST(swr, t0, 0(a0))
	ST(swl, t0, 3(a0))
	ST(swr, t1, 4(a0))
	ST(swl, t1, 7(a0))
	addiu	a2, a2, -8
	addiu	a1, a1, 8
	addiu	a0, a0, 8
1:	andi	t0, a1, 16
	beqz	t0, 2f
	nop
	UCOPY16	0, t0, t1, t2, t3
	addiu	a2, a2, -16
	addiu	a1, a1, 16
	addiu	a0, a0, 16
2:	srl	t8, a2, 7
	beqz	t8, 3f
	sll	t8, t8, 7
	addu	t9, a1, t8
	addiu	t9, t9, -128
.Lcu_mloop128:
	COPY32	0, UCOPY16
	COPY32	32, UCOPY16
	COPY32	64, UCOPY16
	COPY32	96, UCOPY16
	addiu	a0, a0, 128
	bne	a1, t9, .Lcu_mloop128
	addiu	a1, a1, 128
3:	andi	t0, a2, 64
	beqz	t0, 4f
	nop
	COPY32	0, UCOPY16
	COPY32	32, UCOPY16
	addiu	a1, a1, 64
	addiu	a0, a0, 64
4:	andi	t0, a2, 32
	beqz	t0, 5f
	nop
	COPY32	0, UCOPY16
	addiu	a1, a1, 32
	addiu	a0, a0, 32
5:	andi	t0, a2, 0x1c
	beqz	t0, .Lcu_tail
	addu	t9, a1, t0
6:	LD(lw, t1, 0(a1))
	ST(swr, t1, 0(a0))
	ST(swl, t1, 3(a0))
	addiu	a1, a1, 4
	bne	a1, t9, 6b
	addiu	a0, a0, 4
	b	.Lcu_tail
	nop
	.end	memcpy

	/*
	 * Fault recovery; t0 gets the faulting address from the task's
	 * thread_state.
	 *
	 * A head load may fault on the upper partial word after the lower one
	 * read bytes that were never stored, so the bytes up to the fault
	 * (rounded down to its word: the partial load names its last byte) are
	 * moved singly before the common load path runs.
	 */
	.section .fixup, "ax"
.Lcu_head_load:
	lw	t0, THREAD_BADUADDR(gp)
	li	t1, -4
	and	t0, t0, t1
	sltu	t1, t0, a1
	beqz	t1, 1f
	move	t2, a1
	move	t0, a1
1:	move	t3, a0
2:	beq	t2, t0, .Lcu_load_at
	nop
	EX	lbu, t1, 0(t2), .Lcu_load
	EX	sb, t1, 0(t3), .Lcu_store
	addiu	t2, t2, 1
	b	2b
	addiu	t3, t3, 1

	/*
	 * A load fault: source end - fault address is what was not copied;
	 * the matching destination bytes are cleared.
	 */
.Lcu_load:
	lw	t0, THREAD_BADUADDR(gp)
.Lcu_load_at:
	subu	t1, t0, a1
	sltu	t2, t1, a2
	beqz	t2, .Lcu_load_odd
	subu	t8, a3, t0
	addiu	t2, t8, -1
	sltu	t2, t2, a2
	beqz	t2, .Lcu_load_odd
	nop
	addu	a0, a0, t1
	move	a1, zero
	move	a2, t8
	move	t9, ra
	jal	__bzero
	nop
	move	a2, t8
	jr	t9
	nop

	/*
	 * A fault address outside the current step: the fault path is broken
	 * or a3 is not a source end (memcpy). Count as a store fault does,
	 * and when a3 is a believable end clear from the current destination
	 * on, so that nothing stale is left behind; otherwise touch nothing.
	 */
.Lcu_load_odd:
	subu	t1, a3, a1
	addiu	t2, t1, -1
	sltu	t2, t2, a2
	beqz	t2, .Lcu_store
	move	t8, a2
	move	a2, t1
	move	a1, zero
	move	t9, ra
	jal	__bzero
	nop
	move	a2, t8
	jr	t9
	nop

	/* A store fault: a2 already says what was left when the step began. */
.Lcu_store:
	jr	ra
	nop
	.previous

/*
 * memmove: forwards through memcpy when the destination lies below the
 * source, else backwards a byte at a time. memcpy's misaligned head reads
 * up to 7 source bytes again after storing its 8, so a destination fewer
 * than 8 bytes below the source is moved forwards by bytes instead.
 */
	.text
	.align	2
	.globl	memmove
	.ent	memmove
memmove:
	sltu	t0, a0, a1
	beqz	t0, 3f
	subu	t1, a1, a0
	sltiu	t1, t1, 8
	beqz	t1, memcpy
	move	v0, a0
	beqz	a2, 2f
	addu	t2, a1, a2
1:	lbu	t0, 0(a1)
	addiu	a1, a1, 1
	sb	t0, 0(a0)
	bne	a1, t2, 1b
	addiu	a0, a0, 1
2:	jr	ra
	nop

3:	move	v0, a0
	beqz	a2, 2b
	addu	t1, a1, a2
	addu	t2, a0, a2
4:	lbu	t0, -1(t1)
	addiu	t1, t1, -1
	sb	t0, -1(t2)
	bne	t1, a1, 4b
	addiu	t2, t2, -1
	jr	ra
	nop
	.end	memmove
