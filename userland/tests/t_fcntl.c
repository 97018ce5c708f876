/* Descriptor control and directory reading from user mode: F_DUPFD and
 * its limits, which flags F_SETFL may change, the owner and signal
 * commands, the generic ioctls (close-on-exec, non-blocking, async) and
 * their bad arguments, and getdents/readdir records byte for byte. */
#include <abi/dirent.h>
#include <abi/ioctls.h>
#include <abi/sched.h>
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

/* Pointers go through the system call wrappers as plain long arguments, hence the cast. */
#define P(s) ((long)(s))

/* Folds a failed call into one negative number, so a single CHECK_EQ tests both that it failed and
   why. A call returning -1 with errno EBADF becomes -EBADF; other results pass through unchanged. */
static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

/* Expects descriptor 11 and the last one below the limit to be free on entry. */
static void dupfd(void)
{
    long a = open(P("/"), O_RDONLY, 0);
    CHECK(a >= 0);
    CHECK_EQ(dup2(a, 10), 10);
    /* Close-on-exec is set on the source so that the F_GETFD below proves the duplicate starts
       with it clear. */
    CHECK_EQ(fcntl(a, F_SETFD, 1), 0);
    long d = fcntl(a, F_DUPFD, 10);
    CHECK_EQ(d, 11); /* 10 is taken */
    CHECK_EQ(fcntl(d, F_GETFD, 0), 0);
    CHECK_EQ(err_of(fcntl(a, F_DUPFD, 0x100000)), -EINVAL);
    CHECK_EQ(err_of(fcntl(a, F_DUPFD, -1)), -EINVAL);
    struct rlimit lim;
    CHECK_EQ(getrlimit(RLIMIT_NOFILE, P(&lim)), 0);
    /* A minimum equal to the soft limit must give EMFILE, unlike the far larger 0x100000 above,
       which gives EINVAL. */
    CHECK_EQ(err_of(fcntl(a, F_DUPFD, lim.rlim_cur)), -EMFILE);
    /* This takes the last descriptor allowed, so the same request repeated finds none free at or
       above its minimum. */
    CHECK_EQ(fcntl(a, F_DUPFD, lim.rlim_cur - 1), (long)lim.rlim_cur - 1);
    CHECK_EQ(err_of(fcntl(a, F_DUPFD, lim.rlim_cur - 1)), -EMFILE);
    close_fd(lim.rlim_cur - 1);
    close_fd(d);
    close_fd(10);
    CHECK_EQ(err_of(fcntl(-1, F_DUPFD, 0)), -EBADF);
    close_fd(a);
}

static void flags_owner_signal(void)
{
    long f = open(P("/"), O_RDONLY, 0);
    /* Only O_APPEND, O_NONBLOCK and O_ASYNC change. */
    CHECK_EQ(fcntl(f, F_SETFL, O_RDWR | O_APPEND | O_NONBLOCK | O_ASYNC | O_CREAT | O_TRUNC), 0);
    /* O_RDWR, O_CREAT and O_TRUNC were passed too, yet the access mode stays the O_RDONLY given at
       open. */
    CHECK_EQ(fcntl(f, F_GETFL, 0), O_RDONLY | O_APPEND | O_NONBLOCK | O_ASYNC);
    CHECK_EQ(fcntl(f, F_SETFL, 0), 0);
    CHECK_EQ(fcntl(f, F_GETFL, 0), O_RDONLY);
    CHECK_EQ(fcntl(f, F_GETOWN, 0), 0);
    CHECK_EQ(fcntl(f, F_SETOWN, 4242), 0);
    CHECK_EQ(fcntl(f, F_GETOWN, 0), 4242);
    /* A group owner reads back negative (past the error numbers). */
    CHECK_EQ(fcntl(f, F_SETOWN, -30000), 0);
    CHECK_EQ(fcntl(f, F_GETOWN, 0), -30000);
    CHECK_EQ(fcntl(f, F_GETSIG, 0), 0);
    CHECK_EQ(fcntl(f, F_SETSIG, 128), 0);
    CHECK_EQ(fcntl(f, F_GETSIG, 0), 128);
    /* 128 is the highest number accepted; after both refusals the stored signal must still be 128. */
    CHECK_EQ(err_of(fcntl(f, F_SETSIG, 129)), -EINVAL);
    CHECK_EQ(err_of(fcntl(f, F_SETSIG, -1)), -EINVAL);
    CHECK_EQ(fcntl(f, F_GETSIG, 0), 128);
    static const int unknown[] = {5, 8, 9, 12, 13, 15, 22, 25, 1000, -1};
    for (unsigned i = 0; i < sizeof unknown / sizeof unknown[0]; i++)
        CHECK_EQ(err_of(fcntl(f, unknown[i], 0)), -EINVAL);
    close_fd(f);
}

