/* /bin/halt [-f]: writes everything back, leaves the volumes clean and
 * stops the processor (-f: at once). */
#include <abi/utsname.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

int main(int argc, char** argv)
{
    if (!(argc > 1 && !strcmp(argv[1], "-f")))
        prepare_shutdown("halt");
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_HALT);
    dprintf(2, "halt: %s\n", strerror(errno));
    return 1;
}
