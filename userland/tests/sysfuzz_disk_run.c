/* An init for the product image on the IDE disk of make_ide_ext2_disk.py:
 * the pooled system-call fuzzer on the ext2 root, as the machine's first
 * program. Its arguments (the boot words after init=) are the fuzzer's:
 * seed, cases for each child, children at once. It mounts /proc, runs
 * t_sysfuzz, reaps every orphan the children leave meanwhile, then
 * syncs, remounts the root read-only and powers off, so that e2fsck can
 * judge what the run left on the volume. */
#include <abi/termios.h>
#include <abi/utsname.h>
#include <abi/signal.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L

static void say(const char* s)
{
    write(1, s, strlen(s));
}

static void woken(int sig)
{
    (void)sig;
}

int main(int argc, char** argv)
{
    long fd = open(P("/dev/ttyS0"), O_RDWR | O_NOCTTY, 0);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    dprintf(1, "sysfuzz_disk_run: mount /proc: %d\n", mount(P("proc"), P("/proc"), P("proc"), MGC, 0) ? -errno : 0);
    char* args[6] = {"t_sysfuzz", "pool", argc > 1 ? argv[1] : "1", argc > 2 ? argv[2] : "150",
                     argc > 3 ? argv[3] : "8", 0};
    static char* const envp[] = {"TAMRO_TEST=1", 0};
    long pid = fork();
    if (pid == 0) {
        execve("/bin/t_sysfuzz", args, envp);
        _exit(127);
    }
    int status = -1, st;
    for (;;) {
        long r = waitpid(-1, P(&st), 0);
        if (r == pid) {
            status = st;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        say("sysfuzz_disk_run: t_sysfuzz passed\n");
    else
        dprintf(1, "sysfuzz_disk_run: t_sysfuzz FAILED (status 0x%x)\n", status);
    /* What the children left running goes before the volume is judged;
     * one a kill does not end (t_sysfuzz named it) is waited for two
     * seconds, not for ever. */
    kill(-1, SIGKILL);
    set_handler(SIGALRM, (void*)woken, 0);
    alarm(2);
    while (waitpid(-1, P(&st), 0) > 0)
        ;
    alarm(0);
    dprintf(1, "sysfuzz_disk_run: umount /proc: %d\n", umount(P("/proc")) ? -errno : 0);
    sync();
    dprintf(1, "sysfuzz_disk_run: remount / read-only: %d\n",
            mount(P("/dev/hda1"), P("/"), P("ext2"), MGC | 32 | 1, 0) ? -errno : 0);
    say("sysfuzz_disk_run: done\n");
    ioctl(1, TCSBRK, 1); /* the line drained before the power goes */
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    return 1;
}
