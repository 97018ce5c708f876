/* File locks between two processes: POSIX locks set, tested, merged,
 * split, replaced, waited for and released on close or exit; a cycle of
 * waiters gives EDEADLK; flock locks conflict between open files, convert
 * in place and go with the last close; bad records and descriptors. */
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define OFFSET_MAX 0x7fffffffL

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

static long parent_pid;

/* What F_GETLK reports for a write probe of [start, start + len). */
static struct user_flock probe(long fd, int type, long start, long len)
{
    struct user_flock l = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
    if (fcntl(fd, F_GETLK, P(&l)) != 0)
        l.l_type = -1;
    return l;
}

/* In a child (which owns no lock): the conflicting lock must be the
 * parent's type over [start, start + len), len 0 meaning to the end. */
static int sees(long fd, long at, long at_len, int type, long start, long len)
{
    struct user_flock l = probe(fd, F_WRLCK, at, at_len);
    if (l.l_type != type || l.l_whence != 0 || l.l_start != start || l.l_len != len || l.l_pid != parent_pid) {
        printf("probe %ld+%ld: type %d start %ld len %ld pid %ld; want %d %ld %ld %ld\n", at, at_len, l.l_type,
               l.l_start, l.l_len, l.l_pid, type, start, len, parent_pid);
        return 0;
    }
    return 1;
}

static int free_range(long fd, long at, long len)
{
    struct user_flock l = probe(fd, F_WRLCK, at, len);
    /* Nothing conflicts: type unlock, the rest as sent. */
    return l.l_type == F_UNLCK && l.l_start == at && l.l_len == len && l.l_whence == 0;
}

/* Gives the other process time to run into its blocking call. */
static void pause_a_little(void)
{
    long ts[2] = {0, 30 * 1000 * 1000};
    nanosleep(P(ts), 0);
}

static int wait_child(int pid)
{
    int status = -1;
    if (waitpid(pid, P(&status), 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/* Starts fn in a child with its own descriptor of path; the child's exit
 * status is fn's result (100: the open failed). */
static int spawn_on(const char* path, int (*fn)(long fd))
{
    int pid = fork();
    if (pid == 0) {
        long fd = open(P(path), O_RDWR, 0);
        _exit(fd < 0 ? 100 : fn(fd));
    }
    return pid;
}

/* Runs check in such a child and waits: the number of failed probes. */
static int child_checks(const char* path, int (*check)(long fd))
{
    return wait_child(spawn_on(path, check));
}

static int after_merge(long fd)
{
    int bad = 0;
    bad += !sees(fd, 0, 0, F_WRLCK, 0, 200);      /* 0-99 and 100-199 became one */
    bad += !sees(fd, 150, 1, F_WRLCK, 0, 200);
    bad += !sees(fd, 250, 1, F_RDLCK, 200, 100);  /* a different type stays apart */
    bad += !free_range(fd, 300, 100);
    /* Read probes pass read locks. */
    struct user_flock l = probe(fd, F_RDLCK, 200, 100);
    bad += l.l_type != F_UNLCK;
    return bad;
}

static int after_split(long fd)
{
    int bad = 0;
    bad += !sees(fd, 1000, 100, F_RDLCK, 1000, 40); /* 1000-1039 */
    bad += !free_range(fd, 1040, 20);
    bad += !sees(fd, 1050, 100, F_RDLCK, 1060, 40); /* 1060-1099 */
    bad += !sees(fd, 2000, 1, F_WRLCK, 2000, 100);  /* two read locks replaced by one write */
    bad += !sees(fd, 2055, 1, F_WRLCK, 2000, 100);
    bad += !sees(fd, 5000, 1, F_WRLCK, 5000, 0);    /* length 0: to the end */
    bad += !sees(fd, 0x7ffffff0L, 1, F_WRLCK, 5000, 0);
    return bad;
}

static int none_left(long fd)
{
    return !free_range(fd, 0, 0);
}

static void posix_shapes(long fd)
{
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 0, 100));
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 100, 100));
    CHECK_OK(lock_range(fd, F_SETLK, F_RDLCK, 200, 100));
    CHECK(free_range(fd, 0, 0));                    /* one's own locks never conflict */
    CHECK_EQ(child_checks("/tl/f", after_merge), 0);

    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 0));
    CHECK_EQ(child_checks("/tl/f", none_left), 0);

    CHECK_OK(lock_range(fd, F_SETLK, F_RDLCK, 1000, 100));
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 1040, 20));
    CHECK_OK(lock_range(fd, F_SETLK, F_RDLCK, 2010, 10));
    CHECK_OK(lock_range(fd, F_SETLK, F_RDLCK, 2050, 10));
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 2000, 100));
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 5000, 0));
    CHECK_EQ(child_checks("/tl/f", after_split), 0);
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 0));
}

