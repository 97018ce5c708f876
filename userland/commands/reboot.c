/* /bin/reboot [-f]: writes everything back, leaves the volumes clean
 * and restarts the machine (-f: at once). */
#include <abi/utsname.h>
#include <tamro_cmd.h>

int main(int argc, char** argv)
{
    return stop_machine(argc, argv, "reboot", REBOOT_CMD_RESTART);
}
