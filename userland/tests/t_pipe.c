/* Pipes: the ring's wrap, whole writes up to the atomic size between
 * competing writers, end of file after the last writer, EPIPE and SIGPIPE
 * after the last reader, non-blocking ends, FIONREAD, seeks, and FIFO
 * nodes' open rules, no size left on a FIFO node; speed of write+read and of a round trip. */
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define ATOMIC 4096

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static char buf[3 * ATOMIC], got[3 * ATOMIC];

static long unread(long fd)
{
    int n = -1;
    CHECK_EQ(ioctl(fd, FIONREAD, P(&n)), 0);
    return n;
}

static void fill(char* p, long n, int seed)
{
    for (long i = 0; i < n; i++)
        p[i] = (char)(seed + i * 7);
}

static void basics(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    CHECK(fd[0] > 2 && fd[1] == fd[0] + 1);
    CHECK_EQ(fcntl(fd[0], F_GETFL, 0), O_RDONLY);
    CHECK_EQ(fcntl(fd[1], F_GETFL, 0), O_WRONLY);
    CHECK_EQ(err_of(write(fd[0], buf, 1)), -EBADF);
    CHECK_EQ(err_of(read(fd[1], got, 1)), -EBADF);
    CHECK_EQ(write(fd[1], "0123456789", 10), 10);
    CHECK_EQ(unread(fd[0]), 10);
    CHECK_EQ(err_of(lseek(fd[0], 0, 0)), -ESPIPE);
    CHECK_EQ(err_of(lseek(fd[1], 0, 0)), -ESPIPE);
    CHECK_EQ(err_of(pread(fd[0], P(got), 1, 0, 0, 0)), -ESPIPE);
    CHECK_EQ(err_of(ioctl(fd[0], FIONREAD, 0)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd[0], 0x1234, P(&fd))), -EINVAL);
    CHECK_EQ(read(fd[0], got, 0), 0);
    CHECK_EQ(read(fd[0], got, 4), 4);
    CHECK(!memcmp(got, "0123", 4));
    CHECK_EQ(read(fd[0], got, 100), 6); /* what is there, no waiting for more */
    CHECK(!memcmp(got, "456789", 6));
    /* A fault on the user buffer moves nothing and loses nothing. */
    CHECK_EQ(write(fd[1], "ab", 2), 2);
    CHECK_EQ(err_of(read(fd[0], (void*)8, 2)), -EFAULT);
    CHECK_EQ(err_of(write(fd[1], (void*)8, 2)), -EFAULT);
    CHECK_EQ(unread(fd[0]), 2);
    CHECK_EQ(read(fd[0], got, 2), 2);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

/* 4050 in, 4000 out leaves 50 at 4000; 150 more wrap past the page end,
 * and a read of 150 comes out whole and in order. */
