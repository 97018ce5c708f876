/* Image entry: the boot loader jumps here with a0 = argc, a1 = argv. */
#include <asm/regdef.h>
#include <asm/page.h>

	.set	noreorder
	.section .text.entry, "ax"
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	la	gp, init_task_union
	addiu	t0, gp, KERNEL_STACK_TOP_OFFSET
	la	t1, kernel_stack_top
	sw	t0, 0(t1)
	addiu	sp, t0, -16

	/* Zero-initialised data, a word at a time; a0/a1 stay untouched. */
	la	t0, __bss_start
	la	t1, _end
	beq	t0, t1, 2f
	nop
1:	sw	zero, 0(t0)
	addiu	t0, t0, 4
	bne	t0, t1, 1b
	nop
2:
	jal	arch_boot_init
	nop
3:	b	3b
	nop
	.end	kernel_entry

	/* Written before the zero-initialised data is cleared. */
	.data
	.globl	kernel_stack_top
	.align	2
kernel_stack_top:
	.word	0
