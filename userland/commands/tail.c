/* /bin/tail [-n N | -N] [FILE]: the last N lines (10) of the file or of
 * standard input (of its last 64 KB). */
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

#define KEEP 65536

static char buf[KEEP * 2];

int main(int argc, char** argv)
{
    int i = 1;
    long lines = line_count_option(argc, argv, &i);
    if (lines < 0 || argc - i > 1) {
        dprintf(2, "usage: tail [-n N] [FILE]\n");
        return 2;
    }
    long fd = 0;
    if (i < argc && (fd = open((long)argv[i], O_RDONLY, 0)) < 0) {
        dprintf(2, "tail: %s: %s\n", argv[i], strerror(errno));
        return 1;
    }
    /* Whatever comes, the last KEEP bytes are always in buf[0..n). */
    long n = 0, r;
    while ((r = read((int)fd, buf + n, sizeof buf - n)) > 0) {
        n += r;
        if (n == sizeof buf) {
            memcpy(buf, buf + KEEP, KEEP);
            n = KEEP;
        }
    }
    if (r < 0) {
        dprintf(2, "tail: %s\n", strerror(errno));
        return 1;
    }
    long start = n;
    if (start > 0 && buf[start - 1] == '\n')
        start--; /* the last line's own newline */
    while (start > 0 && lines > 0)
        if (buf[--start] == '\n' && --lines == 0)
            start++;
    if (lines > 0)
        start = 0;
    return write(1, buf + start, (size_t)(n - start)) == n - start ? 0 : 1;
}
