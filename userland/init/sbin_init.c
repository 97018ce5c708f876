/* The root file system's /sbin/init. The boot word "poweroff" turns the
   machine off at once (the volumes left clean), which is how a test knows
   init ran from the disk. Otherwise init takes the serial line /dev/ttyS0
   (at 115200 bit/s) as its descriptors 0-2, mounts /proc when the kernel
   has it, takes the host name from /etc/hostname, brings the loopback
   interface up (127.0.0.1), starts the portmapper and the status monitor (/bin/portmap, /bin/statd: the lock manager of
   an NFS mount needs both) when the root has them, and runs /bin/sh on
   the line, again each time the shell ends; it reaps whatever else is
   left to it. A root without the line's node gets it made when the root is
   writable, and init says so on the line. Without the line there is no
   shell, only the reaping, and init says why where it still can: on the
   console, or in what the kernel left it as descriptor 2.

   Init cannot lead a session of its own (group 1 is the kernel daemons'),
   so each shell starts one: it is the session leader, the line its
   controlling terminal, opened afresh for each shell, so that a hang-up
   reaches the shell and the next shell gets a live line. */
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/if.h>
#include <abi/socket.h>
#include <abi/termios.h>
#include <abi/utsname.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_netcmd.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define CONSOLE "/dev/ttyS0"

static char* const shell_argv[] = {"sh", 0};
static char* const shell_envp[] = {"PATH=/bin:/sbin", "HOME=/", "TERM=vt100", 0};

/* The line as descriptors 0-2, at the shell's speed; 0 when it cannot be
   had (errno says why). */
static int open_console(long flags)
{
    long fd = open((long)CONSOLE, O_RDWR | flags, 0);
    int made = 0;
    if (fd < 0 && errno == ENOENT) {
        mkdir((long)"/dev", 0755);
        if (mknod((long)CONSOLE, S_IFCHR | 0600, (4 << 8) | 64) == 0) {
            made = 1;
            fd = open((long)CONSOLE, O_RDWR | flags, 0);
        } else {
            errno = ENOENT;
        }
    }
    if (fd < 0)
        return 0;
    for (int i = 0; i < 3; i++)
        if (fd != i)
            dup2(fd, i);
    if (fd > 2)
        close_fd(fd);
    struct termios t;
    if (ioctl(0, TCGETS, (long)&t) == 0) {
        t.c_cflag = (t.c_cflag & ~CBAUD) | B115200;
        ioctl(0, TCSETS, (long)&t);
    }
    if (made)
        dprintf(2, "init: the root had no %s: made it (character device 4,64)\n", CONSOLE);
    return 1;
}

/* Why there is no shell, where someone may see it. */
static void say_no_line(int err)
{
    static const char more[] = " (the root needs the node: character device 4,64)";
    long fd = open((long)"/dev/console", O_WRONLY | O_NOCTTY, 0);
    if (fd < 0)
        fd = 2;
    dprintf((int)fd, "init: %s: %s: no shell%s\n", CONSOLE, strerror(err), err == ENOENT ? more : "");
}

static void set_host_name(void)
{
    char name[65];
    long fd = open((long)"/etc/hostname", O_RDONLY, 0);
    if (fd < 0)
        return;
    long n = read((int)fd, name, sizeof name - 1);
    close_fd(fd);
    long len = 0;
    while (len < n && name[len] != '\n')
        len++;
    if (len > 0)
        sethostname((long)name, len);
}

static long seconds_now(void)
{
    long tv[2] = {0, 0};
    gettimeofday((long)tv, 0);
    return tv[0];
}

static void loopback_up(void)
{
    struct if_request r;
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return;
    memset(&r, 0, sizeof r);
    memcpy(r.ifr_name, "lo", 3);
    set_sockaddr(&r.ifr_addr, htonl(INADDR_LOOPBACK));
    if (ioctl(s, SIOCSIFADDR, (long)&r) == 0 && ioctl(s, SIOCGIFFLAGS, (long)&r) == 0) {
        r.ifr_flags = (short)(r.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, (long)&r);
    }
    close_fd(s);
}

/* A daemon in a session of its own, so that no line's hang-up reaches it. */
static void start_daemon(char* path)
{
    if (access((long)path, 1) != 0)
        return;
    if (fork() == 0) {
        setsid();
        char* const argv[] = {path, 0};
        execve(path, argv, shell_envp);
        dprintf(2, "init: %s: %s\n", path, strerror(errno));
        _exit(127);
    }
}

static long start_shell(void)
{
    long pid = fork();
    if (pid == 0) {
        setsid();
        if (!open_console(0))
            _exit(126);
        execve("/bin/sh", shell_argv, shell_envp);
        dprintf(2, "init: /bin/sh: %s\n", strerror(errno));
        ioctl(2, TCSBRK, 1); /* out before the leader's end hangs the line up */
        _exit(127);
    }
    return pid;
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "poweroff") == 0) {
            prepare_shutdown("init");
            reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
        }
    int console = open_console(O_NOCTTY);
    if (!console)
        say_no_line(errno);
    if (access((long)"/proc", 0) == 0)
        mount((long)"proc", (long)"/proc", (long)"proc", MS_MGC_VAL, 0);
    set_host_name();
    loopback_up();
    start_daemon("/bin/portmap");
    start_daemon("/bin/statd");
    long started = seconds_now();
    long shell = console ? start_shell() : 0;
    static const unsigned long no_signals_blocked[4];
    for (;;) {
        int status;
        long pid = waitpid(-1, (long)&status, 0);
        if (pid < 0) {
            /* With no child left, wait for a signal instead of spinning. */
            if (errno == ECHILD)
                sigsuspend((long)no_signals_blocked);
            continue;
        }
        if (pid != shell)
            continue;
        /* A shell that cannot start or stay keeps the line quiet for a
           second before the next try. */
        if (seconds_now() - started < 1) {
            long second[2] = {1, 0};
            nanosleep((long)second, 0);
        }
        started = seconds_now();
        shell = start_shell();
    }
}
