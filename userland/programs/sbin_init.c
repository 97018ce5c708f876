/* The root file system's /sbin/init: takes the console as descriptors 0-2,
   then reaps children for ever. The boot word "poweroff" turns the machine
   off instead, which is how a test knows init ran from the disk. */
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/utsname.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    /* No console device yet answers the open: carry on without one. */
    if (open((long)"/dev/console", O_RDWR, 0) == 0) {
        dup(0);
        dup(0);
    }
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "poweroff") == 0)
            reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    static const unsigned long no_signals_blocked[4];
    for (;;) {
        int status;
        /* With no child left, wait for a signal instead of spinning. */
        if (waitpid(-1, (long)&status, 0) < 0 && errno == ECHILD)
            sigsuspend((long)no_signals_blocked);
    }
}
