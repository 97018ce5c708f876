/* /bin/date: the time of day (UTC); date +%s in seconds since 1970;
 * date -s SECONDS sets the clock. */
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Setting the clock does not end the run: -s falls through to gettimeofday and prints the time now
   in force, so the output shows what the kernel took. */
int main(int argc, char** argv)
{
    long tv[2] = {0, 0};
    if (argc == 3 && !strcmp(argv[1], "-s")) {
        long s = parse_unsigned(argv[2]);
        if (s < 0) {
            dprintf(2, "date: bad time: %s (seconds since 1970)\n", argv[2]);
            return 2;
        }
        tv[0] = s;
        if (settimeofday((long)tv, 0) < 0) {
            dprintf(2, "date: %s\n", strerror(errno));
            return 1;
        }
    } else if (argc > 2 || (argc == 2 && strcmp(argv[1], "+%s"))) {
        dprintf(2, "usage: date [+%%s | -s SECONDS]\n");
        return 2;
    }
    if (gettimeofday((long)tv, 0) < 0) {
        dprintf(2, "date: %s\n", strerror(errno));
        return 1;
    }
    /* Only +%s can arrive here with two arguments, as the check above refused the rest. */
    if (argc == 2) {
        printf("%ld\n", tv[0]);
        return 0;
    }
    char text[20];
    date_text(tv[0], text);
    printf("%s UTC\n", text);
    return 0;
}
