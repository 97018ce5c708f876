/*
 * Block clear: __bzero, and memset in front of it.
 *
 * __bzero in:  a0 destination, a1 32-bit fill pattern, a2 count.
 *         out: v0 the destination, a2 the bytes not filled.
 * memset in:   a0 destination, a1 byte, a2 count; returns the destination.
 * Uses only at, v0, a0-a3, t0-t2 and ra; in particular t8 and t9 survive,
 * which the copy routine's fault path relies on. a3 holds the area's end
 * throughout, so a faulting word or byte store knows what is left.
 */
#include <asm/regdef.h>
#include <asm/uaccess.h>
#include <generated/asm-offsets.h>

#define STA(insn, reg, addr) EX insn, reg, addr, .Lbz_from_fault

	.text
	.set	noreorder
	.align	2
	.globl	memset
	.globl	__bzero
	.ent	memset
memset:
	andi	a1, a1, 0xff
	beqz	a1, __bzero
	sll	t0, a1, 8
	or	a1, a1, t0
	sll	t0, a1, 16
	or	a1, a1, t0
__bzero:
	move	v0, a0
	sltiu	t0, a2, 4
	bnez	t0, .Lbz_bytes
	addu	a3, a0, a2

	/* Up to the next word boundary with one partial store. */
	andi	t0, a0, 3
	beqz	t0, 1f
	nop
	EX	swr, a1, 0(a0), .Lbz_whole
	addiu	t0, t0, -4
	subu	a0, a0, t0
	addu	a2, a2, t0

	/* 64-byte blocks. */
1:	srl	t0, a2, 6
	beqz	t0, 3f
	sll	t0, t0, 6
	addu	t1, a0, t0
	addiu	t1, t1, -64		/* the last block */
2:	STA(sw, a1, 0(a0))
	STA(sw, a1, 4(a0))
	STA(sw, a1, 8(a0))
	STA(sw, a1, 12(a0))
	STA(sw, a1, 16(a0))
	STA(sw, a1, 20(a0))
	STA(sw, a1, 24(a0))
	STA(sw, a1, 28(a0))
	STA(sw, a1, 32(a0))
	STA(sw, a1, 36(a0))
	STA(sw, a1, 40(a0))
	STA(sw, a1, 44(a0))
	STA(sw, a1, 48(a0))
	STA(sw, a1, 52(a0))
	STA(sw, a1, 56(a0))
	STA(sw, a1, 60(a0))
	bne	a0, t1, 2b
	addiu	a0, a0, 64

	/* 0-15 words: jump into the tail of 16 stores that end at a0. */
3:	andi	t0, a2, 0x3c
	addu	a0, a0, t0
	la	t1, 4f
	subu	t1, t1, t0
	jr	t1
	nop
	STA(sw, a1, -64(a0))
	STA(sw, a1, -60(a0))
	STA(sw, a1, -56(a0))
	STA(sw, a1, -52(a0))
	STA(sw, a1, -48(a0))
	STA(sw, a1, -44(a0))
	STA(sw, a1, -40(a0))
	STA(sw, a1, -36(a0))
	STA(sw, a1, -32(a0))
	STA(sw, a1, -28(a0))
	STA(sw, a1, -24(a0))
	STA(sw, a1, -20(a0))
	STA(sw, a1, -16(a0))
	STA(sw, a1, -12(a0))
	STA(sw, a1, -8(a0))
	STA(sw, a1, -4(a0))
4:	andi	t0, a2, 3
	beqz	t0, 5f
	nop
	/* The last 1-3 bytes: one partial store ending at the last byte. */
	EX	swl, a1, -1(a3), .Lbz_part
5:	jr	ra
	move	a2, zero

.Lbz_bytes:
	beqz	a2, 5b
	nop
6:	STA(sb, a1, 0(a0))
	addiu	a0, a0, 1
	bne	a0, a3, 6b
	nop
	jr	ra
	move	a2, zero
	.end	memset

	.section .fixup, "ax"
	/* The leading partial word: nothing is counted as done. */
.Lbz_whole:
	jr	ra
	nop
	/* A word or byte store: from the faulting address to the end. */
.Lbz_from_fault:
	lw	t0, THREAD_BADUADDR(gp)
	jr	ra
	subu	a2, a3, t0
	/* The trailing partial word. */
.Lbz_part:
	jr	ra
	andi	a2, a2, 3
	.previous
