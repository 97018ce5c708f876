/* select and poll on pipes and files: readiness by group, hang-up and
 * error bits, POLLNVAL and EBADF for closed descriptors, timeouts and the
 * remaining time, wake-ups from another process, interruption by a
 * signal, and bad arguments (bad pointers change nothing); speed of poll
 * of one ready descriptor and of select on 16. */
#include <abi/poll.h>
#include <abi/time.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static short events_of(int fd, short events)
{
    struct pollfd p = {fd, events, -1};
    long n = poll(P(&p), 1, 0);
    CHECK(n == 0 || n == 1);
    CHECK_EQ(n, p.revents != 0);
    return p.revents;
}

static void poll_masks(void)
{
    int fd[2];
    char c;
    CHECK_EQ(pipe(fd), 0);
    const short all = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLRDBAND | POLLWRBAND;
    CHECK_EQ(events_of(fd[0], all), POLLOUT); /* an empty pipe reports writable only */
    CHECK_EQ(events_of(fd[0], POLLIN), 0);
    CHECK_EQ(write(fd[1], "ab", 2), 2);
    CHECK_EQ(events_of(fd[0], all), POLLIN | POLLRDNORM); /* partly filled: readable only */
    CHECK_EQ(events_of(fd[1], POLLOUT), 0);
    close_fd(fd[1]);
    /* Hang-up and error are reported whether asked for or not. */
    CHECK_EQ(events_of(fd[0], 0), POLLHUP);
    CHECK_EQ(read(fd[0], &c, 1), 1);
    CHECK_EQ(events_of(fd[0], POLLIN), POLLIN | POLLHUP);
    close_fd(fd[0]);
    CHECK_EQ(pipe(fd), 0);
    close_fd(fd[0]);
    CHECK_EQ(events_of(fd[1], POLLOUT), POLLOUT | POLLERR);
    /* A closed descriptor is POLLNVAL in its record; a negative one is skipped. */
    struct pollfd recs[3] = {{fd[1], POLLOUT, 0}, {fd[0], POLLIN, 0}, {-1, POLLIN, 77}};
    CHECK_EQ(poll(P(recs), 3, 0), 2);
    CHECK_EQ(recs[1].revents, POLLNVAL);
    CHECK_EQ(recs[2].revents, 0);
    CHECK_EQ(recs[1].fd, fd[0]);
    CHECK_EQ(recs[1].events, POLLIN);
    close_fd(fd[1]);
    /* A file without a poll slot is always ready. */
    long f = open(P("/"), O_RDONLY, 0);
    CHECK_EQ(events_of(f, POLLIN | POLLOUT | POLLPRI), POLLIN | POLLOUT);
    close_fd(f);
}

static void poll_bad_input(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    struct pollfd p = {fd[1], POLLOUT, -1};
    CHECK_EQ(err_of(poll(P(&p), 100000, 0)), -EINVAL);
    CHECK_EQ(err_of(poll(P(&p), -1, 0)), -EINVAL);
    CHECK_EQ(err_of(poll(8, 1, 0)), -EFAULT);
    CHECK_EQ(err_of(poll(0x7ffffffc, 2, 0)), -EFAULT);
    CHECK_EQ(p.revents, -1);
    /* 513 records span two pages. */
    static struct pollfd many[513];
    for (int i = 0; i < 513; i++)
        many[i] = (struct pollfd){i == 512 ? fd[1] : -1, POLLOUT, -1};
    long max = 0;
    /* The table has room for at least this many slots once grown. */
    for (int i = 0; i < 600 && (max = dup(fd[1])) >= 0 && max < 600; i++)
        ;
    CHECK(max >= 513);
    CHECK_EQ(poll(P(many), 513, 0), 1);
    CHECK_EQ(many[512].revents, POLLOUT);
    CHECK_EQ(many[0].revents, 0);
    for (long i = fd[1] + 1; i <= max; i++)
        close_fd(i);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

static unsigned long elapsed_ticks(unsigned long since)
{
    return (unsigned long)times(0) - since;
}

static void poll_timeouts(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    struct pollfd p = {fd[0], POLLIN, -1};
    unsigned long t = times(0);
    CHECK_EQ(poll(P(&p), 1, 50), 0);
    unsigned long took = elapsed_ticks(t);
    CHECK(took >= 5 && took <= 7);
    CHECK_EQ(p.revents, 0);
    /* No records: a plain sleep. */
    t = times(0);
    CHECK_EQ(poll(0, 0, 30), 0);
    took = elapsed_ticks(t);
    CHECK(took >= 3 && took <= 4);
    /* 1 ms is up to two ticks: the one under way and one whole. */
    t = times(0);
    CHECK_EQ(poll(P(&p), 1, 1), 0);
    took = elapsed_ticks(t);
    CHECK(took >= 1 && took <= 2);
    /* A writer in another process ends an unlimited wait. */
    int pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 3; i++)
            sched_yield();
        _exit(write(fd[1], "w", 1) == 1 ? 0 : 1);
    }
    CHECK_EQ(poll(P(&p), 1, -1), 1);
    CHECK_EQ(p.revents, POLLIN);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

