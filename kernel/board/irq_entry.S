/* Exception code 0: the full frame, interrupts off for the decode, then the
 * common return path, where pending soft interrupts run. */
#include <asm/stackframe.h>

	.set	noreorder
	BUILD_HANDLER vr41xx_irq_entry, vr41xx_irq_dispatch, CLI
