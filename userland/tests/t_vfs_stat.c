/* The stat calls in their three layouts and readlink, from user mode:
 * what each record says of a file, a link, a dangling link and a device
 * node, the 32-bit size of a 5 GB file against the 64-bit one, the bad
 * arguments, and the speed of stat of a cached file. Works in /tst. */
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

/* The call wrappers take plain long arguments, so each pointer is cast before it is passed. */
#define P(s) ((long)(s))
#define BATCH 32
#define ROUNDS 6

/* Folds the -1 and errno pair into one negative number, so a single CHECK_EQ tests both that a
   call failed and why. Any other result passes through unchanged. */
static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

/* Creates /tst/f, which the later tests and the speed loop use, so this has to run first. */
static void records_of_a_file(void)
{
    long fd = open(P("/tst/f"), O_CREAT | O_WRONLY, 0640);
    CHECK(fd >= 0);
    struct stat_record st;
    CHECK_EQ(stat(P("/tst/f"), P(&st)), 0);
    CHECK_EQ(st.st_mode, S_IFREG | 0640);
    CHECK_EQ(st.st_nlink, 1);
    CHECK_EQ(st.st_uid, getuid());
    CHECK_EQ(st.st_size, 0);
    CHECK_EQ(st.st_dev, 0x0001); /* the root's anonymous device */
    CHECK(st.st_ino != 0);
    /* Nothing has touched the file since its creation, so both times must still be equal. */
    CHECK(st.st_mtime != 0 && st.st_mtime == st.st_ctime);
    struct stat_record by_fd;
    CHECK_EQ(fstat(fd, P(&by_fd)), 0);
    CHECK_EQ(by_fd.st_ino, st.st_ino);
    CHECK_EQ(by_fd.st_mode, st.st_mode);

    struct old_stat_record old;
    CHECK_EQ(oldstat(P("/tst/f"), P(&old)), 0);
    CHECK_EQ(old.st_ino, st.st_ino);
    CHECK_EQ(old.st_mode, st.st_mode);
    CHECK_EQ(oldfstat(fd, P(&old)), 0);
    CHECK_EQ(old.st_ino, st.st_ino);

    /* 5 GB: the 32-bit records keep the low word. */
    CHECK_EQ(ftruncate64(fd, 0, 0x40000000, 1), 0);
    struct stat64_record st64;
    CHECK_EQ(stat64(P("/tst/f"), P(&st64), 0), 0);
    /* The size was passed as two words, low 0x40000000 and high 1: 1 * 2^32 + 0x40000000 =
       0x140000000, or 5368709120 bytes. */
    CHECK(st64.st_size == 0x140000000LL);
    CHECK_EQ(st64.st_ino, st.st_ino);
    CHECK_EQ(fstat64(fd, P(&st64), 0), 0);
    CHECK(st64.st_size == 0x140000000LL);
    CHECK_EQ(stat(P("/tst/f"), P(&st)), 0);
    CHECK_EQ(st.st_size, 0x40000000);
    CHECK_EQ(oldstat(P("/tst/f"), P(&old)), 0);
    CHECK_EQ(old.st_size, 0x40000000);
    CHECK_EQ(close_fd(fd), 0);
}

static void links_and_nodes(void)
{
    CHECK_EQ(symlink(P("f"), P("/tst/l")), 0);
    CHECK_EQ(symlink(P("nowhere"), P("/tst/dangling")), 0);
    struct stat_record st, target;
    CHECK_EQ(stat(P("/tst/f"), P(&target)), 0);
    CHECK_EQ(stat(P("/tst/l"), P(&st)), 0);
    /* stat follows the link, so it reports the inode of the target; lstat below reports the link
       itself. */
    CHECK_EQ(st.st_ino, target.st_ino);
    CHECK_EQ(lstat(P("/tst/l"), P(&st)), 0);
    CHECK_EQ(st.st_mode & S_IFMT, S_IFLNK);
    /* A link's size is the length of its target text: 1 for "f", and 7 for "nowhere" further down. */
    CHECK_EQ(st.st_size, 1);
    CHECK_EQ(err_of(stat(P("/tst/dangling"), P(&st))), -ENOENT);
    CHECK_EQ(lstat(P("/tst/dangling"), P(&st)), 0);
    struct stat64_record st64;
    CHECK_EQ(lstat64(P("/tst/dangling"), P(&st64), 0), 0);
    CHECK(st64.st_size == 7);
    struct old_stat_record old;
    CHECK_EQ(oldlstat(P("/tst/l"), P(&old)), 0);
    CHECK_EQ(old.st_mode & S_IFMT, S_IFLNK);

    CHECK_EQ(mknod(P("/tst/node"), S_IFCHR | 0600, 0x0440), 0);
    CHECK_EQ(stat(P("/tst/node"), P(&st)), 0);
    CHECK_EQ(st.st_rdev, 0x0440);
    CHECK_EQ(st.st_mode, S_IFCHR | 0600);
}

