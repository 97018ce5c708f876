/* lock_round PATH N: N round trips of a lock and its unlock (F_SETLK of
 * a write lock on byte 0, then F_UNLCK) on PATH, then "N pairs"; with N 0
 * only the open and close, for the cost around the pairs. */
#include <tamro_fcntl.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        dprintf(2, "usage: lock_round PATH N\n");
        return 2;
    }
    long n = strtol10(argv[2], 0);
    long fd = open((long)argv[1], O_RDWR, 0);
    if (fd < 0) {
        dprintf(2, "lock_round: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (long i = 0; i < n; i++) {
        if (lock_range(fd, F_SETLK, F_WRLCK, 0, 1) < 0 || lock_range(fd, F_SETLK, F_UNLCK, 0, 1) < 0) {
            dprintf(2, "lock_round: pair %ld: %s\n", i, strerror(errno));
            return 1;
        }
    }
    close_fd(fd);
    printf("%ld pairs\n", n);
    return 0;
}
