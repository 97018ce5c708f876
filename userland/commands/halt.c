/* /bin/halt [-f]: writes everything back, leaves the volumes clean
 * and stops the processor (-f: at once). */
#include <abi/utsname.h>
#include <tamro_cmd.h>

int main(int argc, char** argv)
{
    return stop_machine(argc, argv, "halt", REBOOT_CMD_HALT);
}
