/* The serial line /dev/ttyS0 of the test image (its far end is not
 * connected in the test image's runs; a connected one is allowed for): speed and format set and read back (divisors, line format and
 * drain time in the open-line record), the UART looped back through the
 * modem-control requests (written bytes read back in raw and canonical
 * mode, the modem lines following the control lines, a modem-line wait),
 * breaks under IGNBRK/BRKINT/PARMRK, a full write ring, the line
 * description for a user and the administrator, the open-line record with
 * its kernel addresses cleared for a user, bad pointers and unknown
 * requests, the callout device's exclusion and minors past the table; the
 * cost of a typed character to read() in canonical mode and of writing
 * 4 KB. */
#include <abi/fcntl.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/serial.h>
#include <abi/signal.h>
#include <abi/termios.h>
#include <abi/time.h>
#include <abi/wait.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define LINE "/dev/ttyS0"

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

/* Descriptors 1 and 2 are the launcher's (its log): the line's
 * descriptors live above them. */
static long open_line(const char* path, long flags)
{
    long fd = open(P(path), flags, 0);
    if (fd < 0)
        return err_of(fd);
    long high = fcntl(fd, F_DUPFD, 10);
    close(fd, 0, 0);
    return high;
}

static void sleep_ms(long ms)
{
    struct time_spec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(&t), 0);
}

/* Up to want bytes, waiting at most ms for each. */
static long read_for(long fd, char* buf, long want, int ms)
{
    long n = 0;
    while (n < want) {
        struct pollfd p = {(int)fd, POLLIN, 0};
        if (poll(P(&p), 1, ms) != 1)
            break;
        long r = read(fd, buf + n, want - n);
        if (r <= 0)
            break;
        n += r;
    }
    return n;
}

static void set_termios(long fd, unsigned iflag, unsigned oflag, unsigned cflag, unsigned lflag)
{
    struct termios t;
    CHECK_EQ(ioctl(fd, TCGETS, P(&t)), 0);
    t.c_iflag = iflag;
    t.c_oflag = oflag;
    t.c_cflag = cflag;
    t.c_lflag = lflag;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    CHECK_EQ(ioctl(fd, TCSETS, P(&t)), 0);
}

static void raw(long fd, unsigned cflag)
{
    set_termios(fd, 0, 0, cflag | CREAD | CLOCAL, 0);
}

/* The open-line record as 32-bit words (TIOCSERGSTRUCT). */
static unsigned rec[SERIAL_LINE_RECORD_SIZE / 4];
#define REC_STATE 5
#define REC_TTY 6
#define REC_TIMEOUT 9
#define REC_QUOT 10
#define REC_IER 14
#define REC_MCR 15
#define REC_LCR 16
#define REC_LINE 20
#define REC_XMIT 24

static void record(long fd)
{
    CHECK_EQ(ioctl(fd, TIOCSERGSTRUCT, P(rec)), 0);
}

static void counters(long fd, struct serial_icounter_struct* c)
{
    CHECK_EQ(ioctl(fd, TIOCGICOUNT, P(c)), 0);
}

static unsigned modem(long fd)
{
    unsigned w = 0;
    CHECK_EQ(ioctl(fd, TIOCMGET, P(&w)), 0);
    return w;
}

/* Carrier, DSR and CTS from a connected far end. */
static unsigned far_end;

