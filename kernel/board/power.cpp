// Power-off through the VR41xx HIBERNATE instruction.
#include <tamro/kernel.h>

extern "C" __noreturn void machine_power_off(void)
{
    for (;;)
        __asm__ __volatile__(".set push\n\t.set noreorder\n\t.word 0x42000023\n\tnop\n\tnop\n\t.set pop" ::: "memory");
}