static int try_then_wait(long fd)
{
    /* The parent holds 0-199: a non-blocking request fails, a blocking one
     * waits until the parent lets go. */
    if (err_of(lock_range(fd, F_SETLK, F_WRLCK, 0, 10)) != -11)
        return 1;
    if (lock_range(fd, F_SETLKW, F_WRLCK, 0, 10) != 0)
        return 2;
    /* Now ours: the parent's probe sees it until we exit. */
    return 0;
}

static void waiting(long fd)
{
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 0, 200));
    int pid = spawn_on("/tl/f", try_then_wait);
    pause_a_little();
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 200));
    CHECK_EQ(wait_child(pid), 0);
    /* The child's lock went with its exit. */
    CHECK(free_range(fd, 0, 0));
}

static void on_usr1(int sig)
{
}

static int interrupted_child(long fd)
{
    if (set_handler(SIGUSR1, on_usr1, 0) != 0)
        return 1;
    /* Without SA_RESTART the signal ends the wait with EINTR... */
    if (err_of(lock_range(fd, F_SETLKW, F_WRLCK, 0, 10)) != -4)
        return 2;
    /* ...and the request left the blocker's list: a second wait works. */
    return lock_range(fd, F_SETLKW, F_WRLCK, 0, 10) != 0 ? 3 : 0;
}

static void interrupted_wait(long fd)
{
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 0, 200));
    int pid = spawn_on("/tl/f", interrupted_child);
    pause_a_little();
    CHECK_OK(kill(pid, SIGUSR1));
    pause_a_little();
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 200));
    CHECK_EQ(wait_child(pid), 0);
}

static int cycle_child(long fd)
{
    if (lock_range(fd, F_SETLK, F_WRLCK, 10, 10) != 0)
        return 1;
    /* Waits for the parent's 0-9, which the parent then wants back. */
    long r = err_of(lock_range(fd, F_SETLKW, F_WRLCK, 0, 10));
    return r == 0 ? 0 : r == -45 ? 3 : 2;
}

static void deadlock(long fd)
{
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 0, 10));
    int pid = spawn_on("/tl/f", cycle_child);
    /* Until the child holds 10-19, and then a little for it to block. */
    struct user_flock l;
    for (int i = 0; i < 1000; i++) {
        l = probe(fd, F_WRLCK, 10, 10);
        if (l.l_type == F_WRLCK)
            break;
        sched_yield();
    }
    CHECK_EQ(l.l_type, F_WRLCK);
    CHECK_EQ(l.l_pid, pid);
    pause_a_little();
    CHECK_ERR(lock_range(fd, F_SETLKW, F_WRLCK, 10, 10), 45); /* EDEADLK */
    CHECK_ERR(lock_range(fd, F_SETLK, F_WRLCK, 10, 10), 11);  /* EAGAIN */
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 10));
    CHECK_EQ(wait_child(pid), 0);
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 10, 10));
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 0));
}

static int flock_shared_ok(long fd)
{
    if (err_of(flock(fd, LOCK_EX | LOCK_NB)) != -11)
        return 1;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        return 2;
    return flock(fd, LOCK_UN) != 0 ? 3 : 0;
}

static int flock_all_refused(long fd)
{
    if (err_of(flock(fd, LOCK_SH | LOCK_NB)) != -11)
        return 1;
    return err_of(flock(fd, LOCK_EX | LOCK_NB)) != -11 ? 2 : 0;
}

