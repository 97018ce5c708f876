/* File mappings from user mode: a shared mapping written by a child (its
 * copy of the parent's mapping, and one of its own) is read by the parent
 * and by read(); a private mapping's writes stay in the process that made
 * them, also across fork; msync's flags and ranges; mincore with its vector
 * on a page not yet touched, and the lengths that round past 4 GB; sendfile; a running program's
 * file cannot be opened for writing, and a file being written cannot be
 * run. */
#include <abi/mman.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096L
#define FILE_PATH "/fmap"

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static void wait_child(long pid)
{
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
}

int main(void)
{
    static char data[3 * PAGE];
    for (int i = 0; i < 3 * PAGE; i++)
        data[i] = (char)(i * 7);
    long fd = open(P(FILE_PATH), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, data, sizeof data), sizeof data);

    volatile char* shared = (volatile char*)mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    volatile char* priv = (volatile char*)mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK(shared != (char*)-1 && priv != (char*)-1);
    CHECK_EQ(shared[PAGE + 3], data[PAGE + 3]);
    CHECK_EQ(priv[2 * PAGE + 1], data[2 * PAGE + 1]);
    priv[5] = 'p'; /* the parent's own copy from here on */

    long pid = fork();
    if (pid == 0) {
        /* The inherited shared mapping, and one of the child's own. */
        shared[100] = 'c';
        volatile char* mine = (volatile char*)mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PAGE);
        if (mine == (char*)-1)
            _exit(3);
        mine[200] = 'd';
        priv[6] = 'q'; /* private: the parent never sees it */
        if (priv[5] != 'p')
            _exit(4);
        if (msync(P(mine), PAGE, MS_SYNC) != 0)
            _exit(5);
        _exit(0);
    }
    wait_child(pid);
    CHECK_EQ(shared[100], 'c');
    CHECK_EQ(shared[PAGE + 200], 'd');
    CHECK_EQ(priv[6], data[6]);
    CHECK_EQ(priv[5], 'p');
    CHECK_EQ(msync(P(shared), 3 * PAGE, MS_SYNC), 0);
    char got[2];
    CHECK_EQ(lseek(fd, 100, 0), 100);
    CHECK_EQ(read(fd, got, 1), 1);
    CHECK_EQ(got[0], 'c');
    CHECK_EQ(lseek(fd, PAGE + 200, 0), PAGE + 200);
    CHECK_EQ(read(fd, got, 1), 1);
    CHECK_EQ(got[0], 'd');
    /* What read() and write() do reaches the shared mapping too. */
    CHECK_EQ(lseek(fd, 2 * PAGE + 9, 0), 2 * PAGE + 9);
    CHECK_EQ(write(fd, "w", 1), 1);
    CHECK_EQ(shared[2 * PAGE + 9], 'w');

    /* mincore's vector on a page not yet touched: the fault that brings it
     * in happens after the areas are read, never while they are held. */
    static const unsigned long VEC = 0x5e000000;
    CHECK_EQ(mmap(VEC, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0), VEC);
    CHECK_EQ(mincore(P(shared), 3 * PAGE, VEC + PAGE - 3), 0);
    CHECK(((volatile char*)VEC)[PAGE - 3] == 1 && ((volatile char*)VEC)[PAGE - 1] == 1);
    CHECK_EQ(err_of(mincore(P(shared), 3 * PAGE, VEC + PAGE - 2)), -EFAULT);
    CHECK_EQ(munmap(VEC, PAGE), 0);
    /* A length within a page of 4 GB rounds to no range at all. */
    static const unsigned long wrapping[] = {0xffffffff, 0xfffff001};
    for (unsigned i = 0; i < 2; i++) {
        CHECK_EQ(err_of(msync(P(shared), wrapping[i], MS_ASYNC)), -EINVAL);
        CHECK_EQ(err_of(madvise(P(shared), wrapping[i], 0)), -EINVAL);
        CHECK_EQ(err_of(mincore(P(shared), wrapping[i], P(data))), -EINVAL);
    }
    CHECK_EQ(err_of(madvise(0xc0000000, 0xfffffff0, 0)), -EINVAL);
    CHECK_EQ(err_of(msync(P(shared) + 1, PAGE, MS_ASYNC)), -EINVAL);
    CHECK_EQ(err_of(msync(P(shared), PAGE, 8)), -EINVAL);
    /* sendfile: from the file's position, or from an offset it moves. */
    long out = open(P("/fmap.copy"), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK(out >= 0);
    CHECK_EQ(lseek(fd, PAGE - 2, 0), PAGE - 2);
    CHECK_EQ(sendfile(out, fd, 0, 4), 4);
    CHECK_EQ(lseek(fd, 0, 1), PAGE + 2);
    long off = 100;
    CHECK_EQ(sendfile(out, fd, P(&off), 2 * PAGE), 2 * PAGE);
    CHECK_EQ(off, 100 + 2 * PAGE);
    CHECK_EQ(lseek(fd, 0, 1), PAGE + 2);
    off = 3 * PAGE - 1;
    CHECK_EQ(sendfile(out, fd, P(&off), 100), 1); /* to the end only */
    static char copy[2 * PAGE + 5];
    CHECK_EQ(lseek(out, 0, 0), 0);
    CHECK_EQ(read(out, copy, sizeof copy), 2 * PAGE + 5);
    CHECK_EQ(memcmp(copy, (const char*)shared + PAGE - 2, 4), 0);
    CHECK_EQ(memcmp(copy + 4, (const char*)shared + 100, 2 * PAGE), 0);
    CHECK_EQ(copy[2 * PAGE + 4], shared[3 * PAGE - 1]);
    CHECK_EQ(err_of(sendfile(out, 99, 0, 10)), -EBADF);
    CHECK_EQ(err_of(sendfile(99, fd, 0, 10)), -EBADF);
    long wronly = open(P(FILE_PATH), O_WRONLY, 0);
    CHECK_EQ(err_of(sendfile(out, wronly, 0, 10)), -EBADF);
    CHECK_EQ(err_of(sendfile(out, fd, 0x10, 10)), -EFAULT);
    close_fd(wronly);
    close_fd(out);
    unlink(P("/fmap.copy"));

    CHECK_EQ(munmap(P(shared), 3 * PAGE), 0);
    CHECK_EQ(munmap(P(priv), 3 * PAGE), 0);
    close_fd(fd);

    /* This program's own file is mapped for execution: no writer. */
    CHECK_EQ(err_of(open(P("/bin/t_file_map"), O_WRONLY, 0)), -ETXTBSY);
    /* Nor does a file open for writing run. */
    fd = open(P(FILE_PATH), O_WRONLY, 0);
    char* argv[] = {"x", 0};
    char* envp[] = {0};
    CHECK_EQ(chmod(P(FILE_PATH), 0755), 0);
    CHECK_EQ(err_of(execve(FILE_PATH, argv, envp)), -ETXTBSY);
    close_fd(fd);
    unlink(P(FILE_PATH));
    return test_result();
}
