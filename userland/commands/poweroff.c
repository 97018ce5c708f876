/* /bin/poweroff [-f]: writes everything back, leaves the volumes clean
 * and turns the machine off (-f: at once, as an init that proves it ran). */
#include <abi/utsname.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

int main(int argc, char** argv)
{
    if (!(argc > 1 && !strcmp(argv[1], "-f")))
        prepare_shutdown("poweroff");
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    dprintf(2, "poweroff: %s\n", strerror(errno));
    return 1;
}