static void defaults(long fd)
{
    struct termios t;
    CHECK_EQ(ioctl(fd, TCGETS, P(&t)), 0);
    CHECK_EQ(t.c_cflag, B9600 | CS8 | CREAD | HUPCL | CLOCAL);
    CHECK_EQ(t.c_iflag, ICRNL | IXON);
    record(fd);
    CHECK_EQ(rec[0], 0x5301);
    CHECK_EQ(rec[1], 0xac000000);
    CHECK_EQ(rec[REC_QUOT], 120);
    CHECK_EQ(rec[REC_LINE], 0);
    CHECK(rec[REC_TTY] >= 0x80000000u && rec[REC_STATE] >= 0x80000000u && rec[REC_XMIT] >= 0x80000000u);
    /* Received data and line status (with CLOCAL no modem status); DTR,
     * RTS and OUT2. */
    CHECK_EQ(rec[REC_IER], 0x05);
    CHECK_EQ(rec[REC_MCR], 0x0b);
    /* Carrier, DSR and CTS together, or none of them (nobody there). */
    far_end = modem(fd) & (TIOCM_CAR | TIOCM_DSR | TIOCM_CTS);
    CHECK(far_end == 0 || far_end == (TIOCM_CAR | TIOCM_DSR | TIOCM_CTS));
    CHECK_EQ(modem(fd), TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2 | far_end);
    struct rs_line_info s;
    CHECK_EQ(ioctl(fd, TIOCGSERIAL, P(&s)), 0);
    CHECK_EQ(s.type, PORT_16550A);
    CHECK_EQ(s.line, 0);
    CHECK_EQ(s.port, 0xac000000);
    CHECK_EQ(s.irq, 17);
    CHECK_EQ(s.baud_base, 1152000);
    CHECK_EQ(s.xmit_fifo_size, 16);
    CHECK_EQ(s.close_delay, 50);
    CHECK_EQ(s.closing_wait, 3000);
    CHECK_EQ(s.flags & ASYNC_FLAGS, ASYNC_SKIP_TEST);
}

/* Each speed and format programs its divisor, line control and drain time;
 * a speed the UART cannot reach keeps the one before. */
