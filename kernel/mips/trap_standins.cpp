// STAND-INS for the handlers behind the exception table that later work
// provides (page faults, traps and instruction emulation, signal delivery,
// tracing). Each keeps its final name and
// signature and stops the machine with a line that
// names what is missing, never pretending to have handled the event.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>

extern "C" {

// Real: stops a traced task around each system call. Nothing can trace yet.
void syscall_trace_hook(void)
{
    panic("syscall_trace_hook: tracing is not built yet (flags %08lx)", current->flags);
}

} // extern "C"
