/* The serial line as init of the root disk, for the boot tests that drive
 * it from the emulator's end (tests/boot/serial.cmake). Each mode writes
 * its verdict to the line, then drains the line and powers off:
 *   echo          answers each line read in canonical mode with
 *                 "got: LINE" until a line "quit";
 *   flood         a reader slower than a 115200 bits/s flood: what it
 *                 misses is the UART's overruns, counted, and nothing else;
 *   flood-rtscts  the same with hardware flow control: nothing is missed;
 *   errors        parity errors, framing errors and breaks under each of
 *                 IGNBRK/BRKINT/IGNPAR/PARMRK/INPCK, and a line read with
 *                 the receiver off (CREAD clear);
 *   carrier       the far end goes away and comes back: hang-up of the
 *                 session, then an open that waits for carrier.
 * The scripts they read are made by tests/boot/make_serial_scripts.py. */
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/serial.h>
#include <abi/signal.h>
#include <abi/termios.h>
#include <abi/time.h>
#include <abi/utsname.h>
#include <abi/wait.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define P(s) ((long)(s))
#define LINE "/dev/ttyS0"

static long line_fd = -1;
static int failures;

static void say(const char* s)
{
    write(line_fd, s, strlen(s));
}

static void say_num(const char* label, long v)
{
    char buf[24];
    int n = 0;
    unsigned long u = v < 0 ? -v : v;
    do
        buf[n++] = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0)
        buf[n++] = '-';
    say(label);
    char out[24];
    for (int i = 0; i < n; i++)
        out[i] = buf[n - 1 - i];
    write(line_fd, out, n);
}

static void fail(const char* what)
{
    failures++;
    say("FAIL ");
    say(what);
    say("\n");
}

static void sleep_ms(long ms)
{
    struct time_spec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(&t), 0);
}

/* What is queued for the line goes out first. */
static void power_off(void)
{
    if (line_fd >= 0)
        ioctl(line_fd, TCSBRK, 1);
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
}

static void settings(long fd, unsigned iflag, unsigned cflag)
{
    struct termios t;
    ioctl(fd, TCGETS, P(&t));
    t.c_iflag = iflag;
    t.c_oflag = 0;
    t.c_cflag = cflag;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS, P(&t)))
        fail("TCSETS");
}

static void echo_lines(void)
{
    static char buf[512];
    say("serial_lab: ready\n");
    for (;;) {
        long n = read(line_fd, buf, sizeof buf - 1);
        if (n <= 0) {
            say("serial_lab: end of input\n");
            return;
        }
        buf[n] = 0;
        if (n && buf[n - 1] == '\n')
            buf[--n] = 0;
        if (!strcmp(buf, "quit"))
            return;
        say("got: ");
        say(buf);
        say("\n");
    }
}

/* The flood: records "\n" and six hex digits numbering them from 0; the
 * last one is FLOOD_RECORDS - 1. */
#define FLOOD_RECORDS 6000
#define RECORD 7

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

static char flood_buf[FLOOD_RECORDS * RECORD];

static void flood(int rtscts)
{
    /* The script waits for DTR and RTS: speed 0 holds it (both low) while
     * the counters are read, then the speed lets it go. */
    unsigned base = CS8 | CREAD | CLOCAL | (rtscts ? CRTSCTS : 0);
    settings(line_fd, 0, B0 | base);
    struct serial_icounter_struct c0, c1;
    ioctl(line_fd, TIOCGICOUNT, P(&c0));
    settings(line_fd, 0, B115200 | base);
    long total = 0;
    int idle = 0;
    /* 1 KB every 200 ms: under half the line's 11520 characters a second. */
    while (idle < 10 && total < (long)sizeof flood_buf) {
        sleep_ms(200);
        struct pollfd p = {(int)line_fd, POLLIN, 0};
        if (poll(P(&p), 1, 0) != 1) {
            idle++;
            continue;
        }
        long want = sizeof flood_buf - total < 1024 ? sizeof flood_buf - total : 1024;
        long n = read(line_fd, flood_buf + total, want);
        if (n <= 0)
            break;
        total += n;
        idle = 0;
    }
    ioctl(line_fd, TIOCGICOUNT, P(&c1));
    /* Parse: every byte is a record's start or one of its digits. The
     * loss of a run of bytes can splice the head of one record to the
     * tail of another into a whole-looking record: one that neither
     * follows nor precedes its neighbours is such a splice. A gap is
     * where the numbers of the others jump. */
    static long vals[FLOOD_RECORDS + 1];
    long n = 0, bad = 0;
    for (long i = 0; i < total;) {
        if (flood_buf[i] != '\n') {
            if (hexval(flood_buf[i]) < 0)
                bad++;
            i++;
            continue;
        }
        long v = 0;
        int k;
        for (k = 1; k < RECORD && i + k < total && hexval(flood_buf[i + k]) >= 0; k++)
            v = v * 16 + hexval(flood_buf[i + k]);
        if (k == RECORD && n <= FLOOD_RECORDS)
            vals[n++] = v;
        i += k;
    }
    long gaps = 0, records = 0, last = -1;
    for (long i = 0; i < n; i++) {
        int follows = i > 0 && vals[i - 1] == vals[i] - 1, precedes = i + 1 < n && vals[i + 1] == vals[i] + 1;
        if (!follows && !precedes && n > 1)
            continue;
        if (vals[i] != last + 1)
            gaps++;
        last = vals[i];
        records++;
    }
    long rx = c1.rx - c0.rx, overruns = c1.overrun - c0.overrun;
    say_num("flood: read ", total);
    say_num(" bytes, received ", rx);
    say_num(", overruns ", overruns);
    say_num(", gaps ", gaps);
    say_num(", records ", records);
    say_num(", last ", last);
    say("\n");
    if (rx != total)
        fail("flood: a byte the line received was not read");
    if (bad)
        fail("flood: bytes that are no record's");
    if (last != FLOOD_RECORDS - 1)
        fail("flood: the last record is missing");
    if (gaps > overruns)
        fail("flood: a gap without an overrun");
    if (rtscts ? (overruns || gaps || total != (long)sizeof flood_buf) : overruns < 1)
        fail(rtscts ? "flood: flow control lost bytes" : "flood: no overrun");
    if (c1.frame != c0.frame || c1.parity != c0.parity || c1.brk != c0.brk)
        fail("flood: line errors");
    say(failures ? "flood: FAILED\n" : "flood: ok\n");
}

