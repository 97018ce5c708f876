/* /bin/head [-n N | -N] [FILE...]: the first N lines (10) of each file or
 * of standard input. */
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

static int head(int fd, long lines)
{
    static char buf[4096];
    long n;
    while (lines > 0 && (n = read(fd, buf, sizeof buf)) > 0) {
        long end = 0;
        while (end < n && lines > 0)
            if (buf[end++] == '\n')
                lines--;
        if (write(1, buf, (size_t)end) != end)
            return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    long lines = 10;
    int i = 1;
    if (i < argc && !strcmp(argv[i], "-n") && i + 1 < argc)
        lines = parse_unsigned(argv[i += 2, i - 1]);
    else if (i < argc && argv[i][0] == '-' && argv[i][1] >= '0' && argv[i][1] <= '9')
        lines = parse_unsigned(argv[i++] + 1);
    if (lines < 0 || (i < argc && argv[i][0] == '-' && argv[i][1])) {
        dprintf(2, "usage: head [-n N] [FILE...]\n");
        return 2;
    }
    if (i == argc)
        return head(0, lines);
    int status = 0;
    for (int first = i; i < argc; i++) {
        long fd = open((long)argv[i], O_RDONLY, 0);
        if (fd < 0) {
            dprintf(2, "head: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        if (argc - first > 1)
            printf("%s==> %s <==\n", i > first ? "\n" : "", argv[i]);
        status |= head((int)fd, lines);
        close_fd(fd);
    }
    return status;
}
