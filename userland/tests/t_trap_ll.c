/* The VR41xx has no load-linked or store-conditional: ll and sc are
 * reserved instructions, SIGILL, with the program counter already past
 * them. Without a handler the program dies of it. */
#include <tamro_signal.h>
#include <tamro_test.h>

extern char trap_sc_insn[];
static volatile int ills;
static volatile unsigned long seen_pc;
static int word = 5;

static void on_ill(int sig, siginfo_t* info, struct user_context* uc)
{
    ills++;
    CHECK_EQ(sig, SIGILL);
    seen_pc = (unsigned long)uc->uc_mcontext.sc_pc;
}

static void __attribute__((noinline)) do_sc(void)
{
    unsigned long v = 7;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set mips2\n\t"
                         ".globl trap_sc_insn\n"
                         "trap_sc_insn:\n\tsc %0, 0(%1)\n\tnop\n\t.set pop"
                         : "+r"(v)
                         : "r"(&word)
                         : "memory");
}

static void do_ll(void)
{
    unsigned long v;
    __asm__ __volatile__(".set push\n\t.set mips2\n\tll %0, 0(%1)\n\t.set pop" : "=r"(v) : "r"(&word) : "memory");
}

int main(void)
{
    CHECK_EQ(set_handler(SIGILL, (void*)on_ill, SA_SIGINFO), 0);
    do_sc();
    CHECK_EQ(ills, 1);
    CHECK_EQ(seen_pc, (unsigned long)trap_sc_insn + 4);
    CHECK_EQ(word, 5);
    if (test_failures)
        return test_result();
    puts("sc gives SIGILL past it; now ll without a handler");
    CHECK_EQ(set_handler(SIGILL, (void*)SIG_DFL, 0), 0);
    expect_signal(SIGILL);
    do_ll();
    puts("FAIL: the program went on after ll");
    return 1;
}
