/* The socket layer: families and types refused, the multiplexed call,
 * descriptors that are no sockets, socket files' read/write/seek rules,
 * socket-level options as a table of set/read-back cases, time-outs,
 * message vectors on and off the stack, the owner for I/O signals. */
#include <abi/mman.h>
#include <abi/socket.h>
#include <abi/uio.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

/* Drives the socket calls with good and bad arguments and compares results, error numbers and
   values read back. Pointers are passed as plain longs through P(), and err_of() folds a failure
   into one negative number, so that tables can hold successes and errors in the same column. Each
   test opens its own descriptors and closes them again. The tests run with the caller's rights,
   except the last, which is handed to run_as_user() to see what an ordinary user is refused. */
#define P(s) ((long)(s))
/* A low address that is expected to be unmapped, so that using it gives EFAULT. */
#define BAD_PTR 0x10

/* A result of -1 becomes the negated errno, for example -EINVAL; anything else, such as a
   descriptor or a byte count, passes unchanged. The call is made as the argument, so errno is read
   right after it. */
static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static void families(void)
{
    static const struct {
        long family, type, protocol, result;
    } cases[] = {
        {AF_INET, SOCK_PACKET, 0, -EINVAL}, /* the obsolete packet type: no packet family */
        {AF_UNSPEC, SOCK_STREAM, 0, -EINVAL},
        {31, SOCK_STREAM, 0, -EINVAL},
        {32, SOCK_STREAM, 0, -EINVAL},
        {-1, SOCK_STREAM, 0, -EINVAL},
        {AF_UNIX, SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT},
        {AF_UNIX, 99, 0, -ESOCKTNOSUPPORT},
        {AF_UNIX, SOCK_STREAM, 2, -EPROTONOSUPPORT},
        {AF_UNIX, SOCK_STREAM, 1, 0},
        {AF_UNIX, SOCK_RAW, 0, 0}, /* becomes a datagram socket */
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long r = err_of(socket(cases[i].family, cases[i].type, cases[i].protocol));
        if (cases[i].result == 0) {
            /* Descriptors 0 to 2 are expected to be taken already, so a new one must lie above
               them. */
            CHECK(r > 2);
            if (r > 2) {
                int type = -1, len = 4;
                CHECK_EQ(getsockopt(r, SOL_SOCKET, SO_TYPE, P(&type), P(&len)), 0);
                CHECK_EQ(type, cases[i].type == SOCK_RAW ? SOCK_DGRAM : cases[i].type);
                close_fd(r);
            }
        } else {
            CHECK_EQ(r, cases[i].result);
        }
    }
    int sv[2];
    CHECK_EQ(err_of(socketpair(AF_INET, SOCK_DGRAM, 0, P(sv))), -EOPNOTSUPP);
}

