/* /bin/reboot [-f]: writes everything back, leaves the volumes clean and
 * restarts the machine (-f: at once). */
#include <abi/utsname.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

int main(int argc, char** argv)
{
    if (!(argc > 1 && !strcmp(argv[1], "-f")))
        prepare_shutdown("reboot");
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART);
    dprintf(2, "reboot: %s\n", strerror(errno));
    return 1;
}
