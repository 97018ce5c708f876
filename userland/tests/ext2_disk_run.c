/* An init for the product image on the IDE disk of make_ide_ext2_disk.py
 * (root=/dev/hda1 rw init=/bin/ext2_disk_run): the read-write workload run
 * from the disk itself. It mounts hda2 (2 KB blocks) and hda3 (4 KB
 * blocks), runs /bin/t_ext2 on the root (1 KB blocks) and both, then
 * /bin/t_swap on hda4, unmounts the two, remounts the root read-only and
 * powers the machine off. Everything goes to the serial line: each
 * program's output and one verdict line per program. */
#include <abi/termios.h>
#include <abi/utsname.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L

static void say(const char* s)
{
    write(1, s, strlen(s));
}

static void say_result(const char* what, long r)
{
    dprintf(1, "ext2_disk_run: %s: %ld\n", what, r);
}

/* Runs /bin/NAME with the arguments; its exit status (-1: no such run). */
static int run(char* const argv[])
{
    static char* const envp[] = {"TAMRO_TEST=1", 0};
    char path[64] = "/bin/";
    memcpy(path + 5, argv[0], strlen(argv[0]) + 1);
    long pid = fork();
    if (pid == 0) {
        execve(path, argv, envp);
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, P(&status), 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void mount_at(const char* dev, const char* dir)
{
    mkdir(P(dir), 0755);
    say_result(dir, mount(P(dev), P(dir), P("ext2"), MGC, 0) == 0 ? 0 : -errno);
}

int main(void)
{
    long fd = open(P("/dev/ttyS0"), O_RDWR | O_NOCTTY, 0);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    mount_at("/dev/hda2", "/d2k");
    mount_at("/dev/hda3", "/d4k");
    static char* const ext2_args[] = {"t_ext2", "/", "/d2k", "/d4k", 0};
    int ext2 = run(ext2_args);
    say(ext2 ? "ext2_disk_run: t_ext2 FAILED\n" : "ext2_disk_run: t_ext2 passed\n");
    static char* const swap_args[] = {"t_swap", "772", "254", "150", 0};
    int swap = run(swap_args);
    say(swap ? "ext2_disk_run: t_swap FAILED\n" : "ext2_disk_run: t_swap passed\n");
    say_result("umount /d2k", umount(P("/d2k")) == 0 ? 0 : -errno);
    say_result("umount /d4k", umount(P("/d4k")) == 0 ? 0 : -errno);
    sync();
    say_result("remount / read-only", mount(P("/dev/hda1"), P("/"), P("ext2"), MGC | 32 | 1, 0) == 0 ? 0 : -errno);
    say("ext2_disk_run: done\n");
    ioctl(1, TCSBRK, 1); /* the line drained before the power goes */
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    return 1;
}
