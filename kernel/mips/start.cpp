// The start routine.
#include <generated/compile.h>
#include <tamro/kernel.h>

static const char banner[] = "Tamro version " TAMRO_RELEASE " (" TAMRO_COMPILE_BY "@" TAMRO_COMPILE_HOST
                             ") (" TAMRO_COMPILER ") #" TAMRO_BUILD_NUMBER " " TAMRO_BUILD_DATE "\n";

extern "C" __noreturn void machine_power_off(void);

extern "C" __noreturn void kernel_start(void)
{
    printk(banner);
    machine_power_off();
}
