/* A signal whose frame cannot be written (the stack pointer points at
 * unmapped memory) is replaced by SIGSEGV, and the task dies of it even
 * though the first signal had a handler. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static void handler(int sig) {}

int main(void)
{
    CHECK_EQ(set_handler(SIGUSR1, handler, 0), 0);
    expect_signal(SIGSEGV);
    kill_on_stack(0x10000000, getpid(), SIGUSR1);
    printf("still alive after the frame could not be written\n");
    return 0;
}
