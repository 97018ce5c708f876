/* The write-back calls from user mode: bdflush reading and setting its
 * parameters, its privilege check and its exit function, sync, and fsync
 * and fdatasync on bad descriptors and on a file without an fsync slot. */
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define FILE_PATH "/tbuf-file"

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

int main(void)
{
    int value = -1;
    CHECK_EQ(bdflush(2, P(&value)), 0);
    CHECK_EQ(value, 40); /* the dirty share */
    CHECK_EQ(bdflush(4, P(&value)), 0);
    CHECK_EQ(value, 500); /* the batch */
    CHECK_EQ(bdflush(16, P(&value)), 0);
    CHECK_EQ(value, 1884); /* parameter 7 */
    CHECK_EQ(bdflush(18, P(&value)), 0);
    CHECK_EQ(value, 2); /* parameter 8, the last */
    CHECK_EQ(err_of(bdflush(2, 0x10)), -EFAULT);
    CHECK_EQ(err_of(bdflush(2, 0x80000000)), -EFAULT);
    CHECK_EQ(err_of(bdflush(3, 101)), -EINVAL);
    CHECK_EQ(err_of(bdflush(3, -1)), -EINVAL);
    CHECK_EQ(bdflush(3, 40), 0);
    CHECK_EQ(err_of(bdflush(20, 0)), -EINVAL);
    CHECK_EQ(bdflush(0, 0), 0);
    CHECK_EQ(bdflush(-7, 0), 0);

    /* Function 1 ends the caller with status 0; without privilege every
     * function is refused. */
    int pid = fork();
    if (pid == 0) {
        bdflush(1, 0);
        _exit(9);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid = fork();
    if (pid == 0) {
        if (setuid(1000))
            _exit(8);
        int v = -1;
        _exit(err_of(bdflush(2, P(&v))) == -EPERM && v == -1 && err_of(bdflush(1, 0)) == -EPERM ? 0 : 7);
    }
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CHECK_EQ(sync(), 0);
    CHECK_EQ(err_of(fsync(-1)), -EBADF);
    CHECK_EQ(err_of(fsync(999)), -EBADF);
    CHECK_EQ(err_of(fdatasync(-1)), -EBADF);
    CHECK_EQ(err_of(fdatasync(999)), -EBADF);
    long fd = open(P(FILE_PATH), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(err_of(fsync(fd)), -EINVAL);
    CHECK_EQ(err_of(fdatasync(fd)), -EINVAL);
    CHECK_EQ(close_fd(fd), 0);
    CHECK_EQ(err_of(fdatasync(fd)), -EBADF);
    CHECK_EQ(unlink(P(FILE_PATH)), 0);
    return test_result();
}
