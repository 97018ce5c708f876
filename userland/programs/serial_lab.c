/* The serial line as init of the root disk, for the boot tests that drive
 * it from the emulator's end: "echo" answers each line read in canonical
 * mode with "got: LINE" until a line "quit", then powers the machine off. */
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/termios.h>
#include <abi/utsname.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

static long line_fd;

static void say(const char* s)
{
    write(line_fd, s, strlen(s));
}

/* What is queued for the line goes out first. */
static void power_off(void)
{
    if (line_fd >= 0)
        ioctl(line_fd, TCSBRK, 1);
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
}

static void echo_lines(void)
{
    static char buf[512];
    say("serial_lab: ready\n");
    for (;;) {
        long n = read(line_fd, buf, sizeof buf - 1);
        if (n <= 0) {
            say("serial_lab: end of input\n");
            return;
        }
        buf[n] = 0;
        if (n && buf[n - 1] == '\n')
            buf[--n] = 0;
        if (!strcmp(buf, "quit"))
            return;
        say("got: ");
        say(buf);
        say("\n");
    }
}

int main(int argc, char** argv)
{
    line_fd = open((long)"/dev/ttyS0", O_RDWR, 0);
    if (line_fd < 0)
        power_off();
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "echo"))
            echo_lines();
    say("serial_lab: done\n");
    power_off();
    return 0;
}
