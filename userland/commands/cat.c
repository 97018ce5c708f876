/* /bin/cat: copies each file named (or standard input, also for "-") to
 * standard output. */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Moves data through one static buffer: copy() drains a descriptor until read returns 0, and
   main() calls it per argument, OR-ing the results so that one failure makes the exit status 1
   while later files are still copied. */
static int copy(long fd, const char* name)
{
    static char buf[1024];
    for (;;) {
        long n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            dprintf(2, "cat: %s: %s\n", name, strerror(errno));
            return 1;
        }
        if (n == 0)
            return 0;
        /* write may accept less than asked: if 600 of 1000 bytes go out, the next pass offers the
           remaining 400 from buf + 600. */
        for (long done = 0; done < n;) {
            long w = write(1, buf + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                dprintf(2, "cat: write: %s\n", strerror(errno));
                return 1;
            }
            done += w;
        }
    }
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return copy(0, "-");
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-")) {
            status |= copy(0, "-");
            continue;
        }
        long fd = open((long)argv[i], O_RDONLY, 0);
        if (fd < 0) {
            dprintf(2, "cat: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        status |= copy(fd, argv[i]);
        close_fd(fd);
    }
    return status;
}
