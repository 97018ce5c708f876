/* break raises SIGTRAP from the kernel and leaves the program counter on
 * the break itself: the handler must step over it to go on. */
#include <tamro_signal.h>
#include <tamro_test.h>

extern char trap_break_insn[];
static volatile int traps;
static volatile unsigned long seen_pc;
static volatile int seen_code;

static void on_trap(int sig, siginfo_t* info, struct user_context* uc)
{
    traps++;
    CHECK_EQ(sig, SIGTRAP);
    seen_code = info->si_code;
    seen_pc = (unsigned long)uc->uc_mcontext.sc_pc;
    uc->uc_mcontext.sc_pc += 4;
}

static void __attribute__((noinline)) do_break(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         ".globl trap_break_insn\n"
                         "trap_break_insn:\n\tbreak\n\tnop\n\t.set pop"
                         :
                         :
                         : "memory");
}

int main(void)
{
    CHECK_EQ(set_handler(SIGTRAP, (void*)on_trap, SA_SIGINFO), 0);
    do_break();
    CHECK_EQ(traps, 1);
    CHECK_EQ(seen_pc, (unsigned long)trap_break_insn);
    CHECK_EQ(seen_code, SI_KERNEL);
    do_break();
    CHECK_EQ(traps, 2);
    if (!test_failures)
        puts("SIGTRAP on the break");
    return test_result();
}