static void speeds(long fd)
{
    static const struct {
        unsigned cflag, quot, lcr, timeout;
        unsigned reads_back; /* the speed code TCGETS then shows */
    } rows[] = {
        {B50 | CS8, 23040, 0x13, 322, B50},
        {B134 | CS8, 8565, 0x13, 120, B134}, /* 134.5 bits/s: 2 * 1152000 / 269 */
        {B300 | CS7 | PARENB, 3840, 0x1a, 55, B300},
        {B2400 | CS7 | PARENB | PARODD, 480, 0x0a, 8, B2400},
        {B9600 | CS8, 120, 0x13, 3, B9600},
        {B9600 | CS5 | CSTOPB, 120, 0x14, 3, B9600},
        {B19200 | CS8 | PARENB | CMSPAR, 60, 0x3b, 2, B19200},
        {B38400 | CS6, 30, 0x11, 2, B38400},
        {B115200 | CS8 | CSTOPB | PARENB, 10, 0x1f, 2, B115200},
        {B460800 | CS8, 2, 0x13, 2, B460800},
        {B1152000 | CS8, 1, 0x13, 2, B1152000},
        {B2000000 | CS8, 1, 0x13, 2, B1152000}, /* beyond the baud base */
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        raw(fd, rows[i].cflag);
        struct termios t;
        CHECK_EQ(ioctl(fd, TCGETS, P(&t)), 0);
        CHECK_EQ(t.c_cflag, (rows[i].cflag & ~CBAUD) | rows[i].reads_back | CREAD | CLOCAL);
        record(fd);
        if (rec[REC_QUOT] != rows[i].quot || rec[REC_LCR] != rows[i].lcr || rec[REC_TIMEOUT] != rows[i].timeout) {
            printf("speed row %u: divisor %u lcr 0x%x timeout %u\n", i, rec[REC_QUOT], rec[REC_LCR], rec[REC_TIMEOUT]);
            CHECK(0);
        }
    }
    /* Speed 0 programs 9600 bits/s and drops DTR and RTS; a speed again
     * raises them. */
    raw(fd, B0 | CS8);
    record(fd);
    CHECK_EQ(rec[REC_QUOT], 120);
    CHECK_EQ(modem(fd) & (TIOCM_DTR | TIOCM_RTS), 0);
    raw(fd, B115200 | CS8);
    CHECK_EQ(modem(fd) & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
}

static void loop_on(long fd, int on)
{
    unsigned w = TIOCM_LOOP;
    CHECK_EQ(ioctl(fd, on ? TIOCMBIS : TIOCMBIC, P(&w)), 0);
}

/* Looped back: what is written comes back, and the modem lines follow the
 * control lines (CTS from RTS, DSR from DTR, ring from OUT1, carrier from
 * OUT2), each change counted. */
static void loopback(long fd)
{
    static char buf[256];
    /* Modem-status interrupts in spite of CLOCAL (an administrator's
     * flag), so that changes are counted and waited for as they happen. */
    struct rs_line_info s;
    CHECK_EQ(ioctl(fd, TIOCGSERIAL, P(&s)), 0);
    s.flags |= ASYNC_HARDPPS_CD;
    CHECK_EQ(ioctl(fd, TIOCSSERIAL, P(&s)), 0);
    raw(fd, B57600 | CS8);
    raw(fd, B115200 | CS8);
    record(fd);
    CHECK_EQ(rec[REC_IER], 0x0d);
    struct serial_icounter_struct before, after;
    counters(fd, &before);
    loop_on(fd, 1);
    record(fd);
    CHECK_EQ(rec[REC_MCR] & 0x10, 0x10);
    CHECK_EQ(modem(fd), TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2 | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
    const char* text = "the line looped back on itself";
    long n = (long)strlen(text);
    CHECK_EQ(write(fd, text, n), n);
    CHECK_EQ(read_for(fd, buf, n, 500), n);
    CHECK(!memcmp(buf, text, n));
    counters(fd, &after);
    /* Looped back, CTS, DSR and carrier come up: a change unless the far
     * end held them up already. */
    int changed = far_end ? 0 : 1;
    CHECK_EQ(after.cts - before.cts, changed);
    CHECK_EQ(after.dsr - before.dsr, changed);
    CHECK_EQ(after.dcd - before.dcd, changed);
    CHECK_EQ(after.tx - before.tx, n);
    CHECK_EQ(after.rx - before.rx, n);

    /* TIOCMSET replaces the five control bits; TIOCMBIC clears named ones. */
    unsigned w = TIOCM_LOOP | TIOCM_DTR | TIOCM_OUT1 | TIOCM_OUT2;
    CHECK_EQ(ioctl(fd, TIOCMSET, P(&w)), 0);
    CHECK_EQ(modem(fd), TIOCM_DTR | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR);
    w = TIOCM_OUT1;
    CHECK_EQ(ioctl(fd, TIOCMBIC, P(&w)), 0);
    w = TIOCM_RTS;
    CHECK_EQ(ioctl(fd, TIOCMBIS, P(&w)), 0);
    CHECK_EQ(modem(fd), TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2 | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);

    /* Canonical mode: a line comes back as a line. */
    set_termios(fd, ICRNL, 0, B115200 | CS8 | CREAD | CLOCAL, ICANON);
    CHECK_EQ(write(fd, "one\rtwo\n", 8), 8);
    sleep_ms(20);
    CHECK_EQ(read(fd, buf, sizeof buf), 4);
    CHECK(!memcmp(buf, "one\n", 4));
    CHECK_EQ(read(fd, buf, sizeof buf), 4);
    CHECK(!memcmp(buf, "two\n", 4));
    raw(fd, B115200 | CS8);
}

/* A child waits for a carrier change; the parent drops OUT2 (carrier,
 * looped back). A wake-up for another line does not end the wait. */
static void modem_wait(long fd)
{
    long pid = fork();
    if (pid == 0) {
        long r = ioctl(fd, TIOCMIWAIT, TIOCM_CAR);
        _exit(r == 0 ? 0 : 10 + errno);
    }
    sleep_ms(50);
    unsigned w = TIOCM_RTS; /* CTS changes: not what the child waits for */
    CHECK_EQ(ioctl(fd, TIOCMBIC, P(&w)), 0);
    sleep_ms(50);
    CHECK_EQ(waitpid(pid, 0, WNOHANG), 0);
    w = TIOCM_OUT2;
    CHECK_EQ(ioctl(fd, TIOCMBIC, P(&w)), 0);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    w = TIOCM_RTS | TIOCM_OUT2;
    CHECK_EQ(ioctl(fd, TIOCMBIS, P(&w)), 0);
}

/* A break sent looped back arrives as a break: dropped, a NUL, marked, or
 * a flush, as the input flags say; the line counts it each time. */
static void breaks(long fd)
{
    static const struct {
        unsigned iflag;
        const char* got;
        long n;
    } rows[] = {
        {0, "\0", 1},
        {IGNBRK, "", 0},
        {IGNBRK | PARMRK, "", 0},
        {PARMRK, "\377\0\0", 3},
        {BRKINT, "", 0}, /* interrupt and flush: no foreground group here */
    };
    static char buf[16];
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        set_termios(fd, rows[i].iflag, 0, B115200 | CS8 | CREAD | CLOCAL, 0);
        struct serial_icounter_struct before, after;
        counters(fd, &before);
        CHECK_EQ(ioctl(fd, TCSBRK, 0), 0); /* a quarter second of break */
        long n = read_for(fd, buf, sizeof buf, 100);
        counters(fd, &after);
        if (n != rows[i].n || memcmp(buf, rows[i].got, n) || after.brk - before.brk != 1) {
            printf("break row %u: %ld bytes, %d breaks\n", i, n, after.brk - before.brk);
            CHECK(0);
        }
    }
    /* TIOCSBRK holds the break bit until TIOCCBRK. */
    CHECK_EQ(ioctl(fd, TIOCSBRK, 0), 0);
    record(fd);
    CHECK_EQ(rec[REC_LCR] & 0x40, 0x40);
    CHECK_EQ(ioctl(fd, TIOCCBRK, 0), 0);
    record(fd);
    CHECK_EQ(rec[REC_LCR] & 0x40, 0);
    read_for(fd, buf, sizeof buf, 50);
    raw(fd, B115200 | CS8);
}

/* 5000 bytes to a stopped line: the ring takes 4095. The line-status
 * request says the transmitter is empty while output is stopped, not
 * while characters wait to be sent. */
static void full_ring(long fd)
{
    static char big[5000];
    memset(big, 'r', sizeof big);
    raw(fd, B9600 | CS8);
    long nb = open_line(LINE, O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK(nb >= 0);
    CHECK_EQ(ioctl(fd, TCXONC, TCOOFF), 0);
    CHECK_EQ(write(nb, big, sizeof big), 4095);
    int q = -1;
    CHECK_EQ(ioctl(fd, TIOCOUTQ, P(&q)), 0);
    CHECK_EQ(q, 4095);
    unsigned lsr = 7;
    CHECK_EQ(ioctl(fd, TIOCSERGETLSR, P(&lsr)), 0);
    CHECK_EQ(lsr, TIOCSER_TEMT);
    CHECK_EQ(ioctl(fd, TCXONC, TCOON), 0);
    CHECK_EQ(ioctl(fd, TIOCSERGETLSR, P(&lsr)), 0);
    CHECK_EQ(lsr, 0);
    CHECK_EQ(ioctl(fd, TIOCOUTQ, P(&q)), 0);
    CHECK(q < 4095 && q > 4000);
    CHECK_EQ(ioctl(fd, TCFLSH, TCOFLUSH), 0);
    CHECK_EQ(ioctl(fd, TIOCOUTQ, P(&q)), 0);
    CHECK_EQ(q, 0);
    sleep_ms(30);
    CHECK_EQ(ioctl(fd, TIOCSERGETLSR, P(&lsr)), 0);
    CHECK_EQ(lsr, TIOCSER_TEMT);
    CHECK_EQ(close(nb, 0, 0), 0);
    raw(fd, B115200 | CS8);
}

/* A user: the record without kernel addresses; the description's user
 * bits and custom divisor only. */
static void as_user(void)
{
    long fd = open_line(LINE, O_RDWR | O_NOCTTY);
    CHECK(fd >= 0);
    CHECK_EQ(ioctl(fd, TIOCSERGSTRUCT, P(rec)), 0);
    CHECK_EQ(rec[0], 0x5301);
    CHECK_EQ(rec[1], 0xac000000);
    CHECK_EQ(rec[REC_QUOT], 10);
    /* The line state, terminal, ring and memory base; from word 31 on, the
     * event task, the three wait queues and the interrupt-list links. */
    static const int pointer_words[] = {REC_STATE, REC_TTY, REC_XMIT, 28};
    for (unsigned i = 0; i < sizeof pointer_words / sizeof pointer_words[0]; i++)
        CHECK_EQ(rec[pointer_words[i]], 0);
    for (int w = 31; w < SERIAL_LINE_RECORD_SIZE / 4; w++)
        if (rec[w]) {
            printf("record word %d: 0x%x\n", w, rec[w]);
            CHECK(0);
        }

    struct rs_line_info s, orig;
    CHECK_EQ(ioctl(fd, TIOCGSERIAL, P(&orig)), 0);
    s = orig;
    s.port = 0x3f8;
    CHECK_EQ(err_of(ioctl(fd, TIOCSSERIAL, P(&s))), -EPERM);
    s = orig;
    s.flags |= ASYNC_SAK;
    CHECK_EQ(err_of(ioctl(fd, TIOCSSERIAL, P(&s))), -EPERM);
    s = orig;
    s.baud_base = 115200;
    CHECK_EQ(err_of(ioctl(fd, TIOCSSERIAL, P(&s))), -EPERM);
    /* 38400 with the speed flags: 57600, then the custom divisor. */
    s = orig;
    s.flags |= ASYNC_SPD_HI;
    CHECK_EQ(ioctl(fd, TIOCSSERIAL, P(&s)), 0);
    raw(fd, B38400 | CS8);
    CHECK_EQ(ioctl(fd, TIOCSERGSTRUCT, P(rec)), 0);
    CHECK_EQ(rec[REC_QUOT], 20);
    s.flags = (orig.flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST;
    s.custom_divisor = 77;
    CHECK_EQ(ioctl(fd, TIOCSSERIAL, P(&s)), 0);
    CHECK_EQ(ioctl(fd, TIOCSERGSTRUCT, P(rec)), 0);
    CHECK_EQ(rec[REC_QUOT], 77);
    CHECK_EQ(ioctl(fd, TIOCSSERIAL, P(&orig)), 0);
    raw(fd, B115200 | CS8);
    CHECK_EQ(ioctl(fd, TIOCSERGSTRUCT, P(rec)), 0);
    CHECK_EQ(rec[REC_QUOT], 10);
    CHECK_EQ(close(fd, 0, 0), 0);
}

static void administrator(long fd)
{
    struct rs_line_info s, orig;
    CHECK_EQ(ioctl(fd, TIOCGSERIAL, P(&orig)), 0);
    CHECK_EQ(ioctl(fd, TIOCSSERIAL, P(&orig)), 0);
    static const struct {
        int field; /* 0 baud base, 1 type, 2 irq */
        int value;
    } bad[] = {{0, 9599}, {1, 5}, {1, 9}, {1, 13}, {1, -1}, {2, 64}, {2, -1}};
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        s = orig;
        if (bad[i].field == 0)
            s.baud_base = bad[i].value;
        else if (bad[i].field == 1)
            s.type = bad[i].value;
        else
            s.irq = bad[i].value;
        CHECK_EQ(err_of(ioctl(fd, TIOCSSERIAL, P(&s))), -EINVAL);
    }
    /* Still the same line afterwards. */
    CHECK_EQ(ioctl(fd, TIOCGSERIAL, P(&s)), 0);
    CHECK(!memcmp(&s, &orig, sizeof s));
}

/* Requests with pointers the kernel must not follow, and numbers nobody
 * serves. */
static void bad_requests(long fd)
{
    static const unsigned cmds[] = {TIOCMGET,   TIOCMSET,       TIOCMBIS,       TIOCMBIC,   TIOCGSERIAL,
                                    TIOCSSERIAL, TIOCSERGETLSR, TIOCSERGSTRUCT, TIOCGICOUNT};
    static const unsigned long ptrs[] = {0, 0x80001000, 0xfffff000, 8};
    for (unsigned i = 0; i < sizeof cmds / sizeof cmds[0]; i++)
        for (unsigned j = 0; j < sizeof ptrs / sizeof ptrs[0]; j++) {
            long r = err_of(ioctl(fd, cmds[i], (long)ptrs[j]));
            if (r != -EFAULT) {
                printf("request 0x%x with 0x%lx: %ld\n", cmds[i], ptrs[j], r);
                CHECK(0);
            }
        }
    /* Writes from memory that is not there, raw and with output
     * processing: nothing queued, EFAULT. */
    int q = -1;
    raw(fd, B115200 | CS8);
    CHECK_EQ(err_of(write(fd, (void*)8, 10)), -EFAULT);
    CHECK_EQ(err_of(write(fd, (void*)0x80001000, 10)), -EFAULT);
    set_termios(fd, 0, OPOST | ONLCR, B115200 | CS8 | CREAD | CLOCAL, 0);
    CHECK_EQ(err_of(write(fd, (void*)8, 10)), -EFAULT);
    CHECK_EQ(ioctl(fd, TIOCOUTQ, P(&q)), 0);
    CHECK_EQ(q, 0);
    raw(fd, B115200 | CS8);
    static const unsigned unknown[] = {TIOCSERCONFIG, 0x5499, 0x548f, 0x741e, 0x54ff};
    for (unsigned i = 0; i < sizeof unknown / sizeof unknown[0]; i++)
        CHECK_EQ(err_of(ioctl(fd, unknown[i], 0)), -EINVAL);
    CHECK_EQ(ioctl(fd, TIOCSERGWILD, 0), 0); /* obsolete, accepted */
}

static void minors(void)
{
    static const struct {
        const char* path;
        unsigned dev;
        long err;
    } rows[] = {
        {"/dev/ttyS1", (4 << 8) | 65, -ENODEV},
        {"/dev/ttyS64", (4 << 8) | 96, -ENODEV},
        {"/dev/ttyS255", (4 << 8) | 255, -ENODEV},
        {"/dev/cua1", (5 << 8) | 65, -ENODEV},
        {"/dev/cua0", (5 << 8) | 64, -EBUSY}, /* the normal device is open */
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        long r = err_of(mknod(P(rows[i].path), S_IFCHR | 0600, rows[i].dev));
        CHECK(r == 0 || r == -EEXIST);
        CHECK_EQ(open_line(rows[i].path, O_RDWR | O_NOCTTY), rows[i].err);
    }
}

/* A counted loop the CPU cannot skip, long enough that the line has done
 * its work (and the tick has come) before it ends: measured with and
 * without serial work, its difference is the work's instructions alone,
 * whatever the line rate keeps waiting. */
static void spin(unsigned long n)
{
    for (volatile unsigned long i = 0; i < n; i++)
        ;
}

static unsigned long spin_cost(unsigned long n)
{
    unsigned long best = ~0ul;
    for (int round = 0; round < 5; round++) {
        unsigned long t = test_clock();
        spin(n);
        unsigned long d = test_clock_since(t);
        if (d < best)
            best = d;
    }
    return best;
}

/* Costs in emulated instructions: a character typed on the line (here:
 * looped back) to the byte read() returns in canonical mode, the flip
 * buffer's delivery at the next tick included; and 4 KB written, the
 * write call and every transmit interrupt, per byte. */
static void speed(long fd)
{
    static char buf[4096];
    const unsigned long one_tick = 200000; /* iterations: more than 10 ms */
    set_termios(fd, 0, 0, B1152000 | CS8 | CREAD | CLOCAL, ICANON);
    loop_on(fd, 1);
    unsigned long base = spin_cost(one_tick), best_rt = ~0ul, best_w = ~0ul;
    for (int round = 0; round < 5; round++) {
        unsigned long t = test_clock();
        CHECK_EQ(write(fd, "\n", 1), 1);
        unsigned long w = test_clock_since(t);
        spin(one_tick);
        CHECK_EQ(read(fd, buf, sizeof buf), 1);
        unsigned long rt = test_clock_since(t) - base;
        if (rt < best_rt)
            best_rt = rt;
        if (w < best_w)
            best_w = w;
    }
    loop_on(fd, 0);
    raw(fd, B1152000 | CS8);
    memset(buf, 'w', sizeof buf);
    const unsigned long drain = 600000; /* iterations: 4095 characters at 1152000 bits/s */
    base = spin_cost(drain);
    unsigned long best_4k = ~0ul;
    for (int round = 0; round < 3; round++) {
        unsigned long t = test_clock();
        CHECK_EQ(write(fd, buf, 4095), 4095);
        spin(drain);
        unsigned long d = test_clock_since(t) - base;
        int q = -1;
        CHECK_EQ(ioctl(fd, TIOCOUTQ, P(&q)), 0);
        CHECK_EQ(q, 0);
        if (d < best_4k)
            best_4k = d;
    }
    printf("speed: serial: typed character to canonical read() %lu, its looped-back write %lu; "
           "4 KB written %lu, %lu.%02lu per byte\n",
           best_rt - best_w, best_w, best_4k, best_4k / 4095, best_4k * 100 / 4095 % 100);
    CHECK(best_rt - best_w < 20000);
    CHECK(best_4k / 4095 < 100);
    raw(fd, B115200 | CS8);
}

/* Whether the kernel log holds text (read whole, with its level prefixes). */
static int logged(const char* text)
{
    static char log[16384];
    long n = syslog(3, P(log), sizeof log);
    size_t k = strlen(text);
    for (long i = 0; n > 0 && i + (long)k <= n; i++)
        if (!memcmp(log + i, text, k))
            return 1;
    return 0;
}

/* With the normal device closed the callout device opens; while it is
 * active a non-blocking open of the normal device is refused. */
static void callout(void)
{
    long c = open_line("/dev/cua0", O_RDWR | O_NOCTTY);
    CHECK(c >= 0);
    CHECK_EQ(open_line(LINE, O_RDWR | O_NOCTTY | O_NONBLOCK), -EBUSY);
    struct serial_icounter_struct n;
    counters(c, &n); /* the same line */
    CHECK(n.tx > 0);
    CHECK_EQ(close(c, 0, 0), 0);
    CHECK(logged("<4>tty_io: process ") &&
          logged(" used obsolete /dev/cua/0 - update software to use /dev/ttyS0\n"));
    long fd = open_line(LINE, O_RDWR | O_NOCTTY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK_EQ(close(fd, 0, 0), 0);
}

int main(void)
{
    long fd = open_line(LINE, O_RDWR | O_NOCTTY);
    CHECK(fd >= 0);
    if (fd < 0)
        return test_result();
    defaults(fd);
    speeds(fd);
    loopback(fd);
    modem_wait(fd);
    breaks(fd);
    loop_on(fd, 0);
    full_ring(fd);
    CHECK_EQ(chmod(P(LINE), 0666), 0);
    run_as_user(as_user);
    CHECK_EQ(chmod(P(LINE), 0600), 0);
    administrator(fd);
    bad_requests(fd);
    minors();
    speed(fd);
    CHECK_EQ(close(fd, 0, 0), 0);
    callout();
    return test_result();
}
