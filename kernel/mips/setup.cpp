// Early architecture step.
#include <asm/mipsregs.h>
#include <tamro/kernel.h>

extern "C" __noreturn void kernel_start(void);

extern "C" __init __noreturn void arch_boot_init(int argc, char** argv)
{
    unsigned long st = read_c0_status();
    st &= ~(ST0_CU1 | ST0_CU2 | ST0_CU3 | ST0_KX | ST0_SX);
    st |= ST0_CU0;
    write_c0_status(st);
    for (;;)
        kernel_start();
}
