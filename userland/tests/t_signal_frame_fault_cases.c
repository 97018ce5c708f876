/* Frames that cannot be placed or written, each in a child that must die
 * of SIGSEGV: a stack pointer on unmapped user memory, in kernel space, or
 * so low that the frame would wrap; the real-time frame; an alternate stack
 * on unmapped memory; and a SIGSEGV handler that cannot be set up either,
 * whose action then becomes the default. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static void handler(int sig) {}

enum { KILL_OLD, KILL_RT, ALT_STACK, SEGV_HANDLER };

static const struct {
    const char* what;
    int how;
    unsigned long sp;
} cases[] = {
    {"old frame, unmapped stack", KILL_OLD, 0x10000000},
    {"old frame, kernel stack", KILL_OLD, 0x80001000},
    {"old frame, wrapping below 0", KILL_OLD, 0x100},
    {"old frame, crossing into kernel space", KILL_OLD, 0x80000100},
    {"real-time frame, unmapped stack", KILL_RT, 0x10000000},
    {"real-time frame, kernel stack", KILL_RT, 0x90000000},
    {"alternate stack unmapped", ALT_STACK, 0x20000000},
    {"SIGSEGV handler, unmapped stack", SEGV_HANDLER, 0x10000000},
};

static void child(int how, unsigned long sp)
{
    switch (how) {
    case KILL_OLD:
    case KILL_RT:
        set_handler(SIGUSR1, handler, how == KILL_RT ? SA_SIGINFO : 0);
        kill_on_stack(sp, getpid(), SIGUSR1);
        break;
    case ALT_STACK: {
        stack_t ss = {(void*)sp, 8192, 0};
        if (sigaltstack((long)&ss, 0))
            _exit(2);
        set_handler(SIGUSR1, handler, SA_ONSTACK);
        raise(SIGUSR1);
        getpid();
        break;
    }
    case SEGV_HANDLER:
        set_handler(SIGSEGV, handler, 0);
        fault_on_stack(sp);
        break;
    }
    _exit(0); /* survived: the test fails */
}

int main(void)
{
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int pid = fork();
        if (pid == 0)
            child(cases[i].how, cases[i].sp);
        int status = 0;
        CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
            printf("%s: status %x, expected death by SIGSEGV\n", cases[i].what, status);
            test_failures++;
        }
    }
    return test_result();
}