static int flock_free(long fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) != 0;
}

static void flocks(long fd)
{
    CHECK_OK(flock(fd, LOCK_SH));
    CHECK_EQ(child_checks("/tl/f", flock_shared_ok), 0);
    /* The same open file converts its lock. */
    CHECK_OK(flock(fd, LOCK_EX | LOCK_NB));
    CHECK_EQ(child_checks("/tl/f", flock_all_refused), 0);
    CHECK_OK(flock(fd, LOCK_SH));
    CHECK_OK(flock(fd, LOCK_SH));                   /* the same type again: nothing changes */
    CHECK_EQ(child_checks("/tl/f", flock_shared_ok), 0);
    CHECK_OK(flock(fd, LOCK_UN));
    CHECK_OK(flock(fd, LOCK_UN));
    CHECK_EQ(child_checks("/tl/f", flock_free), 0);
    /* flock and POSIX locks do not meet. */
    CHECK_OK(flock(fd, LOCK_EX));
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 0, 0));
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 0));
}

static int flock_waiter(long fd)
{
    if (flock(fd, LOCK_EX) != 0)
        return 1;
    /* Got it: leave a mark before letting go (at exit). */
    long m = open(P("/tl/mark"), O_CREAT | O_WRONLY, 0644);
    return m < 0 ? 2 : 0;
}

static void flock_conversion_wakes_waiters(long fd)
{
    /* A waiter behind our shared lock is woken when we convert, and gets
     * in before our exclusive request. */
    CHECK_OK(flock(fd, LOCK_SH));
    int pid = spawn_on("/tl/f", flock_waiter);
    pause_a_little();
    CHECK_ERR(access(P("/tl/mark"), 0), 2);
    CHECK_OK(flock(fd, LOCK_EX));
    CHECK_OK(access(P("/tl/mark"), 0));
    CHECK_EQ(wait_child(pid), 0);
    CHECK_OK(flock(fd, LOCK_UN));
    CHECK_OK(unlink(P("/tl/mark")));
}

static void release_on_close(void)
{
    /* Closing any descriptor of the file drops this process's POSIX locks
     * on it, even those taken through another descriptor. */
    long fd1 = open(P("/tl/g"), O_CREAT | O_RDWR, 0666);
    long fd2 = open(P("/tl/g"), O_RDONLY, 0);
    CHECK(fd1 >= 0 && fd2 >= 0);
    CHECK_OK(lock_range(fd1, F_SETLK, F_WRLCK, 0, 50));
    CHECK_EQ(child_checks("/tl/g", none_left), 1);
    CHECK_OK(close_fd(fd2));
    CHECK_EQ(child_checks("/tl/g", none_left), 0);

    /* A flock lock lives as long as its open file: one close of a shared
     * file (after fork) keeps it, the last one ends it. */
    CHECK_OK(flock(fd1, LOCK_EX));
    int pid = fork();
    if (pid == 0) {
        close_fd(fd1);
        _exit(0);
    }
    CHECK_EQ(wait_child(pid), 0);
    CHECK_EQ(child_checks("/tl/g", flock_free), 1);
    CHECK_OK(close_fd(fd1));
    CHECK_EQ(child_checks("/tl/g", flock_free), 0);
}

static int to_the_end(long fd)
{
    return !sees(fd, 0, 0, F_WRLCK, 0x7ffffff0L, 0);
}

