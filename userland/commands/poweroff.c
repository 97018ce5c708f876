/* /bin/poweroff [-f]: writes everything back, leaves the volumes clean
 * and turns the machine off (-f: at once, as an init that proves it ran). */
#include <abi/utsname.h>
#include <tamro_cmd.h>

int main(int argc, char** argv)
{
    return stop_machine(argc, argv, "poweroff", REBOOT_CMD_POWER_OFF);
}
