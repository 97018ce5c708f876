/* /bin/tee [-a] FILE...: standard input to standard output and to each
 * FILE (-a: appended). */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Copies each block read from standard input to a table of descriptors, in which standard output
   is simply the first. A file that cannot be opened gets no slot; the others are still written and
   the status becomes 1. */
#define MAX_FILES 16

int main(int argc, char** argv)
{
    int i = 1, status = 0, n = 0;
    long flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (i < argc && !strcmp(argv[i], "-a")) {
        flags = O_WRONLY | O_CREAT | O_APPEND;
        i++;
    }
    long fds[MAX_FILES + 1] = {1};
    for (n = 1; i < argc && n <= MAX_FILES; i++) {
        long fd = open((long)argv[i], flags, 0666);
        if (fd < 0) {
            dprintf(2, "tee: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        } else {
            fds[n++] = fd;
        }
    }
    static char buf[4096];
    long r;
    while ((r = read(0, buf, sizeof buf)) > 0)
        for (int k = 0; k < n; k++)
            if (fds[k] >= 0 && write((int)fds[k], buf, (size_t)r) != r) {
                dprintf(2, "tee: %s\n", strerror(errno));
                /* Retires this output after a failed or short write, while the others keep
                   receiving data. */
                fds[k] = -1;
                status = 1;
            }
    return status;
}
