/* Exception vectors, the handler table and the handlers behind it. */
#ifndef _ASM_TRAPS_H
#define _ASM_TRAPS_H

/* Exception codes (Cause ExcCode). */
#define EXC_INT 0
#define EXC_MOD 1
#define EXC_TLBL 2
#define EXC_TLBS 3
#define EXC_ADEL 4
#define EXC_ADES 5
#define EXC_IBE 6
#define EXC_DBE 7
#define EXC_SYS 8
#define EXC_BP 9
#define EXC_RI 10
#define EXC_CPU 11
#define EXC_OV 12
#define EXC_TR 13
#define EXC_VCEI 14
#define EXC_FPE 15
#define EXC_WATCH 23
#define EXC_VCED 31

#ifndef __ASSEMBLY__
struct trap_frame;

extern "C" {
typedef void (*bus_error_hook)(trap_frame* frame);

/* Entry address per exception code, read by the dispatcher at 0x80000180. */
extern unsigned long exception_handlers[32];
/* Page directory of the running address space, read by the refill handler. */
extern unsigned long* current_pgd;
/* Top of the current task's kernel stack (block + 0x1fe0). */
extern unsigned long kernel_stack_top;

extern unsigned char watch_available, vce_available, dedicated_iv_available;
extern unsigned long vced_count, vcei_count;
extern bus_error_hook insn_bus_error_hook, data_bus_error_hook;

void trap_setup(void);
/* Install an entry stub for an exception code; returns the previous one. */
void* set_trap_handler(int code, void* handler);

/* Entry stubs (assembly); each saves a trap_frame and calls a handler. */
extern char handle_mod[], handle_tlbl[], handle_tlbs[], handle_adel[],
    handle_ades[], handle_ibe[], handle_dbe[], handle_sys[], handle_bp[], handle_ri[], handle_cpu[],
    handle_ov[], handle_tr[], handle_fpe[], handle_watch[], handle_reserved[];

/* What the stubs call. */
void do_insn_bus_error(trap_frame* frame);
void do_watch(trap_frame* frame);
void do_reserved_code(trap_frame* frame);

/* Handlers of the traps, page faults, signals and cache code. */
void do_page_fault(trap_frame* frame, unsigned long write, unsigned long address);
void emulate_unaligned_access(trap_frame* frame);
void trap_insn_bus_error(trap_frame* frame);
void trap_data_bus_error(trap_frame* frame);
__attribute__((noreturn)) void bus_error_default(trap_frame* frame);
void trap_breakpoint(trap_frame* frame);
void trap_reserved_instruction(trap_frame* frame);
void trap_coprocessor_unusable(trap_frame* frame);
void trap_overflow(trap_frame* frame);
void trap_trap_instruction(trap_frame* frame);
void trap_fp_exception(trap_frame* frame, unsigned long control);
void trap_watch(trap_frame* frame);
void trap_reserved_code(trap_frame* frame);
void dump_registers(trap_frame* frame);
// The oops report's "Stack:" words and "Call Trace:" kernel addresses, both
// from sp to the end of its 4 KB page.
void show_stack(unsigned long sp);
void show_trace(unsigned long sp);
int deliver_signals(void* oldset, trap_frame* frame);

#ifdef TAMRO_TEST_IMAGE
/* Tests divert the end of the reserved-code path to watch the report. */
extern void (*reserved_code_tail)(trap_frame* frame);
#endif
}
#endif

#endif