static volatile int alarms;
static void on_alarm(int sig)
{
    alarms++;
}

static void interrupted_waits(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    CHECK_EQ(set_handler(SIGALRM, (void*)on_alarm, 0), 0);
    struct pollfd p = {fd[0], POLLIN, -1};
    alarm(1);
    CHECK_EQ(err_of(poll(P(&p), 1, -1)), -EINTR);
    CHECK_EQ(alarms, 1);
    unsigned int set[1] = {1u << fd[0]};
    alarm(1);
    /* Without SA_RESTART select's restart becomes EINTR. */
    CHECK_EQ(err_of(select(fd[0] + 1, P(set), 0, 0, 0)), -EINTR);
    CHECK_EQ(alarms, 2);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

static void select_groups(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    int a = fd[0], b = fd[1];
    unsigned int in[1], out[1], ex[1];
    struct time_val zero = {0, 0};
    /* A pipe's answer is the ring's, whichever end asks: empty is
     * writable only, partly filled readable only. */
    in[0] = out[0] = ex[0] = (1u << a) | (1u << b);
    CHECK_EQ(select(b + 1, P(in), P(out), P(ex), P(&zero)), 2);
    CHECK_EQ(in[0], 0);
    CHECK_EQ(out[0], (1u << a) | (1u << b));
    CHECK_EQ(ex[0], 0);
    CHECK_EQ(write(b, "x", 1), 1);
    in[0] = out[0] = 1u << a;
    CHECK_EQ(select(b + 1, P(in), P(out), 0, P(&zero)), 1);
    CHECK_EQ(in[0], 1u << a);
    CHECK_EQ(out[0], 0);
    /* A descriptor in both groups counts twice. */
    long f = open(P("/"), O_RDONLY, 0);
    in[0] = out[0] = 1u << f;
    CHECK_EQ(select(f + 1, P(in), P(out), 0, P(&zero)), 2);
    /* n past the table is cut to it: only the table's words are read. */
    static unsigned int wide[SELECT_WORDS(65536)];
    wide[a / 32] = 1u << (a % 32);
    wide[70000 / 32 % SELECT_WORDS(65536)] = ~0u; /* past any table here */
    CHECK_EQ(select(100000, P(wide), 0, 0, P(&zero)), 1);
    CHECK_EQ(wide[a / 32], 1u << (a % 32));
    /* A closed descriptor named in a set is EBADF. */
    close_fd(f);
    in[0] = (1u << a) | (1u << f);
    CHECK_EQ(err_of(select(f + 1, P(in), 0, 0, P(&zero))), -EBADF);
    /* ... but past n it is not looked at. */
    CHECK_EQ(select(f, P(in), 0, 0, P(&zero)), 1);
    close_fd(a);
    close_fd(b);
}

static void select_timeouts_and_bad_input(void)
{
    int fd[2];
    CHECK_EQ(pipe(fd), 0);
    unsigned int in[1] = {1u << fd[0]};
    struct time_val tv = {0, 150000};
    unsigned long t = times(0);
    CHECK_EQ(select(fd[0] + 1, P(in), 0, 0, P(&tv)), 0);
    unsigned long took = elapsed_ticks(t);
    CHECK(took >= 15 && took <= 16);
    CHECK_EQ(tv.tv_sec, 0);
    CHECK_EQ(tv.tv_usec, 0);
    CHECK_EQ(in[0], 0);
    /* The time left comes back when something was ready first. */
    CHECK_EQ(write(fd[1], "x", 1), 1);
    tv = (struct time_val){5, 0};
    in[0] = 1u << fd[0];
    CHECK_EQ(select(fd[0] + 1, P(in), 0, 0, P(&tv)), 1);
    CHECK_EQ(tv.tv_sec, 5);
    CHECK_EQ(tv.tv_usec, 0);
    /* With sticky timeouts the record is left as it was. */
    long old = personality(0xffffffff);
    CHECK(personality(old | 0x4000000) >= 0);
    tv = (struct time_val){0, 20000};
    in[0] = 0;
    CHECK_EQ(select(fd[0] + 1, P(in), 0, 0, P(&tv)), 0);
    CHECK_EQ(tv.tv_sec, 0);
    CHECK_EQ(tv.tv_usec, 20000);
    CHECK(personality(old) >= 0);
    /* Negative times and n. */
    tv = (struct time_val){-1, 0};
    CHECK_EQ(err_of(select(fd[0] + 1, P(in), 0, 0, P(&tv))), -EINVAL);
    tv = (struct time_val){0, -1};
    CHECK_EQ(err_of(select(fd[0] + 1, P(in), 0, 0, P(&tv))), -EINVAL);
    CHECK_EQ(err_of(select(-1, P(in), 0, 0, 0)), -EINVAL);
    /* Unreadable sets and timeout: EFAULT, the other sets untouched. */
    tv = (struct time_val){0, 0};
    in[0] = 1u << fd[0];
    unsigned int out[1] = {1u << fd[1]};
    CHECK_EQ(err_of(select(fd[1] + 1, P(in), P(out), 8, P(&tv))), -EFAULT);
    CHECK_EQ(err_of(select(fd[1] + 1, P(in), 0x7ffffffc, 0, P(&tv))), -EFAULT);
    CHECK_EQ(err_of(select(fd[1] + 1, P(in), P(out), 0, 8)), -EFAULT);
    CHECK_EQ(in[0], 1u << fd[0]);
    CHECK_EQ(out[0], 1u << fd[1]);
    close_fd(fd[0]);
    close_fd(fd[1]);
}

#define ROUNDS 6

static void speed(void)
{
    int fds[16][2];
    for (int i = 0; i < 8; i++)
        CHECK_EQ(pipe(fds[i]), 0);
    struct pollfd p = {fds[0][1], POLLOUT, 0};
    unsigned long best_poll = ~0UL, best_select = ~0UL;
    unsigned int in[1], out[1];
    struct time_val zero = {0, 0};
    int max = 0;
    unsigned int all = 0;
    for (int i = 0; i < 8; i++) {
        all |= (1u << fds[i][0]) | (1u << fds[i][1]);
        if (fds[i][1] > max)
            max = fds[i][1];
    }
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        poll(P(&p), 1, 0);
        t = test_clock_since(t);
        if (t < best_poll)
            best_poll = t;
        in[0] = out[0] = all;
        t = test_clock();
        long n = select(max + 1, P(in), P(out), 0, P(&zero));
        t = test_clock_since(t);
        CHECK_EQ(n, 16); /* empty pipes: both ends writable */
        if (t < best_select)
            best_select = t;
    }
    printf("poll of one ready descriptor: %lu instructions; select on 16 descriptors: %lu\n", best_poll,
           best_select);
    CHECK(best_poll < 800);
    for (int i = 0; i < 8; i++) {
        close_fd(fds[i][0]);
        close_fd(fds[i][1]);
    }
}

int main(void)
{
    test_keep_low_fds();
    poll_masks();
    poll_bad_input();
    poll_timeouts();
    interrupted_waits();
    select_groups();
    select_timeouts_and_bad_input();
    speed();
    return test_result();
}
