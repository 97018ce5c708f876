/* /dev/rtc through a node of the test root: the emulator's clock as a
 * date (the test image boots with --rtc-time 1234567890), setting and
 * reading times with their range rules, the alarm at its second, the
 * periodic interrupt at several rates, the event word, poll, SIGIO, the
 * epoch year and the privilege rules. The clock is put back at the end. */
#include <abi/poll.h>
#include <abi/rtc.h>
#include <abi/sysinfo.h>
#include <abi/time.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define RTC_DEV ((10 << 8) | RTC_MINOR)
#define BOOT_RTC_SECONDS 1234567890L /* 2009-02-13 23:31:30, from the boot test */

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static long rtc;
static unsigned int spare;

static void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(P(ts), P(ts)) == -1 && errno == EINTR)
        ;
}

static long uptime(void)
{
    struct sysinfo si;
    CHECK_EQ(sysinfo(P(&si)), 0);
    return si.uptime;
}

/* Days from 1970-01-01, by counting: independent of the driver's formula. */
static long tm_seconds(const struct rtc_time* t)
{
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long days = 0;
    for (int y = 1970; y < t->tm_year + 1900; y++)
        days += (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
    int y = t->tm_year + 1900;
    for (int m = 0; m < t->tm_mon; m++)
        days += mdays[m] + (m == 1 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0));
    days += t->tm_mday - 1;
    return ((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec;
}

static struct rtc_time now_tm(void)
{
    struct rtc_time t;
    CHECK_EQ(ioctl(rtc, RTC_RD_TIME, P(&t)), 0);
    return t;
}

static struct rtc_time tm_of(int year, int mon, int mday, int hour, int min, int sec)
{
    struct rtc_time t = {sec, min, hour, mday, mon, year - 1900, 0, 0, 0};
    return t;
}

static unsigned int read_word(void)
{
    unsigned int w = 0;
    CHECK_EQ(read(rtc, &w, 4), 4);
    return w;
}

static void clock_from_the_emulator(void)
{
    long up = uptime();
    struct rtc_time t = now_tm();
    long s = tm_seconds(&t);
    /* Uptime counts ticks, which the in-kernel suites before this program
     * also drive by hand: a few seconds of slack. */
    if (s - up < BOOT_RTC_SECONDS - 3 || s - up > BOOT_RTC_SECONDS + 1)
        printf("clock %ld at uptime %ld\n", s, up);
    CHECK(s - up >= BOOT_RTC_SECONDS - 3 && s - up <= BOOT_RTC_SECONDS + 1);
    struct time_val tv;
    CHECK_EQ(gettimeofday(P(&tv), 0), 0);
    /* The wall clock runs on the tick from the clock's time at boot: it may
     * sit a few milliseconds before the second the clock has just begun. */
    long behind_us = (s - tv.tv_sec) * 1000000L - tv.tv_usec;
    if (behind_us > 100000 || tv.tv_sec - s > 1)
        printf("wall clock %ld.%06ld against the clock's %ld\n", tv.tv_sec, tv.tv_usec, s);
    CHECK(behind_us <= 100000 && tv.tv_sec - s <= 1);
    /* 1234567890 + up: a Friday or later in February 2009, while the run lasts. */
    CHECK_EQ(t.tm_year, 109);
    CHECK_EQ(t.tm_isdst, 0);
    CHECK_EQ(t.tm_wday, (int)((s / 86400 + 4) % 7 + 1));
    CHECK_EQ(t.tm_yday, 31 + t.tm_mday);
}

static void set_and_read_back(void)
{
    struct rtc_time t = tm_of(2000, 0, 31, 23, 59, 59);
    CHECK_EQ(ioctl(rtc, RTC_SET_TIME, P(&t)), 0);
    struct rtc_time r = now_tm();
    CHECK_EQ(r.tm_year, 100);
    CHECK_EQ(r.tm_mon, 0);
    CHECK_EQ(r.tm_mday, 31);
    CHECK_EQ(r.tm_hour, 23);
    CHECK_EQ(r.tm_min, 59);
    CHECK_EQ(r.tm_sec, 59);
    CHECK_EQ(r.tm_wday, 2);
    CHECK_EQ(r.tm_yday, 31);

    /* Accepted and refused dates; accepted ones read back as expected. */
    static const struct {
        int year, mon, mday, hour, min, sec;
        int err;
        int rmon, rmday, rhour, rmin, ryday;
    } cases[] = {
        {2001, 1, 29, 12, 0, 0, -EINVAL},
        {2000, 1, 29, 12, 0, 0, 0, 1, 29, 12, 0, 60},
        {2000, 0, 31, 24, 5, 0, 0, 1, 1, 0, 5, 32},   /* hour 24: the next day */
        {2000, 0, 31, 10, 60, 0, 0, 0, 31, 11, 0, 31}, /* minute 60: the next hour */
        {2000, 0, 31, 25, 0, 0, -EINVAL},
        {2000, 12, 1, 0, 0, 0, -EINVAL},
        {2000, -1, 1, 0, 0, 0, -EINVAL},
        {2000, 3, 31, 0, 0, 0, -EINVAL},
        {2000, 3, 0, 0, 0, 0, -EINVAL},
        {1969, 11, 31, 23, 0, 0, -EINVAL},
        {2000, 3, 1, 0, 0, 61, -EINVAL},
        {2000, 3, 1, 0, 0, -1, -EINVAL},  /* negative fields are not folded backwards */
        {2000, 3, 1, -1, 0, 0, -EINVAL},
        {2106, 3, 1, 0, 0, 0, -EINVAL},   /* past the 32-bit seconds */
        {2100, 1, 29, 0, 0, 0, -EINVAL},  /* centuries are not leap years */
        {2099, 11, 31, 23, 59, 59, 0, 11, 31, 23, 59, 365},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct rtc_time c = tm_of(cases[i].year, cases[i].mon, cases[i].mday, cases[i].hour, cases[i].min,
                                  cases[i].sec);
        long e = err_of(ioctl(rtc, RTC_SET_TIME, P(&c)));
        if (e != cases[i].err)
            printf("case %u\n", i);
        CHECK_EQ(e, cases[i].err);
        if (e)
            continue;
        r = now_tm();
        CHECK_EQ(r.tm_mon, cases[i].rmon);
        CHECK_EQ(r.tm_mday, cases[i].rmday);
        CHECK_EQ(r.tm_hour, cases[i].rhour);
        CHECK_EQ(r.tm_min, cases[i].rmin);
        CHECK_EQ(r.tm_yday, cases[i].ryday);
    }

    /* The daylight flag: reported with the same hour. */
    t = tm_of(2005, 6, 1, 12, 30, 0);
    t.tm_isdst = 1;
    CHECK_EQ(ioctl(rtc, RTC_SET_TIME, P(&t)), 0);
    r = now_tm();
    CHECK_EQ(r.tm_isdst, 1);
    CHECK_EQ(r.tm_hour, 12);
    CHECK_EQ(r.tm_min, 30);
    t.tm_isdst = 0;
    CHECK_EQ(ioctl(rtc, RTC_SET_TIME, P(&t)), 0);
    CHECK_EQ(now_tm().tm_isdst, 0);

    CHECK_EQ(err_of(ioctl(rtc, RTC_SET_TIME, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(rtc, RTC_RD_TIME, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(rtc, RTC_ALM_READ, 16)), -EFAULT);
}

static void alarm_at_its_second(void)
{
    struct rtc_time t = tm_of(2010, 4, 20, 8, 0, 0);
    CHECK_EQ(ioctl(rtc, RTC_SET_TIME, P(&t)), 0);
    struct rtc_time a = tm_of(2010, 4, 20, 8, 0, 3);
    CHECK_EQ(ioctl(rtc, RTC_ALM_SET, P(&a)), 0);
    struct rtc_time back;
    CHECK_EQ(ioctl(rtc, RTC_ALM_READ, P(&back)), 0);
    CHECK_EQ(tm_seconds(&back), tm_seconds(&a));
    CHECK_EQ(fcntl(rtc, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(ioctl(rtc, RTC_AIE_ON, 0), 0);
    CHECK_EQ(err_of(read(rtc, &spare, 4)), -EAGAIN);
    CHECK_EQ(fcntl(rtc, F_SETFL, 0), 0);
    CHECK_EQ(read_word(), 0x100 | RTC_AF);
    struct rtc_time r = now_tm();
    CHECK_EQ(tm_seconds(&r), tm_seconds(&a));
    CHECK_EQ(ioctl(rtc, RTC_AIE_OFF, 0), 0);
    CHECK_EQ(err_of(ioctl(rtc, RTC_ALM_SET, 16)), -EFAULT);
    a.tm_mday = 32;
    CHECK_EQ(err_of(ioctl(rtc, RTC_ALM_SET, P(&a))), -EINVAL);
}

/* The periodic rate as the timer runs it: 32768 / round(32768 / f) Hz. */
static void periodic_rates(void)
{
    static const struct {
        long hz, period;
    } rates[] = {{2, 16384}, {64, 512}, {100, 328}, {1024, 32}, {7281, 5}};
    for (unsigned i = 0; i < sizeof rates / sizeof rates[0]; i++) {
        CHECK_EQ(ioctl(rtc, RTC_IRQP_SET, rates[i].hz), 0);
        unsigned long f = 0;
        CHECK_EQ(ioctl(rtc, RTC_IRQP_READ, P(&f)), 0);
        CHECK_EQ(f, rates[i].hz);
        CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
        read_word(); /* a count already under way */
        long ms = rates[i].hz < 10 ? 2000 : 500;
        sleep_ms(ms);
        unsigned int w = read_word();
        long got = RTC_COUNT(w);
        long want = 32768L * ms / 1000 / rates[i].period;
        /* The sleep ends on a tick: up to 20 ms late. */
        long slack = 32768L * 20 / 1000 / rates[i].period + 1;
        if (got < want - 1 || got > want + slack)
            printf("%ld Hz: %ld interrupts in %ld ms, expected %ld\n", rates[i].hz, got, ms, want);
        CHECK(got >= want - 1 && got <= want + slack);
        CHECK_EQ(w & 0xff, RTC_PF);
        CHECK_EQ(ioctl(rtc, RTC_PIE_OFF, 0), 0);
    }

    /* Three interrupts unread: one word, count 3, periodic. */
    CHECK_EQ(ioctl(rtc, RTC_IRQP_SET, 4), 0);
    CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
    read_word();
    sleep_ms(875);
    CHECK_EQ(read_word(), 0x00000304);

    /* poll: nothing right after a read, readable once one comes. */
    struct pollfd p = {(int)rtc, POLLIN, 0};
    CHECK_EQ(poll(P(&p), 1, 0), 0);
    CHECK_EQ(poll(P(&p), 1, 1000), 1);
    CHECK_EQ(p.revents, POLLIN);
    p.events = POLLIN | POLLRDNORM;
    CHECK_EQ(poll(P(&p), 1, 0), 1);
    CHECK_EQ(p.revents, POLLIN | POLLRDNORM);
    CHECK_EQ(ioctl(rtc, RTC_PIE_OFF, 0), 0);
    CHECK_EQ(fcntl(rtc, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(err_of(read(rtc, &spare, 4)), -EAGAIN);
    CHECK_EQ(fcntl(rtc, F_SETFL, 0), 0);

    static const long refused[] = {0, 7282, 32768, 100000};
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++)
        CHECK_EQ(err_of(ioctl(rtc, RTC_IRQP_SET, refused[i])), -EINVAL);
    unsigned long f = 0;
    CHECK_EQ(ioctl(rtc, RTC_IRQP_READ, P(&f)), 0);
    CHECK_EQ(f, 4);
    CHECK_EQ(err_of(ioctl(rtc, RTC_IRQP_READ, 16)), -EFAULT);
}

static volatile int sigio_count;
static void on_sigio(int sig)
{
    sigio_count++;
}

static void sigio_per_interrupt(void)
{
    CHECK_EQ(set_handler(SIGIO, (void*)on_sigio, 0), 0);
    CHECK_EQ(fcntl(rtc, F_SETOWN, getpid()), 0);
    CHECK_EQ(fcntl(rtc, F_SETFL, O_ASYNC), 0);
    CHECK_EQ(ioctl(rtc, RTC_IRQP_SET, 16), 0);
    CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
    sleep_ms(500);
    CHECK_EQ(ioctl(rtc, RTC_PIE_OFF, 0), 0);
    CHECK(sigio_count >= 7 && sigio_count <= 9);
    CHECK_EQ(fcntl(rtc, F_SETFL, 0), 0);
    int before = sigio_count;
    CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
    sleep_ms(200);
    CHECK_EQ(ioctl(rtc, RTC_PIE_OFF, 0), 0);
    CHECK_EQ(sigio_count, before);
}

static void epoch_year(void)
{
    struct rtc_time t = tm_of(2001, 2, 1, 0, 0, 0);
    CHECK_EQ(ioctl(rtc, RTC_SET_TIME, P(&t)), 0);
    unsigned long y = 0;
    CHECK_EQ(ioctl(rtc, RTC_EPOCH_READ, P(&y)), 0);
    CHECK_EQ(y, 1970);
    /* The counter now counts from 2000: the same count is 30 years later. */
    CHECK_EQ(ioctl(rtc, RTC_EPOCH_SET, 2000), 0);
    CHECK_EQ(ioctl(rtc, RTC_EPOCH_READ, P(&y)), 0);
    CHECK_EQ(y, 2000);
    struct rtc_time r = now_tm();
    CHECK_EQ(r.tm_year, 131);
    CHECK_EQ(r.tm_mon, 2);
    CHECK_EQ(r.tm_mday, 1);
    /* Before the epoch year the counter has no value. */
    t = tm_of(1999, 0, 1, 0, 0, 0);
    CHECK_EQ(err_of(ioctl(rtc, RTC_SET_TIME, P(&t))), -EINVAL);
    CHECK_EQ(err_of(ioctl(rtc, RTC_EPOCH_SET, 1969)), -EINVAL);
    CHECK_EQ(err_of(ioctl(rtc, RTC_EPOCH_SET, 2106)), -EINVAL);
    CHECK_EQ(ioctl(rtc, RTC_EPOCH_SET, 1970), 0);
    r = now_tm();
    CHECK_EQ(r.tm_year, 101);
    CHECK_EQ(err_of(ioctl(rtc, RTC_EPOCH_READ, 16)), -EFAULT);
}

static void misuse(void)
{
    CHECK_EQ(err_of(read(rtc, &spare, 2)), -EINVAL);
    CHECK_EQ(err_of(lseek(rtc, 0, 0)), -ESPIPE);
    CHECK_EQ(err_of(ioctl(rtc, 0x20007003, 0)), -EINVAL);
    CHECK_EQ(err_of(ioctl(rtc, 0x7001, 0)), -EINVAL);
    /* A bad buffer with an event waiting. */
    CHECK_EQ(ioctl(rtc, RTC_IRQP_SET, 64), 0);
    CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
    sleep_ms(50);
    CHECK_EQ(err_of(read(rtc, (void*)16, 4)), -EFAULT);
    CHECK_EQ(ioctl(rtc, RTC_PIE_OFF, 0), 0);
}

static void unprivileged(void)
{
    struct rtc_time t = tm_of(2001, 0, 1, 0, 0, 0);
    CHECK_EQ(err_of(ioctl(rtc, RTC_SET_TIME, P(&t))), -EACCES);
    CHECK_EQ(err_of(ioctl(rtc, RTC_EPOCH_SET, 2000)), -EACCES);
    CHECK_EQ(err_of(ioctl(rtc, RTC_EPOCH_SET, 1969)), -EINVAL);
    CHECK_EQ(err_of(ioctl(rtc, RTC_IRQP_SET, 65)), -EACCES);
    CHECK_EQ(err_of(ioctl(rtc, RTC_IRQP_SET, 100000)), -EACCES);
    CHECK_EQ(err_of(ioctl(rtc, RTC_IRQP_SET, 0)), -EINVAL);
    /* The rate the parent left (1024 Hz) is too fast to enable. */
    CHECK_EQ(err_of(ioctl(rtc, RTC_PIE_ON, 0)), -EACCES);
    CHECK_EQ(ioctl(rtc, RTC_IRQP_SET, 64), 0);
    CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
    read_word();
    CHECK_EQ(ioctl(rtc, RTC_PIE_OFF, 0), 0);
    /* The alarm and reading the time need no privilege. */
    now_tm();
    CHECK_EQ(ioctl(rtc, RTC_AIE_ON, 0), 0);
    CHECK_EQ(ioctl(rtc, RTC_AIE_OFF, 0), 0);
}

int main(void)
{
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    CHECK_EQ(mknod(P("/rtc"), S_IFCHR | 0666, RTC_DEV), 0);
    rtc = open(P("/rtc"), O_RDONLY, 0);
    CHECK(rtc > 2);
    CHECK_EQ(err_of(open(P("/rtc"), O_RDONLY, 0)), -EBUSY);

    clock_from_the_emulator();
    struct rtc_time boot = now_tm();
    long boot_up = uptime();

    set_and_read_back();
    alarm_at_its_second();
    periodic_rates();
    sigio_per_interrupt();
    epoch_year();
    misuse();
    CHECK_EQ(ioctl(rtc, RTC_IRQP_SET, 1024), 0);
    run_as_user(unprivileged);

    /* Closing turns both interrupts off; the next open is allowed. */
    CHECK_EQ(ioctl(rtc, RTC_PIE_ON, 0), 0);
    CHECK_EQ(close(rtc, 0, 0), 0);
    rtc = open(P("/rtc"), O_RDONLY | O_NONBLOCK, 0);
    CHECK(rtc > 2);
    sleep_ms(30);
    CHECK_EQ(err_of(read(rtc, &spare, 4)), -EAGAIN);

    /* The clock back where it would be. */
    long s = tm_seconds(&boot) + (uptime() - boot_up);
    struct rtc_time back = tm_of(1970, 0, 1, 0, 0, 0);
    back.tm_sec = (int)(s % 60);
    back.tm_min = (int)(s / 60 % 60);
    back.tm_hour = (int)(s / 3600 % 24);
    long days = s / 86400;
    int y = 1970;
    for (;;) {
        int len = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
        if (days < len)
            break;
        days -= len;
        y++;
    }
    back.tm_year = y - 1900;
    back.tm_mday = (int)days + 1; /* January 1 + days: folded below */
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    while (back.tm_mday > mdays[back.tm_mon] + (back.tm_mon == 1 && y % 4 == 0)) {
        back.tm_mday -= mdays[back.tm_mon] + (back.tm_mon == 1 && y % 4 == 0);
        back.tm_mon++;
    }
    CHECK_EQ(ioctl(rtc, RTC_SET_TIME, P(&back)), 0);
    CHECK_EQ(tm_seconds(&back), s);
    CHECK_EQ(close(rtc, 0, 0), 0);
    return test_result();
}
