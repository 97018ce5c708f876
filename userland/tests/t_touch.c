/* The touch panel device through a node of the test root: its refusals
 * (short reads, a non-blocking read with nothing queued, bad pointers,
 * unknown requests), the timing requests with their rounding and limits,
 * and, when run alone (the boot test tests/boot/touch.cmake scripts three
 * strokes for it and selects it with "uprog=t_touch"), the records of those
 * strokes, also into a buffer whose end is not mapped:
 *   8.0 s for 0.05 s at (100, 200): a tap;
 *   9.0 s for 0.2 s from (100, 100) to (900, 700), sampled every 4980 us;
 *   10.0 s for 0.9 s at (512, 512), left unread until it is over.
 * Samples come as X+, X-, Y+, Y-: 0 and 2 the position, 1 and 3 their
 * complements to 1023; the auxiliary input is held at 0x200. */
#include <abi/mman.h>
#include <abi/poll.h>
#include <abi/tpanel.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define TPANEL_DEV ((10 << 8) | TPANEL_MINOR)

static long tp;

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(P(ts), P(ts)) == -1 && errno == EINTR)
        ;
}

static void set_timing(unsigned int interval, unsigned int stable, unsigned int want_interval,
                       unsigned int want_stable)
{
    struct tpanel_timing t = {interval, stable};
    CHECK_EQ(ioctl(tp, TPANEL_SET_TIMING, P(&t)), 0);
    CHECK_EQ(t.interval_us, want_interval);
    CHECK_EQ(t.stable_us, want_stable);
    struct tpanel_timing g = {0, 0};
    CHECK_EQ(ioctl(tp, TPANEL_GET_TIMING, P(&g)), 0);
    CHECK_EQ(g.interval_us, want_interval);
    CHECK_EQ(g.stable_us, want_stable);
}

