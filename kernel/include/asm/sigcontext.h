/* What a signal handler finds on the user stack: the saved machine state
 * (sigcontext) inside the old or the real-time frame, as abi/signal.h
 * defines them. */
#ifndef _ASM_SIGCONTEXT_H
#define _ASM_SIGCONTEXT_H
#include <abi/sigcontext.h>
#include <tamro/signal.h>

struct trap_frame;

extern "C" {
/* Loads EPC, HI, LO and registers 1-31 from a user sigcontext; Status and
 * the floating-point fields are never taken from the user. 0, or non-zero
 * when the context cannot be read. */
int restore_sigcontext(trap_frame* frame, const sigcontext* sc);
}

#endif
