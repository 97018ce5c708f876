/* A long pseudo-random run of the name calls, by two processes at once,
 * over a small tree (names a, b and c under /fz, with ".." and symbolic
 * links among them): every call must succeed or fail with one of the
 * errors a name call can give, and afterwards removing every name empties
 * the tree, so no entry, reference or directory lock was left behind. */
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define OPS 3000

static unsigned long seed = 12345;

static unsigned rnd(unsigned n)
{
    seed = seed * 1103515245UL + 12345UL;
    return (unsigned)(seed >> 16) % n;
}

/* A path below /fz: one to three components of a, b, c, sometimes with
 * ".." or a trailing slash. */
static void make_path(char* p)
{
    static const char* const parts[] = {"a", "b", "c", "a", "b", "c", ".."};
    char* q = p;
    const char* top = "/fz/";
    while (*top)
        *q++ = *top++;
    int depth = 1 + rnd(3);
    for (int i = 0; i < depth; i++) {
        const char* s = parts[rnd(i == 0 ? 6 : 7)];
        while (*s)
            *q++ = *s++;
        if (i + 1 < depth)
            *q++ = '/';
    }
    if (rnd(8) == 0)
        *q++ = '/';
    *q = 0;
}

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

/* The errors a name call may give on this tree. */
static int expected(long r)
{
    switch (-r) {
    case 0:
    case 1:  /* EPERM: links to directories */
    case 2:  /* ENOENT */
    case 17: /* EEXIST */
    case 18: /* EXDEV: never, but harmless */
    case 20: /* ENOTDIR */
    case 21: /* EISDIR */
    case 22: /* EINVAL: a directory into itself */
    case 90: /* ELOOP */
    case 93: /* ENOTEMPTY */
        return 1;
    default:
        return 0;
    }
}

static int step(void)
{
    char p[64], q[64];
    make_path(p);
    make_path(q);
    long r;
    switch (rnd(9)) {
    case 0:
    case 1:
        r = mkdir(P(p), 0755);
        break;
    case 2:
        r = rmdir(P(p));
        break;
    case 3:
        r = unlink(P(p));
        break;
    case 4:
        r = rename(P(p), P(q));
        break;
    case 5:
        r = link(P(p), P(q));
        break;
    case 6:
        /* Relative or absolute targets, loops included. */
        r = symlink(P(rnd(2) ? p + 4 : p), P(q));
        break;
    case 7:
        r = open(P(p), O_CREAT | O_WRONLY, 0644);
        if (r >= 0)
            r = close_fd(r);
        break;
    default:
        r = access(P(p), 0);
        break;
    }
    r = err_of(r);
    if (!expected(r)) {
        printf("unexpected %ld from step with %s %s\n", r, p, q);
        return 0;
    }
    return 1;
}

/* Removes path and everything below it. Renames move whole subtrees, so
 * names can lie at any depth; all of them are a, b or c. */
static void remove_tree(char* path, int len)
{
    if (unlink(P(path)) == 0)
        return;
    if (rmdir(P(path)) == 0 || errno != 93 || len > 200) /* only a full directory goes on */
        return;
    for (int i = 0; i < 3; i++) {
        path[len] = '/';
        path[len + 1] = "abc"[i];
        path[len + 2] = 0;
        remove_tree(path, len + 2);
    }
    path[len] = 0;
    rmdir(P(path));
}

int main(void)
{
    CHECK_EQ(mkdir(P("/fz"), 0777), 0);
    /* Two processes at once, each with its own sequence. */
    int pid = fork();
    if (pid == 0)
        seed = 777;
    int bad = 0;
    for (int i = 0; i < OPS && bad < 5; i++)
        bad += !step();
    if (pid == 0)
        _exit(bad);
    CHECK_EQ(bad, 0);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    static char path[256] = "/fz";
    remove_tree(path, 3);
    CHECK_EQ(err_of(access(P("/fz"), 0)), -2);
    return test_result();
}
