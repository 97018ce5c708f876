/* sigsuspend and rt_sigsuspend: sleep with a temporary mask until a handler
 * has run, then fail with EINTR; the mask in force before the call is back
 * afterwards, and the handler ran with the temporary one. Bad arguments:
 * EFAULT and EINVAL, without sleeping. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

static int alarms;
static sigset_t during;

static void on_alarm(int sig)
{
    alarms++;
    during = blocked_now();
}

static void suspend_once(int realtime)
{
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    rt_sigprocmask(SIG_SETMASK, (long)&block, 0, 16);
    alarms = 0;
    CHECK_EQ(set_handler(SIGALRM, on_alarm, 0), 0);
    alarm(1);

    sigemptyset(&wait_mask);
    sigaddset(&wait_mask, SIGUSR2);
    errno = 0;
    long r = realtime ? rt_sigsuspend((long)&wait_mask, 16) : sigsuspend((long)&wait_mask);
    CHECK_EQ(r, -1);
    CHECK_EQ(errno, EINTR);
    CHECK_EQ(alarms, 1);
    /* The handler ran with the temporary mask plus its own signal. */
    CHECK(sigismember(&during, SIGUSR2));
    CHECK(sigismember(&during, SIGALRM));
    /* Back to the mask of before: SIGALRM blocked, SIGUSR2 not. */
    sigset_t now = blocked_now();
    CHECK(sigismember(&now, SIGALRM));
    CHECK(!sigismember(&now, SIGUSR2));
    rt_sigprocmask(SIG_SETMASK, (long)&wait_mask, 0, 16);
    sigemptyset(&wait_mask);
    rt_sigprocmask(SIG_SETMASK, (long)&wait_mask, 0, 16);
}

int main(void)
{
    suspend_once(0);
    suspend_once(1);

    sigset_t m;
    sigemptyset(&m);
    errno = 0;
    CHECK_EQ(rt_sigsuspend((long)&m, 8), -1);
    CHECK_EQ(errno, EINVAL);
    errno = 0;
    CHECK_EQ(rt_sigsuspend(0x10, 16), -1);
    CHECK_EQ(errno, EFAULT);
    errno = 0;
    CHECK_EQ(sigsuspend(0x80000000), -1);
    CHECK_EQ(errno, EFAULT);
    return test_result();
}
