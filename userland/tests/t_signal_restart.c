/* System-call restart: a wait interrupted by a handler with SA_RESTART runs
 * again (the call-number load and the trap re-execute, with the fourth
 * argument as first received) and returns the child; without SA_RESTART it
 * fails with EINTR. A signal with no handler to run (an ignored SIGCHLD)
 * restarts the call too. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static int alarms;

static void on_alarm(int sig)
{
    alarms++;
}

struct ts {
    long sec, nsec;
};

/* A child that lives `ms` milliseconds and exits with `code`. */
static int child_for(long ms, int code)
{
    int pid = fork();
    if (pid == 0) {
        struct ts t = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep((long)&t, 0);
        _exit(code);
    }
    return pid;
}

static void waits_through_handler(unsigned flags)
{
    int status = -1;
    alarms = 0;
    CHECK_EQ(set_handler(SIGALRM, on_alarm, flags), 0);
    int pid = child_for(2500, 7);
    CHECK(pid > 0);
    alarm(1);
    /* wait4 with a null usage pointer: a restart that lost the fourth
     * argument to the error flag would fault on address 1. */
    errno = 0;
    long r = wait4(pid, (long)&status, 0, 0);
    CHECK_EQ(alarms, 1);
    if (flags & SA_RESTART) {
        CHECK_EQ(r, pid);
        CHECK_EQ(status, 7 << 8);
    } else {
        CHECK_EQ(r, -1);
        CHECK_EQ(errno, EINTR);
        CHECK_EQ(wait4(pid, (long)&status, 0, 0), pid);
        CHECK_EQ(status, 7 << 8);
    }
}

static void waits_through_ignored_signal(void)
{
    /* An ignored SIGCHLD is still delivered: it interrupts the wait, reaps
     * the child that ended, runs no handler, and the wait starts again. */
    int status = -1;
    CHECK_EQ(set_handler(SIGCHLD, SIG_IGN, 0), 0);
    int pid = child_for(1500, 3);
    int other = child_for(300, 0);
    CHECK(pid > 0 && other > 0);
    CHECK_EQ(wait4(pid, (long)&status, 0, 0), pid);
    CHECK_EQ(status, 3 << 8);
    errno = 0;
    CHECK_EQ(wait4(other, (long)&status, WNOHANG, 0), -1); /* reaped already */
    CHECK_EQ(errno, ECHILD);
    CHECK_EQ(set_handler(SIGCHLD, SIG_DFL, 0), 0);
}

int main(void)
{
    waits_through_handler(SA_RESTART);
    waits_through_handler(0);
    waits_through_ignored_signal();
    return test_result();
}
