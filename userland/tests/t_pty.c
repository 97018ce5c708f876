/* Pseudo-terminal pairs through nodes of the test root: canonical input
 * with erase, kill, word erase and end of file, echo as the master sees
 * it, raw reads with VMIN/VTIME, the settings requests in their formats,
 * ^C to the foreground group, SIGTTIN and SIGTTOU for a background group,
 * packet mode, the slave lock, hang-up of the slave when the master
 * closes; the cost of a one-byte round trip. */
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/termios.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define MASTER(n) ((2 << 8) | (n))
#define SLAVE(n) ((3 << 8) | (n))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static char got[8192];

/* Everything the master can read now (its settings are raw, VMIN 1). */
static long drain(long fd)
{
    struct pollfd p = {(int)fd, POLLIN, 0};
    long n = 0;
    while (poll(P(&p), 1, 0) == 1 && (p.revents & POLLIN)) {
        long r = read(fd, got + n, sizeof got - 1 - n);
        if (r <= 0)
            break;
        n += r;
    }
    got[n] = 0;
    return n;
}

static int same(const char* a, long n, const char* b)
{
    return n == (long)strlen(b) && !memcmp(a, b, n);
}

static void put(long fd, const char* s)
{
    CHECK_EQ(write(fd, s, strlen(s)), strlen(s));
}

static void expect_line(long s, const char* in_text, const char* line, const char* echo, long m)
{
    static char buf[256];
    put(m, in_text);
    long n = read(s, buf, sizeof buf);
    if (!same(buf, n, line)) {
        buf[n > 0 ? n : 0] = 0;
        printf("line for \"%s\": %ld \"%s\"\n", in_text, n, buf);
        CHECK(0);
    }
    n = drain(m);
    if (echo && !same(got, n, echo)) {
        printf("echo for \"%s\": %ld \"%s\"\n", in_text, n, got);
        CHECK(0);
    }
}

static void canonical(long m, long s)
{
    static const struct {
        const char *in, *line, *echo;
    } rows[] = {
        {"abc\n", "abc\n", "abc\r\n"},
        {"ab\x7f"
         "c\n",
         "ac\n", "ab\b \bc\r\n"},
        {"xyz\x15ok\n", "ok\n", "xyz\b \b\b \b\b \bok\r\n"},
        {"foo bar\x17"
         "baz\n",
         "foo baz\n", "foo bar\b \b\b \b\b \bbaz\r\n"},
        {"a\x01"
         "b\n",
         "a\x01"
         "b\n",
         "a^Ab\r\n"},
        {"q\x01\x7f"
         "\n",
         "q\n", "q^A\b \b\b \b\r\n"},
        {"x\r", "x\n", "x\r\n"},
        {"\x16\x03\n", "\x03\n", "^\b^C\r\n"}, /* literal next */
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++)
        expect_line(s, rows[i].in, rows[i].line, rows[i].echo, m);

    /* End of file: an empty line reads 0, after text it ends the line. */
    put(m, "\x04");
    CHECK_EQ(read(s, got, 100), 0);
    put(m, "ab\x04");
    CHECK_EQ(read(s, got, 100), 2);
    CHECK(!memcmp(got, "ab", 2));
    /* A short buffer takes the line in pieces. */
    put(m, "abc\n");
    CHECK_EQ(read(s, got, 2), 2);
    CHECK_EQ(read(s, got + 2, 10), 2);
    CHECK(!memcmp(got, "abc\n", 4));
    int n = -1;
    put(m, "12\x04"
           "34\n");
    CHECK_EQ(ioctl(s, FIONREAD, P(&n)), 0);
    CHECK_EQ(n, 5); /* the end-of-file character does not count */
    CHECK_EQ(read(s, got, 100), 2);
    CHECK_EQ(read(s, got, 100), 3);
    drain(m);

    /* Output processing: \n becomes \r\n on the master's side. */
    put(s, "out\n");
    CHECK(same(got, drain(m), "out\r\n"));
    struct termios t;
    CHECK_EQ(ioctl(s, TCGETS, P(&t)), 0);
    t.c_oflag |= XTABS;
    CHECK_EQ(ioctl(s, TCSETS, P(&t)), 0);
    put(s, "a\tb");
    CHECK(same(got, drain(m), "a       b"));
    t.c_oflag &= ~XTABS;
    CHECK_EQ(ioctl(s, TCSETS, P(&t)), 0);
}

