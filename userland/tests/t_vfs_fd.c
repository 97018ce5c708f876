/* Descriptors from user mode: the lowest free number, bad descriptors, the
 * close-on-exec flag of a slot, dup and dup2, the table's growth up to the open-files
 * limit and past it once the limit is raised, the copy a child gets at
 * fork and the table a clone shares, getcwd's buffer rules, and the speed of open+close of a cached
 * file. */
#include <abi/sched.h>
#include <abi/signal.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define FILE_PATH "/tfd-file"
#define BATCH 32
#define ROUNDS 6

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static long open_file(void)
{
    return open(P(FILE_PATH), O_RDONLY, 0);
}

static void lowest_free_and_bad_descriptors(void)
{
    long a = open_file(), b = open_file(), c = open_file();
    CHECK(a >= 0 && b == a + 1 && c == b + 1);
    CHECK_EQ(close_fd(b), 0);
    CHECK_EQ(open_file(), b);
    CHECK_EQ(err_of(close_fd(-1)), -9);
    CHECK_EQ(err_of(close_fd(1024)), -9);
    CHECK_EQ(err_of(close_fd(0x7fffffff)), -9);
    CHECK_EQ(close_fd(a), 0);
    CHECK_EQ(close_fd(b), 0);
    CHECK_EQ(close_fd(c), 0);
    CHECK_EQ(err_of(close_fd(c)), -9);
}

/* The flag belongs to the slot: a new file in it starts without it, and a
 * forked child's copy keeps it. */
static void close_on_exec(void)
{
    long fd = open_file();
    CHECK_EQ(fcntl(fd, F_GETFD, 0), 0);
    CHECK_EQ(fcntl(fd, F_SETFD, 1), 0);
    CHECK_EQ(fcntl(fd, F_GETFD, 0), 1);
    int pid = fork();
    if (pid == 0)
        _exit(fcntl(fd, F_GETFD, 0) == 1 ? 0 : 1);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    CHECK_EQ(close_fd(fd), 0);
    CHECK_EQ(open_file(), fd);
    CHECK_EQ(fcntl(fd, F_GETFD, 0), 0);
    CHECK_EQ(close_fd(fd), 0);
}

static void dup_and_dup2(void)
{
    long a = open_file(), b = open_file();
    CHECK_EQ(close_fd(a), 0);
    long d = dup(b);
    CHECK_EQ(d, a); /* the lowest free one */
    CHECK_EQ(dup2(b, b), b);
    CHECK_EQ(fcntl(b, F_SETFD, 1), 0);
    long c = open_file();
    CHECK_EQ(fcntl(c, F_SETFD, 1), 0);
    CHECK_EQ(dup2(b, c), c); /* closes c's file; the copy is not close-on-exec */
    CHECK_EQ(fcntl(c, F_GETFD, 0), 0);
    CHECK_EQ(fcntl(b, F_GETFD, 0), 1);
    /* dup2 grows the table up to the open-files limit, and no further:
     * no user forces a table of a million slots. */
    struct rlimit lim;
    CHECK_EQ(getrlimit(RLIMIT_NOFILE, P(&lim)), 0);
    CHECK_EQ(dup2(b, lim.rlim_cur - 1), (long)lim.rlim_cur - 1);
    CHECK_EQ(close_fd(lim.rlim_cur - 1), 0);
    CHECK_EQ(err_of(dup2(b, lim.rlim_cur)), -EBADF);
    CHECK_EQ(err_of(dup2(b, 0xfffff)), -EBADF);
    CHECK_EQ(err_of(dup2(b, 0x100000)), -EBADF);
    CHECK_EQ(err_of(dup2(-1, 5)), -EBADF);
    CHECK_EQ(err_of(dup2(3000, 5)), -EBADF);
    CHECK_EQ(err_of(dup(-1)), -EBADF);
    CHECK_EQ(err_of(dup(4000)), -EBADF);
    CHECK_EQ(close_fd(d), 0);
    CHECK_EQ(close_fd(c), 0);
    CHECK_EQ(close_fd(b), 0);
}

/* Opens until the call fails; returns how many it opened (all closed again). */
static long fill_table(long* failure)
{
    long n = 0, fd;
    while ((fd = open_file()) >= 0) {
        if (fd != n)
            CHECK_EQ(fd, n);
        n++;
        if (n > 4096)
            break;
    }
    *failure = -errno;
    for (long i = 0; i < n; i++)
        close_fd(i);
    return n;
}

static void growth_and_the_limit(void)
{
    long failure;
    CHECK_EQ(fill_table(&failure), 1024); /* the default limit */
    CHECK_EQ(failure, -24);
    struct rlimit r = {1500, 1500};
    CHECK_EQ(setrlimit(RLIMIT_NOFILE, P(&r)), 0);
    CHECK_EQ(fill_table(&failure), 1500); /* sets and array grew past 1024 */
    CHECK_EQ(failure, -24);
    /* A lower limit binds although the grown table has room. */
    r.rlim_cur = 5;
    CHECK_EQ(setrlimit(RLIMIT_NOFILE, P(&r)), 0);
    CHECK_EQ(fill_table(&failure), 5);
    CHECK_EQ(failure, -24);
    for (long i = 0; i < 5; i++)
        CHECK_EQ(open_file(), i);
    CHECK_EQ(err_of(dup(0)), -EMFILE); /* dup obeys the limit */
    for (long i = 0; i < 5; i++)
        close_fd(i);
}

/* A child's close and two opens: in its own copy of the table after fork,
 * in ours after a clone that shares it. */
static void child_table(long clone_flags)
{
    long fd = open_file();
    int pid = clone_flags ? clone(clone_flags | SIGCHLD, 0) : fork();
    if (pid == 0) {
        long ok = close_fd(fd) == 0 && open_file() == fd && open_file() == fd + 1;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    if (clone_flags & CLONE_FILES)
        CHECK_EQ(close_fd(fd + 1), 0); /* made in our table, and outlives it */
    else
        CHECK_EQ(err_of(close_fd(fd + 1)), -9);
    CHECK_EQ(close_fd(fd), 0);
}

static void getcwd_buffers(void)
{
    char buf[64];
    CHECK_EQ(getcwd(P(buf), 2), 2);
    CHECK(buf[0] == '/' && buf[1] == 0);
    CHECK_EQ(err_of(getcwd(P(buf), 1)), -34);
    CHECK_EQ(chdir(P("/mnt")), 0);
    CHECK_EQ(getcwd(P(buf), 5), 5);
    CHECK(buf[0] == '/' && buf[1] == 'm' && buf[4] == 0);
    CHECK_EQ(err_of(getcwd(P(buf), 4)), -34);
    CHECK_EQ(err_of(getcwd(0x10, 64)), -14);
    CHECK_EQ(chdir(P("/")), 0);
}

static unsigned long open_close_speed(void)
{
    unsigned long best = ~0ul;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        for (int i = 0; i < BATCH; i++)
            close_fd(open_file());
        unsigned long d = test_clock_since(t) / BATCH;
        if (d < best)
            best = d;
    }
    return best;
}

int main(void)
{
    long fd = open(P(FILE_PATH), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close_fd(fd);
    lowest_free_and_bad_descriptors();
    close_on_exec();
    dup_and_dup2();
    child_table(0);
    child_table(CLONE_FILES);
    getcwd_buffers();
    unsigned long speed = open_close_speed();
    printf("speed: open+close of a cached file (\"%s\") %lu instructions\n", FILE_PATH, speed);
    growth_and_the_limit();
    CHECK(speed < 4000);
    return test_result();
}