static void multiplexed(void)
{
    /* The argument block is null in both calls, so EINVAL and not EFAULT shows that the call
       number is judged first. */
    CHECK_EQ(err_of(socketcall(0, 0)), -EINVAL);
    CHECK_EQ(err_of(socketcall(18, 0)), -EINVAL);
    CHECK_EQ(err_of(socketcall(SYS_SOCKET, BAD_PTR)), -EFAULT);
    int sv[2] = {-1, -1};
    long args[4] = {AF_UNIX, SOCK_STREAM, 0, P(sv)};
    CHECK_EQ(socketcall(SYS_SOCKETPAIR, P(args)), 0);
    CHECK(sv[0] > 2 && sv[1] > 2);
    long sargs[4] = {sv[0], P("mux"), 3, 0};
    CHECK_EQ(socketcall(SYS_SEND, P(sargs)), 3);
    char b[8];
    long rargs[4] = {sv[1], P(b), sizeof(b), 0};
    CHECK_EQ(socketcall(SYS_RECV, P(rargs)), 3);
    CHECK(memcmp(b, "mux", 3) == 0);
    /* listen's block is 8 bytes, read to the last byte of a page whose
     * next page is not mapped (an unbound socket cannot listen). */
    long page = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(page != -1);
    CHECK_EQ(munmap(page + 4096, 4096), 0);
    /* Two 4-byte words end exactly at the page's end. Listen needs just these, so it gets as far
       as its own EINVAL; bind needs a third word at page + 4096, which is unmapped. */
    long* block = (long*)(page + 4096 - 8);
    block[0] = sv[0];
    block[1] = 1;
    CHECK_EQ(err_of(socketcall(SYS_LISTEN, P(block))), -EINVAL);
    CHECK_EQ(err_of(socketcall(SYS_BIND, P(block))), -EFAULT); /* 12 bytes */
    CHECK_EQ(munmap(page, 4096), 0);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

static void not_sockets(void)
{
    long f = open(P("/"), O_RDONLY, 0);
    char b[4];
    int len = 4;
    /* One descriptor is open but is a directory, the other is a number not in use. The other
       arguments are valid, so only the descriptor can decide the error. */
    const long fds[] = {f, 900};
    for (int i = 0; i < 2; i++) {
        long want = i == 0 ? -ENOTSOCK : -EBADF;
        CHECK_EQ(err_of(send(fds[i], P("x"), 1, 0)), want);
        CHECK_EQ(err_of(recv(fds[i], P(b), 1, 0)), want);
        CHECK_EQ(err_of(listen(fds[i], 1)), want);
        CHECK_EQ(err_of(accept(fds[i], 0, 0)), want);
        CHECK_EQ(err_of(shutdown(fds[i], 0)), want);
        CHECK_EQ(err_of(getsockname(fds[i], P(b), P(&len))), want);
        CHECK_EQ(err_of(getsockopt(fds[i], SOL_SOCKET, SO_TYPE, P(b), P(&len))), want);
    }
    close_fd(f);
}

static void socket_files(void)
{
    int sv[2];
    CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, P(sv)), 0);
    CHECK_EQ(fcntl(sv[0], F_GETFL, 0), O_RDWR);
    CHECK_EQ(err_of(lseek(sv[0], 0, 0)), -ESPIPE);
    CHECK_EQ(err_of(pread(sv[0], P(sv), 1, 0, 0, 0)), -ESPIPE);
    /* Nothing has been sent yet, so a read of zero bytes must return at once instead of waiting
       for data. */
    CHECK_EQ(read(sv[0], (char*)sv, 0), 0);
    CHECK_EQ(write(sv[0], (char*)sv, 0), 0);
    /* readv and writev: one message over the caller's vector. */
    char a[3] = "ab", b[5] = "cdef";
    struct iovec wv[2] = {{a, 2}, {b, 4}};
    CHECK_EQ(writev(sv[0], P(wv), 2), 6);
    char x[2], y[10];
    /* There is room for 12 bytes but only 6 are queued: x takes the first two and y the other
       four, and the read returns short. */
    struct iovec rv[2] = {{x, 2}, {y, 10}};
    CHECK_EQ(readv(sv[1], P(rv), 2), 6);
    CHECK(memcmp(x, "ab", 2) == 0 && memcmp(y, "cdef", 4) == 0);
    /* Nine elements: the vector is allocated, charged and given back. */
    char parts[9][2];
    struct iovec nine[9];
    for (int i = 0; i < 9; i++) {
        parts[i][0] = (char)('1' + i);
        nine[i].iov_base = parts[i];
        nine[i].iov_len = 1;
    }
    struct msghdr m = {0, 0, nine, 9, 0, 0, 0};
    /* All 50 × 9 = 450 bytes must fit in the socket's buffer, because this same process reads them
       only afterwards and a send that blocked would never wake. */
    for (int k = 0; k < 50; k++)
        CHECK_EQ(sendmsg(sv[0], P(&m), 0), 9);
    for (int k = 0; k < 50; k++)
        CHECK_EQ(read(sv[1], y, 9), 9);
    CHECK(memcmp(y, "123456789", 9) == 0);
    /* The owner of I/O signals. */
    CHECK_EQ(fcntl(sv[0], F_SETOWN, getpid()), 0);
    CHECK_EQ(fcntl(sv[0], F_GETOWN, 0), getpid());
    CHECK_EQ(err_of(fcntl(sv[0], F_SETFL, O_NONBLOCK | O_ASYNC)), 0);
    CHECK_EQ(err_of(fcntl(sv[0], F_SETFL, 0)), 0);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

struct opt_case {
    int name;
    int value;
    int expect_set; /* 0 or an error */
    int read_back;
};

