/* /bin/grep [-v] [-i] [-c] [-n] [-F] PATTERN [FILE...]: the lines that
 * match. A pattern's characters match themselves but for '.' (any
 * character), 'c*' (any run of c), '^' at its start and '$' at its end
 * (the line's ends), and '\c' (c itself); -F takes it as a plain string.
 * Status 0 when some line matched, 1 when none, 2 on an error. */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

static int invert, ignore_case, count_only, numbers, fixed;

static int same(char a, char p)
{
    if (ignore_case) {
        if (a >= 'A' && a <= 'Z')
            a = (char)(a - 'A' + 'a');
        if (p >= 'A' && p <= 'Z')
            p = (char)(p - 'A' + 'a');
    }
    return a == p;
}

/* One pattern element at p: its character in *c (0 for '.'), its length. */
static int element(const char* p, char* c)
{
    if (!fixed && *p == '\\' && p[1]) {
        *c = p[1];
        return 2;
    }
    *c = !fixed && *p == '.' ? 0 : *p;
    return 1;
}

static int match_here(const char* p, const char* s)
{
    for (;;) {
        if (!*p)
            return 1;
        if (!fixed && p[0] == '$' && !p[1])
            return !*s;
        char c;
        int len = element(p, &c);
        if (!fixed && p[len] == '*') {
            /* The shortest run first; each longer one in turn. */
            const char* t = s;
            do
                if (match_here(p + len + 1, t))
                    return 1;
            while (*t && (c == 0 || same(*t, c)) && t++);
            return 0;
        }
        if (!*s || !(c == 0 || same(*s, c)))
            return 0;
        p += len;
        s++;
    }
}

static int matches(const char* pattern, const char* line)
{
    if (!fixed && *pattern == '^')
        return match_here(pattern + 1, line);
    do
        if (match_here(pattern, line))
            return 1;
    while (*line++);
    return 0;
}

static int grep(const char* pattern, int fd, const char* name, long* total)
{
    static char buf[4096];
    static char line[1024];
    long n, len = 0, lineno = 0, count = 0;
    int cut = 0;
    for (;;) {
        n = read(fd, buf, sizeof buf);
        if (n < 0) {
            dprintf(2, "grep: %s: %s\n", name ? name : "(standard input)", strerror(errno));
            return -1;
        }
        for (long i = 0; i <= n; i++) {
            int end = i == n ? n == 0 && len > 0 : buf[i] == '\n';
            if (i < n && !end) {
                if (len < (long)sizeof line - 1)
                    line[len++] = buf[i];
                else
                    cut = 1; /* the rest of a long line is not looked at */
                continue;
            }
            if (!end)
                continue;
            line[len] = 0;
            lineno++;
            if (matches(pattern, line) != invert) {
                count++;
                if (!count_only) {
                    if (name)
                        printf("%s:", name);
                    if (numbers)
                        printf("%ld:", lineno);
                    printf("%s%s\n", line, cut ? "..." : "");
                }
            }
            len = 0;
            cut = 0;
        }
        if (n == 0)
            break;
    }
    if (count_only) {
        if (name)
            printf("%s:", name);
        printf("%ld\n", count);
    }
    *total += count;
    return 0;
}

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* o = argv[i] + 1; *o; o++) {
            int* flag = *o == 'v' ? &invert : *o == 'i' ? &ignore_case : *o == 'c' ? &count_only
                        : *o == 'n' ? &numbers : *o == 'F' ? &fixed : 0;
            if (!flag) {
                dprintf(2, "usage: grep [-v] [-i] [-c] [-n] [-F] PATTERN [FILE...]\n");
                return 2;
            }
            *flag = 1;
        }
    if (i == argc) {
        dprintf(2, "usage: grep [-v] [-i] [-c] [-n] [-F] PATTERN [FILE...]\n");
        return 2;
    }
    const char* pattern = argv[i++];
    long total = 0;
    int error = 0;
    if (i == argc)
        error = grep(pattern, 0, 0, &total) < 0;
    for (int first = i; i < argc; i++) {
        long fd = open((long)argv[i], O_RDONLY, 0);
        if (fd < 0) {
            dprintf(2, "grep: %s: %s\n", argv[i], strerror(errno));
            error = 1;
            continue;
        }
        error |= grep(pattern, (int)fd, argc - first > 1 ? argv[i] : 0, &total) < 0;
        close_fd(fd);
    }
    return error ? 2 : total ? 0 : 1;
}
