/* /bin/chmod MODE FILE...: MODE is octal (644) or [ugoa]*[+-=][rwxst]*,
 * several joined by ','. */
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* The new mode from the old one; -1 when MODE is no mode. */
static long apply(const char* m, unsigned old)
{
    /* An octal MODE replaces the old bits whole: "644" builds up 6, 52, 420, which is 0644. "648"
       stops at the 8 and is refused, as is a value above 07777. */
    if (*m >= '0' && *m <= '7') {
        long v = 0;
        for (; *m >= '0' && *m <= '7'; m++)
            v = v * 8 + (*m - '0');
        return *m || v > 07777 ? -1 : v;
    }
    unsigned mode = old & 07777;
    for (;;) {
        unsigned who = 0;
        /* *m is tested first because strchr also finds the terminating NUL. The masks hold setuid
           for u, setgid for g and sticky for o, so "u+s" yields 04000 alone. */
        for (; *m && strchr("ugoa", *m); m++)
            who |= *m == 'u' ? 04700 : *m == 'g' ? 02070 : *m == 'o' ? 01007 : 07777;
        if (!who)
            who = 07777;
        char op = *m++;
        if (op != '+' && op != '-' && op != '=')
            return -1;
        unsigned bits = 0;
        for (; *m && strchr("rwxst", *m); m++)
            bits |= *m == 'r' ? 0444 : *m == 'w' ? 0222 : *m == 'x' ? 0111 : *m == 's' ? 06000 : 01000;
        /* "g=r" on 0755: who is 02070 and bits become 0040; '=' clears the mode to 0705, then
           gives 0745. */
        bits &= who;
        if (op == '+')
            mode |= bits;
        else if (op == '-')
            mode &= ~bits;
        else
            mode = (mode & ~who) | bits;
        if (!*m)
            return mode;
        /* The next clause works on the mode built so far. A trailing comma is refused, as the
           clause after it has no operator. */
        if (*m++ != ',')
            return -1;
    }
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        dprintf(2, "usage: chmod MODE FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++) {
        struct stat_record st;
        if (stat((long)argv[i], (long)&st) < 0) {
            dprintf(2, "chmod: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        /* Worked out anew for each file, since a symbolic MODE depends on that file's old bits. */
        long mode = apply(argv[1], st.st_mode);
        if (mode < 0) {
            dprintf(2, "chmod: bad mode: %s\n", argv[1]);
            return 2;
        }
        if (chmod((long)argv[i], mode) < 0) {
            dprintf(2, "chmod: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
