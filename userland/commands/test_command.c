/* /bin/test EXPRESSION, and /bin/[ EXPRESSION ] (the same program, under
 * both names on the disk): status 0 when the expression holds, 1 when
 * not, 2 when it is malformed. EXPRESSION is
 * [!] one of: STRING, -n STRING, -z STRING, S1 = S2, S1 != S2, N1 -eq N2
 * (-ne -lt -le -gt -ge), -e -f -d -L -c -b -p -s -r -w -x FILE. */
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

static int bad(const char* why)
{
    dprintf(2, "test: %s\n", why);
    return 2;
}

static int file_test(char op, const char* path)
{
    struct stat_record st;
    if (op == 'r' || op == 'w' || op == 'x')
        return access((long)path, op == 'r' ? 4 : op == 'w' ? 2 : 1) == 0;
    if ((op == 'L' ? lstat((long)path, (long)&st) : stat((long)path, (long)&st)) < 0)
        return 0;
    switch (op) {
    case 'e':
        return 1;
    case 'f':
        return S_ISREG(st.st_mode);
    case 'd':
        return S_ISDIR(st.st_mode);
    case 'L':
        return S_ISLNK(st.st_mode);
    case 'c':
        return S_ISCHR(st.st_mode);
    case 'b':
        return S_ISBLK(st.st_mode);
    case 'p':
        return S_ISFIFO(st.st_mode);
    case 's':
        return st.st_size > 0;
    }
    return -1;
}

/* 1 true, 0 false, -1 malformed. */
static int eval(int n, char** a)
{
    if (n > 0 && !strcmp(a[0], "!")) {
        int r = eval(n - 1, a + 1);
        return r < 0 ? r : !r;
    }
    if (n == 0)
        return 0;
    if (n == 1)
        return a[0][0] != 0;
    if (n == 2) {
        if (!strcmp(a[0], "-n") || !strcmp(a[0], "-z"))
            return (a[1][0] != 0) == (a[0][1] == 'n');
        if (a[0][0] == '-' && a[0][1] && !a[0][2] && strchr("efdLcbpsrwx", a[0][1]))
            return file_test(a[0][1], a[1]);
        return -1;
    }
    if (n == 3) {
        if (!strcmp(a[1], "="))
            return !strcmp(a[0], a[2]);
        if (!strcmp(a[1], "!="))
            return strcmp(a[0], a[2]) != 0;
        static const char* const ops[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
        for (int k = 0; k < 6; k++)
            if (!strcmp(a[1], ops[k])) {
                const char *e1, *e2;
                long x = strtol10(a[0], &e1), y = strtol10(a[2], &e2);
                if (*e1 || *e2 || e1 == a[0] || e2 == a[2])
                    return -2;
                int r[] = {x == y, x != y, x < y, x <= y, x > y, x >= y};
                return r[k];
            }
    }
    return -1;
}

int main(int argc, char** argv)
{
    const char* name = base_name(argv[0]);
    int n = argc - 1;
    if (!strcmp(name, "[")) {
        if (n == 0 || strcmp(argv[n], "]"))
            return bad("missing ']'");
        n--;
    }
    int r = eval(n, argv + 1);
    if (r == -2)
        return bad("a number is needed");
    if (r < 0)
        return bad("malformed expression");
    return !r;
}
