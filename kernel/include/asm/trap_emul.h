/* What the trap handlers offer the rest of the kernel: the resume address
 * after a delay-slot exception, the unaligned-access counter and the
 * floating-point simulator with its register moves. */
#ifndef _ASM_TRAP_EMUL_H
#define _ASM_TRAP_EMUL_H
#include <stdint.h>

struct trap_frame;

extern "C" {
/* Sets the frame's EPC to where execution continues after the branch at
 * EPC (links written); 0, or -14 after SIGBUS (EPC not word aligned) or
 * SIGSEGV (the branch cannot be read). */
int compute_return_epc(trap_frame* frame);

/* Past the faulting instruction: through the branch when it sat in a delay
 * slot, else EPC + 4. 0 or -14 as above. */
int skip_faulting_instruction(trap_frame* frame);

/* Address errors served by the emulation path (the CPU information text
 * shows it). */
extern unsigned long unaligned_instructions;

/* Completes or refuses one instruction that raised the unimplemented-
 * operation exception; refusals send SIGILL to the current task. */
void fp_simulate(unsigned long insn);

/* The live floating-point registers (the unit must be usable). */
uint32_t fp_get_single(unsigned n);
void fp_set_single(unsigned n, uint32_t value);
/* The pair at even register n; the odd register is the upper word. */
uint64_t fp_get_double(unsigned n);
}

#endif