static void ring_wrap(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    fill(buf, 4050 + 150, 3);
    CHECK_EQ(write(fd[1], buf, 4050), 4050);
    CHECK_EQ(read(fd[0], got, 4000), 4000);
    CHECK_EQ(write(fd[1], buf + 4050, 150), 150);
    CHECK_EQ(unread(fd[0]), 200);
    CHECK_EQ(read(fd[0], got, 150), 150);
    CHECK(!memcmp(got, buf + 4000, 150));
    CHECK_EQ(unread(fd[0]), 50);
    CHECK_EQ(read(fd[0], got, 50), 50);
    CHECK(!memcmp(got, buf + 4150, 50));
    /* Empty again: a whole page fits in one write. */
    CHECK_EQ(write(fd[1], buf, ATOMIC), ATOMIC);
    CHECK_EQ(unread(fd[0]), ATOMIC);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

static void nonblocking(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    CHECK_EQ(fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(fcntl(fd[1], F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(err_of(read(fd[0], got, 1)), -EAGAIN);
    CHECK_EQ(write(fd[1], buf, ATOMIC - 50), ATOMIC - 50);
    /* 100 bytes into 50 free: all or nothing. */
    CHECK_EQ(err_of(write(fd[1], buf, 100)), -EAGAIN);
    CHECK_EQ(unread(fd[0]), ATOMIC - 50);
    /* Past the atomic size a write takes what fits. */
    CHECK_EQ(write(fd[1], buf, ATOMIC + 1), 50);
    CHECK_EQ(err_of(write(fd[1], buf, 1)), -EAGAIN);
    close_fd(fd[1]);
    CHECK_EQ(read(fd[0], got, sizeof got), ATOMIC);
    CHECK_EQ(read(fd[0], got, 1), 0); /* no writer: end of file, not EAGAIN */
    close_fd(fd[0]);
}

/* Writers race with blocks of one letter each; the stream cut into
 * blocks of that size must show whole blocks only. */
static void atomic_writes(long size, int rounds)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    int pids[3];
    for (int w = 0; w < 3; w++) {
        pids[w] = fork();
        if (pids[w] == 0) {
            close_fd(fd[0]);
            memset(buf, 'a' + w, size);
            for (int r = 0; r < rounds; r++)
                if (write(fd[1], buf, size) != size)
                    _exit(1);
            _exit(0);
        }
    }
    close_fd(fd[1]);
    long total = 0, n, bad = 0, counts[3] = {0, 0, 0};
    static char block[ATOMIC];
    long in_block = 0;
    while ((n = read(fd[0], got, 1500)) > 0) {
        for (long i = 0; i < n; i++) {
            block[in_block++] = got[i];
            if (in_block == size) {
                for (long k = 1; k < size; k++)
                    if (block[k] != block[0])
                        bad++;
                if (block[0] >= 'a' && block[0] <= 'c')
                    counts[block[0] - 'a']++;
                in_block = 0;
            }
        }
        total += n;
    }
    CHECK_EQ(n, 0); /* end of file once the last writer is gone */
    CHECK_EQ(total, 3 * size * rounds);
    CHECK_EQ(bad, 0);
    for (int w = 0; w < 3; w++) {
        CHECK_EQ(counts[w], rounds);
        int status = -1;
        CHECK_EQ(waitpid(pids[w], P(&status), 0), pids[w]);
        CHECK_EQ(status, 0);
    }
    close_fd(fd[0]);
}

static volatile int sigpipes;
static void on_sigpipe(int sig)
{
    sigpipes++;
}

static void broken_pipe(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    close_fd(fd[0]);
    CHECK_EQ(set_handler(SIGPIPE, (void*)on_sigpipe, 0), 0);
    CHECK_EQ(err_of(write(fd[1], "x", 1)), -EPIPE);
    CHECK_EQ(sigpipes, 1);
    CHECK_EQ(err_of(write(fd[1], buf, 2 * ATOMIC)), -EPIPE);
    CHECK_EQ(sigpipes, 2);
    CHECK_EQ(set_handler(SIGPIPE, (void*)SIG_DFL, 0), 0);
    /* By default the signal ends the writer. */
    int pid = fork();
    if (pid == 0) {
        write(fd[1], "x", 1);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status & 0x7f, SIGPIPE);
    close_fd(fd[1]);

    /* A writer asleep on a full pipe sees the last reader go: EPIPE for
     * the call that wrote nothing. */
    CHECK_EQ(pipe(fd), 0);
    CHECK_EQ(write(fd[1], buf, ATOMIC), ATOMIC);
    pid = fork();
    if (pid == 0) {
        close_fd(fd[0]);
        sigpipes = 0;
        set_handler(SIGPIPE, (void*)on_sigpipe, 0);
        long r = err_of(write(fd[1], buf, 10));
        _exit(r == -EPIPE && sigpipes == 1 ? 0 : 1);
    }
    for (int i = 0; i < 5; i++)
        sched_yield();
    close_fd(fd[0]);
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(fd[1]);
}

/* A reader asleep wakes for a writer in another process; a big write
 * streams through in pieces while the reader drains. */
static void blocking_handoff(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    fill(buf, sizeof buf, 11);
    int pid = fork();
    if (pid == 0) {
        close_fd(fd[0]);
        for (int i = 0; i < 5; i++)
            sched_yield();
        _exit(write(fd[1], buf, sizeof buf) == sizeof buf ? 0 : 1);
    }
    close_fd(fd[1]);
    long total = 0, n;
    while ((n = read(fd[0], got + total, sizeof got - total)) > 0)
        total += n;
    CHECK_EQ(total, (long)sizeof buf);
    CHECK(!memcmp(got, buf, sizeof buf));
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(fd[0]);
}

#define FIFO_PATH "/tpipe-fifo"

static void fifos(void)
{
    CHECK_EQ(mknod(P(FIFO_PATH), S_IFIFO | 0666, 0), 0);
    /* A non-blocking writer needs a reader. */
    CHECK_EQ(err_of(open(P(FIFO_PATH), O_WRONLY | O_NONBLOCK, 0)), -ENXIO);
    /* A non-blocking reader opens at once, and sees no hang-up before a
     * writer has come and gone. */
    long r = open(P(FIFO_PATH), O_RDONLY | O_NONBLOCK, 0);
    CHECK(r >= 0);
    struct pollfd p = {(int)r, POLLIN, -1};
    CHECK_EQ(poll(P(&p), 1, 0), 0);
    CHECK_EQ(p.revents, 0);
    long w = open(P(FIFO_PATH), O_WRONLY | O_NONBLOCK, 0);
    CHECK(w >= 0);
    CHECK_EQ(write(w, "fifo", 4), 4);
    CHECK_EQ(read(r, got, 10), 4);
    CHECK(!memcmp(got, "fifo", 4));
    close_fd(w);
    CHECK_EQ(poll(P(&p), 1, 0), 1);
    CHECK_EQ(p.revents, POLLHUP);
    CHECK_EQ(read(r, got, 10), 0);
    close_fd(r);
    /* Read-write never waits. */
    long rw = open(P(FIFO_PATH), O_RDWR, 0);
    CHECK(rw >= 0);
    CHECK_EQ(write(rw, "x", 1), 1);
    CHECK_EQ(read(rw, got, 1), 1);
    close_fd(rw);
    /* Bytes left unread go with the last end: the node keeps no size, here
     * and on an ext2 volume (whose inode would carry it to the disk). */
    static const char* const nodes[] = {FIFO_PATH, "/e2a/t_pipe_fifo"};
    for (unsigned i = 0; i < 2; i++) {
        if (i && mknod(P(nodes[i]), S_IFIFO | 0666, 0) != 0)
            continue; /* no ext2 volume in this run */
        struct stat_record st;
        rw = open(P(nodes[i]), O_RDWR, 0);
        CHECK(rw >= 0);
        CHECK_EQ(write(rw, buf, 100), 100);
        sync(); /* the inode written while the bytes are there */
        CHECK_EQ(fstat(rw, P(&st)), 0);
        CHECK_EQ(st.st_size, 100); /* while open: the bytes in the pipe */
        close_fd(rw);
        CHECK_EQ(stat(P(nodes[i]), P(&st)), 0);
        CHECK_EQ(st.st_size, 0);
        if (i)
            CHECK_EQ(unlink(P(nodes[i])), 0);
    }
    /* A blocking reader waits for its writer, in another process. */
    int pid = fork();
    if (pid == 0) {
        long fd = open(P(FIFO_PATH), O_WRONLY, 0);
        _exit(fd >= 0 && write(fd, "hello", 5) == 5 ? 0 : 1);
    }
    r = open(P(FIFO_PATH), O_RDONLY, 0);
    CHECK(r >= 0);
    long total = 0, n;
    while ((n = read(r, got + total, 10)) > 0)
        total += n;
    CHECK_EQ(total, 5);
    CHECK(!memcmp(got, "hello", 5));
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(r);
    CHECK_EQ(unlink(P(FIFO_PATH)), 0);
}

#define ROUNDS 6

static void speed(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    unsigned long one = test_best_write_read(fd[1], fd[0], buf, got, 1, ROUNDS);
    unsigned long page = test_best_write_read(fd[1], fd[0], buf, got, ATOMIC, ROUNDS);
    /* 64 KB through the pipe in page writes, one process. */
    unsigned long t = test_clock();
    for (int i = 0; i < 16; i++) {
        write(fd[1], buf, ATOMIC);
        read(fd[0], got, ATOMIC);
    }
    unsigned long stream = test_clock_since(t);
    printf("pipe write+read: 1 byte %lu, 4096 bytes %lu, 64 KB in 4 KB writes %lu instructions\n", one, page,
           stream);
    CHECK(one < 4000);
    CHECK(page < one + 4 * 4096);

    /* Round trip: a byte to a child and back. */
    int back[2];
    CHECK_EQ(pipe(back), 0);
    int pid = fork();
    if (pid == 0) {
        char c;
        close_fd(fd[1]);
        close_fd(back[0]);
        while (read(fd[0], &c, 1) == 1)
            write(back[1], &c, 1);
        _exit(0);
    }
    unsigned long best = ~0UL;
    char c = 'r';
    for (int r = 0; r < ROUNDS; r++) {
        t = test_clock();
        write(fd[1], &c, 1);
        read(back[0], &c, 1);
        t = test_clock_since(t);
        if (t < best)
            best = t;
    }
    printf("pipe round trip between two processes: %lu instructions\n", best);
    close_fd(fd[1]);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    close_fd(fd[0]);
    close_fd(back[0]);
    close_fd(back[1]);
}

int main(void)
{
    test_keep_low_fds();
    basics();
    ring_wrap();
    nonblocking();
    atomic_writes(ATOMIC, 8);
    atomic_writes(100, 200);
    broken_pipe();
    blocking_handoff();
    fifos();
    speed();
    return test_result();
}
