/* /bin/sleep SECONDS: waits that long (a decimal number, with an optional
 * fraction: "0.5"). */
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Parses seconds and nanoseconds by hand, then sleeps them out. */
int main(int argc, char** argv)
{
    const char* end;
    if (argc != 2) {
        dprintf(2, "usage: sleep SECONDS\n");
        return 2;
    }
    long sec = strtol10(argv[1], &end), nsec = 0;
    /* The first digit weighs 100000000 ns, so "0.5" gives 500000000; past nine digits scale is 0. */
    if (*end == '.')
        for (long scale = 100000000; *++end >= '0' && *end <= '9'; scale /= 10)
            nsec += (*end - '0') * scale;
    if (*end || sec < 0) {
        dprintf(2, "sleep: bad time: %s\n", argv[1]);
        return 2;
    }
    long ts[2] = {sec, nsec};
    /* An interrupted sleep leaves the remaining time in ts, so it resumes there. */
    while (nanosleep((long)ts, (long)ts) < 0)
        if (errno != EINTR)
            return 1;
    return 0;
}