static void readlink_rules(void)
{
    char buf[16];
    /* The filler shows which bytes readlink wrote: after a 7-byte result, buf[7] must still be
       '#'. */
    for (int i = 0; i < 16; i++)
        buf[i] = '#';
    CHECK_EQ(readlink(P("/tst/dangling"), P(buf), sizeof(buf)), 7);
    CHECK(buf[0] == 'n' && buf[6] == 'e' && buf[7] == '#'); /* no NUL */
    /* A short buffer is no error: the text is cut and the count of bytes stored is returned. */
    CHECK_EQ(readlink(P("/tst/dangling"), P(buf), 3), 3);
    CHECK_EQ(err_of(readlink(P("/tst/dangling"), P(buf), 0)), -EINVAL);
    CHECK_EQ(err_of(readlink(P("/tst/dangling"), P(buf), -1)), -EINVAL);
    /* An existing file that is not a link gives EINVAL, while a missing name gives ENOENT. */
    CHECK_EQ(err_of(readlink(P("/tst/f"), P(buf), sizeof(buf))), -EINVAL);
    CHECK_EQ(err_of(readlink(P("/tst/missing"), P(buf), sizeof(buf))), -ENOENT);
    CHECK_EQ(err_of(readlink(P("/tst/dangling"), 0x10, sizeof(buf))), -EFAULT);
}

static void bad_arguments(void)
{
    struct stat_record st;
    CHECK_EQ(err_of(stat(P("/tst/missing"), P(&st))), -ENOENT);
    CHECK_EQ(err_of(stat(P(""), P(&st))), -ENOENT);
    CHECK_EQ(err_of(stat(P("/tst/f"), 0x10)), -EFAULT);
    CHECK_EQ(err_of(stat(0x10, P(&st))), -EFAULT);
    CHECK_EQ(err_of(fstat(-1, P(&st))), -EBADF);
    CHECK_EQ(err_of(fstat(1000000, P(&st))), -EBADF);
    struct stat64_record st64;
    CHECK_EQ(err_of(fstat64(-1, P(&st64), 0)), -EBADF);
    /* "f" is a regular file, so the walk cannot go through it and stops with ENOTDIR, not ENOENT. */
    CHECK_EQ(err_of(stat(P("/tst/f/x"), P(&st))), -ENOTDIR);
}

/* Averages each batch of 32 calls and keeps the lowest of 6 averages, so a round slowed by a cold
   cache or an interruption does not count. */
static unsigned long stat_speed(void)
{
    struct stat_record st;
    unsigned long best = ~0ul;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        for (int i = 0; i < BATCH; i++)
            stat(P("/tst/f"), P(&st));
        unsigned long d = test_clock_since(t) / BATCH;
        if (d < best)
            best = d;
    }
    return best;
}

int main(void)
{
    CHECK_EQ(mkdir(P("/tst"), 0755), 0);
    records_of_a_file();
    links_and_nodes();
    readlink_rules();
    bad_arguments();
    unsigned long speed = stat_speed();
    printf("speed: stat of a cached file (\"/tst/f\") %lu instructions\n", speed);
    /* Makes the test fail on a large slowdown instead of only printing the figure. */
    CHECK(speed < 3000);
    return test_result();
}
