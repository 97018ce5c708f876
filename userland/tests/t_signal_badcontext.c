/* Corrupt contexts handed back to the kernel. Status bits from a context
 * (kernel mode, interrupts off, coprocessors usable, the exception level)
 * never take effect: the program stays in user mode and a load from kernel
 * space still traps. A frame outside user space or on unmapped memory, for
 * either return call, gives SIGSEGV; a program counter in kernel space
 * gives an address error signal; SIGKILL and SIGSTOP in a saved mask are
 * never blocked. Faults are caught by handlers on an alternate stack that
 * jump back with longjmp. */
#include <tamro_setjmp.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static char alt[16384] __attribute__((aligned(8)));
static char scratch_stack[4096] __attribute__((aligned(8)));
static jmp_buf back;
static volatile int caught_sig;
static volatile unsigned long caught_pc;

static void catcher(int sig, siginfo_t* info, struct user_context* uc)
{
    caught_sig = sig;
    caught_pc = (unsigned long)uc->uc_mcontext.sc_pc;
    longjmp(back, 1);
}

/* Returns the signal that the code run in `body` ended with, 0 for none. */
#define CAUGHT(body)                        \
    ({                                      \
        caught_sig = 0;                     \
        if (!setjmp(back)) {                \
            body;                           \
        }                                   \
        caught_sig;                         \
    })

static unsigned long status_to_plant;

static void plant_status(int sig, int code, struct sigcontext* sc)
{
    sc->sc_status = (unsigned)status_to_plant;
}

static void plant_status_rt(int sig, siginfo_t* info, struct user_context* uc)
{
    uc->uc_mcontext.sc_status = (unsigned)status_to_plant;
}

static unsigned long pc_to_plant;
static void plant_pc(int sig, int code, struct sigcontext* sc)
{
    sc->sc_pc = pc_to_plant;
}

/* Calls sigreturn or rt_sigreturn with sp = frame. */
void return_with_sp(unsigned long frame, long nr);
void land_here(void);
__asm__(".set push\n.set noreorder\n"
        ".globl return_with_sp\nreturn_with_sp:\n"
        "\tmove $29, $4\n\tmove $2, $5\n\tsyscall\n"
        "\tbreak\n"
        /* Where a crafted context resumes: back through longjmp, with 2. */
        ".globl land_here\nland_here:\n"
        "\tlui $4, %hi(back)\n\taddiu $4, $4, %lo(back)\n"
        "\tj longjmp\n\tli $5, 2\n"
        ".set pop\n");

static int kernel_load(void)
{
    return *(volatile int*)0x80000000;
}

static void status_bits_never_reach_the_kernel(void)
{
    static const unsigned long plants[] = {
        0xffffffff,                       /* everything */
        0x10000000 | 0x0000ff00 | 0x2,     /* CU0, all interrupt masks, EXL, kernel mode */
        0x00400004,                       /* BEV, ERL */
        0xf0000000,                       /* all coprocessors usable */
    };
    for (unsigned i = 0; i < sizeof plants / sizeof plants[0]; i++) {
        status_to_plant = plants[i];
        set_handler(SIGUSR1, plant_status, 0);
        set_handler(SIGUSR2, plant_status_rt, SA_SIGINFO);
        raise(SIGUSR1);
        /* Still in user mode: kernel space is out of reach. */
        int sig = CAUGHT(kernel_load());
        if (sig != SIGBUS && sig != SIGSEGV)
            printf("old frame, status %lx planted: a kernel load gave signal %d\n", plants[i], sig), test_failures++;
        raise(SIGUSR2);
        sig = CAUGHT(kernel_load());
        if (sig != SIGBUS && sig != SIGSEGV)
            printf("rt frame, status %lx planted: a kernel load gave signal %d\n", plants[i], sig), test_failures++;
    }
}

static void bad_frames(void)
{
    static const struct {
        unsigned long sp;
        long nr;
    } cases[] = {
        {0x80000000, SYS_sigreturn}, {0x7ffffff0, SYS_sigreturn}, {0x10000000, SYS_sigreturn}, {0xfffffff8, SYS_sigreturn},
        {0x80000000, SYS_rt_sigreturn}, {0x7ffffd00, SYS_rt_sigreturn}, {0x10000000, SYS_rt_sigreturn}, {0x00000008, SYS_rt_sigreturn},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int sig = CAUGHT(return_with_sp(cases[i].sp, cases[i].nr));
        if (sig != SIGSEGV)
            printf("return %ld with sp %lx: signal %d, expected SIGSEGV\n", cases[i].nr, cases[i].sp, sig),
                test_failures++;
    }
}

static void kernel_pc(void)
{
    pc_to_plant = 0x80001000;
    set_handler(SIGUSR1, plant_pc, 0);
    int sig = CAUGHT(raise(SIGUSR1));
    CHECK(sig == SIGBUS || sig == SIGSEGV);
    CHECK_EQ(caught_pc, 0x80001000);
}

static void crafted_frame(void)
{
    /* A frame made from nothing: resumes at land_here on a scratch stack,
     * with a mask that names SIGKILL and SIGSTOP. */
    static struct sigframe f __attribute__((aligned(8)));
    memset(&f, 0, sizeof f);
    f.sf_sc.sc_pc = (unsigned long)land_here;
    f.sf_sc.sc_regs[29] = (unsigned long)scratch_stack + sizeof scratch_stack;
    f.sf_sc.sc_status = 0xffffffff;
    f.sf_mask.sig[0] = 1u << (SIGKILL - 1) | 1u << (SIGSTOP - 1) | 1u << (SIGHUP - 1);
    f.sf_mask.sig[3] = 0x80000000u;
    caught_sig = 0;
    int r = setjmp(back);
    if (!r)
        return_with_sp((unsigned long)&f, SYS_sigreturn);
    CHECK_EQ(r, 2);
    CHECK_EQ(caught_sig, 0);
    sigset_t now = blocked_now();
    CHECK_EQ(now.sig[0], 1u << (SIGHUP - 1));
    CHECK_EQ(now.sig[3], 0x80000000u);
    CHECK(CAUGHT(kernel_load()) != 0);
    sigset_t none;
    sigemptyset(&none);
    rt_sigprocmask(SIG_SETMASK, (long)&none, 0, 16);
}

int main(void)
{
    stack_t ss = {alt, sizeof alt, 0};
    CHECK_EQ(sigaltstack((long)&ss, 0), 0);
    CHECK_EQ(set_handler(SIGSEGV, catcher, SA_SIGINFO | SA_ONSTACK | SA_NODEFER), 0);
    CHECK_EQ(set_handler(SIGBUS, catcher, SA_SIGINFO | SA_ONSTACK | SA_NODEFER), 0);
    status_bits_never_reach_the_kernel();
    bad_frames();
    kernel_pc();
    crafted_frame();
    return test_result();
}
