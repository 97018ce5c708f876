/* /bin/ps: one line per process from /proc (which must be mounted):
 * "  PID  PPID S COMMAND", the command being its arguments or, for a
 * process without any (a kernel thread), its name in brackets. A process
 * that goes away meanwhile is left out. */
#include <abi/dirent.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

static long read_file(const char* path, char* buf, long size)
{
    long fd = open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    long n = read(fd, buf, size - 1);
    close_fd(fd);
    if (n < 0)
        return -1;
    buf[n] = 0;
    return n;
}

/* "PID (NAME) S PPID ...": the name may hold blanks and parentheses, so
 * it ends at the last ')'. */
static void show(const char* pid)
{
    static char path[64], stat[512], args[256];
    int k = 0;
    for (const char* p = "/proc/"; *p;)
        path[k++] = *p++;
    for (const char* p = pid; *p;)
        path[k++] = *p++;
    path[k] = '/';
    memcpy(path + k + 1, "stat", 5);
    if (read_file(path, stat, sizeof stat) <= 0)
        return;
    char* open_paren = strchr(stat, '(');
    char* close_paren = 0;
    for (char* p = stat; *p; p++)
        if (*p == ')')
            close_paren = p;
    if (!open_paren || !close_paren || close_paren[1] != ' ')
        return;
    *close_paren = 0;
    char state = close_paren[2];
    long ppid = strtol10(close_paren + 4, 0);
    memcpy(path + k + 1, "cmdline", 8);
    long n = read_file(path, args, sizeof args);
    for (long i = 0; i + 1 < n; i++)
        if (!args[i])
            args[i] = ' ';
    if (n > 0)
        printf("%5s %5ld %c %s\n", pid, ppid, state, args);
    else
        printf("%5s %5ld %c [%s]\n", pid, ppid, state, open_paren + 1);
}

int main(void)
{
    long fd = open((long)"/proc", O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        dprintf(2, "ps: /proc: %s\n", strerror(errno));
        return 1;
    }
    printf("  PID  PPID S COMMAND\n");
    static char buf[2048];
    long n;
    while ((n = getdents(fd, (long)buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            struct dirent* d = (struct dirent*)(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] >= '1' && d->d_name[0] <= '9')
                show(d->d_name);
        }
    }
    close_fd(fd);
    return n < 0 ? 1 : 0;
}
