/* Interval timers from a user program: the real timer reloads from its
 * interval until disarmed, the virtual one counts only the program's own
 * running time, and the wall clock, time and sysinfo agree with what the
 * program sees. */
#include <abi/timex.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define USEC_PER_TICK 10000L /* the clock ticks 100 times a second */

static volatile int alarms, vtalarms;

static void on_alarm(int sig) { alarms++; }
static void on_vtalarm(int sig) { vtalarms++; }

static long usec_since(const struct time_val* a)
{
    struct time_val b;
    gettimeofday((long)&b, 0);
    return (b.tv_sec - a->tv_sec) * 1000000L + (b.tv_usec - a->tv_usec);
}

int main(void)
{
    struct time_val start, after;
    CHECK_EQ(gettimeofday((long)&start, 0), 0);
    CHECK(start.tv_usec >= 0 && start.tv_usec < 1000000);
    /* time() is the clock's second at its last tick, gettimeofday adds the
     * time since that tick: time() is never past a later gettimeofday, and
     * may lag an earlier one by less than a tick, across a second. */
    long t = time(0);
    CHECK_EQ(gettimeofday((long)&after, 0), 0);
    CHECK(t <= after.tv_sec);
    CHECK(t >= start.tv_sec || (t == start.tv_sec - 1 && start.tv_usec < USEC_PER_TICK));

    /* Real: 20 ms, then every 20 ms; three alarms take at least 40 ms. */
    CHECK_EQ(set_handler(SIGALRM, on_alarm, 0), 0);
    struct itimer_val rep = {{0, 20000}, {0, 20000}}, cur, old;
    CHECK_EQ(setitimer(ITIMER_REAL, (long)&rep, 0), 0);
    sigset_t none;
    sigemptyset(&none);
    while (alarms < 3 && usec_since(&start) < 3000000)
        sigsuspend((long)&none);
    CHECK_EQ(alarms, 3);
    CHECK(usec_since(&start) >= 40000);
    CHECK_EQ(getitimer(ITIMER_REAL, (long)&cur), 0);
    CHECK_EQ(cur.it_interval.tv_usec, 20000);
    CHECK(cur.it_value.tv_usec > 0 && cur.it_value.tv_usec <= 20000);
    CHECK_EQ(setitimer(ITIMER_REAL, 0, (long)&old), 0);
    CHECK_EQ(old.it_interval.tv_usec, 20000);
    CHECK_EQ(getitimer(ITIMER_REAL, (long)&cur), 0);
    CHECK_EQ(cur.it_value.tv_sec + cur.it_value.tv_usec, 0);

    /* Virtual: charged only while this program runs in user mode. */
    CHECK_EQ(set_handler(SIGVTALRM, on_vtalarm, 0), 0);
    struct itimer_val once = {{0, 0}, {0, 10000}};
    CHECK_EQ(setitimer(ITIMER_VIRTUAL, (long)&once, 0), 0);
    CHECK_EQ(getitimer(ITIMER_VIRTUAL, (long)&cur), 0);
    CHECK_EQ(cur.it_value.tv_usec, 20000);
    struct time_val spin;
    gettimeofday((long)&spin, 0);
    while (!vtalarms && usec_since(&spin) < 3000000)
        ;
    CHECK_EQ(vtalarms, 1);
    CHECK_EQ(getitimer(ITIMER_VIRTUAL, (long)&cur), 0);
    CHECK_EQ(cur.it_value.tv_usec, 0);

    errno = 0;
    CHECK_EQ(getitimer(7, (long)&cur), -1);
    CHECK_EQ(errno, EINVAL);
    errno = 0;
    CHECK_EQ(getitimer(ITIMER_REAL, 0x10), -1);
    CHECK_EQ(errno, EFAULT);
    errno = 0;
    CHECK_EQ(gettimeofday(0x10, 0), -1);
    CHECK_EQ(errno, EFAULT);

    long info[16];
    CHECK_EQ(sysinfo((long)info), 0);
    CHECK(info[10] >= 1 && (info[10] & 0xffff0000) == 0); /* processes */
    CHECK_EQ(info[13], 4096);                              /* memory unit */
    CHECK(info[4] > 0 && info[5] <= info[4]);              /* RAM */
    return test_result();
}
