/* An init for the power-switch boot test: with /dev/vrbuttons open, a
 * press is an event to read (0x8000), and the machine keeps running; it
 * then powers off itself. Any other outcome ends init, which panics. */
#include <abi/utsname.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    if (mknod((long)"/vrbuttons", S_IFCHR | 0600, (10 << 8) | 180) != 0)
        return 1;
    long fd = open((long)"/vrbuttons", O_RDONLY, 0);
    if (fd < 0)
        return 2;
    unsigned short ev[2] = {0, 0};
    if (read(fd, ev, 4) != 2 || ev[0] != 0x8000)
        return 3;
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    return 4;
}
