/*
 * User-string routines. Ordinary C calls (o32: a0-a2 in, v0 out; they use
 * only t0-t2 besides). The checked forms test the start address against the
 * task's address limit; the _nocheck forms are the same code entered after
 * that test. The one user load of each has an exception-table entry.
 */
#include <abi/errno.h>
#include <asm/regdef.h>
#include <asm/uaccess.h>
#include <generated/asm-offsets.h>

	.text
	.set	noreorder
	.align	2

/* Length including the NUL; 0 for a refused address or a fault. */
	.globl	__strlen_user_asm
	.globl	__strlen_user_nocheck_asm
	.ent	__strlen_user_asm
__strlen_user_asm:
	lw	t0, THREAD_ADDR_LIMIT(gp)
	and	t0, t0, a0
	bltz	t0, .Lsu_refused
	nop
__strlen_user_nocheck_asm:
	move	v0, a0
1:	EX	lbu, t0, 0(v0), .Lsu_zero
	bnez	t0, 1b
	addiu	v0, v0, 1
	jr	ra
	subu	v0, v0, a0
	.end	__strlen_user_asm

/* Length including the NUL when one lies in the first n bytes, else n + 1;
 * 0 for a refused address or a fault. */
	.globl	__strnlen_user_asm
	.globl	__strnlen_user_nocheck_asm
	.ent	__strnlen_user_asm
__strnlen_user_asm:
	lw	t0, THREAD_ADDR_LIMIT(gp)
	and	t0, t0, a0
	bltz	t0, .Lsu_refused
	nop
__strnlen_user_nocheck_asm:
	move	v0, a0
	addu	a1, a0, a1
1:	beq	v0, a1, 2f
	nop
	EX	lbu, t0, 0(v0), .Lsu_zero
	bnez	t0, 1b
	addiu	v0, v0, 1
	jr	ra
	subu	v0, v0, a0
2:	subu	v0, v0, a0
	jr	ra
	addiu	v0, v0, 1
	.end	__strnlen_user_asm

/*
 * Copies up to and including the first NUL, at most n bytes. Returns the
 * bytes copied without the NUL (n when none was met), or -EFAULT for a refused
 * address, a fault, or a string that ran from user into kernel space.
 */
	.globl	__strncpy_from_user_asm
	.globl	__strncpy_from_user_nocheck_asm
	.ent	__strncpy_from_user_asm
__strncpy_from_user_asm:
	lw	t0, THREAD_ADDR_LIMIT(gp)
	and	t0, t0, a1
	bltz	t0, .Lsu_bad
	nop
__strncpy_from_user_nocheck_asm:
	move	v0, a1
	addu	a2, a1, a2
1:	beq	v0, a2, 2f
	nop
	EX	lbu, t0, 0(v0), .Lsu_efault
	addiu	v0, v0, 1
	sb	t0, 0(a0)
	bnez	t0, 1b
	addiu	a0, a0, 1
	addiu	v0, v0, -1		/* the NUL is not counted */
2:	xor	t1, v0, a1
	bltz	t1, .Lsu_bad
	nop
	jr	ra
	subu	v0, v0, a1
	.end	__strncpy_from_user_asm

.Lsu_refused:
	jr	ra
	move	v0, zero
.Lsu_bad:
	jr	ra
	li	v0, -EFAULT

	.section .fixup, "ax"
.Lsu_zero:
	jr	ra
	move	v0, zero
.Lsu_efault:
	jr	ra
	li	v0, -EFAULT
	.previous
