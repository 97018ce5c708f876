/* Programs never get the floating-point unit: an FP instruction raises
 * SIGFPE, and once the handler returns the program goes on after the
 * instruction (the kernel already stepped over it). */
#include <tamro_signal.h>
#include <tamro_test.h>

extern char trap_fp_insn[], trap_fp_after[];
static volatile int fpes;
static volatile unsigned long seen_pc;

static void on_fpe(int sig, siginfo_t* info, struct user_context* uc)
{
    fpes++;
    CHECK_EQ(sig, SIGFPE);
    seen_pc = (unsigned long)uc->uc_mcontext.sc_pc;
}

/* Returns 1 when the instruction after the FP one ran. */
static int __attribute__((noinline)) do_fp(void)
{
    int went_on = 0;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set hardfloat\n\t"
                         ".globl trap_fp_insn, trap_fp_after\n"
                         "trap_fp_insn:\n\tadd.s $f0, $f2, $f4\n"
                         "trap_fp_after:\n\tli %0, 1\n\t.set pop"
                         : "+r"(went_on)
                         :
                         : "memory");
    return went_on;
}

int main(void)
{
    CHECK_EQ(set_handler(SIGFPE, (void*)on_fpe, SA_SIGINFO), 0);
    CHECK_EQ(do_fp(), 1);
    CHECK_EQ(fpes, 1);
    CHECK_EQ(seen_pc, (unsigned long)trap_fp_after);
    if (!test_failures)
        puts("SIGFPE, then on after the instruction");
    return test_result();
}