/* The error script: one segment per row, "<" X ">\n" at 300 bits/s, 8
 * bits with even parity; X carries the row's error (a break comes before
 * it). Between rows speed 0 holds the script. */
static volatile int sigints;
static void on_sigint(int sig)
{
    sigints++;
}

static void errors(void)
{
    static const struct {
        unsigned iflag;
        const char* error; /* what the script does to X */
        const char* got;
        int n;
        int sigint;
        unsigned cflag_off;
    } rows[] = {
        {0, "parity", "<P>\n", 4, 0},
        {INPCK, "parity", "<\0>\n", 4, 0},
        {INPCK | PARMRK, "parity", "<\377\0P>\n", 6, 0},
        {INPCK | IGNPAR, "parity", "<>\n", 3, 0},
        {INPCK | IGNPAR | PARMRK, "parity", "<>\n", 3, 0},
        {0, "framing", "<F>\n", 4, 0},
        {INPCK, "framing", "<\0>\n", 4, 0},
        {INPCK | PARMRK, "framing", "<\377\0F>\n", 6, 0},
        {IGNPAR, "framing", "<>\n", 3, 0},
        {0, "break", "<\0B>\n", 5, 0},
        {IGNBRK, "break", "<B>\n", 4, 0},
        {PARMRK, "break", "<\377\0\0B>\n", 7, 0},
        {BRKINT, "break", "<B>\n", 4, 1}, /* an interrupt (and a flush) */
        {IGNBRK | BRKINT, "break", "<B>\n", 4, 0},
        {PARMRK, "a 0xff data byte", "<\377\377>\n", 5, 0},
        {0, "nothing", "", 0, 0, CREAD}, /* the receiver off: all dropped */
    };
    set_handler(SIGINT, on_sigint, 0);
    /* The controlling terminal of a session of its own, so that BRKINT
     * has a group to interrupt. */
    if (setsid() < 0 || ioctl(line_fd, TIOCSCTTY, 0))
        fail("errors: TIOCSCTTY");
    unsigned cflag = CS8 | PARENB | CREAD | CLOCAL;
    struct serial_icounter_struct c0, c1;
    ioctl(line_fd, TIOCGICOUNT, P(&c0));
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        unsigned row_cflag = cflag & ~rows[i].cflag_off;
        settings(line_fd, rows[i].iflag, B0 | row_cflag);
        ioctl(line_fd, TCSBRK, 1); /* BRKINT flushes output too */
        sigints = 0;
        struct serial_icounter_struct r0, r1;
        ioctl(line_fd, TIOCGICOUNT, P(&r0));
        settings(line_fd, rows[i].iflag, B300 | row_cflag);
        static char buf[16];
        long n = 0;
        while (n < (long)sizeof buf) {
            struct pollfd p = {(int)line_fd, POLLIN, 0};
            long r = poll(P(&p), 1, 2000);
            if (r < 0 && errno == EINTR)
                continue;
            if (r != 1)
                break;
            r = read(line_fd, buf + n, 1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r != 1)
                break;
            if (buf[n++] == '\n')
                break;
        }
        /* The whole segment reached the UART, whatever was kept of it. */
        ioctl(line_fd, TIOCGICOUNT, P(&r1));
        int ok = n == rows[i].n && !memcmp(buf, rows[i].got, n) && (sigints > 0) == rows[i].sigint &&
                 r1.rx - r0.rx >= 4;
        say_num("errors: row ", i);
        say(ok ? " ok\n" : " FAILED\n");
        if (!ok) {
            failures++;
            say_num("  read ", n);
            say(" bytes:");
            for (long k = 0; k < n; k++)
                say_num(" ", (unsigned char)buf[k]);
            say_num(", interrupts ", sigints);
            say_num(", received ", r1.rx - r0.rx);
            say("\n");
        }
    }
    settings(line_fd, 0, B0 | cflag);
    ioctl(line_fd, TIOCGICOUNT, P(&c1));
    say_num("errors: parity ", c1.parity - c0.parity);
    say_num(", framing ", c1.frame - c0.frame);
    say_num(", breaks ", c1.brk - c0.brk);
    say("\n");
    if (c1.parity - c0.parity != 5 || c1.frame - c0.frame != 4 || c1.brk - c0.brk != 5)
        fail("errors: the counts");
    say(failures ? "errors: FAILED\n" : "errors: ok\n");
}