static void settings(long m, long s)
{
    struct termios t;
    CHECK_EQ(ioctl(s, TCGETS, P(&t)), 0);
    CHECK_EQ(t.c_iflag, ICRNL | IXON);
    CHECK_EQ(t.c_oflag, OPOST | ONLCR);
    CHECK_EQ(t.c_cflag, B38400 | CS8 | CREAD);
    CHECK_EQ(t.c_lflag, 0xB3B);
    static const unsigned char cc[NCCS] = {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4};
    CHECK(!memcmp(t.c_cc, cc, NCCS));
    struct termios mt;
    CHECK_EQ(ioctl(m, TCGETS, P(&mt)), 0); /* the master asks about the slave */
    CHECK(!memcmp(&mt, &t, sizeof t));
    CHECK_EQ(err_of(ioctl(s, TCGETS, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(s, TCSETS, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(s, 0x54ff, 0)), -EINVAL);

    /* TCSETA keeps bits 16-31 and control characters 8-22. */
    struct termios wide = t;
    wide.c_iflag |= 0x10000;
    wide.c_cc[VEOF] = 5;
    CHECK_EQ(ioctl(s, TCSETS, P(&wide)), 0);
    struct termio o;
    CHECK_EQ(ioctl(s, TCGETA, P(&o)), 0);
    CHECK_EQ(o.c_iflag, ICRNL | IXON);
    CHECK_EQ(o.c_cc[VINTR], 3);
    o.c_lflag &= ~ECHO;
    o.c_cc[VINTR] = 7;
    CHECK_EQ(ioctl(s, TCSETA, P(&o)), 0);
    struct termios back;
    CHECK_EQ(ioctl(s, TCGETS, P(&back)), 0);
    CHECK_EQ(back.c_iflag, 0x10000 | ICRNL | IXON);
    CHECK_EQ(back.c_lflag, 0xB3B & ~ECHO);
    CHECK_EQ(back.c_cc[VINTR], 7);
    CHECK_EQ(back.c_cc[VEOF], 5);
    CHECK_EQ(ioctl(s, TCSETS, P(&t)), 0);

    /* The older records. */
    struct sgttyb sg;
    CHECK_EQ(ioctl(s, TIOCGETP, P(&sg)), 0);
    CHECK_EQ(sg.sg_erase, 127);
    CHECK_EQ(sg.sg_kill, 21);
    CHECK_EQ(sg.sg_flags, 0x18);
    sg.sg_flags = 0x20;
    CHECK_EQ(ioctl(s, TIOCSETP, P(&sg)), 0);
    CHECK_EQ(ioctl(s, TCGETS, P(&back)), 0);
    CHECK_EQ(back.c_lflag & (ISIG | ICANON), 0);
    CHECK_EQ(back.c_cc[VMIN], 1);
    CHECK_EQ(back.c_cc[VTIME], 0);
    struct ltchars lt;
    CHECK_EQ(ioctl(s, TIOCGLTC, P(&lt)), 0);
    CHECK_EQ(lt.t_suspc, 26);
    CHECK_EQ(lt.t_werasc, 23);
    lt.t_dsuspc = 1;
    lt.t_flushc = 2;
    CHECK_EQ(ioctl(s, TIOCSLTC, P(&lt)), 0);
    CHECK_EQ(ioctl(s, TCGETS, P(&back)), 0);
    CHECK_EQ(back.c_cc[VEOL2], 2);
    CHECK_EQ(ioctl(s, TCSETS, P(&t)), 0);

    /* A locked VINTR stays while the others change. */
    struct termios lock;
    memset(&lock, 0, sizeof lock);
    lock.c_cc[VINTR] = 1;
    CHECK_EQ(ioctl(s, TIOCSLCKTRMIOS, P(&lock)), 0);
    struct termios try = t;
    try.c_cc[VINTR] = 9;
    try.c_cc[VQUIT] = 10;
    CHECK_EQ(ioctl(s, TCSETS, P(&try)), 0);
    CHECK_EQ(ioctl(s, TCGETS, P(&back)), 0);
    CHECK_EQ(back.c_cc[VINTR], 3);
    CHECK_EQ(back.c_cc[VQUIT], 10);
    memset(&lock, 0, sizeof lock);
    CHECK_EQ(ioctl(s, TIOCSLCKTRMIOS, P(&lock)), 0);
    CHECK_EQ(ioctl(s, TCSETS, P(&t)), 0);

    /* Window size, discipline numbers, soft carrier. */
    struct winsize w = {24, 80, 0, 0}, w2;
    CHECK_EQ(ioctl(m, TIOCSWINSZ, P(&w)), 0);
    CHECK_EQ(ioctl(s, TIOCGWINSZ, P(&w2)), 0);
    CHECK(w2.ws_row == 24 && w2.ws_col == 80);
    CHECK_EQ(err_of(ioctl(s, TIOCGWINSZ, 16)), -EFAULT);
    int d = -1;
    CHECK_EQ(ioctl(s, TIOCGETD, P(&d)), 0);
    CHECK_EQ(d, 0);
    static const int bad_ldiscs[] = {16, -1, 5};
    for (int i = 0; i < 3; i++)
        CHECK_EQ(err_of(ioctl(s, TIOCSETD, P(&bad_ldiscs[i]))), -EINVAL);
    d = 0;
    CHECK_EQ(ioctl(s, TIOCSETD, P(&d)), 0);
    CHECK_EQ(err_of(ioctl(s, TIOCPKT, P(&d))), -ENOTTY); /* only a master */
    CHECK_EQ(err_of(ioctl(s, TIOCTTYGSTRUCT, P(got))), 0);
    int q = -1;
    CHECK_EQ(ioctl(s, TIOCOUTQ, P(&q)), 0);
    CHECK_EQ(q, 0);
    CHECK_EQ(err_of(ioctl(s, TCXONC, 7)), -EINVAL);
    CHECK_EQ(err_of(ioctl(s, TCFLSH, 7)), -EINVAL);
}

static void set_raw(long s, int vmin, int vtime)
{
    struct termios t;
    CHECK_EQ(ioctl(s, TCGETS, P(&t)), 0);
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    CHECK_EQ(ioctl(s, TCSETSF, P(&t)), 0);
}

static void raw(long m, long s)
{
    struct termios saved;
    CHECK_EQ(ioctl(s, TCGETS, P(&saved)), 0);
    /* Switching to raw wakes nobody here, but keeps what was typed. */
    put(m, "kept");
    struct termios t = saved;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    CHECK_EQ(ioctl(s, TCSETS, P(&t)), 0);
    CHECK_EQ(read(s, got, 100), 4);
    drain(m);

    set_raw(s, 0, 0);
    CHECK_EQ(read(s, got, 100), 0);
    put(m, "xy\x03");
    CHECK_EQ(read(s, got, 100), 3);
    CHECK(!memcmp(got, "xy\x03", 3));
    CHECK_EQ(drain(m), 0); /* no echo */

    set_raw(s, 3, 0);
    put(m, "123");
    CHECK_EQ(read(s, got, 100), 3);
    put(m, "45");
    CHECK_EQ(read(s, got, 1), 1);

    set_raw(s, 0, 2); /* 0.2 s for the first byte */
    drain(m);
    read(s, got, 100);
    long tv0[2], tv1[2];
    gettimeofday(P(tv0), 0);
    CHECK_EQ(read(s, got, 100), 0);
    gettimeofday(P(tv1), 0);
    long waited = (tv1[0] - tv0[0]) * 1000000 + tv1[1] - tv0[1];
    CHECK(waited >= 180000 && waited < 400000);

    /* Non-blocking reads. */
    set_raw(s, 1, 0);
    long ns = open(P("/pts0"), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    CHECK(ns > 2);
    CHECK_EQ(err_of(read(ns, got, 10)), -EAGAIN);
    put(m, "z");
    CHECK_EQ(read(ns, got, 10), 1);
    close_fd(ns);

    /* Round trip of one byte, master to slave and back. */
    unsigned long best = ~0UL;
    for (int i = 0; i < 5; i++) {
        unsigned long t0 = test_clock();
        write(m, "r", 1);
        read(s, got, 1);
        write(s, "r", 1);
        read(m, got, 1);
        t0 = test_clock_since(t0);
        if (t0 < best)
            best = t0;
    }
    printf("pseudo-terminal round trip of one byte: %lu instructions\n", best);

    /* A raw slave takes what its buffer holds, then the write stops
     * short. */
    static char big[5000];
    memset(big, 'k', sizeof big);
    CHECK_EQ(err_of(open(P("/ptm0"), O_RDWR, 0)), -EIO); /* one master open at a time */
    int fl = fcntl(m, F_GETFL, 0);
    CHECK_EQ(fcntl(m, F_SETFL, fl | O_NONBLOCK), 0);
    CHECK_EQ(write(m, big, sizeof big), 4095);
    CHECK_EQ(err_of(write(m, big, 10)), -EAGAIN);
    CHECK_EQ(read(s, got, 5000), 4095);
    CHECK_EQ(write(m, big, 10), 10);
    CHECK_EQ(fcntl(m, F_SETFL, fl), 0);
    CHECK_EQ(ioctl(s, TCSETSF, P(&saved)), 0);
    drain(m);
}

static volatile int caught[32];
static void count_signal(int sig)
{
    caught[sig]++;
}

static void wait_for(int sig)
{
    for (int i = 0; i < 200 && !caught[sig]; i++) {
        long ts[2] = {0, 5 * 1000 * 1000};
        nanosleep(P(ts), 0);
    }
}

/* In a new session: the slave becomes the controlling terminal. */
static void job_control_child(int ready_fd)
{
    CHECK(setsid() > 0);
    long s = open(P("/pts0"), O_RDWR, 0);
    CHECK(s > 2);
    int pg = -1;
    CHECK_EQ(ioctl(s, TIOCGPGRP, P(&pg)), 0);
    CHECK_EQ(pg, getpid());
    int sid = -1;
    CHECK_EQ(ioctl(s, TIOCGSID, P(&sid)), 0);
    CHECK_EQ(sid, getpid());
    long t = open(P("/tty"), O_RDWR, 0);
    CHECK(t > 2);
    set_handler(SIGINT, count_signal, 0);
    set_handler(SIGTSTP, count_signal, 0);
    set_handler(SIGHUP, count_signal, 0);
    write(ready_fd, "r", 1);
    wait_for(SIGINT);
    CHECK_EQ(caught[SIGINT], 1);
    wait_for(SIGTSTP);
    CHECK_EQ(caught[SIGTSTP], 1);

    /* A background group: SIGTTIN on read, SIGTTOU on write with TOSTOP
     * and on settings changes. */
    long pid = fork();
    if (pid == 0) {
        CHECK_EQ(setpgid(0, 0), 0);
        set_handler(SIGTTIN, count_signal, 0);
        set_handler(SIGTTOU, count_signal, 0);
        CHECK_EQ(err_of(read(s, got, 10)), -EINTR);
        CHECK_EQ(caught[SIGTTIN], 1);
        CHECK_EQ(write(s, "bg", 2), 2); /* no TOSTOP yet */
        struct termios tt;
        CHECK_EQ(ioctl(s, TCGETS, P(&tt)), 0);
        CHECK_EQ(err_of(ioctl(s, TCSETS, P(&tt))), -EINTR);
        CHECK_EQ(caught[SIGTTOU], 1);
        set_handler(SIGTTIN, SIG_IGN, 0);
        CHECK_EQ(err_of(read(s, got, 10)), -EIO);
        int me = getpid();
        CHECK_EQ(err_of(ioctl(s, TIOCSPGRP, P(&me))), -EINTR);
        CHECK_EQ(caught[SIGTTOU], 2);
        _exit(test_failures ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    int bad = 99999;
    CHECK_EQ(err_of(ioctl(s, TIOCSPGRP, P(&bad))), -EPERM);
    bad = -3;
    CHECK_EQ(err_of(ioctl(s, TIOCSPGRP, P(&bad))), -EINVAL);

    /* The master's close hangs the slave up: SIGHUP to the leader, end
     * of file on read, EIO on write, every poll bit. */
    write(ready_fd, "h", 1);
    wait_for(SIGHUP);
    CHECK_EQ(caught[SIGHUP], 1);
    CHECK_EQ(read(s, got, 10), 0);
    CHECK_EQ(err_of(write(s, "x", 1)), -EIO);
    struct pollfd p = {(int)s, POLLIN | POLLOUT, 0};
    CHECK_EQ(poll(P(&p), 1, 0), 1);
    CHECK_EQ(p.revents, 0x5D & (POLLIN | POLLOUT | POLLERR | POLLHUP));
    CHECK_EQ(err_of(ioctl(s, TIOCSPGRP, P(&pg))), -ENOTTY);
    CHECK_EQ(err_of(ioctl(s, TCGETS, P(got))), -EIO);
    CHECK_EQ(err_of(open(P("/tty"), O_RDWR, 0)), -ENXIO); /* no longer controlling */
    CHECK_EQ(err_of(open(P("/pts0"), O_RDWR, 0)), -EIO);
    close_fd(s);
    close_fd(t);
    _exit(test_failures ? 1 : 0);
}

static void job_control(long m, long s)
{
    int fds[2];
    CHECK_EQ(pipe(fds), 0);
    long pid = fork();
    if (pid == 0) {
        close_fd(m);
        close_fd(s);
        job_control_child(fds[1]);
    }
    char c;
    CHECK_EQ(read(fds[0], &c, 1), 1);
    put(m, "partial\x03");
    long ts[2] = {0, 30 * 1000 * 1000};
    nanosleep(P(ts), 0);
    put(m, "\x1a");
    CHECK_EQ(read(fds[0], &c, 1), 1);
    CHECK_EQ(c, 'h');
    CHECK(same(got, drain(m), "bg"));
    close_fd(m);
    close_fd(s);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
}

static long user_m, user_s;

/* Requests that are the administrator's, or the controlling process's. */
static void unprivileged_requests(void)
{
    CHECK_EQ(err_of(ioctl(user_s, TIOCCONS, 0)), -EPERM);
    CHECK_EQ(err_of(ioctl(user_s, TIOCTTYGSTRUCT, P(got))), -EPERM);
    struct termios lock;
    memset(&lock, 0, sizeof lock);
    CHECK_EQ(err_of(ioctl(user_s, TIOCSLCKTRMIOS, P(&lock))), -EPERM);
    char c = 'x';
    CHECK_EQ(err_of(ioctl(user_s, TIOCSTI, P(&c))), -EPERM);
    CHECK_EQ(err_of(ioctl(user_s, TIOCSCTTY, 1)), -EPERM);
    CHECK_EQ(ioctl(user_s, TIOCGLCKTRMIOS, P(&lock)), 0);
}

static void packet_and_lock(void)
{
    CHECK_EQ(mknod(P("/ptm1"), S_IFCHR | 0666, MASTER(1)), 0);
    CHECK_EQ(mknod(P("/pts1"), S_IFCHR | 0666, SLAVE(1)), 0);
    long m = open(P("/ptm1"), O_RDWR, 0);
    CHECK(m > 2);
    int on = 1;
    CHECK_EQ(ioctl(m, TIOCSPTLCK, P(&on)), 0);
    CHECK_EQ(err_of(open(P("/pts1"), O_RDWR | O_NOCTTY, 0)), -EIO);
    on = 0;
    CHECK_EQ(ioctl(m, TIOCSPTLCK, P(&on)), 0);
    long s = open(P("/pts1"), O_RDWR | O_NOCTTY, 0);
    CHECK(s > 2);
    /* Console redirection, input injection, and what a user may not do. */
    CHECK_EQ(ioctl(s, TIOCCONS, 0), 0);
    CHECK_EQ(err_of(ioctl(m, TIOCCONS, 0)), -EBUSY);
    char c = 'q';
    CHECK_EQ(ioctl(s, TIOCSTI, P(&c)), 0);
    c = '\n';
    CHECK_EQ(ioctl(s, TIOCSTI, P(&c)), 0);
    CHECK_EQ(read(s, got, 10), 2);
    CHECK(!memcmp(got, "q\n", 2));
    CHECK_EQ(err_of(ioctl(s, TIOCSTI, 16)), -EFAULT);
    drain(m);
    user_m = m;
    user_s = s;
    run_as_user(unprivileged_requests);
    on = 1;
    CHECK_EQ(ioctl(m, TIOCPKT, P(&on)), 0);
    CHECK_EQ(ioctl(s, TCFLSH, TCIFLUSH), 0);
    CHECK_EQ(read(m, got, 100), 1);
    CHECK_EQ(got[0], TIOCPKT_FLUSHREAD);
    put(s, "hi");
    CHECK_EQ(read(m, got, 100), 3);
    CHECK(!memcmp(got, "\0hi", 3));
    /* Output stopped by the slave's ^S, as packet status. */
    put(m, "\x13");
    CHECK_EQ(read(m, got, 100), 1);
    CHECK_EQ(got[0], TIOCPKT_STOP);
    put(m, "\x11");
    CHECK_EQ(read(m, got, 100), 1);
    CHECK_EQ(got[0], TIOCPKT_START);
    struct pollfd p = {(int)m, POLLIN | POLLPRI, 0};
    CHECK_EQ(poll(P(&p), 1, 0), 0);
    on = 0;
    CHECK_EQ(ioctl(m, TIOCPKT, P(&on)), 0);

    /* Output flow of the master itself: stopped once, its writes take
     * nothing until it is started again. */
    int fl = fcntl(m, F_GETFL, 0);
    CHECK_EQ(fcntl(m, F_SETFL, fl | O_NONBLOCK), 0);
    CHECK_EQ(ioctl(m, TCXONC, TCOOFF), 0);
    CHECK_EQ(ioctl(m, TCXONC, TCOOFF), 0);
    CHECK_EQ(err_of(write(m, "w\n", 2)), -EAGAIN);
    CHECK_EQ(ioctl(m, TCXONC, TCOON), 0);
    CHECK_EQ(write(m, "w\n", 2), 2);
    CHECK_EQ(read(s, got, 10), 2);
    CHECK_EQ(fcntl(m, F_SETFL, fl), 0);
    drain(m);

    /* The slave's last close: the master reads EIO and polls hung up. */
    close_fd(s);
    CHECK_EQ(err_of(read(m, got, 10)), -EIO);
    p.events = POLLIN;
    CHECK_EQ(poll(P(&p), 1, 0), 1);
    CHECK_EQ(p.revents, POLLHUP);
    close_fd(m);
    /* A fresh pair after both ends closed. */
    m = open(P("/ptm1"), O_RDWR, 0);
    CHECK(m > 2);
    s = open(P("/pts1"), O_RDWR | O_NOCTTY, 0);
    CHECK(s > 2);
    CHECK_EQ(ioctl(s, TIOCCONS, 0), 0); /* the last close cleared it */
    close_fd(s);
    close_fd(m);
}

int main(void)
{
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    CHECK_EQ(mknod(P("/ptm0"), S_IFCHR | 0666, MASTER(0)), 0);
    CHECK_EQ(mknod(P("/pts0"), S_IFCHR | 0666, SLAVE(0)), 0);
    CHECK_EQ(mknod(P("/tty"), S_IFCHR | 0666, (5 << 8) | 0), 0);
    CHECK_EQ(mknod(P("/console"), S_IFCHR | 0666, (5 << 8) | 1), 0);
    CHECK_EQ(err_of(open(P("/tty"), O_RDWR, 0)), -ENXIO);
    long con = open(P("/console"), O_RDWR, 0); /* the kernel-log console's terminal */
    CHECK(con > 2);
    close_fd(con);
    CHECK_EQ(err_of(open(P("/pts0"), O_RDWR | O_NOCTTY, 0)), -EIO); /* no master yet */

    long m = open(P("/ptm0"), O_RDWR, 0);
    CHECK(m > 2);
    long s = open(P("/pts0"), O_RDWR | O_NOCTTY, 0);
    CHECK(s > 2);
    CHECK_EQ(err_of(lseek(s, 0, 0)), -ESPIPE);
    settings(m, s);
    canonical(m, s);
    raw(m, s);
    job_control(m, s);
    packet_and_lock();
    return test_result();
}