static void options(void)
{
    /* Buffer sizes read back doubled, within limits: 5000 gives 10000, 100 is raised to 2048, and
       100000 is cut to 65534, as is -1. A low-water mark of 0 becomes 1 and a negative one the
       largest int. On/off options read back as 1 for any non-zero value, as 5 shows. */
    static const struct opt_case cases[] = {
        {SO_SNDBUF, 100, 0, 2048},
        {SO_SNDBUF, 100000, 0, 65534},
        {SO_SNDBUF, -1, 0, 65534},
        {SO_RCVBUF, 10, 0, 128},
        {SO_RCVBUF, 5000, 0, 10000},
        {SO_RCVLOWAT, 0, 0, 1},
        {SO_RCVLOWAT, -5, 0, 0x7fffffff},
        {SO_RCVLOWAT, 7, 0, 7},
        {SO_REUSEADDR, 5, 0, 1},
        {SO_KEEPALIVE, 1, 0, 1},
        {SO_BROADCAST, 1, 0, 1},
        {SO_OOBINLINE, 1, 0, 1},
        {SO_DONTROUTE, 1, 0, 1},
        {SO_PASSCRED, 1, 0, 1},
        {SO_PRIORITY, 6, 0, 6},
        {SO_DEBUG, 0, 0, 0},
        {0x4444, 1, -ENOPROTOOPT, -1},
    };
    long s = socket(AF_UNIX, SOCK_STREAM, 0);
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const struct opt_case* c = &cases[i];
        int v = c->value;
        CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, c->name, P(&v), 4)), c->expect_set);
        if (c->expect_set)
            continue;
        /* No case expects -1234, so a call that reports success without writing the value is
           noticed. */
        int out = -1234, len = 4;
        CHECK_EQ(getsockopt(s, SOL_SOCKET, c->name, P(&out), P(&len)), 0);
        CHECK_EQ(len, 4);
        if (out != c->read_back)
            test_fail_values(__FILE__, __LINE__, "option read back", c->name, out);
    }
    int v = 1, len = 4, out;
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_SNDBUF, P(&v), 3)), -EINVAL);
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_SNDBUF, BAD_PTR, 4)), -EFAULT);
    CHECK_EQ(err_of(getsockopt(s, SOL_SOCKET, SO_SNDBUF, P(&out), BAD_PTR)), -EFAULT);
    CHECK_EQ(err_of(getsockopt(s, SOL_SOCKET, SO_SNDBUF, BAD_PTR, P(&len))), -EFAULT);
    CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_SNDLOWAT, P(&out), P(&len)), 0);
    CHECK_EQ(out, 1);
    /* a short length: the copy is cut and the length says so */
    short half = 0;
    len = 2;
    CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, P(&half), P(&len)), 0);
    CHECK_EQ(len, 2);
    CHECK_EQ(half, SOCK_STREAM);
    /* Other levels go to the family, which has none. */
    CHECK_EQ(err_of(setsockopt(s, 0, 1, P(&v), 4)), -EOPNOTSUPP);
    /* Time-outs in whole ticks, rounded up. */
    static const long tv_cases[][4] = {
        {0, 500000, 0, 500000},
        {0, 1, 0, 10000},
        {2, 0, 2, 0},
        {0, 0, 0, 0},
    };
    /* A tick is 10000 microseconds, so 1 microsecond reads back as 10000, while 500000 is exactly
       50 ticks and stays as it is. */
    for (int i = 0; i < 4; i++) {
        long tv[2] = {tv_cases[i][0], tv_cases[i][1]};
        CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, P(tv), 8), 0);
        long back[2] = {-1, -1};
        len = 8;
        CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, P(back), P(&len)), 0);
        CHECK_EQ(back[0], tv_cases[i][2]);
        CHECK_EQ(back[1], tv_cases[i][3]);
    }
    long tv[2] = {0, 0};
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, P(tv), 4)), -EINVAL);
    /* The largest number of seconds whose ticks fit in an int: 21474836 × 100 = 2147483600, while
       one second more would pass 0x7fffffff. It must therefore read back unchanged. */
    struct linger lg = {1, 21474836};
    CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, P(&lg), 8), 0);
    struct linger lb;
    len = 8;
    CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, P(&lb), P(&len)), 0);
    CHECK_EQ(lb.l_onoff, 1);
    CHECK_EQ(lb.l_linger, 0x7fffffff / 100);
    /* The length is both input and output, so it is set again before the next call. */
    len = 4;
    CHECK_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, P(&out), P(&len)), 0);
    CHECK_EQ(out, 0);
    len = 4;
    CHECK_EQ(err_of(getsockopt(s, SOL_SOCKET, SO_PEERNAME, P(&out), P(&len))), -ENOTCONN);
    close_fd(s);

    /* A receive time-out ends a blocking read with EAGAIN. */
    int sv[2];
    CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, P(sv)), 0);
    /* 200 ms, or 20 ticks. Nothing is ever sent on this pair, so without the time-out the receive
       would wait for good. */
    long t20[2] = {0, 200000};
    CHECK_EQ(setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, P(t20), 8), 0);
    char b[4];
    CHECK_EQ(err_of(recv(sv[1], P(b), 4, 0)), -EAGAIN);
    close_fd(sv[0]);
    close_fd(sv[1]);
}

/* Priority 6 is the highest allowed here and 7 is refused. Turning on SO_DEBUG fails with EACCES,
   not EPERM like the others, and process 1 cannot be made the owner, though socket_files() may
   name its own process. */
static void unprivileged_options(void)
{
    long s = socket(AF_UNIX, SOCK_DGRAM, 0);
    int v = 7;
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_PRIORITY, P(&v), 4)), -EPERM);
    v = 6;
    CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_PRIORITY, P(&v), 4), 0);
    v = 1;
    CHECK_EQ(err_of(setsockopt(s, SOL_SOCKET, SO_DEBUG, P(&v), 4)), -EACCES);
    CHECK_EQ(err_of(fcntl(s, F_SETOWN, 1)), -EPERM);
    close_fd(s);
}

int main(void)
{
    test_keep_low_fds();
    families();
    multiplexed();
    not_sockets();
    socket_files();
    options();
    run_as_user(unprivileged_options);
    return test_result();
}
