// Restart, halt and power-off go through the hooks the board set-up
// installed. Before that (a very early panic) restart still has the board's
// own way; halt and power-off simply come back.
#include <tamro/board.h>
#include <tamro/kernel.h>

extern "C" {

__noreturn void machine_restart(char* command)
{
    if (restart_hook)
        restart_hook(command);
    vr41xx_restart(command);
}

// What happens after the processor wakes is the caller's concern.
void machine_halt(void)
{
    if (halt_hook)
        halt_hook();
}

void machine_power_off(void)
{
    if (power_off_hook)
        power_off_hook();
}

} // extern "C"
