// STAND-INS for the handlers behind the exception table that later work
// provides (page faults, traps and instruction emulation, signal delivery,
// tracing). Each keeps its final name and
// signature. Where the finished behaviour is already fully known and needs
// nothing that is missing (bus errors, watch, reserved codes) it is done
// here; everything else stops the machine with a line that
// names what is missing, never pretending to have handled the event.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>

// Stop on an exception whose handler does not exist yet.
[[noreturn]] static void not_built(trap_frame* frame, const char* what)
{
    printk("<1>%s at %08lx (%s mode): its handler is not built yet\n", what, frame->epc,
           user_mode(frame) ? "user" : "kernel");
    print_oops("Oops", frame, nullptr, 0);
}

// A kernel-mode fault on a user address inside the copy routines resumes at
// the fix-up the exception table names; any other fault stops.
static bool kernel_fixup(trap_frame* frame, unsigned long address)
{
    return fixup_exception_at(frame, address) != 0;
}

extern "C" {

// Real: the page-fault handler (address-space areas, stack growth, SIGSEGV
// and SIGBUS for programs). Now: only the kernel's fix-up path exists.
void do_page_fault(trap_frame* frame, unsigned long write, unsigned long address)
{
    if (!user_mode(frame)) {
        if (kernel_fixup(frame, address))
            return;
        printk("<1>Unable to handle kernel paging request at virtual address %08lx, epc == %08lx, "
               "ra == %08lx\n",
               address, frame->epc, frame->regs[31]);
        print_oops("Oops", frame, "fault.c:do_page_fault", 153);
    }
    current->thread.cp0_badvaddr = address;
    current->thread.error_code = write;
    not_built(frame, "Page fault of a program");
}

// Real: emulates unaligned loads and stores. Now: a kernel access on a user
// address takes its fix-up; anything else stops.
void emulate_unaligned_access(trap_frame* frame)
{
    if (!user_mode(frame) && kernel_fixup(frame, frame->badvaddr))
        return;
    not_built(frame, "Address error");
}

void trap_insn_bus_error(trap_frame* frame) { insn_bus_error_hook(frame); }
void trap_data_bus_error(trap_frame* frame) { data_bus_error_hook(frame); }

void bus_error_default(trap_frame* frame)
{
    printk("Got Bus Error at %08x\n", (unsigned)frame->epc);
    dump_registers(frame);
    for (;;)
        barrier();
}

// Real: signals for programs (SIGTRAP, SIGILL, SIGFPE, SIGSEGV) and the
// instruction emulation; none exist yet.
void trap_breakpoint(trap_frame* frame) { not_built(frame, "Breakpoint"); }
void trap_trap_instruction(trap_frame* frame) { not_built(frame, "Trap instruction"); }
void trap_reserved_instruction(trap_frame* frame) { not_built(frame, "Reserved instruction"); }
void trap_coprocessor_unusable(trap_frame* frame) { not_built(frame, "Coprocessor unusable"); }
void trap_overflow(trap_frame* frame) { not_built(frame, "Arithmetic overflow"); }
void trap_fp_exception(trap_frame* frame, unsigned long control) { not_built(frame, "Floating-point exception"); }

void trap_watch(trap_frame* frame)
{
    dump_registers(frame);
    panic("Caught WATCH exception - probably caused by stack overflow.");
}

void trap_reserved_code(trap_frame* frame)
{
    panic("Caught reserved exception - should not happen.");
}

// Real: dequeues and delivers signals on the way to user mode. Signals are
// queued now, but only kernel threads run, and they never return to user
// mode: reaching this means a program ran before its signal frames exist.
int deliver_signals(void* oldset, trap_frame* frame)
{
    panic("deliver_signals: signal delivery is not built yet (sigpending %d)", current->sigpending);
}

// Real: stops a traced task around each system call. Nothing can trace yet.
void syscall_trace_hook(void)
{
    panic("syscall_trace_hook: tracing is not built yet (flags %08lx)", current->flags);
}

} // extern "C"
