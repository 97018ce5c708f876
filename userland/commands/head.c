/* /bin/head [-n N | -N] [FILE...]: the first N lines (10) of each file or
 * of standard input. */
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

/* Copies whole blocks until the wanted newlines have passed; the last block is cut just after the
   final one. A last line without a newline is still written. With 0 lines nothing is read. */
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
    int i = 1;
    long lines = line_count_option(argc, argv, &i);
    if (lines < 0) {
        dprintf(2, "usage: head [-n N] [FILE...]\n");
        return 2;
    }
    if (i == argc)
        return head(0, lines);
    int status = 0;
    /* first keeps the index of the first file: headings appear only with several files, and a
       blank line goes before each but the first. A file that fails to open does not stop the
       others. */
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
