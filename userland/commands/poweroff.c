/* An init that proves it ran: it turns the machine off at once. */
#include <abi/utsname.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    return 1;
}