static void bad_input(long fd)
{
    struct user_flock l = {F_WRLCK, 0, -1, 10, 0, 0, {0, 0, 0, 0}};
    CHECK_ERR(fcntl(fd, F_SETLK, P(&l)), 22);       /* a negative start */
    l.l_start = 0;
    l.l_len = -5;
    CHECK_ERR(fcntl(fd, F_SETLK, P(&l)), 22);       /* a negative length */
    l.l_len = 10;
    l.l_whence = 3;
    CHECK_ERR(fcntl(fd, F_SETLK, P(&l)), 22);       /* no such origin */
    l.l_whence = 1;
    l.l_start = -1;
    CHECK_ERR(fcntl(fd, F_SETLK, P(&l)), 22);       /* before the position 0 */
    l.l_whence = 0;
    l.l_start = 0;
    l.l_type = 5;
    CHECK_ERR(fcntl(fd, F_SETLK, P(&l)), 22);
    CHECK_ERR(fcntl(fd, F_GETLK, P(&l)), 22);
    l.l_type = F_UNLCK;
    CHECK_ERR(fcntl(fd, F_GETLK, P(&l)), 22);       /* only read and write can be tested */
    /* An end past the range means to its end; a start past it is refused. */
    CHECK_OK(lock_range(fd, F_SETLK, F_WRLCK, 0x7ffffff0L, 0x100));
    CHECK_EQ(child_checks("/tl/f", to_the_end), 0);
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 0));
    CHECK_OK(truncate(P("/tl/f"), 0x7fffff00L));
    struct user_flock e = {F_WRLCK, 2, 0x200, 1, 0, 0, {0, 0, 0, 0}};
    CHECK_ERR(fcntl(fd, F_SETLK, P(&e)), 22);       /* size + start overflows */
    e.l_start = -0x100;
    CHECK_OK(fcntl(fd, F_SETLK, P(&e)));             /* relative to the end */
    CHECK_OK(lock_range(fd, F_SETLK, F_UNLCK, 0, 0));
    CHECK_OK(truncate(P("/tl/f"), 0));

    /* Records that cannot be read or written, descriptors that do not exist. */
    CHECK_ERR(fcntl(fd, F_SETLK, 0x10), 14);
    CHECK_ERR(fcntl(fd, F_GETLK, 0x10), 14);
    CHECK_ERR(fcntl(fd, F_SETLK, 0x80000000L), 14);
    CHECK_ERR(lock_range(-1, F_SETLK, F_WRLCK, 0, 1), 9);
    CHECK_ERR(lock_range(5000, F_GETLK, F_WRLCK, 0, 1), 9);
    CHECK_ERR(lock_range(0x7fffffffL, F_SETLKW, F_WRLCK, 0, 1), 9);
    CHECK_ERR(flock(-1, LOCK_SH), 9);
    CHECK_ERR(flock(1024, LOCK_SH), 9);
    CHECK_ERR(flock(fd, 0), 22);
    CHECK_ERR(flock(fd, 3), 22);
    CHECK_ERR(flock(fd, LOCK_NB), 22);

    /* The open mode decides the lock types. */
    long ro = open(P("/tl/f"), O_RDONLY, 0);
    long wo = open(P("/tl/f"), O_WRONLY, 0);
    CHECK_ERR(lock_range(ro, F_SETLK, F_WRLCK, 0, 1), 9);
    CHECK_ERR(lock_range(wo, F_SETLK, F_RDLCK, 0, 1), 9);
    CHECK_OK(lock_range(ro, F_SETLK, F_RDLCK, 0, 1));
    CHECK_OK(lock_range(ro, F_SETLK, F_UNLCK, 0, 1));
    /* Access mode 3 gives a file with neither right. */
    long none = open(P("/tl/f"), O_RDWR | O_WRONLY, 0);
    CHECK(none >= 0);
    CHECK_ERR(flock(none, LOCK_SH), 9);
    CHECK_ERR(lock_range(none, F_SETLK, F_RDLCK, 0, 1), 9);
    CHECK_OK(flock(none, LOCK_UN));
    close_fd(none);
    close_fd(ro);
    close_fd(wo);
}

int main(void)
{
    parent_pid = getpid();
    CHECK_OK(mkdir(P("/tl"), 0777));
    long fd = open(P("/tl/f"), O_CREAT | O_RDWR, 0666);
    CHECK(fd >= 0);
    if (fd < 0)
        return test_result();
    posix_shapes(fd);
    waiting(fd);
    interrupted_wait(fd);
    deadlock(fd);
    flocks(fd);
    flock_conversion_wakes_waiters(fd);
    release_on_close();
    bad_input(fd);
    return test_result();
}
