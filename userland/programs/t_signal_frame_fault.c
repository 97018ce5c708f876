/* A signal whose frame cannot be written (the stack pointer points at
 * unmapped memory) is replaced by SIGSEGV, and the task dies of it even
 * though the first signal had a handler. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static void handler(int sig) {}

/* With sp = new_sp: kill(pid, sig), then two getpid calls, then the old
 * sp back. */
void kill_on_stack(unsigned long new_sp, long pid, long sig);
__asm__(".set push\n.set noreorder\n"
        ".globl kill_on_stack\nkill_on_stack:\n"
        "\tlui $8, %hi(saved_sp)\n\tsw $29, %lo(saved_sp)($8)\n"
        "\tmove $29, $4\n\tmove $4, $5\n\tmove $5, $6\n"
        "\tli $2, " TAMRO_STR(SYS_kill) "\n\tsyscall\n"
        "\tli $2, " TAMRO_STR(SYS_getpid) "\n\tsyscall\n"
        "\tli $2, " TAMRO_STR(SYS_getpid) "\n\tsyscall\n"
        "\tlui $8, %hi(saved_sp)\n\tlw $29, %lo(saved_sp)($8)\n\tnop\n"
        "\tjr $31\n\tnop\n"
        ".set pop\n");
unsigned long saved_sp;

int main(void)
{
    CHECK_EQ(set_handler(SIGUSR1, handler, 0), 0);
    expect_signal(SIGSEGV);
    kill_on_stack(0x10000000, getpid(), SIGUSR1);
    printf("still alive after the frame could not be written\n");
    return 0;
}
