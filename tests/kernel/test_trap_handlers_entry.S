/* An address-error entry for the trap-handler tests: the same frame as the
 * real stubs (bad virtual address included, interrupts as they were), then
 * ktest_ade_handler(frame) and trap_return. */
#include <asm/stackframe.h>

	.set	noreorder
	.text
	.align	5
	.globl	ktest_ade_entry
	.type	ktest_ade_entry, @function
ktest_ade_entry:
	SAVE_ALL
	mfc0	t0, CP0_BADVADDR
	nop
	sw	t0, TF_BADVADDR(sp)
	KMODE
	jal	ktest_ade_handler
	 move	a0, sp
	j	trap_return
	 nop
	.size	ktest_ade_entry, . - ktest_ade_entry
