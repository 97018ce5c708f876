/* /bin/env [-i] [NAME=VALUE...] [PROGRAM [ARG...]]: the environment, or
 * PROGRAM run with it changed (-i: only the NAME=VALUE given). */
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define MAX_ENV 64

int main(int argc, char** argv, char** envp)
{
    /* One slot more than MAX_ENV, for the null pointer that ends the list. */
    static char* env[MAX_ENV + 1];
    int n = 0, i = 1;
    if (i < argc && !strcmp(argv[i], "-i"))
        i++;
    else
        for (char** e = envp; *e && n < MAX_ENV; e++)
            env[n++] = *e;
    for (; i < argc && strchr(argv[i], '='); i++) {
        /* The length takes in the '=', so "PATH=" does not match a variable called PATHS. */
        size_t name = (size_t)(strchr(argv[i], '=') - argv[i]) + 1;
        int k = 0;
        while (k < n && strncmp(env[k], argv[i], name))
            k++;
        /* Reached only when the table is full and the name is new; replacing a variable still
           works then. */
        if (k == MAX_ENV) {
            dprintf(2, "env: too many variables\n");
            return 125;
        }
        env[k] = argv[i];
        if (k == n)
            n++;
    }
    env[n] = 0;
    if (i == argc) {
        for (int k = 0; k < n; k++)
            printf("%s\n", env[k]);
        return 0;
    }
    const char* name = argv[i];
    char path[160];
    if (!strchr(name, '/')) {
        size_t l = strlen(name);
        /* 6 is "/bin/" and the NUL, so a bare name may have 154 characters. */
        if (l + 6 > sizeof path) {
            dprintf(2, "env: %s: %s\n", name, strerror(ENAMETOOLONG));
            return 126;
        }
        memcpy(path, "/bin/", 5);
        memcpy(path + 5, name, l + 1);
        name = path;
    }
    /* Returns only on failure; argv + i is already a null-ended list with the program first. */
    execve(name, argv + i, env);
    dprintf(2, "env: %s: %s\n", argv[i], strerror(errno));
    return errno == ENOENT ? 127 : 126;
}