/* A session on the line watching carrier: the far end going away hangs it
 * up (SIGHUP, reads at end of file, requests refused); after that a
 * blocking open waits until carrier is back, a non-blocking one does not. */
static volatile int sighups;
static void on_sighup(int sig)
{
    sighups++;
}

static int carrier_session(void)
{
    setsid();
    long fd = open(P(LINE), O_RDWR, 0);
    if (fd < 0)
        return 10;
    set_handler(SIGHUP, on_sighup, 0);
    settings(fd, 0, B115200 | CS8 | CREAD | HUPCL); /* CLOCAL clear */
    unsigned w = 0;
    ioctl(fd, TIOCMGET, P(&w));
    if (!(w & TIOCM_CAR)) {
        write(fd, "carrier: lines at the start ", 28);
        line_fd = fd;
        say_num("", w);
        say("\n");
        return 11;
    }
    /* Ended by the carrier change, or by the hang-up's SIGHUP. */
    if (ioctl(fd, TIOCMIWAIT, TIOCM_CAR) != 0 && errno != EINTR)
        return 12;
    char c;
    if (read(fd, &c, 1) != 0)
        return 13;
    for (int i = 0; i < 50 && !sighups; i++)
        sleep_ms(10);
    if (!sighups)
        return 14;
    if (ioctl(fd, TIOCMGET, P(&w)) != -1 || errno != EIO)
        return 15;
    close(fd, 0, 0);
    return 0;
}

static void carrier(void)
{
    /* The line is the session's: this process lets go of it meanwhile. */
    close(line_fd, 0, 0);
    line_fd = -1;
    long pid = fork();
    if (pid == 0)
        _exit(carrier_session());
    int status = -1;
    waitpid(pid, P(&status), 0);
    /* Carrier is gone: a non-blocking open goes through, a blocking one
     * (CLOCAL is still clear in the saved settings) waits for it. */
    long nb = open(P(LINE), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    unsigned w = ~0u;
    ioctl(nb, TIOCMGET, P(&w));
    line_fd = open(P(LINE), O_RDWR | O_NOCTTY, 0);
    unsigned w2 = 0;
    ioctl(line_fd, TIOCMGET, P(&w2));
    close(nb, 0, 0);
    settings(line_fd, 0, B115200 | CS8 | CREAD | CLOCAL);
    say_num("carrier: session ended with ", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    say("\n");
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        fail("carrier: the session");
    if (nb < 0 || (w & TIOCM_CAR))
        fail("carrier: non-blocking open without carrier");
    if (line_fd < 0 || !(w2 & TIOCM_CAR))
        fail("carrier: blocking open returned without carrier");
    say(failures ? "carrier: FAILED\n" : "carrier: ok\n");
}

/* Init leads no session of its own: the child does. */
static void in_child(void (*fn)(void))
{
    long pid = fork();
    if (pid == 0) {
        fn();
        ioctl(line_fd, TCSBRK, 1);
        _exit(failures ? 1 : 0);
    }
    int status = -1;
    waitpid(pid, P(&status), 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        failures++;
    /* The leader's exit hung the line up: this end opens it again. */
    close(line_fd, 0, 0);
    line_fd = open(P(LINE), O_RDWR | O_NOCTTY, 0);
}

int main(int argc, char** argv)
{
    line_fd = open(P(LINE), O_RDWR | O_NOCTTY, 0);
    if (line_fd < 0)
        power_off();
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "echo"))
            echo_lines();
        else if (!strcmp(argv[i], "flood"))
            flood(0);
        else if (!strcmp(argv[i], "flood-rtscts"))
            flood(1);
        else if (!strcmp(argv[i], "errors"))
            in_child(errors);
        else if (!strcmp(argv[i], "carrier"))
            carrier();
    }
    say("serial_lab: done\n");
    power_off();
    return 0;
}
