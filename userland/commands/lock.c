/* /bin/lock [-t | -w] [-r] [-s SECONDS] [-u] FILE START LEN: takes a POSIX
 * lock on a range of FILE (LEN 0: to the end) with fcntl, a write lock
 * unless -r asks for a read lock, and holds it for SECONDS (for ever when
 * -s is not given; a signal ends the wait and the process, and its exit
 * lets the lock go); -u unlocks it by hand before exiting.
 *   -w  waits for a conflicting lock to go (F_SETLKW) instead of failing
 *   -t  only asks who holds the range (F_GETLK): "free" or "held ..."
 * Prints "locked", "unlocked" or the error as each step ends; the status
 * is 1 when the lock could not be had. */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

static int usage(void)
{
    dprintf(2, "usage: lock [-t | -w] [-r] [-s SECONDS] [-u] FILE START LEN\n");
    return 2;
}

static int number(const char* s, long* out)
{
    const char* end;
    *out = strtol10(s, &end);
    return *s && !*end && *out >= 0;
}

int main(int argc, char** argv)
{
    int test = 0, wait = 0, type = F_WRLCK, unlock = 0;
    long seconds = -1, start, len;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-t"))
            test = 1;
        else if (!strcmp(argv[i], "-w"))
            wait = 1;
        else if (!strcmp(argv[i], "-r"))
            type = F_RDLCK;
        else if (!strcmp(argv[i], "-u"))
            unlock = 1;
        else if (!strcmp(argv[i], "-s") && i + 1 < argc && number(argv[i + 1], &seconds))
            i++;
        else
            return usage();
    }
    if (argc - i != 3 || (test && wait) || !number(argv[i + 1], &start) || !number(argv[i + 2], &len))
        return usage();
    const char* path = argv[i];
    long fd = open((long)path, type == F_RDLCK ? O_RDONLY : O_RDWR, 0);
    if (fd < 0) {
        dprintf(2, "lock: %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (test) {
        struct user_flock l = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
        if (fcntl(fd, F_GETLK, (long)&l) < 0) {
            dprintf(2, "lock: %s: %s\n", path, strerror(errno));
            return 1;
        }
        if (l.l_type == F_UNLCK)
            printf("free\n");
        else
            printf("held %s pid %ld start %ld len %ld\n", l.l_type == F_RDLCK ? "read" : "write", l.l_pid,
                   l.l_start, l.l_len);
        return 0;
    }
    if (lock_range(fd, wait ? F_SETLKW : F_SETLK, type, start, len) < 0) {
        printf("lock: %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("locked\n");
    long ts[2] = {seconds < 0 ? 0x7fffffff : seconds, 0};
    while (seconds != 0 && nanosleep((long)ts, (long)ts) < 0 && errno == EINTR)
        ;
    if (unlock) {
        if (lock_range(fd, F_SETLK, F_UNLCK, start, len) < 0) {
            printf("unlock: %s: %s\n", path, strerror(errno));
            return 1;
        }
        printf("unlocked\n");
    }
    return 0;
}