/* Each flag is set by ioctl and read back by fcntl, so both must act on the same state. */
static void generic_ioctls(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    CHECK_EQ(ioctl(fd[0], FIOCLEX, 0), 0);
    CHECK_EQ(fcntl(fd[0], F_GETFD, 0), 1);
    CHECK_EQ(ioctl(fd[0], FIONCLEX, 0), 0);
    CHECK_EQ(fcntl(fd[0], F_GETFD, 0), 0);
    int on = 1, off = 0;
    CHECK_EQ(ioctl(fd[0], FIONBIO, P(&on)), 0);
    CHECK_EQ(fcntl(fd[0], F_GETFL, 0), O_RDONLY | O_NONBLOCK);
    char c;
    /* The pipe is empty but its write end is still open, so the read has to report EAGAIN; with
       that end closed it would return 0 for end of file. */
    CHECK_EQ(err_of(read(fd[0], &c, 1)), -EAGAIN);
    CHECK_EQ(ioctl(fd[0], FIONBIO, P(&off)), 0);
    CHECK_EQ(fcntl(fd[0], F_GETFL, 0), O_RDONLY);
    CHECK_EQ(ioctl(fd[0], FIOASYNC, P(&on)), 0);
    CHECK_EQ(fcntl(fd[0], F_GETFL, 0), O_RDONLY | O_ASYNC);
    CHECK_EQ(ioctl(fd[0], FIOASYNC, P(&off)), 0);
    CHECK_EQ(fcntl(fd[0], F_GETFL, 0), O_RDONLY);
    /* Bad arguments change nothing. */
    CHECK_EQ(err_of(ioctl(fd[0], FIONBIO, 8)), -EFAULT);
    /* A four-byte int here would run from 0x7ffffffe across 0x80000000, so it cannot be read
       whole. */
    CHECK_EQ(err_of(ioctl(fd[0], FIOASYNC, 0x7ffffffe)), -EFAULT);
    CHECK_EQ(fcntl(fd[0], F_GETFL, 0), O_RDONLY);
    CHECK_EQ(err_of(ioctl(-1, FIOCLEX, 0)), -EBADF);
    CHECK_EQ(err_of(ioctl(900, FIONBIO, P(&on))), -EBADF);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

#define DIR_PATH "/tfcntl-dir"

/* Lengths 1, 2, 3, 4 and 26 vary the padding: their getdents records take 12, 16, 16, 16 and 40
   bytes. */
static const char* const names[] = {"a", "bb", "ccc", "dddd", "a-name-of-twenty-six-bytes"};
#define NNAMES (sizeof names / sizeof names[0])

static unsigned int ino_of(const char* path)
{
    struct stat_record st;
    CHECK_EQ(stat(P(path), P(&st)), 0);
    return st.st_ino;
}

/* The order of creation matters: the record checks expect the entries back in the order of names. */
static void make_dir(char paths[][64])
{
    CHECK_EQ(mkdir(P(DIR_PATH), 0755), 0);
    for (unsigned i = 0; i < NNAMES; i++) {
        /* sizeof DIR_PATH counts the NUL, which makes it the length of the path plus the slash.
           The copy therefore stops right after the slash, where the name and its NUL go next. */
        memcpy(paths[i], DIR_PATH "/", sizeof DIR_PATH);
        memcpy(paths[i] + sizeof DIR_PATH, names[i], strlen(names[i]) + 1);
        CHECK_EQ(mkdir(P(paths[i]), 0755), 0);
    }
}

static void getdents_records(void)
{
    static char paths[NNAMES][64];
    make_dir(paths);
    long d = open(P(DIR_PATH), O_RDONLY, 0);
    CHECK(d >= 0);
    static unsigned char buf[512];
    memset(buf, 0xee, sizeof buf);
    long n = getdents(d, P(buf), sizeof buf);
    /* ".", "..", then the names; each record 10 + name + NUL rounded up to 4. */
    const char* all[NNAMES + 2] = {".", ".."};
    /* The directory sits directly under the root, so its ".." must carry the inode of "/". */
    unsigned int inos[NNAMES + 2] = {ino_of(DIR_PATH), ino_of("/")};
    for (unsigned i = 0; i < NNAMES; i++) {
        all[i + 2] = names[i];
        inos[i + 2] = ino_of(paths[i]);
    }
    long at = 0;
    for (unsigned i = 0; i < NNAMES + 2; i++) {
        struct dirent* r = (struct dirent*)(buf + at);
        long len = strlen(all[i]);
        CHECK_EQ(r->d_reclen, (len + 14) & ~3);
        CHECK_EQ(r->d_ino, inos[i]);
        CHECK_EQ(r->d_off, i + 1); /* where the next entry starts */
        CHECK(!memcmp(r->d_name, all[i], len + 1));
        at += r->d_reclen;
    }
    CHECK_EQ(n, at);
    CHECK_EQ(buf[at], 0xee); /* nothing written past the records */
    CHECK_EQ(getdents(d, P(buf), sizeof buf), 0); /* the end */
    /* From the start again, two records fit exactly: 12 + 16. */
    CHECK_EQ(lseek(d, 0, 0), 0);
    CHECK_EQ(getdents(d, P(buf), 28), 28);
    CHECK_EQ(((struct dirent*)(buf + 12))->d_off, 2);
    /* The position is now at "a". The refused call must not move it, since the next one still has
       to return "a". */
    CHECK_EQ(err_of(getdents(d, P(buf), 11)), -EINVAL); /* "a" needs 12 */
    CHECK_EQ(getdents(d, P(buf), 12), 12);
    CHECK(!memcmp(((struct dirent*)buf)->d_name, "a", 2));
    /* A record that cannot be written is an error, never a count. */
    CHECK_EQ(err_of(getdents(d, 8, 512)), -EFAULT);
    /* The next record, "bb", takes 16 bytes, but only 8 lie below 0x80000000. */
    CHECK_EQ(err_of(getdents(d, 0x7ffffff8, 512)), -EFAULT);
    /* Not a directory, not a descriptor. */
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    CHECK_EQ(err_of(getdents(fd[0], P(buf), sizeof buf)), -ENOTDIR);
    CHECK_EQ(err_of(readdir(fd[0], P(buf), 1)), -ENOTDIR);
    close_fd(fd[0]);
    close_fd(fd[1]);
    CHECK_EQ(err_of(getdents(-1, P(buf), sizeof buf)), -EBADF);

    /* readdir: one record a call, then 0. */
    CHECK_EQ(lseek(d, 0, 0), 0);
    for (unsigned i = 0; i < NNAMES + 2; i++) {
        memset(buf, 0xee, sizeof buf);
        CHECK_EQ(readdir(d, P(buf), 1), 1);
        struct old_dirent* r = (struct old_dirent*)buf;
        long len = strlen(all[i]);
        CHECK_EQ(r->d_ino, inos[i]);
        /* Here the offset is the entry's own index, while d_off from getdents was the index of the
           next one. */
        CHECK_EQ(r->d_offset, i);
        CHECK_EQ(r->d_namlen, len);
        CHECK(!memcmp(r->d_name, all[i], len + 1));
        /* The name starts at byte 10, so this is the first byte after its NUL: readdir must not
           pad the record. */
        CHECK_EQ(buf[10 + len + 1], 0xee);
    }
    CHECK_EQ(readdir(d, P(buf), 1), 0);
    /* Rewound so that there is a record to write; at the end readdir just returns 0. */
    CHECK_EQ(lseek(d, 0, 0), 0);
    CHECK_EQ(err_of(readdir(d, 8, 1)), -EFAULT);
    close_fd(d);
    /* The subdirectories go first, because rmdir refuses a directory that is not empty. */
    for (unsigned i = 0; i < NNAMES; i++)
        CHECK_EQ(rmdir(P(paths[i])), 0);
    CHECK_EQ(rmdir(P(DIR_PATH)), 0);
}

int main(void)
{
    dupfd();
    flags_owner_signal();
    generic_ioctls();
    getdents_records();
    return test_result();
}