static void requests(void)
{
    struct tpanel_timing t = {0, 0};
    /* The first open programs 333 and 16 steps of 30 us. */
    CHECK_EQ(ioctl(tp, TPANEL_GET_TIMING, P(&t)), 0);
    CHECK_EQ(t.interval_us, 9990);
    CHECK_EQ(t.stable_us, 480);
    set_timing(9990, 480, 9990, 480);
    /* Rounded to the nearest step; the last steps below the limits. */
    set_timing(4975, 14, 4980, 0);
    set_timing(61424, 1904, 61410, 1890);
    static const struct {
        unsigned int interval, stable;
    } refused[] = {
        {61425, 480},       {61440, 480}, {100000, 480}, {0xfffffff5u, 480},
        {0xffffffffu, 480}, {9990, 1905}, {9990, 1920},  {9990, 0xfffffff5u},
    };
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        struct tpanel_timing r = {refused[i].interval, refused[i].stable};
        CHECK_EQ(err_of(ioctl(tp, TPANEL_SET_TIMING, P(&r))), -EINVAL);
    }
    CHECK_EQ(ioctl(tp, TPANEL_GET_TIMING, P(&t)), 0);
    CHECK_EQ(t.interval_us, 61410);
    CHECK_EQ(t.stable_us, 1890);
    CHECK_EQ(err_of(ioctl(tp, TPANEL_GET_TIMING, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(tp, TPANEL_SET_TIMING, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(tp, TPANEL_SET_TIMING, 0x80000000L)), -EFAULT);
    CHECK_EQ(err_of(ioctl(tp, 0x4008B002, P(&t))), -EINVAL);
    CHECK_EQ(err_of(ioctl(tp, 0, 0)), -EINVAL);
    set_timing(9990, 480, 9990, 480);

    /* Nothing queued: short reads are refused before anything else. */
    struct tpanel_record r[2];
    CHECK_EQ(err_of(read((int)tp, r, 11)), -EINVAL);
    CHECK_EQ(err_of(read((int)tp, r, 0)), -EINVAL);
    CHECK_EQ(fcntl(tp, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(err_of(read((int)tp, r, 12)), -EAGAIN);
    CHECK_EQ(fcntl(tp, F_SETFL, 0), 0);
    struct pollfd p = {(int)tp, POLLIN, 0};
    CHECK_EQ(poll(P(&p), 1, 0), 0);
}

static volatile int sigio_count;
static void on_sigio(int sig)
{
    sigio_count++;
}

/* Waits for the next record (up to ms) and reads it with a buffer of n
 * bytes; 0 when none came. */
static long next_record(struct tpanel_record* r, long n, long ms)
{
    struct pollfd p = {(int)tp, POLLIN, 0};
    if (poll(P(&p), 1, ms) != 1)
        return 0;
    return read((int)tp, r, n);
}

static void check_pen_down(const struct tpanel_record* r)
{
    CHECK_EQ(r->status, TPANEL_ST_TOUCH);
    CHECK_EQ(r->sample0 | r->sample1 | r->sample2 | r->sample3 | r->aux, 0);
}

/* Reads one stroke: its pen-down record (unless already taken), samples
 * until the pen-up one. Returns the number of samples, -1 when the stroke
 * is malformed. */
static int read_stroke(struct tpanel_record* samples, int max, long wait_ms, int down_taken)
{
    struct tpanel_record r[2];
    /* A buffer of 20 bytes takes one record. */
    if (!down_taken) {
        if (next_record(r, 20, wait_ms) != 12)
            return -1;
        check_pen_down(&r[0]);
    }
    int n = 0;
    for (;;) {
        if (next_record(r, 12, 1000) != 12)
            return -1;
        if (!(r[0].status & TPANEL_ST_SAMPLE))
            break;
        CHECK_EQ(r[0].status, TPANEL_ST_SAMPLE | TPANEL_ST_TOUCH);
        if (n < max)
            samples[n] = r[0];
        n++;
    }
    CHECK_EQ(r[0].status, 0); /* the pen-up */
    CHECK_EQ(r[0].sample0 | r[0].aux, 0);
    return n;
}

static void check_sample(const struct tpanel_record* s, int x, int y)
{
    CHECK_EQ(s->sample0, x);
    CHECK_EQ(s->sample1, 1023 - x);
    CHECK_EQ(s->sample2, y);
    CHECK_EQ(s->sample3, 1023 - y);
    CHECK_EQ(s->aux, 0x200);
}

static void strokes(void)
{
    CHECK_EQ(set_handler(SIGIO, (void*)on_sigio, 0), 0);
    CHECK_EQ(fcntl(tp, F_SETOWN, getpid()), 0);
    CHECK_EQ(fcntl(tp, F_SETFL, O_ASYNC), 0);

    /* The tap. A bad buffer fails and loses nothing. */
    struct pollfd p = {(int)tp, POLLIN, 0};
    CHECK_EQ(poll(P(&p), 1, 8000), 1);
    CHECK_EQ(p.revents, POLLIN);
    CHECK_EQ(err_of(read((int)tp, (void*)16, 12)), -EFAULT);
    CHECK_EQ(err_of(read((int)tp, (void*)0x80001000, 24)), -EFAULT);
    /* Room for two records, the second past the end of the mapping: the
     * first is read, the second stays queued. */
    sleep_ms(25);
    long page = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(page > 0);
    CHECK_EQ(munmap(page + 4096, 4096), 0);
    struct tpanel_record* edge = (struct tpanel_record*)(page + 4096 - 12);
    CHECK_EQ(read((int)tp, edge, 24), 12);
    check_pen_down(edge);
    CHECK_EQ(munmap(page, 4096), 0);
    static struct tpanel_record s[128];
    int n = read_stroke(s, 128, 0, 1);
    /* 50 ms: the first sample 496 us + one interval in, then one per interval. */
    CHECK(n >= 3 && n <= 5);
    for (int i = 0; i < n && i < 128; i++)
        check_sample(&s[i], 100, 200);
    CHECK(sigio_count >= 2);

    /* The moving stroke at half the interval: 166 steps of 30 us. */
    set_timing(4975, 480, 4980, 480);
    n = read_stroke(s, 128, 2000, 0);
    /* 0.2 s at 166 counts of the unit's 32768 Hz clock: about 39. */
    CHECK(n >= 36 && n <= 41);
    for (int i = 0; i < n && i < 128; i++) {
        CHECK(s[i].sample0 >= 100 && s[i].sample0 <= 900);
        CHECK(s[i].sample2 >= 100 && s[i].sample2 <= 700);
        CHECK_EQ(s[i].sample1, 1023 - s[i].sample0);
        CHECK_EQ(s[i].sample3, 1023 - s[i].sample2);
        if (i) {
            CHECK(s[i].sample0 > s[i - 1].sample0);
            CHECK(s[i].sample2 > s[i - 1].sample2);
        }
    }
    if (n > 1) {
        CHECK(s[0].sample0 < 150);
        CHECK(s[n - 1].sample0 > 850);
    }
    set_timing(9990, 480, 9990, 480);

    /* The long press, unread while it lasts: the ring keeps the newest 63,
     * the oldest kept telling how many were dropped before it. */
    struct pollfd q = {(int)tp, POLLIN, 0};
    CHECK_EQ(poll(P(&q), 1, 2000), 1);
    sleep_ms(1200);
    static struct tpanel_record all[70];
    CHECK_EQ(fcntl(tp, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(read((int)tp, all, sizeof all), 63 * 12);
    CHECK_EQ(err_of(read((int)tp, all, sizeof all)), -EAGAIN);
    /* About 88 samples at 9990 us in 0.9 s: 62 kept, the pen-down and
     * about 26 samples dropped. */
    int dropped = all[0].status & TPANEL_ST_DROP_COUNT;
    CHECK_EQ(all[0].status & ~TPANEL_ST_DROP_COUNT, TPANEL_ST_SAMPLE | TPANEL_ST_TOUCH | TPANEL_ST_DROPPED);
    CHECK(dropped >= 23 && dropped <= 28);
    check_sample(&all[0], 512, 512);
    for (int i = 1; i < 62; i++) {
        CHECK_EQ(all[i].status, TPANEL_ST_SAMPLE | TPANEL_ST_TOUCH);
        check_sample(&all[i], 512, 512);
    }
    CHECK_EQ(all[62].status, 0);
    CHECK_EQ(fcntl(tp, F_SETFL, 0), 0);
    printf("t_touch: strokes checked, %d samples dropped from the long one\n", dropped);
}

int main(int argc, char** argv, char** envp)
{
    int selected = 0;
    for (char** e = envp; *e; e++)
        if (!strcmp(*e, "TAMRO_SELECTED=1"))
            selected = 1;
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    CHECK_EQ(mknod(P("/tpanel"), S_IFCHR | 0666, TPANEL_DEV), 0);
    tp = open(P("/tpanel"), O_RDONLY, 0);
    CHECK(tp > 2);
    /* Any number of openers share the unit. */
    long second = open(P("/tpanel"), O_RDONLY, 0);
    CHECK(second > 2);
    CHECK_EQ(close(second, 0, 0), 0);

    requests();
    if (selected)
        strokes();
    CHECK_EQ(close(tp, 0, 0), 0);
    CHECK_EQ(unlink(P("/tpanel")), 0);
    return test_result();
}
