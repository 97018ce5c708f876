// Offsets of the records the assembly entry paths touch. Compiled to
// assembly at build time only; the "->NAME value" lines become
// generated/asm-offsets.h.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tamro/sched.h>
#include <stddef.h>

// Prints structure sizes and member offsets as text, one line for each use of DEFINE. The value
// goes in as an immediate operand, so it has to be a compile-time constant, and it comes out
// inside an .ascii string behind its symbol. The other macros only build the symbol and the offset
// for it, and asm_offsets gives the statements a body to stand in.
#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %0\"" : : "i"((long)(val)))
#define TF(sym, member) DEFINE(TF_##sym, offsetof(trap_frame, member))
#define TS(sym, member) DEFINE(TS_##sym, offsetof(thread_state, member))
#define TASK(sym, member) DEFINE(TASK_##sym, offsetof(task_struct, member))
// Measured from the start of the task, not of its thread member, so one displacement from a task
// pointer reaches the field. With thread at 512 and reg29 at 32, TS_REG29 would be 32 and
// THREAD_REG29 544.
#define THREAD(sym, member) DEFINE(THREAD_##sym, offsetof(task_struct, thread) + offsetof(thread_state, member))

extern "C" void asm_offsets(void);
void asm_offsets(void)
{
    DEFINE(TF_SIZE, sizeof(trap_frame));
    TF(ARG5, arg5);
    TF(ARG6, arg6);
// Pastes the number into the symbol as well as the index: R(4) gives TF_R4 from regs[4].
#define R(n) TF(R##n, regs[n])
    R(0); R(1); R(2); R(3); R(4); R(5); R(6); R(7); R(8); R(9); R(10); R(11); R(12); R(13); R(14); R(15);
    R(16); R(17); R(18); R(19); R(20); R(21); R(22); R(23); R(24); R(25); R(26); R(27); R(28); R(29); R(30);
    R(31);
    TF(LO, lo);
    TF(HI, hi);
    TF(EPC, epc);
    TF(BADVADDR, badvaddr);
    TF(STATUS, status);
    TF(CAUSE, cause);

    DEFINE(TS_SIZE, sizeof(thread_state));
    TS(REG16, reg16);
    TS(REG29, reg29);
    TS(REG30, reg30);
    TS(REG31, reg31);
    TS(STATUS, cp0_status);
    TS(FPU, fpu_regs);
    TS(FPU_CSR, fpu_csr);
    TS(BADVADDR, cp0_badvaddr);
    TS(BADUADDR, cp0_baduaddr);
    TS(ERROR_CODE, error_code);
    TS(TRAP_NO, trap_no);
    TS(MFLAGS, mflags);
    TS(ADDR_LIMIT, addr_limit);

    TASK(STATE, state);
    TASK(FLAGS, flags);
    TASK(SIGPENDING, sigpending);
    TASK(NEED_RESCHED, need_resched);
    TASK(THREAD, thread);
    THREAD(REG16, reg16);
    THREAD(REG17, reg17);
    THREAD(REG18, reg18);
    THREAD(REG19, reg19);
    THREAD(REG20, reg20);
    THREAD(REG21, reg21);
    THREAD(REG22, reg22);
    THREAD(REG23, reg23);
    THREAD(REG29, reg29);
    THREAD(REG30, reg30);
    THREAD(REG31, reg31);
    THREAD(STATUS, cp0_status);
    THREAD(FPU, fpu_regs);
    THREAD(FPU_CSR, fpu_csr);
    THREAD(BADVADDR, cp0_badvaddr);
    THREAD(BADUADDR, cp0_baduaddr);
    THREAD(ERROR_CODE, error_code);
    THREAD(ADDR_LIMIT, addr_limit);
    THREAD(OWN_STACK_TOP, own_stack_top);
    DEFINE(TASK_SIZE_BYTES, sizeof(task_struct));
}
